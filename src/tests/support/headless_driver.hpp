// Test support: `tesk --headless-stdio` driven as a conversation (write a line, read lines until
// the one wanted) or run to its end on a given input. The child gets the data folder given.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include <tesk/json.hpp>

#include "shell/app_data.hpp"
#include "tests/support/process_util.hpp"

// Driver keeps a child alive behind two pipes, while HeadlessRun gives run_process a whole input
// and json_lines splits the output. In Driver, requests go out as single JSON lines, and next
// reads lines until the wanted type appears, parking the others in seen. Later calls search seen
// first, so messages of different types can be asked for in another order than they arrived.
extern char** environ;

namespace tesk::testing {

inline constexpr auto kLineWait = std::chrono::seconds(20);

class Driver {
 public:
  Driver(const std::vector<std::string>& args, const std::string& appdata) {
    int in[2], out[2];
    // Close-on-exec leaves the child only the ends duplicated onto 0 and 1. If it inherited the
    // write end of its own input, it would never see that input end.
    if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC)) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    std::vector<std::string> env{"APPDATA=" + appdata};
    for (char** e = environ; *e; ++e) {
      // The inherited APPDATA is left out so that the child sees one value, the given one.
      if (std::string_view(*e).rfind("APPDATA=", 0) != 0) env.emplace_back(*e);
    }
    std::vector<std::string> argv{tesk_binary().string(), "--headless-stdio"};
    argv.insert(argv.end(), args.begin(), args.end());
    // These point into the strings of argv and env, which must stay unchanged until the spawn.
    std::vector<char*> a, ev;
    for (auto& s : argv) a.push_back(s.data());
    a.push_back(nullptr);
    for (auto& s : env) ev.push_back(s.data());
    ev.push_back(nullptr);
    // Writing to a child that has exited then fails in send instead of killing the test process.
    // The setting holds for the whole process.
    signal(SIGPIPE, SIG_IGN);
    if (posix_spawn(&pid_, a[0], &fa, nullptr, a.data(), ev.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    close(in[0]);
    // While the parent held this end open, read would never report the end of output after the
    // child exits.
    close(out[1]);
    in_ = in[1];
    out_ = out[0];
  }
  ~Driver() {
    if (in_ >= 0) close(in_);
    // The check matters beyond a failed start: kill with -1 would signal every process it may.
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) close(out_);
  }
  void send(const json::Value& line) {
    std::string text = json::write_compact(line) + "\n";
    size_t done = 0;
    while (done < text.size()) {
      ssize_t n = write(in_, text.data() + done, text.size() - done);
      if (n <= 0) return;
      done += static_cast<size_t>(n);
    }
  }
  // The next line whose "type" is `type` (other lines are kept in `seen`).
  json::Value next(std::string_view type) {
    for (auto it = seen.begin(); it != seen.end(); ++it) {
      const json::Value* t = it->get("type");
      if (t && t->is_string() && t->as_string() == type) {
        // Copied first, because erase destroys the element.
        json::Value v = *it;
        seen.erase(it);
        return v;
      }
    }
    // One limit for the whole call; lines of other types do not extend it.
    auto deadline = std::chrono::steady_clock::now() + kLineWait;
    for (;;) {
      size_t nl;
      // Takes complete lines only. From `{..}\n{"ty` it parses the first and keeps `{"ty` until
      // more bytes arrive.
      while ((nl = buffer_.find('\n')) != std::string::npos) {
        auto v = json::parse(std::string_view(buffer_).substr(0, nl), 200);
        buffer_.erase(0, nl + 1);
        // Unlike json_lines, this passes over text that is not JSON without failing the test.
        if (!v) continue;
        const json::Value* t = v->get("type");
        if (t && t->is_string() && t->as_string() == type) return *v;
        seen.push_back(*v);
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return json::Value();
      pollfd p{out_, POLLIN, 0};
      // A timeout or an interrupted poll goes back to the deadline check, which decides whether to
      // give up.
      if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char buf[65536];
      ssize_t n = read(out_, buf, sizeof buf);
      if (n <= 0) return json::Value();
      buffer_.append(buf, static_cast<size_t>(n));
    }
  }
  void start_invoke(uint64_t id, const std::string& cmd, json::Object extra = {}) {
    json::Object line{{"op", "invoke"}, {"id", id}, {"cmd", json::Value(cmd)}};
    for (const auto& [k, v] : extra) line.set(k, v);
    send(json::Value(std::move(line)));
  }
  json::Value invoke(uint64_t id, const std::string& cmd, json::Object extra = {}) {
    start_invoke(id, cmd, std::move(extra));
    // Replies are matched by type and not by id, so with several requests pending this may return
    // the answer to an earlier one.
    return next("reply");
  }
  bool started() const { return pid_ > 0; }
  std::vector<json::Value> seen;

 private:
  pid_t pid_ = -1;
  int in_ = -1, out_ = -1;
  std::string buffer_;
};

// The JSON lines a finished run printed; a line that is not JSON fails the test.
inline std::vector<json::Value> json_lines(const std::string& out) {
  std::vector<json::Value> lines;
  size_t start = 0;
  while (start < out.size()) {
    size_t end = out.find('\n', start);
    // A last line without a newline still counts, so "1\n2" gives two values. An empty line does
    // not parse and fails the test.
    if (end == std::string::npos) end = out.size();
    auto v = json::parse(std::string_view(out).substr(start, end - start), 200);
    EXPECT_TRUE(v.has_value()) << out.substr(start, end - start);
    if (v) lines.push_back(std::move(*v));
    start = end + 1;
  }
  return lines;
}

// Runs of `tesk --headless-stdio` to the end, the data folder in a fresh temporary folder named
// from `folder_prefix`; the test is skipped when tesk is not built.
class HeadlessRun : public ::testing::Test {
 protected:
  explicit HeadlessRun(std::string folder_prefix) : prefix_(std::move(folder_prefix)) {}
  void SetUp() override {
    if (!std::filesystem::exists(tesk_binary())) GTEST_SKIP() << "tesk is not built";
    dir_ = std::filesystem::temp_directory_path() / (prefix_ + app::unique_id());
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override {
    // TearDown also runs after a skip, when dir_ was never set.
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }
  ProcessResult run(std::vector<std::string> args, const std::string& input, std::vector<std::string> env = {}) {
    std::vector<std::string> argv{tesk_binary().string(), "--headless-stdio"};
    argv.insert(argv.end(), args.begin(), args.end());
    // The same folder serves each run within a test, so a later run finds what an earlier one
    // stored.
    env.push_back("APPDATA=" + (dir_ / "appdata").string());
    return run_process(argv, input, env);
  }
  std::filesystem::path dir_;

 private:
  std::string prefix_;
};

}  // namespace tesk::testing
