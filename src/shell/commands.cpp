// The command table and dispatch. Commands whose modules are not built yet stay in the table
// (so the page never sees "not found" for them) and answer one fixed refusal.
#include "shell/commands.hpp"

#include <array>

#include "shell/account.hpp"
#include "shell/app_info.hpp"
#include "shell/close_protocol.hpp"
#include "shell/command_wrappers.hpp"
#include "shell/feedback.hpp"
#include "shell/nav_guard.hpp"
#include "shell/run_job_command.hpp"
#include "shell/sharing.hpp"
#include "shell/subsystem_commands.hpp"
#include "shell/updates.hpp"

namespace tesk::app {

namespace {

using K = CommandKind;

// The array size is kCommandCount, so a surplus row does not compile, while a missing one would
// leave an entry with an empty name and a null handler. Every name must be kMinCommandName to
// kMaxCommandName bytes long, because find_command turns down other lengths unseen:
// "tesk_app_info" has 13 and "tesk_cloud_create_google_doc" has 28. A shorter or longer name needs
// its bound moved too.
constexpr std::array<CommandEntry, kCommandCount> kCommands{{
    {"tesk_close_ack", K::Sync, cmd_close_ack},
    {"tesk_close_ready", K::Sync, cmd_close_ready},
    {"tesk_close_cancel", K::Sync, cmd_close_cancel},
    {"tesk_open_external", K::Sync, cmd_open_external},
    {"tesk_get_fullscreen", K::Sync, cmd_get_fullscreen},
    {"tesk_set_fullscreen", K::Sync, cmd_set_fullscreen},
    {"tesk_start_dragging", K::Sync, cmd_start_dragging},
    {"tesk_toggle_maximize", K::Sync, cmd_toggle_maximize},
    {"tesk_app_info", K::Sync, cmd_app_info},
    {"tesk_system_memory_gb", K::Sync, cmd_system_memory_gb},
    {"tesk_account_status", K::Sync, cmd_account_status},
    {"tesk_account_signin", K::Sync, cmd_account_signin},
    {"tesk_account_signout", K::Sync, cmd_account_signout},
    {"tesk_default_reader_status", K::Async, cmd_default_reader_status},
    {"tesk_make_default_reader", K::Async, cmd_make_default_reader},
    {"tesk_check_updates", K::Async, cmd_check_updates},
    {"tesk_apply_update", K::Async, cmd_apply_update},
    {"tesk_install_update", K::Sync, cmd_install_update},
    {"tesk_send_feedback", K::Async, cmd_send_feedback},
    {"tesk_share_to", K::Async, cmd_share_to},
    {"tesk_copy_png", K::Async, cmd_copy_png},
    {"tesk_fetch_pdf", K::Async, files::cmd_fetch_pdf},
    {"tesk_save_file", K::Async, files::cmd_save_file},
    {"tesk_save_in_place", K::Async, files::cmd_save_in_place},
    {"tesk_read_file_handle", K::Async, files::cmd_read_file_handle},
    {"tesk_read_opened_pdf", K::Async, files::cmd_read_opened_pdf},
    {"tesk_same_file", K::Async, files::cmd_same_file},
    {"tesk_pick_pdf_file", K::Async, files::cmd_pick_pdf_file},
    {"tesk_drain_open_files", K::Sync, files::cmd_drain_open_files},
    {"tesk_take_bytes", K::Sync, files::cmd_take_bytes},
    {"tesk_print_printers", K::Async, cmd_print_printers},
    {"tesk_print_pdf", K::Async, cmd_print_pdf},
    {"tesk_run_pdf_job", K::Async, cmd_run_pdf_job},
    {"tesk_cloud_status", K::Async, cloud::cmd_cloud_status},
    {"tesk_cloud_connect", K::Async, cloud::cmd_cloud_connect},
    {"tesk_cloud_choose_folder", K::Async, cloud::cmd_cloud_choose_folder},
    {"tesk_cloud_reveal_folder", K::Async, cloud::cmd_cloud_reveal_folder},
    {"tesk_cloud_pick_pdf", K::Async, cloud::cmd_cloud_pick_pdf},
    {"tesk_cloud_disconnect", K::Async, cloud::cmd_cloud_disconnect},
    {"tesk_cloud_list", K::Async, cloud::cmd_cloud_list},
    {"tesk_cloud_save", K::Async, cloud::cmd_cloud_save},
    {"tesk_cloud_open", K::Async, cloud::cmd_cloud_open},
    {"tesk_cloud_create_google_doc", K::Async, cloud::cmd_cloud_create_google_doc},
    {"tesk_zotero_status", K::Async, zotero::cmd_zotero_status},
    {"tesk_zotero_collections", K::Async, zotero::cmd_zotero_collections},
    {"tesk_zotero_search", K::Async, zotero::cmd_zotero_search},
    {"tesk_zotero_open", K::Async, zotero::cmd_zotero_open},
    {"tesk_zotero_open_token", K::Async, zotero::cmd_zotero_open_token},
    {"tesk_zotero_save", K::Async, zotero::cmd_zotero_save},
    {"tesk_zotero_cite", K::Async, zotero::cmd_zotero_cite},
    {"tesk_check_claude", K::Async, cmd_check_claude},
    {"tesk_claude_login_start", K::Async, cmd_claude_login_start},
    {"tesk_claude_login_state", K::Sync, cmd_claude_login_state},
    {"tesk_claude_login_code", K::Async, cmd_claude_login_code},
    {"tesk_claude_login_cancel", K::Async, cmd_claude_login_cancel},
    {"tesk_claude_logout", K::Async, cmd_claude_logout},
    {"tesk_ask_claude", K::Async, cmd_ask_claude},
    {"tesk_ask_claude_image", K::Async, cmd_ask_claude_image},
    {"tesk_chatgpt_status", K::Sync, cmd_chatgpt_status},
    {"tesk_chatgpt_signin", K::Async, cmd_chatgpt_signin},
    {"tesk_chatgpt_signout", K::Sync, cmd_chatgpt_signout},
    {"tesk_chatgpt_welcome_seen", K::Sync, cmd_chatgpt_welcome_seen},
    {"tesk_chatgpt_models", K::Async, cmd_chatgpt_models},
    {"tesk_chatgpt_ask", K::Async, cmd_chatgpt_ask},
    {"tesk_list_local_models", K::Async, cmd_list_local_models},
    {"tesk_start_ollama", K::Async, cmd_start_ollama},
    {"tesk_stop_local", K::Async, cmd_stop_local},
    {"tesk_local_chat", K::Async, cmd_local_chat},
    {"tesk_http_post_json", K::Async, cmd_http_post_json},
}};

// On false the request has already been answered, so the caller must return at once and not use
// the responder again.
bool window_or_reject(webapp::CommandRequest& req) {
  if (req.window) return true;
  req.responder.reject_text(std::string(kWindowGoneText));
  return false;
}

}  // namespace

// The span points at the constant table, so it stays valid for the life of the process.
std::span<const CommandEntry> command_table() { return kCommands; }

// The returned pointer refers to a row of the constant table; callers may keep it and must not
// free it.
const CommandEntry* find_command(std::string_view name) {
  // Both bounds are inclusive. An empty or very long name from the page leaves here without a scan
  // of the table.
  if (name.size() < kMinCommandName || name.size() > kMaxCommandName) return nullptr;
  // The scan stops at the first match, so a second row with the same name would never be reached.
  for (const auto& e : kCommands) {
    if (e.name.size() == name.size() && e.name == name) return &e;
  }
  return nullptr;
}

// False means the responder was not touched and the caller still owes the page an answer. True
// means the refusal was sent or the handler took the request over, so the caller must not answer
// it again.
bool invoke_handler(webapp::CommandRequest& req) {
  const CommandEntry* entry = find_command(req.name);
  if (!entry) return false;
  // A known name without a handler still counts as handled. Without this test the call below would
  // go through a null pointer.
  if (!entry->fn) {
    req.responder.reject_text(std::string(kNotAvailableText));
    return true;
  }
  // The row's kind is not consulted here: every handler is called directly on the current thread.
  // An asynchronous one has to hand its work off itself, as cmd_send_feedback does with
  // spawn_command.
  entry->fn(req);
  return true;
}

void cmd_get_fullscreen(webapp::CommandRequest& req) {
  if (!window_or_reject(req)) return;
  // A state the window cannot report is answered as false, not as an error.
  req.responder.resolve(req.window->is_fullscreen().value_or(false));
}

// The argument is read before the window is checked, so a bad argument is reported as such even
// when the window is gone.
void cmd_set_fullscreen(webapp::CommandRequest& req) {
  auto enabled = Args(req).boolean("enabled");
  // This tests whether the argument could be read, not its value: with "enabled" set to false the
  // check passes, and the false reaches set_fullscreen below.
  if (!enabled) {
    req.responder.reject_text(std::move(enabled.error()));
    return;
  }
  if (!window_or_reject(req)) return;
  req.window->set_fullscreen(*enabled);
  // The page gets a default JSON value, which only says that the request was carried out and does
  // not report the resulting state.
  req.responder.resolve(json::Value());
}

void cmd_start_dragging(webapp::CommandRequest& req) {
  if (!window_or_reject(req)) return;
  req.window->start_dragging();
  req.responder.resolve(json::Value());
}

void cmd_toggle_maximize(webapp::CommandRequest& req) {
  if (!window_or_reject(req)) return;
  // An unknown state counts as not maximized, so the window is then maximized and the answer is
  // true. The answer is the state just asked for; it is not read back from the window.
  if (req.window->is_maximized().value_or(false)) {
    req.window->unmaximize();
    req.responder.resolve(false);
  } else {
    req.window->maximize();
    req.responder.resolve(true);
  }
}

}  // namespace tesk::app
