// Repaired outputs checked by outside tools: every one passes qpdf --check, and where the
// damage left the pages whole, pdftotext reads the same text as in the undamaged original.
#include <gtest/gtest.h>

#include <filesystem>

#include "engine/run_job.hpp"
#include "test_support.hpp"

namespace tesk::pdf {
namespace {

std::string pdftotext(const std::string& path) {
  auto r = testing::run_command({"pdftotext", "-q", path, "-"});
  return r.exit_code == 0 ? r.out : "<failed>";
}

TEST(RepairJobOracle, OutputsPassQpdfAndKeepTheText) {
  if (!testing::tool_available("qpdf") || !testing::tool_available("pdftotext")) GTEST_SKIP() << "qpdf or pdftotext missing";
  const std::string original = pdftotext(testing::fixture_path("repair/base.pdf"));
  ASSERT_NE(original, "<failed>");
  int same_text = 0;
  for (const auto& e : std::filesystem::directory_iterator(testing::fixture_path("repair"))) {
    if (e.path().extension() != ".pdf") continue;
    const std::string name = e.path().filename().string();
    json::Value r = run_pdf_job("repairDocument",
                                std::make_shared<const std::vector<uint8_t>>(testing::read_file(e.path().string())), "{}");
    ASSERT_TRUE(r.get("ok")->as_bool()) << name << " " << json::write_compact(r);
    auto bytes = r.get("bytes")->as_array().as_bytes();
    ASSERT_TRUE(bytes);
    const std::string out = testing::temp_path("_" + name);
    testing::write_file(out, **bytes);
    auto check = testing::run_command({"qpdf", "--check", out});
    EXPECT_EQ(check.exit_code, 0) << name << "\n" << check.out << check.err;
    // Nothing was lost: the text must be the original's.
    if (r.get("lost")->as_array().empty()) {
      EXPECT_EQ(pdftotext(out), original) << name;
      ++same_text;
    }
  }
  EXPECT_GT(same_text, 0);
}

}  // namespace
}  // namespace tesk::pdf
