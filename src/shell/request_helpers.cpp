// Pure helpers for raw-body commands; they keep no state and run on any thread.
#include "shell/request_helpers.hpp"

#include <array>

namespace tesk::app {

namespace {

// The -1 for a character that is not a hex digit lets percent_decode test both digits with >= 0
// before it combines them.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Writes one code point in the shortest UTF-8 form and checks nothing, so the caller must pass a
// value up to 0x10FFFF that is not a surrogate. U+20AC takes the three-byte branch: 0xE0 | 2, 0x80
// | 2, 0x80 | 0x2C, which is E2 82 AC.
void append_utf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// The multi-byte White_Space characters, as UTF-8.
constexpr std::array<std::string_view, 19> kWideSpaces = {
    "\u0085", "\u00A0", "\u1680", "\u2000", "\u2001", "\u2002", "\u2003", "\u2004", "\u2005", "\u2006",
    "\u2007", "\u2008", "\u2009", "\u200A", "\u2028", "\u2029", "\u202F", "\u205F", "\u3000"};

bool ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// The counterpart of white_space_prefix for the end of the text. It compares whole encoded
// characters, so trimming valid UTF-8 cannot leave half a character behind.
size_t space_at_back(std::string_view s) {
  if (s.empty()) return 0;
  if (ascii_space(s.back())) return 1;
  for (auto w : kWideSpaces) {
    // The size test must come first: with a shorter s the subtraction would wrap and substr would
    // throw.
    if (s.size() >= w.size() && s.substr(s.size() - w.size()) == w) return w.size();
  }
  return 0;
}

}  // namespace

size_t white_space_prefix(std::string_view s) {
  if (s.empty()) return 0;
  if (ascii_space(s[0])) return 1;
  for (auto w : kWideSpaces) {
    // No size test is needed here, because substr from 0 stops at the end of s and a shorter piece
    // simply compares unequal.
    if (s.substr(0, w.size()) == w) return w.size();
  }
  return 0;
}

// The result is a view into the caller's text and lives no longer than it. Text made of white
// space alone ends up empty, where both helpers return 0 and stop the loops.
std::string_view trim_white_space(std::string_view s) {
  while (size_t n = white_space_prefix(s)) s.remove_prefix(n);
  while (size_t n = space_at_back(s)) s.remove_suffix(n);
  return s;
}

// Steps over one byte and then the continuation bytes (10xxxxxx) after it for each character
// counted, so the cut falls between characters. With "é1" and n = 1 the view is two bytes long;
// with n beyond the text it is all of s.
std::string_view first_chars(std::string_view s, size_t n) {
  size_t i = 0;
  for (size_t count = 0; i < s.size() && count < n; ++count) {
    ++i;
    while (i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) ++i;
  }
  return s.substr(0, i);
}

// Each round either copies one complete character or writes one U+FFFD, and moves i forward by at
// least one byte, so the loop ends on any input.
std::string utf8_lossy(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  const auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  while (i < s.size()) {
    unsigned char c = byte(i);
    if (c < 0x80) {
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    size_t len = 0;
    uint32_t cp = 0, min = 0;
    // Lead bytes outside these three ranges, such as a stray continuation byte, C0, C1 or F5 and
    // above, leave len at 0 and count as invalid on their own.
    if (c >= 0xC2 && c <= 0xDF) { len = 2; cp = c & 0x1F; min = 0x80; }
    else if (c >= 0xE0 && c <= 0xEF) { len = 3; cp = c & 0x0F; min = 0x800; }
    else if (c >= 0xF0 && c <= 0xF4) { len = 4; cp = c & 0x07; min = 0x10000; }
    // Maximal-subpart replacement: consume the longest valid prefix of a sequence, emit one
    // U+FFFD for it.
    size_t k = 1;
    // With len 0 the loop below is skipped and k stays 1, so exactly that one byte is replaced.
    bool ok = len > 0;
    for (; ok && k < len; ++k) {
      // The byte that breaks the sequence is not counted in k and is read again as a possible
      // start. For E2 82 41 the loop stops at k = 2: one U+FFFD stands for E2 82, and the "A" is
      // kept.
      if (i + k >= s.size() || (byte(i + k) & 0xC0) != 0x80) { ok = false; break; }
      cp = (cp << 6) | (byte(i + k) & 0x3F);
      if (k == 1) {
        // Reject overlongs and surrogates at the second byte, as the prefix rule requires.
        if ((c == 0xE0 && byte(i + 1) < 0xA0) || (c == 0xED && byte(i + 1) > 0x9F) ||
            (c == 0xF0 && byte(i + 1) < 0x90) || (c == 0xF4 && byte(i + 1) > 0x8F)) {
          // k is still 1, so the lead byte alone is replaced and the second byte is judged afresh.
          // The encoded surrogate ED A0 80 therefore becomes three U+FFFD.
          ok = false;
          break;
        }
      }
    }
    if (ok && cp >= min && cp <= 0x10FFFF) {
      append_utf8(out, cp);
      i += len;
    } else {
      out += "\xEF\xBF\xBD";
      i += k;  // k >= 1: the bytes examined before the sequence broke
    }
  }
  return out;
}

// A value with a byte other than tab or printable ASCII gives the same empty result as a missing
// header. Other text has to arrive percent-encoded.
std::optional<std::string> request_header_text(const webapp::HeaderMap& headers, std::string_view name) {
  const std::string* v = headers.first(name);
  if (!v) return std::nullopt;
  for (char ch : *v) {
    unsigned char c = static_cast<unsigned char>(ch);
    if (c != 0x09 && (c < 0x20 || c > 0x7E)) return std::nullopt;
  }
  return percent_decode(*v);
}

// Escapes are gathered as raw bytes and checked as UTF-8 only at the end, because one character
// may span several of them: "%C3%A9" is two escapes but one "é". Decoding each escape to text by
// itself would turn both halves into U+FFFD.
std::string percent_decode(std::string_view text) {
  std::string bytes;
  bytes.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    // Since "+" stands for a space, a literal plus has to be sent as "%2B".
    if (c == '+') {
      bytes += ' ';
    } else if (c == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
      // "%41" gives 4 * 16 + 1 = 65, the letter "A". A "%" without two hex digits after it, as in
      // "%4" or "%zz", is kept as ordinary text by the last branch.
      bytes += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
      i += 2;
    } else {
      bytes += c;
    }
  }
  return utf8_lossy(bytes);
}

// A space is written as "%20" and a plus as "%2B", so percent_decode gives back the same text when
// the bytes are valid UTF-8.
std::string percent_encode(std::span<const uint8_t> bytes) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(bytes.size());
  for (uint8_t b : bytes) {
    bool unreserved = (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || (b >= '0' && b <= '9') ||
                      b == '-' || b == '.' || b == '_' || b == '~';
    if (unreserved) {
      out += static_cast<char>(b);
    } else {
      out += '%';
      out += kHex[b >> 4];
      out += kHex[b & 15];
    }
  }
  return out;
}

std::string percent_encode(std::string_view text) {
  return percent_encode(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

// A value that is not an array and an array that cannot be read as bytes answer with the same
// message, so the caller cannot tell them apart.
tl::expected<json::SharedBytes, std::string> json_file_bytes(const json::Value& value) {
  const json::Array* arr = value.array_if();
  if (!arr) return tl::unexpected(std::string(kExpectedFileBytes));
  auto bytes = arr->as_bytes();
  if (!bytes) return tl::unexpected(std::string(kExpectedFileBytes));
  return *bytes;
}

// A raw body without a buffer becomes an empty vector rather than a null pointer, so callers may
// dereference that result without a test.
tl::expected<json::SharedBytes, std::string> request_body_bytes(const webapp::Payload& body) {
  if (const auto* raw = std::get_if<webapp::RawBody>(&body)) {
    if (!raw->bytes) return std::make_shared<const std::vector<uint8_t>>();
    return raw->bytes;
  }
  return json_file_bytes(std::get<json::Value>(body));
}

// The body is a four-byte big-endian length, a JSON header of that length, then the payload. The
// bytes 00 00 00 02 7B 7D give n = 2, the header {} and payload_offset 6.
tl::expected<FramedRequest, std::string> split_framed_request(json::SharedBytes body) {
  auto fail = [] { return tl::unexpected(std::string(kInvalidShareRequest)); };
  if (!body || body->size() < 4) return fail();
  const auto& b = *body;
  // The bytes are widened to 64 bits before shifting, so a high first byte cannot reach a sign bit
  // and 4 + n below cannot wrap.
  uint64_t n = (uint64_t{b[0]} << 24) | (uint64_t{b[1]} << 16) | (uint64_t{b[2]} << 8) | b[3];
  // A header that ends exactly at the end of the body passes and leaves an empty payload.
  if (4 + n > b.size()) return fail();
  std::string_view text(reinterpret_cast<const char*>(b.data()) + 4, static_cast<size_t>(n));
  auto header = json::parse(text, json::kCommandMaxDepth);
  if (!header) return fail();
  FramedRequest out;
  out.header = std::move(*header);
  out.payload_offset = static_cast<size_t>(4 + n);
  // The shared buffer moves into the result, which keeps the memory behind payload() alive.
  out.body = std::move(body);
  return out;
}

}  // namespace tesk::app
