// Addresses are read by the URL Standard's rules (url/), the same way a browser reads them,
// so a check here sees the host and port that the address really names.
#include "ai/web_address.hpp"

#include <tesk/url.hpp>

namespace tesk::ai {

std::optional<WebAddress> parse_web_address(std::string_view text) {
  auto u = url::parse(text);
  if (!u) return std::nullopt;
  WebAddress a;
  a.scheme = u->scheme;
  a.username = u->username;
  a.password = u->password;
  for (char c : u->hostname()) a.host.push_back((c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c);
  a.port = u->port;
  a.href = u->href();
  return a;
}

}  // namespace tesk::ai
