// The command table: all 69 command names with their kind and handler, and the invoke handler
// that the framework calls for every page request.
#pragma once

#include <span>
#include <string_view>

#include "platform/webapp/model.hpp"

namespace tesk::app {

enum class CommandKind : uint8_t { Sync, Async };
using CommandFn = void (*)(webapp::CommandRequest& req);

struct CommandEntry {
  std::string_view name;
  CommandKind kind;
  CommandFn fn;  // null: the command's module is not in this build yet
};

inline constexpr size_t kCommandCount = 69;
inline constexpr size_t kMinCommandName = 13;
inline constexpr size_t kMaxCommandName = 28;
inline constexpr std::string_view kNotAvailableText = "This command is not available in this version of Tesk.";
inline constexpr std::string_view kWindowGoneText = "The window that sent this command is no longer open.";

std::span<const CommandEntry> command_table();
// Byte-exact lookup; null for names not in the table.
const CommandEntry* find_command(std::string_view name);
// True when the name is in the table (the request is then answered, now or later).
bool invoke_handler(webapp::CommandRequest& req);

// Window commands carried out inside the invoke handler.
void cmd_get_fullscreen(webapp::CommandRequest& req);
void cmd_set_fullscreen(webapp::CommandRequest& req);
void cmd_start_dragging(webapp::CommandRequest& req);
void cmd_toggle_maximize(webapp::CommandRequest& req);

// The AI back ends (bodies in ai/).
void cmd_check_claude(webapp::CommandRequest& req);
void cmd_claude_login_start(webapp::CommandRequest& req);
void cmd_claude_login_state(webapp::CommandRequest& req);
void cmd_claude_login_code(webapp::CommandRequest& req);
void cmd_claude_login_cancel(webapp::CommandRequest& req);
void cmd_claude_logout(webapp::CommandRequest& req);
void cmd_ask_claude(webapp::CommandRequest& req);
void cmd_ask_claude_image(webapp::CommandRequest& req);
void cmd_chatgpt_status(webapp::CommandRequest& req);
void cmd_chatgpt_signin(webapp::CommandRequest& req);
void cmd_chatgpt_signout(webapp::CommandRequest& req);
void cmd_chatgpt_welcome_seen(webapp::CommandRequest& req);
void cmd_chatgpt_models(webapp::CommandRequest& req);
void cmd_chatgpt_ask(webapp::CommandRequest& req);
void cmd_list_local_models(webapp::CommandRequest& req);
void cmd_start_ollama(webapp::CommandRequest& req);
void cmd_stop_local(webapp::CommandRequest& req);
void cmd_local_chat(webapp::CommandRequest& req);
void cmd_http_post_json(webapp::CommandRequest& req);
// Printing (printing/).
void cmd_print_printers(webapp::CommandRequest& req);
void cmd_print_pdf(webapp::CommandRequest& req);

}  // namespace tesk::app
