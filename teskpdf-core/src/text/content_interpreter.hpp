// The content interpreter: runs a content stream against the graphics state (CTM, clip, fill
// colour, text state, font) and reports to a sink; forms, patterns, soft masks, inline images.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <tl/expected.hpp>

#include "core/model.hpp"
#include "core/pages.hpp"
#include "text/content_lexer.hpp"
#include "text/content_sink.hpp"
#include "text/font_hook.hpp"

namespace tesk::pdf {

inline constexpr int kMaxFormDepth = 32;
inline constexpr size_t kMaxOperandsPerOperation = 100'000;
inline constexpr uint64_t kMaxOperatorsPerStream = 5'000'000;
inline constexpr uint64_t kMaxOperationsPerRun = 10'000'000;
inline constexpr size_t kMaxSavedStates = 8'192;
inline constexpr uint64_t kMaxFormInvocations = 1'000'000;
// Colour spaces with more components than this are read as having this many.
inline constexpr int64_t kMaxColourComponents = 32;
// Content of forms, soft-mask groups and pattern cells run in one page run, counted per use.
inline constexpr uint64_t kMaxNestedContentBytes = 1'073'741'824;
// Decoded nested content kept for reuse within one run; beyond it content is decoded anew.
inline constexpr uint64_t kMaxCachedContentBytes = 268'435'456;
// Operations lexed ahead of running them, across the nested streams of one run; past it the
// rest of a stream is checked first and lexed a second time as it runs.
inline constexpr uint64_t kMaxLexedAheadBytes = 8'388'608;

inline constexpr std::string_view kFormDepthError = "This PDF has form objects nested too deeply.";
inline constexpr std::string_view kOperationTooLargeError = "This PDF has an oversized content operation.";
inline constexpr std::string_view kPageContentTooLargeError = "This page has too much content to process safely.";
inline constexpr std::string_view kRunContentTooLargeError = "This PDF has too much content to process safely.";
inline constexpr std::string_view kStateNestingError = "This page nests graphics states too deeply to process safely.";
inline constexpr std::string_view kInlineImageError = "This page has an unterminated inline image.";

// The state q saves and Q restores.
struct GraphicsState {
  std::optional<Rect> clip;  // in the run's device space; may be empty (x0 > x1)
  std::string fill_colour_space = "DeviceGray";
  SharedNumbers fill_components;  // never null
  SharedNumbers fill_pattern_components;
  std::optional<std::string> fill_pattern_name;  // name bytes
  std::optional<std::string> stroke_pattern_name;
  std::shared_ptr<const PdfObject> fill_colour_space_object;
  Matrix ctm = kIdentityMatrix;
  double fill_alpha = 1.0;
  SharedFont font;
  double font_size = 0;
  double character_spacing = 0;
  double word_spacing = 0;
  double horizontal_scaling = 1.0;
  double leading = 0;
  double rise = 0;
  int32_t render_mode = 0;
  bool fill_is_pattern = false;
  bool stroke_is_pattern = false;
};

// What a nested run starts from; the stroke and text state start afresh.
struct InheritedState {
  std::optional<Rect> clip;
  std::string fill_colour_space;
  SharedNumbers fill_components;
  SharedNumbers fill_pattern_components;
  std::optional<std::string> fill_pattern_name;
  std::shared_ptr<const PdfObject> fill_colour_space_object;
  double fill_alpha = 1.0;
  SharedFont font;
  double font_size = 0;
  bool fill_is_pattern = false;
};

// The state of one page's run, shared with everything nested in it.
struct ContentContext {
  explicit ContentContext(const Document& d) : doc(&d) {}

  const Document* doc;
  const FontHooks* fonts = &no_font_hooks();
  std::optional<InheritedState> inherited;
  // ExtGState font entries by object number, and the fallback font; kept by the font code.
  std::map<uint32_t, FontOutcome> font_cache;
  // Fonts given as direct dictionaries, by the dictionary's identity: they live in the run's
  // resources, so the cache ends with the run (it is never carried to another).
  std::unordered_map<const Dictionary*, FontOutcome> direct_font_cache;
  SharedFont fallback_font;
  uint64_t shown_text_bytes = 0;
  uint64_t form_invocations = 0;
  uint64_t operations = 0;  // never reset: counts every operation run with this context
  std::unordered_set<uint32_t> active_forms;
  Matrix base_matrix = kIdentityMatrix;
  std::unordered_set<uint32_t> used_tiling_patterns;
  bool run_soft_mask_groups = false;
  // Soft-mask groups being run, so a group that sets itself again is skipped.
  std::unordered_set<const PdfObject*> active_soft_masks;
  // Decoded content of forms, groups and cells, by stream, for the rest of the run.
  std::unordered_map<const PdfObject*, std::shared_ptr<const Bytes>> decoded_content;
  uint64_t cached_content_bytes = 0;
  uint64_t nested_content_bytes = 0;
  uint64_t nested_content_budget = kMaxNestedContentBytes;
  uint64_t lexed_ahead_bytes = 0;
};

using ContentResult = tl::expected<void, std::string>;

// Resets the per-run counters and sets, stores the base matrix and runs the content at depth 0.
ContentResult run_content_stream(ContentContext& ctx, std::span<const uint8_t> content, const Dictionary* resources,
                                 const Matrix& base_matrix, ContentSink& sink);
ContentResult interpret_content(ContentContext& ctx, std::span<const uint8_t> content, const Dictionary* resources,
                                const Matrix& ctm, ContentSink& sink, int depth);
// Runs a form's (or pattern cell's, or soft-mask group's) content nested in the caller's state.
ContentResult run_form_xobject(ContentContext& ctx, const PdfObject& form, std::span<const uint8_t> content,
                               const Matrix& ctm, ContentSink& sink, int depth, const GraphicsState& caller,
                               const Dictionary* caller_resources, bool soft_mask_group);

// m1 applied first, then m2.
Matrix concat_matrix(const Matrix& m1, const Matrix& m2);
// The bounds of the rectangle's four corners mapped through the matrix; NaNs passed over.
Rect transformed_bounds(const Rect& rect, const Matrix& m);

// The resource under category/name (name bytes), references followed; null when missing.
const PdfObject& find_resource(const Document& doc, const Dictionary* resources, std::string_view category,
                               std::string_view name);
// The same as an owned copy.
PdfObject lookup_resource(const Document& doc, const Dictionary* resources, std::string_view category,
                          std::string_view name);
std::optional<uint32_t> xobject_object_number(const Document& doc, const Dictionary* resources, std::string_view name);

std::optional<int64_t> device_colour_components(std::string_view name);
// The N entry of an ICC profile stream's dictionary.
std::optional<double> icc_stream_components(const Document& doc, const Dictionary* dict);
FillPaint fill_paint_snapshot(const GraphicsState& state);

// The short key's entry decides when present, else the long key's: whether it is a number,
// and its value.
std::optional<double> operand_dict_number(const ContentOperandDict& entries, std::string_view short_key,
                                          std::string_view long_key);

// Reads an inline image after `BI`: its dictionary up to `ID`, then its data up to `EI`,
// leaving the cursor after `EI`.
struct InlineImageData {
  ContentOperandDict entries;
  std::span<const uint8_t> data;
};
tl::expected<InlineImageData, std::string> read_inline_image(ContentCursor& cursor);

}  // namespace tesk::pdf
