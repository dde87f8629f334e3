// Test helper: a window that records the scripts evaluated in it and answers every other call
// as done (never fullscreen, never maximized).
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/webapp/model.hpp"

namespace tesk::testing {

class RecordingWindow final : public webapp::Window {
 public:
  explicit RecordingWindow(std::string label = "main") : label_(std::move(label)) {}
  const std::string& label() const override { return label_; }
  bool eval(std::string script) override {
    evals.push_back(std::move(script));
    return true;
  }
  std::optional<bool> is_fullscreen() override { return false; }
  bool set_fullscreen(bool) override { return true; }
  std::optional<bool> is_maximized() override { return false; }
  bool maximize() override { return true; }
  bool unmaximize() override { return true; }
  bool start_dragging() override { return true; }
  bool close() override { return true; }
  bool destroy() override { return true; }

  std::vector<std::string> evals;

 private:
  std::string label_;
};

}  // namespace tesk::testing
