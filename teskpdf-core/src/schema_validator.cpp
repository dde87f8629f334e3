// Checks a JSON value against a schema written in the small keyword subset that job
// contracts use; reports the first fault with its path, or an over-deep descent.
#include "schema_validator.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <limits>
#include <optional>

namespace tesk::pdf {
namespace {

using json::Array;
using json::Object;
using json::Value;

// The protocol's binary form: an object whose only key is "$bytes", holding an array.
bool is_bytes_value(const Value& v) {
  const Object* o = v.object_if();
  // The size test comes before front(), which needs at least one entry; a second key beside
  // "$bytes" makes the value an ordinary object.
  if (o == nullptr || o->size() != 1) return false;
  const auto& entry = o->entries().front();
  return entry.first == "$bytes" && entry.second.is_array();
}

SchemaOutcome valid_outcome() { return {}; }

// Gives "path: problem", for example "job.pages: must be an array". The path is copied into the
// message, so the text stays right after the PathGuards above have shortened the shared buffer.
SchemaOutcome invalid(const std::string& path, std::string_view problem) {
  SchemaOutcome out;
  out.kind = SchemaOutcome::Kind::Invalid;
  out.message.reserve(path.size() + 2 + problem.size());
  out.message.append(path).append(": ").append(problem);
  return out;
}

SchemaOutcome invalid_named(const std::string& path, std::string_view problem, std::string_view name) {
  SchemaOutcome out;
  out.kind = SchemaOutcome::Kind::Invalid;
  out.message.reserve(path.size() + 3 + problem.size() + name.size());
  out.message.append(path).append(": ").append(problem).append(" ").append(name);
  return out;
}

// A count keyword (minItems, maxItems, minLength, maxLength) counts only as a non-negative
// JSON integer.
std::optional<uint64_t> count_keyword(const Object& schema, std::string_view key) {
  // A keyword in another form, such as -1 or 2.5, acts as if it were absent, so the caller falls
  // back to its default or to no limit.
  const Value* v = schema.find(key);
  if (v == nullptr || !v->is_uint()) return std::nullopt;
  return v->as_uint();
}

// A bound keyword counts when it is a number of any form.
std::optional<double> bound_keyword(const Object& schema, std::string_view key) {
  const Value* v = schema.find(key);
  if (v == nullptr) return std::nullopt;
  return v->number_if();
}

// Calls fn(element) for each element, in order, without unpacking a packed array; stops at
// the first call that returns true and reports whether one did.
template <typename Fn>
bool any_element(const Array& a, Fn&& fn) {
  if (a.is_packed()) {
    for (uint8_t b : *a.packed()) {
      // Each byte is wrapped as an unsigned Value, so fn sees the same type for packed and
      // unpacked arrays.
      if (fn(Value(static_cast<uint64_t>(b)))) return true;
    }
    return false;
  }
  for (const Value& v : a.items()) {
    if (fn(v)) return true;
  }
  return false;
}

// Paths are built in one buffer: each descent appends its part and takes it off again.
class PathGuard {
 public:
  // The old length is taken in the initialiser, before the body appends; the destructor needs it
  // to cut the path back.
  PathGuard(std::string& path, std::string_view key) : path_(path), size_(path.size()) {
    path_.append(".").append(key);
  }
  PathGuard(std::string& path, size_t index) : path_(path), size_(path.size()) {
    // The largest 64-bit index has 20 digits, so 24 characters are enough and the to_chars error
    // code needs no test.
    char digits[24];
    auto res = std::to_chars(digits, digits + sizeof digits, index);
    path_.append("[").append(digits, res.ptr).append("]");
  }
  // A copy would hold the same length and, when destroyed, cut off a part of the path that the
  // first guard still has in use.
  PathGuard(const PathGuard&) = delete;
  PathGuard& operator=(const PathGuard&) = delete;
  ~PathGuard() { path_.resize(size_); }

 private:
  std::string& path_;
  size_t size_;
};

SchemaOutcome check(const Value& instance, const Value& schema, std::string& path, size_t depth);

// Tests the length first, then each element against "items" one level deeper. Without "items" the
// elements may be anything.
SchemaOutcome check_array(const Array& a, const Object& schema, std::string& path, size_t depth) {
  const uint64_t count = a.size();
  const uint64_t min_items = count_keyword(schema, "minItems").value_or(0);
  const auto max_items = count_keyword(schema, "maxItems");
  if (count < min_items || (max_items && count > *max_items)) {
    return invalid(path, "array length out of range");
  }
  const Value* items = schema.find("items");
  if (items == nullptr) return valid_outcome();
  if (a.is_packed()) {
    // Every element is a small integer and the outcome depends only on its value, so each
    // distinct byte is checked once, at its first index; the first fault in index order wins.
    std::array<bool, 256> seen{};
    const auto& bytes = *a.packed();
    for (size_t i = 0; i < bytes.size(); ++i) {
      const uint8_t b = bytes[i];
      // A repeat can be skipped because its first occurrence passed; a fault would have returned
      // at once. For bytes 5, 9, 5 the checks run at indexes 0 and 1 only, so even a huge packed
      // array costs at most 256 checks.
      if (seen[b]) continue;
      seen[b] = true;
      PathGuard guard(path, i);
      SchemaOutcome r = check(Value(static_cast<uint64_t>(b)), *items, path, depth + 1);
      if (!r.valid()) return r;
    }
    return valid_outcome();
  }
  const auto& elements = a.items();
  for (size_t i = 0; i < elements.size(); ++i) {
    PathGuard guard(path, i);
    SchemaOutcome r = check(elements[i], *items, path, depth + 1);
    if (!r.valid()) return r;
  }
  return valid_outcome();
}

SchemaOutcome check_number(const Value& instance, const Object& schema, bool integer,
                           const std::string& path) {
  const std::optional<double> number = instance.number_if();
  // NaN has to be stopped here: every comparison with it is false, so it would slip through the
  // range test below.
  if (!number || !std::isfinite(*number)) return invalid(path, "must be a finite number");
  const double v = *number;
  // Integer is judged by value, not by how the number was written: 2.0 passes, 2.5 fails, and so
  // does a magnitude above kSchemaMaxSafeInteger.
  if (integer && (std::trunc(v) != v || std::fabs(v) > kSchemaMaxSafeInteger)) {
    return invalid(path, "must be a finite number");
  }
  // Missing bounds become infinities, which no finite number can cross, so the test below needs no
  // separate case for them.
  const double minimum = bound_keyword(schema, "minimum").value_or(-std::numeric_limits<double>::infinity());
  const double maximum = bound_keyword(schema, "maximum").value_or(std::numeric_limits<double>::infinity());
  const auto exclusive_minimum = bound_keyword(schema, "exclusiveMinimum");
  // minimum and maximum admit the bound itself, exclusiveMinimum does not: with a bound of 0, the
  // value 0 passes the first kind and fails the second. Both lower bounds apply when both are
  // given.
  if (v < minimum || v > maximum || (exclusive_minimum && v <= *exclusive_minimum)) {
    return invalid(path, "number out of range");
  }
  return valid_outcome();
}

SchemaOutcome check_object(const Value& instance, const Object& schema, std::string& path, size_t depth) {
  const Object* o = instance.object_if();
  // The binary form is stored as an object but is refused here, so it cannot pass as a plain one;
  // a schema accepts it through "x-binary".
  if (o == nullptr || is_bytes_value(instance)) return invalid(path, "must be an object");
  // Required names are tested before any field is checked, so a missing field is reported ahead of
  // a faulty one. Entries that are not strings are passed over.
  if (const Value* required = schema.find("required"); required != nullptr && required->is_array()) {
    const Array& names = required->as_array();
    if (!names.is_packed()) {  // a packed list holds numbers only, none of them names
      for (const Value& name : names.items()) {
        const std::string* s = name.string_if();
        if (s != nullptr && !o->contains(*s)) return invalid_named(path, "missing", *s);
      }
    }
  }
  const Value* properties_value = schema.find("properties");
  const Object* properties = properties_value != nullptr ? properties_value->object_if() : nullptr;
  const Value* additional = schema.find("additionalProperties");
  for (const auto& [key, value] : *o) {
    const Value* property = properties != nullptr ? properties->find(key) : nullptr;
    if (property == nullptr) {
      // For a key outside "properties", no additionalProperties lets it through unchecked, false
      // refuses it, and an object serves as the schema for its value. Other forms, such as true,
      // let it through.
      if (additional == nullptr) continue;
      if (additional->is_bool() && !additional->as_bool()) return invalid_named(path, "unknown field", key);
      if (!additional->is_object()) continue;
      property = additional;
    }
    // The key joins the path only now, so an unknown field is reported against its parent, as
    // "job: unknown field x", while a bad value reads "job.x: ...".
    PathGuard guard(path, key);
    SchemaOutcome r = check(value, *property, path, depth + 1);
    if (!r.valid()) return r;
  }
  return valid_outcome();
}

SchemaOutcome check_string(const Value& instance, const Object& schema, const std::string& path) {
  const std::string* s = instance.string_if();
  if (s == nullptr) return invalid(path, "must be a string");
  const uint64_t length = utf16_length(*s);
  const uint64_t min_length = count_keyword(schema, "minLength").value_or(0);
  // Strings have an upper limit even when the schema names none, unlike arrays.
  const uint64_t max_length = count_keyword(schema, "maxLength").value_or(kSchemaDefaultMaxLength);
  if (length < min_length || length > max_length) return invalid(path, "string length out of range");
  if (const Value* pattern = schema.find("pattern"); pattern != nullptr && pattern->is_string()) {
    if (!matches_schema_pattern(pattern->as_string(), *s)) return invalid(path, "invalid string format");
  }
  return valid_outcome();
}

// Dispatches on the schema and is re-entered by check_array, check_object and oneOf, each adding
// one to depth. The depth test comes first so that recursion ends even where the path does not
// grow, as in oneOf. A schema that is not an object accepts any value.
SchemaOutcome check(const Value& instance, const Value& schema_value, std::string& path, size_t depth) {
  if (depth > kSchemaMaxDepth) {
    SchemaOutcome out;
    out.kind = SchemaOutcome::Kind::NestingLimit;
    out.message = std::string(kSchemaNestingMessage);
    return out;
  }
  const Object* schema = schema_value.object_if();
  if (schema == nullptr) return valid_outcome();

  // x-binary and oneOf each decide alone; no other keyword of the schema is looked at.
  if (schema->contains("x-binary")) {
    return is_bytes_value(instance) ? valid_outcome() : invalid(path, "must be binary data");
  }
  if (const Value* one_of = schema->find("oneOf"); one_of != nullptr && one_of->is_array()) {
    size_t matches = 0;
    std::optional<SchemaOutcome> nesting;
    any_element(one_of->as_array(), [&](const Value& alternative) {
      SchemaOutcome r = check(instance, alternative, path, depth + 1);
      // Too deep a descent is not a mismatch: counting it as one could let another alternative
      // pass, so it ends the loop and is returned as it is.
      if (r.kind == SchemaOutcome::Kind::NestingLimit) {
        nesting = std::move(r);
        return true;
      }
      if (r.valid()) ++matches;
      return false;
    });
    if (nesting) return std::move(*nesting);
    // No match and two matches fail alike; the alternatives' own messages are dropped.
    return matches == 1 ? valid_outcome() : invalid(path, "does not match exactly one permitted shape");
  }
  // A matching const does not settle the outcome: enum and type are still applied.
  if (const Value* c = schema->find("const"); c != nullptr && *c != instance) {
    return invalid(path, "unexpected constant");
  }
  if (const Value* e = schema->find("enum"); e != nullptr && e->is_array()) {
    const bool found = any_element(e->as_array(), [&](const Value& option) { return option == instance; });
    if (!found) return invalid(path, "unexpected value");
  }
  const Value* type = schema->find("type");
  if (type == nullptr || !type->is_string()) return valid_outcome();
  const std::string& name = type->as_string();
  if (name == "array") {
    const Array* a = instance.array_if();
    if (a == nullptr) return invalid(path, "must be an array");
    return check_array(*a, *schema, path, depth);
  }
  if (name == "boolean") {
    return instance.is_bool() ? valid_outcome() : invalid(path, "must be a boolean");
  }
  if (name == "number" || name == "integer") {
    return check_number(instance, *schema, name == "integer", path);
  }
  if (name == "object") return check_object(instance, *schema, path, depth);
  if (name == "string") return check_string(instance, *schema, path);
  // A type name not handled above puts no constraint on the value.
  return valid_outcome();
}

bool is_hex_digit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

}  // namespace

// Works on its own copy of path, which the descent grows and shrinks. depth is the level to start
// from, so a non-zero value leaves fewer levels before the limit.
SchemaOutcome validate_schema(const json::Value& instance, const json::Value& schema, std::string_view path,
                              size_t depth) {
  std::string buffer(path);
  return check(instance, schema, buffer, depth);
}

// Only kSchemaColourPattern is enforced, by hand and without a regex engine; any other pattern
// accepts every text. "#1a2B3c" passes, "#fff" fails on its length.
bool matches_schema_pattern(std::string_view pattern, std::string_view text) {
  if (pattern != kSchemaColourPattern) return true;
  if (text.size() != 7 || text[0] != '#') return false;
  for (size_t i = 1; i < 7; ++i) {
    if (!is_hex_digit(text[i])) return false;
  }
  return true;
}

// Counts lead bytes instead of decoding: "é" (C3 A9) gives 1, and a four-byte emoji gives 1 in
// each of the two sums, so 2.
uint64_t utf16_length(std::string_view utf8) {
  uint64_t units = 0;
  for (char c : utf8) {
    const auto b = static_cast<unsigned char>(c);
    units += (b < 0x80 || b >= 0xC0) ? 1 : 0;  // every byte but a continuation byte
    units += b >= 0xF0 ? 1 : 0;                // four-byte sequences are surrogate pairs
  }
  return units;
}

}  // namespace tesk::pdf
