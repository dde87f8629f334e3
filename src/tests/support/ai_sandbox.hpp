// Test support: a private world for the AI back ends. A temporary HOME and data folder, a bin
// folder first on PATH holding copies of the fake program under the names of the programs it
// stands in for, no proxy or API-key variables, and settings whose fixed install paths point
// inside the sandbox. Tests run one per process (CTest), so changing the environment is safe.
#pragma once

#include <unistd.h>

#include <charconv>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <tesk/json.hpp>

#include "ai/ai_settings.hpp"
#include "ai/claude_cli.hpp"
#include "shell/app_data.hpp"

namespace tesk::testing {

namespace fs = std::filesystem;

inline fs::path fake_program_binary() { return fs::path(TESK_BINARY_DIR) / "src" / "tesk-fake-program"; }

inline std::string slurp(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

inline void spit(const fs::path& p, std::string_view text) {
  fs::create_directories(p.parent_path());
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f.write(text.data(), static_cast<std::streamsize>(text.size()));
}

// Waits, bounded, until the condition holds.
template <class F>
bool eventually(F f, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (f()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return f();
}

// Whether the process whose pid the file holds has ended (killed and possibly not yet reaped
// by whoever inherited it: a zombie counts as ended).
inline bool pid_gone(const fs::path& pidfile) {
  std::string text = slurp(pidfile);
  if (text.empty()) return false;
  pid_t pid = 0;
  std::from_chars(text.data(), text.data() + text.size(), pid);
  return eventually([&] {
    std::string stat = slurp("/proc/" + text + "/stat");
    return ::kill(pid, 0) != 0 || stat.find(") Z") != std::string::npos;
  });
}

class AiSandbox {
 public:
  fs::path root, home, appdata, bin, fake;

  AiSandbox() {
    root = fs::temp_directory_path() / ("tesk-ai-" + app::unique_id());
    home = root / "home";
    appdata = root / "appdata";
    bin = root / "bin";
    fake = root / "fake";
    for (const auto& d : {home, appdata, bin, fake}) fs::create_directories(d);
    ::setenv("HOME", home.c_str(), 1);
    ::setenv("APPDATA", appdata.c_str(), 1);
    ::setenv("TESK_FAKE_DIR", fake.c_str(), 1);
    ::setenv("PATH", (bin.string() + ":/usr/bin:/bin").c_str(), 1);
    for (const char* v : {"USERPROFILE", "XDG_CONFIG_HOME", "ANTHROPIC_API_KEY", "HTTP_PROXY", "HTTPS_PROXY",
                          "ALL_PROXY", "http_proxy", "https_proxy", "all_proxy", "DBUS_SESSION_BUS_ADDRESS",
                          "CURL_HOME"}) {
      ::unsetenv(v);
    }
    ai::ai_settings() = ai::AiSettings();
    auto& s = ai::ai_settings();
    s.claude_fixed_paths = {(root / "opt/homebrew/bin/claude").string(), (root / "usr/local/bin/claude").string()};
    s.llama_server_paths = {(root / "opt/homebrew/bin/llama-server").string(),
                            (root / "usr/local/bin/llama-server").string()};
    s.ollama_paths = {(root / "opt/homebrew/bin/ollama").string(), (root / "usr/local/bin/ollama").string()};
    s.lsof = (root / "usr/sbin/lsof").string();
    s.claude_login_hosts = {"claude.test", "login.claude.test", "console.maker.test"};
    s.claude_login_suffix = ".maker.test";
    s.chatgpt_auth_origin = "https://auth.chatgpt.invalid";
    s.openai_api_origin = "https://api.openai.invalid";
    s.chatgpt_web_origin = "https://chatgpt.invalid";
    ai::reset_claude_memos();
  }
  ~AiSandbox() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  AiSandbox(const AiSandbox&) = delete;
  AiSandbox& operator=(const AiSandbox&) = delete;

  // A copy (not a link: copies have their own canonical paths) of the fake program.
  fs::path install(const fs::path& path) const {
    fs::create_directories(path.parent_path());
    fs::copy_file(fake_program_binary(), path, fs::copy_options::overwrite_existing);
    fs::permissions(path, fs::perms::owner_all);
    return path;
  }
  fs::path install_on_path(const std::string& name) const { return install(bin / name); }

  void scenario(const std::string& role, std::string_view json_text) const { spit(fake / (role + ".json"), json_text); }

  // The runs the fake logged for a role, oldest first.
  std::vector<json::Value> runs(const std::string& role) const {
    std::vector<json::Value> out;
    std::istringstream lines(slurp(fake / (role + ".log")));
    std::string line;
    while (std::getline(lines, line)) {
      if (auto v = json::parse(line, 64)) out.push_back(std::move(*v));
    }
    return out;
  }

  static std::vector<std::string> argv_of(const json::Value& run) {
    std::vector<std::string> out;
    for (const auto& a : run.get("argv")->as_array().items()) out.push_back(a.as_string());
    return out;
  }

  fs::path data_dir() const { return appdata / std::string(app::kAppIdentifier); }
};

}  // namespace tesk::testing
