// New releases: the release list read through curl, the newest counting release chosen by
// version, download addresses held to the maker's hosts, and opening the download.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include <tesk/json.hpp>

#include "platform/webapp/model.hpp"

namespace tesk::app {

inline constexpr std::string_view kUpdateErrorText =
    "Couldn't check for updates. Check your internet connection and try again.";
inline constexpr std::string_view kReleaseListMaxTime = "10";
inline constexpr size_t kReleaseListMaxDepth = 64;

// The maker's addresses (build-time settings; tests point them at loopback servers).
struct UpdateSettings {
  std::vector<std::string> release_lists;  // tried in order
  std::string download_page;
  std::vector<std::string> download_hosts;  // lower case
  std::string curl = "curl";
};
UpdateSettings& update_settings();

int compare_versions(std::string_view a, std::string_view b);
bool is_allowed_download_url(std::string_view text, const UpdateSettings& s = update_settings());
// The UpdateStatus object; checkedAt is the time the check began.
json::Value check_updates(const UpdateSettings& s = update_settings());

void cmd_check_updates(webapp::CommandRequest& req);
void cmd_apply_update(webapp::CommandRequest& req);
void cmd_install_update(webapp::CommandRequest& req);

}  // namespace tesk::app
