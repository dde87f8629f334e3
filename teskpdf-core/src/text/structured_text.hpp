// Page text: the collector that turns a page run's glyphs into rows of characters with their
// quads (optional content, ActualText, clipping, joining, gaps, duplicates, right-to-left).
#pragma once

#include <array>
#include <map>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include <tl/expected.hpp>

#include "core/model.hpp"
#include "jobs/repair_check.hpp"
#include "text/content_sink.hpp"
#include "text/font_hook.hpp"

namespace tesk::pdf {

// Values per item in TextRow::geometry: origin, then ascent-start, ascent-end, descent-start,
// descent-end, each x, y.
inline constexpr size_t kItemGeometrySize = 10;
// Items the rows of one page may hold (a dense real page holds tens of thousands).
inline constexpr size_t kMaxPageTextItems = 1'000'000;

struct TextRow {
  bool has_bounds = false;
  std::array<double, 4> bounds{};  // min x, min y, max x, max y
  std::vector<std::string> items;  // one character each, or an inserted " "
  std::vector<double> geometry;
  std::vector<uint8_t> item_rtl;
  std::array<double, 2> direction{1, 0};
  std::array<double, 2> pen{};
  bool has_rtl = false;
  bool vertical = false;
};

// What a page reading keeps of each item: everything, or only what joining the rows into
// text needs (the items and their directions, no geometry and no bounds).
enum class TextDetail : uint8_t { Full, TextOnly };

struct PageText {
  std::vector<TextRow> rows;
  bool no_text = true;
  bool unmapped_characters = false;
  bool hidden_or_clipped_text = false;
};

// The sink of one page run.
class TextCollector final : public ContentSink {
 public:
  struct OptionalContent {
    bool configured = false;
    bool base_on = true;
    std::unordered_set<uint32_t> on;
    std::unordered_set<uint32_t> off;
  };

  TextCollector(const Document& doc, std::optional<Dictionary> page_resources, OptionalContent oc, double page_width,
                double page_height, TextDetail detail = TextDetail::Full);

  SinkResult draw_image(ImageDraw) override { return {}; }
  SinkResult draw_inline_image(ImageDraw) override { return {}; }
  void marked_content(const Document& doc, const ContentOperation& operation, const Dictionary* resources) override;
  bool is_hidden(const Document& doc, const PdfObject& form, const Dictionary* resources) override;
  void begin_text_show(int32_t render_mode, double fill_alpha, const std::optional<Rect>& clip,
                       const Dictionary* resources) override;
  void on_glyph(Glyph glyph) override;
  std::optional<std::string_view> glyph_limit() const override { return failure_; }

  // The rows without items removed, and the page's flags; the limit's sentence once the page
  // held more text than the limits allow.
  tl::expected<PageText, std::string> finish() &&;

 private:
  struct Marked {
    std::optional<std::string> actual_text;
    bool used = false;
  };

  // The directions and size of a glyph's axes on the page, which stay the same from glyph
  // to glyph of a text show: kept for the last axes and CTM seen.
  struct AxesOnPage {
    std::array<double, 2> x_axis{};
    std::array<double, 2> y_axis{};
    Matrix ctm{};
    bool valid = false;
    std::array<double, 2> d{};  // the x axis mapped by the CTM
    double d_length = 0;
    std::array<double, 2> v{};  // the y axis mapped by the CTM
    double v_length = 0;
  };
  const AxesOnPage& axes_on_page(const Glyph& glyph);

  bool oc_visible(const PdfObject* value) const;
  bool ocg_state(const PdfObject& value) const;
  const PdfObject* properties_entry(const Dictionary* resources, std::string_view name) const;

  const Document& doc_;
  std::optional<size_t> current_row_;
  std::optional<Rect> clip_;
  std::vector<TextRow> rows_;
  std::vector<bool> visibility_stack_;
  std::vector<Marked> marked_stack_;
  std::optional<Dictionary> page_resources_;
  OptionalContent oc_;
  uint64_t hidden_depth_ = 0;
  std::array<double, 4> page_box_{};
  bool page_box_valid_ = false;
  int32_t render_mode_ = 0;
  double fill_alpha_ = 1.0;
  uint64_t hidden_count_ = 0;
  uint64_t invisible_count_ = 0;
  uint64_t unmapped_count_ = 0;
  size_t item_count_ = 0;
  std::optional<std::string_view> failure_;
  AxesOnPage axes_;
  TextDetail detail_ = TextDetail::Full;
  // Items of the current row, the last ones, that a glyph may repeat and then be dropped.
  static constexpr size_t kDuplicateLookBack = 3;
  // The origins of those items, item i at i % kDuplicateLookBack: what the duplicate test
  // compares against, kept apart from the geometry so it also works without it.
  std::array<std::array<double, 2>, kDuplicateLookBack> recent_origins_{};
};

// Fonts loaded by earlier pages of one document, by font object number, so a job that reads
// many pages loads each font once (loads are pure, so the text is the same either way).
struct PageFontCache {
  std::map<uint32_t, FontOutcome> fonts;
  SharedFont fallback;
};

// The text of one page, or the message of the first content failure.
tl::expected<PageText, std::string> structured_page_text(const Document& doc, const Dictionary& page,
                                                         PageFontCache* fonts = nullptr,
                                                         TextDetail detail = TextDetail::Full);
// The rows joined and trimmed; empty on any failure.
std::string page_plain_text(const Document& doc, const Dictionary& page);
// The text of the page at a 0-based index of the job page walk, rows joined; empty when the
// walk fails, the index is past the end, or the page's content fails.
std::string extract_page_text(const Document& doc, uint64_t index);
// The pages of one document for the repair check: page_content_bytes_by_number and
// extract_page_text, with the page walk and fonts shared by all pages and each page's text
// read from the content the check decoded.
std::unique_ptr<RepairPageSource> repair_page_source(const Document& doc);
// Each row's items in display order, "\n" after every row.
std::string join_text_rows(const std::vector<TextRow>& rows);
std::vector<size_t> row_visual_order(const TextRow& row);
// The four corners of item `index`: ascent-start, ascent-end, descent-start, descent-end.
std::array<double, 8> item_quad(const std::vector<double>& geometry, size_t index);

}  // namespace tesk::pdf
