// The sfnt reader (directory, cmap choice and formats with their caps, post names, Mac codes)
// and the built-in encodings of TrueType, CFF and Type 1 programs, over programs built here.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "text/fonts.hpp"

namespace tesk::pdf {
namespace {

using Bytes = std::vector<uint8_t>;

// Writes big-endian, the byte order of sfnt and CFF data. Bits above the low 16 are dropped by the
// casts.
void put16(Bytes& b, uint32_t v) {
  b.push_back(static_cast<uint8_t>(v >> 8));
  b.push_back(static_cast<uint8_t>(v));
}
void put32(Bytes& b, uint32_t v) {
  put16(b, v >> 16);
  put16(b, v & 0xFFFF);
}
// A plain literal converts to a view that ends at its first NUL; a std::string built with an
// explicit length keeps the NULs inside it.
Bytes text_bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

using Tables = std::vector<std::pair<std::string, Bytes>>;

// Builds the directory and the table bodies side by side, then joins them. Tags must have four
// characters, or the records lose their 16-byte size. Search fields and checksums are written as
// zero.
Bytes sfnt(const Tables& tables, uint32_t signature = 0x00010000) {
  Bytes out;
  put32(out, signature);
  put16(out, static_cast<uint32_t>(tables.size()));
  put16(out, 0);
  put16(out, 0);
  put16(out, 0);
  // Table offsets count from the start of the file, past the 12-byte header and all records: with
  // two tables the first body lies at 12 + 32 = 44.
  size_t offset = 12 + 16 * tables.size();
  Bytes data;
  for (const auto& [tag, body] : tables) {
    for (char c : tag) out.push_back(static_cast<uint8_t>(c));
    put32(out, 0);
    put32(out, static_cast<uint32_t>(offset + data.size()));
    put32(out, static_cast<uint32_t>(body.size()));
    // The padding to four bytes comes after the length was recorded, so a record states the true
    // size of its table and the next one still starts aligned.
    data.insert(data.end(), body.begin(), body.end());
    while (data.size() % 4) data.push_back(0);
  }
  out.insert(out.end(), data.begin(), data.end());
  return out;
}

struct Sub {
  uint16_t platform, encoding;
  Bytes body;
};
// Subtable offsets count from the start of this table, not of the font: with one record the body
// lies at 4 + 8 = 12. Bodies follow each other without padding.
Bytes cmap_table(const std::vector<Sub>& subs) {
  Bytes out;
  put16(out, 0);
  put16(out, static_cast<uint32_t>(subs.size()));
  size_t offset = 4 + 8 * subs.size();
  Bytes data;
  for (const auto& s : subs) {
    put16(out, s.platform);
    put16(out, s.encoding);
    put32(out, static_cast<uint32_t>(offset + data.size()));
    data.insert(data.end(), s.body.begin(), s.body.end());
  }
  out.insert(out.end(), data.begin(), data.end());
  return out;
}

Bytes format0(const std::vector<std::pair<int, int>>& map) {
  Bytes b;
  put16(b, 0);
  // 262 is the whole subtable: three 16-bit fields and 256 glyph bytes.
  put16(b, 262);
  put16(b, 0);
  Bytes glyphs(256, 0);
  // Codes must lie in 0..255, as they index the array directly. Unlisted codes keep glyph 0, which
  // the reader leaves out of the map.
  for (auto [c, g] : map) glyphs[c] = static_cast<uint8_t>(g);
  b.insert(b.end(), glyphs.begin(), glyphs.end());
  return b;
}

// With range_offset 0 the glyph is code + delta modulo 65536; otherwise range_offset leads from
// its own field to a glyph id, and delta is added to ids other than 0.
struct Seg {
  uint16_t start, end, delta, range_offset;
};
// Segments as given; glyph ids (for non-zero range offsets) follow the idRangeOffset array.
Bytes format4(const std::vector<Seg>& segs, const std::vector<uint16_t>& glyph_ids = {}) {
  Bytes b;
  put16(b, 4);
  put16(b, 0);
  put16(b, 0);
  // The format stores twice the segment count. The length field above and the search fields below
  // stay zero.
  put16(b, static_cast<uint32_t>(2 * segs.size()));
  put16(b, 0);
  put16(b, 0);
  put16(b, 0);
  for (const auto& s : segs) put16(b, s.end);
  // The padding word between the end and start arrays; without it the start codes would be read
  // two bytes off.
  put16(b, 0);
  for (const auto& s : segs) put16(b, s.start);
  for (const auto& s : segs) put16(b, s.delta);
  for (const auto& s : segs) put16(b, s.range_offset);
  for (uint16_t g : glyph_ids) put16(b, g);
  return b;
}

// A declared count other than SIZE_MAX replaces the true one, so that a test can promise more
// entries than the data holds.
Bytes format6(uint16_t first, const std::vector<uint16_t>& entries, size_t declared = SIZE_MAX) {
  Bytes b;
  put16(b, 6);
  put16(b, 0);
  put16(b, 0);
  put16(b, first);
  put16(b, static_cast<uint32_t>(declared == SIZE_MAX ? entries.size() : declared));
  for (uint16_t e : entries) put16(b, e);
  return b;
}

struct Group {
  uint32_t start, end, glyph;
};
// The declared count works as in format6, with UINT32_MAX meaning the real number of groups.
Bytes format12(const std::vector<Group>& groups, uint32_t declared = UINT32_MAX) {
  Bytes b;
  put16(b, 12);
  put16(b, 0);
  put32(b, 0);
  put32(b, 0);
  put32(b, declared == UINT32_MAX ? static_cast<uint32_t>(groups.size()) : declared);
  for (const auto& g : groups) {
    put32(b, g.start);
    put32(b, g.end);
    put32(b, g.glyph);
  }
  return b;
}

// Indices 0 to 257 select standard Macintosh names, and index 258 + n selects names[n]. Each name
// is stored behind a single length byte, so it must not exceed 255 bytes.
Bytes post_v2(const std::vector<uint16_t>& indices, const std::vector<std::string>& names) {
  Bytes b;
  put32(b, 0x00020000);
  // Fills the fixed header up to 32 bytes with zeros; the glyph count follows directly after it.
  b.resize(32, 0);
  put16(b, static_cast<uint32_t>(indices.size()));
  for (uint16_t i : indices) put16(b, i);
  for (const auto& n : names) {
    b.push_back(static_cast<uint8_t>(n.size()));
    b.insert(b.end(), n.begin(), n.end());
  }
  return b;
}

// n must not exceed the size, or the unsigned subtraction wraps round.
Bytes without_last(Bytes b, size_t n) {
  b.resize(b.size() - n);
  return b;
}

// A rejected program is reported here and gives a default font, so the caller's remaining checks
// still run.
SfntFont read_ok(const Bytes& program) {
  auto f = read_sfnt_font(program);
  EXPECT_TRUE(f.has_value());
  return f ? std::move(*f) : SfntFont{};
}

// The result is also {0, 0} when no subtable was chosen, as in the last case of CmapPreference.
std::pair<uint16_t, uint16_t> chosen(const Bytes& cmap) {
  const SfntFont f = read_ok(sfnt({{"cmap", cmap}}));
  return {f.cmap_platform, f.cmap_encoding};
}

TEST(SfntReader, DirectoryBoundaries) {
  Bytes twelve = {0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_FALSE(read_sfnt_font(twelve));
  // The same empty directory is refused at 12 bytes and accepted at 13, which fixes the smallest
  // size the reader takes.
  twelve.push_back(0);
  const SfntFont empty = read_ok(twelve);
  // 1000 is the reader's default where no usable head table sets the value.
  EXPECT_EQ(empty.units_per_em, 1000);
  EXPECT_FALSE(empty.cmap);
  EXPECT_TRUE(empty.advances.empty());
  EXPECT_FALSE(read_sfnt_font(text_bytes("wOFF\0\0\0\0\0\0\0\0\0")));
  EXPECT_TRUE(read_sfnt_font(text_bytes(std::string("OTTO\0\0\0\0\0\0\0\0\0", 13))));
  EXPECT_TRUE(read_sfnt_font(text_bytes(std::string("true\0\0\0\0\0\0\0\0\0", 13))));

  Bytes head(54, 0);
  head[18] = 0x08;  // 2048
  // The glyph count is the last 16-bit field of this six-byte maxp, at offset 4.
  Bytes font = sfnt({{"head", head}, {"maxp", {0, 0, 0x50, 0, 0, 7}}});
  EXPECT_EQ(read_ok(font).units_per_em, 2048);
  EXPECT_EQ(read_ok(font).num_glyphs, 7);
  // The last record cut short loses the whole program.
  Bytes cut(font.begin(), font.begin() + 12 + 16 + 10);
  EXPECT_FALSE(read_sfnt_font(cut));
  // A record whose offset lies past the end is skipped, the others kept.
  Bytes past = font;
  // Byte 8 of a record is the top byte of its offset. The head table's offset 44 becomes
  // 0x7F00002C, so units_per_em falls back to 1000 while maxp is still read.
  past[12 + 8] = 0x7F;
  const SfntFont kept = read_ok(past);
  EXPECT_EQ(kept.units_per_em, 1000);
  EXPECT_EQ(kept.num_glyphs, 7);
  // A collection reads its first font.
  Bytes ttc = text_bytes("ttcf");
  put32(ttc, 0x00010000);
  // One font, whose directory starts at byte 16, right after this header of four 4-byte fields.
  put32(ttc, 1);
  put32(ttc, 16);
  ttc.insert(ttc.end(), font.begin(), font.end());
  // Table offsets in the copied directory count from the start of the collection.
  for (size_t r = 0; r < 2; ++r) ttc[16 + 12 + 16 * r + 11] += 16;
  EXPECT_EQ(read_ok(ttc).num_glyphs, 7);
  // Thirteen bytes end inside the first font's offset, which takes bytes 12 to 15.
  Bytes bad_ttc(ttc.begin(), ttc.begin() + 13);
  EXPECT_FALSE(read_sfnt_font(bad_ttc));
  // units_per_em 0 is kept; short head and maxp keep the defaults.
  EXPECT_EQ(read_ok(sfnt({{"head", Bytes(20, 0)}})).units_per_em, 0);
  // units_per_em takes bytes 18 and 19 of head, so 20 bytes are enough and 19 are one too few.
  EXPECT_EQ(read_ok(sfnt({{"head", Bytes(19, 0)}, {"maxp", Bytes(5, 9)}})).units_per_em, 1000);
}

TEST(SfntReader, Advances) {
  Bytes hhea(36, 0);
  // The last two bytes of the 36-byte hhea hold the number of hmtx records; only the low byte is
  // needed here.
  hhea[35] = 3;
  // Each record is a 16-bit advance and a 16-bit bearing: 0x01F4 is 500 and 0x0258 is 600. The
  // third record is cut after one byte, so three are promised and two are read.
  const Bytes hmtx = {0x01, 0xF4, 0, 0, 0x02, 0x58, 0, 0, 0x03};
  EXPECT_EQ(read_ok(sfnt({{"hhea", hhea}, {"hmtx", hmtx}})).advances, (std::vector<uint16_t>{500, 600}));
  // A smaller count wins over the data: the second record is complete but is not read.
  hhea[35] = 1;
  EXPECT_EQ(read_ok(sfnt({{"hhea", hhea}, {"hmtx", hmtx}})).advances, (std::vector<uint16_t>{500}));
  EXPECT_TRUE(read_ok(sfnt({{"hhea", Bytes(35, 1)}, {"hmtx", hmtx}})).advances.empty());
}

TEST(SfntReader, CmapPreference) {
  const Bytes f4 = format4({{0x41, 0x41, 1, 0}, {0xFFFF, 0xFFFF, 1, 0}});
  // Format 2 is one the reader does not use, so a record with this body stands for a listed but
  // unusable subtable.
  const Bytes f2 = {0, 2, 0, 0};
  struct Case {
    std::vector<Sub> subs;
    std::pair<uint16_t, uint16_t> want;
  };
  // The choice goes by platform and encoding, not by record order: (3,10) beats (3,1), (3,1) beats
  // (0,3), and (3,0) beats (1,0). An unusable subtable passes the turn to the next pair, not to a
  // second record of the same pair: in the fourth case the good (3,1) is ignored and (1,0) is
  // chosen. An unknown pair gives nothing.
  const std::vector<Case> cases = {
      {{{3, 1, f4}, {3, 10, format12({{0x41, 0x41, 5}})}}, {3, 10}},
      {{{1, 0, format0({{0x41, 3}})}, {3, 0, f4}}, {3, 0}},
      {{{3, 10, f2}, {0, 6, f4}, {3, 1, f4}}, {0, 6}},
      {{{3, 1, f2}, {3, 1, f4}, {1, 0, format0({})}}, {1, 0}},
      {{{0, 3, f4}, {3, 1, f4}}, {3, 1}},
      {{{7, 7, f4}}, {0, 0}},
  };
  for (size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(chosen(cmap_table(cases[i].subs)), cases[i].want) << i;
  // The flags describe the records, not the choice.
  const SfntFont f = read_ok(sfnt({{"cmap", cmap_table({{3, 10, f2}, {1, 0, f2}})}}));
  EXPECT_TRUE(f.has_windows_cmap);
  EXPECT_TRUE(f.has_mac_roman_cmap);
  EXPECT_FALSE(f.cmap);
  // A subtable offset outside the table is passed over.
  Bytes outside = cmap_table({{3, 1, f4}, {3, 0, f4}});
  // Byte 8 is the top byte of the first record's offset, after the 4-byte table header and that
  // record's platform and encoding.
  outside[8] = 0x7F;
  EXPECT_EQ(chosen(outside), (std::pair<uint16_t, uint16_t>{3, 0}));
}

TEST(SfntReader, CmapFormats) {
  struct Case {
    std::string name;
    Bytes sub;
    std::vector<std::pair<uint32_t, uint32_t>> want;  // nullopt-ish: empty with fail flag
    // Needed because an empty want is ambiguous: format 4 with zero segments gives a map without
    // entries, while a cut subtable gives no map at all.
    bool fails = false;
  };
  // Glyph arithmetic wraps at 65536: 0x41 + 0xFFC2 is 0x10003, so glyph 3. In the range offset
  // case the second segment's 2 leads from the last field of its array to the first glyph id: 7
  // plus delta 1 is 8, 0 stays unmapped, and 9 gives 10. In "too many codes" the groups hold
  // 0x110000 + 0xF0001 = 0x200001 codes, one above the limit.
  const std::vector<Case> cases = {
      {"format 0", format0({{0x20, 1}, {0x41, 2}}), {{0x20, 1}, {0x41, 2}}},
      {"format 0 short", without_last(format0({}), 1), {}, true},
      {"format 4 delta", format4({{0x41, 0x42, 0xFFC2, 0}, {0xFFFF, 0xFFFF, 1, 0}}), {{0x41, 3}, {0x42, 4}}},
      {"format 4 never FFFF", format4({{0xFFFD, 0xFFFF, 5, 0}}), {{0xFFFD, 2}, {0xFFFE, 3}}},
      {"format 4 reversed segment", format4({{0x50, 0x40, 1, 0}, {0x41, 0x41, 1, 0}}), {{0x41, 0x42}}},
      // idRangeOffset 4 from the second entry of a two-segment array reaches the glyph ids.
      {"format 4 range offset", format4({{0x30, 0x30, 1, 0}, {0x41, 0x43, 1, 2}}, {7, 0, 9}), {{0x30, 0x31}, {0x41, 8}, {0x43, 10}}},
      {"format 4 zero segments", format4({}), {}},
      {"format 4 cut", without_last(format4({{0x41, 0x42, 1, 0}}), 2), {}, true},
      {"format 6", format6(0x100, {5, 0, 6}), {{0x100, 5}, {0x102, 6}}},
      {"format 6 empty", format6(0x100, {}), {}},
      {"format 6 short", format6(0x100, {5}, 2), {}, true},
      {"format 12", format12({{0x1F600, 0x1F601, 40}, {0x41, 0x41, 0}}), {{0x1F600, 40}, {0x1F601, 41}}},
      {"format 12 reversed", format12({{5, 4, 1}}), {}, true},
      {"format 12 beyond Unicode", format12({{0x10FFFF, 0x110000, 1}}), {}, true},
      {"format 12 too many groups", format12({}, 100'001), {}, true},
      {"format 12 too many codes", format12({{0, 0x10FFFF, 1}, {0, 0xF0000, 1}}), {}, true},
      {"format 12 group cut", format12({}, 1), {}, true},
  };
  for (const auto& c : cases) {
    // The subtable under test is the only one, so a rejected one has no fallback and leaves the
    // font without a map.
    const SfntFont f = read_ok(sfnt({{"cmap", cmap_table({{3, 1, c.sub}})}}));
    if (c.fails) {
      EXPECT_FALSE(f.cmap) << c.name;
      continue;
    }
    ASSERT_TRUE(f.cmap) << c.name;
    EXPECT_EQ(f.cmap->entries(), c.want) << c.name;
  }
  // Exactly 0x200000 codes in format 12 are accepted.
  const SfntFont full = read_ok(sfnt({{"cmap", cmap_table({{3, 10, format12({{0, 0x10FFFF, 1}, {0, 0xEFFFF, 2}})}})}}));
  ASSERT_TRUE(full.cmap);
  // The groups hold 0x110000 + 0xF0000 codes, but the second lies inside the first, so only
  // 0x110000 distinct ones remain. The limit counts codes as they are listed, repeats included.
  EXPECT_EQ(full.cmap->size(), 0x110000u);
  // The second group maps code 0 to glyph 2, so code 5 gets 7; the first would have given 6.
  EXPECT_EQ(full.cmap->glyph(5), 7u);  // the later group replaces
}

// Overlapping format 4 segments enumerate the same codes again; past the cap the subtable is
// not used and the next pair is tried.
TEST(SfntReader, OverlappingFormat4SegmentsAreCapped) {
  // Each segment lists 65,535 codes, so 40 of them make 2,621,400 and pass the cap, while the 32
  // segments below make 2,097,120 and stay within it.
  std::vector<Seg> segs(40, Seg{0, 0xFFFE, 1, 0});
  segs.push_back({0xFFFF, 0xFFFF, 1, 0});
  const SfntFont f = read_ok(sfnt({{"cmap", cmap_table({{3, 1, format4(segs)}, {3, 0, format0({{1, 1}})}})}}));
  EXPECT_EQ(f.cmap_encoding, 0);
  std::vector<Seg> few(32, Seg{0, 0xFFFE, 1, 0});
  const SfntFont g = read_ok(sfnt({{"cmap", cmap_table({{3, 1, format4(few)}})}}));
  ASSERT_TRUE(g.cmap);
  // Repeats collapse to the codes 0 to 0xFFFE. With delta 1 none of them maps to glyph 0, so none
  // is dropped.
  EXPECT_EQ(g.cmap->size(), 0xFFFFu);
}

TEST(SfntReader, PostNames) {
  // Version 1 needs nothing but its version number: the names are the standard Macintosh order,
  // where glyph 3 is the space.
  EXPECT_EQ(read_ok(sfnt({{"post", {0, 1, 0, 0}}})).glyph_names->at(3), "space");
  // 36 is the standard name A, 258 and 259 take the two strings, and 260 has no string left, so
  // that glyph alone stays nameless.
  const SfntFont v2 = read_ok(sfnt({{"post", post_v2({0, 36, 258, 259, 260}, {"alpha.sc", "b"})}}));
  ASSERT_TRUE(v2.glyph_names);
  const std::vector<std::optional<std::string>> want = {".notdef", "A", "alpha.sc", "b", std::nullopt};
  EXPECT_EQ(*v2.glyph_names, want);
  // Here the cut falls in the index array, and the whole name list is lost.
  Bytes cut = post_v2({0, 36, 258}, {});
  cut.resize(cut.size() - 1);
  EXPECT_FALSE(read_ok(sfnt({{"post", cut}})).glyph_names);
  // Here the cut falls in the last string, and only the glyph that uses it loses its name.
  Bytes run_past = post_v2({258, 259}, {"ab", "cd"});
  run_past.resize(run_past.size() - 1);
  EXPECT_EQ(*read_ok(sfnt({{"post", run_past}})).glyph_names,
            (std::vector<std::optional<std::string>>{"ab", std::nullopt}));
  // No names come from version 3, from a version 2 table shorter than its header, or from three
  // bytes, which cannot hold a version.
  EXPECT_FALSE(read_ok(sfnt({{"post", {0, 3, 0, 0, 0, 0}}})).glyph_names);
  EXPECT_FALSE(read_ok(sfnt({{"post", Bytes{0, 2, 0, 0, 0, 0}}})).glyph_names);
  EXPECT_FALSE(read_ok(sfnt({{"post", {0, 1, 0}}})).glyph_names);
}

TEST(SfntReader, MacRomanCodes) {
  // The subtable is keyed by Mac codes: 0x8A is adieresis, 0xBD the ohm sign and 0xDB the currency
  // sign.
  const SfntFont f = read_ok(sfnt({{"cmap", cmap_table({{1, 0, format0({{0x8A, 4}, {0x41, 5}, {0xBD, 6}, {0xDB, 7}})}})}}));
  struct Case {
    uint32_t code;
    uint32_t glyph;
  };
  // The argument is a Unicode character, turned into a Mac code first: U+00E4 becomes 0x8A and
  // finds glyph 4, while 0x8A itself is a control character and finds none. 0xDB answers to the
  // currency sign, not the euro, and 0xBD to U+2126, not to the Greek capital omega.
  for (const Case& c : std::vector<Case>{{0xE4, 4}, {0x41, 5}, {0x20AC, 0}, {0x2126, 6}, {0x3A9, 0}, {0xA4, 7}, {0x8A, 0}}) {
    EXPECT_EQ(glyph_for_code(f, c.code), c.glyph) << c.code;
  }
  // The byte is used as a Mac code as it stands, so 0x8A now finds the glyph that glyph_for_code
  // did not.
  EXPECT_EQ(glyph_for_byte_code(f, 0x8A), 4u);
  // Some characters get codes below 0x20, while the carriage return, itself in that area, has no
  // code.
  EXPECT_EQ(mac_code_for_char(0x00D0), 1);
  EXPECT_EQ(mac_code_for_char(0x2212), 28);
  EXPECT_EQ(mac_code_for_char(0x20), 0x20);
  EXPECT_EQ(mac_code_for_char(0x0D), std::nullopt);
}

TEST(BuiltinEncoding, TrueType) {
  // Without a font the table is plain WinAnsi, where 0x80 is the euro.
  EXPECT_EQ(read_truetype_encoding(nullptr)[0x80], "Euro");
  // (3,0) only: WinAnsi, then names through the F000 area.
  const SfntFont sym = read_ok(sfnt({{"cmap", cmap_table({{3, 0, format4({{0xF041, 0xF042, 0x0FC1, 0}, {0xFFFF, 0xFFFF, 1, 0}})}})},
                                     {"post", post_v2({0, 1, 2, 36}, {})}}));
  // 0xF041 + 0x0FC1 wraps to glyph 2 and 0xF042 to glyph 3. Glyph 3 has post index 36, the name A,
  // which replaces WinAnsi's B at 0x42. Nothing maps 0xF080, so 0x80 keeps its name.
  const EncodingTable t = read_truetype_encoding(&sym);
  EXPECT_EQ(t[0x41], "A");  // glyph 2 is nonmarkingreturn, a name without text: WinAnsi's stays
  EXPECT_EQ(t[0x42], "A");
  EXPECT_EQ(t[0x80], "Euro");
  // (1,0) only: MacRoman, and the byte codes are Mac codes.
  const SfntFont mac = read_ok(sfnt({{"cmap", cmap_table({{1, 0, format0({{0x8A, 1}, {0x80, 2}})}})},
                                     {"post", post_v2({0, 36, 258}, {"adieresis.alt"})}}));
  // Glyph 1 is named A and glyph 2 adieresis.alt, and both replace the MacRoman names of their
  // codes. 0xDB is not in the subtable and keeps MacRoman's currency.
  const EncodingTable m = read_truetype_encoding(&mac);
  EXPECT_EQ(m[0x8A], "A");
  EXPECT_EQ(m[0x80], "adieresis.alt");
  EXPECT_EQ(m[0xDB], "currency");
}

// ---- CFF ----

// A CFF program: header, Name INDEX, Top DICT INDEX, String INDEX, then the given tail at
// known offsets. Top DICT operands are 5-byte integers so offsets are known in advance.
struct Cff {
  Bytes top;                   // Top DICT body
  std::vector<std::string> strings;
  Bytes tail;                  // charset, encoding, CharStrings, placed after the String INDEX
  // CFF allows 1 to 4; other values let a test build a Name INDEX that the reader must refuse.
  int name_off_size = 1;
};
// Operator 29 announces a 32-bit integer, so each operand takes five bytes whatever its value.
void dict_int(Bytes& d, int32_t v) {
  d.push_back(29);
  put32(d, static_cast<uint32_t>(v));
}
// Writes the count, the offset size, one offset more than there are objects, then the data.
// Offsets start at 1: the single object "F" gives 0, 1, 1, 1, 2, 'F'. An empty INDEX is just its
// two-byte count. All offsets must fit in off_size bytes.
Bytes index_of(const std::vector<Bytes>& objects, int off_size = 1) {
  Bytes b;
  put16(b, static_cast<uint32_t>(objects.size()));
  if (objects.empty()) return b;
  b.push_back(static_cast<uint8_t>(off_size));
  uint32_t off = 1;
  // The value is 64 bits wide so that an offset size of 5 may shift by 32.
  auto put_off = [&](uint64_t v) {
    for (int i = off_size - 1; i >= 0; --i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
  };
  put_off(off);
  for (const auto& o : objects) put_off(off += static_cast<uint32_t>(o.size()));
  for (const auto& o : objects) b.insert(b.end(), o.begin(), o.end());
  return b;
}
// Must follow the layout of cff() step by step. Only the size of the Top DICT counts, so a
// placeholder of the right length serves: with 18 bytes and no strings the tail starts at 4 + 6 +
// 23 + 2 = 35.
size_t cff_tail_start(const Cff& c) {
  std::vector<Bytes> strings;
  for (const auto& s : c.strings) strings.push_back(text_bytes(s));
  return 4 + index_of({text_bytes("F")}, c.name_off_size).size() + index_of({c.top}).size() + index_of(strings).size();
}
Bytes cff(const Cff& c) {
  // The third header byte is the header's own size, 4, which is where the Name INDEX starts.
  Bytes b = {1, 0, 4, 1};
  const Bytes names = index_of({text_bytes("F")}, c.name_off_size);
  b.insert(b.end(), names.begin(), names.end());
  const Bytes top = index_of({c.top});
  b.insert(b.end(), top.begin(), top.end());
  std::vector<Bytes> strings;
  for (const auto& s : c.strings) strings.push_back(text_bytes(s));
  const Bytes str = index_of(strings);
  b.insert(b.end(), str.begin(), str.end());
  b.insert(b.end(), c.tail.begin(), c.tail.end());
  return b;
}

// A program whose tail holds [CharStrings of `glyphs` empty strings][encoding][charset].
Bytes cff_with(const Bytes& charset, const Bytes& encoding, size_t glyphs, int32_t charset_offset = -1,
               const std::vector<std::string>& strings = {}) {
  Cff c;
  c.strings = strings;
  // Three operators with 5-byte operands: 18 bytes of Top DICT.
  c.top = Bytes(18, 0);
  const size_t start = cff_tail_start(c);
  // The number of these objects is the glyph count that the reader takes. Each holds the single
  // byte 14, endchar.
  const Bytes strings_index = index_of(std::vector<Bytes>(glyphs, Bytes{14}));
  const auto chars = static_cast<int32_t>(start);
  const auto enc = static_cast<int32_t>(start + strings_index.size());
  const auto end = static_cast<int32_t>(start + strings_index.size() + encoding.size());
  // A given offset replaces the computed one, since 0, 1 and 2 name predefined charsets instead of
  // positions. In that case the charset bytes passed in are normally empty.
  const int32_t cs = charset_offset >= 0 ? charset_offset : end;
  // The real DICT must have exactly the 18 bytes assumed above, or each offset in it points to the
  // wrong place. Operator 15 is charset, 16 Encoding and 17 CharStrings.
  c.top.clear();
  dict_int(c.top, cs);
  c.top.push_back(15);
  dict_int(c.top, enc);
  c.top.push_back(16);
  dict_int(c.top, chars);
  c.top.push_back(17);
  c.tail = strings_index;
  c.tail.insert(c.tail.end(), encoding.begin(), encoding.end());
  c.tail.insert(c.tail.end(), charset.begin(), charset.end());
  return cff(c);
}

TEST(BuiltinEncoding, Compact) {
  // charset format 0: glyphs 1..3 are A (34), B (35) and the custom string 391.
  const Bytes charset0 = {0, 0, 34, 0, 35, 0x01, 0x87};
  // In encoding format 0 the listed codes belong to glyphs 1, 2, 3 in turn; glyph 0 has no entry.
  // The charset then leads from glyph to name, and string id 391 is the first in the program's own
  // String INDEX.
  auto custom = read_compact_encoding(cff_with(charset0, {0, 3, 0x41, 0x42, 0x43}, 4, -1, {"Custom"}));
  ASSERT_TRUE(custom);
  EXPECT_EQ((*custom)[0x41], "A");
  EXPECT_EQ((*custom)[0x42], "B");
  EXPECT_EQ((*custom)[0x43], "Custom");
  EXPECT_EQ((*custom)[0x44], "");
  // Format 1 ranges with a supplement; charset format 2.
  auto ranges = read_compact_encoding(cff_with({2, 0, 34, 0, 1}, {0x81, 1, 0x61, 1, 1, 0x20, 0, 1}, 3));
  ASSERT_TRUE(ranges);
  EXPECT_EQ((*ranges)[0x61], "A");
  EXPECT_EQ((*ranges)[0x62], "B");
  EXPECT_EQ((*ranges)[0x20], "space");
  // A supplement count past the end gives nothing at all.
  EXPECT_FALSE(read_compact_encoding(cff_with({}, {0x80, 1, 0x41}, 2, 0)));
  EXPECT_TRUE(read_compact_encoding(cff_with({}, {0x80, 1, 0x41, 0}, 2, 0)));
  // Charset offset 1 or 2 with a custom encoding, and charsets that do not cover every glyph.
  EXPECT_FALSE(read_compact_encoding(cff_with({}, {0, 1, 0x41}, 2, 1)));
  EXPECT_FALSE(read_compact_encoding(cff_with({}, {0, 1, 0x41}, 2, 2)));
  EXPECT_FALSE(read_compact_encoding(cff_with({1, 0, 34}, {0, 1, 0x41}, 4)));
  // 3 is no charset format and, in the next check, 2 is no encoding format; either leaves no
  // result.
  EXPECT_FALSE(read_compact_encoding(cff_with({3}, {0, 1, 0x41}, 2)));
  EXPECT_FALSE(read_compact_encoding(cff_with({0, 0, 34}, {2, 1, 0x41}, 2)));
  // Charset offset 0: glyph g has string id g.
  auto iso = read_compact_encoding(cff_with({}, {0, 2, 0x30, 0x31}, 3, 0));
  ASSERT_TRUE(iso);
  EXPECT_EQ((*iso)[0x30], "space");
  EXPECT_EQ((*iso)[0x31], "exclam");
}

TEST(BuiltinEncoding, CompactTopDict) {
  // The program has no tail, so only encodings that the Top DICT settles by itself can give a
  // table.
  auto with_top = [](Bytes top, int name_off_size = 1) {
    Cff c;
    c.top = std::move(top);
    c.name_off_size = name_off_size;
    return read_compact_encoding(cff(c));
  };
  // A one-byte operand is the number plus 139, so 140 is 1, the predefined Expert encoding, and
  // 139 is 0, the Standard one, which gives no table.
  EXPECT_EQ((*with_top({140, 16}))[0xFF], "Ydieresissmall");           // Encoding 1
  // Operand 30 is a real number in half-bytes: 1, then F as the end mark.
  EXPECT_EQ((*with_top({30, 0x1F, 16}))[0x61], "Asmall");              // the real 1
  EXPECT_EQ((*with_top({28, 0, 1, 16}))[0x61], "Asmall");              // 16-bit 1
  EXPECT_FALSE(with_top({139, 16}));                                   // Encoding 0
  EXPECT_FALSE(with_top({}));                                          // no Encoding
  // 12 30 is the ROS operator of a CID-keyed font, and it overrules the Expert encoding set before
  // it.
  EXPECT_FALSE(with_top({140, 16, 139, 139, 139, 12, 30}));            // ROS
  EXPECT_FALSE(with_top({140, 16}, 5));                                // offSize 5
  EXPECT_TRUE(with_top({140, 16}, 4));
  EXPECT_FALSE(read_compact_encoding(Bytes{1, 0}));
  // The Name INDEX has one object with offsets 1 to 9, eight bytes that the program does not hold.
  EXPECT_FALSE(read_compact_encoding(Bytes{1, 0, 4, 1, 0, 1, 1, 1, 9}));  // object past the end
}

TEST(CompactIndex, Reading) {
  const Bytes empty = {0, 0};
  EXPECT_EQ(read_compact_index(empty, 0)->end, 2u);
  const Bytes two = {0, 2, 1, 1, 2, 4, 'a', 'b', 'c'};
  const auto idx = read_compact_index(two, 0);
  ASSERT_TRUE(idx);
  // Objects are begin and end positions in the whole input. The data starts at byte 6, after the
  // count, the offset size and three offsets, so offsets 1, 2, 4 become 6, 7, 9.
  EXPECT_EQ(idx->objects, (std::vector<std::pair<size_t, size_t>>{{6, 7}, {7, 9}}));
  EXPECT_EQ(idx->end, 9u);
  EXPECT_FALSE(read_compact_index(Bytes{0, 2, 1, 1, 3, 2, 'a', 'b'}, 0));  // decreasing
  // An offset size of 0 is refused; the next input is too short for the count.
  EXPECT_FALSE(read_compact_index(Bytes{0, 1, 0, 1, 1}, 0));
  EXPECT_FALSE(read_compact_index(Bytes{0}, 0));
}

// ---- Type 1 ----

TEST(BuiltinEncoding, Type1Scan) {
  struct Case {
    std::string program;
    std::vector<std::pair<int, std::string>> want;  // empty: no result
    // Checked before want, whose emptiness would otherwise mean that no table is expected.
    bool standard = false;
  };
  // StandardEncoding wins over entries that follow it. A code out of range or too large for an
  // integer is skipped and the scan goes on. Of two entries for one code the later stays: 65 ends
  // as C. Any white space separates the words, but a missing space, an empty name or a missing put
  // spoils the entry.
  const std::vector<Case> cases = {
      {"/Encoding 256 array\ndup 65 /A put\nreadonly def", {{65, "A"}, {66, ""}}},
      {"/Encoding StandardEncoding def dup 65 /B put", {}, true},
      {"/Encoding\n\xA0StandardEncoding def", {}, true},
      {"dup 300 /A put dup65 /B put", {}},
      {"dup 65 /A put dup 65 /C put dup\t66\t/D\nput dup 67 /E", {{65, "C"}, {66, "D"}, {67, ""}}},
      {"dup 65 / put dup 66 /B  put dup 67 /Cput dup 68 /D put", {{66, "B"}, {67, ""}, {68, "D"}}},
      {"dup 99999999999999999999 /A put dup 1 /x put", {{1, "x"}}},
      {"", {}},
  };
  for (const auto& c : cases) {
    const auto r = read_type1_encoding(text_bytes(c.program));
    if (c.standard) {
      ASSERT_TRUE(r) << c.program;
      EXPECT_EQ(*r, standard_encoding());
      continue;
    }
    if (c.want.empty()) {
      EXPECT_FALSE(r) << c.program;
      continue;
    }
    ASSERT_TRUE(r) << c.program;
    for (const auto& [code, name] : c.want) EXPECT_EQ((*r)[code], name) << c.program << " " << code;
  }
  // Only the first 64 KiB are read.
  std::string late(kMaxType1ScanBytes - 5, ' ');
  EXPECT_FALSE(read_type1_encoding(text_bytes(late + "dup 65 /A put")));
}

}  // namespace
}  // namespace tesk::pdf
