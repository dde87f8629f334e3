// File dialogs through the backend's chooser. The chosen path is trimmed of white space at
// both ends, and an empty choice counts as cancelled.
#include "platform/dialogs.hpp"

namespace tesk::platform {

namespace {

constexpr std::string_view kWhiteSpace = " \t\r\n\v\f";

std::string trimmed(std::string s) {
  size_t end = s.find_last_not_of(kWhiteSpace);
  if (end == std::string::npos) return {};
  size_t start = s.find_first_not_of(kWhiteSpace);
  return s.substr(start, end + 1 - start);
}

}  // namespace

std::string clean_suggested_name(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (char c : name) {
    if (c == '"' || c == '\\') continue;
    out += c == '/' ? '-' : c;
  }
  return out;
}

tl::expected<std::string, std::string> show_save_dialog(webapp::AppHandle& app, std::string_view suggested_name) {
  auto r = app.file_dialog({webapp::FileDialogRequest::Kind::Save, clean_suggested_name(suggested_name)});
  if (!r) return tl::unexpected(std::move(r.error()));
  return r->has_value() ? trimmed(std::move(**r)) : std::string();
}

std::optional<std::string> show_open_dialog(webapp::AppHandle& app) {
  auto r = app.file_dialog({webapp::FileDialogRequest::Kind::Open, {}});
  if (!r || !r->has_value()) return std::nullopt;
  std::string path = trimmed(std::move(**r));
  if (path.empty()) return std::nullopt;
  return path;
}

}  // namespace tesk::platform
