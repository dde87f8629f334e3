// Safe saving on Linux: the replacement with a backup is a hard link of the old file to the
// backup name followed by an atomic rename of the temporary file over the destination (or, on
// file systems without hard links, a rename to the backup first); the move that must not
// replace is renameat2 with RENAME_NOREPLACE.
#include "files/safe_save.hpp"

#include <cerrno>
#include <system_error>
#include <thread>

#include "core/crypto.hpp"
#include "files/file_handles.hpp"

namespace tesk::files {

namespace {

constexpr uint32_t kNewFileMode = 0666;  // narrowed by the umask
// From this size the new bytes are hashed on a second thread while they are written and synced.
constexpr size_t kHashBesideWriteBytes = 1u << 20;

platform::FileSystem& fs() { return platform::file_system(); }

std::string join(const std::string& folder, std::string_view name) {
  std::string out = folder;
  if (out.empty() || out.back() != '/') out += '/';
  out += name;
  return out;
}

std::string save_file_path(const std::string& folder, const std::string& id, std::string_view ext) {
  return join(folder, std::string(kSaveFilePrefix) + id + std::string(ext));
}

bool no_hard_links(const FileError& e) {
  return e.code == EPERM || e.code == EMLINK || e.code == EOPNOTSUPP || e.code == EXDEV;
}

// One replacement attempt: afterwards either the new file is in place with the old one under
// the backup name, or the error tells why not (the backup may then exist).
tl::expected<void, FileError> replace_once(const std::string& temp, const std::string& destination,
                                           const std::string& backup, const std::string& folder, bool write_through) {
  if (write_through) {
    if (auto s = fs().sync_folder(folder); !s) return s;
  }
  bool linked = true;
  if (auto l = fs().link(destination, backup); !l) {
    if (!no_hard_links(l.error())) return l;
    if (auto r = fs().rename(destination, backup); !r) return r;
    linked = false;
  }
  if (auto r = fs().rename(temp, destination); !r) {
    // With the hard link the old file never left its name: drop the extra name, so only a
    // moved-away original counts as a backup to restore.
    if (linked) (void)fs().remove(backup);
    return r;
  }
  if (write_through) (void)fs().sync_folder(folder);
  return {};
}

// Puts the backup back at the destination. A backup that is still the destination's own
// inode (the hard-link form) only needs its extra name removed.
tl::expected<void, FileError> restore_backup(const std::string& backup, const std::string& destination) {
  auto b = fs().stat_path(backup, false);
  auto d = fs().stat_path(destination, false);
  if (b && d && b->device == d->device && b->inode == d->inode) return fs().remove(backup);
  return fs().rename(backup, destination);
}

bool version_is(const std::string& path, const std::string& version) {
  auto v = file_version(path);
  return v && *v == version;
}

}  // namespace

bool is_save_temp_name(std::string_view name) {
  constexpr std::string_view kTempEnding = ".tmp";
  constexpr size_t kIdDigits = 2 * kHandleIdBytes;
  if (name.size() != kSaveFilePrefix.size() + kIdDigits + kTempEnding.size()) return false;
  if (!name.starts_with(kSaveFilePrefix) || !name.ends_with(kTempEnding)) return false;
  std::string_view id = name.substr(kSaveFilePrefix.size(), kIdDigits);
  return id.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

void remove_stale_save_files(const std::string& folder) {
  auto names = fs().list_folder(folder);
  if (!names) return;
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  const int64_t cutoff_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now - kStaleSaveFileAge).count();
  for (const auto& name : *names) {
    if (!is_save_temp_name(name)) continue;
    const std::string path = join(folder, name);
    // Only a plain file of ours: a link of that name is left, and so is its target.
    auto st = fs().stat_path(path, false);
    if (!st || !st->is_regular() || st->mtime_ns >= cutoff_ns) continue;
    (void)fs().remove(path);
  }
}

tl::expected<void, FileError> move_without_replace(const std::string& temp, const std::string& destination) {
  return fs().rename_noreplace(temp, destination);
}

tl::expected<void, std::string> replace_with_backup(const std::string& temp, const std::string& destination,
                                                    const std::string& save_id, const std::string& expected_version,
                                                    const std::string& temp_version) {
  std::string folder = platform::parent_folder(destination);
  std::string backup = save_file_path(folder, save_id, ".bak");
  bool write_through = true;
  for (int attempt = 1; attempt <= kReplaceAttempts; ++attempt) {
    auto r = replace_once(temp, destination, backup, folder, write_through);
    if (r) {
      if (version_is(backup, expected_version)) {
        (void)fs().remove(backup);
        return {};
      }
      if (version_is(destination, temp_version)) {
        if (fs().rename(backup, destination)) return tl::unexpected(std::string(kChangedWhileSaving));
      }
      return tl::unexpected(std::string(kReplacedUnknown));
    }
    const FileError& e = r.error();
    if (fs().stat_path(backup, false)) {
      if (restore_backup(backup, destination)) return tl::unexpected(file_error_message(e));
      return tl::unexpected(std::string(kRestoreFailed));
    }
    bool last = attempt == kReplaceAttempts;
    if (!last && e.invalid_parameter() && write_through) {
      write_through = false;
      continue;
    }
    if (!last && e.sharing_violation()) {
      fs().sleep_ms(kReplaceRetryWaitsMs[attempt - 1]);
      auto now = file_version(destination);
      if (now && *now != expected_version) return tl::unexpected(std::string(kChangedWhileSaving));
      continue;
    }
    return tl::unexpected(file_error_message(e));
  }
  return tl::unexpected(std::string(kReplacedUnknown));  // not reached: the last attempt returns
}

tl::expected<std::string, std::string> safe_write(const std::string& destination, std::span<const uint8_t> bytes,
                                                  const std::optional<std::string>& expected_version) {
  std::string folder = platform::parent_folder(destination);
  if (folder.empty()) return tl::unexpected(std::string(kNoFolder));
  std::string id = random_hex_id();
  std::string temp = save_file_path(folder, id, ".tmp");
  bool temp_made = false;
  auto fail = [&](std::string text) -> tl::expected<std::string, std::string> {
    if (temp_made) (void)fs().remove(temp);
    return tl::unexpected(std::move(text));
  };

  File target;
  platform::FileStat target_stat;
  if (expected_version) {
    auto t = open_shared_with_retry(destination, true);
    if (!t) return fail(file_error_message(t.error()));
    target = std::move(*t);
    auto st = fs().stat(target);
    if (!st) return fail(file_error_message(st.error()));
    if (!st->is_regular()) return fail(std::string(kFileGone));
    if (!st->has_write_bits()) return fail(std::string(kReadOnly));
    auto again = fs().stat(target);
    if (!again) return fail(file_error_message(again.error()));
    target_stat = *again;
  }

  auto tf = fs().open(temp, platform::OpenMode::CreateNew, kNewFileMode);
  if (!tf) return fail(file_error_message(tf.error()));
  temp_made = true;
  if (expected_version) {
    // Attributes first: setting the mode afterwards keeps it in step with a copied ACL.
    if (auto x = fs().copy_extended_attributes(*tf, target); !x) return fail(file_error_message(x.error()));
    if (auto c = fs().copy_mode_and_owner(*tf, target_stat); !c) return fail(file_error_message(c.error()));
  }
  // The digest only reads the caller's bytes, so it never touches the file system beside the write.
  std::vector<uint8_t> digest_bytes;
  {
    std::jthread hasher;
    if (bytes.size() >= kHashBesideWriteBytes) {
      try {
        hasher = std::jthread([&digest_bytes, bytes] { digest_bytes = pdf::sha256_digest(bytes); });
      } catch (const std::system_error&) {
        // No thread to spare: hashed after the write instead.
      }
    }
    auto w = fs().write_all(*tf, bytes);
    auto s = w ? fs().sync(*tf) : tl::expected<void, FileError>();
    if (hasher.joinable()) hasher.join();
    if (!w) return fail(file_error_message(w.error()));
    if (!s) return fail(file_error_message(s.error()));
  }
  if (digest_bytes.empty()) digest_bytes = pdf::sha256_digest(bytes);
  std::string digest = hex_lower(digest_bytes.data(), digest_bytes.size());
  auto tst = fs().stat(*tf);
  if (!tst) return fail(file_error_message(tst.error()));
  auto tid = file_identity(*tf, tst->mtime_ns, tst->size);
  if (!tid) return fail(file_error_message(tid.error()));
  std::string temp_version = *tid + ":" + digest;
  tf->close();

  if (expected_version) {
    target.close();
    auto fin = final_path(destination);
    if (!fin) return fail(file_error_message(fin.error()));
    if (!paths_equal(*fin, destination)) return fail(std::string(kChangedWhileSaving));
    auto now = file_version(destination);
    if (!now) return fail(std::move(now.error()));
    if (*now != *expected_version) return fail(std::string(kChangedWhileSaving));
    auto r = replace_with_backup(temp, destination, id, *expected_version, temp_version);
    if (!r) return fail(std::move(r.error()));
  } else {
    auto m = move_without_replace(temp, destination);
    if (!m) return fail(file_error_message(m.error()));
    (void)fs().sync_folder(folder);
  }
  remove_stale_save_files(folder);

  auto done = open_shared_with_retry(destination, false);
  if (!done) return temp_version;
  auto dst = fs().stat(*done);
  if (!dst) return temp_version;
  auto did = file_identity(*done, dst->mtime_ns, dst->size);
  if (!did) return temp_version;
  return *did + ":" + digest;
}

tl::expected<void, std::string> overwrite_file(const std::string& destination, std::span<const uint8_t> bytes) {
  auto fin = final_path(destination);
  if (!fin) return tl::unexpected(file_error_message(fin.error()));
  const std::string& target = *fin;
  std::string folder = platform::parent_folder(target);
  if (folder.empty()) return tl::unexpected(std::string(kNoFolder));
  // The same permission the old truncating write needed.
  auto probe = open_shared_with_retry(target, true);
  if (!probe) return tl::unexpected(file_error_message(probe.error()));
  auto st = fs().stat(*probe);
  if (!st) return tl::unexpected(file_error_message(st.error()));
  // A FIFO or a device is never replaced by a file.
  if (!st->is_regular()) return tl::unexpected(std::string(kFileGone));
  std::string temp = save_file_path(folder, random_hex_id(), ".tmp");
  auto tf = fs().open(temp, platform::OpenMode::CreateNew, kNewFileMode);
  if (!tf) return tl::unexpected(file_error_message(tf.error()));
  auto fail = [&](const FileError& e) -> tl::expected<void, std::string> {
    (void)fs().remove(temp);
    return tl::unexpected(file_error_message(e));
  };
  if (auto x = fs().copy_extended_attributes(*tf, *probe); !x) return fail(x.error());
  probe->close();
  if (auto c = fs().copy_mode_and_owner(*tf, *st); !c) return fail(c.error());
  if (auto w = fs().write_all(*tf, bytes); !w) return fail(w.error());
  if (auto s = fs().sync(*tf); !s) return fail(s.error());
  tf->close();
  if (auto r = fs().rename(temp, target); !r) return fail(r.error());
  (void)fs().sync_folder(folder);
  remove_stale_save_files(folder);
  return {};
}

tl::expected<void, FileError> write_replacing(const std::string& destination, std::span<const uint8_t> bytes) {
  std::string folder = platform::parent_folder(destination);
  if (folder.empty()) return tl::unexpected(FileError{EISDIR});
  std::string temp = save_file_path(folder, random_hex_id(), ".tmp");
  auto tf = fs().open(temp, platform::OpenMode::CreateNew, kNewFileMode);
  if (!tf) return tl::unexpected(tf.error());
  auto fail = [&](const FileError& e) -> tl::expected<void, FileError> {
    (void)fs().remove(temp);
    return tl::unexpected(e);
  };
  if (auto w = fs().write_all(*tf, bytes); !w) return fail(w.error());
  if (auto s = fs().sync(*tf); !s) return fail(s.error());
  tf->close();
  if (auto r = fs().rename(temp, destination); !r) return fail(r.error());
  (void)fs().sync_folder(folder);
  remove_stale_save_files(folder);
  return {};
}

}  // namespace tesk::files
