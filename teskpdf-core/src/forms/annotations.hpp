// The annotation reader: a page's annotations as records in page view space, replies threaded
// under their parents, the field readers the appearance code shares, and the readAnnotations job.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include <tesk/json.hpp>

#include "core/lib.hpp"
#include "core/model.hpp"
#include "core/pages.hpp"
#include "forms/page_view.hpp"
#include "jobs/job_frame.hpp"
#include "jobs/job_types.hpp"
#include "jobs/jobopen.hpp"

namespace tesk::pdf {

inline constexpr std::string_view kReadAnnotationsJob = "readAnnotations";

inline constexpr std::string_view kDuplicateAnnotationIdError = "Duplicate annotation id {}.";
inline constexpr std::string_view kUnreadableSubtypeError = "Reading {} annotations is not supported.";
inline constexpr std::string_view kFreeTextSizeError = "Free text without a readable font size is not supported.";
inline constexpr std::string_view kSignatureImageError = "Signature image source is not available.";
inline constexpr std::string_view kOrphanReplyError = "Nested or orphaned annotation replies are not supported.";

// One /Annots element that may become a record. The dictionary is borrowed from the document
// (a stream's dictionary for a stream) and stays valid while the document's objects are not
// changed; object_number is 0 for a dictionary written inside the array itself.
struct PageAnnotation {
  const Dictionary* dict = nullptr;
  uint32_t object_number = 0;
};

// The page's /Annots in order, without non-dictionaries and Link, Popup and Widget annotations.
std::vector<PageAnnotation> collect_page_annotations(const Document& doc, uint32_t page_number);

// The records of the pages (1-based, in the order given, repeats allowed).
tl::expected<json::Array, EngineError> read_annotations(const Document& doc, std::span<const uint64_t> pages,
                                                        std::string_view job, bool password_provided);

// One top-level annotation as a record (without replies).
tl::expected<json::Object, EngineError> annotation_record(const Document& doc, const PageAnnotation& annotation,
                                                          const PageView& view, uint64_t page_number,
                                                          std::string_view job, bool password_provided);

// Field readers.
const PdfObject& dict_entry_resolved(const Dictionary& dict, const Document& doc, std::string_view key);
// /NM decoded, else the object number and "R".
std::string annotation_id(const PageAnnotation& annotation, const Document& doc);
std::string annotation_contents(const Dictionary& dict, const Document& doc);
// /Subtype as text when it is a non-empty name, else "Text".
std::string annotation_subtype(const Dictionary& dict, const Document& doc);
std::vector<double> annotation_colour_components(const Dictionary& dict, const Document& doc);
double annotation_opacity(const Dictionary& dict, const Document& doc);
double annotation_border_width(const Dictionary& dict, const Document& doc);
// /Rect ([0 0 0 0] when unreadable) as a view box: llx, lly, urx, ury hold left, top, right, bottom.
Rect annotation_box_in_view(const Dictionary& dict, const Document& doc, const PageView& view);
// The size of the first "/Font size Tf" in a default appearance text; none when there is no
// such place, NaN when the size characters do not form a number.
std::optional<double> default_appearance_font_size(std::string_view da);

// The job: input check, opening, page selection, the reader, the output check.
tl::expected<JobOutcome, EngineError> read_annotations_job(const JobContext& c);

}  // namespace tesk::pdf
