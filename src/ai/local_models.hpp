// Local model servers: finding one that runs on the loopback interface and its models,
// whether one could be started, starting and stopping the servers we own, and chat.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

namespace tesk::ai {

inline constexpr std::string_view kNoLocalServer =
    "No local AI server is running on 127.0.0.1 (ports 8080, 1234, or 11434)";
inline constexpr std::string_view kLocalChatFailed = "Local AI request failed.";
inline constexpr std::string_view kLocalChatNoCurl = "Failed to invoke curl for Local AI: ";
inline constexpr uint64_t kMinModelFileBytes = 104'857'600;  // a file must be larger
inline constexpr std::string_view kOllamaRuntime = "runtime/v0.40.13/ollama";

struct LocalAiServer {
  std::string base_url;
  std::string protocol;  // "openai" or "ollama"
  std::string info_json;
};

std::optional<LocalAiServer> probe_local_server();
std::string model_display_name(std::string_view id);
std::optional<std::filesystem::path> find_llama_server();
std::optional<std::filesystem::path> find_gguf_model();
std::filesystem::path local_ai_folder();
// The text of tesk_list_local_models.
std::string list_local_models();

tl::expected<std::string, std::string> start_local_server();
void stop_local_servers();
size_t local_server_count();
tl::expected<std::string, std::string> local_chat(std::string_view body);

}  // namespace tesk::ai
