// Test helpers for content runs: a sink that records every call as a line of text, one that
// only counts them, and font hooks whose text shows record the interpreter's state at the show.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "text/content_interpreter.hpp"
#include "text/content_sink.hpp"
#include "text/font_hook.hpp"

namespace tesk::testing {

// Counts every sink call; on_each_glyph, when set, sees each glyph (header only, so the content
// benchmark uses it without the test libraries).
class CountingSink : public pdf::ContentSink {
 public:
  pdf::SinkResult draw_image(pdf::ImageDraw) override {
    ++calls;
    return {};
  }
  pdf::SinkResult draw_inline_image(pdf::ImageDraw) override {
    ++calls;
    return {};
  }
  void marked_content(const pdf::Document&, const pdf::ContentOperation&, const pdf::Dictionary*) override { ++calls; }
  bool is_hidden(const pdf::Document&, const pdf::PdfObject&, const pdf::Dictionary*) override { return false; }
  void begin_text_show(int32_t, double, const std::optional<pdf::Rect>&, const pdf::Dictionary*) override { ++calls; }
  void on_glyph(pdf::Glyph g) override {
    ++calls;
    if (on_each_glyph) on_each_glyph(g);
  }
  uint64_t calls = 0;
  std::function<void(const pdf::Glyph&)> on_each_glyph;
};

// The state at one text-showing operator.
struct ShownText {
  pdf::Matrix ctm{};
  pdf::Matrix tm{};
  std::optional<pdf::Rect> clip;
  std::string font;  // the Tf resource name that made the font, "" for none
  double font_size = 0;
  double character_spacing = 0;
  double word_spacing = 0;
  double horizontal_scaling = 0;
  double leading = 0;
  double rise = 0;
  int32_t render_mode = 0;
  double fill_alpha = 0;
  std::string fill_colour_space;
  std::vector<double> fill_components;
  std::string items;  // the shown operands' debug text
};

class RecordingSink : public pdf::ContentSink {
 public:
  pdf::SinkResult draw_image(pdf::ImageDraw draw) override;
  pdf::SinkResult draw_inline_image(pdf::ImageDraw draw) override;
  void marked_content(const pdf::Document& doc, const pdf::ContentOperation& operation,
                      const pdf::Dictionary* resources) override;
  bool is_hidden(const pdf::Document& doc, const pdf::PdfObject& form, const pdf::Dictionary* resources) override;
  void begin_text_show(int32_t render_mode, double fill_alpha, const std::optional<pdf::Rect>& clip,
                       const pdf::Dictionary* resources) override;
  void on_glyph(pdf::Glyph glyph) override;

  // "image NAME", "inline DICT DATA", "marked OP", "hidden?", "text", "glyph"; images also
  // keep their draws' paint and CTM.
  std::vector<std::string> events;
  std::vector<pdf::FillPaint> paints;
  std::vector<pdf::Matrix> image_ctms;
  std::optional<std::string> fail_images;  // draw_image and draw_inline_image fail with it
  bool hide_forms = false;
};

// Tf gives a distinct font per name; ExtGState fonts are named "gs"; every text show records
// a ShownText into shown_texts() and calls begin_text_show.
const pdf::FontHooks& recording_font_hooks();
std::vector<ShownText>& shown_texts();

// Runs content against the document and resources with the recording hooks; clears
// shown_texts() first.
pdf::ContentResult run_recorded(const pdf::Document& doc, std::string_view content, const pdf::Dictionary* resources,
                                RecordingSink& sink, bool soft_masks = false);

}  // namespace tesk::testing
