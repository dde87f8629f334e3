// Test support: a private world for tests of commands that reach outside. A temporary HOME and
// data folder, a bin folder first on PATH holding copies of the fake program under the names
// of the programs it stands in for, no proxy variables; and a helper that runs one command
// through the invoke handler and waits for its reply.
#pragma once

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <tesk/json.hpp>

#include "shell/app_data.hpp"
#include "shell/commands.hpp"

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


// A user's curl configuration that would follow redirects and throw every body away: a curl
// that reads it (any command line not starting with -q) fails the test that ran it.
inline constexpr std::string_view kHostileCurlrc = "location\noutput = \"/dev/null\"\n";

// A temporary HOME (with kHostileCurlrc as its .curlrc) and data folder, a bin folder first on
// PATH for copies of the fake program, and no proxy, API-key or session-bus variables. Each
// sandbox sets every variable it relies on, so tests may run one per process (CTest) or a
// whole binary in one.
class Sandbox {
 public:
  fs::path root, home, appdata, bin, fake;

  Sandbox() {
    root = fs::temp_directory_path() / ("tesk-sandbox-" + app::unique_id());
    home = root / "home";
    appdata = root / "appdata";
    bin = root / "bin";
    fake = root / "fake";
    for (const auto& d : {home, appdata, bin, fake}) fs::create_directories(d);
    spit(home / ".curlrc", kHostileCurlrc);
    ::setenv("HOME", home.c_str(), 1);
    ::setenv("APPDATA", appdata.c_str(), 1);
    ::setenv("TESK_FAKE_DIR", fake.c_str(), 1);
    ::setenv("PATH", (bin.string() + ":/usr/bin:/bin").c_str(), 1);
    for (const char* v : {"USERPROFILE", "XDG_CONFIG_HOME", "ANTHROPIC_API_KEY", "HTTP_PROXY", "HTTPS_PROXY",
                          "ALL_PROXY", "http_proxy", "https_proxy", "all_proxy", "DBUS_SESSION_BUS_ADDRESS",
                          "CURL_HOME"}) {
      ::unsetenv(v);
    }
  }
  ~Sandbox() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  Sandbox(const Sandbox&) = delete;
  Sandbox& operator=(const Sandbox&) = delete;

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

// The sandbox with the fake program as the system opener (it logs each opened address).
class ShellSandbox : public Sandbox {
 public:
  ShellSandbox() { install_on_path("xdg-open"); }

  // The addresses handed to the opener, in order.
  std::vector<std::string> opened() const {
    std::vector<std::string> out;
    for (const auto& run : runs("xdg-open")) out.push_back(argv_of(run).at(1));
    return out;
  }
};

// Runs one request through the invoke handler and waits for its reply.
inline webapp::Reply call_command(std::string name, webapp::Payload payload, webapp::HeaderMap headers = {}) {
  std::promise<webapp::Reply> answered;
  auto fut = answered.get_future();
  webapp::CommandRequest req;
  req.name = std::move(name);
  req.payload = std::move(payload);
  req.headers = std::move(headers);
  req.responder = webapp::Responder([&answered](webapp::Reply r) { answered.set_value(std::move(r)); });
  EXPECT_TRUE(app::invoke_handler(req));
  EXPECT_EQ(fut.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  return fut.get();
}

inline webapp::Payload json_args(std::string_view text) {
  auto v = json::parse(text, json::kCommandMaxDepth);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? *v : json::Value();
}

}  // namespace tesk::testing
