// Readers of embedded font programs: the sfnt (TrueType/OpenType) reader with its character
// map choice and post names, and the built-in encodings of Type 1, TrueType and CFF programs.
#include "text/fonts.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <limits>
#include <unordered_map>

namespace tesk::pdf {

namespace {

using Span = std::span<const uint8_t>;

// Tags are held as the big-endian number that read_u32_be_checked returns, so the directory can be
// keyed by integer.
constexpr uint32_t kTagHead = 0x68656164;  // head
constexpr uint32_t kTagMaxp = 0x6D617870;  // maxp
constexpr uint32_t kTagHhea = 0x68686561;  // hhea
constexpr uint32_t kTagHmtx = 0x686D7478;  // hmtx
constexpr uint32_t kTagCmap = 0x636D6170;  // cmap
constexpr uint32_t kTagPost = 0x706F7374;  // post

constexpr size_t kTableRecordSize = 16;
// These minimum sizes cover the fields read later without a further check: two bytes at 18 in
// head, at 4 in maxp, at 34 in hhea and at 32 in post. Reading a field further in means raising
// the matching minimum.
constexpr size_t kMinHeadBytes = 20;
constexpr size_t kMinMaxpBytes = 6;
constexpr size_t kMinHheaBytes = 36;
// Also the position where the glyph index array of a version 2 post table begins.
constexpr size_t kMinPostV2Bytes = 34;
constexpr uint32_t kPostVersion1 = 0x00010000;
constexpr uint32_t kPostVersion2 = 0x00020000;
// Must equal the length of mac_standard_glyph_names, because post_glyph_names indexes that list
// with no other bound.
constexpr size_t kMacGlyphCount = 258;
constexpr uint32_t kMaxUnicode = 0x10FFFF;
constexpr uint32_t kDenseCodes = 0x10000;
// Symbol fonts commonly map byte code c at 0xF000 + c; read_truetype_encoding tries that place
// first.
constexpr uint32_t kSymbolArea = 0xF000;

// (platform, encoding) pairs in order of preference.
constexpr std::array<std::pair<uint16_t, uint16_t>, 10> kCmapPreference = {{
    {3, 10}, {0, 6}, {0, 4}, {3, 1}, {0, 3}, {0, 2}, {0, 1}, {0, 0}, {3, 0}, {1, 0},
}};

// The position is compared with the size before the subtraction, which would otherwise wrap for a
// position past the end.
std::optional<uint16_t> u16_at(Span b, size_t pos) {
  if (pos >= b.size() || b.size() - pos < 2) return std::nullopt;
  return static_cast<uint16_t>((b[pos] << 8) | b[pos + 1]);
}

// Where a table lies in the font file, already clipped to the end of the data.
struct Window {
  size_t offset = 0;
  size_t length = 0;
};

// Codes gathered while a subtable is read: a dense table below 0x10000, a map above.
class CmapBuilder {
 public:
  // Glyph 0 means "missing", which GlyphCmap::glyph also returns for an absent code, so it is not
  // stored. A later nonzero glyph for the same code replaces the earlier one; a later zero leaves
  // it.
  void set(uint32_t code, uint32_t glyph) {
    if (glyph == 0) return;
    if (code < kDenseCodes) {
      // The 65536 slots are allocated with the first low code, so a map that holds no such codes
      // does not pay for them.
      if (dense_.empty()) dense_.assign(kDenseCodes, 0);
      dense_[code] = glyph;
      low_ = std::min(low_, code);
      high_code_ = std::max(high_code_, code);
    } else {
      high_[code] = glyph;
    }
  }
  // GlyphCmap::glyph searches by halving, so the pairs must come out in ascending code order. The
  // dense part is walked in order and lies wholly below the high codes; the unordered map's part
  // alone needs sorting.
  GlyphCmap finish() {
    std::vector<std::pair<uint32_t, uint32_t>> out;
    for (uint32_t c = low_; !dense_.empty() && c <= high_code_; ++c) {
      if (dense_[c] != 0) out.emplace_back(c, dense_[c]);
    }
    const size_t dense_count = out.size();
    for (const auto& [c, g] : high_) out.emplace_back(c, g);
    std::sort(out.begin() + static_cast<std::ptrdiff_t>(dense_count), out.end());
    return GlyphCmap(std::move(out));
  }

 private:
  std::vector<uint32_t> dense_;
  uint32_t low_ = kDenseCodes;  // the span of dense codes set so far
  uint32_t high_code_ = 0;
  std::unordered_map<uint32_t, uint32_t> high_;
};

// A 6-byte header and then one glyph byte per code, so the subtable needs 262 bytes or it is
// refused.
std::optional<GlyphCmap> read_format0(Span t, size_t sub) {
  if (sub + 6 + 256 > t.size()) return std::nullopt;
  CmapBuilder b;
  for (uint32_t i = 0; i < 256; ++i) b.set(i, t[sub + 6 + i]);
  return b.finish();
}

// Segments are held as four parallel arrays of 16-bit values, with two padding bytes after the end
// codes. With two segments seg_x2 is 4, and the arrays start at 14, 20, 24 and 28 from the
// subtable. An array entry beyond the table fails the whole subtable.
std::optional<GlyphCmap> read_format4(Span t, size_t sub) {
  const auto seg_x2 = u16_at(t, sub + 6);
  if (!seg_x2) return std::nullopt;
  const size_t seg_count = *seg_x2 / 2;
  CmapBuilder b;
  if (seg_count == 0) return b.finish();
  const size_t end_base = sub + 14;
  const size_t start_base = sub + 16 + *seg_x2;
  const size_t delta_base = sub + 16 + 2 * size_t{*seg_x2};
  const size_t range_base = sub + 16 + 3 * size_t{*seg_x2};
  uint64_t enumerated = 0;
  for (size_t s = 0; s < seg_count; ++s) {
    const auto end_code = u16_at(t, end_base + 2 * s);
    const auto start_code = u16_at(t, start_base + 2 * s);
    const auto delta = u16_at(t, delta_base + 2 * s);
    const size_t range_pos = range_base + 2 * s;
    const auto range_offset = u16_at(t, range_pos);
    if (!end_code || !start_code || !delta || !range_offset) return std::nullopt;
    if (*start_code > *end_code) continue;
    // Code 0xFFFF is left out: it serves to close the segment list, and a segment holding nothing
    // else is skipped.
    const uint32_t last = std::min<uint32_t>(*end_code, 0xFFFE);
    if (*start_code > last) continue;
    // Overlapping segments could enumerate the same codes again and again.
    enumerated += last - *start_code + 1;
    // A running total over the segments bounds the work, as 16-bit counts would otherwise permit
    // thousands of segments that each span the full range.
    if (enumerated > kMaxCmapCodes) return std::nullopt;
    for (uint32_t c = *start_code; c <= last; ++c) {
      if (*range_offset == 0) {
        // The sum is taken modulo 65536, which lets a delta act as a negative number: code 0x41
        // with delta 0xFFC2 gives glyph 3.
        b.set(c, (c + *delta) & 0xFFFF);
        continue;
      }
      // The offset counts from the position of the range offset word itself, not from the
      // subtable: with the word at 100, an offset of 8 and the third code of the segment, the
      // index is read at 112.
      const auto index = u16_at(t, range_pos + *range_offset + 2 * size_t{c - *start_code});
      // A zero index means no glyph, so delta must not be added to it. An index beyond the table
      // skips this one code, not the subtable.
      if (!index || *index == 0) continue;
      b.set(c, (*index + *delta) & 0xFFFF);
    }
  }
  return b.finish();
}

// A run of consecutive codes beginning at first, one 16-bit glyph per code. If the array is cut
// short the subtable is refused, and read_cmap_table can try another one.
std::optional<GlyphCmap> read_format6(Span t, size_t sub) {
  const auto first = u16_at(t, sub + 6);
  const auto count = u16_at(t, sub + 8);
  if (!first || !count) return std::nullopt;
  CmapBuilder b;
  for (uint32_t i = 0; i < *count; ++i) {
    const auto g = u16_at(t, sub + 10 + 2 * size_t{i});
    if (!g) return std::nullopt;
    b.set(uint32_t{*first} + i, *g);
  }
  return b.finish();
}

// Each 12-byte group maps a code range to consecutive glyphs: start 0x1F600, end 0x1F602 and glyph
// 50 give glyphs 50, 51 and 52.
std::optional<GlyphCmap> read_format12(Span t, size_t sub) {
  const auto groups = read_u32_be_checked(t, sub + 12);
  if (!groups || *groups > kMaxCmapGroups) return std::nullopt;
  CmapBuilder b;
  uint64_t total = 0;
  for (uint32_t g = 0; g < *groups; ++g) {
    const size_t at = sub + 16 + 12 * size_t{g};
    const auto start = read_u32_be_checked(t, at);
    const auto end = read_u32_be_checked(t, at + 4);
    const auto glyph = read_u32_be_checked(t, at + 8);
    if (!start || !end || !glyph) return std::nullopt;
    // With the end held to the last Unicode value, the inclusive loop below cannot wrap its 32-bit
    // counter and run on.
    if (*end < *start || *end > kMaxUnicode) return std::nullopt;
    // Summed in 64 bits and checked before the group is expanded, so overlapping groups count
    // again and large ones are refused before any of their codes are stored.
    total += uint64_t{*end} - *start + 1;
    if (total > kMaxCmapCodes) return std::nullopt;
    for (uint32_t c = *start; c <= *end; ++c) b.set(c, *glyph + (c - *start));
  }
  return b.finish();
}

// Works in two passes: the first gathers the records and sets the two flags, the second picks a
// subtable by preference. The flags therefore tell what the font declares, even when that subtable
// proves unreadable.
void read_cmap_table(Span t, SfntFont& font) {
  if (t.size() < 4) return;
  const uint16_t count = *u16_at(t, 2);
  struct Record {
    uint16_t platform, encoding;
    uint32_t offset;
  };
  std::vector<Record> records;
  for (size_t k = 0; k < count; ++k) {
    const size_t at = 4 + 8 * k;
    const auto platform = u16_at(t, at);
    const auto encoding = u16_at(t, at + 2);
    const auto offset = read_u32_be_checked(t, at + 4);
    if (!platform || !encoding || !offset) continue;
    records.push_back({*platform, *encoding, *offset});
    if (*platform == 3) font.has_windows_cmap = true;
    if (*platform == 1 && *encoding == 0) font.has_mac_roman_cmap = true;
  }
  for (const auto& pair : kCmapPreference) {
    const uint16_t platform = pair.first;
    const uint16_t encoding = pair.second;
    auto it = std::find_if(records.begin(), records.end(),
                           [&](const Record& r) { return r.platform == platform && r.encoding == encoding; });
    // A pair that is absent, of another format or damaged gives way to the next one. If none can
    // be read, font.cmap stays unset and glyph lookups return 0.
    if (it == records.end()) continue;
    const size_t sub = it->offset;
    const auto format = u16_at(t, sub);
    if (!format) continue;
    std::optional<GlyphCmap> cmap;
    switch (*format) {
      case 0: cmap = read_format0(t, sub); break;
      case 4: cmap = read_format4(t, sub); break;
      case 6: cmap = read_format6(t, sub); break;
      case 12: cmap = read_format12(t, sub); break;
      default: break;
    }
    if (!cmap) continue;
    font.cmap = std::move(cmap);
    // Kept with the map because glyph_for_code has to convert characters to Mac codes when the
    // pair is (1, 0).
    font.cmap_platform = platform;
    font.cmap_encoding = encoding;
    return;
  }
}

// Version 1 means the standard Macintosh order; version 2 has an index per glyph followed by
// length-prefixed names. Other versions, and a version 2 table too short for its indices, leave
// glyph_names unset.
void read_post_table(Span t, SfntFont& font) {
  if (t.size() < 4) return;
  const uint32_t version = *read_u32_be_checked(t, 0);
  if (version == kPostVersion1) {
    std::vector<std::optional<std::string>> names;
    for (std::string_view n : mac_standard_glyph_names()) names.emplace_back(std::string(n));
    font.glyph_names = std::move(names);
    return;
  }
  if (version != kPostVersion2 || t.size() < kMinPostV2Bytes) return;
  const uint16_t n = *u16_at(t, 32);
  // Compared before the vector is sized, and by division, so the reads in the loop below stay
  // inside the table.
  if ((t.size() - kMinPostV2Bytes) / 2 < n) return;
  std::vector<uint16_t> indices(n);
  for (size_t i = 0; i < n; ++i) indices[i] = *u16_at(t, kMinPostV2Bytes + 2 * i);
  std::vector<std::string> custom;
  size_t pos = kMinPostV2Bytes + 2 * size_t{n};
  while (pos < t.size()) {
    const size_t len = t[pos];
    // A name that runs past the table ends the list, and the names before it stay usable. An empty
    // name still takes a slot, since the indices count positions.
    if (t.size() - pos - 1 < len) break;
    custom.emplace_back(reinterpret_cast<const char*>(t.data() + pos + 1), len);
    pos += 1 + len;
  }
  font.glyph_names = post_glyph_names(indices, custom);
}

}  // namespace

// Returns 0 for a code with no entry, so callers test for 0 rather than for an optional.
uint32_t GlyphCmap::glyph(uint32_t code) const {
  auto it = std::lower_bound(entries_.begin(), entries_.end(), code,
                             [](const std::pair<uint32_t, uint32_t>& e, uint32_t c) { return e.first < c; });
  if (it == entries_.end() || it->first != code) return 0;
  return it->second;
}

std::optional<uint32_t> read_u32_be_checked(std::span<const uint8_t> b, size_t pos) {
  if (pos >= b.size() || b.size() - pos < 4) return std::nullopt;
  return (uint32_t{b[pos]} << 24) | (uint32_t{b[pos + 1]} << 16) | (uint32_t{b[pos + 2]} << 8) | b[pos + 3];
}

// Index 258 is the first custom name and 300 the one at position 42. An index beyond both lists
// adds an empty optional instead of being dropped, so position i in the result still belongs to
// glyph i.
std::vector<std::optional<std::string>> post_glyph_names(std::span<const uint16_t> indices,
                                                         std::span<const std::string> custom_names) {
  const auto standard = mac_standard_glyph_names();
  std::vector<std::optional<std::string>> out;
  out.reserve(indices.size());
  for (uint16_t index : indices) {
    if (index < kMacGlyphCount) {
      out.emplace_back(std::string(standard[index]));
    } else if (size_t{index} - kMacGlyphCount < custom_names.size()) {
      out.emplace_back(custom_names[index - kMacGlyphCount]);
    } else {
      out.emplace_back(std::nullopt);
    }
  }
  return out;
}

// Reads the table directory, then takes from each table what is there. A missing or too short
// table leaves its fields at their defaults; only short input, an unknown signature or a cut
// directory gives none.
std::optional<SfntFont> read_sfnt_font(std::span<const uint8_t> p) {
  if (p.size() < kMinSfntBytes) return std::nullopt;
  const uint32_t signature = *read_u32_be_checked(p, 0);
  size_t dir = 0;
  if (signature == 0x74746366) {  // ttcf
    // A collection holds several fonts; the first one is read. Its directory position comes from
    // the file, while table offsets below still count from the start of the file.
    const auto first = read_u32_be_checked(p, 12);
    if (!first) return std::nullopt;
    dir = *first;
  } else if (signature != 0x00010000 && signature != 0x4F54544F && signature != 0x74727565) {  // OTTO, true
    return std::nullopt;
  }
  const auto num_tables = u16_at(p, dir + 4);
  if (!num_tables) return std::nullopt;
  std::unordered_map<uint32_t, Window> tables;
  for (size_t i = 0; i < *num_tables; ++i) {
    const size_t record = dir + 12 + kTableRecordSize * i;
    const auto tag = read_u32_be_checked(p, record);
    const auto offset = read_u32_be_checked(p, record + 8);
    const auto length = read_u32_be_checked(p, record + 12);
    if (!tag || !offset || !length) return std::nullopt;
    // A table that starts past the end is ignored and one that runs past it is shortened, so the
    // subspan taken later is in range. If a tag occurs twice, the later record wins.
    if (*offset > p.size()) continue;
    tables[*tag] = Window{*offset, std::min<size_t>(*length, p.size() - *offset)};
  }
  SfntFont font;
  auto table = [&](uint32_t tag) -> std::optional<Span> {
    auto it = tables.find(tag);
    if (it == tables.end()) return std::nullopt;
    return p.subspan(it->second.offset, it->second.length);
  };
  if (auto head = table(kTagHead); head && head->size() >= kMinHeadBytes) font.units_per_em = *u16_at(*head, 18);
  if (auto maxp = table(kTagMaxp); maxp && maxp->size() >= kMinMaxpBytes) font.num_glyphs = *u16_at(*maxp, 4);
  auto hhea = table(kTagHhea);
  auto hmtx = table(kTagHmtx);
  if (hhea && hhea->size() >= kMinHheaBytes && hmtx) {
    const uint16_t metrics = *u16_at(*hhea, 34);
    for (size_t i = 0; i < metrics; ++i) {
      // Each record is 4 bytes with the advance in the first two. The list has one entry per
      // metric record rather than per glyph, and ends early when hmtx is cut.
      const auto advance = u16_at(*hmtx, 4 * i);
      if (!advance) break;
      font.advances.push_back(*advance);
    }
  }
  if (auto cmap = table(kTagCmap)) read_cmap_table(*cmap, font);
  if (auto post = table(kTagPost)) read_post_table(*post, font);
  return font;
}

// The inverse of the MacRoman table, built through the glyph names on the first call and shared by
// later ones.
std::optional<uint8_t> mac_code_for_char(char32_t c) {
  static const std::unordered_map<char32_t, uint8_t> kMap = [] {
    std::unordered_map<char32_t, uint8_t> m;
    const EncodingTable mac = mac_roman_encoding();
    for (size_t code = 0; code < mac.size(); ++code) {
      if (mac[code].empty()) continue;
      const std::string text = glyph_name_to_unicode(mac[code]);
      if (text.empty()) continue;
      // The first character of the UTF-8 text.
      const auto b0 = static_cast<uint8_t>(text[0]);
      // The lead byte tells the sequence length, and the mask below strips its length bits: C3 A4
      // has length 2, 0xC3 & 0x1F is 3, and adding the low six bits of A4 gives U+00E4.
      const size_t n = b0 < 0x80 ? 1 : b0 < 0xE0 ? 2 : b0 < 0xF0 ? 3 : 4;
      char32_t cp = n == 1 ? b0 : b0 & (0xFF >> (n + 1));
      for (size_t k = 1; k < n && k < text.size(); ++k) cp = (cp << 6) | (static_cast<uint8_t>(text[k]) & 0x3F);
      // emplace keeps an existing entry, so when two codes stand for the same character the lower
      // code wins.
      m.emplace(cp, static_cast<uint8_t>(code));
    }
    return m;
  }();
  auto it = kMap.find(c);
  if (it == kMap.end()) return std::nullopt;
  return it->second;
}

// Takes a Unicode value. For a Mac map, values up to 127 are the same in both sets, while higher
// ones are converted first: U+00E4 is looked up as 0x8A. A character with no Mac code gives 0.
uint32_t glyph_for_code(const SfntFont& sfnt, uint32_t code) {
  if (!sfnt.cmap) return 0;
  if (sfnt.cmap_platform == 1 && sfnt.cmap_encoding == 0 && code > 127) {
    const auto mac = mac_code_for_char(code);
    if (!mac) return 0;
    code = *mac;
  }
  return sfnt.cmap->glyph(code);
}

uint32_t glyph_for_byte_code(const SfntFont& sfnt, uint8_t code) {
  // A byte code of a simple font is already a Mac code: reading it as a Unicode scalar would
  // send 0x8A (a-dieresis) to the glyph of U+008A.
  if (sfnt.cmap && sfnt.cmap_platform == 1 && sfnt.cmap_encoding == 0) return sfnt.cmap->glyph(code);
  return glyph_for_code(sfnt, code);
}

// ---- Built-in encodings ----

namespace {

bool is_type1_space(uint8_t c) { return c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r' || c == ' '; }
// Unicode white space among the Latin-1 characters.
bool is_latin1_unicode_space(uint8_t c) { return is_type1_space(c) || c == 0x85 || c == 0xA0; }
// Differs from is_type1_space in two ways: a vertical tab does not end a name, and "/" does,
// because it opens the next one.
bool ends_type1_name(uint8_t c) { return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' ' || c == '/'; }

}  // namespace

// Scans the text for entries of the form "dup 65 /A put" instead of interpreting the program, and
// looks no further than kMaxType1ScanBytes. A first /Encoding that names StandardEncoding settles
// the matter at once.
std::optional<EncodingTable> read_type1_encoding(std::span<const uint8_t> program) {
  const std::string_view text(reinterpret_cast<const char*>(program.data()),
                              std::min(program.size(), kMaxType1ScanBytes));
  const auto at = [&](size_t i) { return static_cast<uint8_t>(text[i]); };
  if (const size_t enc = text.find("/Encoding"); enc != std::string_view::npos) {
    size_t p = enc + 9;
    while (p < text.size() && is_latin1_unicode_space(at(p))) ++p;
    if (text.substr(p, 16) == "StandardEncoding") return standard_encoding();
  }
  EncodingTable table;
  bool any = false;
  size_t search = 0;
  for (;;) {
    const size_t dup = text.find("dup", search);
    if (dup == std::string_view::npos) break;
    // Set before the entry is checked, so after a failed match the search resumes right behind
    // this "dup" and cannot skip a good entry that follows.
    search = dup + 3;
    size_t p = dup + 3;
    const size_t ws_start = p;
    while (p < text.size() && is_type1_space(at(p))) ++p;
    // At least one space is required, which rules out longer words such as "duplicate".
    if (p == ws_start) continue;
    const size_t digits = p;
    uint64_t code = 0;
    while (p < text.size() && at(p) >= '0' && at(p) <= '9') {
      // Held at the 32-bit maximum, so a long run of digits stays above 255 instead of wrapping
      // round to a valid code.
      code = std::min<uint64_t>(code * 10 + (at(p) - '0'), std::numeric_limits<uint32_t>::max());
      ++p;
    }
    if (p == digits) continue;
    while (p < text.size() && is_type1_space(at(p))) ++p;
    if (p >= text.size() || text[p] != '/') continue;
    const size_t name_start = ++p;
    while (p < text.size() && !ends_type1_name(at(p))) ++p;
    if (p == name_start) continue;
    const std::string_view name = text.substr(name_start, p - name_start);
    const size_t ws2 = p;
    while (p < text.size() && is_type1_space(at(p))) ++p;
    if (p == ws2 || text.substr(p, 3) != "put") continue;
    // Larger codes have no slot and are passed over. A code that is given twice keeps the later
    // name.
    if (code <= 255) {
      table[code].assign(name);
      any = true;
    }
    search = p + 3;
  }
  // None, rather than a table of empty names, tells the caller that no entry was found.
  if (!any) return std::nullopt;
  return table;
}

// Starts from a base encoding and replaces names with those the font's post table gives. MacRoman
// is the base only for a font with a (1, 0) map and no Windows map; without a font the WinAnsi
// table is returned as it is.
EncodingTable read_truetype_encoding(const SfntFont* sfnt) {
  EncodingTable table = (sfnt && !sfnt->has_windows_cmap && sfnt->has_mac_roman_cmap) ? mac_roman_encoding()
                                                                                       : win_ansi_encoding();
  if (!sfnt) return table;
  for (uint32_t code = 0; code < 256; ++code) {
    // Byte 0x41 is looked up at 0xF041 first, and as a plain byte code if that finds nothing.
    uint32_t glyph = glyph_for_code(*sfnt, kSymbolArea + code);
    if (glyph == 0) glyph = glyph_for_byte_code(*sfnt, static_cast<uint8_t>(code));
    if (glyph == 0 || !sfnt->glyph_names || glyph >= sfnt->glyph_names->size()) continue;
    const auto& name = (*sfnt->glyph_names)[glyph];
    // A name that yields no text, such as .notdef, must not displace the base name, or the code
    // would lose its text.
    if (name && !glyph_name_to_unicode(*name).empty()) table[code] = *name;
  }
  return table;
}

// ---- The compact font format, as far as its encoding ----

namespace {

constexpr int kOpCharset = 15;
constexpr int kOpEncoding = 16;
constexpr int kOpCharStrings = 17;
// Two-byte operators, 12 followed by a second byte, are keyed as 1200 plus that byte, which keeps
// them apart from the one-byte ones.
constexpr int kOpRos = 1230;
// glyph_name dereferences compact_standard_string for ids below this count without a check, so it
// must not exceed the size of that table.
constexpr uint32_t kCompactStandardStringCount = 391;

using TopDict = std::unordered_map<int, std::vector<double>>;

// Two digits or signs per byte, high half first, until an F half: E2 A2 5F reads as "-2.25".
// Leaves pos behind the last byte used. Text that does not parse completely gives 0.
double read_real(Span obj, size_t& pos) {
  std::string text;
  bool done = false;
  while (!done && pos < obj.size()) {
    const uint8_t byte = obj[pos++];
    for (int shift : {4, 0}) {
      const int nibble = (byte >> shift) & 0xF;
      if (nibble <= 9) {
        text.push_back(static_cast<char>('0' + nibble));
      } else if (nibble == 0xA) {
        text.push_back('.');
      } else if (nibble == 0xB) {
        text.push_back('E');
      } else if (nibble == 0xC) {
        text.append("E-");
      } else if (nibble == 0xE) {
        text.push_back('-');
      } else if (nibble == 0xF) {
        done = true;
        break;
      }
    }
  }
  double v = 0;
  const auto r = std::from_chars(text.data(), text.data() + text.size(), v);
  if (r.ec != std::errc() || r.ptr != text.data() + text.size()) return 0;
  return v;
}

// Operands come before their operator, so they pile up until a byte of 21 or less claims them. A
// repeated operator replaces its earlier entry.
TopDict read_top_dict(Span obj) {
  TopDict dict;
  std::vector<double> operands;
  // Bytes past the end of the object read as 0.
  auto byte_at = [&](size_t i) -> int { return i < obj.size() ? obj[i] : 0; };
  size_t pos = 0;
  while (pos < obj.size()) {
    const int b = obj[pos++];
    if (b <= 21) {
      int op = b;
      if (b == 12) op = 1200 + byte_at(pos++);
      dict[op] = std::move(operands);
      // A moved-from vector has no guaranteed content, so it is cleared before operands of the
      // next operator are added.
      operands.clear();
    } else if (b == 28) {
      operands.push_back(static_cast<int16_t>((byte_at(pos) << 8) | byte_at(pos + 1)));
      pos += 2;
    } else if (b == 29) {
      const uint32_t v = (uint32_t(byte_at(pos)) << 24) | (uint32_t(byte_at(pos + 1)) << 16) |
                         (uint32_t(byte_at(pos + 2)) << 8) | uint32_t(byte_at(pos + 3));
      operands.push_back(static_cast<int32_t>(v));
      pos += 4;
    } else if (b == 30) {
      operands.push_back(read_real(obj, pos));
    } else if (b >= 32 && b <= 246) {
      // The ranges join without gaps: one byte covers -107 to 107, 247 followed by 0 is 108, 250
      // followed by 255 is 1131, and 251 followed by 0 is -108.
      operands.push_back(b - 139);
    } else if (b >= 247 && b <= 250) {
      operands.push_back((b - 247) * 256 + byte_at(pos++) + 108);
    } else if (b >= 251 && b <= 254) {
      operands.push_back(-(b - 251) * 256 - byte_at(pos++) - 108);
    }
  }
  return dict;
}

size_t dict_offset(const TopDict& dict, int op) {
  auto it = dict.find(op);
  if (it == dict.end() || it->second.empty()) return 0;
  const double v = it->second.front();
  // Written as a negation so that NaN is caught too. The cap on the next line comes before the
  // cast because converting a double that does not fit is undefined.
  if (!(v > 0)) return 0;
  if (v >= static_cast<double>(std::numeric_limits<uint32_t>::max())) return std::numeric_limits<uint32_t>::max();
  return static_cast<size_t>(v);
}

}  // namespace

// Layout: a 16-bit count, the offset size, count + 1 offsets, then the data. The objects returned
// are begin and end positions in p, not copies, and index.end is where the structure after this
// one starts.
std::optional<CompactIndex> read_compact_index(std::span<const uint8_t> p, size_t start) {
  const auto count = u16_at(p, start);
  if (!count) return std::nullopt;
  CompactIndex index;
  // An empty index consists of its count alone, with no offset size behind it.
  if (*count == 0) {
    index.end = start + 2;
    return index;
  }
  if (start + 2 >= p.size()) return std::nullopt;
  const size_t off_size = p[start + 2];
  if (off_size < 1 || off_size > 4) return std::nullopt;
  const size_t offsets = start + 3;
  // Stored offsets start at 1, so this points one byte before the data. With start 4, one object
  // and 1-byte offsets, data is 8 and offset 1 leads to the first object byte at 9.
  const size_t data = start + 2 + (size_t{*count} + 1) * off_size;
  auto offset_at = [&](size_t k) -> std::optional<size_t> {
    const size_t at = offsets + k * off_size;
    if (at >= p.size() || p.size() - at < off_size) return std::nullopt;
    size_t v = 0;
    for (size_t i = 0; i < off_size; ++i) v = (v << 8) | p[at + i];
    return v;
  };
  auto prev = offset_at(0);
  if (!prev) return std::nullopt;
  index.objects.reserve(*count);
  for (size_t k = 1; k <= *count; ++k) {
    const auto next = offset_at(k);
    // Offsets may not fall and may not pass the end of p, so for each stored pair begin <= end
    // holds and callers can subtract them.
    if (!next || *next < *prev || data + *next > p.size()) return std::nullopt;
    index.objects.emplace_back(data + *prev, data + *next);
    prev = next;
  }
  index.end = data + *prev;
  return index;
}

// Gives the string id of each glyph, by glyph number. Offsets 0 to 2 are predefined sets, answered
// here with id equal to glyph number; read_compact_encoding lets just 0 of these through.
std::optional<std::vector<uint16_t>> read_compact_charset(std::span<const uint8_t> p, size_t offset,
                                                          size_t glyph_count) {
  std::vector<uint16_t> sids;
  if (offset <= 2) {
    for (size_t g = 0; g < glyph_count; ++g) sids.push_back(static_cast<uint16_t>(g));
    return sids;
  }
  if (offset >= p.size()) return std::nullopt;
  const uint8_t format = p[offset];
  // Glyph 0 is not stored in the data, so its id is added by hand and the rest starts at glyph 1.
  if (glyph_count > 0) sids.push_back(0);
  size_t pos = offset + 1;
  if (format == 0) {
    while (sids.size() < glyph_count) {
      const auto sid = u16_at(p, pos);
      // A list cut short keeps the ids read so far, unlike the range formats below, which refuse
      // the charset.
      if (!sid) break;
      sids.push_back(*sid);
      pos += 2;
    }
    return sids;
  }
  if (format != 1 && format != 2) return std::nullopt;
  while (sids.size() < glyph_count) {
    const auto first = u16_at(p, pos);
    const std::optional<uint16_t> left =
        format == 1 ? (pos + 2 < p.size() ? std::optional<uint16_t>(p[pos + 2]) : std::nullopt) : u16_at(p, pos + 2);
    if (!first || !left) return std::nullopt;
    pos += format == 1 ? 3 : 4;
    // left counts the ids after the first, so first 100 with left 2 adds 100, 101 and 102. Each
    // range adds at least one id, which guarantees that the outer loop ends.
    for (uint32_t k = 0; k <= *left && sids.size() < glyph_count; ++k) {
      sids.push_back(static_cast<uint16_t>(*first + k));
    }
  }
  return sids;
}

// Follows the chain of name, top dictionary and string indexes, each starting where the previous
// one ends, with the header size in byte 2 as the first start. None means the font supplies no
// code-to-name table of its own here.
std::optional<EncodingTable> read_compact_encoding(std::span<const uint8_t> p) {
  if (p.size() < 3) return std::nullopt;
  const auto names = read_compact_index(p, p[2]);
  if (!names) return std::nullopt;
  const auto top = read_compact_index(p, names->end);
  if (!top) return std::nullopt;
  const auto strings = read_compact_index(p, top->end);
  if (!strings) return std::nullopt;
  const TopDict dict = top->objects.empty()
                           ? TopDict{}
                           : read_top_dict(p.subspan(top->objects[0].first, top->objects[0].second - top->objects[0].first));
  // The ROS operator marks a CID-keyed font, whose charset holds character ids instead of name
  // ids.
  if (dict.count(kOpRos)) return std::nullopt;
  const size_t encoding = dict_offset(dict, kOpEncoding);
  const size_t charset_offset = dict_offset(dict, kOpCharset);
  if (encoding == 1) return compact_expert_encoding();
  // dict_offset gives 0 for an absent entry as well as for an explicit 0, the standard encoding;
  // both leave the choice to the caller.
  if (encoding == 0) return std::nullopt;
  if (!((charset_offset == 0 || charset_offset >= 3) && dict.count(kOpCharStrings))) return std::nullopt;
  const auto char_strings = read_compact_index(p, dict_offset(dict, kOpCharStrings));
  if (!char_strings) return std::nullopt;
  const auto charset = read_compact_charset(p, charset_offset, char_strings->objects.size());
  if (!charset) return std::nullopt;

  auto glyph_name = [&](uint32_t sid) -> std::optional<std::string> {
    if (sid < kCompactStandardStringCount) return std::string(*compact_standard_string(sid));
    // Ids from 391 on count into the font's own strings: 391 is the first of them.
    const size_t k = sid - kCompactStandardStringCount;
    if (k >= strings->objects.size()) return std::nullopt;
    const auto [s, e] = strings->objects[k];
    return std::string(reinterpret_cast<const char*>(p.data() + s), e - s);
  };
  EncodingTable table;
  auto assign = [&](uint32_t code, size_t glyph) {
    if (code >= 256 || glyph >= charset->size()) return;
    if (auto name = glyph_name((*charset)[glyph])) table[code] = std::move(*name);
  };
  if (encoding >= p.size()) return std::nullopt;
  const uint8_t format = p[encoding];
  size_t pos = encoding + 1;
  // The low seven bits are the format; the top bit announces the supplement read at the end.
  if ((format & 0x7F) == 0) {
    if (pos >= p.size()) return std::nullopt;
    const size_t n = p[pos++];
    // Codes are listed in glyph order from glyph 1, since glyph 0 has no code.
    for (size_t j = 1; j <= n && pos < p.size(); ++j) assign(p[pos++], j);
  } else if ((format & 0x7F) == 1) {
    if (pos >= p.size()) return std::nullopt;
    const size_t ranges = p[pos++];
    size_t glyph = 1;
    for (size_t r = 0; r < ranges && pos + 1 < p.size(); ++r) {
      const uint32_t first = p[pos];
      const uint32_t left = p[pos + 1];
      pos += 2;
      // A range covers left + 1 codes: first 65 with left 2 gives 65, 66 and 67. The glyph number
      // advances even when assign drops a code, which keeps later ranges aligned.
      for (uint32_t c = first; c <= first + left; ++c) assign(c, glyph++);
    }
  } else {
    return std::nullopt;
  }
  // Extra codes for glyphs that already have one, as 3-byte entries of code and string id. They
  // are applied last and so replace an earlier name for the same code.
  if (format & 0x80) {
    if (pos >= p.size()) return std::nullopt;
    const size_t n = p[pos++];
    for (size_t k = 0; k < n; ++k) {
      const size_t at = pos + 3 * k;
      const auto sid = u16_at(p, at + 1);
      if (!sid) break;
      if (auto name = glyph_name(*sid)) table[p[at]] = std::move(*name);
    }
  }
  return table;
}

}  // namespace tesk::pdf
