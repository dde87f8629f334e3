// The real window under Xvfb: menu accelerators reach the page hook, and closing the window
// asks the page first and ends the program once the page is ready. Skips without the tools.
#include <unistd.h>

#include <filesystem>
#include <map>
#include <set>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <tesk/json.hpp>

#include "shell/app_data.hpp"
#include "tests/support/process_util.hpp"

namespace tesk::app {
namespace {

namespace fs = std::filesystem;

constexpr auto kSessionLimit = std::chrono::seconds(240);

TEST(WindowGui, MenuKeysAndCloseProtocol) {
  for (const char* tool : {"xvfb-run", "xdotool", "WebKitWebDriver"}) {
    if (!testing::on_path(tool)) GTEST_SKIP() << tool << " is missing";
  }
  if (::access("/usr/bin/python3", X_OK) != 0) GTEST_SKIP() << "python3 is missing";
  fs::path binary = fs::path(TESK_BINARY_DIR) / "src" / "tesk";
  if (!fs::exists(binary)) GTEST_SKIP() << "tesk is not built";

  fs::path appdata = fs::temp_directory_path() / ("tesk-window-gui-" + unique_id());
  fs::create_directories(appdata);
  // A start number of our own keeps parallel xvfb-run calls from picking the same display.
  std::string server = fmt::to_string(1000 + (::getpid() % 700));
  auto r = testing::run_process({"/usr/bin/xvfb-run", "-a", "-n", server, "/usr/bin/python3",
                                 (fs::path(TESK_SOURCE_DIR) / "src" / "tests" / "gui" / "window_check.py").string(),
                                 binary.string()},
                                "", {"APPDATA=" + appdata.string()}, kSessionLimit);
  fs::remove_all(appdata);
  ASSERT_FALSE(r.timed_out) << r.err;
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;

  std::map<std::string, std::pair<bool, std::string>> checks;
  size_t start = 0;
  while (start < r.out.size()) {
    size_t end = r.out.find('\n', start);
    if (end == std::string::npos) end = r.out.size();
    auto line = json::parse(std::string_view(r.out).substr(start, end - start), 64);
    start = end + 1;
    if (!line || !line->get("check")) continue;
    const json::Value* detail = line->get("detail");
    checks[line->get("check")->as_string()] = {line->get("ok")->as_bool(), detail ? json::write_compact(*detail) : ""};
  }
  const std::set<std::string> expected = {"page_loaded",       "window_found",     "ctrl_o_reaches_page",
                                          "ctrl_backslash_reaches_page", "close_calls_prepare_hook",
                                          "web_link_opened_outside",
                                          "window_held_open",  "ack_answers",      "ready_ends_program",
                                          "page_defines_close_hook", "ctrl_q_quits_at_once"};
  for (const auto& name : expected) {
    auto it = checks.find(name);
    ASSERT_NE(it, checks.end()) << "check " << name << " did not run\n" << r.out << r.err;
    EXPECT_TRUE(it->second.first) << name << ": " << it->second.second;
  }
  for (const auto& [name, result] : checks) EXPECT_TRUE(result.first) << name << ": " << result.second;
}

}  // namespace
}  // namespace tesk::app
