// OpenAI API requests under the ChatGPT session: error texts, the event-stream reader, the
// model list, the question body, and one renewal and retry after a refused token, against
// fake HTTPS servers.
#include <atomic>

#include <gtest/gtest.h>

#include "ai/chatgpt_api.hpp"
#include "ai/chatgpt_session.hpp"
#include "tests/support/ai_sandbox.hpp"
#include "tests/support/loopback_server.hpp"

namespace tesk::ai {
namespace {

using testing::AiSandbox;
namespace fs = std::filesystem;

// A known code decides the message whatever the status is; an unknown or empty code falls back to
// the status. So the scope code with 500 gives the sign-in advice, while unknown_code with 500
// gives "couldn't answer (500)". Status 0 stands for no status and leaves the number out.
TEST(ChatgptErrors, CodesThenStatuses) {
  struct Case {
    const char* code;
    const char* param;
    uint16_t status;
    std::string message;
  };
  // Shared by two rows, because the usage-limit code and a bare 429 must read the same.
  const std::string usage = "You've reached a ChatGPT usage limit. See https://chatgpt.invalid/settings/usage.";
  const Case cases[] = {
      {"chatpass_v2_scope_not_authorized", "", 500,
       "ChatGPT didn't allow Tesk to use your plan. Sign out of ChatGPT in Ask AI and continue with ChatGPT again."},
      {"subscription_sharing_usage_limit_exceeded", "", 0, usage},
      {"subscription_sharing_unsupported_capability", "model", 400,
       "This ChatGPT model isn't available with your plan. Choose another model."},
      {"subscription_sharing_unsupported_capability", "tools", 400,
       "ChatGPT doesn't support this request (tools). Please try another model."},
      {"subscription_sharing_user_not_eligible", "", 403,
       "Your ChatGPT plan can't be used in other apps. Choose another AI in Ask AI."},
      {"unknown_code", "", 500, "ChatGPT couldn't answer (500). Please try again."},
      {"", "", 401, "ChatGPT couldn't confirm your plan. Sign out of ChatGPT in Ask AI and continue with ChatGPT again."},
      {"", "", 403, "ChatGPT refused this request for your account or region."},
      {"", "", 429, usage},
      {"", "", 503, "ChatGPT is temporarily unavailable. Please try again in a moment."},
      {"", "", 0, "ChatGPT couldn't answer. Please try again."},
  };
  AiSandbox box;
  for (const auto& c : cases) EXPECT_EQ(chatgpt_error_message(c.code, c.param, c.status), c.message) << c.code << c.status;

  struct Parse {
    const char* body;
    const char* code;
    const char* param;
  };
  // A string code inside error wins over the top-level one. A code of another type is skipped, so
  // 5 inside error gives way to "top", and 7 at the top level leaves the code empty. Text that is
  // not JSON gives two empty strings.
  const Parse parses[] = {
      {R"({"error":{"code":"c1","param":"p1"},"code":"top"})", "c1", "p1"},
      {R"({"error":{"code":5},"code":"top"})", "top", ""},
      {R"({"error":"text","code":7})", "", ""},
      {R"({"code":"only"})", "only", ""},
      {"not json", "", ""},
  };
  for (const auto& p : parses) {
    auto e = parse_chatgpt_error(p.body);
    EXPECT_EQ(e.code, p.code) << p.body;
    EXPECT_EQ(e.param, p.param) << p.body;
  }
}

// Checks the reader on whole streams: what counts as text, which events end the answer, and which
// error each failure gives.
TEST(ChatgptEvents, Streams) {
  struct Case {
    const char* name;
    std::string stream;
    bool ok;
    std::string text;
  };
  // The text goes into the JSON as it is, so it must already be escaped: the "lo \\n" below
  // reaches the parser as a backslash and n and decodes to a newline. The line ends in a single
  // newline, so the reader may not depend on blank lines between events.
  auto delta = [](const char* d) { return std::string(R"(data: {"type":"response.output_text.delta","delta":")") + d + "\"}\n"; };
  const std::string completed = "data: {\"type\":\"response.completed\"}\n";
  // Deltas are joined untrimmed, and what follows the completed event is ignored: " Hel" and "lo
  // \n" give " Hello \n" without "after". When the deltas are blank, the texts in the completed
  // output are appended to them, so two spaces with "A" and "B" give "  AB"; the number 5 and the
  // content that is no list are skipped.
  const Case cases[] = {
      {"deltas then completed", "event: x\n" + delta(" Hel") + ": comment\n\n" + delta("lo \\n") + completed +
                                    delta("after"), true, " Hello \n"},
      {"blank deltas, output fallback", delta("  ") +
           R"(data: {"type":"response.completed","response":{"output":[{"content":[{"text":"A"},{"text":5},{"text":"B"}]},{"content":"x"}]}})" "\n",
       true, "  AB"},
      {"nothing anywhere", delta(" ") + completed, false, std::string(kEmptyAnswer)},
      {"incomplete", delta("x") + "data: {\"type\":\"response.incomplete\"}\n", false, std::string(kAnswerCutShort)},
      {"failed with a code",
       R"(data: {"type":"response.failed","response":{"error":{"code":"subscription_sharing_usage_limit_exceeded"}}})" "\n",
       false, "You've reached a ChatGPT usage limit. See https://chatgpt.invalid/settings/usage."},
      {"failed without a code", "data: {\"type\":\"response.failed\"}\n", false,
       "ChatGPT couldn't answer. Please try again."},
      {"error event", R"(data: {"type":"error","error":{"code":"subscription_sharing_unsupported_capability","param":"p"}})" "\n",
       false, "ChatGPT doesn't support this request (p). Please try another model."},
      {"no end", delta("a") + delta("b"), false, std::string(kEndedEarly)},
      {"done and junk lines", "data: [DONE]\r\ndata: not json\ndata: 5\n" + delta("z") + completed, true, "z"},
  };
  AiSandbox box;
  for (const auto& c : cases) {
    auto r = read_answer_events(c.stream);
    EXPECT_EQ(r.has_value(), c.ok) << c.name;
    // The text column holds the answer for a good stream and the error message for a failed one.
    EXPECT_EQ(r ? *r : r.error(), c.text) << c.name;
  }
}

// Fake token and API servers on one HTTPS port.
class ApiWorld {
 public:
  // The handlers are registered before the server starts, and the origins are set after it, when
  // its address is known. Both origins point at the same server, so one object sees the model,
  // question and renewal requests.
  explicit ApiWorld(AiSandbox& box) : ca_(testing::TestCa::make(box.root / "ca")), server_(ca_) {
    ca_.trust_in_curl();
    server_.http().Post("/api/accounts/oauth/token", [this](const httplib::Request&, httplib::Response& res) {
      ++refreshes;
      res.set_content(R"({"access_token":"fresh"})", "application/json");
    });
    server_.http().Get("/v1/models", [this](const httplib::Request& req, httplib::Response& res) {
      ++model_calls;
      auth_seen = req.get_header_value("Authorization");
      res.status = models_status;
      res.set_content(models_body, "application/json");
    });
    server_.http().Post("/v1/responses", [this](const httplib::Request& req, httplib::Response& res) {
      ++ask_calls;
      ask_body = req.body;
      accept_seen = req.get_header_value("Accept");
      // The counter has already been raised, so 1 means the first question. Setting ask_calls back
      // to 0 while the flag is still set would refuse the next one again.
      bool refused = first_ask_refused && ask_calls == 1;
      res.status = refused ? 401 : 200;
      res.set_content(refused ? R"({"error":{"code":"x"}})" : answer_stream, "text/event-stream");
    });
    server_.start();
    ai_settings().chatgpt_auth_origin = server_.origin("https");
    ai_settings().openai_api_origin = server_.origin("https");
    json::Object s;
    s.set("accessToken", json::Value("stored"));
    s.set("refreshToken", json::Value("r"));
    s.set("clientId", json::Value("c"));
    // With an hour left the stored token is used as it is, so refreshes counts just the renewals
    // that a refused token causes.
    s.set("expiresAt", json::Value(app::now_unix_ms() + 3'600'000));
    replace_chatgpt_session(s);
  }
  // The counters are atomic because the handlers run on the server's side while the test reads
  // them.
  std::atomic<int> refreshes{0}, model_calls{0}, ask_calls{0};
  int models_status = 200;
  std::string models_body = R"({"models":[{"slug":"gpt-x","display_name":"GPT X"}]})";
  bool first_ask_refused = false;
  std::string answer_stream = "data: {\"type\":\"response.output_text.delta\",\"delta\":\"hi\"}\n"
                              "data: {\"type\":\"response.completed\"}\n";
  std::string ask_body, auth_seen, accept_seen;

 private:
  // Must stay declared before server_, which is constructed from it; members are built in the
  // order of their declaration.
  testing::TestCa ca_;
  testing::LoopbackServer server_;
};

TEST(ChatgptModels, Lists) {
  struct Case {
    const char* name;
    std::string body;
    std::string reply;
  };
  std::string many = R"({"data":[)";
  // Entries 0 to 999 are hidden and entry 1000 is visible. The limit of a thousand counts entries
  // before hidden ones are dropped, so "late" is not reached and the list comes out empty.
  for (int i = 0; i < 1001; ++i) many += (i ? "," : "") + std::string(i < 1000 ? R"({"visibility":"hidden","id":"h"})" : R"({"id":"late"})");
  many += "]}";
  // The slug wins over the id, and a missing or null display name falls back to the id. A slug of
  // the wrong type drops the whole entry, so {"slug":7,"id":"i2"} does not appear as i2.
  const Case cases[] = {
      {"slug and display name", R"({"models":[{"slug":"s","display_name":"S","id":"i"},{"id":"only"},{"slug":7,"id":"i2"},{"id":"n","display_name":null}]})",
       R"({"ok":true,"models":[{"id":"s","name":"S"},{"id":"only","name":"only"},{"id":"n","name":"n"}]})"},
      {"data when models is no list", R"({"models":{},"data":[{"id":"d"},{"id":"v","visibility":"list"}]})",
       R"({"ok":true,"models":[{"id":"d","name":"d"},{"id":"v","name":"v"}]})"},
      {"hidden and not objects", R"({"data":[{"id":"h","visibility":"hidden"},3,"x"]})",
       R"({"ok":false,"error":"ChatGPT listed no models for this account.","code":""})"},
      {"only the first thousand", many, R"({"ok":false,"error":"ChatGPT listed no models for this account.","code":""})"},
      {"not JSON", "<html>", R"({"ok":false,"error":"ChatGPT returned an invalid model list.","code":""})"},
  };
  for (const auto& c : cases) {
    // Each case gets a fresh sandbox and server, so neither session nor files carry over.
    AiSandbox box;
    ApiWorld world(box);
    world.models_body = c.body;
    EXPECT_EQ(chatgpt_models_reply(), c.reply) << c.name;
    EXPECT_EQ(world.auth_seen, "Bearer stored");
    // The request puts its headers in a file under this folder, and the file must be gone once the
    // call returns.
    EXPECT_TRUE(fs::is_empty(box.data_dir() / "tmp" / "net")) << "header files left behind";
  }
  // This new sandbox has no session, so the reply carries the code signed_out instead of an empty
  // one.
  AiSandbox box;
  EXPECT_EQ(chatgpt_models_reply(), R"({"ok":false,"error":"Continue with ChatGPT to use your plan in Tesk.","code":"signed_out"})");
}

TEST(ChatgptAsk, OneRenewalAndOneRetryAfterARefusedToken) {
  AiSandbox box;
  ApiWorld world(box);
  world.first_ask_refused = true;
  // The model is given with spaces around it, and the request body below must name it trimmed.
  auto r = ask_chatgpt("  gpt-x ", "be brief", "question", std::nullopt);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, "hi");
  // The first question gets 401, one renewal follows, and the second question succeeds.
  EXPECT_EQ(world.ask_calls.load(), 2);
  EXPECT_EQ(world.refreshes.load(), 1);
  EXPECT_EQ(world.accept_seen, "text/event-stream");
  EXPECT_EQ(world.ask_body,
            R"({"model":"gpt-x","instructions":"be brief","input":[{"role":"user","content":"question"}],"store":false,"stream":true})");

  // Refused twice: the second answer is the one used; no third attempt.
  world.ask_calls = 0;
  world.refreshes = 0;
  world.answer_stream = "";
  world.first_ask_refused = false;
  // The model list is now refused each time, though its body is still a valid list: the status
  // alone must make it an error.
  world.models_status = 401;
  auto listed = list_chatgpt_models();
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error(), chatgpt_error_message("", "", 401));
  // One call with the old token and one after the renewal; the second 401 is then reported with
  // its status text.
  EXPECT_EQ(world.model_calls.load(), 2);
  EXPECT_EQ(world.refreshes.load(), 1);
}

TEST(ChatgptAsk, BlankModelTakesTheFirstListedAndImagesBecomeParts) {
  AiSandbox box;
  ApiWorld world(box);
  // The model is blank, so the list is fetched and its first entry, gpt-x, is used. With an image,
  // the content becomes a list of parts, and the base64 text goes unchanged into a PNG data URL.
  ASSERT_TRUE(ask_chatgpt(" ", "", "look", std::string("iVBOR")));
  EXPECT_EQ(world.ask_body,
            R"({"model":"gpt-x","instructions":"","input":[{"role":"user","content":[{"type":"input_text","text":"look"},)"
            R"({"type":"input_image","image_url":"data:image/png;base64,iVBOR"}]}],"store":false,"stream":true})");
  // An empty image string counts as no image, so the content stays a plain string.
  ASSERT_TRUE(ask_chatgpt("m", "", "plain", std::string()));
  EXPECT_NE(world.ask_body.find(R"("content":"plain")"), std::string::npos);
  world.models_body = R"({"models":[]})";
  world.ask_calls = 0;
  auto failed = ask_chatgpt("", "", "q", std::nullopt);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), std::string(kNoModels));
  // Without a model to choose, the call fails before a question is sent.
  EXPECT_EQ(world.ask_calls.load(), 0);
}

TEST(ChatgptAsk, TheTokenNeverReachesTheCommandLine) {
  AiSandbox box;
  box.install_on_path("curl");
  // The fake curl prints the body and then the status on a line of its own, the form the caller
  // splits apart.
  box.scenario("curl", R"({"rules":[{"read":"all","stdout":"{\"models\":[{\"id\":\"m\"}]}\n200"}]})");
  json::Object s;
  s.set("accessToken", json::Value("secret-token"));
  // An hour of validity keeps a renewal out, so the first recorded curl run is the list request
  // itself.
  s.set("expiresAt", json::Value(app::now_unix_ms() + 3'600'000));
  replace_chatgpt_session(s);
  ASSERT_TRUE(list_chatgpt_models());
  auto argv = AiSandbox::argv_of(box.runs("curl").at(0));
  for (const auto& a : argv) EXPECT_EQ(a.find("secret-token"), std::string::npos) << a;
  // Arguments 1 to 6, after the program name. The -q has to come first, because curl skips its
  // default config file only when that option leads, and =https rules out all other protocols.
  EXPECT_EQ(std::vector<std::string>(argv.begin() + 1, argv.begin() + 7),
            (std::vector<std::string>{"-q", "-sS", "--proto", "=https", "--max-time", "15"}));
  EXPECT_EQ(argv[7], "-K");
  // Argument 8 is the config file named by -K, which must not outlive the call.
  EXPECT_FALSE(fs::exists(argv[8]));
  // A line break in the token could start another header or config line, so building the command
  // is refused.
  auto bad = build_chatgpt_get_command("a\nb");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "Invalid request header.");
}

}  // namespace
}  // namespace tesk::ai
