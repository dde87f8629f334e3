// Fuzz target for the appearance fonts: a damaged program (cut tables, crafted cmap
// subtables, hmtx shorter than hhea says) stands for Helvetica; a text from its last bytes is
// covered and the font embedded.
#include <cstddef>
#include <cstdint>
#include <string>
#include <variant>

#include "forms/appearance_fonts.hpp"

using namespace tesk::pdf;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  AppearanceContext ctx;
  ctx.assets[std::string(kStandardFontAssetPrefix) + "LiberationSans-Regular.ttf"].assign(data, data + size);
  Document doc = new_document();
  auto index = resolve_appearance_font(ctx, doc, PdfObject(), "Helv");
  if (!index) return 0;
  std::u32string text = U"Aa ";
  for (size_t i = size >= 16 ? size - 16 : 0; i + 1 < size; i += 2) text.push_back(static_cast<char32_t>((data[i] << 8) | data[i + 1]));
  (void)cover_text_glyphs(ctx.fonts[*index], text);
  embed_appearance_fonts(ctx, doc);
  return 0;
}
