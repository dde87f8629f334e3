// Test support: HTTP and HTTPS servers on 127.0.0.1 at a free port, standing in for outside
// services, and a throw-away certificate authority (made with the openssl program) that curl
// is told to trust through CURL_CA_BUNDLE.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <httplib.h>

#include "tests/support/process_util.hpp"

namespace tesk::testing {

// A port on 127.0.0.1 where nothing listens (free when asked).
inline uint16_t unused_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

struct TestCa {
  std::filesystem::path ca, cert, key;
  // Makes a CA and a certificate for 127.0.0.1 and localhost in the folder.
  static TestCa make(const std::filesystem::path& dir) {
    std::filesystem::create_directories(dir);
    TestCa t{dir / "ca.pem", dir / "server.pem", dir / "server.key"};
    auto d = [&](const char* name) { return (dir / name).string(); };
    auto run = [](std::vector<std::string> argv) {
      auto r = run_process(argv, "");
      if (r.exit_code != 0) std::abort();
    };
    const std::string curve = "ec_paramgen_curve:prime256v1";
    run({"/usr/bin/openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", curve, "-nodes", "-keyout", d("ca.key"),
         "-out", t.ca.string(), "-days", "2", "-subj", "/CN=Tesk test CA"});
    run({"/usr/bin/openssl", "req", "-newkey", "ec", "-pkeyopt", curve, "-nodes", "-keyout", t.key.string(), "-out",
         d("server.csr"), "-subj", "/CN=127.0.0.1"});
    {
      std::FILE* f = std::fopen(d("ext.cnf").c_str(), "w");
      std::fputs("subjectAltName=IP:127.0.0.1,DNS:localhost\n", f);
      std::fclose(f);
    }
    run({"/usr/bin/openssl", "x509", "-req", "-in", d("server.csr"), "-CA", t.ca.string(), "-CAkey", d("ca.key"),
         "-CAcreateserial", "-out", t.cert.string(), "-days", "2", "-extfile", d("ext.cnf")});
    return t;
  }
  void trust_in_curl() const { ::setenv("CURL_CA_BUNDLE", ca.c_str(), 1); }
};

class LoopbackServer {
 public:
  LoopbackServer() : server_(std::make_unique<httplib::Server>()) {}
  explicit LoopbackServer(const TestCa& ca)
      : server_(std::make_unique<httplib::SSLServer>(ca.cert.c_str(), ca.key.c_str())) {}
  ~LoopbackServer() { stop(); }
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  httplib::Server& http() { return *server_; }

  // Listens on the given port (0: any free one) and serves on a thread of its own.
  uint16_t start(uint16_t port = 0) {
    if (port == 0) {
      port_ = static_cast<uint16_t>(server_->bind_to_any_port("127.0.0.1"));
    } else {
      if (!server_->bind_to_port("127.0.0.1", port)) std::abort();
      port_ = port;
    }
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return port_;
  }
  void stop() {
    if (thread_.joinable()) {
      server_->stop();
      thread_.join();
    }
  }
  uint16_t port() const { return port_; }
  std::string origin(const char* scheme = "http") const {
    return std::string(scheme) + "://127.0.0.1:" + fmt::format("{}", port_);
  }

 private:
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  uint16_t port_ = 0;
};

}  // namespace tesk::testing
