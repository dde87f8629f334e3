// The Google Doc export: the page's Word file placed in the Google Drive own-copies folder,
// answered with the address of the Google Docs pages (the page opens it).
#pragma once

#include <string>
#include <string_view>

#include <tl/expected.hpp>
#include <tesk/json.hpp>

namespace tesk::cloud {

inline constexpr std::string_view kGoogleDocsAddress = "https://docs.google.com/document/u/0/";
inline constexpr std::string_view kDefaultDocName = "Document";
inline constexpr std::string_view kDocxEnding = ".docx";

// The base name of the file written for a document name (without ".docx").
std::string google_doc_base_name(std::string_view name);

// The answer text {"id","name","url"}, or the rejection text.
tl::expected<std::string, std::string> create_google_doc(json::SharedBytes body);

}  // namespace tesk::cloud
