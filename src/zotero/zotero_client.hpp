// The one road to the Zotero desktop application: requests to its local web interface through
// curl, the local API's status mapping, and the compact item and collection records.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>
#include <tesk/json.hpp>

#include "platform/curl_runner.hpp"

namespace tesk::zotero {

inline constexpr uint16_t kZoteroPort = 23119;
inline constexpr std::string_view kZoteroHost = "127.0.0.1";
inline constexpr size_t kZoteroKeyLength = 8;

inline constexpr std::string_view kApiPrefix = "/api/users/0";
inline constexpr std::string_view kApiVersionHeader = "Zotero-API-Version: 3";
inline constexpr std::string_view kConnectorVersionHeader = "X-Zotero-Connector-API-Version: 3";
inline constexpr std::string_view kJsonContentHeader = "Content-Type: application/json";
inline constexpr std::string_view kPdfContentHeader = "Content-Type: application/pdf";
inline constexpr std::string_view kMetadataHeaderPrefix = "X-Metadata: ";

// curl's --max-time for each request, in whole seconds as curl reads them.
inline constexpr std::string_view kPingTime = "8";
inline constexpr std::string_view kProbeTime = "5";
inline constexpr std::string_view kSelectionTime = "5";
inline constexpr std::string_view kApiTime = "20";
inline constexpr std::string_view kSaveTime = "120";
inline constexpr std::string_view kRecognizeTime = "60";

inline constexpr std::string_view kInvalidHeader = "Invalid request header.";
inline constexpr std::string_view kNotRunning = "Zotero isn't running. Open Zotero on this computer and try again.";
inline constexpr std::string_view kLocalApiOff =
    "Turn on Zotero's local API: in Zotero, open Settings \u2192 Advanced and tick \"Allow other applications on "
    "this computer to communicate with Zotero\".";
inline constexpr std::string_view kItemNotFound = "Zotero couldn't find that item. It may have been moved to the bin.";

// Where Zotero is reached; tests point it at a fake on a free port.
struct ZoteroSettings {
  std::string curl = std::string(platform::kCurlProgram);
  uint16_t port = kZoteroPort;
};
ZoteroSettings& zotero_settings();

// "http://127.0.0.1:<port>"; a request's URL is this followed by its path.
std::string zotero_base_address();

// One blocking request; any HTTP status is a result. Every way curl can fail gives kNotRunning.
tl::expected<platform::CurlResponse, std::string> zotero_request(std::string_view method, std::string_view path,
                                                                 const std::vector<std::string>& headers,
                                                                 std::optional<std::span<const uint8_t>> body,
                                                                 std::string_view max_time);

// A GET on the local API's user library (path begins with "/"); only status 200 succeeds.
tl::expected<std::vector<uint8_t>, std::string> zotero_api_get(std::string_view path);

bool is_zotero_key(std::string_view text);

// The page's records; none means leave the record out.
std::optional<json::Value> zotero_item_json(const json::Value& item);
std::optional<json::Value> zotero_collection_json(const json::Value& collection);

// Compact JSON with every non-ASCII character as \uXXXX escapes (UTF-16, lower-case hex).
std::string json_ascii_escaped(const json::Value& value);

}  // namespace tesk::zotero
