// Claude sign-in. Lock order where locks nest: the slot, then a session's process lock, then
// its state lock; the input lock is always taken alone.
#include "ai/claude_auth.hpp"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include "ai/ai_settings.hpp"
#include "ai/ai_text.hpp"
#include "ai/web_address.hpp"
#include "shell/request_helpers.hpp"

namespace tesk::ai {

namespace {

using Clock = std::chrono::steady_clock;
constexpr char kEsc = '\x1b';
constexpr char kBel = '\x07';

// Holds the current sign-in session for the whole process. The generation goes up by one with each
// cancel, so a start that read an earlier number can tell that it was overtaken. Finished sessions
// stay here, so their outcome can still be read.
struct LoginSlot {
  std::mutex lock;
  std::shared_ptr<ClaudeLoginSession> session;
  uint64_t generation = 0;
  bool shutting_down = false;
};

LoginSlot& slot() {
  static LoginSlot* s = new LoginSlot;  // detached session threads may outlive main's scope
  return *s;
}

// Returns a copy taken under the state lock, so callers can read it while the reader and watcher
// threads go on changing the original.
ClaudeLoginState copy_state(ClaudeLoginSession& s) {
  std::lock_guard g(s.state_lock);
  return s.state;
}

// Removes terminal escape sequences so that colour codes cannot split or hide the address. For ESC
// "[1mvisit:" the scan starts at index 2, finds the final "m" at index 3 and leaves i there, and
// the loop's own step moves on to "v".
std::string strip_escapes(std::string_view line) {
  std::string out;
  for (size_t i = 0; i < line.size(); ++i) {
    if (line[i] != kEsc) {
      out.push_back(line[i]);
      continue;
    }
    if (i + 1 >= line.size()) break;
    char kind = line[i + 1];
    if (kind == '[') {
      size_t j = i + 2;
      while (j < line.size() && !(line[j] >= 0x40 && line[j] <= 0x7e)) ++j;
      i = j;  // the final character is dropped with the rest
    } else if (kind == ']') {
      // This kind of sequence ends at BEL or at ESC followed by a backslash. Without either, j
      // reaches the end of the line and the rest of the text is dropped.
      size_t j = i + 2;
      while (j < line.size()) {
        if (line[j] == kBel) break;
        if (line[j] == kEsc && j + 1 < line.size() && line[j + 1] == '\\') {
          ++j;
          break;
        }
        ++j;
      }
      i = j;
    }
    // Any other escape: only the ESC itself goes.
  }
  return out;
}

bool has_control(std::string_view word) {
  for (size_t i = 0; i < word.size(); ++i) {
    auto c = static_cast<unsigned char>(word[i]);
    if (c < 0x20 || c == 0x7f) return true;
    // U+0080..U+009F are C2 80..C2 9F in UTF-8.
    if (c == 0xc2 && i + 1 < word.size()) {
      auto d = static_cast<unsigned char>(word[i + 1]);
      if (d >= 0x80 && d <= 0x9f) return true;
    }
  }
  return false;
}

bool allowed_login_host(const std::string& host) {
  const auto& s = ai_settings();
  for (const auto& h : s.claude_login_hosts) {
    if (host == h) return true;
  }
  // An empty suffix switches this test off, since every host would end with it. The host must also
  // be longer than the suffix: with ".example.com", "a.example.com" passes and ".example.com"
  // alone does not.
  return !s.claude_login_suffix.empty() && host.size() > s.claude_login_suffix.size() &&
         host.compare(host.size() - s.claude_login_suffix.size(), std::string::npos, s.claude_login_suffix) == 0;
}

// Both reader threads come through here, and the first allowed address found on either stream is
// kept; later ones are ignored.
void examine_line(std::string_view raw, ClaudeLoginSession& session) {
  auto found = login_address_in_line(app::utf8_lossy(raw));
  if (!found) return;
  std::lock_guard g(session.state_lock);
  if (!session.state.url) session.state.url = std::move(*found);
}

// Runs on its own thread for one output stream, owns fd, and ends at end of file or a read error.
// Reading on after the address is found keeps the child from blocking on a full pipe.
void read_claude_login_output(int fd, std::shared_ptr<ClaudeLoginSession> session) {
  std::string line;
  bool overlong = false;
  char buf[kLoginReadChunk];
  for (;;) {
    ssize_t k = ::read(fd, buf, sizeof buf);
    if (k < 0 && errno == EINTR) continue;
    if (k <= 0) break;
    for (ssize_t i = 0; i < k; ++i) {
      char c = buf[i];
      // Either character ends a line, so CR LF gives one extra empty line, in which no address is
      // found.
      if (c == '\r' || c == '\n') {
        if (!overlong) examine_line(line, *session);
        line.clear();
        overlong = false;
      } else if (line.size() < kMaxLoginLineBytes) {
        line.push_back(c);
      } else {
        // A line of exactly kMaxLoginLineBytes is still examined; one more byte marks it overlong.
        // It is then skipped up to its line break, so a cut-off address is never taken for a whole
        // one.
        overlong = true;
      }
    }
  }
  ::close(fd);
}

// Polls the child until it exits, the time limit passes, or a cancel clears the running flag. It
// records the outcome that claude_login_state later reports.
void watch_claude_login(std::shared_ptr<ClaudeLoginSession> session) {
  const auto start = Clock::now();
  const auto limit = ai_settings().claude_login_limit;
  const auto poll = ai_settings().claude_login_poll;
  for (;;) {
    {
      std::lock_guard g(session->state_lock);
      if (!session->state.running) return;
    }
    // Held from the status check until the outcome is stored. cancel_claude_login takes the same
    // lock, so it cannot kill the child between those two steps.
    std::unique_lock proc(session->process_lock);
    std::optional<std::string> outcome;
    bool ended = true;
    auto st = session->process.try_wait();
    if (!st) {
      outcome = std::string(kClaudeLoginDidNotFinish);
    } else if (*st) {
      // Exit code 0 leaves the outcome empty, so a finished sign-in shows as not running with no
      // error.
      if (**st != 0) outcome = std::string(kClaudeLoginDidNotFinish);
    } else if (Clock::now() - start >= limit) {
      (void)session->process.kill_tree();
      outcome = std::string(kClaudeLoginTimedOut);
    } else {
      ended = false;
    }
    if (ended) {
      std::lock_guard g(session->state_lock);
      // A cancel may have completed while this thread waited for the process lock. Its result
      // stands, and no error is written over it.
      if (session->state.running) {
        session->state.running = false;
        session->state.error = std::move(outcome);
      }
      return;
    }
    // Released before sleeping, so that a cancel need not wait out the poll interval.
    proc.unlock();
    std::this_thread::sleep_for(poll);
  }
}

}  // namespace

ClaudeLoginSession::~ClaudeLoginSession() {
  if (input >= 0) ::close(input);
}

json::Value claude_login_state_json(const ClaudeLoginState& s) {
  json::Object o;
  o.set("running", s.running);
  o.set("url", s.url ? json::Value(*s.url) : json::Value());
  o.set("error", s.error ? json::Value(*s.error) : json::Value());
  return json::Value(std::move(o));
}

std::optional<std::string> login_address_in_line(std::string_view line) {
  std::string clean = strip_escapes(line);
  size_t at = clean.find("visit:");
  if (at == std::string::npos) return std::nullopt;
  std::string_view rest = std::string_view(clean).substr(at + 6);
  std::string_view trimmed = trim(rest);
  if (trimmed.empty()) return std::nullopt;
  // The word ends at the next white space.
  size_t end = 0;
  while (end < trimmed.size() && white_space_prefix(trimmed.substr(end)) == 0) ++end;
  std::string word(trimmed.substr(0, end));
  while (!word.empty() && std::string_view(".,;)\"']>").find(word.back()) != std::string_view::npos) word.pop_back();
  if (word.empty() || has_control(word)) return std::nullopt;
  auto addr = parse_web_address(word);
  // Requires https and refuses an address with a user name, password or port, so that the host
  // check below settles where the link leads.
  if (!addr || addr->scheme != "https" || !addr->username.empty() || !addr->password.empty() || addr->port) {
    return std::nullopt;
  }
  if (!allowed_login_host(addr->host)) return std::nullopt;
  return word;
}

std::shared_ptr<ClaudeLoginSession> current_claude_login() {
  std::lock_guard g(slot().lock);
  return slot().session;
}

uint64_t claude_login_generation() {
  std::lock_guard g(slot().lock);
  return slot().generation;
}

std::optional<ClaudeLoginState> running_claude_login() {
  std::lock_guard g(slot().lock);
  if (!slot().session) return std::nullopt;
  ClaudeLoginState st = copy_state(*slot().session);
  if (!st.running) return std::nullopt;
  return st;
}

// Probes the program before taking the slot lock, because those probes run child processes and can
// be slow. A cancel may arrive meanwhile: if the caller read generation 3 and a cancel made it 4,
// the comparison under the lock refuses the start.
tl::expected<ClaudeLoginState, std::string> start_claude_login(uint64_t generation) {
  ClaudeStatus probe = check_claude();
  if (!probe.installed) return tl::unexpected(std::string(kGetClaudeCode));
  if (probe.message) return tl::unexpected(*probe.message);
  auto path = last_good_claude_path();
  if (!path) return tl::unexpected(std::string(kGetClaudeCode));

  auto& s = slot();
  std::lock_guard g(s.lock);
  if (s.shutting_down || s.generation != generation) return tl::unexpected(std::string(kClaudeLoginDidNotFinish));
  if (s.session) {
    ClaudeLoginState st = copy_state(*s.session);
    // A second start joins the sign-in already running instead of launching another child.
    if (st.running) return st;
  }
  ClaudeCommand cmd = claude_command(*path);
  platform::ProcessSpec spec;
  spec.argv.push_back(cmd.program);
  spec.argv.insert(spec.argv.end(), cmd.args.begin(), cmd.args.end());
  for (const char* a : {"auth", "login", "--claudeai"}) spec.argv.push_back(a);
  spec.in = platform::StreamMode::Pipe;
  spec.out = platform::StreamMode::Pipe;
  spec.err = platform::StreamMode::Pipe;
  auto child = platform::spawn_child(spec);
  if (!child) return tl::unexpected(std::move(child.error()));
  auto session = std::make_shared<ClaudeLoginSession>();
  session->state.running = true;
  // The three descriptors leave the child before it is moved into the session. Each reader thread
  // closes its own output end, while the input end belongs to the session until a code is
  // submitted.
  session->input = child->take_stdin();
  int out = child->take_stdout(), err = child->take_stderr();
  session->process = std::move(*child);
  // Each detached thread holds its own shared pointer, so the session outlives its replacement in
  // the slot for as long as a thread uses it.
  std::thread(read_claude_login_output, out, session).detach();
  std::thread(read_claude_login_output, err, session).detach();
  s.session = session;
  std::thread(watch_claude_login, session).detach();
  return ClaudeLoginState{true, std::nullopt, std::nullopt};
}

tl::expected<void, std::string> cancel_claude_login(bool shutting_down) {
  std::shared_ptr<ClaudeLoginSession> session;
  {
    std::lock_guard g(slot().lock);
    // Raised even when there is no session, so that a start still probing is refused too.
    ++slot().generation;
    slot().shutting_down = slot().shutting_down || shutting_down;
    session = slot().session;
  }
  if (!session) return {};
  // The slot lock is already released here, so killing the child does not hold up callers that
  // only want the current session.
  std::lock_guard proc(session->process_lock);
  bool running;
  {
    std::lock_guard st(session->state_lock);
    running = session->state.running;
  }
  if (running) {
    auto killed = session->process.kill_tree();
    // On failure the running flag stays set, so the watcher keeps following the child and can
    // still time it out.
    if (!killed) return tl::unexpected(std::move(killed.error()));
  }
  std::lock_guard st(session->state_lock);
  // Tells the watcher to stop at its next look. The address goes as well, since it belongs to a
  // sign-in that has ended.
  session->state.running = false;
  session->state.url.reset();
  return {};
}

void reset_claude_login() {
  (void)cancel_claude_login(false);
  // The generation is left as the cancel raised it, so a start from before the reset still cannot
  // go through.
  std::lock_guard g(slot().lock);
  slot().session.reset();
  slot().shutting_down = false;
}

tl::expected<std::string, std::string> check_claude_login_code(std::string_view code) {
  std::string_view t = trim(code);
  // Size and line breaks are tested on the text as given, before trimming, so even a trailing
  // newline is refused.
  if (t.empty() || code.size() > kMaxLoginCodeBytes || code.find_first_of("\r\n") != std::string_view::npos) {
    return tl::unexpected(std::string(kInvalidLoginCode));
  }
  return std::string(t);
}

tl::expected<void, std::string> submit_claude_login_code(std::string_view code, ClaudeLoginSession& session) {
  {
    std::lock_guard g(session.state_lock);
    if (!session.state.running) return tl::unexpected(std::string(kNoLoginInProgress));
  }
  int fd;
  {
    std::lock_guard g(session.input_lock);
    // Swapping in -1 under the lock lets one caller take the descriptor; a second submission finds
    // -1 and is refused. The write happens after the lock is released. A failed write uses up the
    // descriptor too, so another try needs a new sign-in.
    fd = std::exchange(session.input, -1);
  }
  if (fd < 0) return tl::unexpected(std::string(kCodeAlreadySubmitted));
  std::string line = std::string(trim(code)) + "\n";
  size_t done = 0;
  int failure = 0;
  while (done < line.size()) {
    ssize_t k = ::write(fd, line.data() + done, line.size() - done);
    if (k < 0 && errno == EINTR) continue;
    if (k < 0) {
      // Saved at once, because the close below may change errno.
      failure = errno;
      break;
    }
    done += static_cast<size_t>(k);
  }
  ::close(fd);
  if (failure) return tl::unexpected(platform::os_error_text(failure));
  return {};
}

ClaudeLoginState claude_login_state() {
  auto session = current_claude_login();
  if (!session) return {};
  return copy_state(*session);
}

tl::expected<ClaudeStatus, std::string> claude_logout() {
  ClaudeStatus probe = check_claude();
  if (!probe.installed || probe.message) return probe;
  auto path = last_good_claude_path();
  if (!path) return tl::unexpected(std::string(kGetClaudeCode));
  auto ran = run_claude(*path, {"auth", "logout"});
  if (!ran) return tl::unexpected(std::move(ran.error()));
  if (ran->exit_code != 0) return tl::unexpected(std::string(kClaudeLogoutDidNotFinish));
  // Probes the same path again, so the returned status shows what the program reports after
  // signing out.
  return probe_claude({*path});
}

}  // namespace tesk::ai
