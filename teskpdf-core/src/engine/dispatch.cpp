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
#include "jobs/job_frame.hpp"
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

// A job that answers a result object and writes no document.
tl::expected<JobOutcome, EngineError> result_only(tl::expected<json::Object, EngineError> result) {
  // Both branches move out of the local result, so neither the error nor the result object is
  // copied; a failure reaches the caller of the body unchanged.
  if (!result) return tl::unexpected(std::move(result.error()));
  // The empty optional is what marks a job without a document, as opposed to one whose document
  // has zero bytes.
  return JobOutcome{std::nullopt, json::Value(std::move(*result))};
}

using JobBody = std::function<tl::expected<JobOutcome, EngineError>(const JobContext&)>;

// One row of the table: the exact name, the traits that job_kinds() publishes, the work itself,
// and the flag handed to job_context() when the job runs. A row that leaves out the fourth value
// gets PasswordFlag::Option. The name is a view, so it must refer to text that outlives the table,
// as the string literals do.
struct KindEntry {
  std::string_view kind;
  JobKindTraits traits;
  JobBody body;
  PasswordFlag password_flag = PasswordFlag::Option;
};

constexpr JobKindTraits kAnswers{};
constexpr JobKindTraits kMakesDocument{.makes_document = true};
// Text drawn into appearances takes the standard fonts from "assets".
constexpr JobKindTraits kMakesDocumentDrawingText{.makes_document = true, .draws_text = true};

// Kinds whose work exists in this engine. Kinds of later subsystems join as they are built;
// until then they answer as unknown kinds.
const std::vector<KindEntry>& kind_table() {
  // Built once, on the first call, and shared by all later ones. Lookup and listing both read this
  // table, so a new row makes a kind runnable and listed at once. Row order is the order
  // job_kinds() reports, and with two rows of the same name only the first would ever run.
  static const std::vector<KindEntry> table = {
      {"compress", kMakesDocument,
       [](const JobContext& c) { return compress_document(c.request.input, c.password, c.limits); },
       PasswordFlag::PasswordText},
      {"compressImages", kMakesDocument, [](const JobContext& c) { return compress_images(c); }},
      {"extractImages", kAnswers, extract_images},
      {"protect", kMakesDocument,
       [](const JobContext& c) { return protect_document(c.request.input, c.request.options, c.limits); }},
      {"unprotect", kMakesDocument,
       [](const JobContext& c) { return unprotect_document(c.request.input, c.request.options, c.limits); }},
      {"search", kAnswers,
       [](const JobContext& c) { return result_only(search_document(c.request.input, c.options, c.limits)); }},
      {"extractText", kAnswers,
       [](const JobContext& c) { return result_only(extract_text(c.request.input, c.options, c.limits)); }},
      {"detectFormFields", kAnswers, detect_form_fields_job},
      {"fillForm", kMakesDocumentDrawingText, fill_form_job},
      {"readForm", kAnswers, read_form_job},
      {"inspect", kAnswers,
       [](const JobContext& c) {
         // Takes the request's own options and two single limits, where search and extractText
         // take the context's options and the whole limits object.
         return result_only(inspect_document(c.request.input, c.request.options, c.limits.max_input_bytes,
                                             c.limits.max_pages));
       },
       PasswordFlag::Password},
      {"readOutline", kAnswers, read_outline_job},
      {"editOutline", kMakesDocument, edit_outline},
      {"readAnnotations", kAnswers, read_annotations_job},
      {"writeAnnotations", kMakesDocumentDrawingText, write_annotations},
      {"organisePages", kMakesDocument, organise_pages_job, PasswordFlag::PasswordText},
      {"duplicatePages", kMakesDocumentDrawingText, duplicate_pages_job},
      {"repairDocument", kMakesDocument,
       [](const JobContext& c) {
         return repair_pdf_document(c.request.input, c.request.options, c.limits, repair_page_source);
       }},
  };
  return table;
}

}  // namespace

// Lists the runnable kinds only, in table order; the names in kRefusedKinds do not appear.
std::vector<JobKind> job_kinds() {
  std::vector<JobKind> kinds;
  for (const KindEntry& entry : kind_table()) kinds.push_back(JobKind{entry.kind, entry.traits});
  return kinds;
}

tl::expected<JobOutcome, EngineError> dispatch_job(JobRequest request) {
  for (const KindEntry& entry : kind_table()) {
    // The context is a temporary that lasts until the body returns, so a body must not keep a
    // reference to it.
    if (entry.kind == request.kind) return entry.body(job_context(request, entry.password_flag));
  }
  // Reached only when no row matched, so a name present in both places would run rather than be
  // refused. "redact" has no row and ends here with the reason "not_ported", while "Redact"
  // matches nothing and falls through to the unknown-kind answer.
  for (std::string_view refused : kRefusedKinds) {
    if (refused == request.kind) {
      return tl::unexpected(engine_error(ErrorCode::UNSUPPORTED,
                                         request.kind + " is not available in the teskpdf engine.", false,
                                         json::Object{{"job", json::Value(request.kind)}, {"reason", "not_ported"}}));
    }
  }
  // The code is UNSUPPORTED here too, so callers tell a refused kind from an unknown one by the
  // details, not by the code. An empty kind also ends here.
  return tl::unexpected(
      job_error_owned(ErrorCode::UNSUPPORTED, request.kind, "Unsupported job \"" + request.kind + "\"."));
}

}  // namespace tesk::pdf
