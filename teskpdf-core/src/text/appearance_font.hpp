// The font cache entry that text appearances draw with, and the glyph metrics measuring
// needs: the part of a TrueType font for new text that the forms code shares with embedding.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace tesk::pdf {

// Advances by glyph id from hmtx, and head's unitsPerEm (0 stands for 1000).
struct GlyphMetrics {
  std::vector<uint16_t> advances;
  uint16_t units_per_em = 0;
};

// One TrueType font drawn with by a job: its program from the job's assets, what its tables
// say, what has been drawn with it, its Type0 font and the three objects its embedding fills.
struct AppearanceFont {
  std::string face;  // the standard face it stands for, e.g. Helvetica-Bold: the cache key
  bool embedded = false;
  uint64_t embedded_glyph_count = 0;  // used glyphs at the last embedding
  std::vector<uint8_t> program;
  GlyphMetrics metrics;
  std::array<int16_t, 4> font_box{};       // head's xMin, yMin, xMax, yMax
  uint16_t glyph_count = 0;                // maxp's numGlyphs
  std::map<uint32_t, uint16_t> char_map;   // Unicode scalar to glyph, from cmap
  std::set<uint16_t> used_glyphs;
  std::map<uint16_t, uint32_t> glyph_chars;  // glyph id to the character it was drawn for
  uint32_t font_file_object = 0;             // the FontFile2 stream
  uint32_t cid_font_object = 0;              // the CIDFontType2 dictionary
  uint32_t to_unicode_object = 0;            // the ToUnicode stream
  uint32_t font_object = 0;                  // the Type0 font dictionary that content names
};

}  // namespace tesk::pdf
