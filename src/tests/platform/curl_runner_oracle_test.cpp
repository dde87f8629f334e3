// run_curl with the real curl against a loopback server started by the test: status and body,
// a request body, a refused connection, and the proxy taken from the environment.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "platform/curl_runner.hpp"

namespace tesk::platform {
namespace {

// Upper bound on what is read from one connection, so a request that never completes cannot grow
// without end.
constexpr size_t kMaxRequestBytes = 1 << 20;

// Answers each connection with a fixed reply and records what it received.
class LoopbackServer {
 public:
  LoopbackServer(int status, std::string body, std::string headers = {})
      : status_(status), body_(std::move(body)), headers_(std::move(headers)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Zero initialisation leaves the port at 0, which makes the kernel pick a free one. It is read
    // back with getsockname, so servers in parallel tests do not collide.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 8);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    // Started last, when the socket listens and all members exist, including those declared after
    // thread_.
    thread_ = std::thread([this] { serve(); });
  }
  // Shutting the socket down wakes the thread blocked in accept4, which then fails and ends serve.
  // Closing alone need not wake it, and the join would hang.
  ~LoopbackServer() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  int port() const { return port_; }
  std::string received() {
    std::lock_guard g(m_);
    return received_;
  }

 private:
  void serve() {
    for (;;) {
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      std::string req;
      char buf[4096];
      // The full request length, unknown until the blank line after the headers has arrived. With
      // that line at offset 100 and a Content-Length of 5 it becomes 100 + 4 + 5 = 109.
      size_t need = std::string::npos;
      while (req.size() < kMaxRequestBytes) {
        if (need != std::string::npos && req.size() >= need) break;
        ssize_t n = ::read(c, buf, sizeof buf);
        if (n <= 0) break;
        req.append(buf, static_cast<size_t>(n));
        size_t end = req.find("\r\n\r\n");
        if (end != std::string::npos && need == std::string::npos) {
          size_t length = 0;
          size_t cl = req.find("Content-Length: ");
          // The 16 skips the header name, colon and space. Requiring cl < end keeps the same words
          // inside a body from being taken for the header.
          if (cl != std::string::npos && cl < end) length = std::strtoul(req.c_str() + cl + 16, nullptr, 10);
          need = end + 4 + length;
        }
      }
      {
        // Recorded before the reply is sent, so a test that has its result from run_curl can
        // already read the whole request.
        std::lock_guard g(m_);
        received_ += req;
      }
      std::string reply = "HTTP/1.1 " + std::to_string(status_) + " X\r\nContent-Length: " +
                          std::to_string(body_.size()) + "\r\nConnection: close\r\n" + headers_ + "\r\n" + body_;
      (void)::write(c, reply.data(), reply.size());
      ::close(c);
    }
  }
  int fd_ = -1;
  int port_ = 0;
  int status_;
  std::string body_;
  std::string headers_;  // each line ends with CR LF
  std::thread thread_;
  std::mutex m_;
  std::string received_;
};

class CurlLoopback : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::access("/usr/bin/curl", X_OK) != 0) GTEST_SKIP() << "curl is not installed";
    // Proxy variables from the developer's environment would send the loopback requests elsewhere.
    for (const char* v : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY",
                          "no_proxy", "NO_PROXY"}) {
      ::unsetenv(v);
    }
  }
  static CurlRequest request(std::string url) {
    CurlRequest r;
    r.program = "/usr/bin/curl";
    // Only plain HTTP is allowed, and a transfer ends after 20 seconds at the latest, so a stuck
    // server cannot hang the tests.
    r.args = {"-sS", "--proto", "=http", "--max-time", "20"};
    r.url = std::move(url);
    return r;
  }
};

TEST_F(CurlLoopback, StatusAndBodyOfSuccessAndErrorReplies) {
  LoopbackServer ok(200, "{\"a\":1}\n");
  auto r = run_curl(request("http://127.0.0.1:" + std::to_string(ok.port()) + "/x"));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(std::string(r->body.begin(), r->body.end()), "{\"a\":1}\n");

  // An HTTP error status is still a successful run: status and body come back and no error is
  // raised.
  LoopbackServer missing(404, "nope");
  auto e = run_curl(request("http://127.0.0.1:" + std::to_string(missing.port()) + "/"));
  ASSERT_TRUE(e) << e.error();
  EXPECT_EQ(e->status, 404);
  EXPECT_EQ(std::string(e->body.begin(), e->body.end()), "nope");
}

// With a .curlrc saying "location" in HOME, the redirect still comes back to the caller.
TEST_F(CurlLoopback, TheUsersCurlConfigurationIsNotRead) {
  LoopbackServer target(200, "followed");
  // Following the redirect would give status 200 and the text "followed", so a 302 proves that the
  // option in .curlrc had no effect.
  LoopbackServer moved(302, "", "Location: http://127.0.0.1:" + std::to_string(target.port()) + "/\r\n");
  const std::filesystem::path home = std::filesystem::temp_directory_path() / ("tesk-curlrc-" + std::to_string(::getpid()));
  std::filesystem::create_directories(home);
  std::ofstream(home / ".curlrc") << "location\n";
  ::setenv("HOME", home.c_str(), 1);
  ::unsetenv("CURL_HOME");
  ::unsetenv("XDG_CONFIG_HOME");
  auto r = run_curl(request("http://127.0.0.1:" + std::to_string(moved.port()) + "/moved"));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->status, 302);
  EXPECT_EQ(std::string(r->body.begin(), r->body.end()).find("followed"), std::string::npos);
  std::filesystem::remove_all(home);
}

TEST_F(CurlLoopback, RequestBodyArrivesExactly) {
  LoopbackServer s(200, "");
  auto req = request("http://127.0.0.1:" + std::to_string(s.port()) + "/post");
  // With --data-binary curl sends standard input as it is, where plain --data would strip the line
  // breaks.
  req.args.insert(req.args.end(), {"-X", "POST", "-H", "Content-Type: application/json", "--data-binary", "@-"});
  // Holds an escaped line break inside the JSON, a real one after it, a control byte and 0xff,
  // which is not valid UTF-8, so any text conversion on the way would show.
  std::string body = "{\"text\":\"line one\\nline two\"}\n\x01\xff";
  req.input.assign(body.begin(), body.end());
  auto r = run_curl(req);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->status, 200);
  std::string got = s.received();
  EXPECT_EQ(got.substr(0, 16), "POST /post HTTP/");
  // Must hold before the next line, where the subtraction would otherwise wrap around and substr
  // would throw.
  ASSERT_GE(got.size(), body.size());
  EXPECT_EQ(got.substr(got.size() - body.size()), body);
}

TEST_F(CurlLoopback, RefusedConnectionGivesTheSentence) {
  // Kept outside the block so the number outlives the server that owned it.
  int port;
  {
    LoopbackServer gone(200, "");
    port = gone.port();
  }  // closed: nothing listens on the port now
  auto r = run_curl(request("http://127.0.0.1:" + std::to_string(port) + "/"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), kCurlFailureText);
}

TEST_F(CurlLoopback, ProxyComesFromTheEnvironment) {
  LoopbackServer proxy(200, "via proxy");
  ::setenv("http_proxy", ("http://127.0.0.1:" + std::to_string(proxy.port())).c_str(), 1);
  // Names under .invalid never resolve, so a reply can only have come through the proxy.
  auto r = run_curl(request("http://tesk-proxy-check.invalid/page"));
  ::unsetenv("http_proxy");
  // The variable is already unset here, so a failed assertion does not leave it behind for later
  // tests.
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(std::string(r->body.begin(), r->body.end()), "via proxy");
  // A proxy is sent the whole URL in the request line and not just the path; the 45 characters
  // cover it up to "HTTP".
  EXPECT_EQ(proxy.received().substr(0, 45), "GET http://tesk-proxy-check.invalid/page HTTP");
}

}  // namespace
}  // namespace tesk::platform
