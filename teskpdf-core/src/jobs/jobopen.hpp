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

#include "core/lib.hpp"
#include "core/pages.hpp"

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

// The 25 code points with the Unicode White_Space property.
bool is_unicode_whitespace(uint32_t cp);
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

// One job's budget. Decoding: a base of this many times the input (at least the minimum), an
// allowance for each page the job reads, and what each image admitted by an image job's
// limits needs; one page decodes at most the page cap (plus its admitted images). Parsed
// objects: this many times the input, at least the minimum, at most the maximum. JPEG
// decoding: blocks decoded, counted once for each scan that codes them, a base and so many
// scans for each 8 x 8 block of an admitted image (a common progressive file codes a 4:4:4
// block 14 times over its three components).
inline constexpr uint64_t kJobDecodeBudgetFactor = 8;
inline constexpr uint64_t kJobMinDecodeBudget = 268'435'456;
inline constexpr uint64_t kJobPageDecodeAllowance = 33'554'432;
inline constexpr uint64_t kJobMaxPageDecodedBytes = 536'870'912;
inline constexpr uint64_t kJobModelBudgetFactor = 16;
inline constexpr uint64_t kJobMinModelBudget = 268'435'456;
inline constexpr uint64_t kJobMaxModelBudget = 2'147'483'648;
inline constexpr uint64_t kJobJpegScanBlocks = 4'000'000;
inline constexpr uint64_t kJobJpegScansPerImageBlock = 16;
inline constexpr std::string_view kDecodeBudgetMessage =
    "This PDF holds more compressed data than one job may decode.";
inline constexpr std::string_view kPageDecodeBudgetMessage =
    "A page of this PDF holds more compressed data than one page may decode.";
inline constexpr std::string_view kModelBudgetMessage = "This PDF holds more objects than one job may keep in memory.";
inline constexpr std::string_view kJpegScanBudgetMessage =
    "This PDF holds JPEG images that take more work to decode than one job may spend.";
JobBudget job_budget_for(uint64_t input_size);
// LIMIT_EXCEEDED when the job spent a part of its budget; details "job", "reason", "limit"
// ("decodedBytes", "pageDecodedBytes", "objectBytes" or "jpegScanBlocks") with the limit
// reached under that key, and "passwordProvided".
std::optional<EngineError> job_budget_error(const JobBudget& budget, std::string_view job, bool password_provided);

// ---- error classification ----

EngineError classify_engine_error(std::string_view job, std::string_view message, bool password_provided);
EngineError report_engine_error(std::string_view job, std::string_view message, bool password_provided);
EngineError unsupported_engine_error(std::string_view job, std::string_view message, bool password_provided);
std::string clean_engine_message(std::string_view message);

// A job's name with its passwordProvided flag, the pair most job errors carry in their
// details: what a job's own helpers take to build their errors.
struct JobErrors {
  std::string_view job;
  bool password_provided = false;

  EngineError flagged(ErrorCode code, std::string_view message) const {
    return job_error_with_password_flag(code, job, message, password_provided);
  }
  EngineError classify(std::string_view message) const { return classify_engine_error(job, message, password_provided); }
  EngineError report(std::string_view message) const { return report_engine_error(job, message, password_provided); }
  EngineError unsupported(std::string_view message) const {
    return unsupported_engine_error(job, message, password_provided);
  }
  EngineError limit(ErrorCode code, std::string_view reason, std::string_view message,
                    std::optional<std::string_view> limit_key = std::nullopt) const {
    return limit_job_error(job, code, reason, message, limit_key, password_provided);
  }
};

}  // namespace tesk::pdf

namespace tesk::pdf {

struct Document;
class Dictionary;
class PdfObject;

// ---- page selection ----

// 1-based page numbers in the order given; numbers may repeat.
using PageSelection = std::vector<uint64_t>;

tl::expected<PageSelection, EngineError> read_page_range(const json::Value& options, uint64_t page_count,
                                                         std::string_view job);
tl::expected<PageSelection, EngineError> read_selected_pages(const json::Value& options, uint64_t page_count,
                                                             std::string_view job);

// One page of the strict page walk (core/pages owns the walk). The dictionary is borrowed
// from the document (never copied: a tree that shares subtrees can list one page a million
// times) and stays valid while the document's objects are not changed.
using JobPage = PageEntry;

inline constexpr std::string_view kDamagedPageTree = "This PDF has a damaged page tree.";

tl::expected<std::vector<JobPage>, std::string> collect_job_pages(const Document& doc);
tl::expected<std::vector<JobPage>, std::string> collect_pages_checked(const Document& doc, uint64_t expected_count);
tl::expected<uint32_t, EngineError> page_or_job_error(const tl::expected<uint32_t, std::string>& lookup,
                                                      std::string_view job, bool password_provided);

// ---- edit guard ----

inline constexpr size_t kFieldTreeMaxDepth = 64;
inline constexpr std::string_view kPagesNeedRepair = "This PDF needs repair before its pages can be changed safely.";

// Refuses a certified document, one with a signed signature field, and (DAMAGED, with
// kPagesNeedRepair) one that still uses an object its cross-reference data lists as free.
std::optional<EngineError> ensure_editable(const Document& doc, std::string_view job, bool password_provided);

}  // namespace tesk::pdf
