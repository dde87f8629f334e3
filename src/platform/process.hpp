// Child processes: argument vectors only (never a shell), each child in its own process group,
// output read while input is written, every wait bounded, and the set of live children.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <tl/expected.hpp>

namespace tesk::platform {

inline constexpr std::chrono::milliseconds kDefaultProcessWaitLimit = std::chrono::minutes(10);
// Per captured stream; more output than this ends the child.
inline constexpr size_t kDefaultOutputLimit = size_t{512} * 1024 * 1024;
// After the child has ended, how long its pipes may stay open (held by a grandchild).
inline constexpr std::chrono::milliseconds kDrainAfterExit{2000};
// How long stop_all_children waits after asking the groups to end before killing them.
inline constexpr std::chrono::milliseconds kStopGrace{1500};

// A command whose argument, folder or environment holds a NUL byte is refused rather than cut.
inline constexpr std::string_view kNulInCommandText = "A program argument contains a NUL character.";

enum class StreamMode : uint8_t { Inherit, Null, Pipe };

struct ProcessSpec {
  // argv[0] is searched on PATH when it holds no slash.
  std::vector<std::string> argv;
  StreamMode in = StreamMode::Null;
  StreamMode out = StreamMode::Pipe;
  StreamMode err = StreamMode::Pipe;
  // Written to a piped stdin, which is then closed (at once when empty).
  std::vector<uint8_t> input;
  std::chrono::milliseconds wait_limit = kDefaultProcessWaitLimit;
  size_t output_limit = kDefaultOutputLimit;
  // When the limit passes: kill the child's group, or leave it running (reaped in the
  // background) for programs that hand over to something long-lived.
  bool kill_on_timeout = true;
  // Listed among the children that stop_all_children ends.
  bool stop_on_exit = true;
  // The child's working folder; empty keeps ours.
  std::string cwd;
  // Changes to the inherited environment: names removed, then names set.
  std::vector<std::string> env_unset;
  std::vector<std::pair<std::string, std::string>> env_set;
};

// A started child that the caller drives: its process group, the parent's ends of its piped
// streams, and its exit status once reaped (cached: the pid is never waited for twice).
class Child {
 public:
  Child() = default;
  Child(Child&& other) noexcept;
  Child& operator=(Child&& other) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  // A child still running is left running and reaped in the background.
  ~Child();

  pid_t pid() const { return pid_; }
  bool valid() const { return pid_ > 0; }
  // Hands over the parent's end of a piped stream (-1 when not piped or already taken).
  int take_stdin() { return std::exchange(in_, -1); }
  int take_stdout() { return std::exchange(out_, -1); }
  int take_stderr() { return std::exchange(err_, -1); }

  // Without blocking: the exit code once the child has ended (a signal gives 128 + signal).
  tl::expected<std::optional<int>, std::string> try_wait();
  bool signalled() const { return signalled_; }
  // Blocks until the child has ended.
  tl::expected<int, std::string> wait();
  // Kills the child's whole process group and waits for the child.
  tl::expected<void, std::string> kill_tree();

 private:
  friend tl::expected<Child, std::string> spawn_child(const ProcessSpec& spec);
  void reaped(int status);
  void close_fds();
  pid_t pid_ = -1;
  int in_ = -1, out_ = -1, err_ = -1;
  bool listed_ = false;
  bool signalled_ = false;
  std::optional<int> exit_code_;
};

// Starts the program with the ProcessSpec's streams, folder and environment (input, limits and
// timeouts are for run_process). The error is the system's description.
tl::expected<Child, std::string> spawn_child(const ProcessSpec& spec);

struct ProcessResult {
  enum class End : uint8_t { Exited, Signalled, TimedOut, OutputTooLarge };
  End end = End::Exited;
  int exit_code = -1;  // Exited only
  std::vector<uint8_t> out, err;
  bool exited_ok() const { return end == End::Exited && exit_code == 0; }
};

// Starts the program and waits for it. The error is the system's description of a failure to
// start it or to collect its output.
tl::expected<ProcessResult, std::string> run_process(const ProcessSpec& spec);

// Asks every listed child's group to end, waits up to kStopGrace, then kills what is left.
void stop_all_children(std::chrono::milliseconds grace = kStopGrace);
size_t live_child_count();

std::string os_error_text(int err);

}  // namespace tesk::platform
