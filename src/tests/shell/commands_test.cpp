// The command table, dispatch, argument errors and the window commands on a fake window.
#include <algorithm>
#include <condition_variable>
#include <future>
#include <set>

#include <gtest/gtest.h>

#include "shell/command_wrappers.hpp"
#include "shell/commands.hpp"

namespace tesk::app {
namespace {

struct FakeWindow final : webapp::Window {
  std::string name = "main";
  bool fullscreen = false, maximized = false;
  int drags = 0;
  const std::string& label() const override { return name; }
  bool eval(std::string) override { return true; }
  std::optional<bool> is_fullscreen() override { return fullscreen; }
  bool set_fullscreen(bool on) override { fullscreen = on; return true; }
  std::optional<bool> is_maximized() override { return maximized; }
  bool maximize() override { maximized = true; return true; }
  bool unmaximize() override { maximized = false; return true; }
  bool start_dragging() override { ++drags; return true; }
  bool close() override { return true; }
  bool destroy() override { return true; }
};

// Runs one request through the invoke handler (as the framework does) and waits for its reply.
struct Outcome {
  // When false, the handler did not accept the name and reply is just a default value that says
  // nothing.
  bool taken;
  webapp::Reply reply;
};

// A null window stands for a request whose window no longer exists; commands that need none can
// leave it out.
Outcome call(std::string name, webapp::Payload payload, webapp::WindowRef window = nullptr) {
  std::promise<webapp::Reply> answered;
  auto fut = answered.get_future();
  webapp::CommandRequest req;
  req.name = std::move(name);
  req.payload = std::move(payload);
  req.window = std::move(window);
  // The promise is a local captured by reference, so a taken request has to be answered before
  // call() returns. A promise accepts one value, so a second reply would throw std::future_error
  // instead of passing unnoticed.
  req.responder = webapp::Responder([&answered](webapp::Reply r) { answered.set_value(std::move(r)); });
  bool taken = invoke_handler(req);
  // The handler does not answer a name it refuses; that is left to its caller, as dispatch_command
  // shows below. Waiting here would only run into the timeout.
  if (!taken) return {false, {}};
  // This has to be EXPECT, not ASSERT: the ASSERT macros return without a value, which does not
  // compile in a function that returns an Outcome.
  EXPECT_EQ(fut.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  return {true, fut.get()};
}

json::Value args(std::string_view text) {
  auto v = json::parse(text, json::kCommandMaxDepth);
  EXPECT_TRUE(v.has_value()) << text;
  return *v;
}

// The counts are fixed on purpose: adding or removing a command, or changing its kind, means
// changing the numbers here too.
TEST(CommandTable, SixtyNineDistinctNamesOfTheRightShape) {
  auto table = command_table();
  ASSERT_EQ(table.size(), 69u);
  std::set<std::string_view> names;
  size_t sync = 0;
  for (const auto& e : table) {
    names.insert(e.name);
    EXPECT_EQ(e.name.substr(0, 5), "tesk_");
    EXPECT_GE(e.name.size(), 13u);
    EXPECT_LE(e.name.size(), 28u);
    // Lengths run from 13 to 28 with a gap at 27. A new name of 27 characters fails here, and the
    // next test uses two strings of that length as certain misses.
    EXPECT_NE(e.name.size(), 27u);
    EXPECT_TRUE(std::all_of(e.name.begin(), e.name.end(), [](char c) { return (c >= 'a' && c <= 'z') || c == '_'; }));
    // Compares addresses, not names, so the lookup must return the very entry that the table
    // lists. Two entries sharing a name would fail too, since one lookup cannot return both.
    EXPECT_EQ(find_command(e.name), &e);
    if (e.kind == CommandKind::Sync) ++sync;
  }
  // A set drops duplicates, so it reaches 69 only if no name occurs twice.
  EXPECT_EQ(names.size(), 69u);
  EXPECT_EQ(sync, 20u);
}

TEST(CommandTable, NamesOutsideTheTableAreNotFound) {
  // Near misses: a cut-off name, the empty name, wrong case, two strings of the unused length 27,
  // the 28-character name with one letter added, a trailing space, and a real 16-character name
  // followed by a NUL. The last is built with an explicit length of 17, because the constructor
  // would otherwise stop at the NUL and produce the valid name.
  for (std::string name : {std::string("tesk_app"), std::string(), std::string("TESK_APP_INFO"),
                           std::string("Tesk_app_info"), std::string(27, 'a'), std::string("tesk_") + std::string(22, 'x'),
                           std::string("tesk_cloud_create_google_doc") + "s", std::string("tesk_app_info "),
                           std::string("tesk_run_pdf_job\0", 17)}) {
    EXPECT_EQ(find_command(name), nullptr) << name;
    // Lookup and handler must agree: a name that is not found is also not taken, so no command
    // runs for it.
    EXPECT_FALSE(call(name, json::Value(json::Object{})).taken) << name;
  }
}

TEST(CommandTable, FrameworkRejectsUnknownNames) {
  std::promise<webapp::Reply> answered;
  webapp::CommandRequest req;
  req.name = "tesk_app";
  req.responder = webapp::Responder([&answered](webapp::Reply r) { answered.set_value(std::move(r)); });
  // invoke_handler returns false for this name, and dispatch_command turns that into the
  // rejection. This is the reply that call() cannot show.
  webapp::dispatch_command(invoke_handler, std::move(req));
  auto r = answered.get_future().get();
  EXPECT_EQ(r.kind, webapp::Reply::Kind::Reject);
  EXPECT_EQ(r.value, json::Value("Command tesk_app not found"));
}

// The commands whose modules are not built yet. This list may only shrink.
TEST(CommandTable, UnboundCommandsRefuseWithOneSentence) {
  // With the set empty, an entry without a function fails the check below even when its refusal
  // text is right.
  const std::set<std::string_view> unbound_allowed{};
  for (const auto& e : command_table()) {
    // Bound entries are skipped, so this loop never runs a real command.
    if (e.fn) continue;
    EXPECT_TRUE(unbound_allowed.count(e.name)) << e.name << " is unbound but was bound before";
    auto out = call(std::string(e.name), json::Value(json::Object{}));
    ASSERT_TRUE(out.taken);
    EXPECT_EQ(out.reply.kind, webapp::Reply::Kind::Reject);
    EXPECT_EQ(out.reply.value, json::Value(std::string(kNotAvailableText)));
  }
}

TEST(ArgumentErrors, NameKeyCommandAndReason) {
  // One key for each kind of mistake, so that a single Args object can produce all the messages.
  // The value 5000000000 lies above 4294967295, the largest u32, yet is still an integer in JSON.
  webapp::Payload p = args(R"({"s":5,"b":"yes","n":-1,"big":5000000000,"f":1.5,"list":[1],"bytes":[1,256],"fb":[1,1.5],"sb":["7"],"nb":[null],"o":{}})");
  Args a("tesk_demo", p);
  const std::string pre = "invalid args ";
  EXPECT_EQ(a.text("missing").error(),
            "invalid args `missing` for command `tesk_demo`: command tesk_demo missing required key missing");
  EXPECT_EQ(a.text("s").error(), "invalid args `s` for command `tesk_demo`: invalid type: integer `5`, expected a string");
  EXPECT_EQ(a.boolean("b").error(),
            "invalid args `b` for command `tesk_demo`: invalid type: string \"yes\", expected a boolean");
  // An integer outside the range is an "invalid value", while another kind of JSON value is an
  // "invalid type". So -1 and 5000000000 get the first wording, and 1.5 and "yes" the second.
  EXPECT_EQ(a.u32("n").error(), "invalid args `n` for command `tesk_demo`: invalid value: integer `-1`, expected u32");
  EXPECT_EQ(a.u32("big").error(),
            "invalid args `big` for command `tesk_demo`: invalid value: integer `5000000000`, expected u32");
  EXPECT_EQ(a.u32("f").error(), "invalid args `f` for command `tesk_demo`: invalid type: floating point `1.5`, expected u32");
  EXPECT_EQ(a.u32("b").error(), "invalid args `b` for command `tesk_demo`: invalid type: string \"yes\", expected u32");
  // The message names the element that does not fit, not the list: in [1,256] the 1 passes and 256
  // is reported. Only when the argument is no list at all does the text ask for a sequence, as for
  // key o.
  EXPECT_EQ(a.bytes("bytes").error(),
            "invalid args `bytes` for command `tesk_demo`: invalid value: integer `256`, expected u8");
  EXPECT_EQ(a.bytes("fb").error(), "invalid args `fb` for command `tesk_demo`: invalid type: floating point `1.5`, expected u8");
  EXPECT_EQ(a.bytes("sb").error(), "invalid args `sb` for command `tesk_demo`: invalid type: string \"7\", expected u8");
  EXPECT_EQ(a.bytes("nb").error(), "invalid args `nb` for command `tesk_demo`: invalid type: null, expected u8");
  EXPECT_EQ(a.bytes("o").error(), "invalid args `o` for command `tesk_demo`: invalid type: map, expected a sequence");
  EXPECT_EQ(a.opt_text_list("list").error(),
            "invalid args `list` for command `tesk_demo`: invalid type: integer `1`, expected a string");
  // The opt_ readers treat a missing key as an empty optional, not as an error. A value of the
  // wrong type is still refused, as the list case above shows.
  EXPECT_EQ(a.opt_text("absent").value(), std::nullopt);
  EXPECT_EQ(a.opt_boolean("absent").value(), std::nullopt);
  // A raw body has no named arguments.
  webapp::Payload raw = webapp::RawBody{std::make_shared<const std::vector<uint8_t>>()};
  // Asking a raw body for a name gives the same message as an object that lacks the key, so
  // callers need no separate case for it.
  EXPECT_EQ(Args("tesk_demo", raw).text("job").error(),
            "invalid args `job` for command `tesk_demo`: command tesk_demo missing required key job");
}

TEST(AsyncWrapper, ArgumentErrorNeverRunsTheBody) {
  std::atomic<int> bodies{0};
  std::promise<webapp::Reply> answered;
  webapp::CommandRequest req;
  req.name = "tesk_demo";
  req.payload = args(R"({"count":"three"})");
  req.responder = webapp::Responder([&answered](webapp::Reply r) { answered.set_value(std::move(r)); });
  // The work has two stages: the outer function reads the arguments and returns either an error or
  // a BlockingBody, and only the inner function does the job. The counter sits in the inner one,
  // so it stays 0 if the error stops the command between the stages.
  spawn_command(req, [&bodies](const webapp::CommandRequest& r) -> tl::expected<BlockingBody, std::string> {
    auto n = Args(r).u32("count");
    if (!n) return tl::unexpected(n.error());
    return BlockingBody([&bodies] {
      ++bodies;
      return CommandResult::json(json::Value());
    });
  });
  // The future may be taken after the command was started, since the promise keeps a value that
  // was set earlier.
  auto fut = answered.get_future();
  ASSERT_EQ(fut.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  auto r = fut.get();
  EXPECT_EQ(r.kind, webapp::Reply::Kind::Reject);
  EXPECT_EQ(r.value, json::Value("invalid args `count` for command `tesk_demo`: invalid type: string \"three\", expected u32"));
  EXPECT_EQ(bodies.load(), 0);
}

TEST(RunPdfJob, MistypedArgumentsRejectInOrder) {
  struct Case {
    const char* args;
    const char* error;
  };
  // Arguments are read in the order job, bytes, optionsJson, and the first bad one decides the
  // message. The second case has both a byte of 256 and a numeric optionsJson, and only bytes is
  // reported. In the last case the empty list is accepted as bytes, so the missing optionsJson
  // comes up. A byte written as 7.0 is refused although it is whole.
  const Case cases[] = {
      {R"({"bytes":[1],"optionsJson":"{}"})",
       "invalid args `job` for command `tesk_run_pdf_job`: command tesk_run_pdf_job missing required key job"},
      {R"({"job":"inspect","bytes":[256],"optionsJson":5})",
       "invalid args `bytes` for command `tesk_run_pdf_job`: invalid value: integer `256`, expected u8"},
      {R"({"job":"inspect","bytes":[-1]})",
       "invalid args `bytes` for command `tesk_run_pdf_job`: invalid value: integer `-1`, expected u8"},
      {R"({"job":"inspect","bytes":[7.0]})",
       "invalid args `bytes` for command `tesk_run_pdf_job`: invalid type: floating point `7.0`, expected u8"},
      {R"({"job":"inspect","bytes":[1.5]})",
       "invalid args `bytes` for command `tesk_run_pdf_job`: invalid type: floating point `1.5`, expected u8"},
      {R"({"job":"inspect","bytes":["7"]})",
       "invalid args `bytes` for command `tesk_run_pdf_job`: invalid type: string \"7\", expected u8"},
      {R"({"job":"inspect","bytes":[null]})",
       "invalid args `bytes` for command `tesk_run_pdf_job`: invalid type: null, expected u8"},
      {R"({"job":"inspect","optionsJson":"{}"})",
       "invalid args `bytes` for command `tesk_run_pdf_job`: command tesk_run_pdf_job missing required key bytes"},
      {R"({"job":"inspect","bytes":"%PDF"})",
       "invalid args `bytes` for command `tesk_run_pdf_job`: invalid type: string \"%PDF\", expected a sequence"},
      {R"({"job":"inspect","bytes":[]})",
       "invalid args `optionsJson` for command `tesk_run_pdf_job`: command tesk_run_pdf_job missing required key optionsJson"},
  };
  for (const auto& c : cases) {
    auto out = call("tesk_run_pdf_job", args(c.args));
    ASSERT_TRUE(out.taken);
    EXPECT_EQ(out.reply.kind, webapp::Reply::Kind::Reject) << c.args;
    EXPECT_EQ(out.reply.value, json::Value(c.error)) << c.args;
  }
}

// A one-page PDF as the JSON number list the page sends.
std::string one_page_pdf_json() {
  std::string pdf = "%PDF-1.7\n";
  std::vector<size_t> at;
  for (const char* body : {"<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
                           "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] >>"}) {
    // The offset is noted before the object is appended, because the cross-reference table needs
    // the position where it starts. The first is 9, the length of the header line. After the push,
    // at.size() is also the object's number: 1, 2, 3.
    at.push_back(pdf.size());
    pdf += std::to_string(at.size()) + " 0 obj\n" + body + "\nendobj\n";
  }
  const size_t xref = pdf.size();
  // Four entries: the free entry for object 0, then the three objects.
  pdf += "xref\n0 4\n0000000000 65535 f \n";
  for (size_t o : at) {
    std::string n = std::to_string(o);
    // Pads the offset to ten digits, so 9 becomes 0000000009. PDF requires entries of exactly 20
    // bytes, which is why there is a space before the line feed.
    pdf += std::string(10 - n.size(), '0') + n + " 00000 n \n";
  }
  pdf += "trailer\n<< /Size 4 /Root 1 0 R >>\nstartxref\n" + std::to_string(xref) + "\n%%EOF\n";
  std::string list = "[";
  // The list is longer than 1 once a number has followed the opening bracket, so the first number
  // gets no comma. With unsigned char a byte above 127 would not come out negative.
  for (unsigned char c : pdf) list += (list.size() > 1 ? "," : "") + std::to_string(c);
  return list + "]";
}

TEST(RunPdfJob, SourcesReachOrganisePages) {
  const std::string pdf = one_page_pdf_json();
  // The sources text is pasted in just before the closing brace, so it must be empty or begin with
  // a comma.
  auto reply_of = [&](const std::string& sources) {
    auto out = call("tesk_run_pdf_job", args(R"({"job":"organisePages","bytes":)" + pdf +
                                             R"(,"optionsJson":"{\"action\":\"merge\"}")" + sources + "}"));
    EXPECT_EQ(out.reply.kind, webapp::Reply::Kind::Json) << sources;
    // The command answers with a string that itself holds JSON, hence this second parse.
    auto reply = json::parse(out.reply.value.is_string() ? out.reply.value.as_string() : "", json::kCommandMaxDepth);
    return reply ? *reply : json::Value();
  };
  // One page from bytes plus one from each of the two sources makes 3, so a source that got lost
  // would show in the count.
  EXPECT_EQ(*reply_of(R"(,"sources":[{"key":"a","bytes":)" + pdf + "},{\"key\":\"b\",\"bytes\":" + pdf + "}]")
                 .get("pageCount"),
            json::Value(3));
  // Absent or null: no sources, as before.
  EXPECT_EQ(*reply_of("").get("pageCount"), json::Value(1));
  EXPECT_EQ(*reply_of(R"(,"sources":null)").get("pageCount"), json::Value(1));
  // These texts have no leading comma, unlike those above, because the request below already ends
  // in one. The number in the message is the position in the list, counted from 0.
  const std::pair<std::string, std::string> bad[] = {
      {R"("sources":{})", "expected a sequence of objects with a key and bytes"},
      {R"("sources":[5])", "element 0 needs a string key"},
      {R"("sources":[{"key":"a"}])", "element 0 needs bytes as a sequence of integers 0 to 255"},
      {R"("sources":[{"key":"a","bytes":[1,256]}])", "element 0 needs bytes as a sequence of integers 0 to 255"},
  };
  for (const auto& [sources, why] : bad) {
    // The other three arguments are well formed, so sources is the one that gets the request
    // rejected.
    auto out = call("tesk_run_pdf_job", args(R"({"job":"organisePages","bytes":[],"optionsJson":"{}",)" + sources + "}"));
    EXPECT_EQ(out.reply.kind, webapp::Reply::Kind::Reject) << sources;
    EXPECT_EQ(out.reply.value, json::Value("invalid args `sources` for command `tesk_run_pdf_job`: " + why)) << sources;
  }
}

// A job that fails inside the engine is still a normal JSON reply, with ok set to false in its
// text. Reject is what the argument errors above produce, so the page has to look at both.
TEST(RunPdfJob, AnswersTheEngineReplyAsJsonText) {
  auto out = call("tesk_run_pdf_job", args(R"({"job":"noSuchJob","bytes":[37,80,68,70],"optionsJson":"{"})"));
  ASSERT_TRUE(out.taken);
  ASSERT_EQ(out.reply.kind, webapp::Reply::Kind::Json);
  ASSERT_TRUE(out.reply.value.is_string());
  auto reply = json::parse(out.reply.value.as_string(), json::kCommandMaxDepth);
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(*reply->get("ok"), json::Value(false));
  EXPECT_EQ(*reply->get("details")->get("job"), json::Value("noSuchJob"));
}

TEST(WindowCommands, FullscreenMaximiseAndDragging) {
  auto w = std::make_shared<FakeWindow>();
  EXPECT_EQ(call("tesk_get_fullscreen", json::Value(), w).reply.value, json::Value(false));
  auto missing = call("tesk_set_fullscreen", args("{}"), w);
  // The window must stay as it was after a refusal, so the field is checked after both bad calls.
  // The text "true" is not taken for the boolean.
  EXPECT_EQ(missing.reply.kind, webapp::Reply::Kind::Reject);
  EXPECT_EQ(missing.reply.value, json::Value("invalid args `enabled` for command `tesk_set_fullscreen`: command "
                                             "tesk_set_fullscreen missing required key enabled"));
  EXPECT_FALSE(w->fullscreen);
  EXPECT_EQ(call("tesk_set_fullscreen", args(R"({"enabled":"true"})"), w).reply.kind, webapp::Reply::Kind::Reject);
  EXPECT_FALSE(w->fullscreen);
  EXPECT_EQ(call("tesk_set_fullscreen", args(R"({"enabled":true})"), w).reply.value, json::Value());
  EXPECT_TRUE(w->fullscreen);
  EXPECT_EQ(call("tesk_get_fullscreen", json::Value(), w).reply.value, json::Value(true));

  // Set directly on the fake, so the first toggle has to ask the window for its state. The reply
  // is the state after the toggle: false from true, then true from false.
  w->maximized = true;
  EXPECT_EQ(call("tesk_toggle_maximize", json::Value(), w).reply.value, json::Value(false));
  EXPECT_FALSE(w->maximized);
  EXPECT_EQ(call("tesk_toggle_maximize", json::Value(), w).reply.value, json::Value(true));
  EXPECT_TRUE(w->maximized);
  EXPECT_EQ(call("tesk_start_dragging", json::Value(), w).reply.value, json::Value());
  EXPECT_EQ(w->drags, 1);

  // Without a window the command is rejected with a fixed text, where the same call with a window
  // answered with a boolean.
  auto gone = call("tesk_get_fullscreen", json::Value(), nullptr);
  EXPECT_EQ(gone.reply.kind, webapp::Reply::Kind::Reject);
  EXPECT_EQ(gone.reply.value, json::Value(std::string(kWindowGoneText)));
}

}  // namespace
}  // namespace tesk::app
