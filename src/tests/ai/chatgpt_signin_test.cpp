// ChatGPT sign-in: a fake browser (the opener) that sends redirects to the loopback listener,
// and a fake HTTPS token server that checks the PKCE verifier against the challenge.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>

#include <gtest/gtest.h>

#include "ai/chatgpt_session.hpp"
#include "ai/chatgpt_signin.hpp"
#include "shell/request_helpers.hpp"
#include "tests/support/ai_sandbox.hpp"
#include "tests/support/loopback_server.hpp"

namespace tesk::ai {
namespace {

using testing::AiSandbox;
namespace fs = std::filesystem;

// Finds the first pair with this key and returns its decoded value; keys are compared as written.
// Without a ? in the text, npos + 1 wraps to 0 and the whole text is searched. The marker
// "<absent>" tells a missing key from an empty value.
std::string query_value(const std::string& url, const std::string& key) {
  size_t q = url.find('?');
  std::string_view rest = std::string_view(url).substr(q + 1);
  while (!rest.empty()) {
    size_t amp = rest.find('&');
    std::string_view piece = rest.substr(0, amp);
    size_t eq = piece.find('=');
    // A key without = returns its own name, because npos + 1 makes substr start at 0 again.
    if (piece.substr(0, eq) == key) return app::percent_decode(piece.substr(eq + 1));
    if (amp == std::string_view::npos) break;
    rest.remove_prefix(amp + 1);
  }
  return "<absent>";
}

// Plays both outside parties of a sign-in. browser() scripts the fake opener, the sign-in runs it
// with the authorize URL, and the opener sends the scripted requests to the loopback listener; the
// code then goes to the token handler here. authorize_url() and answers() read back what the
// opener recorded. The world changes the shared settings, so it must be built after the sandbox
// and before the sign-in.
class SigninWorld {
 public:
  explicit SigninWorld(AiSandbox& box) : box_(box), ca_(testing::TestCa::make(box.root / "ca")), server_(ca_) {
    ca_.trust_in_curl();
    box.install_on_path("xdg-open");
    ai_settings().opener = "xdg-open";
    ai_settings().signin_port = testing::unused_port();
    // A short poll lets the listener notice events quickly and keeps the tests fast.
    ai_settings().signin_poll = std::chrono::milliseconds(20);
    server_.http().Post("/api/accounts/oauth/token", [this](const httplib::Request& req, httplib::Response& res) {
      token_form = req.body;
      // The leading ? lets the form body be read like a URL query.
      std::string verifier = query_value("?" + req.body, "code_verifier");
      // The challenge was sent earlier in the authorize URL, so a verifier that does not belong to
      // it gets 400 and no tokens.
      if (pkce_challenge(verifier) != query_value(authorize_url(), "code_challenge")) {
        res.status = 400;
        return;
      }
      res.set_content(token_answer, "application/json");
    });
    server_.start();
    ai_settings().chatgpt_auth_origin = server_.origin("https");
  }
  // The browser's steps: targets with {state} standing for the right state.
  void browser(const std::vector<std::string>& targets) {
    // Builds {"requests":[{"target":...}]} with the targets in the order given; an empty list is a
    // browser that sends nothing.
    json::Array reqs;
    for (const auto& t : targets) {
      json::Object r;
      r.set("target", json::Value(t));
      reqs.push_back(json::Value(std::move(r)));
    }
    json::Object scen;
    scen.set("requests", json::Value(std::move(reqs)));
    box_.scenario("xdg-open", json::write_compact(json::Value(std::move(scen))));
  }
  // Looks at the first run of the opener, whose argument 1 is the URL. It is empty while nothing
  // has been opened, so a token request before that finds no matching challenge.
  std::string authorize_url() const {
    auto runs = box_.runs("xdg-open");
    return runs.empty() ? "" : AiSandbox::argv_of(runs[0]).at(1);
  }
  std::vector<std::string> answers() const {
    // The opener writes one JSON object per line, so the answers come out in the order of the
    // requests.
    std::vector<std::string> out;
    std::istringstream lines(testing::slurp(box_.fake / "xdg-open.answers"));
    std::string line;
    while (std::getline(lines, line)) out.push_back(json::parse(line, 8)->get("answer")->as_string());
    return out;
  }
  // The answer names no email or name outside id_token, so the account details in the status must
  // come from that token's claims.
  std::string token_answer =
      R"({"access_token":"at","refresh_token":"rt","id_token":"x.eyJlbWFpbCI6Im1lQGV4YW1wbGUuY29tIiwibmFtZSI6Ik1lIn0.sig","expires_in":60,"scope":"openid chatgpt.tokens.use.direct"})";
  std::string token_form;

 private:
  AiSandbox& box_;
  testing::TestCa ca_;
  testing::LoopbackServer server_;
};

TEST(Pkce, Rfc7636AppendixB) {
  // A fixed pair of verifier and challenge. The token handler calls pkce_challenge itself, so a
  // mistake in it could cancel out there; this test would still show it.
  EXPECT_EQ(pkce_challenge("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"), "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
}

TEST(JwtClaims, LenientBase64AndShapes) {
  // {"email":"a@b.c","name":"Ä"} in both alphabets, with padding.
  EXPECT_EQ(json::write_compact(decode_jwt_claims("h.eyJlbWFpbCI6ImFAYi5jIiwibmFtZSI6IsOEIn0=.s")),
            R"({"email":"a@b.c","name":"Ä"})");
  // Claims that are valid JSON but no object are passed on as they are.
  EXPECT_EQ(json::write_compact(decode_jwt_claims("h.WzFd")), "[1]");
  // With no dot, with a part that cannot be decoded, or with empty text, the result is an empty
  // object and not an error.
  EXPECT_EQ(json::write_compact(decode_jwt_claims("nodots")), "{}");
  EXPECT_EQ(json::write_compact(decode_jwt_claims("h.!!!")), "{}");
  EXPECT_EQ(json::write_compact(decode_jwt_claims("")), "{}");
}

TEST(ChatgptSignin, FirstSignInRegistersAfterStrayAndWrongRedirects) {
  AiSandbox box;
  SigninWorld world(box);
  // Just the last of these redirects may finish the sign-in. A missing or wrong state is rejected;
  // the right state without a code gets the page for a failed sign-in, yet the wait goes on. In
  // the last one the code is split at its first =, giving "c=1=", and the second ? belongs to the
  // value of x, so "code=no" is not a code.
  world.browser({"/favicon.ico", "/auth/callback?code=x", "/auth/callback?state=wrong&code=x",
                 "/auth/callback?state={state}", "/auth/callback?state={state}&code=c=1%3D&client_id=cid-9&x=1?code=no"});
  auto r = run_chatgpt_signin();
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, R"({"connected":true,"email":"me@example.com","name":"Me","welcomeSeen":false,"encrypted":true})");
  std::string url = world.authorize_url();
  std::string host_id = load_chatgpt_host().find("hostId")->as_string();
  std::string redirect = fmt::format("http://127.0.0.1:{}/auth/callback", ai_settings().signin_port);
  EXPECT_EQ(url.substr(0, url.find('?')), ai_settings().chatgpt_auth_origin + "/api/accounts/authorize");
  // The whole query is compared, order included. State, nonce and challenge differ from run to
  // run, so they are taken from the URL itself. This host has no client id yet, hence the general
  // client_id and the name hint at the end.
  std::string expected_query = "response_type=code&client_id=dynamic_agent_client&redirect_uri=" +
                               app::percent_encode(redirect) + "&scope=" + app::percent_encode(std::string(kScopeList)) +
                               "&resource=https%3A%2F%2Fapi.openai.invalid%2Fv1&state=" +
                               query_value(url, "state") + "&nonce=" + query_value(url, "nonce") +
                               "&code_challenge=" + query_value(url, "code_challenge") +
                               "&code_challenge_method=S256&ext_agent_host_id=" + app::percent_encode(host_id) +
                               "&agent_name_hint=Tesk";
  EXPECT_EQ(url.substr(url.find('?') + 1), expected_query);
  EXPECT_EQ(query_value(url, "state").size(), 32u);
  // A SHA-256 digest has 32 bytes, which make 43 characters in base64url without padding.
  EXPECT_EQ(query_value(url, "code_challenge").size(), 43u);
  auto answers = world.answers();
  ASSERT_EQ(answers.size(), 5u);
  EXPECT_EQ(answers[0], "");  // no answer to what is not the callback
  EXPECT_EQ(answers[1], std::string(kRejectedRedirect));
  EXPECT_EQ(answers[1].size(), 66u);
  EXPECT_EQ(answers[2], std::string(kRejectedRedirect));
  EXPECT_EQ(answers[3], std::string(kNotSignedInPage));
  EXPECT_EQ(answers[4], std::string(kSignedInPage));
  EXPECT_EQ(answers[4].size(), 310u);
  // Compared up to the verifier, which is new in each sign-in. The decoded code "c=1=" is encoded
  // again as c%3D1%3D, and the client id is the one from the redirect.
  EXPECT_EQ(world.token_form.substr(0, world.token_form.find("&code_verifier")),
            "grant_type=authorization_code&client_id=cid-9&code=c%3D1%3D");
  // The client id is kept in the host, so later sign-ins can use it without registering.
  EXPECT_EQ(load_chatgpt_host().find("clientId")->as_string(), "cid-9");
  auto s = load_chatgpt_session();
  ASSERT_TRUE(s);
  EXPECT_EQ(json::write_compact(*s->fields.find("scopes")), R"(["openid","chatgpt.tokens.use.direct"])");
}

TEST(ChatgptSignin, Failures) {
  struct Case {
    const char* name;
    std::string target;
    std::string token_answer;
    std::optional<std::string> stored_client;  // in the host before
    std::string error;
    bool client_stored;
  };
  // An error in the redirect wins over a code beside it. The plan scope is looked for in the token
  // answer and, when that has no scope, in the redirect. An access_token that is an empty string
  // is accepted, whereas a missing one is an error.
  const Case cases[] = {
      {"denied even with a code", "/auth/callback?state={state}&error=access_denied&code=x", "", std::nullopt,
       std::string(kSigninDenied), false},
      {"no client id anywhere", "/auth/callback?state={state}&code=x", "", std::nullopt, std::string(kNotRegistered),
       false},
      {"plan scope missing", "/auth/callback?state={state}&code=x&client_id=c",
       R"({"access_token":"at","scope":"openid profile email offline_access resource.invoke"})", std::nullopt,
       std::string(kPlanNotGranted), true},
      {"plan scope from the redirect", "/auth/callback?state={state}&code=x&scope=openid+chatgpt.tokens.use.direct",
       R"({"access_token":""})", std::string("stored"), "", true},
      {"answer not JSON", "/auth/callback?state={state}&code=x", "<html>", std::string("stored"),
       std::string(kInvalidTokenAnswer), true},
      {"no access token", "/auth/callback?state={state}&code=x", R"({"token":1})", std::string("stored"),
       std::string(kNoAccessToken), true},
  };
  for (const auto& c : cases) {
    AiSandbox box;
    SigninWorld world(box);
    world.browser({c.target});
    // An empty entry leaves the default token answer in place.
    if (!c.token_answer.empty()) world.token_answer = c.token_answer;
    json::Object before;
    before.set("accessToken", json::Value("earlier"));
    // An earlier session lets each failure show that it replaces nothing; a successful sign-in
    // overwrites it.
    replace_chatgpt_session(before);
    if (c.stored_client) {
      json::Object host = load_chatgpt_host();
      host.set("clientId", json::Value(*c.stored_client));
      write_chatgpt_host(host);
    }
    auto r = run_chatgpt_signin();
    SCOPED_TRACE(c.name);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error();
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), c.error);
      // The earlier session is untouched.
      EXPECT_EQ(load_chatgpt_session()->fields.find("accessToken")->as_string(), "earlier");
    }
    // In the missing-scope case the client id is stored although the sign-in fails: the
    // registration holds even if the plan was not granted.
    EXPECT_EQ(load_chatgpt_host().find("clientId")->is_string(), c.client_stored);
    if (c.stored_client) {
      // The name hint belongs to a first registration, so a host with a client id must leave it
      // out.
      EXPECT_EQ(query_value(world.authorize_url(), "agent_name_hint"), "<absent>");
    }
  }
}

TEST(ChatgptSignin, BusyPortTimeOutAndSignOutDuringTheWait) {
  AiSandbox box;
  SigninWorld world(box);
  // Someone else listens on the preferred port: a free one is used and named in the redirect.
  int busy = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(ai_settings().signin_port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Takes the preferred port before the sign-in can, and listens on it, so that the listener has
  // to move to another one.
  ASSERT_EQ(::bind(busy, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(busy, 1), 0);
  world.browser({});
  // The browser sends nothing, so the wait runs out; 300 ms keeps that short.
  ai_settings().signin_wait = std::chrono::milliseconds(300);
  auto r = run_chatgpt_signin();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), std::string(kSigninTimedOut));
  std::string redirect = query_value(world.authorize_url(), "redirect_uri");
  EXPECT_EQ(redirect.rfind("http://127.0.0.1:", 0), 0u);
  EXPECT_EQ(redirect.find(fmt::format(":{}/", ai_settings().signin_port)), std::string::npos) << redirect;
  ::close(busy);

  ai_settings().signin_wait = std::chrono::seconds(60);
  // Back to the regular interval: the time limit below has to hold with it, not just with the 20
  // ms of the other tests.
  ai_settings().signin_poll = kSigninPoll;
  // Lowers the shared cancel flag, so that the sign-out below is what ends the wait.
  chatgpt_signin_cancelled().store(false);
  auto waiting = std::async(std::launch::async, [] { return run_chatgpt_signin(); });
  // Gives the sign-in time to reach its wait before it is cancelled.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  auto t0 = std::chrono::steady_clock::now();
  chatgpt_signout();
  auto cancelled = waiting.get();
  // The sign-in could wait for 60 seconds, so returning within 400 ms shows that the sign-out
  // ended it.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(400));
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error(), std::string(kSigninCancelled));
}

TEST(ChatgptSignin, ARequestLineInPiecesIsReadWhole) {
  AiSandbox box;
  SigninWorld world(box);
  json::Object r;
  r.set("target", json::Value("/auth/callback?state={state}&code=x&client_id=c"));
  // The browser sends this request in two parts. The listener must keep reading until the request
  // line is complete, or it would miss the state and the code at its end.
  r.set("split_after", json::Value(12));
  json::Object scen;
  scen.set("requests", json::Value(json::Array{json::Value(std::move(r))}));
  box.scenario("xdg-open", json::write_compact(json::Value(std::move(scen))));
  auto res = run_chatgpt_signin();
  ASSERT_TRUE(res) << res.error();
}

}  // namespace
}  // namespace tesk::ai
