// The repairDocument job: rebuild with the repair engine, write, reload, and answer the
// rebuilt file only when the rebuilt and the reloaded document agree page by page.
#pragma once

#include <functional>

#include <tesk/json.hpp>
#include <tl/expected.hpp>

#include "core/lib.hpp"
#include "core/model.hpp"
#include "jobs/job_types.hpp"
#include "jobs/jobopen.hpp"
#include "jobs/repair_check.hpp"

namespace tesk::pdf {

inline constexpr std::string_view kRepairedFileName = "repaired.pdf";

// For tests only (the dispatcher never sets it): a change made to the rewrite's bytes before
// they are reloaded, so the outcomes of a writer and loader that disagree can be reached.
struct RepairJobSeams {
  std::function<void(Bytes&)> rewrite;
};

// The page reader comes from the text layer (the dispatcher binds it).
tl::expected<JobOutcome, EngineError> repair_pdf_document(const SharedBytes& input, const json::Value& options,
                                                          const JobLimits& limits, const RepairPageReader& reader,
                                                          const RepairJobSeams& seams = {});

}  // namespace tesk::pdf
