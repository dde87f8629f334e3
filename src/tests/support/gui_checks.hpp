// Test helper: runs one of the Python window scripts under xvfb-run with a private data folder
// and collects its check lines ({"check", "ok", "detail"}) by name.
#pragma once

#include <unistd.h>

#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <tesk/json.hpp>

#include "shell/app_data.hpp"
#include "tests/support/process_util.hpp"

namespace tesk::testing {

inline constexpr auto kGuiSessionLimit = std::chrono::seconds(240);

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

// check name -> (ok, detail as compact JSON), from a script's output lines.
inline std::map<std::string, std::pair<bool, std::string>> parse_check_lines(const std::string& text) {
  std::map<std::string, std::pair<bool, std::string>> checks;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    auto line = json::parse(std::string_view(text).substr(start, end - start), 64);
    start = end + 1;
    if (!line || !line->get("check")) continue;
    const json::Value* detail = line->get("detail");
    checks[line->get("check")->as_string()] = {line->get("ok")->as_bool(), detail ? json::write_compact(*detail) : ""};
  }
  return checks;
}

// src/tests/gui/<script> ARGS... under xvfb-run, with a private data folder and extra environment.
inline GuiChecks run_gui_script(const std::string& script, const std::vector<std::string>& args,
                                std::vector<std::string> env, std::chrono::seconds limit) {
  namespace fs = std::filesystem;
  fs::path appdata = fs::temp_directory_path() / ("tesk-gui-" + app::unique_id());
  fs::create_directories(appdata);
  // A start number of our own keeps parallel xvfb-run calls from picking the same display.
  std::string server = fmt::to_string(1000 + (::getpid() % 700));
  std::vector<std::string> argv{"/usr/bin/xvfb-run", "-a", "-n", server, "/usr/bin/python3",
                                (fs::path(TESK_SOURCE_DIR) / "src" / "tests" / "gui" / script).string()};
  argv.insert(argv.end(), args.begin(), args.end());
  env.push_back("APPDATA=" + appdata.string());
  GuiChecks out;
  out.process = run_process(argv, "", env, limit);
  fs::remove_all(appdata);
  out.checks = parse_check_lines(out.process.out);
  return out;
}

// The script run with the tesk binary as its argument.
inline GuiChecks run_gui_script(const std::string& script, std::chrono::seconds limit) {
  return run_gui_script(script, {tesk_binary().string()}, {}, limit);
}

// Runs the script and expects every named check to have run and every check to have passed.
inline void run_gui_checks(const std::string& script, const std::vector<std::string>& args,
                           const std::set<std::string>& expected) {
  auto r = run_gui_script(script, args, {}, kGuiSessionLimit);
  ASSERT_FALSE(r.process.timed_out) << r.process.err;
  EXPECT_EQ(r.process.exit_code, 0) << r.process.out << r.process.err;
  for (const auto& name : expected) {
    auto it = r.checks.find(name);
    ASSERT_NE(it, r.checks.end()) << "check " << name << " did not run\n" << r.process.out << r.process.err;
    EXPECT_TRUE(it->second.first) << name << ": " << it->second.second;
  }
  for (const auto& [name, result] : r.checks) EXPECT_TRUE(result.first) << name << ": " << result.second;
}

}  // namespace tesk::testing
