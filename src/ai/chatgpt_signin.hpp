// ChatGPT sign-in: the authorisation-code flow with PKCE (S256) in the browser, the redirect
// received on a loopback listener, the client id the server assigns, the code exchanged for
// tokens, and the plan scope checked before the session is stored.
#pragma once

#include <string>
#include <string_view>

#include <tl/expected.hpp>
#include <tesk/json.hpp>

namespace tesk::ai {

inline constexpr std::string_view kCallbackPath = "/auth/callback";
inline constexpr std::string_view kScopeList = "openid profile email offline_access resource.invoke chatgpt.tokens.use.direct";
inline constexpr std::string_view kPlanScope = "chatgpt.tokens.use.direct";
inline constexpr std::string_view kRegistrationClient = "dynamic_agent_client";
inline constexpr std::string_view kAgentNameHint = "Tesk";
inline constexpr size_t kMaxRedirectBytes = 8192;
inline constexpr size_t kMinCallbackTarget = 14;
inline constexpr std::string_view kTokenMaxTime = "20";

inline constexpr std::string_view kListenerFailed = "Couldn't start local ChatGPT sign-in listener.";
inline constexpr std::string_view kPortUnreadable = "Couldn't read sign-in port.";
inline constexpr std::string_view kSigninTimedOut = "ChatGPT sign-in timed out. Please try again.";
inline constexpr std::string_view kSigninCancelled = "Sign-in was cancelled.";
inline constexpr std::string_view kSigninDenied = "ChatGPT sign-in was cancelled or denied.";
inline constexpr std::string_view kNotRegistered = "ChatGPT didn't finish registering Tesk. Please try again.";
inline constexpr std::string_view kExchangeFailed = "ChatGPT token exchange failed. Please try again.";
inline constexpr std::string_view kInvalidTokenAnswer = "Invalid ChatGPT token response.";
inline constexpr std::string_view kNoAccessToken = "ChatGPT did not return an access token.";
inline constexpr std::string_view kPlanNotGranted =
    "ChatGPT plan use wasn't granted. Continue with ChatGPT again and allow Tesk to use your plan.";

inline constexpr std::string_view kRejectedRedirect = "HTTP/1.1 400 Bad Request\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";
inline constexpr std::string_view kSignedInPage =
    "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nConnection: close\r\n\r\n"
    "<!doctype html><meta charset=utf-8><title>Tesk</title><body style=\"font:16px -apple-system,system-ui;"
    "display:grid;place-items:center;height:90vh;color:#222\"><p>Signed in to Tesk. You can close this tab and "
    "return to Tesk.</p></body>";
// For a redirect that carries an error or no code: nothing was signed in.
inline constexpr std::string_view kNotSignedInPage =
    "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nConnection: close\r\n\r\n"
    "<!doctype html><meta charset=utf-8><title>Tesk</title><body style=\"font:16px -apple-system,system-ui;"
    "display:grid;place-items:center;height:90vh;color:#222\"><p>Tesk did not sign in. You can close this tab and "
    "return to Tesk.</p></body>";

// The PKCE challenge of a verifier: base64url of its SHA-256 digest.
std::string pkce_challenge(std::string_view verifier);
json::Value decode_jwt_claims(std::string_view token);
tl::expected<std::string, std::string> run_chatgpt_signin();

}  // namespace tesk::ai
