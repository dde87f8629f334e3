// The read commands. Reads by handle and the same-file check hold the file-handle lock for
// their whole work, so they never see a save half done; a read by token takes it only inside
// the registration.
#include "files/read_commands.hpp"

#include <cstring>

#include "files/file_handles.hpp"
#include "files/open_tokens.hpp"
#include "shell/command_wrappers.hpp"
#include "shell/subsystem_commands.hpp"

namespace tesk::files {

namespace {

app::CommandResult frame_result(tl::expected<json::SharedBytes, std::string> r) {
  return r ? app::CommandResult::raw(std::move(*r)) : app::CommandResult::error(std::move(r.error()));
}

// Taking the entry removes it, so a token that holds bytes is spent even though the answer is an
// error.
tl::expected<std::string, std::string> path_of_token(const std::string& token) {
  auto entry = take_open_token(token);
  if (!entry) return tl::unexpected(std::move(entry.error()));
  const auto* p = std::get_if<OpenTokenPath>(&*entry);
  if (!p) return tl::unexpected(std::string(kBytesTokenForPath));
  return p->path;
}

// The caller must not hold the file-handle lock, because register_file_handle takes it and it is
// not reentrant. The same final path is read and registered, so the handle names the path the
// bytes came from.
tl::expected<json::SharedBytes, std::string> read_path(const std::string& path) {
  auto fin = final_path(path);
  if (!fin) return tl::unexpected(file_error_message(fin.error()));
  auto read = read_file_with_version(*fin);
  if (!read) return tl::unexpected(std::move(read.error()));
  std::optional<std::string> handle;
  // A failed registration does not fail the read: the page still gets the bytes, with a null
  // handle in the header.
  if (auto id = register_file_handle(*fin)) handle = std::move(*id);
  return framed_file_reply(handle, read->version, std::move(read->bytes));
}

}  // namespace

json::SharedBytes framed_file_reply(const std::optional<std::string>& handle, const std::string& version,
                                    std::vector<uint8_t> bytes) {
  json::Object header{{"handle", handle ? json::Value(*handle) : json::Value()}, {"version", json::Value(version)}};
  std::string text = json::write_compact(json::Value(std::move(header)));
  // For a header text of 300 bytes, lead is 304 and the four length bytes become 44, 1, 0, 0, as
  // 300 = 256 + 44. The length counts the header text alone, without these four bytes.
  const size_t lead = kFrameLengthBytes + text.size();
  // A buffer with 512 spare bytes takes a header text of up to 508 without reallocating; a longer
  // one costs a single reallocation here.
  bytes.reserve(bytes.size() + lead);
  // Opens a zeroed gap by shifting the file's bytes up. The length and header are written into it
  // afterwards, so they overwrite no file data.
  bytes.insert(bytes.begin(), lead, 0);
  const auto n = static_cast<uint32_t>(text.size());
  // Shifting the value gives the low byte first whatever the byte order of the machine.
  for (size_t i = 0; i < kFrameLengthBytes; ++i) bytes[i] = static_cast<uint8_t>(n >> (8 * i));
  std::memcpy(bytes.data() + kFrameLengthBytes, text.data(), text.size());
  return std::make_shared<const std::vector<uint8_t>>(std::move(bytes));
}

tl::expected<json::SharedBytes, std::string> read_file_handle(const std::string& handle) {
  // One lock spans both the lookup and the read, so a save that holds it cannot fall between them.
  // It is a unique_lock so that it can be released early.
  std::unique_lock lock(file_handle_lock());
  auto path = resolve_file_handle(handle);
  if (!path) return tl::unexpected(std::move(path.error()));
  auto read = read_file_with_version(*path);
  // The bytes and version are now in memory, so other file work need not wait while the frame is
  // built.
  lock.unlock();
  if (!read) return tl::unexpected(std::move(read.error()));
  // The header's handle is null because the caller already has the one it asked with.
  return framed_file_reply(std::nullopt, read->version, std::move(read->bytes));
}

// Compares the paths recorded in one loaded table, so both handles are judged against the same
// state.
tl::expected<bool, std::string> same_file(const std::string& first, const std::string& second) {
  std::lock_guard lock(file_handle_lock());
  auto table = load_file_handles();
  if (!table) return tl::unexpected(std::move(table.error()));
  auto a = table->find(first);
  auto b = table->find(second);
  // An unknown handle answers false, not an error; this also has to come before either iterator is
  // read. An error means the table itself could not be loaded.
  if (a == table->end() || b == table->end()) return false;
  return paths_equal(a->second.path, b->second.path);
}

void cmd_read_file_handle(webapp::CommandRequest& req) {
  app::spawn_command(req, [](const webapp::CommandRequest& r) -> tl::expected<app::BlockingBody, std::string> {
    auto handle = app::Args(r).text("handle");
    if (!handle) return tl::unexpected(std::move(handle.error()));
    // The body owns its copy of the handle and keeps no reference to the request.
    return app::BlockingBody([handle = std::move(*handle)]() { return frame_result(read_file_handle(handle)); });
  });
}

// The token is spent even if the read then fails, so a later read needs the returned handle or a
// new token.
void cmd_read_opened_pdf(webapp::CommandRequest& req) {
  app::spawn_command(req, [](const webapp::CommandRequest& r) -> tl::expected<app::BlockingBody, std::string> {
    auto token = app::Args(r).text("token");
    if (!token) return tl::unexpected(std::move(token.error()));
    // Used up here, before any blocking work.
    auto path = path_of_token(*token);
    if (!path) return tl::unexpected(std::move(path.error()));
    return app::BlockingBody([path = std::move(*path)]() { return frame_result(read_path(path)); });
  });
}

void cmd_same_file(webapp::CommandRequest& req) {
  app::spawn_command(req, [](const webapp::CommandRequest& r) -> tl::expected<app::BlockingBody, std::string> {
    app::Args args(r);
    auto first = args.text("first");
    // Arguments are checked in order, so when both are bad the error is the one for "first".
    if (!first) return tl::unexpected(std::move(first.error()));
    auto second = args.text("second");
    if (!second) return tl::unexpected(std::move(second.error()));
    return app::BlockingBody([first = std::move(*first), second = std::move(*second)]() {
      auto same = same_file(first, second);
      return same ? app::CommandResult::json(json::Value(*same)) : app::CommandResult::error(std::move(same.error()));
    });
  });
}

}  // namespace tesk::files
