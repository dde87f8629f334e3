// Child processes: input written while output is read, bounded waits that end the whole
// group, output caps, start failures, and stopping every listed child.
#include <chrono>
#include <future>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "platform/process.hpp"

namespace tesk::platform {
namespace {

std::string text(const std::vector<uint8_t>& b) { return std::string(b.begin(), b.end()); }

ProcessSpec sh(std::string script) {
  ProcessSpec s;
  s.argv = {"/bin/sh", "-c", std::move(script)};
  return s;
}

// Waits, bounded, until the condition holds.
template <class F>
bool eventually(F f, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (f()) return true;
    std::this_thread::yield();
  }
  return f();
}

TEST(ProcessTest, LargeInputAndOutputDoNotDeadlock) {
  // 4 MiB both ways: more than any pipe buffer, so reading and writing must interleave.
  ProcessSpec s;
  s.argv = {"cat"};
  s.in = StreamMode::Pipe;
  s.input.resize(4 * 1024 * 1024);
  for (size_t i = 0; i < s.input.size(); ++i) s.input[i] = static_cast<uint8_t>(i * 7);
  auto r = run_process(s);
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(r->exited_ok());
  EXPECT_EQ(r->out, s.input);
}

TEST(ProcessTest, ExitCodesStreamsAndArgumentsStayApart) {
  auto s = sh("printf '%s|' \"$@\"; echo oops >&2; exit 3");
  s.argv.push_back("sh");
  s.argv.push_back("a b");
  s.argv.push_back("$(x);'\"");
  auto r = run_process(s);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->end, ProcessResult::End::Exited);
  EXPECT_EQ(r->exit_code, 3);
  EXPECT_EQ(text(r->out), "a b|$(x);'\"|");
  EXPECT_EQ(text(r->err), "oops\n");
  EXPECT_EQ(live_child_count(), 0u);
}

TEST(ProcessTest, EmptyPipedInputIsClosedAtOnce) {
  ProcessSpec s;
  s.argv = {"wc", "-c"};
  s.in = StreamMode::Pipe;
  auto r = run_process(s);
  ASSERT_TRUE(r);
  EXPECT_EQ(text(r->out).find('0') != std::string::npos, true);
  EXPECT_TRUE(r->exited_ok());
}

TEST(ProcessTest, TimeLimitKillsTheWholeGroup) {
  // The grandchild holds stdout open; killing only the child would leave the wait hanging.
  auto s = sh("sleep 30 & sleep 30");
  s.wait_limit = std::chrono::milliseconds(200);
  auto start = std::chrono::steady_clock::now();
  auto r = run_process(s);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->end, ProcessResult::End::TimedOut);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  EXPECT_EQ(live_child_count(), 0u);
}

TEST(ProcessTest, OutputCapEndsTheChild) {
  ProcessSpec s;
  s.argv = {"cat", "/dev/zero"};
  s.output_limit = 1024 * 1024;
  auto r = run_process(s);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->end, ProcessResult::End::OutputTooLarge);
  EXPECT_LE(r->out.size(), s.output_limit);
}

TEST(ProcessTest, StartFailureIsTheSystemsText) {
  ProcessSpec s;
  s.argv = {"/nonexistent/tesk-no-such-program"};
  auto r = run_process(s);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "No such file or directory (os error 2)");
  s.argv = {"tesk-no-such-program-on-path"};
  EXPECT_FALSE(run_process(s));
}

// The system would read each text only up to its NUL: a command that holds one never starts.
TEST(ProcessTest, ANulAnywhereInTheCommandIsRefused) {
  const std::string nul("x\0y", 3);
  struct Case {
    const char* name;
    ProcessSpec spec;
  };
  std::vector<Case> cases;
  cases.push_back({"argument", sh("echo started")});
  cases.back().spec.argv.push_back(nul);
  cases.push_back({"program", sh("echo started")});
  cases.back().spec.argv[0] = "/bin/sh" + nul;
  cases.push_back({"folder", sh("echo started")});
  cases.back().spec.cwd = "/" + nul;
  cases.push_back({"value", sh("echo started")});
  cases.back().spec.env_set = {{"TESK_X", nul}};
  cases.push_back({"name", sh("echo started")});
  cases.back().spec.env_set = {{nul, "1"}};
  for (auto& c : cases) {
    auto r = run_process(c.spec);
    ASSERT_FALSE(r) << c.name << ": " << text(r->out);
    EXPECT_EQ(r.error(), kNulInCommandText) << c.name;
  }
}

TEST(ProcessTest, StopAllChildrenEndsListedChildrenOnly) {
  auto listed = std::async(std::launch::async, [] {
    auto s = sh("exec sleep 60");
    return run_process(s);
  });
  ASSERT_TRUE(eventually([] { return live_child_count() == 1; }));
  stop_all_children(std::chrono::milliseconds(2000));
  auto r = listed.get();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->end, ProcessResult::End::Signalled);
  EXPECT_EQ(live_child_count(), 0u);
}

}  // namespace
}  // namespace tesk::platform
