// Command bodies of the AI back ends: argument reading in the task, the work on the blocking
// pool, and the replies.
#include "ai/ai_commands.hpp"

#include "ai/chatgpt_api.hpp"
#include "ai/chatgpt_session.hpp"
#include "ai/chatgpt_signin.hpp"
#include "ai/claude_ask.hpp"
#include "ai/claude_auth.hpp"
#include "ai/claude_cli.hpp"
#include "ai/http_json.hpp"
#include "ai/local_models.hpp"
#include "shell/command_wrappers.hpp"
#include "shell/request_helpers.hpp"

namespace tesk::app {

namespace {

using Prepared = tl::expected<BlockingBody, std::string>;

// Claude's status and sign-in state travel as records (JSON objects); the page parses the
// ChatGPT and local-model replies, which are texts, itself.
CommandResult record(json::Value v) { return CommandResult::json(std::move(v)); }

// Lets each helper that returns text or an error message end a command in one line. A text that
// itself holds JSON still goes out as one JSON string, with its content untouched.
template <class T>
CommandResult text_or_error(tl::expected<T, std::string> r) {
  if (!r) return CommandResult::error(std::move(r.error()));
  return CommandResult::json(json::Value(std::move(*r)));
}

}  // namespace

void cmd_check_claude(webapp::CommandRequest& req) {
  spawn_command(req, [](const webapp::CommandRequest&) -> Prepared {
    return BlockingBody([] {
      // Never a rejection: a check that could not run reports nothing found.
      try {
        return record(ai::claude_status_json(ai::check_claude()));
      } catch (...) {
        return record(ai::claude_status_json(ai::ClaudeStatus{}));
      }
    });
  });
}

void cmd_claude_login_start(webapp::CommandRequest& req) {
  spawn_command(req, [](const webapp::CommandRequest&) -> Prepared {
    // A sign-in that is already running is answered with its present state, so asking twice does
    // not start a second one. The state is copied into the body, which then needs nothing from the
    // running sign-in.
    if (auto running = ai::running_claude_login()) {
      ai::ClaudeLoginState st = *running;
      return BlockingBody([st] { return record(ai::claude_login_state_json(st)); });
    }
    // The generation is read while the request is being prepared, not on the pool. The number
    // given to start_claude_login therefore dates from before any wait for a pool thread; reading
    // it inside the body would hide whatever changed during that wait.
    uint64_t generation = ai::claude_login_generation();
    return BlockingBody([generation] {
      auto st = ai::start_claude_login(generation);
      if (!st) return CommandResult::error(std::move(st.error()));
      return record(ai::claude_login_state_json(*st));
    });
  });
}

void cmd_claude_login_state(webapp::CommandRequest& req) {
  // Answers in place without spawn_command, as the call only reports the current state.
  req.responder.resolve(ai::claude_login_state_json(ai::claude_login_state()));
}

void cmd_claude_login_code(webapp::CommandRequest& req) {
  spawn_command(req, [](const webapp::CommandRequest& r) -> Prepared {
    auto code = Args(r).text("code");
    if (!code) return tl::unexpected(std::move(code.error()));
    // The code is checked before the session is looked up, so a refused code gets its own message
    // even when no sign-in is in progress.
    auto checked = ai::check_claude_login_code(*code);
    if (!checked) return tl::unexpected(std::move(checked.error()));
    // The session is taken now and captured, so the code goes to the sign-in that was current when
    // the request came in, not to one started while the body waited for a thread.
    auto session = ai::current_claude_login();
    if (!session) return tl::unexpected(std::string(ai::kNoLoginInProgress));
    return BlockingBody([session, code = std::move(*checked)] {
      auto done = ai::submit_claude_login_code(code, *session);
      if (!done) return CommandResult::error(std::move(done.error()));
      // Success has nothing to report, so the reply is an empty JSON value and the page learns the
      // outcome from the command not being rejected.
      return CommandResult::json(json::Value());
    });
  });
}

void cmd_claude_login_cancel(webapp::CommandRequest& req) {
  spawn_command(req, [](const webapp::CommandRequest&) -> Prepared {
    return BlockingBody([] {
      // The same call serves the exit hook, which passes true and drops the result. Here the user
      // asked for the cancel, so a failure is passed on.
      auto done = ai::cancel_claude_login(false);
      if (!done) return CommandResult::error(std::move(done.error()));
      return CommandResult::json(json::Value());
    });
  });
}

void cmd_claude_logout(webapp::CommandRequest& req) {
  spawn_command(req, [](const webapp::CommandRequest&) -> Prepared {
    return BlockingBody([] {
      // The reply has the same form as that of cmd_check_claude. Unlike the check, a failure here
      // is a rejection and not a status with nothing found.
      auto st = ai::claude_logout();
      if (!st) return CommandResult::error(std::move(st.error()));
      return record(ai::claude_status_json(*st));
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
    // The texts are moved into the body, so the pool work needs nothing from the request itself.
    return BlockingBody([system = std::move(*system), prompt = std::move(*prompt)] {
      // No image is passed; cmd_ask_claude_image calls the same function with one.
      return text_or_error(ai::ask_claude(system, prompt, std::nullopt));
    });
  });
}

void cmd_ask_claude_image(webapp::CommandRequest& req) {
  spawn_command(req, [](const webapp::CommandRequest& r) -> Prepared {
    // The request body is the raw image, which leaves no room for named arguments, so the prompt
    // comes in a header.
    auto body = request_body_bytes(r.payload);
    if (!body) return tl::unexpected(std::move(body.error()));
    // A missing header is not an error: the image is then sent with an empty prompt.
    std::string prompt = request_header_text(r.headers, "x-tesk-prompt").value_or("");
    return BlockingBody([body = std::move(*body), prompt = std::move(prompt)] {
      // The span only borrows the bytes. The captured body keeps hold of them until the call
      // returns, so it must stay in the capture list. The system text is empty for images.
      return text_or_error(ai::ask_claude("", prompt, std::span<const uint8_t>(*body)));
    });
  });
}

void cmd_chatgpt_status(webapp::CommandRequest& req) { req.responder.resolve(json::Value(ai::chatgpt_status())); }

void cmd_chatgpt_signin(webapp::CommandRequest& req) {
  spawn_command(req, [](const webapp::CommandRequest&) -> Prepared {
    // The flag is cleared before the work is queued. A cancel that arrives while the body waits
    // for a thread then stays set; clearing it inside the body would erase that cancel.
    ai::chatgpt_signin_cancelled().store(false);
    return BlockingBody([] { return text_or_error(ai::run_chatgpt_signin()); });
  });
}

void cmd_chatgpt_signout(webapp::CommandRequest& req) { req.responder.resolve(json::Value(ai::chatgpt_signout())); }

void cmd_chatgpt_welcome_seen(webapp::CommandRequest& req) {
  ai::chatgpt_welcome_seen();
  req.responder.resolve(json::Value(true));
}

void cmd_chatgpt_models(webapp::CommandRequest& req) {
  spawn_command(req, [](const webapp::CommandRequest&) -> Prepared {
    // There is no error branch, because chatgpt_models_reply writes a failure into the text
    // itself, with "ok" set to false.
    return BlockingBody([] { return CommandResult::json(json::Value(ai::chatgpt_models_reply())); });
  });
}

void cmd_chatgpt_ask(webapp::CommandRequest& req) {
  spawn_command(req, [](const webapp::CommandRequest& r) -> Prepared {
    Args args(r);
    // The argument must be present but may be empty: ask_chatgpt then picks the first model of the
    // plan's list.
    auto model = args.text("model");
    if (!model) return tl::unexpected(std::move(model.error()));
    auto system = args.text("system");
    if (!system) return tl::unexpected(std::move(system.error()));
    auto input = args.text("input");
    if (!input) return tl::unexpected(std::move(input.error()));
    // The image may be left out, yet reading it can still fail, so the result is checked like the
    // others.
    auto image = args.opt_text("imageBase64");
    if (!image) return tl::unexpected(std::move(image.error()));
    return BlockingBody([model = std::move(*model), system = std::move(*system), input = std::move(*input),
                         image = std::move(*image)] { return text_or_error(ai::ask_chatgpt(model, system, input, image)); });
  });
}

void cmd_list_local_models(webapp::CommandRequest& req) {
  spawn_command(req, [](const webapp::CommandRequest&) -> Prepared {
    return BlockingBody([] { return CommandResult::json(json::Value(ai::list_local_models())); });
  });
}

void cmd_start_ollama(webapp::CommandRequest& req) {
  spawn_command(req, [](const webapp::CommandRequest&) -> Prepared {
    return BlockingBody([] { return text_or_error(ai::start_local_server()); });
  });
}

void cmd_stop_local(webapp::CommandRequest& req) {
  spawn_command(req, [](const webapp::CommandRequest&) -> Prepared {
    return BlockingBody([] {
      ai::stop_local_servers();
      return CommandResult::json(json::Value(true));
    });
  });
}

void cmd_local_chat(webapp::CommandRequest& req) {
  spawn_command(req, [](const webapp::CommandRequest& r) -> Prepared {
    auto body = Args(r).text("body");
    if (!body) return tl::unexpected(std::move(body.error()));
    return BlockingBody([body = std::move(*body)] { return text_or_error(ai::local_chat(body)); });
  });
}

void cmd_http_post_json(webapp::CommandRequest& req) {
  spawn_command(req, [](const webapp::CommandRequest& r) -> Prepared {
    Args args(r);
    auto url = args.text("url");
    if (!url) return tl::unexpected(std::move(url.error()));
    auto method = args.text("method");
    if (!method) return tl::unexpected(std::move(method.error()));
    auto body = args.text("body");
    if (!body) return tl::unexpected(std::move(body.error()));
    auto auth = args.opt_text("authHeader");
    if (!auth) return tl::unexpected(std::move(auth.error()));
    auto extra = args.opt_text_list("extraHeaders");
    if (!extra) return tl::unexpected(std::move(extra.error()));
    // Address and method are checked after all arguments are read but before a body exists, so a
    // refused request never reaches the pool.
    auto endpoint = ai::check_ai_endpoint(*url);
    if (!endpoint) return tl::unexpected(std::move(endpoint.error()));
    auto verb = ai::check_ai_method(*method);
    if (!verb) return tl::unexpected(std::move(verb.error()));
    // What is captured are the values the checks returned, not the raw arguments, so the request
    // is built from exactly what was accepted.
    return BlockingBody([endpoint = std::move(*endpoint), verb = std::move(*verb), body = std::move(*body),
                         auth = std::move(*auth), extra = std::move(*extra)] {
      // The header lines are built on the pool, so a bad header is reported as the body's result
      // and not as a failed preparation.
      auto lines = ai::ai_header_lines(auth, extra);
      if (!lines) return CommandResult::error(std::move(lines.error()));
      // Captures are const in this lambda and get copied into the request; the lines are local and
      // can be moved.
      return text_or_error(ai::http_post_json(ai::AiRequest{endpoint, verb, body, std::move(*lines)}));
    });
  });
}

// Exit hook with no one left to answer: the result of the cancel is ignored, and the local servers
// are stopped even when it reports an error.
void stop_ai_back_ends() {
  (void)ai::cancel_claude_login(true);
  ai::stop_local_servers();
}

}  // namespace tesk::app
