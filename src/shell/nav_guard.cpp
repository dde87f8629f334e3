// Navigation guard and the open-external command.
#include "shell/nav_guard.hpp"

#include <system_error>
#include <thread>

#include "shell/command_wrappers.hpp"
#include "platform/open_external.hpp"
#include "tesk/url.hpp"

namespace tesk::app {

UrlParts url_parts(std::string_view url) {
  auto parsed = url::parse(url);
  if (!parsed) return {};
  return UrlParts{parsed->scheme, parsed->hostname(), parsed->href()};
}

// An address that does not parse has empty parts, matches no test below and is cancelled without
// being opened.
bool guard_navigation(std::string_view url, const ExternalOpener& open_outside) {
  UrlParts p = url_parts(url);
  if (p.scheme == "asset" || p.scheme == "about" || p.scheme == "blob" || p.scheme == "data" ||
      p.scheme == webapp::kAppScheme) {
    return true;
  }
  // The whole host is compared, so a longer name that merely begins with "ipc.localhost" does not
  // pass.
  if (!p.host.empty() && (p.host == "ipc.localhost" || p.host == "asset.localhost" ||
                          p.host == std::string(webapp::kAppScheme) + ".localhost")) {
    return true;
  }
  // The opener may be empty; calling an empty std::function would throw.
  if ((p.scheme == "http" || p.scheme == "https" || p.scheme == "mailto") && open_outside) {
    open_outside(p.href);
  }
  return false;
}

bool navigation_guard(std::string_view url) {
  return guard_navigation(url, [](const std::string& address) {
    try {
      // The address is captured by value because the detached thread can outlive this call. The
      // thread constructor throws std::system_error when no thread can be started.
      std::thread([address] { (void)platform::open_external(address); }).detach();
    } catch (const std::system_error&) {
      // Not opening a link is the guard's safe outcome.
    }
  });
}

void cmd_open_external(webapp::CommandRequest& req) {
  auto url = Args(req).text("url");
  if (!url) {
    req.responder.reject_text(std::move(url.error()));
    return;
  }
  // Unlike the guard, this runs the opener on the calling thread and waits for its outcome.
  auto opened = platform::open_external(*url);
  if (!opened) {
    req.responder.reject_text(std::move(opened.error()));
    return;
  }
  req.responder.resolve(*opened);
}

}  // namespace tesk::app
