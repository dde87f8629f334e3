// The cloud copies list and the rooted file access it shares with opening. Nothing outside
// the connected root is read: sidecars and own-copies folders whose final paths leave it are
// skipped, and links among the listed PDF files are not listed.
#include "cloud/cloud_copies.hpp"

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <unordered_set>
#include <variant>

#include "cloud/cloud_connections.hpp"
#include "files/file_handles.hpp"
#include "shell/request_helpers.hpp"
#include "shell/subsystem_commands.hpp"

namespace tesk::cloud {

namespace {

namespace fs = std::filesystem;

// Kept in lower case because is_pdf_name lowers the name before comparing, so "Report.PDF"
// matches.
constexpr std::string_view kPdfEnding = ".pdf";
// Folders of the drive's top level whose PDF files are not the user's documents (names
// compared in lower case; the own-copies folders are listed by their own passes).
constexpr std::string_view kSkippedFolders[] = {"tesk",   "teskpdf",     ".trash",         ".tmp", ".encrypted",
                                                ".shortcut-targets-by-id", ".ipynb_checkpoints", "node_modules",
                                                ".git"};

platform::FileSystem& disk() { return platform::file_system(); }

bool ends_with(std::string_view s, std::string_view e) { return s.size() >= e.size() && s.substr(s.size() - e.size()) == e; }

bool is_pdf_name(std::string_view name) { return ends_with(ascii_lower(name), kPdfEnding); }

struct Listed {
  std::string name;  // empty when not valid Unicode
  std::string path;
};

// The entries of a folder in listing order; entries the listing reports as errors are left out.
std::vector<Listed> list_folder(const std::string& folder) {
  std::vector<Listed> out;
  std::error_code ec;
  // The error_code forms do not throw: a folder that cannot be opened gives an empty list, and an
  // error while advancing ends it with the entries read so far.
  fs::directory_iterator it(folder, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::string raw = it->path().filename().string();
    // An empty name fails the PDF and sidecar tests and is skipped by the drive pass, so such
    // files are left out. The path keeps the raw bytes.
    out.push_back({app::utf8_lossy(raw) == raw ? raw : std::string(), it->path().string()});
  }
  return out;
}

// Empty parts are dropped, so "/a//b/" gives "a" and "b". The views point into p, whose text must
// outlive them. "." and ".." are kept as ordinary parts.
std::vector<std::string_view> components(std::string_view p) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i <= p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    if (j > i) out.push_back(p.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

// A plain PDF file of the list, made into its JSON entry only when it is among the kept ones.
struct PlainPdf {
  // The key is the path relative to the connected root, such as "Work/a.pdf", or just "a.pdf" at
  // the top level, where folder is empty.
  std::string key, name, folder;
  std::string_view source_kind;
  uint64_t size = 0, modified_at = 0;
};

json::Value plain_pdf_entry(std::string_view provider, const PlainPdf& p) {
  // The prefix marks an entry made from a plain file: key "Work/a.pdf" gives id "pdf:Work/a.pdf".
  // versionId is the modification time as text, so it changes when that time does.
  std::string id = "pdf:" + p.key;
  return json::Object{{"provider", json::Value(provider)}, {"id", json::Value(id)},
                      {"versionId", json::Value(decimal(p.modified_at))}, {"metadataId", json::Value(id)},
                      {"fileId", json::Value(p.key)},        {"name", json::Value(p.name)},
                      {"folder", json::Value(p.folder)},     {"sourceKind", json::Value(p.source_kind)},
                      {"size", p.size},                      {"modifiedAt", p.modified_at},
                      {"conflict", false}};
}

uint64_t modified_key(const json::Value& entry) {
  const json::Value* m = entry.get("modifiedAt");
  // A missing time, or one not stored as an unsigned number, counts as 0 and sorts last within its
  // group.
  return m && m->is_uint() ? m->as_uint() : 0;
}

bool is_tesk_entry(const json::Value& entry) {
  const json::Value* k = entry.get("sourceKind");
  return k && k->is_string() && k->as_string() == kSourceTesk;
}

// One entry of the list with its sort keys: a sidecar's document or a plain PDF file.
struct Entry {
  bool tesk = false;
  uint64_t modified = 0;
  // A plain file stays in its small form until the list has been cut, which saves building JSON
  // for entries that are dropped.
  std::variant<json::Value, PlainPdf> item;
};

// A listed PDF candidate: a regular file (not a link) with content.
std::optional<platform::FileStat> pdf_candidate(const Listed& e) {
  if (!is_pdf_name(e.name)) return std::nullopt;
  auto st = disk().stat_path(e.path, false);
  if (!st || !st->is_regular() || st->size == 0) return std::nullopt;
  return *st;
}

// Collects entries from one connected root. own_copies fills seen from the sidecars and then uses
// it to hide the PDF files they describe; drive lists the rest and leaves the own-copies folders
// out by name. result and seen are shared by the passes, so ids found in one own-copies folder
// also count in the next.
struct Lister {
  std::string_view provider;
  // Used for listing; the containment checks need root_final, because path_inside compares text
  // and does not follow links.
  std::string root;        // as stored
  std::string root_final;  // empty when the root cannot be resolved
  std::vector<Entry> result;
  std::unordered_set<std::string> seen;

  void add_pdf(std::string key, std::string name, std::string folder, std::string_view source_kind,
               const platform::FileStat& st) {
    uint64_t modified = unix_ms_of(st);
    result.push_back({source_kind == kSourceTesk, modified,
                      PlainPdf{std::move(key), std::move(name), std::move(folder), source_kind, st.size, modified}});
  }

  void own_copies(std::string_view folder_name) {
    // Without a final root nothing can be shown to lie inside it, so the own copies are left out.
    if (root_final.empty()) return;
    const std::string folder = join_path(root, folder_name);
    // The folder may itself be a link, so its final path is checked before anything in it is
    // listed. A missing folder ends the pass here too.
    auto fin = final_folder(folder);
    if (!fin || !path_inside(*fin, root_final)) return;
    const auto entries = list_folder(folder);
    const std::string prefix = std::string(folder_name) + "/";
    for (const auto& e : entries) {
      if (!is_sidecar_name(e.name)) continue;
      auto found = find_inside_root(e.path, root_final);
      if (!found) continue;
      // A sidecar that is too large, unreadable or malformed is skipped without adding to seen, so
      // its PDF can still appear as a plain file below.
      auto bytes = read_rooted(*found, kMaxSidecarBytes);
      if (!bytes) continue;
      auto v = json::parse(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()),
                           json::kCommandMaxDepth);
      if (!v || !v->is_object()) continue;
      const json::Value* doc = v->get("document");
      if (!doc) continue;
      json::Value d = *doc;
      if (json::Object* o = d.object_if_mut()) {
        if (const json::Value* f = o->find("fileId"); f && f->is_string()) {
          // Both forms are kept because the test below tries both: in "Tesk", fileId "a.pdf" adds
          // "Tesk/a.pdf" and "a.pdf".
          seen.insert(prefix + f->as_string());
          seen.insert(f->as_string());
        }
        // Overwrites whatever the sidecar says: the folder it was found in decides its kind and
        // folder.
        o->set("sourceKind", json::Value(kSourceTesk));
        o->set("folder", json::Value(folder_name));
      }
      // Both sort keys are read before d is moved into the result.
      bool tesk = is_tesk_entry(d);
      uint64_t modified = modified_key(d);
      result.push_back({tesk, modified, std::move(d)});
    }
    // Needs a loop of its own after all sidecars are read, since a PDF may be listed before the
    // sidecar that describes it.
    for (const auto& e : list_folder(folder)) {
      if (seen.count(prefix + e.name) || seen.count(e.name)) continue;
      auto st = pdf_candidate(e);
      if (!st) continue;
      add_pdf(prefix + e.name, e.name, std::string(folder_name), kSourceTesk, *st);
    }
  }

  void drive() {
    for (const auto& e : list_folder(root)) {
      if (e.name.empty() || e.name[0] == '.') continue;
      // Links are not followed, so a linked file or folder is neither a regular file nor a
      // directory here and is passed over.
      auto st = disk().stat_path(e.path, false);
      if (!st) continue;
      if (st->is_regular()) {
        if (is_pdf_name(e.name) && st->size > 0) {
          add_pdf(e.name, e.name, "", kSourceDrive, *st);
        }
        continue;
      }
      if (!st->is_dir()) continue;
      const std::string lower = ascii_lower(e.name);
      if (std::find(std::begin(kSkippedFolders), std::end(kSkippedFolders), lower) != std::end(kSkippedFolders)) {
        continue;
      }
      // Goes one level down and no further: "Work/a.pdf" is listed, "Work/2024/b.pdf" is not.
      for (const auto& inner : list_folder(e.path)) {
        if (inner.name.empty() || inner.name[0] == '.') continue;
        auto ist = pdf_candidate(inner);
        if (!ist) continue;
        add_pdf(e.name + "/" + inner.name, inner.name, e.name, kSourceDrive, *ist);
      }
    }
  }
};

}  // namespace

bool is_sidecar_name(std::string_view name) { return ends_with(name, kSidecarSuffix) || ends_with(name, kOldSidecarSuffix); }

// Replaces control characters, slashes, backslashes and colons with '_' and keeps all other bytes,
// so "a/b:c.pdf" becomes "a_b_c.pdf".
std::string safe_file_name(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (size_t i = 0; i < name.size(); ++i) {
    auto c = static_cast<unsigned char>(name[i]);
    if (c < 0x20 || c == 0x7F || c == '/' || c == '\\' || c == ':') {
      out += '_';
    } else if (c == 0xC2 && i + 1 < name.size() && static_cast<unsigned char>(name[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(name[i + 1]) <= 0x9F) {
      out += '_';  // a C1 control character, two bytes in UTF-8
      // Skips the second byte of the pair: 0xC2 0x85 becomes a single '_'. Left in place, that
      // byte would make the result invalid UTF-8.
      ++i;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// Compares whole parts, so "/a/bc" is not inside "/a/b", and the root is not inside itself. Both
// paths must be absolute and already final, as ".." and links are not resolved here.
bool path_inside(std::string_view path, std::string_view root) {
  auto p = components(path), r = components(root);
  if (path.empty() || root.empty() || path[0] != '/' || root[0] != '/') return false;
  // The size test comes first because std::equal reads as many parts of p as r has.
  return p.size() > r.size() && std::equal(r.begin(), r.end(), p.begin());
}

tl::expected<std::string, platform::FileError> final_folder(const std::string& folder) {
  auto f = disk().open(folder, platform::OpenMode::Locate);
  if (!f) return tl::unexpected(f.error());
  return disk().final_path(*f);
}

// root must be a final path. Unresolved means the file could not be opened or examined; Outside
// means it was, but is not a regular file below the root. The path and the stat come from the same
// open file, and read_rooted relies on that stat.
tl::expected<RootedFile, RootedFailure> find_inside_root(const std::string& path, const std::string& root) {
  auto f = disk().open(path, platform::OpenMode::Locate);
  if (!f) return tl::unexpected(RootedFailure::Unresolved);
  auto fin = disk().final_path(*f);
  auto st = disk().stat(*f);
  if (!fin || !st) return tl::unexpected(RootedFailure::Unresolved);
  if (!st->is_regular() || !path_inside(*fin, root)) return tl::unexpected(RootedFailure::Outside);
  return RootedFile{std::move(*fin), *st};
}

tl::expected<std::vector<uint8_t>, RootedReadFailure> read_rooted(const RootedFile& file, uint64_t limit) {
  auto f = files::open_shared_with_retry(file.path, false);
  if (!f) return tl::unexpected(RootedReadFailure::Unreadable);
  auto st = disk().stat(*f);
  // The file is opened again by path, so device and inode are compared to make sure it is still
  // the one find_inside_root checked and not a replacement.
  if (!st || st->device != file.stat.device || st->inode != file.stat.inode || !st->is_regular()) {
    return tl::unexpected(RootedReadFailure::Unreadable);
  }
  if (st->size > limit) return tl::unexpected(RootedReadFailure::TooLarge);
  auto bytes = files::read_up_to(*f, limit, st->size);
  if (!bytes) return tl::unexpected(RootedReadFailure::Unreadable);
  // Checked again after reading, because the file may have grown since its size was taken.
  if (bytes->size() > limit) return tl::unexpected(RootedReadFailure::TooLarge);
  return std::move(*bytes);
}

uint64_t unix_ms_of(const platform::FileStat& st) {
  // Nanoseconds to whole milliseconds: 1'500'000'000 gives 1500. A time before 1970 gives 0, as
  // the cast would turn it into a huge number.
  return st.mtime_ns < 0 ? 0 : static_cast<uint64_t>(st.mtime_ns) / 1'000'000;
}

std::string decimal(uint64_t n) {
  // The largest 64-bit value has 20 digits, so the conversion always fits. to_chars writes no
  // terminator, hence the length taken from r.ptr.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, n);
  return std::string(buf, r.ptr);
}

std::string list_cloud_copies(std::string_view provider) {
  auto account = resolve_cloud_connection(provider);
  if (!account) return "[]";
  Lister l{provider, account->root_folder, {}, {}, {}};
  // If the root cannot be resolved, root_final stays empty: own_copies then adds nothing, while
  // drive still tries the stored path.
  if (auto fin = final_folder(l.root)) l.root_final = std::move(*fin);
  l.own_copies(kTeskFolderName);
  l.own_copies(kOldTeskFolderName);
  l.drive();
  std::vector<Entry>& items = l.result;
  // Own copies come before drive files, however old, and each group runs from newest to oldest.
  // Being stable, the sort keeps equal times in the order the passes added them.
  std::stable_sort(items.begin(), items.end(), [](const Entry& a, const Entry& b) {
    if (a.tesk != b.tesk) return a.tesk;
    return a.modified > b.modified;
  });
  // Must follow the sort, so that the cut drops the oldest drive files first and own copies last.
  if (items.size() > kMaxListEntries) items.resize(kMaxListEntries);
  json::Array out;
  for (auto& e : items) {
    if (auto* v = std::get_if<json::Value>(&e.item)) out.push_back(std::move(*v));
    else out.push_back(plain_pdf_entry(provider, std::get<PlainPdf>(e.item)));
  }
  return json::write_compact(json::Value(std::move(out)));
}

void cmd_cloud_list(webapp::CommandRequest& req) {
  provider_command(req, [](const app::Args&) -> ProviderBodyMaker {
    return [](std::string p) { return app::BlockingBody([p] { return text_result(list_cloud_copies(p)); }); };
  });
}

}  // namespace tesk::cloud
