// Test support for the cloud-folder tests: a temporary home (HOME) with its
// Library/CloudStorage folder, fake client folders in it, and the connection file's text.
#pragma once

#include <cstdlib>
#include <optional>
#include <string>

#include "cloud/cloud_connections.hpp"
#include "tests/support/files_fixture.hpp"

namespace tesk::testing {

class CloudTest : public FilesTest {
 protected:
  void SetUp() override {
    FilesTest::SetUp();
    home_ = dir_ / "home";
    fs::create_directories(home_ / "Library" / "CloudStorage");
    old_home_ = std::getenv("HOME") ? std::optional<std::string>(std::getenv("HOME")) : std::nullopt;
    ::setenv("HOME", home_.c_str(), 1);
  }
  void TearDown() override {
    if (old_home_) ::setenv("HOME", old_home_->c_str(), 1);
    FilesTest::TearDown();
  }
  // A client folder with `items` entries in its root (or in the subfolder).
  std::string client(const std::string& name, int items, const std::string& sub = "") {
    fs::path root = home_ / "Library" / "CloudStorage" / name;
    if (!sub.empty()) root /= sub;
    fs::create_directories(root);
    for (int i = 0; i < items; ++i) write_text(root / ("f" + std::to_string(i)), "x");
    return root.string();
  }
  std::string connections() const {
    return fs::exists(cloud::cloud_connections_path()) ? read_text(cloud::cloud_connections_path()) : "";
  }
  fs::path home_;
  std::optional<std::string> old_home_;
};

}  // namespace tesk::testing
