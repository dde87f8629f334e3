// UTF-8 sequence checks shared by the JSON parser and writer.
// Strict form: no overlong forms, no encoded surrogates, nothing above U+10FFFF.
#include "utf8.hpp"

namespace tesk::json::detail {

// Needs p < end, because p[0] is read before anything is checked. An ASCII byte also ends in the
// final else and gives 0, so callers handle those themselves. *bad_len is left untouched on
// success, and may be null.
size_t utf8_sequence(const unsigned char* p, const unsigned char* end, size_t* bad_len) {
  unsigned char c = p[0];
  size_t need;
  unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  if (c >= 0xC2 && c <= 0xDF) {
    need = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    need = 3;
    // Only the second byte can reveal these cases: E0 A0 80 is U+0800, the first code point that
    // needs three bytes, and ED 9F BF is U+D7FF, the last before the surrogates.
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    need = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    if (bad_len) *bad_len = 1;
    return 0;
  }
  size_t avail = static_cast<size_t>(end - p);
  size_t i = 1;
  if (i < avail && p[i] >= lo && p[i] <= hi) {
    ++i;
    while (i < need && i < avail && (p[i] & 0xC0) == 0x80) ++i;
  }
  if (i == need) return need;
  // i counts the bytes accepted so far: E2 82 followed by 'A' or by the end gives 2, while E0 80
  // fails at its second byte and gives 1.
  if (bad_len) *bad_len = i;
  return 0;
}

// cp is not checked here. U+20AC takes the third branch and becomes E2 82 AC.
void append_utf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

}  // namespace tesk::json::detail

namespace tesk::json {

void append_utf8(std::string& out, uint32_t cp) { detail::append_utf8(out, cp); }

size_t utf8_sequence(const unsigned char* p, const unsigned char* end, size_t* bad_len) {
  return detail::utf8_sequence(p, end, bad_len);
}

}  // namespace tesk::json
