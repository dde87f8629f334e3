// The job context, opening for a job, and the read-back and output gate of its finish.
#include "jobs/job_frame.hpp"

#include <fmt/format.h>

#include "core/pages.hpp"
#include "core/parser_checks.hpp"
#include "core/parser_load.hpp"
#include "jobs/job_schemas.hpp"
#include "jobs/job_validation.hpp"

namespace tesk::pdf {

namespace {

// Each flag asks a different question, so the answers can differ for one request. An empty text
// password is false under PasswordText and Password alike, while a number under "password" is true
// under Password.
bool password_flag(const json::Value& options, const std::optional<std::string>& password, PasswordFlag flag) {
  switch (flag) {
    case PasswordFlag::Option:
      return has_password_option(options);
    case PasswordFlag::PasswordText:
      return password && !password->empty();
    case PasswordFlag::Password: {
      const json::Value* p = options.get("password");
      if (!p || p->is_null()) return false;
      const std::string* text = p->string_if();
      // Only text can be empty here: {"password": 5} counts as given, {"password": ""} does not.
      return !text || !text->empty();
    }
  }
  return false;
}

}  // namespace

JobContext job_context(const JobRequest& request, PasswordFlag flag) {
  // Static because the returned context keeps a reference to it; a local object would be gone once
  // this function returns. The request is held by reference too, so it must outlive the context.
  static const json::Value kEmptyOptions = json::Object{};
  const json::Value& options = request.options.is_object() ? request.options : kEmptyOptions;
  JobContext c{request, options, JobLimits{}, std::nullopt, false};
  if (request.options.is_object()) {
    c.limits = read_job_limits(request.options);
    c.password = read_password_option(request.options);
  }
  // Runs after the password is read, since PasswordText looks at c.password.
  c.password_provided = password_flag(options, c.password, flag);
  return c;
}

// A null input counts as 0 bytes. With a schema, the options are checked before the size, so bad
// options are reported first even for an empty input.
tl::expected<OpenedDocument, EngineError> open_for_job(const JobContext& c) {
  const SharedBytes& input = c.request.input;
  const uint64_t input_size = input ? input->size() : 0;
  // The schema gate also adds the measured size of the options to the input: with a limit of 1000,
  // 990 input bytes and 20 bytes of options are refused.
  if (find_operation_schema(c.kind()) != nullptr) {
    auto checked = validate_job_input(c.kind(), input_size, c.options, c.limits.max_input_bytes);
    if (!checked) return tl::unexpected(std::move(checked.error()));
  } else if (auto e = check_input_size(input_size, c.kind(), c.limits.max_input_bytes)) {
    return tl::unexpected(std::move(*e));
  }
  return open_input_document(input, c.password, c.kind(), c.limits.max_pages, c.password_provided);
}

InputLoad input_load(const Document& input) {
  return input.recovered || input.xref_rebuilt ? InputLoad::Recovered : InputLoad::Clean;
}

namespace {

// A recovered input whose copy does not read back gets organisePages' answer for such files:
// the user can repair it and try again. A clean input's failure is ours.
EngineError unreadable_output(const JobContext& c, InputLoad input, EngineError ours) {
  if (input == InputLoad::Clean) return ours;
  return c.errors().flagged(ErrorCode::UNSUPPORTED, kPagesNeedRepair);
}

}  // namespace

std::optional<EngineError> check_written_pages(const JobContext& c, const Document& reopened, uint64_t expected_pages,
                                               InputLoad input) {
  // Both ways a later job counts pages: the catalog's count and the page walk.
  uint64_t found = page_count(reopened).value_or(0);
  // The page walk runs only when the catalog's count agrees, so the message names the first count
  // that differs. A count or walk that fails reads as 0, giving for example "pages 3 vs 0".
  if (found == expected_pages) {
    auto pages = collect_job_pages(reopened);
    found = pages ? pages->size() : 0;
  }
  if (found == expected_pages) return std::nullopt;
  return unreadable_output(
      c, input,
      job_error_owned(ErrorCode::INTERNAL, c.kind(),
                      fmt::format("Edited PDF failed structural verification (pages {} vs {}).", expected_pages,
                                  found)));
}

namespace {

// The page tree of the written bytes (no password needed: the writer makes no object streams,
// and encryption leaves names, numbers and references as they are).
std::optional<EngineError> read_back(const JobContext& c, const Bytes& output, uint64_t expected_pages,
                                     InputLoad input) {
  // Shares no ownership: the pointer only borrows `output`, which must outlive every document
  // loaded from it. Both are locals here, so they end before the caller moves the bytes.
  const SharedBytes borrowed(std::shared_ptr<const Bytes>(), &output);
  std::optional<PlainShell> plain = load_plain_shell(borrowed);
  // A shell whose pages fail to load is dropped, which leads to the full load below. A wrong page
  // count from a usable shell is final and is not retried.
  if (plain && !load_pages_on_demand(*plain, false)) plain.reset();
  if (plain) return check_written_pages(c, plain->document, expected_pages, input);
  auto whole = load_document(borrowed);
  if (!whole) return unreadable_output(c, input, job_error(ErrorCode::DAMAGED, c.kind(), kWrittenNotReopenedMessage));
  return check_written_pages(c, *whole, expected_pages, input);
}

}  // namespace

tl::expected<JobOutcome, EngineError> finish_document_job(const JobContext& c, json::Object result, Bytes output,
                                                          uint64_t expected_pages, InputLoad input) {
  // Must come before the moves below, while `output` still holds the bytes.
  if (auto e = read_back(c, output, expected_pages, input)) return tl::unexpected(std::move(*e));
  if (find_operation_schema(c.kind()) == nullptr) return JobOutcome{std::move(output), json::Value(std::move(result))};
  return document_job_outcome(c.kind(), std::move(result), std::move(output), c.limits, c.password_provided);
}

tl::expected<JobOutcome, EngineError> finish_result_job(const JobContext& c, json::Object result) {
  JobOutcome outcome{std::nullopt, json::Value(std::move(result))};
  if (find_operation_schema(c.kind()) == nullptr) return outcome;
  // With no document passed, only the result counts towards the byte limit.
  if (auto valid = validate_job_output(c.kind(), outcome.result, std::nullopt, c.limits.max_output_bytes,
                                       c.limits.max_output_chars, c.password_provided);
      !valid) {
    return tl::unexpected(std::move(valid.error()));
  }
  return outcome;
}

}  // namespace tesk::pdf
