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

// The shipped page: menu actions do what they say, the Run form checks its options and names
// its input, output of another file never replaces the opened file on Save, and Ctrl+Q asks
// while a change is unsaved.
TEST(WindowGui, PageMenuActionsAndUnsavedDocument) {
  if (auto missing = testing::gui_tools_missing()) GTEST_SKIP() << *missing;
  testing::run_gui_checks("page_check.py",
                          {testing::tesk_binary().string(), (fs::path(TESK_SOURCE_DIR) / "samples" / "sample.pdf").string()},
                          {"page_loaded", "opened_file_shown", "window_found", "ctrl_o_shows_dialog",
                           "ctrl_o_cancel_keeps_document", "ctrl_p_shows_dialog", "ctrl_p_cancel_answers",
                           "ctrl_s_shows_dialog", "ctrl_s_cancel_answers", "unknown_action_not_available",
                           "compress_action_runs", "job_list_offers_every_kind", "bad_options_refused_before_run",
                           "ignored_options_named", "input_is_explicit_with_a_way_back", "protect_password_is_masked",
                           "changed_output_is_unsaved", "reply_without_bytes_keeps_unsaved",
                           "other_file_output_has_no_place", "save_of_other_output_asks_where",
                           "opened_file_not_overwritten", "ctrl_q_asks_when_unsaved", "ctrl_q_quits_after_yes"});
}

// The page's download link goes through the save dialog to the path typed there and nowhere
// else (Escape: nowhere at all); a Save refused because the file changed on disk says why and
// offers Save As.
TEST(WindowGui, DownloadsAndRefusedSaves) {
  if (auto missing = testing::gui_tools_missing()) GTEST_SKIP() << *missing;
  testing::run_gui_checks("save_check.py",
                          {testing::tesk_binary().string(), (fs::path(TESK_SOURCE_DIR) / "samples" / "sample.pdf").string()},
                          {"page_loaded", "opened_file_shown", "download_link_shown", "download_asks_where",
                           "download_written_where_chosen", "download_writes_nowhere_else",
                           "download_escape_writes_nothing", "refused_save_offers_save_as", "refused_save_says_why"});
}

}  // namespace
}  // namespace tesk::app
