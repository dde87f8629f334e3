// The Claude Code program: finding it, the command line that starts it, running it under a
// time limit, recognising sign-in failures, and the status probe behind tesk_check_claude.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>
#include <tesk/json.hpp>

#include "platform/process.hpp"

namespace tesk::ai {

inline constexpr std::string_view kTookTooLong = "The request took too long and was stopped.";
inline constexpr std::string_view kCouldNotCheckClaude = "Couldn't check Claude Code. Try again.";
inline constexpr std::string_view kUpdateClaude = "Update Claude Code to use it in Tesk (run claude update)";
inline constexpr std::string_view kOutputTooLarge = "The program wrote more output than Tesk can take.";

struct ChildOutput {
  uint32_t exit_code = 0;
  std::vector<uint8_t> out, err;
};

struct ClaudeCommand {
  std::string program;
  std::vector<std::string> args;  // before the caller's own
};

struct ClaudeStatus {
  bool installed = false;
  bool logged_in = false;
  std::optional<std::string> version;
  std::optional<std::string> auth_method;
  bool subscription = false;
  std::optional<std::string> message;
};

std::vector<std::string> claude_candidates();
ClaudeCommand claude_command(const std::string& path);

// Runs a prepared child to its end under the limit; the limit's end kills its whole group.
tl::expected<ChildOutput, std::string> run_child(platform::ProcessSpec spec, std::chrono::milliseconds limit);
tl::expected<ChildOutput, std::string> run_claude(const std::string& path, const std::vector<std::string>& args);

bool is_claude_auth_error(std::string_view text);
ClaudeStatus probe_claude(const std::vector<std::string>& candidates);
ClaudeStatus check_claude();
json::Value claude_status_json(const ClaudeStatus& s);

std::optional<std::string> last_good_claude_path();
// Forgets the remembered path and the versions found too old.
void reset_claude_memos();

}  // namespace tesk::ai
