// File handles and versions. The handle table lives only in file-handles.json: every operation
// reads it afresh under the file-handle lock and writes it back (temporary file, fsync, rename)
// only when it changed. A file that cannot be read back is never rewritten.
#include "files/file_handles.hpp"

#include <cerrno>
#include <charconv>

#include <tesk/json.hpp>

#include "core/crypto.hpp"
#include "platform/file_system.hpp"
#include "shell/app_data.hpp"
#include "shell/opened_files.hpp"
#include "shell/request_helpers.hpp"

namespace tesk::files {

namespace {

constexpr size_t kHandlesReadChunk = 65536;
// Read and write for the owner alone, since the table lists the paths of the user's files.
constexpr uint32_t kPrivateMode = 0600;

platform::FileSystem& fs() { return platform::file_system(); }

void append_number(std::string& out, uint64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

// utf8_lossy replaces invalid bytes, so a text that comes back unchanged was valid.
bool valid_utf8(std::string_view s) { return app::utf8_lossy(s) == s; }

// None when the path names something other than a regular file.
tl::expected<std::optional<std::string>, FileError> read_whole(const std::string& path) {
  auto f = fs().open(path, platform::OpenMode::Read);
  if (!f) return tl::unexpected(f.error());
  // Asks about the opened file, not the path, so the type check and the reads concern the same
  // file even if the path is replaced meanwhile.
  auto st = fs().stat(*f);
  if (!st) return tl::unexpected(st.error());
  if (!st->is_regular()) return std::nullopt;
  std::string text;
  std::vector<uint8_t> chunk(kHandlesReadChunk);
  for (;;) {
    auto n = fs().read(*f, chunk);
    if (!n) return tl::unexpected(n.error());
    if (*n == 0) break;
    text.append(reinterpret_cast<const char*>(chunk.data()), *n);
  }
  return text;
}

}  // namespace

// The mutex is never deleted, so a thread still running while static objects are destroyed at exit
// can use it. It is not recursive: a caller that holds it must not call register_file_handle,
// which takes it itself.
std::mutex& file_handle_lock() {
  static auto* lock = new std::mutex();
  return *lock;
}

// Two digits for each byte, high half first: 0x2F gives "2f".
std::string hex_lower(const uint8_t* data, size_t size) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(size * 2);
  for (size_t i = 0; i < size; ++i) {
    out += kHex[data[i] >> 4];
    out += kHex[data[i] & 15];
  }
  return out;
}

std::string random_hex_id() {
  auto bytes = app::random_bytes(kHandleIdBytes);
  return hex_lower(bytes.data(), bytes.size());
}

std::string file_handles_path() { return (app::app_data_dir() / std::string(kHandlesFileName)).string(); }

// A missing file is an empty table; any other failure is an error. The difference matters to
// register_file_handle, which would otherwise save a nearly empty table over entries it could not
// read. Takes no lock itself.
tl::expected<FileHandleTable, std::string> load_file_handles() {
  auto text = read_whole(file_handles_path());
  if (!text) {
    if (text.error().code == ENOENT) return FileHandleTable{};
    return tl::unexpected(text.error().description());
  }
  if (!*text) return tl::unexpected(std::string(kHandlesUnreadable));
  auto parsed = json::parse(**text, json::kCommandMaxDepth);
  if (!parsed) return tl::unexpected(std::string(kHandlesUnreadable));
  const json::Object* obj = parsed->object_if();
  if (!obj) return tl::unexpected(std::string(kHandlesUnreadable));
  FileHandleTable table;
  // One record without a text path fails the whole load, because skipping it would lose it at the
  // next save.
  for (const auto& [id, record] : *obj) {
    const json::Value* path = record.get("path");
    if (!path || !path->is_string()) return tl::unexpected(std::string(kHandlesUnreadable));
    table[id] = FileRecord{path->as_string()};
  }
  return table;
}

// Replaces the whole table. The caller holds the file-handle lock, so that no other change comes
// between its load and this save.
tl::expected<void, std::string> save_file_handles(const FileHandleTable& table) {
  json::Object obj;
  for (const auto& [id, record] : table) {
    // JSON text must be valid Unicode. This is tested before a file is created, so a refusal
    // leaves the folder as it was.
    if (!valid_utf8(record.path) || !valid_utf8(id)) {
      return tl::unexpected(std::string("A saved file path is not valid Unicode."));
    }
    obj.set(id, json::Value(json::Object{{"path", json::Value(record.path)}}));
  }
  std::string text = json::write_compact(json::Value(std::move(obj)));
  std::string target = file_handles_path();
  std::string folder = platform::parent_folder(target);
  app::ensure_dir(folder);
  // In the target's own folder, because a rename works only within one file system. The random
  // part keeps a leftover temporary file from blocking a new save.
  std::string tmp = folder + "/file-handles." + random_hex_id() + ".tmp";
  // Used once the temporary file exists; a failed open returns directly, as there is nothing to
  // remove.
  auto fail = [&](const FileError& e) -> tl::expected<void, std::string> {
    (void)fs().remove(tmp);
    return tl::unexpected(e.description());
  };
  auto f = fs().open(tmp, platform::OpenMode::CreateNew, kPrivateMode);
  if (!f) return tl::unexpected(f.error().description());
  auto bytes = std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size());
  if (auto w = fs().write_all(*f, bytes); !w) return fail(w.error());
  // The contents must reach the disk before the rename, or a crash could leave the real name on an
  // incomplete table.
  if (auto s = fs().sync(*f); !s) return fail(s.error());
  f->close();
  // Up to here the old table is untouched. The folder sync after it makes the rename durable; its
  // failure is not reported, as the new table is already in place.
  if (auto r = fs().rename(tmp, target); !r) return fail(r.error());
  (void)fs().sync_folder(folder);
  return {};
}

// Gives the same id for a path already in the table. The path should be a final path, since
// resolve_file_handle refuses a record whose links lead elsewhere. The lock is held from load to
// save, so two registrations cannot overwrite each other's entry.
tl::expected<std::string, std::string> register_file_handle(const std::string& path) {
  std::lock_guard lock(file_handle_lock());
  auto table = load_file_handles();
  if (!table) return tl::unexpected(std::move(table.error()));
  bool dropped = false;
  for (auto it = table->begin(); it != table->end();) {
    auto st = fs().stat_path(it->second.path, true);
    // Only a file reported as not found loses its entry. Other errors, such as a denied
    // permission, keep it, as the file may still be there.
    if (!st && st.error().not_found()) {
      it = table->erase(it);
      dropped = true;
    } else {
      ++it;
    }
  }
  for (const auto& [id, record] : *table) {
    if (!paths_equal(record.path, path)) continue;
    // For a known path the table is written back only if entries were dropped above.
    if (dropped) {
      if (auto s = save_file_handles(*table); !s) return tl::unexpected(std::move(s.error()));
    }
    return id;
  }
  std::string id = random_hex_id();
  (*table)[id] = FileRecord{path};
  // Saved before the id is returned, so an id that the caller receives can be resolved later.
  if (auto s = save_file_handles(*table); !s) return tl::unexpected(std::move(s.error()));
  return id;
}

// Gives the path for an id after checking that it still leads to the same place. Takes no lock
// itself.
tl::expected<std::string, std::string> resolve_file_handle(std::string_view id) {
  auto table = load_file_handles();
  if (!table) return tl::unexpected(std::move(table.error()));
  auto it = table->find(std::string(id));
  if (it == table->end()) return tl::unexpected(std::string(kHandleUnavailable));
  // The links are followed anew on each call: if a folder on the way has since become a link to
  // another place, the final path differs from the stored one and the handle is refused.
  auto fin = final_path(it->second.path);
  if (!fin) return tl::unexpected(file_error_message(fin.error()));
  if (!paths_equal(*fin, it->second.path)) return tl::unexpected(std::string(kPathChanged));
  return it->second.path;
}

// The file must exist, because the path is asked of an opened file and not worked out from the
// text.
tl::expected<std::string, FileError> final_path(const std::string& path) {
  auto f = fs().open(path, platform::OpenMode::Locate);
  if (!f) return tl::unexpected(f.error());
  return fs().final_path(*f);
}

bool paths_equal(std::string_view a, std::string_view b) { return app::same_path_components(a, b); }

// One try at once and one more after each listed wait, but only while another program's sharing
// lock is the cause. Other errors return immediately; after the last wait the last result stands.
tl::expected<File, FileError> open_shared_with_retry(const std::string& path, bool write) {
  auto mode = write ? platform::OpenMode::ReadWrite : platform::OpenMode::Read;
  auto f = fs().open(path, mode);
  for (unsigned wait : kOpenRetryWaitsMs) {
    if (f || !f.error().sharing_violation()) return f;
    fs().sleep_ms(wait);
    f = fs().open(path, mode);
  }
  return f;
}

// Joins device, upper and lower half of the inode, time and size with "-": device 5, inode
// 0x100000002, time 7 and size 9 give "5-1-2-7-9". Time and size come from the caller, so
// file_version can pass the byte count it really read.
tl::expected<std::string, FileError> file_identity(const File& file, int64_t mtime_ns, uint64_t size) {
  auto st = fs().stat(file);
  if (!st) return tl::unexpected(st.error());
  std::string out;
  append_number(out, st->device);
  out += '-';
  append_number(out, st->inode >> 32);
  out += '-';
  append_number(out, st->inode & 0xFFFFFFFFu);
  out += '-';
  if (mtime_ns < 0) {
    out += '-';
    // Negating the lowest int64_t would overflow, so 1 is added before the negation and again
    // after it: -5 becomes -4, then 4, then 5.
    append_number(out, static_cast<uint64_t>(-(mtime_ns + 1)) + 1);
  } else {
    append_number(out, static_cast<uint64_t>(mtime_ns));
  }
  out += '-';
  append_number(out, size);
  return out;
}

// Builds the version from the file's identity and the SHA-256 of its contents. The identity is
// taken before and after reading, and a difference is reported as a change instead of giving a
// version for mixed contents. With a buffer, the hashed bytes are also kept there.
tl::expected<std::string, std::string> file_version(const std::string& path, std::vector<uint8_t>* buffer) {
  auto f = open_shared_with_retry(path, false);
  if (!f) return tl::unexpected(file_error_message(f.error()));
  auto st = fs().stat(*f);
  if (!st) return tl::unexpected(file_error_message(st.error()));
  // Folders, FIFOs and devices: only a regular file has a version.
  if (!st->is_regular()) return tl::unexpected(std::string(kFileGone));
  // Tested before the buffer is reserved, so a huge file cannot ask for that much memory.
  if (st->size > kMaxFileSize) return tl::unexpected(std::string(kFileTooLarge));
  auto first = file_identity(*f, st->mtime_ns, st->size);
  if (!first) return tl::unexpected(file_error_message(first.error()));
  // The room beyond the size lets the last read, which finds the end of the file, fit without
  // enlarging the buffer.
  if (buffer) buffer->reserve(static_cast<size_t>(st->size) + kReadSlack);
  pdf::Sha256 sha;
  std::vector<uint8_t> chunk(buffer ? 0 : kVersionChunk);
  uint64_t total = 0;
  for (;;) {
    uint8_t* dst;
    size_t want = kVersionChunk;
    if (buffer) {
      // Within the reserved room, so the buffer never moves while the file has its size.
      size_t at = buffer->size();
      size_t room = buffer->capacity() - at;
      if (room > 0) want = std::min(want, room);
      buffer->resize(at + want);
      dst = buffer->data() + at;
    } else {
      dst = chunk.data();
    }
    auto n = fs().read(*f, std::span(dst, want));
    // Drops the part the read did not fill: with 100 bytes held, 50 wanted and 20 read, 150
    // shrinks to 120. Shrinking does not move the storage, so dst is still valid for the hash
    // below.
    if (buffer) buffer->resize(buffer->size() - want + (n ? *n : 0));
    if (!n) return tl::unexpected(file_error_message(n.error()));
    if (*n == 0) break;
    sha.update(std::span<const uint8_t>(dst, *n));
    total += *n;
    // Ends the loop for a file that keeps growing; the test after the loop then refuses it.
    if (total > kMaxFileSize) break;
  }
  auto after = fs().stat(*f);
  if (!after) return tl::unexpected(file_error_message(after.error()));
  // A byte count that differs from the size now reported means the file grew or shrank during the
  // read.
  if (total > kMaxFileSize || total != after->size) return tl::unexpected(std::string(kChangedWhileSaving));
  auto second = file_identity(*f, after->mtime_ns, total);
  if (!second) return tl::unexpected(file_error_message(second.error()));
  if (*second != *first) return tl::unexpected(std::string(kChangedWhileSaving));
  auto digest = sha.finish();
  return *first + ":" + hex_lower(digest.data(), digest.size());
}

// The bytes come from the same read that was hashed, so the version belongs to exactly these
// contents.
tl::expected<VersionedBytes, std::string> read_file_with_version(const std::string& path) {
  VersionedBytes out;
  auto v = file_version(path, &out.bytes);
  if (!v) return tl::unexpected(std::move(v.error()));
  out.version = std::move(*v);
  return out;
}

// Reads one byte past the limit so the caller can tell a file that fits from one that does not:
// with limit 10, a file of 25 bytes gives 11. The limit must be below the largest uint64_t, or cap
// would wrap to 0.
tl::expected<std::vector<uint8_t>, FileError> read_up_to(const File& file, uint64_t limit, uint64_t expected_size) {
  const uint64_t cap = limit + 1;
  std::vector<uint8_t> out;
  // The expected size is just a hint for the reservation, capped by the limit; a file that has
  // grown is still read up to cap.
  out.reserve(static_cast<size_t>(std::min(expected_size, limit) + 1));
  while (out.size() < cap) {
    size_t at = out.size();
    size_t want = static_cast<size_t>(std::min<uint64_t>(kVersionChunk, cap - at));
    // Within the first allocation while the file keeps its expected size, so the buffer of a
    // large file is never moved (and briefly doubled) for its last chunk.
    if (size_t room = out.capacity() - at; room > 0) want = std::min(want, room);
    out.resize(at + want);
    auto n = fs().read(file, std::span(out.data() + at, want));
    out.resize(at + (n ? *n : 0));
    if (!n) return tl::unexpected(n.error());
    if (*n == 0) break;
  }
  return out;
}

// The three known causes get the program's own texts, tested in this order; anything else shows
// the error's own description.
std::string file_error_message(const FileError& error) {
  if (error.sharing_violation()) return std::string(kOpenElsewhere);
  if (error.not_found()) return std::string(kFileGone);
  if (error.permission_denied()) return std::string(kReadOnly);
  return error.description();
}

}  // namespace tesk::files
