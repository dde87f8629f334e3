// The user's feedback: a local copy appended to feedback.jsonl, then posted to the maker's
// endpoints in turn until one takes it.
#include "shell/feedback.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "platform/curl_runner.hpp"
#include "shell/app_data.hpp"
#include "shell/command_wrappers.hpp"

namespace tesk::app {

namespace {

// The service answers a small object that is not read.
constexpr size_t kFeedbackReplyMaxBytes = size_t{64} * 1024;
// Appended as it stands to each configured origin, so an origin must not end in a slash: "x/"
// would give "x//v1/feedback".
constexpr std::string_view kFeedbackPath = "/v1/feedback";
constexpr std::string_view kClientTag = "tesk-desktop";
// Applies only when the open call creates the file; a file that already exists keeps its mode.
constexpr mode_t kFeedbackFileMode = 0600;

// Splits the comma-separated origins and skips empty items: "a,,b" gives "a/v1/feedback" and
// "b/v1/feedback", in that order. Spaces are not trimmed. With an empty list there are no
// endpoints, and send_feedback then keeps only the local copy and returns false.
FeedbackSettings built_in_settings() {
  FeedbackSettings s;
  std::string_view list = TESK_FEEDBACK_ORIGINS;
  while (!list.empty()) {
    size_t comma = list.find(',');
    std::string_view origin = list.substr(0, comma);
    if (!origin.empty()) s.endpoints.push_back(std::string(origin) + std::string(kFeedbackPath));
    // Needed to end the loop: npos + 1 wraps to 0, so remove_prefix would remove nothing and the
    // last origin would be added forever.
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  s.origin = TESK_MAKER_WEB_ORIGIN;
  s.source = kClientTag;
  return s;
}

// One write per record on an O_APPEND descriptor, and one writer at a time in this process:
// a record lands whole after the earlier lines, never across them.
void append_record(const std::string& line) {
  static std::mutex m;
  std::lock_guard lock(m);
  auto path = app_data_dir() / kFeedbackFile;
  // O_NOFOLLOW makes the open fail if the file name itself is a symbolic link, and O_CLOEXEC keeps
  // the descriptor out of programs started meanwhile, such as curl.
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, kFeedbackFileMode);
  // A failed local copy is dropped silently, and send_feedback goes on to post the record.
  if (fd < 0) return;
  size_t done = 0;
  // A short write continues from where it stopped and an interrupted one is retried; any other
  // failure, or a write of zero bytes, ends the loop so that it cannot spin.
  while (done < line.size()) {
    ssize_t n = ::write(fd, line.data() + done, line.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  ::close(fd);
}

}  // namespace

// Built on the first call and then shared by reference. No lock guards it, so changes belong
// before any feedback is being sent.
FeedbackSettings& feedback_settings() {
  static FeedbackSettings s = built_in_settings();
  return s;
}

json::Value feedback_record(const FeedbackInput& in, const FeedbackSettings& s) {
  json::Value context;
  if (in.context_json) {
    // Context that does not parse, or nests too deeply, is left at the default value; the record
    // is still stored and sent without it.
    if (auto parsed = json::parse(*in.context_json, kFeedbackContextMaxDepth)) context = std::move(*parsed);
  }
  json::Object o;
  o.set("kind", json::Value(in.kind));
  o.set("message", json::Value(in.message));
  o.set("email", in.email ? json::Value(*in.email) : json::Value());
  o.set("source", json::Value(s.source));
  o.set("context", std::move(context));
  return json::Value(std::move(o));
}

bool send_feedback(const FeedbackInput& in, const FeedbackSettings& s) {
  std::string body = json::write_compact(feedback_record(in, s));
  append_record(body + "\n");
  for (const auto& endpoint : s.endpoints) {
    platform::CurlRequest req;
    req.program = s.curl;
    // With -f an HTTP error status gives a non-zero exit code, which is what moves the loop on to
    // the next endpoint. The time limit holds for each attempt, so three dead endpoints can take
    // 24 seconds. "@-" reads the body from standard input, which keeps the user's text out of the
    // process arguments.
    req.args = {"-fsS", "--proto", "=https", "--max-time", std::string(kFeedbackMaxTime), "-X", "POST", "-H",
                "Content-Type: application/json", "-H", "Origin: " + s.origin, "--data-binary", "@-"};
    req.url = endpoint;
    req.input.assign(body.begin(), body.end());
    auto sent = platform::run_curl_transfer(req, kFeedbackReplyMaxBytes);
    if (sent && sent->exit_code == 0 && !sent->too_large) return true;
  }
  return false;
}

void cmd_send_feedback(webapp::CommandRequest& req) {
  spawn_command(req, [](const webapp::CommandRequest& r) -> tl::expected<BlockingBody, std::string> {
    Args args(r);
    FeedbackInput in;
    auto kind = args.text("kind");
    if (!kind) return tl::unexpected(std::move(kind.error()));
    auto message = args.text("message");
    if (!message) return tl::unexpected(std::move(message.error()));
    auto email = args.opt_text("email");
    if (!email) return tl::unexpected(std::move(email.error()));
    auto context = args.opt_text("contextJson");
    if (!context) return tl::unexpected(std::move(context.error()));
    in = FeedbackInput{std::move(*kind), std::move(*message), std::move(*email), std::move(*context)};
    // The settings are looked up when the body runs, not when the request arrives. If no endpoint
    // accepts the record, the page gets a normal answer of false, not an error.
    return BlockingBody([in = std::move(in)] { return CommandResult::json(json::Value(send_feedback(in))); });
  });
}

}  // namespace tesk::app
