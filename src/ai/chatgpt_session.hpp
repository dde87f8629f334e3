// The ChatGPT connection on disk: the host file (installation id, assigned client id, welcome
// flag), the session file (tokens sealed at rest, expiry, account), the status reply, and the
// current access token, renewed when it is about to run out.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>
#include <tesk/json.hpp>

namespace tesk::ai {

inline constexpr std::string_view kNoChatgptSession = "Continue with ChatGPT to use your plan in Tesk.";
inline constexpr std::string_view kChatgptSessionEnded =
    "Your ChatGPT sign-in has ended. Continue with ChatGPT to reconnect.";
inline constexpr std::string_view kChatgptRenewUnreachable =
    "Couldn't renew your ChatGPT sign-in. Check your internet connection and try again.";
inline constexpr uint64_t kTokenRenewMarginMs = 60'000;
inline constexpr uint64_t kDefaultTokenLifetimeMs = 3'600'000;
inline constexpr std::string_view kRefreshMaxTime = "20";

std::filesystem::path chatgpt_host_path();
std::filesystem::path chatgpt_session_path();

json::Object load_chatgpt_host();
void write_chatgpt_host(const json::Object& host);

struct ChatgptSession {
  json::Object fields;     // token values in the clear
  bool encrypted = false;  // the file holds them sealed
};
std::optional<ChatgptSession> load_chatgpt_session();
// Writes the session with its token values sealed (through a temporary file and a rename).
void write_chatgpt_session(const json::Object& fields);

std::string chatgpt_status();
tl::expected<std::string, std::string> chatgpt_access_token(bool force);
std::vector<std::string> parse_scope_list(const json::Value* v);

// Sign-in and sign-out replace or remove the session: each advances the session epoch, and a
// renewal that read the session before writes nothing.
void replace_chatgpt_session(const json::Object& fields);
void remove_chatgpt_session();

std::atomic<bool>& chatgpt_signin_cancelled();
std::string chatgpt_signout();
void chatgpt_welcome_seen();

}  // namespace tesk::ai
