// The seven Zotero commands: their argument checks, the paths and queries they send through
// the Zotero client, how Zotero's answers are read, and the reply records.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include <tl/expected.hpp>
#include <tesk/json.hpp>

namespace tesk::zotero {

inline constexpr size_t kPdfMarkerWindow = 1024;  // "%PDF-" must lie wholly within these bytes
inline constexpr uint32_t kCollectionsLimit = 1000;
inline constexpr uint32_t kSearchLimit = 60;
inline constexpr uint32_t kSearchAllLimit = 2000;
inline constexpr size_t kQueryMaxChars = 200;
inline constexpr size_t kTitleMaxChars = 200;
inline constexpr size_t kFileUrlMaxChars = 150;
inline constexpr size_t kPageUrlMaxBytes = 1999;
inline constexpr std::string_view kDefaultSaveName = "document.pdf";
inline constexpr std::string_view kDefaultStyle = "apa";
inline constexpr std::string_view kCitationStyles[] = {"apa", "chicago-author-date", "harvard-cite-them-right",
                                                       "modern-language-association", "ieee"};

inline constexpr std::string_view kUnknownItem = "Unknown Zotero item.";
inline constexpr std::string_view kUnknownAttachment = "Unknown Zotero attachment.";
inline constexpr std::string_view kUnknownCollection = "Unknown Zotero collection.";
inline constexpr std::string_view kOnlyPdfs = "Only PDFs can be saved to Zotero.";
inline constexpr std::string_view kUnreadableAnswer = "Zotero sent an unreadable answer.";
inline constexpr std::string_view kNoFileLocation = "Zotero didn't give a file location for this PDF.";
inline constexpr std::string_view kOnlineOnly = "This Zotero PDF is stored online only. Download it in Zotero first.";
inline constexpr std::string_view kUnusableLocation = "Zotero gave an unusable file location.";
inline constexpr std::string_view kFileMissing =
    "The PDF file is missing from Zotero's storage. Download it in Zotero first.";
inline constexpr std::string_view kTokenFileMissing = "The PDF file is missing from Zotero's storage.";
inline constexpr std::string_view kNotAFile = "Zotero's attachment is not a file.";
inline constexpr std::string_view kTokenTooLarge = "Choose a PDF no larger than 300 MB.";
inline constexpr std::string_view kReadFailed = "Couldn't read the PDF from Zotero's storage.";
inline constexpr std::string_view kNotAPdf = "This Zotero attachment is not a PDF.";
inline constexpr std::string_view kTokenFailed = "Couldn't open the PDF from Zotero's storage.";
inline constexpr std::string_view kFilesNotAccepted =
    "The library selected in Zotero doesn't accept files. Choose My Library or a collection in Zotero and try again.";
inline constexpr std::string_view kTooOld = "This Zotero is too old to receive PDFs. Update Zotero to version 7 or later.";

// "%PDF-" starts within the first kPdfMarkerWindow bytes (and ends there too).
bool looks_like_pdf(std::span<const uint8_t> bytes);
// One of the accepted styles as given, else kDefaultStyle.
std::string citation_style(std::string_view style);
// The title and the address sent with a saved PDF.
std::string save_title(std::string_view name);
std::string save_url(std::string_view name, std::string_view page_url);

// Command bodies; errors are the rejection texts. Text replies are returned as their objects.
json::Value zotero_status();
tl::expected<json::Value, std::string> zotero_collections();
tl::expected<json::Value, std::string> zotero_search(std::string_view query, std::string_view collection, bool all);
tl::expected<json::Value, std::string> zotero_cite(std::string_view item, std::string_view style);
tl::expected<json::SharedBytes, std::string> zotero_open(std::string_view attachment);
tl::expected<json::Value, std::string> zotero_open_token(std::string_view attachment);
tl::expected<json::Value, std::string> zotero_save(std::string_view name, std::string_view page_url,
                                                   std::span<const uint8_t> pdf);

}  // namespace tesk::zotero
