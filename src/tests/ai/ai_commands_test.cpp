// The AI commands through the invoke handler: argument errors before any work, raw-body image
// requests, records and texts as replies, and the exit event ending the sign-in for good.
#include <gtest/gtest.h>

#include "ai/local_models.hpp"
#include "shell/close_protocol.hpp"
#include "tests/support/loopback_server.hpp"
#include "shell/commands.hpp"
#include "tests/support/ai_sandbox.hpp"

namespace tesk::app {
namespace {

using testing::AiSandbox;
using testing::call_command;

// The text must be valid JSON within kCommandMaxDepth, because the parse result is dereferenced
// without a check.
json::Value args(std::string_view text) { return *json::parse(text, json::kCommandMaxDepth); }

// Gives the text of a refused command: a string value comes back bare, other values as compact
// JSON. A wrong kind is recorded as a failure but does not stop the function, so a reply of
// another kind still yields its value. That is why tests can stream rejection(reply) into an
// ASSERT, where it is evaluated only once the assertion has failed.
std::string rejection(const webapp::Reply& r) {
  EXPECT_EQ(r.kind, webapp::Reply::Kind::Reject);
  return r.value.is_string() ? r.value.as_string() : json::write_compact(r.value);
}

// Stands in for the running app when handle_run_event is called directly. Window lookups give
// null, posted work runs at once on the calling thread, and exit requests do nothing, so the test
// process survives the exit event.
class NoWindowApp final : public webapp::AppHandle {
 public:
  webapp::WindowRef webview_window(std::string_view) override { return nullptr; }
  void post_main(webapp::MoveFn<void()> fn) override { fn(); }
  void exit(int) override {}
  void request_exit(int) override {}
};

TEST(AiCommands, ClaudeRepliesAndArgumentErrors) {
  AiSandbox box;
  // Nothing is installed in this sandbox, yet the status must be an ordinary Json reply with false
  // and null fields, not a rejection.
  auto status = call_command("tesk_check_claude", args("{}"));
  ASSERT_EQ(status.kind, webapp::Reply::Kind::Json);
  EXPECT_EQ(json::write_compact(status.value),
            R"({"installed":false,"loggedIn":false,"version":null,"authMethod":null,"subscription":false,"message":null})");
  EXPECT_EQ(rejection(call_command("tesk_ask_claude", args(R"({"system":""})"))),
            "invalid args `prompt` for command `tesk_ask_claude`: command tesk_ask_claude missing required key prompt");
  // The code is checked before the sign-in state: two spaces are refused as a code, while "abc"
  // passes that check and fails because no sign-in is running.
  EXPECT_EQ(rejection(call_command("tesk_claude_login_code", args(R"({"code":"  "})"))), "Invalid sign-in code");
  EXPECT_EQ(rejection(call_command("tesk_claude_login_code", args(R"({"code":"abc"})"))), "No sign-in in progress");
  auto state = call_command("tesk_claude_login_state", args("{}"));
  EXPECT_EQ(json::write_compact(state.value), R"({"running":false,"url":null,"error":null})");
  // JSON arguments arrive here instead of a raw body, so the command refuses them as not being
  // file bytes.
  EXPECT_EQ(rejection(call_command("tesk_ask_claude_image", args(R"({"not":"bytes"})"))), "Expected file bytes.");
}

TEST(AiCommands, ImageRequestTakesTheBodyAndTheDecodedPromptHeader) {
  AiSandbox box;
  box.install_on_path("claude");
  // The rule matches a command line that begins with -p and reads all of stdin, so the run record
  // holds the prompt for the check below.
  box.scenario("claude", R"({"rules":[{"args_prefix":["-p"],"read":"all","stdout":"ok"}]})");
  webapp::HeaderMap headers;
  // The header carries the prompt encoded: %20 and + both become a space and %3F a question mark,
  // giving "what is this?".
  headers.add("x-tesk-prompt", "what%20is+this%3F");
  auto body = std::make_shared<const std::vector<uint8_t>>(std::vector<uint8_t>{1, 2, 3});
  auto reply = call_command("tesk_ask_claude_image", webapp::RawBody{body}, headers);
  ASSERT_EQ(reply.kind, webapp::Reply::Kind::Json) << rejection(reply);
  EXPECT_EQ(reply.value.as_string(), "ok");
  // The prompt travels over stdin, and the image is named as a file in the working folder.
  EXPECT_EQ(box.runs("claude")[0].get("stdin")->as_string(),
            "Read the image file snapshot.png in the current folder and follow these instructions:\n\nwhat is this?");
}

TEST(AiCommands, GenericRequestChecksComeFirst) {
  AiSandbox box;
  box.install_on_path("curl");
  // The fake prints the answer, a newline and a marker with the status. The command must cut off
  // that trailer, so the caller gets "fine".
  box.scenario("curl", R"({"rules":[{"read":"all","stdout":"fine\n__TESK_HTTP_STATUS__:200"}]})");
  // The order of checks is endpoint, method, headers. This request breaks the first two rules and
  // must report the endpoint; the next has a good URL and fails on PUT; the third fails on its
  // header, where a leading @ would make curl read headers from a file.
  EXPECT_EQ(rejection(call_command("tesk_http_post_json", args(R"({"url":"http://example.com:8080/","method":"PUT","body":""})"))),
            "Disallowed AI endpoint");
  EXPECT_EQ(rejection(call_command("tesk_http_post_json", args(R"({"url":"https://example.com/","method":"PUT","body":""})"))),
            "Unsupported request method");
  EXPECT_EQ(rejection(call_command("tesk_http_post_json",
                           args(R"({"url":"https://example.com/","method":"POST","body":"","extraHeaders":["@/etc/passwd"]})"))),
            "Invalid request header.");
  // None of the refused requests may have started curl.
  EXPECT_TRUE(box.runs("curl").empty());
  // The method is accepted in lower case, and null is accepted for the optional header arguments.
  auto ok = call_command("tesk_http_post_json",
                 args(R"({"url":"https://example.com/","method":"post","body":"{}","authHeader":null,"extraHeaders":null})"));
  ASSERT_EQ(ok.kind, webapp::Reply::Kind::Json) << rejection(ok);
  EXPECT_EQ(ok.value.as_string(), "fine");
  EXPECT_EQ(rejection(call_command("tesk_local_chat", args("{}"))),
            "invalid args `body` for command `tesk_local_chat`: command tesk_local_chat missing required key body");
  // Stopping succeeds even though no local server was started.
  EXPECT_EQ(call_command("tesk_stop_local", args("{}")).value, json::Value(true));
}

TEST(AiCommands, ChatgptAccountCommands) {
  AiSandbox box;
  const std::string signed_out = R"({"connected":false,"email":"","name":"","welcomeSeen":false,"encrypted":false})";
  // The reply value is a string holding JSON text, not a JSON object, so it is compared with a
  // string value.
  EXPECT_EQ(call_command("tesk_chatgpt_status", args("{}")).value, json::Value(signed_out));
  EXPECT_EQ(call_command("tesk_chatgpt_welcome_seen", args("{}")).value, json::Value(true));
  // Signing out clears the account but keeps welcomeSeen, which the command just above set to
  // true.
  EXPECT_EQ(call_command("tesk_chatgpt_signout", args("{}")).value,
            json::Value(R"({"connected":false,"email":"","name":"","welcomeSeen":true,"encrypted":false})"));
  EXPECT_EQ(call_command("tesk_chatgpt_models", args("{}")).value,
            json::Value(R"({"ok":false,"error":"Continue with ChatGPT to use your plan in Tesk.","code":"signed_out"})"));
  EXPECT_EQ(rejection(call_command("tesk_chatgpt_ask", args(R"({"model":"","system":"","input":""})"))),
            "Continue with ChatGPT to use your plan in Tesk.");
  // The wrong type is reported although nobody is signed in, so arguments are decoded before the
  // session is looked at.
  EXPECT_EQ(rejection(call_command("tesk_chatgpt_ask", args(R"({"model":"","system":"","input":"","imageBase64":5})"))),
            "invalid args `imageBase64` for command `tesk_chatgpt_ask`: invalid type: integer `5`, expected a string");
}

TEST(AiCommands, ExitEndsTheSignInForGoodAndStopsOurServers) {
  AiSandbox box;
  box.install_on_path("claude");
  // The login rule sleeps for a minute, which leaves the sign-in still running when the exit event
  // arrives.
  box.scenario("claude", R"({"rules":[{"args":["--version"],"stdout":"2"},
      {"args":["auth","status","--json"],"stdout":"{\"loggedIn\":false}"},
      {"args":["auth","login","--claudeai"],"sleep_ms":60000}]})");
  // A local model server we started, still running when the program ends.
  auto& settings = ai::ai_settings();
  // Nobody listens on these ports, and a single probe after 10 ms keeps the failed start short.
  settings.openai_ports = {testing::unused_port()};
  settings.ollama_ports = {testing::unused_port()};
  settings.start_probe_attempts = 1;
  settings.start_probe_interval = std::chrono::milliseconds(10);
  box.install(settings.ollama_paths[0]);
  box.scenario("ollama", R"({"rules":[{"args":["serve"],"sleep_ms":60000}]})");
  // The fake stays alive without listening, so the start is reported as failed while its process
  // still counts as ours.
  EXPECT_EQ(rejection(call_command("tesk_start_ollama", args("{}"))), std::string(ai::kNoLocalServer));
  ASSERT_EQ(ai::local_server_count(), 1u);
  auto started = call_command("tesk_claude_login_start", args("{}"));
  ASSERT_EQ(started.kind, webapp::Reply::Kind::Json) << rejection(started);
  EXPECT_EQ(json::write_compact(started.value), R"({"running":true,"url":null,"error":null})");
  NoWindowApp app;
  CloseProtocol protocol;
  webapp::RunEvent exit{webapp::RunEvent::Type::Exit, 0, false};
  handle_run_event(app, exit, protocol);
  // Both sleeping children, the login and the model server, must be gone when the handler returns,
  // long before their 60 seconds are over.
  EXPECT_EQ(platform::live_child_count(), 0u);
  EXPECT_EQ(ai::local_server_count(), 0u);
  // The exit leaves a lasting mark: a new sign-in is refused, not started again.
  EXPECT_EQ(rejection(call_command("tesk_claude_login_start", args("{}"))), "Claude sign-in did not finish. Try again.");
}

}  // namespace
}  // namespace tesk::app
