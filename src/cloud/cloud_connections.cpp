// cloud-connections.json and the resolution rules. Every read-modify-write of the file holds
// the process-wide connections lock; writes go through a temporary file and a rename, and
// their errors are ignored (a connection that cannot be written is not kept).
#include "cloud/cloud_connections.hpp"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "shell/app_data.hpp"
#include "shell/command_wrappers.hpp"
#include "shell/request_helpers.hpp"
#include "shell/subsystem_commands.hpp"

namespace tesk::cloud {

namespace {

namespace fs = std::filesystem;

// resolve_cloud_connection joins this with the app identifier and "/cloud". A stored root
// containing the result is replaced by a detected account or dropped.
constexpr std::string_view kOldInternalFolder = "Application Support/";

// Replaces the whole file, so the object must be the full one read under the same lock. Passing
// just one provider's entry would drop the others.
void write_connections(const json::Object& obj) {
  std::string text = json::write_compact(json::Value(obj));
  (void)app::write_private_file(cloud_connections_path(),
                                std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

// entry_matches compares these fields, apart from the time. A field added here needs a test there
// too, or a change in it alone would not be stored when an account is adopted again.
json::Value connection_entry(const DetectedCloudAccount& a) {
  return json::Object{{"connected", true},
                      {"rootFolder", json::Value(a.root_folder)},
                      {"folder", json::Value(a.tesk_folder)},
                      {"email", json::Value(a.email)},
                      {"label", json::Value(a.label)},
                      {"connectedAt", app::now_unix_ms()}};
}

// Whether the stored entry already names this account (its time aside).
bool entry_matches(const json::Value* entry, const DetectedCloudAccount& a) {
  if (!entry || !entry->is_object()) return false;
  // A missing key or a value of another type counts as different, so a damaged entry is rewritten
  // rather than kept.
  auto text_is = [&](std::string_view key, const std::string& want) {
    const json::Value* v = entry->get(key);
    return v && v->is_string() && v->as_string() == want;
  };
  const json::Value* c = entry->get("connected");
  return c && c->is_bool() && c->as_bool() && text_is("rootFolder", a.root_folder) &&
         text_is("folder", a.tesk_folder) && text_is("email", a.email) && text_is("label", a.label);
}

// Connects the account; the caller holds the connections lock.
void store_connection(std::string_view provider, const DetectedCloudAccount& a, bool skip_if_same) {
  // Runs before the comparison below, so the folder is ensured even when the entry itself needs no
  // write.
  app::ensure_dir(a.tesk_folder);
  // Read again under the lock; only this provider's key is changed and the other entries are
  // written back as they were.
  json::Object obj = read_cloud_connections();
  // Re-adopting the account already stored would only renew its time: nothing to write.
  if (skip_if_same && entry_matches(obj.find(provider), a)) return;
  obj.set(std::string(provider), connection_entry(a));
  write_connections(obj);
}

// Gives the synced root from either form of entry; an empty result means no usable root. With only
// "folder" set, "/home/u/Dropbox/Tesk" gives "/home/u/Dropbox", while "/home/u/Dropbox/Work" is
// returned whole.
std::string stored_root(const json::Value& entry) {
  if (const json::Value* r = entry.get("rootFolder"); r && r->is_string()) return r->as_string();
  const json::Value* f = entry.get("folder");
  if (!f || !f->is_string()) return {};
  fs::path p(f->as_string());
  std::string last = p.filename().string();
  if ((last == "TeskPDF" || last == "Tesk") && app::utf8_lossy(last) == last) {
    std::string parent = p.parent_path().string();
    // A bare "Tesk" has no parent. Returning the empty parent would read as "no root stored".
    return parent.empty() ? f->as_string() : parent;
  }
  return f->as_string();
}

std::string no_folder_message(std::string_view provider) {
  std::string name(cloud_display_name(provider));
  return "No " + name + " folder was selected. Choose your synced " + name + " folder or open " + name +
         " in your browser.";
}

// This is a normal answer with ok set to false, not a rejected command; cloud_connect uses
// tl::unexpected for the latter.
json::Value failure(std::string message) {
  return json::Object{{"ok", false}, {"error", json::Value(std::move(message))}};
}

}  // namespace

std::string cloud_connections_path() { return (app::app_data_dir() / std::string(kConnectionsFileName)).string(); }

// Takes no lock itself: a caller that writes the object back must already hold the connections
// lock. Since a damaged file reads as empty, the next store writes a file with just the one
// provider in it.
json::Object read_cloud_connections() {
  std::ifstream in(cloud_connections_path(), std::ios::binary);
  if (!in) return {};
  std::string text((std::istreambuf_iterator<char>(in)), {});
  auto v = json::parse(text, json::kCommandMaxDepth);
  if (!v || !v->is_object()) return {};
  return v->as_object();
}

// Applies the rules from top to bottom, and the first that fits decides. It takes the connections
// lock, so callers call it without holding it, and it may rewrite the file when it adopts an
// account or drops an entry.
std::optional<DetectedCloudAccount> resolve_cloud_connection(std::string_view provider) {
  std::lock_guard lock(app::cloud_connections_lock());
  json::Object obj = read_cloud_connections();
  auto accounts = detect_cloud_accounts(provider);
  const json::Value* entry = obj.find(provider);
  if (!entry || !entry->is_object()) return std::nullopt;
  const json::Value* connected = entry->get("connected");
  // Detected accounts alone do not make a connection: without an entry whose "connected" is the
  // boolean true, nothing is adopted.
  if (!connected || !connected->is_bool() || !connected->as_bool()) return std::nullopt;
  const std::string root = stored_root(*entry);

  // Takes the first account, as the list is sorted best first. Passing true keeps repeated calls
  // from writing the same entry again. With no account the stored entry stays, so it can resolve
  // later when the folder is back.
  auto automatic = [&]() -> std::optional<DetectedCloudAccount> {
    if (accounts.empty()) return std::nullopt;
    store_connection(provider, accounts.front(), true);
    return accounts.front();
  };
  if (root.empty()) return automatic();
  std::string internal = std::string(kOldInternalFolder) + std::string(app::kAppIdentifier) + "/cloud";
  if (root.find(internal) != std::string::npos) {
    // Here, unlike in the other rules, the entry is removed when no account is detected, because
    // its root can never be used.
    if (accounts.empty()) {
      obj.remove(provider);
      write_connections(obj);
      return std::nullopt;
    }
    return automatic();
  }
  // A Google root such as "/home/u/My Drive (1)" is given up only if some detected account is not
  // archived and has content. Otherwise it goes on to the checks below and may still be used.
  if (provider == "google" && root.find('(') != std::string::npos &&
      std::any_of(accounts.begin(), accounts.end(), [](const auto& a) { return !a.is_archived && a.item_count > 0; })) {
    return automatic();
  }
  if (provider == "onedrive") {
    // Lower case makes the match independent of how the folder name is written:
    // "OneDriveCloudTemp" is found too.
    std::string lower = ascii_lower(root);
    if (lower.find("onedrivecloudtemp") != std::string::npos || lower.find("sharedlibraries") != std::string::npos) {
      return automatic();
    }
  }
  // Tests whether the folder can be listed, not whether it has content: an empty folder gives a
  // count of 0, which still counts as present.
  if (!count_entries(root)) return automatic();
  for (const auto& a : accounts) {
    if (a.root_folder == root) return a;
  }
  // The root can be listed but was not detected, so the account is rebuilt from the entry.
  // item_count and is_archived keep their defaults of 0 and false. The label falls back from the
  // stored one to the folder's name, then to the provider's key.
  DetectedCloudAccount built;
  built.provider = std::string(provider);
  const json::Value* label = entry->get("label");
  std::string last = fs::path(root).filename().string();
  if (label && label->is_string()) built.label = label->as_string();
  else if (!last.empty() && app::utf8_lossy(last) == last) built.label = last;
  else built.label = std::string(provider);
  const json::Value* email = entry->get("email");
  built.email = email && email->is_string() ? email->as_string() : built.label;
  built.root_folder = root;
  built.tesk_folder = path_text(join_path(root, kTeskFolderName));
  return built;
}

tl::expected<std::string, std::string> cloud_tesk_folder(std::string_view provider) {
  std::string folder;
  if (auto a = resolve_cloud_connection(provider)) {
    folder = a->tesk_folder;
  } else {
    // Falls back to the best detected account without storing it, so asking for the folder does
    // not connect the provider.
    auto accounts = detect_cloud_accounts(provider);
    if (accounts.empty()) return tl::unexpected(std::string(kNothingConnected));
    folder = accounts.front().tesk_folder;
  }
  app::ensure_dir(folder);
  return folder;
}

std::string cloud_status_json(std::string_view provider) {
  auto accounts = detect_cloud_accounts(provider);
  // This can change the connections file, so even a status request may write. The account list is
  // reported whether or not anything resolves, while the text fields become empty strings.
  auto resolved = resolve_cloud_connection(provider);
  auto text = [&](std::string DetectedCloudAccount::*field) {
    return json::Value(resolved ? (*resolved).*field : std::string());
  };
  json::Object status{{"available", true},
                      {"connected", resolved.has_value()},
                      {"email", text(&DetectedCloudAccount::email)},
                      {"name", json::Value(resolved ? std::string(cloud_display_name(provider)) : std::string())},
                      {"rootFolder", text(&DetectedCloudAccount::root_folder)},
                      {"folder", text(&DetectedCloudAccount::tesk_folder)},
                      {"accounts", cloud_accounts_to_json(accounts)},
                      {"persistent", true},
                      {"renewable", true},
                      {"provider", json::Value(std::string(provider))}};
  return json::write_compact(json::Value(std::move(status)));
}

// A given folder must equal the root of a detected account exactly, so a path from the request is
// not stored unless detection found it too. An unknown folder rejects the command; a folder that
// cannot be listed, or no account at all, gives an answer with ok false.
tl::expected<json::Value, std::string> cloud_connect(std::string_view provider, const std::optional<std::string>& folder) {
  auto accounts = detect_cloud_accounts(provider);
  // Points into accounts, so that vector must stay unchanged until the connection is stored.
  const DetectedCloudAccount* chosen = nullptr;
  if (folder) {
    for (const auto& a : accounts) {
      if (a.root_folder == *folder) {
        chosen = &a;
        break;
      }
    }
    if (!chosen) return tl::unexpected(std::string(kUseFolderPicker));
    if (!count_entries(*folder)) return failure(no_folder_message(provider));
  } else {
    if (accounts.empty()) return failure(no_folder_message(provider));
    chosen = &accounts.front();
  }
  {
    // The inner block releases the lock before cloud_status_json, which takes it again through
    // resolve_cloud_connection.
    std::lock_guard lock(app::cloud_connections_lock());
    // False makes an explicit connect write even an unchanged entry, which renews connectedAt.
    store_connection(provider, *chosen, false);
  }
  // The status comes as text and is parsed back so that it nests as an object, not as a string; if
  // parsing fails, an empty object takes its place.
  auto status = json::parse(cloud_status_json(provider), json::kCommandMaxDepth);
  return json::Value(json::Object{{"ok", true}, {"status", status ? *status : json::Value(json::Object{})}});
}

std::string cloud_disconnect(std::string_view provider) {
  {
    std::lock_guard lock(app::cloud_connections_lock());
    json::Object obj = read_cloud_connections();
    // With the entry gone, resolve_cloud_connection finds nothing to resolve, so the status
    // reports no connection even while accounts are still detected. The synced folder and its
    // files are not touched.
    obj.remove(provider);
    write_connections(obj);
  }
  return cloud_status_json(provider);
}

namespace {

using Make = ProviderBodyMaker;

}  // namespace

void cmd_cloud_status(webapp::CommandRequest& req) {
  provider_command(req, [](const app::Args&) -> Make {
    return [](std::string p) { return app::BlockingBody([p] { return text_result(cloud_status_json(p)); }); };
  });
}

void cmd_cloud_connect(webapp::CommandRequest& req) {
  provider_command(req, [](const app::Args& args) -> Make {
    auto folder = args.opt_text("folder");
    // An argument that cannot be read rejects the command, while an absent one gives an empty
    // optional and lets cloud_connect pick the best account.
    if (!folder) return tl::unexpected(std::move(folder.error()));
    return [folder = *folder](std::string p) {
      return app::BlockingBody([p, folder] {
        auto r = cloud_connect(p, folder);
        return r ? text_result(json::write_compact(*r)) : app::CommandResult::error(std::move(r.error()));
      });
    };
  });
}

void cmd_cloud_choose_folder(webapp::CommandRequest& req) {
  provider_command(req, [](const app::Args&) -> Make {
    return [](std::string) {
      return app::BlockingBody(
          [] { return text_result(json::write_compact(failure(std::string(kSelectionCancelled)))); });
    };
  });
}

// The resolution is run for its effect on the stored entry; its result is dropped and the answer
// is false in either case.
void cmd_cloud_reveal_folder(webapp::CommandRequest& req) {
  provider_command(req, [](const app::Args&) -> Make {
    return [](std::string p) {
      return app::BlockingBody([p] {
        (void)resolve_cloud_connection(p);
        return app::CommandResult::json(json::Value(false));
      });
    };
  });
}

void cmd_cloud_disconnect(webapp::CommandRequest& req) {
  provider_command(req, [](const app::Args&) -> Make {
    return [](std::string p) { return app::BlockingBody([p] { return text_result(cloud_disconnect(p)); }); };
  });
}

}  // namespace tesk::cloud
