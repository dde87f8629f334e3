// Page text extraction: rows, gap spaces, duplicates, ligatures, right-to-left order, hidden
// and clipped text, optional content, ActualText and rotation, over small built pages.
#include <gtest/gtest.h>

#include "text/structured_text.hpp"
#include "text/text.hpp"
#include "text_pdf.hpp"

namespace tesk::pdf {
namespace {

using testing::TextPage;

PdfObject N(std::string_view n) { return name_object(n); }
PdfObject D(Dictionary d) { return PdfObject::dict(std::move(d)); }
PdfObject A(std::vector<PdfObject> items) { return PdfObject::array(std::move(items)); }

// The joined form is kept next to the rows because most tests compare one string, with a newline
// after each row, while the geometry and order tests need the rows themselves.
struct Extracted {
  PageText text;
  std::string joined;
};

// Builds a one-page document, reads that page and joins its rows. A read error is recorded as a
// test failure and gives an empty result, so a caller that indexes rows must first assert their
// number. A non-null `keep` receives the document by move after the reading is done.
Extracted extract(TextPage page, Dictionary catalog_extra = {}, Document* keep = nullptr,
                  TextDetail detail = TextDetail::Full) {
  Document doc = testing::text_document({std::move(page)}, std::move(catalog_extra));
  auto text = structured_page_text(doc, *testing::text_pages(doc)[0], nullptr, detail);
  EXPECT_TRUE(text.has_value()) << (text ? "" : text.error());
  // EXPECT_TRUE does not leave the function, and the ASSERT macros cannot be used where a value is
  // returned, so this return keeps the lines below from dereferencing a missing value.
  if (!text) return {};
  // The rows are joined before the return statement moves the text out.
  std::string joined = join_text_rows(text->rows);
  if (keep) *keep = std::move(doc);
  return {std::move(*text), std::move(joined)};
}

// The body supplies the positioning and showing operators. F1 is fixed here, so content for a font
// the test builds itself writes out its own BT and Tf.
std::string bt(std::string body, int size = 10) { return "BT /F1 " + std::to_string(size) + " Tf " + body + " ET"; }

// A font whose codes 65.. carry the given glyph names.
Dictionary font_with_names(std::vector<std::string_view> names) {
  // A number in Differences sets the code for the name after it, and later names take the
  // following codes. With names fi and uniFFFD, the string (AB) shows fi for A (65) and uniFFFD
  // for B (66).
  std::vector<PdfObject> diffs{PdfObject::integer(65)};
  for (auto n : names) diffs.push_back(N(n));
  Dictionary font{{"Type", N("Font")},
                  {"Subtype", N("Type1")},
                  {"BaseFont", N("Helvetica")},
                  {"Encoding", D(Dictionary{{"Differences", A(std::move(diffs))}})}};
  // The result is a page resource dictionary, not the font, so it can go straight into a TextPage;
  // the content must select the font as F2.
  return Dictionary{{"Font", D(Dictionary{{"F2", D(std::move(font))}})}};
}

// A page with nothing to read is a success with no_text set, not an error.
TEST(PageText, PageWithoutContents) {
  Extracted e = extract(TextPage());
  EXPECT_TRUE(e.text.rows.empty());
  EXPECT_TRUE(e.text.no_text);
  EXPECT_FALSE(e.text.unmapped_characters);
  EXPECT_FALSE(e.text.hidden_or_clipped_text);
  EXPECT_EQ(e.joined, "");
}

// Each case runs through the full extraction and compares the joined text, in which a gap can show
// as nothing, as a space or as a new row.
TEST(PageText, RowsGapsAndDuplicates) {
  struct Case {
    const char* name;
    std::string content;
    const char* expected;
  };
  // A TJ number n moves the pen by -n/1000 of the font size. At size 10, -100 opens 1 unit, under
  // the 1.55 needed for a space; -200 opens 2 units and gives one; -900 opens 9 units, past the
  // row limit of 8. Where the string already ends in a space, the 2-unit gap adds no second one.
  // In the backwards case the pen stands at 206.67 after A and B starts at 180.
  const Case cases[] = {
      {"plain", bt("100 700 Td (AB) Tj"), "AB\n"},
      // 2 units at size 10: above 0.155 of the size, so a space item is inserted.
      {"gap space", bt("100 700 Td [(A) -200 (B)] TJ"), "A B\n"},
      {"narrow gap", bt("100 700 Td [(A) -100 (B)] TJ"), "AB\n"},
      {"explicit space", bt("100 700 Td [(A ) -200 (B)] TJ"), "A B\n"},
      // 9 units: beyond 0.8 of the size, a new row.
      {"far gap", bt("100 700 Td [(A) -900 (B)] TJ"), "A\nB\n"},
      {"line below", bt("100 700 Td (A) Tj 0 -12 Td (B) Tj"), "A\nB\n"},
      // The same glyph again at (almost) the same origin: fake bold, kept once.
      {"fake bold", bt("100 700 Td (A) Tj") + bt("100.2 700 Td (A) Tj"), "A\n"},
      {"bold word", bt("100 700 Td (AB) Tj") + bt("100.3 700 Td (AB) Tj"), "AB\n"},
      // Drawn backwards: each glyph is more than 0.8 sizes before the pen.
      {"backwards", bt("200 700 Td (A) Tj -20 0 Td (B) Tj"), "A\nB\n"},
  };
  for (const Case& c : cases) {
    Extracted e = extract(TextPage{c.content});
    EXPECT_EQ(e.joined, c.expected) << c.name;
  }
}

// Without geometry the rows, items, directions and flags are those of the full reading:
// duplicates, gaps and rows are decided the same way.
TEST(PageText, TextOnlyReadsTheSameText) {
  // The inputs vary the gaps, rows, direction, ligatures and visibility. On the last page A starts
  // at x -100, left of the page, the relative move then puts B at x 0, and C is drawn in invisible
  // mode 3, so the hidden flag is compared when it is set too.
  const TextPage pages[] = {
      TextPage(bt("100 700 Td [(A) -200 (B)] TJ")),
      TextPage(bt("100 700 Td [(A) -900 (B)] TJ 0 -12 Td (C) Tj")),
      TextPage(bt("100 700 Td (AB) Tj") + bt("100.3 700 Td (AB) Tj") + bt("100.2 700 Td (BA) Tj")),
      TextPage(bt("100 700 Td (AAAA) Tj 100.1 700 Td (A) Tj -0.1 0 Td (A) Tj")),
      TextPage(bt("200 700 Td (A) Tj -20 0 Td (B) Tj")),
      TextPage("BT /F2 10 Tf 100 700 Td (ABCDEFG) Tj ET",
               font_with_names({"alef", "bet", "gimel", "space", "one", "two", "three"})),
      TextPage("BT /F2 10 Tf 100 700 Td (AB) Tj ET", font_with_names({"fi", "uniFFFD"})),
      TextPage(bt("-100 700 Td (A) Tj 100 0 Td (B) Tj 3 Tr (C) Tj")),
  };
  // The page is passed by value, so both readings start from equal copies and differ in the detail
  // level alone.
  for (size_t i = 0; i < std::size(pages); ++i) {
    Extracted full = extract(pages[i]);
    Extracted text_only = extract(pages[i], {}, nullptr, TextDetail::TextOnly);
    EXPECT_EQ(text_only.joined, full.joined) << i;
    EXPECT_EQ(text_only.text.no_text, full.text.no_text) << i;
    EXPECT_EQ(text_only.text.unmapped_characters, full.text.unmapped_characters) << i;
    EXPECT_EQ(text_only.text.hidden_or_clipped_text, full.text.hidden_or_clipped_text) << i;
    // This has to be an ASSERT: the loop below indexes both row lists by the count of the full
    // reading.
    ASSERT_EQ(text_only.text.rows.size(), full.text.rows.size()) << i;
    for (size_t r = 0; r < full.text.rows.size(); ++r) {
      EXPECT_EQ(text_only.text.rows[r].items, full.text.rows[r].items) << i;
      EXPECT_EQ(text_only.text.rows[r].item_rtl, full.text.rows[r].item_rtl) << i;
      // Text-only rows carry no quads and no bounds, so code that needs rectangles must ask for
      // the full detail.
      EXPECT_TRUE(text_only.text.rows[r].geometry.empty()) << i;
      EXPECT_FALSE(text_only.text.rows[r].has_bounds) << i;
    }
  }
}

// The numbers follow from the page and the font: the baseline is at 792 - 700 = 92, and
// Helvetica's A is 667 thousandths wide, which is 6.67 units at size 10.
TEST(PageText, ItemGeometry) {
  Extracted e = extract(TextPage{bt("100 700 Td (A) Tj", 10)});
  ASSERT_EQ(e.text.rows.size(), 1u);
  const TextRow& row = e.text.rows[0];
  // Page space: y grows down from the top of the 792-unit page.
  const auto q = item_quad(row.geometry, 0);
  // The first two geometry values are the glyph's origin on the baseline, not a corner of its box.
  EXPECT_DOUBLE_EQ(row.geometry[0], 100);
  EXPECT_DOUBLE_EQ(row.geometry[1], 92);
  EXPECT_DOUBLE_EQ(q[2] - q[0], 6.67);  // ascent-end minus ascent-start: the advance
  EXPECT_LT(q[1], 92);                  // the ascent corner lies above the baseline
  EXPECT_GT(q[5], 92);                  // the descent corner below
  EXPECT_TRUE(row.has_bounds);
  EXPECT_DOUBLE_EQ(row.bounds[0], 100);
  // The pen ends at the origin plus the advance, 100 + 6.67; this is the point from which the gap
  // to a following glyph is measured.
  EXPECT_DOUBLE_EQ(row.pen[0], 106.67);
}

TEST(PageText, LigaturesSplitIntoItemsSharingAQuad) {
  TextPage page{"BT /F2 10 Tf 100 700 Td (A) Tj ET", font_with_names({"fi"})};
  Extracted e = extract(page);
  ASSERT_EQ(e.text.rows.size(), 1u);
  const TextRow& row = e.text.rows[0];
  ASSERT_EQ(row.items, (std::vector<std::string>{"f", "i"}));
  // The glyph's quad is repeated for both letters, not divided between them, so a rectangle taken
  // from f alone covers i as well.
  EXPECT_EQ(item_quad(row.geometry, 0), item_quad(row.geometry, 1));
}

TEST(PageText, GlyphNamesOfTheFormANumberAreCharacterCodes) {
  // TeX's bitmap fonts name every glyph "a" and its code; only the Dingbats font reads such
  // names from its own list.
  std::vector<PdfObject> diffs;
  // One width goes with each code from FirstChar to LastChar, so this list must grow in step with
  // the names.
  std::vector<PdfObject> widths;
  for (int code = 73; code <= 121; ++code) {
    diffs.push_back(PdfObject::integer(code));
    diffs.push_back(N("a" + std::to_string(code)));
    widths.push_back(PdfObject::integer(500));
  }
  // The glyph procedures are left empty: the text comes from the encoding's names, and the glyph
  // drawings are not needed to read it. A width of 500 under the 0.001 matrix advances 5 units at
  // size 10, so the letters join without spaces.
  Dictionary type3{{"Type", N("Font")},
                   {"Subtype", N("Type3")},
                   {"FontMatrix", A({PdfObject::real(0.001), PdfObject::integer(0), PdfObject::integer(0),
                                     PdfObject::real(0.001), PdfObject::integer(0), PdfObject::integer(0)})},
                   {"FontBBox", A({PdfObject::integer(0), PdfObject::integer(0), PdfObject::integer(1000),
                                   PdfObject::integer(1000)})},
                   {"CharProcs", D(Dictionary{})},
                   {"FirstChar", PdfObject::integer(73)},
                   {"LastChar", PdfObject::integer(121)},
                   {"Widths", A(std::move(widths))},
                   {"Encoding", D(Dictionary{{"Differences", A(std::move(diffs))}})}};
  TextPage t3{"BT /F3 10 Tf 100 700 Td (Ideology) Tj ET", Dictionary{{"Font", D(Dictionary{{"F3", D(std::move(type3))}})}}};
  EXPECT_EQ(extract(t3).joined, "Ideology\n");

  // The number is read as decimal: a65 is the letter A, and a20 is the control character 0x14,
  // which stays in the text.
  TextPage helvetica{"BT /F2 10 Tf 100 700 Td (AB) Tj ET", font_with_names({"a65", "a20"})};
  EXPECT_EQ(extract(helvetica).joined, "A\x14\n");

  // The same name a20 means something else here: in the Dingbats list it is the check mark U+2714,
  // whose UTF-8 bytes are expected below. The choice depends on the font, not on the name.
  Dictionary dingbats{{"Type", N("Font")}, {"Subtype", N("Type1")}, {"BaseFont", N("ZapfDingbats")},
                      {"Encoding", D(Dictionary{{"Differences", A({PdfObject::integer(65), N("a20")})}})}};
  TextPage zapf{"BT /F2 10 Tf 100 700 Td (A) Tj ET", Dictionary{{"Font", D(Dictionary{{"F2", D(std::move(dingbats))}})}}};
  EXPECT_EQ(extract(zapf).joined, "\xE2\x9C\x94\n");
}

// ToUnicode maps code 0x41 to U+FFFF, which is no character. B has no entry there and still reads
// as B through the font's encoding.
TEST(PageText, NoncharactersCountAsUnmapped) {
  Dictionary font{{"Type", N("Font")},
                  {"Subtype", N("Type1")},
                  {"BaseFont", N("Helvetica")},
                  {"ToUnicode", PdfObject::stream(Dictionary{}, StreamData::owned(Bytes(
                                    std::string_view("1 beginbfchar <41> <FFFF> endbfchar").begin(),
                                    std::string_view("1 beginbfchar <41> <FFFF> endbfchar").end())))}};
  TextPage page{"BT /F2 10 Tf 100 700 Td (AB) Tj ET", Dictionary{{"Font", D(Dictionary{{"F2", D(std::move(font))}})}}};
  Extracted e = extract(page);
  // The noncharacter comes out as U+FFFD. The literal is split because B is a hex digit and would
  // otherwise be taken into the \xBD escape.
  EXPECT_EQ(e.joined, "\xEF\xBF\xBD" "B\n");
  EXPECT_TRUE(e.text.unmapped_characters);
}

// One span of `chars` characters of ActualText over one glyph, `spans` times on a row each.
std::string actual_text_spans(size_t chars, size_t spans) {
  std::string content;
  const std::string text(chars, 'x');
  for (size_t i = 0; i < spans; ++i) {
    // The remainder keeps the baselines between 700 and 110, so even thousands of spans stay on
    // the page; span 60 starts again at 700.
    content += "/Span << /ActualText (" + text + ") >> BDC " + bt("100 " + std::to_string(700 - 10 * (i % 60)) + " Td (A) Tj") +
               " EMC\n";
  }
  return content;
}

// Both bounds reject the page with an error instead of cutting the text short. The first is tested
// at its exact value and one character above it.
TEST(PageText, TextPerGlyphAndPerPageIsBounded) {
  const Document doc = testing::text_document({TextPage{actual_text_spans(kMaxGlyphTextCharacters, 1)}});
  auto at_limit = structured_page_text(doc, *testing::text_pages(doc)[0]);
  ASSERT_TRUE(at_limit.has_value()) << at_limit.error();
  // One glyph is enough to yield this many items, since its ActualText is split into one item per
  // character.
  EXPECT_EQ(at_limit->rows.at(0).items.size(), kMaxGlyphTextCharacters);

  struct Case {
    const char* name;
    std::string content;
  };
  // With G for the glyph limit and P for the page limit, the second case holds G / 2 characters in
  // each of 2P / G + 1 spans. For an even G that is more than P, even where the division rounds
  // down, while each span stays at half its own limit.
  const Case over[] = {
      {"one ActualText span", actual_text_spans(kMaxGlyphTextCharacters + 1, 1)},
      // Each span is within its bound; together they pass the page's.
      {"many spans", actual_text_spans(kMaxGlyphTextCharacters / 2, 2 * kMaxPageTextItems / kMaxGlyphTextCharacters + 1)},
  };
  for (const Case& c : over) {
    const Document big = testing::text_document({TextPage{c.content}});
    auto text = structured_page_text(big, *testing::text_pages(big)[0]);
    ASSERT_FALSE(text.has_value()) << c.name;
    EXPECT_EQ(text.error(), "This page has too much text to process safely.") << c.name;
  }
}

TEST(PageText, RightToLeftRowsReadFromTheRight) {
  // alef bet gimel, a space and 1 2 3, in logical order.
  TextPage page{"BT /F2 10 Tf 100 700 Td (ABCDEFG) Tj ET",
                font_with_names({"alef", "bet", "gimel", "space", "one", "two", "three"})};
  Extracted e = extract(page);
  ASSERT_EQ(e.text.rows.size(), 1u);
  EXPECT_TRUE(e.text.rows[0].has_rtl);
  // The joined text runs from left to right as a right-to-left row is seen: the digits first, then
  // the space, then gimel, bet, alef.
  EXPECT_EQ(e.joined, "123 \xD7\x92\xD7\x91\xD7\x90\n");
  // The indexes point into the items, which stay in content order. The digits 4, 5, 6 keep their
  // order among themselves, as numbers read left to right even in such a row, while the letters
  // are reversed to 2, 1, 0.
  EXPECT_EQ(row_visual_order(e.text.rows[0]), (std::vector<size_t>{4, 5, 6, 3, 2, 1, 0}));
}

// The flag covers two outcomes: text in an invisible render mode is kept and reported, and text
// outside the page or the clip is dropped and reported. The expected text and the flag are
// therefore checked separately.
TEST(PageText, HiddenClippedAndInvisibleText) {
  struct Case {
    const char* name;
    std::string content;
    const char* expected;
    bool hidden;
  };
  // The page is 612 units wide, so x 700 lies beyond its right edge. The small clip spans 100 to
  // 150 on both axes and the glyph at 300, 300 misses it; the page-sized clip changes nothing.
  const Case cases[] = {
      {"visible", bt("100 700 Td (A) Tj"), "A\n", false},
      // Invisible (scanned pages' text layers) stays in the text but is reported.
      {"render mode 3", bt("3 Tr 100 700 Td (A) Tj"), "A\n", true},
      {"render mode 7", bt("7 Tr 100 700 Td (A) Tj"), "A\n", true},
      {"outside the page", bt("700 700 Td (A) Tj"), "", true},
      {"clipped", "100 100 50 50 re W n " + bt("300 300 Td (A) Tj"), "", true},
      {"inside the clip", "0 0 612 792 re W n " + bt("300 300 Td (A) Tj"), "A\n", false},
      // A space outside the page is dropped without being counted.
      {"space outside", bt("700 700 Td ( ) Tj"), "", false},
  };
  for (const Case& c : cases) {
    Extracted e = extract(TextPage{c.content});
    EXPECT_EQ(e.joined, c.expected) << c.name;
    EXPECT_EQ(e.text.hidden_or_clipped_text, c.hidden) << c.name;
  }
}

TEST(PageText, ActualText) {
  // Inline properties: the first glyph carries the whole text, the others are dropped.
  Extracted inline_text = extract(TextPage{"/Span << /ActualText (X) >> BDC " + bt("100 700 Td (ABC) Tj") + " EMC"});
  ASSERT_EQ(inline_text.text.rows.size(), 1u);
  EXPECT_EQ(inline_text.text.rows[0].items, (std::vector<std::string>{"X"}));
  // The replacement text sits at the origin of the first glyph, A, whose place it takes.
  EXPECT_DOUBLE_EQ(inline_text.text.rows[0].geometry[0], 100);
  // UTF-16 and PDFDocEncoding bytes decode as text strings (0x84 is an em dash there).
  Extracted utf16 = extract(TextPage{"/Span << /ActualText <FEFF00E9> >> BDC " + bt("100 700 Td (A) Tj") + " EMC"});
  // FEFF marks the string as big-endian UTF-16, and the unit 00E9 after it is é, which is C3 A9 in
  // UTF-8.
  EXPECT_EQ(utf16.joined, "\xC3\xA9\n");
  Extracted docenc = extract(TextPage{"/Span << /ActualText <84> >> BDC " + bt("100 700 Td (A) Tj") + " EMC"});
  EXPECT_EQ(docenc.joined, "\xE2\x80\x94\n");
  // An empty ActualText drops the sequence.
  Extracted empty = extract(TextPage{"/Span << /ActualText () >> BDC " + bt("100 700 Td (AB) Tj") + " EMC"});
  // An empty entry is not the same as a missing one: it still replaces the glyphs, here with
  // nothing.
  EXPECT_EQ(empty.joined, "");
  // Named properties.
  TextPage named{"/Span /P1 BDC " + bt("100 700 Td (AB) Tj") + " EMC",
                 Dictionary{{"Properties", D(Dictionary{{"P1", D(Dictionary{{"ActualText", PdfObject::string("Q")}})}})}}};
  // The name P1 is looked up under Properties in the page's resources, and its dictionary then
  // acts like an inline one.
  EXPECT_EQ(extract(named).joined, "Q\n");
}

// A composite font whose codes all map to CID 0 without text: unmapped glyphs.
Dictionary unmapped_font() {
  // The code space makes each byte one code, so <4142> shows two glyphs. The map assigns no CIDs,
  // and the font below has no ToUnicode, so nothing gives these codes a text.
  const std::string cmap =
      "/CIDInit /ProcSet findresource begin 12 dict begin begincmap 1 begincodespacerange <00> <FF> "
      "endcodespacerange endcmap CMapName currentdict /CMap defineresource pop end end";
  Dictionary descendant{{"Type", N("Font")}, {"Subtype", N("CIDFontType0")}, {"BaseFont", N("X")}};
  Dictionary font{{"Type", N("Font")},
                  {"Subtype", N("Type0")},
                  {"BaseFont", N("X")},
                  {"Encoding", PdfObject::stream(Dictionary{}, StreamData::owned(Bytes(cmap.begin(), cmap.end())))},
                  {"DescendantFonts", A({D(std::move(descendant))})}};
  return Dictionary{{"Font", D(Dictionary{{"F3", D(std::move(font))}})}};
}

// Glyphs without text add nothing to the rows on their own, but they must still reach the
// ActualText step: if they were dropped earlier, the replacement would have no glyph to attach to.
// Two glyphs are shown and Q appears once.
TEST(PageText, ActualTextOverUnmappedGlyphs) {
  TextPage plain{"BT /F3 10 Tf 100 700 Td <4142> Tj ET", unmapped_font()};
  EXPECT_EQ(extract(plain).joined, "");
  TextPage marked{"/Span << /ActualText (Q) >> BDC BT /F3 10 Tf 100 700 Td <4142> Tj ET EMC",
                  unmapped_font()};
  EXPECT_EQ(extract(marked).joined, "Q\n");
}

TEST(PageText, OptionalContent) {
  // The group is object 90; the catalog's OCProperties switch it. Fm1 is a form marked with it.
  const std::string form_content = bt("100 650 Td (C) Tj");
  // Builds and reads a page whose group is listed under `state` in the default configuration. An
  // empty state lists it nowhere, and with `configured` false the catalog gets no OCProperties at
  // all, so the state is not used.
  auto run = [&](std::string_view state, std::string content, bool configured) {
    Dictionary form{{"Type", N("XObject")},
                    {"Subtype", N("Form")},
                    {"BBox", A({PdfObject::integer(0), PdfObject::integer(0), PdfObject::integer(612),
                                PdfObject::integer(792)})},
                    {"OC", PdfObject::reference(90)}};
    // Both routes to the group are in the resources on each run, the property oc1 for marked
    // content and the form Fm1 with its OC entry; the content decides which one is taken.
    TextPage page{std::move(content),
                  Dictionary{{"Properties", D(Dictionary{{"oc1", PdfObject::reference(90)}})},
                             {"XObject", D(Dictionary{{"Fm1", PdfObject::stream(std::move(form), StreamData::owned(Bytes(
                                                                  form_content.begin(), form_content.end())))}})}}};
    Document doc = testing::text_document({page});
    // The page and the form refer to the group by number, so object 90 must be in place before the
    // page is read.
    doc.objects[90].object = D(Dictionary{{"Type", N("OCG")}, {"Name", PdfObject::string("G")}});
    if (configured) {
      Dictionary d;
      if (!state.empty()) d.set(std::string(state), A({PdfObject::reference(90)}));
      Dictionary props{{"OCGs", A({PdfObject::reference(90)})}, {"D", D(std::move(d))}};
      // The catalog is found through the trailer's Root reference and changed in place, after the
      // document is built and before it is read.
      set_object_entry(doc, doc.trailer.find("Root")->as_reference().number, "OCProperties", D(std::move(props)));
    }
    auto text = structured_page_text(doc, *testing::text_pages(doc)[0]);
    EXPECT_TRUE(text.has_value());
    return std::make_pair(join_text_rows(text->rows), text->hidden_or_clipped_text);
  };
  const std::string marked = "/OC /oc1 BDC " + bt("100 700 Td (A) Tj") + " EMC " + bt("100 600 Td (B) Tj");
  // Text in a group that is off is left out and counts as hidden. B follows the EMC, so it is
  // outside the group and stays.
  EXPECT_EQ(run("OFF", marked, true), std::make_pair(std::string("B\n"), true));
  EXPECT_EQ(run("ON", marked, true), std::make_pair(std::string("A\nB\n"), false));
  // Without a configuration the group counts as visible.
  EXPECT_EQ(run("", marked, false), std::make_pair(std::string("A\nB\n"), false));
  const std::string with_form = "/Fm1 Do " + bt("100 600 Td (B) Tj");
  // The form carries the group in its own dictionary, so a plain Do with no marked content around
  // it must be skipped as well.
  EXPECT_EQ(run("OFF", with_form, true).first, "B\n");
  EXPECT_EQ(run("ON", with_form, true).first, "C\nB\n");
}

TEST(PageText, RotationPutsTheBottomLeftAtTheTopLeft) {
  Extracted upright = extract(TextPage{bt("72 72 Td (A) Tj")});
  TextPage rotated{bt("72 72 Td (A) Tj")};
  rotated.rotate = 90;
  Extracted turned = extract(rotated);
  ASSERT_EQ(upright.text.rows.size(), 1u);
  ASSERT_EQ(turned.text.rows.size(), 1u);
  // Upright, y is measured from the top: 792 - 72 = 720.
  EXPECT_DOUBLE_EQ(upright.text.rows[0].geometry[1], 720);
  // Turned by 90 degrees, the distance from the old bottom edge becomes x and the distance from
  // the left edge becomes y. Both are 72 here, so the origin alone would not show that the axes
  // changed places; the direction checked below does.
  EXPECT_DOUBLE_EQ(turned.text.rows[0].geometry[0], 72);
  EXPECT_DOUBLE_EQ(turned.text.rows[0].geometry[1], 72);
  // The baseline runs down the page.
  EXPECT_DOUBLE_EQ(turned.text.rows[0].direction[0], 0);
  EXPECT_DOUBLE_EQ(turned.text.rows[0].direction[1], 1);
}

// The inline image has no end marker. A was shown before it, but the call returns an error and no
// partial text.
TEST(PageText, ContentErrorsEndTheCall) {
  Document doc = testing::text_document({TextPage{"BT /F1 10 Tf 100 700 Td (A) Tj ET BI /W 1 /H 1 ID xx"}});
  auto text = structured_page_text(doc, *testing::text_pages(doc)[0]);
  ASSERT_FALSE(text.has_value());
  // The plain-text form has no error channel: the same failure comes back as an empty string.
  EXPECT_EQ(page_plain_text(doc, *testing::text_pages(doc)[0]), "");
}

TEST(PageText, PlainTextIsTrimmed) {
  Document doc = testing::text_document({TextPage{bt("100 700 Td ( A ) Tj 0 -20 Td (B) Tj")}});
  // Trimming applies to the whole text, not to each row: the leading space and the last newline
  // go, and the space after A stays because a row follows it.
  EXPECT_EQ(page_plain_text(doc, *testing::text_pages(doc)[0]), "A \nB");
}

TEST(PageText, RepairSourceReadsTheContentItIsGiven) {
  Document doc = testing::text_document({TextPage("BT /F1 12 Tf 72 700 Td (Page one) Tj ET"),
                                         TextPage("BT /F1 12 Tf 72 700 Td (Page two) Tj ET")});
  // These are the object numbers of the pages in page order. The source takes both a page index
  // and such a number, and the two must belong together for the given content to be used.
  auto numbers = collect_pages_strict(doc);
  ASSERT_TRUE(numbers);
  ASSERT_EQ(numbers->size(), 2u);
  auto source = repair_page_source(doc);
  // The content the check decoded is what it reads, not the page's own stream decoded again.
  const Bytes content = source->content_bytes((*numbers)[1]);
  EXPECT_EQ(std::string(content.begin(), content.end()), "BT /F1 12 Tf 72 700 Td (Page two) Tj ET");
  const std::string given = "BT /F1 12 Tf 72 700 Td (Given) Tj ET";
  // Index 1 and the second number name the same page, so the given bytes are read in place of the
  // page's stream. They use F1, which still comes from that page's resources.
  EXPECT_EQ(source->page_text(1, (*numbers)[1], Bytes(given.begin(), given.end())), "Given\n");
  // Content decoded for another object is not taken for this page: the page decodes its own.
  EXPECT_EQ(source->page_text(1, (*numbers)[0], Bytes(given.begin(), given.end())), "Page two\n");
  // The same text as a page read on its own, past the end nothing.
  EXPECT_EQ(source->page_text(0, (*numbers)[0], source->content_bytes((*numbers)[0])), extract_page_text(doc, 0));
  // Index 2 is past the two pages and gives an empty string, not an error.
  EXPECT_EQ(source->page_text(2, 0, {}), "");
}

}  // namespace
}  // namespace tesk::pdf
