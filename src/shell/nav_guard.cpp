// Navigation guard and the open-external command.
#include "shell/nav_guard.hpp"

#include <system_error>
#include <thread>

#include "shell/command_wrappers.hpp"
#include "platform/open_external.hpp"

namespace tesk::app {

namespace {

void lower(std::string& s) {
  for (auto& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + ('a' - 'A'));
  }
}

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_scheme_char(char c) { return is_alpha(c) || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'; }

bool is_special(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp" ||
         scheme == "file";
}

}  // namespace

UrlParts url_parts(std::string_view url) {
  UrlParts parts;
  // Leading and trailing controls and spaces are not part of an address; tabs and line
  // breaks inside are dropped, as browsers do.
  while (!url.empty() && static_cast<unsigned char>(url.front()) <= 0x20) url.remove_prefix(1);
  while (!url.empty() && static_cast<unsigned char>(url.back()) <= 0x20) url.remove_suffix(1);
  std::string clean;
  clean.reserve(url.size());
  for (char c : url) {
    if (c != '\t' && c != '\n' && c != '\r') clean += c;
  }
  size_t colon = clean.find(':');
  if (colon == std::string::npos || colon == 0 || !is_alpha(clean[0])) return parts;
  for (size_t i = 0; i < colon; ++i) {
    if (!is_scheme_char(clean[i])) return parts;
  }
  parts.scheme = clean.substr(0, colon);
  lower(parts.scheme);
  std::string_view rest = std::string_view(clean).substr(colon + 1);
  bool special = is_special(parts.scheme);
  auto is_slash = [&](char c) { return c == '/' || (special && c == '\\'); };
  if (rest.size() < 2 || !is_slash(rest[0]) || !is_slash(rest[1])) return parts;
  rest.remove_prefix(2);
  if (special) {
    while (!rest.empty() && is_slash(rest.front())) rest.remove_prefix(1);
  }
  size_t end = 0;
  while (end < rest.size() && !is_slash(rest[end]) && rest[end] != '?' && rest[end] != '#') ++end;
  std::string_view authority = rest.substr(0, end);
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::string_view host;
  if (!authority.empty() && authority.front() == '[') {
    size_t close = authority.find(']');
    host = close == std::string_view::npos ? authority : authority.substr(0, close + 1);
  } else {
    host = authority.substr(0, authority.find(':'));
  }
  parts.host = std::string(host);
  lower(parts.host);
  return parts;
}

bool guard_navigation(std::string_view url, const ExternalOpener& open_outside) {
  UrlParts p = url_parts(url);
  if (p.scheme == "asset" || p.scheme == "about" || p.scheme == "blob" || p.scheme == "data" ||
      p.scheme == webapp::kAppScheme) {
    return true;
  }
  if (!p.host.empty() && (p.host == "ipc.localhost" || p.host == "asset.localhost" ||
                          p.host == std::string(webapp::kAppScheme) + ".localhost")) {
    return true;
  }
  if ((p.scheme == "http" || p.scheme == "https" || p.scheme == "mailto") && open_outside) {
    open_outside(std::string(url));
  }
  return false;
}

bool navigation_guard_with_opener(std::string_view url) {
  return guard_navigation(url, [](const std::string& address) {
    try {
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
  auto opened = platform::open_external(*url);
  if (!opened) {
    req.responder.reject_text(std::move(opened.error()));
    return;
  }
  req.responder.resolve(*opened);
}

}  // namespace tesk::app
