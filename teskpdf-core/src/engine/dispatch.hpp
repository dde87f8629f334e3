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

// What the kind table says of a kind beside its body.
struct JobKindTraits {
  bool makes_document = false;  // a successful reply carries an output document
  bool draws_text = false;      // it draws text appearances, with the fonts under "assets"
};

struct JobKind {
  std::string_view kind;
  JobKindTraits traits;
};

// Every kind the engine runs, in the kind table's order.
std::vector<JobKind> job_kinds();

}  // namespace tesk::pdf
