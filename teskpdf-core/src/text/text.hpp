// Text showing: the codes of Tj, TJ, ' and " turned into one Glyph per code (CID, Unicode
// text, width, vertical metrics) for the sink, with the pen moved after each.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "text/content_interpreter.hpp"
#include "text/content_sink.hpp"
#include "text/font_hook.hpp"
#include "text/pdffont.hpp"

namespace tesk::pdf {

// String bytes one page run may show, nested forms included.
inline constexpr uint64_t kMaxShownTextBytes = 2'000'000;
// Entries a composite font's code cache may take.
inline constexpr size_t kMaxCodeCacheEntries = 65'536;
// Characters the text of one glyph (or one ActualText span) may hold: ToUnicode maps and
// ActualText can give a single glyph millions.
inline constexpr size_t kMaxGlyphTextCharacters = 65'536;
inline constexpr std::string_view kTooMuchTextError = "This page has too much text to process safely.";

// The number of characters of UTF-8 text (bytes that do not continue a sequence).
size_t utf8_character_count(std::string_view text);
// True when UTF-8 text holds more than kMaxGlyphTextCharacters characters.
bool glyph_text_too_long(std::string_view text);

// What one code of a string gives the glyph.
struct ShownCode {
  bool has_vertical_metrics = false;
  double vx = 0;
  double vy = 0;
  double w1y = 0;
  std::optional<std::string> text;  // none: unmapped
  double width = 0;                 // glyph units (1/1000 of text space)
  uint32_t code = 0;
  uint32_t cid = 0;
  bool word_space = false;
  uint8_t code_length = 1;
};

// Tj, TJ, ' and ": the strings and TJ adjustments of `items` with the state's font; moves the
// pen (tm's e and f). Fails only on the shown-bytes budget or an unexpandable character map.
SinkResult show_text(ContentContext& ctx, std::span<const ContentOperand> items, const GraphicsState& state,
                     Matrix& tm, const Dictionary* resources, ContentSink& sink);

// The hooks of a content run with fonts and text: font loading and show_text.
const FontHooks& text_font_hooks();

}  // namespace tesk::pdf
