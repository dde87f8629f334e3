// The repairDocument job: rebuild with the repair engine, write, reload, and answer the
// rebuilt file only when the rebuilt and the reloaded document agree page by page.
#pragma once

#include <tesk/json.hpp>
#include <tl/expected.hpp>

#include "core/lib.hpp"
#include "core/model.hpp"
#include "jobs/job_types.hpp"
#include "jobs/jobopen.hpp"
#include "jobs/repair_check.hpp"

namespace tesk::pdf {

inline constexpr std::string_view kRepairedFileName = "repaired.pdf";

// The page reader comes from the text layer (the dispatcher binds it).
tl::expected<JobOutcome, EngineError> repair_pdf_document(const SharedBytes& input, const json::Value& options,
                                                          const JobLimits& limits, const RepairPageReader& reader);

}  // namespace tesk::pdf
