// The writeAnnotations job: checks the requested removals, updates and additions against the
// annotations read from every page, applies them (an update unlists the old annotation with its
// replies and popups and writes a new one), and answers the records that changed with the file.
#pragma once

#include <tl/expected.hpp>

#include <tesk/json.hpp>

#include "core/lib.hpp"
#include "jobs/job_frame.hpp"
#include "jobs/job_types.hpp"
#include "jobs/jobopen.hpp"

namespace tesk::pdf {

inline constexpr std::string_view kWriteAnnotationsJob = "writeAnnotations";

inline constexpr std::string_view kIdsNotUniqueError = "Annotation ids must be unique across the document.";
inline constexpr std::string_view kMultipleEditsError = "Annotation {} occurs in multiple edits.";
inline constexpr std::string_view kNotFoundError = "Annotation {} cannot be found.";
inline constexpr std::string_view kAddedTwiceError = "Annotation {} cannot be added twice.";
inline constexpr std::string_view kPageOutOfRangeError = "Page {} is out of range.";
inline constexpr std::string_view kReplyIdInUseError = "Reply id {} is already in use.";
inline constexpr std::string_view kInvalidReplyDateError = "Invalid reply date.";

tl::expected<JobOutcome, EngineError> write_annotations(const JobContext& c);

}  // namespace tesk::pdf
