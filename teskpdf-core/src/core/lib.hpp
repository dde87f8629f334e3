// The engine's error record and the constructors every job uses to build one.
// Below the job layer failures are plain English sentences; jobs turn them into EngineError.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <tesk/json.hpp>

namespace tesk::pdf {

enum class ErrorCode : uint8_t {
  INVALID_INPUT,
  UNSUPPORTED,
  DAMAGED,
  PASSWORD_REQUIRED,
  WRONG_PASSWORD,
  PERMISSION_DENIED,
  ASSET_MISSING,
  LIMIT_EXCEEDED,
  CANCELLED,
  INTERNAL,
};

// "INVALID_INPUT" ... "INTERNAL".
std::string_view error_code_name(ErrorCode code);

struct EngineError {
  std::string message;                // a complete English sentence for the user
  json::Object details;               // always holds "job"
  std::optional<json::Object> extra;  // entries placed at the reply's top level
  bool retryable = false;
  ErrorCode code = ErrorCode::INTERNAL;
};

EngineError engine_error(ErrorCode code, std::string message, bool retryable, json::Object details);
EngineError job_error(ErrorCode code, std::string_view job, std::string_view message);
EngineError job_error_owned(ErrorCode code, std::string_view job, std::string message);
EngineError job_error_with_password_flag(ErrorCode code, std::string_view job, std::string_view message,
                                         bool password_provided);
EngineError organise_unsupported_error(std::string_view message);
EngineError organise_unsupported_error_from_text(std::string_view message);
EngineError compress_damaged_error(std::string message, bool password_provided);
EngineError limit_exceeded_error(std::string_view job, std::string_view limit_key, uint64_t limit,
                                 uint64_t actual);
EngineError page_limit_error(std::string_view job, uint64_t limit, uint64_t actual_pages);

}  // namespace tesk::pdf
