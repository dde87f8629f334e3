// Asking Claude Code about the document: a text or an image request in a fresh folder, safe
// mode first, and the program's failures turned into sentences for the user.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

namespace tesk::ai {

inline constexpr std::string_view kImagePreface =
    "Read the image file snapshot.png in the current folder and follow these instructions:\n\n";
inline constexpr std::string_view kClaudeProxyFailure = "Claude Code couldn't connect through its configured proxy.";
inline constexpr std::string_view kClaudeKeyRejected =
    "Claude Code rejected ANTHROPIC_API_KEY. Update or unset it to continue.";
inline constexpr std::string_view kClaudeSignedOut =
    "Claude is signed out. Sign in again to keep using your Claude plan.";
inline constexpr std::string_view kClaudeTooOld =
    "This Claude Code version is too old for Tesk's safe mode. Update Claude Code (run: claude update) and try again.";
inline constexpr std::string_view kClaudeFailed = "Claude CLI could not complete the request.";
inline constexpr std::string_view kSystemPromptTooLong =
    "The instructions are too long to hand to Claude Code. Shorten them and try again.";
// The instructions travel as a program argument, which ends at a NUL.
inline constexpr std::string_view kSystemPromptHasNul =
    "The instructions contain a NUL character, which Claude Code cannot receive. Remove it and try again.";

// The arguments after the program (and cli.js) for one attempt.
std::vector<std::string> claude_ask_args(std::string_view system, bool image, bool safe_mode);

tl::expected<std::string, std::string> ask_claude(std::string_view system, std::string_view prompt,
                                                  std::optional<std::span<const uint8_t>> image);

// Removes request folders and header files that an earlier run of the program left behind.
// Runs once per data folder (once per process), before the first request makes its own.
void sweep_stale_request_files();

}  // namespace tesk::ai
