// The system print dialog in the real window under Xvfb: it opens modal to the window that
// sent the command, Escape answers {"printed": false}, and its file printer writes the file the
// dialog names. Skips without the tools.
#include <filesystem>

#include <gtest/gtest.h>

#include "tests/support/gui_checks.hpp"

namespace tesk::app {
namespace {

namespace fs = std::filesystem;

TEST(PrintDialogGui, ModalToTheWindowEscapeCancelsAndTheFilePrinterWrites) {
  if (auto missing = testing::gui_tools_missing()) GTEST_SKIP() << *missing;
  testing::run_gui_checks("print_check.py",
                          {testing::tesk_binary().string(), (fs::path(TESK_SOURCE_DIR) / "samples" / "sample.pdf").string()},
                          {"page_loaded", "dialog_shown", "dialog_modal_to_window", "escape_cancels", "print_to_file_writes"});
}

}  // namespace
}  // namespace tesk::app
