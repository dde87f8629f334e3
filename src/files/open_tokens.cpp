// The token table and the opened-file records. The table's lock is held for one insert,
// eviction or removal only; during a drain the opened-files queue's lock is held around it
// (queue first, then tokens).
#include "files/open_tokens.hpp"

#include "platform/dialogs.hpp"
#include "platform/file_system.hpp"
#include "shell/app_data.hpp"
#include "shell/opened_files.hpp"
#include "shell/command_wrappers.hpp"
#include "shell/request_helpers.hpp"
#include "shell/subsystem_commands.hpp"

namespace tesk::files {

namespace {

// Only documents held in memory weigh anything here: a path entry or a null pointer counts as 0.
// Registration adds this figure and removal subtracts it, so bytes_ stays the sum over the entries
// held.
uint64_t entry_bytes(const OpenTokenEntry& e) {
  const auto* b = std::get_if<json::SharedBytes>(&e);
  return b && *b ? (*b)->size() : 0;
}

}  // namespace

// The caller already holds lock_. The map entry goes last, because its size and its place in
// order_ are both read from it.
void OpenTokenTable::remove(std::unordered_map<std::string, Held>::iterator it) {
  bytes_ -= entry_bytes(it->second.entry);
  order_.erase(it->second.age);
  entries_.erase(it);
}

std::string OpenTokenTable::register_token(OpenTokenEntry entry) {
  std::string token = app::unique_id();
  // Measured before the entry is moved into the table; a moved-from pointer would count as 0.
  uint64_t incoming = entry_bytes(entry);
  std::lock_guard lock(lock_);
  // A repeated token must go first: emplace keeps an existing key, which would leave the new
  // order_ node and byte count with no entry behind them.
  if (auto old = entries_.find(token); old != entries_.end()) remove(old);
  // The count is tested before the insert, so finding 64 entries evicts none and the table grows
  // to 65; the next call finds 65, evicts one and ends at 65 again. A document bigger than the
  // whole byte cap empties the table and is still accepted, since the loop stops once order_ is
  // empty.
  while (!order_.empty() &&
         (entries_.size() > kMaxTokensBeforeEviction || (incoming > 0 && bytes_ + incoming > max_bytes_))) {
    remove(entries_.find(order_.front()));
  }
  // Pushed before the emplace so that std::prev(order_.end()) is this token's own node. List
  // iterators survive the removal of other nodes, so the stored one stays usable.
  order_.push_back(token);
  bytes_ += incoming;
  entries_.emplace(token, Held{std::move(entry), std::prev(order_.end())});
  return token;
}

tl::expected<OpenTokenEntry, std::string> OpenTokenTable::take(const std::string& token) {
  std::lock_guard lock(lock_);
  auto it = entries_.find(token);
  if (it == entries_.end()) return tl::unexpected(std::string(kTokenGone));
  OpenTokenEntry entry = std::move(it->second.entry);
  // Measured on the moved-out entry. Calling remove() here would measure the emptied one in the
  // map and leave bytes_ too high.
  bytes_ -= entry_bytes(entry);
  order_.erase(it->second.age);
  entries_.erase(it);
  return entry;
}

size_t OpenTokenTable::size() const {
  std::lock_guard lock(lock_);
  return entries_.size();
}

uint64_t OpenTokenTable::held_bytes() const {
  std::lock_guard lock(lock_);
  return bytes_;
}

OpenTokenTable& open_tokens() {
  // Allocated once and not deleted, so the table stays usable while other statics are destroyed at
  // exit.
  static auto* table = new OpenTokenTable();
  return *table;
}

std::string register_open_token(OpenTokenEntry entry) { return open_tokens().register_token(std::move(entry)); }

tl::expected<OpenTokenEntry, std::string> take_open_token(const std::string& token) {
  return open_tokens().take(token);
}

std::optional<OpenedFile> opened_file_record(const std::string& path) {
  auto st = platform::file_system().stat_path(path, true);
  if (!st || st->is_dir() || st->is_link()) return std::nullopt;
  std::string name(platform::last_component(path));
  // A name that changes under the lossy conversion is not valid UTF-8 and gets the default name.
  // The token still carries the exact path, so the file can be opened all the same.
  if (name.empty() || app::utf8_lossy(name) != name) name = std::string(kDefaultDocumentName);
  OpenedFile f{std::move(name), register_open_token(OpenTokenPath{path}), st->size};
  return f;
}

json::Value write_opened_file_json(const OpenedFile& file) {
  return json::Object{{"name", json::Value(file.name)}, {"token", json::Value(file.token)}, {"size", file.size}};
}

json::Value drain_open_files() {
  app::page_ready().store(true);
  json::Array records;
  // Paths that yield no record are skipped, so the array can be shorter than the queue.
  // Registration locks the token table inside this callback, so code holding the table's lock must
  // not call into the queue.
  app::opened_files().drain([&](std::vector<std::string> paths) {
    for (const auto& p : paths) {
      if (auto rec = opened_file_record(p)) records.push_back(write_opened_file_json(*rec));
    }
  });
  return json::Value(std::move(records));
}

json::Value pick_pdf_file(webapp::AppHandle& app) {
  auto path = platform::show_open_dialog(app);
  // The page gets null both when the dialog gives no path and when the chosen path yields no
  // record.
  if (!path) return json::Value();
  auto rec = opened_file_record(*path);
  return rec ? write_opened_file_json(*rec) : json::Value();
}

tl::expected<json::SharedBytes, std::string> take_bytes(const std::string& token) {
  auto entry = take_open_token(token);
  if (!entry) return tl::unexpected(std::move(entry.error()));
  if (auto* b = std::get_if<json::SharedBytes>(&*entry)) return std::move(*b);
  // The token is already used up at this point: asking for bytes with a path token spends it.
  return tl::unexpected(std::string(kPathTokenForBytes));
}

void cmd_drain_open_files(webapp::CommandRequest& req) { req.responder.resolve(drain_open_files()); }

void cmd_pick_pdf_file(webapp::CommandRequest& req) {
  app::spawn_command(req, [](const webapp::CommandRequest& r) -> tl::expected<app::BlockingBody, std::string> {
    webapp::AppHandle* handle = r.app;
    return app::BlockingBody([handle]() {
      return app::CommandResult::json(handle ? pick_pdf_file(*handle) : json::Value());
    });
  });
}

// Answered directly, without a blocking body, since it only moves a shared pointer out of the
// table.
void cmd_take_bytes(webapp::CommandRequest& req) {
  auto token = app::Args(req).text("token");
  if (!token) {
    req.responder.reject_text(std::move(token.error()));
    return;
  }
  auto bytes = take_bytes(*token);
  if (!bytes) {
    req.responder.reject_text(std::move(bytes.error()));
    return;
  }
  req.responder.resolve_raw(std::move(*bytes));
}

}  // namespace tesk::files
