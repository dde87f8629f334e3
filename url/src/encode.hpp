// Percent-encode sets as byte tables, percent-encoding and -decoding, and the character
// classes the parser asks about.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace tesk::url::detail {

using ByteSet = std::array<bool, 256>;

// Covers 0x00 to 0x1F, 0x7F and everything above. Since UTF-8 writes non-ASCII characters with
// bytes from 0x80 up, they are escaped under each set built from this one.
constexpr ByteSet c0_control_set() {
  ByteSet s{};
  for (int c = 0; c < 256; ++c) s[c] = c < 0x20 || c > 0x7E;
  return s;
}
constexpr ByteSet with(ByteSet s, std::string_view extra) {
  // The cast matters where char is signed: a byte above 0x7F would give a negative index.
  for (char c : extra) s[static_cast<unsigned char>(c)] = true;
  return s;
}

inline constexpr ByteSet kC0ControlSet = c0_control_set();
inline constexpr ByteSet kFragmentSet = with(kC0ControlSet, " \"<>`");
inline constexpr ByteSet kQuerySet = with(kC0ControlSet, " \"#<>");
inline constexpr ByteSet kSpecialQuerySet = with(kQuerySet, "'");
// The path set extends the query set and the userinfo set extends this one. The fragment set
// stands apart, as it leaves '#' alone. None of them holds '%', so escapes already in the text are
// not escaped twice.
inline constexpr ByteSet kPathSet = with(kQuerySet, "?^`{}");
inline constexpr ByteSet kUserinfoSet = with(kPathSet, "/:;=@[\\]|");

inline constexpr char kHexUpper[] = "0123456789ABCDEF";

inline void append_encoded(std::string& out, unsigned char c, const ByteSet& set) {
  if (set[c]) {
    out.push_back('%');
    out.push_back(kHexUpper[c >> 4]);
    out.push_back(kHexUpper[c & 15]);
  } else {
    out.push_back(static_cast<char>(c));
  }
}

inline void append_encoded(std::string& out, std::string_view text, const ByteSet& set) {
  for (char c : text) append_encoded(out, static_cast<unsigned char>(c), set);
}

inline int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A '%' without two hex digits after it is kept as it is. Decoding is a single pass: "%2541"
// becomes "%41", not "A". The result can be invalid UTF-8.
inline std::string percent_decode(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  for (size_t i = 0; i < in.size(); ++i) {
    if (in[i] == '%' && i + 2 < in.size() && hex_value(in[i + 1]) >= 0 && hex_value(in[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex_value(in[i + 1]) * 16 + hex_value(in[i + 2])));
      i += 2;
    } else {
      out.push_back(in[i]);
    }
  }
  return out;
}

inline bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
inline bool is_digit(char c) { return c >= '0' && c <= '9'; }
inline char to_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + ('a' - 'A')) : c; }

}  // namespace tesk::url::detail
