// The Claude sign-in session: the sign-in program as a long-lived child, the address found in
// its output, the code handed to its input, the watcher, cancelling, and signing out.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>
#include <tesk/json.hpp>

#include "ai/claude_cli.hpp"
#include "platform/process.hpp"

namespace tesk::ai {

inline constexpr std::string_view kGetClaudeCode = "Get Claude Code";
inline constexpr std::string_view kClaudeLoginDidNotFinish = "Claude sign-in did not finish. Try again.";
inline constexpr std::string_view kClaudeLoginTimedOut = "Claude sign-in timed out. Try again.";
inline constexpr std::string_view kInvalidLoginCode = "Invalid sign-in code";
inline constexpr std::string_view kNoLoginInProgress = "No sign-in in progress";
inline constexpr std::string_view kCodeAlreadySubmitted = "The code was already submitted";
inline constexpr std::string_view kClaudeLogoutDidNotFinish = "Claude sign-out did not finish. Try again.";
inline constexpr size_t kMaxLoginCodeBytes = 1024;
inline constexpr size_t kLoginReadChunk = 1024;
inline constexpr size_t kMaxLoginLineBytes = 8192;

struct ClaudeLoginState {
  bool running = false;
  std::optional<std::string> url;
  std::optional<std::string> error;
};
json::Value claude_login_state_json(const ClaudeLoginState& s);

struct ClaudeLoginSession {
  std::mutex state_lock;
  ClaudeLoginState state;
  std::mutex process_lock;
  platform::Child process;
  std::mutex input_lock;
  int input = -1;  // the child's standard input until a code is submitted
  ~ClaudeLoginSession();
};

std::shared_ptr<ClaudeLoginSession> current_claude_login();
// The generation a start command reads before it runs (the first step of a start).
uint64_t claude_login_generation();
// The running session's state when one runs (nothing is started then).
std::optional<ClaudeLoginState> running_claude_login();
tl::expected<ClaudeLoginState, std::string> start_claude_login(uint64_t generation);
tl::expected<void, std::string> cancel_claude_login(bool shutting_down);
// Ends any session and forgets it and the shutdown mark, as at a process's start (for a process
// that runs many sign-ins one after another, such as a test binary run whole).
void reset_claude_login();
// Checks the code before any session is looked at.
tl::expected<std::string, std::string> check_claude_login_code(std::string_view code);
tl::expected<void, std::string> submit_claude_login_code(std::string_view code, ClaudeLoginSession& session);
ClaudeLoginState claude_login_state();
tl::expected<ClaudeStatus, std::string> claude_logout();

// The sign-in address in one output line, when the line holds an allowed one.
std::optional<std::string> login_address_in_line(std::string_view line);

}  // namespace tesk::ai
