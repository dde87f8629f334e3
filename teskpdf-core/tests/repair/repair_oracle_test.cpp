// The repair against qpdf and pdftotext: each damaged fixture really is damaged, every
// rebuilt file checks clean, and keeps the page count and text of the original it was made
// from; every file of the shared corpus goes through repair and writing.
#include <gtest/gtest.h>

#include <charconv>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "repair/repair.hpp"
#include "test_support.hpp"
#include "core/writer.hpp"

namespace tesk::pdf {
namespace {

using tesk::testing::fixture_path;
using tesk::testing::run_command;
using tesk::testing::temp_path;

constexpr WriteOptions kRepairWrite{true, true, true, std::nullopt};

bool have_tools() { return tesk::testing::tool_available("qpdf") && tesk::testing::tool_available("pdftotext"); }

std::optional<uint64_t> npages(const std::string& path) {
  auto r = run_command({"qpdf", "--show-npages", path});
  uint64_t n = 0;
  auto res = std::from_chars(r.out.data(), r.out.data() + r.out.size(), n);
  if (res.ec != std::errc()) return std::nullopt;
  return n;
}

std::string text_of(const std::string& path) { return run_command({"pdftotext", "-layout", path, "-"}).out; }

struct Fixture {
  const char* file;
  const char* original;
  // A few damages are ones the repair reports while qpdf reads the file as sound.
  bool qpdf_sees_damage;
  // False where the damage takes text with it (a lost font).
  bool text_intact = true;
};

const Fixture kFixtures[] = {
    {"h1_no_header.pdf", "base.pdf", true},
    {"h2_shifted_header.pdf", "base.pdf", true},
    {"e1_no_eof.pdf", "base.pdf", false},  // a missing %%EOF alone
    {"s1_no_startxref.pdf", "base.pdf", true},
    {"s2_broken_startxref.pdf", "base.pdf", true},
    {"s3_startxref_not_xref.pdf", "base.pdf", true},
    {"s4_startxref_not_stream.pdf", "base.pdf", true},
    {"x1_bad_table_row.pdf", "base.pdf", true},
    {"x2_bad_xref_stream.pdf", "base_objstm.pdf", true},
    {"x3_incremental.pdf", "base.pdf", false},  // a sound incremental update
    {"x4_xref_stream_offset.pdf", "base_objstm.pdf", true},
    {"w1_wrong_offset.pdf", "base.pdf", true},
    {"w2_missing_object.pdf", "base.pdf", true},
    {"t1_no_trailer.pdf", "base.pdf", true},
    {"t2_trailer_without_root.pdf", "base.pdf", true},
    {"c1_bad_header.pdf", "base.pdf", true, false},
    {"c2_unparsable.pdf", "base.pdf", true},
    {"o1_missing_dict_close.pdf", "base.pdf", true},
    {"d1_truncated_object.pdf", "base.pdf", true},
    {"d2_truncated_stream.pdf", "base_meta.pdf", true},
    {"d3_corrupt_stream.pdf", "base_meta.pdf", true},
    {"m1_objstm_undecodable.pdf", "base_objstm.pdf", true},
    {"m3_objstm_bad_n.pdf", "base_objstm.pdf", true},
    {"m4_objstm_short_header.pdf", "base_objstm.pdf", true},
    {"m5_objstm_no_pairs.pdf", "base_objstm.pdf", true},
    {"m6_objstm_bad_member.pdf", "base_objstm.pdf", true},
    {"m7_objstm_member_offset.pdf", "base_objstm.pdf", true},
    {"m8_objstm_unlisted_member.pdf", "base_objstm.pdf", false},  // a listed member nothing uses
};

class RepairOracle : public ::testing::TestWithParam<Fixture> {};

TEST_P(RepairOracle, DamagedThenRebuiltClean) {
  if (!have_tools()) GTEST_SKIP() << "qpdf or pdftotext missing";
  const Fixture& f = GetParam();
  const std::string damaged = fixture_path(std::string("repair/") + f.file);
  const std::string original = fixture_path(std::string("repair/") + f.original);
  auto check = run_command({"qpdf", "--check", damaged});
  if (f.qpdf_sees_damage) {
    EXPECT_NE(check.exit_code, 0) << check.out << check.err;
  } else {
    EXPECT_EQ(check.exit_code, 0) << check.out << check.err;
  }
  EXPECT_EQ(run_command({"qpdf", "--check", original}).exit_code, 0);

  auto out = repair_document(tesk::testing::read_file(damaged));
  ASSERT_TRUE(out) << out.error().message;
  const std::string rebuilt = temp_path(".pdf");
  tesk::testing::write_file(rebuilt, write_document(out->document, kRepairWrite, WriteNone{}));
  auto clean = run_command({"qpdf", "--check", rebuilt});
  EXPECT_EQ(clean.exit_code, 0) << clean.out << clean.err;
  EXPECT_EQ(npages(rebuilt), npages(original));
  if (f.text_intact) {
    EXPECT_EQ(text_of(rebuilt), text_of(original));
  }
  std::filesystem::remove(rebuilt);
}

INSTANTIATE_TEST_SUITE_P(Fixtures, RepairOracle, ::testing::ValuesIn(kFixtures), [](const auto& info) {
  std::string name = info.param.file;
  return name.substr(0, name.find('.'));
});

// Every file of the shared corpus: repair never crashes or hangs, and whatever it rebuilds
// the writer can write.
TEST(RepairCorpus, EveryFileGoesThrough) {
  // The environment may point elsewhere (a checkout outside the usual layout).
  std::optional<std::string> dir = tesk::testing::corpus_dir();
  if (const char* env = std::getenv("TESK_CORPUS_DIR"); env && std::filesystem::is_directory(env)) dir = env;
  if (!dir) GTEST_SKIP() << "no shared corpus";
  size_t files = 0, rebuilt = 0;
  for (const char* sub : {"qpdf", "qpdf-fuzz"}) {
    const std::filesystem::path folder = std::filesystem::path(*dir) / sub;
    if (!std::filesystem::is_directory(folder)) continue;
    for (const auto& e : std::filesystem::directory_iterator(folder)) {
      if (!e.is_regular_file()) continue;
      ++files;
      auto bytes = tesk::testing::read_file(e.path().string());
      auto out = repair_document(bytes);
      if (!out) continue;
      ++rebuilt;
      Bytes written = write_document(out->document, kRepairWrite, WriteNone{});
      EXPECT_GT(written.size(), 0u) << e.path();
    }
  }
  if (files == 0) GTEST_SKIP() << "corpus folders absent";
  EXPECT_GT(rebuilt, 0u);
}

}  // namespace
}  // namespace tesk::pdf
