// Appearance streams of the annotations the engine writes: highlight and strike-out fills,
// underlines, note icons, ink strokes, mark shapes, free text through the text appearance
// generator and signature stamps, each stored as the annotation's normal appearance.
#pragma once

#include <cstdint>
#include <string_view>

#include <tl/expected.hpp>

#include "core/lib.hpp"
#include "core/model.hpp"
#include "forms/appearance_fonts.hpp"

namespace tesk::pdf {

inline constexpr std::string_view kFreeTextGlyphError =
    "This free text contains a glyph that is not supported by the available fonts.";

// The rectangle of an annotation without a readable /Rect, and the note icon's box.
inline constexpr double kNoteIconSize = 16;
// Bezier handle length of a quarter ellipse, relative to its radius.
inline constexpr double kEllipseHandle = 0.5522847498;

// Draws annotation `number` from its dictionary as it stands and sets /AP << /N form >>;
// subtypes without a drawing keep what they have. `rotation` is the page's (0..359).
tl::expected<void, EngineError> build_annotation_appearance(Document& doc, uint32_t number, int64_t rotation,
                                                            AppearanceContext& context);

}  // namespace tesk::pdf
