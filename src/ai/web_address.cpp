// A strict reading of http and https addresses: anything it is unsure of is refused rather than
// read differently from the programs that receive the address.
#include "ai/web_address.hpp"

#include <charconv>

#include <fmt/format.h>

namespace tesk::ai {

namespace {

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

std::optional<uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http") return 80;
  if (scheme == "https") return 443;
  return std::nullopt;
}

bool host_char(char c) { return is_alpha(c) || is_digit(c) || c == '-' || c == '.' || c == '_'; }

}  // namespace

std::optional<WebAddress> parse_web_address(std::string_view text) {
  // Leading and trailing C0 controls and spaces are not part of an address.
  while (!text.empty() && static_cast<unsigned char>(text.front()) <= 0x20) text.remove_prefix(1);
  while (!text.empty() && static_cast<unsigned char>(text.back()) <= 0x20) text.remove_suffix(1);
  for (char c : text) {
    auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u == 0x7f || c == '\\' || u >= 0x80) return std::nullopt;
  }
  size_t colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0 || !is_alpha(text[0])) return std::nullopt;
  WebAddress a;
  for (char c : text.substr(0, colon)) {
    if (!is_alpha(c) && !is_digit(c) && c != '+' && c != '-' && c != '.') return std::nullopt;
    a.scheme.push_back(lower(c));
  }
  auto def = default_port(a.scheme);
  if (!def) return std::nullopt;
  std::string_view rest = text.substr(colon + 1);
  if (rest.substr(0, 2) != "//") return std::nullopt;
  rest.remove_prefix(2);
  size_t auth_end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, auth_end);
  std::string_view tail = auth_end == std::string_view::npos ? std::string_view() : rest.substr(auth_end);
  size_t at = authority.rfind('@');
  if (at != std::string_view::npos) {
    std::string_view info = authority.substr(0, at);
    size_t c = info.find(':');
    a.username = std::string(info.substr(0, c));
    if (c != std::string_view::npos) a.password = std::string(info.substr(c + 1));
    authority.remove_prefix(at + 1);
  }
  std::string_view host = authority, port_text;
  if (!authority.empty() && authority[0] == '[') {
    size_t close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = authority.substr(0, close + 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return std::nullopt;
      port_text = after.substr(1);
    }
    for (char c : host.substr(1, host.size() - 2)) {
      if (!is_digit(c) && !(lower(c) >= 'a' && lower(c) <= 'f') && c != ':' && c != '.') return std::nullopt;
    }
    if (host.size() < 4) return std::nullopt;
  } else {
    size_t c = authority.find(':');
    host = authority.substr(0, c);
    if (c != std::string_view::npos) port_text = authority.substr(c + 1);
    for (char ch : host) {
      if (!host_char(ch)) return std::nullopt;
    }
  }
  if (host.empty()) return std::nullopt;
  for (char c : host) a.host.push_back(lower(c));
  if (authority.find(':') != std::string_view::npos && !port_text.empty()) {
    uint16_t p = 0;
    auto [ptr, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), p);
    if (ec != std::errc() || ptr != port_text.data() + port_text.size()) return std::nullopt;
    if (p != *def) a.port = p;
  }
  a.href = a.scheme + "://";
  if (!a.username.empty() || !a.password.empty()) {
    a.href += a.username;
    if (!a.password.empty()) a.href += ":" + a.password;
    a.href += "@";
  }
  a.href += a.host;
  if (a.port) a.href += fmt::format(":{}", *a.port);
  if (tail.empty() || tail[0] != '/') a.href += "/";
  a.href += tail;
  return a;
}

}  // namespace tesk::ai
