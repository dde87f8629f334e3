// Script-language whitespace: the set test and the trims, which step over whole UTF-8
// characters from either end.
#include "text/text_whitespace.hpp"

#include <cstdint>

namespace tesk::pdf {

namespace {

// The code point of the well-formed character at [i, i + len); none for other bytes.
bool decode_at(std::string_view s, size_t i, char32_t& cp, size_t& len) {
  const auto b0 = static_cast<uint8_t>(s[i]);
  if (b0 < 0x80) {
    cp = b0;
    len = 1;
    return true;
  }
  if (b0 < 0xC2 || b0 > 0xF4) return false;
  len = b0 < 0xE0 ? 2 : b0 < 0xF0 ? 3 : 4;
  if (i + len > s.size()) return false;
  cp = b0 & (len == 2 ? 0x1F : len == 3 ? 0x0F : 0x07);
  for (size_t k = 1; k < len; ++k) {
    const auto b = static_cast<uint8_t>(s[i + k]);
    if ((b & 0xC0) != 0x80) return false;
    cp = cp << 6 | (b & 0x3F);
  }
  return true;
}

}  // namespace

std::string_view trim_start_js_whitespace(std::string_view text) {
  size_t i = 0;
  char32_t cp = 0;
  size_t len = 0;
  while (i < text.size() && decode_at(text, i, cp, len) && is_js_whitespace(cp)) i += len;
  return text.substr(i);
}

std::string_view trim_js_whitespace(std::string_view text) {
  text = trim_start_js_whitespace(text);
  size_t end = text.size();
  while (end > 0) {
    // The start of the last character: step back over continuation bytes (at most three).
    size_t start = end - 1;
    while (start > 0 && end - start < 4 && (static_cast<uint8_t>(text[start]) & 0xC0) == 0x80) --start;
    char32_t cp = 0;
    size_t len = 0;
    if (!decode_at(text, start, cp, len) || start + len != end || !is_js_whitespace(cp)) break;
    end = start;
  }
  return text.substr(0, end);
}

}  // namespace tesk::pdf
