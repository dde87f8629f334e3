// A small TrueType program built in memory for tests: chosen characters, glyph advances and
// cmap layout, with empty outlines, so that widths and glyph ids in expected output are exact.
#include "test_font.hpp"

namespace tesk::testing {

namespace {

using Buf = std::vector<uint8_t>;

// Builds sfnt font files byte by byte, with all numbers big-endian. build_test_font fills one
// buffer per table and hands them to assemble_sfnt, which writes the directory and then the padded
// table data. Glyph numbers follow the order of the advances map, and hmtx, loca and cmap must
// agree with that order and count. wrap_in_collection takes a finished program and shifts its
// table offsets to make room for a collection header.
void u16(Buf& b, uint32_t v) {
  b.push_back(static_cast<uint8_t>(v >> 8));
  b.push_back(static_cast<uint8_t>(v));
}
void u32(Buf& b, uint32_t v) {
  u16(b, v >> 16);
  u16(b, v & 0xFFFF);
}

}  // namespace

std::vector<uint8_t> assemble_sfnt(uint32_t version, const std::map<std::string, std::vector<uint8_t>>& tables) {
  Buf out;
  const auto n = static_cast<uint32_t>(tables.size());
  // e ends as the largest power with 2^e not above n. Seven tables give e = 2, so the three search
  // fields are 64, 2 and 112 - 64 = 48.
  uint32_t e = 0;
  while ((2u << e) <= n) ++e;
  u32(out, version);
  u16(out, n);
  u16(out, 16u << e);
  u16(out, e);
  u16(out, 16 * n - (16u << e));
  uint32_t offset = 12 + 16 * n;
  Buf body;
  for (const auto& [tag, data] : tables) {
    out.insert(out.end(), tag.begin(), tag.end());
    u32(out, 0);
    u32(out, offset + static_cast<uint32_t>(body.size()));
    u32(out, static_cast<uint32_t>(data.size()));
    body.insert(body.end(), data.begin(), data.end());
    while (body.size() % 4) body.push_back(0);
  }
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

std::vector<uint8_t> build_test_font(const TestFontSpec& spec) {
  // One more than the characters, for .notdef at glyph 0.
  const auto glyphs = static_cast<uint32_t>(spec.advances.size() + 1);
  std::map<std::string, Buf> t;
  Buf& head = t["head"];
  u32(head, 0x00010000);
  u32(head, 0x00010000);
  u32(head, 0);
  u32(head, 0x5F0F3CF5);
  u16(head, 0);
  u16(head, spec.units_per_em);
  for (int k = 0; k < 4; ++k) u32(head, 0);  // created, modified
  for (int16_t v : spec.box) u16(head, static_cast<uint16_t>(v));
  u16(head, 0);  // macStyle
  u16(head, 8);
  u16(head, 2);
  u16(head, 0);  // short loca
  u16(head, 0);
  Buf& maxp = t["maxp"];
  u32(maxp, 0x00005000);
  u16(maxp, glyphs);
  Buf& hhea = t["hhea"];
  u32(hhea, 0x00010000);
  for (int k = 0; k < 15; ++k) u16(hhea, 0);
  u16(hhea, glyphs);
  Buf& hmtx = t["hmtx"];
  u16(hmtx, 500);  // .notdef
  u16(hmtx, 0);
  for (const auto& [c, advance] : spec.advances) {
    u16(hmtx, advance);
    u16(hmtx, 0);
  }
  Buf& loca = t["loca"];
  // One entry more than there are glyphs, all zero, so every glyph has an empty outline and glyf
  // can stay empty.
  for (uint32_t g = 0; g <= glyphs; ++g) u16(loca, 0);
  t["glyf"];

  // One format 4 subtable, a segment per character and the closing one.
  Buf sub;
  const auto segs = static_cast<uint32_t>(spec.advances.size() + 1);
  u16(sub, 4);
  u16(sub, 0);  // length, filled below
  u16(sub, 0);
  u16(sub, 2 * segs);
  u16(sub, 0);
  u16(sub, 0);
  u16(sub, 0);
  for (const auto& [c, advance] : spec.advances) u16(sub, c);
  u16(sub, 0xFFFF);
  u16(sub, 0);
  for (const auto& [c, advance] : spec.advances) u16(sub, c);
  u16(sub, 0xFFFF);
  uint32_t g = 1;
  // The delta maps a character to its glyph modulo 65536: if 'A' (65) is glyph 1, the delta is
  // 65472, and 65 + 65472 wraps to 1. The closing segment's delta of 1 takes 0xFFFF to glyph 0.
  for (const auto& [c, advance] : spec.advances) u16(sub, (g++ - c) & 0xFFFF);
  u16(sub, 1);
  for (uint32_t k = 0; k < segs; ++k) u16(sub, 0);
  // The length is known only now: 16 + 8 * segs bytes, so 784 for the 95 characters of
  // ascii_font_spec.
  sub[2] = static_cast<uint8_t>(sub.size() >> 8);
  sub[3] = static_cast<uint8_t>(sub.size());
  Buf& cmap = t["cmap"];
  u16(cmap, 0);
  u16(cmap, static_cast<uint32_t>(spec.cmap_encodings.size()));
  const auto sub_offset = static_cast<uint32_t>(4 + 8 * spec.cmap_encodings.size());
  for (const auto& [platform, encoding] : spec.cmap_encodings) {
    u16(cmap, platform);
    u16(cmap, encoding);
    u32(cmap, sub_offset);
  }
  cmap.insert(cmap.end(), sub.begin(), sub.end());
  return assemble_sfnt(spec.version, t);
}

TestFontSpec ascii_font_spec(uint16_t advance) {
  TestFontSpec spec;
  for (uint32_t c = 0x20; c < 0x7F; ++c) spec.advances[c] = advance;
  return spec;
}

std::vector<uint8_t> wrap_in_collection(const std::vector<uint8_t>& program) {
  Buf out;
  u32(out, 0x74746366);  // "ttcf"
  u32(out, 0x00010000);
  u32(out, 1);
  u32(out, 16);
  // The member's offsets are relative to the file, so shift its table records.
  Buf member = program;
  const uint32_t tables = (uint32_t{member[4]} << 8) | member[5];
  for (uint32_t i = 0; i < tables; ++i) {
    const size_t at = 12 + 16 * i + 8;
    uint32_t off = (uint32_t{member[at]} << 24) | (uint32_t{member[at + 1]} << 16) | (uint32_t{member[at + 2]} << 8) | member[at + 3];
    // The collection header is 16 bytes, so a table at 124 is now found at 140.
    off += 16;
    for (int k = 0; k < 4; ++k) member[at + k] = static_cast<uint8_t>(off >> (24 - 8 * k));
  }
  out.insert(out.end(), member.begin(), member.end());
  return out;
}

}  // namespace tesk::testing
