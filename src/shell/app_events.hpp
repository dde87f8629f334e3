// The framework's event hooks for the shell: the navigation guard and the window-event
// handler (dropped files go through the queue's rules and the page is told once per drop).
#pragma once

#include <string_view>

#include "platform/webapp/model.hpp"

namespace tesk::app {

inline constexpr std::string_view kMainWindow = "main";
inline constexpr std::string_view kOpenedFilesHook = "window.__teskOnNativeOpenFile && window.__teskOnNativeOpenFile();";

// Allows the app's own content and the schemes a page uses internally; cancels the rest
// without opening anything (the registered plugin adds the system opener).
bool navigation_guard(std::string_view url);

void handle_window_event(webapp::AppHandle& app, webapp::Window& window, webapp::WindowEvent& ev);

}  // namespace tesk::app
