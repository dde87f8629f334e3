/*
 * Feeds short PDF fragments to the lexer and checks the kind, decoded bytes, number value,
 * spelling and offsets of the tokens it returns. Most tests read a single token through one(),
 * while those about token boundaries collect a whole input with lex_all(). Malformed input is
 * expected to yield a token rather than a failure: bad numbers and stray delimiters become
 * keywords, and cut-off strings keep what was read. Number reading is also compared with
 * std::from_chars on random decimals.
 */
#include "core/lexer.hpp"

#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <random>
#include <string>
#include <vector>

using namespace tesk::pdf;

namespace {

// Stops at the End token and leaves it out, so the size of the result counts real tokens only.
std::vector<Token> lex_all(std::string_view s) {
  Lexer lx(s);
  std::vector<Token> out;
  for (;;) {
    Token t = next_token(lx);
    if (t.kind == TokenKind::End) break;
    out.push_back(std::move(t));
  }
  return out;
}

// Reads the first token and ignores the rest, so tests that care how far it reached must compare
// its text as well.
Token one(std::string_view s) {
  Lexer lx(s);
  return next_token(lx);
}

}  // namespace

TEST(Lexer, NumberSyntax) {
  struct Case {
    const char* text;
    bool number;
    bool integer;
    double value;
  };
  const Case cases[] = {
      {"12", true, true, 12},       {"-3", true, true, -3},     {"+7", true, true, 7},
      {"5.", true, false, 5},       {".5", true, false, 0.5},   {"-.5", true, false, -0.5},
      {"0", true, true, 0},         {"-0.0", true, false, -0.0}, {".", false, false, 0},
      {"-", false, false, 0},       {"+", false, false, 0},     {"-.", false, false, 0},
      {"1.2.3", false, false, 0},   {"1e5", false, false, 0},   {"--1", false, false, 0},
      {"12abc", false, false, 0},   {"9007199254740993", true, true, 9007199254740992.0},
      {"123456789012345678901234567890", true, true, 123456789012345678901234567890.0},
      {"3.14159", true, false, 3.14159},
  };
  // A run that is not a proper number becomes one keyword as a whole: 12abc is not split into 12
  // and abc. 9007199254740993 is 2^53 + 1, which a double cannot hold, so it reads as 2^53 yet
  // still counts as an integer. A point makes a number non-integer even in "5.".
  for (const Case& c : cases) {
    Token t = one(c.text);
    if (c.number) {
      ASSERT_EQ(t.kind, TokenKind::Number) << c.text;
      EXPECT_EQ(t.is_integer, c.integer) << c.text;
      EXPECT_EQ(t.number, c.value) << c.text;
      EXPECT_EQ(t.text, c.text);
    } else {
      EXPECT_EQ(t.kind, TokenKind::Keyword) << c.text;
      EXPECT_EQ(t.text, c.text);
    }
  }
}

// Every decimal of up to 17 digits reads as the nearest double, as std::from_chars gives it:
// point anywhere, leading zeros, signs, digit counts on both sides of the short-number path.
TEST(Lexer, DecimalsReadAsTheNearestDouble) {
  // The fixed seed repeats the same 200,000 decimals in each run.
  std::mt19937_64 random(7);
  for (int i = 0; i < 200000; ++i) {
    const size_t digits = 1 + random() % 17;
    std::string body;
    for (size_t d = 0; d < digits; ++d) body.push_back(static_cast<char>('0' + random() % 10));
    // The position runs from 0 to digits inclusive, so forms such as ".5" and "5." both occur.
    body.insert(random() % (digits + 1), 1, '.');
    const std::string text = (random() % 3 == 0 ? "-" : "") + body;
    double expected = 0;
    std::from_chars(body.data(), body.data() + body.size(), expected, std::chars_format::fixed);
    // The sign is applied after conversion, so a negative zero is expected as -0.0. Since -0.0 ==
    // 0.0, only the signbit check below can tell them apart.
    if (text[0] == '-') expected = -expected;
    // The space makes the number end before the input does, and the text check shows that it is
    // not taken along.
    const std::string input = text + " ";
    Lexer lx(input);
    const Token t = next_token(lx);
    ASSERT_EQ(t.kind, TokenKind::Number) << text;
    ASSERT_FALSE(t.is_integer) << text;
    ASSERT_EQ(std::signbit(t.number), std::signbit(expected)) << text;
    ASSERT_EQ(t.number, expected) << text;
    ASSERT_EQ(t.text, text);
  }
}

TEST(Lexer, HugeDigitRunIsKeywordTinyIsZero) {
  // 400 nines exceed the largest double, about 1.8e308, so there is no finite value to give. The
  // tiny number is 1e-401, below the smallest subnormal, and rounds to zero.
  std::string big(400, '9');
  EXPECT_EQ(one(big).kind, TokenKind::Keyword);
  std::string tiny = "0." + std::string(400, '0') + "1";
  Token t = one(tiny);
  ASSERT_EQ(t.kind, TokenKind::Number);
  EXPECT_EQ(t.number, 0.0);
  EXPECT_FALSE(t.is_integer);
}

TEST(Lexer, LiteralStrings) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"(a(b)c)", "a(b)c"},
      {"(a\\)b)", "a)b"},
      {"(a\\\nb)", "ab"},
      {"(a\\\r\nb)", "ab"},
      {"(a\\\rb)", "ab"},
      {"(a\r\nb)", "a\nb"},
      {"(a\rb)", "a\nb"},
      {"(a\nb)", "a\nb"},
      {"(\\n\\r\\t\\b\\f)", "\n\r\t\b\f"},
      {"(\\101)", "A"},
      {"(\\777)", "\xFF"},
      {"(\\0053)", std::string("\x05") + "3"},
      {"(\\q\\\\\\()", "q\\("},
      {"(cut off", "cut off"},
      {"(ends in \\", "ends in "},
  };
  // An escaped line end vanishes, while a bare CR or CR LF becomes a single LF. Octal escapes take
  // at most three digits, so \0053 is byte 5 followed by '3', and \777, which is 511, keeps its
  // low eight bits, 0xFF.
  for (const Case& c : cases) {
    Token t = one(c.in);
    ASSERT_EQ(t.kind, TokenKind::LiteralString) << c.in;
    EXPECT_EQ(t.bytes, c.out) << c.in;
    // Only a string cut off by the end of input does not spell itself.
    EXPECT_EQ(t.exact, c.in.back() == ')') << c.in;
  }
}

TEST(Lexer, HexStrings) {
  EXPECT_EQ(one("<48 65 6C 6c 6F>").bytes, "Hello");
  // The odd last digit is padded with 0: 3 becomes 0x30, the character '0'.
  EXPECT_EQ(one("<41423>").bytes, "AB0");
  EXPECT_EQ(one("<4x1>").bytes, "A");
  Token last = one("<");
  EXPECT_EQ(last.kind, TokenKind::HexString);
  EXPECT_EQ(last.bytes, "");
  EXPECT_EQ(one("<4142").bytes, "AB");
  // Exact: closed, with nothing but digits and white space inside.
  for (const char* exact : {"<48 65\n6C\t6F>", "<>", "<41423>"}) EXPECT_TRUE(one(exact).exact) << exact;
  // Skipped characters or a missing > make a string inexact, though its bytes are still read.
  // Padding an odd digit does not.
  for (const char* inexact : {"<4x1>", "<", "<4142", "<41 (x) 42>"}) EXPECT_FALSE(one(inexact).exact) << inexact;
}

TEST(Lexer, Names) {
  EXPECT_EQ(one("/A#42C").bytes, "ABC");
  // A # without two hex digits after it stays in the name as it stands.
  EXPECT_EQ(one("/A#4G").bytes, "A#4G");
  EXPECT_EQ(one("/A#4").bytes, "A#4");
  Token empty = one("/ x");
  EXPECT_EQ(empty.kind, TokenKind::Name);
  EXPECT_EQ(empty.bytes, "");
  auto toks = lex_all("/Type/Page");
  ASSERT_EQ(toks.size(), 2u);
  EXPECT_EQ(toks[1].bytes, "Page");
}

TEST(Lexer, DelimitersAndKeywords) {
  auto toks = lex_all("<< >> [ ] > ) { } obj");
  std::vector<TokenKind> kinds;
  for (auto& t : toks) kinds.push_back(t.kind);
  // The extra parentheses keep the macro from splitting the braced list at its commas.
  EXPECT_EQ(kinds, (std::vector<TokenKind>{TokenKind::DictOpen, TokenKind::DictClose, TokenKind::ArrayOpen,
                                           TokenKind::ArrayClose, TokenKind::Keyword, TokenKind::Keyword,
                                           TokenKind::Keyword, TokenKind::Keyword, TokenKind::Keyword}));
  EXPECT_EQ(toks[4].text, ">");
  EXPECT_EQ(toks[5].text, ")");
  EXPECT_EQ(toks[8].text, "obj");
  // Offsets count from the start of the input and end is one past the last character: 18 + 3 = 21.
  EXPECT_EQ(toks[8].start, 18u);
  EXPECT_EQ(toks[8].end, 21u);
}

TEST(Lexer, CommentsAndEnd) {
  // A comment ends at CR as well as LF, and % also ends the keyword in front of it.
  auto toks = lex_all("% a comment\rtrue%x\n1");
  ASSERT_EQ(toks.size(), 2u);
  EXPECT_TRUE(toks[0].is_keyword("true"));
  EXPECT_EQ(toks[1].kind, TokenKind::Number);
  Lexer lx(std::string_view("  % only a comment"));
  EXPECT_EQ(next_token(lx).kind, TokenKind::End);
  EXPECT_EQ(lx.position, lx.size);
}

TEST(Lexer, TokenEquality) {
  EXPECT_EQ(one("1"), one("1"));
  // Numbers compare by spelling as well as value, so 1 and +1 differ. Names compare by decoded
  // bytes, so /A equals /#41, while strings with the same bytes differ if their kinds do.
  EXPECT_FALSE(one("1") == one("1.0"));
  EXPECT_FALSE(one("1") == one("+1"));
  EXPECT_EQ(one("endobj"), one("endobj"));
  EXPECT_EQ(one("/A"), one("/#41"));
  EXPECT_FALSE(one("(A)") == one("<41>"));
}

TEST(Lexer, ControlBytesAreRegular) {
  // The literal is split because a hex escape takes as many hex digits as follow: "\x01b" would be
  // a single character.
  std::string s = "a\x01" "b\x80" "c";
  auto toks = lex_all(s);
  ASSERT_EQ(toks.size(), 1u);
  EXPECT_EQ(toks[0].text, s);
}
