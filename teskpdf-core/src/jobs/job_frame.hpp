// The frame every job body runs in: the context the dispatcher hands it, opening the job's
// document, and finishing a job that writes one (read back, output gate, outcome).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include <tesk/json.hpp>

#include "core/lib.hpp"
#include "core/model.hpp"
#include "jobs/job_types.hpp"
#include "jobs/jobopen.hpp"
#include "jobs/planned.hpp"

namespace tesk::pdf {

// Which options count as "a password was given" in a kind's errors.
enum class PasswordFlag {
  Option,        // "password" or "currentPassword" truthy (also the schema kinds once their input passed)
  PasswordText,  // the dispatcher's password is a non-empty text
  Password,      // "password" present, neither null nor the empty text, of any kind
};

// What every job body receives: the request plus what the dispatcher read from the options once.
struct JobContext {
  const JobRequest& request;
  const json::Value& options;  // the request's options, or an empty object when they are not one
  JobLimits limits;
  std::optional<std::string> password;  // the "password" option when it is a text
  bool password_provided = false;

  std::string_view kind() const { return request.kind; }
  JobErrors errors() const { return JobErrors{kind(), password_provided}; }
};

// The context for a request: limits and password read as the dispatcher reads them.
JobContext job_context(const JobRequest& request, PasswordFlag flag);

// Opening for a job: the input contract (validate_job_input) for a kind with an operation
// schema, else the input size check; then open_input_document with the context's password.
tl::expected<OpenedDocument, EngineError> open_for_job(const JobContext& c);

// How the job's input was loaded, for the answer when its output does not read back: a written
// copy of a recovered input that fails is the input's damage, which repair mends first.
enum class InputLoad { Clean, Recovered };
InputLoad input_load(const Document& input);

// Finishing a job that writes a document: the output read back (its page count and page walk
// must give `expected_pages`), then, for a kind with an operation schema, validate_job_output;
// the result and the bytes become the outcome.
tl::expected<JobOutcome, EngineError> finish_document_job(const JobContext& c, json::Object result, Bytes output,
                                                          uint64_t expected_pages,
                                                          InputLoad input = InputLoad::Clean);

// Finishing a job that answers only a result: validate_job_output for a kind with an operation
// schema.
tl::expected<JobOutcome, EngineError> finish_result_job(const JobContext& c, json::Object result);

// The read-back's page check on an output the job reopened itself.
std::optional<EngineError> check_written_pages(const JobContext& c, const Document& reopened, uint64_t expected_pages,
                                               InputLoad input);

inline constexpr std::string_view kWrittenNotReopenedMessage = "Edited PDF could not be reopened.";

}  // namespace tesk::pdf
