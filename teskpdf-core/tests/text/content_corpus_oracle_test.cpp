// Every page of every corpus file through the content interpreter: no crash, no hang, and
// only the interpreter's own sentences as failures.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "jobs/jobopen.hpp"
#include "jobs/planned.hpp"
#include "content_recorder.hpp"
#include "test_support.hpp"
#include "text/content_interpreter.hpp"
#include "text/content_resources.hpp"

using namespace tesk::pdf;

namespace {

using tesk::testing::CountingSink;

const std::set<std::string, std::less<>>& known_failures() {
  // The set is built once, on first use. The transparent comparison lets error texts be looked up
  // without being turned into a std::string first.
  static const std::set<std::string, std::less<>> known{
      std::string(kContentStringTooLongError), std::string(kContentWordTooLongError),
      std::string(kContentNestingError),       std::string(kContentArrayTooLongError),
      std::string(kFormDepthError),            std::string(kOperationTooLargeError),
      std::string(kPageContentTooLargeError),  std::string(kRunContentTooLargeError),
      std::string(kStateNestingError),         std::string(kInlineImageError),
  };
  return known;
}

std::optional<JobDocument> open_any(const std::string& path) {
  // The bytes are shared, so up to three attempts to open the file read it from disk only once.
  auto input = std::make_shared<const Bytes>(tesk::testing::read_file(path));
  for (const std::optional<std::string>& password :
       {std::optional<std::string>(), std::optional<std::string>("user"), std::optional<std::string>("owner")}) {
    auto doc = open_job_document(input, password, "extractText", 1ull << 30, 100'000, password.has_value());
    if (doc) return std::move(*doc);
    // Only the two password errors lead to the next attempt. With any other error a password would
    // not help, so the file is given up.
    if (doc.error().code != ErrorCode::PASSWORD_REQUIRED && doc.error().code != ErrorCode::WRONG_PASSWORD) break;
  }
  return std::nullopt;
}

// No failure but the known sentences, and no file taking long. Returns the files read.
size_t run_every_page(const std::vector<std::string>& paths, size_t& pages, size_t& failed_pages) {
  // Files that cannot be opened or have no page list are left out of the count and are no failure.
  // Callers must therefore check that the count is above zero.
  size_t files = 0;
  for (const std::string& path : paths) {
    auto doc = open_any(path);
    if (!doc) continue;
    auto list = collect_job_pages(doc->document);
    if (!list) continue;
    ++files;
    // The clock starts after opening and covers all pages of the file, so the limit of 20 seconds
    // is for the whole file and not for each page.
    const auto start = std::chrono::steady_clock::now();
    for (const JobPage& page : *list) {
      ++pages;
      const Document& d = doc->document;
      // Content that cannot be put together ends this page only. It counts as failed and the next
      // page is tried.
      auto content = page_content_bytes(d, *page.dictionary);
      if (!content) {
        EXPECT_TRUE(known_failures().count(content.error())) << path << ": " << content.error();
        std::cout << path << ": " << content.error() << "\n";
        ++failed_pages;
        continue;
      }
      // The merged dictionary lives in this local because the run is given a pointer to it, and it
      // must last until the run has ended.
      std::optional<Dictionary> resources = merged_page_resources(d, *page.dictionary);
      // A new context for each page starts the operation counter and the nested content total at
      // zero, so a heavy page cannot use up the limits of the next one.
      ContentContext ctx(d);
      // Soft mask groups are run as well, so that their content is covered too.
      ctx.run_soft_mask_groups = true;
      CountingSink sink;
      auto r = run_content_stream(ctx, *content, resources ? &*resources : nullptr, kIdentityMatrix, sink);
      if (!r) {
        EXPECT_TRUE(known_failures().count(r.error())) << path << ": " << r.error();
        std::cout << path << ": " << r.error() << "\n";
        ++failed_pages;
      }
    }
    const auto seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_LT(seconds, 20.0) << path << " took too long";
  }
  return files;
}

std::vector<std::string> files_under(const std::string& dir, bool recursive) {
  std::vector<std::string> out;
  // A missing directory gives an empty list and no error.
  if (!std::filesystem::is_directory(dir)) return out;
  auto add = [&](const std::filesystem::directory_entry& entry) {
    if (entry.is_regular_file() && entry.path().extension() != ".txt") out.push_back(entry.path().string());
  };
  if (recursive) {
    for (const auto& entry : std::filesystem::recursive_directory_iterator(dir)) {
      // The recursive walk takes only .pdf files, as a documentation tree holds much else. The
      // flat walk takes any extension but .txt.
      if (entry.path().extension() == ".pdf") add(entry);
    }
  } else {
    for (const auto& entry : std::filesystem::directory_iterator(dir)) add(entry);
  }
  return out;
}

}  // namespace

TEST(ContentCorpusOracle, EveryPageRuns) {
  auto dir = tesk::testing::corpus_dir();
  if (!dir) GTEST_SKIP() << "shared corpus not present";
  std::vector<std::string> paths = files_under(*dir + "/qpdf", false);
  for (std::string& p : files_under(*dir + "/qpdf-fuzz", false)) paths.push_back(std::move(p));
  size_t pages = 0;
  size_t failed_pages = 0;
  const size_t files = run_every_page(paths, pages, failed_pages);
  // Without this the test would pass when not a single file could be read.
  EXPECT_GT(files, 0u);
  std::cout << files << " files, " << pages << " pages, " << failed_pages << " pages ended with a content limit\n";
}

// The larger real-world set, when unpacked (scripts/setup fetches it).
TEST(ContentCorpusOracle, EveryTexlivePageRuns) {
  const auto dir = tesk::testing::texlive_dir();
  if (!dir) GTEST_SKIP() << "the TeX Live documentation is not unpacked (TESK_TEXLIVE_DIR, else /tmp/texlive/x)";
  size_t pages = 0;
  size_t failed_pages = 0;
  const size_t files = run_every_page(files_under(*dir, true), pages, failed_pages);
  EXPECT_GT(files, 0u);
  // Stricter than the test above, where pages may end at a known limit: here not one page may
  // fail.
  EXPECT_EQ(failed_pages, 0u);
  std::cout << files << " files, " << pages << " pages\n";
}
