// The fillForm job: values written into fields by full name, new text and check-box fields,
// appearances refreshed, and on request the widgets flattened into their pages.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include <tesk/json.hpp>

#include "core/lib.hpp"
#include "core/model.hpp"
#include "core/model_text.hpp"
#include "jobs/job_frame.hpp"
#include "jobs/job_types.hpp"
#include "jobs/jobopen.hpp"

namespace tesk::pdf {

inline constexpr uint64_t kFillFormMaxPages = 2'000;
inline constexpr uint64_t kFillFormMaxObjectNumber = 100'000;
inline constexpr size_t kFillFormMaxCreatedFields = 1'000;
// One field value longer than this many UTF-16 units is refused before anything is drawn.
inline constexpr uint64_t kFillFormMaxValueUnits = 1'000'000;

inline constexpr std::string_view kFillNeedsRepair = "This PDF needs repair or exceeds the safe form complexity limit.";
inline constexpr std::string_view kFillCertified = "Changing this signed or certified PDF would invalidate its signature.";
inline constexpr std::string_view kFillSigned = "Changing this signed PDF would invalidate its signature.";
inline constexpr LimitMessage kFillTooManyCreatedText =
    LimitMessage("Create no more than ").then(kFillFormMaxCreatedFields).then(" fields at a time.");
inline constexpr std::string_view kFillTooManyCreated = kFillTooManyCreatedText.view();
inline constexpr std::string_view kFillBadName = "Choose a unique, non-empty form field name.";
inline constexpr std::string_view kFillMissingRoot = "Invalid PDF: missing Root catalog";
inline constexpr std::string_view kFillBadPage = "Choose a page inside this PDF.";
inline constexpr std::string_view kFillBadRect = "Keep the form field inside the visible page.";
inline constexpr std::string_view kFillCheckboxValue = "Checkbox values must be true or false.";
inline constexpr LimitMessage kFillValueTooLongText =
    LimitMessage("A form field value is longer than ").then(kFillFormMaxValueUnits).then(" characters.");
inline constexpr std::string_view kFillValueTooLong = kFillValueTooLongText.view();

// A value as a web page's String() writes it.
std::string form_value_text(const json::Value& value);

// The gates fillForm applies to an opened, unencrypted document before any change: its size
// and state, usage rights, a signed field. The refusal text, or none.
std::optional<std::string> fill_form_refusal(const Document& doc, uint64_t page_count);

struct FilledForm {
  Bytes document;
  bool flatten = false;
  uint64_t page_count = 0;
};

tl::expected<FilledForm, EngineError> fill_form(const JobContext& c);
// The job: fill_form and its reply.
tl::expected<JobOutcome, EngineError> fill_form_job(const JobContext& c);

}  // namespace tesk::pdf
