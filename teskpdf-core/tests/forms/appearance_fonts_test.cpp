// Appearance fonts: the face markers, the cache and its Type0 objects, the missing-asset error,
// which programs qualify, and the cmap formats with their bound on enumerated codes.
#include "forms/appearance_fonts.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include <tesk/json.hpp>

#include "test_font.hpp"

namespace tesk::pdf {
namespace {

using tesk::testing::ascii_font_spec;
using tesk::testing::build_test_font;
using tesk::testing::TestFontSpec;

PdfObject N(std::string_view n) { return name_object(n); }

// Keys of ctx.assets carry the standard font prefix. A program stored under the bare file name
// would not be the entry the resolver looks up.
std::string asset(std::string_view file) { return std::string(kStandardFontAssetPrefix) + std::string(file); }

// Every face's asset a distinct program (its advance tells which).
AppearanceContext context_with_all_faces() {
  AppearanceContext ctx;
  ctx.errors.job = "writeAnnotations";
  // Going up by one per face from 400 makes the programs differ in bytes, so a test that compares
  // a resolved program with an asset notices a mix-up between two faces.
  uint16_t advance = 400;
  for (const StandardFace& f : standard_faces()) ctx.assets[asset(f.asset_file)] = build_test_font(ascii_font_spec(advance++));
  return ctx;
}

// Keeps the dictionary's own order and any repeats, so comparing with a literal list checks the
// order of the keys as well as their presence.
std::vector<std::string> keys_of(const Dictionary& d) {
  std::vector<std::string> keys;
  for (const auto& e : d) keys.push_back(e.key);
  return keys;
}

// Keys match without regard to case and by markers inside longer names: Black and Heavy count as
// bold, and Oblique on a serif family gives the Italic face. Symbol, ZapfDingbats and the empty
// key show the fallback to Helvetica.
TEST(AppearanceFonts, FaceMarkers) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Helv", "Helvetica"},
      {"helvetica", "Helvetica"},
      {"HeBo", "Helvetica-Bold"},
      {"HeOb", "Helvetica-Oblique"},
      {"TiRo", "Times-Roman"},
      {"TiBo", "Times-Bold"},
      {"TiIt", "Times-Italic"},
      {"Cour", "Courier"},
      {"CoBo", "Courier-Bold"},
      {"CoOb", "Courier-Oblique"},
      {"Arial-BoldItalicMT", "Helvetica-BoldOblique"},
      {"Consolas", "Courier"},
      {"Georgia-Bold", "Times-Bold"},
      {"ZapfDingbats", "Helvetica"},
      {"Symbol", "Helvetica"},
      {"LiberationMono-BoldItalic", "Courier-BoldOblique"},
      {"MENLO-HEAVY", "Courier-Bold"},
      {"Palatino Black Oblique", "Times-BoldItalic"},
      {"", "Helvetica"},
  };
  for (const auto& [key, face] : cases) EXPECT_EQ(face_for_font_key(key).face, face) << key;
}

TEST(AppearanceFonts, ResolvesThroughTheFormResources) {
  AppearanceContext ctx = context_with_all_faces();
  Document doc = new_document();
  // The resource name F1 carries no face marker, so Times-Bold can come only through the reference
  // and the BaseFont behind it.
  const uint32_t f1 = add_object(doc, PdfObject::dict({{"Type", N("Font")}, {"BaseFont", N("Times-Bold")}})).number;
  const PdfObject form = PdfObject::dict(
      {{"DR", PdfObject::dict({{"Font", PdfObject::dict({{"F1", PdfObject::reference(f1)},
                                                          {"Helv", PdfObject::dict({{"BaseFont", N("Helvetica")}})},
                                                          {"Odd", PdfObject::dict({{"BaseFont", PdfObject::string("Courier")}})}})}})}});
  struct Case {
    std::string name;
    std::string face;
    std::string file;
  };
  const std::vector<Case> cases = {
      {"F1", "Times-Bold", "LiberationSerif-Bold.ttf"},
      {"Helv", "Helvetica", "LiberationSans-Regular.ttf"},
      // A BaseFont that is not a name leaves the resource name as the key.
      {"Odd", "Helvetica", "LiberationSans-Regular.ttf"},
      {"CoOb", "Courier-Oblique", "LiberationMono-Italic.ttf"},
  };
  // The context is shared by the four lookups, so entries made for one name are there for the
  // next. CoOb is not in the resources and is itself the key.
  for (const auto& c : cases) {
    auto index = resolve_appearance_font(ctx, doc, form, c.name);
    ASSERT_TRUE(index) << c.name;
    EXPECT_EQ(ctx.fonts[*index].face, c.face);
    // Comparing the bytes proves that the face's own file was taken, which the face name alone
    // would not show.
    EXPECT_EQ(ctx.fonts[*index].program, ctx.assets.at(asset(c.file)));
  }
  // Four names but three entries, because Helv and Odd both end at Helvetica and share one.
  EXPECT_EQ(ctx.fonts.size(), 3u);
}

// The entry belongs to the face and not to the requested name: Helv and Arial both mean Helvetica,
// so the second call returns the same index and takes no object number. The null form also shows
// that no resources are needed to resolve a name.
TEST(AppearanceFonts, OneEntryAndOneFontPerFace) {
  AppearanceContext ctx = context_with_all_faces();
  Document doc = new_document();
  auto a = resolve_appearance_font(ctx, doc, PdfObject(), "Helv");
  const uint32_t after_first = doc.next_number;
  auto b = resolve_appearance_font(ctx, doc, PdfObject(), "Arial");
  ASSERT_TRUE(a && b);
  EXPECT_EQ(*a, *b);
  EXPECT_EQ(ctx.fonts.size(), 1u);
  EXPECT_EQ(doc.next_number, after_first);
}

TEST(AppearanceFonts, Type0ObjectsInOrder) {
  TestFontSpec spec = ascii_font_spec(500);
  // An em other than 1000 makes the scaling of the font box visible in the descriptor.
  spec.units_per_em = 2048;
  AppearanceContext ctx;
  // The same program stands behind each face here, so the differing Ascent, Descent and CapHeight
  // values below must come from the face and not from the font file.
  for (const StandardFace& f : standard_faces()) ctx.assets[asset(f.asset_file)] = build_test_font(spec);
  struct Case {
    std::string name;
    int64_t ascent, descent, cap_height;
  };
  for (const Case& c : std::vector<Case>{{"Helv", 931, -225, 652}, {"Cour", 805, -250, 564}, {"TiRo", 898, -218, 629}}) {
    SCOPED_TRACE(c.name);
    Document doc = new_document();
    const uint32_t first = doc.next_number;
    auto index = resolve_appearance_font(ctx, doc, PdfObject(), c.name);
    ASSERT_TRUE(index);
    const AppearanceFont& e = ctx.fonts[*index];
    // One font takes five consecutive numbers: font file, descriptor, ToUnicode, CID font, Type0
    // font. The references asserted below depend on this order.
    ASSERT_EQ(doc.next_number, first + 5);
    EXPECT_EQ(e.font_file_object, first);
    EXPECT_EQ(e.to_unicode_object, first + 2);
    EXPECT_EQ(e.cid_font_object, first + 3);
    EXPECT_EQ(e.font_object, first + 4);

    const Stream& file = doc.objects.at(first).object.as_stream();
    EXPECT_EQ(keys_of(file.dict), (std::vector<std::string>{"Length1", "Length"}));
    // The file stream is an empty placeholder at this stage. Its number is already fixed so that
    // the descriptor can refer to it, and embed_appearance_fonts fills in the data later.
    EXPECT_EQ(file.data.size(), 0u);
    const Dictionary& fd = doc.objects.at(first + 1).object.as_dict();
    EXPECT_EQ(keys_of(fd), (std::vector<std::string>{"Type", "FontName", "Flags", "FontBBox", "ItalicAngle", "Ascent",
                                                     "Descent", "CapHeight", "StemV", "FontFile2"}));
    EXPECT_EQ(*fd.find("FontName"), N(e.face));
    EXPECT_EQ(*fd.find("Flags"), PdfObject::integer(32));
    // The test font's box -100 -200 900 800 in 2048 units.
    EXPECT_EQ(*fd.find("FontBBox"), PdfObject::array({PdfObject::integer(-49), PdfObject::integer(-98),
                                                      PdfObject::integer(439), PdfObject::integer(391)}));
    EXPECT_EQ(*fd.find("Ascent"), PdfObject::integer(c.ascent));
    EXPECT_EQ(*fd.find("Descent"), PdfObject::integer(c.descent));
    EXPECT_EQ(*fd.find("CapHeight"), PdfObject::integer(c.cap_height));
    EXPECT_EQ(*fd.find("StemV"), PdfObject::integer(80));
    EXPECT_EQ(*fd.find("FontFile2"), PdfObject::reference(first));
    EXPECT_EQ(keys_of(doc.objects.at(first + 2).object.as_stream().dict), (std::vector<std::string>{"Length"}));
    const Dictionary& cid = doc.objects.at(first + 3).object.as_dict();
    EXPECT_EQ(keys_of(cid), (std::vector<std::string>{"Type", "Subtype", "BaseFont", "CIDSystemInfo", "FontDescriptor",
                                                      "CIDToGIDMap", "DW", "W"}));
    EXPECT_EQ(*cid.find("CIDSystemInfo"), PdfObject::dict({{"Registry", PdfObject::string("Adobe")},
                                                          {"Ordering", PdfObject::string("Identity")},
                                                          {"Supplement", PdfObject::integer(0)}}));
    // The widths stay empty until embedding, when the used glyphs are known.
    EXPECT_EQ(*cid.find("W"), PdfObject::array());
    const Dictionary& type0 = doc.objects.at(first + 4).object.as_dict();
    EXPECT_EQ(keys_of(type0),
              (std::vector<std::string>{"Type", "Subtype", "BaseFont", "Encoding", "DescendantFonts", "ToUnicode"}));
    EXPECT_EQ(*type0.find("Encoding"), N("Identity-H"));
    EXPECT_EQ(*type0.find("DescendantFonts"), PdfObject::array({PdfObject::reference(first + 3)}));
    // The entry keeps the font's own em, while the descriptor holds values scaled to 1000.
    EXPECT_EQ(e.metrics.units_per_em, 2048);
    EXPECT_EQ(e.glyph_count, 96);
    // The test font numbers its glyphs from the character code less 0x1F, so 'A' (0x41) is glyph
    // 34.
    EXPECT_EQ(e.char_map.at('A'), 'A' - 0x1F);
  }
}

// A program that is present but unusable must give the same error as an absent one, down to the
// message and details, and must leave the context and document as they were.
TEST(AppearanceFonts, MissingOrUnusableAsset) {
  const Bytes good = build_test_font(ascii_font_spec(500));
  TestFontSpec otto = ascii_font_spec(500);
  // Just the version tag changes here and in the next spec; the rest of the font is as in the good
  // one. The refusal therefore rests on the tag alone.
  otto.version = 0x4F54544F;
  TestFontSpec tagged_true = ascii_font_spec(500);
  tagged_true.version = 0x74727565;
  // The cmap is missing too, but ShortHmtxAndTables reads a program without one, so the absent
  // hmtx is what makes this one unusable.
  Bytes no_hmtx = tesk::testing::assemble_sfnt(0x00010000, {{"head", Bytes(54)}, {"maxp", Bytes(6)}, {"hhea", Bytes(36)}});
  const std::vector<std::pair<const char*, std::optional<Bytes>>> cases = {
      {"absent", std::nullopt},
      {"OpenType with CFF outlines", build_test_font(otto)},
      {"a collection", tesk::testing::wrap_in_collection(good)},
      {"tagged true", build_test_font(tagged_true)},
      {"without hmtx", no_hmtx},
      {"too short", Bytes{0, 1, 0, 0}},
  };
  for (const auto& [name, program] : cases) {
    SCOPED_TRACE(name);
    AppearanceContext ctx;
    ctx.errors.job = "fillForm";
    ctx.errors.password_provided = true;
    // With a usable program for a different face at hand, the resolver must still fail and not
    // substitute it.
    ctx.assets[asset("LiberationSans-Bold.ttf")] = good;  // another face's file
    if (program) ctx.assets[asset("LiberationSerif-Bold.ttf")] = *program;
    Document doc = new_document();
    auto r = resolve_appearance_font(ctx, doc, PdfObject(), "TiBo");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, ErrorCode::ASSET_MISSING);
    EXPECT_FALSE(r.error().retryable);
    EXPECT_EQ(r.error().message, "Required PDF engine asset is missing (font: LiberationSerif-Bold.ttf).");
    // Comparing the serialized text fixes the order of the members too. The job and the password
    // flag come from ctx.errors, set above.
    EXPECT_EQ(json::write_compact(json::Value(r.error().details)),
              "{\"job\":\"fillForm\",\"kind\":\"font\",\"name\":\"LiberationSerif-Bold.ttf\",\"assetKind\":\"font\","
              "\"assetName\":\"LiberationSerif-Bold.ttf\",\"passwordProvided\":true}");
    // Failure must come before anything is recorded: no font entry, and no object number taken
    // from the new document.
    EXPECT_TRUE(ctx.fonts.empty());
    EXPECT_EQ(doc.next_number, 3u);
  }
}

// A font whose sole cmap record is the pair (1, 0) still resolves, but with an empty character
// map. The failure shows up later, when cover_text_glyphs returns the first character it has no
// glyph for.
TEST(AppearanceFonts, MacRomanOnlyCmapCoversNothing) {
  TestFontSpec spec = ascii_font_spec(500);
  spec.cmap_encodings = {{1, 0}};
  AppearanceContext ctx;
  ctx.assets[asset("LiberationSans-Regular.ttf")] = build_test_font(spec);
  Document doc = new_document();
  auto index = resolve_appearance_font(ctx, doc, PdfObject(), "Helv");
  ASSERT_TRUE(index);
  EXPECT_TRUE(ctx.fonts[*index].char_map.empty());
  auto covered = cover_text_glyphs(ctx.fonts[*index], U"a");
  ASSERT_TRUE(std::holds_alternative<char32_t>(covered));
  EXPECT_EQ(std::get<char32_t>(covered), U'a');
}

TEST(AppearanceFonts, CoverTextGlyphs) {
  AppearanceFont e;
  // Covers the odd entries: 'b' and 'B' share glyph 6, 'z' maps to glyph 0, which counts as having
  // no glyph, and code 0 has a glyph but is refused all the same.
  e.char_map = {{'a', 5}, {'b', 6}, {'B', 6}, {'z', 0}, {0, 9}};
  // The line breaks have no entry in the map, yet they are passed over: they neither fail the call
  // nor appear in the result.
  auto ok = cover_text_glyphs(e, U"aB\r\nba");
  ASSERT_TRUE(std::holds_alternative<CharGlyphMap>(ok));
  EXPECT_EQ(std::get<CharGlyphMap>(ok), (CharGlyphMap{{'a', 5}, {'B', 6}, {'b', 6}}));
  EXPECT_EQ(e.used_glyphs, (std::set<uint16_t>{5, 6}));
  // When two characters share a glyph the first one met keeps it. 'B' comes before 'b' in the
  // text, so glyph 6 reads back as 'B'.
  EXPECT_EQ(e.glyph_chars, (std::map<uint16_t, uint32_t>{{5, 'a'}, {6, 'B'}}));
  for (char32_t bad : {U'z', U'\0', U'q'}) {
    std::u32string text = U"a";
    // Appending the character keeps U'\0' as a real element of the string, where a literal would
    // end at it. The covered 'a' in front shows that the call returns the offending character and
    // not simply the first.
    text += bad;
    auto r = cover_text_glyphs(e, text);
    ASSERT_TRUE(std::holds_alternative<char32_t>(r));
    EXPECT_EQ(std::get<char32_t>(r), bad);
  }
}

// ---- cmap tables built by hand ----

void put16(Bytes& b, uint32_t v) {
  // Font tables are big-endian, so the high byte goes first. Bits above the low 16 are dropped:
  // 0x12345 is written as 23 45.
  b.push_back(static_cast<uint8_t>(v >> 8));
  b.push_back(static_cast<uint8_t>(v));
}
void put32(Bytes& b, uint32_t v) {
  put16(b, v >> 16);
  put16(b, v & 0xFFFF);
}

// A cmap table with the given records (platform, encoding, subtable index) and subtables.
Bytes cmap_table(const std::vector<std::tuple<uint16_t, uint16_t, size_t>>& records, const std::vector<Bytes>& subs) {
  Bytes t;
  put16(t, 0);
  put16(t, static_cast<uint32_t>(records.size()));
  std::vector<uint32_t> offsets;
  // Offsets count from the start of the cmap table: a 4-byte header, then 8 bytes per record. With
  // two records the first subtable starts at 20, and the next one follows directly after it.
  uint32_t at = static_cast<uint32_t>(4 + 8 * records.size());
  for (const Bytes& s : subs) {
    offsets.push_back(at);
    at += static_cast<uint32_t>(s.size());
  }
  for (const auto& [p, e, i] : records) {
    put16(t, p);
    put16(t, e);
    // The index must be below subs.size(). Several records may name the same subtable and then
    // share its offset.
    put32(t, offsets[i]);
  }
  for (const Bytes& s : subs) t.insert(t.end(), s.begin(), s.end());
  return t;
}

// A cut below 256 shortens the glyph bytes while the length field still claims 262 (6 header bytes
// and 256 glyphs), which gives a table that ends before its declared length.
Bytes format0(const std::map<uint8_t, uint8_t>& glyphs, size_t cut = 256) {
  Bytes s;
  put16(s, 0);
  put16(s, 262);
  put16(s, 0);
  for (size_t c = 0; c < cut; ++c) s.push_back(glyphs.count(static_cast<uint8_t>(c)) ? glyphs.at(static_cast<uint8_t>(c)) : 0);
  return s;
}

Bytes format6(uint16_t first, const std::vector<uint16_t>& glyphs) {
  Bytes s;
  put16(s, 6);
  // Five 16-bit header fields make 10 bytes, followed by two bytes per glyph.
  put16(s, static_cast<uint32_t>(10 + 2 * glyphs.size()));
  put16(s, 0);
  put16(s, first);
  put16(s, static_cast<uint32_t>(glyphs.size()));
  for (uint16_t g : glyphs) put16(s, g);
  return s;
}

// Each group is a start code, an end code and the glyph of the start code, 12 bytes together,
// after a 16-byte header. Unlike the older formats, the length, language and count are 32 bits
// wide.
Bytes format12(const std::vector<std::array<uint32_t, 3>>& groups) {
  Bytes s;
  put16(s, 12);
  put16(s, 0);
  put32(s, static_cast<uint32_t>(16 + 12 * groups.size()));
  put32(s, 0);
  put32(s, static_cast<uint32_t>(groups.size()));
  for (const auto& g : groups) {
    for (uint32_t v : g) put32(s, v);
  }
  return s;
}

// With range_offset 0 the glyph is the code plus delta, modulo 65536. Otherwise range_offset leads
// to an element of the glyph array, and delta is added to that element if it is not 0.
struct Segment {
  uint16_t start, end, delta, range_offset;
};
// Segments, then the glyph index array.
Bytes format4(const std::vector<Segment>& segs, const std::vector<uint16_t>& glyph_array = {}) {
  Bytes s;
  const auto n = static_cast<uint32_t>(segs.size());
  put16(s, 4);
  // The length stays 0, as do the language and the three search fields after the segment count.
  // The cases below expect a full read regardless, so the reader must not depend on them.
  put16(s, 0);
  put16(s, 0);
  // The format stores twice the segment count in 16 bits, so 32,767 segments (65,534) is the most
  // that fits. The bound test below uses exactly that many.
  put16(s, 2 * n);
  put16(s, 0);
  put16(s, 0);
  put16(s, 0);
  for (const auto& g : segs) put16(s, g.end);
  // The format requires a padding field between the end codes and the start codes; without it the
  // arrays after it would be read two bytes off.
  put16(s, 0);
  for (const auto& g : segs) put16(s, g.start);
  for (const auto& g : segs) put16(s, g.delta);
  // This array must come last, directly before the glyph array, because a range offset is counted
  // from its own position.
  for (const auto& g : segs) put16(s, g.range_offset);
  for (uint16_t g : glyph_array) put16(s, g);
  return s;
}

// Codes whose glyph is 0 are left out of the map. Format 6 codes run on past 16 bits without
// wrapping: 0xFFFE plus 2 is 0x10000. A format 0 table cut at 100 glyphs still yields code 65 and
// loses 200.
TEST(AppearanceCmap, Formats) {
  using Map = std::map<uint32_t, uint16_t>;
  struct Case {
    const char* name;
    Bytes table;
    Map want;
  };
  // In the format 12 case the reversed group 5 to 4 and the group of 65,536 codes give nothing.
  // Code 71 would need glyph 65536 and is dropped, and 0x1F601 keeps glyph 11 over the later 99.
  // In the format 4 array case the elements 1, 0, 3 plus delta 100 give 101, nothing and 103. The
  // closing segment 0xFFFF with delta 1 wraps to glyph 0 and adds no entry.
  const std::vector<Case> cases = {
      {"format 0", cmap_table({{3, 1, 0}}, {format0({{65, 3}, {66, 0}, {200, 7}})}), Map{{65, 3}, {200, 7}}},
      {"format 0 cut short", cmap_table({{3, 1, 0}}, {format0({{65, 3}, {200, 7}}, 100)}), Map{{65, 3}}},
      {"format 6", cmap_table({{3, 1, 0}}, {format6(0xFFFE, {4, 0, 6})}), Map{{0xFFFE, 4}, {0x10000, 6}}},
      {"format 12",
       cmap_table({{3, 10, 0}},
                  {format12({{0x1F600, 0x1F602, 10}, {5, 4, 1}, {0, 65535, 1}, {70, 71, 65535}, {0x1F601, 0x1F601, 99}})}),
       Map{{0x1F600, 10}, {0x1F601, 11}, {0x1F602, 12}, {70, 65535}}},
      {"format 4 through the glyph array",
       // idRangeOffset counts from its own field: with two segments the first one's field lies
       // 4 bytes before the array, so 4 + 2 × (code - start) reaches element code - start.
       cmap_table({{3, 1, 0}}, {format4({{10, 12, 100, 4}, {0xFFFF, 0xFFFF, 1, 0}}, {1, 0, 3})}),
       Map{{10, 101}, {12, 103}}},
      {"format 4 overlapping segments keep the first glyph",
       cmap_table({{3, 1, 0}}, {format4({{65, 66, 1, 0}, {66, 67, 10, 0}, {0xFFFF, 0xFFFF, 1, 0}})}),
       Map{{65, 66}, {66, 67}, {67, 77}}},
      {"the preferred pair wins", cmap_table({{3, 1, 0}, {0, 4, 1}}, {format0({{65, 1}}), format0({{65, 2}})}), Map{{65, 2}}},
      {"a pair yielding nothing passes to the next",
       cmap_table({{3, 10, 0}, {3, 1, 1}}, {format6(0, {}), format0({{65, 2}})}), Map{{65, 2}}},
      {"only the first record of a pair counts",
       cmap_table({{3, 1, 0}, {3, 1, 1}, {0, 0, 1}}, {format6(0, {}), format0({{66, 5}})}), Map{{66, 5}}},
      {"formats not read", cmap_table({{3, 1, 0}}, {Bytes{0, 2, 0, 0, 0, 0}}), Map{}},
      {"Mac Roman only", cmap_table({{1, 0, 0}}, {format0({{65, 2}})}), Map{}},
  };
  // Records are chosen by preference and not by position: (0, 4) beats (3, 1) though it is listed
  // second. A preferred pair whose subtable maps nothing does not end the search.
  for (const auto& c : cases) EXPECT_EQ(read_appearance_cmap(c.table), c.want) << c.name;
}

TEST(AppearanceCmap, CraftedTablesCannotEnumerateWithoutBound) {
  // 32,767 segments over every code: two billion lookups without the bound.
  std::vector<Segment> segs(32'767, Segment{0, 0xFFFE, 1, 0});
  const auto start = std::chrono::steady_clock::now();
  // The first segment alone would map codes to nonzero glyphs, so an empty result means that a
  // table over the bound is given up whole and not read in part.
  EXPECT_TRUE(read_appearance_cmap(cmap_table({{3, 1, 0}}, {format4(segs)})).empty());
  std::vector<std::array<uint32_t, 3>> groups;
  // Each group holds 65,535 codes, a size that is accepted by itself, and the groups follow on
  // without overlap. It is their sum, 33 × 65,535 = 2,162,655 codes, that passes the bound.
  // Starting at glyph 1, a group ends at glyph 65535 and so stays within 16 bits.
  for (uint32_t g = 0; g < 33; ++g) groups.push_back({g * 65'535, g * 65'535 + 65'534, 1});
  EXPECT_TRUE(read_appearance_cmap(cmap_table({{3, 10, 0}}, {format12(groups)})).empty());
  // The limit is for both reads together and is wide enough for slow machines, while unbounded
  // enumeration would overrun it.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  // Within the bound the same shapes read.
  groups.resize(2);
  // Two groups give 2 × 65,535 = 131,070 entries, since no code repeats and no glyph is 0.
  EXPECT_EQ(read_appearance_cmap(cmap_table({{3, 10, 0}}, {format12(groups)})).size(), 131'070u);
}

TEST(AppearanceProgramReader, ShortHmtxAndTables) {
  TestFontSpec spec = ascii_font_spec(600);
  Bytes program = build_test_font(spec);
  auto p = read_appearance_program(program);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->advances.size(), 96u);
  EXPECT_EQ(p->advances[1], 600);
  EXPECT_EQ(p->glyph_count, 96);
  EXPECT_EQ(p->units_per_em, 1000);
  EXPECT_EQ(p->font_box, (std::array<int16_t, 4>{-100, -200, 900, 800}));
  // An hmtx shorter than numberOfHMetrics says stops at its end.
  Bytes hmtx;
  // Entries are an advance followed by a side bearing, so these ten bytes hold two full entries
  // and a last advance without its bearing, which still counts.
  for (uint16_t a : {500, 0, 700, 0, 800}) put16(hmtx, a);
  Bytes hhea(36, 0);
  // Byte 35 is the low byte of numberOfHMetrics, so the header claims 50 entries, or 200 bytes,
  // where hmtx has 10.
  hhea[35] = 50;
  auto q = read_appearance_program(
      tesk::testing::assemble_sfnt(0x00010000, {{"head", Bytes(54)}, {"maxp", Bytes(6)}, {"hhea", hhea}, {"hmtx", hmtx}}));
  ASSERT_TRUE(q);
  EXPECT_EQ(q->advances, (std::vector<uint16_t>{500, 700, 800}));
  // A program without a cmap is still readable; it just maps no characters.
  EXPECT_TRUE(q->char_map.empty());
}

TEST(AppearanceFonts, EmbeddingFillsThePlaceholders) {
  AppearanceContext ctx = context_with_all_faces();
  Document doc = new_document();
  auto index = resolve_appearance_font(ctx, doc, PdfObject(), "Helv");
  ASSERT_TRUE(index);
  // This must be a reference: cover_text_glyphs records the used glyphs in the entry, and
  // embed_appearance_fonts reads them from the context afterwards.
  AppearanceFont& e = ctx.fonts[*index];
  ASSERT_TRUE(std::holds_alternative<CharGlyphMap>(cover_text_glyphs(e, U"AB")));
  // Embedding comes last, after the text has been covered, and fills the objects created by the
  // resolve call under their existing numbers.
  embed_appearance_fonts(ctx, doc);
  EXPECT_TRUE(e.embedded);
  const Stream& file = doc.objects.at(e.font_file_object).object.as_stream();
  EXPECT_GT(file.data.size(), 0u);
  // Length1 is the size of the font program before filtering, and here it equals the size of the
  // stream data.
  EXPECT_EQ(*file.dict.find("Length1"), PdfObject::integer(static_cast<int64_t>(file.data.size())));
  // Four elements are two pairs of a glyph number and a width array, as the other form of W takes
  // three elements per run.
  EXPECT_EQ(doc.objects.at(e.cid_font_object).object.as_dict().find("W")->as_array().size(), 4u);
  EXPECT_GT(doc.objects.at(e.to_unicode_object).object.as_stream().data.size(), 0u);
}

}  // namespace
}  // namespace tesk::pdf
