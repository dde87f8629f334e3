// Tests of the job contract catalogue: lookups, the exact shape of the shared sub-schemas,
// and the contracts checked against typical and near-miss options and results.
#include "jobs/job_schemas.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "jobs/schema_validator.hpp"

namespace tesk::pdf {
namespace {

using json::Array;
using json::Object;
using json::Value;

// Kinds that have a contract. Several tests loop over this list, so a kind added here must also
// accept the shared password and limits options, and must need no required option beyond bytes
// unless CommonInputsAcrossKinds supplies it, as it does for duplicatePages.
const char* const kKinds[] = {"readOutline",     "editOutline",      "extractImages",
                              "duplicatePages",  "repairDocument",   "compressImages",
                              "readAnnotations", "writeAnnotations", "detectFormFields"};

// Parses test JSON. The function returns a value, so it cannot use the ASSERT macros, which return
// void. Bad text marks the test as failed, prints itself, and the test goes on with a default
// Value.
Value J(std::string_view text) {
  auto v = json::parse(text, 1000);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? *v : Value();
}

// Returns the validator's message for the options of a kind, where an empty string means accepted.
// An unknown kind gives "no schema", so a mistyped kind shows up as a mismatch instead of a null
// dereference. The name "input" is the root of the paths in the messages, as in "input.pages[1]".
std::string check_input(std::string_view kind, const Value& options) {
  const OperationSchema* s = find_operation_schema(kind);
  if (s == nullptr) return "no schema";
  return validate_schema(options, s->input_schema, "input", 0).message;
}

// The same check against the output contract, with paths rooted at "output". The result goes to
// the validator as it stands, so a test whose contract requires bytes has to write them into the
// result itself.
std::string check_output(std::string_view kind, const Value& result) {
  const OperationSchema* s = find_operation_schema(kind);
  if (s == nullptr) return "no schema";
  return validate_schema(result, s->output_schema, "output", 0).message;
}

// Options text with the empty bytes object that the input gate puts in.
Value options(std::string_view members) {
  // The opening text leaves its outer brace unclosed, so members can be spliced in before the
  // final one. For example, "pages":[1] gives {"bytes":{"$bytes":[]},"pages":[1]}. Members are
  // therefore bare pairs with no outer braces and no trailing comma.
  std::string text = R"({"bytes":{"$bytes":[]})";
  if (!members.empty()) text.append(",").append(members);
  text.append("}");
  return J(text);
}

// Lists the names in the object's own iteration order and does not sort them, so a comparison with
// a literal list also pins the order of the properties.
std::vector<std::string> keys(const Value& object) {
  std::vector<std::string> out;
  for (const auto& entry : object.as_object()) out.push_back(entry.first);
  return out;
}

// The two lookups must agree: one gives an optional schema by value, the other a pointer that is
// null when nothing matches.
TEST(JobSchemas, LookupIsExact) {
  for (const char* kind : kKinds) {
    auto s = operation_schema(kind);
    ASSERT_TRUE(s.has_value()) << kind;
    EXPECT_EQ(s->input_schema, find_operation_schema(kind)->input_schema);
    EXPECT_EQ(s->output_schema, find_operation_schema(kind)->output_schema);
  }
  // These names differ from a contract kind by case, by a trailing space or by being empty, or
  // belong to kinds that have no contract. Any trimming or case folding in the lookup would make
  // one of them match.
  for (const char* kind : {"inspect", "ReadOutline", "", "compress", "readOutline ", "organisePages"}) {
    EXPECT_FALSE(operation_schema(kind).has_value()) << kind;
    EXPECT_EQ(find_operation_schema(kind), nullptr) << kind;
  }
}

// Every other kind of the engine names the options it reads instead; the two lists never
// overlap, and every kind reads its password and limits.
TEST(JobSchemas, KindsWithoutContractNameTheirOptions) {
  // An empty list is also the answer for names that are no kind at all, as the last loop of this
  // test shows. Emptiness alone therefore does not tell a kind with a contract from an unknown
  // name.
  for (const char* kind : kKinds) EXPECT_TRUE(unchecked_option_names(kind).empty()) << kind;
  for (const char* kind : {"search", "extractText", "inspect", "readForm", "fillForm", "organisePages", "compress",
                           "protect", "unprotect"}) {
    // The names are searched and not compared as a whole, so a kind may read further options
    // without breaking this test. Only password and limits are demanded of each one.
    const auto names = unchecked_option_names(kind);
    for (std::string_view needed : {"password", "limits"}) {
      EXPECT_NE(std::find(names.begin(), names.end(), needed), names.end()) << kind << " " << needed;
    }
  }
  for (const char* kind : {"", "Compress", "compress ", "redact"}) EXPECT_TRUE(unchecked_option_names(kind).empty());
}

// The compact text is compared and not the parsed value, so the order of the keywords is pinned
// along with their contents. Reordering the keywords of a schema fails here even though it would
// accept the same data.
TEST(JobSchemas, SharedSubSchemasAreExact) {
  EXPECT_EQ(json::write_compact(binary_schema()),
            R"({"description":"Binary data (Uint8Array or ArrayBuffer).","x-binary":true})");
  EXPECT_EQ(json::write_compact(page_list_schema()),
            R"({"type":"array","minItems":1,"maxItems":10000,"items":{"type":"integer","minimum":1}})");
  EXPECT_EQ(json::write_compact(point_schema()),
            R"({"type":"array","minItems":2,"maxItems":2,"items":{"type":"number"}})");
  EXPECT_EQ(json::write_compact(rect_schema()),
            R"({"type":"array","minItems":4,"maxItems":4,"items":{"type":"number"}})");
  // Only the names, their order and the closed object are pinned here. The bounds of single limits
  // are exercised through real options in CommonInputsAcrossKinds.
  const Value limits = limits_schema();
  EXPECT_EQ(
      keys(*limits.get("properties")),
      (std::vector<std::string>{"maxInputBytes", "maxPages", "maxOutputBytes", "maxOutputChars", "maxRenderPixels",
                                "timeoutMs", "maxImages", "maxImagePixels", "maxDecodedPixels", "maxOccurrences"}));
  EXPECT_EQ(*limits.get("additionalProperties"), Value(false));
}

// The property order, the required list and the open or closed state come from the envelope around
// each kind's own fields. One kind with many optional fields and one with an extra required field
// stand in for the rest.
TEST(JobSchemas, EnvelopesOrderTheirNames) {
  const OperationSchema& s = *find_operation_schema("extractImages");
  EXPECT_EQ(keys(*s.input_schema.get("properties")),
            (std::vector<std::string>{"bytes", "password", "pages", "maxImages", "maxImagePixels", "maxDecodedPixels",
                                      "maxOccurrences", "limits"}));
  EXPECT_EQ(json::write_compact(*s.input_schema.get("required")), R"(["bytes"])");
  // Inputs are closed, so a misspelt option is refused by name and not silently ignored.
  EXPECT_EQ(*s.input_schema.get("additionalProperties"), Value(false));
  EXPECT_EQ(json::write_compact(*s.output_schema.get("required")),
            R"(["ok","job","pageCount","selectedPages","imageCount","totalOccurrences","deduplicatedCount",)"
            R"("totalDecodedPixels","totalOutputBytes","images"])");
  // Outputs leave the keyword out altogether, which lets a result carry extra members. The
  // readOutline result with a "trust" member in the Outputs test relies on this.
  EXPECT_EQ(s.output_schema.get("additionalProperties"), nullptr);
  // The constant ties a result to its kind: a well-formed result that names another job is
  // refused.
  EXPECT_EQ(json::write_compact(*s.output_schema.get("properties")->get("job")), R"({"const":"extractImages"})");

  const OperationSchema& d = *find_operation_schema("duplicatePages");
  // pageNumbers joins bytes in the required list because there is nothing to duplicate without it.
  // In the other contracts checked here, page lists are optional.
  EXPECT_EQ(json::write_compact(*d.input_schema.get("required")), R"(["bytes","pageNumbers"])");
  EXPECT_EQ(json::write_compact(*d.output_schema.get("properties")->get("pageCount")), R"({"type":"integer"})");
}

// Runs the same faults through every contract, so a kind that builds its password or limits
// differently stands out by name.
TEST(JobSchemas, CommonInputsAcrossKinds) {
  for (const char* kind : kKinds) {
    // duplicatePages is the one kind in the list that refuses options without page numbers. Unless
    // they are supplied, that fault would hide the one under test.
    const bool needs_pages = std::string(kind) == "duplicatePages";
    // Members that make the options valid for the kind.
    const std::string base = needs_pages ? R"("pageNumbers":[1],)" : "";
    // Puts the required members first. The base text ends in a comma for duplicatePages, so the
    // members passed here must not be empty.
    auto with = [&](std::string_view members) { return options(base + std::string(members)); };
    EXPECT_EQ(check_input(kind, options(R"("limits":{"timeoutMs":5000})")),
              needs_pages ? "input: missing pageNumbers" : "")
        << kind;
    // For duplicatePages these options hold two faults, the missing pageNumbers and a timeout of
    // 0. The expected message shows that missing members are reported before the values of present
    // ones are looked at.
    EXPECT_EQ(check_input(kind, options(R"("password":"x","limits":{"timeoutMs":0})")),
              needs_pages ? "input: missing pageNumbers" : "input.limits.timeoutMs: number out of range")
        << kind;
    // 2.0 passes as an integer, because what counts is the value and not how the number is
    // written.
    EXPECT_EQ(check_input(kind, with(R"("password":"x","limits":{"timeoutMs":5000,"maxPages":2.0})")), "") << kind;
    EXPECT_EQ(check_input(kind, with(R"("limits":{"maxPages":0})")), "input.limits.maxPages: number out of range")
        << kind;
    // A fraction where an integer is wanted gives the same message as a value that is not a number
    // at all, so 10.5 is reported as "must be a finite number" and not as out of range.
    EXPECT_EQ(check_input(kind, with(R"("limits":{"maxPages":10.5})")),
              "input.limits.maxPages: must be a finite number")
        << kind;
    EXPECT_EQ(check_input(kind, with(R"("limits":{"maxPages":2,"foo":1})")), "input.limits: unknown field foo") << kind;
    // A null is not treated as an absent option. Callers have to leave the password out.
    EXPECT_EQ(check_input(kind, with(R"("password":null)")), "input.password: must be a string") << kind;
    EXPECT_EQ(check_input(kind, with(R"("startPage":1)")), "input: unknown field startPage") << kind;
    EXPECT_EQ(check_input(kind, with(R"("limits":[])")), "input.limits: must be an object") << kind;
  }
}

// Covers both ends of the page list length, the smallest page number, and the way messages point
// at a single element.
TEST(JobSchemas, InputPageLists) {
  EXPECT_EQ(check_input("extractImages", options(R"("pages":[])")), "input.pages: array length out of range");
  Array pages;
  // Fills the list to exactly the maximum of 10,000. The later push makes it 10,001, and since
  // that extra page 1 is valid in itself, only the length can be at fault.
  for (int i = 1; i <= 10'000; ++i) pages.push_back(Value(i));
  Value ok = options("");
  // The list is copied into the options, because the same array is extended and set again below.
  ok.as_object_mut().set("pages", Value(pages));
  EXPECT_EQ(check_input("extractImages", ok), "");
  pages.push_back(Value(1));
  ok.as_object_mut().set("pages", Value(pages));
  EXPECT_EQ(check_input("extractImages", ok), "input.pages: array length out of range");
  // Indexes in paths count from zero, so pages[1] is the second entry, the 0. The page numbers
  // themselves start at 1.
  EXPECT_EQ(check_input("readAnnotations", options(R"("pages":[1,0])")), "input.pages[1]: number out of range");
  EXPECT_EQ(check_input("detectFormFields", options(R"("pages":[2.0,1.5])")),
            "input.pages[1]: must be a finite number");
  // Order and repeats are left alone by the contract: page 3 may be asked for twice.
  EXPECT_EQ(check_input("duplicatePages", options(R"("pageNumbers":[3,1,3])")), "");
  // This is the option at the top level, not the limit of the same name inside "limits". Both
  // exist for extractImages, and the path in the message tells them apart.
  EXPECT_EQ(check_input("extractImages", options(R"("maxImages":0)")), "input.maxImages: number out of range");
}

TEST(JobSchemas, OtherInputs) {
  // The contract checks only that quality is a number, so -5 is accepted at this stage.
  EXPECT_EQ(check_input("compressImages", options(R"("preset":"custom","quality":-5,"subsampling":"4:4:4")")), "");
  EXPECT_EQ(check_input("compressImages", options(R"("preset":"fast")")), "input.preset: unexpected value");
  // Numeric text is not converted: "80" is refused although 80 would pass.
  EXPECT_EQ(check_input("compressImages", options(R"("quality":"80")")), "input.quality: must be a finite number");
  // The three edit lists may come together in one call, and parentId is allowed on an added entry.
  // The calls below leave it out and are refused for other reasons.
  EXPECT_EQ(check_input("editOutline", options(R"("add":[{"title":"A","pageNumber":1,"parentId":"x"}],"remove":["a"],)"
                                               R"("rename":[{"id":"a","title":"B"}])")),
            "");
  EXPECT_EQ(check_input("editOutline", options(R"("add":[{"title":"A"}])")), "input.add[0]: missing pageNumber");
  EXPECT_EQ(check_input("editOutline", options(R"("add":[{"title":"","pageNumber":1}])")),
            "input.add[0].title: string length out of range");
  EXPECT_EQ(check_input("editOutline", options(R"("rename":[{"id":"a","title":"B","x":1}])")),
            "input.rename[0]: unknown field x");
  // An empty id is refused at its own index, even though an empty list or an absent one would be a
  // different matter.
  EXPECT_EQ(check_input("editOutline", options(R"("remove":[""])")), "input.remove[0]: string length out of range");
  EXPECT_EQ(check_input("repairDocument", options(R"("pages":[1])")), "input: unknown field pages");
}

// One well-formed annotation of each shape, and a near miss of each.
struct ShapeCase {
  const char* valid;
  const char* near_miss;
};

// The first eight rows cover the eight annotation kinds, each with a fault in that kind's own
// fields, such as a quad of 7 numbers instead of 8 or a width of 0. The remaining rows keep to a
// comment annotation and vary the fields that all kinds share. The highlight row fills in the
// optional shared fields, and most other rows omit them, which shows that both forms pass.
const ShapeCase kShapes[] = {
    {R"({"id":"h","pageNumber":1,"colour":"#FFcc00","kind":"highlight","quads":[[0,0,1,0,0,1,1,1]],)"
     R"("quotedText":"q","opacity":0.5,"author":"a","createdAt":"t","modifiedAt":"t","note":"n","status":"open",)"
     R"("replies":[{"id":"r","text":"t","author":"a","createdAt":"t"}]})",
     R"({"id":"h","pageNumber":1,"colour":"#FFcc00","kind":"highlight","quads":[[0,0,1,0,0,1,1,1]],"opacity":1})"},
    {R"({"id":"u","pageNumber":2,"colour":"#000000","kind":"underline","quads":[[0,0,1,0,0,1,1,1]],)"
     R"("quotedText":"","opacity":1})",
     R"({"id":"u","pageNumber":2,"colour":"#000000","kind":"underline","quads":[[0,0,1,0,0,1,1]],)"
     R"("quotedText":"","opacity":1})"},
    {R"({"id":"s","pageNumber":2,"colour":"#000000","kind":"strikeout","quads":[[0,0,1,0,0,1,1,1]],)"
     R"("quotedText":"x","opacity":0})",
     R"({"id":"s","pageNumber":2,"colour":"#000000","kind":"strikeout","quads":[[0,0,1,0,0,1,1,1]],)"
     R"("quotedText":"x","opacity":1.5})"},
    {R"({"id":"i","pageNumber":1,"colour":"#123456","kind":"ink","paths":[[[0,0],[1.5,2]]],"width":0.5})",
     R"({"id":"i","pageNumber":1,"colour":"#123456","kind":"ink","paths":[[[0,0],[1.5,2]]],"width":0})"},
    {R"({"id":"c","pageNumber":1,"colour":"#abcdef","kind":"comment","at":[10,20]})",
     R"({"id":"c","pageNumber":1,"colour":"#abcdef","kind":"comment","at":[10,20,30]})"},
    {R"({"id":"f","pageNumber":1,"colour":"#abcdef","kind":"freeText","box":[0,0,10,10],"text":"t","fontSize":12})",
     R"({"id":"f","pageNumber":1,"colour":"#abcdef","kind":"freeText","box":[0,0,10,10],"text":"t","fontSize":0})"},
    {R"({"id":"m","pageNumber":1,"colour":"#abcdef","kind":"mark","mark":"check","box":[0,0,10,10]})",
     R"({"id":"m","pageNumber":1,"colour":"#abcdef","kind":"mark","mark":"star","box":[0,0,10,10]})"},
    {R"({"id":"g","pageNumber":1,"colour":"#abcdef","kind":"signature","box":[0,0,10,10],)"
     R"("image":{"$bytes":[137,80]},"imageType":"png"})",
     R"({"id":"g","pageNumber":1,"colour":"#abcdef","kind":"signature","box":[0,0,10,10],)"
     R"("image":{"$bytes":[137,80]},"imageType":"jpeg"})"},
    // Shared fields: reply without text, status outside its list, id too long, colour wrong.
    {R"({"id":"c","pageNumber":1,"colour":"#abcdef","kind":"comment","at":[1,2],"status":"resolved"})",
     R"({"id":"c","pageNumber":1,"colour":"#abcdef","kind":"comment","at":[1,2],"replies":[{"id":"r"}]})"},
    {R"({"id":"c","pageNumber":1,"colour":"#abcdef","kind":"comment","at":[1,2]})",
     R"({"id":"c","pageNumber":1,"colour":"#abcdef","kind":"comment","at":[1,2],"status":"closed"})"},
    {R"({"id":"c","pageNumber":1,"colour":"#abcdef","kind":"comment","at":[1,2]})",
     R"({"id":"c","pageNumber":0,"colour":"#abcdef","kind":"comment","at":[1,2]})"},
    {R"({"id":"c","pageNumber":1,"colour":"#abcdef","kind":"comment","at":[1,2]})",
     R"({"id":"c","pageNumber":1,"colour":"#abcde","kind":"comment","at":[1,2]})"},
    {R"({"id":"c","pageNumber":1,"colour":"#abcdef","kind":"comment","at":[1,2]})",
     R"({"id":"c","pageNumber":1,"colour":"#abcdef","kind":"comment","at":[1,2],"extra":1})"},
    {R"({"id":"c","pageNumber":1,"colour":"#abcdef","kind":"comment","at":[1,2]})",
     R"({"id":"c","pageNumber":1,"colour":"#abcdef","kind":"Comment","at":[1,2]})"},
};

// Each row is tried in the options of writeAnnotations and in the result of readAnnotations, so
// what can be read can also be written back.
TEST(JobSchemas, EachAnnotationMatchesOneShapeAndEachNearMissNone) {
  for (const ShapeCase& c : kShapes) {
    // All failing rows share one message, so the trace is what identifies the row.
    SCOPED_TRACE(c.near_miss);
    const Value good = J(c.valid);
    const Value bad = J(c.near_miss);
    Value write = options("");
    write.as_object_mut().set("add", Array{good});
    // The same annotation twice in one list is accepted: the contract looks at each element by
    // itself and does not compare ids.
    write.as_object_mut().set("update", Array{good, good});
    EXPECT_EQ(check_input("writeAnnotations", write), "");
    // The good annotation stays in front, so index 1 in the message proves that the first element
    // passed and the fault belongs to the second.
    write.as_object_mut().set("update", Array{good, bad});
    EXPECT_EQ(check_input("writeAnnotations", write), "input.update[1]: does not match exactly one permitted shape");

    // The result is built without bytes, because reading annotations produces no new document.
    Value read = J(R"({"ok":true,"job":"readAnnotations"})");
    read.as_object_mut().set("annotations", Array{good});
    EXPECT_EQ(check_output("readAnnotations", read), "");
    read.as_object_mut().set("annotations", Array{bad});
    EXPECT_EQ(check_output("readAnnotations", read),
              "output.annotations[0]: does not match exactly one permitted shape");
  }
}

// Pins the longest id: 1000 characters pass and 1001 do not.
TEST(JobSchemas, AnnotationIdLength) {
  std::string id(1000, 'x');
  Value a = J(R"({"pageNumber":1,"colour":"#abcdef","kind":"comment","at":[1,2]})");
  a.as_object_mut().set("id", Value(id));
  Value write = options("");
  write.as_object_mut().set("add", Array{a});
  EXPECT_EQ(check_input("writeAnnotations", write), "");
  // The message speaks of shapes and not of string length. The id is checked inside each
  // alternative, so its own fault is replaced by the failure to match any of them.
  a.as_object_mut().set("id", Value(id + "x"));
  write.as_object_mut().set("add", Array{a});
  EXPECT_EQ(check_input("writeAnnotations", write), "input.add[0]: does not match exactly one permitted shape");
}

TEST(JobSchemas, DeepestDescentIsSevenLevels) {
  // An ink point inside "add" is checked seven descents below the options.
  const Value write = options(
      R"("add":[{"id":"i","pageNumber":1,"colour":"#123456","kind":"ink","paths":[[[0,0],[1,"x"]]],"width":1}])");
  // The schema is used directly, because check_input starts at depth 0 and the limit can only be
  // reached here by starting deeper.
  const Value& schema = find_operation_schema("writeAnnotations")->input_schema;
  // The faulty point makes every shape refuse it.
  EXPECT_EQ(validate_schema(write, schema, "input", 73).kind, SchemaOutcome::Kind::Invalid);
  // Starting at 73, the seventh descent lands at 80 and is still checked, so the bad coordinate is
  // found. Starting at 74, it lands at 81 and stops the walk. The nesting limit must come out as
  // its own outcome and not be taken for a shape that failed to match, since the error code
  // depends on the difference.
  EXPECT_EQ(validate_schema(write, schema, "input", 74).kind, SchemaOutcome::Kind::NestingLimit);
}

// A complete image entry, parsed afresh on each call so that a test can change its copy freely.
// byteLength agrees with the two bytes in the sample.
Value image_record() {
  return J(R"({"index":1,"id":"img1","resourceKey":"Im0","name":"Im0","page":1,"pages":[1],)"
           R"("bbox":[0,0,1,1],"displayBbox":[0,0,1,1],"matrix":[1,0,0,1,0,0],"occurrences":[],)"
           R"("width":10,"height":10,"colorSpace":"DeviceRGB","bitsPerComponent":8,"filter":"DCTDecode",)"
           R"("hasAlpha":false,"masked":false,"inline":false,"passthrough":true,"format":"jpeg",)"
           R"("mimeType":"image/jpeg","fileName":"img1.jpg","byteLength":2,"bytes":{"$bytes":[255,216]}})");
}

// Each result is valid apart from at most one fault, so the message can be compared in full.
TEST(JobSchemas, Outputs) {
  EXPECT_EQ(check_output("readOutline", J(R"({"ok":true,"job":"readOutline","outline":[],"trust":{"x":1}})")), "");
  // ok is the constant true in the output contract, so a result that reports failure never matches
  // it.
  EXPECT_EQ(check_output("readOutline", J(R"({"ok":false,"job":"readOutline","outline":[]})")),
            "output.ok: unexpected constant");
  EXPECT_EQ(check_output("readOutline", J(R"({"ok":true,"job":"readForm","outline":[]})")),
            "output.job: unexpected constant");
  EXPECT_EQ(check_output("readOutline", J(R"({"ok":true,"job":"readOutline"})")), "output: missing outline");
  EXPECT_EQ(check_output("detectFormFields", J(R"({"job":"detectFormFields","fields":[]})")), "output: missing ok");
  // Empty bytes and a page count of 0 are accepted. The contract settles the form of the result
  // and does not judge whether the document makes sense.
  EXPECT_EQ(check_output("duplicatePages", J(R"({"ok":true,"job":"duplicatePages","bytes":{"$bytes":[]},)"
                                             R"("pageCount":0,"changed":[],"dropped":[]})")),
            "");
  EXPECT_EQ(check_output("duplicatePages", J(R"({"ok":true,"job":"duplicatePages","pageCount":0,"changed":[],)"
                                             R"("dropped":[]})")),
            "output: missing bytes");
  // The name "changed" has different types across kinds: a boolean for compressImages, but a list
  // for duplicatePages and repairDocument. A list is therefore the fault here.
  EXPECT_EQ(check_output("compressImages",
                         J(R"({"ok":true,"job":"compressImages","bytes":{"$bytes":[]},"pageCount":1,)"
                           R"("originalSize":10,"compressedSize":9,"savedBytes":1,"savedPercent":10.0,"changed":[],)"
                           R"("changedItems":[],"dropped":[],"preset":"balanced","settings":{},"imageReport":{}})")),
            "output.changed: must be a boolean");
  EXPECT_EQ(check_output("repairDocument",
                         J(R"({"ok":true,"job":"repairDocument","bytes":{"$bytes":[]},"pageCount":1,)"
                           R"("changed":["a"],"dropped":[1],"report":{},"repaired":[],"lost":[],"verification":{}})")),
            "output.dropped[0]: must be a string");

  // The images list is left out of the text and set afterwards, so each case below can swap in a
  // different record while the counts stay valid.
  Value images = J(R"({"ok":true,"job":"extractImages","pageCount":1,"selectedPages":[1],"imageCount":1,)"
                   R"("totalOccurrences":1,"deduplicatedCount":0,"totalDecodedPixels":100,"totalOutputBytes":2})");
  images.as_object_mut().set("images", Array{image_record()});
  EXPECT_EQ(check_output("extractImages", images), "");
  Value record = image_record();
  record.as_object_mut().set("extraKey", Value(1));  // the record is open
  record.as_object_mut().remove("bytes");
  images.as_object_mut().set("images", Array{record});
  EXPECT_EQ(check_output("extractImages", images), "output.images[0]: missing bytes");
  // Starts from a fresh record, since the previous one has lost its bytes and would fail for that
  // reason first.
  record = image_record();
  record.as_object_mut().set("format", Value("gif"));
  images.as_object_mut().set("images", Array{record});
  EXPECT_EQ(check_output("extractImages", images), "output.images[0].format: unexpected value");
}

// Changing the copy must not reach the catalogue. If the two shared storage that a write could
// alter, this one change would affect every later check of the same kind in the process.
TEST(JobSchemas, CopiesAreIndependentOfTheCatalogue) {
  auto s = operation_schema("readOutline");
  ASSERT_TRUE(s.has_value());
  s->input_schema.as_object_mut().set("type", Value("string"));
  EXPECT_EQ(*find_operation_schema("readOutline")->input_schema.get("type"), Value("object"));
}

}  // namespace
}  // namespace tesk::pdf
