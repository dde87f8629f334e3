// Safe saving: new bytes go to a temporary file beside the destination, are flushed, and only
// then take the destination's place, either as a new name or as a checked replacement that
// keeps a backup until the old content is known to be the one the caller expected.
#pragma once

#include <chrono>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "platform/file_system.hpp"

namespace tesk::files {

inline constexpr std::string_view kSaveFilePrefix = ".tesk-save-";
inline constexpr std::string_view kNoFolder = "This file has no folder.";
inline constexpr std::string_view kReplacedUnknown =
    "The file changed during replacement. A copy of the previous file remains in the same folder.";
inline constexpr std::string_view kRestoreFailed =
    "Couldn't restore the original file. Its backup remains in the same folder.";
// A temporary file this old was left by a save that never finished (a crash, a power cut): no
// save takes anywhere near this long.
inline constexpr std::chrono::hours kStaleSaveFileAge{24};
inline constexpr int kReplaceAttempts = 5;
inline constexpr unsigned kReplaceRetryWaitsMs[] = {0, 30, 70, 140};

// The new version, or an error text. With an expected version the destination must exist and
// be named by its final path. The caller holds the file-handle lock.
tl::expected<std::string, std::string> safe_write(const std::string& destination, std::span<const uint8_t> bytes,
                                                  const std::optional<std::string>& expected_version);

// Puts `temp` in the destination's place, keeping the old file as the backup until its version
// is checked against `expected_version`.
tl::expected<void, std::string> replace_with_backup(const std::string& temp, const std::string& destination,
                                                    const std::string& save_id, const std::string& expected_version,
                                                    const std::string& temp_version);

tl::expected<void, platform::FileError> move_without_replace(const std::string& temp, const std::string& destination);

// Replaces an existing file's content without any version check, still through a temporary
// file and a rename, so a failure leaves the old content whole. Mode and owner are kept.
tl::expected<void, std::string> overwrite_file(const std::string& destination, std::span<const uint8_t> bytes);

// Whether the name is one of our temporary files: ".tesk-save-", 48 hexadecimal digits, ".tmp".
bool is_save_temp_name(std::string_view name);

// Removes the temporary files of unfinished saves older than kStaleSaveFileAge from the folder
// (never a backup: that is the old content a failed restore left). Runs after a successful save
// there; failures are ignored.
void remove_stale_save_files(const std::string& folder);

// Writes a new file or replaces whatever has the name (a link is replaced, not followed) through
// a temporary file beside it and a rename: readers see the old content or the whole new one.
tl::expected<void, platform::FileError> write_replacing(const std::string& destination, std::span<const uint8_t> bytes);

}  // namespace tesk::files
