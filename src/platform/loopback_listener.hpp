// A TCP listener on 127.0.0.1 for redirects from the browser: non-blocking accepts, a bounded
// read of one request head, and one answer per connection. Sockets are close-on-exec.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

namespace tesk::platform {

class LoopbackConnection {
 public:
  explicit LoopbackConnection(int fd) : fd_(fd) {}
  LoopbackConnection(LoopbackConnection&& o) noexcept;
  LoopbackConnection& operator=(LoopbackConnection&&) = delete;
  LoopbackConnection(const LoopbackConnection&) = delete;
  ~LoopbackConnection();
  // Reads until the first line ends (CR LF or LF), the byte limit, the time limit or the
  // peer's end; what was read, possibly empty.
  std::string read_first_line(size_t max_bytes, std::chrono::milliseconds limit);
  void send_all(std::string_view bytes);

 private:
  int fd_ = -1;
};

class LoopbackListener {
 public:
  // The port, or the next free one (any the system gives) when it is taken.
  static tl::expected<LoopbackListener, std::string> bind(uint16_t preferred);
  LoopbackListener(LoopbackListener&& o) noexcept;
  LoopbackListener& operator=(LoopbackListener&&) = delete;
  LoopbackListener(const LoopbackListener&) = delete;
  ~LoopbackListener();
  tl::expected<uint16_t, std::string> port() const;
  // Without blocking: a waiting connection, or none.
  std::optional<LoopbackConnection> accept();

 private:
  explicit LoopbackListener(int fd) : fd_(fd) {}
  int fd_ = -1;
};

}  // namespace tesk::platform
