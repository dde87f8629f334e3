// The Claude sign-in session against a fake sign-in program: the address found in its output,
// the code handed over once, cancelling and timing out (the whole group ends), the start that
// loses to a cancel, and signing out.
#include <signal.h>

#include <gtest/gtest.h>

#include "ai/claude_auth.hpp"
#include "tests/support/ai_sandbox.hpp"

namespace tesk::ai {
namespace {

using testing::AiSandbox;
using testing::eventually;
namespace fs = std::filesystem;

// Answers the two questions asked of a program before a sign-in starts: its version and its
// status. The text ends in a comma, so another rule must follow it.
std::string probe_rules() {
  return R"({"args":["--version"],"stdout":"2.1.0"},{"args":["auth","status","--json"],"stdout":"{\"loggedIn\":false}"},)";
}

// login_rule is the inside of a JSON object without its braces. It follows a comma, so it can't be
// empty; a caller with nothing to say passes something like "exit":0.
void login_scenario(const AiSandbox& box, const std::string& login_rule) {
  box.scenario("claude", R"({"rules":[)" + probe_rules() + R"({"args":["auth","login","--claudeai"],)" + login_rule +
                             R"(},{"args":["auth","logout"],"stdout":"bye"}]})");
}

// The version and status runs are logged as well, so sign-ins are picked out by their last
// argument instead of by the size of the log.
size_t login_runs(const AiSandbox& box) {
  size_t n = 0;
  for (const auto& r : box.runs("claude")) {
    if (AiSandbox::argv_of(r).back() == "--claudeai") ++n;
  }
  return n;
}

TEST(ClaudeLoginAddress, OnlyAllowedHttpsAddressesAfterTheMarker) {
  struct Case {
    std::string line;
    std::optional<std::string> url;
  };
  // Colour codes and closing punctuation are cut off, so "/a).\"'] rest" gives "/a". The target of
  // a terminal hyperlink is ignored in favour of the text after the marker. The host is compared
  // without regard to case but returned as written, and port 443 is accepted where 8443 is not.
  // x.maker.test passes while bare maker.test does not. A control character refuses the whole
  // address, even U+009B written as two UTF-8 bytes.
  const Case cases[] = {
      {"\x1b[1mBrowser didn't open? visit: \x1b[4mhttps://claude.test/oauth/authorize?code=true&x=1\x1b[0m.",
       "https://claude.test/oauth/authorize?code=true&x=1"},
      {"visit:   https://login.claude.test/a).\"'] rest", "https://login.claude.test/a"},
      {"\x1b]8;;https://evil.test\x07visit: https://x.maker.test/p\x1b]8;;\x1b\\", "https://x.maker.test/p"},
      {"visit: https://CLAUDE.test/ok", "https://CLAUDE.test/ok"},
      {"visit: https://claude.test:443/default-port", "https://claude.test:443/default-port"},
      {"visit: http://claude.test/plain", std::nullopt},
      {"visit: https://claude.test:8443/port", std::nullopt},
      {"visit: https://user@claude.test/who", std::nullopt},
      {"visit: https://claude.test.evil.test/x", std::nullopt},
      {"visit: https://maker.test/bare-suffix", std::nullopt},
      {"go to https://claude.test/no-marker", std::nullopt},
      {"visit:", std::nullopt},
      {"visit: https://claude.test/\xc2\x9bx", std::nullopt},
      {"visit: https://claude.test/\x01x", std::nullopt},
  };
  AiSandbox box;
  for (const auto& c : cases) EXPECT_EQ(login_address_in_line(c.line), c.url) << c.line;
}

TEST(ClaudeLogin, AddressCodeAndSuccess) {
  AiSandbox box;
  box.install_on_path("claude");
  // The fake prints an address on each stream, and either may be read first, so the test accepts
  // both. What matters is that the choice then stays.
  login_scenario(box, R"("prompt":"\u001b[32mvisit: https://claude.test/first.\u001b[0m\r\n",
      "prompt_stderr":"visit: https://claude.test/second\n","read":"line","exit_on_line":{"CODE-1":0},"sleep_ms":600)");
  auto st = start_claude_login(claude_login_generation());
  ASSERT_TRUE(st) << st.error();
  EXPECT_TRUE(st->running);
  // The start returns before an address has been read, so a caller has to poll the state for it.
  EXPECT_FALSE(st->url);
  ASSERT_TRUE(eventually([] { return claude_login_state().url.has_value(); }));
  std::string url = *claude_login_state().url;
  EXPECT_TRUE(url == "https://claude.test/first" || url == "https://claude.test/second") << url;
  // Gives the other stream's address time to arrive; it must not replace the one a user may
  // already have opened.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(claude_login_state().url, url);  // the first stored stays

  // A second start while running answers the running state and starts nothing.
  auto again = start_claude_login(claude_login_generation());
  ASSERT_TRUE(again);
  EXPECT_EQ(again->url, url);
  EXPECT_EQ(login_runs(box), 0u);  // the fake logs once it has read its line

  // Blank codes, codes with a line break and codes over the limit are refused. The program reads
  // one line, so a break inside the code would hand over only its first part.
  EXPECT_FALSE(check_claude_login_code(" \t"));
  EXPECT_FALSE(check_claude_login_code("a\nb"));
  EXPECT_FALSE(check_claude_login_code(std::string(kMaxLoginCodeBytes + 1, 'x')));
  auto code = check_claude_login_code("  CODE-1  ");
  ASSERT_TRUE(code);
  // The session is held here, so the late attempt below still names this sign-in after it has
  // ended.
  auto session = current_claude_login();
  ASSERT_TRUE(submit_claude_login_code(*code, *session));
  // A code can be handed over once, even while the program is still working on it. After the end
  // the refusal has a different text, kNoLoginInProgress.
  auto twice = submit_claude_login_code(*code, *session);
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error(), std::string(kCodeAlreadySubmitted));
  ASSERT_TRUE(eventually([] { return !claude_login_state().running; }));
  ClaudeLoginState end = claude_login_state();
  EXPECT_EQ(end.error, std::nullopt);
  // Success keeps the address, unlike a cancel, which clears it.
  EXPECT_EQ(end.url, url);
  EXPECT_EQ(login_runs(box), 1u);
  EXPECT_EQ(box.runs("claude").back().get("stdin")->as_string(), "CODE-1");
  auto late = submit_claude_login_code("x", *session);
  EXPECT_EQ(late.error(), std::string(kNoLoginInProgress));
  EXPECT_EQ(json::write_compact(claude_login_state_json(end)), R"({"running":false,"url":")" + url + R"(","error":null})");
}

TEST(ClaudeLogin, WrongCodeFailsTheSession) {
  AiSandbox box;
  box.install_on_path("claude");
  // The fake accepts only "right", so the other code makes the sign-in fail. No address was
  // printed, which shows that a code can be submitted without one.
  login_scenario(box, R"("read":"line","exit_on_line":{"right":0})");
  ASSERT_TRUE(start_claude_login(claude_login_generation()));
  ASSERT_TRUE(submit_claude_login_code("wrong", *current_claude_login()));
  ASSERT_TRUE(eventually([] { return !claude_login_state().running; }));
  EXPECT_EQ(claude_login_state().error, std::string(kClaudeLoginDidNotFinish));
}

TEST(ClaudeLogin, CancelEndsTheProgramTreeAndClearsTheAddress) {
  AiSandbox box;
  box.install_on_path("claude");
  fs::path pidfile = box.root / "grandchild.pid";
  login_scenario(box, R"("prompt":"visit: https://claude.test/x\n","grandchild_pidfile":")" + pidfile.string() +
                          R"(","sleep_ms":60000)");
  ASSERT_TRUE(start_claude_login(claude_login_generation()));
  ASSERT_TRUE(eventually([] { return claude_login_state().url.has_value(); }));
  // Waits until the grandchild has recorded its pid. A cancel before that could pass without ever
  // having had a grandchild to end.
  ASSERT_TRUE(eventually([&] { return !testing::slurp(pidfile).empty(); }));
  // Taken before the cancel, while the session is certain to be there.
  pid_t leader = current_claude_login()->process.pid();
  ASSERT_TRUE(cancel_claude_login(false));
  ClaudeLoginState st = claude_login_state();
  EXPECT_FALSE(st.running);
  EXPECT_FALSE(st.url);
  // A cancel is the user's choice and leaves no error, where a timeout does.
  EXPECT_EQ(st.error, std::nullopt);
  // Signal 0 only asks whether the process exists. An unreaped child would still answer, so a
  // failure here means the leader has ended and been collected by the time the cancel returns.
  EXPECT_NE(::kill(leader, 0), 0);
  EXPECT_TRUE(testing::pid_gone(pidfile));
  // A new start replaces the ended session.
  ASSERT_TRUE(start_claude_login(claude_login_generation()));
  EXPECT_TRUE(claude_login_state().running);
  // Ends the second program too, which would otherwise sleep on for a minute.
  ASSERT_TRUE(cancel_claude_login(false));
}

TEST(ClaudeLogin, StartQueuedBeforeACancelStartsNothing) {
  AiSandbox box;
  box.install_on_path("claude");
  login_scenario(box, R"("sleep_ms":60000)");
  // Reading the generation first plays a start that was requested but has not yet run. The cancel
  // must make that number stale even though there is no session to end.
  uint64_t read_before = claude_login_generation();
  ASSERT_TRUE(cancel_claude_login(false));
  auto st = start_claude_login(read_before);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error(), std::string(kClaudeLoginDidNotFinish));
  EXPECT_FALSE(current_claude_login());
}

TEST(ClaudeLogin, TimesOutAndEndsTheProgram) {
  AiSandbox box;
  ai_settings().claude_login_limit = std::chrono::milliseconds(300);
  box.install_on_path("claude");
  login_scenario(box, R"("sleep_ms":60000)");
  ASSERT_TRUE(start_claude_login(claude_login_generation()));
  pid_t leader = current_claude_login()->process.pid();
  // The state may turn to not running only once the program has been reaped, because the pid is
  // checked below without further waiting.
  ASSERT_TRUE(eventually([] { return !claude_login_state().running; }));
  EXPECT_EQ(claude_login_state().error, std::string(kClaudeLoginTimedOut));
  EXPECT_NE(::kill(leader, 0), 0);
}

TEST(ClaudeLogin, ShutdownBlocksEveryLaterStart) {
  AiSandbox box;
  box.install_on_path("claude");
  login_scenario(box, R"("sleep_ms":60000)");
  ASSERT_TRUE(start_claude_login(claude_login_generation()));
  pid_t leader = current_claude_login()->process.pid();
  // The argument true makes the cancel final; with false, a later start works again.
  ASSERT_TRUE(cancel_claude_login(true));
  EXPECT_NE(::kill(leader, 0), 0);
  // The generation is read after the shutdown, so the refusal can't come from a stale number.
  auto st = start_claude_login(claude_login_generation());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error(), std::string(kClaudeLoginDidNotFinish));
}

TEST(ClaudeLogin, StartNeedsAUsableProgram) {
  AiSandbox box;
  // With nothing installed, the error tells the user to get the program.
  auto none = start_claude_login(claude_login_generation());
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), std::string(kGetClaudeCode));
  box.install_on_path("claude");
  // The version is readable but the status is not, so the start passes on the probe's complaint
  // and does not try a sign-in.
  box.scenario("claude", R"({"rules":[{"args":["--version"],"stdout":"1"},{"args_prefix":["auth"],"stdout":"?"}]})");
  auto unusable = start_claude_login(claude_login_generation());
  ASSERT_FALSE(unusable);
  EXPECT_EQ(unusable.error(), std::string(kCouldNotCheckClaude));
}

TEST(ClaudeLogout, RunsLogoutOnlyForAProgramThatReports) {
  AiSandbox box;
  box.install_on_path("claude");
  box.scenario("claude",
               R"({"rules":[{"args":["--version"],"stdout":"0.1"},{"args_prefix":["auth","status"],"stderr":"unknown command auth","exit":1}]})");
  auto old = claude_logout();
  ASSERT_TRUE(old);
  // A program too old to report is no error here: the call succeeds with a status that carries the
  // advice to update.
  EXPECT_EQ(old->message, std::string(kUpdateClaude));
  for (const auto& r : box.runs("claude")) EXPECT_NE(AiSandbox::argv_of(r).back(), "logout");

  // Drops what the first half learned about the old program, so the next call probes from the
  // start.
  reset_claude_memos();
  login_scenario(box, R"("exit":0)");
  auto ok = claude_logout();
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_TRUE(ok->installed);
  // Runs 0 and 1 are the version and status of the old program, 2 and 3 those of the new one, and
  // 4 is the sign-out. An index is used so that a run after the sign-out would not matter.
  EXPECT_EQ(AiSandbox::argv_of(box.runs("claude")[4]).back(), "logout");

  box.scenario("claude", R"({"rules":[)" + probe_rules() + R"({"args":["auth","logout"],"exit":1}]})");
  // The program reports its status properly, so this error can only come from the sign-out's own
  // exit code.
  auto failed = claude_logout();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), std::string(kClaudeLogoutDidNotFinish));
}

}  // namespace
}  // namespace tesk::ai
