// The two gates of the schema-checked jobs (options in, result out), the data size of a JSON
// value, and the constructors of job errors with free-form details.
#include "jobs/jobopen.hpp"
#include "jobs/job_validation.hpp"

#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "jobs/job_schemas.hpp"

namespace tesk::pdf {
namespace {

using json::Object;
using json::Value;

inline constexpr uint64_t kNumberSize = kMeasuredNumberBytes;

uint64_t saturating_add(uint64_t a, uint64_t b) {
  return b > std::numeric_limits<uint64_t>::max() - a ? std::numeric_limits<uint64_t>::max() : a + b;
}

uint64_t saturating_mul(uint64_t a, uint64_t b) {
  if (a != 0 && b > std::numeric_limits<uint64_t>::max() / a) return std::numeric_limits<uint64_t>::max();
  return a * b;
}


Value empty_bytes_object() { return Object{{"$bytes", json::Array{}}}; }

// Step 1 of the input gate: a "password" other than null and "" counts as given (whatever its
// kind); otherwise a "currentPassword" other than null does.
bool password_flag(const Value& options) {
  const Object* o = options.object_if();
  if (o == nullptr) return false;
  if (const Value* p = o->find("password"); p != nullptr && !p->is_null()) {
    const std::string* s = p->string_if();
    if (s == nullptr || !s->empty()) return true;
  }
  const Value* current = o->find("currentPassword");
  return current != nullptr && !current->is_null();
}

// A copy of an object in which the values under the `skipped` keys are left out (null in
// their place, key order kept), so that large values about to be replaced or dropped are
// never copied.
Object copy_without_values(const Object& source, std::initializer_list<std::string_view> skipped) {
  Object copy;
  for (const auto& [key, value] : source) {
    bool skip = false;
    for (std::string_view s : skipped) skip = skip || key == s;
    copy.set(key, skip ? Value() : value);
  }
  return copy;
}

}  // namespace

JsonSize measure_json(const json::Value& value) {
  JsonSize size;
  // Explicit stack of containers being walked, with the index of the next child.
  struct Frame {
    const Value* container;
    size_t next;
  };
  std::vector<Frame> stack;
  auto visit = [&](const Value& v) {
    switch (v.kind()) {
      case json::Kind::Null:
        break;
      case json::Kind::Bool:
        size.bytes = saturating_add(size.bytes, 1);
        break;
      case json::Kind::UInt:
      case json::Kind::NegInt:
      case json::Kind::Float:
        size.bytes = saturating_add(size.bytes, kNumberSize);
        break;
      case json::Kind::String:
        size.bytes = saturating_add(size.bytes, v.as_string().size());
        size.characters = saturating_add(size.characters, utf16_length(v.as_string()));
        break;
      case json::Kind::Array: {
        const json::Array& a = v.as_array();
        if (a.is_packed()) {  // all numbers: no need to look at them
          size.bytes = saturating_add(size.bytes, saturating_mul(a.size(), kNumberSize));
        } else if (!a.empty()) {
          stack.push_back({&v, 0});
        }
        break;
      }
      case json::Kind::Object:
        if (is_bytes_object(v)) {
          size.bytes = saturating_add(size.bytes, v.as_object().entries().front().second.as_array().size());
        } else if (!v.as_object().empty()) {
          stack.push_back({&v, 0});
        }
        break;
    }
  };
  visit(value);
  while (!stack.empty()) {
    Frame& top = stack.back();
    const Value* child = nullptr;
    if (const json::Array* a = top.container->array_if()) {
      const auto& items = a->items();  // never packed here
      if (top.next < items.size()) child = &items[top.next];
    } else {
      const auto& entries = top.container->as_object().entries();
      if (top.next < entries.size()) child = &entries[top.next].second;
    }
    if (child == nullptr) {
      stack.pop_back();
      continue;
    }
    ++top.next;
    visit(*child);  // may push, which invalidates `top`
  }
  return size;
}

EngineError validation_error(std::string_view kind, const SchemaOutcome& outcome, bool password_provided) {
  const ErrorCode code =
      outcome.kind == SchemaOutcome::Kind::NestingLimit ? ErrorCode::LIMIT_EXCEEDED : ErrorCode::UNSUPPORTED;
  return job_error_with_password_flag(code, kind, outcome.message, password_provided);
}

EngineError job_error_with_details(ErrorCode code, std::string_view kind, std::string_view message,
                                   const json::Value& details, bool retryable) {
  Object all{{"job", kind}};
  if (const Object* given = details.object_if()) {
    for (const auto& [key, value] : *given) all.set(key, value);
  }
  return engine_error(code, std::string(message), retryable, std::move(all));
}

tl::expected<JobInputCheck, EngineError> validate_job_input(std::string_view kind, uint64_t input_length,
                                                            const json::Value& options, uint64_t max_input_bytes) {
  JobInputCheck check;
  check.password_provided = password_flag(options);

  const OperationSchema* schema = find_operation_schema(kind);
  if (schema == nullptr) {
    std::string message = "Unsupported job \"";
    message.append(kind).append("\".");
    return tl::make_unexpected(job_error_owned(ErrorCode::UNSUPPORTED, kind, std::move(message)));
  }

  // The page's own "bytes", "bytesPath" and "assets" are never checked: the first is replaced
  // by an empty bytes object, the others are removed (each removal moves the last key into
  // the freed place, which decides the order of what remains).
  Object copy;
  if (const Object* o = options.object_if()) {
    copy = copy_without_values(*o, {"bytes", "bytesPath", "assets"});
    copy.remove("bytesPath");
    copy.remove("assets");
  }
  copy.set("bytes", empty_bytes_object());
  const Value checked(std::move(copy));

  SchemaOutcome outcome = validate_schema(checked, schema->input_schema, "input", 0);
  if (!outcome.valid()) return tl::make_unexpected(validation_error(kind, outcome, check.password_provided));

  if (input_length == 0) {
    return tl::make_unexpected(job_error_with_details(ErrorCode::DAMAGED, kind, "The PDF file is empty (0 bytes).",
                                                      Object{{"byteLength", 0}}, false));
  }
  if (input_length > max_input_bytes) {
    return tl::make_unexpected(limit_exceeded_error(kind, "maxInputBytes", max_input_bytes, input_length));
  }
  if (saturating_add(input_length, measure_json(checked).bytes) > max_input_bytes) {
    return tl::make_unexpected(job_error_with_details(ErrorCode::LIMIT_EXCEEDED, kind,
                                                      "Job input exceeds maxInputBytes.",
                                                      Object{{"limit", "maxInputBytes"}}, false));
  }

  if (const Object* o = options.object_if()) {
    if (const Value* p = o->find("password"); p != nullptr && p->is_string()) check.password_option = p->as_string();
  }
  return check;
}

tl::expected<void, EngineError> validate_job_output(std::string_view kind, const json::Value& result,
                                                    std::optional<std::span<const uint8_t>> output_document,
                                                    uint64_t max_output_bytes, uint64_t max_output_chars,
                                                    bool password_provided) {
  JsonSize size = measure_json(result);
  if (output_document) size.bytes = saturating_add(size.bytes, output_document->size());
  if (size.bytes > max_output_bytes || size.characters > max_output_chars) {
    const char* limit = size.bytes > max_output_bytes ? "maxOutputBytes" : "maxOutputChars";
    return tl::make_unexpected(job_error_with_details(ErrorCode::LIMIT_EXCEEDED, kind,
                                                      "Job output exceeds its data limit.",
                                                      Object{{"limit", limit}}, false));
  }

  const OperationSchema* schema = find_operation_schema(kind);
  if (schema == nullptr) return {};

  // The document travels beside the result; the checked copy carries a placeholder for it.
  SchemaOutcome outcome;
  const Object* o = result.object_if();
  if (o != nullptr && output_document) {
    Object copy = copy_without_values(*o, {"bytes"});
    copy.set("bytes", empty_bytes_object());
    outcome = validate_schema(Value(std::move(copy)), schema->output_schema, "output", 0);
  } else {
    // The check only reads its instance, so without a placeholder to add no copy is needed.
    outcome = validate_schema(result, schema->output_schema, "output", 0);
  }
  if (!outcome.valid()) return tl::make_unexpected(validation_error(kind, outcome, password_provided));
  return {};
}

tl::expected<JobOutcome, EngineError> document_job_outcome(std::string_view kind, json::Object result,
                                                           Bytes document, const JobLimits& limits,
                                                           bool password_provided) {
  JobOutcome outcome{std::nullopt, json::Value(std::move(result))};
  if (auto valid = validate_job_output(kind, outcome.result, std::span<const uint8_t>(document),
                                       limits.max_output_bytes, limits.max_output_chars, password_provided);
      !valid) {
    return tl::unexpected(std::move(valid.error()));
  }
  outcome.document = std::move(document);
  return outcome;
}

}  // namespace tesk::pdf
