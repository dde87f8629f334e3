// Test helper: runs a program with input on stdin and collects stdout, stderr and the exit
// code, with a bounded wait (the child is killed when the limit passes).
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string_view>
#include <string>
#include <vector>

// Runs child programs for tests and gathers what they print. run_process connects three pipes to
// the child, then a single poll loop feeds stdin and drains stdout and stderr together, so neither
// process can stall the other on a full pipe. The loop ends when both outputs reach end of file or
// the limit passes; only after that is the child reaped and its status turned into exit_code.
extern char** environ;

namespace tesk::testing {

// The application binary of this build.
inline std::filesystem::path tesk_binary() { return std::filesystem::path(TESK_BINARY_DIR) / "src" / "tesk"; }

// Whether an executable of that name is on PATH.
inline bool on_path(const std::string& program) {
  const char* path = std::getenv("PATH");
  std::string_view rest = path ? path : "";
  while (!rest.empty()) {
    size_t colon = rest.find(':');
    // Without a colon the count is npos, so substr takes the whole remainder. "/a::/b" gives "/a",
    // an empty entry that is skipped, then "/b".
    std::string dir(rest.substr(0, colon));
    if (!dir.empty() && ::access((dir + "/" + program).c_str(), X_OK) == 0) return true;
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return false;
}

struct ProcessResult {
  int exit_code = -1;  // -1: killed or did not start
  bool timed_out = false;
  std::string out, err;
};

inline ProcessResult run_process(const std::vector<std::string>& argv, const std::string& input,
                                 const std::vector<std::string>& extra_env = {},
                                 std::chrono::milliseconds limit = std::chrono::seconds(60)) {
  ProcessResult r;
  int in[2], out[2], err[2];
  // Close-on-exec leaves the child only the dup2 copies on 0, 1 and 2. If it inherited the write
  // end of its own stdin, it would never see end of file there.
  if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC) || pipe2(err, O_CLOEXEC)) return r;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err[1], 2);
  std::vector<std::string> env_store;
  for (char** e = environ; *e; ++e) env_store.emplace_back(*e);
  for (const auto& e : extra_env) env_store.push_back(e);
  std::vector<char*> args, envp;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  // envp points into the strings of env_store, so it is filled only once that vector has stopped
  // growing.
  for (auto& e : env_store) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = -1;
  // posix_spawn does not search PATH, so argv[0] must be a path to the program.
  int rc = posix_spawn(&pid, args[0], &fa, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  // The parent must drop the child's ends: while it held a write end itself, out[0] and err[0]
  // would never report end of file.
  close(in[0]);
  close(out[1]);
  close(err[1]);
  if (rc != 0) {
    close(in[1]);
    close(out[0]);
    close(err[0]);
    return r;
  }
  // A child may exit without reading its input. With the signal ignored, write fails with -1 and
  // the loop closes the pipe, instead of the test process dying.
  signal(SIGPIPE, SIG_IGN);
  // POLLOUT promises only some room, so a blocking write of a large input could hang past the
  // deadline.
  fcntl(in[1], F_SETFL, O_NONBLOCK);
  size_t written = 0;
  int in_fd = in[1];
  if (input.empty()) {
    close(in_fd);
    in_fd = -1;
  }
  auto deadline = std::chrono::steady_clock::now() + limit;
  bool out_open = true, err_open = true;
  char buf[65536];
  while (out_open || err_open) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      r.timed_out = true;
      kill(pid, SIGKILL);
      break;
    }
    pollfd fds[3];
    int n = 0;
    int oi = -1, ei = -1, ii = -1;
    if (out_open) { oi = n; fds[n++] = {out[0], POLLIN, 0}; }
    if (err_open) { ei = n; fds[n++] = {err[0], POLLIN, 0}; }
    if (in_fd >= 0) { ii = n; fds[n++] = {in_fd, POLLOUT, 0}; }
    // An interrupted poll goes round again, with the time left worked out afresh.
    if (poll(fds, static_cast<nfds_t>(n), static_cast<int>(left.count())) < 0) continue;
    if (oi >= 0 && fds[oi].revents) {
      ssize_t k = read(out[0], buf, sizeof buf);
      if (k <= 0) out_open = false;
      else r.out.append(buf, static_cast<size_t>(k));
    }
    if (ei >= 0 && fds[ei].revents) {
      ssize_t k = read(err[0], buf, sizeof buf);
      if (k <= 0) err_open = false;
      else r.err.append(buf, static_cast<size_t>(k));
    }
    if (ii >= 0 && fds[ii].revents) {
      ssize_t k = write(in_fd, input.data() + written, input.size() - written);
      if (k > 0) written += static_cast<size_t>(k);
      if (k < 0 || written == input.size()) {
        close(in_fd);
        in_fd = -1;
      }
    }
  }
  if (in_fd >= 0) close(in_fd);
  close(out[0]);
  close(err[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  // A child ended by a signal keeps the exit code -1.
  if (!r.timed_out && WIFEXITED(status)) r.exit_code = WEXITSTATUS(status);
  return r;
}

}  // namespace tesk::testing
