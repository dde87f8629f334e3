// Window events of the shell.
#include "shell/app_events.hpp"

#include <string>

#include "shell/close_protocol.hpp"
#include "shell/opened_files.hpp"

namespace tesk::app {

// Sends a close request to the close protocol and feeds dropped paths to the open queue, then
// evaluates the page hook at most once per drop.
void handle_window_event(webapp::AppHandle& app, webapp::Window& window, webapp::WindowEvent& ev) {
  if (ev.type == webapp::WindowEvent::Type::CloseRequested) {
    handle_close_requested(app, window, ev);
    return;
  }
  if (ev.type != webapp::WindowEvent::Type::DragDrop) return;
  bool added = false;
  for (const auto& p : ev.paths) {
    // Growth of the queue is what marks a path as accepted.
    size_t before = opened_files().size();
    queue_open_path(p);
    if (opened_files().size() > before) added = true;
  }
  if (added && page_ready().load()) {
    if (auto main = app.webview_window(kMainWindow)) main->eval(std::string(kOpenedFilesHook));
  }
}

}  // namespace tesk::app
