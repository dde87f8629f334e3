// The fixed font data and the name services built on it: the 14 standard fonts (names,
// aliases, metrics), the simple and compact-font encodings, glyph names to Unicode text.
#include "text/fontdata.hpp"

#include <algorithm>
#include <utility>

#include "core/model_text.hpp"

namespace tesk::pdf {

namespace {

namespace ft = font_tables;

// Subset fonts carry six capital letters and "+" in front of the name.
constexpr size_t kSubsetPrefixLength = 7;

// Compared whole and case-sensitively by standard_font_name. A right-hand name has to exist in
// kStandardFonts, or standard_font_metrics returns null for it.
constexpr std::pair<std::string_view, std::string_view> kStandardAliases[] = {
    {"Arial", "Helvetica"},
    {"ArialMT", "Helvetica"},
    {"Arial,Bold", "Helvetica-Bold"},
    {"Arial-BoldMT", "Helvetica-Bold"},
    {"Arial,Italic", "Helvetica-Oblique"},
    {"Arial-ItalicMT", "Helvetica-Oblique"},
    {"Arial,BoldItalic", "Helvetica-BoldOblique"},
    {"Arial-BoldItalicMT", "Helvetica-BoldOblique"},
    {"TimesNewRoman", "Times-Roman"},
    {"TimesNewRomanPSMT", "Times-Roman"},
    {"TimesNewRoman,Bold", "Times-Bold"},
    {"TimesNewRomanPS-BoldMT", "Times-Bold"},
    {"TimesNewRoman,Italic", "Times-Italic"},
    {"TimesNewRomanPS-ItalicMT", "Times-Italic"},
    {"TimesNewRoman,BoldItalic", "Times-BoldItalic"},
    {"TimesNewRomanPS-BoldItalicMT", "Times-BoldItalic"},
    {"CourierNew", "Courier"},
    {"CourierNewPSMT", "Courier"},
    {"CourierNew,Bold", "Courier-Bold"},
    {"CourierNewPS-BoldMT", "Courier-Bold"},
    {"CourierNew,Italic", "Courier-Oblique"},
    {"CourierNewPS-ItalicMT", "Courier-Oblique"},
    {"CourierNew,BoldItalic", "Courier-BoldOblique"},
    {"CourierNewPS-BoldItalicMT", "Courier-BoldOblique"},
};

// Turns the fixed names into strings the caller owns and may overwrite. The result has 256 slots,
// so the source must not be longer; a slot left unassigned stays empty, which means no name.
EncodingTable copy_table(const ft::EncodingNames& names) {
  EncodingTable out;
  for (size_t i = 0; i < names.size(); ++i) out[i].assign(names[i]);
  return out;
}

bool is_hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f'); }
bool is_decimal_digit(char c) { return c >= '0' && c <= '9'; }

// Needs a character that passed is_hex_digit: whatever is not 0-9 or a-f is computed as if it were
// A-F.
uint32_t hex_value(char c) {
  if (c >= '0' && c <= '9') return static_cast<uint32_t>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<uint32_t>(c - 'a' + 10);
  return static_cast<uint32_t>(c - 'A' + 10);
}

// Surrogate values are not characters by themselves, so the rules below give empty text for them
// instead of encoding them.
bool is_surrogate(uint32_t v) { return v >= 0xD800 && v <= 0xDFFF; }

// Binary search, so the list must stay sorted by name in byte order; an entry out of place would
// be missed. Null means the name is not listed.
template <size_t N>
const ft::GlyphListEntry* find_in_list(const std::array<ft::GlyphListEntry, N>& list, std::string_view name) {
  auto it = std::lower_bound(list.begin(), list.end(), name,
                             [](const ft::GlyphListEntry& e, std::string_view n) { return e.name < n; });
  if (it == list.end() || it->name != name) return nullptr;
  return &*it;
}

// One name may stand for several characters; they are appended in their stored order.
std::string entry_text(const ft::GlyphListEntry& e) {
  std::string out;
  for (uint8_t i = 0; i < e.count; ++i) append_utf8(out, e.code_points[i]);
  return out;
}

// The glyph-name rules before the "." and "_" rules (the caller applies those); none when no
// rule applies.
std::optional<std::string> single_name_text(std::string_view name) {
  // Empty text here is an answer, not a miss: it stops glyph_name_to_unicode from going on to
  // split the name.
  if (name.empty() || name == ".notdef") return std::string();
  // The list comes before the numeric forms, so a listed name that starts with "u" or "a" keeps
  // its listed meaning.
  if (const auto* e = find_in_list(ft::kGlyphList, name)) return entry_text(*e);
  if (name.size() >= 4 && name.substr(0, 3) == "uni" && is_hex_digit(name[3])) {
    size_t run = 3;
    while (run < name.size() && is_hex_digit(name[run])) ++run;
    const size_t digits = run - 3;
    // Whole groups of four digits are used and a shorter rest is dropped: uni00410042 gives "AB",
    // uni004100 gives "A". With fewer than four digits the name matches no later rule either,
    // since "n" is not a hex digit.
    if (digits >= 4) {
      // Gathered as UTF-16 before conversion, so a surrogate pair written as two groups reaches
      // the converter together.
      std::u16string units;
      for (size_t g = 0; g + 4 <= digits; g += 4) {
        uint32_t v = 0;
        for (size_t k = 0; k < 4; ++k) v = (v << 4) | hex_value(name[3 + g + k]);
        units.push_back(static_cast<char16_t>(v));
      }
      return utf16_to_utf8(units);
    }
  }
  // "u" with four to six hex digits, one character: u1F600 is U+1F600. A value above 0x10FFFF
  // falls through and ends as no match.
  if (name.size() >= 5 && name.size() <= 7 && name[0] == 'u' &&
      std::all_of(name.begin() + 1, name.end(), is_hex_digit)) {
    uint32_t v = 0;
    for (char c : name.substr(1)) v = (v << 4) | hex_value(c);
    if (v <= 0x10FFFF) {
      std::string out;
      if (!is_surrogate(v)) append_utf8(out, v);
      return out;
    }
  }
  // "a" with two to five decimal digits is a character number: a65 gives "A". Five digits cannot
  // overflow 32 bits; 0 and values above 0xFFFF count as no match.
  if (name.size() >= 3 && name.size() <= 6 && name[0] == 'a' &&
      std::all_of(name.begin() + 1, name.end(), is_decimal_digit)) {
    uint32_t v = 0;
    for (char c : name.substr(1)) v = v * 10 + static_cast<uint32_t>(c - '0');
    if (v >= 1 && v <= 0xFFFF) {
      std::string out;
      if (!is_surrogate(v)) append_utf8(out, v);
      return out;
    }
  }
  return std::nullopt;
}

}  // namespace

// ABCDEF+Arial loses its prefix, misses the standard names, and then maps through the aliases to
// Helvetica. The returned view points into the fixed tables, not into the argument, so it may
// outlive font_name.
std::optional<std::string_view> standard_font_name(std::string_view font_name) {
  if (font_name.size() > kSubsetPrefixLength && font_name[6] == '+' &&
      std::all_of(font_name.begin(), font_name.begin() + 6, [](char c) { return c >= 'A' && c <= 'Z'; })) {
    font_name.remove_prefix(kSubsetPrefixLength);
  }
  for (const auto& record : ft::kStandardFonts) {
    if (record.name == font_name) return record.name;
  }
  for (const auto& [alias, standard] : kStandardAliases) {
    if (alias == font_name) return standard;
  }
  return std::nullopt;
}

// Does not resolve aliases or subset prefixes: pass a name that came from standard_font_name. The
// record belongs to the fixed table and must not be freed.
const StandardFontMetrics* standard_font_metrics(std::string_view standard_name) {
  for (const auto& record : ft::kStandardFonts) {
    if (record.name == standard_name) return &record;
  }
  return nullptr;
}

std::optional<EncodingTable> named_simple_encoding(std::string_view name) {
  if (name == "StandardEncoding") return standard_encoding();
  if (name == "WinAnsiEncoding") return win_ansi_encoding();
  if (name == "MacRomanEncoding") return mac_roman_encoding();
  return std::nullopt;
}

// These build a new table of 256 strings per call, so a caller such as read_truetype_encoding can
// change its copy freely; keep the result rather than calling in a loop.
EncodingTable standard_encoding() { return copy_table(ft::kStandardEncoding); }
EncodingTable win_ansi_encoding() { return copy_table(ft::kWinAnsiEncoding); }
EncodingTable mac_roman_encoding() { return copy_table(ft::kMacRomanEncoding); }
EncodingTable symbol_encoding() { return copy_table(ft::kSymbolEncoding); }
EncodingTable dingbats_encoding() { return copy_table(ft::kDingbatsEncoding); }
EncodingTable compact_expert_encoding() { return copy_table(ft::kCompactExpertEncoding); }

std::optional<std::string_view> compact_standard_string(uint32_t id) {
  if (id >= ft::kCompactStandardStrings.size()) return std::nullopt;
  return ft::kCompactStandardStrings[id];
}

std::span<const std::string_view> mac_standard_glyph_names() { return ft::kMacStandardGlyphNames; }

std::string decode_bom_text(std::string_view bytes) {
  if (bytes.size() >= 2) {
    const auto b0 = static_cast<uint8_t>(bytes[0]);
    const auto b1 = static_cast<uint8_t>(bytes[1]);
    if (b0 == 0xFE && b1 == 0xFF) return decode_utf16be(bytes.substr(2));
    if (b0 == 0xFF && b1 == 0xFE) {
      std::u16string units((bytes.size() - 2) / 2, u'\0');
      for (size_t k = 0; k < units.size(); ++k) {
        // Low byte first: 41 00 becomes 0x0041. The casts to uint8_t keep bytes from 0x80 up from
        // being sign-extended into the other half.
        units[k] = static_cast<char16_t>(static_cast<uint8_t>(bytes[2 + 2 * k]) |
                                         (static_cast<uint8_t>(bytes[3 + 2 * k]) << 8));
      }
      return utf16_to_utf8(units);
    }
  }
  return latin1_to_utf8(bytes);
}

std::string glyph_name_to_unicode(std::string_view name) {
  // No earlier rule can match a name with a period after its first byte, so the cut at the
  // first period comes first; the parts of an "_" name then hold no such period.
  if (name.find('.', 1) != std::string_view::npos) name = name.substr(0, name.find('.'));
  // The whole name is tried before it is split at underscores, so a rule that matches the full
  // name wins over its parts.
  if (auto text = single_name_text(name)) return std::move(*text);
  // The search starts at the second byte, so an underscore at the very front is not by itself a
  // reason to split.
  if (name.find('_', 1) == std::string_view::npos) return {};
  std::string out;
  size_t start = 0;
  for (;;) {
    const size_t end = name.find('_', start);
    const std::string_view part = name.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    // A part that no rule knows adds nothing and the other parts still count. For f_i.alt the name
    // is first cut to f_i, then "f" and "i" are joined to "fi".
    if (auto text = single_name_text(part)) out += *text;
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return out;
}

std::string dingbats_glyph_name_to_unicode(std::string_view name) {
  // The Dingbats names (a1 ... a191) come before the rule that reads "a" + digits as a
  // character number; only the Dingbats font itself names its glyphs that way.
  std::string_view base = name.substr(0, name.find('.', 1));
  // The suffix is cut for this lookup alone; the fallback gets the full name and does its own
  // cutting.
  if (const auto* e = find_in_list(ft::kDingbatsGlyphList, base)) return entry_text(*e);
  return glyph_name_to_unicode(name);
}

// Binary search by name: glyph_widths must be sorted in byte order. None lets the caller tell an
// unlisted glyph from one whose width is 0.
std::optional<double> standard_width(std::span<const GlyphWidth> glyph_widths, std::string_view name) {
  auto it = std::lower_bound(glyph_widths.begin(), glyph_widths.end(), name,
                             [](const GlyphWidth& w, std::string_view n) { return w.name < n; });
  if (it == glyph_widths.end() || it->name != name) return std::nullopt;
  return static_cast<double>(it->width);
}

}  // namespace tesk::pdf
