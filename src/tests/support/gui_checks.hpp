// Test helper: runs one of the Python window scripts under xvfb-run with a private data folder
// and collects its check lines ({"check", "ok", "detail"}) by name.
#pragma once

#include <unistd.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <utility>

#include <fmt/format.h>
#include <tesk/json.hpp>

#include "shell/app_data.hpp"
#include "tests/support/process_util.hpp"

namespace tesk::testing {

struct GuiChecks {
  ProcessResult process;
  std::map<std::string, std::pair<bool, std::string>> checks;  // name -> ok, detail
};

// Why the session cannot run here, or none.
inline std::optional<std::string> gui_tools_missing() {
  for (const char* tool : {"xvfb-run", "xdotool", "xprop", "WebKitWebDriver"}) {
    if (!on_path(tool)) return std::string(tool) + " is missing";
  }
  if (::access("/usr/bin/python3", X_OK) != 0) return std::string("python3 is missing");
  if (!std::filesystem::exists(tesk_binary())) return std::string("tesk is not built");
  return std::nullopt;
}

inline GuiChecks run_gui_script(const std::string& script, std::chrono::seconds limit) {
  namespace fs = std::filesystem;
  fs::path appdata = fs::temp_directory_path() / ("tesk-gui-" + app::unique_id());
  fs::create_directories(appdata);
  // A start number of our own keeps parallel xvfb-run calls from picking the same display.
  std::string server = fmt::to_string(1000 + (::getpid() % 700));
  GuiChecks out;
  out.process = run_process({"/usr/bin/xvfb-run", "-a", "-n", server, "/usr/bin/python3",
                             (fs::path(TESK_SOURCE_DIR) / "src" / "tests" / "gui" / script).string(),
                             tesk_binary().string()},
                            "", {"APPDATA=" + appdata.string()}, limit);
  fs::remove_all(appdata);
  const std::string& text = out.process.out;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    auto line = json::parse(std::string_view(text).substr(start, end - start), 64);
    start = end + 1;
    if (!line || !line->get("check")) continue;
    const json::Value* detail = line->get("detail");
    out.checks[line->get("check")->as_string()] = {line->get("ok")->as_bool(),
                                                    detail ? json::write_compact(*detail) : ""};
  }
  return out;
}

}  // namespace tesk::testing
