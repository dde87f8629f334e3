// The system resolver (getaddrinfo), asked for stream addresses of both families.
#include "platform/resolver.hpp"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>

namespace tesk::platform {

// Asks the system resolver for a name's addresses and copies each IPv4 or IPv6 result into a
// url::Host that owns its data, so the resolver's list can be freed before returning. The
// SOCK_STREAM hint keeps one address from coming back once per socket type. A non-zero getaddrinfo
// result leaves no list to free, hence the early return.
tl::expected<std::vector<url::Host>, std::string> resolve_host(const std::string& name) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  int rc = ::getaddrinfo(name.c_str(), nullptr, &hints, &list);
  if (rc != 0) return tl::unexpected(std::string(::gai_strerror(rc)));
  std::vector<url::Host> hosts;
  for (addrinfo* a = list; a; a = a->ai_next) {
    url::Host h;
    if (a->ai_family == AF_INET) {
      const auto* sin = reinterpret_cast<const sockaddr_in*>(a->ai_addr);
      h.kind = url::HostKind::IPv4;
      h.ipv4 = ntohl(sin->sin_addr.s_addr);
      h.text = url::serialize_ipv4(h.ipv4);
    } else if (a->ai_family == AF_INET6) {
      const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(a->ai_addr);
      h.kind = url::HostKind::IPv6;
      for (size_t i = 0; i < 8; ++i) {
        // Joins two network-order bytes into one group, high byte first: 0x20 and 0x01 give
        // 0x2001.
        h.ipv6[i] = static_cast<uint16_t>(sin6->sin6_addr.s6_addr[2 * i] << 8 | sin6->sin6_addr.s6_addr[2 * i + 1]);
      }
      h.text = "[" + url::serialize_ipv6(h.ipv6) + "]";
    } else {
      // Without this, a host with empty text would be added.
      continue;
    }
    bool seen = std::any_of(hosts.begin(), hosts.end(), [&](const url::Host& o) { return o.text == h.text; });
    if (!seen) hosts.push_back(std::move(h));
  }
  ::freeaddrinfo(list);
  if (hosts.empty()) return tl::unexpected(std::string("no address for the host"));
  return hosts;
}

}  // namespace tesk::platform
