/*
 * Feeds small byte strings and limit-sized inputs to the content stream lexer and compares the
 * results with exact expectations. The helpers turn a token stream into readable text, so a case
 * is just an input beside its expected list, and the appending and skipping variants of the lexer
 * are held to the same answers as the plain one. Each helper owns a cursor that starts at offset
 * zero and is carried through successive calls until End or an error. Number parsing, operand
 * conversion and error classification are called directly, without a cursor.
 */
#include "text/content_lexer.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "jobs/jobopen.hpp"
#include "text/content_interpreter.hpp"
#include "text/content_resources.hpp"

using namespace tesk::pdf;

namespace {

// The span borrows the characters and copies nothing, so the string behind the view has to outlive
// the cursor built on it.
std::span<const uint8_t> bytes_of(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

// Every token as text: operands in debug form, keywords as K(word), ] and >> as such.
std::vector<std::string> tokens(std::string_view s) {
  ContentCursor c{bytes_of(s), 0};
  std::vector<std::string> out;
  for (;;) {
    auto t = next_content_token(c, 0);
    // An error becomes the last entry in the list, so a case that unexpectedly fails shows the
    // message next to the tokens read before it.
    if (!t) {
      out.push_back("error: " + t.error());
      break;
    }
    if (t->kind == ContentTokenKind::End) break;
    switch (t->kind) {
      case ContentTokenKind::Operand: out.push_back(operand_debug_text(t->operand)); break;
      case ContentTokenKind::Keyword: out.push_back("K(" + std::string(t->keyword) + ")"); break;
      case ContentTokenKind::ArrayEnd: out.push_back("]"); break;
      case ContentTokenKind::DictEnd: out.push_back(">>"); break;
      // Not reached, because End has already left the loop; it keeps the switch covering the same
      // kinds as the enum values used here.
      case ContentTokenKind::End: break;
    }
  }
  return out;
}

// The same through next_content_token_into, which must read the same tokens: each operand is
// the one it appended.
std::vector<std::string> tokens_into(std::string_view s) {
  ContentCursor c{bytes_of(s), 0};
  std::vector<std::string> out;
  // The list is never emptied between tokens, so the checks below compare sizes around each call
  // instead of expecting a fixed size.
  ContentOperandList operands;
  for (;;) {
    const size_t before = operands.size();
    auto t = next_content_token_into(c, 0, operands);
    if (!t) {
      out.push_back("error: " + t.error());
      break;
    }
    if (t->kind == ContentTokenKind::End) break;
    // The marker text matches no expected token, so an append on a keyword or a closing bracket
    // fails the comparison in the calling test.
    if (t->kind != ContentTokenKind::Operand && operands.size() != before) out.push_back("appended to a non-operand");
    switch (t->kind) {
      case ContentTokenKind::Operand:
        // Leaving here matters: with nothing appended, back() would read an empty list or report
        // the previous operand a second time.
        if (operands.size() != before + 1) {
          out.push_back("not one operand appended");
          return out;
        }
        out.push_back(operand_debug_text(operands.back()));
        break;
      case ContentTokenKind::Keyword: out.push_back("K(" + std::string(t->keyword) + ")"); break;
      case ContentTokenKind::ArrayEnd: out.push_back("]"); break;
      case ContentTokenKind::DictEnd: out.push_back(">>"); break;
      case ContentTokenKind::End: break;
    }
  }
  return out;
}

// The first token's failure, or "" when the whole input lexes; the validating lexer must agree.
std::string first_error(std::string_view s) {
  ContentCursor keep{bytes_of(s), 0};
  // A second cursor over the same bytes lets the skipping pass start from the beginning,
  // independent of where the first one stopped.
  ContentCursor skip{bytes_of(s), 0};
  std::string kept;
  for (;;) {
    auto t = next_content_token(keep, 0);
    if (!t) {
      kept = t.error();
      break;
    }
    if (t->kind == ContentTokenKind::End) break;
  }
  std::string skipped;
  for (;;) {
    auto t = skip_content_token(skip, 0);
    if (!t) {
      skipped = t.error();
      break;
    }
    if (t->kind == ContentTokenKind::End) break;
  }
  // EXPECT is needed here, since a fatal ASSERT can't be used in a function that returns a value.
  EXPECT_EQ(kept, skipped) << "the validating pass disagrees";
  return kept;
}

// Looks at the first token only. Errors and other kinds give a marker text, which keeps them
// distinct from a valid empty string such as the one read from "<".
std::string str_bytes(std::string_view s) {
  ContentCursor c{bytes_of(s), 0};
  auto t = next_content_token(c, 0);
  if (!t || t->kind != ContentTokenKind::Operand || !t->operand.is_str()) return "<not a string>";
  return t->operand.str_bytes();
}

}  // namespace

// A backslash before any of the three line endings removes both, while a bare CR LF stays as
// written. Octal escapes take at most three digits, so \0609 is byte 48, '0', followed by a
// literal 9. An odd hex digit count is padded with zero: <414> gives 41 and 40, "A@". A non-hex
// character is passed over, so <4x1> is the single byte 41. Input that ends early yields what was
// read so far.
TEST(ContentLexer, Strings) {
  struct Case {
    std::string input;
    std::string bytes;
  } cases[] = {
      {"(a\\\nb)", "ab"},
      {"(a\\\r\nb)", "ab"},
      {"(a\\\rb)", "ab"},
      {"(a(b)c)", "a(b)c"},
      {"(\\101\\0609)", "A09"},
      {"(\\501)", "A"},  // octal 501 is 321, reduced modulo 256
      {"(\\n\\r\\t\\b\\f)", "\n\r\t\b\f"},
      {"(\\(\\)\\\\\\q)", "()\\q"},
      {"(abc", "abc"},
      {"(ab\\", "ab"},
      {"(a\r\nb)", "a\r\nb"},
      {"(a(b)", "a(b)"},
      {"<48 65 6C6C 6F>", "Hello"},
      {"<414>", "A@"},
      {"<4x1>", "A"},
      {"<41", "A"},
      {"<", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(str_bytes(c.input), c.bytes) << c.input;
}

TEST(ContentLexer, NamesWordsAndStructure) {
  // Names and words treat excess length differently: 300 name bytes are cut to 256, while a
  // 300-byte word comes back as a keyword with empty text and the token after it is read normally.
  const std::string long_name = "/" + std::string(300, 'n');
  const std::string long_word(300, 'w');
  struct Case {
    std::string input;
    // In the expected lists, a keyword inside an array vanishes, whereas one in a dictionary's
    // value position leaves Null. A key with no value before the closing brackets is dropped, and
    // a repeated key takes the later value. Stray >, ), { and } produce no token at all.
    std::vector<std::string> tokens;
  } cases[] = {
      {"/A#42", {"Name(AB)"}},
      {"/A#4G", {"Name(A#4G)"}},
      {"/#E9", {"Name(\u00e9)"}},
      {"/A#4", {"Name(A#4)"}},
      {"/ /x", {"Name()", "Name(x)"}},
      {long_name, {"Name(" + std::string(256, 'n') + ")"}},
      {long_word, {"K()"}},
      {"[1 2 Tj 3]", {"Array([Num(1), Num(2), Num(3)])"}},
      {"[1 2", {"Array([Num(1), Num(2)])"}},
      {"<</A /B 1 /C>>", {"Dict([(A, Name(B))])"}},
      {"<</A 1 /A 2>>", {"Dict([(A, Num(2))])"}},
      {"<</A BT>>", {"Dict([(A, Null)])"}},
      {"<</A ] /B 1>>", {"Dict([(A, Null), (B, Num(1))])"}},
      {"] >> > ) { } q", {"]", ">>", "K(q)"}},
      {"true false null truex", {"Bool(true)", "Bool(false)", "Null", "K(truex)"}},
      {"% comment\r1%x\n2", {"Num(1)", "Num(2)"}},
      {"1(a)2", {"Num(1)", "Str([97])", "Num(2)"}},
      {"q'Q\" T*/F1 Tf ET[", {"K(q'Q\")", "K(T*)", "Name(F1)", "K(Tf)", "K(ET)", "Array([])"}},
      {"-x .y 1.2.3 +", {"K(-x)", "K(.y)", "Num(1.2)", "K(+)"}},
      {"null(a)true<41>false", {"Null", "Str([97])", "Bool(true)", "Str([65])", "Bool(false)"}},
      {long_word + " Tj", {"K()", "K(Tj)"}},
      {"[[1 /A] [] [[(x)]] /B#43 2] 3",
       {"Array([Array([Num(1), Name(A)]), Array([]), Array([Array([Str([120])])]), Name(BC), Num(2)])", "Num(3)"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(tokens(c.input), c.tokens) << c.input;
    EXPECT_EQ(tokens_into(c.input), c.tokens) << "into: " << c.input;
  }
  // Dictionaries past the linear key search keep first-seen order and replace in place.
  std::string many = "<<";
  for (int i = 0; i < 40; ++i) many += "/K" + std::to_string(i) + " " + std::to_string(i) + " ";
  // K3 comes a second time after 40 distinct keys, so the size must stay 40 and index 3 must still
  // be K3, now holding 99 instead of 3.
  many += "/K3 99>>";
  ContentCursor c{bytes_of(many), 0};
  auto t = next_content_token(c, 0);
  ASSERT_TRUE(t && t->operand.is_dict());
  ASSERT_EQ(t->operand.as_dict().size(), 40u);
  EXPECT_EQ(t->operand.as_dict()[3].key, "K3");
  EXPECT_EQ(t->operand.as_dict()[3].value, ContentOperand::number(99));
}

TEST(ContentLexer, Numbers) {
  struct Case {
    std::string word;
    // Expected values are spelled as the sums the parser performs, because they are compared
    // exactly: 3 * 0.1 and the literal 0.3 are different doubles. No value means the word isn't a
    // number; a second dot or an inner minus merely ends the number, as in 12-5 giving 12, but a
    // letter rejects the whole word.
    std::optional<double> value;
  } cases[] = {
      {"1.2.3", 1.0 + 2 * 0.1},
      {"12-5", 12},
      {"--5", -5},
      {"5.", 5},
      {"-.5", -(5 * 0.1)},
      {"+7", 7},
      {"0.3", 3 * 0.1},  // digit by digit, not the nearest double
      {"1.25", 1.0 + 2 * 0.1 + 5 * (0.1 / 10)},
      {"007", 7},
      {"+-5", std::nullopt},
      {"1e5", std::nullopt},
      {".", std::nullopt},
      {"-", std::nullopt},
      {"12a", std::nullopt},
      {"-.", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto got = parse_content_number(c.word);
    // Fatal on a mismatch, so that the dereference of c.value below happens only when both sides
    // hold a number.
    ASSERT_EQ(got.has_value(), c.value.has_value()) << c.word;
    if (got) {
      EXPECT_EQ(*got, *c.value) << c.word;
    }
  }
  // Long fractions keep dividing the weight by ten, one digit at a time.
  const std::string digits = "31415926535897932384626433832795028841971693993751058209749445923";
  double expected = 0.0;
  // The weight is divided step by step because each division rounds; computing a power of ten per
  // digit could differ in the last bits and fail the exact comparison.
  double f = 0.1;
  for (char d : digits) {
    expected += (d - '0') * f;
    f /= 10.0;
  }
  EXPECT_EQ(parse_content_number("0." + digits), expected);
  // This many digits exceed any 64-bit integer, so the whole part has to accumulate in a double,
  // rounding in the same order as this loop.
  double whole = 0.0;
  for (char d : digits) whole = whole * 10.0 + (d - '0');
  EXPECT_EQ(parse_content_number(digits), whole);
  // Words the number parser refuses reach the token stream as keywords, with their text intact.
  EXPECT_EQ(tokens("1e5 +-5 12a"), (std::vector<std::string>{"K(1e5)", "K(+-5)", "K(12a)"}));
}

// Whole numbers become integers only below 1e15 in magnitude: -999999999999999 converts, 1e15
// itself stays real. A name keeps its raw byte E9, but the same byte in a dictionary key becomes
// the UTF-8 pair C3 A9. Null survives as an array element, while a dictionary entry holding null
// is left out.
TEST(ContentLexer, OperandsAsObjects) {
  struct Case {
    ContentOperand operand;
    PdfObject object;
  } cases[] = {
      {ContentOperand::number(3.0), PdfObject::integer(3)},
      {ContentOperand::number(3.5), PdfObject::real(3.5)},
      {ContentOperand::number(1e15), PdfObject::real(1e15)},
      {ContentOperand::number(-999999999999999.0), PdfObject::integer(-999999999999999)},
      {ContentOperand::name("\xE9"), PdfObject::name("\xE9")},
      {ContentOperand::string("ab"), PdfObject::string("ab")},
      {ContentOperand::boolean(true), PdfObject::boolean(true)},
      {ContentOperand(), PdfObject()},
      {ContentOperand::array({ContentOperand::number(1), ContentOperand()}),
       PdfObject::array({PdfObject::integer(1), PdfObject()})},
      {ContentOperand::dict({{"\xE9", ContentOperand::number(1)}, {"N", ContentOperand()}}),
       PdfObject::dict(Dictionary{{"\xC3\xA9", PdfObject::integer(1)}})},
  };
  for (const auto& c : cases) EXPECT_EQ(operand_to_object(c.operand), c.object) << operand_debug_text(c.operand);
}

TEST(ContentLexer, LimitsAtTheirBoundaries) {
  // Nothing is closed, so the 65-level cases also show that running out of input inside open
  // containers isn't an error.
  const auto nested = [](int levels, const char* open) {
    std::string s;
    for (int i = 0; i < levels; ++i) s += open;
    return s;
  };
  const auto array_of = [](size_t n) {
    std::string s = "[";
    for (size_t i = 0; i < n; ++i) s += "0 ";
    return s + "]";
  };
  // Two \n escapes add one byte each to this fill, giving exactly 2,000,000 decoded bytes although
  // the source text is longer; a third escape goes over. The limit therefore counts decoded bytes,
  // which is also why 4,000,000 hex digits pass and one more, padded to a whole byte, fails.
  const std::string escaped_fill(1'999'998, 'a');
  struct Case {
    std::string name;
    std::string input;
    std::string_view error;
  } cases[] = {
      {"literal at limit", "(" + std::string(2'000'000, 'a') + ")", ""},
      {"literal past limit", "(" + std::string(2'000'001, 'a') + ")", kContentStringTooLongError},
      {"unterminated literal past limit", "(" + std::string(2'000'001, 'a'), kContentStringTooLongError},
      {"escaped literal at limit", "(\\n" + escaped_fill + "\\n)", ""},
      {"escaped literal past limit", "(\\n" + escaped_fill + "\\n\\n)", kContentStringTooLongError},
      {"hex at limit", "<" + std::string(4'000'000, 'a') + ">", ""},
      {"hex past limit", "<" + std::string(4'000'001, 'a') + ">", kContentStringTooLongError},
      {"word at limit", std::string(2'000'000, 'w'), ""},
      {"word past limit", std::string(2'000'001, 'w'), kContentWordTooLongError},
      {"65 arrays", nested(65, "["), ""},
      {"66 arrays", nested(66, "["), kContentNestingError},
      {"65 dictionaries", nested(65, "<</K "), ""},
      {"66 dictionaries", nested(66, "<</K "), kContentNestingError},
      {"array at limit", array_of(100'000), ""},
      {"array past limit", array_of(100'001), kContentArrayTooLongError},
  };
  // Failures print the case name, since the inputs run to megabytes. Through first_error, each
  // boundary is checked in both the reading and the skipping pass.
  for (const auto& c : cases) EXPECT_EQ(first_error(c.input), c.error) << c.name;
}

// The code each content sentence is reported with when a job passes it on.
TEST(ContentLexer, SentencesClassifyToTheirCodes) {
  struct Case {
    std::string_view message;
    ErrorCode code;
  } cases[] = {
      {kContentStringTooLongError, ErrorCode::LIMIT_EXCEEDED},
      {kContentWordTooLongError, ErrorCode::DAMAGED},
      {kContentNestingError, ErrorCode::DAMAGED},
      {kContentArrayTooLongError, ErrorCode::DAMAGED},
      {kFormDepthError, ErrorCode::UNSUPPORTED},
      {kOperationTooLargeError, ErrorCode::DAMAGED},
      {kPageContentTooLargeError, ErrorCode::LIMIT_EXCEEDED},
      {kRunContentTooLargeError, ErrorCode::LIMIT_EXCEEDED},
      {kStateNestingError, ErrorCode::LIMIT_EXCEEDED},
      {kInlineImageError, ErrorCode::DAMAGED},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(classify_engine_error("extractText", c.message, false).code, c.code) << c.message;
  }
}
