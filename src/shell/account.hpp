// The product account: a local profile in account-profile.json, its status with the Google
// Drive folders found on disk, and the Google cloud connection a Google sign-in records.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>
#include <tesk/json.hpp>

#include "platform/webapp/model.hpp"

namespace tesk::app {

inline constexpr std::string_view kCloudConnectionsFile = "cloud-connections.json";
inline constexpr std::string_view kInvalidEmailText = "Please enter a valid email address.";
inline constexpr size_t kProfileMaxDepth = 64;

// What the account needs of the cloud folders, which sit above the shell and install their own
// functions at start. detect: the accounts of a provider as cloud_accounts_to_json writes them
// (ranked, the stored profile's e-mail first). put_connection: replaces one provider's entry in
// cloud-connections.json, keeping the others, under cloud_connections_lock.
struct AccountCloudHooks {
  std::function<json::Array(std::string_view provider)> detect;
  std::function<void(std::string_view provider, json::Value entry)> put_connection;
};
AccountCloudHooks& account_cloud_hooks();

std::string account_status_json();

struct SigninInput {
  std::string provider;
  std::optional<std::string> email, name;
};
// The sign-in answer's compact JSON text, or the invalid e-mail text.
tl::expected<std::string, std::string> account_signin(const SigninInput& in);
std::string account_signout();

void cmd_account_status(webapp::CommandRequest& req);
void cmd_account_signin(webapp::CommandRequest& req);
void cmd_account_signout(webapp::CommandRequest& req);

}  // namespace tesk::app
