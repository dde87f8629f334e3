// Fuzz target for the sfnt reader: directory, cmap choice and formats, post names, and the
// TrueType built-in encoding built from them.
#include <cstddef>
#include <cstdint>
#include <span>

#include "text/fonts.hpp"

using namespace tesk::pdf;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto font = read_sfnt_font(std::span<const uint8_t>(data, size));
  if (!font) return 0;
  for (uint32_t code = 0; code < 0x180; ++code) (void)glyph_for_code(*font, code);
  for (uint32_t code : {0x20ACu, 0x2126u, 0xF041u, 0x1F600u, 0xFFFFFFFFu}) (void)glyph_for_code(*font, code);
  (void)read_truetype_encoding(&*font);
  return 0;
}
