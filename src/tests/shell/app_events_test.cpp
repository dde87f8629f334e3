// The drop handler: files go through the queue's rules and a page that has drained the queue
// is told once per drop that added something.
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "shell/app_data.hpp"
#include "shell/app_events.hpp"
#include "shell/opened_files.hpp"
#include "tests/support/recording_window.hpp"

namespace tesk::app {
namespace {

namespace fs = std::filesystem;

using testing::RecordingWindow;

struct FakeApp final : webapp::AppHandle {
  std::shared_ptr<RecordingWindow> main = std::make_shared<RecordingWindow>();
  webapp::WindowRef webview_window(std::string_view label) override {
    return label == "main" ? main : nullptr;
  }
  void post_main(webapp::MoveFn<void()> fn) override { fn(); }
  void exit(int) override {}
  void request_exit(int) override {}
};

TEST(DropHandler, TellsADrainedPageOncePerDropThatAddedFiles) {
  fs::path dir = fs::temp_directory_path() / ("tesk-drop-" + unique_id());
  fs::create_directories(dir);
  for (const char* n : {"a.pdf", "b.pdf", "c.pdf", "d.pdf", "x.txt"}) std::ofstream(dir / n) << "%PDF";
  const std::string d = dir.string();
  FakeApp app;
  auto drop = [&](std::vector<std::string> paths) {
    webapp::WindowEvent ev{webapp::WindowEvent::Type::DragDrop, std::move(paths), false};
    handle_window_event(app, *app.main, ev);
  };
  opened_files().drain([](std::vector<std::string>) {});
  page_ready().store(false);
  drop({d + "/a.pdf", d + "/b.pdf"});
  EXPECT_TRUE(app.main->evals.empty());  // the page has not drained yet: the files wait

  page_ready().store(true);
  drop({d + "/c.pdf", d + "/d.pdf", d + "/x.txt"});
  ASSERT_EQ(app.main->evals.size(), 1u);
  EXPECT_EQ(app.main->evals[0], "window.__teskOnNativeOpenFile && window.__teskOnNativeOpenFile();");
  EXPECT_EQ(app.main->evals[0].size(), 65u);

  drop({d + "/a.pdf", d + "/x.txt", d + "/missing.pdf"});  // nothing new: no script
  EXPECT_EQ(app.main->evals.size(), 1u);
  size_t queued = 0;
  opened_files().drain([&](std::vector<std::string> paths) { queued = paths.size(); });
  EXPECT_EQ(queued, 4u);
  page_ready().store(false);
  fs::remove_all(dir);
}

}  // namespace
}  // namespace tesk::app
