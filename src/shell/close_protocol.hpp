// The close-confirmation protocol: one pending request at a time, the page hook that asks the
// page, its three answers, the watchdog that ends an unanswered close, and the quitting flag.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/webapp/model.hpp"

namespace tesk::app {

inline constexpr std::chrono::milliseconds kCloseWatchdogInterval{250};
// The watchdog ends the program once more than this many whole seconds have passed.
inline constexpr std::chrono::seconds kCloseAnswerLimit{7};
inline constexpr int kCloseExitCode = 0;

// "window.__teskPrepareClose?.(<id>)"
std::string prepare_close_script(uint32_t id);

class CloseProtocol {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  using Clock = std::function<TimePoint()>;
  // Starts the watchdog of a new request. The default runs watch() on its own thread.
  using WatchdogStarter = std::function<void(CloseProtocol&, webapp::AppHandle&, uint32_t id)>;
  struct Options {
    Clock now;
    WatchdogStarter start_watchdog;
    std::chrono::milliseconds interval = kCloseWatchdogInterval;
    std::chrono::seconds limit = kCloseAnswerLimit;
  };
  CloseProtocol();
  explicit CloseProtocol(Options options);

  // Main thread: asks the page, or exits at once when there is no window "main".
  void start_close_request(webapp::AppHandle& app);
  bool ack(uint32_t id, bool waiting_for_choice);
  // Exits when the request is pending, has this id and was acknowledged.
  void ready(webapp::AppHandle& app, uint32_t id);
  void cancel(uint32_t id);

  enum class Wake : uint8_t { Watch, Stop, Exit };
  // One watchdog wake for its id. Exit: the request timed out and quitting is now set; the
  // caller performs the exit.
  Wake watchdog_wake(uint32_t id);
  // The watchdog loop: sleeps an interval, wakes, until the request is over or exits.
  void watch(webapp::AppHandle& app, uint32_t id);

  bool quitting() const { return quitting_.load(); }
  std::optional<uint32_t> pending_id() const;

 private:
  TimePoint now() const { return options_.now(); }
  void exit_program(webapp::AppHandle& app);

  Options options_;
  mutable std::mutex lock_;
  std::optional<TimePoint> started_;
  uint32_t id_ = 0;
  bool acked_ = false;
  bool waiting_for_choice_ = false;
  std::atomic<uint32_t> next_id_{1};
  std::atomic<bool> quitting_{false};
};

// The process-wide protocol (never destroyed: watchdog threads may outlive main's scope).
CloseProtocol& close_protocol();

// Window-event part: a close of "main" while not quitting is held back and starts a request.
void handle_close_requested(webapp::AppHandle& app, webapp::Window& window, webapp::WindowEvent& ev,
                            CloseProtocol& protocol = close_protocol());
// At exit, before the remaining children are stopped: cancels the Claude sign-in for good and
// stops the local model servers the program started (defined in ai/).
void stop_ai_back_ends();
// Run events: an exit request is held back the same way; the exit stops the children.
void handle_run_event(webapp::AppHandle& app, webapp::RunEvent& ev, CloseProtocol& protocol = close_protocol());

// The headless stand-in for the minimal page, which never holds unsaved work there: it answers
// the close hook at once with an acknowledgement and ready, as the page does.
void minimal_page_stand_in(webapp::AppHandle& app, webapp::Window& window, const std::string& script,
                           CloseProtocol& protocol = close_protocol());

void cmd_close_ack(webapp::CommandRequest& req);
void cmd_close_ready(webapp::CommandRequest& req);
void cmd_close_cancel(webapp::CommandRequest& req);

}  // namespace tesk::app
