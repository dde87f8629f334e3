// The engine's error record and the constructors every job uses to build one, and the budget
// of decoding and object-model bytes that one job may spend. Below the job layer failures are
// plain English sentences; jobs turn them into EngineError.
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

// What one job may spend in all: bytes that stream decoders produce and bytes of parsed
// objects. The filters and the parser charge the budget active on their thread; without one
// they are bounded only per stream and per object.
struct JobBudget {
  uint64_t decode_limit = UINT64_MAX;
  uint64_t model_limit = UINT64_MAX;
  uint64_t decoded = 0;
  uint64_t model = 0;
  bool decode_exceeded = false;
  bool model_exceeded = false;
};

// Makes the budget the active one of this thread until the scope ends.
class JobBudgetScope {
 public:
  explicit JobBudgetScope(JobBudget& budget);
  ~JobBudgetScope();
  JobBudgetScope(const JobBudgetScope&) = delete;
  JobBudgetScope& operator=(const JobBudgetScope&) = delete;

 private:
  JobBudget* previous_;
};

// Charges the active budget; false once its limit is passed (and for every later charge).
// True when no budget is active.
bool charge_decoded_bytes(uint64_t bytes);
bool charge_model_bytes(uint64_t bytes);
// Gives back bytes charged for memory that is free again (an exceeded budget stays exceeded).
void release_model_bytes(uint64_t bytes);
// Whether the active budget has no decoding left.
bool decode_budget_spent();

}  // namespace tesk::pdf
