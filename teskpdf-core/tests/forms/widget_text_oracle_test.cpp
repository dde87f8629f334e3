// Generated text appearances in a written file, checked by other readers: qpdf finds nothing
// to complain about, mutool draws without warnings, the glyph ids of every appearance spell
// its value through the embedded subset's own cmap (fontTools), and after flattening the
// annotations pdftotext reads the values. Also the Liberation programs themselves, and
// broken variants of them made with fontTools.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "core/model_text.hpp"
#include "core/writer.hpp"
#include "forms/appearance_fonts.hpp"
#include "forms/appearance_streams.hpp"
#include "forms/widget_text.hpp"
#include "test_support.hpp"

namespace tesk::pdf {
namespace {

namespace fs = std::filesystem;
using tesk::testing::run_command;
using tesk::testing::tool_available;

constexpr const char* kFontDir = "/usr/share/fonts/truetype/liberation2";
constexpr const char* kPython = "/usr/bin/python3";

PdfObject N(std::string_view n) { return name_object(n); }
PdfObject I(int64_t v) { return PdfObject::integer(v); }
PdfObject S(std::string_view s) { return PdfObject::string(std::string(s)); }
PdfObject A(Array a) { return PdfObject::array(std::move(a)); }

// The path is built from TESK_SOURCE_DIR, so the Python helpers are found whatever folder the test
// binary runs in.
std::string script(const char* name) { return std::string(TESK_SOURCE_DIR) + "/teskpdf-core/tests/forms/" + name; }

// Reads every standard face into a map keyed the way the generator looks fonts up, prefix plus
// file name, for example fonts/standard/LiberationSans-Regular.ttf. Callers check have_fonts()
// first, since the files come from the system's font folder.
JobAssets liberation_assets() {
  JobAssets assets;
  for (const StandardFace& f : standard_faces()) {
    assets[std::string(kStandardFontAssetPrefix) + std::string(f.asset_file)] =
        tesk::testing::read_file(std::string(kFontDir) + "/" + std::string(f.asset_file));
  }
  return assets;
}

// One file stands for the whole package: the other faces are taken to be present when the regular
// sans face is.
bool have_fonts() { return fs::exists(std::string(kFontDir) + "/LiberationSans-Regular.ttf"); }

// Tries the import in a child process, so a Python that cannot load the module leads to a skip and
// not to a failure.
bool python_has(const char* module) { return run_command({kPython, "-c", std::string("import ") + module}).exit_code == 0; }

// Lines of mutool's stderr other than its note that colour management is not built in.
std::string mutool_warnings(const std::string& err) {
  std::string warnings;
  std::istringstream lines(err);
  for (std::string line; std::getline(lines, line);) {
    // Every other line is kept with its line break, so an empty result means mutool had nothing
    // else to say.
    if (line.find("ICC support is not available") == std::string::npos) warnings += line + "\n";
  }
  return warnings;
}

// One form field for form_document, which adds the widget keys, the name and the value to dict.
// The rectangle is in page units as left, bottom, right, top.
struct Field {
  std::string name;
  Dictionary dict;  // without Rect, P, T and the widget keys
  std::array<int64_t, 4> rect;
  std::string value;
  // The text operations joined by this spell the value (line breaks as spaces).
  std::string joiner;
};

// A one-page form whose widgets get generated appearances; written with its fonts embedded.
Bytes form_document(const std::vector<Field>& fields) {
  // In a new document object 1 is the page tree and object 2 the catalog; the calls below rely on
  // those two numbers.
  Document doc = new_document();
  AppearanceContext ctx;
  ctx.errors.job = "fillForm";
  ctx.assets = liberation_assets();
  const uint32_t page = add_object(doc, PdfObject::dict({{"Type", N("Page")},
                                                         {"Parent", PdfObject::reference(1)},
                                                         {"MediaBox", A({I(0), I(0), I(612), I(792)})}}))
                            .number;
  set_object_entry(doc, 1, "Kids", A({PdfObject::reference(page)}));
  set_object_entry(doc, 1, "Count", I(1));
  const PdfObject helv = PdfObject::dict({{"Type", N("Font")}, {"Subtype", N("Type1")}, {"BaseFont", N("Helvetica")}});
  // The form is added with an empty Fields array because the widgets do not exist yet; the array
  // is replaced after the loop. DA and DR give a field without its own DA Helvetica at size 0,
  // which lets the generator choose the size.
  const uint32_t form = add_object(doc, PdfObject::dict({{"Fields", A({})},
                                                         {"DA", S("/Helv 0 Tf 0 g")},
                                                         {"DR", PdfObject::dict({{"Font", PdfObject::dict({{"Helv", helv}})}})}}))
                            .number;
  set_object_entry(doc, 2, "AcroForm", PdfObject::reference(form));
  Array widgets;
  for (const Field& f : fields) {
    // Works on a copy, since the caller compares the same fields with the tools' output
    // afterwards.
    Dictionary d = f.dict;
    d.set("Type", N("Annot"));
    d.set("Subtype", N("Widget"));
    // Flag 4 is Print.
    d.set("F", I(4));
    d.set("T", text_string_object(f.name));
    d.set("V", text_string_object(f.value));
    d.set("P", PdfObject::reference(page));
    d.set("Rect", A({I(f.rect[0]), I(f.rect[1]), I(f.rect[2]), I(f.rect[3])}));
    // The widget has to be in the document before its appearance is built: its size and value are
    // read back through the reference, and the generator stores the result under the same object
    // number.
    const uint32_t n = add_object(doc, PdfObject::dict(std::move(d))).number;
    widgets.push_back(PdfObject::reference(n));
    const auto [w, h] = rect_size(doc, PdfObject::reference(n));
    // All widgets share one ctx, so the glyphs they use add up in the same font entries.
    auto out = build_text_appearance({doc, PdfObject::reference(n), n, w, h,
                                      field_value_text(doc, PdfObject::reference(n)), ctx});
    // EXPECT and not ASSERT, because a fatal assertion returns without a value and this function
    // returns bytes.
    EXPECT_TRUE(out && *out == TextAppearanceOutcome::Written) << f.name;
  }
  // The same references serve as page annotations and as form fields, since each object is field
  // and widget in one.
  set_object_entry(doc, page, "Annots", PdfObject::array(widgets));
  set_object_entry(doc, form, "Fields", PdfObject::array(widgets));
  // Embedding comes after the last appearance and before writing: the subsets have to hold the
  // glyphs of every field.
  embed_appearance_fonts(ctx, doc);
  return write_document_bytes(doc, std::nullopt);
}

TEST(WidgetTextOracle, ThreeFieldsReadBackByOtherTools) {
  if (!have_fonts()) GTEST_SKIP() << "fonts-liberation2 not installed";
  for (const char* tool : {"qpdf", "mutool", "pdftotext"}) {
    if (!tool_available(tool)) GTEST_SKIP() << tool << " not installed";
  }
  // The three fields take different paths. "name" has no DA and holds letters outside ASCII.
  // "notes" is multiline (0x1000) with a size of its own. "code" is a comb (0x1000000) turned by
  // 90: its box is 30 wide and 180 high, so the text runs along the 180 and the six cells are 30
  // long each.
  const std::vector<Field> fields = {
      {"name", {{"FT", N("Tx")}, {"MK", PdfObject::dict({{"BC", A({I(0), I(0), I(1)})}})}},
       {72, 700, 300, 722}, "Grüße, Zoë Ångström", ""},
      {"notes",
       {{"FT", N("Tx")}, {"Ff", I(0x1000)}, {"DA", S("0 0 0.5 rg /TiRo 11 Tf")}},
       {72, 560, 252, 680}, "First line of the notes.\nA second line that is long enough to wrap in the box.", " "},
      {"code",
       {{"FT", N("Tx")},
        {"Ff", I(0x1000000)},
        {"MaxLen", I(6)},
        {"DA", S("/Cour 14 Tf")},
        {"MK", PdfObject::dict({{"BC", A({I(1), I(0), I(0)})}, {"BG", A({I(1), I(1), PdfObject::real(0.9)})}, {"R", I(90)}})}},
       {400, 500, 430, 680}, "AB1234", ""},
  };
  const Bytes pdf_bytes = form_document(fields);
  const std::string pdf = tesk::testing::temp_path(".pdf");
  tesk::testing::write_file(pdf, pdf_bytes);

  // Exit code, error output and the closing sentence are checked separately, so a warning fails
  // the test even when qpdf reports success.
  const auto check = run_command({"qpdf", "--check", pdf});
  EXPECT_EQ(check.exit_code, 0) << check.out << check.err;
  EXPECT_EQ(check.err, "");
  EXPECT_NE(check.out.find("No syntax or stream encoding errors found"), std::string::npos) << check.out;

  const std::string png = tesk::testing::temp_path(".png");
  // The picture itself is not compared; the drawing run only has to end well and print no
  // warnings.
  const auto draw = run_command({"mutool", "draw", "-q", "-o", png, pdf});
  EXPECT_EQ(draw.exit_code, 0);
  EXPECT_EQ(mutool_warnings(draw.err), "");

  // This part is optional: without the Python modules the test goes on to flattening and does not
  // skip.
  if (python_has("pikepdf") && python_has("fontTools")) {
    // The script prints a line per field: the name, a tab, then the text runs separated by bars.
    const auto glyphs = run_command({kPython, script("appearance_glyphs.py"), pdf});
    ASSERT_EQ(glyphs.exit_code, 0) << glyphs.err;
    std::istringstream lines(glyphs.out);
    size_t i = 0;
    for (std::string line; std::getline(lines, line); ++i) {
      // Stops before an extra line could index past the end of fields.
      ASSERT_LT(i, fields.size()) << glyphs.out;
      const Field& f = fields[i];
      const size_t tab = line.find('\t');
      ASSERT_NE(tab, std::string::npos);
      EXPECT_EQ(line.substr(0, tab), f.name);
      std::string spelled;
      std::istringstream runs(line.substr(tab + 1));
      bool first = true;
      // The joiner goes before every run but the first. The comb's runs A|B|1|2|3|4 join with
      // nothing to AB1234, while wrapped lines get back the space that was dropped at the break.
      for (std::string run; std::getline(runs, run, '|'); first = false) spelled += (first ? "" : f.joiner) + run;
      std::string value = f.value;
      // A line break in the value also ends a run, so it comes back as the joiner's space and is
      // compared as one.
      for (char& c : value) c = c == '\n' ? ' ' : c;
      EXPECT_EQ(spelled, value) << line;
      if (f.name == "notes") {
        // Two bars mean three runs. The line break in the value accounts for one bar, so at least
        // one more comes from wrapping.
        EXPECT_GE(std::count(line.begin(), line.end(), '|'), 2) << "wrapped: " << line;
      }
    }
    // Catches output that ends early, which the checks inside the loop would not notice.
    EXPECT_EQ(i, fields.size());
  }

  const std::string flat = tesk::testing::temp_path(".pdf");
  // Flattening moves the appearances into the page content, where pdftotext finds them as ordinary
  // text.
  const auto flatten = run_command({"qpdf", "--flatten-annotations=all", pdf, flat});
  ASSERT_EQ(flatten.exit_code, 0) << flatten.err;
  const auto text = run_command({"pdftotext", "-q", "-raw", flat, "-"});
  ASSERT_EQ(text.exit_code, 0);
  // Searches for parts of the notes and not the whole value, because the extracted text has line
  // breaks where the box wrapped.
  for (std::string_view piece : {"Grüße, Zoë Ångström", "First line of the notes.", "wrap in the box."}) {
    EXPECT_NE(text.out.find(piece), std::string::npos) << piece << "\n" << text.out;
  }
  // Comb characters stand apart in their cells and may be extracted with gaps, so each one is
  // looked for by itself.
  for (char c : std::string("AB1234")) EXPECT_NE(text.out.find(c), std::string::npos) << c << "\n" << text.out;
}

TEST(WidgetTextOracle, EveryLiberationFaceQualifies) {
  if (!have_fonts()) GTEST_SKIP() << "fonts-liberation2 not installed";
  AppearanceContext ctx;
  ctx.assets = liberation_assets();
  Document doc = new_document();
  for (const StandardFace& f : standard_faces()) {
    // One context serves all faces, so the returned index must lead to the entry of the face just
    // asked for and not to one resolved earlier.
    auto index = resolve_appearance_font(ctx, doc, PdfObject(), f.face);
    ASSERT_TRUE(index) << f.face;
    const AppearanceFont& e = ctx.fonts[*index];
    EXPECT_EQ(e.face, f.face);
    EXPECT_EQ(e.metrics.units_per_em, 2048);
    EXPECT_GT(e.char_map.size(), 2000u) << f.face;
    EXPECT_EQ(e.char_map.count(0x4E2D), 0u);  // no CJK: such values are left to the viewer
  }
}

TEST(WidgetTextOracle, BrokenProgramsMadeWithFontTools) {
  if (!have_fonts()) GTEST_SKIP() << "fonts-liberation2 not installed";
  if (!python_has("fontTools")) GTEST_SKIP() << "fontTools not installed";
  const std::string dir = tesk::testing::temp_path("-fonts");
  fs::create_directories(dir);
  // The script derives its variants from the regular sans face and writes them into dir under the
  // names used below.
  const auto made = run_command({kPython, script("broken_fonts.py"), std::string(kFontDir) + "/LiberationSans-Regular.ttf", dir});
  ASSERT_EQ(made.exit_code, 0) << made.err;
  for (const char* file : {"otto.otf", "collection.ttc", "mac-only.ttf"}) {
    SCOPED_TRACE(file);
    AppearanceContext ctx;
    ctx.errors.job = "fillForm";
    // The field has no DA and the document no form, so the default Helv applies, and this is the
    // asset it loads.
    ctx.assets["fonts/standard/LiberationSans-Regular.ttf"] = tesk::testing::read_file(dir + "/" + file);
    Document doc = new_document();
    // The empty AP is there so that its removal can be seen.
    const uint32_t n = add_object(doc, PdfObject::dict({{"FT", N("Tx")}, {"AP", PdfObject::dict()}})).number;
    auto out = build_text_appearance({doc, PdfObject::reference(n), n, 100, 20, "abc", ctx});
    // This program loads, but it offers no glyphs for "abc", so the field is left to the viewer
    // and loses its AP. The other two are refused as programs and give the same error as an absent
    // asset.
    if (std::string(file) == "mac-only.ttf") {
      ASSERT_TRUE(out);
      EXPECT_EQ(*out, TextAppearanceOutcome::UnsupportedGlyph);
      EXPECT_FALSE(doc.objects.at(n).object.as_dict().contains("AP"));
    } else {
      ASSERT_FALSE(out);
      EXPECT_EQ(out.error().code, ErrorCode::ASSET_MISSING);
      EXPECT_EQ(out.error().message, "Required PDF engine asset is missing (font: LiberationSans-Regular.ttf).");
    }
  }
  fs::remove_all(dir);
}

}  // namespace
}  // namespace tesk::pdf
