// The job dispatcher: one job request in, its JSON result and output document (or an
// EngineError) out. Kinds are matched exactly; refused kinds answer before the input is read.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tesk/json.hpp>

#include "core/lib.hpp"
#include "core/model.hpp"
#include "jobs/job_types.hpp"

namespace tesk::pdf {

// The seven kinds this engine refuses with the reason "not_ported", in their order.
inline constexpr std::string_view kRefusedKinds[] = {"renderPage",  "recogniseText",  "searchablePdf",
                                                     "redact",      "replaceText",    "exportDocument",
                                                     "signWithCertificate"};

tl::expected<JobOutcome, EngineError> dispatch_job(JobRequest request);

}  // namespace tesk::pdf
