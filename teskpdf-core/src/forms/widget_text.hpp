// The text appearance generator: lays a value out in a text field, combo box, list box or
// free-text box in the font its /DA names, with background, border and comb cells, and
// attaches the drawing as the annotation's normal appearance.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "core/lib.hpp"
#include "core/model.hpp"
#include "forms/appearance_fonts.hpp"
#include "forms/form_flags.hpp"

namespace tesk::pdf {

inline constexpr std::string_view kAppearanceLimitMessage =
    "This appearance would be larger than the job's output limit.";

struct TextAppearanceRequest {
  Document& document;
  // The annotation's dictionary, a copy of it, or a reference to it; inheritable field
  // attributes are looked up from it along /Parent.
  PdfObject dictionary;
  // The object that receives /AP (or loses it); a missing one is left alone.
  uint32_t object_number = 0;
  double box_width = 0;
  double box_height = 0;
  std::string text;  // UTF-8, shown as given (never taken from /V)
  AppearanceContext& context;
};

enum class TextAppearanceOutcome {
  Written,           // one new form XObject, set as /AP /N
  UnsupportedGlyph,  // nothing drawn: /AP removed and the form's NeedAppearances set
};

// ASSET_MISSING when the face's program is missing; LIMIT_EXCEEDED when a comb or list
// appearance would pass the context's output limit. A character without a glyph, or a box
// whose numbers cannot be written plainly (not finite, or 1e21 and above), gives
// UnsupportedGlyph.
tl::expected<TextAppearanceOutcome, EngineError> build_text_appearance(const TextAppearanceRequest& request);

// The turn of an appearance that /MK /R asks for: ((R mod 360) + 360) mod 360 truncated (NaN
// and non-numbers 0); only 90, 180 and 270 turn the drawing.
int appearance_rotation(const Document& doc, const PdfObject& mk);
// The form matrix that shows a drawing made upright in the turned box (H × W for 90 and 270)
// over a W × H rectangle; none for the rotations that do not turn.
std::optional<std::array<double, 6>> appearance_matrix(int rotation, double W, double H);

// The font operation of a default appearance string, its size (0: automatic) and the colour
// operation, as the generator reads them.
struct DefaultAppearance {
  std::string font_name = "Helv";
  double size = 0;
  std::string colour = "0 g";
};
DefaultAppearance parse_default_appearance(std::string_view da);

// Rounded to three decimals (ties away from zero), then written as a script would print it.
void coordinate_text(std::string& out, double value);
// "r g b rg" and the like for a colour array of 1, 3 or 4 elements; none for other values.
std::optional<std::string> colour_array_operator(const Document& doc, const PdfObject& value, bool stroke);
// The glyphs of the text's characters in order; characters without a glyph are skipped.
std::vector<uint16_t> text_glyph_ids(std::u32string_view text, const CharGlyphMap& char_to_glyph);
// "<", four lower-case hexadecimal digits per glyph, ">".
std::string hex_glyph_string(std::span<const uint16_t> glyphs);
// Sets the key in the object's (stream) dictionary; dropped when there is no such object.
void set_object_dict_key(Document& doc, uint32_t number, std::string_view key, PdfObject value);

}  // namespace tesk::pdf
