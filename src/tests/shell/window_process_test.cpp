// The `tesk` executable driven through --headless-stdio: menu clicks reach the page hook, and
// closes and exit requests go through the close protocol (ids, answers, the watchdog's exit).
#include <chrono>
#include <filesystem>

#include <gtest/gtest.h>

#include <tesk/json.hpp>

#include "shell/app_data.hpp"
#include "shell/close_protocol.hpp"
#include "tests/support/headless_driver.hpp"
#include "tests/support/process_util.hpp"

namespace tesk::app {
namespace {

namespace fs = std::filesystem;

using testing::json_lines;

// A missing key and a value that is not text both give "", so callers can compare fields on any
// kind of output line without checking first.
std::string text_of(const json::Value& line, std::string_view key) {
  const json::Value* v = line.get(key);
  return v && v->is_string() ? v->as_string() : "";
}

// The scripts evaluated in "main", in order.
std::vector<std::string> evals(const std::vector<json::Value>& lines) {
  std::vector<std::string> out;
  for (const auto& l : lines) {
    if (text_of(l, "type") == "eval" && text_of(l, "window") == "main") out.push_back(text_of(l, "script"));
  }
  return out;
}

// Finds the first reply to the invoke with this id, which is the id of the call and not the
// requestId of a close. The pointer points into lines, so that vector must outlive it. It is null
// when no reply came, hence the ASSERT_NE before most uses.
const json::Value* reply(const std::vector<json::Value>& lines, uint64_t id) {
  for (const auto& l : lines) {
    const json::Value* i = l.get("id");
    if (text_of(l, "type") == "reply" && i && i->is_uint() && i->as_uint() == id) return &l;
  }
  return nullptr;
}

class WindowProcess : public testing::HeadlessRun {
 protected:
  WindowProcess() : HeadlessRun("tesk-window-") {}
  // Hides the base class's run and passes it an empty first argument, so that a test gives only
  // its input lines.
  testing::ProcessResult run(const std::string& input) { return HeadlessRun::run({}, input); }
};

// These tests answer for the page themselves, so the page's own answers are turned off.
constexpr const char* kSilentPage = R"({"op":"page","answers":false})" "\n";

// The whole input is written beforehand, so the test has to know the request id: the first close
// of a run gets 1. The same ack is sent twice, before and after the close, to show that it counts
// only while a request is pending.
TEST_F(WindowProcess, MenuClickCallsThePageHook) {
  auto r = run(std::string(kSilentPage) +
               R"({"op":"menu","id":"export:docx"})" "\n"
               R"({"op":"menu","id":"nothing"})" "\n"
               R"({"op":"invoke","id":1,"cmd":"tesk_close_ack","args":{"requestId":1,"waitingForChoice":false}})" "\n"
               R"({"op":"close"})" "\n"
               R"({"op":"invoke","id":2,"cmd":"tesk_close_ack","args":{"requestId":1,"waitingForChoice":false}})" "\n"
               R"({"op":"invoke","id":3,"cmd":"tesk_close_ready","args":{"requestId":1}})" "\n");
  ASSERT_FALSE(r.timed_out);
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  auto lines = json_lines(r.out);
  // The id "nothing" leaves no script behind, while "export:docx" reaches the hook as a quoted
  // string.
  EXPECT_EQ(evals(lines), (std::vector<std::string>{
                              "window.__teskDispatchMenuAction && window.__teskDispatchMenuAction(\"export:docx\");",
                              "window.__teskPrepareClose?.(1)"}));
  ASSERT_NE(reply(lines, 1), nullptr);
  EXPECT_EQ(*reply(lines, 1)->get("value"), json::Value(false));  // nothing pending yet
  ASSERT_NE(reply(lines, 2), nullptr);
  EXPECT_EQ(*reply(lines, 2)->get("value"), json::Value(true));
  ASSERT_NE(reply(lines, 3), nullptr);
  // tesk_close_ready answers null, unlike the ack, which answers true or false.
  EXPECT_TRUE(reply(lines, 3)->get("value")->is_null());
  ASSERT_FALSE(lines.empty());
  // The exit line comes last, so the replies were written before the program ended.
  EXPECT_EQ(text_of(lines.back(), "type"), "exit");
}

// The second close joins the pending request: only ids 1 and 2 are ever handed to the page,
// although close is sent three times. The ready for id 1 comes before any ack and does not end the
// program, as the later replies show. After the cancel the next close gets a new id, 2, and an ack
// for the old one answers false.
TEST_F(WindowProcess, CloseIsHeldBackAndCancelKeepsWorking) {
  auto r = run(std::string(kSilentPage) +
               R"({"op":"close"})" "\n"
               R"({"op":"close"})" "\n"
               R"({"op":"invoke","id":1,"cmd":"tesk_close_ready","args":{"requestId":1}})" "\n"
               R"({"op":"invoke","id":2,"cmd":"tesk_close_cancel","args":{"requestId":1}})" "\n"
               R"({"op":"state"})" "\n"
               R"({"op":"close"})" "\n"
               R"({"op":"invoke","id":3,"cmd":"tesk_close_ack","args":{"requestId":1,"waitingForChoice":false}})" "\n"
               R"({"op":"invoke","id":4,"cmd":"tesk_close_ack","args":{"requestId":2,"waitingForChoice":false}})" "\n"
               R"({"op":"invoke","id":5,"cmd":"tesk_close_ack","args":{"requestId":2}})" "\n"
               R"({"op":"invoke","id":6,"cmd":"tesk_close_ready","args":{"requestId":2}})" "\n");
  ASSERT_FALSE(r.timed_out);
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  auto lines = json_lines(r.out);
  EXPECT_EQ(evals(lines), (std::vector<std::string>{"window.__teskPrepareClose?.(1)", "window.__teskPrepareClose?.(2)"}));
  // Starts as false, so the test also fails if no state line is printed.
  bool open_after_cancel = false;
  for (const auto& l : lines) {
    if (text_of(l, "type") == "state") open_after_cancel = l.get("value")->get("open")->as_bool();
  }
  EXPECT_TRUE(open_after_cancel);
  ASSERT_NE(reply(lines, 3), nullptr);
  EXPECT_EQ(*reply(lines, 3)->get("value"), json::Value(false));  // the cancelled request's id
  EXPECT_EQ(*reply(lines, 4)->get("value"), json::Value(true));
  // The ack without waitingForChoice is answered with an error, but the request stays open and the
  // ready that follows still ends the program.
  ASSERT_NE(reply(lines, 5), nullptr);
  EXPECT_EQ(text_of(*reply(lines, 5), "error"),
            "invalid args `waitingForChoice` for command `tesk_close_ack`: command tesk_close_ack missing required key "
            "waitingForChoice");
  EXPECT_EQ(text_of(lines.back(), "type"), "exit");
}

TEST_F(WindowProcess, UnansweredCloseEndsAfterMoreThanSevenWholeSeconds) {
  // Started before the program is, so its start-up time is included. That can only lengthen the
  // measured time, so the lower bound below can't fail because of it.
  auto start = std::chrono::steady_clock::now();
  // The exit request is held back like a close; the end of input then closes the window,
  // which joins the pending request. Nobody answers, so the watchdog ends the program.
  auto r = run(std::string(kSilentPage) + R"({"op":"exit"})" "\n");
  auto elapsed = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r.timed_out);
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  // More than seven whole seconds is first true at eight: 7.9 seconds still count as seven.
  EXPECT_GE(elapsed, std::chrono::seconds(8));
  // The exit request and the end of input share id 1, so the page is asked once.
  EXPECT_EQ(evals(json_lines(r.out)), std::vector<std::string>{"window.__teskPrepareClose?.(1)"});
}

// kSilentPage is left out here, so the page gives its own answers. The empty input shows that the
// end of input alone asks for a close, and the maximize call that an ordinary command before it
// changes nothing about that.
TEST_F(WindowProcess, TheMinimalPageAgreesToCloseAtOnce) {
  // Whatever ends the run, the page holds nothing unsaved and answers the hook itself: the
  // program ends before the watchdog could have fired.
  const char* inputs[] = {R"({"op":"exit"})" "\n", R"({"op":"close"})" "\n", "",
                          R"({"op":"invoke","id":1,"cmd":"tesk_toggle_maximize"})" "\n"};
  for (const char* input : inputs) {
    auto start = std::chrono::steady_clock::now();
    auto r = run(input);
    auto elapsed = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(r.timed_out) << input;
    EXPECT_EQ(r.exit_code, 0) << input << r.out << r.err;
    // The time includes starting the program, so the whole run has to fit within the limit, not
    // just the page's answer.
    EXPECT_LT(elapsed, kCloseAnswerLimit) << input;
    auto lines = json_lines(r.out);
    // Each input runs in a new process, so the id starts at 1 again. With {"op":"exit"} or
    // {"op":"close"} the end of input adds no second request.
    EXPECT_EQ(evals(lines), std::vector<std::string>{"window.__teskPrepareClose?.(1)"}) << input;
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(text_of(lines.back(), "type"), "exit") << input;
  }
}

}  // namespace
}  // namespace tesk::app
