// Loopback listener on POSIX sockets.
#include "platform/loopback_listener.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "platform/process.hpp"

namespace tesk::platform {

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kBacklog = 16;

// Returns a listening descriptor that the caller owns, or -1 with errno set. Port 0 lets the
// system choose a free port.
int listen_on(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, kBacklog) != 0) {
    // The caller turns errno into text, so the reason for the failed bind or listen is kept across
    // close().
    int e = errno;
    ::close(fd);
    errno = e;
    return -1;
  }
  return fd;
}

}  // namespace

LoopbackConnection::LoopbackConnection(LoopbackConnection&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}

LoopbackConnection::~LoopbackConnection() {
  if (fd_ >= 0) ::close(fd_);
}

// Whatever follows the newline in the same packet is returned too, so the caller must cut the line
// itself.
std::string LoopbackConnection::read_first_line(size_t max_bytes, std::chrono::milliseconds limit) {
  std::string got;
  const auto deadline = Clock::now() + limit;
  char buf[1024];
  while (got.size() < max_bytes && got.find('\n') == std::string::npos) {
    // Worked out anew each round, so a peer that sends single bytes cannot stretch the limit. Less
    // than a whole millisecond rounds to 0 and ends the wait.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) break;
    pollfd p{fd_, POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(left));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    // Asks for no more than the room left under max_bytes, so the result cannot exceed it.
    ssize_t k = ::recv(fd_, buf, std::min(sizeof buf, max_bytes - got.size()), 0);
    if (k < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (k <= 0) break;
    got.append(buf, static_cast<size_t>(k));
  }
  return got;
}

void LoopbackConnection::send_all(std::string_view bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE that
    // could end the process. Failures are not reported; the sending just stops.
    ssize_t k = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (k < 0 && errno == EINTR) continue;
    if (k < 0 && errno == EAGAIN) {
      pollfd p{fd_, POLLOUT, 0};
      if (::poll(&p, 1, 1000) <= 0) return;
      continue;
    }
    if (k <= 0) return;
    done += static_cast<size_t>(k);
  }
}

tl::expected<LoopbackListener, std::string> LoopbackListener::bind(uint16_t preferred) {
  int fd = listen_on(preferred);
  // Any failure on the preferred port leads here, so callers must ask port() for the number really
  // in use.
  if (fd < 0) fd = listen_on(0);
  if (fd < 0) return tl::unexpected(os_error_text(errno));
  return LoopbackListener(fd);
}

LoopbackListener::LoopbackListener(LoopbackListener&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}

LoopbackListener::~LoopbackListener() {
  if (fd_ >= 0) ::close(fd_);
}

tl::expected<uint16_t, std::string> LoopbackListener::port() const {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) return tl::unexpected(os_error_text(errno));
  // Asks the socket itself, which is how a port picked by the system becomes known.
  return ntohs(a.sin_port);
}

std::optional<LoopbackConnection> LoopbackListener::accept() {
  // An empty queue and a real failure look the same to the caller: both give no connection.
  int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
  if (c < 0) return std::nullopt;
  return LoopbackConnection(c);
}

}  // namespace tesk::platform
