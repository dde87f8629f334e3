// Which synced folder each provider uses: cloud-connections.json, the resolution of a stored
// connection against the folders on disk, and the status, connect, choose, reveal and
// disconnect commands.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>
#include <tesk/json.hpp>

#include "cloud/cloud_accounts.hpp"
#include "shell/command_wrappers.hpp"

namespace tesk::cloud {

inline constexpr std::string_view kConnectionsFileName = "cloud-connections.json";
inline constexpr std::string_view kNothingConnected =
    "No synced cloud folder is connected. Connect your cloud folder first.";
inline constexpr std::string_view kUseFolderPicker = "Choose the cloud folder with the folder picker.";
inline constexpr std::string_view kSelectionCancelled = "Folder selection was cancelled.";

std::string cloud_connections_path();
// An empty object when the file is missing, unreadable or not a JSON object.
json::Object read_cloud_connections();
std::optional<DetectedCloudAccount> resolve_cloud_connection(std::string_view provider);
tl::expected<std::string, std::string> cloud_tesk_folder(std::string_view provider);
std::string cloud_status_json(std::string_view provider);

// Command bodies: the connect answer object (or the rejection), and the status after removal.
tl::expected<json::Value, std::string> cloud_connect(std::string_view provider, const std::optional<std::string>& folder);
std::string cloud_disconnect(std::string_view provider);

// The frame of the cloud commands that take "provider": `prepare` reads the other arguments
// and gives the body maker; the provider is checked after every argument was read and before
// the body runs on the blocking pool.
using ProviderBodyMaker = tl::expected<webapp::MoveFn<app::BlockingBody(std::string)>, std::string>;
template <class Prepare>
void provider_command(webapp::CommandRequest& req, Prepare prepare) {
  app::spawn_command(req, [prepare](const webapp::CommandRequest& r) -> tl::expected<app::BlockingBody, std::string> {
    app::Args args(r);
    auto provider = args.text("provider");
    if (!provider) return tl::unexpected(std::move(provider.error()));
    ProviderBodyMaker make = prepare(args);
    if (!make) return tl::unexpected(std::move(make.error()));
    if (auto ok = check_cloud_provider(*provider); !ok) return tl::unexpected(std::move(ok.error()));
    return std::move(*make)(std::move(*provider));
  });
}

// A text answer (the page parses the JSON it holds a second time).
inline app::CommandResult text_result(std::string s) { return app::CommandResult::json(json::Value(std::move(s))); }

}  // namespace tesk::cloud
