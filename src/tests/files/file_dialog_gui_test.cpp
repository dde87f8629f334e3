// The real file chooser under Xvfb: the open and save commands show it modal to the main
// window, and Escape cancels it; the page shows a file handed over at start and saves it in
// place. Skips without the tools.
#include <gtest/gtest.h>

#include "tests/support/gui_checks.hpp"

namespace tesk::files {
namespace {

constexpr auto kSessionLimit = std::chrono::seconds(180);

TEST(FileDialogGui, ChooserIsModalAndEscapeCancels) {
  if (auto missing = testing::gui_tools_missing()) GTEST_SKIP() << *missing;
  auto r = testing::run_gui_script("dialog_check.py", kSessionLimit);
  ASSERT_FALSE(r.process.timed_out) << r.process.err;
  EXPECT_EQ(r.process.exit_code, 0) << r.process.out << r.process.err;
  for (const char* name : {"page_loaded", "window_found", "tesk_pick_pdf_file_dialog_shown",
                           "tesk_pick_pdf_file_dialog_modal_to_main", "tesk_pick_pdf_file_escape_cancels",
                           "tesk_save_file_dialog_shown", "tesk_save_file_dialog_modal_to_main",
                           "tesk_save_file_escape_cancels", "start_file_shown", "save_writes_in_place"}) {
    auto it = r.checks.find(name);
    ASSERT_NE(it, r.checks.end()) << "check " << name << " did not run\n" << r.process.out << r.process.err;
    EXPECT_TRUE(it->second.first) << name << ": " << it->second.second;
  }
}

}  // namespace
}  // namespace tesk::files
