// The program's own copies in a connected cloud folder: the own-copies folders and sidecar
// names, file names made safe for them, files found only inside the cloud root, and the list
// of own copies and other PDF files (tesk_cloud_list).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>
#include <tesk/json.hpp>

#include "platform/file_system.hpp"

namespace tesk::cloud {

inline constexpr std::string_view kOldTeskFolderName = "TeskPDF";
inline constexpr std::string_view kSidecarSuffix = ".teskpdf.json";
inline constexpr std::string_view kOldSidecarSuffix = ".tesk.json";
inline constexpr std::string_view kSourceTesk = "tesk";
inline constexpr std::string_view kSourceDrive = "drive";
inline constexpr size_t kMaxListEntries = 150;
// A sidecar holds the page's metadata as the page sent it; larger ones are not read.
inline constexpr uint64_t kMaxSidecarBytes = 64ull << 20;

// Whether the name ends with either sidecar suffix (case-sensitive).
bool is_sidecar_name(std::string_view name);

// The name with "/", "\", ":" and every control character (a NUL, line breaks, C1 controls)
// replaced by "_": what a file name taken from the page may hold.
std::string safe_file_name(std::string_view name);

// A file reached from a path with links followed, accepted only as a regular file whose final
// path lies strictly inside the root (itself a final path).
struct RootedFile {
  std::string path;  // final path
  platform::FileStat stat;
};
enum class RootedFailure { Unresolved, Outside };
tl::expected<RootedFile, RootedFailure> find_inside_root(const std::string& path, const std::string& root);
// The final path of a folder, or none.
tl::expected<std::string, platform::FileError> final_folder(const std::string& folder);
bool path_inside(std::string_view path, std::string_view root);

// The found file's bytes, read through a new descriptor that must still be the same file; a
// result over the limit comes back with limit + 1 bytes.
enum class RootedReadFailure { Unreadable, TooLarge };
tl::expected<std::vector<uint8_t>, RootedReadFailure> read_rooted(const RootedFile& file, uint64_t limit);

// A file-system time as milliseconds since 1970 (0 before).
uint64_t unix_ms_of(const platform::FileStat& st);
std::string decimal(uint64_t n);

// The JSON array text of the list; "[]" when the provider is not connected. Never fails.
std::string list_cloud_copies(std::string_view provider);

}  // namespace tesk::cloud
