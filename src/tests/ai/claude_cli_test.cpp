// Claude Code discovery, the command line, the probe's outcomes and memos, time limits that end
// the whole group, and sign-in failure texts; fakes of the program on PATH in a sandbox.
#include <signal.h>

#include <gtest/gtest.h>

#include "ai/claude_cli.hpp"
#include "tests/support/ai_sandbox.hpp"

namespace tesk::ai {
namespace {

using testing::AiSandbox;
namespace fs = std::filesystem;

// The status report is JSON inside a JSON string, hence the escaped quotes. Its claude.ai method
// is the one that counts as a subscription.
constexpr std::string_view kStatusOk =
    R"({"rules":[{"args":["--version"],"stdout":"1.2.3 (Claude Code)\n"},
        {"args":["auth","status","--json"],"stdout":"{\"loggedIn\":true,\"authMethod\":\"claude.ai\"}"}]})";

TEST(ClaudeCandidates, OrderDuplicatesFoldersAndVanishedMemo) {
  AiSandbox box;
  // Three copies in three kinds of place: the home folder, a fixed system folder moved below the
  // sandbox root, and PATH. They are expected in that order.
  fs::path local = box.install(box.home / ".local/bin/claude");
  fs::path fixed = box.install(box.root / "usr/local/bin/claude");
  fs::create_directories(box.bin / "claude.exe");  // a folder is no candidate
  fs::path on_path = box.install_on_path("claude");
  // A second PATH entry that reaches the same file: listed once, under the first path.
  fs::path alias = box.root / "alias";
  fs::create_directory_symlink(box.bin, alias);
  ::setenv("PATH", (box.bin.string() + ":" + alias.string() + ":/usr/bin").c_str(), 1);
  EXPECT_EQ(claude_candidates(), (std::vector<std::string>{local.string(), fixed.string(), on_path.string()}));

  box.scenario("claude", kStatusOk);
  // A successful probe remembers its path, which then moves from last place to first.
  probe_claude({on_path.string()});
  ASSERT_EQ(last_good_claude_path(), on_path.string());
  EXPECT_EQ(claude_candidates().front(), on_path.string());
  // The remembered path is gone from the disk, so it must drop out instead of leading the list.
  // The alias leads to the same folder and so offers nothing either.
  fs::remove(on_path);
  EXPECT_EQ(claude_candidates(), (std::vector<std::string>{local.string(), fixed.string()}));
}

TEST(ClaudeCommand, NpmScriptsRunThroughNode) {
  AiSandbox box;
  fs::path npm = box.root / "npm";
  // The mixed spelling, .CMD here and .bat below, shows that the case of the extension does not
  // matter.
  box.install(npm / "claude.CMD");
  box.install(npm / "claude.bat");
  box.install(npm / "claude");
  fs::path cli = npm / "node_modules/@anthropic-ai/claude-code/cli.js";
  testing::spit(cli, "//");
  // No node lies beside the script yet, so the bare name is used and left to PATH. The script
  // itself is replaced by cli.js as the first argument.
  ClaudeCommand from_path = claude_command((npm / "claude.CMD").string());
  EXPECT_EQ(from_path.program, "node");
  EXPECT_EQ(from_path.args, std::vector<std::string>{cli.string()});
  // A node in the same folder is preferred to the one on PATH, and is given by its full path.
  box.install(npm / "node");
  EXPECT_EQ(claude_command((npm / "claude.bat").string()).program, (npm / "node").string());
  // A file without an extension runs as it is, even with cli.js and node next to it.
  EXPECT_EQ(claude_command((npm / "claude").string()).program, (npm / "claude").string());
  EXPECT_TRUE(claude_command((npm / "claude").string()).args.empty());
  // Without cli.js there is nothing to hand to node, so the command falls back to the script's own
  // path.
  fs::remove(cli);
  EXPECT_EQ(claude_command((npm / "claude.CMD").string()).program, (npm / "claude.CMD").string());
}

// One scenario and the status expected from it. An empty message means the probe has nothing to
// complain about, which includes the case where no program works at all.
struct ProbeCase {
  const char* name;
  std::string scenario;
  bool installed, logged_in;
  std::optional<std::string> version, auth_method;
  bool subscription;
  std::optional<std::string> message;
};

TEST(ClaudeProbe, Outcomes) {
  const std::string update(kUpdateClaude), unchecked(kCouldNotCheckClaude);
  // A report on stdout counts even with exit 1, and the number 7 as a method is dropped without
  // spoiling it. "unknown command" means too old only together with a failing exit; with exit 0
  // the program is merely unchecked. "{}" is valid JSON but does not say loggedIn, so it is no
  // report. A failed --version leaves the status empty, and nothing is shown as installed.
  const ProbeCase cases[] = {
      {"signed in with a plan", std::string(kStatusOk), true, true, "1.2.3 (Claude Code)", "claude.ai", true, {}},
      {"signed out, exit 1, still a report",
       R"({"rules":[{"args":["--version"],"stdout":" 2.0.1 "},{"args_prefix":["auth"],"stdout":"{\"loggedIn\":false,\"authMethod\":7}","exit":1}]})",
       true, false, "2.0.1", {}, false, {}},
      {"api key sign-in is no plan",
       R"({"rules":[{"args":["--version"],"stdout":"2"},{"args_prefix":["auth"],"stdout":"{\"loggedIn\":true,\"authMethod\":\"apiKey\"}"}]})",
       true, true, "2", "apiKey", false, {}},
      {"auth unknown: too old",
       R"({"rules":[{"args":["--version"],"stdout":"0.9"},{"args_prefix":["auth"],"stderr":"error: unknown command 'auth'","exit":1}]})",
       true, false, "0.9", {}, false, update},
      {"unknown command with exit 0 is unchecked",
       R"({"rules":[{"args":["--version"],"stdout":"0.9"},{"args_prefix":["auth"],"stderr":"unknown command auth"}]})",
       true, false, "0.9", {}, false, unchecked},
      {"garbage report", R"({"rules":[{"args":["--version"],"stdout":"1.0"},{"args_prefix":["auth"],"stdout":"{}"}]})",
       true, false, "1.0", {}, false, unchecked},
      {"version fails: nothing", R"({"rules":[{"args":["--version"],"exit":2}]})", false, false, {}, {}, false, {}},
  };
  for (const auto& c : cases) {
    // Two neighbouring cases both report version 0.9, and the first is remembered as too old.
    // Without a fresh start for each case, that memory could turn the second from unchecked into
    // update.
    AiSandbox box;
    fs::path p = box.install_on_path("claude");
    box.scenario("claude", c.scenario);
    ClaudeStatus s = probe_claude({p.string()});
    SCOPED_TRACE(c.name);
    EXPECT_EQ(s.installed, c.installed);
    EXPECT_EQ(s.logged_in, c.logged_in);
    EXPECT_EQ(s.version, c.version);
    EXPECT_EQ(s.auth_method, c.auth_method);
    EXPECT_EQ(s.subscription, c.subscription);
    EXPECT_EQ(s.message, c.message);
  }
}

TEST(ClaudeProbe, TooOldVersionIsRememberedUntilItChanges) {
  AiSandbox box;
  fs::path p = box.install_on_path("claude");
  box.scenario("claude",
               R"({"rules":[{"args":["--version"],"stdout":"0.5"},{"args_prefix":["auth"],"stderr":"unrecognized option --json","exit":1}]})");
  EXPECT_EQ(probe_claude({p.string()}).message, std::string(kUpdateClaude));
  // The same version as before is enough to repeat the answer, so the status is not asked again.
  EXPECT_EQ(probe_claude({p.string()}).message, std::string(kUpdateClaude));
  auto runs = box.runs("claude");
  ASSERT_EQ(runs.size(), 3u);  // --version, auth status, --version
  EXPECT_EQ(AiSandbox::argv_of(runs[2]).back(), "--version");
  // The version goes from 0.5 to 1.0, so the remembered verdict no longer applies and the status
  // is asked once more.
  box.scenario("claude", R"({"rules":[{"args":["--version"],"stdout":"1.0"},{"args_prefix":["auth"],"stdout":"{\"loggedIn\":true}"}]})");
  EXPECT_TRUE(probe_claude({p.string()}).logged_in);
}

TEST(ClaudeProbe, TimeLimitEndsTheGroupAndMarksOldVersions) {
  AiSandbox box;
  ai_settings().claude_run_limit = std::chrono::milliseconds(300);
  fs::path p = box.install_on_path("claude");
  fs::path pidfile = box.root / "grandchild.pid";
  // A status that never comes is read by the version: 0.7 is taken as too old to know the
  // question, 1.7 as a program that could not be checked.
  for (std::string version : {"0.7", "1.7"}) {
    // Each round has to begin without the verdict of the one before.
    reset_claude_memos();
    box.scenario("claude", R"({"rules":[{"args":["--version"],"stdout":")" + version +
                               R"("},{"args_prefix":["auth"],"grandchild_pidfile":")" + pidfile.string() +
                               R"(","sleep_ms":30000}]})");
    auto start = std::chrono::steady_clock::now();
    ClaudeStatus s = probe_claude({p.string()});
    // Five seconds leaves a slow machine ample room above the 300 ms limit, yet stays far below
    // the 30 seconds the fake would sleep.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    EXPECT_EQ(s.message, std::string(version[0] == '0' ? kUpdateClaude : kCouldNotCheckClaude)) << version;
    // The version was read before the time ran out and is kept.
    EXPECT_EQ(s.version, version);
    EXPECT_TRUE(testing::pid_gone(pidfile)) << "grandchild outlived the limit";
  }
}

TEST(ClaudeProbe, CarriedMessageAcrossCandidates) {
  AiSandbox box;
  fs::path unchecked = box.install(box.root / "a/claude");
  fs::path old = box.install(box.root / "b/claude");
  // Both copies share one scenario, so the rules tell them apart by the folder in their path.
  box.scenario("claude", R"({"rules":[
      {"argv0_contains":"/a/","args":["--version"],"stdout":"1.1"},
      {"argv0_contains":"/a/","args_prefix":["auth"],"stdout":"not a report"},
      {"argv0_contains":"/b/","args":["--version"],"stdout":"0.2"},
      {"argv0_contains":"/b/","args_prefix":["auth"],"stderr":"unknown option --json","exit":1}]})");
  // Neither program is usable, so one complaint has to be carried out of the loop. "Could not
  // check" outranks "update", and it is not overwritten by the older program that follows.
  ClaudeStatus kept = probe_claude({unchecked.string(), old.string()});
  EXPECT_EQ(kept.message, std::string(kCouldNotCheckClaude));
  EXPECT_EQ(kept.version, "1.1");
  // In the reverse order the stronger complaint replaces the weaker, and the version moves with
  // it: 1.1 and not 0.2, so the two always describe the same program.
  ClaudeStatus replaced = probe_claude({old.string(), unchecked.string()});
  EXPECT_EQ(replaced.message, std::string(kCouldNotCheckClaude));
  EXPECT_EQ(replaced.version, "1.1");
  ClaudeStatus alone = probe_claude({old.string()});
  EXPECT_EQ(alone.message, std::string(kUpdateClaude));
  EXPECT_EQ(alone.version, "0.2");
}

TEST(ClaudeProbe, NoCandidateGivesAllFalse) {
  AiSandbox box;
  // Here the candidates come from discovery, which finds none. Missing values are written as null,
  // so the keys are present in every answer.
  EXPECT_EQ(json::write_compact(claude_status_json(check_claude())),
            R"({"installed":false,"loggedIn":false,"version":null,"authMethod":null,"subscription":false,"message":null})");
}

TEST(ClaudeAuthError, Phrases) {
  struct Case {
    const char* text;
    bool auth;
  };
  // Phrases match in any case, as "HAS EXPIRED" shows. A mention of a proxy or of 407 overrules
  // them, because signing in again would not help there.
  const Case cases[] = {
      {"Error: Not logged in. Please run /login", true},
      {"OAuth token HAS EXPIRED", true},
      {"Invalid API key", true},
      {"not logged in (proxy said so)", false},
      {"HTTP 407 not logged in", false},
      {"rate limited", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_claude_auth_error(c.text), c.auth) << c.text;
}

}  // namespace
}  // namespace tesk::ai
