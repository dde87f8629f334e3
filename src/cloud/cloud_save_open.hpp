// Moving documents between the page and the connected cloud folder: saving a version (plain
// copy, snapshot and sidecar), opening a saved version or a listed PDF into a one-use token,
// and the cloud PDF picker that shows no dialog.
#pragma once

#include <string>
#include <string_view>

#include <tl/expected.hpp>
#include <tesk/json.hpp>

namespace tesk::cloud {

inline constexpr std::string_view kDefaultProvider = "google";
inline constexpr std::string_view kDefaultMetadataText = "{\"version\":1}";
inline constexpr size_t kMaxDocumentIdBytes = 255;
inline constexpr size_t kMaxPlainNameBytes = 511;
inline constexpr std::string_view kPdfIdPrefix = "pdf:";

inline constexpr std::string_view kDriveNotConnected = "Cloud drive is not connected.";
inline constexpr std::string_view kFolderUnavailable = "Cloud folder is not available.";
inline constexpr std::string_view kCouldNotReadPdf = "Could not read the selected PDF from cloud folder.";
inline constexpr std::string_view kInvalidCloudPath = "Invalid cloud file path.";
inline constexpr std::string_view kSavedCopyNotFound = "Saved cloud copy not found.";
inline constexpr std::string_view kInvalidSnapshot = "Invalid cloud snapshot.";
inline constexpr std::string_view kMissingDocumentEntry = "Missing document entry in snapshot.";
inline constexpr std::string_view kMissingFileReference = "Missing PDF file reference.";
inline constexpr std::string_view kSavedPdfMissing = "Saved PDF file is missing.";
inline constexpr std::string_view kIdWithNul = "A cloud document id must not contain a NUL character.";
inline constexpr std::string_view kDetailsTooLarge = "This document's details are too large to save in the cloud folder.";

// 1 to 511 bytes without "/", "\", ":" or NUL, and not "..".
bool is_plain_file_name(std::string_view name);

// The saved document as JSON text, or the rejection text.
tl::expected<std::string, std::string> cloud_save(json::SharedBytes body);
// The open result object (its bytes wait under its token), or the rejection text.
tl::expected<json::Value, std::string> cloud_open(std::string_view provider, const std::string& metadata_id);

}  // namespace tesk::cloud
