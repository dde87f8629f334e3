// The host parser: IPv6 literals, opaque hosts of non-special schemes, and domains, which go
// through UTS #46 (ICU) and may turn out to be IPv4 addresses in one of the number forms.
#include <unicode/uidna.h>

#include <cstdlib>
#include <memory>

#include "encode.hpp"
#include "tesk/json.hpp"
#include "tesk/url.hpp"

namespace tesk::url {

namespace {

using detail::is_digit;

// Characters no host may hold; a domain also refuses C0 controls, '%' and DEL.
constexpr detail::ByteSet forbidden_host_set() {
  detail::ByteSet s{};
  // The length is explicit because the literal begins with a NUL, where a view made without a
  // length would end at once.
  for (char c : std::string_view("\0\t\n\r #/:<>?@[\\]^|", 18)) s[static_cast<unsigned char>(c)] = true;
  return s;
}
constexpr detail::ByteSet forbidden_domain_set() {
  detail::ByteSet s = forbidden_host_set();
  for (int c = 0; c < 0x20; ++c) s[c] = true;
  // Domains are checked after percent-decoding, so a '%' still present, as "%2541" leaves one,
  // makes the host invalid.
  s['%'] = true;
  s[0x7F] = true;
  return s;
}
constexpr detail::ByteSet kForbiddenHost = forbidden_host_set();
constexpr detail::ByteSet kForbiddenDomain = forbidden_domain_set();

// IPv4 parts beyond 2^32 all fail the same way; the value saturates here.
constexpr uint64_t kIpv4NumberCap = uint64_t{1} << 40;

// Only s is lowered, so prefix has to be passed in lower case.
bool ascii_ieq_prefix(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    if (detail::to_lower(s[i]) != prefix[i]) return false;
  }
  return true;
}

// One IPv4 part: decimal, "0x" hexadecimal or leading-zero octal; empty after the prefix is 0.
std::optional<uint64_t> ipv4_number(std::string_view in) {
  // An empty part is an error, which makes "1..2" fail, whereas a bare "0x" passes this check and
  // ends up as 0.
  if (in.empty()) return std::nullopt;
  int radix = 10;
  if (in.size() >= 2 && in[0] == '0' && (in[1] == 'x' || in[1] == 'X')) {
    in.remove_prefix(2);
    // A single "0" stays decimal. "010" is read as octal 8, and "08" fails because 8 is no octal
    // digit.
    radix = 16;
  } else if (in.size() >= 2 && in[0] == '0') {
    in.remove_prefix(1);
    radix = 8;
  }
  uint64_t v = 0;
  for (char c : in) {
    int d = radix == 16 ? detail::hex_value(c) : (is_digit(c) ? c - '0' : -1);
    if (d < 0 || d >= radix) return std::nullopt;
    v = v * static_cast<uint64_t>(radix) + static_cast<uint64_t>(d);
    // Capping at each step keeps the next multiplication by up to 16 within 64 bits however many
    // digits follow, while the value stays above every limit parse_ipv4 compares it with.
    if (v > kIpv4NumberCap) v = kIpv4NumberCap;
  }
  return v;
}

// Decides whether a domain must be read as IPv4, judging by its last label after dropping one
// trailing dot.
bool ends_in_a_number(std::string_view in) {
  if (!in.empty() && in.back() == '.') {
    in.remove_suffix(1);
    if (in.empty()) return false;
  }
  size_t dot = in.rfind('.');
  std::string_view last = dot == std::string_view::npos ? in : in.substr(dot + 1);
  if (last.empty()) return false;
  bool digits = true;
  for (char c : last) digits = digits && is_digit(c);
  if (digits) return true;
  return ipv4_number(last).has_value();
}

tl::expected<uint32_t, Failure> parse_ipv4(std::string_view in) {
  constexpr size_t kMaxParts = 4;
  std::array<uint64_t, kMaxParts> numbers{};
  if (!in.empty() && in.back() == '.') in.remove_suffix(1);
  size_t count = 0;
  for (;;) {
    size_t dot = in.find('.');
    std::string_view part = in.substr(0, dot);
    // Checked before the store, so a fifth part cannot write past the array.
    if (count == kMaxParts) return tl::unexpected(Failure::InvalidHost);
    auto n = ipv4_number(part);
    if (!n) return tl::unexpected(Failure::InvalidHost);
    numbers[count++] = *n;
    if (dot == std::string_view::npos) break;
    in.remove_prefix(dot + 1);
  }
  for (size_t i = 0; i + 1 < count; ++i) {
    if (numbers[i] > 255) return tl::unexpected(Failure::InvalidHost);
  }
  uint64_t last = numbers[count - 1];
  // The last part fills all bytes the earlier ones leave: with one part it may have 32 bits, with
  // four parts 8. In "192.168.257" the limit is 2^16, and 257 fills the two low bytes, giving
  // 192.168.1.1.
  if (last >= (uint64_t{1} << (8 * (5 - count)))) return tl::unexpected(Failure::InvalidHost);
  uint64_t v = last;
  for (size_t i = 0; i + 1 < count; ++i) v += numbers[i] << (8 * (3 - i));
  return static_cast<uint32_t>(v);
}

tl::expected<std::array<uint16_t, 8>, Failure> parse_ipv6(std::string_view in) {
  std::array<uint16_t, 8> a{};
  const auto fail = tl::unexpected(Failure::InvalidHost);
  size_t piece = 0, p = 0;
  std::optional<size_t> compress;
  // Reads past the end give -1, so the checks below need no bounds test. Going through unsigned
  // char keeps a 0xFF byte from looking like the end.
  auto at = [&](size_t i) -> int { return i < in.size() ? static_cast<unsigned char>(in[i]) : -1; };
  if (at(p) == ':') {
    if (at(p + 1) != ':') return fail;
    p += 2;
    // compress holds the index just after the "::", which itself takes up one zero piece; the
    // pieces from there on are moved to the end later.
    compress = ++piece;
  }
  while (at(p) != -1) {
    if (piece == 8) return fail;
    if (at(p) == ':') {
      if (compress) return fail;
      ++p;
      compress = ++piece;
      continue;
    }
    unsigned value = 0, length = 0;
    // Stops after four digits. A fifth is then neither ':' nor the end and fails below.
    while (length < 4 && at(p) != -1 && detail::hex_value(static_cast<char>(at(p))) >= 0) {
      value = value * 16 + static_cast<unsigned>(detail::hex_value(static_cast<char>(at(p))));
      ++p;
      ++length;
    }
    if (at(p) == '.') {
      if (length == 0) return fail;
      // The digits before the dot were read as hexadecimal; step back to read them again as
      // decimal.
      p -= length;
      // The IPv4 tail fills two pieces, so it can start at index 6 at the latest.
      if (piece > 6) return fail;
      int seen = 0;
      while (at(p) != -1) {
        int v4 = -1;
        if (seen > 0) {
          if (at(p) == '.' && seen < 4) ++p;
          else return fail;
        }
        if (at(p) == -1 || !is_digit(static_cast<char>(at(p)))) return fail;
        while (at(p) != -1 && is_digit(static_cast<char>(at(p)))) {
          int d = at(p) - '0';
          if (v4 == -1) v4 = d;
          else if (v4 == 0) return fail;
          else v4 = v4 * 10 + d;
          if (v4 > 255) return fail;
          ++p;
        }
        // Two decimal parts share one piece: 1.2 becomes 0x0102. The index moves on after the
        // second and fourth part.
        a[piece] = static_cast<uint16_t>(a[piece] * 0x100 + v4);
        ++seen;
        if (seen == 2 || seen == 4) ++piece;
      }
      if (seen != 4) return fail;
      break;
    }
    if (at(p) == ':') {
      ++p;
      // A single colon at the end, as in "1:", is an error.
      if (at(p) == -1) return fail;
    } else if (at(p) != -1) {
      return fail;
    }
    a[piece++] = static_cast<uint16_t>(value);
  }
  if (compress) {
    // Moves the pieces after "::" to the end, last one first. For "1::2" the loop leaves piece 3
    // and compress 2, so one swap takes the 2 from index 2 to index 7, and zeros fill the gap.
    size_t swaps = piece - *compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(a[piece], a[*compress + swaps - 1]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    return fail;
  }
  return a;
}

bool valid_utf8(std::string_view s) {
  auto p = reinterpret_cast<const unsigned char*>(s.data());
  auto end = p + s.size();
  while (p < end) {
    if (*p < 0x80) {
      ++p;
      continue;
    }
    size_t n = json::utf8_sequence(p, end, nullptr);
    // Zero means no valid sequence; without this exit the loop would stand still.
    if (n == 0) return false;
    p += n;
  }
  return true;
}

// Hyphen placement and DNS lengths are not checked for addresses.
constexpr uint32_t kIgnoredIdnaErrors = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG |
                                        UIDNA_ERROR_DOMAIN_NAME_TOO_LONG | UIDNA_ERROR_LEADING_HYPHEN |
                                        UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;
// ToASCII output is longer than its input by at most "xn--" and the punycode expansion per
// label; this bounds one attempt, and a longer result is asked for once more with its size.
constexpr size_t kIdnaGrowth = 4;

struct IdnaDeleter {
  void operator()(UIDNA* p) const { uidna_close(p); }
};

// Opened once, on first use, and shared afterwards. If opening fails the null stays, and each
// later name that needs ICU is refused.
const UIDNA* uts46() {
  static const std::unique_ptr<UIDNA, IdnaDeleter> idna = [] {
    UErrorCode err = U_ZERO_ERROR;
    UIDNA* p = uidna_openUTS46(UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII, &err);
    return std::unique_ptr<UIDNA, IdnaDeleter>(U_SUCCESS(err) ? p : nullptr);
  }();
  return idna.get();
}

tl::expected<std::string, Failure> uts46_to_ascii(std::string_view domain) {
  const UIDNA* idna = uts46();
  if (!idna || domain.size() > INT32_MAX / kIdnaGrowth) return tl::unexpected(Failure::InvalidHost);
  std::string out(domain.size() * kIdnaGrowth + 16, '\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    UErrorCode err = U_ZERO_ERROR;
    UIDNAInfo info = UIDNA_INFO_INITIALIZER;
    int32_t n = uidna_nameToASCII_UTF8(idna, domain.data(), static_cast<int32_t>(domain.size()), out.data(),
                                       static_cast<int32_t>(out.size()), &info, &err);
    // On overflow ICU reports the full length in n, so the second attempt has a buffer that fits.
    // A second overflow counts as a failure below.
    if (err == U_BUFFER_OVERFLOW_ERROR && attempt == 0) {
      out.assign(static_cast<size_t>(n) + 1, '\0');
      continue;
    }
    if (U_FAILURE(err) || (info.errors & ~kIgnoredIdnaErrors) != 0) return tl::unexpected(Failure::InvalidHost);
    out.resize(static_cast<size_t>(n));
    return out;
  }
  return tl::unexpected(Failure::InvalidHost);
}

// UTS #46 ToASCII, non-transitional, without the hyphen and length checks. Plain ASCII names
// with no punycode label only need lower-casing.
tl::expected<std::string, Failure> domain_to_ascii(std::string_view domain) {
  bool ascii = true;
  for (char c : domain) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
  bool punycode = false;
  if (ascii) {
    // Looks at the start of each label, since "xn--" may stand in a later one, as in "a.xn--b".
    // Such names go through ICU although they are ASCII, so that their punycode is validated.
    for (size_t start = 0; start <= domain.size();) {
      size_t dot = domain.find('.', start);
      if (dot == std::string_view::npos) dot = domain.size();
      if (ascii_ieq_prefix(domain.substr(start, dot - start), "xn--")) punycode = true;
      start = dot + 1;
    }
  }
  std::string result;
  if (ascii && !punycode) {
    result.resize(domain.size());
    for (size_t i = 0; i < domain.size(); ++i) result[i] = detail::to_lower(domain[i]);
  } else {
    // An undecodable byte would have become U+FFFD, which IDNA refuses.
    if (!valid_utf8(domain)) return tl::unexpected(Failure::InvalidHost);
    auto ascii_name = uts46_to_ascii(domain);
    if (!ascii_name) return ascii_name;
    result = std::move(*ascii_name);
  }
  // Covers an empty input as well as a name whose characters IDNA all drops, such as a lone soft
  // hyphen.
  if (result.empty()) return tl::unexpected(Failure::InvalidHost);
  // This has to follow the mapping, which can produce forbidden characters: a full-width percent
  // sign turns into '%'.
  for (char c : result) {
    if (kForbiddenDomain[static_cast<unsigned char>(c)]) return tl::unexpected(Failure::InvalidHost);
  }
  return result;
}

}  // namespace

std::string serialize_ipv4(uint32_t address) {
  std::string out;
  for (int i = 3; i >= 0; --i) {
    unsigned part = (address >> (8 * i)) & 0xFF;
    if (part >= 100) out.push_back(static_cast<char>('0' + part / 100));
    // The test is on the whole part, so 105 keeps its middle zero.
    if (part >= 10) out.push_back(static_cast<char>('0' + part / 10 % 10));
    out.push_back(static_cast<char>('0' + part % 10));
    if (i) out.push_back('.');
  }
  return out;
}

std::string serialize_ipv6(const std::array<uint16_t, 8>& pieces) {
  // The first longest run of two or more zero pieces is written as "::".
  int best = -1, best_len = 1;
  for (int i = 0; i < 8;) {
    if (pieces[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && pieces[j] == 0) ++j;
    // Starting from length 1 with a strict comparison leaves a single zero as "0" and lets the
    // first of two equally long runs win.
    if (j - i > best_len) {
      best = i;
      best_len = j - i;
    }
    i = j;
  }
  std::string out;
  bool ignore0 = false;
  for (int i = 0; i < 8; ++i) {
    if (ignore0 && pieces[i] == 0) continue;
    ignore0 = false;
    if (i == best) {
      // After an earlier piece one colon is already written, so a second completes the "::"; at
      // the start both are needed.
      out += i == 0 ? "::" : ":";
      ignore0 = true;
      continue;
    }
    char buf[4];
    int n = 0;
    unsigned v = pieces[i];
    do {
      // Digits come out lowest first and are then written in reverse. Sixteen bits need at most
      // four, and the do-while gives "0" for zero.
      buf[n++] = detail::kHexUpper[v & 15];
      v >>= 4;
    } while (v);
    while (n) out.push_back(detail::to_lower(buf[--n]));
    if (i != 7) out.push_back(':');
  }
  return out;
}

tl::expected<Host, Failure> parse_host(std::string_view input, bool special) {
  Host host;
  if (!input.empty() && input.front() == '[') {
    if (input.back() != ']' || input.size() < 2) return tl::unexpected(Failure::InvalidHost);
    auto v6 = parse_ipv6(input.substr(1, input.size() - 2));
    if (!v6) return tl::unexpected(v6.error());
    host.kind = HostKind::IPv6;
    host.ipv6 = *v6;
    // The text is built from the parsed pieces, so "[0:0:0:0:0:0:0:1]" and "[::1]" end up equal.
    host.text = "[" + serialize_ipv6(*v6) + "]";
    return host;
  }
  if (!special) {
    // Opaque hosts are not percent-decoded and may hold '%'. Here an empty host is accepted, while
    // a special scheme fails on it in domain_to_ascii.
    for (char c : input) {
      if (kForbiddenHost[static_cast<unsigned char>(c)]) return tl::unexpected(Failure::InvalidHost);
    }
    host.kind = input.empty() ? HostKind::Empty : HostKind::Opaque;
    detail::append_encoded(host.text, input, detail::kC0ControlSet);
    return host;
  }
  // Decoding comes before IDNA, so "%65xample.com" and "example.com" give the same host.
  std::string decoded = detail::percent_decode(input);
  auto ascii = domain_to_ascii(decoded);
  if (!ascii) return tl::unexpected(ascii.error());
  if (ends_in_a_number(*ascii)) {
    auto v4 = parse_ipv4(*ascii);
    if (!v4) return tl::unexpected(v4.error());
    host.kind = HostKind::IPv4;
    host.ipv4 = *v4;
    host.text = serialize_ipv4(*v4);
    return host;
  }
  host.kind = HostKind::Domain;
  host.text = std::move(*ascii);
  return host;
}

}  // namespace tesk::url
