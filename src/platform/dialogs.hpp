// The open and save dialogs as the file commands use them: the suggested name cleaned before
// the dialog sees it, and the backend's chooser asked for the path.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "platform/webapp/model.hpp"

namespace tesk::platform {

// Double quotes and backslashes removed, slashes turned into hyphens.
std::string clean_suggested_name(std::string_view name);

// The chosen path, empty when cancelled; an error only when no dialog could be shown.
tl::expected<std::string, std::string> show_save_dialog(webapp::AppHandle& app, std::string_view suggested_name);
// The chosen path; none when cancelled or when no dialog could be shown.
std::optional<std::string> show_open_dialog(webapp::AppHandle& app);

}  // namespace tesk::platform
