// ChatGPT host and session files. Token operations run one at a time under the session lock;
// every write or removal of the session file happens under the short write lock and checks
// the epoch, so a renewal never brings back a session that was signed out meanwhile.
#include "ai/chatgpt_session.hpp"

#include <fstream>
#include <mutex>
#include <sstream>

#include <fmt/format.h>

#include "ai/ai_settings.hpp"
#include "ai/ai_text.hpp"
#include "platform/curl_runner.hpp"
#include "platform/secret_store.hpp"
#include "shell/app_data.hpp"
#include "shell/request_helpers.hpp"

namespace tesk::ai {

namespace fs = std::filesystem;

namespace {

// Keeps the ChatGPT sign-in in two JSON files and hands out an access token that still has time
// left. chatgpt_access_token loads the session, returns the stored token or trades the refresh
// token for a new one through curl, and saves the result. Tokens are opened on load and sealed on
// write, so the code between works on plain text. Two mutexes and a counter in one shared state
// tie renewals to sign-in and sign-out; where both mutexes are held, token_lock comes first.
constexpr std::string_view kHostFile = "chatgpt-host.json";
constexpr std::string_view kSessionFile = "chatgpt-session.json";
constexpr std::string_view kTokenKeys[] = {"accessToken", "refreshToken", "idToken"};
constexpr std::string_view kEndedErrors[] = {"invalid_grant",         "invalid_refresh_token",   "token_expired",
                                             "refresh_token_expired", "refresh_token_invalidated", "refresh_token_reused"};
constexpr size_t kMaxJsonDepth = 128;

// Sign-out takes only write_lock, so it doesn't wait for a renewal that sits in curl with
// token_lock held. Neither mutex is recursive: code holding write_lock must not call epoch_now,
// replace_chatgpt_session or remove_chatgpt_session.
struct SessionState {
  std::mutex token_lock;  // the whole token operation
  std::mutex write_lock;  // one write or removal of the session file
  uint64_t epoch = 0;     // guarded by write_lock
  std::atomic<bool> signin_cancelled{false};
};

// Allocated once and not freed, so a thread still at work during process exit finds the mutexes
// intact.
SessionState& state() {
  static SessionState* s = new SessionState;
  return *s;
}

platform::SecretBox secret_box() { return platform::SecretBox(app::app_data_dir() / "keys" / "session.key"); }

std::optional<json::Object> read_object(const fs::path& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return std::nullopt;
  std::stringstream ss;
  ss << f.rdbuf();
  auto v = json::parse(ss.str(), kMaxJsonDepth);
  if (!v || !v->is_object()) return std::nullopt;
  return v->as_object();
}

void write_object(const fs::path& path, const json::Object& o) {
  std::string text = json::write_compact(json::Value(o));
  (void)app::write_private_file(path, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

// Null for a missing key as well as for a value that is no string. The pointer leads into the
// object, so copy the text before changing that field.
const std::string* text_of(const json::Object& o, std::string_view key) {
  const json::Value* v = o.find(key);
  return v ? v->string_if() : nullptr;
}

uint64_t epoch_now() {
  std::lock_guard g(state().write_lock);
  return state().epoch;
}

// Writes or removes the session only when no sign-in or sign-out came in between.
bool write_if_unchanged(uint64_t seen, const json::Object* fields) {
  std::lock_guard g(state().write_lock);
  // Comparing and writing under one hold of the lock leaves no gap for a sign-out between the two.
  // Null fields ask for removal.
  if (state().epoch != seen) return false;
  if (fields) {
    write_chatgpt_session(*fields);
  } else {
    std::error_code ec;
    fs::remove(chatgpt_session_path(), ec);
  }
  return true;
}

}  // namespace

fs::path chatgpt_host_path() { return app::app_data_dir() / std::string(kHostFile); }
fs::path chatgpt_session_path() { return app::app_data_dir() / std::string(kSessionFile); }

json::Object load_chatgpt_host() {
  // A file without a text hostId is replaced whole, and the new id is written at once so that
  // later calls find the same one. chatgpt_status comes through here too, so asking for the status
  // can create the file.
  if (auto o = read_object(chatgpt_host_path()); o && text_of(*o, "hostId")) return *o;
  json::Object host;
  host.set("hostId", json::Value("urn:uuid:" + app::new_uuid_v4()));
  host.set("clientId", json::Value());
  host.set("welcomeSeen", json::Value(false));
  write_chatgpt_host(host);
  return host;
}

void write_chatgpt_host(const json::Object& host) { write_object(chatgpt_host_path(), host); }

std::optional<ChatgptSession> load_chatgpt_session() {
  auto o = read_object(chatgpt_session_path());
  if (!o || !text_of(*o, "accessToken")) return std::nullopt;
  ChatgptSession s{std::move(*o), true};
  auto box = secret_box();
  for (auto key : kTokenKeys) {
    json::Value* v = s.fields.find_mut(key);
    if (!v || !v->is_string()) continue;
    // A token stored in the clear is still accepted and only turns the encrypted flag off; the
    // next write_chatgpt_session seals it.
    if (!platform::is_sealed(v->as_string())) {
      s.encrypted = false;
      continue;
    }
    auto plain = box.open(v->as_string(), key);
    if (!plain) return std::nullopt;  // sealed under a key we no longer have: no session
    *v = json::Value(std::move(*plain));
  }
  return s;
}

void write_chatgpt_session(const json::Object& fields) {
  // Sealing works on a copy, so the caller's fields keep their plain tokens. No lock is taken
  // here: write_if_unchanged and replace_chatgpt_session already hold write_lock.
  json::Object sealed = fields;
  auto box = secret_box();
  for (auto key : kTokenKeys) {
    json::Value* v = sealed.find_mut(key);
    if (!v || !v->is_string()) continue;
    auto s = box.seal(v->as_string(), key);
    if (!s) return;  // never in the clear
    *v = json::Value(std::move(*s));
  }
  write_object(chatgpt_session_path(), sealed);
}

void replace_chatgpt_session(const json::Object& fields) {
  std::lock_guard g(state().write_lock);
  ++state().epoch;
  write_chatgpt_session(fields);
}

void remove_chatgpt_session() {
  std::lock_guard g(state().write_lock);
  ++state().epoch;
  std::error_code ec;
  fs::remove(chatgpt_session_path(), ec);
}

std::string chatgpt_status() {
  json::Object host = load_chatgpt_host();
  auto session = load_chatgpt_session();
  auto text = [&](std::string_view key) {
    const std::string* t = session ? text_of(session->fields, key) : nullptr;
    return t ? *t : std::string();
  };
  const json::Value* welcome = host.find("welcomeSeen");
  json::Object o;
  o.set("connected", json::Value(session.has_value()));
  o.set("email", json::Value(text("email")));
  o.set("name", json::Value(text("name")));
  o.set("welcomeSeen", json::Value(welcome && welcome->is_bool() && welcome->as_bool()));
  o.set("encrypted", json::Value(session && session->encrypted));
  return json::write_compact(json::Value(std::move(o)));
}

std::vector<std::string> parse_scope_list(const json::Value* v) {
  std::vector<std::string> out;
  if (!v) return out;
  if (const std::string* s = v->string_if()) {
    std::string piece;
    // A run of separators adds no empty entry: "a  b+c" gives a, b and c.
    for (char c : *s) {
      if (c == ' ' || c == '+') {
        if (!piece.empty()) out.push_back(std::move(piece));
        piece.clear();
      } else {
        piece.push_back(c);
      }
    }
    if (!piece.empty()) out.push_back(std::move(piece));
  } else if (const json::Array* a = v->array_if()) {
    for (const auto& item : a->items()) {
      if (item.is_string()) out.push_back(item.as_string());
    }
  }
  return out;
}

tl::expected<std::string, std::string> chatgpt_access_token(bool force) {
  // Held across the network request: a second caller waits, then loads the file the first one
  // renewed and, unless it forces, can return that token without another request.
  std::lock_guard token(state().token_lock);
  // Must come before the load. Read afterwards, the epoch could already count a sign-out that fell
  // in between, and the renewal would write the old session back.
  const uint64_t seen = epoch_now();
  auto session = load_chatgpt_session();
  if (!session) return tl::unexpected(std::string(kNoChatgptSession));
  json::Object& fields = session->fields;
  std::string access = *text_of(fields, "accessToken");
  const json::Value* exp = fields.find("expiresAt");
  // A missing expiry counts as 0 and leads to renewal. With the clock at 1,000,000 ms and the
  // margin of 60,000, an expiry of 1,060,000 is renewed while 1,060,001 still returns the stored
  // token.
  uint64_t expiry = exp && exp->is_uint() ? exp->as_uint() : 0;
  if (!force && !access.empty() && expiry > app::now_unix_ms() + kTokenRenewMarginMs) return access;

  const std::string* refresh = text_of(fields, "refreshToken");
  json::Object host = load_chatgpt_host();
  const std::string* client = text_of(fields, "clientId");
  if (!client) client = text_of(host, "clientId");
  if (!refresh || refresh->empty() || !client || client->empty()) {
    write_if_unchanged(seen, nullptr);
    return tl::unexpected(std::string(kChatgptSessionEnded));
  }
  std::string form = "grant_type=refresh_token&client_id=" + app::percent_encode(*client) +
                     "&refresh_token=" + app::percent_encode(*refresh) +
                     "&resource=" + app::percent_encode(openai_api_base());
  platform::CurlRequest req;
  req.program = ai_settings().curl;
  // "@-" makes curl read the form from standard input, which keeps the refresh token out of the
  // argument list that other processes can see.
  req.args = {"-sS", "--proto", "=https", "--max-time", std::string(kRefreshMaxTime), "-X", "POST", "-H",
              "Content-Type: application/x-www-form-urlencoded", "-H", "Accept: application/json", "--data-binary",
              "@-"};
  req.url = ai_settings().chatgpt_auth_origin + "/api/accounts/oauth/token";
  req.input = to_bytes(form);
  auto res = platform::run_curl(req);
  if (!res) return tl::unexpected(std::string(kChatgptRenewUnreachable));
  auto parsed = json::parse(lossy_text(res->body), kMaxJsonDepth);
  json::Object answer = parsed && parsed->is_object() ? parsed->as_object() : json::Object{};
  const std::string* fresh = text_of(answer, "access_token");
  if (res->status == 200 && fresh && !fresh->empty()) {
    std::string token = *fresh;
    fields.set("accessToken", json::Value(token));
    // An answer without a new refresh token leaves the old one in place for the next renewal; the
    // id token and scopes are kept the same way.
    if (const std::string* r = text_of(answer, "refresh_token")) fields.set("refreshToken", json::Value(*r));
    if (const std::string* i = text_of(answer, "id_token")) fields.set("idToken", json::Value(*i));
    auto scopes = parse_scope_list(answer.find("scope"));
    if (!scopes.empty()) {
      json::Array list;
      for (auto& s : scopes) list.push_back(json::Value(std::move(s)));
      fields.set("scopes", json::Value(std::move(list)));
    }
    const json::Value* lifetime = answer.find("expires_in");
    uint64_t ms = lifetime && lifetime->is_uint() ? lifetime->as_uint() * 1000 : kDefaultTokenLifetimeMs;
    fields.set("expiresAt", json::Value(app::now_unix_ms() + ms));
    // The epoch moved during the request, so this token belongs to a session since replaced or
    // removed and is not handed out.
    if (!write_if_unchanged(seen, &fields)) return tl::unexpected(std::string(kNoChatgptSession));
    return token;
  }
  const std::string* error = text_of(answer, "error");
  // Statuses 400 and 401 end the session whatever the error text; other statuses do so only with a
  // listed code. A 503 without one keeps the session for another try.
  bool ended = res->status == 400 || res->status == 401;
  for (auto e : kEndedErrors) ended = ended || (error && *error == e);
  if (ended) {
    write_if_unchanged(seen, nullptr);
    return tl::unexpected(std::string(kChatgptSessionEnded));
  }
  return tl::unexpected(fmt::format("Couldn't renew your ChatGPT sign-in ({}). Please try again.", res->status));
}

std::atomic<bool>& chatgpt_signin_cancelled() { return state().signin_cancelled; }

std::string chatgpt_signout() {
  // run_chatgpt_signin tests this flag on each pass of its wait, so a sign-in still waiting for
  // the browser stops.
  chatgpt_signin_cancelled().exchange(true);
  remove_chatgpt_session();
  return chatgpt_status();
}

void chatgpt_welcome_seen() {
  json::Object host = load_chatgpt_host();
  host.set("welcomeSeen", json::Value(true));
  write_chatgpt_host(host);
}

}  // namespace tesk::ai
