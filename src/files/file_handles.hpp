// File handles and file versions: the handle table in file-handles.json, final paths and their
// comparison, the retrying open, file identities, versions hashed in one pass, and the user
// sentences for file errors.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "platform/file_system.hpp"

namespace tesk::files {

using platform::File;
using platform::FileError;

inline constexpr size_t kHandleIdBytes = 24;
inline constexpr uint64_t kMaxFileSize = 314572800;  // 300 MiB; exactly this much is accepted
inline constexpr size_t kVersionChunk = 65536;
inline constexpr size_t kReadSlack = 512;  // room reserved beyond the file, e.g. for a reply header
inline constexpr unsigned kOpenRetryWaitsMs[] = {30, 70, 140};
inline constexpr std::string_view kHandlesFileName = "file-handles.json";

inline constexpr std::string_view kHandlesUnreadable = "Couldn't read the saved file handles.";
inline constexpr std::string_view kHandleUnavailable = "The original file handle is unavailable. Use Save as….";
inline constexpr std::string_view kPathChanged = "The original file path has changed. Reopen it or use Save as….";
inline constexpr std::string_view kFileGone = "This file is gone or cannot be read. Use Save as….";
inline constexpr std::string_view kFileTooLarge = "This PDF is larger than 300 MB.";
inline constexpr std::string_view kChangedWhileSaving = "This file changed while saving. Save again to review the conflict.";
inline constexpr std::string_view kOpenElsewhere = "This file is open in another app. Close it there, or use Save as….";
inline constexpr std::string_view kReadOnly = "This file is read-only. Use Save as….";

struct FileRecord {
  std::string path;
};
using FileHandleTable = std::map<std::string, FileRecord>;

// Guards file-handles.json and whole save and read sequences. Not reentrant.
std::mutex& file_handle_lock();

std::string random_hex_id();
std::string file_handles_path();

// The caller holds the file-handle lock.
tl::expected<FileHandleTable, std::string> load_file_handles();
tl::expected<void, std::string> save_file_handles(const FileHandleTable& table);
tl::expected<std::string, std::string> resolve_file_handle(std::string_view id);
// Takes the file-handle lock itself.
tl::expected<std::string, std::string> register_file_handle(const std::string& final_path);

tl::expected<std::string, FileError> final_path(const std::string& path);
bool paths_equal(std::string_view a, std::string_view b);
tl::expected<File, FileError> open_shared_with_retry(const std::string& path, bool write);
tl::expected<std::string, FileError> file_identity(const File& file, int64_t mtime_ns, uint64_t size);
// With a buffer, the file's bytes are kept in it as they are hashed.
tl::expected<std::string, std::string> file_version(const std::string& path, std::vector<uint8_t>* buffer = nullptr);

struct VersionedBytes {
  std::string version;
  std::vector<uint8_t> bytes;  // with kReadSlack spare capacity
};
tl::expected<VersionedBytes, std::string> read_file_with_version(const std::string& path);

// The open file's bytes from its current position, but never more than limit + 1 of them: a
// result longer than the limit tells the caller the file is over it, however much the file grew
// after any size it was checked at. `expected_size` only sizes the first allocation.
tl::expected<std::vector<uint8_t>, FileError> read_up_to(const File& file, uint64_t limit, uint64_t expected_size);

std::string file_error_message(const FileError& error);
std::string hex_lower(const uint8_t* data, size_t size);

}  // namespace tesk::files
