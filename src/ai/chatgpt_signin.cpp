// ChatGPT sign-in. The state is compared in constant time; only a redirect with the right
// state ends the wait, and only one with a code gets the signed-in page.
#include "ai/chatgpt_signin.hpp"

#include <array>
#include <map>
#include <thread>

#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include "ai/ai_settings.hpp"
#include "ai/ai_text.hpp"
#include "ai/chatgpt_session.hpp"
#include "platform/loopback_listener.hpp"
#include "platform/open_external.hpp"
#include "platform/curl_runner.hpp"
#include "platform/process.hpp"
#include "shell/app_data.hpp"
#include "shell/request_helpers.hpp"

namespace tesk::ai {

namespace {

// Signs in through the browser with the OAuth authorization code flow and PKCE. run_chatgpt_signin
// binds a listener on this machine, opens the authorize page, polls for the redirect, trades its
// code for tokens through curl, checks the granted scopes and stores the session. The verifier and
// the redirect address are made once per call and have to reach the token request unchanged. The
// stored session is replaced only as the last step, so a failed attempt leaves an earlier sign-in
// in place.
constexpr size_t kVerifierBytes = 32;
// 24 random bytes make 32 base64url characters; the verifier's 32 bytes make 43, the shortest
// verifier PKCE allows.
constexpr size_t kStateBytes = 24;
constexpr size_t kMaxJsonDepth = 128;

std::string random_text(size_t n) { return app::base64url_encode(app::random_bytes(n)); }

// CRYPTO_memcmp reads the same count from both sides, so the lengths must match first. A redirect
// without a state arrives here as an empty text and fails on length.
bool same_secret(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// Serves the authorize query and the token request body alike. Only values are encoded, so keys
// have to be plain URL-safe names.
std::string form(const std::vector<std::pair<std::string_view, std::string>>& fields) {
  std::string out;
  for (const auto& [k, v] : fields) {
    if (!out.empty()) out.push_back('&');
    out += std::string(k) + "=" + app::percent_encode(v);
  }
  return out;
}

struct Redirect {
  std::string target;
  std::map<std::string, std::string> params;
};

// Takes the target from a request line such as "GET target HTTP/1.1" and gives nullopt when it
// doesn't start with the callback path. Redirect owns copies, so the result outlives the text
// passed in.
std::optional<Redirect> read_redirect(std::string_view head) {
  std::string_view line = head.substr(0, head.find_first_of("\r\n"));
  // The second piece of the line split at white space.
  size_t a = line.find_first_of(" \t");
  if (a == std::string_view::npos) return std::nullopt;
  size_t b = line.find_first_not_of(" \t", a);
  if (b == std::string_view::npos) return std::nullopt;
  // With no blank after the target, npos minus b is still a huge count, and substr stops at the
  // end of the line.
  std::string_view target = line.substr(b, line.find_first_of(" \t", b) - b);
  if (target.size() < kMinCallbackTarget || target.substr(0, kCallbackPath.size()) != kCallbackPath) return std::nullopt;
  Redirect r{std::string(target), {}};
  size_t q = target.find('?');
  std::string_view query = q == std::string_view::npos ? std::string_view() : target.substr(q + 1);
  query = query.substr(0, query.find('?'));
  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view piece = query.substr(0, amp);
    size_t eq = piece.find('=');
    std::string key(piece.substr(0, eq));
    std::string value = eq == std::string_view::npos ? std::string() : app::percent_decode(piece.substr(eq + 1));
    // Other keys are dropped. When one of these appears twice, the later value wins.
    if (key == "code" || key == "state" || key == "error" || key == "scope" || key == "client_id") r.params[key] = value;
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return r;
}

std::string param(const Redirect& r, const std::string& key) {
  auto it = r.params.find(key);
  return it == r.params.end() ? std::string() : it->second;
}

}  // namespace

// Hashes the verifier's text, not the random bytes behind it, because the service repeats the hash
// on the text it gets in the token request. It has to stay SHA-256 to match the S256 method sent
// in the query.
std::string pkce_challenge(std::string_view verifier) {
  std::array<uint8_t, 32> digest{};
  unsigned int len = 0;
  EVP_Digest(verifier.data(), verifier.size(), digest.data(), &len, EVP_sha256(), nullptr);
  return app::base64url_encode(digest);
}

// The claims supply only the email and name kept with the session. A token without a dot or with
// unreadable JSON gives an empty object; valid JSON of another type comes back as it is, so the
// caller tests is_object.
json::Value decode_jwt_claims(std::string_view token) {
  size_t dot = token.find('.');
  if (dot == std::string_view::npos) return json::Value(json::Object{});
  std::string_view piece = token.substr(dot + 1);
  piece = piece.substr(0, piece.find('.'));
  std::string bytes;
  uint32_t bits = 0;
  int count = 0;
  for (char c : piece) {
    int v;
    if (c >= 'A' && c <= 'Z') v = c - 'A';
    else if (c >= 'a' && c <= 'z') v = c - 'a' + 26;
    else if (c >= '0' && c <= '9') v = c - '0' + 52;
    else if (c == '+' || c == '-') v = 62;
    else if (c == '/' || c == '_') v = 63;
    else continue;
    // Six bits go in per character and a byte comes out once eight are waiting. "eyJ" gives 30, 50
    // and 9: the first twelve bits yield 123, an opening brace, with four left over; six more
    // yield 34, a double quote.
    bits = (bits << 6) | static_cast<uint32_t>(v);
    count += 6;
    if (count >= 8) {
      count -= 8;
      bytes.push_back(static_cast<char>((bits >> count) & 0xff));
    }
  }
  auto parsed = json::parse(bytes, kMaxJsonDepth);
  return parsed ? *parsed : json::Value(json::Object{});
}

tl::expected<std::string, std::string> run_chatgpt_signin() {
  const auto& s = ai_settings();
  json::Object host = load_chatgpt_host();
  std::string host_id = host.find("hostId")->as_string();
  std::optional<std::string> stored_client;
  if (const json::Value* c = host.find("clientId"); c && c->is_string()) stored_client = c->as_string();

  std::string verifier = random_text(kVerifierBytes);
  std::string challenge = pkce_challenge(verifier);
  std::string state = random_text(kStateBytes);
  std::string nonce = random_text(kStateBytes);

  // Bound before the page opens, because the redirect address needs the port and the browser may
  // come back at once.
  auto listener = platform::LoopbackListener::bind(s.signin_port);
  if (!listener) return tl::unexpected(std::string(kListenerFailed));
  auto port = listener->port();
  if (!port) return tl::unexpected(std::string(kPortUnreadable));
  std::string redirect_uri = fmt::format("http://127.0.0.1:{}{}", *port, kCallbackPath);
  std::string resource = openai_api_base();

  std::vector<std::pair<std::string_view, std::string>> query = {
      {"response_type", "code"},
      {"client_id", stored_client ? *stored_client : std::string(kRegistrationClient)},
      {"redirect_uri", redirect_uri},
      {"scope", std::string(kScopeList)},
      {"resource", resource},
      {"state", state},
      {"nonce", nonce},
      {"code_challenge", challenge},
      {"code_challenge_method", "S256"},
      {"ext_agent_host_id", host_id}};
  if (!stored_client) query.emplace_back("agent_name_hint", std::string(kAgentNameHint));
  std::string authorize = s.chatgpt_auth_origin + "/api/accounts/authorize?" + form(query);
  platform::Opener opener;
  opener.program = s.opener;
  (void)platform::open_external(authorize, opener);

  const uint64_t deadline = app::now_unix_ms() + static_cast<uint64_t>(s.signin_wait.count());
  Redirect accepted;
  for (;;) {
    // Deadline and cancel flag are tested once per pass, so the poll sleep and the receive limit
    // add to how late they are noticed.
    if (app::now_unix_ms() >= deadline) return tl::unexpected(std::string(kSigninTimedOut));
    if (chatgpt_signin_cancelled().load()) return tl::unexpected(std::string(kSigninCancelled));
    auto conn = listener->accept();
    if (!conn) {
      std::this_thread::sleep_for(s.signin_poll);
      continue;
    }
    auto redirect = read_redirect(conn->read_first_line(kMaxRedirectBytes, s.signin_receive_limit));
    if (!redirect) {
      std::this_thread::sleep_for(s.signin_poll);
      continue;  // not ours (a tab icon, say): no answer
    }
    // Tested before error and code, so a request that doesn't know the state can neither finish
    // nor fail the sign-in.
    if (!same_secret(param(*redirect, "state"), state)) {
      conn->send_all(kRejectedRedirect);
      continue;
    }
    if (!param(*redirect, "error").empty()) {
      conn->send_all(kNotSignedInPage);
      return tl::unexpected(std::string(kSigninDenied));
    }
    if (!param(*redirect, "code").empty()) {
      conn->send_all(kSignedInPage);
      accepted = std::move(*redirect);
      break;
    }
    conn->send_all(kNotSignedInPage);
    std::this_thread::sleep_for(s.signin_poll);
  }

  // An id in the redirect wins over the stored one. It is saved before the exchange, so after a
  // failed exchange the next attempt starts with it instead of the registration client.
  std::string client = param(accepted, "client_id");
  if (client.empty() && stored_client) client = *stored_client;
  if (client.empty()) return tl::unexpected(std::string(kNotRegistered));
  host.set("clientId", json::Value(client));
  write_chatgpt_host(host);

  std::string body = form({{"grant_type", "authorization_code"},
                           {"client_id", client},
                           {"code", param(accepted, "code")},
                           {"code_verifier", verifier},
                           {"redirect_uri", redirect_uri},
                           {"resource", resource}});
  platform::ProcessSpec spec;
  // "-f" turns an HTTP error status into a failing exit, which exited_ok catches below; "@-"
  // passes the code and verifier through standard input instead of the argument list.
  spec.argv = platform::curl_argv(s.curl, {"-fsS", "--proto", "=https", "--max-time", std::string(kTokenMaxTime), "-X",
                                           "POST", "-H", "Content-Type: application/x-www-form-urlencoded", "-H",
                                           "Accept: application/json", "--data-binary", "@-", "--",
                                           s.chatgpt_auth_origin + "/api/accounts/oauth/token"});
  spec.in = platform::StreamMode::Pipe;
  spec.input = to_bytes(body);
  auto ran = platform::run_process(spec);
  if (!ran) return tl::unexpected(std::move(ran.error()));
  if (!ran->exited_ok()) return tl::unexpected(std::string(kExchangeFailed));
  auto parsed = json::parse(lossy_text(ran->out), kMaxJsonDepth);
  if (!parsed) return tl::unexpected(std::string(kInvalidTokenAnswer));
  const json::Object* answer = parsed->object_if();
  const json::Value* access = answer ? answer->find("access_token") : nullptr;
  if (!access || !access->is_string()) return tl::unexpected(std::string(kNoAccessToken));
  auto text = [&](std::string_view key) {
    const json::Value* v = answer->find(key);
    return v && v->is_string() ? v->as_string() : std::string();
  };
  const json::Value* lifetime = answer->find("expires_in");
  uint64_t ms = lifetime && lifetime->is_uint() ? lifetime->as_uint() * 1000 : kDefaultTokenLifetimeMs;
  std::string id_token = text("id_token");
  json::Value claims = decode_jwt_claims(id_token);
  auto claim = [&](std::string_view key) {
    const json::Value* v = claims.is_object() ? claims.get(key) : nullptr;
    return v && v->is_string() ? v->as_string() : std::string();
  };
  auto scopes = parse_scope_list(answer->find("scope"));
  if (scopes.empty()) {
    // The redirect's scope steps in only when the token answer lists none. parse_scope_list splits
    // at '+' as well as at spaces, so either form of the list works.
    json::Value from_redirect(param(accepted, "scope"));
    scopes = parse_scope_list(&from_redirect);
  }
  // Has to run before the loop below moves the strings out of scopes.
  if (std::find(scopes.begin(), scopes.end(), kPlanScope) == scopes.end()) {
    return tl::unexpected(std::string(kPlanNotGranted));
  }
  json::Array scope_list;
  for (auto& sc : scopes) scope_list.push_back(json::Value(std::move(sc)));
  json::Object session;
  session.set("accessToken", json::Value(access->as_string()));
  session.set("refreshToken", json::Value(text("refresh_token")));
  session.set("idToken", json::Value(id_token));
  session.set("clientId", json::Value(client));
  session.set("email", json::Value(claim("email")));
  session.set("name", json::Value(claim("name")));
  session.set("scopes", json::Value(std::move(scope_list)));
  session.set("expiresAt", json::Value(app::now_unix_ms() + ms));
  // Advances the epoch, so a renewal still running on the earlier session drops its result instead
  // of overwriting this one.
  replace_chatgpt_session(session);
  return chatgpt_status();
}

}  // namespace tesk::ai
