// The font cache entry that text appearances draw with, and the glyph metrics measuring
// needs: the part of a TrueType font for new text that the forms code shares with embedding.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <vector>

namespace tesk::pdf {

// Advances by glyph id from hmtx, and head's unitsPerEm (0 stands for 1000).
struct GlyphMetrics {
  std::vector<uint16_t> advances;
  uint16_t units_per_em = 0;
};

// One TrueType font drawn with by a job: its program from the job's assets, what has been
// drawn with it, and the three objects its embedding fills.
struct AppearanceFont {
  bool embedded = false;
  uint64_t embedded_glyph_count = 0;  // used glyphs at the last embedding
  std::vector<uint8_t> program;
  GlyphMetrics metrics;
  std::set<uint16_t> used_glyphs;
  std::map<uint16_t, uint32_t> glyph_chars;  // glyph id to the character it was drawn for
  uint32_t font_file_object = 0;             // the FontFile2 stream
  uint32_t cid_font_object = 0;              // the CIDFontType2 dictionary
  uint32_t to_unicode_object = 0;            // the ToUnicode stream
};

}  // namespace tesk::pdf
