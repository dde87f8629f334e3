// The hooks used when no font code is given to a content run: fonts are never loaded and
// text-showing operators emit nothing.
#include "text/font_hook.hpp"

namespace tesk::pdf {

namespace {

FontOutcome no_page_font(ContentContext&, const Dictionary*, std::string_view) { return SharedFont(); }

std::optional<FontOutcome> no_state_font(ContentContext&, const PdfObject&) { return std::nullopt; }

SinkResult no_text(ContentContext&, std::span<const ContentOperand>, const GraphicsState&, Matrix&, const Dictionary*,
                   ContentSink&) {
  return {};
}

constexpr FontHooks kNoFontHooks{no_page_font, no_state_font, no_text};

}  // namespace

const FontHooks& no_font_hooks() { return kNoFontHooks; }

}  // namespace tesk::pdf
