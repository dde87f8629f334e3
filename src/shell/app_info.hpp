// What the page learns about the program and the computer: version, platform, executable path,
// the memory figure, and the default-reader status (this program never becomes the default).
#pragma once

#include <cstdint>
#include <string>

#include <tesk/json.hpp>

#include "platform/webapp/model.hpp"

namespace tesk::app {

// Fixed values the page relies on, whatever system this runs on.
inline constexpr std::string_view kReportedPlatform = "win32";
inline constexpr std::string_view kReportedArch = "x64";
inline constexpr uint64_t kReportedMemoryGb = 16;

// The running executable's path as UTF-8 (invalid bytes as U+FFFD); empty when unknown.
std::string executable_location();
json::Value app_info();
json::Value default_reader_status();

void cmd_app_info(webapp::CommandRequest& req);
void cmd_system_memory_gb(webapp::CommandRequest& req);
void cmd_default_reader_status(webapp::CommandRequest& req);
void cmd_make_default_reader(webapp::CommandRequest& req);

}  // namespace tesk::app
