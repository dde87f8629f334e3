// Sharing the document or a snapshot: the bytes stored in the private share folder (files
// older than an hour cleared first), then the chosen destination opened with the page's text.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <tl/expected.hpp>
#include <tesk/json.hpp>

#include "platform/webapp/model.hpp"

namespace tesk::app {

inline constexpr std::chrono::seconds kShareFileLifetime{3600};
inline constexpr std::string_view kSnapshotName = "Tesk-Snapshot.png";
inline constexpr std::string_view kDocumentName = "Document.pdf";
inline constexpr std::string_view kWhatsappShareAddress = "https://wa.me/?text=";
inline constexpr std::string_view kLinkedinShareAddress = "https://www.linkedin.com/feed/?shareActive=true";

// The share folder after removing its files older than the lifetime.
std::filesystem::path share_folder();
// The stored file name: forbidden and control characters as "-", the kind's extension added.
std::string share_file_name(const std::string* name, std::string_view kind);
// The address a destination opens, or none (no destination, or one that needs a text).
std::optional<std::string> share_address(std::string_view destination, const std::string* text);

tl::expected<bool, std::string> share_to(json::SharedBytes body);
tl::expected<void, std::string> store_snapshot(std::span<const uint8_t> png);

void cmd_share_to(webapp::CommandRequest& req);
void cmd_copy_png(webapp::CommandRequest& req);

}  // namespace tesk::app
