// The teskpdf command line: exit codes and reply printing.
#include <gtest/gtest.h>

#include <filesystem>

#include "test_support.hpp"

namespace {

using tesk::testing::run_command;

std::string tool() { return std::string(TESK_BINARY_DIR) + "/tools/teskpdf"; }
std::string sample() { return std::string(TESK_SOURCE_DIR) + "/samples/sample.pdf"; }

TEST(TeskpdfTool, ExitCodes) {
  if (!std::filesystem::exists(tool())) GTEST_SKIP() << "teskpdf not built";
  struct Case {
    std::vector<std::string> args;
    int exit_code;
    const char* out_contains;
  };
  const Case cases[] = {
      {{}, 2, ""},
      {{"run"}, 2, ""},
      {{"walk", "compress", sample()}, 2, ""},
      {{"run", "compress", "/nonexistent.pdf"}, 2, ""},
      {{"run", "redact", sample()}, 1, "\"reason\":\"not_ported\""},
      {{"run", "redact", sample(), "--bogus"}, 2, ""},
      {{"run", "redact", sample(), "--options", "@/nonexistent.json"}, 2, ""},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv{tool()};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    auto r = run_command(argv);
    EXPECT_EQ(r.exit_code, c.exit_code) << r.err;
    EXPECT_NE(r.out.find(c.out_contains), std::string::npos) << r.out;
  }
}

}  // namespace
