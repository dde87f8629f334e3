// TrueType programs for new text: the table directory, glyph and text advances, the scaled
// bounding-box numbers, the missing-asset error, and subsetting and embedding a used font.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/lib.hpp"
#include "core/model.hpp"
#include "text/appearance_font.hpp"

namespace tesk::pdf {

// Pairs (glyph, character) per bfchar block of the ToUnicode CMap.
inline constexpr size_t kToUnicodePairsPerBlock = 100;

// Big-endian; bytes at or beyond the end read as 0.
uint32_t read_u32_be(std::span<const uint8_t> bytes, size_t pos);
void write_u16_be(Bytes& buffer, size_t pos, uint16_t value);

// Tag (4 bytes, ordered byte by byte) to the table's bytes, cut to the program.
using TableDirectory = std::map<std::string, std::span<const uint8_t>>;
// The directory of a program of at least 12 bytes; at most (length - 12) / 16 records.
TableDirectory read_table_directory(std::span<const uint8_t> program);

// A glyph's advance in em, a whole number of thousandths; 0 for glyph 0.
double glyph_advance_width(const GlyphMetrics& metrics, uint16_t glyph);
// The sum of the characters' glyph advances; a character without a glyph adds 0.
double text_advance_width(std::u32string_view text, const std::map<uint32_t, uint16_t>& char_to_glyph,
                          const GlyphMetrics& metrics);
// round(value × factor) half away from zero as Integers; NaN 0, saturating at the i64 range.
std::vector<PdfObject> scaled_width_objects(std::span<const int16_t> values, double factor);

// The job's font asset is missing.
EngineError asset_required_error(std::string_view job_kind, std::string_view asset_name, bool password_provided);

// The subset of a TrueType program keeping the given glyphs (and glyph 0, and the components
// of kept composites) under their own ids; none when the program cannot be subset.
std::optional<Bytes> subset_truetype(std::span<const uint8_t> program, const std::set<uint16_t>& used_glyphs);
// The ToUnicode CMap text for glyph to character pairs.
std::string identity_to_unicode_text(const std::set<uint16_t>& used_glyphs, const std::map<uint16_t, uint32_t>& glyph_chars);
// Fills the entry's FontFile2, W and ToUnicode objects, when its used glyphs grew since the
// last embedding. Never fails: a program that cannot be subset is embedded whole.
void subset_and_embed_truetype(AppearanceFont& entry, Document& doc);

}  // namespace tesk::pdf
