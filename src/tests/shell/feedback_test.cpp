// Feedback: the record, the local copy, and the endpoints tried in turn on a loopback server.
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "shell/feedback.hpp"
#include "tests/support/loopback_server.hpp"
#include "tests/support/shell_sandbox.hpp"

namespace tesk::app {
namespace {

using testing::call_command;
using testing::json_args;
using testing::slurp;

// Checks that a feedback message becomes one compact JSON line, is appended to feedback.jsonl in
// the data directory, and is posted to the endpoints in order until one accepts it. The fixture
// runs an HTTPS server on the loopback address that records incoming posts in seen and answers
// with the code that status holds for the path. Tests fill status first, then send, then compare
// the recorded posts and the file. lines_of splits the file at line feeds and fails if anything
// follows the last one, so an unfinished line is noticed.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  // For "a\nb\n" the line feeds are at 1 and 3, and start moves from 0 to 2 to 4, which is the
  // text's size.
  for (size_t lf; (lf = text.find('\n', start)) != std::string::npos; start = lf + 1) {
    out.push_back(text.substr(start, lf - start));
  }
  EXPECT_EQ(start, text.size()) << "the file ends with a whole line";
  return out;
}

TEST(FeedbackRecord, KeysInOrderAndTheContext) {
  FeedbackSettings s;
  s.source = "desk";
  // A missing email is written as null, not left out. A context that parses as JSON is embedded as
  // that value, so it loses its outer spaces and even a bare string is kept; text that does not
  // parse becomes null and the message is still recorded.
  struct Case {
    std::optional<std::string> email, context;
    const char* want;
  } cases[] = {
      {std::nullopt, std::nullopt, R"({"kind":"bug","message":"m","email":null,"source":"desk","context":null})"},
      {"a@b", R"( {"page":3,"z":[1]} )",
       R"({"kind":"bug","message":"m","email":"a@b","source":"desk","context":{"page":3,"z":[1]}})"},
      {std::nullopt, "not json", R"({"kind":"bug","message":"m","email":null,"source":"desk","context":null})"},
      {std::nullopt, R"("just text")", R"({"kind":"bug","message":"m","email":null,"source":"desk","context":"just text"})"},
      {std::nullopt, "", R"({"kind":"bug","message":"m","email":null,"source":"desk","context":null})"},
  };
  for (const auto& c : cases) {
    // Comparing the whole text also fixes the order of the keys, which a comparison key by key
    // would not.
    EXPECT_EQ(json::write_compact(feedback_record(FeedbackInput{"bug", "m", c.email, c.context}, s)), c.want);
  }
}

class FeedbackServer : public ::testing::Test {
 protected:
  // Members are built in the order they are declared: the certificate authority writes below the
  // sandbox's root and the server needs the authority, so these three must stay in this order.
  testing::ShellSandbox box;
  testing::TestCa ca = testing::TestCa::make(box.root / "ca");
  testing::LoopbackServer server{ca};
  std::mutex m;
  std::map<std::string, int> status;  // by path
  struct Seen {
    std::string path, origin, type, body;
  };
  std::vector<Seen> seen;

  void SetUp() override {
    ca.trust_in_curl();
    // The pattern matches any path, so a post to an unexpected address is recorded too. The
    // handler runs on the server's threads, hence the lock around seen and status.
    server.http().Post(".*", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(m);
      seen.push_back({req.path, req.get_header_value("Origin"), req.get_header_value("Content-Type"), req.body});
      // Looks before indexing, because operator[] would add an entry of 0 for an unknown path. A
      // path without an entry gets 404.
      res.status = status.count(req.path) ? status[req.path] : 404;
      res.set_content(R"({"ok":true})", "application/json");
    });
    server.start();
  }
  FeedbackSettings settings() {
    FeedbackSettings s;
    for (const char* p : {"/one", "/two", "/three"}) s.endpoints.push_back(server.origin("https") + p + "/v1/feedback");
    s.origin = "https://www.tesk.test";
    s.source = "desk";
    return s;
  }
  std::vector<std::string> paths() {
    std::vector<std::string> out;
    for (const auto& s : seen) out.push_back(s.path);
    return out;
  }
  std::string local_copy() { return slurp(box.data_dir() / "feedback.jsonl"); }
};

TEST_F(FeedbackServer, EndpointsInTurnAndTheLocalCopyEveryTime) {
  const FeedbackInput in{"idea", "Add \"dark\" mode\nplease", "me@x.y", R"({"v":1})"};
  const std::string line = json::write_compact(feedback_record(in, settings()));

  // The 500 makes the sender go on, and the 200 from the second ends the search. The third would
  // accept as well, but must not see a post.
  status = {{"/one/v1/feedback", 500}, {"/two/v1/feedback", 200}, {"/three/v1/feedback", 200}};
  EXPECT_TRUE(send_feedback(in, settings()));
  EXPECT_EQ(paths(), (std::vector<std::string>{"/one/v1/feedback", "/two/v1/feedback"}));
  EXPECT_EQ(seen.at(1).origin, "https://www.tesk.test");
  EXPECT_EQ(seen.at(1).type, "application/json");
  // The posted body is the same text as the line in the local file, without its line feed.
  EXPECT_EQ(seen.at(1).body, line);

  seen.clear();
  // A 403 moves on to the next endpoint just as a server error does; the result is false only
  // after all three have refused.
  status = {{"/one/v1/feedback", 500}, {"/two/v1/feedback", 403}, {"/three/v1/feedback", 502}};
  EXPECT_FALSE(send_feedback(in, settings()));
  EXPECT_EQ(paths().size(), 3u);

  FeedbackSettings nowhere = settings();
  // Nothing listens on this port, so this covers a failed connection, not a refusing answer.
  nowhere.endpoints = {"https://127.0.0.1:" + std::to_string(testing::unused_port()) + "/v1/feedback"};
  EXPECT_FALSE(send_feedback(in, nowhere));
  // Three sends, one delivered and two not, leave three equal lines: the local copy does not
  // depend on delivery.
  EXPECT_EQ(lines_of(local_copy()), (std::vector<std::string>{line, line, line}));
  auto mode = std::filesystem::status(box.data_dir() / "feedback.jsonl").permissions();
  // The mask keeps only the nine permission bits. The file must be readable and writable by its
  // owner and by nobody else.
  EXPECT_EQ(mode & std::filesystem::perms::all, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

TEST_F(FeedbackServer, ConcurrentAppendsKeepEveryLineWhole) {
  FeedbackSettings offline = settings();
  // Without endpoints a send comes down to the local append, which is what the threads compete
  // for.
  offline.endpoints.clear();
  std::vector<std::thread> threads;
  const std::string big(64 * 1024, 'x');
  for (int t = 0; t < 8; ++t) {
    // t is copied because the loop goes on changing it; big and offline are shared by reference
    // and outlive the threads, which are joined below.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 25; ++i) send_feedback(FeedbackInput{std::to_string(t), big, std::nullopt, std::nullopt}, offline);
    });
  }
  for (auto& t : threads) t.join();
  auto lines = lines_of(local_copy());
  // 8 threads times 25 sends. Mixed writes would break the count, the parse or the comparison with
  // the 64 KiB message.
  ASSERT_EQ(lines.size(), 200u);
  for (const auto& l : lines) {
    auto v = json::parse(l, 16);
    ASSERT_TRUE(v.has_value());
    EXPECT_EQ(*v->get("message"), json::Value(big));
  }
}

TEST_F(FeedbackServer, CommandRefusesBadArgumentsBeforeWriting) {
  status = {{"/one/v1/feedback", 200}};
  // The command takes no settings from its caller, so the test replaces the shared ones through
  // the returned reference.
  feedback_settings() = settings();
  for (const char* bad : {R"({"kind":"bug"})", R"({"kind":"bug","message":5})", R"({"kind":"bug","message":"m","email":3})",
                          R"({"kind":"bug","message":"m","contextJson":{}})"}) {
    EXPECT_EQ(call_command("tesk_send_feedback", json_args(bad)).kind, webapp::Reply::Kind::Reject) << bad;
  }
  // All four refusals must come before the append, so the file has not even been created.
  EXPECT_FALSE(std::filesystem::exists(box.data_dir() / "feedback.jsonl"));
  // A null email is accepted like a missing one, and so is leaving out contextJson.
  auto ok = call_command("tesk_send_feedback", json_args(R"({"kind":"bug","message":"m","email":null})"));
  EXPECT_EQ(ok.value, json::Value(true));
  EXPECT_EQ(lines_of(local_copy()),
            (std::vector<std::string>{R"({"kind":"bug","message":"m","email":null,"source":"desk","context":null})"}));
}

}  // namespace
}  // namespace tesk::app
