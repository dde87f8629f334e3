/*
 * Checks which code points count as white space and how the two trim functions use that set on
 * UTF-8 text. The first test probes members and their near neighbours; the second runs each string
 * through both functions, one trimming both ends and one only the start.
 */
#include "text/text_whitespace.hpp"

#include <gtest/gtest.h>

#include <string>

using namespace tesk::pdf;

TEST(TextWhitespace, TheSet) {
  for (char32_t cp : {0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x20, 0xA0, 0x1680, 0x2000, 0x2005, 0x200A, 0x2028, 0x2029,
                      0x202F, 0x205F, 0x3000, 0xFEFF}) {
    EXPECT_TRUE(is_js_whitespace(cp)) << std::hex << static_cast<uint32_t>(cp);
  }
  // Mostly values just beside a member, such as 0x08 and 0x0E around the controls or 0x200B after
  // 0x200A, so a range widened by one fails here.
  for (char32_t cp : {0x00, 0x08, 0x0E, 0x1F, 0x21, 0x85, 0x1FFF, 0x200B, 0x2027, 0x202E, 0x2060, 0xFEFE, 0x10FFFF}) {
    EXPECT_FALSE(is_js_whitespace(cp)) << std::hex << static_cast<uint32_t>(cp);
  }
}

TEST(TextWhitespace, Trims) {
  struct Case {
    std::string text;
    std::string trimmed;
    std::string start_trimmed;
  } cases[] = {
      {"\xEF\xBB\xBF" "a b\t", "a b", "a b\t"},
      {"\xC2\x85" "a" "\xE2\x80\x8B", "\xC2\x85" "a" "\xE2\x80\x8B", "\xC2\x85" "a" "\xE2\x80\x8B"},
      {"\xE3\x80\x80\xC2\xA0", "", ""},
      {" \xE3\x80\x80x\xE3\x80\x81", "x\xE3\x80\x81", "x\xE3\x80\x81"},
      {"x\xE2\x80\xA8", "x", "x\xE2\x80\xA8"},
      {"\x80 x \xE2\x80", "\x80 x \xE2\x80", "\x80 x \xE2\x80"},  // broken bytes are not whitespace
      {"", "", ""},
  };
  // Trimming has to go by whole code points: U+3001 shares its first two bytes with the
  // ideographic space U+3000, yet it stays in the fourth case.
  for (const auto& c : cases) {
    EXPECT_EQ(trim_js_whitespace(c.text), c.trimmed) << c.text;
    EXPECT_EQ(trim_start_js_whitespace(c.text), c.start_trimmed) << c.text;
  }
}
