// The constant font tables (counts and spot values against the published data) and the name
// services: standard-font names and aliases, glyph names to text, BOM text, widths by name.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "text/fontdata.hpp"

namespace tesk::pdf {
namespace {

namespace ft = font_tables;

// Counts codes, not distinct names: an empty string marks a code without a glyph, and a name used
// at several codes counts each time.
size_t named(const EncodingTable& t) {
  size_t n = 0;
  for (const auto& name : t) n += !name.empty();
  return n;
}

TEST(FontTables, EncodingsHaveTheirPublishedCodeCounts) {
  EXPECT_EQ(named(standard_encoding()), 149u);
  // 224 is the number of codes from 0x20 to 0xFF. The unused ones among them read as bullet, as
  // the spot values show for 0x81 and 0x9D, so they count as named.
  EXPECT_EQ(named(win_ansi_encoding()), 224u);
  EXPECT_EQ(named(mac_roman_encoding()), 256u);
  EXPECT_EQ(named(symbol_encoding()), 190u);
  EXPECT_EQ(named(dingbats_encoding()), 202u);
  EXPECT_EQ(named(compact_expert_encoding()), 165u);
}

TEST(FontTables, SpotValues) {
  struct Case {
    EncodingTable table;
    int code;
    std::string name;
  };
  // Many of these are codes where the tables part ways: 0x27 is quoteright in the standard
  // encoding but quotesingle in WinAnsi. An empty name expects the code to be unassigned.
  const std::vector<Case> cases = {
      {standard_encoding(), 0x27, "quoteright"},   {standard_encoding(), 0x60, "quoteleft"},
      {standard_encoding(), 0xA4, "fraction"},     {standard_encoding(), 0xFB, "germandbls"},
      {standard_encoding(), 0x80, ""},             {win_ansi_encoding(), 0x27, "quotesingle"},
      {win_ansi_encoding(), 0x80, "Euro"},         {win_ansi_encoding(), 0x7F, "bullet"},
      {win_ansi_encoding(), 0x81, "bullet"},       {win_ansi_encoding(), 0x9D, "bullet"},
      {win_ansi_encoding(), 0xA0, "space"},        {win_ansi_encoding(), 0xAD, "hyphen"},
      {win_ansi_encoding(), 0x1F, ""},             {mac_roman_encoding(), 0x00, "NUL"},
      {mac_roman_encoding(), 0x1C, "minus"},       {mac_roman_encoding(), 0x7F, "DEL"},
      {mac_roman_encoding(), 0x8A, "adieresis"},   {mac_roman_encoding(), 0xBD, "Omega"},
      {mac_roman_encoding(), 0xCA, "nbspace"},     {mac_roman_encoding(), 0xDB, "currency"},
      {mac_roman_encoding(), 0xF0, "apple"},       {mac_roman_encoding(), 0xFF, "caron"},
      {symbol_encoding(), 0x80, "apple"},          {symbol_encoding(), 0xA0, "Euro"},
      {symbol_encoding(), 0xF0, ""},               {symbol_encoding(), 0x61, "alpha"},
      {dingbats_encoding(), 0x21, "a1"},           {dingbats_encoding(), 0x34, "a20"},
      {dingbats_encoding(), 0xFE, "a191"},         {compact_expert_encoding(), 0x49, "isuperior"},
      {compact_expert_encoding(), 0x61, "Asmall"}, {compact_expert_encoding(), 0xFF, "Ydieresissmall"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.table[c.code], c.name) << c.code << " " << c.name;
  EXPECT_EQ(compact_standard_string(0), ".notdef");
  EXPECT_EQ(compact_standard_string(390), "Semibold");
  // The standard strings of the compact font format have the numbers 0 to 390. From 391 on a
  // number refers to the font's own strings, so this table must answer with nothing.
  EXPECT_EQ(compact_standard_string(391), std::nullopt);
  // The size is checked first because the last entry, 257, is read by index below.
  ASSERT_EQ(mac_standard_glyph_names().size(), 258u);
  EXPECT_EQ(mac_standard_glyph_names()[3], "space");
  EXPECT_EQ(mac_standard_glyph_names()[257], "dcroat");
}

TEST(FontTables, StandardMetrics) {
  struct Case {
    std::string font;
    size_t count;
    std::string glyph;
    double width;
  };
  // Widths are in thousandths of the font size: the Helvetica A, 667, advances 6.67 units at size
  // 10. The count is the number of glyphs with a width, which differs for Symbol and ZapfDingbats.
  const std::vector<Case> cases = {
      {"Courier", 315, "a", 600},        {"Courier-BoldOblique", 315, "W", 600}, {"Helvetica", 315, "A", 667},
      {"Helvetica", 315, "space", 278},  {"Helvetica-Oblique", 315, "A", 667},   {"Helvetica-Bold", 315, "A", 722},
      {"Times-Roman", 315, "a", 444},    {"Times-BoldItalic", 315, "a", 500},     {"Symbol", 190, "alpha", 631},
      {"Symbol", 190, "apple", 790},     {"ZapfDingbats", 202, "a1", 974},        {"Times-Italic", 315, "Euro", 500},
  };
  for (const auto& c : cases) {
    const StandardFontMetrics* m = standard_font_metrics(c.font);
    ASSERT_NE(m, nullptr) << c.font;
    EXPECT_EQ(m->glyph_widths.size(), c.count) << c.font;
    EXPECT_EQ(standard_width(m->glyph_widths, c.glyph), c.width) << c.font << " " << c.glyph;
  }
  const StandardFontMetrics* h = standard_font_metrics("Helvetica");
  EXPECT_EQ(h->ascender, 718);
  EXPECT_EQ(h->descender, -207);
  EXPECT_EQ(h->bounding_box, (std::array<double, 4>{-166, -225, 1000, 931}));
  EXPECT_EQ(standard_font_metrics("ZapfDingbats")->bounding_box, (std::array<double, 4>{-1, -143, 981, 820}));
  EXPECT_EQ(standard_font_metrics("Symbol")->ascender, 0);
  // An unknown glyph gives no value rather than a width of 0, so a caller can tell the two apart
  // and choose a fallback.
  EXPECT_EQ(standard_width(standard_font_metrics("Courier")->glyph_widths, "notaglyph"), std::nullopt);
  EXPECT_EQ(standard_width(standard_font_metrics("Courier")->glyph_widths, "A"), 600);
  // The metrics are found by standard names only. An alias such as Arial has to go through
  // standard_font_name first.
  EXPECT_EQ(standard_font_metrics("Arial"), nullptr);
}

TEST(FontTables, ListsAreSortedByteWise) {
  // The strict comparison rules out duplicate names as well as a wrong order. Starting at 1 keeps
  // i - 1 in range and lets an empty list pass.
  for (size_t i = 1; i < ft::kGlyphList.size(); ++i) ASSERT_LT(ft::kGlyphList[i - 1].name, ft::kGlyphList[i].name);
  for (const auto& f : ft::kStandardFonts) {
    for (size_t i = 1; i < f.glyph_widths.size(); ++i) ASSERT_LT(f.glyph_widths[i - 1].name, f.glyph_widths[i].name) << f.name;
  }
}

TEST(StandardFontName, PrefixAndAliases) {
  // A subset prefix is exactly six capital letters and a plus sign. With five letters or small
  // ones it stays part of the name, and nothing matches. Aliases match whole and by case:
  // "Arial,Bold" is known, "Arial-Bold" is not.
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"Helvetica", "Helvetica"},
      {"ABCDEF+Helvetica", "Helvetica"},
      {"ABCDEF+Arial", "Helvetica"},
      {"ABCDEF+Arial,Bold", "Helvetica-Bold"},
      {"abcdef+Arial", std::nullopt},
      {"ABCDE+Arial", std::nullopt},
      {"ABCDEF+", std::nullopt},
      {"Arial-Bold", std::nullopt},
      {"Helvetica-Narrow", std::nullopt},
      {"TimesNewRomanPS", std::nullopt},
      {"TimesNewRomanPS-BoldItalicMT", "Times-BoldItalic"},
      {"CourierNew,Italic", "Courier-Oblique"},
      {"ZapfDingbats", "ZapfDingbats"},
      {"helvetica", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [in, want] : cases) {
    const auto got = standard_font_name(in);
    EXPECT_EQ(got ? std::optional<std::string>(std::string(*got)) : std::nullopt, want) << in;
  }
}

TEST(GlyphNames, Rules) {
  // A suffix after a dot is dropped, and underscores join parts, so f_f_i gives ffi. A name
  // starting with uni is read in groups of four hex digits up to the first incomplete one, which
  // is why uni0041_uni0042 gives only A. Surrogate pairs combine there, and a lone one becomes
  // U+FFFD, while uD800 gives nothing. The letter a with a decimal number can name a code point:
  // a3000 is U+0BB8.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"A", "A"},
      {"f_f_i", "ffi"},
      {"T.sc", "T"},
      {"uni0041.alt", "A"},
      {"uni00410042", "AB"},
      {"uni0041004", "A"},
      {"uniD83DDE00", "\xF0\x9F\x98\x80"},
      {"uniD83D", "\xEF\xBF\xBD"},
      {"u1F600", "\xF0\x9F\x98\x80"},
      {"uD800", ""},
      {"u110000", ""},
      {"u0041", "A"},
      {"a65x", ""},
      {"a3000", "\xE0\xAE\xB8"},
      {"a0", ""},
      {"g123", ""},
      {".notdef", ""},
      {".alt", ""},
      {"", ""},
      {"uni004", ""},
      {"uni00e9", "\xC3\xA9"},
      {"_A", ""},
      {"A_", "A"},
      {"Omega", "\xE2\x84\xA6"},
      {"Delta", "\xE2\x88\x86"},
      {"circlecopyrt", "\xE2\x83\x9D"},
      {"dalethatafpatah", "\xD7\x93\xD6\xB2"},
      {"A_uni0042.sc", "AB"},
      {"uni0041_uni0042", "A"},
      // Only the Dingbats font reads these names from its own list.
      {"a20", "\x14"},
      {"a1", ""},
      {"a191", "\xC2\xBF"},
      {"a20.alt", "\x14"},
  };
  for (const auto& [name, want] : cases) EXPECT_EQ(glyph_name_to_unicode(name), want) << name;
}

TEST(GlyphNames, DingbatsListFirstForTheDingbatsFont) {
  // The font's own list wins over the numeric rule: a65 is a dingbat here, not the letter A. Names
  // missing from the list fall back to the general rules, so a999 is code point 999, U+03E7.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"a20", "\xE2\x9C\x94"}, {"a1", "\xE2\x9C\x81"}, {"a191", "\xE2\x9E\xBE"},
      {"a20.alt", "\xE2\x9C\x94"}, {"space", " "}, {"a65", "\xE2\x9D\x86"}, {"a999", "\xCF\xA7"},
  };
  for (const auto& [name, want] : cases) EXPECT_EQ(dingbats_glyph_name_to_unicode(name), want) << name;
}

TEST(BomText, Decoding) {
  // Strings with zero bytes need an explicit length, or they would end at the first zero. The
  // first case has an odd last byte, which is dropped. FE FF means high byte first and FF FE low
  // byte first, so 3D D8 00 DE is the pair D83D DE00. Without either mark each byte is one
  // character, and that includes the three bytes of a UTF-8 mark.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {std::string("\xFE\xFF\x00\x41\x00", 5), "A"},
      {std::string("\xFF\xFE\x41\x00", 4), "A"},
      {std::string("\xFE\xFF\xD8\x00", 4), "\xEF\xBF\xBD"},
      {std::string("\xFF\xFE\x3D\xD8\x00\xDE", 6), "\xF0\x9F\x98\x80"},
      {"\xE9", "\xC3\xA9"},
      {"\xFE", "\xC3\xBE"},
      {"", ""},
      {"\xEF\xBB\xBF" "A", "\xC3\xAF\xC2\xBB\xC2\xBF" "A"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(decode_bom_text(in), want);
}

}  // namespace
}  // namespace tesk::pdf
