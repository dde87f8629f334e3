// Readers of embedded font programs: the sfnt (TrueType/OpenType) reader with its character
// map choice and post names, and the built-in encodings of Type 1, TrueType and CFF programs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "text/fontdata.hpp"

namespace tesk::pdf {

// Programs shorter than this are not read as sfnt fonts.
inline constexpr size_t kMinSfntBytes = 13;
// A format 12 subtable may hold at most this many groups.
inline constexpr uint32_t kMaxCmapGroups = 100'000;
// A format 4 or 12 subtable may enumerate at most this many codes.
inline constexpr uint64_t kMaxCmapCodes = 0x200000;
// The Type 1 encoding scan reads at most this many bytes of the program.
inline constexpr size_t kMaxType1ScanBytes = 65'536;

// Code to glyph id, ascending by code; glyph 0 is never stored.
class GlyphCmap {
 public:
  GlyphCmap() = default;
  explicit GlyphCmap(std::vector<std::pair<uint32_t, uint32_t>> sorted_entries) : entries_(std::move(sorted_entries)) {}
  // The glyph of a code; 0 when the code is not mapped.
  uint32_t glyph(uint32_t code) const;
  size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  const std::vector<std::pair<uint32_t, uint32_t>>& entries() const { return entries_; }

 private:
  std::vector<std::pair<uint32_t, uint32_t>> entries_;
};

// What text extraction needs of an sfnt program.
struct SfntFont {
  std::vector<uint16_t> advances;
  // By glyph id; absent without a readable post table of version 1 or 2.
  std::optional<std::vector<std::optional<std::string>>> glyph_names;
  double units_per_em = 1000;
  uint16_t num_glyphs = 0;
  std::optional<GlyphCmap> cmap;
  uint16_t cmap_platform = 0;
  uint16_t cmap_encoding = 0;
  bool has_windows_cmap = false;
  bool has_mac_roman_cmap = false;
};

// Reads a TrueType or OpenType program (or the first font of a collection); none when the
// program is too short, of another kind, or its table directory is damaged.
std::optional<SfntFont> read_sfnt_font(std::span<const uint8_t> program);
// Glyph id for a code; with a chosen (1,0) subtable a code above 127 is a Unicode scalar
// that goes through the Mac Roman code map first. 0 means no glyph.
uint32_t glyph_for_code(const SfntFont& sfnt, uint32_t code);
// Glyph id for a byte code of a simple font: with a chosen (1,0) subtable the byte is a Mac
// code and is looked up as it is; otherwise glyph_for_code.
uint32_t glyph_for_byte_code(const SfntFont& sfnt, uint8_t code);
// The Mac Roman byte for a Unicode scalar, from the MacRomanEncoding names (lower code wins).
std::optional<uint8_t> mac_code_for_char(char32_t c);

std::optional<uint32_t> read_u32_be_checked(std::span<const uint8_t> bytes, size_t pos);
// One name per index: up to 257 the standard Macintosh name, from 258 custom name
// (index - 258) when there is one.
std::vector<std::optional<std::string>> post_glyph_names(std::span<const uint16_t> indices,
                                                         std::span<const std::string> custom_names);

// Built-in encodings of font programs; none when the program gives none.
std::optional<EncodingTable> read_type1_encoding(std::span<const uint8_t> program);
// Starts from WinAnsiEncoding (MacRomanEncoding for a font with only a Mac Roman cmap) and
// adds the post names of the glyphs the byte codes reach; sfnt may be null.
EncodingTable read_truetype_encoding(const SfntFont* sfnt);
std::optional<EncodingTable> read_compact_encoding(std::span<const uint8_t> program);

// The parts of a CFF program the encoding reader uses.
struct CompactIndex {
  std::vector<std::pair<size_t, size_t>> objects;  // (start, end) in the program
  size_t end = 0;
};
std::optional<CompactIndex> read_compact_index(std::span<const uint8_t> program, size_t start);
// The string id of each glyph, or none.
std::optional<std::vector<uint16_t>> read_compact_charset(std::span<const uint8_t> program, size_t offset,
                                                          size_t glyph_count);

}  // namespace tesk::pdf
