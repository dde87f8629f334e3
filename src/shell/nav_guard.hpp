// Where addresses may go: the navigation guard keeps the web view on the app's own content and
// sends web and mail links to the system's opener; the open-external command.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "platform/webapp/model.hpp"

namespace tesk::app {

// Scheme and host of an address as the URL parser reads it, and its serialization; all empty
// when it does not parse.
struct UrlParts {
  std::string scheme;
  std::string host;
  std::string href;
};
UrlParts url_parts(std::string_view url);

using ExternalOpener = std::function<void(const std::string& url)>;

// True lets the navigation go ahead. A cancelled http, https or mailto address goes to the
// opener in its serialized form (its outcome is not awaited).
bool guard_navigation(std::string_view url, const ExternalOpener& open_outside);

// The plugin's hook: the guard with the system opener, run off the calling thread so the
// window never waits on it.
bool navigation_guard(std::string_view url);

// tesk_open_external: {url} -> whether the opener succeeded, or the refusal text.
void cmd_open_external(webapp::CommandRequest& req);

}  // namespace tesk::app
