// Forms against outside readers: readForm beside an independent pikepdf walk on every corpus
// file with widgets; fillForm on each fillable corpus form checked with qpdf, pdftotext and
// readForm; flattened output checked with pdftotext and pikepdf.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <array>
#include <cstdio>
#include <map>
#include <sstream>
#include <string>

#include "form_pdf.hpp"
#include "test_support.hpp"

namespace tesk::pdf {
namespace {

namespace fs = std::filesystem;
using testing::run_command;

// An absolute path keeps the walk and the inline pikepdf script below on one interpreter, whatever
// PATH holds. It is also why have_tools tests it with fs::exists and not with tool_available.
constexpr const char* kPython = "/usr/bin/python3";
// Room for rounding between two separate computations of the same box, and for nothing a reader
// could see.
constexpr double kRectTolerance = 1e-9;
// The last character is two UTF-8 bytes, so the fill, the read back and pdftotext all have to
// carry a non-ASCII letter. Keep the spaces inside it single: normalise_spaces squeezes runs, and
// a double space here could then not match.
const std::string kTextValue = "Tesk 42 \xC3\xA9";

std::string walk_script() { return std::string(TESK_SOURCE_DIR) + "/teskpdf-core/tests/forms/read_form_walk.py"; }

// Gives an empty list when there is no corpus. Subfolders of qpdf are not entered, and the result
// is sorted because directory_iterator promises no order.
std::vector<std::string> corpus_pdfs() {
  std::vector<std::string> out;
  auto dir = testing::corpus_dir();
  if (!dir) return out;
  for (const auto& e : fs::directory_iterator(*dir + "/qpdf")) {
    if (e.path().extension() == ".pdf") out.push_back(e.path().string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

// The walk's answer for each file it could read and that has widgets.
std::map<std::string, json::Value> walk(const std::vector<std::string>& files) {
  // One Python process takes the whole list of files and answers with one JSON object per line.
  std::vector<std::string> argv{kPython, walk_script()};
  argv.insert(argv.end(), files.begin(), files.end());
  auto r = run_command(argv);
  std::map<std::string, json::Value> out;
  size_t pos = 0;
  while (pos < r.out.size()) {
    size_t end = r.out.find('\n', pos);
    // A last line without a newline still counts: end becomes the output size, pos moves one past
    // it and the loop stops.
    if (end == std::string::npos) end = r.out.size();
    auto v = json::parse(std::string_view(r.out).substr(pos, end - pos), 64);
    pos = end + 1;
    // Lines that are not JSON, or whose status is not "ok", are dropped. Such a file is absent
    // from the map, so the tests that loop over the map never open it.
    if (!v || !v->get("status") || v->get("status")->as_string() != "ok") continue;
    out[v->get("file")->as_string()] = std::move(*v);
  }
  return out;
}

// Shared gate of the three corpus tests, which skip when it is false. The turned-page test builds
// its own PDF and asks for less.
bool have_tools() {
  return testing::tool_available("qpdf") && testing::tool_available("pdftotext") && fs::exists(kPython) &&
         testing::corpus_dir().has_value();
}

std::string compact(const json::Value& v) { return json::write_compact(v); }

// readForm refusals that a corpus file may rightly get.
bool expected_refusal(const json::Value& reply) {
  // Three refusals are matched by their exact text, so rewording one of them in the library fails
  // here. The two codes are accepted with whatever message comes along.
  const std::string& m = reply.get("message")->as_string();
  return m == "Password-protected PDFs are not supported in Smart Forms yet." ||
         m == "This PDF has a damaged page tree." || m == "This PDF has no readable pages." ||
         reply.get("code")->as_string() == "PASSWORD_REQUIRED" || reply.get("code")->as_string() == "LIMIT_EXCEEDED";
}

TEST(FormsOracle, ReadFormMatchesAnIndependentWalk) {
  if (!have_tools()) GTEST_SKIP() << "needs the corpus, qpdf, pdftotext and Debian's python3 with pikepdf";
  const auto files = corpus_pdfs();
  const auto expected = walk(files);
  // Without this floor a walk that printed nothing would leave the loop with no work and the test
  // would pass.
  ASSERT_GT(expected.size(), 20u);
  size_t compared = 0, refused = 0;
  for (const auto& [file, want] : expected) {
    SCOPED_TRACE(file);
    json::Value reply = testing::run_job("readForm", testing::read_file(file));
    if (!reply.get("ok")->as_bool()) {
      EXPECT_TRUE(expected_refusal(reply)) << compact(reply);
      ++refused;
      continue;
    }
    ++compared;
    const json::Object& wanted = want.get("fields")->as_object();
    const json::Array& got = reply.get("fields")->as_array();
    // Equal counts together with the name lookup below work in both directions: an extra field has
    // no entry in the walk, and a lost one makes the counts differ.
    EXPECT_EQ(got.size(), wanted.size());
    for (const json::Value& field : got.items()) {
      const std::string& name = field.get("name")->as_string();
      SCOPED_TRACE(name);
      const json::Value* w = wanted.find(name);
      // Fatal, because w is dereferenced on the next lines. It ends the whole test, not just this
      // file.
      ASSERT_NE(w, nullptr);
      EXPECT_EQ(field.get("type")->as_string(), w->get("type")->as_string());
      // Compared as JSON values because the type varies: a checkbox can answer with a bool, a text
      // field with a string.
      EXPECT_EQ(*field.get("value"), *w->get("value"));
      EXPECT_EQ(field.get("page")->as_uint(), w->get("page")->as_uint());
      const json::Array& widgets = field.get("widgets")->as_array();
      const json::Array& rects = w->get("rects")->as_array();
      // Fatal so that the index into rects stays in range below.
      ASSERT_EQ(widgets.size(), rects.size());
      for (size_t i = 0; i < widgets.size(); ++i) {
        const json::Value widget = widgets.at(i);
        const json::Array a = widget.get("rect")->as_array();
        const json::Array b = rects.at(i).as_array();
        for (size_t k = 0; k < 4; ++k) {
          EXPECT_NEAR(*a.at(k).number_if(), *b.at(k).number_if(), kRectTolerance);
        }
      }
    }
  }
  std::printf("readForm beside the walk: %zu files compared, %zu refused\n", compared, refused);
  // The floor on the walk is not enough by itself, since each of those files could have been
  // refused.
  EXPECT_GT(compared, 20u);
}

// The values fillForm is asked to write, and what readForm must then answer for each name.
struct Plan {
  // Goes out as "values" in the job options.
  json::Object values;
  std::map<std::string, json::Value> expect;
  // Counts the text fields whose box is large enough to show something. At zero, the tests do not
  // look for the value in extracted text.
  size_t text_fields = 0;
};

// Builds the request from readForm's own answer. Read-only fields, dropdowns without options and
// types other than the three handled here are left out, so the plan can come back empty.
Plan plan_for(const json::Array& fields) {
  Plan p;
  for (const json::Value& f : fields.items()) {
    if (f.get("readOnly")->as_bool()) continue;
    const std::string& name = f.get("name")->as_string();
    const std::string& type = f.get("type")->as_string();
    if (type == "text") {
      p.values.set(name, json::Value(kTextValue));
      p.expect[name] = json::Value(kTextValue);
      // Only a box with an area can show the value.
      const json::Array r = f.get("rect")->as_array();
      // The rect is two opposite corners. [100,172,300,192] gives 200 by 20 and counts;
      // [0,792,0,792] gives 0 by 0 and does not, though its value is still written and read back.
      if (*r.at(2).number_if() - *r.at(0).number_if() >= 1 && *r.at(3).number_if() - *r.at(1).number_if() >= 1) {
        ++p.text_fields;
      }
    } else if (type == "checkbox") {
      // The value is not necessarily a bool: a checkbox with no state reads as an empty string.
      // Comparing with true turns that into false, so the plan ticks the box. Inverting makes each
      // fill a real change.
      const bool now = *f.get("value") == json::Value(true);
      p.values.set(name, !now);
      p.expect[name] = json::Value(!now);
    } else if (type == "dropdown") {
      const json::Array& options = f.get("options")->as_array();
      if (options.empty()) continue;
      p.values.set(name, options.at(0));
      p.expect[name] = options.at(0);
    }
  }
  return p;
}

// qpdf --check: 0 clean, 3 warnings, 2 errors; a larger number is worse.
int check_rank(const std::string& path) {
  // The exit codes do not rise with severity, so they are mapped to ranks that can be compared: 0
  // to 0, 3 to 1, and 2 or any other code to 2.
  int code = run_command({"qpdf", "--check", path}).exit_code;
  return code == 0 ? 0 : code == 3 ? 1 : 2;
}

// Matches on the message alone; unlike expected_refusal, no error code is accepted in its place.
bool expected_fill_refusal(const json::Value& reply) {
  static const std::vector<std::string> kTexts = {
      "Password-protected PDFs are not supported in Smart Forms yet.",
      "XFA forms are not supported in Smart Forms.",
      "This PDF needs repair or exceeds the safe form complexity limit.",
      "Changing this signed or certified PDF would invalidate its signature.",
      "Changing this signed PDF would invalidate its signature.",
      "This PDF form structure is too complex.",
      "Checkbox values must be true or false.",
      "This PDF has a damaged page tree.",
  };
  return std::find(kTexts.begin(), kTexts.end(), reply.get("message")->as_string()) != kTexts.end();
}

// Lets a value that pdftotext broke over lines or padded still be found. "\n Tesk\n\n42" becomes
// "Tesk 42": leading blanks go, and each later run becomes one space. A single trailing space may
// remain.
std::string normalise_spaces(const std::string& text) {
  std::string out;
  for (char c : text) {
    const bool space = c == ' ' || c == '\n' || c == '\t' || c == '\f' || c == '\r';
    if (space && (out.empty() || out.back() == ' ')) continue;
    out += space ? ' ' : c;
  }
  return out;
}

// Counts matches that do not overlap. The needle must not be empty, or pos would never advance and
// the loop would not end.
size_t occurrences(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + what.size())) ++n;
  return n;
}

TEST(FormsOracle, FillFormOnCorpusForms) {
  if (!have_tools()) GTEST_SKIP() << "needs the corpus, qpdf, pdftotext and Debian's python3 with pikepdf";
  if (!testing::liberation_fonts_available()) GTEST_SKIP() << "fonts-liberation2 is not installed";
  const auto expected = walk(corpus_pdfs());
  size_t filled = 0, refused = 0, shown = 0;
  for (const auto& [file, want] : expected) {
    SCOPED_TRACE(file);
    const auto input = testing::read_file(file);
    json::Value read = testing::run_job("readForm", input);
    // Whether a readForm refusal is justified is judged in the walk test, so here the file is just
    // passed over.
    if (!read.get("ok")->as_bool()) continue;
    Plan plan = plan_for(read.get("fields")->as_array());
    if (plan.expect.empty()) continue;
    json::Value reply = testing::run_job_with_fonts(
        "fillForm", input, compact(json::Value(json::Object{{"values", json::Value(plan.values)}})));
    if (!reply.get("ok")->as_bool()) {
      EXPECT_TRUE(expected_fill_refusal(reply)) << compact(reply);
      ++refused;
      continue;
    }
    ++filled;
    const auto output = testing::reply_bytes(reply);
    const std::string in_path = testing::temp_path(".pdf"), out_path = testing::temp_path(".pdf");
    testing::write_file(in_path, input);
    testing::write_file(out_path, output);
    // Measured against the input because a corpus file may be faulty to begin with; filling must
    // not make its rank worse.
    EXPECT_LE(check_rank(out_path), check_rank(in_path));
    json::Value again = testing::run_job("readForm", output);
    ASSERT_TRUE(again.get("ok")->as_bool()) << compact(again);
    for (const json::Value& f : again.get("fields")->as_array().items()) {
      auto it = plan.expect.find(f.get("name")->as_string());
      // Fields the plan left alone, read-only ones for instance, carry no expectation.
      if (it == plan.expect.end()) continue;
      EXPECT_EQ(compact(*f.get("value")), compact(it->second)) << f.get("name")->as_string();
    }
    if (plan.text_fields > 0) {
      const std::string flat_path = testing::temp_path(".pdf");
      // qpdf moves the widget appearances into the page content, so the text found next is what
      // was drawn for the fields and not merely their stored /V.
      run_command({"qpdf", "--flatten-annotations=all", out_path, flat_path});
      auto text = run_command({"pdftotext", "-enc", "UTF-8", flat_path, "-"});
      const size_t n = occurrences(normalise_spaces(text.out), kTextValue);
      if (n > 0) ++shown;
      // One hit per file is enough; the number of hits is not held against text_fields.
      EXPECT_GT(n, 0u) << "no filled value in the flattened text";
      fs::remove(flat_path);
    }
    fs::remove(in_path);
    fs::remove(out_path);
  }
  std::printf("fillForm on corpus forms: %zu filled, %zu refused, %zu show their values flattened\n", filled, refused,
              shown);
  EXPECT_GT(filled, 10u);
}

TEST(FormsOracle, OwnFlattenShowsValuesAndLeavesNoForm) {
  if (!have_tools()) GTEST_SKIP() << "needs the corpus, qpdf, pdftotext and Debian's python3 with pikepdf";
  if (!testing::liberation_fonts_available()) GTEST_SKIP() << "fonts-liberation2 is not installed";
  const auto expected = walk(corpus_pdfs());
  size_t flattened = 0;
  for (const auto& [file, want] : expected) {
    SCOPED_TRACE(file);
    const auto input = testing::read_file(file);
    json::Value read = testing::run_job("readForm", input);
    if (!read.get("ok")->as_bool()) continue;
    Plan plan = plan_for(read.get("fields")->as_array());
    // Unlike the test above, an empty plan is not skipped, so flattening is also tried on forms
    // where no value changes.
    json::Value reply = testing::run_job_with_fonts(
        "fillForm", input,
        compact(json::Value(json::Object{{"values", json::Value(plan.values)}, {"flatten", true}})));
    if (!reply.get("ok")->as_bool()) {
      const std::string& m = reply.get("message")->as_string();
      // Flattening has one refusal of its own on top of those a plain fill may give.
      EXPECT_TRUE(expected_fill_refusal(reply) || m == "A form widget has no appearance that can be flattened safely.")
          << compact(reply);
      continue;
    }
    ++flattened;
    const std::string out_path = testing::temp_path(".pdf");
    testing::write_file(out_path, testing::reply_bytes(reply));
    // An absolute bar, with no look at the input's rank: warnings pass, errors do not.
    EXPECT_NE(check_rank(out_path), 2);
    // Counts the widgets left on all pages and asks whether the catalog still has /AcroForm. The
    // "or []" covers pages without /Annots.
    auto left = run_command({kPython, "-c",
                             "import pikepdf,sys\n"
                             "p=pikepdf.open(sys.argv[1])\n"
                             "w=sum(1 for pg in p.pages for a in (pg.obj.get('/Annots') or [])"
                             " if isinstance(a,pikepdf.Dictionary) and a.get('/Subtype')=='/Widget')\n"
                             "print(w, '/AcroForm' in p.Root)\n",
                             out_path});
    // The whole output is compared, so a script that dies without printing fails too.
    EXPECT_EQ(left.out, "0 False\n");
    if (plan.text_fields > 0) {
      // No qpdf step is needed here, as the job has already put the values into the page content.
      auto text = run_command({"pdftotext", "-enc", "UTF-8", out_path, "-"});
      EXPECT_GT(occurrences(normalise_spaces(text.out), kTextValue), 0u);
    }
    fs::remove(out_path);
  }
  std::printf("fillForm flatten on corpus forms: %zu flattened\n", flattened);
  EXPECT_GT(flattened, 10u);
}

// pdftotext's word boxes of page 1, in displayed coordinates: text -> [xMin, yMin, xMax, yMax].
std::vector<std::pair<std::string, std::array<double, 4>>> word_boxes(const std::string& pdf) {
  std::vector<std::pair<std::string, std::array<double, 4>>> out;
  const testing::CommandResult r = run_command({"pdftotext", "-bbox", "-f", "1", "-l", "1", pdf, "-"});
  std::istringstream lines(r.out);
  std::string line;
  while (std::getline(lines, line)) {
    std::array<double, 4> box{};
    char word[64] = {};
    // The leading blank matches any indentation. %63[^<] stops at the closing tag and leaves room
    // for the terminator in the 64-byte buffer. A line counts only when all five conversions
    // succeed, which drops the lines that are not words.
    if (std::sscanf(line.c_str(), R"( <word xMin="%lf" yMin="%lf" xMax="%lf" yMax="%lf">%63[^<])", &box[0], &box[1],
                    &box[2], &box[3], word) == 5) {
      out.emplace_back(word, box);
    }
  }
  return out;
}

// A text field made on a turned page reads upright where it was placed: pdftotext finds its
// words side by side inside the field's displayed box, not stacked down a sideways strip.
TEST(FormsOracle, FieldsMadeOnTurnedPagesReadUpright) {
  if (!testing::tool_available("pdftotext")) GTEST_SKIP() << "pdftotext is missing";
  if (!testing::liberation_fonts_available()) GTEST_SKIP() << "fonts-liberation2 is missing";
  // Must stay equal to the rect in the createFields options below. The comparison works because
  // pdftotext also measures from the top left with y growing downwards.
  const double field[4] = {100, 100, 190, 120};  // left, top, right, bottom as displayed
  for (int rotation : {0, 90, 180, 270}) {
    SCOPED_TRACE(rotation);
    // One job both creates the field and fills it; the entry in "values" finds it by the name "t".
    const json::Value reply = testing::run_job_with_fonts(
        "fillForm", testing::form_pdf({"/Rotate " + std::to_string(rotation)}, {}),
        R"({"createFields":[{"name":"t","rect":[100,100,190,120]}],"values":{"t":"Tesk 42"}})");
    ASSERT_TRUE(reply.get("ok")->as_bool()) << compact(reply);
    const std::string path = testing::temp_path(".pdf");
    testing::write_file(path, testing::reply_bytes(reply));
    const auto words = word_boxes(path);
    fs::remove(path);
    // Fatal, since both words are indexed below.
    ASSERT_EQ(words.size(), 2u);
    EXPECT_EQ(words[0].first, "Tesk");
    EXPECT_EQ(words[1].first, "42");
    for (const auto& [text, box] : words) {
      EXPECT_TRUE(box[0] >= field[0] && box[1] >= field[1] && box[2] <= field[2] && box[3] <= field[3])
          << text << " at " << box[0] << " " << box[1] << " " << box[2] << " " << box[3];
      // A word running sideways would have a box taller than it is wide.
      EXPECT_GT(box[2] - box[0], box[3] - box[1]) << text << " runs across its line";
    }
    // The second word starts to the right of where the first ends, and the next check holds their
    // tops within half a unit, so the two share one line.
    EXPECT_GT(words[1].second[0], words[0].second[2]);
    EXPECT_NEAR(words[1].second[1], words[0].second[1], 0.5);
  }
}

}  // namespace
}  // namespace tesk::pdf
