// Command bodies of the AI back ends: argument reading in the task, the work on the blocking
// pool, replies that carry JSON as text where the page parses it itself.
#include "ai/ai_commands.hpp"

#include "ai/claude_ask.hpp"
#include "ai/claude_auth.hpp"
#include "ai/claude_cli.hpp"
#include "shell/command_wrappers.hpp"
#include "shell/request_helpers.hpp"

namespace tesk::app {

namespace {

using Prepared = tl::expected<BlockingBody, std::string>;

CommandResult json_text(const json::Value& v) { return CommandResult::json(json::Value(json::write_compact(v))); }

template <class T>
CommandResult text_or_error(tl::expected<T, std::string> r) {
  if (!r) return CommandResult::error(std::move(r.error()));
  return CommandResult::json(json::Value(std::move(*r)));
}

}  // namespace

void cmd_check_claude(webapp::CommandRequest& req) {
  spawn_command(req, [](const webapp::CommandRequest&) -> Prepared {
    return BlockingBody([] { return json_text(ai::claude_status_json(ai::check_claude())); });
  });
}

void cmd_claude_login_start(webapp::CommandRequest& req) {
  spawn_command(req, [](const webapp::CommandRequest&) -> Prepared {
    if (auto running = ai::running_claude_login()) {
      ai::ClaudeLoginState st = *running;
      return BlockingBody([st] { return json_text(ai::claude_login_state_json(st)); });
    }
    uint64_t generation = ai::claude_login_generation();
    return BlockingBody([generation] {
      auto st = ai::start_claude_login(generation);
      if (!st) return CommandResult::error(std::move(st.error()));
      return json_text(ai::claude_login_state_json(*st));
    });
  });
}

void cmd_claude_login_state(webapp::CommandRequest& req) {
  req.responder.resolve(json::Value(json::write_compact(ai::claude_login_state_json(ai::claude_login_state()))));
}

void cmd_claude_login_code(webapp::CommandRequest& req) {
  spawn_command(req, [](const webapp::CommandRequest& r) -> Prepared {
    auto code = Args(r).text("code");
    if (!code) return tl::unexpected(std::move(code.error()));
    auto checked = ai::check_claude_login_code(*code);
    if (!checked) return tl::unexpected(std::move(checked.error()));
    auto session = ai::current_claude_login();
    if (!session) return tl::unexpected(std::string(ai::kNoLoginInProgress));
    return BlockingBody([session, code = std::move(*checked)] {
      auto done = ai::submit_claude_login_code(code, *session);
      if (!done) return CommandResult::error(std::move(done.error()));
      return CommandResult::json(json::Value());
    });
  });
}

void cmd_claude_login_cancel(webapp::CommandRequest& req) {
  spawn_command(req, [](const webapp::CommandRequest&) -> Prepared {
    return BlockingBody([] {
      auto done = ai::cancel_claude_login(false);
      if (!done) return CommandResult::error(std::move(done.error()));
      return CommandResult::json(json::Value());
    });
  });
}

void cmd_claude_logout(webapp::CommandRequest& req) {
  spawn_command(req, [](const webapp::CommandRequest&) -> Prepared {
    return BlockingBody([] {
      auto st = ai::claude_logout();
      if (!st) return CommandResult::error(std::move(st.error()));
      return json_text(ai::claude_status_json(*st));
    });
  });
}

void cmd_ask_claude(webapp::CommandRequest& req) {
  spawn_command(req, [](const webapp::CommandRequest& r) -> Prepared {
    Args args(r);
    auto system = args.text("system");
    if (!system) return tl::unexpected(std::move(system.error()));
    auto prompt = args.text("prompt");
    if (!prompt) return tl::unexpected(std::move(prompt.error()));
    return BlockingBody([system = std::move(*system), prompt = std::move(*prompt)] {
      return text_or_error(ai::ask_claude(system, prompt, std::nullopt));
    });
  });
}

void cmd_ask_claude_image(webapp::CommandRequest& req) {
  spawn_command(req, [](const webapp::CommandRequest& r) -> Prepared {
    auto body = request_body_bytes(r.payload);
    if (!body) return tl::unexpected(std::move(body.error()));
    std::string prompt = request_header_text(r.headers, "x-tesk-prompt").value_or("");
    return BlockingBody([body = std::move(*body), prompt = std::move(prompt)] {
      return text_or_error(ai::ask_claude("", prompt, std::span<const uint8_t>(*body)));
    });
  });
}

void stop_ai_back_ends() { (void)ai::cancel_claude_login(true); }

}  // namespace tesk::app
