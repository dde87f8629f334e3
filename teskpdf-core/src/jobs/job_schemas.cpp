// The catalogue of job contracts: for each of the nine schema-checked kinds, the schema of
// its options and of its result, and the builders of the shared sub-schemas; for the other
// kinds, the names of the options they read.
#include "jobs/job_schemas.hpp"

#include <array>
#include <cstdint>
#include <initializer_list>
#include <utility>

namespace tesk::pdf {
namespace {

using json::Array;
using json::Object;
using json::Value;

// Caps each list a caller can send: outline edits, page selections, annotations to add or update,
// ids to remove, and the quads, ink paths and replies inside one annotation. A list of exactly
// 10,000 items passes, one more is refused.
inline constexpr uint64_t kMaxListItems = 10'000;
// Counts the points of one ink path, not of the whole annotation. The total size of the options is
// bounded elsewhere, by the maxInputBytes sum in validate_job_input.
inline constexpr uint64_t kMaxPathPoints = 40'000;
inline constexpr uint64_t kMaxAnnotationIdLength = 1'000;

// Small constructors that keep the tables below close to the way they read.

Value of_type(const char* type) { return Object{{"type", type}}; }

// The minimum is inclusive and there is no upper bound. Page numbers and sizes use 1, counts that
// may be nothing use 0.
Value integer_min(uint64_t minimum) { return Object{{"type", "integer"}, {"minimum", minimum}}; }

Value string_min(uint64_t min_length) { return Object{{"type", "string"}, {"minLength", min_length}}; }

Value names_array(const std::vector<std::string>& names) {
  Array out;
  for (const std::string& n : names) out.push_back(Value(n));
  return out;
}

Value string_enum(const std::vector<std::string>& options) {
  return Object{{"type", "string"}, {"enum", names_array(options)}};
}

Value array_of(Value items) { return Object{{"type", "array"}, {"items", std::move(items)}}; }

Value capped_array(uint64_t max_items, Value items) {
  return Object{{"type", "array"}, {"maxItems", max_items}, {"items", std::move(items)}};
}

Value bounded_array(uint64_t min_items, uint64_t max_items, Value items) {
  return Object{{"type", "array"}, {"minItems", min_items}, {"maxItems", max_items}, {"items", std::move(items)}};
}

// Refuses every key that `properties` does not name, so a new option must be added there before a
// caller can send it. A name in `required` must also stand in `properties`: otherwise an object
// with the key is refused as unknown and one without it as incomplete.
Value closed_object(const std::vector<std::string>& required, Object properties) {
  return Object{{"type", "object"},
                {"required", names_array(required)},
                {"properties", std::move(properties)},
                {"additionalProperties", false}};
}

// Both ends are allowed: 0 and 1 pass, 1.01 does not.
Value unit_interval() { return Object{{"type", "number"}, {"minimum", 0}, {"maximum", 1}}; }

// Zero itself is refused, unlike in unit_interval: a width of 0 fails while 0.1 passes.
Value positive_number() { return Object{{"type", "number"}, {"exclusiveMinimum", 0}}; }

// Required names of a record whose properties are all required, in their order.
std::vector<std::string> keys_of(const Object& properties) {
  std::vector<std::string> out;
  out.reserve(properties.size());
  for (const auto& entry : properties) out.push_back(entry.first);
  return out;
}

// One annotation shape: its kind names, its own properties and its own required names.
struct ShapeRow {
  // Several kinds may share one row, and so one branch of the annotation schema. No kind may stand
  // in two rows: the branches are joined by oneOf, which demands exactly one match, so an
  // annotation that fits both would be refused.
  std::vector<std::string> kinds;
  Object properties;
  std::vector<std::string> required;
};

// Holds what differs between the annotation kinds. The fields they share, such as "id" and
// "colour", are added to each row by annotation_kind_schema and need no mention here.
std::vector<ShapeRow> annotation_shapes() {
  std::vector<ShapeRow> rows;
  // Each quad is its own list of exactly 8 numbers. Two quads are sent as two lists of 8; one flat
  // list of 16 numbers is refused, because its items are not arrays.
  rows.push_back({{"highlight", "underline", "strikeout"},
                  Object{{"quads", bounded_array(1, kMaxListItems, bounded_array(8, 8, of_type("number")))},
                         {"quotedText", of_type("string")},
                         {"opacity", unit_interval()}},
                  {"quads", "quotedText", "opacity"}});
  // A path needs at least two points, so a single dot is refused. "opacity" may be left out here,
  // though the text markup kinds require it. The gate only reads the annotation and does not write
  // the default into it, so code that takes the options must cope with a missing value.
  rows.push_back({{"ink"},
                  Object{{"paths", bounded_array(1, kMaxListItems, bounded_array(2, kMaxPathPoints, point_schema()))},
                         {"width", positive_number()},
                         {"opacity", Object{{"type", "number"}, {"minimum", 0}, {"maximum", 1}, {"default", 1}}}},
                  {"paths", "width"}});
  rows.push_back({{"comment"}, Object{{"at", point_schema()}}, {"at"}});
  rows.push_back({{"freeText"},
                  Object{{"box", rect_schema()}, {"text", of_type("string")}, {"fontSize", positive_number()}},
                  {"box", "text", "fontSize"}});
  // "mark" is both the kind's name and a property that picks the sign to draw. "text" stays
  // optional whichever sign is picked, since the schema does not tie the two together.
  rows.push_back({{"mark"},
                  Object{{"mark", string_enum({"text", "cross", "check", "dot", "box", "line"})},
                         {"box", rect_schema()},
                         {"text", of_type("string")}},
                  {"mark", "box"}});
  rows.push_back({{"signature"},
                  Object{{"box", rect_schema()},
                         {"image", binary_schema()},
                         {"imageType", Object{{"type", "string"}, {"const", "png"}}}},
                  {"box", "image", "imageType"}});
  return rows;
}

// All listed properties are required, but the record is not closed, so further keys pass. A
// property added here becomes required at once, and a result without it then fails the output
// gate.
Value image_record_schema() {
  Object properties{
      {"index", integer_min(1)},
      {"id", of_type("string")},
      {"resourceKey", of_type("string")},
      {"name", of_type("string")},
      {"page", integer_min(1)},
      {"pages", array_of(integer_min(1))},
      {"bbox", rect_schema()},
      {"displayBbox", rect_schema()},
      {"matrix", bounded_array(6, 6, of_type("number"))},
      {"occurrences", of_type("array")},
      {"width", integer_min(1)},
      {"height", integer_min(1)},
      {"colorSpace", of_type("string")},
      {"bitsPerComponent", integer_min(1)},
      {"filter", of_type("string")},
      {"hasAlpha", of_type("boolean")},
      {"masked", of_type("boolean")},
      {"inline", of_type("boolean")},
      {"passthrough", of_type("boolean")},
      {"format", string_enum({"jpeg", "png"})},
      {"mimeType", string_enum({"image/jpeg", "image/png"})},
      {"fileName", of_type("string")},
      {"byteLength", integer_min(1)},
      {"bytes", binary_schema()},
  };
  // The names are copied out before the properties are moved into the schema, as a moved-from
  // object can no longer be relied on to hold them.
  Value required = names_array(keys_of(properties));
  return Object{{"type", "object"}, {"required", std::move(required)}, {"properties", std::move(properties)}};
}

// An array of strings, each at least one character: ids to remove.
Value id_list() { return capped_array(kMaxListItems, string_min(1)); }

OperationSchema read_outline() {
  return {input_object_schema({}, {}),
          output_object_schema("readOutline", Object{{"outline", of_type("array")}}, {"outline"})};
}

// The three lists are all optional, so a request with none of them passes the gate. "parentId" may
// be absent but not empty.
OperationSchema edit_outline() {
  Object input{
      {"add", capped_array(kMaxListItems, closed_object({"title", "pageNumber"},
                                                        Object{{"title", string_min(1)},
                                                               {"pageNumber", integer_min(1)},
                                                               {"parentId", string_min(1)}}))},
      {"remove", id_list()},
      {"rename", capped_array(kMaxListItems,
                              closed_object({"id", "title"}, Object{{"id", string_min(1)}, {"title", string_min(1)}}))},
  };
  // "bytes" is required although the written document travels beside the result:
  // validate_job_output puts an empty placeholder under that key when it is handed a document.
  // Without a document, a result lacking the key is refused.
  Object output{{"bytes", binary_schema()},
                {"changed", of_type("array")},
                {"dropped", of_type("array")},
                {"outline", of_type("array")}};
  return {input_object_schema(input, {}),
          output_object_schema("editOutline", output, {"bytes", "changed", "dropped", "outline"})};
}

OperationSchema extract_images() {
  // Three of these names and "maxOccurrences" are also accepted inside "limits". The schema allows
  // both places at once and does not say which one wins.
  Object input{{"pages", page_list_schema()},
               {"maxImages", integer_min(1)},
               {"maxImagePixels", integer_min(1)},
               {"maxDecodedPixels", integer_min(1)},
               {"maxOccurrences", integer_min(1)}};
  Object output{{"pageCount", integer_min(1)},
                {"selectedPages", array_of(integer_min(1))},
                {"imageCount", integer_min(0)},
                {"totalOccurrences", integer_min(0)},
                {"deduplicatedCount", integer_min(0)},
                {"totalDecodedPixels", integer_min(0)},
                {"totalOutputBytes", integer_min(0)},
                {"limits", of_type("object")},
                {"images", array_of(image_record_schema())}};
  // "limits" is left out of the required names, so a result may omit it, but when present it must
  // be an object.
  return {input_object_schema(input, {}),
          output_object_schema("extractImages", output,
                               {"pageCount", "selectedPages", "imageCount", "totalOccurrences", "deduplicatedCount",
                                "totalDecodedPixels", "totalOutputBytes", "images"})};
}

// "pageNumbers" is the one own option in the catalogue that must be given. Repeats pass, so [2, 2]
// is valid here, and a number beyond the last page passes too, since the schema does not know the
// document's page count.
OperationSchema duplicate_pages() {
  Object output{{"bytes", binary_schema()},
                {"pageCount", of_type("integer")},
                {"changed", of_type("array")},
                {"dropped", of_type("array")}};
  return {input_object_schema(Object{{"pageNumbers", page_list_schema()}}, {"pageNumbers"}),
          output_object_schema("duplicatePages", output, {"bytes", "pageCount", "changed", "dropped"})};
}

OperationSchema repair_document() {
  Object output{{"bytes", binary_schema()},
                {"fileName", of_type("string")},
                {"mimeType", of_type("string")},
                {"pageCount", integer_min(1)},
                {"changed", array_of(of_type("string"))},
                {"dropped", array_of(of_type("string"))},
                {"report", of_type("object")},
                {"repaired", of_type("array")},
                {"lost", of_type("array")},
                {"recovered", of_type("object")},
                {"retained", of_type("object")},
                {"knownLosses", of_type("array")},
                {"unknowns", of_type("array")},
                {"verification", of_type("object")}};
  // Properties missing from this list, such as "recovered" or "knownLosses", may be absent from
  // the result, but their type is still checked when they appear.
  return {input_object_schema({}, {}),
          output_object_schema("repairDocument", output,
                               {"bytes", "pageCount", "changed", "dropped", "report", "repaired", "lost",
                                "verification"})};
}

OperationSchema compress_images() {
  // The three numbers are checked for type alone, with no range, so the gate gives the job no
  // guarantee about their size or sign.
  Object input{{"preset", string_enum({"balanced", "strong", "custom"})},
               {"quality", of_type("number")},
               {"maxDimension", of_type("number")},
               {"targetDpi", of_type("number")},
               {"subsampling", string_enum({"4:2:0", "4:4:4"})}};
  // Savings cannot be negative. With an "originalSize" of 1000 and a "compressedSize" of 1200, a
  // "savedBytes" of -200 would fail the output gate. "changed" is a boolean here, where the other
  // document-writing kinds use an array; the list of changes is in "changedItems".
  Object output{{"bytes", binary_schema()},
                {"pageCount", integer_min(1)},
                {"originalSize", integer_min(1)},
                {"compressedSize", integer_min(1)},
                {"savedBytes", integer_min(0)},
                {"savedPercent", Object{{"type", "number"}, {"minimum", 0}}},
                {"changed", of_type("boolean")},
                {"changedItems", array_of(of_type("string"))},
                {"dropped", array_of(of_type("string"))},
                {"preset", string_enum({"balanced", "strong", "custom"})},
                {"settings", of_type("object")},
                {"imageReport", of_type("object")}};
  return {input_object_schema(input, {}),
          output_object_schema("compressImages", output,
                               {"bytes", "pageCount", "originalSize", "compressedSize", "savedBytes", "savedPercent",
                                "changed", "changedItems", "dropped", "preset", "settings", "imageReport"})};
}

// Uses the same annotation schema as the input of writeAnnotations, so an annotation that passed
// this output gate also has a valid shape for "add" or "update" there.
OperationSchema read_annotations() {
  return {input_object_schema(Object{{"pages", page_list_schema()}}, {}),
          output_object_schema("readAnnotations", Object{{"annotations", array_of(annotation_schema())}},
                               {"annotations"})};
}

OperationSchema write_annotations() {
  // An entry in "update" is a complete annotation, not a patch: it must carry all the required
  // fields of its kind, even those that stay the same.
  Object input{{"add", capped_array(kMaxListItems, annotation_schema())},
               {"update", capped_array(kMaxListItems, annotation_schema())},
               {"remove", id_list()}};
  Object output{{"bytes", binary_schema()}, {"changed", of_type("array")}, {"dropped", of_type("array")}};
  return {input_object_schema(input, {}),
          output_object_schema("writeAnnotations", output, {"bytes", "changed", "dropped"})};
}

OperationSchema detect_form_fields() {
  return {input_object_schema(Object{{"pages", page_list_schema()}}, {}),
          output_object_schema("detectFormFields", Object{{"fields", of_type("array")}}, {"fields"})};
}

// A kind's schemas are built on its first use (thread-safe) and never changed afterwards; a
// job builds only its own kind's, not the whole catalogue's.
template <OperationSchema (*Build)()>
const OperationSchema* built_once() {
  // The builder is a template argument so that each one gets its own static. Passed as an ordinary
  // argument, all builders would share one static, and the first kind used would fix the schema
  // for the rest.
  static const OperationSchema schema = Build();
  return &schema;
}

// Holds a function instead of a schema, which lets the table be constexpr and leaves a schema
// unbuilt until its kind is looked up.
struct CatalogueEntry {
  std::string_view kind;
  const OperationSchema* (*schema)();
};

// A kind's name stands here and again in its builder's output_object_schema call, and the two must
// match. The builder's copy becomes the only value accepted for "job", so a mismatch would make
// each result of that kind fail the output gate.
constexpr CatalogueEntry kCatalogue[] = {
    {"readOutline", built_once<read_outline>},
    {"editOutline", built_once<edit_outline>},
    {"extractImages", built_once<extract_images>},
    {"duplicatePages", built_once<duplicate_pages>},
    {"repairDocument", built_once<repair_document>},
    {"compressImages", built_once<compress_images>},
    {"readAnnotations", built_once<read_annotations>},
    {"writeAnnotations", built_once<write_annotations>},
    {"detectFormFields", built_once<detect_form_fields>},
};

// The options each kind without a contract reads, as its job takes them. A job that comes to
// read another key names it here, so that the command line can point out the ones it ignores.
constexpr std::string_view kSearchOptions[] = {"query",   "maxMatches", "cursor",   "pages",          "startPage",
                                               "endPage", "password",   "limits",   "currentPassword"};
constexpr std::string_view kExtractTextOptions[] = {"includeWords", "cursor",   "chunkSize", "maxChars",
                                                    "pages",        "startPage", "endPage",  "password",
                                                    "limits",       "currentPassword"};
constexpr std::string_view kInspectOptions[] = {"password", "limits"};
constexpr std::string_view kReadFormOptions[] = {"password", "limits", "currentPassword"};
constexpr std::string_view kFillFormOptions[] = {"values", "createFields", "flatten", "assets",
                                                 "password", "limits", "currentPassword"};
constexpr std::string_view kOrganiseOptions[] = {"plan",     "pages",  "action", "pageNumbers", "order",
                                                 "rotation", "rotate", "angle",  "password",    "limits"};
constexpr std::string_view kCompressOptions[] = {"password", "limits"};
constexpr std::string_view kProtectOptions[] = {"currentPassword", "password",    "openPassword", "userPassword",
                                                "ownerPassword",   "permissions", "limits"};
constexpr std::string_view kUnprotectOptions[] = {"password", "currentPassword", "limits"};

struct UncheckedKind {
  std::string_view kind;
  // Points into the constexpr arrays above, which live as long as the program, so the span can be
  // handed to callers without a copy.
  std::span<const std::string_view> options;
};

// Keep these kinds apart from kCatalogue. A kind that gains a contract leaves this table, since
// its input schema then decides which keys are allowed.
constexpr UncheckedKind kUncheckedKinds[] = {
    {"search", kSearchOptions},       {"extractText", kExtractTextOptions}, {"inspect", kInspectOptions},
    {"readForm", kReadFormOptions},   {"fillForm", kFillFormOptions},       {"organisePages", kOrganiseOptions},
    {"compress", kCompressOptions},   {"protect", kProtectOptions},         {"unprotect", kUnprotectOptions},
};

}  // namespace

std::span<const std::string_view> unchecked_option_names(std::string_view kind) {
  for (const UncheckedKind& entry : kUncheckedKinds) {
    if (entry.kind == kind) return entry.options;
  }
  // An empty answer does not tell a kind with a contract from an unknown one;
  // find_operation_schema does. Each kind in the table has at least two names, so empty never
  // means a known kind without options.
  return {};
}

// "x-binary" is not a standard JSON Schema keyword, and there is no "type" here. A general
// validator would therefore accept any value, so the check rests on the project's own
// validate_schema.
json::Value binary_schema() {
  return Object{{"description", "Binary data (Uint8Array or ArrayBuffer)."}, {"x-binary", true}};
}

// [] and [0] are refused, [3, 3] passes. Where the list is optional, making no selection means
// leaving the key out.
json::Value page_list_schema() { return bounded_array(1, kMaxListItems, integer_min(1)); }

json::Value point_schema() { return bounded_array(2, 2, of_type("number")); }

// Checks only that there are four numbers. Their order and sign are not looked at, so code that
// needs an ordered box must see to that itself.
json::Value rect_schema() { return bounded_array(4, 4, of_type("number")); }

json::Value limits_schema() {
  Object properties;
  // Each limit is optional but at least 1, so 0 cannot be sent to mean "no limit". The object is
  // closed: a new limit must be named here or the kinds with a contract refuse it.
  for (const char* name : {"maxInputBytes", "maxPages", "maxOutputBytes", "maxOutputChars", "maxRenderPixels",
                           "timeoutMs", "maxImages", "maxImagePixels", "maxDecodedPixels", "maxOccurrences"}) {
    properties.set(name, integer_min(1));
  }
  return Object{{"type", "object"}, {"additionalProperties", false}, {"properties", std::move(properties)}};
}

// "bytes" is required because validate_job_input always puts a placeholder under it, and that gate
// removes "bytesPath" and "assets" beforehand, so they need no entry. "currentPassword" is not
// part of the envelope and no kind adds it, so kinds with a contract refuse it.
json::Value input_object_schema(const json::Object& own_properties, const std::vector<std::string>& own_required) {
  Object properties{{"bytes", binary_schema()}, {"password", of_type("string")}};
  for (const auto& [key, value] : own_properties) properties.set(key, value);
  // Set after the own properties, so the shared limits hold even if a kind were to bring a
  // "limits" of its own.
  properties.set("limits", limits_schema());
  std::vector<std::string> required{"bytes"};
  required.insert(required.end(), own_required.begin(), own_required.end());
  return closed_object(required, std::move(properties));
}

// Unlike the input, the result is left open, so a job may add keys without failing the gate. "ok"
// must be true: a failure is returned as an EngineError and does not pass through this schema as a
// result.
json::Value output_object_schema(std::string_view kind, const json::Object& own_properties,
                                 const std::vector<std::string>& own_required) {
  Object properties{{"ok", Object{{"const", true}}}, {"job", Object{{"const", kind}}}};
  for (const auto& [key, value] : own_properties) properties.set(key, value);
  std::vector<std::string> required{"ok", "job"};
  required.insert(required.end(), own_required.begin(), own_required.end());
  return Object{{"type", "object"}, {"required", names_array(required)}, {"properties", std::move(properties)}};
}

json::Value annotation_kind_schema(const std::vector<std::string>& kinds, const json::Object& own_properties,
                                   const std::vector<std::string>& own_required) {
  // Replies are closed records with one level only: a reply cannot hold replies. The length cap on
  // ids applies to the annotation's own id, not to a reply's.
  Object reply{{"type", "object"},
               {"required", names_array({"id", "text"})},
               {"properties", Object{{"id", string_min(1)},
                                     {"text", of_type("string")},
                                     {"author", of_type("string")},
                                     {"createdAt", of_type("string")}}},
               {"additionalProperties", false}};
  // "colour" takes a hash and exactly six hex digits: "#1a2B3c" passes, "#fff" and "red" do not.
  // The dates are checked only as text, so their format is not assured.
  Object properties{
      {"id", Object{{"type", "string"}, {"minLength", 1}, {"maxLength", kMaxAnnotationIdLength}}},
      {"pageNumber", integer_min(1)},
      {"colour", Object{{"type", "string"}, {"pattern", "^#[0-9a-fA-F]{6}$"}}},
      {"author", of_type("string")},
      {"createdAt", of_type("string")},
      {"modifiedAt", of_type("string")},
      {"note", of_type("string")},
      {"status", string_enum({"open", "resolved"})},
      {"replies", capped_array(kMaxListItems, std::move(reply))},
      {"kind", string_enum(kinds)},
  };
  // Runs after the shared properties are set, so a shape must not reuse one of their names, such
  // as "note" or "kind", or its own definition takes the place of the shared one.
  for (const auto& [key, value] : own_properties) properties.set(key, value);
  std::vector<std::string> required{"id", "pageNumber", "colour", "kind"};
  required.insert(required.end(), own_required.begin(), own_required.end());
  return closed_object(required, std::move(properties));
}

json::Value annotation_schema() {
  Array shapes;
  // Gives six branches for eight kind names. An "ink" annotation fails the other five on "kind"
  // alone and is then judged by the ink branch.
  for (ShapeRow& row : annotation_shapes()) {
    shapes.push_back(annotation_kind_schema(row.kinds, row.properties, row.required));
  }
  return Object{{"oneOf", std::move(shapes)}};
}

// The gates treat null differently: validate_job_input refuses the job as unsupported, while
// validate_job_output has already checked the sizes and lets the result through.
const OperationSchema* find_operation_schema(std::string_view kind) {
  for (const CatalogueEntry& entry : kCatalogue) {
    if (entry.kind == kind) return entry.schema();
  }
  return nullptr;
}

// Copies both schema trees. Code that only reads them can use find_operation_schema, whose pointer
// stays valid and must not be freed.
std::optional<OperationSchema> operation_schema(std::string_view kind) {
  const OperationSchema* found = find_operation_schema(kind);
  if (found == nullptr) return std::nullopt;
  return *found;
}

}  // namespace tesk::pdf
