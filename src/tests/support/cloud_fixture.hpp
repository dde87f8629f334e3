// Test support for the cloud-folder tests: a temporary home (HOME) with its
// Library/CloudStorage folder, fake client folders in it, the connection file's text, and
// framed request bodies.
#pragma once

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include <tesk/json.hpp>

#include "cloud/cloud_connections.hpp"
#include "tests/support/files_fixture.hpp"

namespace tesk::testing {

// A framed request body: the header's length (32 bits, big-endian), the header, the payload.
inline json::SharedBytes framed(const std::string& header, const std::string& payload) {
  std::vector<uint8_t> b;
  const auto n = static_cast<uint32_t>(header.size());
  for (int s = 24; s >= 0; s -= 8) b.push_back(static_cast<uint8_t>(n >> s));
  b.insert(b.end(), header.begin(), header.end());
  b.insert(b.end(), payload.begin(), payload.end());
  return std::make_shared<const std::vector<uint8_t>>(std::move(b));
}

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
