// Text string readers and writers, and the four number formatters, as tables of cases.
#include "core/model_text.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace tesk::pdf {
namespace {

// Gives "FE FF" for the bytes 0xFE 0xFF, so that failure messages can show unprintable strings.
// The casts to uint8_t are needed because char may be signed: 0xE9 would otherwise become a
// negative index into digits.
std::string hex(std::string_view bytes) {
  static const char* digits = "0123456789ABCDEF";
  std::string out;
  for (char c : bytes) {
    if (!out.empty()) out.push_back(' ');
    out.push_back(digits[static_cast<uint8_t>(c) >> 4]);
    out.push_back(digits[static_cast<uint8_t>(c) & 15]);
  }
  return out;
}

// Builds the string from numbers so that it can hold zero bytes. A literal passed as const char*
// would end at the first 0x00, which UTF-16 input is full of.
std::string bytes_of(std::initializer_list<int> v) {
  std::string s;
  for (int b : v) s.push_back(static_cast<char>(b));
  return s;
}

TEST(TextDecode, StringBytes) {
  struct Case {
    std::string bytes;
    std::string text;
  };
  // The first bytes choose the reading: FE FF means big-endian UTF-16, a complete EF BB BF means
  // UTF-8, and other input is mapped byte by byte, so EF BB alone gives two characters. The pair
  // D8 3D, DE 00 joins to 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. A surrogate without its
  // partner becomes U+FFFD, and the unit after it is still read on its own.
  const Case cases[] = {
      {"", ""},
      {bytes_of({0xFE, 0xFF}), ""},
      {bytes_of({0xFE, 0xFF, 0x00, 0x41, 0x00}), "A"},  // a last odd byte is ignored
      {bytes_of({0xFE, 0xFF, 0xD8, 0x00, 0x00, 0x41}), "\uFFFD" "A"},
      {bytes_of({0xFE, 0xFF, 0xDC, 0x00, 0x00, 0x42}), "\uFFFD" "B"},
      {bytes_of({0xFE, 0xFF, 0xD8, 0x3D, 0xDE, 0x00}), "\U0001F600"},
      {bytes_of({0xFE, 0xFF, 0xD8, 0x3D, 0xD8, 0x3D, 0xDE, 0x00}), "\uFFFD\U0001F600"},
      {bytes_of({0xFE, 0xFF, 0xD8, 0x3D}), "\uFFFD"},
      {bytes_of({0xFE, 0xFF, 0x20, 0xAC}), "\u20AC"},
      {bytes_of({0xEF, 0xBB, 0xBF, 0x41}), "A"},
      {bytes_of({0xEF, 0xBB}), "\u00EF\u00BB"},
      {bytes_of({0xEF, 0xBB, 0xBF, 0xC3, 0x28, 0xE2, 0x82}), "\uFFFD(\uFFFD"},
      {bytes_of({0xEF, 0xBB, 0xBF, 0xED, 0xA0, 0x80}), "\uFFFD\uFFFD\uFFFD"},  // encoded surrogate
      {bytes_of({0xFE}), "\u00FE"},
      {bytes_of({0x80}), "\u2022"},
      {bytes_of({0x8A}), "\u2212"},
      {bytes_of({0x93}), "\uFB01"},
      {bytes_of({0x9E}), "\u017E"},
      {bytes_of({0x9F}), "\uFFFD"},
      {bytes_of({0xA0}), "\u00A0"},
      {bytes_of({0xAD}), "\u00AD"},
      {bytes_of({0x18}), "\x18"},
      {bytes_of({0x7F}), "\x7F"},
      {bytes_of({0x63, 0x61, 0x66, 0xE9}), "caf\u00E9"},
  };
  for (const auto& c : cases) {
    // The text depends on the bytes alone, so both ways of writing a string must decode alike.
    for (StringFormat f : {StringFormat::Literal, StringFormat::Hex}) {
      const PdfObject s = PdfObject::string(c.bytes, f);
      EXPECT_EQ(decode_text_string(s), c.text) << hex(c.bytes);
      EXPECT_EQ(decode_text_object(s), c.text) << hex(c.bytes);
    }
  }
}

TEST(TextDecode, NamesAndOtherKinds) {
  // The two readers differ on names. decode_text_object maps the byte E9 to U+00E9, while
  // decode_text_string reads a name as UTF-8, where a lone E9 is an incomplete sequence and
  // becomes U+FFFD.
  const PdfObject name = PdfObject::name(bytes_of({0x41, 0xE9}));
  EXPECT_EQ(decode_text_object(name), "A\u00E9");
  EXPECT_EQ(decode_text_string(name), "A\uFFFD");
  EXPECT_EQ(decode_text_string(PdfObject::name("Caf\xC3\xA9")), "Caf\u00E9");
  // Kinds that hold no text decode to an empty string, so callers can't tell them from an empty
  // text string.
  for (const PdfObject& o : {PdfObject::boolean(true), PdfObject::integer(5), PdfObject(), PdfObject::array()}) {
    EXPECT_EQ(decode_text_object(o), "");
    EXPECT_EQ(decode_text_string(o), "");
  }
}

TEST(TextEncode, Table) {
  struct Case {
    std::string text;
    std::string bytes;
    StringFormat format;
  };
  // One byte per character is used while the text fits in it, here up to U+00FF. A single
  // character beyond that moves the whole string to UTF-16 with the FE FF mark, which is why the
  // "a" before U+0100 is stored as 00 61.
  const Case cases[] = {
      {"", "", StringFormat::Literal},
      {"caf\u00E9", bytes_of({0x63, 0x61, 0x66, 0xE9}), StringFormat::Literal},
      {"\u00FF", bytes_of({0xFF}), StringFormat::Literal},
      {"\u20AC", bytes_of({0xFE, 0xFF, 0x20, 0xAC}), StringFormat::Hex},
      {"\U0001F600", bytes_of({0xFE, 0xFF, 0xD8, 0x3D, 0xDE, 0x00}), StringFormat::Hex},
      {"a\u0100", bytes_of({0xFE, 0xFF, 0x00, 0x61, 0x01, 0x00}), StringFormat::Hex},
      {"\xFF", bytes_of({0xFE, 0xFF, 0xFF, 0xFD}), StringFormat::Hex},  // invalid UTF-8 is U+FFFD
  };
  for (const auto& c : cases) {
    const PdfObject t = text_string_object(c.text);
    EXPECT_EQ(hex(t.as_string().bytes), hex(c.bytes)) << c.text;
    EXPECT_EQ(t.as_string().format, c.format) << c.text;
    // This variant must produce the same bytes and differ only in the format, which stays Literal
    // even for UTF-16 content.
    const PdfObject l = literal_text_string_object(c.text);
    EXPECT_EQ(l.as_string().bytes, c.bytes);
    EXPECT_EQ(l.as_string().format, StringFormat::Literal);
  }
  // Encoding followed by decoding must return the text unchanged. U+10000 is the lowest character
  // that needs a surrogate pair.
  for (std::string_view text : {"", "plain", "caf\u00E9", "\u20AC 5", "\U0001F600x\U00010000"}) {
    EXPECT_EQ(decode_text_string(text_string_object(text)), text);
  }
}

TEST(NumberText, FormatterTables) {
  struct Case {
    double x;
    std::string js;
    std::string text;
    std::string content = {};  // empty: the same as text
  };
  // The names give the number of zeros: 1e21 is "1" + z21, and -2.5e30 is "-25" + z29.
  const std::string z20(20, '0'), z21(21, '0'), z23(23, '0'), z29(29, '0');
  const double inf = std::numeric_limits<double>::infinity();
  // The js column keeps the shortest digits that read back and turns to an exponent at 1e21 and at
  // 1e-7; the text column never uses one. For 2^60 js pads with zeros to 1152921504606847000,
  // while text gives 1152921504606846976. The content column adds ".0" from 2^63 on, but not to
  // the double just below it, and writes NaN and the infinities as 0.
  const Case cases[] = {
      {2, "2", "2"},
      {3.0, "3", "3"},
      {1.5, "1.5", "1.5"},
      {-1.5, "-1.5", "-1.5"},
      {-0.0, "0", "0"},
      {0.5, "0.5", "0.5"},
      {1e20, "1" + z20, "1" + z20, "1" + z20 + ".0"},
      {1e21, "1e+21", "1" + z21, "1" + z21 + ".0"},
      {1e23, "1e+23", "1" + z23, "1" + z23 + ".0"},
      {0.1 + 0.2, "0.30000000000000004", "0.30000000000000004"},
      {1152921504606846976.0, "1152921504606847000", "1152921504606846976"},
      {123456789012345680000.0, "123456789012345680000", "123456789012345683968", "123456789012345683968.0"},
      {9223372036854774784.0, "9223372036854775000", "9223372036854774784"},
      {9223372036854775808.0, "9223372036854776000", "9223372036854775808", "9223372036854775808.0"},
      {1.5e-7, "1.5e-7", "0.00000015"},
      {1e-6, "0.000001", "0.000001"},
      {1e-7, "1e-7", "0.0000001"},
      {-2.5e30, "-2.5e+30", "-25" + z29, "-25" + z29 + ".0"},
      {1.25e300, "1.25e+300", "125" + std::string(298, '0'), "125" + std::string(298, '0') + ".0"},
      {std::nan(""), "NaN", "NaN", "0"},
      {inf, "Infinity", "inf", "0"},
      {-inf, "-Infinity", "-inf", "0"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(number_to_js_text(c.x), c.js) << c.js;
    EXPECT_EQ(format_number_text(c.x), c.text) << c.js;
    EXPECT_EQ(content_number_text(c.x), c.content.empty() ? c.text : c.content) << c.js;
  }
}

TEST(NumberText, JsonNumberAndNumberArray) {
  struct Case {
    double x;
    json::Value json;
    ObjectKind kind;
  };
  const double inf = std::numeric_limits<double>::infinity();
  // Whole numbers become integers only below 9e15 in magnitude: 8.999e15 is an Integer, 9e15
  // already a Real. Negative zero becomes plain 0. NaN and the infinities have no JSON form and
  // turn into null, yet number_array keeps them as Real.
  const Case cases[] = {
      {8.999e15, json::Value(uint64_t{8999000000000000}), ObjectKind::Integer},
      {-8.999e15, json::Value(int64_t{-8999000000000000}), ObjectKind::Integer},
      {9e15, json::Value(9e15), ObjectKind::Real},
      {-9e15, json::Value(-9e15), ObjectKind::Real},
      {2.0, json::Value(2), ObjectKind::Integer},
      {-0.0, json::Value(0), ObjectKind::Integer},
      {2.5, json::Value(2.5), ObjectKind::Real},
      {233.07299551999998, json::Value(233.07299551999998), ObjectKind::Real},
      {1.5e-7, json::Value(1.5e-7), ObjectKind::Real},
      {-1e300, json::Value(-1e300), ObjectKind::Real},
      {std::nan(""), json::Value(nullptr), ObjectKind::Real},
      {inf, json::Value(nullptr), ObjectKind::Real},
  };
  std::vector<double> values;
  for (const auto& c : cases) {
    EXPECT_EQ(json_number(c.x), c.json) << c.x;
    // The leading "x" shows that append_json_number adds to the text and doesn't replace it.
    std::string text = "x";
    append_json_number(c.x, text);
    EXPECT_EQ(text, "x" + json::write_compact(json_number(c.x))) << c.x;
    values.push_back(c.x);
  }
  const std::vector<PdfObject> arr = number_array(values);
  // The loop below uses the same index for arr and cases, so the sizes must match before it runs.
  ASSERT_EQ(arr.size(), std::size(cases));
  for (size_t i = 0; i < arr.size(); ++i) {
    EXPECT_EQ(arr[i].kind(), cases[i].kind) << cases[i].x;
    // Only integers are compared by value, since the NaN row would not even equal itself. The -0.0
    // row passes because 0 == -0.0.
    if (arr[i].is_integer()) {
      EXPECT_EQ(static_cast<double>(arr[i].as_integer()), cases[i].x);
    }
  }
}

TEST(NumberText, LimitMessagesGroupDigitsByThree) {
  struct Case {
    uint64_t n;
    std::string_view text;
  };
  // 999 and 1,000 sit on either side of the first comma. UINT64_MAX is the longest number
  // possible, with 20 digits and 6 commas, so it also tests the room that a message has.
  const Case cases[] = {{0, "0"},           {7, "7"},
                        {999, "999"},       {1'000, "1,000"},
                        {14'400, "14,400"}, {1'000'000, "1,000,000"},
                        {UINT64_MAX, "18,446,744,073,709,551,615"}};
  for (const Case& c : cases) EXPECT_EQ(LimitMessage("at most ").then(c.n).then(".").view(), "at most " + std::string(c.text) + ".");
  // Being constexpr, this message is built by the compiler, so then() has to stay usable in
  // constant expressions.
  static constexpr LimitMessage kTwo = LimitMessage("").then(uint64_t{5'000}).then(" pages and ").then(uint64_t{300}).then(" MB");
  EXPECT_EQ(kTwo.view(), "5,000 pages and 300 MB");
}

}  // namespace
}  // namespace tesk::pdf
