// Tests of the job gates: the password flag, the checked copy of the options, the order of
// the input checks, the output size and schema checks, measure_json and the error makers.
#include "jobs/job_validation.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

namespace tesk::pdf {
namespace {

using json::Array;
using json::Object;
using json::Value;

// A limit far above the sizes used in these tests, so the size checks stay out of the way where
// the schema or the error details are under test.
constexpr uint64_t kRoomy = 1'000'000;

// Parses test JSON. Bad text fails the test and yields a default Value, since a function that
// returns a value cannot use the ASSERT macros.
Value J(std::string_view text) {
  auto v = json::parse(text, 1000);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? *v : Value();
}

// Writes the details as compact text, so comparisons cover the order of the keys as well as their
// values.
std::string details_text(const EngineError& e) { return json::write_compact(Value(e.details)); }

// Builds {"$bytes":[1,1,...]} with n elements from a byte vector, the form in which binary data
// travels through jobs. measure_json counts it as n bytes.
Value bytes_object(size_t n) { return Object{{"$bytes", Array::from_bytes(std::vector<uint8_t>(n, 1))}}; }

// ---- measure_json -------------------------------------------------------------------------

struct MeasureCase {
  // One JSON text and the two sizes expected for it. Object keys add nothing to either size, which
  // the row with a long key name shows.
  const char* json;
  // Null counts 0, a boolean 1, a number 8 and a string its UTF-8 length. So [1,300,-1,null,true]
  // is 3 * 8 + 0 + 1 = 25.
  uint64_t bytes;
  // Strings alone add to this, counted in UTF-16 units: the euro sign is 3 bytes but 1 character,
  // while the emoji is 4 bytes and 2 characters.
  uint64_t characters;
};

// The "$bytes" rows mark out the special case. An object whose single key is "$bytes" and holds an
// array counts one byte per element, whatever the elements are. With a second key beside it, the
// ordinary rules return: two numbers and a boolean give 2 * 8 + 1 = 17. If the value is a string,
// it is counted as a string.
const MeasureCase kMeasure[] = {
    {"null", 0, 0},
    {"true", 1, 0},
    {"false", 1, 0},
    {"0", 8, 0},
    {"-7", 8, 0},
    {"2.5", 8, 0},
    {R"("")", 0, 0},
    {R"("abc")", 3, 3},
    {R"("é")", 2, 1},
    {R"("€")", 3, 1},
    {R"("😀")", 4, 2},
    {"[]", 0, 0},
    {"[1,2,3]", 24, 0},
    {"[1,300,-1,null,true]", 25, 0},
    {R"(["ab",["c",[null]]])", 3, 3},
    {R"({})", 0, 0},
    {R"({"a-long-key-name":null,"b":"xyz"})", 3, 3},
    {R"({"$bytes":[1,2,3,4]})", 4, 0},
    {R"({"$bytes":[1,"a long string",null]})", 3, 0},
    {R"({"$bytes":[]})", 0, 0},
    {R"({"$bytes":"abc"})", 3, 3},
    {R"({"$bytes":[1,2],"x":true})", 17, 0},
    {R"({"a":{"$bytes":[1,2]},"b":[{"$bytes":[3]}]})", 3, 0},
};

TEST(MeasureJson, Table) {
  for (const MeasureCase& c : kMeasure) {
    JsonSize size = measure_json(J(c.json));
    EXPECT_EQ(size.bytes, c.bytes) << c.json;
    EXPECT_EQ(size.characters, c.characters) << c.json;
  }
}

// A plain array of numbers counts 8 bytes per element even when stored packed, so 2^24 elements
// give 2^27 bytes. Wrapped in "$bytes", 1000 elements count as 1000.
TEST(MeasureJson, PackedArraysAreCountedWithoutUnpacking) {
  const Value packed(Array::from_bytes(std::vector<uint8_t>(1 << 24, 9)));
  ASSERT_TRUE(packed.as_array().is_packed());
  EXPECT_EQ(measure_json(packed).bytes, uint64_t{8} << 24);
  EXPECT_EQ(measure_json(bytes_object(1000)).bytes, 1000u);
  // Measuring must leave the array packed. Unpacking would turn each stored byte into a full Value
  // and cost far more memory than the data itself.
  EXPECT_TRUE(packed.as_array().is_packed());
}

// Nests one string under 100,000 alternating arrays and objects. A measure that called itself for
// each layer would risk running out of stack, while the expected size is still that of the single
// "x".
TEST(MeasureJson, DeepValuesUseNoRecursion) {
  Value v = Value("x");
  // Each round moves the value built so far into a new container, so no layer is ever copied.
  for (int i = 0; i < 100'000; ++i) {
    if (i % 2 == 0) {
      Array a;
      a.push_back(std::move(v));
      v = Value(std::move(a));
    } else {
      Object o;
      o.set("k", std::move(v));
      v = Value(std::move(o));
    }
  }
  JsonSize size = measure_json(v);
  EXPECT_EQ(size.bytes, 1u);
  EXPECT_EQ(size.characters, 1u);
  // Take it apart from the top so the value's own destructor does not recurse deeply.
  while (true) {
    // The child is moved out to a separate variable before v is overwritten. Assigning it straight
    // from inside v would replace the container that still holds it. Each old container then dies
    // with only an emptied child inside.
    Value inner;
    if (Array* a = v.array_if_mut(); a != nullptr && !a->empty()) {
      inner = std::move(a->items_mut().front());
    } else if (Object* o = v.object_if_mut(); o != nullptr && !o->empty()) {
      inner = std::move(o->value_at(0));
    } else {
      // Reached when v is neither a filled array nor a filled object, which here is the innermost
      // string.
      break;
    }
    v = std::move(inner);
  }
}

// ---- validate_job_input -------------------------------------------------------------------

struct InputCase {
  // One call of the input gate. For a refused row, the message appears both as the error's text
  // and as the reason in its details.
  const char* kind;
  const char* options;
  const char* message;     // empty: accepted
  bool password_provided;  // the flag, on success and in a schema fault's details
};

// Options that are not an object are treated as an empty one, so 5 passes for readOutline while
// null lacks pageNumbers for duplicatePages. A password sets the flag unless it is null or "",
// whereas currentPassword sets it unless it is null. In the rows with bytesPath and assets,
// bytesPath is removed first: {bytesPath, assets, foo, bar} becomes {bar, assets, foo} and then
// {bar, foo}, so bar is named. Reversing the two removals would name foo.
const InputCase kInputs[] = {
    {"readOutline", "{}", "", false},
    {"readOutline", "5", "", false},
    {"readOutline", "null", "", false},
    {"readOutline", R"(["password"])", "", false},
    {"duplicatePages", "null", "input: missing pageNumbers", false},
    {"duplicatePages", R"({"pageNumbers":[2,1]})", "", false},
    {"readOutline", R"({"password":"x"})", "", true},
    {"readOutline", R"({"password":""})", "", false},
    {"readOutline", R"({"password":0})", "input.password: must be a string", true},
    {"readOutline", R"({"password":null})", "input.password: must be a string", false},
    {"readOutline", R"({"password":{}})", "input.password: must be a string", true},
    {"readOutline", R"({"currentPassword":"x"})", "input: unknown field currentPassword", true},
    {"readOutline", R"({"currentPassword":""})", "input: unknown field currentPassword", true},
    {"readOutline", R"({"currentPassword":null})", "input: unknown field currentPassword", false},
    {"readOutline", R"({"password":"","currentPassword":0})", "input: unknown field currentPassword", true},
    {"readOutline", R"({"password":null,"currentPassword":"x"})", "input.password: must be a string", true},
    // The page's own bytes, bytesPath and assets are never checked.
    {"readOutline", R"({"bytes":"not binary","bytesPath":"/tmp/x.pdf","assets":{"a":{"$bytes":[1]}}})", "", false},
    {"extractImages", R"({"bytes":[1,2,3],"pages":[1],"limits":{"maxImages":3}})", "", false},
    // Each removal moves the last key into the freed place, which decides the key named.
    {"readOutline", R"({"assets":{},"foo":1,"bar":2,"baz":3})", "input: unknown field baz", false},
    {"readOutline", R"({"bytesPath":"p","assets":{},"foo":1,"bar":2})", "input: unknown field bar", false},
    {"readOutline", R"({"foo":1,"assets":{},"bar":2,"bytesPath":"p","baz":3})", "input: unknown field foo", false},
    {"readOutline", R"({"bytesPath":"p","foo":1,"assets":{},"bar":2})", "input: unknown field bar", false},
    {"readOutline", R"({"limits":{"maxPages":0}})", "input.limits.maxPages: number out of range", false},
    {"readOutline", R"({"limits":{"maxPages":10.5}})", "input.limits.maxPages: must be a finite number", false},
    {"readOutline", R"({"limits":{"maxPages":10.0,"timeoutMs":1}})", "", false},
    {"readAnnotations", R"({"pages":[0]})", "input.pages[0]: number out of range", false},
    {"writeAnnotations",
     R"({"add":[{"id":"c","pageNumber":1,"colour":"#00ff00","kind":"comment","at":[1,2]}],"remove":["x"]})", "", false},
    {"writeAnnotations", R"({"add":[{"id":"c","pageNumber":1,"colour":"#00ff0","kind":"comment","at":[1,2]}]})",
     "input.add[0]: does not match exactly one permitted shape", false},
};

TEST(ValidateJobInput, TableOfOptions) {
  for (const InputCase& c : kInputs) {
    SCOPED_TRACE(std::string(c.kind) + " " + c.options);
    const Value opts = J(c.options);
    // Kept to prove that the gate drops and replaces keys in its own copy and leaves the caller's
    // options as they were.
    const Value before = opts;
    auto r = validate_job_input(c.kind, 100, opts, kRoomy);
    EXPECT_EQ(opts, before);
    // Accepted rows still check the flag, since it goes on to the caller together with the
    // accepted input.
    if (std::string(c.message).empty()) {
      ASSERT_TRUE(r.has_value()) << r.error().message;
      EXPECT_EQ(r->password_provided, c.password_provided);
      continue;
    }
    ASSERT_FALSE(r.has_value());
    const EngineError& e = r.error();
    EXPECT_EQ(e.code, ErrorCode::UNSUPPORTED);
    EXPECT_EQ(e.message, c.message);
    EXPECT_FALSE(e.retryable);
    // A schema fault carries its information in the details alone.
    EXPECT_FALSE(e.extra.has_value());
    // The details name the job, the reason and the flag, in that order. The password itself does
    // not appear in them.
    Object expected{{"job", c.kind}, {"reason", c.message}, {"passwordProvided", c.password_provided}};
    EXPECT_EQ(details_text(e), json::write_compact(Value(expected)));
  }
}

// Distinguishes three cases: a password with text, an empty one and none at all.
TEST(ValidateJobInput, PasswordOptionIsBorrowedWhenAString) {
  const Value opts = J(R"({"password":"secret"})");
  auto r = validate_job_input("readOutline", 10, opts, kRoomy);
  ASSERT_TRUE(r.has_value());
  ASSERT_TRUE(r->password_option.has_value());
  EXPECT_EQ(*r->password_option, "secret");
  // Equal data pointers prove that the password is a view into the options and not a copy. The
  // options must therefore outlive any use of it.
  EXPECT_EQ(r->password_option->data(), opts.get("password")->as_string().data());

  const Value empty = J(R"({"password":""})");
  r = validate_job_input("readOutline", 10, empty, kRoomy);
  ASSERT_TRUE(r.has_value());
  ASSERT_TRUE(r->password_option.has_value());
  // An empty password is still handed on as present, although the flag says that none was
  // provided. Code that needs to tell "empty" from "absent" has to look at the option and not at
  // the flag.
  EXPECT_EQ(*r->password_option, "");
  EXPECT_FALSE(r->password_provided);

  r = validate_job_input("readOutline", 10, J("{}"), kRoomy);
  ASSERT_TRUE(r.has_value());
  EXPECT_FALSE(r->password_option.has_value());
}

// The kind is checked before anything else. This call also has an unknown option, an empty
// document and a limit of 0, yet the error is about the job.
TEST(ValidateJobInput, KindWithoutSchema) {
  for (const char* kind : {"inspect", "ReadOutline", ""}) {
    auto r = validate_job_input(kind, 0, J(R"({"currentPassword":"x"})"), 0);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().code, ErrorCode::UNSUPPORTED);
    EXPECT_EQ(r.error().message, "Unsupported job \"" + std::string(kind) + "\".");
    // The details hold the job alone. The password flag is absent even though currentPassword was
    // given.
    EXPECT_EQ(details_text(r.error()), json::write_compact(Value(Object{{"job", kind}})));
    EXPECT_FALSE(r.error().retryable);
  }
}

// Fixes the order of the checks: schema first, then the empty document, then the sizes.
TEST(ValidateJobInput, EmptyDocumentAfterTheSchema) {
  auto r = validate_job_input("readOutline", 0, J("{}"), kRoomy);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code, ErrorCode::DAMAGED);
  EXPECT_EQ(r.error().message, "The PDF file is empty (0 bytes).");
  EXPECT_EQ(details_text(r.error()), R"({"job":"readOutline","byteLength":0})");
  EXPECT_FALSE(r.error().retryable);

  // With both faults present, the unknown field is reported and the empty document is not.
  r = validate_job_input("readOutline", 0, J(R"({"foo":1})"), kRoomy);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, "input: unknown field foo");

  // An empty document comes before an oversized one (here, the options alone).
  r = validate_job_input("readOutline", 0, J(R"({"password":"abcdef"})"), 3);
  ASSERT_FALSE(r.has_value());
  // The password alone measures 6 bytes against a limit of 3, so a size check placed earlier would
  // have answered LIMIT_EXCEEDED.
  EXPECT_EQ(r.error().code, ErrorCode::DAMAGED);
}

// The limit is inclusive: 100 bytes pass at a limit of 100, and 101 do not. This check covers the
// document alone and reports both figures.
TEST(ValidateJobInput, DocumentSize) {
  EXPECT_TRUE(validate_job_input("readOutline", 100, J("{}"), 100).has_value());
  auto r = validate_job_input("readOutline", 101, J("{}"), 100);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code, ErrorCode::LIMIT_EXCEEDED);
  EXPECT_EQ(r.error().message, "Input PDF size (101 bytes) exceeds the limit of 100 bytes.");
  EXPECT_EQ(details_text(r.error()),
            R"({"job":"readOutline","limit":"maxInputBytes","maxInputBytes":100,"actualBytes":101})");
}

TEST(ValidateJobInput, DocumentPlusOptions) {
  // "abcd" is 4 bytes; the page's bytes and assets do not count.
  const Value opts = J(R"({"password":"abcd","bytes":[1,2,3],"assets":{"a":{"$bytes":[1,2,3]}}})");
  EXPECT_TRUE(validate_job_input("readOutline", 100, opts, 104).has_value());
  // The document's 100 bytes fit within 103, so the first size check passes. The sum with the 4
  // bytes of the password is 104 and fails the second one, which has its own message and gives no
  // figures.
  auto r = validate_job_input("readOutline", 100, opts, 103);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code, ErrorCode::LIMIT_EXCEEDED);
  EXPECT_EQ(r.error().message, "Job input exceeds maxInputBytes.");
  EXPECT_EQ(details_text(r.error()), R"({"job":"readOutline","limit":"maxInputBytes"})");
  EXPECT_FALSE(r.error().retryable);

  // An embedded signature image counts by its element count; numbers count 8 each.
  Value write = J(R"({"add":[{"id":"g","pageNumber":1,"colour":"#abcdef","kind":"signature",)"
                  R"("box":[0,0,10,10],"imageType":"png"}]})");
  // Sets the image in place inside the first added annotation, as a byte array too long to write
  // out in the JSON text.
  write.as_object_mut().find_mut("add")->as_array_mut().items_mut()[0].as_object_mut().set("image", bytes_object(1000));
  // id 1 + pageNumber 8 + colour 7 + kind 9 + box 32 + imageType 3 + image 1000 = 1060.
  EXPECT_TRUE(validate_job_input("writeAnnotations", 10, write, 1070).has_value());
  // The document's 10 bytes bring the total to 1070, so a limit of 1069 is one byte short.
  EXPECT_FALSE(validate_job_input("writeAnnotations", 10, write, 1069).has_value());

  // The sum is held at 2^64 - 1 rather than wrapping round to a small number.
  const uint64_t top = std::numeric_limits<uint64_t>::max() - 1;
  // The document of 2^64 - 2 bytes equals the limit and passes by itself. Adding the 4 bytes of
  // options would wrap to 2, which is far below the limit, so only a sum that stops at the top is
  // refused.
  r = validate_job_input("readOutline", top, opts, top);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, "Job input exceeds maxInputBytes.");
}

// ---- validate_job_output ------------------------------------------------------------------

TEST(ValidateJobOutput, DataLimits) {
  const Value result = J(R"({"ok":true,"job":"readOutline","outline":["abc","😀"]})");
  // bytes: 1 (ok) + 11 ("readOutline") + 3 + 4 = 19; characters: 11 + 3 + 2 = 16.
  const std::vector<uint8_t> doc(5);
  // Both limits are inclusive, so a result of exactly 19 bytes and 16 characters passes.
  EXPECT_TRUE(validate_job_output("readOutline", result, std::nullopt, 19, 16, false).has_value());
  // The separate document adds its 5 bytes to the 19 of the result. It adds nothing to the
  // characters, so their limit stays at 16.
  EXPECT_TRUE(validate_job_output("readOutline", result, doc, 24, 16, false).has_value());

  // One pair of limits that the result exceeds, and the name of the limit the error must give.
  struct Over {
    uint64_t max_bytes, max_chars;
    bool with_doc;
    const char* limit;
  };
  // The third case breaks both limits and expects the byte limit to be named, so bytes are
  // compared first. The last case fits without the document and exceeds the limit by one with it:
  // 19 + 5 = 24 against 23.
  for (const Over& o : {Over{18, 16, false, "maxOutputBytes"}, Over{19, 15, false, "maxOutputChars"},
                        Over{18, 15, false, "maxOutputBytes"}, Over{23, 16, true, "maxOutputBytes"}}) {
    auto r = validate_job_output("readOutline", result,
                                 o.with_doc ? std::optional<std::span<const uint8_t>>(doc) : std::nullopt, o.max_bytes,
                                 o.max_chars, true);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().code, ErrorCode::LIMIT_EXCEEDED);
    EXPECT_EQ(r.error().message, "Job output exceeds its data limit.");
    // The password flag is passed as true in these calls but does not appear, because details of a
    // size error hold only the job and the limit.
    EXPECT_EQ(details_text(r.error()), std::string(R"({"job":"readOutline","limit":")") + o.limit + "\"}");
    EXPECT_FALSE(r.error().retryable);
  }
  // Kinds without a schema are still held to the data limits.
  EXPECT_FALSE(validate_job_output("compress", result, std::nullopt, 18, 100, false).has_value());
  // One number measures 8 bytes and fits. The result is an array, which would fail an output
  // contract, but this kind has none to check against.
  EXPECT_TRUE(validate_job_output("compress", J("[1]"), std::nullopt, 18, 100, false).has_value());
}

TEST(ValidateJobOutput, SchemaWithDocumentPlaceholder) {
  const std::vector<uint8_t> doc{'%', 'P', 'D', 'F'};
  const Value result = J(R"({"ok":true,"job":"writeAnnotations","changed":[],"dropped":[]})");
  EXPECT_TRUE(validate_job_output("writeAnnotations", result, doc, kRoomy, kRoomy, false).has_value());

  auto r = validate_job_output("writeAnnotations", result, std::nullopt, kRoomy, kRoomy, true);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code, ErrorCode::UNSUPPORTED);
  EXPECT_EQ(r.error().message, "output: missing bytes");
  EXPECT_EQ(details_text(r.error()),
            R"({"job":"writeAnnotations","reason":"output: missing bytes","passwordProvided":true})");

  // A "bytes" already in the result is replaced where it stands when a document is given.
  const Value with_bytes = J(R"({"ok":true,"job":"writeAnnotations","bytes":7,"changed":[],"dropped":[]})");
  EXPECT_TRUE(validate_job_output("writeAnnotations", with_bytes, doc, kRoomy, kRoomy, false).has_value());
  // Without a document the 7 stays where it is and is judged as the result's own bytes, which
  // gives a type fault and not a missing member.
  r = validate_job_output("writeAnnotations", with_bytes, std::nullopt, kRoomy, kRoomy, false);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, "output.bytes: must be binary data");

  // "ok": false fails every output schema.
  r = validate_job_output("readOutline", J(R"({"ok":false,"job":"readOutline","outline":[]})"), std::nullopt, kRoomy,
                          kRoomy, false);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, "output.ok: unexpected constant");

  // Results that are not objects get no placeholder.
  r = validate_job_output("readOutline", J("[]"), doc, kRoomy, kRoomy, false);
  ASSERT_FALSE(r.has_value());
  // Adding a member to an array is not possible, so the check runs on the value as given and
  // reports its type.
  EXPECT_EQ(r.error().message, "output: must be an object");

  // Without a schema anything goes.
  EXPECT_TRUE(validate_job_output("compress", J(R"({"ok":false})"), doc, kRoomy, kRoomy, false).has_value());
}

// ---- error makers -------------------------------------------------------------------------

TEST(ValidationError, CodeFollowsOutcome) {
  // The outcome is built by hand, so the mapping to an error code is tested apart from the
  // validator. A nesting limit is a matter of size and becomes LIMIT_EXCEEDED, while an invalid
  // value becomes UNSUPPORTED. The message is used unchanged in both.
  SchemaOutcome nesting;
  nesting.kind = SchemaOutcome::Kind::NestingLimit;
  nesting.message = "Schema nesting limit exceeded.";
  EngineError e = validation_error("editOutline", nesting, false);
  EXPECT_EQ(e.code, ErrorCode::LIMIT_EXCEEDED);
  EXPECT_EQ(e.message, "Schema nesting limit exceeded.");
  EXPECT_EQ(details_text(e),
            R"({"job":"editOutline","reason":"Schema nesting limit exceeded.","passwordProvided":false})");
  EXPECT_FALSE(e.retryable);

  SchemaOutcome invalid;
  invalid.kind = SchemaOutcome::Kind::Invalid;
  invalid.message = "input.pages[0]: number out of range";
  e = validation_error("extractImages", invalid, true);
  EXPECT_EQ(e.code, ErrorCode::UNSUPPORTED);
  EXPECT_EQ(e.message, invalid.message);
}

TEST(JobErrorWithDetails, JobFirstThenGivenEntries) {
  // The retryable flag is passed through from the caller, unlike the errors of the gates above,
  // which are not retryable wherever it is checked.
  EngineError e = job_error_with_details(ErrorCode::DAMAGED, "inspect", "Broken.", J(R"({"a":1,"b":[true]})"), true);
  EXPECT_EQ(e.code, ErrorCode::DAMAGED);
  EXPECT_EQ(e.message, "Broken.");
  EXPECT_TRUE(e.retryable);
  EXPECT_FALSE(e.extra.has_value());
  EXPECT_EQ(details_text(e), R"({"job":"inspect","a":1,"b":[true]})");

  e = job_error_with_details(ErrorCode::DAMAGED, "inspect", "Broken.", J(R"({"a":1,"job":"other","c":2})"), false);
  // A "job" among the given entries replaces the value but keeps the first place, because the key
  // is already there when the entries are merged. The others follow in their own order.
  EXPECT_EQ(details_text(e), R"({"job":"other","a":1,"c":2})");

  // Details that are not an object add nothing and cause no second error, so the original failure
  // still gets through with its job name.
  for (const char* not_object : {"null", "[1,2]", R"("x")", "3"}) {
    e = job_error_with_details(ErrorCode::INTERNAL, "inspect", "M.", J(not_object), false);
    EXPECT_EQ(details_text(e), R"({"job":"inspect"})") << not_object;
  }
}

}  // namespace
}  // namespace tesk::pdf
