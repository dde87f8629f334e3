// The detectFormFields job: text and check-box fields proposed from the page text of a paper
// form (underscore blanks, box glyphs and brackets, "Label:" lines), minus those over widgets.
#pragma once

#include <array>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include <tesk/json.hpp>

#include "core/lib.hpp"
#include "forms/forms.hpp"
#include "jobs/job_frame.hpp"
#include "jobs/job_types.hpp"
#include "jobs/jobopen.hpp"

namespace tesk::pdf {

inline constexpr size_t kProposalNameMaxChars = 40;
// Two proposals overlap a widget when they share more than this in both axes.
inline constexpr double kProposalOverlapPoints = 0.75;

// Proposals for the lines of the pages, page by page and line by line. `names` holds the names
// given so far and receives the new ones.
json::Array detect_form_fields(const std::vector<FormPageLines>& pages, std::set<std::string>& names);
std::string proposal_field_name(std::set<std::string>& names, std::string_view label, uint64_t page);
json::Array drop_proposals_over_existing_fields(json::Array proposals, const json::Array& fields);
std::optional<std::array<double, 4>> json_rect(const json::Value& value);

tl::expected<JobOutcome, EngineError> detect_form_fields_job(const JobContext& c);

}  // namespace tesk::pdf
