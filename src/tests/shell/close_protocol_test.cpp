// The close protocol on an injected clock: ids, one request at a time, the three answers,
// the watchdog's whole-second rule, and the handlers that hold closes and exits back.
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "shell/close_protocol.hpp"
#include "platform/process.hpp"
#include "tests/support/recording_window.hpp"

namespace tesk::app {
namespace {

using namespace std::chrono_literals;
using webapp::RunEvent;
using webapp::WindowEvent;

using testing::RecordingWindow;

// Steps the close protocol by hand: a request sends the page a script with its id, the page
// acknowledges and then reports ready, and the program exits. Most tests move a clock variable and
// call watchdog_wake themselves, so no time passes and no thread runs. This fake application
// records exit codes instead of ending the process, under a lock because the last test's exit
// comes from a real watchdog thread.
class FakeApp final : public webapp::AppHandle {
 public:
  std::shared_ptr<RecordingWindow> main = std::make_shared<RecordingWindow>("main");
  webapp::WindowRef webview_window(std::string_view label) override {
    // Tests reset the pointer to act out a program whose main window is gone; the lookup then
    // answers null.
    if (main && label == main->label()) return main;
    return nullptr;
  }
  void post_main(webapp::MoveFn<void()> fn) override { fn(); }
  void exit(int code) override {
    std::lock_guard g(m);
    exits.push_back(code);
    cv.notify_all();
  }
  void request_exit(int) override {}
  bool wait_for_exit(std::chrono::milliseconds limit) {
    std::unique_lock g(m);
    // The condition is checked before waiting too, so an exit that came earlier is not missed.
    return cv.wait_for(g, limit, [&] { return !exits.empty(); });
  }
  std::mutex m;
  std::condition_variable cv;
  std::vector<int> exits;
};

class CloseProtocolTest : public ::testing::Test {
 protected:
  CloseProtocol::TimePoint t0 = CloseProtocol::TimePoint() + 1000s;
  CloseProtocol::TimePoint now = t0;
  std::vector<uint32_t> watchdogs;
  // The clock reads "now" at each call, so assigning it moves time. The starter only notes the id
  // and launches nothing. Both capture the fixture, whose clock and list are declared before the
  // protocol.
  CloseProtocol protocol{CloseProtocol::Options{
      [this] { return now; },
      [this](CloseProtocol&, webapp::AppHandle&, uint32_t id) { watchdogs.push_back(id); },
      kCloseWatchdogInterval, kCloseAnswerLimit}};
  FakeApp app;
};

TEST_F(CloseProtocolTest, IdsStartAtOneAndASecondCloseWhilePendingChangesNothing) {
  protocol.start_close_request(app);
  // The second call must neither send another script nor start another watchdog.
  protocol.start_close_request(app);
  EXPECT_EQ(app.main->evals, std::vector<std::string>{"window.__teskPrepareClose?.(1)"});
  EXPECT_EQ(watchdogs, std::vector<uint32_t>{1});
  EXPECT_EQ(protocol.pending_id(), 1u);

  protocol.cancel(2);  // not the pending id
  EXPECT_EQ(protocol.pending_id(), 1u);
  protocol.cancel(1);
  EXPECT_EQ(protocol.pending_id(), std::nullopt);
  EXPECT_EQ(protocol.watchdog_wake(1), CloseProtocol::Wake::Stop);

  // A cancelled id is not used again, which is what lets late answers and old watchdogs be told
  // apart from the new request.
  protocol.start_close_request(app);
  EXPECT_EQ(app.main->evals.back(), "window.__teskPrepareClose?.(2)");
  EXPECT_EQ(watchdogs, (std::vector<uint32_t>{1, 2}));
  EXPECT_EQ(protocol.watchdog_wake(1), CloseProtocol::Wake::Stop);  // the stale watchdog ends
  EXPECT_FALSE(protocol.ack(1, false));                              // a stale answer changes nothing
  EXPECT_TRUE(app.exits.empty());
}

TEST_F(CloseProtocolTest, ReadyOnlyAfterAckAndWrongIdAckAnswersFalse) {
  protocol.start_close_request(app);
  // Ready before any acknowledgement is ignored and leaves the request pending.
  protocol.ready(app, 1);
  EXPECT_TRUE(app.exits.empty());
  EXPECT_FALSE(protocol.quitting());
  // A wrong id answers false without disturbing request 1, which is acknowledged right after.
  EXPECT_FALSE(protocol.ack(7, false));
  EXPECT_TRUE(protocol.ack(1, false));
  protocol.ready(app, 2);
  EXPECT_TRUE(app.exits.empty());
  protocol.ready(app, 1);
  EXPECT_EQ(app.exits, std::vector<int>{0});
  EXPECT_TRUE(protocol.quitting());
  EXPECT_EQ(protocol.pending_id(), std::nullopt);
}

TEST_F(CloseProtocolTest, WatchdogExitsAfterMoreThanSevenWholeSeconds) {
  protocol.start_close_request(app);
  // Elapsed time is cut to whole seconds and must exceed 7. Here 7,999 ms counts as 7, so the
  // watchdog keeps watching.
  now = t0 + 7999ms;
  EXPECT_EQ(protocol.watchdog_wake(1), CloseProtocol::Wake::Watch);
  // An acknowledgement restarts the count, whatever the choice flag says.
  EXPECT_TRUE(protocol.ack(1, false));
  // Counted from the acknowledgement at 7,999 ms, this is again 7 whole seconds; one millisecond
  // more makes 8 and ends the wait.
  now = t0 + 7999ms + 7999ms;
  EXPECT_EQ(protocol.watchdog_wake(1), CloseProtocol::Wake::Watch);
  now = t0 + 7999ms + 8000ms;
  EXPECT_FALSE(protocol.quitting());
  // The call is given no application, so it only returns the verdict. By then it has already
  // marked the program as quitting and cleared the request.
  EXPECT_EQ(protocol.watchdog_wake(1), CloseProtocol::Wake::Exit);
  EXPECT_TRUE(protocol.quitting());
  EXPECT_EQ(protocol.pending_id(), std::nullopt);
}

TEST_F(CloseProtocolTest, WaitingForTheUsersChoiceNeverFiresTheWatchdog) {
  protocol.start_close_request(app);
  EXPECT_TRUE(protocol.ack(1, true));
  // While the page waits for the user, no length of time may end the program.
  now = t0 + 24h;
  EXPECT_EQ(protocol.watchdog_wake(1), CloseProtocol::Wake::Watch);
  EXPECT_TRUE(protocol.ack(1, false));  // the choice made, still undecided: the count restarts
  // Measured from the acknowledgement just made, not from the start: 8 seconds is over the limit.
  now += 8s;
  EXPECT_EQ(protocol.watchdog_wake(1), CloseProtocol::Wake::Exit);
}

TEST_F(CloseProtocolTest, WithoutMainWindowTheProgramExitsAtOnce) {
  app.main.reset();
  // No page is there to answer, so waiting would be pointless: it exits with code 0 and starts no
  // watchdog.
  protocol.start_close_request(app);
  EXPECT_EQ(app.exits, std::vector<int>{0});
  EXPECT_TRUE(protocol.quitting());
  EXPECT_TRUE(watchdogs.empty());
}

TEST_F(CloseProtocolTest, HandlersHoldBackUntilQuitting) {
  RecordingWindow other("other");
  WindowEvent close_other{WindowEvent::Type::CloseRequested, {}, false};
  // Windows other than main close freely and start no request.
  handle_close_requested(app, other, close_other, protocol);
  EXPECT_FALSE(close_other.prevent_close);
  EXPECT_EQ(protocol.pending_id(), std::nullopt);

  WindowEvent close_main{WindowEvent::Type::CloseRequested, {}, false};
  handle_close_requested(app, *app.main, close_main, protocol);
  EXPECT_TRUE(close_main.prevent_close);
  RunEvent exit_req{RunEvent::Type::ExitRequested, 0, false};
  handle_run_event(app, exit_req, protocol);
  EXPECT_TRUE(exit_req.prevent_exit);
  EXPECT_EQ(app.main->evals.size(), 1u);  // both joined the one pending request

  ASSERT_TRUE(protocol.ack(1, false));
  protocol.ready(app, 1);
  WindowEvent again{WindowEvent::Type::CloseRequested, {}, false};
  // Once quitting is set, the same two events must pass, or the program could never finish
  // closing.
  handle_close_requested(app, *app.main, again, protocol);
  EXPECT_FALSE(again.prevent_close);
  RunEvent exit_again{RunEvent::Type::ExitRequested, std::nullopt, false};
  handle_run_event(app, exit_again, protocol);
  EXPECT_FALSE(exit_again.prevent_exit);
}

TEST_F(CloseProtocolTest, TheMinimalPageStandInAnswersOnlyItsOwnCloseHook) {
  struct Case {
    const char* window;
    std::string script;
    bool exits;
  };
  // Only an exact script sent to the main window counts. A trailing space, a plus sign, a missing
  // number or one too large for a 32-bit id is ignored.
  const Case cases[] = {
      {"main", "window.__teskPrepareClose?.(1)", true},
      {"other", "window.__teskPrepareClose?.(1)", false},
      {"main", "window.__teskPrepareClose?.(2)", false},  // not the pending request
      {"main", "window.__teskPrepareClose?.(1) ", false},
      {"main", "window.__teskPrepareClose?.(+1)", false},
      {"main", "window.__teskPrepareClose?.(99999999999)", false},
      {"main", "window.__teskPrepareClose?.()", false},
      {"main", "window.__teskDispatchMenuAction && window.__teskDispatchMenuAction(\"open\");", false},
  };
  for (const auto& c : cases) {
    // A new protocol for each row keeps the pending id at 1 and stops an accepted row from leaving
    // the next one already quitting.
    CloseProtocol fresh{CloseProtocol::Options{[this] { return now; },
                                               [](CloseProtocol&, webapp::AppHandle&, uint32_t) {},
                                               kCloseWatchdogInterval, kCloseAnswerLimit}};
    FakeApp fake;
    fresh.start_close_request(fake);
    RecordingWindow window(c.window);
    minimal_page_stand_in(fake, window, c.script, fresh);
    EXPECT_EQ(fake.exits, c.exits ? std::vector<int>{0} : std::vector<int>{}) << c.window << " " << c.script;
    EXPECT_EQ(fresh.quitting(), c.exits) << c.script;
  }
}

TEST_F(CloseProtocolTest, ExitRequestWithoutMainWindowGoesAhead) {
  app.main.reset();
  RunEvent ev{RunEvent::Type::ExitRequested, std::nullopt, false};
  handle_run_event(app, ev, protocol);
  // The exit is already under way, so the handler lets it continue and does not ask for another.
  EXPECT_FALSE(ev.prevent_exit);
  EXPECT_TRUE(app.exits.empty());
}

TEST_F(CloseProtocolTest, TheExitEventStopsEveryChildTheProgramStarted) {
  // run_process returns only when the child ends, so it needs its own thread. The exec replaces
  // the shell with sleep, so a signal to the child reaches the sleeping process itself.
  auto child = std::async(std::launch::async, [] {
    platform::ProcessSpec spec;
    spec.argv = {"/bin/sh", "-c", "exec sleep 60"};
    return platform::run_process(spec);
  });
  // The deadline turns a child that never starts into a failed assertion instead of an endless
  // loop.
  auto end = std::chrono::steady_clock::now() + 10s;
  while (platform::live_child_count() == 0 && std::chrono::steady_clock::now() < end) std::this_thread::yield();
  ASSERT_EQ(platform::live_child_count(), 1u);
  RunEvent exit{RunEvent::Type::Exit, 0, false};
  handle_run_event(app, exit, protocol);
  // Returns quickly only because the exit event ended the child; otherwise it would wait for the
  // full sleep.
  auto r = child.get();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->end, platform::ProcessResult::End::Signalled);
  EXPECT_EQ(platform::live_child_count(), 0u);
}

TEST(CloseWatchdogThreadTest, TheRealThreadExitsOnceTheClockHasPassed) {
  // Kept for good: the detached watchdog may still be returning when the test ends.
  static std::atomic<int64_t> offset_s{0};
  static FakeApp* app = new FakeApp;
  // An empty starter selects the protocol's own thread, which wakes every millisecond. The clock
  // is atomic because that thread reads it while the test changes it.
  static CloseProtocol* protocol = new CloseProtocol(CloseProtocol::Options{
      [] { return CloseProtocol::TimePoint() + std::chrono::seconds(offset_s.load()); }, {}, 1ms, kCloseAnswerLimit});
  protocol->start_close_request(*app);
  // The clock stands still at zero here, so repeated wakes alone must not cause an exit.
  EXPECT_FALSE(app->wait_for_exit(20ms));
  // Eight whole seconds pass at once, the first value above the limit of seven.
  offset_s = 8;
  ASSERT_TRUE(app->wait_for_exit(10s));
  EXPECT_EQ(app->exits, std::vector<int>{0});
  EXPECT_TRUE(protocol->quitting());
}

}  // namespace
}  // namespace tesk::app
