// Page text against pdftotext -raw (white space removed, NFKC applied) on a pinned set of the
// shared corpus, and every corpus file answered by search, extractText and compressImages
// without a crash.
#include <gtest/gtest.h>

#include <filesystem>

#include <unicode/normalizer2.h>
#include <unicode/unistr.h>

#include "core/model_text.hpp"
#include "engine/run_job.hpp"
#include "test_support.hpp"
#include "text/text_whitespace.hpp"

namespace tesk::pdf {
namespace {

// Reduces one page's text to what both sides can agree on. NFKC runs first, so a ligature such as
// U+FB01 on one side equals the letters f and i on the other. White space is dropped afterwards,
// because NFKC can itself produce spaces. Differences in spacing and line breaks therefore never
// decide a comparison.
std::string comparable(const std::string& text) {
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* nfkc = icu::Normalizer2::getNFKCInstance(status);
  icu::UnicodeString normalised = nfkc->normalize(icu::UnicodeString::fromUTF8(text), status);
  std::string utf8;
  normalised.toUTF8String(utf8);
  std::string out;
  for (char32_t c : utf8_to_code_points(utf8)) {
    // U+0085 is outside the is_js_whitespace set, so it has to be named here or it would survive
    // as a difference.
    if (!is_js_whitespace(c) && c != 0x85 && c != 0x0C) append_utf8(out, c);
  }
  return out;
}

// Reads the file anew for each call and hands the job a shared, immutable buffer; options is JSON
// text.
json::Value run(std::string_view kind, const std::string& path, const std::string& options) {
  auto bytes = std::make_shared<const std::vector<uint8_t>>(testing::read_file(path));
  return run_pdf_job(kind, bytes, options);
}

// Files of the corpus whose every page must read as pdftotext reads it.
constexpr const char* kPinned[] = {
    "qpdf_qtest_qpdf_11-pages.pdf",
    "qpdf_qtest_qpdf_minimal-rotated.pdf",
    "qpdf_qtest_qpdf_minimal.pdf",
    "qpdf_qtest_qpdf_page-labels-num-tree.pdf",
    "qpdf_qtest_qpdf_outlines-with-actions.pdf",
    "qpdf_qtest_qpdf_fxo-red.pdf",
    "qpdf_qtest_qpdf_unreferenced-objects.pdf",
    "qpdf_qtest_qpdf_11-pages-with-labels.pdf",
};

TEST(TextOracle, PinnedPagesReadAsPdftotextReadsThem) {
  auto corpus = testing::corpus_dir();
  if (!corpus) GTEST_SKIP() << "shared corpus not present";
  if (!testing::tool_available("pdftotext")) GTEST_SKIP() << "pdftotext not installed";
  int compared = 0;
  for (const char* name : kPinned) {
    const std::string path = *corpus + "/qpdf/" + name;
    if (!std::filesystem::exists(path)) continue;
    json::Value r = run("extractText", path, R"({"includeWords":false})");
    ASSERT_TRUE(r.get("ok")->as_bool()) << name << " " << json::write_compact(r);
    for (const json::Value& page : r.get("pages")->as_array().items()) {
      const std::string n = std::to_string(page.get("page")->as_uint());
      // The page number comes from the job's own result and is given as both first and last page,
      // so pdftotext prints just that page; the final dash sends it to standard output.
      auto oracle = testing::run_command({"pdftotext", "-raw", "-f", n, "-l", n, path, "-"});
      ASSERT_EQ(oracle.exit_code, 0) << name;
      EXPECT_EQ(comparable(page.get("text")->as_string()), comparable(oracle.out)) << name << " page " << n;
      ++compared;
    }
  }
  // Absent pinned files are skipped, so without this check a corpus holding none of them would
  // pass with nothing compared.
  EXPECT_GT(compared, 0);
}

TEST(TextOracle, EveryCorpusFileIsAnswered) {
  auto corpus = testing::corpus_dir();
  if (!corpus) GTEST_SKIP() << "shared corpus not present";
  int files = 0;
  for (const char* folder : {"/qpdf", "/qpdf-fuzz"}) {
    for (const auto& entry : std::filesystem::directory_iterator(*corpus + folder)) {
      if (!entry.is_regular_file()) continue;
      const std::string path = entry.path().string();
      for (auto [kind, options] : {std::pair{"extractText", "{}"}, std::pair{"search", R"({"query":"e"})"},
                                   std::pair{"compressImages", "{}"}}) {
        json::Value r = run(kind, path, options);
        const json::Value* ok = r.get("ok");
        // A refusal counts as an answer: ok may be false, provided the code is not INTERNAL and a
        // message is given. Presence and type are checked first because as_bool is called on it
        // next.
        ASSERT_TRUE(ok && ok->is_bool()) << path;
        if (!ok->as_bool()) {
          EXPECT_NE(r.get("code")->as_string(), "INTERNAL") << kind << " " << path << " " << json::write_compact(r);
          EXPECT_FALSE(r.get("message")->as_string().empty()) << path;
        }
      }
      ++files;
    }
  }
  EXPECT_GT(files, 0);
}

}  // namespace
}  // namespace tesk::pdf
