// The framework's window-event hook for the shell: dropped files go through the queue's rules
// and the page is told once per drop; a close of the main window starts the close protocol.
#pragma once

#include <string_view>

#include "platform/webapp/model.hpp"

namespace tesk::app {

inline constexpr std::string_view kMainWindow = "main";
inline constexpr std::string_view kOpenedFilesHook = "window.__teskOnNativeOpenFile && window.__teskOnNativeOpenFile();";

void handle_window_event(webapp::AppHandle& app, webapp::Window& window, webapp::WindowEvent& ev);

}  // namespace tesk::app
