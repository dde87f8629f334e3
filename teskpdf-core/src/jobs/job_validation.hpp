// The two gates of the schema-checked jobs (options in, result out), the data size of a JSON
// value, and the constructors of job errors with free-form details.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include <tl/expected.hpp>

#include <tesk/json.hpp>

#include "core/lib.hpp"
#include "jobs/job_types.hpp"
#include "jobs/jobopen.hpp"
#include "jobs/schema_validator.hpp"

namespace tesk::pdf {

struct JobInputCheck {
  // The options' "password" when it is a string; borrowed from the options passed in.
  std::optional<std::string_view> password_option;
  // Whether a password was given, for the "passwordProvided" detail of the job's errors.
  bool password_provided = false;
};

// Data size of a JSON value: bytes (null 0, boolean 1, number 8, string its UTF-8 length,
// bytes object its element count; keys not counted) and characters (strings in UTF-16 units).
struct JsonSize {
  uint64_t bytes = 0;
  uint64_t characters = 0;
};

// What measure_json counts for one number.
inline constexpr uint64_t kMeasuredNumberBytes = 8;

JsonSize measure_json(const json::Value& value);

// Checks a job's options before its document is opened: schema, empty document, document
// size, document plus options size, in that order.
tl::expected<JobInputCheck, EngineError> validate_job_input(std::string_view kind, uint64_t input_length,
                                                            const json::Value& options, uint64_t max_input_bytes);

// Checks what a job is about to answer: data size against the output limits, then the result
// against the kind's output schema. Only the output document's length is used.
tl::expected<void, EngineError> validate_job_output(std::string_view kind, const json::Value& result,
                                                    std::optional<std::span<const uint8_t>> output_document,
                                                    uint64_t max_output_bytes, uint64_t max_output_chars,
                                                    bool password_provided);

// The outcome of a job that answers with a document: the result and the document checked by
// validate_job_output against the job's output limits, then the document moved in beside it.
tl::expected<JobOutcome, EngineError> document_job_outcome(std::string_view kind, json::Object result,
                                                           Bytes document, const JobLimits& limits,
                                                           bool password_provided);

// The error of a failed check: UNSUPPORTED for a fault, LIMIT_EXCEEDED for over-deep nesting.
EngineError validation_error(std::string_view kind, const SchemaOutcome& outcome, bool password_provided);

// A job error whose details are "job" then the entries of `details` (when it is an object),
// in order; a "job" entry among them replaces the kind where it stands.
EngineError job_error_with_details(ErrorCode code, std::string_view kind, std::string_view message,
                                   const json::Value& details, bool retryable);

}  // namespace tesk::pdf
