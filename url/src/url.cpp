// The basic URL parser (without state override) and the serializer. The input is walked as
// bytes: every character the states compare is ASCII, and encoding a multi-byte character
// byte by byte gives its UTF-8 percent-encoding.
#include "tesk/url.hpp"

#include <charconv>

#include "encode.hpp"
#include "tesk/json.hpp"

namespace tesk::url {

namespace {

using namespace detail;

// Turns an address, optionally with a base, into a Url or a Failure, and writes a Url back as
// text. Both parse overloads end in Parser::run, a state machine over the text that clean_input
// returns. Each turn reads one byte, lets the current state act and then advances, so a state
// hands its byte to the next one by stepping p back first. The states share one buffer for the
// piece being gathered, which is emptied before the next piece begins unless it is handed on
// deliberately. The scheme must be set before special() is asked, because slash handling, host
// parsing and query encoding depend on it.
enum class State : uint8_t {
  SchemeStart,
  Scheme,
  NoScheme,
  SpecialRelativeOrAuthority,
  PathOrAuthority,
  Relative,
  RelativeSlash,
  SpecialAuthoritySlashes,
  SpecialAuthorityIgnoreSlashes,
  Authority,
  Host,
  Port,
  File,
  FileSlash,
  FileHost,
  PathStart,
  Path,
  OpaquePath,
  Query,
  Fragment,
};

// Input bytes come back from c() as 0 to 255, so -1 cannot be mistaken for one of them, not even
// for a NUL byte.
constexpr int kEof = -1;
constexpr uint32_t kMaxPort = 65535;

// Leading and trailing C0 controls and spaces go; tabs and line breaks anywhere go; invalid
// UTF-8 becomes U+FFFD.
std::string clean_input(std::string_view in) {
  while (!in.empty() && static_cast<unsigned char>(in.front()) <= 0x20) in.remove_prefix(1);
  while (!in.empty() && static_cast<unsigned char>(in.back()) <= 0x20) in.remove_suffix(1);
  std::string out;
  out.reserve(in.size());
  auto p = reinterpret_cast<const unsigned char*>(in.data());
  auto end = p + in.size();
  while (p < end) {
    unsigned char c = *p;
    if (c < 0x80) {
      if (c != '\t' && c != '\n' && c != '\r') out.push_back(static_cast<char>(c));
      ++p;
      continue;
    }
    // A length of 0 marks an invalid sequence, and bad then tells how many bytes one replacement
    // character stands for. It starts at 1 so that the loop moves on even if the call leaves it
    // alone.
    size_t bad = 1;
    size_t n = json::utf8_sequence(p, end, &bad);
    if (n) {
      out.append(reinterpret_cast<const char*>(p), n);
      p += n;
    } else {
      out += "\xEF\xBF\xBD";
      p += bad;
    }
  }
  return out;
}

// Accepts the "C|" spelling too; the Path state rewrites it to "C:" before it is stored.
bool is_windows_drive_letter(std::string_view s) {
  return s.size() == 2 && is_alpha(s[0]) && (s[1] == ':' || s[1] == '|');
}
bool is_normalized_windows_drive_letter(std::string_view s) {
  return s.size() == 2 && is_alpha(s[0]) && s[1] == ':';
}
// The letter must be a whole segment: "C:/x", "C|" and "C:?q" qualify, "C:x" does not.
bool starts_with_windows_drive_letter(std::string_view s) {
  if (s.size() < 2 || !is_windows_drive_letter(s.substr(0, 2))) return false;
  if (s.size() == 2) return true;
  char c = s[2];
  return c == '/' || c == '\\' || c == '?' || c == '#';
}

// Only a is folded, so the second argument must already be in lower case.
bool ieq(std::string_view a, std::string_view lower) {
  if (a.size() != lower.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (to_lower(a[i]) != lower[i]) return false;
  }
  return true;
}
bool is_single_dot(std::string_view s) { return s == "." || ieq(s, "%2e"); }
bool is_double_dot(std::string_view s) {
  return s == ".." || ieq(s, ".%2e") || ieq(s, "%2e.") || ieq(s, "%2e%2e");
}

// The first segment of a serialized path ("/a/b" -> "a").
std::string_view first_segment(const std::string& path) {
  if (path.empty()) return {};
  // The search starts at 1 to pass the leading slash, which path must have. For "/C:/x" it finds 3
  // and the view is the 2 characters "C:". The view points into path and ends with it.
  size_t end = path.find('/', 1);
  return std::string_view(path).substr(1, (end == std::string::npos ? path.size() : end) - 1);
}

// Removes the last segment with its slash: "/a/b" becomes "/a", and "/a" becomes empty. A file
// path that is just "/C:" stays as it is, so ".." cannot climb above the drive. A nonempty path
// must contain a slash, or erase would throw.
void shorten_path(Url& url) {
  if (url.path.empty()) return;
  if (url.scheme == "file" && url.path.find('/', 1) == std::string::npos &&
      is_normalized_windows_drive_letter(first_segment(url.path))) {
    return;
  }
  url.path.erase(url.path.rfind('/'));
}

// State of one parse. An object serves for a single run, since run moves url out and the flags are
// not reset.
struct Parser {
  std::string in;
  // Null when there is no base. It is not owned and must outlive run.
  const Url* base;
  Url url;
  std::string buffer;
  size_t p = 0;
  // The last flag stays set across several '@' signs, so only the first ':' in the credentials
  // separates name from password.
  bool at_sign_seen = false, inside_brackets = false, password_token_seen = false;

  int c() const { return p < in.size() ? static_cast<unsigned char>(in[p]) : kEof; }
  std::string_view remaining() const { return p + 1 < in.size() ? std::string_view(in).substr(p + 1) : ""; }
  std::string_view from_here() const { return p < in.size() ? std::string_view(in).substr(p) : ""; }
  bool special() const { return is_special_scheme(url.scheme); }
  // A backslash ends the authority only for special schemes; elsewhere it is ordinary data. The
  // answer is therefore meaningful only once url.scheme is set.
  bool ends_authority(int ch) const {
    return ch == kEof || ch == '/' || ch == '?' || ch == '#' || (special() && ch == '\\');
  }

  tl::expected<Url, Failure> run();
};

tl::expected<Url, Failure> Parser::run() {
  State state = State::SchemeStart;
  // "?" opens an empty query and "#" an empty fragment; false for any other character.
  const auto opens_query_or_fragment = [&](int ch) {
    if (ch == '?') {
      url.query = "";
      state = State::Query;
      return true;
    }
    if (ch == '#') {
      url.fragment = "";
      state = State::Fragment;
      return true;
    }
    return false;
  };
  // Stepping p back at position 0 wraps it to the largest size_t, and this increment wraps it to 0
  // again; unsigned arithmetic makes both well defined.
  for (;; ++p) {
    const int ch = c();
    switch (state) {
      case State::SchemeStart:
        if (ch != kEof && is_alpha(static_cast<char>(ch))) {
          buffer.push_back(to_lower(static_cast<char>(ch)));
          state = State::Scheme;
        } else {
          state = State::NoScheme;
          --p;
        }
        break;

      case State::Scheme:
        if (ch != kEof && (is_alpha(static_cast<char>(ch)) || is_digit(static_cast<char>(ch)) || ch == '+' ||
                           ch == '-' || ch == '.')) {
          buffer.push_back(to_lower(static_cast<char>(ch)));
        } else if (ch == ':') {
          url.scheme = std::move(buffer);
          // A moved-from string has an unspecified value, so it is cleared before the next state
          // appends to it.
          buffer.clear();
          if (url.scheme == "file") {
            state = State::File;
          } else if (special() && base && base->scheme == url.scheme) {
            // "http:x" against an http base may still be a relative address; the next state
            // decides by looking for "//".
            state = State::SpecialRelativeOrAuthority;
          } else if (special()) {
            state = State::SpecialAuthoritySlashes;
          } else if (!remaining().empty() && remaining()[0] == '/') {
            state = State::PathOrAuthority;
            // Skips the slash just seen, so PathOrAuthority looks at the character after it: a
            // second slash opens an authority, anything else a path.
            ++p;
          } else {
            url.opaque_path = true;
            state = State::OpaquePath;
          }
        } else {
          buffer.clear();
          state = State::NoScheme;
          p = static_cast<size_t>(-1);  // start over from the first character
        }
        break;

      case State::NoScheme:
        // A base with an opaque path has no segments to resolve against, so only a bare fragment
        // can be joined to it.
        if (!base || (base->opaque_path && ch != '#')) return tl::unexpected(Failure::MissingScheme);
        if (base->opaque_path && ch == '#') {
          url.scheme = base->scheme;
          url.path = base->path;
          url.opaque_path = true;
          url.query = base->query;
          url.fragment = "";
          state = State::Fragment;
        } else if (base->scheme != "file") {
          state = State::Relative;
          --p;
        } else {
          state = State::File;
          --p;
        }
        break;

      case State::SpecialRelativeOrAuthority:
        if (ch == '/' && !remaining().empty() && remaining()[0] == '/') {
          state = State::SpecialAuthorityIgnoreSlashes;
          ++p;
        } else {
          state = State::Relative;
          --p;
        }
        break;

      case State::PathOrAuthority:
        if (ch == '/') {
          state = State::Authority;
        } else {
          state = State::Path;
          --p;
        }
        break;

      case State::Relative:
        // Must come before special(), which would otherwise test an empty scheme.
        url.scheme = base->scheme;
        if (ch == '/' || (special() && ch == '\\')) {
          state = State::RelativeSlash;
        } else {
          url.username = base->username;
          url.password = base->password;
          url.host = base->host;
          url.port = base->port;
          url.path = base->path;
          url.query = base->query;
          // An empty reference keeps the base's path and query, "?z" replaces the query and "#g"
          // keeps it. The base's fragment is not copied. Any other character drops the query and
          // the last segment: "x" against "/a/b/c" continues from "/a/b".
          if (!opens_query_or_fragment(ch) && ch != kEof) {
            url.query.reset();
            shorten_path(url);
            state = State::Path;
            --p;
          }
        }
        break;

      case State::RelativeSlash:
        if (special() && (ch == '/' || ch == '\\')) {
          state = State::SpecialAuthorityIgnoreSlashes;
        } else if (ch == '/') {
          state = State::Authority;
        } else {
          // The path is left empty here, so "/x" starts at the root while credentials, host and
          // port still come from the base.
          url.username = base->username;
          url.password = base->password;
          url.host = base->host;
          url.port = base->port;
          state = State::Path;
          --p;
        }
        break;

      case State::SpecialAuthoritySlashes:
        state = State::SpecialAuthorityIgnoreSlashes;
        if (ch == '/' && !remaining().empty() && remaining()[0] == '/') {
          ++p;
        } else {
          --p;
        }
        break;

      case State::SpecialAuthorityIgnoreSlashes:
        // Any number of slashes and backslashes is skipped, including none, so "http:h" and
        // "http:\\\\h" both reach the host when there is no base.
        if (ch != '/' && ch != '\\') {
          state = State::Authority;
          --p;
        }
        break;

      case State::Authority:
        if (ch == '@') {
          if (at_sign_seen) buffer.insert(0, "%40");
          at_sign_seen = true;
          for (char b : buffer) {
            if (b == ':' && !password_token_seen) {
              password_token_seen = true;
              continue;
            }
            append_encoded(password_token_seen ? url.password : url.username, static_cast<unsigned char>(b),
                           kUserinfoSet);
          }
          buffer.clear();
        } else if (ends_authority(ch)) {
          if (at_sign_seen && buffer.empty()) return tl::unexpected(Failure::InvalidCredentials);
          p -= buffer.size() + 1;
          buffer.clear();
          state = State::Host;
        } else {
          buffer.push_back(static_cast<char>(ch));
        }
        break;

      case State::Host:
        // Colons inside brackets belong to an IPv6 address, so "[::1]:80" is split only at the
        // last one.
        if (ch == ':' && !inside_brackets) {
          if (buffer.empty()) return tl::unexpected(Failure::HostMissing);
          auto host = parse_host(buffer, special());
          if (!host) return tl::unexpected(host.error());
          url.host = std::move(*host);
          buffer.clear();
          state = State::Port;
        } else if (ends_authority(ch)) {
          // Leaves the delimiter for PathStart, which needs it to tell a path from a query or
          // fragment.
          --p;
          if (special() && buffer.empty()) return tl::unexpected(Failure::HostMissing);
          auto host = parse_host(buffer, special());
          if (!host) return tl::unexpected(host.error());
          url.host = std::move(*host);
          buffer.clear();
          state = State::PathStart;
        } else {
          if (ch == '[') inside_brackets = true;
          if (ch == ']') inside_brackets = false;
          buffer.push_back(static_cast<char>(ch));
        }
        break;

      case State::Port:
        if (ch != kEof && is_digit(static_cast<char>(ch))) {
          buffer.push_back(static_cast<char>(ch));
        } else if (ends_authority(ch)) {
          if (!buffer.empty()) {
            uint32_t port = 0;
            for (char d : buffer) {
              port = port * 10 + static_cast<uint32_t>(d - '0');
              // Checked after each digit, so the value cannot overflow however long the number is,
              // while leading zeros do no harm: "0000080" is 80.
              if (port > kMaxPort) return tl::unexpected(Failure::InvalidPort);
            }
            // A scheme without a default yields nullopt, which equals no number, so its port is
            // kept.
            if (default_port(url.scheme) == port) url.port.reset();
            else url.port = static_cast<uint16_t>(port);
            buffer.clear();
          }
          state = State::PathStart;
          --p;
        } else {
          return tl::unexpected(Failure::InvalidPort);
        }
        break;

      case State::File:
        url.scheme = "file";
        url.host = Host{};
        if (ch == '/' || ch == '\\') {
          state = State::FileSlash;
        } else if (base && base->scheme == "file") {
          url.host = base->host;
          url.path = base->path;
          url.query = base->query;
          if (!opens_query_or_fragment(ch) && ch != kEof) {
            url.query.reset();
            if (!starts_with_windows_drive_letter(from_here())) {
              shorten_path(url);
            } else {
              // A reference with its own drive replaces the whole base path: "D|/y" against
              // "/C:/dir/f" gives "/D:/y".
              url.path.clear();
            }
            state = State::Path;
            --p;
          }
        } else {
          state = State::Path;
          --p;
        }
        break;

      case State::FileSlash:
        if (ch == '/' || ch == '\\') {
          state = State::FileHost;
        } else {
          if (base && base->scheme == "file") {
            url.host = base->host;
            std::string_view first = first_segment(base->path);
            if (!starts_with_windows_drive_letter(from_here()) && !base->path.empty() &&
                is_normalized_windows_drive_letter(first)) {
              // Carries the base's drive over to a rooted path, so "/x" against "/C:/dir/f" gives
              // "/C:/x".
              url.path += '/';
              url.path += first;
            }
          }
          state = State::Path;
          --p;
        }
        break;

      case State::FileHost:
        if (ch == kEof || ch == '/' || ch == '\\' || ch == '?' || ch == '#') {
          --p;
          if (is_windows_drive_letter(buffer)) {
            // The buffer is kept: the path state takes it as the drive letter.
            state = State::Path;
          } else if (buffer.empty()) {
            url.host = Host{};
            state = State::PathStart;
          } else {
            auto host = parse_host(buffer, true);
            if (!host) return tl::unexpected(host.error());
            // On a file address "localhost" means the same as no host name, so both serialize
            // alike.
            if (host->text == "localhost") *host = Host{};
            url.host = std::move(*host);
            buffer.clear();
            state = State::PathStart;
          }
        } else {
          buffer.push_back(static_cast<char>(ch));
        }
        break;

      case State::PathStart:
        if (special()) {
          state = State::Path;
          if (ch != '/' && ch != '\\') --p;
        } else if (!opens_query_or_fragment(ch) && ch != kEof) {
          state = State::Path;
          if (ch != '/') --p;
        }
        break;

      case State::Path:
        if (ch == kEof || ch == '/' || (special() && ch == '\\') || ch == '?' || ch == '#') {
          const bool slash = ch == '/' || (special() && ch == '\\');
          if (is_double_dot(buffer)) {
            shorten_path(url);
            // Dots at the end leave an empty last segment: "/a/b/.." shortens to "/a" and then
            // becomes "/a/". When a slash follows, the next segment brings its own.
            if (!slash) url.path += '/';
          } else if (is_single_dot(buffer)) {
            if (!slash) url.path += '/';
          } else {
            if (url.scheme == "file" && url.path.empty() && is_windows_drive_letter(buffer)) buffer[1] = ':';
            url.path += '/';
            url.path += buffer;
          }
          buffer.clear();
          opens_query_or_fragment(ch);
        } else {
          append_encoded(buffer, static_cast<unsigned char>(ch), kPathSet);
        }
        break;

      case State::OpaquePath:
        if (ch == ' ') {
          std::string_view rest = remaining();
          // Only the space directly before the delimiter is encoded: "a  #x" keeps its first space
          // and turns the second into "%20".
          url.path += (!rest.empty() && (rest[0] == '?' || rest[0] == '#')) ? "%20" : " ";
        } else if (!opens_query_or_fragment(ch) && ch != kEof) {
          append_encoded(url.path, static_cast<unsigned char>(ch), kC0ControlSet);
        }
        break;

      case State::Query:
        if (ch == '#') {
          url.fragment = "";
          state = State::Fragment;
        } else if (ch != kEof) {
          // The query was engaged by whichever state switched here, so the dereference is valid.
          append_encoded(*url.query, static_cast<unsigned char>(ch), special() ? kSpecialQuerySet : kQuerySet);
        }
        break;

      case State::Fragment:
        if (ch != kEof) append_encoded(*url.fragment, static_cast<unsigned char>(ch), kFragmentSet);
        break;
    }
    // A state that stepped back at the end of input leaves p below the size, so the next state
    // sees the end too. The wrapped value is exempt because it means a restart at 0, which an
    // empty input also needs to reach NoScheme.
    if (p != static_cast<size_t>(-1) && p >= in.size()) break;
  }
  // The member is moved explicitly, as returning a member would copy it.
  return std::move(url);
}

}  // namespace

std::string_view failure_text(Failure f) {
  switch (f) {
    case Failure::MissingScheme: return "the address has no scheme and no base to resolve against";
    case Failure::InvalidCredentials: return "the address has a user name marker without a host";
    case Failure::HostMissing: return "the address has no host";
    case Failure::InvalidHost: return "the host is not valid";
    case Failure::InvalidPort: return "the port is not valid";
  }
  return "the address is not valid";
}

bool is_special_scheme(std::string_view s) {
  return s == "http" || s == "https" || s == "ws" || s == "wss" || s == "ftp" || s == "file";
}

// "file" is special but has no default port.
std::optional<uint16_t> default_port(std::string_view s) {
  if (s == "http" || s == "ws") return 80;
  if (s == "https" || s == "wss") return 443;
  if (s == "ftp") return 21;
  return std::nullopt;
}


void Url::append_href(std::string& out) const {
  out += scheme;
  out += ':';
  if (host) {
    out += "//";
    if (!username.empty() || !password.empty()) {
      out += username;
      if (!password.empty()) {
        out += ':';
        out += password;
      }
      out += '@';
    }
    out += host->text;
    if (port) {
      out += ':';
      out += port_text();
    }
  } else if (!opaque_path && path.size() > 1 && path[0] == '/' && path[1] == '/') {
    // Without a host, a path such as "//p" would read back as an authority. "web+x:/.//p" parses
    // to the path "//p" again, since the single dot is dropped.
    out += "/.";
  }
  out += path;
  // Tests presence, not content, so an empty query still writes its "?"; search() and hash() give
  // an empty string in that case.
  if (query) {
    out += '?';
    out += *query;
  }
  if (fragment) {
    out += '#';
    out += *fragment;
  }
}

std::string Url::href() const {
  std::string out;
  out.reserve(scheme.size() + path.size() + 16 + (host ? host->text.size() : 0));
  append_href(out);
  return out;
}

std::string Url::port_text() const {
  if (!port) return {};
  char buf[8];
  // A 16-bit port has at most 5 digits, so the buffer suffices. to_chars writes no terminator, so
  // r.ptr marks the end.
  auto r = std::to_chars(buf, buf + sizeof buf, *port);
  return std::string(buf, r.ptr);
}

std::string Url::host_text() const {
  if (!host) return {};
  if (!port) return host->text;
  return host->text + ":" + port_text();
}

std::string Url::search() const { return query && !query->empty() ? "?" + *query : std::string(); }
std::string Url::hash() const { return fragment && !fragment->empty() ? "#" + *fragment : std::string(); }

tl::expected<Url, Failure> parse(std::string_view input, const Url* base) {
  Parser parser{clean_input(input), base, Url{}, {}, 0};
  return parser.run();
}

tl::expected<Url, Failure> parse(std::string_view input, std::string_view base) {
  // A base that does not parse is reported with its own failure, before input is looked at. The
  // parsed base lives until the nested call returns.
  auto b = parse(base, nullptr);
  if (!b) return b;
  return parse(input, &*b);
}

}  // namespace tesk::url
