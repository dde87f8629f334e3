// Web addresses read the way browsers read them: the basic URL parser's state machine, hosts
// (domains through IDNA, IPv4 in every number form, IPv6, opaque hosts) and the serializer.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

namespace tesk::url {

enum class HostKind : uint8_t { Domain, Opaque, Empty, IPv4, IPv6 };

struct Host {
  HostKind kind = HostKind::Empty;
  std::string text;                 // the serialized host ("[...]" for IPv6)
  uint32_t ipv4 = 0;                // kind IPv4
  std::array<uint16_t, 8> ipv6{};   // kind IPv6, most significant piece first
};

// Why an address did not parse; one value per kind of failure the parser knows.
enum class Failure : uint8_t {
  MissingScheme,      // a relative address without a usable base
  InvalidCredentials, // "@" with nothing after it
  HostMissing,
  InvalidHost,        // a forbidden code point, bad IPv4, IPv6 or IDNA
  InvalidPort,
};
std::string_view failure_text(Failure f);

struct Url {
  std::string scheme;  // lower case, without ":"
  std::string username, password;
  std::optional<Host> host;
  std::optional<uint16_t> port;  // none when absent or the scheme's default
  // The serialized path: "/seg/seg" (one "/" before each segment), or the opaque path text.
  std::string path;
  bool opaque_path = false;
  std::optional<std::string> query, fragment;

  std::string href() const;
  void append_href(std::string& out) const;

  // The components as the URL API names them.
  std::string protocol() const { return scheme + ":"; }
  std::string host_text() const;  // hostname plus ":port"
  std::string hostname() const { return host ? host->text : std::string(); }
  std::string port_text() const;
  const std::string& pathname() const { return path; }
  std::string search() const;
  std::string hash() const;
};

// Parses input (UTF-8; invalid sequences read as U+FFFD) against an optional base.
tl::expected<Url, Failure> parse(std::string_view input, const Url* base = nullptr);
// Parses base first; a base that does not parse fails the whole parse.
tl::expected<Url, Failure> parse(std::string_view input, std::string_view base);

bool is_special_scheme(std::string_view scheme);
// 80, 443, 21 for the special schemes that have one; none otherwise.
std::optional<uint16_t> default_port(std::string_view scheme);

// The host parser alone, on a host text as it appears in an address.
tl::expected<Host, Failure> parse_host(std::string_view input, bool special);
std::string serialize_ipv4(uint32_t address);
std::string serialize_ipv6(const std::array<uint16_t, 8>& pieces);

}  // namespace tesk::url
