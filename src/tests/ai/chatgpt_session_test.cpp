// ChatGPT host and session files: creation and repair of the host, tokens sealed at rest,
// expiry and renewal against a fake HTTPS token server, the answers that end a session, and a
// sign-out that a renewal in flight must not undo.
#include <sys/stat.h>

#include <atomic>
#include <future>

#include <gtest/gtest.h>

#include "ai/chatgpt_session.hpp"
#include "tests/support/ai_sandbox.hpp"
#include "tests/support/loopback_server.hpp"

namespace tesk::ai {
namespace {

using testing::AiSandbox;
namespace fs = std::filesystem;

// A full set of session fields in a fixed order, which the renewal test compares key by key. An
// expires_at of 0 makes the token long expired, an empty refresh token makes renewal impossible,
// and "extra" shows that unknown keys survive.
json::Object session_fields(uint64_t expires_at, std::string refresh = "r-1") {
  json::Object o;
  o.set("accessToken", json::Value("a-old"));
  o.set("refreshToken", json::Value(std::move(refresh)));
  o.set("idToken", json::Value("i-1"));
  o.set("clientId", json::Value("client-7"));
  o.set("email", json::Value("me@example.com"));
  o.set("name", json::Value("Me"));
  o.set("scopes", json::Value(json::Array{json::Value("openid")}));
  o.set("expiresAt", json::Value(expires_at));
  o.set("extra", json::Value("kept"));
  return o;
}

// A token server whose answer the test sets; it counts and records the requests.
class TokenServer {
 public:
  // The server must be started before its origin goes into the settings, since the port is known
  // only then. Until a test builds this object, no fake token server exists.
  explicit TokenServer(const AiSandbox& box) : ca_(testing::TestCa::make(box.root / "ca")), server_(ca_) {
    ca_.trust_in_curl();
    server_.http().Post("/api/accounts/oauth/token", [this](const httplib::Request& req, httplib::Response& res) {
      ++calls;
      {
        // The lock covers just the copy of the body. It is released before the hook runs, so a
        // hook that blocks does not also block body_seen.
        std::lock_guard g(lock_);
        last_body = req.body;
      }
      // Runs after the request was counted and recorded but before the answer is sent, which lets
      // a test hold a renewal in flight.
      if (before_answer) before_answer();
      res.status = status;
      res.set_content(body, "application/json");
    });
    server_.start();
    ai_settings().chatgpt_auth_origin = server_.origin("https");
  }
  // Later renewals then find nobody at the origin, the case of an unreachable server.
  void stop() { server_.stop(); }
  std::string body_seen() {
    std::lock_guard g(lock_);
    return last_body;
  }
  std::atomic<int> calls{0};
  int status = 200;
  std::string body;
  std::function<void()> before_answer;

 private:
  testing::TestCa ca_;
  testing::LoopbackServer server_;
  std::mutex lock_;
  std::string last_body;
};

TEST(ChatgptHost, CreatedRepairedAndWelcomeSeen) {
  AiSandbox box;
  EXPECT_EQ(chatgpt_status(), R"({"connected":false,"email":"","name":"","welcomeSeen":false,"encrypted":false})");
  // With no host file present, loading creates one with a new id and writes it, as the file check
  // below shows.
  json::Object host = load_chatgpt_host();
  ASSERT_TRUE(host.find("hostId"));
  std::string id = host.find("hostId")->as_string();
  EXPECT_EQ(id.rfind("urn:uuid:", 0), 0u);
  // The prefix urn:uuid: has 9 characters and the written UUID 36, so 45 in all.
  EXPECT_EQ(id.size(), 9u + 36u);
  EXPECT_EQ(testing::slurp(chatgpt_host_path()), R"({"hostId":")" + id + R"(","clientId":null,"welcomeSeen":false})");
  struct stat st {};
  ASSERT_EQ(::stat(chatgpt_host_path().c_str(), &st), 0);
  // Readable and writable by the owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A hostId that is not a string makes the whole host invalid: a new id is made, and the client
  // id next to the bad value is dropped too.
  testing::spit(chatgpt_host_path(), R"({"hostId":5,"clientId":"lost"})");
  EXPECT_NE(load_chatgpt_host().find("hostId")->as_string(), id);
  EXPECT_TRUE(load_chatgpt_host().find("clientId")->is_null());

  // In a valid host just the flag changes; the unknown key stays, and the keys keep their order.
  testing::spit(chatgpt_host_path(), R"({"other":1,"hostId":"h","welcomeSeen":false})");
  chatgpt_welcome_seen();
  EXPECT_EQ(testing::slurp(chatgpt_host_path()), R"({"other":1,"hostId":"h","welcomeSeen":true})");
  // Marking the welcome as seen must also work without a file, by creating the host first.
  fs::remove(chatgpt_host_path());
  chatgpt_welcome_seen();
  EXPECT_TRUE(load_chatgpt_host().find("welcomeSeen")->as_bool());
}

TEST(ChatgptSession, TokensAreSealedAtRestAndPlainFilesStillRead) {
  AiSandbox box;
  replace_chatgpt_session(session_fields(app::now_unix_ms() + 3'600'000));
  std::string raw = testing::slurp(chatgpt_session_path());
  // The tokens may not be found in the file as plain text, while the email stays readable.
  EXPECT_EQ(raw.find("a-old"), std::string::npos);
  EXPECT_EQ(raw.find("r-1"), std::string::npos);
  EXPECT_NE(raw.find("me@example.com"), std::string::npos);
  EXPECT_EQ(chatgpt_status(), R"({"connected":true,"email":"me@example.com","name":"Me","welcomeSeen":false,"encrypted":true})");
  // Reading opens the sealed value again; with an hour left, the token comes back without a
  // renewal.
  EXPECT_EQ(chatgpt_access_token(false).value(), "a-old");
  struct stat st {};
  // The sealing key is a file of its own, open to the owner alone.
  ASSERT_EQ(::stat((box.data_dir() / "keys" / "session.key").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A file from before sealing, or moved in by the migration.
  testing::spit(chatgpt_session_path(), R"({"accessToken":"","email":7})");
  // A session counts as connected when accessToken is a string, even an empty one. The email of
  // the wrong type reads as empty, and encrypted is false because the token was stored unsealed.
  EXPECT_EQ(chatgpt_status(), R"({"connected":true,"email":"","name":"","welcomeSeen":false,"encrypted":false})");
  // A value that claims to be sealed but does not open, and files that hold no session.
  for (const char* broken : {R"({"accessToken":"tsb1:AAAA"})", R"({"accessToken":5})", "[1]", "{"}) {
    testing::spit(chatgpt_session_path(), broken);
    EXPECT_FALSE(load_chatgpt_session()) << broken;
  }
}

TEST(ChatgptSession, ScopeLists) {
  // Takes a pointer so that a missing key can be passed as null, which gives an empty list.
  auto scopes = [](std::string_view json_text) {
    auto v = json::parse(json_text, 8);
    return parse_scope_list(&*v);
  };
  using L = std::vector<std::string>;
  // A string is split at + and at spaces, with no empty pieces from the doubled or trailing space.
  // A list keeps its empty strings and drops what is not a string.
  EXPECT_EQ(scopes(R"("openid+profile  email ")"), (L{"openid", "profile", "email"}));
  EXPECT_EQ(scopes(R"(["a","",3,"b"])"), (L{"a", "", "b"}));
  EXPECT_EQ(scopes("7"), L{});
  EXPECT_EQ(parse_scope_list(nullptr), L{});
}

// A token is renewed when 60,000 ms or less remain, when expiresAt is missing, negative or
// fractional, or when the caller forces it. Each case shows this by the token returned and by the
// number of server calls.
TEST(ChatgptToken, WhenItIsRenewed) {
  struct Case {
    const char* name;
    std::optional<int64_t> ahead_ms;  // none: no expiresAt
    bool fractional, force, renews;
  };
  const Case cases[] = {
      {"an hour left", 3'600'000, false, false, false},
      {"60001 ms left", 60'001, false, false, false},
      {"exactly 60000 ms left", 60'000, false, false, true},
      {"no expiry", std::nullopt, false, false, true},
      {"negative expiry", -1, false, false, true},
      {"fractional expiry", 3'600'000, true, false, true},
      {"forced", 3'600'000, false, true, true},
  };
  for (const auto& c : cases) {
    AiSandbox box;
    TokenServer server(box);
    server.body = R"({"access_token":"a-new"})";
    // The 0 is a placeholder: the lines below remove or replace it according to the case.
    json::Object fields = session_fields(0);
    if (!c.ahead_ms) fields.remove("expiresAt");
    else if (c.fractional) fields.set("expiresAt", json::Value(static_cast<double>(app::now_unix_ms() + 3'600'000) + 0.5));
    else if (*c.ahead_ms < 0) fields.set("expiresAt", json::Value(int64_t{-1}));
    else {
      // Slack for the time between writing and the check, on the side that keeps each case:
      // sealing the session file under a sanitizer on a busy machine takes seconds.
      uint64_t slack = *c.ahead_ms > 60'000 ? 10'000 : 0;
      // For 60,001 ms this writes 70,001 ms ahead, so the check may come up to ten seconds late
      // and still find the token fresh. The case of exactly 60,000 gets no slack: passing time
      // only lowers it, and it stays due.
      fields.set("expiresAt", json::Value(app::now_unix_ms() + static_cast<uint64_t>(*c.ahead_ms) + slack));
    }
    replace_chatgpt_session(fields);
    auto t = chatgpt_access_token(c.force);
    ASSERT_TRUE(t) << c.name << ": " << t.error();
    EXPECT_EQ(*t, c.renews ? "a-new" : "a-old") << c.name;
    EXPECT_EQ(server.calls.load(), c.renews ? 1 : 0) << c.name;
  }
}

// A status of 400 or 401 ends the session whatever the body says. With other statuses the error
// code decides: invalid_grant and refresh_token_reused end it, while the rest leave the file in
// place for a later try. A 200 without access_token is a failure that keeps the session.
TEST(ChatgptToken, RenewalAnswers) {
  struct Case {
    const char* name;
    int status;
    std::string body;
    std::string error;  // empty: renewed
    bool file_remains;
  };
  const std::string ended(kChatgptSessionEnded);
  const Case cases[] = {
      {"renewed", 200, R"({"access_token":"a-new","refresh_token":"r-2","scope":"openid+chatgpt.tokens.use.direct","expires_in":120})", "", true},
      {"200 without a token", 200, R"({"token":"x"})", "Couldn't renew your ChatGPT sign-in (200). Please try again.", true},
      {"401 not JSON", 401, "<html>", ended, false},
      {"400", 400, "{}", ended, false},
      {"403 invalid_grant", 403, R"({"error":"invalid_grant"})", ended, false},
      {"403 other", 403, R"({"error":"slow_down"})", "Couldn't renew your ChatGPT sign-in (403). Please try again.", true},
      {"500", 500, R"({"error":"refresh_token_reused"})", ended, false},
      {"503", 503, "busy", "Couldn't renew your ChatGPT sign-in (503). Please try again.", true},
  };
  for (const auto& c : cases) {
    AiSandbox box;
    TokenServer server(box);
    server.status = c.status;
    server.body = c.body;
    replace_chatgpt_session(session_fields(0));
    // Taken before the call so that the new expiry can be bounded on both sides: expires_in is 120
    // seconds, so it must lie 120,000 ms after some moment between this one and the check.
    uint64_t before = app::now_unix_ms();
    auto t = chatgpt_access_token(false);
    SCOPED_TRACE(c.name);
    if (c.error.empty()) {
      ASSERT_TRUE(t) << t.error();
      auto s = load_chatgpt_session();
      ASSERT_TRUE(s);
      // Keys keep their places; untouched values stay.
      std::vector<std::string> keys;
      for (const auto& [k, v] : s->fields) keys.push_back(k);
      EXPECT_EQ(keys, (std::vector<std::string>{"accessToken", "refreshToken", "idToken", "clientId", "email", "name",
                                                "scopes", "expiresAt", "extra"}));
      // The answer brings a new refresh token, which replaces r-1. It has no id token, so i-1
      // stays.
      EXPECT_EQ(s->fields.find("refreshToken")->as_string(), "r-2");
      EXPECT_EQ(s->fields.find("idToken")->as_string(), "i-1");
      // The scope arrives as one string joined by + and is stored as a list.
      EXPECT_EQ(json::write_compact(*s->fields.find("scopes")), R"(["openid","chatgpt.tokens.use.direct"])");
      uint64_t at = s->fields.find("expiresAt")->as_uint();
      EXPECT_GE(at, before + 120'000);
      EXPECT_LE(at, app::now_unix_ms() + 120'000);
      // The form is compared whole, including its order; it must carry the old refresh token and
      // the percent-encoded resource.
      EXPECT_EQ(server.body_seen(),
                "grant_type=refresh_token&client_id=client-7&refresh_token=r-1&resource=https%3A%2F%2Fapi.openai.invalid%2Fv1");
    } else {
      ASSERT_FALSE(t);
      EXPECT_EQ(t.error(), c.error);
    }
    EXPECT_EQ(fs::exists(chatgpt_session_path()), c.file_remains);
  }
}

TEST(ChatgptToken, MissingPiecesAndAnUnreachableServer) {
  AiSandbox box;
  EXPECT_EQ(chatgpt_access_token(false).error(), std::string(kNoChatgptSession));
  // Expired and without a refresh token, the session cannot be renewed. It is reported as ended
  // and its file deleted, with no token server set up yet.
  replace_chatgpt_session(session_fields(0, ""));
  EXPECT_EQ(chatgpt_access_token(false).error(), std::string(kChatgptSessionEnded));
  EXPECT_FALSE(fs::exists(chatgpt_session_path()));

  // No client id in the session: the host's is used; an answer without expiry lasts an hour.
  TokenServer server(box);
  server.body = R"({"access_token":"a-new"})";
  json::Object fields = session_fields(0);
  fields.remove("clientId");
  replace_chatgpt_session(fields);
  json::Object host = load_chatgpt_host();
  host.set("clientId", json::Value("from-host"));
  // The host must hold this client id before the token is asked for, since the session has none.
  write_chatgpt_host(host);
  uint64_t before = app::now_unix_ms();
  ASSERT_TRUE(chatgpt_access_token(false));
  EXPECT_NE(server.body_seen().find("client_id=from-host"), std::string::npos);
  // The answer gave no expires_in, so the default lifetime is added to the time of the renewal.
  EXPECT_GE(load_chatgpt_session()->fields.find("expiresAt")->as_uint(), before + kDefaultTokenLifetimeMs);
  server.stop();
  replace_chatgpt_session(session_fields(0));
  // Failing to reach the server says nothing about the session, so its file must remain and a
  // later call can try again.
  EXPECT_EQ(chatgpt_access_token(false).error(), std::string(kChatgptRenewUnreachable));
  EXPECT_TRUE(fs::exists(chatgpt_session_path()));
}

TEST(ChatgptToken, SignOutDuringARenewalStaysSignedOut) {
  AiSandbox box;
  TokenServer server(box);
  server.body = R"({"access_token":"a-new"})";
  // The first promise reports that the renewal has reached the server, the second lets the server
  // answer. The hook may run once: a second set_value on in_flight would throw.
  std::promise<void> in_flight, signed_out;
  auto signed_out_f = signed_out.get_future().share();
  server.before_answer = [&] {
    in_flight.set_value();
    signed_out_f.wait();
  };
  replace_chatgpt_session(session_fields(0));
  auto renewal = std::async(std::launch::async, [] { return chatgpt_access_token(false); });
  // Signing out before this point could come ahead of the renewal and miss the case under test.
  in_flight.get_future().wait();
  // The server is still holding its answer, so the sign-out has to finish without waiting for the
  // renewal, or the test would hang here.
  EXPECT_EQ(chatgpt_signout(), R"({"connected":false,"email":"","name":"","welcomeSeen":false,"encrypted":false})");
  EXPECT_TRUE(chatgpt_signin_cancelled().load());
  signed_out.set_value();
  auto t = renewal.get();
  ASSERT_FALSE(t);
  // The server answered with a good token, but the renewal must discard it and find no session.
  EXPECT_EQ(t.error(), std::string(kNoChatgptSession));
  EXPECT_FALSE(fs::exists(chatgpt_session_path()));
}

}  // namespace
}  // namespace tesk::ai
