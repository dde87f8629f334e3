// New releases: the release list read through curl, the newest counting release chosen by
// version, download addresses held to the maker's hosts, and opening the download.
#include "shell/updates.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>

#include <tesk/url.hpp>

#include "platform/curl_runner.hpp"
#include "platform/open_external.hpp"
#include "shell/app_data.hpp"
#include "shell/app_info.hpp"
#include "shell/command_wrappers.hpp"

namespace tesk::app {

namespace {

// A release list is a few kilobytes; more than this is not one.
constexpr size_t kReleaseListMaxBytes = size_t{8} * 1024 * 1024;
constexpr size_t kComparedVersionPieces = 3;

// Empty items are dropped and spaces are kept: "a,,b," gives "a" and "b".
std::vector<std::string> split_list(std::string_view text) {
  std::vector<std::string> out;
  while (!text.empty()) {
    size_t comma = text.find(',');
    std::string_view item = text.substr(0, comma);
    if (!item.empty()) out.emplace_back(item);
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return out;
}

// The paths begin with a slash, so the origin is expected without one at its end. The curl program
// keeps the default from the struct.
UpdateSettings built_in_settings() {
  UpdateSettings s;
  const std::string origin = TESK_MAKER_WEB_ORIGIN;
  s.release_lists = {origin + "/pdf/api/desktop/releases.json", origin + "/api/desktop/releases.json"};
  s.download_page = origin + "/pdf/download/";
  s.download_hosts = split_list(TESK_DOWNLOAD_HOSTS);
  return s;
}

// A piece counts only when all of it is a number. "3-beta", an empty piece and a number too large
// for 64 bits all give 0, while "+3" gives 3.
uint64_t version_piece(std::string_view piece) {
  if (!piece.empty() && piece.front() == '+') piece.remove_prefix(1);
  if (piece.empty()) return 0;
  uint64_t v = 0;
  auto [end, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), v);
  // from_chars stops quietly at the first character that is not a digit, so the end pointer must
  // be checked as well as the error.
  if (ec != std::errc() || end != piece.data() + piece.size()) return 0;
  return v;
}

// Pieces that are not there stay 0, so "1.2" gives 1, 2, 0 and equals "1.2.0".
std::array<uint64_t, kComparedVersionPieces> version_pieces(std::string_view v) {
  std::array<uint64_t, kComparedVersionPieces> out{};
  for (size_t i = 0; i < out.size(); ++i) {
    size_t dot = v.find('.');
    out[i] = version_piece(v.substr(0, dot));
    if (dot == std::string_view::npos) break;
    v.remove_prefix(dot + 1);
  }
  return out;
}

// An entry that passes is an object with a non-empty string version, which check_updates relies on
// when it reads the version without testing again. An entry without a usable arch counts for every
// architecture.
bool counts(const json::Value& entry) {
  if (!entry.is_object()) return false;
  const json::Value* platform = entry.get("platform");
  if (!platform || !platform->is_string() || platform->as_string() != kReportedPlatform) return false;
  const json::Value* version = entry.get("version");
  if (!version || !version->is_string() || version->as_string().empty()) return false;
  const json::Value* arch = entry.get("arch");
  return !arch || !arch->is_string() || arch->as_string().empty() || arch->as_string() == kReportedArch;
}

std::string text_member(const json::Value& entry, std::string_view key) {
  const json::Value* v = entry.get(key);
  return v && v->is_string() ? v->as_string() : std::string();
}

// Builds the reply for both "error" and "current". The version here is that of the running
// program, unlike the "available" reply, which carries the release's.
json::Value plain_status(std::string_view state, uint64_t checked_at) {
  json::Object o;
  o.set("state", json::Value(state));
  o.set("version", json::Value(app_version()));
  o.set("checkedAt", json::Value(checked_at));
  if (state == "error") o.set("message", json::Value(kUpdateErrorText));
  o.set("enabled", json::Value(true));
  return json::Value(std::move(o));
}

}  // namespace

// Built once, on first use. The reference is to shared, changeable settings without a lock, so
// changes must not overlap with a check that is running.
UpdateSettings& update_settings() {
  static UpdateSettings s = built_in_settings();
  return s;
}

// Compares pieces as numbers, so "1.10.0" is newer than "1.9.0", which plain text order would get
// wrong. The result is exactly 1, 0 or -1, and callers test for 1.
int compare_versions(std::string_view a, std::string_view b) {
  auto pa = version_pieces(a), pb = version_pieces(b);
  for (size_t i = 0; i < pa.size(); ++i) {
    if (pa[i] != pb[i]) return pa[i] > pb[i] ? 1 : -1;
  }
  return 0;
}

// The host must equal a listed one in full, so a subdomain of a listed host is refused unless it
// is listed too. Addresses that carry a user name or password are refused as well.
bool is_allowed_download_url(std::string_view text, const UpdateSettings& s) {
  auto u = url::parse(text);
  if (!u || u->scheme != "https" || !u->username.empty() || !u->password.empty()) return false;
  std::string host = u->hostname();
  // Only ASCII letters are folded, whatever the locale, to match the lower-case list.
  std::transform(host.begin(), host.end(), host.begin(),
                 [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
  return std::find(s.download_hosts.begin(), s.download_hosts.end(), host) != s.download_hosts.end();
}

json::Value check_updates(const UpdateSettings& s) {
  const uint64_t checked_at = now_unix_ms();
  std::optional<json::Value> list;
  for (const auto& address : s.release_lists) {
    platform::CurlRequest req;
    req.program = s.curl;
    // With -f an HTTP error gives a non-zero exit code instead of an error page as the body, and
    // "=https" rules out other protocols. The time limit applies to each list separately, so two
    // silent servers can take about twenty seconds.
    req.args = {"-fsS", "--proto", "=https", "--max-time", std::string(kReleaseListMaxTime)};
    req.url = address;
    auto out = platform::run_curl_transfer(req, kReleaseListMaxBytes);
    // A failed, oversized or unparsable answer moves on to the next address; the error state is
    // reported when no list could be read.
    if (!out || out->exit_code != 0 || out->too_large) continue;
    auto parsed = json::parse(std::string_view(reinterpret_cast<const char*>(out->body.data()), out->body.size()),
                              kReleaseListMaxDepth);
    if (!parsed) continue;
    list = std::move(*parsed);
    // The first answer that parses as JSON is final, even if it holds no releases.
    break;
  }
  if (!list) return plain_status("error", checked_at);
  const json::Value* releases = list->get("releases");
  // JSON without a releases array reports "current" rather than an error, since a server did
  // answer.
  if (!list->is_object() || !releases || !releases->is_array()) return plain_status("current", checked_at);
  const json::Value* best = nullptr;
  for (const auto& entry : releases->as_array().items()) {
    if (!counts(entry)) continue;
    // Requiring 1 keeps the earlier of two equal versions. best points into list, so list must not
    // change while best is in use.
    if (!best || compare_versions(entry.get("version")->as_string(), best->get("version")->as_string()) == 1) {
      best = &entry;
    }
  }
  if (!best || compare_versions(best->get("version")->as_string(), app_version()) != 1) {
    return plain_status("current", checked_at);
  }
  std::string download = text_member(*best, "downloadUrl");
  // An address that breaks the download rule is replaced rather than failing the check, so the
  // update is still offered through the download page.
  if (!is_allowed_download_url(download, s)) download = s.download_page;
  json::Object o;
  o.set("state", json::Value("available"));
  o.set("version", json::Value(best->get("version")->as_string()));
  o.set("checkedAt", json::Value(checked_at));
  o.set("notes", json::Value(text_member(*best, "notes")));
  o.set("downloadUrl", json::Value(std::move(download)));
  o.set("releaseNotesUrl", json::Value(s.download_page));
  o.set("enabled", json::Value(true));
  return json::Value(std::move(o));
}

// The status is sent as a string holding compact JSON, not as an object, so the page has to parse
// it. The transfer waits on curl and therefore runs as a blocking body.
void cmd_check_updates(webapp::CommandRequest& req) {
  spawn_command(req, [](const webapp::CommandRequest&) -> tl::expected<BlockingBody, std::string> {
    return BlockingBody([] { return CommandResult::json(json::Value(json::write_compact(check_updates()))); });
  });
}

// Nothing is downloaded or applied here: once the url argument has been read without error, the
// reply is always ok false with the state "available".
void cmd_apply_update(webapp::CommandRequest& req) {
  spawn_command(req, [](const webapp::CommandRequest& r) -> tl::expected<BlockingBody, std::string> {
    auto url = Args(r).opt_text("url");
    if (!url) return tl::unexpected(std::move(url.error()));
    return BlockingBody([] {
      json::Object o;
      o.set("ok", json::Value(false));
      o.set("state", json::Value("available"));
      return CommandResult::json(json::Value(json::write_compact(json::Value(std::move(o)))));
    });
  });
}

// Works directly on the responder instead of through spawn_command, so each failure has to reject
// and return at once; going on would answer the request twice.
void cmd_install_update(webapp::CommandRequest& req) {
  auto url = Args(req).opt_text("url");
  if (!url) {
    req.responder.reject_text(std::move(url.error()));
    return;
  }
  const auto& s = update_settings();
  // The address comes from the page, so it is checked again here even though check_updates has
  // already filtered what it offers. An absent or refused one opens the download page.
  std::string address = *url && is_allowed_download_url(**url, s) ? **url : s.download_page;
  auto opened = platform::open_external(address);
  if (!opened) {
    req.responder.reject_text(std::move(opened.error()));
    return;
  }
  req.responder.resolve(*opened);
}

}  // namespace tesk::app
