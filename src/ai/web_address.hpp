// The one place the AI back ends parse an absolute web address: the parts their checks read
// (scheme, user information, host, explicit port) and the serialisation handed on.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tesk::ai {

struct WebAddress {
  std::string scheme;    // lower case, without ":"
  std::string username;
  std::string password;
  std::string host;      // lower case; IPv6 in brackets; empty when none
  std::optional<uint16_t> port;  // absent when not given or equal to the scheme's default
  std::string href;      // the serialisation
};

// None when the text is not an absolute address.
std::optional<WebAddress> parse_web_address(std::string_view text);

}  // namespace tesk::ai
