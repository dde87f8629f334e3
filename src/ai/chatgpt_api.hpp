// Requests to the OpenAI API under the ChatGPT session: the bearer token kept off the command
// line, one renewal and retry after a refused token, the service's errors as sentences, the
// model list, and answers read from server-sent events.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <tl/expected.hpp>
#include <tesk/json.hpp>

#include "platform/curl_runner.hpp"

namespace tesk::ai {

inline constexpr size_t kMaxModelEntries = 1000;
inline constexpr std::string_view kAskMaxTime = "300";
inline constexpr std::string_view kModelsMaxTime = "15";
inline constexpr std::string_view kInvalidModelList = "ChatGPT returned an invalid model list.";
inline constexpr std::string_view kNoModels = "ChatGPT listed no models for this account.";
inline constexpr std::string_view kAnswerCutShort =
    "The answer was cut short. Try a shorter question or a smaller selection.";
inline constexpr std::string_view kEmptyAnswer = "ChatGPT returned an empty answer. Please try again.";
inline constexpr std::string_view kEndedEarly = "The connection to ChatGPT ended early. Please try again.";

struct PreparedCurl {
  platform::CurlRequest request;
  std::filesystem::path header_file;
};
using ChatgptCommandBuilder = std::function<tl::expected<PreparedCurl, std::string>(const std::string& token)>;

tl::expected<PreparedCurl, std::string> build_chatgpt_post_command(const std::string& token);
tl::expected<PreparedCurl, std::string> build_chatgpt_get_command(const std::string& token);
tl::expected<platform::CurlResponse, std::string> send_chatgpt_request(const ChatgptCommandBuilder& builder,
                                                                       const std::string& url,
                                                                       std::optional<std::string> body);

struct ChatgptApiError {
  std::string code, param;
};
ChatgptApiError parse_chatgpt_error(std::string_view body);
std::string chatgpt_error_message(std::string_view code, std::string_view param, uint16_t status);

struct ChatgptModel {
  std::string id, name;
};
tl::expected<std::vector<ChatgptModel>, std::string> list_chatgpt_models();
// The reply of tesk_chatgpt_models.
std::string chatgpt_models_reply();
// The answer in a finished event stream.
tl::expected<std::string, std::string> read_answer_events(std::string_view stream);
tl::expected<std::string, std::string> ask_chatgpt(std::string_view model, std::string_view system,
                                                   std::string_view input, const std::optional<std::string>& image);

}  // namespace tesk::ai
