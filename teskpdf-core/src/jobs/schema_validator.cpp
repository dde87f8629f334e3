// Checks a JSON value against a schema written in the small keyword subset that job
// contracts use; reports the first fault with its path, or an over-deep descent.
#include "jobs/jobopen.hpp"
#include "jobs/schema_validator.hpp"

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

// Packed arrays longer than this are checked by trying every byte value once; shorter ones
// element by element.
inline constexpr size_t kPackedProbeThreshold = 256;


SchemaOutcome valid_outcome() { return {}; }

// The keywords the validator reads, picked out of a schema object in one pass over its
// entries (keys of an object are unique, so this finds what a lookup per keyword would).
struct Keywords {
  const Value* x_binary = nullptr;
  const Value* one_of = nullptr;
  const Value* constant = nullptr;
  const Value* enumeration = nullptr;
  const Value* type = nullptr;
  const Value* min_items = nullptr;
  const Value* max_items = nullptr;
  const Value* items = nullptr;
  const Value* minimum = nullptr;
  const Value* maximum = nullptr;
  const Value* exclusive_minimum = nullptr;
  const Value* required = nullptr;
  const Value* properties = nullptr;
  const Value* additional_properties = nullptr;
  const Value* min_length = nullptr;
  const Value* max_length = nullptr;
  const Value* pattern = nullptr;
};

// The member that holds a keyword, or null for a key the validator does not read.
const Value* Keywords::*keyword_member(std::string_view key) {
  switch (key.size()) {
    case 4:
      if (key == "type") return &Keywords::type;
      if (key == "enum") return &Keywords::enumeration;
      break;
    case 5:
      if (key == "oneOf") return &Keywords::one_of;
      if (key == "const") return &Keywords::constant;
      if (key == "items") return &Keywords::items;
      break;
    case 7:
      if (key == "minimum") return &Keywords::minimum;
      if (key == "maximum") return &Keywords::maximum;
      if (key == "pattern") return &Keywords::pattern;
      break;
    case 8:
      if (key == "x-binary") return &Keywords::x_binary;
      if (key == "minItems") return &Keywords::min_items;
      if (key == "maxItems") return &Keywords::max_items;
      if (key == "required") return &Keywords::required;
      break;
    case 9:
      if (key == "minLength") return &Keywords::min_length;
      if (key == "maxLength") return &Keywords::max_length;
      break;
    case 10:
      if (key == "properties") return &Keywords::properties;
      break;
    case 16:
      if (key == "exclusiveMinimum") return &Keywords::exclusive_minimum;
      break;
    case 20:
      if (key == "additionalProperties") return &Keywords::additional_properties;
      break;
    default:
      break;
  }
  return nullptr;
}

Keywords read_keywords(const Object& schema) {
  Keywords k;
  for (const auto& [key, value] : schema) {
    if (auto member = keyword_member(key)) k.*member = &value;
  }
  return k;
}

// A count keyword (minItems, maxItems, minLength, maxLength) counts only as a non-negative
// JSON integer.
std::optional<uint64_t> count_keyword(const Value* v) {
  if (v == nullptr || !v->is_uint()) return std::nullopt;
  return v->as_uint();
}

// A bound keyword counts when it is a number of any form.
std::optional<double> bound_keyword(const Value* v) {
  if (v == nullptr) return std::nullopt;
  return v->number_if();
}

// Calls fn(element) for each element, in order, without unpacking a packed array; stops at
// the first call that returns true and reports whether one did.
template <typename Fn>
bool any_element(const Array& a, Fn&& fn) {
  if (a.is_packed()) {
    for (uint8_t b : *a.packed()) {
      if (fn(Value(static_cast<uint64_t>(b)))) return true;
    }
    return false;
  }
  for (const Value& v : a.items()) {
    if (fn(v)) return true;
  }
  return false;
}

// One check: the path of the place being looked at, built in one buffer (each descent
// appends its part and takes it off again), and whether faults need a message at all. Inside
// a oneOf alternative they do not: only the count of matches is used.
class Checker {
 public:
  explicit Checker(std::string_view root) : path_(root) {}

  SchemaOutcome check(const Value& instance, const Value& schema, size_t depth);

 private:
  class Descent {
   public:
    Descent(Checker& c, std::string_view key) : c_(c), size_(c.path_.size()) {
      if (!c_.quiet_) c_.path_.append(".").append(key);
    }
    Descent(Checker& c, size_t index) : c_(c), size_(c.path_.size()) {
      if (c_.quiet_) return;
      char digits[24];
      auto res = std::to_chars(digits, digits + sizeof digits, index);
      c_.path_.append("[").append(digits, res.ptr).append("]");
    }
    Descent(const Descent&) = delete;
    Descent& operator=(const Descent&) = delete;
    ~Descent() { c_.path_.resize(size_); }

   private:
    Checker& c_;
    size_t size_;
  };

  SchemaOutcome invalid(std::string_view problem) const {
    SchemaOutcome out;
    out.kind = SchemaOutcome::Kind::Invalid;
    if (quiet_) return out;
    out.message.reserve(path_.size() + 2 + problem.size());
    out.message.append(path_).append(": ").append(problem);
    return out;
  }

  // "{path}: {problem} {name}"; the name may be empty.
  SchemaOutcome invalid_named(std::string_view problem, std::string_view name) const {
    SchemaOutcome out = invalid(problem);
    if (!quiet_) out.message.append(" ").append(name);
    return out;
  }

  SchemaOutcome check_one_of(const Value& instance, const Array& alternatives, size_t depth);
  SchemaOutcome check_array(const Array& a, const Keywords& k, size_t depth);
  SchemaOutcome check_number(const Value& instance, const Keywords& k, bool integer) const;
  SchemaOutcome check_object(const Value& instance, const Keywords& k, size_t depth);
  SchemaOutcome check_string(const Value& instance, const Keywords& k) const;

  std::string path_;
  bool quiet_ = false;
};

SchemaOutcome Checker::check_one_of(const Value& instance, const Array& alternatives, size_t depth) {
  const bool was_quiet = quiet_;
  quiet_ = true;
  size_t matches = 0;
  std::optional<SchemaOutcome> nesting;
  any_element(alternatives, [&](const Value& alternative) {
    SchemaOutcome r = check(instance, alternative, depth + 1);
    if (r.kind == SchemaOutcome::Kind::NestingLimit) {
      nesting = std::move(r);
      return true;
    }
    if (r.valid()) ++matches;
    return false;
  });
  quiet_ = was_quiet;
  if (nesting) return std::move(*nesting);
  return matches == 1 ? valid_outcome() : invalid("does not match exactly one permitted shape");
}

SchemaOutcome Checker::check_array(const Array& a, const Keywords& k, size_t depth) {
  const uint64_t count = a.size();
  const uint64_t min_items = count_keyword(k.min_items).value_or(0);
  const auto max_items = count_keyword(k.max_items);
  if (count < min_items || (max_items && count > *max_items)) return invalid("array length out of range");
  const Value* items = k.items;
  if (items == nullptr) return valid_outcome();
  if (a.is_packed()) {
    // Every element is a small integer, and its outcome depends only on its value.
    const auto& bytes = *a.packed();
    if (bytes.size() > kPackedProbeThreshold) {
      // Long arrays (document bytes): decide each of the 256 values once, then look for the
      // first element holding a failing value only if there is one.
      std::array<bool, 256> fails{};
      bool any_fails = false;
      const bool was_quiet = quiet_;
      quiet_ = true;
      for (size_t b = 0; b < fails.size(); ++b) {
        fails[b] = !check(Value(static_cast<uint64_t>(b)), *items, depth + 1).valid();
        any_fails = any_fails || fails[b];
      }
      quiet_ = was_quiet;
      if (!any_fails) return valid_outcome();
      for (size_t i = 0; i < bytes.size(); ++i) {
        if (!fails[bytes[i]]) continue;
        Descent d(*this, i);
        return check(Value(static_cast<uint64_t>(bytes[i])), *items, depth + 1);
      }
      return valid_outcome();
    }
    for (size_t i = 0; i < bytes.size(); ++i) {
      Descent d(*this, i);
      SchemaOutcome r = check(Value(static_cast<uint64_t>(bytes[i])), *items, depth + 1);
      if (!r.valid()) return r;
    }
    return valid_outcome();
  }
  const auto& elements = a.items();
  for (size_t i = 0; i < elements.size(); ++i) {
    Descent d(*this, i);
    SchemaOutcome r = check(elements[i], *items, depth + 1);
    if (!r.valid()) return r;
  }
  return valid_outcome();
}

SchemaOutcome Checker::check_number(const Value& instance, const Keywords& k, bool integer) const {
  const std::optional<double> number = instance.number_if();
  if (!number || !std::isfinite(*number)) return invalid("must be a finite number");
  const double v = *number;
  if (integer && (std::trunc(v) != v || std::fabs(v) > kSchemaMaxSafeInteger)) {
    return invalid("must be a finite number");
  }
  const double minimum = bound_keyword(k.minimum).value_or(-std::numeric_limits<double>::infinity());
  const double maximum = bound_keyword(k.maximum).value_or(std::numeric_limits<double>::infinity());
  const auto exclusive_minimum = bound_keyword(k.exclusive_minimum);
  if (v < minimum || v > maximum || (exclusive_minimum && v <= *exclusive_minimum)) {
    return invalid("number out of range");
  }
  return valid_outcome();
}

SchemaOutcome Checker::check_object(const Value& instance, const Keywords& k, size_t depth) {
  const Object* o = instance.object_if();
  if (o == nullptr || is_bytes_object(instance)) return invalid("must be an object");
  if (const Value* required = k.required; required != nullptr && required->is_array()) {
    const Array& names = required->as_array();
    if (!names.is_packed()) {  // a packed list holds numbers only, none of them names
      for (const Value& name : names.items()) {
        const std::string* s = name.string_if();
        if (s != nullptr && !o->contains(*s)) return invalid_named("missing", *s);
      }
    }
  }
  const Object* properties = k.properties != nullptr ? k.properties->object_if() : nullptr;
  const Value* additional = k.additional_properties;
  for (const auto& [key, value] : *o) {
    const Value* property = properties != nullptr ? properties->find(key) : nullptr;
    if (property == nullptr) {
      if (additional == nullptr) continue;
      if (additional->is_bool() && !additional->as_bool()) return invalid_named("unknown field", key);
      if (!additional->is_object()) continue;
      property = additional;
    }
    Descent d(*this, key);
    SchemaOutcome r = check(value, *property, depth + 1);
    if (!r.valid()) return r;
  }
  return valid_outcome();
}

SchemaOutcome Checker::check_string(const Value& instance, const Keywords& k) const {
  const std::string* s = instance.string_if();
  if (s == nullptr) return invalid("must be a string");
  const uint64_t length = utf16_length(*s);
  const uint64_t min_length = count_keyword(k.min_length).value_or(0);
  const uint64_t max_length = count_keyword(k.max_length).value_or(kSchemaDefaultMaxLength);
  if (length < min_length || length > max_length) return invalid("string length out of range");
  if (const Value* pattern = k.pattern; pattern != nullptr && pattern->is_string()) {
    if (!matches_schema_pattern(pattern->as_string(), *s)) return invalid("invalid string format");
  }
  return valid_outcome();
}

SchemaOutcome Checker::check(const Value& instance, const Value& schema_value, size_t depth) {
  if (depth > kSchemaMaxDepth) {
    SchemaOutcome out;
    out.kind = SchemaOutcome::Kind::NestingLimit;
    out.message = std::string(kSchemaNestingMessage);
    return out;
  }
  const Object* schema = schema_value.object_if();
  if (schema == nullptr) return valid_outcome();
  const Keywords k = read_keywords(*schema);

  // x-binary and oneOf each decide alone; no other keyword of the schema is looked at.
  if (k.x_binary != nullptr) return is_bytes_object(instance) ? valid_outcome() : invalid("must be binary data");
  if (k.one_of != nullptr && k.one_of->is_array()) return check_one_of(instance, k.one_of->as_array(), depth);
  if (k.constant != nullptr && *k.constant != instance) return invalid("unexpected constant");
  if (k.enumeration != nullptr && k.enumeration->is_array()) {
    const bool found =
        any_element(k.enumeration->as_array(), [&](const Value& option) { return option == instance; });
    if (!found) return invalid("unexpected value");
  }
  if (k.type == nullptr || !k.type->is_string()) return valid_outcome();
  const std::string& name = k.type->as_string();
  if (name == "array") {
    const Array* a = instance.array_if();
    if (a == nullptr) return invalid("must be an array");
    return check_array(*a, k, depth);
  }
  if (name == "boolean") return instance.is_bool() ? valid_outcome() : invalid("must be a boolean");
  if (name == "number" || name == "integer") return check_number(instance, k, name == "integer");
  if (name == "object") return check_object(instance, k, depth);
  if (name == "string") return check_string(instance, k);
  return valid_outcome();
}

bool is_hex_digit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

}  // namespace

SchemaOutcome validate_schema(const json::Value& instance, const json::Value& schema, std::string_view path,
                              size_t depth) {
  return Checker(path).check(instance, schema, depth);
}

bool matches_schema_pattern(std::string_view pattern, std::string_view text) {
  if (pattern != kSchemaColourPattern) return true;
  if (text.size() != 7 || text[0] != '#') return false;
  for (size_t i = 1; i < 7; ++i) {
    if (!is_hex_digit(text[i])) return false;
  }
  return true;
}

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
