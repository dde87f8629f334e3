// The file-system seam: every file operation of safe saving and file versions goes through one
// replaceable object, so tests can fail any single step and watch what the caller does.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

namespace tesk::platform {

// A failed system call, by its errno.
struct FileError {
  int code = 0;
  // The system's message, " (os error N)".
  std::string description() const;
  bool not_found() const;
  bool permission_denied() const;
  // Another program holds the file (the nearest Linux kin of a sharing or lock violation).
  bool sharing_violation() const;
  bool invalid_parameter() const;
};

// An open descriptor, closed when dropped.
class File {
 public:
  File() = default;
  explicit File(int fd) : fd_(fd) {}
  File(File&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  File& operator=(File&& o) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File() { close(); }
  int fd() const { return fd_; }
  void close();

 private:
  int fd_ = -1;
};

struct FileStat {
  uint64_t device = 0;
  uint64_t inode = 0;
  int64_t mtime_ns = 0;  // since 1970, negative before
  uint64_t size = 0;
  uint32_t mode = 0;     // type and permission bits
  uint32_t uid = 0, gid = 0;
  bool is_dir() const;
  bool is_regular() const;
  bool is_link() const;
  bool has_write_bits() const;
};

enum class OpenMode : uint8_t {
  // These two never wait to open (a FIFO, a device); what is not a regular file is left
  // non-blocking, and callers refuse it.
  Read,       // an existing file, read only
  ReadWrite,  // an existing file, read and write
  CreateNew,  // a new file for writing; fails when the name exists; never follows a link
  Truncate,   // create or truncate for writing
  Locate,     // no access at all, links followed, folders allowed: for asking where it is
};

class FileSystem {
 public:
  virtual ~FileSystem() = default;
  virtual tl::expected<File, FileError> open(const std::string& path, OpenMode mode, uint32_t create_mode = 0600);
  virtual tl::expected<FileStat, FileError> stat(const File& file);
  virtual tl::expected<FileStat, FileError> stat_path(const std::string& path, bool follow_links);
  // Up to out.size() bytes; 0 at the end of the file.
  virtual tl::expected<size_t, FileError> read(const File& file, std::span<uint8_t> out);
  virtual tl::expected<void, FileError> write_all(const File& file, std::span<const uint8_t> bytes);
  virtual tl::expected<void, FileError> sync(const File& file);
  virtual tl::expected<void, FileError> sync_folder(const std::string& folder);
  // Permission bits, then owner and group as far as the caller may give them away.
  virtual tl::expected<void, FileError> copy_mode_and_owner(const File& file, const FileStat& from);
  // The extended attributes of `from`, the access ACL (system.posix_acl_access) among them, onto
  // `file`; an access ACL that `file` inherited from its folder and `from` lacks is removed.
  // Attributes the kernel keeps for privileged callers or its security modules (security.*,
  // trusted.*) are copied when allowed; failing to copy any other is an error.
  virtual tl::expected<void, FileError> copy_extended_attributes(const File& file, const File& from);
  // The absolute path with every link resolved, as the kernel names the open object.
  virtual tl::expected<std::string, FileError> final_path(const File& file);
  virtual tl::expected<void, FileError> link(const std::string& from, const std::string& to);
  // Replaces `to` when it exists.
  virtual tl::expected<void, FileError> rename(const std::string& from, const std::string& to);
  // Fails with EEXIST when `to` exists.
  virtual tl::expected<void, FileError> rename_noreplace(const std::string& from, const std::string& to);
  virtual tl::expected<void, FileError> remove(const std::string& path);
  // The names in a folder ("." and ".." left out), in no particular order.
  virtual tl::expected<std::vector<std::string>, FileError> list_folder(const std::string& folder);
  virtual void sleep_ms(unsigned ms);
};

// The file system in use: the real one unless a test put another in place.
FileSystem& file_system();

// Puts `fs` in place for the lifetime of the guard (tests).
class ScopedFileSystem {
 public:
  explicit ScopedFileSystem(FileSystem& fs);
  ~ScopedFileSystem();
  ScopedFileSystem(const ScopedFileSystem&) = delete;
  ScopedFileSystem& operator=(const ScopedFileSystem&) = delete;

 private:
  FileSystem* previous_;
};

// The folder part of a path ("/" separates; "\" is an ordinary character). Empty when the
// path has no parent folder (empty, or a root).
std::string parent_folder(std::string_view path);
// The last component, or empty.
std::string_view last_component(std::string_view path);

}  // namespace tesk::platform
