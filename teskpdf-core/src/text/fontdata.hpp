// The fixed font data and the name services built on it: the 14 standard fonts (names,
// aliases, metrics), the simple and compact-font encodings, glyph names to Unicode text.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "text/fontdata_tables.hpp"

namespace tesk::pdf {

using StandardFontMetrics = font_tables::StandardFontMetrics;
using font_tables::GlyphWidth;

// 256 glyph names by byte code; an empty name means the code has no name.
using EncodingTable = std::array<std::string, 256>;

// One of the 14 standard names for a font name (a six-capital subset prefix removed, the
// listed aliases mapped), or none.
std::optional<std::string_view> standard_font_name(std::string_view font_name);
// The metrics record of one of the 14 standard names, or null.
const StandardFontMetrics* standard_font_metrics(std::string_view standard_name);

// StandardEncoding, WinAnsiEncoding or MacRomanEncoding by exact name; none for others.
std::optional<EncodingTable> named_simple_encoding(std::string_view name);
EncodingTable standard_encoding();
EncodingTable win_ansi_encoding();
EncodingTable mac_roman_encoding();
EncodingTable symbol_encoding();
EncodingTable dingbats_encoding();
EncodingTable compact_expert_encoding();
// The compact-font standard string of ids 0 to 390; none beyond.
std::optional<std::string_view> compact_standard_string(uint32_t id);
// The 258 names of the standard Macintosh glyph order.
std::span<const std::string_view> mac_standard_glyph_names();

// Text of a PDF string: FE FF UTF-16BE, FF FE UTF-16LE (unpaired surrogates U+FFFD, an odd
// last byte dropped), anything else Latin-1.
std::string decode_bom_text(std::string_view bytes);

// The Unicode text (UTF-8) a glyph name stands for, possibly empty; never fails.
std::string glyph_name_to_unicode(std::string_view name);
// The same for a font whose standard name is ZapfDingbats: the Dingbats glyph list first.
std::string dingbats_glyph_name_to_unicode(std::string_view name);
// The width stored for the name in a sorted width list, or none.
std::optional<double> standard_width(std::span<const GlyphWidth> glyph_widths, std::string_view name);

}  // namespace tesk::pdf
