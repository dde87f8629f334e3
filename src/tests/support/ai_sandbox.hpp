// Test support: a private world for the AI back ends. A temporary HOME and data folder, a bin
// folder first on PATH holding copies of the fake program under the names of the programs it
// stands in for, no proxy or API-key variables, and settings whose fixed install paths point
// inside the sandbox. Each sandbox also resets the back ends' process-wide state (the sign-in
// sessions, the memos), so a binary run whole behaves as one run per test.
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
#include "ai/chatgpt_session.hpp"
#include "ai/claude_auth.hpp"
#include "ai/claude_cli.hpp"
#include "shell/app_data.hpp"
#include "tests/support/shell_sandbox.hpp"

namespace tesk::testing {

namespace fs = std::filesystem;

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

// The sandbox with settings whose fixed install paths point inside it.
class AiSandbox : public Sandbox {
 public:
  AiSandbox() {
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
    ai::reset_claude_login();
    ai::chatgpt_signin_cancelled().store(false);
  }
};

}  // namespace tesk::testing
