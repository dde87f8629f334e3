// Synced-folder detection. Only the file system is read: the client folders under
// home/Library/CloudStorage, then the provider's plain folder under the home folder.
#include "cloud/cloud_accounts.hpp"

#include "shell/subsystem_commands.hpp"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>

#include "shell/app_data.hpp"
#include "shell/request_helpers.hpp"

namespace tesk::cloud {

namespace {

namespace fs = std::filesystem;

// Turns folder names into a sorted list of accounts for one provider. detect_cloud_accounts
// matches each client folder by its lower-cased prefix, takes the label and email from the name,
// and keeps a root only if it can be listed. The plain home folder is added after these unless it
// is already there, and cloud_account_order then sorts the list with the email from the account
// profile. account_cloud_folders returns the same list as JSON.
bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// Code points with the Unicode White_Space property.
bool is_unicode_space(uint32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// The code point starting at i of valid UTF-8 text and its length.
std::pair<uint32_t, size_t> decode_at(std::string_view s, size_t i) {
  // The first byte gives the length, and the tests must run in this order. For C2 A0, C2 is below
  // 0xE0, so (2 << 6) | 0x20 = 0xA0, a no-break space of 2 bytes.
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  if (c < 0x80) return {c, 1};
  if (c < 0xE0 && i + 1 < s.size()) return {((c & 0x1Fu) << 6) | (b(i + 1) & 0x3Fu), 2};
  if (c < 0xF0 && i + 2 < s.size()) return {((c & 0x0Fu) << 12) | ((b(i + 1) & 0x3Fu) << 6) | (b(i + 2) & 0x3Fu), 3};
  if (i + 3 < s.size()) {
    return {((c & 0x07u) << 18) | ((b(i + 1) & 0x3Fu) << 12) | ((b(i + 2) & 0x3Fu) << 6) | (b(i + 3) & 0x3Fu), 4};
  }
  // A sequence cut off at the end counts as one byte, so the callers' loops still move forward.
  return {0xFFFD, 1};
}

std::string first_word(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    auto [c, n] = decode_at(s, i);
    if (is_unicode_space(c)) break;
    i += n;
  }
  return std::string(s.substr(0, i));
}

// The prefixes match case exactly, although the caller chose the branch in lower case:
// "dropbox-work" matches neither, so it yields otherwise, or the whole name when that is absent.
// The dashed form must be tested first, or "Dropbox-work" would give "-work".
std::string after_prefixes(std::string_view name, std::string_view dashed, std::string_view plain,
                           std::optional<std::string_view> otherwise) {
  if (starts_with(name, dashed)) return std::string(name.substr(dashed.size()));
  if (starts_with(name, plain)) return std::string(name.substr(plain.size()));
  return std::string(otherwise ? *otherwise : name);
}

// Lower case, as cloud_account_order expects. A missing file, invalid JSON or an email that is not
// a string gives an empty text, which turns the email rule off.
std::string preferred_email() {
  std::ifstream in(app::account_profile_path(), std::ios::binary);
  if (!in) return {};
  std::string text((std::istreambuf_iterator<char>(in)), {});
  auto v = json::parse(text, json::kCommandMaxDepth);
  if (!v) return {};
  const json::Value* e = v->get("email");
  return e && e->is_string() ? ascii_lower(e->as_string()) : std::string();
}

struct Fallback {
  std::string_view provider, display;
};
// The display text is also the folder name looked for under the home folder.
constexpr Fallback kProviders[] = {
    {"google", "Google Drive"}, {"dropbox", "Dropbox"}, {"onedrive", "OneDrive"}, {"box", "Box"}};

}  // namespace

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  return out;
}

std::string trim_unicode_space(std::string_view s) {
  size_t start = 0;
  while (start < s.size()) {
    auto [c, n] = decode_at(s, start);
    if (!is_unicode_space(c)) break;
    start += n;
  }
  // end follows the last character that is not a space, so inner spaces stay: " a b " gives "a b".
  // For blank text end stays at start and the result is empty.
  size_t end = start, i = start;
  while (i < s.size()) {
    auto [c, n] = decode_at(s, i);
    i += n;
    if (!is_unicode_space(c)) end = i;
  }
  return std::string(s.substr(start, end - start));
}

std::optional<uint64_t> count_entries(const std::string& folder) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return std::nullopt;
  uint64_t n = 0;
  // An error part way ends the loop, and the entries read so far are the count; only a folder that
  // cannot be opened gives none.
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    ++n;
  }
  return n;
}

std::string path_text(const std::string& path) { return app::utf8_lossy(path); }

std::string join_path(const std::string& folder, std::string_view name) {
  return (fs::path(folder) / std::string(name)).string();
}

tl::expected<void, std::string> check_cloud_provider(std::string_view provider) {
  for (const auto& p : kProviders) {
    if (p.provider == provider) return {};
  }
  return tl::unexpected(std::string(kUnknownProvider));
}

// An unknown id also gives Google Drive, so check_cloud_provider is the one that tells whether an
// id is known.
std::string_view cloud_display_name(std::string_view provider) {
  if (provider == "box") return "Box";
  if (provider == "onedrive") return "OneDrive";
  if (provider == "dropbox") return "Dropbox";
  return "Google Drive";
}

std::vector<DetectedCloudAccount> detect_cloud_accounts(std::string_view provider) {
  std::vector<DetectedCloudAccount> out;
  const fs::path home = app::home_dir();
  auto add = [&](std::string provider_id, std::string label, std::string email, const std::string& root, bool archived) {
    // A root that cannot be listed is left out. The folder is read through its raw path; path_text
    // is only for the reported text.
    auto count = count_entries(root);
    if (!count) return;
    out.push_back({std::move(provider_id), std::move(label), std::move(email), path_text(root),
                   path_text(join_path(root, kTeskFolderName)), *count, archived});
  };
  std::error_code ec;
  fs::directory_iterator it(home / "Library" / "CloudStorage", ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const std::string name = path_text(it->path().filename().string());
    const std::string lower = ascii_lower(name);
    const std::string path = it->path().string();
    std::error_code exists_ec;
    // Prefers the named subfolder as the root; without it the client folder itself is used.
    auto sub_or_self = [&](std::string_view sub) {
      std::string s = join_path(path, sub);
      return fs::exists(fs::symlink_status(s, exists_ec)) ? s : path;
    };
    if (provider == "box" && starts_with(lower, "box")) {
      add("box", "Box", "Box", sub_or_self("Box"), false);
    } else if (provider == "google" && starts_with(lower, "googledrive")) {
      // "GoogleDrive-work (old)" gives the label "work (old)", the email "work" and, because of
      // its brackets, an archived account.
      std::string rest = trim_unicode_space(after_prefixes(name, "GoogleDrive-", "GoogleDrive", std::nullopt));
      bool archived = rest.find('(') != std::string::npos && rest.find(')') != std::string::npos;
      add("google", rest, first_word(rest), sub_or_self("My Drive"), archived);
    } else if (provider == "dropbox" && starts_with(lower, "dropbox")) {
      std::string rest = trim_unicode_space(after_prefixes(name, "Dropbox-", "Dropbox", std::string_view("Dropbox")));
      add("dropbox", rest.empty() ? "Dropbox" : rest, rest, path, false);
    } else if (provider == "onedrive" && starts_with(lower, "onedrive") &&
               lower.find("onedrivecloudtemp") == std::string::npos &&
               lower.find("sharedlibraries") == std::string::npos) {
      // A bare "OneDrive" leaves nothing after the prefix: the label falls back to the provider's
      // name and the email stays empty.
      std::string rest = trim_unicode_space(after_prefixes(name, "OneDrive-", "OneDrive", std::nullopt));
      add("onedrive", rest.empty() ? "OneDrive" : rest, rest, path, false);
    }
  }
  for (const auto& p : kProviders) {
    if (p.provider != provider) continue;
    std::string root = (home / std::string(p.display)).string();
    std::string text = path_text(root);
    // Compared as reported text, the form in which root_folder is stored, without resolving links.
    bool known = std::any_of(out.begin(), out.end(), [&](const auto& a) { return a.root_folder == text; });
    if (!known) add(std::string(provider), std::string(p.display), std::string(p.display), root, false);
  }
  std::string preferred = preferred_email();
  // Stable, so accounts that tie keep the order in which they were found.
  std::stable_sort(out.begin(), out.end(),
                   [&](const auto& a, const auto& b) { return cloud_account_order(preferred, a, b); });
  return out;
}

// The preferred email must already be lower case. A match on it outweighs the rest, so an archived
// account with that email comes before a live one without it. Otherwise live accounts come before
// archived ones, and then the larger item count comes first.
bool cloud_account_order(std::string_view preferred, const DetectedCloudAccount& a, const DetectedCloudAccount& b) {
  if (!preferred.empty()) {
    bool am = ascii_lower(a.email) == preferred, bm = ascii_lower(b.email) == preferred;
    if (am != bm) return am;
  }
  if (a.is_archived != b.is_archived) return !a.is_archived;
  return a.item_count > b.item_count;
}

json::Value cloud_accounts_to_json(const std::vector<DetectedCloudAccount>& accounts) {
  json::Array out;
  for (const auto& a : accounts) {
    out.push_back(json::Object{{"provider", json::Value(a.provider)},
                               {"label", json::Value(a.label)},
                               {"email", json::Value(a.email)},
                               {"rootFolder", json::Value(a.root_folder)},
                               {"teskFolder", json::Value(a.tesk_folder)},
                               {"itemCount", a.item_count},
                               {"isArchived", a.is_archived}});
  }
  return json::Value(std::move(out));
}

json::Array account_cloud_folders(std::string_view provider) {
  json::Value accounts = cloud_accounts_to_json(detect_cloud_accounts(provider));
  if (json::Array* list = accounts.array_if_mut()) return std::move(*list);
  return json::Array();
}

}  // namespace tesk::cloud
