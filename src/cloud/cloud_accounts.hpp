// The four cloud providers and the synced folders of their desktop clients found under the
// home folder: detection, ordering and the accounts' JSON form.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>
#include <tesk/json.hpp>

namespace tesk::cloud {

inline constexpr std::string_view kUnknownProvider = "Unknown cloud provider.";
inline constexpr std::string_view kTeskFolderName = "Tesk";

struct DetectedCloudAccount {
  std::string provider;
  std::string label;
  std::string email;
  std::string root_folder;
  std::string tesk_folder;
  uint64_t item_count = 0;
  bool is_archived = false;
};

tl::expected<void, std::string> check_cloud_provider(std::string_view provider);
std::string_view cloud_display_name(std::string_view provider);
// Never fails; sorted best first.
std::vector<DetectedCloudAccount> detect_cloud_accounts(std::string_view provider);
json::Value cloud_accounts_to_json(const std::vector<DetectedCloudAccount>& accounts);
bool cloud_account_order(std::string_view preferred_email, const DetectedCloudAccount& a,
                         const DetectedCloudAccount& b);

// Shared text helpers of the cloud folder.
std::string ascii_lower(std::string_view s);
std::string trim_unicode_space(std::string_view s);
// The number of entries directly inside, or none when the folder cannot be listed.
std::optional<uint64_t> count_entries(const std::string& folder);
std::string path_text(const std::string& path);
std::string join_path(const std::string& folder, std::string_view name);

}  // namespace tesk::cloud
