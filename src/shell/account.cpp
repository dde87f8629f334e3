// The product account: a local profile in account-profile.json, its status with the Google
// Drive folders found on disk, and the Google cloud connection a Google sign-in records.
#include "shell/account.hpp"

#include "shell/subsystem_commands.hpp"

#include <fstream>
#include <iterator>
#include <mutex>
#include <system_error>

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include "platform/open_external.hpp"
#include "shell/app_data.hpp"
#include "shell/command_wrappers.hpp"

namespace tesk::app {

namespace fs = std::filesystem;

namespace {

// Keeps a local sign-in profile on disk and reports it as JSON together with the Google folders
// detected on this machine. Signing in checks the e-mail, writes the profile, records a cloud
// connection for Google, and then answers with a freshly built status. Detection and the storing
// of connections go through a shared pair of replaceable hooks. The command functions only unpack
// arguments and pass the resulting text or error to the responder.
constexpr size_t kConnectionsMaxDepth = 64;

std::optional<std::string> read_file(const fs::path& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

void write_json_file(const fs::path& path, const json::Value& v) {
  std::string text = json::write_compact(v);
  (void)write_private_file(path, std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

// Until the cloud folders install theirs: nothing detected, and the connections file
// rewritten whole under the lock the cloud commands take too.
void put_connection_locally(std::string_view provider, json::Value entry) {
  // Held from the read to the write, so that two writers can't each load the old file and drop the
  // other's entry. The mutex isn't recursive: a caller must not already hold it.
  std::lock_guard lock(cloud_connections_lock());
  fs::path path = app_data_dir() / kCloudConnectionsFile;
  json::Object all;
  if (auto text = read_file(path)) {
    // A missing file, or one that doesn't parse to an object, leaves the set empty, and the file
    // is then written with this provider alone.
    if (auto parsed = json::parse(*text, kConnectionsMaxDepth); parsed && parsed->is_object()) {
      all = std::move(parsed->as_object_mut());
    }
  }
  all.set(std::string(provider), std::move(entry));
  write_json_file(path, json::Value(std::move(all)));
}

// An unset hook counts as no accounts, so callers need no check of their own.
json::Array detect_google() {
  auto& hooks = account_cloud_hooks();
  return hooks.detect ? hooks.detect("google") : json::Array();
}

// A missing member and one that isn't a string both come back as an empty string.
std::string member_text(const json::Value& v, std::string_view key) {
  const json::Value* m = v.get(key);
  return m && m->is_string() ? m->as_string() : std::string();
}

// The root locale keeps the result the same on every machine; under Turkish rules "I" would become
// a dotless i and the profile's subject would change with the user's language.
std::string unicode_lower(std::string_view text) {
  std::string out;
  icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())))
      .toLower(icu::Locale::getRoot())
      .toUTF8String(out);
  return out;
}

// Folds only A to Z; other bytes, including those of accented UTF-8 letters, must match exactly.
// The size check comes first because the loop indexes both strings by a's length.
bool ascii_case_equal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  auto low = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  for (size_t i = 0; i < a.size(); ++i) {
    if (low(a[i]) != low(b[i])) return false;
  }
  return true;
}

// Any other name, the empty one included, becomes "google". The views returned point at literals,
// so they outlive the argument.
std::string_view normalise_provider(std::string_view p) {
  if (p == "apple") return "apple";
  if (p == "email") return "email";
  return "google";
}

void connect_google(const std::string& email) {
  json::Array accounts = detect_google();
  if (accounts.empty()) return;
  // The first account is the fallback when no e-mail matches. The pointer refers into accounts,
  // which must stay alive and unchanged until the entry is filled.
  const json::Value* chosen = &accounts.items().front();
  for (const auto& a : accounts.items()) {
    if (ascii_case_equal(member_text(a, "email"), email)) {
      chosen = &a;
      break;
    }
  }
  std::string tesk_folder = member_text(*chosen, "teskFolder");
  std::error_code ec;
  // A failure lands in ec and is ignored; the connection is recorded even if the folder couldn't
  // be made.
  if (!tesk_folder.empty()) fs::create_directories(tesk_folder, ec);
  json::Object entry;
  entry.set("connected", json::Value(true));
  entry.set("rootFolder", json::Value(member_text(*chosen, "rootFolder")));
  entry.set("folder", json::Value(std::move(tesk_folder)));
  entry.set("email", json::Value(member_text(*chosen, "email")));
  entry.set("label", json::Value(member_text(*chosen, "label")));
  entry.set("connectedAt", json::Value(now_unix_ms()));
  auto& hooks = account_cloud_hooks();
  if (hooks.put_connection) hooks.put_connection("google", json::Value(std::move(entry)));
}

}  // namespace

// Returns the one shared instance by reference, so assigning to a member replaces that hook for
// every later call. Nothing here locks it against a concurrent call.
AccountCloudHooks& account_cloud_hooks() {
  static AccountCloudHooks hooks{cloud::account_cloud_folders, put_connection_locally};
  return hooks;
}

std::string account_status_json() {
  json::Value profile;
  if (auto text = read_file(account_profile_path())) {
    if (auto parsed = json::parse(*text, kProfileMaxDepth); parsed && parsed->is_object()) {
      const json::Value* email = parsed->get("email");
      // Only an object with a string "email" counts as a profile; otherwise the status carries a
      // default value in its place. The email pointer refers into parsed, so it isn't used after
      // the move.
      if (email && email->is_string()) profile = std::move(*parsed);
    }
  }
  json::Array accounts = detect_google();
  auto available = [](bool yes) {
    json::Object o;
    o.set("available", json::Value(yes));
    return json::Value(std::move(o));
  };
  json::Object providers;
  // Has to read accounts before they are moved into detectedAccounts below.
  providers.set("google", available(!accounts.empty()));
  providers.set("apple", available(false));
  providers.set("email", available(true));
  json::Object status;
  status.set("profile", std::move(profile));
  status.set("providers", json::Value(std::move(providers)));
  status.set("detectedAccounts", json::Value(std::move(accounts)));
  status.set("persistent", json::Value(true));
  status.set("renewable", json::Value(true));
  status.set("needsReconnect", json::Value(false));
  return json::write_compact(json::Value(std::move(status)));
}

// Nothing is written until the e-mail has passed its check, so a rejected sign-in leaves the
// stored profile as it was.
tl::expected<std::string, std::string> account_signin(const SigninInput& in) {
  const std::string provider(normalise_provider(in.provider));
  std::string email(platform::trim_white_space(in.email.value_or("")));
  // Only Google can do without a typed e-mail: it takes the first detected account's. The other
  // providers go on to the rejection below.
  if (email.empty() && provider == "google") {
    json::Array accounts = detect_google();
    if (!accounts.empty()) email = member_text(accounts.items().front(), "email");
  }
  // The check asks for no more than an "@" somewhere in the text.
  if (email.find('@') == std::string::npos) return tl::unexpected(std::string(kInvalidEmailText));
  std::string name(platform::trim_white_space(in.name.value_or("")));
  if (name.empty()) name = email.substr(0, email.find('@'));

  json::Object profile;
  profile.set("provider", json::Value(provider));
  profile.set("subject", json::Value(provider + ":" + unicode_lower(email)));
  profile.set("email", json::Value(email));
  profile.set("name", json::Value(std::move(name)));
  write_json_file(account_profile_path(), json::Value(std::move(profile)));

  // Runs after the profile is written, because detection ranks the stored profile's e-mail first,
  // and before the status is built, so that the answer reflects both steps.
  if (provider == "google") connect_google(email);

  json::Value status = json::Value(json::Object());
  if (auto parsed = json::parse(account_status_json(), kProfileMaxDepth)) status = std::move(*parsed);
  json::Object answer;
  answer.set("ok", json::Value(true));
  answer.set("status", std::move(status));
  return json::write_compact(json::Value(std::move(answer)));
}

// A profile that is already gone is no error. Only the profile is removed; the entries in the
// cloud connections file stay.
std::string account_signout() {
  std::error_code ec;
  fs::remove(account_profile_path(), ec);
  return account_status_json();
}

// Resolves with a string holding JSON text, not with a JSON object; the sign-in and sign-out
// commands do the same.
void cmd_account_status(webapp::CommandRequest& req) { req.responder.resolve(json::Value(account_status_json())); }

// The first argument that fails rejects the request and returns, so the responder is answered once
// and account_signin never sees partial input.
void cmd_account_signin(webapp::CommandRequest& req) {
  Args args(req);
  auto provider = args.text("provider");
  if (!provider) {
    req.responder.reject_text(std::move(provider.error()));
    return;
  }
  auto email = args.opt_text("email");
  if (!email) {
    req.responder.reject_text(std::move(email.error()));
    return;
  }
  auto name = args.opt_text("name");
  if (!name) {
    req.responder.reject_text(std::move(name.error()));
    return;
  }
  auto answer = account_signin(SigninInput{std::move(*provider), std::move(*email), std::move(*name)});
  if (!answer) {
    req.responder.reject_text(std::move(answer.error()));
    return;
  }
  req.responder.resolve(json::Value(std::move(*answer)));
}

void cmd_account_signout(webapp::CommandRequest& req) { req.responder.resolve(json::Value(account_signout())); }

}  // namespace tesk::app
