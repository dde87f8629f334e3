// Kind table, refused kinds and the unknown-kind answer.
#include "engine/dispatch.hpp"
#include "engine/inspect.hpp"

#include <functional>

#include "forms/annotations.hpp"
#include "forms/form_detect.hpp"
#include "forms/form_fill.hpp"
#include "forms/forms.hpp"
#include "forms/write_annotations.hpp"
#include "images/compress_images.hpp"
#include "images/extract_images.hpp"
#include "jobs/compress.hpp"
#include "jobs/jobopen.hpp"
#include "jobs/protect.hpp"
#include "jobs/repair_job.hpp"
#include "organise/duplicate.hpp"
#include "organise/organise.hpp"
#include "organise/outline.hpp"
#include "organise/outline_edit.hpp"
#include "text/content_resources.hpp"
#include "text/extract_text.hpp"
#include "text/search.hpp"
#include "text/structured_text.hpp"

namespace tesk::pdf {

namespace {

// What every job body receives: the request plus what the dispatcher read from the options.
struct JobContext {
  const JobRequest& request;
  const json::Value& options;  // the request's options, or an empty object when they are not one
  const JobLimits& limits;
  const std::optional<std::string>& password;
};

// A job that answers a result object and writes no document.
tl::expected<JobOutcome, EngineError> result_only(tl::expected<json::Object, EngineError> result) {
  if (!result) return tl::unexpected(std::move(result.error()));
  return JobOutcome{std::nullopt, json::Value(std::move(*result))};
}

using JobBody = std::function<tl::expected<JobOutcome, EngineError>(const JobContext&)>;

struct KindEntry {
  std::string_view kind;
  JobKindTraits traits;
  JobBody body;
};

constexpr JobKindTraits kAnswers{};
constexpr JobKindTraits kMakesDocument{.makes_document = true};
// Text drawn into appearances takes the standard fonts from "assets".
constexpr JobKindTraits kMakesDocumentDrawingText{.makes_document = true, .draws_text = true};

// Kinds whose work exists in this engine. Kinds of later subsystems join as they are built;
// until then they answer as unknown kinds.
const std::vector<KindEntry>& kind_table() {
  static const std::vector<KindEntry> table = {
      {"compress", kMakesDocument,
       [](const JobContext& c) { return compress_document(c.request.input, c.password, c.limits); }},
      {"compressImages", kMakesDocument,
       [](const JobContext& c) { return compress_images(c.request.input, c.options, c.limits); }},
      {"extractImages", kAnswers,
       [](const JobContext& c) { return extract_images(c.request.input, c.request.options, c.limits, c.password); }},
      {"protect", kMakesDocument,
       [](const JobContext& c) { return protect_document(c.request.input, c.request.options, c.limits); }},
      {"unprotect", kMakesDocument,
       [](const JobContext& c) { return unprotect_document(c.request.input, c.request.options, c.limits); }},
      {"search", kAnswers,
       [](const JobContext& c) { return result_only(search_document(c.request.input, c.options, c.limits)); }},
      {"extractText", kAnswers,
       [](const JobContext& c) { return result_only(extract_text(c.request.input, c.options, c.limits)); }},
      {"detectFormFields", kAnswers,
       [](const JobContext& c) { return detect_form_fields_job(c.request.input, c.request.options, c.limits); }},
      {"fillForm", kMakesDocumentDrawingText,
       [](const JobContext& c) { return fill_form_job(c.request.input, c.options, c.limits); }},
      {"readForm", kAnswers,
       [](const JobContext& c) { return read_form_job(c.request.input, c.options, c.limits); }},
      {"inspect", kAnswers,
       [](const JobContext& c) {
         return result_only(inspect_document(c.request.input, c.request.options, c.limits.max_input_bytes,
                                             c.limits.max_pages));
       }},
      {"readOutline", kAnswers,
       [](const JobContext& c) { return read_outline_job(c.request.input, c.request.options, c.limits); }},
      {"editOutline", kMakesDocument,
       [](const JobContext& c) { return edit_outline(c.request.input, c.request.options, c.limits); }},
      {"readAnnotations", kAnswers,
       [](const JobContext& c) { return read_annotations_job(c.request.input, c.options, c.limits); }},
      {"writeAnnotations", kMakesDocumentDrawingText,
       [](const JobContext& c) { return write_annotations(c.request.input, c.options, c.limits); }},
      {"organisePages", kMakesDocument,
       [](const JobContext& c) {
         return organise_pages_job(c.request.options, c.request.input, c.request.sources, c.password, c.limits);
       }},
      {"duplicatePages", kMakesDocumentDrawingText,
       [](const JobContext& c) { return duplicate_pages_job(c.request.input, c.options, c.limits); }},
      {"repairDocument", kMakesDocument,
       [](const JobContext& c) {
         return repair_pdf_document(c.request.input, c.request.options, c.limits, repair_page_source);
       }},
  };
  return table;
}

}  // namespace

std::vector<JobKind> job_kinds() {
  std::vector<JobKind> kinds;
  for (const KindEntry& entry : kind_table()) kinds.push_back(JobKind{entry.kind, entry.traits});
  return kinds;
}

tl::expected<JobOutcome, EngineError> dispatch_job(JobRequest request) {
  JobLimits limits;
  std::optional<std::string> password;
  if (request.options.is_object()) {
    limits = read_job_limits(request.options);
    password = read_password_option(request.options);
  }
  for (const KindEntry& entry : kind_table()) {
    if (entry.kind == request.kind) {
      static const json::Value kEmptyOptions = json::Object{};
      const json::Value& options = request.options.is_object() ? request.options : kEmptyOptions;
      return entry.body(JobContext{request, options, limits, password});
    }
  }
  for (std::string_view refused : kRefusedKinds) {
    if (refused == request.kind) {
      return tl::unexpected(engine_error(ErrorCode::UNSUPPORTED,
                                         request.kind + " is not available in the teskpdf engine.", false,
                                         json::Object{{"job", json::Value(request.kind)}, {"reason", "not_ported"}}));
    }
  }
  return tl::unexpected(
      job_error_owned(ErrorCode::UNSUPPORTED, request.kind, "Unsupported job \"" + request.kind + "\"."));
}

}  // namespace tesk::pdf
