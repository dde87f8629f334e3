// Page count, page order and rotation against qpdf (--show-npages, --show-pages) and pdfinfo,
// on the page fixtures, the loading fixtures and, when present, the shared corpus.
#include <gtest/gtest.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "core/model.hpp"
#include "core/pages.hpp"
#include "core/parser.hpp"
#include "core/parser_load.hpp"
#include "test_support.hpp"

namespace tesk::pdf {
namespace {

using tesk::testing::read_file;
using tesk::testing::run_command;

std::optional<uint64_t> qpdf_npages(const std::string& path) {
  auto r = run_command({"qpdf", "--show-npages", path});
  if (r.exit_code != 0) return std::nullopt;  // warnings (3) or errors (2): no clean answer
  uint64_t n = 0;
  // from_chars stops at the first character that is not a digit, so the line end after the number
  // does no harm. Output that doesn't start with a number, or one too large for 64 bits, sets ec
  // and gives no answer.
  auto res = std::from_chars(r.out.data(), r.out.data() + r.out.size(), n);
  if (res.ec != std::errc()) return std::nullopt;
  return n;
}

// "page 3: 12 0 R" lines, in order.
std::vector<uint32_t> qpdf_page_numbers(const std::string& path) {
  auto r = run_command({"qpdf", "--show-pages", path});
  std::vector<uint32_t> out;
  size_t pos = 0;
  while ((pos = r.out.find("page ", pos)) != std::string::npos) {
    size_t colon = r.out.find(": ", pos);
    if (colon == std::string::npos) break;
    uint32_t n = 0;
    // Skips the colon and the space, then reads up to the next space, so "12 0 R" gives 12 and the
    // generation is left out.
    std::from_chars(r.out.data() + colon + 2, r.out.data() + r.out.size(), n);
    out.push_back(n);
    // Going on from the colon moves the search past the "page " just handled; without this the
    // loop would find it again for ever.
    pos = colon;
  }
  return out;
}

// "Page    2 rot:   180" lines of pdfinfo, in order.
std::vector<int64_t> pdfinfo_rotations(const std::string& path, size_t pages) {
  // pdfinfo prints one line per page only when it is given a page range.
  auto r = run_command({"pdfinfo", "-f", "1", "-l", std::to_string(pages), path});
  std::vector<int64_t> out;
  size_t pos = 0;
  while ((pos = r.out.find("rot:", pos)) != std::string::npos) {
    // Steps over "rot:" and then over the padding, because from_chars does not skip leading
    // spaces.
    pos += 4;
    while (pos < r.out.size() && r.out[pos] == ' ') ++pos;
    int64_t v = 0;
    std::from_chars(r.out.data() + pos, r.out.data() + r.out.size(), v);
    out.push_back(v);
  }
  return out;
}

Document load_path(const std::string& path) {
  auto doc = load_document(read_file(path));
  // ASSERT can't be used in a function that returns a value, so a failed load is recorded here and
  // the caller carries on with an empty document.
  EXPECT_TRUE(doc.has_value()) << path;
  return doc ? std::move(*doc) : Document{};
}

TEST(PagesOracle, FixturesAgreeWithQpdfAndPdfinfo) {
  if (!tesk::testing::tool_available("qpdf") || !tesk::testing::tool_available("pdfinfo")) {
    GTEST_SKIP() << "qpdf or pdfinfo not installed";
  }
  const std::string dir = std::string(TESK_SOURCE_DIR) + "/teskpdf-core/tests/fixtures/pages/";
  for (const char* name : {"nested.pdf", "nested_objstm.pdf"}) {
    const std::string path = dir + name;
    Document doc = load_path(path);
    // A recovered document counts its pages by walking the tree, so the comparison below would no
    // longer test the stored Count.
    ASSERT_FALSE(doc.recovered) << name;
    EXPECT_EQ(page_count(doc).value(), qpdf_npages(path).value()) << name;
    auto pages = collect_pages_strict(doc).value();
    EXPECT_EQ(pages, qpdf_page_numbers(path)) << name;
    // On an undamaged tree the lenient, strict and counted walks must all give the same list.
    EXPECT_EQ(collect_pages(doc), pages) << name;
    EXPECT_EQ(collect_pages_counted(doc).value(), pages) << name;
    std::vector<int64_t> rotations;
    for (uint32_t n : pages) rotations.push_back(read_page_box(doc, n).box.rotation);
    EXPECT_EQ(rotations, pdfinfo_rotations(path, pages.size())) << name;
    // The two readers start from different things, a dictionary and an object number, but must
    // agree on the box and the rotation.
    for (uint32_t n : pages) {
      EXPECT_EQ(visible_page_box(doc, doc.objects.at(n).object.as_dict()), read_page_box(doc, n).box) << name << n;
    }
  }
  // The boxes of nested.pdf, in page order: crop inherited, own crop, root box, two levels
  // down, a flipped own box.
  Document doc = load_path(dir + "nested.pdf");
  auto pages = collect_pages_strict(doc).value();
  const Rect want[] = {{10, 10, 390, 590}, {50, 50, 200, 600}, {0, 0, 612, 792},
                       {0, 0, 300, 300},   {0, 0, 300, 300},   {0, 0, 612, 792}};
  // Guards the indexing of pages in the loop below.
  ASSERT_EQ(pages.size(), 6u);
  for (size_t i = 0; i < 6; ++i) EXPECT_EQ(read_page_box(doc, pages[i]).box.rect, want[i]) << i;
}

// Files qpdf reads without any warning and we load through their cross-reference data.
void compare_counts_in(const std::filesystem::path& dir, size_t& compared) {
  std::vector<std::filesystem::path> files;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    if (e.path().extension() == ".pdf") files.push_back(e.path());
  }
  // directory_iterator gives no fixed order; sorting makes failures appear in the same order on
  // each run.
  std::sort(files.begin(), files.end());
  for (const auto& f : files) {
    auto want = qpdf_npages(f.string());
    if (!want) continue;
    auto doc = load_document(read_file(f.string()));
    // Recovered documents are left out because their count comes from a walk of the tree and not
    // from Count.
    if (!doc || doc->recovered || doc->encrypted) continue;
    auto ours = page_count(*doc);
    // A failure here leaves only this helper: the rest of the directory is skipped, but the
    // calling test goes on.
    ASSERT_TRUE(ours.has_value()) << f << ": " << ours.error();
    EXPECT_EQ(*ours, *want) << f;
    ++compared;
  }
}

TEST(PagesOracle, PageCountsAgreeWithQpdf) {
  if (!tesk::testing::tool_available("qpdf")) GTEST_SKIP() << "qpdf not installed";
  size_t compared = 0;
  compare_counts_in(std::string(TESK_SOURCE_DIR) + "/teskpdf-core/tests/fixtures/load", compared);
  compare_counts_in(std::string(TESK_SOURCE_DIR) + "/samples", compared);
  // Without a lower bound the test would pass even if every file had been skipped.
  EXPECT_GT(compared, 5u);
  std::optional<std::string> corpus = tesk::testing::corpus_dir();
  // The environment variable takes precedence over the directory that corpus_dir() finds.
  if (const char* env = std::getenv("TESK_CORPUS_DIR")) corpus = env;
  // The skip comes after the fixture and sample files, so those are compared even where there is
  // no corpus.
  if (!corpus || !std::filesystem::exists(*corpus + "/qpdf")) GTEST_SKIP() << "shared corpus absent";
  compare_counts_in(*corpus + "/qpdf", compared);
  // The counter runs on from the directories above, so their files are part of the 300.
  EXPECT_GT(compared, 300u);
}

}  // namespace
}  // namespace tesk::pdf
