// Close protocol. The mutex guards the pending request only; hooks and exits run after it is
// released, so a page answer arriving meanwhile never waits on a script evaluation.
#include "shell/close_protocol.hpp"

#include <charconv>
#include <cstdlib>
#include <system_error>
#include <thread>

#include "shell/command_wrappers.hpp"
#include "platform/process.hpp"

namespace tesk::app {

namespace {

// Holds back a close of the main window until the page has agreed or failed to answer in time. A
// close or exit request opens one pending request with a fresh id, evaluates the page hook with
// that id and starts a watchdog. The page then acknowledges and reports ready, or cancels, and
// each answer counts only if its id matches the pending one. The program exits through ready(),
// through the watchdog, or directly when there is no main window. The quitting flag is set before
// each of these exits, so the events they cause are let through.
constexpr std::string_view kMainWindow = "main";

// The detached thread keeps references to both objects, so they must outlive it.
void start_watchdog_thread(CloseProtocol& protocol, webapp::AppHandle& app, uint32_t id) {
  try {
    std::thread([&protocol, &app, id] { protocol.watch(app, id); }).detach();
  } catch (const std::system_error&) {
    std::abort();  // without a watchdog an unanswered close would hang the window for good
  }
}

}  // namespace

constexpr std::string_view kPrepareCloseHead = "window.__teskPrepareClose?.(";

std::string prepare_close_script(uint32_t id) {
  return std::string(kPrepareCloseHead) + std::to_string(id) + ")";
}

CloseProtocol::CloseProtocol() : CloseProtocol(Options{}) {}

CloseProtocol::CloseProtocol(Options options) : options_(std::move(options)) {
  // Only missing hooks are filled in, so a caller can supply its own clock or watchdog and keep
  // the other default.
  if (!options_.now) options_.now = [] { return std::chrono::steady_clock::now(); };
  if (!options_.start_watchdog) options_.start_watchdog = start_watchdog_thread;
}

void CloseProtocol::exit_program(webapp::AppHandle& app) {
  // Set before the exit: an exit request seen with the flag still clear would be held back by
  // handle_run_event().
  quitting_.store(true);
  app.exit(kCloseExitCode);
}

void CloseProtocol::start_close_request(webapp::AppHandle& app) {
  uint32_t id;
  {
    std::lock_guard g(lock_);
    // A second close while one is pending is absorbed: no new id, no second hook and no second
    // watchdog.
    if (started_) return;
    id = next_id_.fetch_add(1);
    started_ = now();
    id_ = id;
    acked_ = false;
    waiting_for_choice_ = false;
  }
  auto main = app.webview_window(kMainWindow);
  if (!main) {
    exit_program(app);
    return;
  }
  main->eval(prepare_close_script(id));
  options_.start_watchdog(*this, app, id);
}

bool CloseProtocol::ack(uint32_t id, bool waiting_for_choice) {
  std::lock_guard g(lock_);
  if (!started_ || id_ != id) return false;
  acked_ = true;
  waiting_for_choice_ = waiting_for_choice;
  // Restarts the clock, so the limit runs anew from the acknowledgement. While the page waits for
  // a choice the limit is suspended; a later ack with false resumes it from zero.
  started_ = now();
  return true;
}

void CloseProtocol::ready(webapp::AppHandle& app, uint32_t id) {
  {
    std::lock_guard g(lock_);
    if (!started_ || id_ != id || !acked_) return;
    // Cleared under the lock, so a repeated ready finds nothing pending and the exit happens once.
    started_.reset();
  }
  exit_program(app);
}

void CloseProtocol::cancel(uint32_t id) {
  std::lock_guard g(lock_);
  // A late cancel for an older id leaves the current request alone. The watchdog notices the
  // cleared request at its next wake and stops.
  if (started_ && id_ == id) started_.reset();
}

CloseProtocol::Wake CloseProtocol::watchdog_wake(uint32_t id) {
  std::lock_guard g(lock_);
  if (!started_ || id_ != id) return Wake::Stop;
  // The cast drops fractions: with the limit of 7, 7.9 seconds count as 7 and keep watching, and
  // 8.0 seconds exit.
  auto whole = std::chrono::duration_cast<std::chrono::seconds>(now() - *started_);
  if (!waiting_for_choice_ && whole > options_.limit) {
    // Both changes are made under the lock, so an answer arriving from here on finds no request
    // and cannot revive it.
    started_.reset();
    quitting_.store(true);
    return Wake::Exit;
  }
  return Wake::Watch;
}

void CloseProtocol::watch(webapp::AppHandle& app, uint32_t id) {
  for (;;) {
    // Sleeps without the lock, so answers are not delayed. The fixed id ends this loop once a
    // newer request has replaced its own.
    std::this_thread::sleep_for(options_.interval);
    switch (watchdog_wake(id)) {
      case Wake::Watch: continue;
      case Wake::Stop: return;
      case Wake::Exit: app.exit(kCloseExitCode); return;
    }
  }
}

std::optional<uint32_t> CloseProtocol::pending_id() const {
  std::lock_guard g(lock_);
  if (!started_) return std::nullopt;
  return id_;
}

CloseProtocol& close_protocol() {
  static CloseProtocol* p = new CloseProtocol();
  return *p;
}

void handle_close_requested(webapp::AppHandle& app, webapp::Window& window, webapp::WindowEvent& ev,
                            CloseProtocol& protocol) {
  if (ev.type != webapp::WindowEvent::Type::CloseRequested) return;
  // Other windows close freely, and so does the main one once quitting is set.
  if (window.label() != kMainWindow || protocol.quitting()) return;
  ev.prevent_close = true;
  protocol.start_close_request(app);
}

void handle_run_event(webapp::AppHandle& app, webapp::RunEvent& ev, CloseProtocol& protocol) {
  switch (ev.type) {
    case webapp::RunEvent::Type::ExitRequested:
      // Without a main window there is no page to ask, so the exit goes ahead.
      if (protocol.quitting() || !app.webview_window(kMainWindow)) return;
      ev.prevent_exit = true;
      protocol.start_close_request(app);
      return;
    case webapp::RunEvent::Type::Exit:
      // Sign-in helpers and model servers run as our children: none may outlive the program.
      stop_ai_back_ends();
      platform::stop_all_children();
      return;
    case webapp::RunEvent::Type::Ready:
      return;
  }
}

void minimal_page_stand_in(webapp::AppHandle& app, webapp::Window& window, const std::string& script,
                           CloseProtocol& protocol) {
  // The head ends in "(", so a script that also ends in ")" is longer than the head and the length
  // below cannot wrap. For id 12 the 31 characters less 28 and 1 leave the two digits.
  if (window.label() != kMainWindow || !script.starts_with(kPrepareCloseHead) || !script.ends_with(")")) return;
  std::string_view digits(script);
  digits = digits.substr(kPrepareCloseHead.size(), digits.size() - kPrepareCloseHead.size() - 1);
  uint32_t id = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), id);
  // Refuses an empty argument, trailing characters and numbers beyond 32 bits.
  if (ec != std::errc() || end != digits.data() + digits.size()) return;
  if (protocol.ack(id, false)) protocol.ready(app, id);
}

void cmd_close_ack(webapp::CommandRequest& req) {
  Args args(req);
  auto id = args.u32("requestId");
  if (!id) {
    req.responder.reject_text(std::move(id.error()));
    return;
  }
  auto waiting = args.boolean("waitingForChoice");
  if (!waiting) {
    req.responder.reject_text(std::move(waiting.error()));
    return;
  }
  // The result tells the page whether its id still matched; false means the request is over or was
  // replaced.
  req.responder.resolve(close_protocol().ack(*id, *waiting));
}

void cmd_close_ready(webapp::CommandRequest& req) {
  auto id = Args(req).u32("requestId");
  if (!id) {
    req.responder.reject_text(std::move(id.error()));
    return;
  }
  // Answered before ready(), which may exit the program and leave no chance to reply.
  req.responder.resolve(json::Value());
  if (req.app) close_protocol().ready(*req.app, *id);
}

void cmd_close_cancel(webapp::CommandRequest& req) {
  auto id = Args(req).u32("requestId");
  if (!id) {
    req.responder.reject_text(std::move(id.error()));
    return;
  }
  close_protocol().cancel(*id);
  req.responder.resolve(json::Value());
}

}  // namespace tesk::app
