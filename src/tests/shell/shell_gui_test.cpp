// The real window under Xvfb, driven by WebKitWebDriver: the page from the asset table, a job
// through the page, raw bodies with headers, and refused requests. Skips without the tools.
#include <unistd.h>

#include <filesystem>
#include <set>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <tesk/json.hpp>

#include "shell/app_data.hpp"
#include "tests/support/gui_checks.hpp"

namespace tesk::app {
namespace {

namespace fs = std::filesystem;

constexpr auto kSessionLimit = std::chrono::seconds(240);

// Runs one scenario of the WebDriver script and returns check name -> (ok, detail).
std::map<std::string, std::pair<bool, std::string>> run_scenario(const std::string& scenario, const fs::path& binary) {
  fs::path appdata = fs::temp_directory_path() / ("tesk-gui-" + unique_id());
  fs::create_directories(appdata);
  // A start number of our own keeps parallel xvfb-run calls from picking the same display.
  std::string server = fmt::to_string(200 + (::getpid() % 700));
  auto r = testing::run_process(
      {"/usr/bin/xvfb-run", "-a", "-n", server, "/usr/bin/python3",
       (fs::path(TESK_SOURCE_DIR) / "src" / "tests" / "gui" / "webdriver_check.py").string(), scenario, binary.string(),
       (fs::path(TESK_SOURCE_DIR) / "samples" / "sample.pdf").string()},
      "", {"APPDATA=" + appdata.string()}, kSessionLimit);
  fs::remove_all(appdata);
  EXPECT_FALSE(r.timed_out) << r.err;
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  auto checks = testing::parse_check_lines(r.out);
  return checks;
}

class ShellGui : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing::on_path("xvfb-run") || !testing::on_path("WebKitWebDriver") || ::access("/usr/bin/python3", X_OK) != 0) {
      GTEST_SKIP() << "xvfb-run, WebKitWebDriver or python3 is missing";
    }
  }
  void expect_checks(const std::string& scenario, const fs::path& binary, const std::set<std::string>& names) {
    if (!fs::exists(binary)) GTEST_SKIP() << binary << " is not built";
    auto checks = run_scenario(scenario, binary);
    for (const auto& name : names) {
      auto it = checks.find(name);
      ASSERT_NE(it, checks.end()) << "check " << name << " did not run";
      EXPECT_TRUE(it->second.first) << name << ": " << it->second.second;
    }
    for (const auto& [name, result] : checks) EXPECT_TRUE(result.first) << name << ": " << result.second;
  }
};

TEST_F(ShellGui, PageJobsAndRefusals) {
  expect_checks("app", fs::path(TESK_BINARY_DIR) / "src" / "tesk",
                {"page_from_asset_table", "bridge_in_top_frame", "asset_mime_types", "run_pdf_job_from_page",
                 "two_jobs_both_answer", "rejections_reach_page", "refused_without_key", "key_reaches_top_frame",
                 "refused_from_other_origin"});
}

TEST_F(ShellGui, RawBodyArrivesWithHeadersAndBytes) {
  expect_checks("probe", fs::path(TESK_BINARY_DIR) / "src" / "tesk-gui-probe",
                {"probe_page_loaded", "raw_body_headers_and_bytes"});
}

}  // namespace
}  // namespace tesk::app
