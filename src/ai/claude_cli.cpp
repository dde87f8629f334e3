// Claude Code discovery and runner. On this platform the program and any npm script start
// directly (no command interpreter); paths compare exactly, as the file system does.
#include "ai/claude_cli.hpp"

#include <filesystem>
#include <map>
#include <mutex>
#include <set>

#include "ai/ai_settings.hpp"
#include "ai/ai_text.hpp"
#include "shell/app_data.hpp"

namespace tesk::ai {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kCliScript = "node_modules/@anthropic-ai/claude-code/cli.js";
constexpr std::string_view kNodeProgram = "node";
// Program names tried in each PATH folder: the plain name first, then the npm wrappers.
constexpr std::string_view kPathNames[] = {"claude", "claude.exe", "claude.cmd", "claude.bat"};
// The marker of a subscription sign-in in the status report's authMethod.
constexpr std::string_view kClaudeWebDomain = "claude.ai";

// Two separate memos, each with its own lock: the path that last gave a usable status report, and
// for each path the version found to lack the status command.
struct Memos {
  std::mutex path_lock;
  std::optional<std::string> last_good;
  std::mutex versions_lock;
  std::map<std::string, std::string> unsupported;
};

Memos& memos() {
  static Memos* m = new Memos;
  return *m;
}

// Uses the error-code form, so a missing or unreadable path counts as false instead of throwing.
bool is_regular(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

std::optional<std::string> env_text(const char* name) {
  auto v = app::process_environment().var(name);
  if (!v) return std::nullopt;
  return v;
}

void remember_path(const std::string& path) {
  std::lock_guard g(memos().path_lock);
  memos().last_good = path;
}

// Returns the recorded version for the caller to compare, so a program updated in place at the
// same path is probed afresh.
std::optional<std::string> unsupported_version(const std::string& path) {
  std::lock_guard g(memos().versions_lock);
  auto it = memos().unsupported.find(path);
  if (it == memos().unsupported.end()) return std::nullopt;
  return it->second;
}

void mark_unsupported(const std::string& path, const std::string& version) {
  std::lock_guard g(memos().versions_lock);
  memos().unsupported[path] = version;
}

}  // namespace

std::optional<std::string> last_good_claude_path() {
  std::lock_guard g(memos().path_lock);
  return memos().last_good;
}

void reset_claude_memos() {
  {
    std::lock_guard g(memos().path_lock);
    memos().last_good.reset();
  }
  std::lock_guard g(memos().versions_lock);
  memos().unsupported.clear();
}

// Builds the list in order of preference: the last good path, the usual install places, the
// configured paths, then the PATH folders. Entries that do not exist or lead to the same file are
// dropped, and the first spelling is kept.
std::vector<std::string> claude_candidates() {
  std::vector<std::string> listed;
  if (auto p = last_good_claude_path()) listed.push_back(*p);
  if (auto h = env_text("HOME")) listed.push_back(*h + "/.local/bin/claude");
  if (auto u = env_text("USERPROFILE")) listed.push_back((fs::path(*u) / ".local" / "bin" / "claude.exe").string());
  if (auto a = env_text("APPDATA")) listed.push_back((fs::path(*a) / "npm" / "claude.cmd").string());
  for (const auto& p : ai_settings().claude_fixed_paths) listed.push_back(p);
  if (auto path = env_text("PATH")) {
    std::string_view rest = *path;
    while (true) {
      size_t colon = rest.find(':');
      std::string_view dir = rest.substr(0, colon);
      // Empty parts are skipped: "/a::/b" yields "/a", nothing, then "/b".
      if (!dir.empty()) {
        for (auto name : kPathNames) {
          fs::path p = fs::path(std::string(dir)) / std::string(name);
          if (is_regular(p)) listed.push_back(p.string());
        }
      }
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
  }
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (auto& p : listed) {
    std::error_code ec;
    // Resolves links, so two links to one program count once, and fails for a path that does not
    // exist. The path is still returned as listed, because claude_command looks at its extension
    // and its folder.
    fs::path canon = fs::canonical(p, ec);
    if (ec) continue;
    if (!seen.insert(canon.string()).second) continue;
    out.push_back(std::move(p));
  }
  return out;
}

// Turns a path into what is really started. For "/n/claude.cmd" with the script installed beneath
// "/n", it gives "/n/node", or plain "node" if that file is absent, with the script as first
// argument. Other paths, and wrappers without the script, are returned unchanged.
ClaudeCommand claude_command(const std::string& path) {
  fs::path p(path);
  std::string ext = ascii_lower(p.extension().string());
  if (ext == ".cmd" || ext == ".bat") {
    fs::path cli = p.parent_path() / std::string(kCliScript);
    if (is_regular(cli)) {
      fs::path node = p.parent_path() / std::string(kNodeProgram);
      return {is_regular(node) ? node.string() : std::string(kNodeProgram), {cli.string()}};
    }
  }
  return {path, {}};
}

// Sets both output streams and the time limit itself, whatever the caller put there; input and
// working folder stay the caller's choice. A non-zero exit is not an error here, so callers must
// check exit_code.
tl::expected<ChildOutput, std::string> run_child(platform::ProcessSpec spec, std::chrono::milliseconds limit) {
  spec.out = platform::StreamMode::Pipe;
  spec.err = platform::StreamMode::Pipe;
  spec.wait_limit = limit;
  auto r = platform::run_process(spec);
  if (!r) return tl::unexpected(std::move(r.error()));
  using End = platform::ProcessResult::End;
  // Callers compare the error text with these two constants to tell a timeout or too much output
  // from a failed start, so the texts must be passed on unaltered.
  if (r->end == End::TimedOut) return tl::unexpected(std::string(kTookTooLong));
  if (r->end == End::OutputTooLarge) return tl::unexpected(std::string(kOutputTooLarge));
  ChildOutput out;
  // A child that ended in some other way than exiting gets UINT32_MAX, which callers treat as
  // failure because it is not 0.
  out.exit_code = r->end == End::Exited ? static_cast<uint32_t>(r->exit_code) : UINT32_MAX;
  out.out = std::move(r->out);
  out.err = std::move(r->err);
  return out;
}

tl::expected<ChildOutput, std::string> run_claude(const std::string& path, const std::vector<std::string>& args) {
  ClaudeCommand cmd = claude_command(path);
  platform::ProcessSpec spec;
  spec.argv.push_back(cmd.program);
  spec.argv.insert(spec.argv.end(), cmd.args.begin(), cmd.args.end());
  spec.argv.insert(spec.argv.end(), args.begin(), args.end());
  // No input is offered, so a command that tries to read gets end of file instead of waiting for
  // the time limit.
  spec.in = platform::StreamMode::Null;
  return run_child(std::move(spec), ai_settings().claude_run_limit);
}

bool is_claude_auth_error(std::string_view text) {
  std::string t = ascii_lower(text);
  // Proxy trouble can use the same words as a sign-in failure. "Failed to authenticate: 407" gives
  // false here, so the user is not told to sign in again.
  if (contains_any(t, {"proxy", "407"})) return false;
  return contains_any(t, {"failed to authenticate", "not logged in", "please run /login", "please run login",
                          "invalid api key", "oauth token expired", "oauth token has expired"});
}

// Asks each candidate for its version and then its sign-in status, and returns at the first usable
// report. Until then it carries forward the best explanation of what went wrong, for use if no
// candidate answers.
ClaudeStatus probe_claude(const std::vector<std::string>& candidates) {
  ClaudeStatus carried;
  for (const auto& path : candidates) {
    auto ver = run_claude(path, {"--version"});
    if (!ver || ver->exit_code != 0) continue;
    std::string version(trim(lossy_text(ver->out)));
    bool unsupported = false;
    // The same version at this path was already found unsupported, so the status command is not
    // run again.
    if (auto known = unsupported_version(path); known && *known == version) {
      unsupported = true;
    } else {
      auto st = run_claude(path, {"auth", "status", "--json"});
      if (!st) {
        // A timeout counts as unsupported just for versions starting with "0.": "0.2.9" is marked,
        // while "1.0.3" is reported as a check that could not be made.
        unsupported = version.size() >= 2 && version.compare(0, 2, "0.") == 0 && st.error() == kTookTooLong;
      } else {
        auto parsed = json::parse(lossy_text(st->out), 64);
        const json::Object* report = parsed ? parsed->object_if() : nullptr;
        const json::Value* logged = report ? report->find("loggedIn") : nullptr;
        // A boolean loggedIn is enough to accept the report, whatever the exit code. The path is
        // remembered even when signed out, because start_claude_login needs it.
        if (logged && logged->is_bool()) {
          remember_path(path);
          ClaudeStatus s;
          s.installed = true;
          s.logged_in = logged->as_bool();
          s.version = version;
          const json::Value* method = report->find("authMethod");
          if (method && method->is_string()) {
            s.auth_method = method->as_string();
            s.subscription = contains_any(*s.auth_method, {kClaudeWebDomain, "subscription", "oauth"});
          }
          return s;
        }
        std::string text = ascii_lower(lossy_text(st->out) + " " + lossy_text(st->err));
        // Needs a failing exit, a complaint about a command or option, and a mention of "auth" or
        // "--json". Other failures are not memoised, so they are tried again next time.
        unsupported = st->exit_code != 0 &&
                      contains_any(text, {"unknown command", "unrecognized command", "unsupported command",
                                          "invalid command", "unknown option", "unrecognized option",
                                          "unsupported option"}) &&
                      contains_any(text, {"auth", "--json"});
      }
      if (unsupported) mark_unsupported(path, version);
    }
    carried.installed = true;
    // A failed check outranks an outdated program. If the first candidate is outdated and the
    // second fails its check, the second's message and version win; in the reverse order the
    // first's stay.
    if (!unsupported) {
      carried.message = std::string(kCouldNotCheckClaude);
      carried.version = version;
    } else if (carried.message != kCouldNotCheckClaude) {
      carried.message = std::string(kUpdateClaude);
      carried.version = version;
    }
  }
  // With no candidate that could run, this says not installed and carries no message.
  return ClaudeStatus{carried.installed, false, carried.version, std::nullopt, false, carried.message};
}

ClaudeStatus check_claude() { return probe_claude(claude_candidates()); }

// Missing values are written as null, so each key is present in the result.
json::Value claude_status_json(const ClaudeStatus& s) {
  auto opt = [](const std::optional<std::string>& v) { return v ? json::Value(*v) : json::Value(); };
  json::Object o;
  o.set("installed", s.installed);
  o.set("loggedIn", s.logged_in);
  o.set("version", opt(s.version));
  o.set("authMethod", opt(s.auth_method));
  o.set("subscription", s.subscription);
  o.set("message", opt(s.message));
  return json::Value(std::move(o));
}

}  // namespace tesk::ai
