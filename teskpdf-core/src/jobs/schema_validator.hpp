// Checks a JSON value against a schema written in the small keyword subset that job
// contracts use; reports the first fault with its path, or an over-deep descent.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <tesk/json.hpp>

namespace tesk::pdf {

// Deepest descent (object value, array element or oneOf alternative) that is still checked.
inline constexpr size_t kSchemaMaxDepth = 80;
// A string's length limit when the schema gives no usable maxLength.
inline constexpr uint64_t kSchemaDefaultMaxLength = 1'000'000;
// Largest magnitude an "integer" may have: 2^53 - 1.
inline constexpr double kSchemaMaxSafeInteger = 9007199254740991.0;
// The only pattern the validator understands; any other accepts every text.
inline constexpr std::string_view kSchemaColourPattern = "^#[0-9a-fA-F]{6}$";

inline constexpr std::string_view kSchemaNestingMessage = "Schema nesting limit exceeded.";

struct SchemaOutcome {
  enum class Kind : uint8_t { Valid, Invalid, NestingLimit };
  Kind kind = Kind::Valid;
  std::string message;  // "{path}: {problem}" for Invalid; the fixed text for NestingLimit

  bool valid() const { return kind == Kind::Valid; }
};

// Reads both values and changes neither. `path` names the instance ("input", "output");
// `depth` is the number of descents already made above it (0 at the root).
SchemaOutcome validate_schema(const json::Value& instance, const json::Value& schema,
                              std::string_view path, size_t depth);

bool matches_schema_pattern(std::string_view pattern, std::string_view text);

// Length in UTF-16 code units, counted from UTF-8 lead bytes without decoding.
uint64_t utf16_length(std::string_view utf8);

}  // namespace tesk::pdf
