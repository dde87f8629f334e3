// Test helper: an application handle whose file dialogs answer from a script and record what
// they were asked.
#pragma once

#include <deque>
#include <mutex>
#include <vector>

#include "platform/webapp/model.hpp"

namespace tesk::testing {

class FakeDialogApp : public webapp::AppHandle {
 public:
  webapp::WindowRef webview_window(std::string_view) override { return nullptr; }
  void post_main(webapp::MoveFn<void()> fn) override { fn(); }
  void exit(int) override {}
  void request_exit(int) override {}
  webapp::FileDialogResult file_dialog(webapp::FileDialogRequest request) override {
    std::lock_guard g(lock_);
    asked.push_back(std::move(request));
    if (answers.empty()) return std::optional<std::string>();
    auto a = std::move(answers.front());
    answers.pop_front();
    return a;
  }
  void choose(std::string path) { answers.push_back(std::optional<std::string>(std::move(path))); }

  std::deque<webapp::FileDialogResult> answers;
  std::vector<webapp::FileDialogRequest> asked;

 private:
  std::mutex lock_;
};

}  // namespace tesk::testing
