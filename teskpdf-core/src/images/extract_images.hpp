// The extractImages job: its frame over the pages (error order, limits, display matrices) with
// the image collector as each page's content sink, and the result it answers.
#pragma once

#include <optional>
#include <string>

#include <tl/expected.hpp>

#include "core/lib.hpp"
#include "jobs/job_frame.hpp"
#include "jobs/job_types.hpp"
#include "jobs/jobopen.hpp"

namespace tesk::pdf {

tl::expected<JobOutcome, EngineError> extract_images(const JobContext& c);

}  // namespace tesk::pdf
