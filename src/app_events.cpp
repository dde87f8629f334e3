// Navigation and window events of the shell.
#include "app_events.hpp"

#include <string>

#include "opened_files.hpp"

namespace tesk::app {

namespace {

// Decides which addresses the shell may navigate to and takes in files dropped on a window. The
// guard compares the lower-cased scheme, then the host, with fixed names and refuses the rest.
// Dropped paths go into the shared list of opened files, after which the main window is notified.
std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (auto& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  return out;
}

}  // namespace

bool navigation_guard(std::string_view url) {
  size_t colon = url.find(':');
  if (colon == std::string_view::npos) return false;
  std::string scheme = lower_ascii(url.substr(0, colon));
  if (scheme == "asset" || scheme == "about" || scheme == "blob" || scheme == "data" ||
      scheme == webapp::kAppScheme) {
    return true;
  }
  std::string_view rest = url.substr(colon + 1);
  if (rest.substr(0, 2) == "//") {
    rest.remove_prefix(2);
    size_t end = rest.find_first_of("/?#");
    std::string_view authority = rest.substr(0, end);
    if (size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
    // The port is cut off before the comparison, so ipc.localhost:80 counts as ipc.localhost.
    std::string_view host = authority.substr(0, authority.find(':'));
    std::string h = lower_ascii(host);
    if (h == "ipc.localhost" || h == "asset.localhost" || h == std::string(webapp::kAppScheme) + ".localhost") {
      return true;
    }
  }
  return false;
}

void handle_window_event(webapp::AppHandle& app, webapp::Window&, webapp::WindowEvent& ev) {
  if (ev.type != webapp::WindowEvent::Type::DragDrop) return;
  bool added = false;
  for (const auto& p : ev.paths) {
    // The growth of the list shows whether the path was really added.
    size_t before = opened_files().size();
    queue_open_path(p);
    if (opened_files().size() > before) added = true;
  }
  // Before the page is ready the hook is not run; the paths are only queued.
  if (added && page_ready().load()) {
    if (auto main = app.webview_window(kMainWindow)) main->eval(std::string(kOpenedFilesHook));
  }
}

}  // namespace tesk::app
