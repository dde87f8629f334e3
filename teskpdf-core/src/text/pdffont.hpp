// PDF fonts as text extraction sees them: PdfFont, loading a font dictionary (simple,
// composite, Type 3), the per-run font cache behind Tf and gs, and the text of a byte code.
#pragma once

#include <array>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include <tl/expected.hpp>

#include "core/model.hpp"
#include "text/content_interpreter.hpp"
#include "text/font_hook.hpp"
#include "text/fontdata.hpp"
#include "text/fonts.hpp"
#include "text/pdffont_cmap.hpp"

namespace tesk::pdf {

// A /W or /W2 range may span at most this many CIDs (c_last - c_first) ...
inline constexpr double kMaxWidthRangeSpan = 70'000;
// ... and the ranges of one array at most this many in total.
inline constexpr double kMaxWidthRangeTotal = 400'000;

inline constexpr std::string_view kCompositeWithoutCmapMessage =
    "This PDF has a composite font without a character map.";
inline constexpr std::string_view kUnsupportedWidthTableMessage = "This PDF has an unsupported font width table.";

enum class FontProgramKind : uint8_t { None, Type1, TrueType, Compact };

// What text showing works out once for a code of a composite font.
struct CodeGlyphData {
  uint32_t cid = 0;
  std::optional<std::string> text;
  double width = 0;
  bool unmapped = false;
  double vx = 0;
  double vy = 0;
  double w1y = 0;
};

// Vertical metrics of one CID from /W2.
struct CidVertical {
  double vx = 0;
  double vy = 0;
  double w1y = 0;
};

struct PdfFont {
  std::string subtype = "Type1";
  std::string base_font;
  EncodingTable encoding = standard_encoding();
  std::optional<CharacterMap> to_unicode;
  std::optional<Bytes> font_program;
  std::optional<CharacterMap> encoding_cmap;
  std::optional<Bytes> cid_to_gid;
  std::unordered_map<uint32_t, double> cid_widths;
  std::unordered_map<uint32_t, CidVertical> cid_vertical;
  double ascent = 0.8;
  double descent = -0.2;
  std::array<double, 6> font_matrix{0.001, 0, 0, 0.001, 0, 0};
  std::optional<std::string_view> standard_name = "Helvetica";
  const StandardFontMetrics* standard_metrics = standard_font_metrics("Helvetica");
  const StandardFontMetrics* fallback_metrics = nullptr;
  // NaN: the code has no width.
  std::array<double, 256> widths = nan_widths();
  double missing_width = 0;
  double default_width = 1000;
  std::array<double, 2> default_vertical{880, -1000};  // (vy, w1y)
  bool is_type0 = false;
  bool is_type3 = false;
  bool to_unicode_identity = false;
  bool has_widths_array = false;
  bool identity_encoding = false;
  FontProgramKind program_kind = FontProgramKind::None;
  bool vertical = false;

  // Filled while the font is shared (text showing and code_text); pure functions of the
  // fields above, so filling them changes nothing observable.
  mutable std::optional<std::optional<SfntFont>> sfnt_font;  // outer: read yet; inner: present
  mutable std::optional<std::unordered_map<uint32_t, char32_t>> gid_to_unicode;
  mutable std::array<std::optional<double>, 256> width_cache;
  mutable std::array<std::optional<std::string>, 256> text_cache;
  mutable std::unordered_map<uint64_t, CodeGlyphData> code_cache;  // key: code * 8 + length

  static std::array<double, 256> nan_widths() {
    std::array<double, 256> w;
    w.fill(std::numeric_limits<double>::quiet_NaN());
    return w;
  }
};

// The font of a font dictionary (or a stream's dictionary), or a failure sentence.
tl::expected<PdfFont, std::string> load_font(const Document& doc, const Dictionary& font_dict);

// The run's fonts live in its ContentContext: the outcome of loading each font object, by
// object number (loads are pure, so a font object is loaded once per run whether Tf or an
// ExtGState names it), and the fallback font once it is needed.

// Tf: the font named (name bytes, as in the resources dictionary) in the Font resources.
// A missing or malformed resource and every failed load give the fallback font, except an
// oversized character map, which is returned as the failure.
FontOutcome load_page_font(ContentContext& ctx, const Dictionary* resources, std::string_view name);
// Helvetica, loaded once per run.
SharedFont fallback_font(ContentContext& ctx);
// gs: the font of an ExtGState /Font entry [font size]; none leaves the font unchanged (not
// a non-empty array, or its first element no dictionary); a failure ends the run.
std::optional<FontOutcome> font_for_state_entry(ContentContext& ctx, const PdfObject& entry);
// The hooks a content run uses to load fonts through the functions above.
const FontHooks& pdf_font_hooks();

// The font's embedded program read as an sfnt font, on first use; null when there is none.
const SfntFont* load_sfnt_font(const PdfFont& font);

// The Unicode text of a byte code of a simple font: ToUnicode, then the encoding's glyph
// name, then (except for Symbol and ZapfDingbats) printable ASCII. Cached per code.
const std::string& code_text(const PdfFont& font, uint8_t code);
// Text from a ToUnicode map with every noncharacter (U+FDD0..U+FDEF and the last two code
// points of each plane) replaced by U+FFFD, so it counts as unmapped.
void replace_noncharacters(std::string& text);

}  // namespace tesk::pdf
