// UTF-8 sequence checks shared by the JSON parser and writer.
// Strict form: no overlong forms, no encoded surrogates, nothing above U+10FFFF.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace tesk::json::detail {

// Length (2..4) of the valid multi-byte sequence at p (p[0] >= 0x80), or 0 when it is not
// one. For an invalid start, *bad_len receives the length of the maximal ill-formed
// subpart (at least 1), which a writer replaces with one U+FFFD.
size_t utf8_sequence(const unsigned char* p, const unsigned char* end, size_t* bad_len);

// Appends code point cp (<= 0x10FFFF, not a surrogate) as UTF-8.
void append_utf8(std::string& out, uint32_t cp);

}  // namespace tesk::json::detail
