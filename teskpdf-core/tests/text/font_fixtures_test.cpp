// Page text and search over one fixture per kind of font (standard without Widths, TrueType,
// Type 1, Type 1C, CID Type 0C, CIDFontType2 without ToUnicode, Type 3, Identity-V, a
// predefined CMap), made by tests/fixtures/text/make_fixtures.py.
#include <gtest/gtest.h>

#include "engine/run_job.hpp"
#include "test_support.hpp"

namespace tesk::pdf {
namespace {

json::Value run(std::string_view kind, const std::string& file, const std::string& options) {
  auto bytes = std::make_shared<const std::vector<uint8_t>>(testing::read_fixture("text/" + file));
  return run_pdf_job(kind, bytes, options);
}

double num(const json::Value& v) { return *v.number_if(); }

struct Case {
  const char* file;
  const char* text;  // the page's trimmed text
  bool unmapped;
  const char* query;
  uint64_t matches;
};

const Case kCases[] = {
    // Standard metrics give the widths, so TJ gaps, Tc/Tw/Tz and rise land where they should.
    {"standard_nowidths.pdf",
     "Standard Helvetica without widths\nKerned Towords\nSpaced out text\nRise up and caf\xC3\xA9\n"
     "Times Bold from Standard encoding",
     false, "CAF\xC3\x89", 1},
    // The second font has no Widths: the program's advances.
    {"truetype.pdf", "TrueType Liberation Sans,\nwidths from hmtx!\nSans rotated", false, "sans", 2},
    // No Encoding: the program's own (Symbol names; the glyph list reads Omega as the ohm
    // sign); the query is lower-cased like the items.
    {"type1.pdf", "\xCE\xB1\xCE\xB2\xCE\xB3\xCE\xB4 \xCE\xA3\xCE\xA0\xE2\x84\xA6\n\xCF\x80=3.14", false,
     "\xCF\x83\xCF\x80\xCF\x89", 1},
    // Ligature glyphs (fi, ffi, fl) split into their letters.
    {"type1c.pdf",
     "Type one C from groff: the office\xE2\x80\x93 fine, efficient flow.\n"
     "Bold line with italic words and numbers 1234.",
     false, "ffi", 2},
    {"cid_type0c.pdf",
     "Type one C from groff: the office\xE2\x80\x93 fine, efficient flow.\n"
     "Bold line with italic words and numbers 1234.",
     false, "FFI", 2},
    // Text from the TrueType program's cmap read backwards; Tc and a TJ offset give the gap.
    {"cidtype2_no_tounicode.pdf",
     "\xE6\xBC\xA2\xE5\xAD\x97\xE3\x81\x8B\xE3\x81\xAA \xE5\x85\xA8\xE8\xA7\x92\xEF\xBC\xA1\xEF\xBC\xA2\n"
     "\xE3\x83\x86\xE3\x82\xAD\xE3\x82\xB9\xE3\x83\x88 \xE3\x80\x82",
     false, "\xE6\xBC\xA2\xE5\xAD\x97", 1},
    // FontMatrix 0.01: widths of 50 advance half the size; 3 Tc shows as gaps; -1000 breaks the row.
    {"type3.pdf", "ABC CAB\nA B\nB A", false, "cab", 1},
    // Vertical writing: every glyph a row of its own.
    {"identity_v.pdf",
     "\xE7\xB8\xA6\n\xE6\x9B\xB8\n\xE3\x81\x8D\n\xE3\x81\xAE\n\xE6\x9C\xAC\n\xE6\x96\x87\n\xE3\x83\x86\n"
     "\xE3\x82\xB9\n\xE3\x83\x88\n\xE3\x80\x82",
     false, "\xE6\x9B\xB8", 1},
    // A predefined CMap other than Identity is not carried: the font falls back to Helvetica and
    // the UTF-16 bytes read as single codes (00 and E5 have no glyph name in its Standard
    // encoding, so U+FFFD).
    {"predefined_cmap.pdf", "Predefined map:\n\xEF\xBF\xBDH\xEF\xBF\xBDi\xEF\xBF\xBD e\xEF\xBF\xBDg,\xEF\xBF\xBD\xEF\xBF\xBD",
     true, "map:", 1},
};

TEST(FontFixtures, PageTextAndSearch) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.file);
    json::Value text = run("extractText", c.file, "{}");
    ASSERT_TRUE(text.get("ok")->as_bool()) << json::write_compact(text);
    const json::Value page = text.get("pages")->as_array().at(0);
    EXPECT_EQ(page.get("text")->as_string(), c.text);
    EXPECT_EQ(page.get("flags")->get("unmappedCharacters")->as_bool(), c.unmapped);
    EXPECT_FALSE(page.get("flags")->get("hiddenOrClippedText")->as_bool());
    const double width = num(*page.get("width")), height = num(*page.get("height"));
    // Every word lies on the page.
    for (const json::Value& word : page.get("words")->as_array().items()) {
      const json::Array& b = word.get("bbox")->as_array();
      EXPECT_LE(0, num(b.at(0))) << word.get("text")->as_string();
      EXPECT_LE(0, num(b.at(1)));
      EXPECT_LE(num(b.at(2)), width);
      EXPECT_LE(num(b.at(3)), height);
    }

    json::Value found = run("search", c.file, std::string(R"({"query":")") + c.query + "\"}");
    ASSERT_TRUE(found.get("ok")->as_bool()) << json::write_compact(found);
    EXPECT_EQ(found.get("totalMatches")->as_uint(), c.matches) << c.query;
    for (const json::Value& m : found.get("matches")->as_array().items()) {
      const json::Array& b = m.get("bbox")->as_array();
      EXPECT_LT(num(b.at(0)), num(b.at(2)));
      EXPECT_LT(num(b.at(1)), num(b.at(3)));
      EXPECT_LE(0, num(b.at(0)));
      EXPECT_LE(num(b.at(3)), height);
    }
  }
}

}  // namespace
}  // namespace tesk::pdf
