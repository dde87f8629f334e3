// Fuzz target for TrueType subsetting: a damaged program (cut tables, loca past glyf,
// composite loops) is subset keeping a fixed glyph set and the glyph ids its last bytes name.
#include <cstddef>
#include <cstdint>
#include <set>
#include <span>

#include "text/assets.hpp"
#include "text/fonts.hpp"

using namespace tesk::pdf;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> program(data, size);
  std::set<uint16_t> used = {1, 2, 3, 4, 5, 6, 7, 8};
  for (size_t i = size >= 8 ? size - 8 : 0; i + 1 < size; i += 2) used.insert(static_cast<uint16_t>((data[i] << 8) | data[i + 1]));
  if (auto subset = subset_truetype(program, used)) {
    (void)read_table_directory(*subset);
    (void)read_sfnt_font(*subset);
  }
  return 0;
}
