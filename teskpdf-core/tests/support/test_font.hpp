// A small TrueType program built in memory for tests: chosen characters, glyph advances and
// cmap layout, with empty outlines, so that widths and glyph ids in expected output are exact.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tesk::testing {

struct TestFontSpec {
  // Character to advance (font units); glyphs are numbered from 1 in character order.
  std::map<uint32_t, uint16_t> advances;
  uint16_t units_per_em = 1000;
  int16_t box[4] = {-100, -200, 900, 800};
  // cmap encoding records, each pointing at the one format 4 subtable.
  std::vector<std::pair<uint16_t, uint16_t>> cmap_encodings = {{3, 1}};
  uint32_t version = 0x00010000;  // "OTTO" is 0x4F54544F
};

std::vector<uint8_t> build_test_font(const TestFontSpec& spec);
// The printable ASCII characters, each of the given advance.
TestFontSpec ascii_font_spec(uint16_t advance);
// A collection header ("ttcf") holding the one program.
std::vector<uint8_t> wrap_in_collection(const std::vector<uint8_t>& program);

// One sfnt table list assembled into a program (tags sorted; offsets and lengths filled).
std::vector<uint8_t> assemble_sfnt(uint32_t version, const std::map<std::string, std::vector<uint8_t>>& tables);

}  // namespace tesk::testing
