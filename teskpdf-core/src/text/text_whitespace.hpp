// What counts as whitespace in document text: the script language's WhiteSpace and
// LineTerminator code points, and trims by that set.
#pragma once

#include <string_view>

namespace tesk::pdf {

// TAB, LF, VT, FF, CR, SPACE, U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F,
// U+3000, U+FEFF; U+0085 and U+200B are not.
bool is_js_whitespace(char32_t cp);
// Views into the text, cut at whole UTF-8 characters.
std::string_view trim_js_whitespace(std::string_view text);
std::string_view trim_start_js_whitespace(std::string_view text);

}  // namespace tesk::pdf
