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

// What one job may spend: bytes that stream decoders produce, bytes of parsed objects and the
// coefficient-scan work of JPEG decoding. The filters, the parser and the JPEG decoder charge
// the budget active on their thread; without one they are bounded only per stream, object and
// image. The decoding limit grows as the job reads pages (each read adds an allowance) and
// admits images (each adds what its samples need), and the page being read may decode at most
// its own limit, so one page cannot take what the others leave.
struct JobBudget {
  uint64_t decode_limit = UINT64_MAX;
  uint64_t model_limit = UINT64_MAX;
  uint64_t decoded = 0;
  uint64_t model = 0;
  // Added to decode_limit by each page read.
  uint64_t page_allowance = 0;
  // What the page being read has decoded and may decode (its cap plus the images it admitted).
  uint64_t page_cap = UINT64_MAX;
  uint64_t page_decoded = 0;
  uint64_t page_limit = UINT64_MAX;
  // JPEG blocks decoded, counted once per scan that codes them; grows with admitted images.
  uint64_t scan_limit = UINT64_MAX;
  uint64_t scan_blocks = 0;
  bool decode_exceeded = false;
  bool page_exceeded = false;
  bool model_exceeded = false;
  bool scan_exceeded = false;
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

namespace detail {
// The budget active on this thread; null when none is.
extern constinit thread_local JobBudget* t_active_budget;
}  // namespace detail

// Charges the active budget; false once its limit is passed (and for every later charge).
// True when no budget is active.
bool charge_decoded_bytes(uint64_t bytes);
// Inline: the parser charges every element and entry it builds.
inline bool charge_model_bytes(uint64_t bytes) {
  JobBudget* b = detail::t_active_budget;
  if (!b) return true;
  if (b->model_exceeded) return false;
  b->model = bytes > UINT64_MAX - b->model ? UINT64_MAX : b->model + bytes;
  if (b->model > b->model_limit) b->model_exceeded = true;
  return !b->model_exceeded;
}
bool charge_jpeg_scan_blocks(uint64_t blocks);
// Gives back bytes charged for memory that is free again (an exceeded budget stays exceeded).
void release_model_bytes(uint64_t bytes);
// Whether the active budget has no decoding left (for the job or for the page).
bool decode_budget_spent();
// A page's content is about to be read: the job may decode its allowance more, and the page
// starts its own count.
void begin_page_read();
// Decoding that the job's own limits admitted (an image within its pixel limits): the job and
// the page may decode that much more.
void grant_decoded_bytes(uint64_t bytes);
// The same for JPEG scan work (blocks decoded, once per scan).
void grant_jpeg_scan_blocks(uint64_t blocks);

}  // namespace tesk::pdf
