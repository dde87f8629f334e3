// Compress outputs checked by outside tools: qpdf finds no fault and pdftotext reads the same
// text before and after, on the sample, on files qpdf restructures, and on the shared corpus.
#include <gtest/gtest.h>

#include <filesystem>

#include "jobs/compress.hpp"
#include "test_support.hpp"

namespace tesk::pdf {
namespace {

using testing::run_command;

std::string sample() { return std::string(TESK_SOURCE_DIR) + "/samples/sample.pdf"; }

bool tools_present() {
  return testing::tool_available("qpdf") && testing::tool_available("pdftotext");
}

std::string text_of(const std::string& path) {
  auto r = run_command({"pdftotext", "-q", path, "-"});
  EXPECT_EQ(r.exit_code, 0) << path << ": " << r.err;
  return r.out;
}

void expect_clean(const std::string& path) {
  auto r = run_command({"qpdf", "--check", path});
  EXPECT_EQ(r.exit_code, 0) << path << ":\n" << r.out << r.err;
}

// Compresses the file, writes the output beside it, checks it; returns the output path.
std::string compress_file(const std::string& in) {
  auto input = std::make_shared<const Bytes>(testing::read_file(in));
  auto r = compress_document(input, std::nullopt, JobLimits{});
  EXPECT_TRUE(r) << in << ": " << (r ? "" : r.error().message);
  if (!r) return {};
  const std::string out = testing::temp_path("_compressed.pdf");
  testing::write_file(out, *r->document);
  return out;
}

TEST(CompressOracle, OutputsPassQpdfAndKeepTheirText) {
  if (!tools_present()) GTEST_SKIP() << "qpdf or pdftotext not installed";
  std::vector<std::string> inputs{sample()};
  // The sample restructured: object streams with a cross-reference stream, and uncompressed.
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"--object-streams=generate"}, {"--stream-data=uncompress", "--object-streams=disable"},
           {"--linearize"}}) {
    const std::string out = testing::temp_path("_variant.pdf");
    std::vector<std::string> argv{"qpdf"};
    argv.insert(argv.end(), args.begin(), args.end());
    argv.push_back(sample());
    argv.push_back(out);
    ASSERT_EQ(run_command(argv).exit_code, 0);
    inputs.push_back(out);
  }
  for (const std::string& in : inputs) {
    const std::string out = compress_file(in);
    if (out.empty()) continue;
    expect_clean(out);
    EXPECT_EQ(text_of(in), text_of(out)) << in;
  }
}

TEST(CompressOracle, CorpusOutputsPassQpdf) {
  auto dir = testing::corpus_dir();
  if (!dir) GTEST_SKIP() << "shared corpus not present";
  if (!tools_present()) GTEST_SKIP() << "qpdf or pdftotext not installed";
  size_t compressed = 0;
  for (const auto& entry : std::filesystem::directory_iterator(*dir + "/qpdf")) {
    if (entry.path().extension() != ".pdf") continue;
    const std::string in = entry.path().string();
    auto input = std::make_shared<const Bytes>(testing::read_file(in));
    auto r = compress_document(input, std::nullopt, JobLimits{});
    if (!r) continue;  // refusals are fine; crashes and unsound outputs are not
    if (!r->result.get("changed")->as_bool()) {
      EXPECT_EQ(*r->document, *input) << in;
      continue;
    }
    ++compressed;
    const std::string out = testing::temp_path("_corpus.pdf");
    testing::write_file(out, *r->document);
    // Faults of the input (broken filter data kept as it is, readers disagreeing about a
    // damaged file) may remain in the output; sound inputs must give sound outputs.
    if (run_command({"qpdf", "--check", in}).exit_code != 0) continue;
    auto check = run_command({"qpdf", "--check", out});
    EXPECT_EQ(check.exit_code, 0) << in << ":\n" << check.out << check.err;
    auto before = run_command({"timeout", "20", "pdftotext", "-q", in, "-"});
    if (before.exit_code == 0) {
      auto after = run_command({"timeout", "20", "pdftotext", "-q", out, "-"});
      if (before.out != after.out) {
        // Where readers disagree about an input (an object deleted by a later update that
        // pdftotext still shows), qpdf's own rewrite is the reference.
        const std::string ref = testing::temp_path("_qpdf.pdf");
        run_command({"qpdf", in, ref});
        auto ref_text = run_command({"timeout", "20", "pdftotext", "-q", ref, "-"});
        EXPECT_EQ(ref_text.out, after.out) << in;
      }
    }
  }
  EXPECT_GT(compressed, 0u);
}

}  // namespace
}  // namespace tesk::pdf
