// The old folder lies under the shared temporary folder, so any local user could have created
// it. Each level is opened with O_NOFOLLOW from its parent's descriptor and checked: below a
// sticky, root-owned level, every folder and file must be ours and writable only by us.
#include "shell/migration.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>
#include <vector>

#include "shell/app_data.hpp"

namespace tesk::app {

namespace fs = std::filesystem;

namespace {

constexpr mode_t kOthersWrite = S_IWGRP | S_IWOTH;

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = o.fd_;
      o.fd_ = -1;
    }
    return *this;
  }
  ~Fd() { reset(); }
  int get() const { return fd_; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

// A level that others may write to is acceptable only as a sticky folder owned by root or
// us (like /tmp): nobody else can then rename or replace what we own inside it.
bool trusted_dir(const struct stat& st, bool is_last) {
  if (!S_ISDIR(st.st_mode)) return false;
  uid_t me = ::geteuid();
  if (st.st_uid != me && st.st_uid != 0) return false;
  if (is_last && st.st_uid != me) return false;
  if (st.st_mode & kOthersWrite) return !is_last && (st.st_mode & S_ISVTX);
  return true;
}

// Opens the folder level by level; none when any level is missing, a link or untrusted.
std::optional<Fd> open_trusted_dir(const fs::path& dir) {
  if (!dir.is_absolute()) return std::nullopt;
  std::vector<std::string> parts;
  for (const auto& part : dir.relative_path()) {
    std::string s = part.string();
    if (s.empty() || s == ".") continue;
    if (s == "..") return std::nullopt;
    parts.push_back(std::move(s));
    if (parts.size() > kMaxMigrationPathDepth) return std::nullopt;
  }
  Fd cur(::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (cur.get() < 0) return std::nullopt;
  struct stat st{};
  if (::fstat(cur.get(), &st) != 0 || !trusted_dir(st, parts.empty())) return std::nullopt;
  for (size_t i = 0; i < parts.size(); ++i) {
    Fd next(::openat(cur.get(), parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (next.get() < 0) return std::nullopt;
    if (::fstat(next.get(), &st) != 0 || !trusted_dir(st, i + 1 == parts.size())) return std::nullopt;
    cur = std::move(next);
  }
  return cur;
}

// The file's bytes when it is a regular file of ours that only we can write; a link, a
// folder, a pipe or someone else's file gives none.
std::optional<std::vector<uint8_t>> read_trusted_file(int dir_fd, const char* name) {
  Fd fd(::openat(dir_fd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (fd.get() < 0) return std::nullopt;
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() ||
      (st.st_mode & kOthersWrite) || st.st_size < 0 || static_cast<uint64_t>(st.st_size) > kMaxMigratedFileBytes) {
    return std::nullopt;
  }
  std::vector<uint8_t> bytes;
  bytes.reserve(static_cast<size_t>(st.st_size));
  uint8_t buf[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (n == 0) break;
    if (bytes.size() + static_cast<size_t>(n) > kMaxMigratedFileBytes) return std::nullopt;
    bytes.insert(bytes.end(), buf, buf + n);
  }
  return bytes;
}

bool is_trusted_regular(int dir_fd, const char* name) {
  struct stat st{};
  if (::fstatat(dir_fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
  return S_ISREG(st.st_mode) && st.st_uid == ::geteuid() && !(st.st_mode & kOthersWrite);
}

bool exists_no_follow(const fs::path& p) {
  struct stat st{};
  return ::lstat(p.c_str(), &st) == 0;
}

}  // namespace

fs::path old_data_dir() { return fs::path("/tmp") / "Library" / "Application Support" / std::string(kAppIdentifier); }

void migrate_data_files_from(const fs::path& old_dir, const std::function<fs::path()>& target_dir) {
  auto dir = open_trusted_dir(old_dir);
  if (!dir) return;
  fs::path target_root = target_dir();
  for (std::string_view name_view : kMigratedFiles) {
    std::string name(name_view);
    fs::path target = target_root / name;
    if (!is_trusted_regular(dir->get(), name.c_str())) continue;
    if (!exists_no_follow(target)) {
      auto bytes = read_trusted_file(dir->get(), name.c_str());
      if (!bytes) continue;
      if (write_private_file(target, *bytes)) (void)::unlinkat(dir->get(), name.c_str(), 0);
    } else if (name_view == kStaleSessionFile) {
      (void)::unlinkat(dir->get(), name.c_str(), 0);
    }
  }
}

tl::expected<void, std::string> migrate_data_files(webapp::AppHandle&) {
  migrate_data_files_from(old_data_dir(), [] { return app_data_dir(); });
  return {};
}

}  // namespace tesk::app
