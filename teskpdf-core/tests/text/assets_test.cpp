// TrueType programs for new text: table directory, advances, scaled numbers, the missing-asset
// error, and subsetting and embedding (kept glyphs, composites and their loops, rebuilt
// tables, W and ToUnicode, re-embedding only on growth).
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "test_support.hpp"
#include "text/assets.hpp"
#include "text/fonts.hpp"

namespace tesk::pdf {
namespace {

Bytes composite_font() { return tesk::testing::read_fixture("fonts/composite.ttf"); }

// Glyph ids of the fixture.
enum : uint16_t { kNotdef, kA, kB, kAcute, kAacute, kLoop, kCycle1, kCycle2, kScaled, kGlyphCount };

// The tags come out in the order the directory iterates, and the expected list in the Records test
// below is in ascending order.
std::vector<std::string> tags_of(std::span<const uint8_t> font) {
  std::vector<std::string> out;
  for (const auto& [tag, data] : read_table_directory(font)) out.push_back(tag);
  return out;
}

// The glyf data of each glyph, through loca (long or short).
std::vector<Bytes> glyphs_of(std::span<const uint8_t> font) {
  const auto dir = read_table_directory(font);
  const auto head = dir.at("head");
  // Bytes 50 and 51 of head hold the loca format: zero means 16-bit entries, and anything else is
  // taken as 32-bit.
  const bool long_loca = head[51] != 0 || head[50] != 0;
  const auto loca = dir.at("loca");
  const auto glyf = dir.at("glyf");
  // The glyph count is the big-endian 16-bit number at bytes 4 and 5 of maxp, after its four-byte
  // version.
  const size_t n = (dir.at("maxp")[4] << 8) | dir.at("maxp")[5];
  auto off = [&](size_t g) -> size_t {
    // Long entries are byte offsets, while short ones store half the offset: a short entry of
    // 0x0012 stands for byte 36 of glyf.
    return long_loca ? read_u32_be(loca, 4 * g) : 2 * size_t((loca[2 * g] << 8) | loca[2 * g + 1]);
  };
  std::vector<Bytes> out;
  // loca has one entry more than there are glyphs, so glyph g lies between entries g and g + 1 and
  // equal entries give an empty glyph. The offsets must lie inside glyf, which is why the tests
  // use this on the intact fixture and on finished subsets.
  for (size_t g = 0; g < n; ++g) out.emplace_back(glyf.begin() + off(g), glyf.begin() + off(g + 1));
  return out;
}

// Glyph data without the zero bytes that pad it to four.
Bytes unpadded(Bytes b, size_t size) {
  b.resize(size);
  return b;
}

TEST(TableDirectory, Records) {
  // Bytes past the end read as zero: from offset 1 only 02 and 03 exist, so the result is
  // 0x02030000.
  EXPECT_EQ(read_u32_be(Bytes{1, 2, 3}, 1), 0x02030000u);
  EXPECT_EQ(read_u32_be(Bytes{}, 5), 0u);
  // The header takes 12 bytes and a record 16, so the first record ends at 28 and a second would
  // need 44 of the 40 bytes. The directory must stop there in spite of the claimed count. In the
  // record, the offset ends at byte 23 and the length at byte 27.
  Bytes p(40, 0);
  p[5] = 5;  // five tables claimed, room for one
  const char* tag = "abcd";
  std::copy(tag, tag + 4, p.begin() + 12);
  p[23] = 30;  // offset 30
  p[27] = 20;  // length 20: cut to the 10 bytes left
  const auto dir = read_table_directory(p);
  ASSERT_EQ(dir.size(), 1u);
  EXPECT_EQ(dir.at("abcd").size(), 10u);
  // The buffer has exactly room for the header and two records with the same tag. The first points
  // to 50, beyond the 44 bytes, so the lookup must yield the single byte of the second.
  Bytes twice(44, 0);
  twice[5] = 2;
  for (int r = 0; r < 2; ++r) std::copy(tag, tag + 4, twice.begin() + 12 + 16 * r);
  twice[23] = 50;  // first: starts past the end
  twice[43] = 1;   // second: length 1 at offset 0
  EXPECT_EQ(read_table_directory(twice).at("abcd").size(), 1u);
  EXPECT_EQ(tags_of(composite_font()),
            (std::vector<std::string>{"OS/2", "cmap", "glyf", "head", "hhea", "hmtx", "loca", "maxp", "name", "post"}));
}

TEST(Advances, GlyphsAndText) {
  GlyphMetrics m;
  // With 2048 units per em, 500 gives 244.14 and 1229 gives 600.1 thousandths. Widths are rounded
  // to whole thousandths before they are scaled, hence 0.244 and 0.6 in the cases below.
  m.advances.assign(1000, 500);
  m.advances.back() = 1229;
  m.units_per_em = 2048;
  struct Case {
    GlyphMetrics metrics;
    uint16_t glyph;
    double want;
  };
  // Glyph 0 measures 0 although its entry in the advances is 500. An empty advance list also gives
  // 0, where there is no last entry to fall back on.
  const std::vector<Case> cases = {
      {m, 0, 0},
      {m, 999, 0.6},
      {m, 1229, 0.6},  // past the advances: the last one
      {m, 5, 0.244},
      {GlyphMetrics{{}, 1000}, 3, 0},
      {GlyphMetrics{{700}, 0}, 1, 0.7},  // 0 stands for 1000
      {GlyphMetrics{{1, 1}, 2000}, 1, 0.001},  // 0.5 thousandths round away from zero
  };
  for (const auto& c : cases) EXPECT_DOUBLE_EQ(glyph_advance_width(c.metrics, c.glyph), c.want) << c.glyph;
  const std::map<uint32_t, uint16_t> cmap = {{'a', 5}, {'b', 999}};
  // The letter z has no cmap entry and adds nothing, so the sum is 0.244 for a plus 0.6 for b.
  EXPECT_DOUBLE_EQ(text_advance_width(U"abz", cmap, m), 0.244 + 0.6);
  EXPECT_EQ(text_advance_width(U"", cmap, m), 0);
}

TEST(ScaledNumbers, RoundingAndSaturation) {
  // At 1000/2048 these become -500, 999.5, 0.49 and -0.49, which round to -500, 1000, 0 and 0.
  const std::vector<int16_t> box = {-1024, 2047, 1, -1};
  auto values = [](const std::vector<PdfObject>& objs) {
    std::vector<int64_t> out;
    for (const auto& o : objs) out.push_back(o.as_integer());
    return out;
  };
  EXPECT_EQ(values(scaled_width_objects(box, 1000.0 / 2048)), (std::vector<int64_t>{-500, 1000, 0, 0}));
  // Exact halves round away from zero on both sides, so 0.5 gives 1 and -0.5 gives -1.
  EXPECT_EQ(values(scaled_width_objects(std::vector<int16_t>{1, -1}, 0.5)), (std::vector<int64_t>{1, -1}));
  EXPECT_EQ(values(scaled_width_objects(std::vector<int16_t>{3}, std::nan(""))), (std::vector<int64_t>{0}));
  // Values of 2e300 and -2e300 do not fit an int64_t, and the result stops at the nearest limit.
  // The NaN case above gives 0, so no double reaches an integer cast that has no defined result.
  EXPECT_EQ(values(scaled_width_objects(std::vector<int16_t>{2, -2}, 1e300)),
            (std::vector<int64_t>{std::numeric_limits<int64_t>::max(), std::numeric_limits<int64_t>::min()}));
}

TEST(AssetError, Fields) {
  const EngineError e = asset_required_error("fillForm", "LiberationSans-Regular", true);
  EXPECT_EQ(e.code, ErrorCode::ASSET_MISSING);
  EXPECT_FALSE(e.retryable);
  EXPECT_FALSE(e.extra);
  EXPECT_EQ(e.message, "Required PDF engine asset is missing (font: LiberationSans-Regular).");
  // The details are compared as written text, which makes the order of the keys part of the check
  // along with their values.
  EXPECT_EQ(json::write_compact(json::Value(e.details)),
            R"({"job":"fillForm","kind":"font","name":"LiberationSans-Regular","assetKind":"font",)"
            R"("assetName":"LiberationSans-Regular","passwordProvided":true})");
}

TEST(Subset, KeepsUsedGlyphsComponentsAndIds) {
  const Bytes font = composite_font();
  const auto original = glyphs_of(font);
  struct Case {
    std::set<uint16_t> used;
    std::set<uint16_t> kept;
  };
  // A composite refers to its parts by glyph id, so asking for kAacute also keeps kA and kAcute.
  // Glyph 0 is kept in each case although none asks for it. The loops check that the walk over
  // components ends when it meets a glyph it has already taken.
  const std::vector<Case> cases = {
      {{kAacute}, {kNotdef, kA, kAcute, kAacute}},
      {{kLoop}, {kNotdef, kLoop}},                        // refers to itself
      {{kCycle1}, {kNotdef, kCycle1, kCycle2}},           // refer to each other
      {{kScaled, kB}, {kNotdef, kB, kScaled}},
      {{kA, 500}, {kNotdef, kA}},                         // past numGlyphs: skipped
  };
  for (const auto& c : cases) {
    const auto subset = subset_truetype(font, c.used);
    ASSERT_TRUE(subset);
    const auto glyphs = glyphs_of(*subset);
    // Dropped glyphs leave an empty slot and the count stays the same. Renumbering would break the
    // codes in content streams, which are glyph ids under an identity mapping.
    ASSERT_EQ(glyphs.size(), size_t{kGlyphCount});
    for (uint16_t g = 0; g < kGlyphCount; ++g) {
      if (c.kept.count(g)) {
        EXPECT_EQ(unpadded(glyphs[g], original[g].size()), original[g]) << g;
        EXPECT_EQ(glyphs[g].size() % 4, 0u);
      } else {
        EXPECT_TRUE(glyphs[g].empty()) << g;
      }
    }
  }
}

TEST(Subset, RebuiltTables) {
  const Bytes font = composite_font();
  const auto subset = subset_truetype(font, {kA});
  ASSERT_TRUE(subset);
  const auto in = read_table_directory(font);
  const auto out = read_table_directory(*subset);
  EXPECT_EQ(tags_of(*subset), tags_of(font));
  // These tables must be copied byte for byte. The other four in the fixture, glyf, head, loca and
  // post, are rebuilt.
  for (const char* tag : {"OS/2", "cmap", "hhea", "hmtx", "maxp", "name"}) {
    EXPECT_TRUE(std::equal(in.at(tag).begin(), in.at(tag).end(), out.at(tag).begin(), out.at(tag).end())) << tag;
  }
  const auto head = out.at("head");
  // Bytes 8 to 11 of head are the whole-file checksum adjustment, left at zero in a subset. The
  // two bytes checked next announce the long loca format, whatever format the source had.
  EXPECT_EQ(read_u32_be(head, 8), 0u);
  EXPECT_EQ(head[50], 0);
  EXPECT_EQ(head[51], 1);
  // Nine glyphs need ten four-byte entries, so loca is 40 bytes long.
  EXPECT_EQ(out.at("loca").size(), 4u * (kGlyphCount + 1));
  const auto post = out.at("post");
  // Version 3 of post is a 32-byte header without glyph names, which is why the subset reads back
  // with no glyph_names at the end of this test.
  ASSERT_EQ(post.size(), 32u);
  EXPECT_EQ(read_u32_be(post, 0), 0x00030000u);
  EXPECT_TRUE(std::all_of(post.begin() + 4, post.end(), [](uint8_t b) { return b == 0; }));
  // Header for ten tables, 4-byte aligned tables and checksums over the padded bytes.
  const std::span<const uint8_t> s(*subset);
  EXPECT_EQ(read_u32_be(s, 0), 0x00010000u);
  // The upper half is the table count. The search range is 16 times the largest power of two not
  // above ten, so 16 * 8 = 128.
  EXPECT_EQ(read_u32_be(s, 4), (10u << 16) | 128u);
  // Eight is two to the power 3, and the range shift is what remains of the ten records: 160 - 128
  // = 32.
  EXPECT_EQ(read_u32_be(s, 8), (3u << 16) | 32u);
  for (size_t i = 0; i < 10; ++i) {
    const size_t rec = 12 + 16 * i;
    const uint32_t offset = read_u32_be(s, rec + 8);
    const uint32_t length = read_u32_be(s, rec + 12);
    EXPECT_EQ(offset % 4, 0u);
    uint32_t sum = 0;
    // The length is rounded up to whole words, so a 54-byte head is summed as 14 words with its
    // padding. The sum wraps at 32 bits, as TrueType checksums do. The head table needs no special
    // case because its adjustment field is zero.
    for (uint32_t k = 0; k < (length + 3) / 4; ++k) sum += read_u32_be(s, offset + 4 * k);
    EXPECT_EQ(read_u32_be(s, rec + 4), sum) << i;
  }
  // It still reads as a font with the same cmap and advances.
  const auto a = read_sfnt_font(font);
  const auto b = read_sfnt_font(*subset);
  ASSERT_TRUE(a && b && b->cmap);
  EXPECT_EQ(a->cmap->entries(), b->cmap->entries());
  EXPECT_EQ(a->advances, b->advances);
  EXPECT_FALSE(b->glyph_names);
}

// Patches a copy of the fixture: the loca entry after glyph g, or the length of a table.
Bytes with_loca_end(uint16_t g, uint32_t value) {
  Bytes font = composite_font();
  const auto dir = read_table_directory(font);
  // The directory's spans point into this same buffer, so subtracting the buffer's start gives the
  // table's offset. The copy must not be resized between the two steps.
  const size_t loca = static_cast<size_t>(dir.at("loca").data() - font.data());
  const bool long_loca = dir.at("head")[51] != 0;
  if (long_loca) {
    for (int k = 0; k < 4; ++k) font[loca + 4 * (g + 1) + k] = static_cast<uint8_t>(value >> (24 - 8 * k));
  } else {
    // Short entries hold half the offset, so 0x10000 is stored as 0x8000.
    write_u16_be(font, loca + 2 * (g + 1), static_cast<uint16_t>(value / 2));
  }
  return font;
}
// Only the length field of the record changes, 12 bytes into it, and the table's own bytes stay
// where they are. A tag that is not in the directory leaves the font as it was.
Bytes with_table_length(const std::string& tag, uint32_t length) {
  Bytes font = composite_font();
  const size_t n = (font[4] << 8) | font[5];
  for (size_t i = 0; i < n; ++i) {
    const size_t rec = 12 + 16 * i;
    if (std::string(font.begin() + rec, font.begin() + rec + 4) != tag) continue;
    for (int k = 0; k < 4; ++k) font[rec + 12 + k] = static_cast<uint8_t>(length >> (24 - 8 * k));
  }
  return font;
}

TEST(Subset, DamagedPrograms) {
  // The end of kScaled is moved to 65536, past the end of glyf. Such a glyph becomes empty and the
  // rest of the font is still subset.
  const auto past = subset_truetype(with_loca_end(kScaled, 0x10000), {kScaled});
  ASSERT_TRUE(past);
  EXPECT_TRUE(glyphs_of(*past)[kScaled].empty());
  // Four bytes of loca cannot hold the ten entries that nine glyphs need, so no subset is made at
  // all. The same goes for a head one byte short of its full 54.
  EXPECT_FALSE(subset_truetype(with_table_length("loca", 4), {kA}));
  EXPECT_FALSE(subset_truetype(with_table_length("head", 53), {kA}));  // see the embedding test
  EXPECT_TRUE(subset_truetype(with_table_length("head", 54), {kA}));
  Bytes no_hmtx = composite_font();
  // In directory order hmtx is the sixth record, index 5. Its tag becomes xmtx, so the table is no
  // longer found.
  no_hmtx[12 + 16 * 5] = 'x';  // the hmtx record's tag
  EXPECT_FALSE(subset_truetype(no_hmtx, {kA}));
}

// Holds a font entry together with a document that already has the three objects the entry names.
// The accessors look the objects up by number on each call, so they show what the last embedding
// left there.
struct Embedding {
  Document doc = new_document();
  AppearanceFont entry;
  Embedding(Bytes program) {
    entry.program = std::move(program);
    entry.metrics.units_per_em = 2048;
    // At 2048 units per em these advances scale to 600 for kA, 489 for kB (1002) and 490 for
    // kAacute (1004), the widths expected in the W array below.
    for (uint16_t g = 0; g < kGlyphCount; ++g) entry.metrics.advances.push_back(g == kA ? 1229 : 1000 + g);
    // The old stream claims a filter and holds bytes that do not belong to it. That way a test can
    // see that embedding removes both entries along with the data.
    entry.font_file_object = add_object(doc, PdfObject::stream(Dictionary{{"Filter", name_object("FlateDecode")},
                                                                         {"DecodeParms", PdfObject::dict()}},
                                                              StreamData::owned(Bytes{1, 2, 3}))).number;
    entry.cid_font_object = add_object(doc, PdfObject::dict(Dictionary{{"Subtype", name_object("CIDFontType2")}})).number;
    entry.to_unicode_object = add_object(doc, PdfObject::stream(Dictionary{}, StreamData())).number;
  }
  const Stream& file() const { return doc.objects.at(entry.font_file_object).object.as_stream(); }
  std::string cmap() const {
    const auto b = doc.objects.at(entry.to_unicode_object).object.as_stream().data.bytes();
    return std::string(b.begin(), b.end());
  }
  const PdfObject* widths() const { return doc.objects.at(entry.cid_font_object).object.as_dict().find("W"); }
};

constexpr std::string_view kCmapHead =
    "/CIDInit /ProcSet findresource begin\n12 dict begin\nbegincmap\n"
    "/CIDSystemInfo << /Registry (Adobe) /Ordering (UCS) /Supplement 0 >> def\n"
    "/CMapName /Adobe-Identity-UCS def\n/CMapType 2 def\n1 begincodespacerange\n<0000> <FFFF>\nendcodespacerange\n";
constexpr std::string_view kCmapTail = "endcmap\nCMapName currentdict /CMap defineresource pop\nend\nend";

TEST(Embed, FillsTheThreeObjects) {
  Embedding e(composite_font());
  e.entry.used_glyphs = {kNotdef, kA, kB, kAacute};
  // 0x1F600 less 0x10000 is 0xF600. Its upper ten bits are 0x3D and its lower ten 0x200, which
  // gives the pair D83D DE00 expected in the ToUnicode map.
  e.entry.glyph_chars = {{kA, 'A'}, {kB, 'B'}, {kAacute, 0x1F600}};
  subset_and_embed_truetype(e.entry, e.doc);
  EXPECT_TRUE(e.entry.embedded);
  // The count is that of the used glyphs, with kNotdef among them. kAcute is in the program as a
  // component of kAacute but is not counted and gets no width.
  EXPECT_EQ(e.entry.embedded_glyph_count, 4u);
  const Stream& file = e.file();
  // The new data is stored plain. A Filter left behind would make a reader try to inflate the raw
  // font.
  EXPECT_FALSE(file.dict.contains("Filter") || file.dict.contains("DecodeParms"));
  const auto size = static_cast<int64_t>(file.data.size());
  EXPECT_EQ(file.dict.find("Length")->as_integer(), size);
  EXPECT_EQ(file.dict.find("Length1")->as_integer(), size);
  EXPECT_EQ(file.data.to_bytes(), *subset_truetype(composite_font(), e.entry.used_glyphs));
  // Each glyph is written as its id followed by an array with one width. kNotdef is used but has
  // no entry.
  const PdfObject want_w = PdfObject::array({PdfObject::integer(kA), PdfObject::array({PdfObject::integer(600)}),
                                             PdfObject::integer(kB), PdfObject::array({PdfObject::integer(489)}),
                                             PdfObject::integer(kAacute), PdfObject::array({PdfObject::integer(490)})});
  ASSERT_NE(e.widths(), nullptr);
  EXPECT_EQ(*e.widths(), want_w);
  // Characters beyond the BMP are written as surrogate pairs.
  EXPECT_EQ(e.cmap(), std::string(kCmapHead) + "3 beginbfchar\n<0001> <0041>\n<0002> <0042>\n<0004> <D83DDE00>\nendbfchar\n" +
                          std::string(kCmapTail));
  EXPECT_EQ(e.doc.objects.at(e.entry.to_unicode_object).object.as_stream().dict.find("Length")->as_integer(),
            static_cast<int64_t>(e.cmap().size()));
}

TEST(Embed, OnlyGrowthReembeds) {
  Embedding e(composite_font());
  e.entry.used_glyphs = {kA};
  subset_and_embed_truetype(e.entry, e.doc);
  // The embedded program is replaced by a single byte. If the byte survives the second call, that
  // call did not embed again.
  auto& marker = e.doc.objects.at(e.entry.font_file_object).object.as_stream_mut();
  marker.data = StreamData::owned(Bytes{9});
  subset_and_embed_truetype(e.entry, e.doc);
  EXPECT_EQ(e.file().data.to_bytes(), Bytes{9});
  // One more used glyph is enough to write all three objects anew, which overwrites the marker.
  e.entry.used_glyphs.insert(kB);
  subset_and_embed_truetype(e.entry, e.doc);
  EXPECT_EQ(e.file().data.to_bytes(), *subset_truetype(composite_font(), {kA, kB}));
  // Two glyphs take two elements each, an id and a one-width array.
  EXPECT_EQ(e.widths()->as_array().size(), 4u);
}

TEST(Embed, WholeProgramsAndEmptySets) {
  struct Case {
    std::string name;
    Bytes program;
    std::set<uint16_t> used;
    bool whole;
  };
  // The four bytes OTTO mark an OpenType font with CFF outlines, which has no glyf table to cut
  // down, so it is embedded as it is.
  Bytes otto = composite_font();
  otto[0] = 'O', otto[1] = 'T', otto[2] = 'T', otto[3] = 'O';
  const std::vector<Case> cases = {
      {"OpenType", otto, {kA}, true},
      {"short head", with_table_length("head", 53), {kA}, true},
      {"no used glyphs", composite_font(), {}, true},
      {"too short", Bytes{0, 1, 0, 0, 0}, {kA}, true},
      {"empty", Bytes{}, {kA}, true},
  };
  // When no subset can be made the program goes in unchanged, and Length1 is written all the same.
  // An empty set of used glyphs also takes this way.
  for (const auto& c : cases) {
    Embedding e(c.program);
    e.entry.used_glyphs = c.used;
    subset_and_embed_truetype(e.entry, e.doc);
    EXPECT_EQ(e.file().data.to_bytes(), c.program) << c.name;
    EXPECT_EQ(e.file().dict.find("Length1")->as_integer(), static_cast<int64_t>(c.program.size())) << c.name;
  }
  // With glyph 0 alone both lists stay empty, even though it has a character assigned. The map
  // then has no beginbfchar block at all, not one with a count of zero.
  Embedding only_notdef(composite_font());
  only_notdef.entry.used_glyphs = {kNotdef};
  only_notdef.entry.glyph_chars = {{kNotdef, 'x'}};
  subset_and_embed_truetype(only_notdef.entry, only_notdef.doc);
  EXPECT_EQ(*only_notdef.widths(), PdfObject::array({}));
  EXPECT_EQ(only_notdef.cmap(), std::string(kCmapHead) + std::string(kCmapTail));
}

TEST(Embed, BlocksOfAHundred) {
  Embedding e(composite_font());
  std::string want(kCmapHead);
  // Most of these ids lie past the nine glyphs of the fixture. The subset skips them, yet widths
  // and ToUnicode are written from the entry's own lists and still cover them.
  for (uint16_t g = 1; g <= 250; ++g) {
    e.entry.used_glyphs.insert(g);
    e.entry.glyph_chars[g] = 0x4E00 + g;
  }
  subset_and_embed_truetype(e.entry, e.doc);
  for (int block = 0; block < 3; ++block) {
    // A bfchar block may hold at most 100 entries, so 250 characters are split into 100, 100 and
    // 50.
    const int n = block < 2 ? 100 : 50;
    want += std::to_string(n) + " beginbfchar\n";
    for (int k = 0; k < n; ++k) {
      // The last block ends at 2 * 100 + 49 + 1 = 250, whose character 0x4EFA still fits one
      // UTF-16 unit.
      const int g = block * 100 + k + 1;
      char line[32];
      std::snprintf(line, sizeof line, "<%04X> <%04X>\n", g, 0x4E00 + g);
      want += line;
    }
    want += "endbfchar\n";
  }
  EXPECT_EQ(e.cmap(), want + std::string(kCmapTail));
  EXPECT_EQ(e.widths()->as_array().size(), 500u);
}

TEST(Embed, MissingOrMistypedTargetsAreSkipped) {
  Embedding e(composite_font());
  e.entry.used_glyphs = {kA};
  // The order matters here: the font file number takes over the CID font's number before that one
  // is replaced. The numbers 999 and 0 name no object in the document.
  e.entry.font_file_object = e.entry.cid_font_object;  // a dictionary, not a stream
  e.entry.cid_font_object = 999;
  e.entry.to_unicode_object = 0;
  subset_and_embed_truetype(e.entry, e.doc);
  const Dictionary& d = e.doc.objects.at(e.entry.font_file_object).object.as_dict();
  // No key meant for a stream or for a CID font may land in the dictionary that was wrongly named
  // as the font file.
  EXPECT_FALSE(d.contains("Length1") || d.contains("W"));
  EXPECT_FALSE(e.doc.objects.at(e.entry.font_file_object).modified && d.contains("Length"));
}

}  // namespace
}  // namespace tesk::pdf
