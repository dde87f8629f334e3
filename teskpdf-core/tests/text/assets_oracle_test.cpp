// A LiberationSans subset made by subset_and_embed_truetype, written into a one-page PDF:
// fontTools sees the same outlines (components included) and advances for every used glyph,
// qpdf checks the file, mutool renders it without warnings and pdftotext reads the text back.
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "core/model_text.hpp"
#include "core/writer.hpp"
#include "test_support.hpp"
#include "text/assets.hpp"
#include "text/fonts.hpp"

namespace tesk::pdf {
namespace {

namespace fs = std::filesystem;
using tesk::testing::run_command;
using tesk::testing::tool_available;

constexpr const char* kFont = "/usr/share/fonts/truetype/liberation2/LiberationSans-Regular.ttf";
constexpr const char* kPython = "/usr/bin/python3";
// Accented capitals are composite glyphs in this font.
constexpr std::u32string_view kText = U"Hello, Wörld! ÅÉÎõ fi 42";

PdfObject N(std::string_view n) { return name_object(n); }
PdfObject I(int64_t v) { return PdfObject::integer(v); }

// The font entry names its PDF objects by number, so it has meaning only beside the document that
// holds them. text_utf8 is filled from the same loop as the glyph codes and is the text pdftotext
// must give back.
struct Page {
  Document doc = new_document();
  AppearanceFont font;
  std::string text_utf8;
};

// A page showing kText in a Type0 font over an identity-coded CIDFontType2.
Page make_page(const Bytes& program) {
  // Objects are added in the order their numbers are needed: font file and ToUnicode first, then
  // descriptor, CID font, Type0 font, content and page. Each later dictionary refers to a number
  // that add_object has already returned.
  Page p;
  p.font.program = program;
  const auto sfnt = read_sfnt_font(program);
  EXPECT_TRUE(sfnt && sfnt->cmap);
  p.font.metrics.advances = sfnt->advances;
  p.font.metrics.units_per_em = static_cast<uint16_t>(sfnt->units_per_em);
  std::string hex;
  for (char32_t c : kText) {
    // Glyph ids are cut to 16 bits because each one becomes a two-byte code in the content stream.
    // Repeated letters, such as the l in Hello, add nothing new to the set or the map but still
    // get their own code in hex.
    const auto g = static_cast<uint16_t>(glyph_for_code(*sfnt, c));
    p.font.used_glyphs.insert(g);
    p.font.glyph_chars[g] = c;
    char buf[8];
    // Four hex digits and the terminator take five of the eight bytes. The zero padding matters:
    // glyph 43 must become 002B, as a shorter code would shift every two-byte code after it.
    std::snprintf(buf, sizeof buf, "%04X", g);
    hex += buf;
    append_utf8(p.text_utf8, c);
  }
  Document& doc = p.doc;
  // Both streams start empty and only reserve object numbers, so that the descriptor and the Type0
  // font can refer to them now. subset_and_embed_truetype fills them later.
  p.font.font_file_object = add_object(doc, PdfObject::stream(Dictionary{}, StreamData())).number;
  p.font.to_unicode_object = add_object(doc, PdfObject::stream(Dictionary{}, StreamData())).number;
  const auto dir = read_table_directory(program);
  const auto head = dir.at("head");
  std::vector<int16_t> bbox;
  // The font box is four big-endian 16-bit numbers at bytes 36 to 43 of head. The cast to int16_t
  // restores the sign, so bytes FE 00 read as -512 and not 65024.
  for (size_t k = 0; k < 4; ++k) bbox.push_back(static_cast<int16_t>((head[36 + 2 * k] << 8) | head[37 + 2 * k]));
  const Reference descriptor = add_object(
      doc, PdfObject::dict(Dictionary{{"Type", N("FontDescriptor")},
                                      {"FontName", N("AAAAAA+LiberationSans")},
                                      {"Flags", I(32)},
                                      {"FontBBox", PdfObject::array(scaled_width_objects(bbox, 1000.0 / p.font.metrics.units_per_em))},
                                      {"ItalicAngle", I(0)},
                                      {"Ascent", I(905)},
                                      {"Descent", I(-212)},
                                      {"CapHeight", I(729)},
                                      {"StemV", I(80)},
                                      {"FontFile2", PdfObject::reference(p.font.font_file_object)}}));
  // No W entry is given here, since embedding writes it into this object. The Identity CIDToGIDMap
  // makes a CID equal to a glyph id, which works only while the subset keeps the original ids.
  p.font.cid_font_object = add_object(
      doc, PdfObject::dict(Dictionary{{"Type", N("Font")},
                                      {"Subtype", N("CIDFontType2")},
                                      {"BaseFont", N("AAAAAA+LiberationSans")},
                                      {"CIDSystemInfo", PdfObject::dict(Dictionary{{"Registry", PdfObject::string("Adobe")},
                                                                                   {"Ordering", PdfObject::string("Identity")},
                                                                                   {"Supplement", I(0)}})},
                                      {"FontDescriptor", PdfObject::reference(descriptor.number)},
                                      {"CIDToGIDMap", N("Identity")}})).number;
  // Identity-H reads each two-byte code as a CID, so together with the identity map above the hex
  // in the content is a plain list of glyph ids. ToUnicode is then what leads from those ids back
  // to characters.
  const Reference type0 = add_object(
      doc, PdfObject::dict(Dictionary{{"Type", N("Font")},
                                      {"Subtype", N("Type0")},
                                      {"BaseFont", N("AAAAAA+LiberationSans")},
                                      {"Encoding", N("Identity-H")},
                                      {"DescendantFonts", PdfObject::array({PdfObject::reference(p.font.cid_font_object)})},
                                      {"ToUnicode", PdfObject::reference(p.font.to_unicode_object)}}));
  const std::string content = "BT /F1 24 Tf 72 700 Td <" + hex + "> Tj ET";
  const uint32_t contents = add_stream_object(doc, Bytes(content.begin(), content.end()), {});
  // Object 1 serves as the page tree root of new_document, so the page names it as Parent and the
  // two entries set below complete the link from the other side.
  const Reference page = add_object(
      doc, PdfObject::dict(Dictionary{{"Type", N("Page")},
                                      {"Parent", PdfObject::reference(1)},
                                      {"MediaBox", PdfObject::array({I(0), I(0), I(612), I(792)})},
                                      {"Resources", PdfObject::dict(Dictionary{{"Font", PdfObject::dict(Dictionary{
                                                                                            {"F1", PdfObject::reference(type0.number)}})}})},
                                      {"Contents", PdfObject::reference(contents)}}));
  set_object_entry(doc, 1, "Kids", PdfObject::array({PdfObject::reference(page.number)}));
  set_object_entry(doc, 1, "Count", I(1));
  return p;
}

TEST(SubsetOracle, LiberationSansSubsetInAPdf) {
  if (!fs::exists(kFont)) GTEST_SKIP() << "fonts-liberation2 not installed";
  for (const char* tool : {"qpdf", "mutool", "pdftotext"}) {
    if (!tool_available(tool)) GTEST_SKIP() << tool << " not installed";
  }
  const Bytes program = tesk::testing::read_file(kFont);
  Page p = make_page(program);
  // This has to run before the document is written, because until then the font file and ToUnicode
  // streams are empty and the CID font has no widths.
  subset_and_embed_truetype(p.font, p.doc);
  const Bytes subset = p.doc.objects.at(p.font.font_file_object).object.as_stream().data.to_bytes();
  // A whole program embedded by mistake would still render and read back well, so its size is what
  // shows that unused outlines were dropped.
  EXPECT_LT(subset.size(), program.size() / 4);

  const std::string pdf = tesk::testing::temp_path(".pdf");
  tesk::testing::write_file(pdf, write_document_bytes(p.doc, std::nullopt));
  const auto check = run_command({"qpdf", "--check", pdf});
  EXPECT_EQ(check.exit_code, 0) << check.out << check.err;
  const std::string png = tesk::testing::temp_path(".png");
  const auto draw = run_command({"mutool", "draw", "-q", "-o", png, pdf});
  EXPECT_EQ(draw.exit_code, 0);
  // This build of mutool always says that it has no colour management; nothing else may show.
  std::string warnings;
  // Lines other than the known notice are collected with their line ends, so a failed comparison
  // prints just the unexpected output.
  std::istringstream lines(draw.err);
  for (std::string line; std::getline(lines, line);) {
    if (line.find("ICC support is not available") == std::string::npos) warnings += line + "\n";
  }
  EXPECT_EQ(warnings, "");
  const auto text = run_command({"pdftotext", "-q", pdf, "-"});
  EXPECT_EQ(text.exit_code, 0);
  // The text is searched for and not compared as a whole, since pdftotext adds line ends and a
  // page break around it.
  EXPECT_NE(text.out.find(p.text_utf8), std::string::npos) << text.out;

  // This tool is looked for last, so a machine without fontTools still runs the qpdf, mutool and
  // pdftotext checks above.
  if (run_command({kPython, "-c", "import fontTools"}).exit_code != 0) GTEST_SKIP() << "fontTools not installed";
  const std::string sub_path = tesk::testing::temp_path(".ttf");
  tesk::testing::write_file(sub_path, subset);
  std::vector<std::string> argv = {kPython, std::string(TESK_SOURCE_DIR) + "/teskpdf-core/tests/text/subset_check.py",
                                   kFont, sub_path};
  // The ids are passed once for both fonts, as a glyph has the same id in the subset as in the
  // full program.
  for (uint16_t g : p.font.used_glyphs) argv.push_back(std::to_string(g));
  const auto cmp = run_command(argv);
  ASSERT_EQ(cmp.exit_code, 0) << cmp.err;
  // The script's output is read as difference lines followed by a final composites count. With no
  // differences that last line starts at offset 0, so everything before it must be empty.
  const size_t last = cmp.out.rfind("composites ");
  ASSERT_NE(last, std::string::npos);
  EXPECT_EQ(cmp.out.substr(0, last), "") << "differences:\n" << cmp.out;
  // A count of zero would mean that no composite glyph was compared, and the accented letters of
  // kText would have tested nothing.
  EXPECT_NE(cmp.out.substr(last), "composites 0\n");
}

}  // namespace
}  // namespace tesk::pdf
