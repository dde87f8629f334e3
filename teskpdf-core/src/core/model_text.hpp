// Text strings (UTF-16BE / UTF-8 with a byte-order mark, or single-byte text) read from and
// written to PDF objects, and the number formatters for appearance streams, messages and JSON.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <tesk/json.hpp>

#include "core/model.hpp"

namespace tesk::pdf {

// Magnitudes at or above this are never written as integers by json_number / number_array.
inline constexpr double kIntegralNumberLimit = 9e15;
// 2^63: content numbers at or above this magnitude are written as reals.
inline constexpr double kContentIntegerLimit = 9223372036854775808.0;

// A String's bytes as UTF-8 text: FE FF UTF-16BE, EF BB BF UTF-8, else the single-byte table.
std::string decode_pdf_text_bytes(std::string_view bytes);
// The code point that one byte of single-byte text stands for.
char32_t single_byte_code_point(uint8_t byte);

// A String decoded as text; a Name's bytes read as Latin-1; empty for any other kind.
std::string decode_text_object(const PdfObject& object);
// A String decoded as text; a Name's bytes read as UTF-8 (invalid sequences U+FFFD); empty
// for any other kind.
std::string decode_text_string(const PdfObject& object);

// Latin-1 bytes (Literal) when no character is above U+00FF, else FE FF + UTF-16BE (Hex).
// Invalid UTF-8 in the input counts as U+FFFD.
PdfObject text_string_object(std::string_view utf8);
// The same bytes, always Literal.
PdfObject literal_text_string_object(std::string_view utf8);

// The way a web page turns a number into text: "NaN", "Infinity", "0" for -0; shortest
// digits, plain for 1e-6 <= |x| < 1e21, otherwise like 1.5e-7 or 1e+21.
std::string number_to_js_text(double x);
// Integral values below 1e21 as exact integers; others the shortest text that reads back,
// never with an exponent; "NaN", "inf", "-inf".
std::string format_number_text(double x);
// A number as generated content writes it: format_number_text's digits, never an exponent;
// whole values past the 64-bit integer range end in ".0" (readers keep integers in 64 bits
// and read such a token as a real), and a value that is no number is written as 0.
std::string content_number_text(double x);
// Null for non-finite values, an integer when integral with |x| < 9e15, else a float.
json::Value json_number(double x);
// Appends the compact text of json_number(x) without building the value.
void append_json_number(double x, std::string& out);
// Integer for finite integral values with |x| < 9e15, Real otherwise.
std::vector<PdfObject> number_array(std::span<const double> values);
PdfObject number_object(double value);

// The "MB" of messages: 2^20 bytes.
inline constexpr uint64_t kMessageMegabyte = 1024 * 1024;

// A message that names a limit, built at compile time from its words and the limit's constant
// (digits grouped by "," as the messages write them), so text and limit cannot drift apart.
// A message longer than the capacity does not compile.
class LimitMessage {
 public:
  static constexpr size_t kCapacity = 128;
  constexpr explicit LimitMessage(std::string_view words) { append(words); }
  constexpr LimitMessage then(std::string_view words) const {
    LimitMessage m = *this;
    m.append(words);
    return m;
  }
  constexpr LimitMessage then(uint64_t number) const {
    char digits[32]{};
    size_t n = 0;
    do {
      if (n % 4 == 3) digits[n++] = ',';
      digits[n++] = static_cast<char>('0' + number % 10);
      number /= 10;
    } while (number != 0);
    LimitMessage m = *this;
    while (n > 0) m.chars_[m.length_++] = digits[--n];
    return m;
  }
  constexpr std::string_view view() const { return {chars_, length_}; }

 private:
  constexpr void append(std::string_view words) {
    for (char c : words) chars_[length_++] = c;
  }
  char chars_[kCapacity]{};
  size_t length_ = 0;
};

// UTF-8 helpers shared with other text code.
// Appends the code point as UTF-8 (surrogates and values above U+10FFFF as U+FFFD).
void append_utf8(std::string& out, char32_t cp);
// Decodes UTF-8, each invalid sequence (maximal subpart) one U+FFFD.
std::u32string utf8_to_code_points(std::string_view utf8);
// Valid UTF-8 with each invalid sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);
// UTF-16 units (big-endian byte pairs, an odd last byte dropped) as UTF-8; every unpaired
// surrogate becomes U+FFFD.
std::string utf16_to_utf8(std::u16string_view units);
// UTF-8 text (invalid sequences U+FFFD) as UTF-16 units.
std::u16string utf8_to_utf16(std::string_view utf8);
std::string decode_utf16be(std::string_view units_bytes);
// Each byte as the character of the same value.
std::string latin1_to_utf8(std::string_view bytes);

}  // namespace tesk::pdf
