// The organisePages job: the request read from the options, the page plan (with the legacy
// actions), the checks of every input in their order, the tag mode, and the result.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>
#include <tesk/json.hpp>

#include "core/lib.hpp"
#include "core/model_text.hpp"
#include "jobs/job_frame.hpp"
#include "jobs/jobopen.hpp"
#include "organise/organise_check.hpp"
#include "organise/organise_types.hpp"

namespace tesk::pdf {

// Pages of one input and of the plan that page management handles.
inline constexpr uint64_t kOrganiseMaxPages = 5'000;
inline constexpr uint64_t kOrganiseMaxCombinedBytes = 314'572'800;
inline constexpr double kBlankPageMinSize = 10;
inline constexpr double kBlankPageMaxSize = 14'400;
inline constexpr int64_t kLegacyDefaultRotation = 90;

inline constexpr LimitMessage kKeepPagesErrorText =
    LimitMessage("Keep between 1 and ").then(kOrganiseMaxPages).then(" pages in the PDF.");
inline constexpr std::string_view kKeepPagesError = kKeepPagesErrorText.view();
inline constexpr std::string_view kRotationProblem = "Choose a valid page rotation.";
inline constexpr std::string_view kPageNumbersProblem = "Choose valid page numbers from the source PDF.";

// None when the value is absent or not an array; a list with one element that is not an
// integer (below 2^63 when non-negative) becomes the single value -1.
std::optional<std::vector<int64_t>> read_integer_list(const json::Value* value);

// The request as the dispatcher builds it from the options; sources are moved in.
tl::expected<OrganiseRequest, EngineError> read_organise_request(const json::Value& options, SharedBytes input,
                                                                 std::vector<JobSource> sources,
                                                                 std::optional<std::string> password);

tl::expected<std::vector<PlannedPage>, EngineError> build_page_plan(const OrganiseRequest& request,
                                                                    uint64_t primary_page_count,
                                                                    const std::vector<OrganiseSource>& sources,
                                                                    bool password_provided);

struct OrganiseResult {
  Bytes document;
  std::vector<std::string> changed;
  std::vector<std::string> dropped;
  uint64_t page_count = 0;
};

tl::expected<Document, EngineError> open_organise_document(const SharedBytes& bytes,
                                                           const std::optional<std::string>& password,
                                                           bool is_primary, bool password_provided);
tl::expected<OrganiseResult, EngineError> organise_pages(OrganiseRequest request, const JobLimits& limits);

bool is_identity_primary_plan(const std::vector<PlannedPage>& plan);
std::vector<uint64_t> primary_page_indexes(const std::vector<PlannedPage>& plan);
void remove_acroform_xfa(Document& doc);

// The whole job as the dispatcher runs it: request, organise_pages, the result object.
tl::expected<JobOutcome, EngineError> organise_pages_job(const JobContext& c);

}  // namespace tesk::pdf
