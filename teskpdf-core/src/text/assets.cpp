// TrueType programs for new text: the table directory, glyph and text advances, the scaled
// bounding-box numbers, the missing-asset error, and subsetting and embedding a used font.
#include "text/assets.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>

namespace tesk::pdf {

namespace {

// Cuts a TrueType program down to the glyphs in use and writes the result into a document.
// subset_and_embed_truetype drives it: it has subset_truetype build a smaller file, or takes the
// program whole, fills the font stream, then writes the widths and the ToUnicode text. Glyph ids
// stay the same throughout, which is why hmtx can be copied as it is and widths and character
// pairs can use the ids of the content. The directory holds views into the program, so the program
// must outlive it. The big-endian readers tolerate positions past the end; write_u16_be does not.
constexpr size_t kHeaderSize = 12;
constexpr uint32_t kMaxUnicode = 0x10FFFF;
constexpr size_t kRecordSize = 16;
constexpr uint32_t kTrueTypeVersion = 0x00010000;
constexpr uint32_t kPostVersion3 = 0x00030000;
constexpr size_t kPostV3Size = 32;
// head must reach its glyphDataFormat field for the rewritten loca to be described.
constexpr size_t kMinHeadForSubset = 54;
constexpr size_t kHeadChecksumOffset = 8;
constexpr size_t kHeadLocaFormatOffset = 50;
constexpr size_t kMaxpNumGlyphsOffset = 4;
constexpr size_t kCompositeHeader = 10;
// The 10-byte glyph header plus the flags and glyph index of a first component, two bytes each.
constexpr size_t kMinCompositeSize = 14;

// The component flags read here all lie in the low byte, so masking with 0xFF loses none of them.
constexpr uint16_t kArgsAreWords = 0x0001;
constexpr uint16_t kHaveScale = 0x0008;
constexpr uint16_t kMoreComponents = 0x0020;
constexpr uint16_t kHaveXYScale = 0x0040;
constexpr uint16_t kHaveTwoByTwo = 0x0080;

// Copied byte for byte when present. glyf, loca, head and post are built anew, and tables in
// neither group are left out.
constexpr const char* kSubsetTables[] = {"cmap", "hhea", "hmtx", "maxp", "name", "OS/2"};

// Each byte is checked on its own, so a value cut after its first byte 0x12 reads as 0x1200.
uint16_t u16(std::span<const uint8_t> b, size_t pos) {
  const uint16_t hi = pos < b.size() ? b[pos] : 0;
  const uint16_t lo = pos + 1 < b.size() ? b[pos + 1] : 0;
  return static_cast<uint16_t>((hi << 8) | lo);
}

void put_u32(Bytes& out, uint32_t v) {
  // The shift must be signed: the loop ends when it reaches -8.
  for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<uint8_t>(v >> s));
}
void put_u16(Bytes& out, uint32_t v) {
  out.push_back(static_cast<uint8_t>(v >> 8));
  out.push_back(static_cast<uint8_t>(v));
}
void pad4(Bytes& b) {
  while (b.size() % 4) b.push_back(0);
}

// Converting a double outside the int64_t range is undefined, so NaN and both ends are settled
// before the cast.
int64_t round_saturating(double v) {
  const double r = std::round(v);
  if (std::isnan(r)) return 0;
  // As a double this constant is 2^63, one more than the largest int64_t, so equality must
  // saturate too.
  if (r >= 9223372036854775807.0) return std::numeric_limits<int64_t>::max();
  if (r <= -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(r);
}

// The sum wraps modulo 2^32 as the format wants. Input must be padded, since a tail of fewer than
// four bytes is not added.
uint32_t table_checksum(const Bytes& padded) {
  uint32_t sum = 0;
  for (size_t i = 0; i + 3 < padded.size(); i += 4) sum += read_u32_be(padded, i);
  return sum;
}

// The file of the given tables (sorted by tag), each padded to 4 bytes.
Bytes assemble_font(const std::map<std::string, Bytes>& tables) {
  const auto n = static_cast<uint32_t>(tables.size());
  // Becomes the floor of log2(n). Ten tables give e = 3, a search range of 128 and a range shift
  // of 160 - 128 = 32.
  uint32_t e = 0;
  while ((2u << e) <= n) ++e;
  const uint32_t search_range = 16u << e;
  Bytes out;
  put_u32(out, kTrueTypeVersion);
  put_u16(out, n);
  put_u16(out, search_range);
  put_u16(out, e);
  put_u16(out, 16 * n - search_range);
  size_t offset = kHeaderSize + kRecordSize * n;
  Bytes body;
  for (const auto& [tag, data] : tables) {
    // Padding goes on a copy: the checksum covers the padded bytes, while the record states the
    // unpadded length.
    Bytes padded = data;
    pad4(padded);
    out.insert(out.end(), tag.begin(), tag.end());
    put_u32(out, table_checksum(padded));
    // The body has not yet received this table, so its current size is the table's place. With ten
    // tables the first one starts at 12 + 160 = 172.
    put_u32(out, static_cast<uint32_t>(offset + body.size()));
    put_u32(out, static_cast<uint32_t>(data.size()));
    body.insert(body.end(), padded.begin(), padded.end());
  }
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

// Two-digit groups of a 16-bit value in upper-case hexadecimal.
std::string hex4(uint32_t v) { return fmt::format("{:04X}", v & 0xFFFF); }

// The destination of a character: one UTF-16 unit, or a surrogate pair beyond the BMP.
std::string utf16_hex(uint32_t c) {
  if (c < 0x10000) return hex4(c);
  // For 0x1F600, v is 0xF600; its top bits 0x3D and low bits 0x200 give D83D and DE00.
  const uint32_t v = c - 0x10000;
  return hex4(0xD800 + (v >> 10)) + hex4(0xDC00 + (v & 0x3FF));
}

// The object for update when it exists and has the wanted kind; others stay untouched.
PdfObject* target_object(Document& doc, uint32_t number, bool stream_only) {
  // The kind is tested on the const object first, so an object that does not fit is never opened
  // for update.
  auto it = doc.objects.find(number);
  if (it == doc.objects.end()) return nullptr;
  const PdfObject& o = it->second.object;
  if (stream_only ? !o.is_stream() : !o.is_dict_or_stream()) return nullptr;
  return &object_for_update(doc, number)->object;
}

void fill_stream(Stream& s, Bytes data, bool length1) {
  // The new data is stored unencoded, so an old filter entry would make readers decode plain
  // bytes.
  s.dict.remove("Filter");
  s.dict.remove("DecodeParms");
  // Taken before the move below empties data.
  const auto size = static_cast<int64_t>(data.size());
  s.dict.set("Length", PdfObject::integer(size));
  if (length1) s.dict.set("Length1", PdfObject::integer(size));
  s.data = StreamData::owned(std::move(data));
}

}  // namespace

uint32_t read_u32_be(std::span<const uint8_t> b, size_t pos) {
  uint32_t v = 0;
  for (size_t k = 0; k < 4; ++k) v = (v << 8) | (pos + k < b.size() ? b[pos + k] : 0);
  return v;
}

// The caller must ensure that pos + 1 lies inside the buffer.
void write_u16_be(Bytes& buffer, size_t pos, uint16_t value) {
  buffer[pos] = static_cast<uint8_t>(value >> 8);
  buffer[pos + 1] = static_cast<uint8_t>(value);
}

TableDirectory read_table_directory(std::span<const uint8_t> program) {
  TableDirectory dir;
  if (program.size() < kHeaderSize) return dir;
  // The declared count is capped by the room for whole records: 50 bytes hold (50 - 12) / 16 = 2
  // at most.
  const size_t count = std::min<size_t>(u16(program, 4), (program.size() - kHeaderSize) / kRecordSize);
  for (size_t i = 0; i < count; ++i) {
    const size_t record = kHeaderSize + kRecordSize * i;
    const std::string tag(reinterpret_cast<const char*>(program.data() + record), 4);
    const uint64_t offset = read_u32_be(program, record + 8);
    const uint64_t length = read_u32_be(program, record + 12);
    const size_t start = static_cast<size_t>(std::min<uint64_t>(offset, program.size()));
    // The 64-bit sum cannot wrap. In a program of 1000 bytes, offset 900 with length 200 gives the
    // 100 bytes from 900 to 1000.
    const size_t end = static_cast<size_t>(std::min<uint64_t>(offset + length, program.size()));
    // A repeated tag replaces the earlier record.
    dir[tag] = program.subspan(start, end - start);
  }
  return dir;
}

double glyph_advance_width(const GlyphMetrics& metrics, uint16_t glyph) {
  if (glyph == 0) return 0;
  const auto& adv = metrics.advances;
  // hmtx may list fewer advances than there are glyphs; the last one then holds for the remaining
  // ids.
  const double advance = glyph < adv.size() ? adv[glyph] : adv.empty() ? 0 : adv.back();
  const double units = metrics.units_per_em == 0 ? 1000 : metrics.units_per_em;
  // An advance of 1229 at 2048 units per em is 600.1 thousandths, rounded to 600, and comes back
  // as 0.6.
  return std::round(advance * 1000 / units) / 1000;
}

double text_advance_width(std::u32string_view text, const std::map<uint32_t, uint16_t>& char_to_glyph,
                          const GlyphMetrics& metrics) {
  double total = 0;
  for (char32_t c : text) {
    // Adds advances that are already rounded, so the total agrees with the W entries, which use
    // the same function.
    if (auto it = char_to_glyph.find(c); it != char_to_glyph.end()) total += glyph_advance_width(metrics, it->second);
  }
  return total;
}

std::vector<PdfObject> scaled_width_objects(std::span<const int16_t> values, double factor) {
  std::vector<PdfObject> out;
  out.reserve(values.size());
  // With a factor of 1000 / 2048, the value -200 becomes -97.66 and is stored as -98.
  for (int16_t v : values) out.push_back(PdfObject::integer(round_saturating(v * factor)));
  return out;
}

EngineError asset_required_error(std::string_view job_kind, std::string_view asset_name, bool password_provided) {
  json::Object details;
  // Kind and name are each written under two keys with equal values; keep both pairs in step.
  details.set("job", json::Value(std::string(job_kind)));
  details.set("kind", json::Value("font"));
  details.set("name", json::Value(std::string(asset_name)));
  details.set("assetKind", json::Value("font"));
  details.set("assetName", json::Value(std::string(asset_name)));
  details.set("passwordProvided", json::Value(password_provided));
  return engine_error(ErrorCode::ASSET_MISSING,
                      fmt::format("Required PDF engine asset is missing (font: {}).", asset_name), false,
                      std::move(details));
}

// Works in three passes: collect the glyphs to keep, copy their outlines while writing a new loca,
// then assemble the tables. A glyph that is dropped keeps its id and gets an empty outline.
std::optional<Bytes> subset_truetype(std::span<const uint8_t> program, const std::set<uint16_t>& used_glyphs) {
  const TableDirectory dir = read_table_directory(program);
  for (const char* tag : {"head", "maxp", "loca", "glyf", "hhea", "hmtx"}) {
    if (!dir.count(tag)) return std::nullopt;
  }
  const auto head = dir.at("head");
  const auto loca = dir.at("loca");
  const auto glyf = dir.at("glyf");
  // A shorter head cannot say that the rewritten loca is long.
  if (head.size() < kMinHeadForSubset) return std::nullopt;
  const size_t num_glyphs = u16(dir.at("maxp"), kMaxpNumGlyphsOffset);
  const bool long_loca = u16(head, kHeadLocaFormatOffset) != 0;
  // A glyph ends where the next one starts, so loca needs one extra offset: 100 glyphs take 202
  // bytes in short form or 404 in long form.
  if (loca.size() < (num_glyphs + 1) * (long_loca ? 4 : 2)) return std::nullopt;
  auto offset_of = [&](size_t g) -> uint64_t {
    // Short offsets are stored halved, so a stored 150 means byte 300.
    return long_loca ? read_u32_be(loca, 4 * g) : uint64_t{u16(loca, 2 * g)} * 2;
  };

  std::vector<bool> kept(num_glyphs, false);
  std::vector<uint16_t> work;
  auto keep = [&](uint16_t g) {
    // Ids beyond maxp's count are ignored, and a glyph enters the work list once at most.
    if (g < num_glyphs && !kept[g]) {
      kept[g] = true;
      work.push_back(g);
    }
  };
  keep(0);
  for (uint16_t g : used_glyphs) keep(g);
  // Each glyph is examined once, so composites that refer to themselves cannot loop.
  while (!work.empty()) {
    const uint16_t g = work.back();
    work.pop_back();
    const uint64_t start = offset_of(g);
    const uint64_t end = offset_of(g + 1);
    // Skips empty glyphs and those with no room for a component before any of their data is read.
    if (!(start < end && start + kCompositeHeader <= glyf.size() && start + kMinCompositeSize <= end)) continue;
    // A negative contour count marks a composite; simple glyphs refer to no others.
    if (static_cast<int16_t>(u16(glyf, start)) >= 0) continue;
    uint64_t p = start + kCompositeHeader;
    for (;;) {
      const uint16_t flags = u16(glyf, p) & 0xFF;
      keep(u16(glyf, p + 2));
      // Flags, glyph index and two byte-sized arguments take 6 bytes. Word arguments add 2, so
      // flags 0x0029 with a single scale advance by 10.
      p += 6;
      if (flags & kArgsAreWords) p += 2;
      if (flags & kHaveScale) {
        p += 2;
      } else if (flags & kHaveXYScale) {
        p += 4;
      } else if (flags & kHaveTwoByTwo) {
        p += 8;
      }
      // Also ends when the next flags and index would pass the glyph's end, even if another
      // component is announced.
      if (!(flags & kMoreComponents) || p + 4 > end) break;
    }
  }

  Bytes new_glyf;
  Bytes new_loca;
  for (size_t g = 0; g < num_glyphs; ++g) {
    // Written before the test for kept glyphs, so dropped ones get an entry too. If glyph 0 takes
    // 30 bytes and glyph 1 is dropped, loca starts 0, 32, 32.
    put_u32(new_loca, static_cast<uint32_t>(new_glyf.size()));
    const uint64_t start = offset_of(g);
    const uint64_t end = offset_of(g + 1);
    if (!kept[g] || start >= end || end > glyf.size()) continue;
    new_glyf.insert(new_glyf.end(), glyf.begin() + static_cast<std::ptrdiff_t>(start),
                    glyf.begin() + static_cast<std::ptrdiff_t>(end));
    pad4(new_glyf);
  }
  put_u32(new_loca, static_cast<uint32_t>(new_glyf.size()));

  Bytes new_head(head.begin(), head.end());
  // The checksum of head is defined with this field as zero.
  for (size_t k = 0; k < 4; ++k) new_head[kHeadChecksumOffset + k] = 0;
  // The new loca is written with 4-byte offsets whatever form the source had.
  write_u16_be(new_head, kHeadLocaFormatOffset, 1);
  Bytes post;
  put_u32(post, kPostVersion3);
  // Version 3 carries no glyph names, so the rest of the fixed-size table can be zero.
  post.resize(kPostV3Size, 0);

  std::map<std::string, Bytes> tables;
  for (const char* tag : kSubsetTables) {
    if (auto it = dir.find(tag); it != dir.end()) tables[tag] = Bytes(it->second.begin(), it->second.end());
  }
  tables["glyf"] = std::move(new_glyf);
  tables["loca"] = std::move(new_loca);
  tables["head"] = std::move(new_head);
  tables["post"] = std::move(post);
  return assemble_font(tables);
}

std::string identity_to_unicode_text(const std::set<uint16_t>& used_glyphs,
                                     const std::map<uint16_t, uint32_t>& glyph_chars) {
  std::vector<std::pair<uint16_t, uint32_t>> pairs;
  for (uint16_t g : used_glyphs) {
    // Glyph 0 stands for no character, so it gets no pair.
    if (g == 0) continue;
    if (auto it = glyph_chars.find(g); it != glyph_chars.end() && it->second <= kMaxUnicode) {
      pairs.emplace_back(g, it->second);
    }
  }
  std::vector<std::string> lines = {
      "/CIDInit /ProcSet findresource begin",
      "12 dict begin",
      "begincmap",
      "/CIDSystemInfo << /Registry (Adobe) /Ordering (UCS) /Supplement 0 >> def",
      "/CMapName /Adobe-Identity-UCS def",
      "/CMapType 2 def",
      "1 begincodespacerange",
      "<0000> <FFFF>",
      "endcodespacerange",
  };
  // 250 pairs become blocks of 100, 100 and 50. Glyph 36 drawn for A gives the line <0024> <0041>.
  for (size_t i = 0; i < pairs.size(); i += kToUnicodePairsPerBlock) {
    const size_t n = std::min(kToUnicodePairsPerBlock, pairs.size() - i);
    lines.push_back(std::to_string(n) + " beginbfchar");
    for (size_t k = i; k < i + n; ++k) lines.push_back("<" + hex4(pairs[k].first) + "> <" + utf16_hex(pairs[k].second) + ">");
    lines.push_back("endbfchar");
  }
  for (const char* l : {"endcmap", "CMapName currentdict /CMap defineresource pop", "end", "end"}) lines.push_back(l);
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i) out.push_back('\n');
    out += lines[i];
  }
  return out;
}

void subset_and_embed_truetype(AppearanceFont& entry, Document& doc) {
  // Comparing sizes is enough while glyphs are only added; swapping one for another would go
  // unnoticed.
  if (entry.embedded && entry.embedded_glyph_count == entry.used_glyphs.size()) return;
  entry.embedded = true;
  entry.embedded_glyph_count = entry.used_glyphs.size();

  const std::span<const uint8_t> program = entry.program;
  Bytes file;
  if (!program.empty()) {
    // Programs with another version tag, and fonts with no glyph used, are embedded whole.
    const bool subsettable = program.size() >= kHeaderSize && read_u32_be(program, 0) == kTrueTypeVersion &&
                             !entry.used_glyphs.empty();
    std::optional<Bytes> subset = subsettable ? subset_truetype(program, entry.used_glyphs) : std::nullopt;
    file = subset ? std::move(*subset) : Bytes(program.begin(), program.end());
  }
  if (PdfObject* o = target_object(doc, entry.font_file_object, true)) fill_stream(o->as_stream_mut(), std::move(file), true);

  Array widths;
  for (uint16_t g : entry.used_glyphs) {
    if (g == 0) continue;
    widths.push_back(PdfObject::integer(g));
    // W holds a glyph id followed by an array of widths, so glyph 36 at 0.6 em gives 36 [600].
    // Rounding removes the error of multiplying a fraction by 1000.
    widths.push_back(PdfObject::array({PdfObject::integer(round_saturating(glyph_advance_width(entry.metrics, g) * 1000))}));
  }
  if (PdfObject* o = target_object(doc, entry.cid_font_object, false)) {
    o->dict_or_stream_dict_mut()->set("W", PdfObject::array(std::move(widths)));
  }

  const std::string text = identity_to_unicode_text(entry.used_glyphs, entry.glyph_chars);
  if (PdfObject* o = target_object(doc, entry.to_unicode_object, true)) {
    fill_stream(o->as_stream_mut(), Bytes(text.begin(), text.end()), false);
  }
}

}  // namespace tesk::pdf
