// duplicatePages against outside tools: every page of every corpus file with widgets copied,
// the output checked by qpdf, each copy printed (poppler) beside its source page, annotation
// ids and the form's field count read by pikepdf; a page whose content leaves a y-flip in force
// keeps its widgets in place; widgets drawn at extreme scales give content poppler reads;
// encrypted output passes qpdf with its password.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "form_pdf.hpp"
#include "test_support.hpp"

namespace tesk::pdf {
namespace {

namespace fs = std::filesystem;
using testing::run_command;

constexpr const char* kPython = "/usr/bin/python3";
// Share of pixels in which a copy may differ from its source page.
constexpr double kMaxDifferingShare = 0.005;

std::string check_script() { return std::string(TESK_SOURCE_DIR) + "/teskpdf-core/tests/organise/duplicate_check.py"; }
std::string compact(const json::Value& v) { return json::write_compact(v); }

bool have_tools() {
  return testing::tool_available("qpdf") && testing::tool_available("pdftoppm") &&
         testing::tool_available("pdftocairo") && fs::exists(kPython) &&
         run_command({kPython, "-c", "import pikepdf, PIL"}).exit_code == 0;
}

struct WidgetFile {
  std::string path;
  uint64_t pages = 0;
};

std::vector<WidgetFile> corpus_widget_files() {
  std::vector<WidgetFile> out;
  auto dir = testing::corpus_dir();
  if (!dir) return out;
  std::vector<std::string> argv{kPython, check_script(), "--widgets"};
  for (const auto& e : fs::directory_iterator(*dir + "/qpdf")) {
    if (e.path().extension() == ".pdf") argv.push_back(e.path().string());
  }
  std::sort(argv.begin() + 3, argv.end());
  const testing::CommandResult listed = run_command(argv);
  size_t pos = 0;
  while (pos < listed.out.size()) {
    size_t end = listed.out.find('\n', pos);
    if (end == std::string::npos) end = listed.out.size();
    const std::string line = listed.out.substr(pos, end - pos);
    pos = end + 1;
    const size_t space = line.find(' ');
    if (space == std::string::npos) continue;
    out.push_back(WidgetFile{line.substr(space + 1), std::stoull(line.substr(0, space))});
  }
  return out;
}

std::string every_page(uint64_t pages) {
  std::string list;
  for (uint64_t p = 1; p <= pages; ++p) list += (p > 1 ? "," : "") + std::to_string(p);
  return R"({"pageNumbers":[)" + list + "]}";
}

struct Written {
  std::string input;
  std::string output;
  std::string pairs;  // "source:copy,..." in output pages
};

// qpdf --check on each output, then the pixel, id and field checks in one script run.
void check_outputs(const std::vector<Written>& outputs) {
  std::string listing;
  for (const Written& w : outputs) {
    SCOPED_TRACE(w.input);
    const testing::CommandResult qpdf = run_command({"qpdf", "--check", w.output});
    EXPECT_EQ(qpdf.exit_code, 0) << qpdf.out << qpdf.err;
    listing += w.input + "\t" + w.output + "\t" + w.pairs + "\n";
  }
  const std::string list_path = testing::temp_path(".txt");
  testing::write_file(list_path, std::vector<uint8_t>(listing.begin(), listing.end()));
  const testing::CommandResult checked = run_command({kPython, check_script(), list_path});
  fs::remove(list_path);
  ASSERT_EQ(checked.exit_code, 0) << checked.err;
  size_t pos = 0, seen = 0;
  while (pos < checked.out.size()) {
    size_t end = checked.out.find('\n', pos);
    if (end == std::string::npos) end = checked.out.size();
    auto result = json::parse(std::string_view(checked.out).substr(pos, end - pos), 64);
    pos = end + 1;
    ASSERT_TRUE(result.has_value());
    ASSERT_LT(seen, outputs.size());
    SCOPED_TRACE(outputs[seen++].input);
    for (const json::Value& p : result->get("pixels")->as_array().items()) {
      const auto& v = p.as_array().items();
      EXPECT_LE(v[2].number_if().value_or(1), kMaxDifferingShare)
          << "copy " << compact(v[1]) << " of output page " << compact(v[0]);
    }
    EXPECT_TRUE(result->get("duplicateIds")->as_array().empty()) << compact(*result->get("duplicateIds"));
    EXPECT_EQ(compact(*result->get("fieldsAfter")), compact(*result->get("fieldsBefore")));
  }
  EXPECT_EQ(seen, outputs.size());
}

TEST(DuplicatePagesOracle, EveryPageOfEveryWidgetFileCopied) {
  if (!testing::corpus_dir()) GTEST_SKIP() << "no corpus (set TESK_CORPUS_DIR)";
  if (!have_tools()) GTEST_SKIP() << "needs qpdf, pdftoppm, pdftocairo and Debian's python3 with pikepdf and PIL";
  if (!testing::liberation_fonts_available()) GTEST_SKIP() << "fonts-liberation2 is missing";
  const std::vector<WidgetFile> files = corpus_widget_files();
  ASSERT_GT(files.size(), 50u);
  std::vector<Written> outputs;
  for (const WidgetFile& f : files) {
    SCOPED_TRACE(f.path);
    const std::vector<uint8_t> input = testing::read_file(f.path);
    const json::Value reply = testing::run_job_with_fonts("duplicatePages", input, every_page(f.pages));
    if (!reply.get("ok")->as_bool()) {
      // A refusal is a clear answer with no file.
      const std::string code = reply.get("code")->as_string();
      EXPECT_TRUE(code == "UNSUPPORTED" || code == "DAMAGED" || code == "PASSWORD_REQUIRED") << compact(reply);
      EXPECT_TRUE(testing::reply_bytes(reply).empty());
      continue;
    }
    const std::string output = testing::temp_path(".pdf");
    testing::write_file(output, testing::reply_bytes(reply));
    std::string pairs;
    for (const json::Value& entry : reply.get("changed")->as_array().items()) {
      if (entry.get("action")->as_string() != "duplicated") continue;
      const uint64_t copy = entry.get("pageNumber")->as_uint();
      pairs += (pairs.empty() ? "" : ",") + std::to_string(copy - 1) + ":" + std::to_string(copy);
    }
    EXPECT_EQ(reply.get("pageCount")->as_uint(), 2 * f.pages);
    outputs.push_back(Written{f.path, output, pairs});
  }
  EXPECT_GT(outputs.size(), files.size() * 3 / 4);
  check_outputs(outputs);
  for (const Written& w : outputs) fs::remove(w.output);
}

// The TeX Live form samples draw their widgets on screen only (no Print flag): the copies
// must print like their pages, without them.
TEST(DuplicatePagesOracle, TexLiveFormSamplesPrintLikeTheirPages) {
  auto dir = testing::texlive_dir();
  if (!dir) GTEST_SKIP() << "no TeX Live documentation PDFs (set TESK_TEXLIVE_DIR)";
  if (!have_tools()) GTEST_SKIP() << "needs qpdf, pdftoppm, pdftocairo and Debian's python3 with pikepdf and PIL";
  const std::string folder = *dir + "/usr/share/doc/texlive-doc/latex/pdfmanagement-testphase";
  std::vector<Written> outputs;
  for (const char* name : {"l3pdffield-radiobutton", "l3pdffield-checkbox", "l3pdffield-textfield",
                           "l3pdffield-choice", "l3pdffield-pushbutton"}) {
    const std::string path = folder + "/" + name + ".pdf";
    if (!fs::exists(path)) continue;
    SCOPED_TRACE(name);
    const json::Value reply =
        testing::run_job_with_fonts("duplicatePages", testing::read_file(path), R"({"pageNumbers":[1]})");
    ASSERT_TRUE(reply.get("ok")->as_bool()) << compact(reply);
    const std::string output = testing::temp_path(".pdf");
    testing::write_file(output, testing::reply_bytes(reply));
    outputs.push_back(Written{path, output, "1:2"});
  }
  if (outputs.empty()) GTEST_SKIP() << "the pdfmanagement-testphase samples are missing";
  check_outputs(outputs);
  for (const Written& w : outputs) fs::remove(w.output);
}

// A page that flips y at depth 0 and never restores it, as some producers write, with a
// text field and a check box beside a drawn frame.
std::vector<uint8_t> flipped_page() {
  using testing::stream_object;
  return testing::form_pdf(
      {"/Contents 7 0 R /Resources << >> /Annots [4 0 R 5 0 R]"},
      {{4, "<< /Type /Annot /Subtype /Widget /FT /Tx /T (t) /F 4 /Rect [72 600 272 640] /AP << /N 6 0 R >> >>"},
       {5, "<< /Type /Annot /Subtype /Widget /FT /Btn /T (c) /F 4 /AS /On /Rect [300 100 340 140] "
           "/AP << /N << /On 8 0 R >> >> >>"},
       {6, stream_object("0 0 1 rg 0 0 200 40 re f", "/Type /XObject /Subtype /Form /BBox [0 0 200 40]")},
       {7, stream_object("1 0 0 -1 0 792 cm 1 0 0 RG 4 w 50 50 m 500 50 l 500 300 l S")},
       {8, stream_object("0 1 0 rg 0 0 40 40 re f", "/Type /XObject /Subtype /Form /BBox [0 0 40 40]")}},
      " /AcroForm << /Fields [4 0 R 5 0 R] >>");
}

TEST(DuplicatePagesOracle, WidgetsStayInPlaceAfterContentThatFlipsTheSpace) {
  if (!have_tools()) GTEST_SKIP() << "needs qpdf, pdftoppm, pdftocairo and Debian's python3 with pikepdf and PIL";
  const std::string input = testing::temp_path(".pdf");
  testing::write_file(input, flipped_page());
  const json::Value reply = testing::run_job("duplicatePages", flipped_page(), R"({"pageNumbers":[1,1]})");
  ASSERT_TRUE(reply.get("ok")->as_bool()) << compact(reply);
  const std::string output = testing::temp_path(".pdf");
  testing::write_file(output, testing::reply_bytes(reply));
  check_outputs({Written{input, output, "1:2,1:3"}});
  fs::remove(input);
  fs::remove(output);
}

// A widget whose appearance is drawn at a given scale on its 10-unit Rect, set by the
// appearance's BBox and Matrix.
std::vector<uint8_t> scaled_widget_page(const std::string& appearance_box) {
  using testing::stream_object;
  return testing::form_pdf(
      {"/Annots [4 0 R]"},
      {{4, "<< /Type /Annot /Subtype /Widget /FT /Tx /T (t) /F 4 /Rect [100 100 110 110] /AP << /N 5 0 R >> >>"},
       {5, stream_object("0 g 0 0 1 1 re f", "/Type /XObject /Subtype /Form " + appearance_box)}},
      " /AcroForm << /Fields [4 0 R] >>");
}

TEST(DuplicatePagesOracle, ExtremeWidgetScalesAreContentPdfReadersRead) {
  if (!have_tools()) GTEST_SKIP() << "needs qpdf, pdftoppm, pdftocairo and Debian's python3 with pikepdf and PIL";
  // Scales whose shortest forms take exponents: 1e-7, 1e-35, 1e21 and about 1e301. (The
  // numbers of the copied appearance's own dictionary stay within what readers hold.)
  const std::string e18 = "1" + std::string(18, '0');
  const std::string boxes[] = {
      "/BBox [0 0 100000000 100000000]",
      "/BBox [0 0 " + e18 + " " + e18 + "] /Matrix [" + e18 + " 0 0 " + e18 + " 0 0]",
      "/BBox [0 0 0." + std::string(19, '0') + "1 1]",
      "/BBox [0 0 0." + std::string(299, '0') + "1 1]",
  };
  for (const std::string& box : boxes) {
    SCOPED_TRACE(box.substr(0, 40));
    const json::Value reply = testing::run_job("duplicatePages", scaled_widget_page(box), R"({"pageNumbers":[1]})");
    ASSERT_TRUE(reply.get("ok")->as_bool()) << compact(reply);
    const std::string output = testing::temp_path(".pdf");
    testing::write_file(output, testing::reply_bytes(reply));
    const testing::CommandResult checked = run_command({"qpdf", "--check", output});
    EXPECT_EQ(checked.exit_code, 0) << checked.out << checked.err;
    const std::string prefix = testing::temp_path("");
    const testing::CommandResult rendered =
        run_command({"pdftoppm", "-r", "10", "-f", "2", "-l", "2", "-singlefile", output, prefix});
    EXPECT_EQ(rendered.exit_code, 0);
    // Poppler names every token it cannot read as an operator ("Unknown operator 'e-7'").
    EXPECT_EQ(rendered.err, "");
    fs::remove(prefix + ".ppm");
    fs::remove(output);
  }
}

TEST(DuplicatePagesOracle, EncryptedOutputPassesQpdfWithItsPassword) {
  if (!have_tools()) GTEST_SKIP() << "needs qpdf, pdftoppm, pdftocairo and Debian's python3 with pikepdf and PIL";
  const std::string plain = testing::temp_path(".pdf");
  const std::string locked = testing::temp_path(".pdf");
  testing::write_file(plain, flipped_page());
  ASSERT_EQ(run_command({"qpdf", "--encrypt", "user", "owner", "256", "--", plain, locked}).exit_code, 0);
  const json::Value reply =
      testing::run_job("duplicatePages", testing::read_file(locked), R"({"password":"user","pageNumbers":[1]})");
  ASSERT_TRUE(reply.get("ok")->as_bool()) << compact(reply);
  const std::string output = testing::temp_path(".pdf");
  testing::write_file(output, testing::reply_bytes(reply));
  const testing::CommandResult shown = run_command({"qpdf", "--show-encryption", "--password=user", output});
  EXPECT_NE(shown.out.find("AESv3"), std::string::npos) << shown.out;
  const testing::CommandResult checked = run_command({"qpdf", "--check", "--password=user", output});
  EXPECT_EQ(checked.exit_code, 0) << checked.out << checked.err;
  // Rendered with the password, the copy looks like its page.
  const std::string decrypted = testing::temp_path(".pdf");
  ASSERT_EQ(run_command({"qpdf", "--password=user", "--decrypt", output, decrypted}).exit_code, 0);
  check_outputs({Written{plain, decrypted, "1:2"}});
  for (const std::string& p : {plain, locked, output, decrypted}) fs::remove(p);
}

}  // namespace
}  // namespace tesk::pdf
