// One HTTP request through the curl program: the caller's options, then the status write-out
// and the URL; the reply split into body and status code.
#pragma once

#include <chrono>
#include <initializer_list>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "platform/process.hpp"

namespace tesk::platform {

inline constexpr std::string_view kCurlProgram = "curl";
inline constexpr std::string_view kCurlFailureText =
    "Couldn't reach ChatGPT. Check your internet connection and try again.";
// The caller's --max-time bounds the request; this only stops a curl that hangs past it.
inline constexpr std::chrono::milliseconds kCurlWaitLimit = std::chrono::minutes(15);

// Curl reads no configuration file of the user's (a ~/.curlrc saying "location" would follow
// redirects past our checks); "-q" works only as the very first argument.
inline constexpr std::string_view kCurlNoConfig = "-q";

// The program, "-q", then the options: the start of every curl command line.
std::vector<std::string> curl_argv(std::string program, std::initializer_list<std::string> options = {});

struct CurlRequest {
  std::string program = std::string(kCurlProgram);
  std::vector<std::string> args;  // the caller's leading options
  std::string url;
  std::vector<uint8_t> input;     // curl's stdin (a body read through --data-binary @-)
  std::chrono::milliseconds wait_limit = kCurlWaitLimit;
};

struct CurlResponse {
  uint16_t status = 0;
  std::vector<uint8_t> body;
};

// The full argument vector: program, "-q", the caller's options, "-w", "\n%{http_code}", "--", URL.
std::vector<std::string> curl_command_line(const CurlRequest& req);

// Splits curl's output at the last line feed and reads the status; none when it is not 1..65535.
struct CurlOutput {
  uint16_t status = 0;
  std::vector<uint8_t> body;
};
CurlOutput split_curl_output(std::span<const uint8_t> out);

// Blocks until curl ends. Errors: the system's text when curl cannot start, else kCurlFailureText.
tl::expected<CurlResponse, std::string> run_curl(const CurlRequest& req);

// One request that its caller judges by curl's exit code: standard output is the body alone,
// and the status and the address a redirect points to come from a write-out on standard error.
struct CurlTransfer {
  int exit_code = -1;      // curl's, when it ended by itself
  bool too_large = false;  // the body passed its limit and curl was stopped
  uint16_t status = 0;
  std::string redirect_url;  // empty unless the reply was a redirect with a target
  std::vector<uint8_t> body;
};
inline constexpr std::string_view kTransferWriteOut = "%{stderr}\ntesk-transfer %{http_code} %{redirect_url}\n";

// The argument vector: program, "-q", the caller's options, "-w", kTransferWriteOut, "--", URL.
std::vector<std::string> curl_transfer_command_line(const CurlRequest& req);

// Reads at most body_limit bytes of body; one more stops curl. The request's input, when there
// is any, goes to curl's standard input. The error is the system's text
// when curl cannot start or its output cannot be collected.
tl::expected<CurlTransfer, std::string> run_curl_transfer(const CurlRequest& req, size_t body_limit);

}  // namespace tesk::platform
