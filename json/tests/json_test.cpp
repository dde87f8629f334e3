// Tests of the JSON library: parse acceptance and number forms, object order rules,
// equality, packed arrays and the compact writer.
#include <cmath>
#include <cstdlib>
#include <iterator>
#include <new>
#include <optional>
#include <limits>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "tesk/json.hpp"

// Counts the allocations and frees of the test thread while armed: destroying a value must
// allocate nothing (a job that ran out of memory drops its values while unwinding).
namespace {
// Switching this on or off leaves the two counters as they are, so code that starts a count sets
// them to zero itself. All three are per thread, so work on other threads doesn't disturb the
// numbers.
thread_local bool g_counting = false;
thread_local size_t g_allocations = 0;
thread_local size_t g_frees = 0;
}  // namespace

// Replaces the global operator for the whole test program, not just this file's code. malloc(0)
// may return null, which would read as out of memory here, so a request for zero bytes asks for
// one. The count goes up before malloc runs, so a failed attempt is counted too.
void* operator new(size_t n) {
  if (g_counting) ++g_allocations;
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
// Deleting null releases no block, so it isn't counted; that keeps allocations minus frees equal
// to the number of blocks still live.
void operator delete(void* p) noexcept {
  if (p && g_counting) ++g_frees;
  std::free(p);
}
// Forwards to the form above so that a sized delete is counted once and ends in the same
// std::free.
void operator delete(void* p, size_t) noexcept { operator delete(p); }

namespace tesk::json {

// Failure messages show values as their text.
void PrintTo(const Value& v, std::ostream* os) { *os << write_compact(v); }

namespace {

// A failed parse is recorded without ending the test, and the caller goes on with a default Value.
// The error text is read only when there is no value.
Value parse_ok(std::string_view text) {
  auto r = parse(text, kCommandMaxDepth);
  EXPECT_TRUE(r.has_value()) << "text: " << text << " error: " << (r ? "" : r.error());
  return r ? *r : Value();
}

// Gives the keys in iteration order, so a test can compare an object's order as well as its
// contents.
std::vector<std::string> keys_of(const Object& o) {
  std::vector<std::string> keys;
  for (const auto& [k, v] : o) keys.push_back(k);
  return keys;
}

// Recurses once per nesting level, so it suits only shallow values; its caller passes texts parsed
// with a depth limit of 8.
bool has_non_finite(const Value& v) {
  if (v.is_float()) return !std::isfinite(v.as_float());
  if (const Array* a = v.array_if()) {
    for (const Value& item : a->items()) {
      if (has_non_finite(item)) return true;
    }
  }
  if (const Object* o = v.object_if()) {
    for (const auto& [k, item] : *o) {
      if (has_non_finite(item)) return true;
    }
  }
  return false;
}

// For example, nested(3, '[', ']') gives "[[[]]]". Nothing is put between the levels, so the
// result has exactly that many containers open at its middle.
std::string nested(size_t levels, char open, char close, const char* inner = "") {
  return std::string(levels, open) + inner + std::string(levels, close);
}

TEST(JsonParse, AcceptsOnlyOneValueWithSurroundingWhiteSpace) {
  struct Case {
    // A std::string rather than a C string because one case holds a NUL after "{}"; its length of
    // 3 is given explicitly so the NUL reaches the parser as trailing text.
    std::string text;
    bool ok;
  };
  const Case cases[] = {
      {" {} ", true},        {"\t\r\n[1, 2 ]\n", true}, {"null", true},
      {"{} x", false},       {"{", false},               {"", false},
      {"   ", false},        {"\xEF\xBB\xBF{}", false},  {"[1,]", false},
      {"{\"a\":1,}", false}, {"[1 2]", false},           {"01", false},
      {"1.", false},         {".5", false},              {"+1", false},
      {"1e", false},         {"-", false},               {"tru", false},
      {"nul", false},        {"\"abc", false},           {"\"a\x01\"", false},
      {"\"\\x\"", false},    {"\"\\u12g4\"", false},     {"{1:2}", false},
      {"{\"a\" 1}", false},  {"[1,2", false},            {"[1,300", false},
      {"[0,01]", false},     {"\x0c{}", false},          {std::string("{}\0", 3), false},
      {"[\"a\",]", false},   {"[,1]", false},
  };
  // The refused texts cover trailing text, a byte order mark, form feed as white space, stray or
  // missing commas, and number forms JSON does not have, such as "01", "1." and "+1".
  for (const Case& c : cases) {
    auto r = parse(c.text, kCommandMaxDepth);
    EXPECT_EQ(r.has_value(), c.ok) << "text: " << c.text;
  }
}

TEST(JsonParse, ErrorNamesTheOffset) {
  // Offsets count from zero: '[' is 0, '1' is 1, ',' is 2, the space is 3 and the bad 'x' is 4.
  auto r = parse("[1, x]", kCommandMaxDepth);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("offset 4"), std::string::npos) << r.error();
}

TEST(JsonParse, DepthLimit) {
  for (char open : {'[', '{'}) {
    // Builds exactly the given number of open containers. For objects the innermost one is empty:
    // three levels give {"a":{"a":{}}}.
    auto make = [&](size_t levels) {
      if (open == '[') return nested(levels, '[', ']');
      std::string s;
      for (size_t i = 0; i < levels; ++i) s += i + 1 < levels ? "{\"a\":" : "{";
      s += std::string(levels, '}');
      return s;
    };
    // The limit itself is still allowed: 127 levels pass under a limit of 127, and one more fails.
    EXPECT_TRUE(parse(make(127), 127)) << open;
    EXPECT_FALSE(parse(make(128), 127)) << open;
  }
  // Depth counts containers open at the same time, not containers in total: the three arrays here
  // are only two levels deep.
  EXPECT_TRUE(parse("[[1,2],[3]]", 2));
  EXPECT_FALSE(parse("[[1,2],[3]]", 1));
  EXPECT_TRUE(parse("[1,2]", 1));  // the packed scan counts as one level too
  EXPECT_FALSE(parse("[1,2]", 0));
  // A scalar opens no container, so it parses even with a limit of zero.
  EXPECT_TRUE(parse("5", 0));
}

TEST(JsonParse, HugeDepthLimitIsCappedNotAStackOverflow) {
  std::string deep = nested(1'000'000, '[', ']');
  // A caller's limit above kMaxDepthCeiling doesn't raise the ceiling: the largest size_t accepts
  // exactly kMaxDepthCeiling levels and refuses one more.
  EXPECT_FALSE(parse(deep, std::numeric_limits<size_t>::max()));
  EXPECT_TRUE(parse(nested(kMaxDepthCeiling, '[', ']'), std::numeric_limits<size_t>::max()));
  EXPECT_FALSE(parse(nested(kMaxDepthCeiling + 1, '[', ']'), std::numeric_limits<size_t>::max()));
}

// Values built by code may nest far deeper than parse() allows: writing, comparing and
// destroying them must not recurse per level.
TEST(JsonValue, DeepBuiltValuesWriteCompareAndDestroyWithoutRecursion) {
  const size_t levels = 200000;
  auto build = [&](bool objects) {
    Value v(1);
    // Each round wraps the value so far in one more container. It is moved in, since copying it at
    // each level would repeat all the work done for the levels below.
    for (size_t i = 0; i < levels; ++i) {
      if (objects) {
        Object o;
        o.set("k", std::move(v));
        v = Value(std::move(o));
      } else {
        std::vector<Value> items;
        items.push_back(std::move(v));
        // A packed sibling beside the nested element means the writer and the comparison meet both
        // array forms on each level.
        items.push_back(Value(Array::from_bytes(std::vector<uint8_t>{1})));
        v = Value(Array(std::move(items)));
      }
    }
    return v;
  };
  for (bool objects : {false, true}) {
    Value a = build(objects);
    Value b = build(objects);
    EXPECT_TRUE(a == b);
    std::string text = write_compact(a);
    // Both shapes add six characters per level: {"k": and } make 5 + 1, while [ and ,[1] and ]
    // make 1 + 4 + 1. The final 1 is the innermost value "1".
    EXPECT_EQ(text.size(), levels * 6 + 1);  // {"k":…} or […,[1]] per level
    // Even with the largest limit asked for, 200000 levels lie above the parser's ceiling, so a
    // value that can be written need not be readable again.
    EXPECT_FALSE(parse(text, std::numeric_limits<size_t>::max()));
  }
}

TEST(JsonValue, DestructionAllocatesNothingAndFreesEverything) {
  const size_t levels = 50000;
  // Initializer lists copy, so nested values are moved in one by one.
  auto array_of = [](Value first, Value second) {
    std::vector<Value> items;
    items.push_back(std::move(first));
    items.push_back(std::move(second));
    return Value(Array(std::move(items)));
  };
  // Each builder returns a fresh value, so all of its blocks are allocated while the counters run.
  // The shapes differ in what destruction has to hold on to: a deep chain with flat siblings, a
  // chain with nested siblings, and a wide tree.
  std::vector<std::function<Value()>> builders = {
      [&] {  // a chain of arrays, each with a flat sibling
        Value v(1);
        // The text is too long for the usual small-string buffer, so each sibling owns a heap
        // block whose free must show up in the count.
        for (size_t i = 0; i < levels; ++i) v = array_of(std::move(v), Value("sibling text longer than a small string"));
        return v;
      },
      [&] {  // a chain of objects and arrays in turn, with nested siblings
        Value v(nullptr);
        for (size_t i = 0; i < levels; ++i) {
          // Odd rounds wrap the chain in an object and even rounds in an array, where the chain is
          // the second element, behind a sibling that has containers of its own.
          if (i % 2) {
            Object o;
            o.set("k", std::move(v));
            o.set("a", array_of(Value(1), Value(Array{Value(2)})));
            v = Value(std::move(o));
          } else {
            v = array_of(Value(Object{{"x", Value(Array::from_bytes(std::vector<uint8_t>{1, 2}))}}), std::move(v));
          }
        }
        return v;
      },
      [&] {  // wide: many records with arrays inside, as a text job builds them
        Array pages;
        for (size_t i = 0; i < levels; ++i) {
          pages.push_back(Object{{"text", Value("word")},
                                 {"bbox", Value(Array{Value(1.5), Value(2.5), Value(3.5), Value(4.5)})},
                                 {"words", Value(Array{Value(Object{{"quad", Value(Array{Value(1), Value(2)})}})})}});
        }
        return Value(Object{{"pages", Value(std::move(pages))}});
      },
  };
  for (size_t b = 0; b < builders.size(); ++b) {
    // Counting starts before the value is built, because the number of blocks it owns is worked
    // out from the allocations and frees made while building it.
    g_counting = true;
    g_allocations = g_frees = 0;
    // The holder is on the heap so that its destructor can be run apart from the release of its
    // storage. This new adds one allocation to the count, which the next line takes off again.
    auto* held = new Value(builders[b]());
    // Temporaries made while building are both allocated and freed, so they cancel out. With 10
    // allocations and 3 frees, 7 blocks are live, of which 6 belong to the value.
    const size_t owned = g_allocations - g_frees - 1;  // the blocks still live, but the holder
    g_allocations = g_frees = 0;
    held->~Value();  // taken apart here; the holder's storage is freed below
    // The counters are copied and counting is switched off before the checks below, since the test
    // framework may allocate for its own use.
    const size_t during_allocations = g_allocations;
    const size_t during_frees = g_frees;
    g_counting = false;
    ::operator delete(static_cast<void*>(held));
    EXPECT_EQ(during_allocations, 0u) << b;
    // Equality catches both sides: fewer frees would mean a leaked block, and more would mean that
    // destruction released something it had not owned at the start.
    EXPECT_EQ(during_frees, owned) << b;
  }
}

TEST(JsonParse, NumberForms) {
  struct Case {
    const char* text;
    Kind kind;
    // Since 18446744073709551615 rounds to 2^64 as a double, it compares equal here to the text
    // that is one larger. The kind and the exact integer checks after the loop tell them apart.
    double value;  // compared through number_if()
  };
  // A number without fraction or exponent stays an integer while it fits: up to 2^64 - 1 as UInt,
  // down to -2^63 as NegInt, and Float beyond that. "-0" is a Float so that its sign survives.
  // "0.000001e310" is finite although its exponent alone is past the range of a double.
  const Case cases[] = {
      {"100", Kind::UInt, 100},
      {"0", Kind::UInt, 0},
      {"18446744073709551615", Kind::UInt, 18446744073709551615.0},
      {"-5", Kind::NegInt, -5},
      {"-9223372036854775808", Kind::NegInt, -9223372036854775808.0},
      {"1e2", Kind::Float, 100},
      {"2.0", Kind::Float, 2},
      {"-2.5E-3", Kind::Float, -0.0025},
      {"18446744073709551616", Kind::Float, 18446744073709551616.0},
      {"-9223372036854775809", Kind::Float, -9223372036854775809.0},
      {"-0", Kind::Float, 0},
      {"0e0", Kind::Float, 0},
      {"1e400", Kind::Float, std::numeric_limits<double>::infinity()},
      {"-1e400", Kind::Float, -std::numeric_limits<double>::infinity()},
      {"1e-400", Kind::Float, 0},
      {"5e-324", Kind::Float, 5e-324},
      {"0.000001e310", Kind::Float, 1e304},
  };
  for (const Case& c : cases) {
    Value v = parse_ok(c.text);
    EXPECT_EQ(v.kind(), c.kind) << c.text;
    // Stops the test before the next line would dereference an empty result.
    ASSERT_TRUE(v.number_if()) << c.text;
    EXPECT_EQ(*v.number_if(), c.value) << c.text;
  }
  // Zero and negative zero compare equal, so the table can't show the sign; signbit can.
  EXPECT_TRUE(std::signbit(parse_ok("-0").as_float()));
  EXPECT_EQ(parse_ok("-9223372036854775808").as_negint(), std::numeric_limits<int64_t>::min());
  EXPECT_EQ(parse_ok("18446744073709551615").as_uint(), std::numeric_limits<uint64_t>::max());
}

TEST(JsonParse, StringEscapesAndSurrogates) {
  struct Case {
    const char* text;
    // Must be a std::string, since the escape for U+0000 decodes to a string of one NUL byte.
    std::string value;
  };
  // A surrogate pair joins into one character: d83d and de00 give 0x10000 + (0x3d << 10) + 0x200 =
  // U+1F600. A surrogate without a partner becomes U+FFFD (EF BF BD) and the parse goes on. With
  // d800 d800 dc00 the first is replaced, and the second still pairs with the third to give
  // U+10000.
  const Case cases[] = {
      {R"("a\"b\\c\/d")", "a\"b\\c/d"},
      {R"("\b\f\n\r\t")", "\b\f\n\r\t"},
      {R"("\u0041\u00e9\u20AC")", "A\xC3\xA9\xE2\x82\xAC"},
      {R"("\ud83d\ude00")", "\xF0\x9F\x98\x80"},
      {R"("\ud800")", "\xEF\xBF\xBD"},
      {R"("\udc00x")", "\xEF\xBF\xBDx"},
      {R"("\ud800\u0041")", "\xEF\xBF\xBD" "A"},
      {R"("\ud800\ud800\udc00")", "\xEF\xBF\xBD\xF0\x90\x80\x80"},
      {R"("\u0000")", std::string(1, '\0')},
      {"\"caf\xC3\xA9 \xF0\x9F\x98\x80\"", "caf\xC3\xA9 \xF0\x9F\x98\x80"},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_ok(c.text).as_string(), c.value) << c.text;
}

// Long strings are scanned many bytes at a time: an escape, a multi-byte character, a control
// character or bad UTF-8 is found at every place of a long run, the end quote too.
TEST(JsonParse, SpecialBytesAnywhereInLongStrings) {
  const struct {
    std::string raw;       // as written inside the quotes
    std::string decoded;   // what it stands for; empty with `valid` false
    bool valid;
  } specials[] = {
      {"\\\"", "\"", true},
      {"\\n", "\n", true},
      {"\\u00e9", "\xC3\xA9", true},
      {"\xC3\xA9", "\xC3\xA9", true},
      {"\x7F", "\x7F", true},  // DEL is plain text
      {"\x1F", "", false},
      {std::string(1, '\0'), "", false},
      {"\x80", "", false},
      {"\xFF", "", false},
  };
  for (const auto& special : specials) {
    // The special text moves from offset 0 to 40 of the string's content while the plain bytes
    // around it stay at 41, so only its place changes from round to round.
    for (size_t at = 0; at <= 40; ++at) {
      const std::string before(at, 'a'), after(41 - at, 'b');
      const std::string text = "\"" + before + special.raw + after + "\"";
      auto v = parse(text, kCommandMaxDepth);
      ASSERT_EQ(v.has_value(), special.valid) << at << " " << text;
      if (v) {
        EXPECT_EQ(v->as_string(), before + special.decoded + after) << at;
      }
    }
  }
  // Here the end quote itself moves through the places, and each length is also tried with the
  // quote left out, which must fail rather than read past the end.
  for (size_t n = 0; n <= 40; ++n) {
    EXPECT_EQ(parse_ok("\"" + std::string(n, 'x') + "\"").as_string(), std::string(n, 'x'));
    EXPECT_FALSE(parse("\"" + std::string(n, 'x'), kCommandMaxDepth)) << n;  // no end quote
  }
}

// A member left in the input: viewed there when it has no escapes, else copied as usual; only
// in the outermost object; a repeated key takes the last value; errors are those of parse().
TEST(JsonParse, TextLeftInPlace) {
  const struct {
    std::string text;
    std::optional<std::string> in_place;  // what the view shows, when it is set
    std::string member;                   // the member's value in the parsed object
  } cases[] = {
      {R"({"body":"QUJD","id":1})", "QUJD", ""},
      {R"({"id":1,"body":"a\/b"})", std::nullopt, "a/b"},
      {"{\"body\":\"caf\xC3\xA9\"}", "caf\xC3\xA9", ""},
      {R"({"body":"x","body":"yz"})", "yz", ""},
      {R"({"body":"x","body":"a\n"})", std::nullopt, "a\n"},
      {R"({"body":"a\n","body":"x"})", "x", ""},
      {R"({"inner":{"body":"x"}})", std::nullopt, ""},
      {R"(["body","x"])", std::nullopt, ""},
      {R"({"other":"x"})", std::nullopt, ""},
      {R"({"body":""})", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    // Made anew for each case, because the parse reports through it and a view from an earlier
    // case would hide a missing result.
    TextInPlace in_place{"body", {}};
    auto v = parse(c.text, kCommandMaxDepth, in_place);
    ASSERT_TRUE(v) << c.text;
    // A view with no characters counts as not set, which is why the case with an empty body
    // expects nullopt.
    EXPECT_EQ(in_place.text.empty() ? std::optional<std::string>() : std::string(in_place.text), c.in_place)
        << c.text;
    if (!in_place.text.empty()) {
      // The view has to lie inside the input's own bytes. It therefore holds only as long as the
      // input text lives and stays unchanged.
      EXPECT_GE(in_place.text.data(), c.text.data());
      EXPECT_LE(in_place.text.data() + in_place.text.size(), c.text.data() + c.text.size());
    }
    // Compared only where the object has such a member. When the last "body" has escapes, this is
    // where its decoded text must be found.
    if (const Value* m = v->get("body")) {
      EXPECT_EQ(m->as_string(), c.member) << c.text;
    }
  }
  // In one of these the member itself is complete and the error comes after its end quote. The
  // view must be empty then too, so a caller can't pick up text from a document that failed.
  for (const std::string& bad : {std::string(R"({"body":"ab)"), std::string("{\"body\":\"a\x80\"}"),
                                std::string("{\"body\":\"a\x01\"}"), std::string(R"({"body":"ab"x})"),
                                std::string(R"({"body":"a\q"})")}) {
    TextInPlace in_place{"body", {}};
    auto v = parse(bad, kCommandMaxDepth, in_place);
    ASSERT_FALSE(v) << bad;
    // The plain parse of the same text serves as the reference, so the two entry points can't
    // drift apart in their messages.
    EXPECT_EQ(v.error(), parse(bad, kCommandMaxDepth).error());
    EXPECT_TRUE(in_place.text.empty());
  }
}

TEST(JsonParse, InvalidUtf8Fails) {
  const char* cases[] = {
      "\"\x80\"",             // lone continuation
      "\"\xC3\"",             // truncated
      "\"\xC0\xAF\"",         // overlong
      "\"\xE0\x80\xAF\"",     // overlong 3-byte
      "\"\xED\xA0\x80\"",     // encoded surrogate
      "\"\xF4\x90\x80\x80\"", // above U+10FFFF
      "\"\xFF\"",
      "{\"\xC3\x28\":1}",     // in a key
  };
  // The parser refuses ill-formed UTF-8, in keys as in values, whereas the writer replaces it with
  // U+FFFD.
  for (const char* c : cases) EXPECT_FALSE(parse(c, kCommandMaxDepth)) << c;
}

TEST(JsonParse, DuplicateKeyKeepsFirstPositionAndLastValue) {
  // The second "a" overwrites the value in the first one's place, so the order is a, b and not b,
  // a.
  Value v = parse_ok(R"({"a":1,"b":2,"a":3})");
  const Object& o = v.as_object();
  EXPECT_EQ(keys_of(o), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(*o.find("a"), Value(3));
}

TEST(JsonParse, LargeObjectKeepsOrderAndLastValues) {
  std::string text = "{";
  const int n = 20000;
  // Each member ends with a comma, the last one too; the repeated "k7" appended after the loop
  // completes the text.
  for (int i = 0; i < n; ++i) text += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  text += "\"k7\":\"again\"}";
  Value v = parse_ok(text);
  const Object& o = v.as_object();
  // The repeated key must not add an entry, so the size is n and not n + 1. The assertion also
  // guards the indexing below.
  ASSERT_EQ(o.size(), static_cast<size_t>(n));
  EXPECT_EQ(o.entries()[7].first, "k7");
  EXPECT_EQ(o.entries()[7].second, Value("again"));
  EXPECT_EQ(o.entries()[n - 1].first, "k" + std::to_string(n - 1));
  EXPECT_EQ(*o.find("k12345"), Value(12345));
}

// Equality looks at the kind as well as the value: 1 and 1.0 differ, and they differ inside arrays
// too. The C++ integer type doesn't matter, because a non-negative signed value gets the same kind
// as an unsigned one.
TEST(JsonValue, NumberFormsAreDistinctInEquality) {
  EXPECT_NE(Value(1), Value(1.0));
  EXPECT_NE(Value(uint64_t{1}), Value(1.0));
  EXPECT_EQ(Value(int64_t{5}), Value(uint64_t{5}));  // non-negative signed builds UInt
  EXPECT_TRUE(Value(int64_t{5}).is_uint());
  EXPECT_TRUE(Value(-5).is_negint());
  EXPECT_NE(parse_ok("1"), parse_ok("1.0"));
  EXPECT_EQ(parse_ok("[1]"), Value(Array{Value(1)}));
  EXPECT_NE(parse_ok("[1]"), Value(Array{Value(1.0)}));
}

TEST(JsonObject, EqualityIgnoresKeyOrder) {
  // The order of keys is ignored at both levels of nesting here, while the elements of "x" stand
  // in the same order on both sides.
  EXPECT_EQ(parse_ok(R"({"a":1,"b":{"x":[1,2],"y":null}})"),
            parse_ok(R"({"b":{"y":null,"x":[1,2]},"a":1})"));
  // Same size but another key, then a missing key, then the same key with another kind of number:
  // each alone makes objects unequal.
  EXPECT_NE(parse_ok(R"({"a":1,"b":2})"), parse_ok(R"({"a":1,"c":2})"));
  EXPECT_NE(parse_ok(R"({"a":1})"), parse_ok(R"({"a":1,"b":2})"));
  EXPECT_NE(parse_ok(R"({"a":1})"), parse_ok(R"({"a":1.0})"));
}

TEST(JsonObject, SetReplacesInPlaceAndRemoveSwapsLastIn) {
  for (int extra : {0, 100}) {  // without and with the hash index
    Object o{{"a", 1}, {"b", 2}, {"c", 3}, {"d", 4}};
    for (int i = 0; i < extra; ++i) o.set("x" + std::to_string(i), i);
    // Removes the extra keys from the last to the first, x99 down to x0. Each is the last entry
    // when it goes, so nothing is swapped and a to d keep their places.
    for (int i = 0; i < extra; ++i) ASSERT_TRUE(o.remove("x" + std::to_string(extra - 1 - i)));
    o.set("b", "B");
    EXPECT_EQ(keys_of(o), (std::vector<std::string>{"a", "b", "c", "d"})) << extra;
    EXPECT_EQ(*o.find("b"), Value("B"));
    EXPECT_TRUE(o.remove("b"));
    // Removing "b" moves the last entry, "d", into its place: a, b, c, d becomes a, d, c. Code
    // that needs the original order can't rely on it after a removal.
    EXPECT_EQ(keys_of(o), (std::vector<std::string>{"a", "d", "c"})) << extra;
    EXPECT_FALSE(o.remove("b"));
    EXPECT_EQ(o.find("b"), nullptr);
    EXPECT_EQ(*o.find("d"), Value(4));
    EXPECT_TRUE(o.remove("c"));  // the last entry itself
    EXPECT_EQ(keys_of(o), (std::vector<std::string>{"a", "d"}));
    // A new key goes to the end; the place of a removed key is not kept for it.
    o.set("e", 5);
    EXPECT_EQ(keys_of(o), (std::vector<std::string>{"a", "d", "e"}));
  }
}

TEST(JsonObject, IndexedObjectSwapRemoveKeepsLookupsRight) {
  Object o;
  const int n = 200;
  for (int i = 0; i < n; ++i) o.set("k" + std::to_string(i), i);
  ASSERT_TRUE(o.remove("k10"));
  // The last entry, k199, has moved from index 199 to 10. The lookup and the set below only work
  // if the index was told of the move; otherwise set would add a second k199.
  EXPECT_EQ(o.entries()[10].first, "k199");
  EXPECT_EQ(*o.find("k199"), Value(199));
  o.set("k199", "moved");
  EXPECT_EQ(o.entries()[10].second, Value("moved"));
  // The copy needs an index of its own. With 199 entries left its last one is k198, which moves to
  // the front there, while the original must still find k198 in its old place.
  Object copy = o;
  ASSERT_TRUE(copy.remove("k0"));
  EXPECT_EQ(copy.entries()[0].first, "k198");
  EXPECT_EQ(*copy.find("k198"), Value(198));
  EXPECT_EQ(o.entries()[0].first, "k0");  // the original is untouched
  EXPECT_EQ(*o.find("k198"), Value(198));
}

TEST(JsonArray, PackedArraysReadLikeArrays) {
  // White space between the elements does not stop an array of bytes from being packed.
  Value v = parse_ok("[0, 1,255 ,7]");
  const Array& a = v.as_array();
  EXPECT_TRUE(a.is_packed());
  ASSERT_EQ(a.size(), 4u);
  EXPECT_EQ(a.at(2), Value(255));
  EXPECT_TRUE(a.at(2).is_uint());
  // items() offers the packed bytes as ordinary values, so code that walks elements needs no case
  // for packed arrays.
  EXPECT_EQ(a.items().size(), 4u);
  EXPECT_EQ(a.items()[3], Value(7));
  // Compared in both directions, so the packed array is once the left and once the right operand.
  // The inequalities then change one element by value and one by kind only.
  EXPECT_EQ(v, Value(Array{Value(0), Value(1), Value(255), Value(7)}));
  EXPECT_EQ(Value(Array{Value(0), Value(1), Value(255), Value(7)}), v);
  EXPECT_NE(v, Value(Array{Value(0), Value(1), Value(255), Value(8)}));
  EXPECT_NE(v, Value(Array{Value(0), Value(1), Value(255), Value(7.0)}));
  auto bytes = a.as_bytes();
  ASSERT_TRUE(bytes);
  // The first star opens the result and the second the shared pointer to the bytes.
  EXPECT_EQ(**bytes, (std::vector<uint8_t>{0, 1, 255, 7}));
  EXPECT_EQ(bytes->get(), a.packed().get());  // shared, not copied
}

TEST(JsonArray, MixedArraysFallBackToPlainElements) {
  struct Case {
    const char* text;
    const char* written;
  };
  // One element that is not an integer from 0 to 255 makes the whole array plain, wherever it
  // stands. "1e0" has the value 1 but is a Float, so it is written back as 1.0.
  const Case cases[] = {
      {"[1,2,256]", "[1,2,256]"}, {"[1,2,-1]", "[1,2,-1]"},     {"[1,2,1.5]", "[1,2,1.5]"},
      {"[1,2,1e0]", "[1,2,1.0]"}, {"[1,[2]]", "[1,[2]]"},       {"[\"a\",1]", "[\"a\",1]"},
      {"[1, 2 ,null]", "[1,2,null]"}, {"[3,true,4]", "[3,true,4]"}, {"[1,1000]", "[1,1000]"},
  };
  for (const Case& c : cases) {
    Value v = parse_ok(c.text);
    EXPECT_FALSE(v.as_array().is_packed()) << c.text;
    EXPECT_EQ(write_compact(v), c.written) << c.text;
  }
  Value v = parse_ok("[1,2,256,3]");
  EXPECT_EQ(write_compact(v), "[1,2,256,3]");
  auto bad = v.as_array().as_bytes();
  ASSERT_FALSE(bad);
  // On failure as_bytes gives the zero-based index of the first element that is no byte: 256 is at
  // index 2.
  EXPECT_EQ(bad.error(), 2u);
  // 2.0 would fit into a byte by value, but its kind is Float, so the conversion refuses it.
  EXPECT_FALSE(parse_ok("[1,2.0]").as_array().as_bytes());
  auto plain = Array{Value(9), Value(8)}.as_bytes();
  ASSERT_TRUE(plain);
  EXPECT_EQ(**plain, (std::vector<uint8_t>{9, 8}));
}

// Random arrays of byte-like and other elements, parsed whole and compared with the value
// expected from each element alone: exercises the block scanner at every alignment, its
// checks (leading zeros, four digits, values above 255, empty elements) and its fallback.
TEST(JsonArray, ByteArrayScannerMatchesElementwiseMeaning) {
  struct Element {
    const char* text;
    bool valid;
    // For texts that are not valid this is only a filler: a round that contains one ends before
    // any values are compared.
    Value value;
  };
  const Element bytes[] = {
      {"0", true, Value(0)},     {"7", true, Value(7)},     {"10", true, Value(10)},
      {"99", true, Value(99)},   {"100", true, Value(100)}, {"199", true, Value(199)},
      {"255", true, Value(255)}, {"250", true, Value(250)}, {"209", true, Value(209)},
  };
  // Some of these are still bytes, such as "12 " and " 3", so an array that holds them must stay
  // packed. Others are valid but need plain elements, and the last two rows should make the parse
  // fail.
  const Element others[] = {
      {"256", true, Value(256)},  {"999", true, Value(999)},    {"1000", true, Value(1000)},
      {"12345", true, Value(12345)}, {"-1", true, Value(-1)},   {"-0", true, Value(-0.0)},
      {"1.5", true, Value(1.5)},  {"2e1", true, Value(20.0)},   {"12 ", true, Value(12)},
      {" 3", true, Value(3)},     {"\n4\t", true, Value(4)},    {"null", true, Value()},
      {"\"s\"", true, Value("s")}, {"[1]", true, Value(Array{Value(1)})},
      {"00", false, Value()},     {"01", false, Value()},       {"007", false, Value()},
      {"", false, Value()},       {"1a", false, Value()},       {"0x1", false, Value()},
  };
  // The fixed seed gives the same arrays on each run, so a failure can be repeated.
  std::mt19937 rng(1234);
  for (int round = 0; round < 3000; ++round) {
    size_t n = 1 + rng() % 70;
    bool valid = true;
    bool all_bytes = true;
    std::vector<Value> expected;
    std::string text = "[";
    for (size_t i = 0; i < n; ++i) {
      // About one element in 40 comes from the other table. With up to 70 elements, many arrays
      // hold bytes alone and others break off somewhere in a long run of bytes.
      bool odd = rng() % 40 == 0;
      const Element& e = odd ? others[rng() % std::size(others)] : bytes[rng() % std::size(bytes)];
      if (i) text += ',';
      text += e.text;
      valid = valid && e.valid;
      // Judged by the value and not the text: " 3" counts as a byte, while "-0" is a Float and
      // does not.
      all_bytes = all_bytes && e.value.is_uint() && e.value.as_uint() <= 255;
      expected.push_back(e.value);
    }
    text += ']';
    int wrap = static_cast<int>(rng() % 3);
    // The wrappers start the array at offset 0, 5 or 3 of the text. In the last form the outer
    // array begins like a byte array and then meets a nested one.
    std::string doc = wrap == 0 ? text : wrap == 1 ? "{\"k\":" + text + "}" : "[7," + text + "]";
    auto r = parse(doc, kCommandMaxDepth);
    ASSERT_EQ(r.has_value(), valid) << doc;
    if (!valid) continue;
    const Value& got = wrap == 0 ? *r : wrap == 1 ? *r->get("k") : r->as_array().at(1);
    ASSERT_EQ(got, Value(Array(expected))) << doc;
    // The form is checked apart from equality, since a packed and a plain array with the same
    // elements compare equal.
    EXPECT_EQ(got.as_array().is_packed(), all_bytes) << doc;
    if (all_bytes) {
      std::vector<uint8_t> want;
      for (const Value& v : expected) want.push_back(static_cast<uint8_t>(v.as_uint()));
      EXPECT_EQ(*got.as_array().packed(), want) << doc;
    }
  }
}

TEST(JsonArray, WrittenArraysReadWriteAndCompareLikeArrays) {
  const Array plain{Value(1), Value("two\n"), Value(Object{{"k", Value(Array{Value(2.5), Value(nullptr)})}}),
                    Value(Array::from_bytes(std::vector<uint8_t>{7}))};
  ArrayWriter writer;
  // The elements go in one at a time, and the finished array must hold the same text as writing
  // the whole plain array at once.
  for (const Value& v : plain.items()) writer.push_back(v);
  EXPECT_EQ(writer.size(), 4u);
  const Array written = std::move(writer).finish();
  ASSERT_NE(written.written(), nullptr);
  EXPECT_EQ(*written.written(), write_compact(Value(plain)));
  EXPECT_EQ(written.size(), 4u);
  // Written inside other values, copied, read, compared, changed.
  const Value holder(Object{{"a", Value(written)}, {"b", Value(true)}});
  EXPECT_EQ(write_compact(holder), R"({"a":[1,"two\n",{"k":[2.5,null]},[7]],"b":true})");
  const Array copy = written;
  // The same pointer means that the copy shares the text rather than duplicating it.
  EXPECT_EQ(copy.written(), written.written());
  // Reading an element goes back from text to value, so the escaped line break must come out
  // decoded.
  EXPECT_EQ(copy.at(1).as_string(), "two\n");
  EXPECT_TRUE(copy == plain);
  EXPECT_TRUE(holder == Value(Object{{"b", Value(true)}, {"a", Value(plain)}}));
  Array changed = written;
  // Text can't stand for an array that has changed, so push_back must drop it from this array
  // only; the array it was copied from keeps its four elements.
  changed.push_back(Value(5));
  EXPECT_EQ(changed.written(), nullptr);
  EXPECT_EQ(write_compact(Value(changed)), R"([1,"two\n",{"k":[2.5,null]},[7],5])");
  EXPECT_EQ(written.size(), 4u);
  EXPECT_EQ(write_compact(Value(ArrayWriter().finish())), "[]");
  // Elements given as their text, whole or piece by piece, read like written ones.
  ArrayWriter pieces;
  pieces.push_written("1");
  // The caller appends the text of exactly one element to this string, and the writer supplies the
  // commas around it. All of it has to be in place before the next element is pushed.
  std::string& element = pieces.start_element();
  element += "{\"k\":";
  write_compact_string("tw\x01o\xff\"", element);
  element += ",\"f\":";
  write_compact_float(1e21, element);
  element += '}';
  pieces.push_written("null");
  const Array read = std::move(pieces).finish();
  EXPECT_EQ(*read.written(), "[1,{\"k\":\"tw\\u0001o\xEF\xBF\xBD\\\"\",\"f\":1e21},null]");
  // Reading back gives U+FFFD and not the original byte ff: that replacement happened when the
  // text was written and can't be undone.
  EXPECT_TRUE(read == Array({Value(1), Value(Object{{"k", Value("tw\x01o\xef\xbf\xbd\"")}, {"f", Value(1e21)}}), Value()}));
  ArrayWriter bytes;
  for (int b : {1, 2, 255}) bytes.push_back(Value(b));
  auto as_bytes = std::move(bytes).finish().as_bytes();
  ASSERT_TRUE(as_bytes.has_value());
  EXPECT_EQ(**as_bytes, (std::vector<uint8_t>{1, 2, 255}));
}

TEST(JsonArray, PackedArraysCopyOnWrite) {
  Value original = Value(Array::from_bytes(std::vector<uint8_t>{1, 2, 3}));
  Value copy = original;
  // Copying a packed value shares its bytes, which is why the changes to the original below must
  // first give it storage of its own.
  EXPECT_EQ(copy.as_array().packed().get(), original.as_array().packed().get());

  // "x" is no byte, so the push turns the original into a plain array. The change at index 0 then
  // works on those plain elements.
  original.as_array_mut().push_back(Value("x"));
  original.as_array_mut().items_mut()[0] = Value(100);
  EXPECT_FALSE(original.as_array().is_packed());
  EXPECT_EQ(write_compact(original), R"([100,2,3,"x"])");
  EXPECT_TRUE(copy.as_array().is_packed());
  EXPECT_EQ(write_compact(copy), "[1,2,3]");

  // Reading the unpacked view of a packed array changes nothing observable.
  Value third = copy;
  // Asking a packed array for its items must not turn it into a plain one: the copy made
  // afterwards and the assigned array are checked to be packed still.
  EXPECT_EQ(third.as_array().items().size(), 3u);
  Value fourth = third;
  EXPECT_TRUE(fourth.as_array().is_packed());
  EXPECT_EQ(fourth, copy);
  Array assigned;
  assigned = third.as_array();
  EXPECT_TRUE(assigned.is_packed());
  EXPECT_EQ(assigned.size(), 3u);
}

TEST(JsonArray, LargeByteArrayRoundTrips) {
  std::vector<uint8_t> bytes(100000);
  // Spreads the values over the byte range, so elements of one, two and three digits are mixed and
  // their texts have different lengths.
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>((i * 7919u) >> 3);
  Value v = Value(Object{{"job", "x"}, {"bytes", Value(Array::from_bytes(bytes))}, {"optionsJson", "{}"}});
  std::string text = write_compact(v);
  Value back = parse_ok(text);
  ASSERT_TRUE(back.get("bytes")->as_array().is_packed());
  EXPECT_EQ(*back.get("bytes")->as_array().packed(), bytes);
  EXPECT_EQ(back, v);
  EXPECT_EQ(write_compact(back), text);
}

// Damaged texts never crash the parser, and whatever parses writes back to text that parses
// to an equal value.
TEST(JsonParse, MutatedTextsFailCleanlyOrRoundTrip) {
  const std::string seeds[] = {
      R"({"job":"x","bytes":[37,80,68,70,45,49,46,55,10,255,0,12,200,99,3,4,5,6,7,8,9,10],"optionsJson":"{\"a\":[1,2]}"})",
      R"([1,-2,3.5e-3,true,false,null,"s\u00e9\n",{"k":[[],{}]},18446744073709551615,-9223372036854775808])",
      R"({"a":{"b":{"c":[0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,250,251,252,253,254,255]}}})",
      "[\"caf\xC3\xA9\",\"\xF0\x9F\x98\x80\",\"\\ud83d\\ude00\",\"\\udc00\"]",
  };
  // Holds JSON punctuation, digits, letters from numbers and literals, and bytes that are
  // ill-formed UTF-8 on their own. Picks use sizeof minus 1 to leave out the terminating NUL.
  const char alphabet[] = "0123456789,[]{}\":-.eE \\u\x80\xC3\xFFtfn";
  std::mt19937 rng(99);
  for (int round = 0; round < 20000; ++round) {
    std::string text = seeds[rng() % std::size(seeds)];
    int edits = 1 + static_cast<int>(rng() % 4);
    // Erasing or cutting can empty the text, and the remainder by its size below would then divide
    // by zero, so the edits stop there.
    for (int e = 0; e < edits && !text.empty(); ++e) {
      size_t at = rng() % text.size();
      switch (rng() % 4) {
        case 0: text[at] = alphabet[rng() % (sizeof alphabet - 1)]; break;
        case 1: text.erase(at, 1); break;
        case 2: text.insert(at, 1, alphabet[rng() % (sizeof alphabet - 1)]); break;
        case 3: text.resize(at); break;
      }
    }
    auto r = parse(text, 8);
    if (!r) continue;
    std::string written = write_compact(*r);
    // Writing adds no nesting, so the written text must fit the same depth limit as the text it
    // came from.
    auto again = parse(written, 8);
    ASSERT_TRUE(again) << text << " -> " << written;
    // An edited exponent can overflow to infinity, which is written as null and so reads back as a
    // different value. The text comparison below still holds, as null is written as null again.
    if (!has_non_finite(*r)) {
      EXPECT_EQ(*again, *r) << text;  // infinities write as null
    }
    EXPECT_EQ(write_compact(*again), written);
  }
}

TEST(JsonWrite, Floats) {
  struct Case {
    double value;
    const char* text;
  };
  // Exponents from -5 to 15 are written without an e. 1e-5 gives "0." with four zeros and "1",
  // while 9.99e-6 has exponent -6 and stays scientific. 1e15 is "1" with 15 zeros and ".0"; 1e16
  // is past the range. 123.456 has exponent 2, so the point goes after three digits.
  const Case cases[] = {
      {2.0, "2.0"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {1.5, "1.5"},
      {-2.25, "-2.25"},
      {0.1, "0.1"},
      {1e21, "1e21"},
      {1.5e-7, "1.5e-7"},
      {1e-5, "0.00001"},
      {1.25e-5, "0.0000125"},
      {9.99e-6, "9.99e-6"},
      {1e15, "1000000000000000.0"},
      {1234567890123456.0, "1234567890123456.0"},
      {1e16, "1e16"},
      {1.7976931348623157e308, "1.7976931348623157e308"},
      {5e-324, "5e-324"},
      {123.456, "123.456"},
      {std::numeric_limits<double>::infinity(), "null"},
      {-std::numeric_limits<double>::infinity(), "null"},
      {std::numeric_limits<double>::quiet_NaN(), "null"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(write_compact(Value(c.value)), c.text) << c.value;
    if (std::isfinite(c.value)) {
      Value back = parse_ok(c.text);
      // A whole number such as 2.0 keeps its ".0", or an "e" as in 1e21, because without either it
      // would read back as an integer.
      ASSERT_TRUE(back.is_float()) << c.text;
      EXPECT_EQ(back.as_float(), c.value) << c.text;
    }
  }
}

TEST(JsonWrite, ScalarsAndContainers) {
  // The smallest int64_t is written as a subtraction because C++ reads the minus sign apart from
  // the digits, and 9223372036854775808 alone doesn't fit the signed type.
  Object o{{"b", true}, {"n", nullptr}, {"u", uint64_t{18446744073709551615u}},
           {"i", int64_t{-9223372036854775807 - 1}}, {"a", Array{}}, {"o", Object{}}};
  EXPECT_EQ(write_compact(Value(o)),
            R"({"b":true,"n":null,"u":18446744073709551615,"i":-9223372036854775808,"a":[],"o":{}})");
  std::string out = "prefix:";
  // This overload appends, so what the string already holds must still be there in front.
  write_compact(Value(Array{Value(false), Value("s")}), out);
  EXPECT_EQ(out, R"(prefix:[false,"s"])");
}

TEST(JsonWrite, StringEscapesRoundTrip) {
  std::string all;
  // Takes in all 128 ASCII codes, so each control character has to be escaped in one way or
  // another for the parse at the end to succeed.
  for (int c = 0; c < 0x80; ++c) all.push_back(static_cast<char>(c));
  all += "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80";
  std::string text = write_compact(Value(all));
  EXPECT_NE(text.find(R"(\u0000\u0001)"), std::string::npos);
  EXPECT_NE(text.find(R"(\b\t\n\u000b\f\r)"), std::string::npos);
  EXPECT_NE(text.find(R"( !\"#)"), std::string::npos);
  EXPECT_NE(text.find(R"([\\])"), std::string::npos);
  EXPECT_NE(text.find("\x7F"), std::string::npos);  // DEL stays raw
  EXPECT_NE(text.find("\xF0\x9F\x98\x80"), std::string::npos);
  EXPECT_EQ(parse_ok(text).as_string(), all);
}

TEST(JsonWrite, InvalidUtf8BecomesReplacementCharacter) {
  struct Case {
    std::string in;
    std::string out;
  };
  const std::string r = "\xEF\xBF\xBD";
  // The number of replacements depends on how far a sequence was well-formed. E2 82 is a good
  // start cut short, so it gives one. ED can't be followed by A0, so ED, A0 and 80 are replaced
  // one by one, which gives three.
  const Case cases[] = {
      {"a\x80z", "\"a" + r + "z\""},
      {"\xC3", "\"" + r + "\""},
      {"\xE2\x82z", "\"" + r + "z\""},  // one replacement for the truncated sequence
      {"\xED\xA0\x80", "\"" + r + r + r + "\""},
      {"\xF0\x9F\x98", "\"" + r + "\""},
  };
  for (const Case& c : cases) {
    std::string text = write_compact(Value(c.in));
    EXPECT_EQ(text, c.out);
    // The parser would refuse the original bytes, so this shows that the replacement makes the
    // output readable.
    EXPECT_TRUE(parse(text, kCommandMaxDepth));
  }
}

// Written to a sink, the text is the same as write_compact's, handed on in bounded pieces (a
// large byte array, string or written array is never held whole a second time); a sink that
// refuses stops the writing.
TEST(JsonWrite, SinkGetsTheSameTextInBoundedPieces) {
  constexpr size_t kLarge = size_t{3} << 20;
  // Above the 64 KiB at which the writer hands on its buffer, since escapes can make a piece of a
  // string up to six times longer, and a long written array goes out whole.
  constexpr size_t kPieceCeiling = size_t{1} << 20;
  std::vector<uint8_t> bytes(kLarge);
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 7);
  // Multi-byte characters, escapes and ill-formed bytes wherever a cut may fall.
  std::string text;
  while (text.size() < kLarge) text += "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\"\\\n\x01z\xE2\x82\xFF";
  // With no byte of 0x80 or above, each cut in this string falls exactly at the piece size; the
  // text above makes the cuts move forward to the next ASCII byte.
  std::string ascii_run(kLarge, 'a');
  ArrayWriter words;
  // Each element takes at most 15 characters with its comma, as in {"w":"x59999"}, so the array's
  // text stays below 900,001 characters. As it is handed on in one piece, many more elements would
  // break the ceiling.
  for (size_t i = 0; words.size() < 60000; ++i) words.push_back(Value(Object{{"w", Value("x" + std::to_string(i))}}));
  Array many;
  // Many short values never fill a piece by themselves, so this one relies on the boundary check
  // between elements. Each third value is a Float, the others are integers.
  for (int i = 0; i < 100000; ++i) many.push_back(Value(i % 3 ? Value(i) : Value(-1.5 * i)));
  struct Case {
    const char* name;
    Value value;
  };
  // The order matters: the check of a refusing sink after the loop picks the packed bytes by their
  // index, 3.
  const Case cases[] = {
      {"scalar", Value(5)},
      {"small object", parse_ok(R"({"a":[1,2,{"b":null}],"c":"d\u0001"})")},
      {"empty containers", parse_ok(R"([[],{},"",[0]])")},
      {"packed bytes", Value(Object{{"ok", Value(true)}, {"bytes", Value(Array::from_bytes(bytes))}})},
      {"long text", Value(Array{Value(text), Value(ascii_run), Value("tail")})},
      {"written array", Value(Object{{"words", Value(std::move(words).finish())}, {"n", Value(1)}})},
      {"many values", Value(std::move(many))},
  };
  for (const Case& c : cases) {
    std::string streamed;
    size_t largest = 0;
    const bool ok = write_compact(c.value, [&](std::string_view piece) {
      // The writer skips the sink when its buffer is empty, so a sink need not deal with empty
      // pieces.
      EXPECT_FALSE(piece.empty()) << c.name;
      largest = std::max(largest, piece.size());
      streamed.append(piece);
      return true;
    });
    EXPECT_TRUE(ok) << c.name;
    // Comparing inside EXPECT_TRUE keeps a failure from printing both texts, which run to
    // megabytes.
    EXPECT_TRUE(streamed == write_compact(c.value)) << c.name;
    EXPECT_LT(largest, kPieceCeiling) << c.name;
  }
  size_t calls = 0;
  // The sink accepts the first piece and refuses the second. After that it must not be called
  // again, not even by the final flush, so the count stays at 2 although most of the bytes are
  // still unwritten.
  EXPECT_FALSE(write_compact(cases[3].value, [&](std::string_view) { return ++calls < 2; }));
  EXPECT_EQ(calls, 2u);
}

TEST(JsonWrite, ParsedTextWritesBackCompact) {
  const char* cases[] = {
      R"({"a":[1,2,{"b":null}],"c":"d","e":-1,"f":1.5,"g":true})",
      R"([[],{},[0],[255,0,255],"",0])",
      R"({"z":1,"y":2,"x":3})",
  };
  // These texts are already compact, so parsing and writing must give back the same characters,
  // including the order of keys that are not sorted.
  for (const char* c : cases) EXPECT_EQ(write_compact(parse_ok(c)), c);
  EXPECT_EQ(write_compact(parse_ok(" { \"a\" : [ 1 , 2 ] } ")), R"({"a":[1,2]})");
  // The exponent makes this a Float, and the writer uses its own notation rather than the input's:
  // digit "1", two zeros, then ".0".
  EXPECT_EQ(write_compact(parse_ok("1E2")), "100.0");
}

}  // namespace
}  // namespace tesk::json
