// The extractText job: the page text of the selected pages with lines and words and their
// rectangles, in chunks fetched with a cursor, marked as untrusted document data.
#pragma once

#include <tesk/json.hpp>
#include <tl/expected.hpp>

#include "core/lib.hpp"
#include "core/model.hpp"
#include "jobs/jobopen.hpp"

namespace tesk::pdf {

tl::expected<json::Object, EngineError> extract_text(const SharedBytes& input, const json::Value& options,
                                                    const JobLimits& limits);

}  // namespace tesk::pdf
