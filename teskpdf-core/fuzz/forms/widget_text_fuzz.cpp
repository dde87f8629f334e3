// Fuzz target for the text appearance generator: a document (damaged, with odd /DA, /MK,
// /Opt, /MaxLen, /Ff and boxes) is loaded and every field-like dictionary among its first
// objects gets an appearance of its own value, drawn with a small built-in font.
#include <cstddef>
#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "core/parser_load.hpp"
#include "forms/appearance_fonts.hpp"
#include "forms/appearance_streams.hpp"
#include "forms/widget_text.hpp"

using namespace tesk::pdf;

namespace {

constexpr size_t kMaxFields = 32;
// A small content limit keeps crafted combs and lists quick.
constexpr uint64_t kOutputLimit = 1u << 20;
constexpr uint32_t kFirstCode = 0x20;
constexpr uint32_t kLastCode = 0x24F;

void u16(Bytes& b, uint32_t v) {
  b.push_back(static_cast<uint8_t>(v >> 8));
  b.push_back(static_cast<uint8_t>(v));
}
void u32(Bytes& b, uint32_t v) {
  u16(b, v >> 16);
  u16(b, v & 0xFFFF);
}

// Codes U+0020 to U+024F as glyphs 1 up, every advance 600 of 1000.
Bytes small_font() {
  const uint32_t glyphs = kLastCode - kFirstCode + 2;
  std::map<std::string, Bytes> t;
  Bytes& head = t["head"];
  head.resize(54, 0);
  head[18] = 0x03;
  head[19] = 0xE8;
  Bytes& maxp = t["maxp"];
  u32(maxp, 0x00005000);
  u16(maxp, glyphs);
  Bytes& hhea = t["hhea"];
  hhea.resize(34, 0);
  u16(hhea, 1);
  u16(t["hmtx"], 600);
  u16(t["hmtx"], 0);
  for (uint32_t g = 0; g <= glyphs; ++g) u16(t["loca"], 0);
  t["glyf"];
  Bytes& cmap = t["cmap"];
  u16(cmap, 0);
  u16(cmap, 1);
  u16(cmap, 3);
  u16(cmap, 1);
  u32(cmap, 12);
  for (uint32_t v : {4u, 32u, 0u, 4u, 0u, 0u, 0u, kLastCode, 0xFFFFu, 0u, kFirstCode, 0xFFFFu}) u16(cmap, v);
  for (uint32_t v : {(1u - kFirstCode) & 0xFFFF, 1u, 0u, 0u}) u16(cmap, v);
  Bytes out;
  const auto n = static_cast<uint32_t>(t.size());
  u32(out, 0x00010000);
  u16(out, n);
  u16(out, 0);
  u16(out, 0);
  u16(out, 0);
  uint32_t offset = 12 + 16 * n;
  Bytes body;
  for (const auto& [tag, table] : t) {
    out.insert(out.end(), tag.begin(), tag.end());
    u32(out, 0);
    u32(out, offset + static_cast<uint32_t>(body.size()));
    u32(out, static_cast<uint32_t>(table.size()));
    body.insert(body.end(), table.begin(), table.end());
    while (body.size() % 4) body.push_back(0);
  }
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const Bytes font = small_font();
  auto loaded = load_document(std::span<const uint8_t>(data, size));
  if (!loaded) return 0;
  Document& doc = *loaded;
  AppearanceContext ctx;
  ctx.errors.job = "fillForm";
  ctx.max_output_bytes = kOutputLimit;
  for (const StandardFace& f : standard_faces()) ctx.assets[std::string(kStandardFontAssetPrefix) + std::string(f.asset_file)] = font;
  std::vector<uint32_t> fields;
  for (const auto& [number, entry] : doc.objects) {
    const Dictionary* d = entry.object.dict_or_stream_dict();
    if (d && (d->contains("FT") || d->contains("DA") || d->contains("MK"))) fields.push_back(number);
    if (fields.size() == kMaxFields) break;
  }
  for (uint32_t n : fields) {
    const PdfObject ref = PdfObject::reference(n);
    const auto [w, h] = rect_size(doc, ref);
    (void)build_text_appearance({doc, ref, n, w, h, field_value_text(doc, ref), ctx});
  }
  embed_appearance_fonts(ctx, doc);
  return 0;
}
