// The job dispatcher: one job request in, its JSON result and output document (or an
// EngineError) out. Kinds are matched exactly; refused kinds answer before the input is read.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tesk/json.hpp>

#include "lib.hpp"
#include "model.hpp"

namespace tesk::pdf {

struct JobSource {
  std::string key;
  SharedBytes bytes;
};

struct JobRequest {
  std::string kind;
  SharedBytes input;
  std::vector<JobSource> sources;
  json::Value options;
};

struct JobOutcome {
  std::optional<Bytes> document;
  json::Value result;
};

// The seven kinds this engine refuses with the reason "not_ported", in their order.
inline constexpr std::string_view kRefusedKinds[] = {"renderPage",  "recogniseText",  "searchablePdf",
                                                     "redact",      "replaceText",    "exportDocument",
                                                     "signWithCertificate"};

tl::expected<JobOutcome, EngineError> dispatch_job(JobRequest request);

// The result object the dispatcher's own jobs start from: "ok" true, "job" the kind.
json::Object job_result_head(std::string_view kind);

}  // namespace tesk::pdf
