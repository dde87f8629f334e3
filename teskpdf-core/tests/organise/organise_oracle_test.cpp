// organisePages over real documents: the texlive manuals and the shared corpus, four plans
// each. Outputs pass qpdf --check and organise_compare.py (pikepdf: page count, content per
// page, Rotate, links, bookmarks); refusals use only the job's own texts.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/pages.hpp"
#include "core/parser_load.hpp"
#include "organise_pdf.hpp"
#include "test_support.hpp"

namespace tesk::pdf {
namespace {

namespace fs = std::filesystem;
using testing::run_command;

// The probe in have_tools and the comparison in check_file both use this interpreter, so a pikepdf
// found by the probe is the one the script will import.
constexpr const char* kPython = "/usr/bin/python3";
constexpr unsigned kWorkers = 6;
// Matches the 5,000 pages named in the refusal texts, so plans_for does not ask for an output the
// job would turn away for its length.
constexpr size_t kMaxPlanPages = 5000;

std::string compare_script() {
  return std::string(TESK_SOURCE_DIR) + "/teskpdf-core/tests/organise/organise_compare.py";
}

// Importing pikepdf is the real probe: a Python without the module exits non-zero, and the tests
// are skipped rather than failing on every file.
bool have_tools() {
  return testing::tool_available("qpdf") &&
         run_command({kPython, "-c", "import pikepdf"}).exit_code == 0;
}

// Every text the job may refuse a document with; the limit messages carry numbers.
bool known_refusal(const std::string& message) {
  // Matching is exact, so a text reworded in the job must be changed here too, or each document
  // refused with it is reported as a failure.
  static const std::set<std::string> texts = {
      "The PDF file is empty (0 bytes).",
      "The file is not a valid PDF or the header is corrupt.",
      "Invalid PDF buffer",
      "Invalid PDF: missing Root catalog",
      "This PDF has no readable pages.",
      "This PDF has a damaged page tree.",
      "Page management supports PDFs with 1 to 5,000 pages.",
      "Keep between 1 and 5,000 pages in the PDF.",
      "This PDF requires a password to open.",
      "The password is incorrect for this PDF.",
      "Password-protected PDFs are not supported in Organise PDF.",
      "This PDF needs repair before its pages can be changed safely.",
      "This PDF has no pages.",
      "This PDF contains document features that page management cannot preserve yet.",
      "This PDF has no document catalog.",
      "Digitally signed PDFs cannot be reorganised without invalidating their signatures.",
      "This PDF has an unsupported form structure.",
      "XFA forms are not supported by page management yet.",
      "Layered PDFs are not supported by page management yet.",
      "This PDF has a damaged page dictionary.",
      "This PDF contains interactive page features that page management cannot preserve yet.",
      "Tagged PDFs can be rotated, but other page changes are not supported yet.",
      // With the tag analysis in, a tagged document refuses plans that insert pages.
      "This tagged PDF can be reordered, rotated, or have pages deleted or extracted; inserting other PDFs is not "
      "supported yet.",
      "This tagged PDF can be reordered, rotated or given blank pages; inserting other PDFs, deleting and extracting "
      "pages are not supported yet.",
      "This PDF has unsupported legacy destinations.",
      "This PDF has an unsupported bookmark structure.",
      "Bookmark limit exceeded.",
      "The form field has no visible appearance to duplicate.",
      "Invalid page annotation.",
      "This PDF holds more compressed data than one job may decode.",
      "This PDF holds more objects than one job may keep in memory.",
  };
  // These two messages carry numbers that vary by file, so just the fixed start is compared.
  return texts.count(message) || message.starts_with("PDF page count (") || message.starts_with("Input PDF size (");
}

// One request together with its expected result. options is the JSON given to the job; pages
// lists, for each output page, the zero-based source page or nullopt for a blank; rotation is the
// turn expected on the pages.
struct Plan {
  std::string name;
  std::string options;
  std::vector<std::optional<size_t>> pages;
  int rotation = 0;
};

// Writes the expected pages for the comparison script: {2, nullopt, 0} becomes "[2,null,0]".
std::string list_json(const std::vector<std::optional<size_t>>& pages) {
  std::string s = "[";
  for (size_t i = 0; i < pages.size(); ++i) {
    if (i) s += ",";
    s += pages[i] ? std::to_string(*pages[i]) : "null";
  }
  return s + "]";
}

// The options count pages from 1 and the expected lists from 0, hence the i + 1 wherever a number
// goes into the JSON.
std::vector<Plan> plans_for(size_t n) {
  std::vector<Plan> plans;
  Plan reverse{"reverse", R"({"action":"reverse"})", {}, 0};
  // The test reads i before lowering it, so the unsigned counter stops correctly at zero: n = 3
  // pushes 2, 1, 0, and n = 0 pushes nothing.
  for (size_t i = n; i-- > 0;) reverse.pages.push_back(i);
  plans.push_back(reverse);
  Plan odd{"odd pages", "", {}, 0};
  std::string numbers;
  // For n = 5 this expects indexes 0, 2, 4 and asks for pages "1,3,5".
  for (size_t i = 0; i < n; i += 2) {
    odd.pages.push_back(i);
    numbers += (numbers.empty() ? "" : ",") + std::to_string(i + 1);
  }
  odd.options = R"({"action":"extract","pageNumbers":[)" + numbers + "]}";
  plans.push_back(odd);
  Plan rotate{"rotate 90", R"({"action":"rotate"})", {}, 90};
  for (size_t i = 0; i < n; ++i) rotate.pages.push_back(i);
  plans.push_back(rotate);
  // The plan adds a second copy of page 1 and a blank, two pages more than the source, so it is
  // left out above 4,998 pages.
  if (n + 2 <= kMaxPlanPages) {
    // The options string is left open here and closed after the loop. For n = 3 the result is
    // pages 1, 1, blank, 2, 3, expected as 0, 0, null, 1, 2.
    Plan dup{"duplicate and blank", R"({"pages":[{"page":1},{"page":1},{"source":"blank"})", {0, 0, std::nullopt}, 0};
    for (size_t i = 1; i < n; ++i) {
      dup.options += R"(,{"page":)" + std::to_string(i + 1) + "}";
      dup.pages.push_back(i);
    }
    dup.options += "]}";
    plans.push_back(dup);
  }
  return plans;
}

// Shared by all workers of one check_all call. Workers change it under lock; report reads it
// without the lock, after the threads are joined.
struct Tally {
  std::mutex lock;
  size_t outputs = 0;
  size_t refused = 0;
  size_t links = 0;
  size_t bookmarks = 0;
  std::vector<std::string> failures;
  // Takes the lock itself, so it must not be called with the lock already held: std::mutex is not
  // recursive.
  void fail(std::string text) {
    std::lock_guard g(lock);
    failures.push_back(std::move(text));
  }
};

int qpdf_check(const std::string& path) { return run_command({"qpdf", "--check", path}).exit_code; }

// Runs every plan on one file and checks what comes out.
void check_file(const std::string& path, bool compare, Tally& tally) {
  const std::vector<uint8_t> bytes = testing::read_file(path);
  // A file that does not load still counts as one page, so the plans are run on it and its refusal
  // text is checked.
  size_t pages = 1;
  if (auto doc = load_document(bytes)) pages = std::max<size_t>(1, collect_pages(*doc).size());
  // Filled after the first plan that gives an output, so qpdf reads the input once at most, and
  // not at all when every plan is refused.
  std::optional<int> input_check;
  for (const Plan& plan : plans_for(pages)) {
    auto reply = testing::run_organise(bytes, plan.options);
    if (!reply.ok()) {
      std::lock_guard g(tally.lock);
      ++tally.refused;
      // Pushes directly instead of calling fail, because the lock is already held here.
      if (!known_refusal(reply.message())) tally.failures.push_back(path + " (" + plan.name + "): " + reply.message());
      continue;
    }
    const std::string out = testing::temp_path("_organised.pdf");
    testing::write_file(out, reply.out);
    const int check = qpdf_check(out);
    // qpdf exits with 0 for no trouble, 2 for errors and 3 for warnings. An input with 3 may
    // therefore give an output with 3 but not with 2, while an input with 0 must give 0.
    if (!input_check) input_check = qpdf_check(path);
    // A clean input gives a clean output; a damaged one keeps at most its own trouble (a
    // broken stream is copied as it is).
    if ((check != 0 && *input_check == 0) || (check == 2 && *input_check != 2)) {
      tally.fail(path + " (" + plan.name + "): qpdf --check exit " + std::to_string(check));
    } else if (compare) {
      // The script gets both files, the expected page list and the rotation, and is told whether
      // the input was damaged to begin with.
      auto r = run_command({kPython, compare_script(), path, out, list_json(plan.pages), std::to_string(plan.rotation),
                            *input_check == 0 ? "clean" : "damaged"});
      if (r.exit_code != 0) {
        tally.fail(path + " (" + plan.name + "): " + r.out.substr(0, 600) + r.err.substr(0, 300));
      } else {
        std::lock_guard g(tally.lock);
        // The offsets 11 and 13 are the lengths of the searched keys with their colon and space;
        // stoul then reads the digits and stops at the first other character.
        const size_t at = r.out.find("\"linksIn\": ");
        if (at != std::string::npos) tally.links += std::stoul(r.out.substr(at + 11));
        const size_t bm = r.out.find("\"bookmarks\": ");
        if (bm != std::string::npos) tally.bookmarks += std::stoul(r.out.substr(bm + 13));
      }
    }
    {
      // Counts each document written, including those that failed a check.
      std::lock_guard g(tally.lock);
      ++tally.outputs;
    }
    fs::remove(out);
  }
}

void check_all(const std::vector<std::string>& files, bool compare, Tally& tally) {
  std::atomic<size_t> next{0};
  std::vector<std::thread> workers;
  for (unsigned w = 0; w < kWorkers; ++w) {
    workers.emplace_back([&] {
      // The atomic increment hands each index to one worker, so a thread busy with a large manual
      // does not hold up the others. A worker ends at its first index past the end.
      for (size_t i; (i = next++) < files.size();) check_file(files[i], compare, tally);
    });
  }
  // The threads hold references to next, files and tally, so they must end before this function
  // returns.
  for (auto& t : workers) t.join();
}

std::vector<std::string> pdfs_under(const std::string& dir, bool any_extension = false) {
  std::vector<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    if (e.is_regular_file() && (any_extension || e.path().extension() == ".pdf")) out.push_back(e.path().string());
  }
  // Directory iteration has no fixed order, and each shard lists the directory anew. Sorting gives
  // them the same list, without which shards could overlap or miss files.
  std::sort(out.begin(), out.end());
  return out;
}

void report(const Tally& t) {
  for (size_t i = 0; i < t.failures.size(); ++i) {
    // The first 40 failures become test failures, which is enough to fail the test; the rest are
    // printed in short form.
    if (i < 40) {
      ADD_FAILURE() << t.failures[i];
    } else {
      std::printf("also: %s\n", t.failures[i].c_str());
    }
  }
  std::printf("outputs %zu, refused %zu, links checked %zu, bookmarks checked %zu, failures %zu\n", t.outputs,
              t.refused, t.links, t.bookmarks, t.failures.size());
}

// The sets are checked in shards, each its own test with its own time limit: one process for all
// of a set (four plans, qpdf and pikepdf each) outlasts the limit on a busy machine.
constexpr size_t kCorpusShards = 4;

std::vector<std::string> shard_of(const std::vector<std::string>& all, size_t shard) {
  std::vector<std::string> mine;
  // Takes every fourth file from its own start: of 10 files, shard 1 gets indexes 1, 5 and 9.
  // Together the shards cover each file once.
  for (size_t i = shard; i < all.size(); i += kCorpusShards) mine.push_back(all[i]);
  return mine;
}

class OrganiseCorpusShard : public ::testing::TestWithParam<size_t> {};

TEST_P(OrganiseCorpusShard, TexliveManuals) {
  if (!have_tools()) GTEST_SKIP() << "qpdf or pikepdf for /usr/bin/python3 missing";
  auto dir = testing::texlive_dir();
  if (!dir) GTEST_SKIP() << "texlive documentation not unpacked";
  Tally tally;
  check_all(shard_of(pdfs_under(*dir), GetParam()), true, tally);
  report(tally);
  // A shard with no files, or with every plan refused, would otherwise pass without having checked
  // an output.
  EXPECT_GT(tally.outputs, 0u);
}

TEST_P(OrganiseCorpusShard, SharedCorpus) {
  if (!have_tools()) GTEST_SKIP() << "qpdf or pikepdf for /usr/bin/python3 missing";
  auto dir = testing::corpus_dir();
  if (!dir) GTEST_SKIP() << "shared corpus missing";
  Tally tally;
  check_all(shard_of(pdfs_under(*dir + "/qpdf"), GetParam()), true, tally);
  report(tally);
}

// The end of Range is exclusive, so the parameters are 0 to 3, one for each shard.
INSTANTIATE_TEST_SUITE_P(OrganiseOracle, OrganiseCorpusShard, ::testing::Range<size_t>(0, kCorpusShards));

TEST(OrganiseOracle, FuzzInputs) {
  if (!have_tools()) GTEST_SKIP() << "qpdf or pikepdf for /usr/bin/python3 missing";
  auto dir = testing::corpus_dir();
  if (!dir) GTEST_SKIP() << "shared corpus missing";
  // An answer for each, never a crash; whatever is written passes qpdf.
  Tally tally;
  // Fuzz inputs are taken whatever their extension, and the page comparison is off: here the
  // refusal text and the qpdf result are what count.
  check_all(pdfs_under(*dir + "/qpdf-fuzz", true), false, tally);
  report(tally);
}

}  // namespace
}  // namespace tesk::pdf
