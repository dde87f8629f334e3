// JSON requests from the page to AI endpoints: the endpoint guard, the request headers passed
// to curl through a short-lived configuration file, and the answer or a one-line message.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

namespace tesk::ai {

inline constexpr std::string_view kDisallowedEndpoint = "Disallowed AI endpoint";
inline constexpr std::string_view kUnsupportedMethod = "Unsupported request method";
inline constexpr std::string_view kInvalidHeader = "Invalid request header.";
inline constexpr std::string_view kStatusMarker = "\n__TESK_HTTP_STATUS__:";
inline constexpr std::string_view kAiRequestMaxTime = "180";

struct AiEndpoint {
  bool local = false;  // plain HTTP on the loopback interface
  std::string href;    // the address as curl gets it
};

tl::expected<AiEndpoint, std::string> check_ai_endpoint(std::string_view url);
tl::expected<std::string, std::string> check_ai_method(std::string_view method);

// "Authorization: " + the trimmed value when not blank, then the trimmed extra lines that are
// not empty. An extra line must start with a header name and a colon: curl reads a header
// given as "@file" from that file.
tl::expected<std::vector<std::string>, std::string> ai_header_lines(const std::optional<std::string>& auth,
                                                                    const std::optional<std::vector<std::string>>& extra);

// Writes the lines as curl "header" options into a new private file under tmp/net.
tl::expected<std::filesystem::path, std::string> write_curl_header_config(const std::vector<std::string>& lines);

struct AiRequest {
  AiEndpoint endpoint;
  std::string method;  // GET or POST
  std::string body;
  std::vector<std::string> header_lines;
};

// curl's arguments for the request, the program first and the address last.
std::vector<std::string> ai_request_command(const AiRequest& req, const std::optional<std::filesystem::path>& config);

tl::expected<std::string, std::string> http_post_json(const AiRequest& req);

}  // namespace tesk::ai
