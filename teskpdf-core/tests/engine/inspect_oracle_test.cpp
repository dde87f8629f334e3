// The inspect report against the outside tools and against the jobs themselves: page sizes
// and rotations beside pdfinfo, encryption beside qpdf, signatures beside a pikepdf walk,
// fields and bookmarks beside readForm and readOutline, and every reported capability of
// organisePages, readForm and fillForm honoured by that job on the same file.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <map>
#include <regex>
#include <sstream>

#include "engine/run_job.hpp"
#include "test_support.hpp"

namespace tesk::pdf {
namespace {

using testing::run_command;
using testing::tool_available;

std::vector<std::string> corpus_files() {
  std::vector<std::string> files;
  if (auto dir = testing::corpus_dir()) {
    for (const auto& e : std::filesystem::directory_iterator(*dir + "/qpdf")) {
      if (e.is_regular_file() && e.path().extension() == ".pdf") files.push_back(e.path().string());
    }
  }
  if (auto dir = testing::texlive_dir()) {
    size_t taken = 0;
    for (const auto& e : std::filesystem::recursive_directory_iterator(*dir)) {
      // A sample of the real-world set keeps the run short.
      if (e.is_regular_file() && e.path().extension() == ".pdf" && taken++ % 4 == 0) files.push_back(e.path().string());
    }
  }
  std::sort(files.begin(), files.end());
  return files;
}

json::Value run_file(std::string_view kind, const std::string& path, const std::string& options = "{}") {
  return run_pdf_job(kind, std::make_shared<const Bytes>(testing::read_file(path)), options);
}

const json::Value* at(const json::Value& v, std::initializer_list<std::string_view> path) {
  const json::Value* cur = &v;
  for (std::string_view key : path) {
    const json::Object* o = cur->object_if();
    cur = o ? o->find(key) : nullptr;
    if (cur == nullptr) return nullptr;
  }
  return cur;
}

bool ok(const json::Value& reply) { return at(reply, {"ok"})->as_bool(); }

double number(const json::Value& v) {
  if (v.is_uint()) return static_cast<double>(v.as_uint());
  if (v.is_negint()) return static_cast<double>(v.as_negint());
  return v.as_float();
}

struct PdfinfoPage {
  double width = 0, height = 0;
  int rotation = 0;
};

std::vector<PdfinfoPage> pdfinfo_pages(const std::string& path, uint64_t count) {
  std::vector<PdfinfoPage> pages;
  const auto r = run_command({"timeout", "20", "pdfinfo", "-f", "1", "-l", std::to_string(count), path});
  static const std::regex size(R"(^Page\s+(\d+) size:\s+([\d.]+) x ([\d.]+) pts)");
  static const std::regex rot(R"(^Page\s+(\d+) rot:\s+(-?\d+))");
  std::istringstream in(r.out);
  std::string line;
  while (std::getline(in, line)) {
    std::smatch m;
    if (std::regex_search(line, m, size)) {
      pages.push_back({std::stod(m[2].str()), std::stod(m[3].str()), 0});
    } else if (std::regex_search(line, m, rot) && !pages.empty()) {
      pages.back().rotation = std::stoi(m[2].str());
    }
  }
  return pages;
}

TEST(InspectOracle, FactsAgreeWithTheTools) {
  if (!tool_available("pdfinfo") || !tool_available("qpdf")) GTEST_SKIP() << "poppler-utils or qpdf missing";
  const auto files = corpus_files();
  if (files.empty()) GTEST_SKIP() << "no corpus";
  std::map<std::string, size_t> classes;
  std::vector<std::string> signed_candidates;
  std::map<std::string, std::string> our_names;
  for (const std::string& path : files) {
    const json::Value r = run_file("inspect", path);
    if (!ok(r)) {
      ++classes["refused " + at(r, {"code"})->as_string()];
      continue;
    }
    ++classes["answered"];
    const uint64_t count = at(r, {"pageCount"})->as_uint();
    const json::Array& pages = at(r, {"pages"})->as_array();
    ASSERT_EQ(pages.size(), count) << path;
    // pdfinfo reads the crop box without turning it: compare in that form, within its two
    // decimals; files whose trees poppler reads differently are counted, not compared.
    const auto theirs = pdfinfo_pages(path, count);
    if (theirs.size() != count) {
      ++classes["pdfinfo lists another page count"];
    } else {
      for (size_t i = 0; i < count; ++i) {
        const json::Object& page = pages.items()[i].as_object();
        const int rotation = static_cast<int>(page.find("rotation")->as_uint());
        double w = number(*page.find("width")), h = number(*page.find("height"));
        if (rotation == 90 || rotation == 270) std::swap(w, h);
        const int their_rotation = ((theirs[i].rotation % 360) + 360) % 360;
        EXPECT_EQ(rotation, their_rotation % 90 == 0 ? their_rotation : 0) << path << " page " << i + 1;
        // Without the probe the sizes are whole numbers.
        const double tolerance = page.find("width")->is_float() || page.find("height")->is_float() ? 0.01 : 0.5;
        EXPECT_NEAR(w, theirs[i].width, tolerance + 1e-9) << path << " page " << i + 1;
        EXPECT_NEAR(h, theirs[i].height, tolerance + 1e-9) << path << " page " << i + 1;
      }
    }
    const auto enc = run_command({"timeout", "20", "qpdf", "--show-encryption", path});
    const bool encrypted = at(r, {"encryption", "encrypted"})->as_bool();
    const bool qpdf_plain = enc.out.find("File is not encrypted") != std::string::npos;
    const bool qpdf_locked = enc.out.find("R = ") != std::string::npos;
    // qpdf gives no verdict on some damaged files it cannot read.
    if (qpdf_plain || qpdf_locked) {
      EXPECT_EQ(encrypted, qpdf_locked) << path;
    } else {
      ++classes["qpdf gives no encryption verdict"];
    }
    if (encrypted) {
      std::smatch m;
      static const std::regex revision(R"(R = (\d+))");
      if (std::regex_search(enc.out, m, revision)) {
        EXPECT_NE(at(r, {"encryption", "cipher"})->as_string().find("R" + m[1].str()), std::string::npos) << path;
      }
    }
    // Fields beside readForm; bookmarks beside readOutline.
    const json::Value form = run_file("readForm", path);
    if (ok(form)) {
      EXPECT_EQ(at(r, {"forms", "fieldCount"})->as_uint(), at(form, {"fields"})->as_array().size()) << path;
    }
    const json::Value outline = run_file("readOutline", path);
    if (ok(outline)) {
      EXPECT_EQ(at(r, {"bookmarks", "topLevelCount"})->as_uint(), at(outline, {"outline"})->as_array().size()) << path;
    }
    signed_candidates.push_back(path);
    our_names[path] = json::write_compact(*at(r, {"signatures", "fieldNames"}));
  }
  // Signatures beside an independent pikepdf walk.
  if (std::filesystem::exists("/usr/bin/python3") && !signed_candidates.empty()) {
    std::vector<std::string> argv{"/usr/bin/python3",
                                  std::string(TESK_SOURCE_DIR) + "/teskpdf-core/tests/engine/inspect_signatures.py"};
    argv.insert(argv.end(), signed_candidates.begin(), signed_candidates.end());
    const auto walk = run_command(argv);
    std::istringstream in(walk.out);
    std::string line;
    while (std::getline(in, line)) {
      auto parsed = json::parse(line, 16);
      ASSERT_TRUE(parsed) << line;
      const std::string file = at(*parsed, {"file"})->as_string();
      if (const json::Value* names = at(*parsed, {"names"})) {
        EXPECT_EQ(our_names[file], json::write_compact(*names)) << file;
      } else {
        ++classes["pikepdf cannot open"];
      }
    }
  }
  for (const auto& [name, n] : classes) std::cout << "  " << name << ": " << n << "\n";
}

// A tool inspect calls supported must accept the file; one it calls unsupported must refuse
// it with the reason inspect gave.
TEST(InspectOracle, CapabilitiesAgreeWithTheJobs) {
  const auto files = corpus_files();
  if (files.empty()) GTEST_SKIP() << "no corpus";
  struct Tool {
    const char* capability;
    const char* kind;
    std::function<std::string(uint64_t pages)> options;
  };
  const Tool tools[] = {
      {"organisePages", "organisePages", [](uint64_t) { return std::string(R"({"action":"reverse"})"); }},
      {"readForm", "readForm", [](uint64_t) { return std::string("{}"); }},
      {"fillForm", "fillForm", [](uint64_t) { return std::string(R"({"values":{}})"); }},
  };
  std::map<std::string, size_t> agreed;
  for (const std::string& path : files) {
    const json::Value r = run_file("inspect", path);
    if (!ok(r)) continue;
    for (const Tool& tool : tools) {
      const json::Value* cap = at(r, {"capabilities", tool.capability});
      const bool said = at(*cap, {"supported"})->as_bool();
      std::string options = tool.options(at(r, {"pageCount"})->as_uint());
      // A document that allows rotation only is asked for a rotation.
      if (const json::Value* rotation_only = at(*cap, {"rotationOnly"}); rotation_only && rotation_only->as_bool()) {
        options = R"({"action":"rotate"})";
      }
      const json::Value reply = run_file(tool.kind, path, options);
      // fillForm may still refuse what the values ask; with no values it only runs its gates.
      const json::Value* message = at(reply, {"message"});
      if (said) {
        EXPECT_TRUE(ok(reply)) << path << " " << tool.capability << ": inspect says supported, the job "
                               << (message ? message->as_string() : std::string("ok"));
      } else if (!ok(reply)) {
        if (const json::Value* reason = at(*cap, {"reason"})) {
          EXPECT_EQ(reason->as_string(), message->as_string()) << path << " " << tool.capability;
        }
      } else {
        // Refused by inspect, run by the job: a form without editable fields is not worth
        // filling; a page with more text than a form read takes, or whose text cannot be
        // read, refuses the form tools before they run.
        const json::Value* reason = at(*cap, {"reason"});
        const json::Value* read_form_reason = at(r, {"capabilities", "readForm", "reason"});
        const std::string_view name = tool.capability;
        const bool explained =
            reason && ((name == "fillForm" && reason->as_string() == "This PDF has no editable AcroForm fields.") ||
                       reason->as_string() == "This page has too much text to process safely." ||
                       (name == "fillForm" && read_form_reason && read_form_reason->as_string() == reason->as_string()));
        EXPECT_TRUE(explained)
            << path << " " << tool.capability << ": inspect says " << json::write_compact(*cap) << ", the job ok";
      }
      ++agreed[std::string(tool.capability) + (said ? " supported" : " refused")];
    }
  }
  for (const auto& [name, n] : agreed) std::cout << "  " << name << ": " << n << "\n";
}

}  // namespace
}  // namespace tesk::pdf
