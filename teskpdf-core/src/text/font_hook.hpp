// The seam between the content interpreter and the font code: how `Tf`, an ExtGState Font
// entry and the text-showing operators reach fonts. Without font code, text shows no glyphs.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "core/model.hpp"
#include "text/content_lexer.hpp"
#include "text/content_sink.hpp"

namespace tesk::pdf {

struct ContentContext;
struct GraphicsState;

// A shared font, or the message that ends the run.
using FontOutcome = tl::expected<SharedFont, std::string>;

struct FontHooks {
  // `Tf` with a name operand: the page font for that resource name (a fallback when it is
  // unusable); a failure ends the run.
  FontOutcome (*load_page_font)(ContentContext& ctx, const Dictionary* resources, std::string_view name) = nullptr;
  // An ExtGState Font entry (the array, resolved): none leaves the font as it is; a failure
  // ends the run.
  std::optional<FontOutcome> (*font_for_state_entry)(ContentContext& ctx, const PdfObject& entry) = nullptr;
  // `Tj`, `TJ`, `'` and `"`: shows the strings and numbers with the state's font, moving the
  // pen in tm (its e and f).
  SinkResult (*show_text)(ContentContext& ctx, std::span<const ContentOperand> items, const GraphicsState& state,
                          Matrix& tm, const Dictionary* resources, ContentSink& sink) = nullptr;
};

// Tf sets no font, ExtGState fonts are left alone, text shows nothing.
const FontHooks& no_font_hooks();

}  // namespace tesk::pdf
