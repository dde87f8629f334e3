// The GTK 3 / WebKitGTK 4.1 backend: the window with its menu bar and web view, assets and
// command requests over the tesk:// scheme, and automation for WebDriver.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/webapp/model.hpp"

namespace tesk::webapp {

// The request header that carries the per-launch IPC key.
inline constexpr std::string_view kIpcKeyHeader = "Tesk-Ipc-Key";
inline constexpr std::string_view kIpcRefusedText = "The request was refused.";
// Placeholder in the bridge script replaced by the launch's key.
inline constexpr std::string_view kBridgeAsset = "tesk-bridge.js";
inline constexpr std::string_view kBridgeKeyPlaceholder = "__TESK_IPC_KEY__";
inline constexpr size_t kMaxIpcBody = size_t{1536} * 1024 * 1024;

std::unique_ptr<Backend> make_gtk_backend(std::vector<std::string> args);

}  // namespace tesk::webapp
