// The engine's error record: code names and the constructors jobs use to build errors.
// Details entries are inserted in a fixed order, which the reply keeps. The per-thread job
// budget.
#include "core/lib.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace tesk::pdf {

// Builds error records for jobs and keeps the running totals of what a job may spend on decoding.
// The job-specific constructors fill a details object and hand it to engine_error, which assembles
// the record. The budget functions share one thread-local pointer: JobBudgetScope sets it, and
// while it is null charges succeed and grants, releases and page starts do nothing. Within a
// scope, begin_page_read comes first for a page, then the grants for its images, then the charges,
// because starting a page overwrites the page limit and no grant clears an exceeded flag.
std::string_view error_code_name(ErrorCode code) {
  switch (code) {
    case ErrorCode::INVALID_INPUT: return "INVALID_INPUT";
    case ErrorCode::UNSUPPORTED: return "UNSUPPORTED";
    case ErrorCode::DAMAGED: return "DAMAGED";
    case ErrorCode::PASSWORD_REQUIRED: return "PASSWORD_REQUIRED";
    case ErrorCode::WRONG_PASSWORD: return "WRONG_PASSWORD";
    case ErrorCode::PERMISSION_DENIED: return "PERMISSION_DENIED";
    case ErrorCode::ASSET_MISSING: return "ASSET_MISSING";
    case ErrorCode::LIMIT_EXCEEDED: return "LIMIT_EXCEEDED";
    case ErrorCode::CANCELLED: return "CANCELLED";
    case ErrorCode::INTERNAL: return "INTERNAL";
  }
  // Reached only when code holds a value outside the enumerators; with no default label, compilers
  // can warn when a new enumerator lacks a case.
  return "INTERNAL";
}

EngineError engine_error(ErrorCode code, std::string message, bool retryable, json::Object details) {
  EngineError e;
  e.message = std::move(message);
  e.details = std::move(details);
  e.retryable = retryable;
  e.code = code;
  return e;
}

EngineError job_error(ErrorCode code, std::string_view job, std::string_view message) {
  return job_error_owned(code, job, std::string(message));
}

EngineError job_error_owned(ErrorCode code, std::string_view job, std::string message) {
  json::Object details;
  details.set("job", json::Value(job));
  return engine_error(code, std::move(message), false, std::move(details));
}

EngineError job_error_with_password_flag(ErrorCode code, std::string_view job, std::string_view message,
                                         bool password_provided) {
  json::Object details;
  details.set("job", json::Value(job));
  details.set("reason", json::Value(message));
  details.set("passwordProvided", json::Value(password_provided));
  return engine_error(code, std::string(message), false, std::move(details));
}

EngineError organise_unsupported_error(std::string_view message) {
  json::Object details;
  details.set("job", json::Value("organisePages"));
  details.set("reason", json::Value(message));
  return engine_error(ErrorCode::UNSUPPORTED, std::string(message), false, std::move(details));
}

EngineError organise_unsupported_error_from_text(std::string_view message) {
  return organise_unsupported_error(message);
}

EngineError compress_damaged_error(std::string message, bool password_provided) {
  json::Object details;
  details.set("job", json::Value("compress"));
  // The message is used here before the return statement moves it away, so the details must be
  // filled first.
  details.set("reason", json::Value(message));
  details.set("passwordProvided", json::Value(password_provided));
  return engine_error(ErrorCode::DAMAGED, std::move(message), false, std::move(details));
}

EngineError limit_exceeded_error(std::string_view job, std::string_view limit_key, uint64_t limit,
                                 uint64_t actual) {
  // Any key other than "maxOutputBytes" is worded as input. With "maxInputBytes", limit 100 and
  // actual 150, the text is "Input PDF size (150 bytes) exceeds the limit of 100 bytes.", and the
  // details gain an entry maxInputBytes = 100 named after the key.
  const char* which = limit_key == "maxOutputBytes" ? "Output" : "Input";
  std::string message = fmt::format("{} PDF size ({} bytes) exceeds the limit of {} bytes.", which, actual, limit);
  json::Object details;
  details.set("job", json::Value(job));
  details.set("limit", json::Value(limit_key));
  details.set(std::string(limit_key), json::Value(limit));
  details.set("actualBytes", json::Value(actual));
  return engine_error(ErrorCode::LIMIT_EXCEEDED, std::move(message), false, std::move(details));
}

EngineError page_limit_error(std::string_view job, uint64_t limit, uint64_t actual_pages) {
  std::string message = fmt::format("PDF page count ({}) exceeds the limit of {} pages.", actual_pages, limit);
  json::Object details;
  details.set("job", json::Value(job));
  details.set("limit", json::Value("maxPages"));
  details.set("maxPages", json::Value(limit));
  details.set("actualPages", json::Value(actual_pages));
  return engine_error(ErrorCode::LIMIT_EXCEEDED, std::move(message), false, std::move(details));
}

namespace detail {
constinit thread_local JobBudget* t_active_budget = nullptr;
}  // namespace detail

namespace {

// Reaching the limit exactly is allowed: with limit 100 and used 90, charging 10 succeeds, and
// charging 1 more makes 101 and sets exceeded. From then on used stays at 101 and even a charge of
// 0 fails.
bool charge(uint64_t& used, uint64_t limit, bool& exceeded, uint64_t bytes) {
  if (exceeded) return false;
  used = bytes > UINT64_MAX - used ? UINT64_MAX : used + bytes;
  if (used > limit) exceeded = true;
  return !exceeded;
}

// Saturating keeps an unlimited budget unlimited: UINT64_MAX plus 200 would otherwise wrap to a
// limit of 199.
uint64_t add_saturating(uint64_t a, uint64_t b) { return b > UINT64_MAX - a ? UINT64_MAX : a + b; }

}  // namespace

// Remembering the previous budget lets scopes nest, so they must end in reverse order on the
// thread that opened them. The budget is borrowed and must outlive the scope.
JobBudgetScope::JobBudgetScope(JobBudget& budget) : previous_(detail::t_active_budget) {
  detail::t_active_budget = &budget;
}
JobBudgetScope::~JobBudgetScope() { detail::t_active_budget = previous_; }

bool charge_decoded_bytes(uint64_t bytes) {
  JobBudget* b = detail::t_active_budget;
  if (!b) return true;
  if (b->decode_exceeded || b->page_exceeded) return false;
  // Both totals take the bytes even when this charge passes the page limit, so the job's count
  // includes the charge that failed.
  b->page_decoded = add_saturating(b->page_decoded, bytes);
  if (b->page_decoded > b->page_limit) b->page_exceeded = true;
  charge(b->decoded, b->decode_limit, b->decode_exceeded, bytes);
  return !b->decode_exceeded && !b->page_exceeded;
}

bool charge_jpeg_scan_blocks(uint64_t blocks) {
  JobBudget* b = detail::t_active_budget;
  return !b || charge(b->scan_blocks, b->scan_limit, b->scan_exceeded, blocks);
}

void release_model_bytes(uint64_t bytes) {
  JobBudget* b = detail::t_active_budget;
  // Releasing more than was charged stops at zero instead of wrapping: with 50 in model, releasing
  // 80 leaves 0.
  if (b) b->model -= std::min(bytes, b->model);
}

bool decode_budget_spent() {
  const JobBudget* b = detail::t_active_budget;
  return b && (b->decode_exceeded || b->page_exceeded);
}

void begin_page_read() {
  JobBudget* b = detail::t_active_budget;
  if (!b) return;
  b->decode_limit = add_saturating(b->decode_limit, b->page_allowance);
  b->page_decoded = 0;
  // Drops what the previous page's images were granted, while decode_limit keeps its growth. The
  // exceeded flags are not reset, so after an overrun charges still fail on later pages.
  b->page_limit = b->page_cap;
}

void grant_decoded_bytes(uint64_t bytes) {
  JobBudget* b = detail::t_active_budget;
  if (!b) return;
  b->decode_limit = add_saturating(b->decode_limit, bytes);
  b->page_limit = add_saturating(b->page_limit, bytes);
}

void grant_jpeg_scan_blocks(uint64_t blocks) {
  JobBudget* b = detail::t_active_budget;
  if (b) b->scan_limit = add_saturating(b->scan_limit, blocks);
}

}  // namespace tesk::pdf
