// Process-level services: version and identifier, the data and scratch folders (private to the
// user), the home folder, wall-clock milliseconds, random bytes, ids and UUIDs.
#pragma once

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

namespace tesk::app {

inline constexpr std::string_view kAppVersion = "2.1.17";
inline constexpr std::string_view kAppIdentifier = "app.tesk.reader";
inline constexpr std::string_view kProductName = "Tesk";

// Where the folder helpers look; tests inject their own.
struct Environment {
  std::function<std::optional<std::string>(const char* name)> var;
  // The account's home folder from the user database.
  std::function<std::optional<std::string>()> account_home;
  std::function<std::string()> temp_dir;
};
const Environment& process_environment();

std::string_view app_version();
// HOME, else USERPROFILE, else the account's home folder, else the temporary folder.
std::filesystem::path home_dir(const Environment& env = process_environment());
// APPDATA, else XDG_CONFIG_HOME, else home/.config; joined with the identifier. Created 0700.
std::filesystem::path app_data_dir(const Environment& env = process_environment());
// app_data_dir/tmp/name, created 0700.
std::filesystem::path app_temp_path(std::string_view name, const Environment& env = process_environment());
// app_data_dir/account-profile.json: the product account's profile (its "email").
std::filesystem::path account_profile_path(const Environment& env = process_environment());
// Serialises every read-modify-write of cloud-connections.json (cloud commands and the
// account sign-in alike).
std::mutex& cloud_connections_lock();
// Creates the folder and missing parents with mode 0700; errors are ignored.
void ensure_dir(const std::filesystem::path& path);
// Writes a data file readable by the owner only: a temporary file beside it, then a rename.
tl::expected<void, std::string> write_private_file(const std::filesystem::path& path, std::span<const uint8_t> bytes);

uint64_t now_unix_ms();
// A Windows file time (100 ns ticks since 1601) as milliseconds since 1970; earlier is 0.
uint64_t filetime_to_unix_ms(uint32_t low, uint32_t high);
// A file-system time as milliseconds since 1970; earlier is 0.
uint64_t timespec_to_unix_ms(const struct timespec& ts);

std::vector<uint8_t> random_bytes(size_t n);
std::string base64url_encode(std::span<const uint8_t> bytes);
std::string unique_id();
std::string new_uuid_v4();

}  // namespace tesk::app
