// Test support: a stand-in for the Zotero desktop application's local web interface on a free
// loopback port. Each request target (path and query, as sent) gets a canned answer; every
// request is recorded with its method, target, headers (their values percent-decoded by the
// server library) and body. Unknown targets answer 404.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "tests/support/loopback_server.hpp"

namespace tesk::testing {

class FakeZotero {
 public:
  struct Seen {
    std::string method, target, body;
    std::multimap<std::string, std::string> headers;
    std::string header(const std::string& name) const {
      auto it = headers.find(name);
      return it == headers.end() ? std::string() : it->second;
    }
  };
  struct Answer {
    int status = 200;
    std::string body;
  };

  FakeZotero() {
    auto handle = [this](const httplib::Request& req, httplib::Response& res) {
      Answer a{404, "No endpoint found"};
      {
        std::lock_guard g(lock_);
        Seen s{req.method, req.target, req.body, {}};
        for (const auto& [k, v] : req.headers) s.headers.emplace(k, v);
        seen_.push_back(std::move(s));
        if (auto it = answers_.find(req.target); it != answers_.end()) a = it->second;
      }
      res.status = a.status;
      res.set_content(a.body, "application/json");
    };
    server_.http().Get(".*", handle);
    server_.http().Post(".*", handle);
    server_.start();
  }

  uint16_t port() const { return server_.port(); }

  // Answers the target (path with its query, exactly as the client sends it).
  void answer(const std::string& target, int status, std::string body = {}) {
    std::lock_guard g(lock_);
    answers_[target] = Answer{status, std::move(body)};
  }
  // Zotero running with its local API on: ping and probe answer 200.
  void running() {
    answer("/connector/ping", 200, "Zotero is running");
    answer("/api/", 200, "Nothing to see here.");
  }

  std::vector<Seen> seen() const {
    std::lock_guard g(lock_);
    return seen_;
  }
  std::vector<std::string> targets() const {
    std::vector<std::string> out;
    for (const auto& s : seen()) out.push_back(s.target);
    return out;
  }
  void clear() {
    std::lock_guard g(lock_);
    seen_.clear();
  }

 private:
  mutable std::mutex lock_;
  std::map<std::string, Answer> answers_;
  std::vector<Seen> seen_;
  LoopbackServer server_;  // last, so it stops before what its handlers use goes away
};

}  // namespace tesk::testing
