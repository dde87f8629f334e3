// Where the AI back ends reach outside: programs, fixed install paths, service addresses,
// ports and every time limit. Built-in defaults; tests point them at fakes and shorten them.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace tesk::ai {

using std::chrono::milliseconds;

// Claude Code.
inline constexpr milliseconds kClaudeRunLimit{8'000};
inline constexpr milliseconds kClaudeAskLimit{300'000};
inline constexpr milliseconds kClaudeLoginLimit{300'000};
inline constexpr milliseconds kClaudeLoginPoll{100};
// ChatGPT.
inline constexpr uint16_t kSigninPort = 1455;
inline constexpr milliseconds kSigninWait{180'000};
inline constexpr milliseconds kSigninPoll{120};
inline constexpr milliseconds kSigninReceiveLimit{3'000};
// Local model servers.
inline constexpr uint16_t kOwnOllamaPort = 11435;
inline constexpr uint16_t kLlamaServerPort = 8080;
inline constexpr int kStartProbeAttempts = 32;
inline constexpr milliseconds kStartProbeInterval{250};

struct AiSettings {
  std::string curl = "curl";
  std::string opener = "xdg-open";
  // Claude Code.
  std::vector<std::string> claude_fixed_paths = {"/opt/homebrew/bin/claude", "/usr/local/bin/claude"};
  std::vector<std::string> claude_login_hosts;
  std::string claude_login_suffix;
  milliseconds claude_run_limit = kClaudeRunLimit;
  milliseconds claude_ask_limit = kClaudeAskLimit;
  milliseconds claude_login_limit = kClaudeLoginLimit;
  milliseconds claude_login_poll = kClaudeLoginPoll;
  // ChatGPT: origins are scheme and host (and a port for test servers), no trailing slash.
  std::string chatgpt_auth_origin;
  std::string openai_api_origin;
  std::string chatgpt_web_origin;
  uint16_t signin_port = kSigninPort;
  milliseconds signin_wait = kSigninWait;
  milliseconds signin_poll = kSigninPoll;
  milliseconds signin_receive_limit = kSigninReceiveLimit;
  // Local model servers.
  std::vector<uint16_t> openai_ports = {8080, 1234};
  std::vector<uint16_t> ollama_ports = {11434, kOwnOllamaPort};
  uint16_t own_ollama_port = kOwnOllamaPort;
  uint16_t llama_server_port = kLlamaServerPort;
  // Debian installs lsof here; a missing program leaves the port list as it is.
  std::string lsof = "/usr/bin/lsof";
  std::vector<std::string> llama_server_paths = {"/opt/homebrew/bin/llama-server", "/usr/local/bin/llama-server"};
  std::vector<std::string> ollama_paths = {"/opt/homebrew/bin/ollama", "/usr/local/bin/ollama"};
  int start_probe_attempts = kStartProbeAttempts;
  milliseconds start_probe_interval = kStartProbeInterval;

  AiSettings();
};

// The process-wide settings; tests change them before the code under test runs.
AiSettings& ai_settings();

// The OpenAI API base address ("/v1" under the API origin).
std::string openai_api_base();

}  // namespace tesk::ai
