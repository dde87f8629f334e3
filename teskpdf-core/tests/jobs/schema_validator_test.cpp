// Tests of the schema validator: keyword order and exclusions, bounds and their defaults,
// paths in messages, packed arrays, and the nesting limit.
#include "jobs/schema_validator.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tesk::pdf {
namespace {

using json::Array;
using json::Object;
using json::Value;

// Both sides of a check come through here, so a schema and an instance are parsed alike and keep
// their number form: the table relies on 1 and 1.0 staying different. A text that does not parse
// records a failure that names it, then yields a default Value, so a mistyped row marks the test
// as failed without ending the run or dereferencing an empty result.
Value J(std::string_view text) {
  auto v = json::parse(text, 1000);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? *v : Value();
}

// Empty expectation: valid.
struct Case {
  // The message also selects the expected kind: empty means Valid, anything else means Invalid
  // with exactly this text. A NestingLimit outcome therefore cannot be written as a row and has
  // its own tests below.
  const char* schema;
  const char* instance;
  const char* message;
};

// The rows also pin which keyword speaks first. x-binary true ends the check even beside an empty
// oneOf; oneOf comes next and hides const, as "x" passes despite "const":4. Otherwise const
// precedes enum and enum precedes type: "b" against const "a" and enum ["b"] reports the constant,
// while "a" passes its enum and then fails minLength 2. Bounds of an unusable form are skipped, so
// minLength 2.0 lets "a" through. Within arrays the lowest failing index is reported: [1,1,2,0,0]
// with minimum 1 gives v[3].
const Case kCases[] = {
    // Schemas that say nothing accept everything.
    {"true", R"({"a":1})", ""},
    {"{}", "null", ""},
    {"[1,2]", R"("x")", ""},
    {R"({"minimum":5,"required":["a"],"items":false})", "1", ""},
    {R"({"type":7,"minimum":5})", "1", ""},
    {R"({"type":"null"})", "3", ""},
    {R"({"type":"nothing"})", "3", ""},

    // integer and number.
    {R"({"type":"integer"})", "3", ""},
    {R"({"type":"integer"})", "3.0", ""},
    {R"({"type":"integer"})", "-3.0", ""},
    {R"({"type":"integer"})", "3.5", "v: must be a finite number"},
    {R"({"type":"integer"})", "9007199254740991", ""},
    {R"({"type":"integer"})", "-9007199254740991", ""},
    {R"({"type":"integer"})", "9007199254740992", "v: must be a finite number"},
    {R"({"type":"integer"})", "-9007199254740992", "v: must be a finite number"},
    {R"({"type":"integer"})", "1e300", "v: must be a finite number"},
    {R"({"type":"integer"})", R"("3")", "v: must be a finite number"},
    {R"({"type":"number"})", "true", "v: must be a finite number"},
    {R"({"type":"number","exclusiveMinimum":0})", "0", "v: number out of range"},
    {R"({"type":"number","exclusiveMinimum":0})", "0.0", "v: number out of range"},
    {R"({"type":"number","exclusiveMinimum":0})", "0.0001", ""},
    {R"({"type":"number","minimum":0,"maximum":1})", "1", ""},
    {R"({"type":"number","minimum":0,"maximum":1})", "0", ""},
    {R"({"type":"number","minimum":0,"maximum":1})", "1.5", "v: number out of range"},
    {R"({"type":"number","minimum":0,"maximum":1})", "-1", "v: number out of range"},
    {R"({"type":"number","minimum":-2.5})", "-2.6", "v: number out of range"},
    {R"({"type":"number","minimum":"5"})", "1", ""},
    {R"({"type":"integer","minimum":1})", "0", "v: number out of range"},
    {R"({"type":"integer","minimum":1})", "10.5", "v: must be a finite number"},

    // string lengths and the one pattern.
    {R"({"type":"string"})", "1", "v: must be a string"},
    {R"({"type":"string","minLength":1})", R"("")", "v: string length out of range"},
    {R"({"type":"string","maxLength":1})", R"("😀")", "v: string length out of range"},
    {R"({"type":"string","maxLength":2})", R"("😀")", ""},
    {R"({"type":"string","maxLength":3})", R"("aé€")", ""},
    {R"({"type":"string","maxLength":2})", R"("aé€")", "v: string length out of range"},
    {R"({"type":"string","minLength":2.0})", R"("a")", ""},
    {R"({"type":"string","pattern":"^#[0-9a-fA-F]{6}$"})", R"("#a0B9fF")", ""},
    {R"({"type":"string","pattern":"^#[0-9a-fA-F]{6}$"})", R"("#a0B9f")", "v: invalid string format"},
    {R"({"type":"string","pattern":"^#[0-9a-fA-F]{6}$"})", R"("#a0B9fF ")", "v: invalid string format"},
    {R"({"type":"string","pattern":"^#[0-9a-fA-F]{6}$"})", R"("#a0G9fF")", "v: invalid string format"},
    {R"({"type":"string","pattern":"^#[0-9a-fA-F]{6}$"})", R"("ffa0B9fF")", "v: invalid string format"},
    {R"({"type":"string","pattern":"^[a-z]+$"})", R"("NOT LOWER 123")", ""},
    {R"({"type":"string","pattern":5})", R"("x")", ""},

    // boolean and array.
    {R"({"type":"boolean"})", "0", "v: must be a boolean"},
    {R"({"type":"boolean"})", "false", ""},
    {R"({"type":"array"})", R"({"0":1})", "v: must be an array"},
    {R"({"type":"array","minItems":1})", "[]", "v: array length out of range"},
    {R"({"type":"array","maxItems":2})", "[1,2,3]", "v: array length out of range"},
    {R"({"type":"array","maxItems":2})", R"(["a","b","c"])", "v: array length out of range"},
    {R"({"type":"array","minItems":-1,"maxItems":2.5})", "[1,2,3]", ""},
    {R"({"type":"array","items":{"type":"integer","minimum":1}})", "[1,1,2,0,0]", "v[3]: number out of range"},
    {R"({"type":"array","items":{"type":"integer","minimum":1}})", "[1,300,0,-1]", "v[2]: number out of range"},
    {R"({"type":"array","items":{"type":"integer","minimum":1}})", "[1,2.5,0]", "v[1]: must be a finite number"},
    {R"({"type":"array","items":{"type":"integer","maximum":200}})", "[7,7,201,9]", "v[2]: number out of range"},
    {R"({"type":"array","items":{"type":"integer","maximum":200}})", "[7,7,200,9]", ""},
    {R"({"type":"array","items":{"type":"string"}})", "[]", ""},

    // object: bytes objects, required, unknown keys, paths.
    {R"({"type":"object"})", R"({"$bytes":[]})", "v: must be an object"},
    {R"({"type":"object"})", R"({"$bytes":[1],"x":1})", ""},
    {R"({"type":"object"})", R"({"$bytes":"no array"})", ""},
    {R"({"type":"object"})", "[]", "v: must be an object"},
    {R"({"type":"object","required":["a","b"]})", R"({"c":1})", "v: missing a"},
    {R"({"type":"object","required":[1,"b","a"]})", R"({"c":1})", "v: missing b"},
    {R"({"type":"object","required":[1,2]})", R"({})", ""},
    {R"({"type":"object","required":[""]})", R"({"a":1})", "v: missing "},
    {R"({"type":"object","additionalProperties":false})", R"({"":1})", "v: unknown field "},
    {R"({"type":"object","required":"a"})", R"({})", ""},
    {R"({"type":"object","properties":{"a":{}},"additionalProperties":false})", R"({"a":1,"foo":1,"bar":2})",
     "v: unknown field foo"},
    {R"({"type":"object","properties":{"a":{"type":"string"}},"additionalProperties":false})", R"({"a":1,"foo":1})",
     "v.a: must be a string"},
    {R"({"type":"object","properties":{"a":{"type":"string"}},"additionalProperties":false})", R"({"foo":1,"a":1})",
     "v: unknown field foo"},
    {R"({"type":"object","required":["z"],"additionalProperties":false})", R"({"foo":1})", "v: missing z"},
    {R"({"type":"object","additionalProperties":true})", R"({"foo":1})", ""},
    {R"({"type":"object","additionalProperties":0})", R"({"foo":1})", ""},
    {R"({"type":"object","additionalProperties":{"type":"string"}})", R"({"foo":"x","bar":2})",
     "v.bar: must be a string"},
    {R"({"type":"object","properties":[{"type":"string"}],"additionalProperties":false})", R"({"0":1})",
     "v: unknown field 0"},
    {R"({"type":"object","properties":{"a":{"type":"array","items":{"type":"object","properties":{"b":{"type":"boolean"}}}}}})",
     R"({"a":[{"b":true},{"b":1}]})", "v.a[1].b: must be a boolean"},

    // x-binary decides alone.
    {R"({"x-binary":false})", R"({"$bytes":[]})", ""},
    {R"({"x-binary":true,"type":"string"})", R"({"$bytes":[]})", ""},
    {R"({"x-binary":true})", R"({"$bytes":[],"x":1})", "v: must be binary data"},
    {R"({"x-binary":true})", R"({"$bytes":"abc"})", "v: must be binary data"},
    {R"({"x-binary":true})", "[1,2]", "v: must be binary data"},
    {R"({"x-binary":true,"oneOf":[]})", R"({"$bytes":[300]})", ""},

    // oneOf counts exact matches and hides the alternatives' messages.
    {R"({"oneOf":[{"type":"string"},{"type":"integer"}]})", "3", ""},
    {R"({"oneOf":[{"type":"number"},{"type":"integer"}]})", "3", "v: does not match exactly one permitted shape"},
    {R"({"oneOf":[]})", "3", "v: does not match exactly one permitted shape"},
    {R"({"oneOf":[{"type":"string"},{"type":"boolean"}]})", "3", "v: does not match exactly one permitted shape"},
    {R"({"oneOf":[1,2]})", "3", "v: does not match exactly one permitted shape"},
    {R"({"oneOf":[{"type":"string"}],"const":4})", R"("x")", ""},
    {R"({"oneOf":{"type":"string"},"type":"integer"})", "3", ""},
    {R"({"type":"object","properties":{"a":{"oneOf":[{"type":"integer"},{"type":"array","items":{"oneOf":[]}}]},)"
     R"("b":{"type":"string"}}})",
     R"({"a":[1],"b":1})", "v.a: does not match exactly one permitted shape"},
    {R"({"type":"object","properties":{"a":{"oneOf":[{"type":"integer"},{"type":"array","items":{"oneOf":[]}}]},)"
     R"("b":{"type":"string"}}})",
     R"({"a":1,"b":1})", "v.b: must be a string"},

    // const and enum use the equality that tells number forms apart.
    {R"({"const":1})", "1.0", "v: unexpected constant"},
    {R"({"const":1})", "1", ""},
    {R"({"const":{"a":1,"b":[1,2]}})", R"({"b":[1,2],"a":1})", ""},
    {R"({"const":true,"type":"string"})", "true", "v: must be a string"},
    {R"({"enum":[]})", "1", "v: unexpected value"},
    {R"({"enum":[1,2,3]})", "2", ""},
    {R"({"enum":[1,2,3]})", "2.0", "v: unexpected value"},
    {R"({"enum":["a","b"],"type":"string","minLength":2})", R"("a")", "v: string length out of range"},
    {R"({"enum":"a"})", "1", ""},
    {R"({"const":"a","enum":["b"]})", R"("b")", "v: unexpected constant"},
};

TEST(SchemaValidator, TableOfOutcomes) {
  for (const Case& c : kCases) {
    // All rows share one loop body, so a failure would otherwise show the same source position for
    // each of them. The trace adds the schema and instance, which identify the row.
    SCOPED_TRACE(std::string("schema ") + c.schema + " instance " + c.instance);
    // The instance goes first and the schema second. Both are Values, so swapping them would still
    // compile. The "v" is the root of the path that expected messages start with, and depth 0
    // leaves the whole nesting allowance to the row.
    SchemaOutcome out = validate_schema(J(c.instance), J(c.schema), "v", 0);
    if (std::string(c.message).empty()) {
      EXPECT_EQ(out.kind, SchemaOutcome::Kind::Valid) << out.message;
    } else {
      // Kind is compared as well as text because a nesting failure also carries a message. Both
      // checks are non-fatal, so the remaining rows still run after a mismatch.
      EXPECT_EQ(out.kind, SchemaOutcome::Kind::Invalid);
      EXPECT_EQ(out.message, c.message);
    }
  }
}

TEST(SchemaValidator, DefaultMaxLengthIsOneMillionUtf16Units) {
  const Value schema = J(R"({"type":"string"})");
  // The limit is inclusive: 1,000,000 units pass and 1,000,001 fail. For ASCII text, bytes,
  // characters and UTF-16 units give the same count, so this pair fixes the number but not the
  // unit; the emoji below fix the unit.
  EXPECT_TRUE(validate_schema(Value(std::string(1'000'000, 'a')), schema, "s", 0).valid());
  EXPECT_EQ(validate_schema(Value(std::string(1'000'001, 'a')), schema, "s", 0).message,
            "s: string length out of range");
  // 500,000 emoji are 1,000,000 units; one more character goes over.
  std::string emoji;
  // Each emoji takes four UTF-8 bytes, one code point and two UTF-16 units. The finished string is
  // 2,000,000 bytes but exactly 1,000,000 units, so a byte count would wrongly refuse it.
  for (int i = 0; i < 500'000; ++i) emoji += "\xF0\x9F\x98\x80";
  EXPECT_TRUE(validate_schema(Value(emoji), schema, "s", 0).valid());
  // This brings the length to 1,000,001 units but only 500,001 code points, so counting code
  // points would wrongly accept it. The same string is used again below to show that a larger
  // maxLength lifts the default.
  emoji += "a";
  EXPECT_FALSE(validate_schema(Value(emoji), schema, "s", 0).valid());
  // An explicit maxLength replaces the default, upward as well.
  EXPECT_TRUE(validate_schema(Value(emoji), J(R"({"type":"string","maxLength":2000000})"), "s", 0).valid());
}

// The input is UTF-8 and the result is the unit of minLength and maxLength. Sequences of one to
// three bytes count once and four-byte sequences count twice, so "aé€" is 1+2+3 = 6 bytes but 3
// units, which is why the table accepts it at maxLength 3 and refuses it at 2.
TEST(SchemaValidator, Utf16LengthFromLeadBytes) {
  EXPECT_EQ(utf16_length(""), 0u);
  EXPECT_EQ(utf16_length("abc"), 3u);
  EXPECT_EQ(utf16_length("\xC3\xA9"), 1u);          // é
  EXPECT_EQ(utf16_length("\xE2\x82\xAC"), 1u);      // €
  EXPECT_EQ(utf16_length("\xF0\x9F\x98\x80"), 2u);  // an emoji: a surrogate pair
}

// JSON text has no spelling for infinity or NaN, so these values are built directly instead of
// through J. The schema has no bounds, so the refusal must come from the number check itself.
// Bounds could not be relied on for NaN anyway, since every ordered comparison with it is false.
TEST(SchemaValidator, NonFiniteNumbersAreRefused) {
  const Value schema = J(R"({"type":"number"})");
  EXPECT_EQ(validate_schema(Value(std::numeric_limits<double>::infinity()), schema, "n", 0).message,
            "n: must be a finite number");
  EXPECT_EQ(validate_schema(Value(std::numeric_limits<double>::quiet_NaN()), schema, "n", 0).message,
            "n: must be a finite number");
}

TEST(SchemaValidator, PackedAndGenericArraysGiveTheSameFaults) {
  const Value schema = J(R"({"type":"array","items":{"type":"integer","minimum":5,"maximum":9}})");
  // Two elements break the schema, on opposite sides: index 5 holds 4, below the minimum of 5, and
  // index 6 holds 10, above the maximum of 9. The expected p[5] shows that position decides, not
  // which bound is tested first.
  std::vector<uint8_t> bytes{5, 6, 7, 9, 5, 4, 10};
  Value packed(Array::from_bytes(bytes));
  // This and the matching assertion on the generic array guard the point of the test. If both
  // values had the same representation, equal messages would prove nothing about the two ways of
  // checking.
  ASSERT_TRUE(packed.as_array().is_packed());
  Array generic;
  // The cast makes each element an unsigned 64-bit integer, giving the generic array the same
  // numbers as the packed one in element-by-element form.
  for (uint8_t b : bytes) generic.push_back(Value(static_cast<uint64_t>(b)));
  ASSERT_FALSE(generic.is_packed());
  EXPECT_EQ(validate_schema(packed, schema, "p", 0).message, "p[5]: number out of range");
  EXPECT_EQ(validate_schema(Value(generic), schema, "p", 0).message, "p[5]: number out of range");
  // A packed array stays packed after the check.
  EXPECT_TRUE(packed.as_array().is_packed());
}

// The size makes element-wise unpacking costly, and the is_packed checks at the end confirm that
// validation did not change the representation. No time or memory limit is asserted here.
TEST(SchemaValidator, LargePackedArrayIsCheckedWithoutUnpacking) {
  const Value schema = J(R"({"type":"array","items":{"type":"integer","minimum":1,"maximum":250}})");
  std::vector<uint8_t> bytes(16 * 1024 * 1024, 7);
  const Value all_valid(Array::from_bytes(bytes));
  EXPECT_TRUE(validate_schema(all_valid, schema, "p", 0).valid());
  // The faults are written out of index order on purpose for the check: 251 at 5000 exceeds the
  // maximum of 250, while the zeros at 300 and at the end fall below the minimum of 1. The report
  // must name 300, the lowest index, even though 5000 was set first and breaks the other bound.
  bytes[5000] = 251;
  bytes[300] = 0;
  bytes.back() = 0;
  const Value packed(Array::from_bytes(std::move(bytes)));
  EXPECT_EQ(validate_schema(packed, schema, "p", 0).message, "p[300]: number out of range");
  EXPECT_TRUE(packed.as_array().is_packed());
  EXPECT_TRUE(all_valid.as_array().is_packed());
  // Too deep for the elements: the first element reports it.
  EXPECT_EQ(validate_schema(all_valid, schema, "p", 80).kind, SchemaOutcome::Kind::NestingLimit);
}

// An array schema nested `levels` times: {"type":"array","items":{...}}.
Value nested_array_schema(size_t levels) {
  Value schema = Object{{"type", "array"}};
  for (size_t i = 0; i < levels; ++i) schema = Object{{"type", "array"}, {"items", std::move(schema)}};
  return schema;
}

// Here levels is the number of arrays, not of wraps: the loop starts at 1 because the empty
// innermost array already counts. Both 0 and 1 give a single empty array. Note the difference from
// nested_array_schema, where 81 stands for 82 schemas.
Value nested_array(size_t levels) {
  Value v = Array{};
  for (size_t i = 1; i < levels; ++i) v = Array{std::move(v)};
  return v;
}

TEST(SchemaValidator, NestingLimitAboveEightyDescents) {
  // 82 nested arrays: the innermost sits at depth 81.
  const Value instance = nested_array(82);
  // 81 wraps make 82 schemas, one for each of the 82 arrays. The outermost is checked at depth 0
  // and the innermost at 81, one past the last permitted depth of 80.
  const SchemaOutcome deep = validate_schema(instance, nested_array_schema(81), "v", 0);
  EXPECT_EQ(deep.kind, SchemaOutcome::Kind::NestingLimit);
  EXPECT_EQ(deep.message, "Schema nesting limit exceeded.");
  // With one schema fewer, the last schema meets the 81st array at depth 80 and has no items, so
  // the empty array inside is never visited. The limit thus counts the validator's descents, not
  // how deeply the instance is nested.
  EXPECT_TRUE(validate_schema(instance, nested_array_schema(80), "v", 0).valid());

  // The caller's depth counts: at 80 the check still runs, at 81 it does not.
  EXPECT_EQ(validate_schema(Value(1), J(R"({"type":"string"})"), "v", 80).message, "v: must be a string");
  // The schema true accepts any value, yet the outcome is still the limit. The depth test must
  // therefore come before the shortcut for schemas that say nothing.
  EXPECT_EQ(validate_schema(Value(1), J("true"), "v", 81).kind, SchemaOutcome::Kind::NestingLimit);
}

TEST(SchemaValidator, NestingLimitInsideOneOfWinsOverMatches) {
  // A oneOf alternative is one descent deeper.
  const Value schema = J(R"({"oneOf":[{"type":"integer"},{"type":"string"}]})");
  // From 79 the alternatives run at depth 80, where integer matches and string does not, giving
  // exactly one match.
  EXPECT_TRUE(validate_schema(Value(1), schema, "v", 79).valid());
  // From 80 the alternatives would run at 81. Treating that as an ordinary mismatch would give
  // zero matches and an Invalid outcome, so the limit has to pass through oneOf unchanged for the
  // caller to tell it from a wrong shape.
  EXPECT_EQ(validate_schema(Value(1), schema, "v", 80).kind, SchemaOutcome::Kind::NestingLimit);
}

// Snapshots are taken before the call and compared afterwards. The schema reaches required,
// properties and a nested array type, so several branches run; the extra key "b" is accepted
// because additionalProperties is absent.
TEST(SchemaValidator, ReadsNeitherValueMutably) {
  const Value schema = J(R"({"type":"object","required":["a"],"properties":{"a":{"type":"array"}}})");
  const Value instance = J(R"({"a":[1,2,3],"b":"x"})");
  const Value schema_before = schema;
  const Value instance_before = instance;
  EXPECT_TRUE(validate_schema(instance, schema, "v", 0).valid());
  EXPECT_EQ(schema, schema_before);
  EXPECT_EQ(instance, instance_before);
}

}  // namespace
}  // namespace tesk::pdf
