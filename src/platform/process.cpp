// Child processes. The parent ignores SIGPIPE (a dead child's stdin must not end the program);
// children get the default dispositions back and an empty signal mask.
#include "platform/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <unordered_set>

#include <fmt/format.h>

// Starts children in process groups of their own, feeds and drains their pipes, and collects their
// exits. spawn_child builds a Child from a ProcessSpec; run_process drives one to its end with a
// poll loop under time and output limits. Children marked stop_on_exit are also listed in a
// shared, locked registry that stop_all_children signals. The order that matters throughout is to
// see the exit without reaping, take the pid off the registry, then reap, because a reaped pid may
// be reused by a stranger.
extern char** environ;

namespace tesk::platform {

namespace {

using Clock = std::chrono::steady_clock;
constexpr size_t kReadChunk = 64 * 1024;
// Fallback wake when a pidfd is not available.
constexpr int kExitPollMs = 20;
// How a shell reports a child ended by a signal.
constexpr int kSignalExitBase = 128;

// The lock guards the set, and the condition variable tells stop_all_children that an entry has
// gone.
struct Registry {
  std::mutex lock;
  std::condition_variable changed;
  // Each entry is a child's pid and also its group id, since every child is spawned as the leader
  // of a new group.
  std::unordered_set<pid_t> groups;
};

Registry& registry() {
  static Registry* r = new Registry;  // outlives every thread that may still use it
  return *r;
}

// Must be called before the pid is reaped. Erasing a pid that is not listed does nothing.
void unregister_child(pid_t pid) {
  auto& r = registry();
  {
    std::lock_guard g(r.lock);
    r.groups.erase(pid);
  }
  r.changed.notify_all();
}

struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  // Can be called repeatedly: the descriptor becomes -1 after the first close, so a number reused
  // elsewhere is not closed.
  void reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

int open_pidfd(pid_t pid) {
#ifdef SYS_pidfd_open
  // Gives -1 on a kernel without this call; run_process then checks for the exit at short
  // intervals instead.
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
  (void)pid;
  return -1;
#endif
}

// Reaps a child that outlived its wait without being killed.
void reap_in_background(pid_t pid, bool listed) {
  // WNOWAIT leaves the exited child as a zombie, which keeps its pid reserved until it is off the
  // registry. Only then does waitpid release it. The thread is detached so the owner need not
  // block.
  std::thread([pid, listed] {
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
    }
    if (listed) unregister_child(pid);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
}

}  // namespace

// For example, 2 gives "No such file or directory (os error 2)".
std::string os_error_text(int err) { return fmt::format("{} (os error {})", std::strerror(err), err); }

namespace {

// The inherited environment with the ProcessSpec's changes applied.
std::vector<std::string> child_environment(const ProcessSpec& spec) {
  std::vector<std::string> env;
  // Names to be set are dropped as well as names to be unset, so a changed variable appears once
  // instead of beside its inherited value. A name in both lists ends up set.
  auto dropped = [&](std::string_view entry) {
    std::string_view name = entry.substr(0, entry.find('='));
    for (const auto& n : spec.env_unset) {
      if (n == name) return true;
    }
    for (const auto& [n, v] : spec.env_set) {
      if (n == name) return true;
    }
    return false;
  };
  for (char** e = environ; *e; ++e) {
    if (!dropped(*e)) env.emplace_back(*e);
  }
  for (const auto& [n, v] : spec.env_set) env.push_back(n + "=" + v);
  return env;
}

}  // namespace

// The source is left with pid -1 and no descriptors, so its destructor neither closes nor reaps
// anything.
Child::Child(Child&& o) noexcept
    : pid_(std::exchange(o.pid_, -1)),
      in_(std::exchange(o.in_, -1)),
      out_(std::exchange(o.out_, -1)),
      err_(std::exchange(o.err_, -1)),
      listed_(std::exchange(o.listed_, false)),
      signalled_(std::exchange(o.signalled_, false)),
      exit_code_(std::exchange(o.exit_code_, std::nullopt)) {}

Child& Child::operator=(Child&& o) noexcept {
  if (this != &o) {
    // The child held until now is released, not killed: its pipes close and a background thread
    // collects it.
    close_fds();
    if (pid_ > 0 && !exit_code_) reap_in_background(pid_, listed_);
    pid_ = std::exchange(o.pid_, -1);
    in_ = std::exchange(o.in_, -1);
    out_ = std::exchange(o.out_, -1);
    err_ = std::exchange(o.err_, -1);
    listed_ = std::exchange(o.listed_, false);
    signalled_ = std::exchange(o.signalled_, false);
    exit_code_ = std::exchange(o.exit_code_, std::nullopt);
  }
  return *this;
}

Child::~Child() {
  // Destroying a Child does not stop the process. Callers that want it gone use kill_tree first.
  close_fds();
  if (pid_ > 0 && !exit_code_) reap_in_background(pid_, listed_);
  pid_ = -1;
}

void Child::close_fds() {
  for (int* fd : {&in_, &out_, &err_}) {
    if (*fd >= 0) ::close(*fd);
    *fd = -1;
  }
}

void Child::reaped(int status) {
  // A signal is folded into the shell's form, so SIGKILL (9) gives 137. A program may also exit
  // with 137 itself, which is why signalled_ is kept separately.
  if (WIFEXITED(status)) exit_code_ = WEXITSTATUS(status);
  else if (WIFSIGNALED(status)) exit_code_ = kSignalExitBase + WTERMSIG(status);
  else exit_code_ = -1;
  signalled_ = WIFSIGNALED(status);
}

tl::expected<std::optional<int>, std::string> Child::try_wait() {
  if (exit_code_ || pid_ <= 0) return exit_code_;
  siginfo_t info{};
  // With WNOHANG the call also succeeds when nothing has exited, so a zero si_pid left in place is
  // what tells "still running" from "ended".
  info.si_pid = 0;
  int r;
  while ((r = ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT)) != 0 && errno == EINTR) {
  }
  if (r != 0) return tl::unexpected(os_error_text(errno));
  if (info.si_pid != pid_) return std::optional<int>();
  // The exit is already known, so this does not block; it reuses the unregister and reap order of
  // wait.
  auto code = wait();
  if (!code) return tl::unexpected(std::move(code.error()));
  return std::optional<int>(*code);
}

tl::expected<int, std::string> Child::wait() {
  if (pid_ <= 0) return tl::unexpected(os_error_text(ECHILD));
  // The stored code makes repeated calls possible, as the process can be reaped only once.
  if (exit_code_) return *exit_code_;
  if (listed_) {
    // Taken off the list while the pid is still ours (not yet reaped), so a concurrent stop
    // never signals a reused group id.
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
    }
    unregister_child(pid_);
    listed_ = false;
  }
  int status = 0;
  pid_t r;
  while ((r = ::waitpid(pid_, &status, 0)) < 0 && errno == EINTR) {
  }
  if (r < 0) return tl::unexpected(os_error_text(errno));
  reaped(status);
  return *exit_code_;
}

tl::expected<void, std::string> Child::kill_tree() {
  if (pid_ <= 0) return tl::unexpected(os_error_text(ESRCH));
  // Once reaped, the group id may name someone else's group: only a live leader's is ours.
  if (!exit_code_) ::kill(-pid_, SIGKILL);
  // Also needed after the kill: it takes the pid off the registry and reaps the leader, which
  // would otherwise stay a zombie.
  auto w = wait();
  if (!w) return tl::unexpected(std::move(w.error()));
  return {};
}

namespace {

bool has_nul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

// The system reads each of these texts only up to its first NUL.
bool spec_has_nul(const ProcessSpec& spec) {
  for (const auto& a : spec.argv) {
    if (has_nul(a)) return true;
  }
  for (const auto& n : spec.env_unset) {
    if (has_nul(n)) return true;
  }
  for (const auto& [n, v] : spec.env_set) {
    if (has_nul(n) || has_nul(v)) return true;
  }
  return has_nul(spec.cwd);
}

}  // namespace

// Validates the specification, creates the pipes, describes the child's descriptors and signals,
// then spawns. The returned Child owns the parent's pipe ends.
tl::expected<Child, std::string> spawn_child(const ProcessSpec& spec) {
  if (spec.argv.empty() || spec.argv[0].empty()) return tl::unexpected(os_error_text(ENOENT));
  if (spec_has_nul(spec)) return tl::unexpected(std::string(kNulInCommandText));
  int in_pipe[2] = {-1, -1}, out_pipe[2] = {-1, -1}, err_pipe[2] = {-1, -1};
  auto make_pipe = [](int p[2]) { return ::pipe2(p, O_CLOEXEC) == 0; };
  if ((spec.in == StreamMode::Pipe && !make_pipe(in_pipe)) || (spec.out == StreamMode::Pipe && !make_pipe(out_pipe)) ||
      (spec.err == StreamMode::Pipe && !make_pipe(err_pipe))) {
    // Saved before the closes can change it. Pipes made before the failing one are closed here,
    // and the -1 entries are skipped.
    int e = errno;
    for (int fd : {in_pipe[0], in_pipe[1], out_pipe[0], out_pipe[1], err_pipe[0], err_pipe[1]}) {
      if (fd >= 0) ::close(fd);
    }
    return tl::unexpected(os_error_text(e));
  }
  // From here on the descriptors are closed on every return path unless they are handed to the
  // Child.
  Fd in_r(in_pipe[0]), in_w(in_pipe[1]), out_r(out_pipe[0]), out_w(out_pipe[1]), err_r(err_pipe[0]), err_w(err_pipe[1]);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  auto wire = [&](StreamMode mode, int pipe_end, int target, int null_flags) {
    // The duplicate at the target number lacks close-on-exec, so it survives into the program. A
    // mode that is neither Pipe nor Null adds no action, and the child inherits the parent's
    // stream.
    if (mode == StreamMode::Pipe) posix_spawn_file_actions_adddup2(&fa, pipe_end, target);
    else if (mode == StreamMode::Null) posix_spawn_file_actions_addopen(&fa, target, "/dev/null", null_flags, 0);
  };
  wire(spec.in, in_r.fd, 0, O_RDONLY);
  wire(spec.out, out_w.fd, 1, O_WRONLY);
  wire(spec.err, err_w.fd, 2, O_WRONLY);
  // Actions run in the order added, so this must follow the duplications; earlier, it would close
  // the pipe ends still to be copied.
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);
  if (!spec.cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa, spec.cwd.c_str());

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t empty, defaults;
  sigemptyset(&empty);
  sigemptyset(&defaults);
  // An ignored signal stays ignored across exec, so the parent's ignored SIGPIPE would otherwise
  // pass to the program.
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGTERM);
  sigaddset(&defaults, SIGCHLD);
  posix_spawnattr_setsigmask(&attr, &empty);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  // Zero makes the child leader of a new group whose id is its pid, so kill(-pid) also reaches
  // descendants that stay in that group.
  posix_spawnattr_setpgroup(&attr, 0);
  // Without its flag, each attribute set above has no effect.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<char*> args;
  args.reserve(spec.argv.size() + 1);
  // The pointers refer to the strings in spec, which stay unchanged until the spawn returns.
  for (const auto& a : spec.argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  bool custom_env = !spec.env_unset.empty() || !spec.env_set.empty();
  std::vector<std::string> env_store;
  std::vector<char*> envp;
  if (custom_env) {
    // Filled completely before pointers are taken, since growing the vector later could move the
    // strings.
    env_store = child_environment(spec);
    for (auto& e : env_store) envp.push_back(e.data());
    envp.push_back(nullptr);
  }

  pid_t pid = -1;
  int rc;
  {
    // Listed before it can run, so a concurrent stop never misses it.
    auto& r = registry();
    std::lock_guard g(r.lock);
    rc = ::posix_spawnp(&pid, args[0], &fa, &attr, args.data(), custom_env ? envp.data() : environ);
    if (rc == 0 && spec.stop_on_exit) r.groups.insert(pid);
  }
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  // posix_spawnp returns the error number itself rather than setting errno.
  if (rc != 0) return tl::unexpected(os_error_text(rc));
  Child child;
  child.pid_ = pid;
  child.listed_ = spec.stop_on_exit;
  // Only the parent's ends move into the Child. The child's ends close on return, and without that
  // the parent would never see end of file on the output pipes.
  child.in_ = std::exchange(in_w.fd, -1);
  child.out_ = std::exchange(out_r.fd, -1);
  child.err_ = std::exchange(err_r.fd, -1);
  return child;
}

tl::expected<ProcessResult, std::string> run_process(const ProcessSpec& spec) {
  auto spawned = spawn_child(spec);
  if (!spawned) return tl::unexpected(std::move(spawned.error()));
  Child& child = *spawned;
  const pid_t pid = child.pid();
  Fd in_w(child.take_stdin()), out_r(child.take_stdout()), err_r(child.take_stderr());

  ProcessResult result;
  Fd pidfd(open_pidfd(pid));
  if (in_w.fd >= 0) {
    ::fcntl(in_w.fd, F_SETFL, O_NONBLOCK);
    // With nothing to send, closing at once gives the child end of file instead of leaving it
    // waiting for input.
    if (spec.input.empty()) in_w.reset();
  }
  const auto deadline = Clock::now() + spec.wait_limit;
  // Set once the child has exited. A descendant may still hold the output pipes open, so reading
  // on is limited to a short time.
  std::optional<Clock::time_point> drain_deadline;
  bool exited = false;
  size_t written = 0;
  std::vector<uint8_t> buf(kReadChunk);
  bool too_large = false, timed_out = false;

  auto check_exit = [&]() {
    siginfo_t info{};
    info.si_pid = 0;
    // WNOWAIT keeps the pid reserved, so the wait at the end can still unregister and reap it.
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid) {
      exited = true;
      // The extra reading time cannot go past the overall limit.
      drain_deadline = std::min(deadline, Clock::now() + kDrainAfterExit);
    }
  };

  for (;;) {
    if (exited && out_r.fd < 0 && err_r.fd < 0) break;
    auto now = Clock::now();
    auto limit = drain_deadline ? *drain_deadline : deadline;
    if (now >= limit) {
      // Running out of reading time after the exit is not a time-out; the child's own result is
      // still reported.
      if (!exited) timed_out = true;
      break;
    }
    pollfd fds[4];
    nfds_t n = 0;
    int oi = -1, ei = -1, ii = -1, pi = -1;
    if (out_r.fd >= 0) { oi = static_cast<int>(n); fds[n++] = {out_r.fd, POLLIN, 0}; }
    if (err_r.fd >= 0) { ei = static_cast<int>(n); fds[n++] = {err_r.fd, POLLIN, 0}; }
    if (in_w.fd >= 0) { ii = static_cast<int>(n); fds[n++] = {in_w.fd, POLLOUT, 0}; }
    if (!exited && pidfd.fd >= 0) { pi = static_cast<int>(n); fds[n++] = {pidfd.fd, POLLIN, 0}; }
    // Rounded up: with 0.4 ms left the count is 0, and a poll of 0 ms would spin until the limit
    // passed.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(limit - now).count() + 1;
    int wait_ms = static_cast<int>(std::min<long long>(left, 1000));
    if (!exited && pidfd.fd < 0) wait_ms = std::min(wait_ms, kExitPollMs);
    int pr = ::poll(fds, n, wait_ms);
    if (pr < 0 && errno != EINTR) {
      int e = errno;
      (void)child.kill_tree();
      return tl::unexpected(os_error_text(e));
    }
    auto drain = [&](int idx, Fd& fd, std::vector<uint8_t>& sink) {
      // A closed pipe may report only POLLHUP, so that must lead to a read as well; the read then
      // returns 0 and the descriptor is closed.
      if (idx < 0 || !(fds[idx].revents & (POLLIN | POLLHUP | POLLERR))) return;
      ssize_t k = ::read(fd.fd, buf.data(), buf.size());
      if (k < 0 && (errno == EINTR || errno == EAGAIN)) return;
      if (k <= 0) {
        fd.reset();
        return;
      }
      // The limit holds for each stream separately. The chunk that would exceed it is discarded,
      // so a sink never grows beyond the limit.
      if (sink.size() + static_cast<size_t>(k) > spec.output_limit) {
        too_large = true;
        return;
      }
      sink.insert(sink.end(), buf.begin(), buf.begin() + k);
    };
    if (pr > 0) {
      drain(oi, out_r, result.out);
      drain(ei, err_r, result.err);
      if (ii >= 0 && (fds[ii].revents & (POLLOUT | POLLERR | POLLHUP))) {
        // The pipe may take only part of the input, so written marks where the next round
        // continues.
        ssize_t k = ::write(in_w.fd, spec.input.data() + written, spec.input.size() - written);
        if (k > 0) written += static_cast<size_t>(k);
        // A child that stopped reading its input ends our writing; the failure is its to report.
        if ((k < 0 && errno != EAGAIN && errno != EINTR) || written == spec.input.size()) in_w.reset();
      }
    }
    if (too_large) break;
    if (!exited && (pidfd.fd < 0 || (pi >= 0 && (fds[pi].revents & POLLIN)))) check_exit();
  }
  in_w.reset();
  out_r.reset();
  err_r.reset();

  if ((timed_out || too_large) && !exited) {
    // Too much output always ends the whole group, while a time-out does so only if the
    // specification asks for it.
    if (too_large || spec.kill_on_timeout) {
      ::kill(-pid, SIGKILL);
    } else {
      // Left running; the child's destructor reaps it in the background.
      result.end = ProcessResult::End::TimedOut;
      return result;
    }
  }
  // By now the child has exited or been sent SIGKILL, so this wait is expected to be short.
  auto code = child.wait();
  if (!code) return tl::unexpected(std::move(code.error()));
  // Tested first, so an overflow is reported as such even if the child had already exited.
  if (too_large) result.end = ProcessResult::End::OutputTooLarge;
  else if (timed_out) result.end = ProcessResult::End::TimedOut;
  else if (!child.signalled()) {
    result.end = ProcessResult::End::Exited;
    result.exit_code = *code;
  } else {
    result.end = ProcessResult::End::Signalled;
  }
  return result;
}

void stop_all_children(std::chrono::milliseconds grace) {
  auto& r = registry();
  std::unique_lock g(r.lock);
  for (pid_t p : r.groups) ::kill(-p, SIGTERM);
  // Waiting releases the lock, so threads collecting children can unregister them, and it ends
  // early once the set is empty. The lock is held again for the final SIGKILL, so no listed pid
  // can be unregistered and reaped meanwhile.
  r.changed.wait_for(g, grace, [&] { return r.groups.empty(); });
  for (pid_t p : r.groups) ::kill(-p, SIGKILL);
}

// Counts stop_on_exit children only. One that has exited still counts until a wait or the
// background thread takes it off.
size_t live_child_count() {
  auto& r = registry();
  std::lock_guard g(r.lock);
  return r.groups.size();
}

}  // namespace tesk::platform
