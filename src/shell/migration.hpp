// Moves the program's data files from the older data folder into the application data folder,
// taking only what the current user owns and nobody else could have written.
#pragma once

#include <array>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <string_view>

#include <tl/expected.hpp>

#include "platform/webapp/model.hpp"

namespace tesk::app {

inline constexpr std::array<std::string_view, 5> kMigratedFiles = {
    "chatgpt-host.json", "chatgpt-session.json", "account-profile.json", "cloud-connections.json", "feedback.jsonl"};
inline constexpr std::string_view kStaleSessionFile = "chatgpt-session.json";
// A bigger "data file" is not one of ours; it stays where it is.
inline constexpr size_t kMaxMigratedFileBytes = size_t{64} * 1024 * 1024;
// Folder levels walked from the root to the old folder.
inline constexpr size_t kMaxMigrationPathDepth = 64;

// "/tmp/Library/Application Support/<identifier>"
std::filesystem::path old_data_dir();

// The old folder and a function giving (and creating) the target folder. Never fails: every
// problem skips the file or the whole move silently.
void migrate_data_files_from(const std::filesystem::path& old_dir,
                             const std::function<std::filesystem::path()>& target_dir);

// The setup step registered with the builder.
tl::expected<void, std::string> migrate_data_files(webapp::AppHandle& app);

}  // namespace tesk::app
