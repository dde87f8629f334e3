// Test helper: the real file system with every call recorded, any call made to fail with a
// chosen errno, a hook that runs before each call (to change files mid-sequence), and sleeps
// recorded instead of slept.
#pragma once

#include <cerrno>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/file_system.hpp"

namespace tesk::testing {

// Each override goes through enter, which logs the call, runs the before hook and then asks fault
// for an errno. An errno ends the override before the real operation starts, so the failed
// operation itself touches nothing; otherwise the base class does the work. Sleeping is the
// exception, as it is logged but never carried out. Set both hooks ahead of the calls they should
// affect, because they are read without the lock.
class FaultyFileSystem : public platform::FileSystem {
 public:
  struct Call {
    std::string op;
    // For link and both renames this holds "from -> to"; for calls on an open file it holds what
    // name_of finds.
    std::string path;
  };
  using FileError = platform::FileError;
  template <class T>
  using Result = tl::expected<T, FileError>;

  // Returns the errno to fail call number `index` with, or none to let it run.
  std::function<std::optional<int>(const Call&, size_t index)> fault;
  // Also runs for calls that fault then fails. A call it makes on this same object enters the hook
  // again, so such a hook needs its own way to stop.
  std::function<void(const Call&)> before;

  // Fails calls of `op` whose path contains `part`: the first `times` of them (all with -1).
  void fail_op(std::string op, std::string part, int code, int times = -1) {
    // Copies of the std::function share this count. With times = 2, two matching calls fail and
    // bring it to 0, which lets the third run; -1 is neither 0 nor counted down, so matching calls
    // keep failing.
    auto left = std::make_shared<int>(times);
    // Takes the place of any earlier fault, so one rule holds at a time. For a rename, `part` may
    // match either side.
    fault = [op, part, code, left](const Call& c, size_t) -> std::optional<int> {
      if (c.op != op || c.path.find(part) == std::string::npos || *left == 0) return std::nullopt;
      if (*left > 0) --*left;
      return code;
    };
  }

  std::vector<Call> calls() const {
    std::lock_guard g(lock_);
    return calls_;
  }
  std::vector<unsigned> sleeps() const {
    std::lock_guard g(lock_);
    return sleeps_;
  }

  Result<platform::File> open(const std::string& path, platform::OpenMode mode, uint32_t create_mode) override {
    // Indexed by the mode's numeric value, so the order must follow OpenMode.
    static constexpr const char* kNames[] = {"open_read", "open_write", "create", "truncate", "locate"};
    if (auto e = enter(kNames[static_cast<int>(mode)], path)) return tl::unexpected(*e);
    return FileSystem::open(path, mode, create_mode);
  }
  Result<platform::FileStat> stat(const platform::File& f) override {
    if (auto e = enter("fstat", name_of(f))) return tl::unexpected(*e);
    return FileSystem::stat(f);
  }
  Result<platform::FileStat> stat_path(const std::string& path, bool follow) override {
    if (auto e = enter("stat", path)) return tl::unexpected(*e);
    return FileSystem::stat_path(path, follow);
  }
  Result<size_t> read(const platform::File& f, std::span<uint8_t> out) override {
    if (auto e = enter("read", name_of(f))) return tl::unexpected(*e);
    return FileSystem::read(f, out);
  }
  Result<void> write_all(const platform::File& f, std::span<const uint8_t> bytes) override {
    if (auto e = enter("write", name_of(f))) return tl::unexpected(*e);
    return FileSystem::write_all(f, bytes);
  }
  Result<void> sync(const platform::File& f) override {
    if (auto e = enter("sync", name_of(f))) return tl::unexpected(*e);
    return FileSystem::sync(f);
  }
  Result<void> sync_folder(const std::string& folder) override {
    if (auto e = enter("sync_folder", folder)) return tl::unexpected(*e);
    return FileSystem::sync_folder(folder);
  }
  Result<void> copy_mode_and_owner(const platform::File& f, const platform::FileStat& from) override {
    if (auto e = enter("copy_mode", name_of(f))) return tl::unexpected(*e);
    return FileSystem::copy_mode_and_owner(f, from);
  }
  Result<void> copy_extended_attributes(const platform::File& f, const platform::File& from) override {
    // Logged under the file that receives the attributes; the source is not recorded.
    if (auto e = enter("copy_attributes", name_of(f))) return tl::unexpected(*e);
    return FileSystem::copy_extended_attributes(f, from);
  }
  Result<std::string> final_path(const platform::File& f) override {
    if (auto e = enter("final_path", name_of(f))) return tl::unexpected(*e);
    return FileSystem::final_path(f);
  }
  Result<void> link(const std::string& from, const std::string& to) override {
    if (auto e = enter("link", from + " -> " + to)) return tl::unexpected(*e);
    return FileSystem::link(from, to);
  }
  Result<void> rename(const std::string& from, const std::string& to) override {
    if (auto e = enter("rename", from + " -> " + to)) return tl::unexpected(*e);
    return FileSystem::rename(from, to);
  }
  Result<void> rename_noreplace(const std::string& from, const std::string& to) override {
    if (auto e = enter("rename_noreplace", from + " -> " + to)) return tl::unexpected(*e);
    return FileSystem::rename_noreplace(from, to);
  }
  Result<void> remove(const std::string& path) override {
    if (auto e = enter("remove", path)) return tl::unexpected(*e);
    return FileSystem::remove(path);
  }
  Result<std::vector<std::string>> list_folder(const std::string& folder) override {
    if (auto e = enter("list", folder)) return tl::unexpected(*e);
    return FileSystem::list_folder(folder);
  }
  void sleep_ms(unsigned ms) override {
    // The returned error is dropped, as this method cannot report one, but the hook still runs and
    // can change files during the supposed wait.
    enter("sleep", std::to_string(ms));
    std::lock_guard g(lock_);
    sleeps_.push_back(ms);
  }

 private:
  // Asks the base class directly, since the override would log a call the tested code never made
  // and could make it fail. Empty when no path is found.
  std::string name_of(const platform::File& f) {
    auto p = FileSystem::final_path(f);
    return p ? *p : std::string();
  }
  std::optional<FileError> enter(const char* op, std::string path) {
    Call c{op, std::move(path)};
    size_t index;
    {
      std::lock_guard g(lock_);
      // Read under the same lock as the push, so the index is the call's place in calls(), counted
      // from 0.
      index = calls_.size();
      calls_.push_back(c);
    }
    // The lock is released by now, so a hook can use calls() or sleeps() without deadlock.
    if (before) before(c);
    if (fault) {
      if (auto code = fault(c, index)) return FileError{*code};
    }
    return std::nullopt;
  }
  mutable std::mutex lock_;
  std::vector<Call> calls_;
  std::vector<unsigned> sleeps_;
};

}  // namespace tesk::testing
