// Reading a job's options and limits, and turning engine messages into EngineErrors:
// the lenient readers every job shares, the limit rules and the error classification.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <tesk/json.hpp>

#include "lib.hpp"

namespace tesk::pdf {

// ---- options ----

bool is_truthy_option(const json::Value& v);
bool has_password_option(const json::Value& options);
std::optional<std::string> read_password_option(const json::Value& options);
std::optional<double> option_as_number(const json::Value& v);

struct PositiveInteger {
  bool ok = false;
  uint64_t value = 0;
};
PositiveInteger read_positive_integer(const json::Value* v, uint64_t default_value);

struct CursorNone {};
struct CursorPosition {
  int64_t position = 0;
};
struct CursorInvalid {
  std::string text;
};
using CursorOption = std::variant<CursorNone, CursorPosition, CursorInvalid>;
CursorOption read_cursor_option(const json::Value& options, std::string_view prefix);

std::string json_value_text(const json::Value& v);

bool is_bytes_object(const json::Value& v);
std::vector<uint8_t> read_bytes_value(const json::Value& v);

// Asset name to bytes, ordered by the name's bytes.
using JobAssets = std::map<std::string, std::vector<uint8_t>>;
JobAssets read_job_assets(const json::Value& options);

json::Object build_content_trust();

// Unicode White_Space trimmed from both ends of UTF-8 text.
std::string_view trim_unicode_whitespace(std::string_view text);
// The whole text as a decimal floating-point number (optional sign, digits with an optional
// point, optional exponent; or inf / infinity / nan in any case); nullopt otherwise.
std::optional<double> parse_decimal_number(std::string_view text);

// ---- limits ----

struct JobLimits {
  uint64_t max_input_bytes = 268'435'456;
  uint64_t max_output_bytes = 268'435'456;
  uint64_t max_pages = 10'000;
  uint64_t max_output_chars = 50'000'000;
  uint64_t max_render_pixels = 64'000'000;
};
JobLimits read_job_limits(const json::Value& options);
uint64_t job_limit(const json::Value& options, std::string_view key, uint64_t default_value);
std::optional<EngineError> check_input_size(uint64_t length, std::string_view job, uint64_t max_input_bytes);
EngineError limit_job_error(std::string_view job, ErrorCode code, std::string_view reason, std::string_view message,
                            std::optional<std::string_view> limit_key, bool password_provided);

// ---- error classification ----

EngineError classify_engine_error(std::string_view job, std::string_view message, bool password_provided);
EngineError report_engine_error(std::string_view job, std::string_view message, bool password_provided);
EngineError unsupported_engine_error(std::string_view job, std::string_view message, bool password_provided);
std::string clean_engine_message(std::string_view message);

}  // namespace tesk::pdf
