// The Linux file system behind the seam: open flags that never create by accident, fstat for
// identity, fsync of file and folder, renameat2 for a move that must not replace.
#include "platform/file_system.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <thread>
#include <vector>

namespace tesk::platform {

namespace {

// Turns failed Linux calls into FileError values that carry errno, and hands successful results
// back through tl::expected. Callers reach the operations through file_system(), which reads one
// process-wide atomic pointer; it starts at a default FileSystem, and a ScopedFileSystem swaps in
// another and later puts the old one back. An opened descriptor travels inside a File, which owns
// it and closes it, while the operations taking a File borrow it. The two path helpers at the end
// work on text alone and ask the disk nothing.
constexpr size_t kMaxWriteChunk = size_t{1} << 30;

// Reads errno at once, so call it directly after the failed call: a close or another system call
// in between may overwrite the reason.
tl::unexpected<FileError> last_error() { return tl::unexpected(FileError{errno}); }

FileStat from_stat(const struct stat& st) {
  FileStat s;
  s.device = static_cast<uint64_t>(st.st_dev);
  s.inode = static_cast<uint64_t>(st.st_ino);
  // The nanosecond part counts forward even before 1970: half a second before the epoch is tv_sec
  // -1 and tv_nsec 500000000, which gives -500000000.
  s.mtime_ns = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  s.size = static_cast<uint64_t>(st.st_size);
  s.mode = st.st_mode;
  s.uid = st.st_uid;
  s.gid = st.st_gid;
  return s;
}

FileSystem& real_file_system() {
  // Never deleted, so code that runs during static destruction can still use it.
  static auto* fs = new FileSystem();
  return *fs;
}

std::atomic<FileSystem*>& current() {
  static std::atomic<FileSystem*> fs{&real_file_system()};
  return fs;
}

}  // namespace

std::string FileError::description() const {
  // The longest int, -2147483648, takes 11 characters, so 16 are enough. to_chars writes no
  // terminator, which is why the text is cut at r.ptr.
  char num[16];
  auto r = std::to_chars(num, num + sizeof num, code);
  return std::string(std::strerror(code)) + " (os error " + std::string(num, r.ptr) + ")";
}

// ENOTDIR counts as well: for "a/b" where "a" is a regular file, nothing can exist under that
// name.
bool FileError::not_found() const { return code == ENOENT || code == ENOTDIR; }
bool FileError::permission_denied() const { return code == EACCES || code == EPERM || code == EROFS; }
bool FileError::sharing_violation() const { return code == EBUSY || code == ETXTBSY; }
bool FileError::invalid_parameter() const { return code == EINVAL; }

File& File::operator=(File&& o) noexcept {
  // Moving a File onto itself must do nothing, since close() would otherwise drop the descriptor
  // that is about to be taken over.
  if (this != &o) {
    close();
    fd_ = o.fd_;
    o.fd_ = -1;
  }
  return *this;
}

void File::close() {
  if (fd_ >= 0) ::close(fd_);
  // Resetting to -1 makes a second close(), or the destructor after an explicit close(), harmless;
  // the number may by then belong to another open file.
  fd_ = -1;
}

bool FileStat::is_dir() const { return S_ISDIR(mode); }
bool FileStat::is_regular() const { return S_ISREG(mode); }
bool FileStat::is_link() const { return S_ISLNK(mode); }
// True when any of owner, group or others may write; it does not say whether this process may.
bool FileStat::has_write_bits() const { return (mode & (S_IWUSR | S_IWGRP | S_IWOTH)) != 0; }

tl::expected<File, FileError> FileSystem::open(const std::string& path, OpenMode mode, uint32_t create_mode) {
  int flags = O_CLOEXEC;
  switch (mode) {
    // Opening a FIFO or a device may wait for a peer that never comes: never wait to open.
    case OpenMode::Read: flags |= O_RDONLY | O_NONBLOCK; break;
    case OpenMode::ReadWrite: flags |= O_RDWR | O_NONBLOCK; break;
    // O_EXCL makes the existence check and the creation one step, so two callers cannot both
    // create the same name.
    case OpenMode::CreateNew: flags |= O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW; break;
    case OpenMode::Truncate: flags |= O_WRONLY | O_CREAT | O_TRUNC; break;
    // An O_PATH descriptor serves fstat and final_path(), but reading or writing through it fails
    // with EBADF.
    case OpenMode::Locate: flags |= O_PATH; break;
  }
  int fd;
  do {
    // create_mode matters just for the modes with O_CREAT, when the file is new, and the process
    // umask still removes bits from it.
    fd = ::open(path.c_str(), flags, static_cast<mode_t>(create_mode));
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return last_error();
  // Owned from here on, so the early returns below close it. Their error value is built before the
  // destructor runs and keeps the right errno.
  File file(fd);
  if (flags & O_NONBLOCK) {
    // A regular file reads as usual; anything else keeps failing fast, for the caller to refuse.
    struct stat st{};
    if (::fstat(fd, &st) != 0) return last_error();
    // Clears O_NONBLOCK and leaves the other status flags as they were, hence the F_GETFL first.
    if (S_ISREG(st.st_mode) && ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0) return last_error();
  }
  return file;
}

tl::expected<FileStat, FileError> FileSystem::stat(const File& file) {
  struct stat st{};
  if (::fstat(file.fd(), &st) != 0) return last_error();
  return from_stat(st);
}

tl::expected<FileStat, FileError> FileSystem::stat_path(const std::string& path, bool follow_links) {
  struct stat st{};
  int rc = follow_links ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st);
  if (rc != 0) return last_error();
  return from_stat(st);
}

// May return fewer bytes than asked for before the end of the file, so a caller that wants
// everything loops until it gets 0.
tl::expected<size_t, FileError> FileSystem::read(const File& file, std::span<uint8_t> out) {
  for (;;) {
    ssize_t n = ::read(file.fd(), out.data(), out.size());
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) return last_error();
  }
}

// Resumes after short writes until every byte is accepted. On an error, part of the data may
// already be in the file, and the count is not reported.
tl::expected<void, FileError> FileSystem::write_all(const File& file, std::span<const uint8_t> bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    // One write is capped at 1 GiB, so a buffer of 2.5 GiB needs at least three rounds.
    size_t chunk = std::min(bytes.size() - done, kMaxWriteChunk);
    ssize_t n = ::write(file.fd(), bytes.data() + done, chunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      return last_error();
    }
    // No progress and no errno: reported as EIO, because trying again could loop forever.
    if (n == 0) return tl::unexpected(FileError{EIO});
    done += static_cast<size_t>(n);
  }
  return {};
}

tl::expected<void, FileError> FileSystem::sync(const File& file) {
  if (::fsync(file.fd()) != 0) return last_error();
  return {};
}

// Makes changes to the folder's entries durable, such as a rename into it; syncing the file alone
// does not promise that its name survives a crash.
tl::expected<void, FileError> FileSystem::sync_folder(const std::string& folder) {
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return last_error();
  int rc = ::fsync(fd);
  // Saved before close(), which can set errno itself.
  int err = errno;
  ::close(fd);
  // Some file systems cannot sync a folder; the rename is then as durable as they make it.
  if (rc != 0 && err != EINVAL && err != EROFS) return tl::unexpected(FileError{err});
  return {};
}

tl::expected<void, FileError> FileSystem::copy_mode_and_owner(const File& file, const FileStat& from) {
  // The mask drops the file type bits and keeps the permissions with set-id and sticky: 0100644
  // becomes 0644.
  if (::fchmod(file.fd(), static_cast<mode_t>(from.mode & 07777)) != 0) return last_error();
  struct stat now{};
  if (::fstat(file.fd(), &now) != 0) return last_error();
  if (now.st_uid == from.uid && now.st_gid == from.gid) return {};
  // Giving a file away needs privileges; keep at least the group when the owner cannot be kept.
  if (::fchown(file.fd(), from.uid, from.gid) == 0) return {};
  // An owner of -1 tells fchown to leave the owner alone. If this fails too, the function still
  // reports success, so callers cannot learn from the result that ownership differs.
  if (::fchown(file.fd(), static_cast<uid_t>(-1), from.gid) == 0) return {};
  return {};
}

namespace {

// The kernel's own limits on one file's attribute names and on one value.
constexpr size_t kMaxAttributeListBytes = 65536;
constexpr size_t kMaxAttributeValueBytes = 65536;
constexpr const char* kAccessAcl = "system.posix_acl_access";

// The names of the file's extended attributes; none when the file system keeps none.
tl::expected<std::vector<std::string>, FileError> attribute_names(int fd) {
  std::vector<char> list(kMaxAttributeListBytes);
  ssize_t n = ::flistxattr(fd, list.data(), list.size());
  if (n < 0) {
    if (errno == ENOTSUP) return std::vector<std::string>{};
    return last_error();
  }
  std::vector<std::string> names;
  for (size_t at = 0; at < static_cast<size_t>(n);) {
    // The kernel returns the names back to back, each ended by a zero byte. For "user.a" and
    // "user.b" n is 14, and at moves 0, 7, 14.
    std::string name(list.data() + at);
    at += name.size() + 1;
    if (!name.empty()) names.push_back(std::move(name));
  }
  return names;
}

bool privileged_namespace(std::string_view name) { return name.starts_with("security.") || name.starts_with("trusted."); }

}  // namespace

tl::expected<void, FileError> FileSystem::copy_extended_attributes(const File& file, const File& from) {
  auto names = attribute_names(from.fd());
  if (!names) return tl::unexpected(names.error());
  bool has_acl = false;
  std::vector<char> value(kMaxAttributeValueBytes);
  for (const auto& name : *names) {
    // Noted before the copy is tried, so the removal at the end depends on what the source lists
    // and not on whether its ACL could be copied.
    has_acl = has_acl || name == kAccessAcl;
    ssize_t n = ::fgetxattr(from.fd(), name.c_str(), value.data(), value.size());
    // Falls through on failure with errno from whichever call failed: the read when n is negative,
    // the write otherwise. The checks below rely on no other call coming between.
    if (n >= 0 && ::fsetxattr(file.fd(), name.c_str(), value.data(), static_cast<size_t>(n), 0) == 0) continue;
    // Gone since it was listed: nothing to keep.
    if (n < 0 && errno == ENODATA) continue;
    if (!privileged_namespace(name)) return last_error();
  }
  // ENODATA means there was no ACL to remove, and ENOTSUP that the file system has none; both
  // already give the wanted state.
  if (!has_acl && ::fremovexattr(file.fd(), kAccessAcl) != 0 && errno != ENODATA && errno != ENOTSUP) {
    return last_error();
  }
  return {};
}

tl::expected<std::string, FileError> FileSystem::final_path(const File& file) {
  char link[64];
  char* end = link;
  constexpr std::string_view kProcFd = "/proc/self/fd/";
  end = std::copy(kProcFd.begin(), kProcFd.end(), end);
  // Keeps one byte back for the terminator that readlink() needs on its path argument.
  end = std::to_chars(end, link + sizeof link - 1, file.fd()).ptr;
  *end = '\0';
  std::string out(4096, '\0');
  for (;;) {
    ssize_t n = ::readlink(link, out.data(), out.size());
    if (n < 0) return last_error();
    // readlink neither ends the text with a zero nor says that it cut it. A completely filled
    // buffer may therefore be a cut path, and the loop tries again with double the size.
    if (static_cast<size_t>(n) < out.size()) {
      out.resize(static_cast<size_t>(n));
      return out;
    }
    out.resize(out.size() * 2);
  }
}

tl::expected<void, FileError> FileSystem::link(const std::string& from, const std::string& to) {
  if (::link(from.c_str(), to.c_str()) != 0) return last_error();
  return {};
}

tl::expected<void, FileError> FileSystem::rename(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return last_error();
  return {};
}

tl::expected<void, FileError> FileSystem::rename_noreplace(const std::string& from, const std::string& to) {
  if (::syscall(SYS_renameat2, AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
  // Other errors, EEXIST among them, are final; the two let through mean that the call or its flag
  // is not supported here. Between the link and the unlink below, the file briefly has both names.
  if (errno != EINVAL && errno != ENOSYS) return last_error();
  // A file system without renameat2 flags: a hard link cannot replace either.
  if (::link(from.c_str(), to.c_str()) != 0) return last_error();
  ::unlink(from.c_str());
  return {};
}

// unlink removes a name that is not a folder; a symbolic link goes itself, and its target stays.
tl::expected<void, FileError> FileSystem::remove(const std::string& path) {
  if (::unlink(path.c_str()) != 0) return last_error();
  return {};
}

tl::expected<std::vector<std::string>, FileError> FileSystem::list_folder(const std::string& folder) {
  DIR* dir = ::opendir(folder.c_str());
  if (!dir) return last_error();
  std::vector<std::string> names;
  // readdir returns null both at the end and on failure, and errno alone tells them apart. It is
  // cleared before each call so that an older value is not taken for a failure.
  errno = 0;
  while (dirent* e = ::readdir(dir)) {
    std::string_view name = e->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
    errno = 0;
  }
  int err = errno;
  ::closedir(dir);
  if (err != 0) return tl::unexpected(FileError{err});
  return names;
}

void FileSystem::sleep_ms(unsigned ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

FileSystem& file_system() { return *current().load(); }

// The guard stores a bare pointer, so fs must outlive it. Nested guards must end in reverse order,
// or an earlier one's file system is put back at the wrong time.
ScopedFileSystem::ScopedFileSystem(FileSystem& fs) : previous_(current().exchange(&fs)) {}
ScopedFileSystem::~ScopedFileSystem() { current().store(previous_); }

std::string parent_folder(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  // "/" and "//" both arrive here as "/", because the loop above keeps the last character.
  if (path.empty() || path == "/") return {};
  size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  if (slash == 0) return "/";
  // "/a/b/" gives "/a"; the cases above give "/" for "/a" and "." for a bare "b".
  return std::string(path.substr(0, slash));
}

// The result is a view into the caller's text and lives no longer than that. "a/b/" gives "b",
// while "a/.." gives nothing, since ".." names no entry of its own.
std::string_view last_component(std::string_view path) {
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  size_t slash = path.rfind('/');
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (name == "." || name == "..") return {};
  return name;
}

}  // namespace tesk::platform
