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
#include "tests/support/gui_checks.hpp"

namespace tesk::app {
namespace {

namespace fs = std::filesystem;

TEST(WindowGui, MenuKeysAndCloseProtocol) {
  if (auto missing = testing::gui_tools_missing()) GTEST_SKIP() << *missing;
  testing::run_gui_checks("window_check.py", {testing::tesk_binary().string()},
                          {"page_loaded", "window_found", "ctrl_o_reaches_page", "ctrl_backslash_reaches_page",
                           "close_calls_prepare_hook", "web_link_opened_outside", "window_held_open", "ack_answers",
                           "ready_ends_program", "page_defines_close_hook", "ctrl_q_quits_at_once"});
}

}  // namespace
}  // namespace tesk::app
