// Page duplication: a widget's current appearance and the regeneration of missing ones, one
// page copied in place (annotations with fresh ids, widgets flattened), and the duplicatePages job.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>

#include <tl/expected.hpp>

#include <tesk/json.hpp>

#include "core/lib.hpp"
#include "core/model.hpp"
#include "core/pages.hpp"
#include "forms/appearance_fonts.hpp"
#include "forms/form_flatten.hpp"
#include "jobs/job_frame.hpp"
#include "jobs/job_types.hpp"
#include "jobs/jobopen.hpp"

namespace tesk::pdf {

inline constexpr std::string_view kDuplicatePagesJob = "duplicatePages";

// Values below an annotation entry or a widget appearance are copied to this depth (0..64).
inline constexpr int kMaxAnnotationCopyDepth = 64;
// UTF-16 units of a source /NM kept in the id of its copy.
inline constexpr size_t kMaxCopyIdUnits = 900;
inline constexpr std::string_view kFlattenedWidgetPrefix = "BrimelWidget";

inline constexpr std::string_view kDuplicatePageRangeError = "Page {} is out of range.";
inline constexpr std::string_view kDuplicateMaxPagesError = "Duplicated PDF exceeds maxPages.";
inline constexpr std::string_view kDuplicateXfaError = "Dynamic XFA widget appearances cannot be flattened safely.";
inline constexpr std::string_view kDuplicateRetainError = "A form widget has no appearance that can be retained safely.";
inline constexpr std::string_view kDuplicateFlattenError = "A form widget has no appearance that can be flattened safely.";
inline constexpr std::string_view kAnnotationNestingError = "Annotation nesting limit exceeded.";

// ---- widget appearances ----

// The widget value as found in /Annots: a reference or an inline dictionary.
std::optional<WidgetAppearance> read_widget_appearance(const Document& doc, const PdfObject& widget);
// Draws a fresh normal appearance for a check box, text or choice field reached through a
// reference; radio buttons, push buttons, signatures and inline widgets are left alone. Fails
// only with the errors of the text appearance generator.
tl::expected<void, EngineError> rebuild_widget_appearance(Document& doc, const PdfObject& widget,
                                                          AppearanceContext& context);

// ---- one page copy ----

// The ids (/NM texts) of all annotations of the document, grown by every copy of the run.
using AnnotationIdSet = std::unordered_set<std::string>;

// The id of an annotation's copy: the source id cut to kMaxCopyIdUnits, ".copy-" and the copy's
// number, or the number and "R" when the source has none; ".1", ".2" ... until it is unused,
// and then taken. Page copies and organisePages' repeated pages both name copies so.
std::string fresh_annotation_id(const std::string& source_id, uint32_t copy_number, AnnotationIdSet& ids);

struct CopyContext {
  json::Array dropped;
  // Source object number to its copy, so shared and cyclic values are copied once.
  std::map<uint32_t, Reference> copies;
  JobErrors errors{kDuplicatePagesJob};
};

// A deep copy of the value; pages, page tree nodes and fonts stay shared, structure parents
// are left out (and reported). LIMIT_EXCEEDED past kMaxAnnotationCopyDepth.
tl::expected<PdfObject, EngineError> copy_annotation_value(CopyContext& context, Document& doc, const PdfObject& value,
                                                           int depth);

// What the copies of one run share. The page order is kept here while copies are inserted
// and written into the page tree once, by write_page_list.
struct DuplicationRun {
  PageList pages;
  AnnotationIdSet ids;
  AppearanceContext& appearance;
  JobErrors errors{kDuplicatePagesJob};
  // The stream "q" that opens every copy whose widgets are drawn after its content.
  std::optional<Reference> open_state;
};

struct PageCopy {
  json::Array dropped;
  uint64_t annotations_copied = 0;
  uint32_t page = 0;
};

// Copies the page at `source` (0-based, in run.pages) and inserts the copy at `target` (at
// the end when past it). The copy shares the page's content and resources.
tl::expected<PageCopy, EngineError> duplicate_pages(Document& doc, DuplicationRun& run, size_t source, size_t target);

// The page tree as one level: every page gets the attributes it inherited and the root as
// Parent; the root's Kids are the pages in order.
// Unlike compress's rebuild_page_tree it copies inherited attributes down onto the pages.
void write_page_list(Document& doc, const PageList& pages);

// ---- the job ----

tl::expected<JobOutcome, EngineError> duplicate_pages_job(const JobContext& c);

}  // namespace tesk::pdf
