// What counts as whitespace in document text: the script language's WhiteSpace and
// LineTerminator code points, and trims by that set.
#pragma once

#include <string_view>

namespace tesk::pdf {

// TAB, LF, VT, FF, CR, SPACE, U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F,
// U+3000, U+FEFF; U+0085 and U+200B are not.
// Inline: the page text asks it of nearly every glyph.
inline bool is_js_whitespace(char32_t cp) {
  switch (cp) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20: case 0xA0: case 0x1680:
    case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000: case 0xFEFF:
      return true;
    default:
      return cp >= 0x2000 && cp <= 0x200A;
  }
}
// Views into the text, cut at whole UTF-8 characters.
std::string_view trim_js_whitespace(std::string_view text);
std::string_view trim_start_js_whitespace(std::string_view text);

}  // namespace tesk::pdf
