// The application menu as data (six submenus, item ids the page knows, accelerators) and the
// menu-event handler that hands a chosen id to the page.
#pragma once

#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "platform/webapp/model.hpp"

namespace tesk::app {

tl::expected<webapp::MenuSpec, std::string> build_app_menu(webapp::AppHandle& app);

// "window.__teskDispatchMenuAction && window.__teskDispatchMenuAction("<id>");"
std::string menu_action_script(std::string_view id);

void handle_menu_event(webapp::AppHandle& app, const std::string& id);

}  // namespace tesk::app
