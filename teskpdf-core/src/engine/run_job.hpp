// The engine's way in for one job request: options text parsed, the job dispatched, the
// reply value shaped (result plus "bytes", or the failure object).
#pragma once

#include <string_view>
#include <vector>

#include <tesk/json.hpp>

#include "jobs/job_types.hpp"

namespace tesk::pdf {

// Never fails: every engine failure is a reply with "ok": false. The input buffer is taken
// over (shared, not copied) so the document can window into it. The extra source documents
// (read by organisePages only) are taken over the same way.
json::Value run_pdf_job(std::string_view kind, json::SharedBytes bytes, std::string_view options_json,
                        std::vector<JobSource> sources = {});

}  // namespace tesk::pdf
