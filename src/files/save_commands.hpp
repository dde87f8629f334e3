// The save commands: "Save as" through the save dialog (tesk_save_file) and the checked
// rewrite of a file behind a handle (tesk_save_in_place).
#pragma once

#include <optional>
#include <span>
#include <string>

#include <tl/expected.hpp>
#include <tesk/json.hpp>

#include "platform/webapp/model.hpp"

namespace tesk::files {

inline constexpr size_t kPdfSignatureWindow = 1024;
inline constexpr std::string_view kPdfSignature = "%PDF-";
inline constexpr std::string_view kNameHeader = "x-tesk-name";
inline constexpr std::string_view kDefaultSaveName = "Document.pdf";
inline constexpr std::string_view kProtectHeader = "x-tesk-protect-existing";
inline constexpr std::string_view kHandleHeader = "x-tesk-handle";
inline constexpr std::string_view kExpectedVersionHeader = "x-tesk-expected-version";
inline constexpr std::string_view kMissingHandle = "Missing file handle.";
inline constexpr std::string_view kMissingVersion = "Missing expected file version.";
inline constexpr std::string_view kNotAPdf = "Expected a PDF no larger than 300 MB.";
inline constexpr std::string_view kNoSafeDestination =
    "Couldn't open the destination for safe replacement. Choose a new file name.";
// Why a path chosen in the save dialog could not be written, when the path itself is the cause.
inline constexpr std::string_view kFolderMissing = "This file's folder doesn't exist. Choose another folder.";
inline constexpr std::string_view kNameIsFolder = "This name belongs to a folder. Choose a new file name.";
inline constexpr std::string_view kLinkDangles =
    "This name is a link to a file that doesn't exist. Choose a new file name.";
inline constexpr std::string_view kFolderReadOnly = "This file's folder is read-only. Choose another folder.";

// "%PDF-" wholly inside the first min(length, 1024) bytes.
bool is_pdf_data(std::span<const uint8_t> bytes);

// After a failed write to a path the user chose: the sentence that says what is wrong with the
// path (its folder is missing or read-only, the name is a folder, a link leads nowhere), or
// none when the path is sound and the failure's own text stands.
std::optional<std::string_view> chosen_path_problem(const std::string& path, std::string_view failure);

// The bodies, run on the blocking pool: the SaveResult and SaveInPlaceResult objects.
tl::expected<json::Value, std::string> save_file(webapp::AppHandle& app, const std::string& suggested_name,
                                                 bool protect_existing, std::span<const uint8_t> bytes);
tl::expected<json::Value, std::string> save_in_place(const std::string& handle, const std::string& expected_version,
                                                     std::span<const uint8_t> bytes);

}  // namespace tesk::files
