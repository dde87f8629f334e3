// The annotation dictionary writer: one checked record stored into an annotation object (the
// geometry check, the keys it owns, geometry mapped back into page space, the private keys)
// and the object-table helpers the annotation editor uses around it.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include <tesk/json.hpp>

#include "core/lib.hpp"
#include "core/model.hpp"
#include "core/pages.hpp"
#include "jobs/jobopen.hpp"
#include "forms/appearance_fonts.hpp"
#include "forms/page_view.hpp"

namespace tesk::pdf {

inline constexpr std::string_view kBoxDimensionsError = "An annotation box must have positive dimensions.";
inline constexpr std::string_view kOutsidePageError = "Keep annotations inside the visible page.";
inline constexpr std::string_view kUnwritableKindError = "Writing annotation kind {} is not supported.";
inline constexpr std::string_view kInvalidRecordFieldError = "Invalid annotation {}.";
inline constexpr std::string_view kSignatureNotPngError = "The signature image must be a PNG.";
inline constexpr std::string_view kSignaturePixelsError = "Signature image exceeds the pixel limit.";

// Size of a comment's note icon in view units.
inline constexpr double kCommentIconSize = 16;
// The smallest PNG the admission check reads: signature, IHDR length and type, width, height.
inline constexpr size_t kMinPngBytes = 24;
// Ink /Rect reaches this far past the strokes.
inline constexpr double kInkRectMargin = 2;

struct RecordContext {
  JobErrors errors;  // the job's name and password flag, for error details
  uint64_t max_render_pixels = 64'000'000;
};

// A page's box and rotation with the object number, and its view matrices.
struct WriterPage {
  uint32_t number = 0;
  PageBox box;
  PageView view;
};
WriterPage writer_page(const NumberedPageBox& page);

// Writes the record into annotation object `annotation` and has its appearance built.
tl::expected<void, EngineError> annotation_record_dict(Document& doc, const WriterPage& page, const json::Value& record,
                                                       uint32_t annotation, const RecordContext& context,
                                                       AppearanceContext& appearance);

// /Rect from a view box (the first four numbers); nothing with fewer.
void set_annotation_rect(Document& doc, uint32_t number, const PageView& view, std::span<const double> box);
// /InkList from view paths and, when some point is finite, /Rect around them.
void set_ink_list(Document& doc, uint32_t number, const PageView& view, const std::vector<std::vector<ViewPoint>>& paths);

std::vector<std::vector<ViewPoint>> json_paths_to_points(const json::Value& paths);
// The numbers of an array (NaN for elements that are not numbers); empty for anything else.
std::vector<double> json_number_list(const json::Value& value);
std::optional<ViewPoint> json_number_pair(const json::Value& value);

// Stores a page's new /Annots: into the referenced array object when /Annots is a reference
// to one (an indirect array stays indirect), else as the page's own entry.
void store_page_annots(Document& doc, uint32_t page, const PdfObject& stored_annots, Array annots);

}  // namespace tesk::pdf
