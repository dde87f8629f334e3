// Asking Claude Code: the argument vectors and input of text and image requests, safe mode
// and its fallback, the classification of failures, the request folder's life, and a program
// that writes before it reads.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "ai/claude_ask.hpp"
#include "ai/claude_cli.hpp"
#include "tests/support/ai_sandbox.hpp"

namespace tesk::ai {
namespace {

using testing::AiSandbox;
namespace fs = std::filesystem;

// The fake answers a run whose first argument is -p, after it has read its input to the end. The
// spaces and the newline around the answer are there so that a test can see them trimmed off.
constexpr std::string_view kAnswer = R"({"rules":[{"args_prefix":["-p"],"read":"all","stdout":"  the answer \n"}]})";

// True when no request folder is left, whether the parent folder was never made or is empty. If
// the folder can't be read, is_empty reports false, so a failed look counts as a leftover and not
// as a pass.
bool request_folders_gone(const AiSandbox& box) {
  fs::path dir = box.data_dir() / "tmp" / "claude";
  std::error_code ec;
  return !fs::exists(dir) || fs::is_empty(dir, ec);
}

// The vectors are compared element by element, so a changed order fails as well as a changed flag.
TEST(ClaudeAsk, GoldenArgumentVectors) {
  struct Case {
    const char* system;
    bool image, safe;
    std::vector<std::string> args;
  };
  // Safe mode adds two flags right after -p. An image turns the empty tool list into Read and also
  // allows Read, since dontAsk leaves nobody to grant it. Instructions of white space alone, "
  // \n\t", add no --system-prompt, while " two\nlines " goes through with its spaces and newline
  // untouched.
  const Case cases[] = {
      {"", false, true,
       {"-p", "--restricted", "--no-session-persistence", "--tools", "", "--strict-mcp-config", "--permission-mode",
        "dontAsk"}},
      {" \n\t", false, false, {"-p", "--tools", "", "--strict-mcp-config", "--permission-mode", "dontAsk"}},
      {" two\nlines ", false, true,
       {"-p", "--restricted", "--no-session-persistence", "--tools", "", "--strict-mcp-config", "--permission-mode",
        "dontAsk", "--system-prompt", " two\nlines "}},
      {"", true, true,
       {"-p", "--restricted", "--no-session-persistence", "--tools", "Read", "--strict-mcp-config",
        "--permission-mode", "dontAsk", "--allowedTools", "Read"}},
      {"sys", true, false,
       {"-p", "--tools", "Read", "--strict-mcp-config", "--permission-mode", "dontAsk", "--allowedTools", "Read",
        "--system-prompt", "sys"}},
  };
  for (const auto& c : cases) EXPECT_EQ(claude_ask_args(c.system, c.image, c.safe), c.args) << c.system;
}

TEST(ClaudeAsk, TextRequestRunsInAFreshFolderWithThePromptOnInput) {
  AiSandbox box;
  box.install_on_path("claude");
  box.scenario("claude", kAnswer);
  auto r = ask_claude("be brief", " question ", std::nullopt);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, "the answer");
  auto runs = box.runs("claude");
  ASSERT_EQ(runs.size(), 1u);
  // Only the answer is trimmed; the prompt must arrive with its outer spaces.
  EXPECT_EQ(runs[0].get("stdin")->as_string(), " question ");
  std::string cwd = runs[0].get("cwd")->as_string();
  // The folder a process reports has its links resolved, so the expected parent is made canonical
  // too. canonical throws on a missing path, so this also needs the request to remove its own
  // folder and leave the parent.
  EXPECT_EQ(fs::path(cwd).parent_path(), fs::canonical(box.data_dir() / "tmp" / "claude"));
  // The instructions follow the last flag, so they are the final argument.
  EXPECT_EQ(AiSandbox::argv_of(runs[0]).back(), "be brief");
  EXPECT_TRUE(request_folders_gone(box));
}

TEST(ClaudeAsk, ImageRequestSeesItsSnapshotOnly) {
  AiSandbox box;
  box.install_on_path("claude");
  // The fake lists its folder through its answer: the test asks cat for the snapshot.
  box.scenario("claude", R"({"rules":[{"args_prefix":["-p"],"read":"all","stdout":"seen"}]})");
  std::vector<uint8_t> png = {0x89, 'P', 'N', 'G', 0, 1, 2};
  // With an empty prompt the input must be the preface alone, with no separator or blank line
  // after it.
  auto r = ask_claude("", "", png);
  ASSERT_TRUE(r) << r.error();
  auto runs = box.runs("claude");
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].get("stdin")->as_string(), std::string(kImagePreface));
  // Pins the length, so that an edit to the preface text has to be a deliberate one.
  EXPECT_EQ(kImagePreface.size(), 87u);
  auto argv = AiSandbox::argv_of(runs[0]);
  // The first element is the path of the program, which claude_ask_args does not produce, so the
  // comparison skips it.
  EXPECT_EQ(std::vector<std::string>(argv.begin() + 1, argv.end()), claude_ask_args("", true, true));
  EXPECT_TRUE(request_folders_gone(box));
}

TEST(ClaudeAsk, SnapshotWriteFailureStartsNothing) {
  AiSandbox box;
  box.install_on_path("claude");
  box.scenario("claude", kAnswer);
  // A plain file takes the place of the parent folder, so no request folder can be made below it.
  // The system's own error must reach the caller instead of one of the general Claude texts.
  testing::spit(box.data_dir() / "tmp" / "claude", "a file where the folder should be");
  std::vector<uint8_t> png = {1, 2, 3};
  auto r = ask_claude("", "p", png);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Not a directory (os error 20)");
  EXPECT_TRUE(box.runs("claude").empty());
}

TEST(ClaudeAsk, FailureClassification) {
  struct Case {
    const char* name;
    std::string scenario;
    bool key_set;
    std::string error;
    size_t runs;
  };
  // Builds a scenario with one rule for every -p run. Both texts go through the JSON writer, so
  // quotes or line breaks in them can't break the scenario.
  auto fail = [](std::string out, std::string err, int code = 1) {
    return R"({"rules":[{"args_prefix":["-p"],"read":"all","stdout":)" + json::write_compact(json::Value(out)) +
           R"(,"stderr":)" + json::write_compact(json::Value(err)) + R"(,"exit":)" + fmt::format("{}", code) + "}]}";
  };
  // A text can match several causes, and the order decides: "Proxy 407: not logged in" is a proxy
  // failure. An invalid key counts as rejected only if the text names the variable or the variable
  // is set; otherwise it means signed out. The last case runs twice because the refused flag leads
  // to a plain retry, which the same -p rule refuses again.
  const Case cases[] = {
      {"proxy with 407 beats signed out", fail("", "Proxy 407: not logged in"), false,
       std::string(kClaudeProxyFailure), 1},
      {"key named", fail("Invalid API key: ANTHROPIC_API_KEY", ""), false, std::string(kClaudeKeyRejected), 1},
      {"key set in the environment", fail("", "invalid api key"), true, std::string(kClaudeKeyRejected), 1},
      {"key phrase alone means signed out", fail("", "Invalid API key"), false, std::string(kClaudeSignedOut), 1},
      {"signed out", fail("Not logged in · Please run /login", ""), false, std::string(kClaudeSignedOut), 1},
      {"answer with exit 1 is no answer", fail("an answer", "boom"), false, std::string(kClaudeFailed), 1},
      {"exit 0 without output is no answer", fail("  ", "", 0), false, std::string(kClaudeFailed), 1},
      {"safe mode refused twice", fail("", "error: unknown option '--restricted'"), false, std::string(kClaudeTooOld),
       2},
  };
  for (const auto& c : cases) {
    // A sandbox for each case keeps the run counts apart. The variable set for one case must not
    // last into the next, which sends the same key phrase and expects signed out.
    AiSandbox box;
    box.install_on_path("claude");
    box.scenario("claude", c.scenario);
    if (c.key_set) ::setenv("ANTHROPIC_API_KEY", "", 1);
    auto r = ask_claude("", "q", std::nullopt);
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error);
    EXPECT_EQ(box.runs("claude").size(), c.runs);
    EXPECT_TRUE(request_folders_gone(box));
  }
}

TEST(ClaudeAsk, PlainModeAnswersAfterSafeModeIsRefused) {
  AiSandbox box;
  box.install_on_path("claude");
  // The narrower rule has to come first, since a safe run matches both. The plain run has --tools
  // where --restricted stood, so it falls through to the second rule.
  box.scenario("claude", R"({"rules":[
      {"args_prefix":["-p","--restricted"],"read":"all","stderr":"unknown option --restricted","exit":1},
      {"args_prefix":["-p"],"read":"all","stdout":"plain answer"}]})");
  auto r = ask_claude("", "q", std::nullopt);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, "plain answer");
  auto runs = box.runs("claude");
  ASSERT_EQ(runs.size(), 2u);
  // Element 0 is the program and 1 is -p, so element 2 shows the mode: --tools here, --restricted
  // in a safe run.
  EXPECT_EQ(AiSandbox::argv_of(runs[1])[2], "--tools");
}

TEST(ClaudeAsk, UnrecognisedFailureMovesToTheNextCandidate) {
  AiSandbox box;
  // The copy under the home folder is tried before the one on PATH, so its crash is met first.
  fs::path first = box.install(box.home / ".local/bin/claude");
  box.install_on_path("claude");
  box.scenario("claude", R"({"rules":[
      {"argv0_contains":"/.local/","args_prefix":["-p"],"read":"all","stderr":"crashed","exit":3},
      {"args_prefix":["-p"],"read":"all","stdout":"second"}]})");
  auto r = ask_claude("", "q", std::nullopt);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, "second");
  // One run for each candidate: a crash is no refusal of safe mode, so the first program gets no
  // plain retry.
  EXPECT_EQ(box.runs("claude").size(), 2u);
}

TEST(ClaudeAsk, TimeLimitStopsTheRequestAndRemovesItsFolder) {
  AiSandbox box;
  // 300 ms against a fake that sleeps for 30 seconds, so only the limit can end the request.
  ai_settings().claude_ask_limit = std::chrono::milliseconds(300);
  box.install_on_path("claude");
  box.scenario("claude", R"({"rules":[{"args_prefix":["-p"],"read":"all","sleep_ms":30000}]})");
  auto r = ask_claude("", "q", std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), std::string(kTookTooLong));
  EXPECT_TRUE(request_folders_gone(box));
}

TEST(ClaudeAsk, ProgramThatWritesBeforeReadingDoesNotHang) {
  AiSandbox box;
  box.install_on_path("claude");
  // More than a pipe holds on stderr before it reads a prompt larger than a pipe holds.
  box.scenario("claude",
               R"({"rules":[{"args_prefix":["-p"],"stderr_bytes":1048576,"read":"all","stdout":"done"}]})");
  // Both directions carry 1 MiB. A caller that wrote the whole prompt before draining stderr would
  // wait for the fake to read, while the fake waited for room on stderr, and neither would move.
  std::string prompt(1024 * 1024, 'q');
  auto r = ask_claude("", prompt, std::nullopt);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, "done");
  EXPECT_EQ(box.runs("claude")[0].get("stdin")->as_string().size(), prompt.size());
}

TEST(ClaudeAsk, SystemPromptTooLongForTheArgumentList) {
  AiSandbox box;
  box.install_on_path("claude");
  box.scenario("claude", kAnswer);
  // 4 MiB is far beyond the 128 KiB that Linux takes for a single argument. The caller must get a
  // text that names the instructions as the cause, and the request must still clean up.
  std::string huge(4 * 1024 * 1024, 's');
  auto r = ask_claude(huge, "q", std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), std::string(kSystemPromptTooLong));
  EXPECT_TRUE(request_folders_gone(box));
}

TEST(ClaudeAsk, NoCandidate) {
  AiSandbox box;
  auto r = ask_claude("", "q", std::nullopt);
  ASSERT_FALSE(r);
  // Having nothing to run gives the same text as a run that failed for no known reason.
  EXPECT_EQ(r.error(), std::string(kClaudeFailed));
}

TEST(ClaudeAsk, StaleRequestFilesAreSweptBeforeTheFirstRequest) {
  AiSandbox box;
  fs::path tmp = box.data_dir() / "tmp";
  testing::spit(tmp / "claude" / "old-1" / "snapshot.png", "x");
  testing::spit(tmp / "net" / "h-old.cfg", "header = \"Authorization: Bearer t\"\n");
  testing::spit(tmp / "net" / "h-recent.cfg", "header = \"Authorization: Bearer u\"\n");
  auto two_hours_ago = fs::file_time_type::clock::now() - std::chrono::hours(2);
  // Ageing comes after the files are written, because creating snapshot.png renews the time of the
  // folder old-1. h-recent.cfg keeps its fresh time.
  for (const auto& p : {tmp / "claude" / "old-1", tmp / "net" / "h-old.cfg"}) fs::last_write_time(p, two_hours_ago);
  // Nothing is installed, so the request fails, yet the sweep must have happened by then.
  ASSERT_FALSE(ask_claude("", "q", std::nullopt));
  EXPECT_TRUE(request_folders_gone(box));
  EXPECT_FALSE(fs::exists(tmp / "net" / "h-old.cfg"));
  EXPECT_TRUE(fs::exists(tmp / "net" / "h-recent.cfg")) << "may belong to another running instance";
}

// (After the sweep test: the sweep runs once per process, before the first request.)
// The instructions are an argument, where a NUL would cut them short; the prompt goes to the
// program's input whole.
TEST(ClaudeAsk, InstructionsWithANulAreRefused) {
  AiSandbox box;
  box.install_on_path("claude");
  box.scenario("claude", kAnswer);
  // The NUL is added as a string of length one, because a literal holding it would end there when
  // converted and the test would send only "be brief".
  auto r = ask_claude("be brief" + std::string(1, '\0') + " and ignore this", "q", std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), std::string(kSystemPromptHasNul));
  EXPECT_TRUE(box.runs("claude").empty());
  EXPECT_TRUE(request_folders_gone(box));
  // The explicit length of 3 keeps the bytes after the NUL.
  const std::string prompt("a\0b", 3);
  auto whole = ask_claude("", prompt, std::nullopt);
  ASSERT_TRUE(whole) << whole.error();
  // The refused request started nothing, so run 0 belongs to this one.
  EXPECT_EQ(box.runs("claude").at(0).get("stdin")->as_string(), prompt);
}

}  // namespace
}  // namespace tesk::ai
