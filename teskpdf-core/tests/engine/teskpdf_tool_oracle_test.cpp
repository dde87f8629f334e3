// The teskpdf command line watched by strace: how often --dir makes its files durable.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "test_support.hpp"

namespace {

namespace fs = std::filesystem;

// Calls of each sync system call in an strace -c summary.
size_t sync_calls(const std::string& summary_path) {
  std::ifstream in(summary_path);
  std::string line;
  size_t total = 0;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::vector<std::string> words;
    for (std::string w; fields >> w;) words.push_back(w);
    if (words.size() < 5) continue;
    const std::string& name = words.back();
    if (name == "fsync" || name == "fdatasync" || name == "syncfs") total += std::stoul(words[3]);
  }
  return total;
}

// Every image is its own file, written whole and renamed into place, but the job syncs once
// for all of them and once for the folder, not twice per image.
TEST(TeskpdfToolOracle, ImageFilesAreMadeDurableOnceForTheJob) {
  if (!tesk::testing::tool_available("strace")) GTEST_SKIP() << "strace not installed";
  const std::string tool = std::string(TESK_BINARY_DIR) + "/tools/teskpdf";
  const fs::path dir = tesk::testing::temp_path("-teskpdf-dir");
  fs::create_directories(dir / "images");
  const std::string summary = (dir / "strace.txt").string();
  auto r = tesk::testing::run_command({"strace", "-f", "-c", "-e", "trace=fsync,fdatasync,syncfs", "-o", summary,
                                       tool, "run", "extractImages",
                                       tesk::testing::fixture_path("images/extract_jpegs.pdf"), "--dir",
                                       (dir / "images").string()});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  size_t files = 0;
  for (const auto& entry : fs::directory_iterator(dir / "images")) {
    EXPECT_EQ(entry.path().filename().string().rfind('.', 0), std::string::npos) << "a temporary file was left";
    ++files;
  }
  EXPECT_GE(files, 3u);
  EXPECT_LE(sync_calls(summary), 2u);
  fs::remove_all(dir);
}

}  // namespace
