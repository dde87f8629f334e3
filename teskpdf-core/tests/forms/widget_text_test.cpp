// The text appearance generator on a font whose tab and printable ASCII glyphs are all half an
// em wide (tab glyph 1, then glyph id = code - 0x1E), so that sizes, positions and glyph
// strings are exact.
#include "forms/widget_text.hpp"

#include <gtest/gtest.h>

#include <tesk/json.hpp>

#include <chrono>
#include <cmath>
#include <limits>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/model_text.hpp"
#include "core/pages.hpp"
#include "test_font.hpp"

namespace tesk::pdf {
namespace {

using tesk::testing::ascii_font_spec;
using tesk::testing::build_test_font;

PdfObject N(std::string_view n) { return name_object(n); }
PdfObject I(int64_t v) { return PdfObject::integer(v); }
PdfObject D(double v) { return PdfObject::real(v); }
PdfObject S(std::string_view s) { return PdfObject::string(std::string(s)); }
PdfObject A(Array a) { return PdfObject::array(std::move(a)); }
PdfObject Dict(Dictionary d) { return PdfObject::dict(std::move(d)); }

// The printable ASCII advances are set to 500 and the tab is added by hand with the same width, so
// a string of n characters is n / 2 em wide.
Bytes half_em_font() {
  auto spec = ascii_font_spec(500);
  spec.advances['\t'] = 500;
  return build_test_font(spec);
}

// Space (0x20) is glyph 2 and 'a' (0x61) is glyph 0x43. Valid for the tab and printable ASCII
// only, the characters the test font has.
uint16_t glyph_of(char c) { return static_cast<uint16_t>(c == '\t' ? 1 : c - 0x1E); }

// Glyph string of ASCII text in the test font.
std::string hex(std::string_view ascii) {
  // "ab" gives <00430044>. The angle brackets are part of the result, so finding it in a content
  // stream matches a whole string and not a piece of a longer one.
  std::vector<uint16_t> ids;
  for (char c : ascii) ids.push_back(glyph_of(c));
  return hex_glyph_string(ids);
}

// A document with a form and an appearance context, as most tests here need it: add a field, draw
// it, then read the stream back through its AP entry.
struct Form {
  Document doc = new_document();
  AppearanceContext ctx;
  uint32_t acroform = 0;

  explicit Form(const Bytes& font = half_em_font(), std::string_view da = "/Helv 0 Tf 0 g") {
    ctx.errors.job = "fillForm";
    // The same font stands in for every standard face, so widths do not depend on which face a DA
    // name leads to.
    for (const StandardFace& f : standard_faces()) {
      ctx.assets[std::string(kStandardFontAssetPrefix) + std::string(f.asset_file)] = font;
    }
    acroform = add_object(doc, Dict(Dictionary{{"Fields", A({})}, {"DA", S(da)}})).number;
    // Object 2 is the catalog of a new document.
    set_object_entry(doc, 2, "AcroForm", PdfObject::reference(acroform));
  }
  uint32_t field(Dictionary d) { return add_object(doc, Dict(std::move(d))).number; }
  // The width and height are passed directly, so the fields need no Rect and the tests can try
  // sizes no rectangle would have.
  tl::expected<TextAppearanceOutcome, EngineError> draw(uint32_t n, double w, double h, std::string text) {
    return build_text_appearance({doc, PdfObject::reference(n), n, w, h, std::move(text), ctx});
  }
  const Stream& form_xobject(uint32_t n) {
    // Follows AP and then N through references. Call it only after a draw that returned Written;
    // the other outcomes leave no stream to read.
    const PdfObject& ap = dict_get_resolved(doc, PdfObject::reference(n), "AP");
    const PdfObject& form = dict_get_resolved(doc, ap, "N");
    EXPECT_TRUE(form.is_stream());
    return form.as_stream();
  }
  std::string content(uint32_t n) {
    // The stream data is compared as plain text, operator by operator.
    const Bytes b = form_xobject(n).data.to_bytes();
    return std::string(b.begin(), b.end());
  }
};

struct ContentCase {
  const char* name;
  Dictionary field;
  double w, h;
  std::string text;
  std::string content;  // exact
};

TEST(WidgetText, ExactContent) {
  // The clip lies 1 inside the box: 100 × 20 gives 1 1 98 18, whatever the border width. The
  // string ends in a space, which is why an empty value is expected with two spaces before Q.
  const std::string frame = "/Tx BMC q 1 1 98 18 re W n ";
  // Text keeps 2 from each side. On one line the baseline is half the height less 0.28 of the
  // size: 10 - 3.36 = 6.64 at size 12. "ab" is 12 wide there, so it starts at (100 - 12) / 2 = 44
  // when centred and at 98 - 12 = 86 on the right; Q 2.9 counts as 2. In the comb, cells are 20
  // wide and a glyph 6, hence 7 and 27. Borders are inset by half their width, so width 3 gives
  // 1.5 1.5 97 17.
  const std::vector<ContentCase> cases = {
      {"short text at 12", {{"FT", N("Tx")}}, 100, 20, "ab",
       frame + "BT /F0 12 Tf 0 g 1 0 0 1 2 6.64 Tm " + hex("ab") + " Tj ET Q EMC"},
      // 40 half-em glyphs are 20 em: 96 / 20 = 4.8.
      {"auto size fits the width", {{"FT", N("Tx")}}, 100, 20, std::string(40, 'a'),
       frame + "BT /F0 4.8 Tf 0 g 1 0 0 1 2 8.656 Tm " + hex(std::string(40, 'a')) + " Tj ET Q EMC"},
      {"centred", {{"FT", N("Tx")}, {"Q", I(1)}}, 100, 20, "ab",
       frame + "BT /F0 12 Tf 0 g 1 0 0 1 44 6.64 Tm " + hex("ab") + " Tj ET Q EMC"},
      {"right aligned", {{"FT", N("Tx")}, {"Q", D(2.9)}}, 100, 20, "ab",
       frame + "BT /F0 12 Tf 0 g 1 0 0 1 86 6.64 Tm " + hex("ab") + " Tj ET Q EMC"},
      {"colour before a Cour font", {{"FT", N("Tx")}, {"DA", S("0.2 0.4 0.6 rg /Cour 9 Tf")}}, 100, 20, "ab",
       frame + "BT /F0 9 Tf 0.2 0.4 0.6 rg 1 0 0 1 2 7.48 Tm " + hex("ab") + " Tj ET Q EMC"},
      {"empty value", {{"FT", N("Tx")}}, 100, 20, "", frame + " Q EMC"},
      {"password", {{"FT", N("Tx")}, {"Ff", I(0x2000)}}, 100, 20, "abc",
       frame + "BT /F0 12 Tf 0 g 1 0 0 1 2 6.64 Tm " + hex("***") + " Tj ET Q EMC"},
      {"line breaks of a single line", {{"FT", N("Tx")}}, 100, 20, "a \r\n b  c\td\n",
       frame + "BT /F0 12 Tf 0 g 1 0 0 1 2 6.64 Tm " + hex("a b  c\td ") + " Tj ET Q EMC"},
      // Multiline: size 10, baselines 38 - 9.5 = 28.5 and 11.5 apart; the empty line is skipped.
      {"multiline with an empty middle line", {{"FT", N("Tx")}, {"Ff", I(0x1000)}}, 100, 40, "ab\r\n\ncd",
       "/Tx BMC q 1 1 98 38 re W n BT /F0 10 Tf 0 g 1 0 0 1 2 28.5 Tm " + hex("ab") + " Tj 1 0 0 1 2 5.5 Tm " +
           hex("cd") + " Tj ET Q EMC"},
      // 20 wide at size 10: 1.6 em a line, three half-em glyphs.
      {"a word wider than the box", {{"FT", N("Tx")}, {"Ff", I(0x1000)}}, 20, 40, "abcdefg",
       "/Tx BMC q 1 1 18 38 re W n BT /F0 10 Tf 0 g 1 0 0 1 2 28.5 Tm " + hex("abc") + " Tj 1 0 0 1 2 17 Tm " +
           hex("def") + " Tj 1 0 0 1 2 5.5 Tm " + hex("g") + " Tj ET Q EMC"},
      {"words wrap at spaces", {{"FT", N("Tx")}, {"Ff", I(0x1000)}}, 24, 40, "ab cd e",
       "/Tx BMC q 1 1 22 38 re W n BT /F0 10 Tf 0 g 1 0 0 1 2 28.5 Tm " + hex("ab") + " Tj 1 0 0 1 2 17 Tm " +
           hex("cd e") + " Tj ET Q EMC"},
      {"comb of five with two characters",
       {{"FT", N("Tx")}, {"Ff", I(0x1000000)}, {"MaxLen", I(5)}, {"MK", Dict({{"BC", A({I(1), I(0), I(0)})}})}},
       100, 20, "ab",
       "q 1 0 0 RG 1 w 0.5 0.5 99 19 re S Q " + frame +
           "q 1 0 0 RG 1 w 20 0 m 20 20 l 40 0 m 40 20 l 60 0 m 60 20 l 80 0 m 80 20 l S Q BT /F0 12 Tf 0 g "
           "1 0 0 1 7 6.64 Tm " +
           hex("a") + " Tj 1 0 0 1 27 6.64 Tm " + hex("b") + " Tj ET Q EMC"},
      {"background and dashed border",
       {{"FT", N("Tx")},
        {"MK", Dict({{"BG", A({D(0.5)})}, {"BC", A({I(1), I(0), I(0)})}})},
        {"BS", Dict({{"W", I(2)}, {"S", N("D")}})}},
       100, 20, "",
       "q 0.5 g 0 0 100 20 re f Q q 1 0 0 RG 2 w [3] 0 d 1 1 98 18 re S Q " + frame + " Q EMC"},
      {"underline border",
       {{"FT", N("Tx")}, {"MK", Dict({{"BC", A({I(0), I(0), I(1), I(0)})}})}, {"BS", Dict({{"W", I(2)}, {"S", N("U")}})}},
       100, 20, "", "q 0 0 1 0 K 2 w 0 1 m 100 1 l S Q " + frame + " Q EMC"},
      {"Border array width", {{"FT", N("Tx")}, {"MK", Dict({{"BC", A({I(0)})}})}, {"Border", A({I(0), I(0), I(3)})}},
       100, 20, "", "q 0 G 3 w 1.5 1.5 97 17 re S Q " + frame + " Q EMC"},
      {"zero width draws no border", {{"FT", N("Tx")}, {"MK", Dict({{"BC", A({I(0)})}})}, {"Border", A({I(0), I(0), I(0)})}},
       100, 20, "", frame + " Q EMC"},
      {"two-element colours draw nothing", {{"FT", N("Tx")}, {"MK", Dict({{"BG", A({I(0), I(1)})}})}}, 100, 20, "",
       frame + " Q EMC"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new form for each case keeps the font name at F0 and the documents independent.
    Form f;
    const uint32_t n = f.field(c.field);
    auto out = f.draw(n, c.w, c.h, c.text);
    ASSERT_TRUE(out) << out.error().message;
    // Has to hold before the content is read, since only a written appearance has a stream.
    ASSERT_EQ(*out, TextAppearanceOutcome::Written);
    EXPECT_EQ(f.content(n), c.content);
  }
}

// Characters beyond MaxLen are still placed, at the same cell width. The sixth starts at 5 × 20 +
// 7 = 107, to the right of the 100 wide box, where the clip hides it.
TEST(WidgetText, CombWithMoreCharactersThanCells) {
  Form f;
  const uint32_t n = f.field({{"FT", N("Tx")}, {"Ff", I(0x1000000)}, {"MaxLen", I(5)}});
  ASSERT_TRUE(f.draw(n, 100, 20, "abcdefg"));
  const std::string c = f.content(n);
  EXPECT_NE(c.find("1 0 0 1 107 6.64 Tm " + hex("f")), std::string::npos) << c;
  EXPECT_NE(c.find("1 0 0 1 127 6.64 Tm " + hex("g")), std::string::npos) << c;
  EXPECT_EQ(c.find(" m "), std::string::npos) << "no border colour, no dividers";
}

TEST(WidgetText, ListBoxRows) {
  Array opt;
  // Each option is a pair of export value and display text: fields select by "o7" and the list
  // shows "Option 7".
  for (int i = 0; i < 10; ++i) opt.push_back(A({S("o" + std::to_string(i)), S("Option " + std::to_string(i))}));
  struct Case {
    const char* name;
    Dictionary extra;
    std::string text;
    std::vector<int> drawn;  // option numbers, in row order
    std::string highlight;
  };
  // 60 high at size 10: (60 - 2) / 11.5 gives 5 rows; one more row is drawn.
  const std::vector<Case> cases = {
      {"value below the window moves the top", {{"V", S("o7")}, {"TI", I(0)}}, "", {7, 8, 9},
       "q 0.6 0.75 0.95 rg 1 46.5 98 11.5 re f Q "},
      {"I within the window", {{"I", A({I(2)})}}, "", {0, 1, 2, 3, 4, 5}, "q 0.6 0.75 0.95 rg 1 23.5 98 11.5 re f Q "},
      {"the request's text selects", {{"V", S("nothing")}}, "o3", {0, 1, 2, 3, 4, 5},
       "q 0.6 0.75 0.95 rg 1 12 98 11.5 re f Q "},
      {"TI without a selection", {{"TI", D(4.7)}}, "", {4, 5, 6, 7, 8, 9}, ""},
      {"I values that are not indices", {{"I", A({D(-1), D(1.5), I(10)})}}, "", {0, 1, 2, 3, 4, 5}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Form f;
    Dictionary d{{"FT", N("Ch")}, {"Opt", A(opt)}};
    for (const auto& e : c.extra) d.set(e.key, e.value);
    const uint32_t n = f.field(d);
    ASSERT_TRUE(f.draw(n, 100, 60, c.text));
    std::string ops;
    for (size_t r = 0; r < c.drawn.size(); ++r) {
      std::string y;
      // Row 0 has its baseline at 48.5 and row 1 at 37; the first lies 9.5 below the inner top
      // edge at 58.
      coordinate_text(y, 58 - 9.5 - 11.5 * static_cast<double>(r));
      // Options are shown by their display text. The space goes between the operations only, since
      // the expected text below brings its own around them.
      ops += (r ? " " : "") + std::string("1 0 0 1 2 ") + y + " Tm " + hex("Option " + std::to_string(c.drawn[r])) + " Tj";
    }
    EXPECT_EQ(f.content(n), "/Tx BMC q 1 1 98 58 re W n " + c.highlight + "BT /F0 10 Tf 0 g " + ops + " ET Q EMC");
  }
}

// A combo box (0x20000) shows the display text that belongs to its value. Of two options with the
// same export value the first one counts, and a value that matches no option is drawn as it is.
TEST(WidgetText, ChoiceDisplayText) {
  Form f;
  const uint32_t combo = f.field(
      {{"FT", N("Ch")}, {"Ff", I(0x20000)}, {"Opt", A({S("plain"), A({S("e1"), S("Shown")}), A({S("e1"), S("Second")})})}});
  ASSERT_TRUE(f.draw(combo, 100, 20, "e1"));
  EXPECT_NE(f.content(combo).find(hex("Shown")), std::string::npos);
  const uint32_t other = f.field({{"FT", N("Ch")}, {"Ff", I(0x20000)}, {"Opt", A({A({S("e1"), S("Shown")})})}});
  ASSERT_TRUE(f.draw(other, 100, 20, "free"));
  EXPECT_NE(f.content(other).find(hex("free")), std::string::npos);
}

// Turns are taken modulo 360, so -90 acts as 270 and 540 as 180. A quarter turn swaps the sides of
// BBox, and Matrix brings the result back into the 100 × 20 box: for 90, (x, y) goes to (100 - y,
// x), which takes the corner (20, 100) to (0, 20).
TEST(WidgetText, Rotation) {
  struct Case {
    PdfObject r;
    std::vector<double> bbox;
    // No value means the key must be absent, not that it holds an identity matrix.
    std::optional<std::vector<double>> matrix;
  };
  const std::vector<Case> cases = {
      {I(90), {0, 0, 20, 100}, std::vector<double>{0, 1, -1, 0, 100, 0}},
      {I(-90), {0, 0, 20, 100}, std::vector<double>{0, -1, 1, 0, 0, 20}},
      {I(540), {0, 0, 100, 20}, std::vector<double>{-1, 0, 0, -1, 100, 20}},
      {I(45), {0, 0, 100, 20}, std::nullopt},
      {N("90"), {0, 0, 100, 20}, std::nullopt},
  };
  for (const auto& c : cases) {
    Form f;
    const uint32_t n = f.field({{"FT", N("Tx")}, {"MK", Dict({{"R", c.r}})}});
    ASSERT_TRUE(f.draw(n, 100, 20, "ab"));
    const Dictionary& d = f.form_xobject(n).dict;
    auto numbers = [&](std::string_view key) {
      std::vector<double> v;
      for (const auto& e : dict_get(f.doc, d, key).as_array()) v.push_back(e.as_number());
      return v;
    };
    EXPECT_EQ(numbers("BBox"), c.bbox);
    if (c.matrix) {
      EXPECT_EQ(numbers("Matrix"), *c.matrix);
    } else {
      EXPECT_FALSE(d.contains("Matrix"));
    }
    // The order of the keys is checked as well, with Matrix between BBox and Resources when there
    // is one.
    std::vector<std::string> keys;
    for (const auto& e : d) keys.push_back(e.key);
    std::vector<std::string> want = {"Type", "Subtype", "BBox"};
    if (c.matrix) want.push_back("Matrix");
    want.insert(want.end(), {"Resources", "Length"});
    EXPECT_EQ(keys, want);
  }
}

// Helv and Arial lead to the same face, so the second field reuses the first one's font entry.
// Both streams call it F0 and point to one font object, and the glyphs of both fields are
// collected in one set.
TEST(WidgetText, FormResourcesNameTheCachedFont) {
  Form f;
  const uint32_t a = f.field({{"FT", N("Tx")}, {"DA", S("/Helv 0 Tf 0 g")}});
  const uint32_t b = f.field({{"FT", N("Tx")}, {"DA", S("/Arial 9 Tf 0 g")}});
  ASSERT_TRUE(f.draw(a, 100, 20, "ab"));
  ASSERT_TRUE(f.draw(b, 100, 20, "cd"));
  ASSERT_EQ(f.ctx.fonts.size(), 1u);
  for (uint32_t n : {a, b}) {
    const Dictionary& d = f.form_xobject(n).dict;
    const PdfObject& fonts = dict_get_resolved(f.doc, dict_get(f.doc, d, "Resources"), "Font");
    // Tests for a dictionary first, so that absent resources fail the assertion below and do not
    // cause a null access.
    const PdfObject* ref = fonts.dict_if() ? fonts.dict_if()->find("F0") : nullptr;
    ASSERT_TRUE(ref && ref->is_reference());
    EXPECT_EQ(ref->as_reference().number, f.ctx.fonts[0].font_object);
  }
  EXPECT_EQ(f.ctx.fonts[0].used_glyphs, (std::set<uint16_t>{glyph_of('a'), glyph_of('b'), glyph_of('c'), glyph_of('d')}));
}

// The kid holds nothing but its Parent. At size 7 "ab" is 7 wide and starts at (100 - 7) / 2 =
// 46.5; the first multiline baseline is 38 - 0.95 × 7 = 31.35.
TEST(WidgetText, InheritedAttributesAndFormDefaults) {
  Form f(half_em_font(), "/Helv 7 Tf 1 g");
  const uint32_t parent = f.field({{"FT", N("Tx")}, {"Ff", I(0x1000)}, {"Q", I(1)}});
  const uint32_t kid = f.field({{"Parent", PdfObject::reference(parent)}});
  ASSERT_TRUE(f.draw(kid, 100, 40, "ab"));
  // Multiline from the parent; size and colour from the form's DA; centred.
  EXPECT_EQ(f.content(kid), "/Tx BMC q 1 1 98 38 re W n BT /F0 7 Tf 1 g 1 0 0 1 46.5 31.35 Tm " + hex("ab") +
                                " Tj ET Q EMC");
}

TEST(WidgetText, UnsupportedGlyphLeavesTheFieldToTheViewer) {
  struct Case {
    const char* name;
    std::string text;
    double w, h;
    Dictionary extra;
  };
  const double inf = std::numeric_limits<double>::infinity();
  // Two causes share this outcome: a character without a glyph and a number that cannot be
  // written. U+0000 needs the explicit length 3, or the string would end at the null character.
  const std::vector<Case> cases = {
      {"a CJK character", "ab\xE4\xB8\xAD", 100, 20, {}},
      {"U+0000", std::string("a\0b", 3), 100, 20, {}},
      // Numbers a content stream cannot hold: an infinite width, one that prints with an
      // exponent, a colour that does.
      {"infinite width", "ab", inf, 20, {}},
      {"width of 1e22", "ab", 1e22, 20, {}},
      {"NaN height", "ab", 100, std::nan(""), {}},
      {"colour with an exponent", "ab", 100, 20, {{"MK", Dict({{"BG", A({D(1e-7)})}})}}},
      {"huge DA size", "ab", 100, 20, {{"DA", S("/Helv 100000000000000000000000 Tf")}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Form f;
    // AP starts with two entries to show that the whole dictionary goes, not just the normal
    // appearance.
    Dictionary d{{"FT", N("Tx")}, {"AP", Dict({{"N", I(1)}, {"D", I(2)}})}};
    for (const auto& e : c.extra) d.set(e.key, e.value);
    const uint32_t n = f.field(d);
    // Taken after the field is added, so the difference counts only what the draw itself
    // allocates.
    const uint32_t before = f.doc.next_number;
    auto out = f.draw(n, c.w, c.h, c.text);
    ASSERT_TRUE(out);
    EXPECT_EQ(*out, TextAppearanceOutcome::UnsupportedGlyph);
    EXPECT_FALSE(f.doc.objects.at(n).object.as_dict().contains("AP"));
    // With the old appearance gone, this flag asks the viewer to make one.
    EXPECT_EQ(dict_get(f.doc, f.doc.objects.at(f.acroform).object.as_dict(), "NeedAppearances"), PdfObject::boolean(true));
    // Only the font's own objects were added (five), no XObject.
    EXPECT_EQ(f.doc.next_number, before + 5);
  }
}

TEST(WidgetText, UnsupportedGlyphWithAnInlineFormOrNone) {
  {
    Form f;
    // Replaces the reference with a dictionary held directly in the catalog. The flag then has to
    // be set inside that dictionary, which is read below without following a reference.
    set_object_entry(f.doc, 2, "AcroForm", Dict({{"Fields", A({})}}));
    const uint32_t n = f.field({{"FT", N("Tx")}});
    ASSERT_EQ(*f.draw(n, 100, 20, "\xE4\xB8\xAD"), TextAppearanceOutcome::UnsupportedGlyph);
    const Dictionary& form = f.doc.objects.at(2).object.as_dict().find("AcroForm")->as_dict();
    EXPECT_EQ(*form.find("NeedAppearances"), PdfObject::boolean(true));
  }
  {
    Form f;
    // The fixture always adds a form, so it is taken out again. Drawing must not create one just
    // to hold the flag.
    remove_object_entry(f.doc, 2, "AcroForm");
    const uint32_t n = f.field({{"FT", N("Tx")}});
    ASSERT_EQ(*f.draw(n, 100, 20, "\xE4\xB8\xAD"), TextAppearanceOutcome::UnsupportedGlyph);
    EXPECT_FALSE(f.doc.objects.at(2).object.as_dict().contains("AcroForm"));
  }
}

TEST(WidgetText, GlyphsBeforeTheMissingOneStayRecorded) {
  Form f;
  const uint32_t n = f.field({{"FT", N("Tx")}});
  // Glyphs are recorded in text order up to the first character the font lacks, so 'c' is not
  // among them. The literal is split because a 'c' right after \xAD would be read as another hex
  // digit.
  ASSERT_EQ(*f.draw(n, 100, 20, "ba\xE4\xB8\xAD" "c"), TextAppearanceOutcome::UnsupportedGlyph);
  EXPECT_EQ(f.ctx.fonts.at(0).used_glyphs, (std::set<uint16_t>{glyph_of('a'), glyph_of('b')}));
}

// A missing font is an error and not an outcome: it is found before any object is added or the old
// AP removed. The DA name TiBo decides which file the message names.
TEST(WidgetText, MissingAssetChangesNothing) {
  Form f;
  f.ctx.assets.clear();
  const uint32_t n = f.field({{"FT", N("Tx")}, {"DA", S("/TiBo 0 Tf")}, {"AP", Dict({{"N", I(1)}})}});
  const uint32_t before = f.doc.next_number;
  auto out = f.draw(n, 100, 20, "ab");
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().code, ErrorCode::ASSET_MISSING);
  EXPECT_EQ(out.error().message, "Required PDF engine asset is missing (font: LiberationSerif-Bold.ttf).");
  EXPECT_EQ(f.doc.next_number, before);
  EXPECT_TRUE(f.doc.objects.at(n).object.as_dict().contains("AP"));
}

TEST(WidgetText, OversizedCombAndListAreRefusedBeforeBuilding) {
  {
    Form f;
    const uint32_t n = f.field(
        {{"FT", N("Tx")}, {"Ff", I(0x1000000)}, {"MaxLen", D(1e15)}, {"MK", Dict({{"BC", A({I(0)})}})}});
    const auto start = std::chrono::steady_clock::now();
    auto out = f.draw(n, 100, 20, "ab");
    ASSERT_FALSE(out);
    // The time limit tells an early refusal from one that comes after building up to the limit.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    EXPECT_EQ(out.error().code, ErrorCode::LIMIT_EXCEEDED);
    EXPECT_EQ(out.error().message, kAppearanceLimitMessage);
    // The job name in the details is the one the fixture put into ctx.errors.
    EXPECT_EQ(json::write_compact(json::Value(out.error().details)),
              "{\"job\":\"fillForm\",\"reason\":\"" + std::string(kAppearanceLimitMessage) +
                  "\",\"limit\":\"maxOutputBytes\",\"passwordProvided\":false}");
  }
  {
    Form f;
    f.ctx.max_output_bytes = 1000;
    Array opt;
    for (int i = 0; i < 200; ++i) opt.push_back(S("option"));
    const uint32_t n = f.field({{"FT", N("Ch")}, {"Opt", A(opt)}});
    // The box has room for all 200 options, and their glyph strings alone take 200 × 24 = 4800 hex
    // digits against a limit of 1000 bytes.
    auto out = f.draw(n, 100, 1e6, "");
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().code, ErrorCode::LIMIT_EXCEEDED);
    // The same list in a box of five rows fits.
    const uint32_t small = f.field({{"FT", N("Ch")}, {"Opt", A(opt)}});
    // The limit applies to the rows drawn, not to the length of Opt: six rows stay well below it.
    EXPECT_TRUE(f.draw(small, 100, 60, ""));
  }
  {
    // A comb that fits the limit is drawn with every divider.
    Form f;
    f.ctx.max_output_bytes = 100'000;
    const uint32_t n = f.field({{"FT", N("Tx")}, {"Ff", I(0x1000000)}, {"MaxLen", I(1000)}, {"MK", Dict({{"BC", A({I(0)})}})}});
    ASSERT_TRUE(f.draw(n, 1000, 20, "ab"));
    const std::string c = f.content(n);
    // A thousand cells in a width of 1000 are 1 wide each, so the last of the 999 dividers stands
    // at x = 999.
    EXPECT_NE(c.find("999 0 m 999 20 l S Q"), std::string::npos);
  }
}

TEST(WidgetText, LongValuesStayLinear) {
  // A quadratic wrap or fold takes minutes on these; linear work takes well under a second.
  Form f;
  std::string words;
  for (int i = 0; i < 200'000; ++i) words += "ab ";
  const uint32_t multi = f.field({{"FT", N("Tx")}, {"Ff", I(0x1000)}});
  // The width of 30 less 2 on each side leaves 26. A third "ab" would not fit on the line.
  ASSERT_TRUE(f.draw(multi, 30, 1e6, words));
  const std::string c = f.content(multi);
  // 26 wide at size 10: 2.6 em, "ab ab" (2.5 em) on every line.
  EXPECT_NE(c.find(hex("ab ab") + " Tj"), std::string::npos);
  const uint32_t word = f.field({{"FT", N("Tx")}, {"Ff", I(0x1000)}});
  // A single word without spaces takes the other path of the wrap, the one that breaks inside a
  // word.
  ASSERT_TRUE(f.draw(word, 30, 1e6, std::string(600'000, 'a')));
  const uint32_t single = f.field({{"FT", N("Tx")}});
  // A line break folds together with the spaces around it, so long runs on both sides would punish
  // a search that starts again at every space.
  ASSERT_TRUE(f.draw(single, 100, 20, std::string(300'000, ' ') + "\n" + std::string(300'000, ' ')));
}

// The font comes from a name, a size and Tf; if there is none, Helv at size 0 applies. The colour
// is the run of numbers before g, rg or k, and "0 g" if none is found.
TEST(DefaultAppearance, Parse) {
  struct Case {
    std::string da;
    std::string font;
    double size;
    std::string colour;
  };
  // Sizes that are negative or not numbers become 0. At most the last four operands of a colour
  // are kept, and their count is not matched to the operator. Operands are copied as written, so
  // "--1" stays, but an exponent is not taken as a number. White space is required between size
  // and Tf, while what follows Tf is not looked at. Names keep their #20 undecoded.
  const std::vector<Case> cases = {
      {"/Helv 12 Tf 0 g", "Helv", 12, "0 g"},
      {"0.2 0.4 0.6 rg /Cour 9 Tf", "Cour", 9, "0.2 0.4 0.6 rg"},
      {"/Helv -3 Tf", "Helv", 0, "0 g"},
      {"/Helv 1.2.3 Tf", "Helv", 0, "0 g"},
      {"/Helv . Tf", "Helv", 0, "0 g"},
      {"/Helv 0 Tf", "Helv", 0, "0 g"},
      {"", "Helv", 0, "0 g"},
      {"1 2 3 4 5 rg /F1 8 Tf", "F1", 8, "2 3 4 5 rg"},
      {"/F1 8 Tf -0.5 g", "F1", 8, "-0.5 g"},
      {"/F1 8 Tf g 1 0 0 rg", "F1", 8, "1 0 0 rg"},
      {"/F1 8 Tf g", "F1", 8, "0 g"},
      {"/F1 8 Tf 0.5 --1 k", "F1", 8, "0.5 --1 k"},
      {"/F1 8 Tf 1e5 g", "F1", 8, "0 g"},
      // The first slash that qualifies; later slashes of its token belong to the name.
      {"/a /b/c 9 Tf", "b/c", 9, "0 g"},
      {"x/ /F#20 7 Tf", "F#20", 7, "0 g"},
      {"/F1 7Tf /F2 6 Tf", "F2", 6, "0 g"},
      {"/F1\t\r\n7\f\fTfx", "F1", 7, "0 g"},
      {"/F1 7 T", "Helv", 0, "0 g"},
      {"/F1 7", "Helv", 0, "0 g"},
      {"/ 7 Tf", "Helv", 0, "0 g"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.da);
    const auto da = parse_default_appearance(c.da);
    EXPECT_EQ(da.font_name, c.font);
    EXPECT_EQ(da.size, c.size);
    EXPECT_EQ(da.colour, c.colour);
  }
}

TEST(DefaultAppearance, LinearOnAMegabyte) {
  // Every "/" starts a name that runs to the end: a scan that retries each one is quadratic.
  std::string da(1'000'000, '/');
  da += " 5 Tf";
  EXPECT_EQ(parse_default_appearance(da).size, 5);
  std::string spaced;
  while (spaced.size() < 1'000'000) spaced += "/a 1 ";
  // About 200,000 names with a number but no Tf come before the one that counts.
  spaced += "/b 2 Tf 1 g";
  const auto parsed = parse_default_appearance(spaced);
  EXPECT_EQ(parsed.font_name, "b");
  // The colour is read as if the font operation were not there, so the 1 of the last "/a 1" and
  // the 1 after Tf become neighbours and both count as operands.
  EXPECT_EQ(parsed.colour, "1 1 g");
}

TEST(CoordinateText, RoundsLikeToFixedThree) {
  // Three decimals at most, without trailing zeros, exponent or a minus sign on zero. Exact ties
  // go away from zero: 0.0625 gives 0.063 and -0.0625 gives -0.063. The stored binary value
  // decides the rest: 1.0005 lies just below the tie and gives 1, 2.0005 just above and gives
  // 2.001.
  const std::vector<std::pair<double, std::string>> cases = {
      {12, "12"},           {10.25, "10.25"},     {0.0625, "0.063"},   {-0.0625, "-0.063"},
      {0.3125, "0.313"},    {1.0005, "1"},        {2.0005, "2.001"},   {0.1 + 0.2, "0.3"},
      {1234.5678, "1234.568"}, {-0.0004, "0"},    {0, "0"},            {6.64, "6.64"},
      {1e20, "100000000000000000000"}, {-999.9996, "-1000"},
  };
  for (const auto& [value, text] : cases) {
    std::string out;
    coordinate_text(out, value);
    EXPECT_EQ(out, text) << value;
  }
}

// The number of elements selects the operator: one for grey, three for RGB, four for CMYK. The
// last argument chooses the upper-case stroking form.
TEST(ColourArrayOperator, Lengths) {
  Document doc = new_document();
  const uint32_t ref = add_object(doc, A({I(1), D(0.5), S("x")})).number;
  EXPECT_EQ(colour_array_operator(doc, A({D(0.25)}), false), "0.25 g");
  // The array may be given by reference, and an element that is not a number counts as 0.
  EXPECT_EQ(colour_array_operator(doc, PdfObject::reference(ref), true), "1 0.5 0 RG");
  EXPECT_EQ(colour_array_operator(doc, A({I(0), I(0), I(0), I(1)}), false), "0 0 0 1 k");
  // Other lengths and values that are not arrays give no operator, so the caller draws nothing for
  // them.
  for (const PdfObject& v : {A({}), A({I(1), I(2)}), A({I(1), I(2), I(3), I(4), I(5)}), I(1)}) {
    EXPECT_EQ(colour_array_operator(doc, v, false), std::nullopt);
  }
}

TEST(HexGlyphString, LowerCaseFourDigits) {
  const std::vector<uint16_t> ids = {0, 0xAB, 0xFFFF};
  EXPECT_EQ(hex_glyph_string(ids), "<000000abffff>");
  EXPECT_EQ(hex_glyph_string({}), "<>");
  // Characters without a glyph are left out here: 'b' has no entry, so the result has two ids for
  // three characters.
  EXPECT_EQ(text_glyph_ids(U"abc", CharGlyphMap{{'a', 1}, {'c', 3}}), (std::vector<uint16_t>{1, 3}));
}

}  // namespace
}  // namespace tesk::pdf
