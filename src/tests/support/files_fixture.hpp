// Test helper for the document-file tests: a private temporary folder that is also the data
// folder (APPDATA), small file helpers, and a minimal PDF-looking document.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "shell/app_data.hpp"

namespace tesk::testing {

namespace fs = std::filesystem;

inline void write_text(const fs::path& p, const std::string& text) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << text;
}

inline std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline std::vector<uint8_t> bytes_of(const std::string& s) { return std::vector<uint8_t>(s.begin(), s.end()); }

inline std::string pdf_text(const std::string& tag) { return "%PDF-1.7\n% " + tag + "\n%%EOF\n"; }

// Names in the folder that a save may leave behind.
inline std::vector<std::string> save_leftovers(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    std::string n = e.path().filename().string();
    if (n.rfind(".tesk-save-", 0) == 0 || n.find(".tmp") != std::string::npos) out.push_back(n);
  }
  return out;
}

inline uint32_t mode_of(const fs::path& p) {
  struct stat st{};
  ::stat(p.c_str(), &st);
  return st.st_mode & 07777;
}

// A FIFO that releases any opener blocked on it after a grace time: a test of code that must
// never wait on a FIFO then fails, slowly, instead of hanging.
class ReleasedFifo {
 public:
  static constexpr auto kGrace = std::chrono::seconds(3);
  explicit ReleasedFifo(fs::path path) : path_(std::move(path)) {
    made_ = ::mkfifo(path_.c_str(), 0600) == 0;
    releaser_ = std::thread([this] {
      auto start = std::chrono::steady_clock::now();
      while (!stop_) {
        // Polling a flag set by the destructor; the loop ends with the test.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        if (std::chrono::steady_clock::now() - start < kGrace) continue;
        released_ = true;
        int fd = ::open(path_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);  // succeeds only when a reader waits
        if (fd >= 0) ::close(fd);
        int rd = ::open(path_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);  // for a blocked writer
        if (rd >= 0) ::close(rd);
      }
    });
  }
  ~ReleasedFifo() {
    stop_ = true;
    releaser_.join();
  }
  bool made() const { return made_; }
  // Whether the grace time ran out (anything slower than that waited on the FIFO).
  bool released() const { return released_; }
  std::string path() const { return path_.string(); }

 private:
  fs::path path_;
  bool made_ = false;
  std::atomic<bool> stop_{false}, released_{false};
  std::thread releaser_;
};

class FilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("tesk-files-" + app::unique_id());
    fs::create_directories(dir_ / "docs");
    old_appdata_ = std::getenv("APPDATA") ? std::optional<std::string>(std::getenv("APPDATA")) : std::nullopt;
    ::setenv("APPDATA", (dir_ / "appdata").c_str(), 1);
    docs_ = fs::canonical(dir_ / "docs");
  }
  void TearDown() override {
    if (old_appdata_) ::setenv("APPDATA", old_appdata_->c_str(), 1);
    else ::unsetenv("APPDATA");
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  std::string doc(const std::string& name) const { return (docs_ / name).string(); }
  fs::path handles_file() const { return dir_ / "appdata" / "app.tesk.reader" / "file-handles.json"; }

  fs::path dir_, docs_;
  std::optional<std::string> old_appdata_;
};

}  // namespace tesk::testing
