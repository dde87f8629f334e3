// The fonts that generated text appearances draw with: the job's font cache, the twelve
// standard faces backed by the Liberation programs of the job's assets, and their Type0 fonts.
#include "forms/appearance_fonts.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

#include "core/model_text.hpp"
#include "text/assets.hpp"

namespace tesk::pdf {

namespace {

// Turns a font name from a default appearance into a drawable PDF font. The name selects one of
// twelve faces by substring, the matching TrueType asset is parsed into metrics and a character
// map, and a set of linked PDF objects is created with empty streams and widths. All of this is
// kept in one cache entry per face in the AppearanceContext. Text is then checked against that
// entry, which records the glyphs used, and the final embedding pass works from those records. The
// order is therefore resolve, cover, embed.
constexpr size_t kHeaderSize = 12;
constexpr uint32_t kTrueTypeVersion = 0x00010000;
constexpr size_t kHeadUnitsPerEm = 18;
constexpr size_t kHeadFontBox = 36;
constexpr size_t kMaxpNumGlyphs = 4;
constexpr size_t kHheaNumberOfHMetrics = 34;
constexpr size_t kHmtxRecordSize = 4;
constexpr size_t kCmapRecordsStart = 4;
constexpr size_t kCmapRecordSize = 8;
constexpr size_t kFormat12GroupsStart = 16;
constexpr size_t kFormat12GroupSize = 12;
constexpr uint32_t kFormat4LastCode = 0xFFFF;  // the closing code, never mapped

// Descriptor numbers that the face table does not give.
constexpr int64_t kDescriptorFlags = 32;
constexpr int kMinAscent = 780;
// Applied to the ascent chosen in create_font_objects, not to a measured glyph: an ascent of 931
// gives 651.7, stored as 652.
constexpr double kCapHeightRatio = 0.7;
constexpr int64_t kStemV = 80;
constexpr int64_t kDefaultWidth = 1000;

// Row order is part of the lookup: face_for_font_key adds a style offset to a family start, so
// each family must keep four consecutive rows in the order regular, bold, italic, bold italic. The
// numbers are ascender, descender, box bottom and box top.
constexpr StandardFace kFaces[] = {
    {"Helvetica", "LiberationSans-Regular.ttf", 718, -207, -225, 931},
    {"Helvetica-Bold", "LiberationSans-Bold.ttf", 718, -207, -228, 962},
    {"Helvetica-Oblique", "LiberationSans-Italic.ttf", 718, -207, -225, 931},
    {"Helvetica-BoldOblique", "LiberationSans-BoldItalic.ttf", 718, -207, -228, 962},
    {"Times-Roman", "LiberationSerif-Regular.ttf", 683, -217, -218, 898},
    {"Times-Bold", "LiberationSerif-Bold.ttf", 683, -217, -218, 935},
    {"Times-Italic", "LiberationSerif-Italic.ttf", 683, -217, -217, 883},
    {"Times-BoldItalic", "LiberationSerif-BoldItalic.ttf", 683, -217, -218, 921},
    {"Courier", "LiberationMono-Regular.ttf", 629, -157, -250, 805},
    {"Courier-Bold", "LiberationMono-Bold.ttf", 629, -157, -250, 801},
    {"Courier-Oblique", "LiberationMono-Italic.ttf", 629, -157, -250, 805},
    {"Courier-BoldOblique", "LiberationMono-BoldItalic.ttf", 629, -157, -250, 801},
};
// Family starts in kFaces; regular, bold, italic, bold italic follow each.
constexpr size_t kHelveticaFamily = 0;
constexpr size_t kTimesFamily = 4;
constexpr size_t kCourierFamily = 8;
// The style offsets add up: bold plus italic gives 3, the fourth row of a family.
constexpr size_t kBoldStyle = 1;
constexpr size_t kItalicStyle = 2;

// Markers are compared with a lower-cased key, so they must be lower case themselves. Some stand
// in two lists on purpose of both style and family: "cobo" is bold here and monospaced below,
// which selects row 8 + 1, Courier-Bold.
constexpr std::string_view kBoldMarkers[] = {"bold", "black", "heavy", "hebo", "tibo", "cobo"};
constexpr std::string_view kItalicMarkers[] = {"ital", "obli", "heob", "tiit", "coob"};
constexpr std::string_view kMonoMarkers[] = {"cour", "cobo", "coob", "mono", "consol", "menlo"};
constexpr std::string_view kSerifMarkers[] = {"times", "tiro", "tibo", "tiit", "serif", "georgia",
                                              "garamond", "cambria", "palatino"};

// The cmap encodings tried, most preferred first.
constexpr std::pair<uint16_t, uint16_t> kCmapOrder[] = {{3, 10}, {0, 6}, {0, 4}, {3, 1},
                                                        {0, 3},  {0, 2}, {0, 1}, {0, 0}};

using Span = std::span<const uint8_t>;

// Big-endian; bytes past the end read as 0.
uint16_t u16(Span b, uint64_t pos) {
  const uint16_t hi = pos < b.size() ? b[pos] : 0;
  const uint16_t lo = pos + 1 < b.size() ? b[pos + 1] : 0;
  return static_cast<uint16_t>((hi << 8) | lo);
}
uint32_t u32(Span b, uint64_t pos) {
  uint32_t v = 0;
  for (uint64_t k = 0; k < 4; ++k) v = (v << 8) | (pos + k < b.size() ? b[pos + k] : 0);
  return v;
}

// Adds the code's glyph unless the code is mapped already. Codes mostly arrive in ascending
// order, which the hint makes constant time.
void map_code(std::map<uint32_t, uint16_t>& out, uint32_t code, uint16_t glyph) {
  // The empty test must come first, because rbegin() of an empty map cannot be dereferenced.
  if (out.empty() || out.rbegin()->first < code) {
    out.emplace_hint(out.end(), code, glyph);
  } else {
    out.emplace(code, glyph);
  }
}

template <size_t N>
bool contains_marker(std::string_view key, const std::string_view (&markers)[N]) {
  for (std::string_view m : markers) {
    if (key.find(m) != std::string_view::npos) return true;
  }
  return false;
}

// One glyph byte per code follows a six-byte header. A table that ends early simply leaves the
// remaining codes unmapped.
void read_format0(Span t, uint64_t sub, std::map<uint32_t, uint16_t>& out) {
  for (uint32_t code = 0; code < 256; ++code) {
    const uint64_t at = sub + 6 + code;
    if (at >= t.size()) break;
    if (t[at] != 0) map_code(out, code, t[at]);
  }
}

// The segments are stored as four parallel arrays of 16-bit values, with two padding bytes after
// the end codes. With three segments seg_x2 is 6, so relative to the subtable the end codes start
// at 14, start codes at 22, deltas at 28 and range offsets at 34. Returns false, before mapping
// anything, when the segments list too many codes.
bool read_format4(Span t, uint64_t sub, std::map<uint32_t, uint16_t>& out) {
  const uint64_t seg_x2 = u16(t, sub + 6);
  const uint64_t segments = seg_x2 / 2;
  // Overlapping segments could enumerate the same codes again and again: count first.
  uint64_t codes = 0;
  for (uint64_t i = 0; i < segments; ++i) {
    const uint32_t end = u16(t, sub + 14 + 2 * i);
    const uint32_t start = u16(t, sub + 16 + seg_x2 + 2 * i);
    // Counted in 64 bits, both ends included: a segment from 0 to 0xFFFF adds 65536.
    if (end >= start) codes += uint64_t{end} - start + 1;
  }
  if (codes > kMaxAppearanceCmapCodes) return false;
  for (uint64_t i = 0; i < segments; ++i) {
    const uint32_t end = u16(t, sub + 14 + 2 * i);
    const uint32_t start = u16(t, sub + 16 + seg_x2 + 2 * i);
    const uint16_t delta = u16(t, sub + 16 + 2 * seg_x2 + 2 * i);
    const uint64_t p = sub + 16 + 3 * seg_x2 + 2 * i;
    const uint16_t range_offset = u16(t, p);
    if (end < start) continue;
    // The counter is wider than the 16-bit codes, so a segment ending at 0xFFFF still terminates
    // instead of wrapping to 0.
    for (uint32_t code = start; code <= end; ++code) {
      if (code == kFormat4LastCode) continue;
      uint16_t glyph = 0;
      if (range_offset == 0) {
        // The sum is taken modulo 65536, which is how a delta expresses a negative shift: code
        // 0x41 with delta 0xFFC4 gives 0x10005, kept as glyph 5.
        glyph = static_cast<uint16_t>(code + delta);
      } else {
        // The range offset counts bytes from its own position, not from the start of the table.
        // With p = 34, an offset of 4 and the third code of the segment, the index is read at 34 +
        // 4 + 4 = 42.
        const uint64_t at = p + range_offset + 2 * uint64_t{code - start};
        if (at >= t.size()) continue;
        const uint16_t index = u16(t, at);
        // Index 0 means no glyph and must be tested before the delta is added, which would
        // otherwise turn it into some unrelated glyph.
        if (index == 0) continue;
        glyph = static_cast<uint16_t>(index + delta);
      }
      if (glyph != 0) map_code(out, code, glyph);
    }
  }
  return true;
}

// A single dense run of glyphs starting at one code. Entries past the end of the table read as 0
// and so add nothing.
void read_format6(Span t, uint64_t sub, std::map<uint32_t, uint16_t>& out) {
  const uint32_t first = u16(t, sub + 6);
  const uint32_t count = u16(t, sub + 8);
  for (uint32_t i = 0; i < count; ++i) {
    const uint16_t glyph = u16(t, sub + 10 + 2 * uint64_t{i});
    if (glyph != 0) map_code(out, first + i, glyph);
  }
}

bool read_format12(Span t, uint64_t sub, std::map<uint32_t, uint16_t>& out) {
  const uint64_t groups = u32(t, sub + 12);
  auto group_at = [&](uint64_t g) { return sub + kFormat12GroupsStart + kFormat12GroupSize * g; };
  // The order of the tests matters: end - start would wrap for a reversed group. A group from 0 to
  // 65534 is accepted, while one from 0 to 65535 spans 65536 codes and is skipped.
  auto usable = [&](uint64_t start, uint64_t end) { return end >= start && end - start + 1 < kMaxCmapGroupSpan; };
  uint64_t codes = 0;
  // The declared group count is not relied on: the loop also stops at the first group that does
  // not fit whole in the table. The mapping loop below uses the same bounds and the same filter,
  // so the count matches the codes it visits.
  for (uint64_t g = 0; g < groups && group_at(g) + kFormat12GroupSize <= t.size(); ++g) {
    const uint64_t start = u32(t, group_at(g));
    const uint64_t end = u32(t, group_at(g) + 4);
    if (usable(start, end)) codes += end - start + 1;
  }
  if (codes > kMaxAppearanceCmapCodes) return false;
  for (uint64_t g = 0; g < groups && group_at(g) + kFormat12GroupSize <= t.size(); ++g) {
    const uint64_t at = group_at(g);
    const uint64_t start = u32(t, at);
    const uint64_t end = u32(t, at + 4);
    const uint64_t start_glyph = u32(t, at + 8);
    if (!usable(start, end)) continue;
    for (uint64_t code = start; code <= end; ++code) {
      const uint64_t glyph = start_glyph + (code - start);
      // Glyph numbers are 16 bits wide in the map. Larger values are dropped, since truncating
      // them would point at a different glyph.
      if (glyph >= 1 && glyph <= 0xFFFF) map_code(out, static_cast<uint32_t>(code), static_cast<uint16_t>(glyph));
    }
  }
  return true;
}

// The first 16-bit value selects the format. An unknown format or an exceeded code budget gives an
// empty map, which the caller takes as a sign to try its next encoding.
std::map<uint32_t, uint16_t> read_subtable(Span t, uint64_t sub) {
  std::map<uint32_t, uint16_t> out;
  bool within_budget = true;
  switch (u16(t, sub)) {
    case 0:
      read_format0(t, sub, out);
      break;
    case 4:
      within_budget = read_format4(t, sub, out);
      break;
    case 6:
      read_format6(t, sub, out);
      break;
    case 12:
      within_budget = read_format12(t, sub, out);
      break;
    default:
      break;
  }
  if (!within_budget) out.clear();
  return out;
}

PdfObject N(std::string_view name) { return name_object(name); }
PdfObject I(int64_t v) { return PdfObject::integer(v); }
PdfObject R(uint32_t number) { return PdfObject::reference(number); }

// The Type0 font over an identity-coded CIDFontType2 with placeholders for what embedding
// fills in; the entry gets the object numbers.
void create_font_objects(Document& doc, const StandardFace& face, AppearanceFont& entry) {
  // Objects are added from the leaves upwards, because each dictionary needs the numbers of the
  // objects it refers to.
  entry.font_file_object = add_stream_object(doc, Bytes{}, {{"Length1", I(0)}});
  // Font units are scaled to the 1000-per-em space of PDF: with 2048 units per em the factor is
  // about 0.488. Zero units per em leaves the values unscaled rather than dividing by zero.
  const double factor = entry.metrics.units_per_em == 0 ? 1.0 : 1000.0 / entry.metrics.units_per_em;
  // Takes the tallest of the candidates: for Helvetica 780, 718 and 931 give 931. The descent
  // below likewise takes the lowest, -225 from -225 and -207.
  const int ascent = std::max({kMinAscent, face.ascender, face.box_top});
  const int descent = std::min(face.box_bottom, face.descender);
  const Reference descriptor = add_object(
      doc, PdfObject::dict(Dictionary{{"Type", N("FontDescriptor")},
                                      {"FontName", N(face.face)},
                                      {"Flags", I(kDescriptorFlags)},
                                      {"FontBBox", PdfObject::array(scaled_width_objects(entry.font_box, factor))},
                                      {"ItalicAngle", I(0)},
                                      {"Ascent", I(ascent)},
                                      {"Descent", I(descent)},
                                      {"CapHeight", I(static_cast<int64_t>(std::round(kCapHeightRatio * ascent)))},
                                      {"StemV", I(kStemV)},
                                      {"FontFile2", R(entry.font_file_object)}}));
  entry.to_unicode_object = add_stream_object(doc, Bytes{}, {});
  // With Identity-H encoding and an identity CIDToGIDMap, the two-byte codes in page content are
  // glyph numbers. Text must therefore be written with the glyphs that cover_text_glyphs returns,
  // not with character codes.
  entry.cid_font_object =
      add_object(doc, PdfObject::dict(Dictionary{
                          {"Type", N("Font")},
                          {"Subtype", N("CIDFontType2")},
                          {"BaseFont", N(face.face)},
                          {"CIDSystemInfo", PdfObject::dict(Dictionary{{"Registry", PdfObject::string("Adobe")},
                                                                       {"Ordering", PdfObject::string("Identity")},
                                                                       {"Supplement", I(0)}})},
                          {"FontDescriptor", R(descriptor.number)},
                          {"CIDToGIDMap", N("Identity")},
                          {"DW", I(kDefaultWidth)},
                          {"W", PdfObject::array()}}))
          .number;
  entry.font_object = add_object(doc, PdfObject::dict(Dictionary{{"Type", N("Font")},
                                                                 {"Subtype", N("Type0")},
                                                                 {"BaseFont", N(face.face)},
                                                                 {"Encoding", N("Identity-H")},
                                                                 {"DescendantFonts", PdfObject::array({R(entry.cid_font_object)})},
                                                                 {"ToUnicode", R(entry.to_unicode_object)}}))
                          .number;
}

}  // namespace

std::span<const StandardFace> standard_faces() { return kFaces; }

// Style and family are decided independently. "TimesNewRomanPS-BoldItalicMT" contains "bold",
// "ital" and "times", giving 4 + 1 + 2 = 7, Times-BoldItalic. A key without any marker becomes
// regular Helvetica, so there is a face for every input.
const StandardFace& face_for_font_key(std::string_view key) {
  std::string lower(key);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  size_t style = 0;
  if (contains_marker(lower, kBoldMarkers)) style += kBoldStyle;
  if (contains_marker(lower, kItalicMarkers)) style += kItalicStyle;
  size_t family = kHelveticaFamily;
  // Monospaced markers are tested first, so a key holding both "mono" and "serif" becomes Courier.
  if (contains_marker(lower, kMonoMarkers)) {
    family = kCourierFamily;
  } else if (contains_marker(lower, kSerifMarkers)) {
    family = kTimesFamily;
  }
  return kFaces[family + style];
}

std::map<uint32_t, uint16_t> read_appearance_cmap(Span cmap) {
  struct Record {
    uint16_t platform;
    uint16_t encoding;
    uint32_t offset;
  };
  std::vector<Record> records;
  const uint64_t count = u16(cmap, 2);
  for (uint64_t k = 0; k < count; ++k) {
    const uint64_t at = kCmapRecordsStart + kCmapRecordSize * k;
    // A record cut off by the end of the table ends the list; the complete ones before it are
    // still used.
    if (at + kCmapRecordSize > cmap.size()) break;
    records.push_back({u16(cmap, at), u16(cmap, at + 2), u32(cmap, at + 4)});
  }
  // Preference decides, not the order in the file. For each encoding pair the first matching
  // record is tried, and an offset outside the table or an empty result moves on to the next pair.
  for (const auto& pair : kCmapOrder) {
    auto it = std::find_if(records.begin(), records.end(),
                           [&](const Record& r) { return r.platform == pair.first && r.encoding == pair.second; });
    if (it == records.end() || it->offset >= cmap.size()) continue;
    auto map = read_subtable(cmap, it->offset);
    if (!map.empty()) return map;
  }
  return {};
}

std::optional<AppearanceProgram> read_appearance_program(Span program) {
  if (program.size() < kHeaderSize || u32(program, 0) != kTrueTypeVersion) return std::nullopt;
  const TableDirectory dir = read_table_directory(program);
  // These tables are fetched with at() below, which throws for a missing key, so their presence
  // has to be settled here. A cmap is optional and looked up separately.
  for (const char* tag : {"head", "maxp", "hhea", "hmtx"}) {
    if (!dir.count(tag)) return std::nullopt;
  }
  const Span head = dir.at("head");
  const Span hmtx = dir.at("hmtx");
  AppearanceProgram out;
  out.units_per_em = u16(head, kHeadUnitsPerEm);
  // The box values are signed: the bytes FF 38 mean -200, not 65336.
  for (size_t k = 0; k < 4; ++k) out.font_box[k] = static_cast<int16_t>(u16(head, kHeadFontBox + 2 * k));
  out.glyph_count = u16(dir.at("maxp"), kMaxpNumGlyphs);
  const uint64_t metrics = u16(dir.at("hhea"), kHheaNumberOfHMetrics);
  // Memory is reserved by what the table can hold, not by the declared count alone. The extra one
  // allows for a last record that has only its two width bytes: ten bytes of hmtx yield three
  // advances.
  out.advances.reserve(std::min<uint64_t>(metrics, hmtx.size() / kHmtxRecordSize + 1));
  for (uint64_t i = 0; i < metrics && kHmtxRecordSize * i + 2 <= hmtx.size(); ++i) {
    out.advances.push_back(u16(hmtx, kHmtxRecordSize * i));
  }
  if (auto it = dir.find("cmap"); it != dir.end()) out.char_map = read_appearance_cmap(it->second);
  return out;
}

tl::expected<size_t, EngineError> resolve_appearance_font(AppearanceContext& ctx, Document& doc,
                                                          const PdfObject& form, std::string_view font_name) {
  std::string key(font_name);
  const PdfObject& resources = dict_get_resolved(doc, form, "DR");
  const PdfObject& fonts = dict_get_resolved(doc, resources, "Font");
  const PdfObject& font = dict_get_resolved(doc, fonts, font_name);
  // The real font name says more about the style than a resource name does, so it replaces the key
  // when present. Otherwise the name in the default appearance is matched directly.
  if (const std::string* base = dict_get_resolved(doc, font, "BaseFont").name_if()) key = utf8_lossy(*base);
  const StandardFace& face = face_for_font_key(key);

  // Entries are shared by face, not by font name: "Helv" and "ArialMT" both lead to Helvetica and
  // use the same entry and PDF objects.
  for (size_t i = 0; i < ctx.fonts.size(); ++i) {
    if (ctx.fonts[i].face == face.face) return i;
  }
  const std::string asset_name = std::string(kStandardFontAssetPrefix) + std::string(face.asset_file);
  auto asset = ctx.assets.find(asset_name);
  if (asset == ctx.assets.end()) {
    return tl::unexpected(asset_required_error(ctx.errors.job, face.asset_file, ctx.errors.password_provided));
  }
  auto program = read_appearance_program(asset->second);
  if (!program) {
    return tl::unexpected(asset_required_error(ctx.errors.job, face.asset_file, ctx.errors.password_provided));
  }

  AppearanceFont entry;
  entry.face = std::string(face.face);
  entry.program = asset->second;
  entry.metrics.units_per_em = program->units_per_em;
  entry.metrics.advances = std::move(program->advances);
  entry.font_box = program->font_box;
  entry.glyph_count = program->glyph_count;
  entry.char_map = std::move(program->char_map);
  // Needs the units per em and font box set above, from which it scales FontBBox. The entry is
  // cached only afterwards, and both error returns come earlier, so a failure leaves neither a
  // cache entry nor stray font objects.
  create_font_objects(doc, face, entry);
  ctx.fonts.push_back(std::move(entry));
  // An index is returned because adding another font can relocate the vector's elements, which
  // would invalidate a reference to an entry.
  return ctx.fonts.size() - 1;
}

// The returned map covers only this text, while used_glyphs and glyph_chars in the entry collect
// over all calls for the subset made at the end.
std::variant<CharGlyphMap, char32_t> cover_text_glyphs(AppearanceFont& entry, std::u32string_view text) {
  CharGlyphMap map;
  for (char32_t c : text) {
    if (c == U'\n' || c == U'\r') continue;
    if (map.count(static_cast<uint32_t>(c))) continue;  // seen in this call
    auto it = entry.char_map.find(static_cast<uint32_t>(c));
    if (c == 0 || it == entry.char_map.end() || it->second == 0) return c;
    entry.used_glyphs.insert(it->second);
    entry.glyph_chars.emplace(it->second, static_cast<uint32_t>(c));
    map.emplace(static_cast<uint32_t>(c), it->second);
  }
  return map;
}

// Must run after the last cover_text_glyphs call, since glyphs recorded later would be absent from
// the embedded subset.
void embed_appearance_fonts(AppearanceContext& ctx, Document& doc) {
  for (AppearanceFont& entry : ctx.fonts) subset_and_embed_truetype(entry, doc);
}

AppearanceContext job_appearance_context(const JobContext& c) {
  AppearanceContext appearance;
  appearance.assets = read_job_assets(c.options);
  appearance.errors = c.errors();
  appearance.max_output_bytes = c.limits.max_output_bytes;
  return appearance;
}

}  // namespace tesk::pdf
