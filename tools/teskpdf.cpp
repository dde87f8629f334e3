// teskpdf: runs one engine job from the command line through the same entry and reply
// shaping as the application's run-job command.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "engine/dispatch.hpp"
#include "engine/run_job.hpp"
#include "jobs/job_schemas.hpp"
#include "teskpdf_help.hpp"

namespace {

namespace json = tesk::json;

constexpr int kExitOk = 0;
constexpr int kExitNotOk = 1;
constexpr int kExitUsage = 2;
constexpr int kExitOutput = 3;

// Temporary names beside the output tried before giving up.
constexpr int kTempNameAttempts = 64;
// Read size used when a file's size is unknown or it grows while being read.
constexpr size_t kReadChunk = size_t{1} << 20;
constexpr mode_t kPermissionBits = 07777;
constexpr mode_t kNewFileMode = 0666;

// The standard-face programs --assets reads, and where Debian's fonts-liberation2 puts them.
constexpr std::string_view kFontAssetFiles[] = {
    "LiberationSans-Regular.ttf",  "LiberationSans-Bold.ttf",     "LiberationSans-Italic.ttf",
    "LiberationSans-BoldItalic.ttf", "LiberationSerif-Regular.ttf", "LiberationSerif-Bold.ttf",
    "LiberationSerif-Italic.ttf",  "LiberationSerif-BoldItalic.ttf", "LiberationMono-Regular.ttf",
    "LiberationMono-Bold.ttf",     "LiberationMono-Italic.ttf",   "LiberationMono-BoldItalic.ttf"};
constexpr const char* kFontAssetPrefix = "fonts/standard/";
constexpr const char* kDefaultAssetsDir = "/usr/share/fonts/truetype/liberation2";
// Help text is wrapped to this width.
constexpr size_t kHelpWidth = 78;
constexpr size_t kHelpIndent = 6;

constexpr const char* kUsage =
    "usage: teskpdf run KIND INPUT.pdf [--options JSON|@FILE] [--out OUT.pdf] [--source KEY=FILE]...\n"
    "                   [--assets DIR]\n"
    "       teskpdf run extractText INPUT.pdf --text      (the plain text only)\n"
    "       teskpdf run extractImages INPUT.pdf --dir DIR (the images as files in DIR)\n"
    "       teskpdf help KIND | --help | --version\n"
    "INPUT.pdf may be - for stdin; --out - writes the document to stdout and the reply to stderr.\n"
    "Runs one job, prints its reply as JSON (without the document bytes) and writes the output\n"
    "document, if the job makes one, to --out.\n";

constexpr const char* kHelpDetails =
    "\nOptions:\n"
    "  --options JSON   the job's options as one JSON object, e.g. '{\"password\":\"secret\"}'\n"
    "  --options @FILE  the same, read from FILE\n"
    "  --out OUT.pdf    where the output document goes: a new file (created with the umask and\n"
    "                   never more open than the input's mode), or an existing regular file or a\n"
    "                   symbolic link to one, replaced whole with its mode and owner kept\n"
    "  --assets DIR     put the Liberation Sans, Serif and Mono programs found in DIR (the twelve\n"
    "                   Liberation*-{Regular,Bold,Italic,BoldItalic}.ttf files) into the \"assets\"\n"
    "                   option as fonts/standard/FILE; entries the options already hold are kept.\n"
    "                   Without --assets, the kinds that draw text (help KIND says so) read them\n"
    "                   from /usr/share/fonts/truetype/liberation2 (Debian's fonts-liberation2)\n"
    "                   when that folder exists\n"
    "  --source KEY=FILE  an extra source document under KEY (organisePages plan entries name it);\n"
    "                   may be given more than once, the order is kept\n"
    "\nExit status:\n"
    "  0  the reply has \"ok\": true (and the output document, if any, was written)\n"
    "  1  the reply has \"ok\": false, or the job could not run\n"
    "  2  usage error: bad arguments, an unreadable input or options file, options that are not\n"
    "     a JSON object\n"
    "  3  the reply has \"ok\": true but the output document could not be written to --out\n";

std::string errno_text(int err) { return std::strerror(err); }

// A file descriptor closed on every path.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  // Closes now, so that a failed close (a late write error) can be reported.
  int close_now() {
    int rc = ::close(fd_);
    fd_ = -1;
    return rc;
  }

 private:
  int fd_;
};

struct InputFile {
  std::vector<uint8_t> bytes;
  mode_t mode = 0;
};

// A readable regular file (a symbolic link to one included), read whole. The error is a
// sentence naming the path and the reason.
tl::expected<InputFile, std::string> read_regular_file(const std::string& path) {
  // O_NONBLOCK keeps a FIFO's open from waiting for a writer; it is refused just below.
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (fd.get() < 0) return tl::unexpected("cannot read " + path + ": " + errno_text(errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return tl::unexpected("cannot read " + path + ": " + errno_text(errno));
  if (S_ISDIR(st.st_mode)) return tl::unexpected("cannot read " + path + ": it is a directory");
  if (!S_ISREG(st.st_mode)) return tl::unexpected("cannot read " + path + ": it is not a regular file");
  InputFile in;
  in.mode = st.st_mode & kPermissionBits;
  try {
    in.bytes.resize(static_cast<size_t>(st.st_size) + 1);  // one more, to see the end
    size_t used = 0;
    for (;;) {
      if (used == in.bytes.size()) in.bytes.resize(in.bytes.size() + kReadChunk);
      ssize_t n = ::read(fd.get(), in.bytes.data() + used, in.bytes.size() - used);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return tl::unexpected("cannot read " + path + ": " + errno_text(errno));
      if (n == 0) break;
      used += static_cast<size_t>(n);
    }
    in.bytes.resize(used);
  } catch (const std::bad_alloc&) {
    return tl::unexpected("cannot read " + path + ": it is too large to hold in memory");
  } catch (const std::length_error&) {
    return tl::unexpected("cannot read " + path + ": it is too large to hold in memory");
  }
  return in;
}

// Where --out really writes: the path itself, or a symbolic link's target, with the mode and
// owner of the file it replaces.
struct OutputTarget {
  std::string path;
  bool exists = false;
  struct stat existing {};
};

tl::expected<OutputTarget, std::string> resolve_output(const std::string& path) {
  OutputTarget t;
  t.path = path;
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return t;
    return tl::unexpected("cannot write " + path + ": " + errno_text(errno));
  }
  if (S_ISLNK(st.st_mode)) {
    char* real = ::realpath(path.c_str(), nullptr);
    if (!real) return tl::unexpected("cannot write " + path + ": its link target: " + errno_text(errno));
    t.path = real;
    std::free(real);
    if (::stat(t.path.c_str(), &st) != 0) return tl::unexpected("cannot write " + path + ": " + errno_text(errno));
  }
  if (!S_ISREG(st.st_mode)) {
    return tl::unexpected("cannot write " + path + ": it exists and is not a regular file");
  }
  t.exists = true;
  t.existing = st;
  return t;
}

std::string directory_of(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string base_name_of(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool write_all(int fd, const uint8_t* data, size_t size) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// A file written whole under a temporary name beside its target, not yet renamed over it.
struct StagedFile {
  std::string tmp;
  std::string target;
  std::string dir;
  std::string fail_prefix;
};

// Writes `bytes` to a temporary file beside the target (the path itself or a symbolic link's
// target), with the mode and owner of the file it replaces; with `sync`, durable before it
// returns. A failure leaves no temporary file behind.
tl::expected<StagedFile, std::string> stage_output(const std::string& requested, const std::vector<uint8_t>& bytes,
                                                   mode_t input_mode, bool sync) {
  auto target = resolve_output(requested);
  if (!target) return tl::unexpected(target.error());
  StagedFile staged{"", target->path, directory_of(target->path), "cannot write " + requested + ": "};
  const std::string stem =
      staged.dir + "/." + base_name_of(target->path) + ".teskpdf-" + std::to_string(::getpid()) + "-";
  // A new file gets the umask's mode, and never more than the input's own.
  const mode_t create_mode = target->exists ? mode_t{0600} : (kNewFileMode & input_mode);
  int raw = -1;
  for (int attempt = 0; attempt < kTempNameAttempts && raw < 0; ++attempt) {
    staged.tmp = stem + std::to_string(attempt);
    raw = ::open(staged.tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, create_mode);
    if (raw < 0 && errno != EEXIST) return tl::unexpected(staged.fail_prefix + errno_text(errno));
  }
  if (raw < 0) return tl::unexpected(staged.fail_prefix + "no free temporary name in " + staged.dir);
  Fd fd(raw);
  auto fail = [&](int err) -> tl::expected<StagedFile, std::string> {
    ::unlink(staged.tmp.c_str());
    return tl::unexpected(staged.fail_prefix + errno_text(err));
  };
  if (target->exists) {
    const struct stat& old = target->existing;
    struct stat now {};
    if (::fstat(fd.get(), &now) != 0) return fail(errno);
    // The owner first: changing it may clear set-id bits that the mode then restores.
    if ((now.st_uid != old.st_uid || now.st_gid != old.st_gid) && ::fchown(fd.get(), old.st_uid, old.st_gid) != 0) {
      return fail(errno);
    }
    if (::fchmod(fd.get(), old.st_mode & kPermissionBits) != 0) return fail(errno);
  }
  if (!write_all(fd.get(), bytes.data(), bytes.size())) return fail(errno);
  if (sync && ::fsync(fd.get()) != 0) return fail(errno);
  if (fd.close_now() != 0) return fail(errno);
  return staged;
}

// The rename itself made durable; best effort.
void sync_folder(const std::string& dir) {
  Fd dir_fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir_fd.get() >= 0) ::fsync(dir_fd.get());
}

tl::expected<void, std::string> commit_staged(const StagedFile& staged) {
  if (::rename(staged.tmp.c_str(), staged.target.c_str()) == 0) return {};
  const int err = errno;
  ::unlink(staged.tmp.c_str());
  return tl::unexpected(staged.fail_prefix + errno_text(err));
}

// Writes a temporary file beside the target and renames it over the target, so a failed write
// never leaves a partial file and never changes what the target's path names.
tl::expected<void, std::string> write_output(const std::string& requested, const std::vector<uint8_t>& bytes,
                                             mode_t input_mode) {
  auto staged = stage_output(requested, bytes, input_mode, true);
  if (!staged) return tl::unexpected(staged.error());
  if (auto renamed = commit_staged(*staged); !renamed) return renamed;
  sync_folder(staged->dir);
  return {};
}

// Files written together, each atomically (whole under a temporary name, then renamed), and
// made durable once for all: every file written, one sync of their file system, the renames,
// one sync of each folder. (A pass of fdatasync would flush the disk's cache once per file.)
// Temporary files left by a failure are removed.
class StagedBatch {
 public:
  StagedBatch() = default;
  StagedBatch(const StagedBatch&) = delete;
  StagedBatch& operator=(const StagedBatch&) = delete;
  ~StagedBatch() {
    for (const StagedFile& f : files_) ::unlink(f.tmp.c_str());
  }
  tl::expected<void, std::string> add(const std::string& path, const std::vector<uint8_t>& bytes) {
    auto staged = stage_output(path, bytes, kNewFileMode, false);
    if (!staged) return tl::unexpected(staged.error());
    files_.push_back(std::move(*staged));
    return {};
  }
  tl::expected<void, std::string> commit() {
    std::vector<std::string> dirs;
    for (const StagedFile& f : files_) {
      if (std::find(dirs.begin(), dirs.end(), f.dir) == dirs.end()) dirs.push_back(f.dir);
    }
    // One sync of each file system holding them (syncfs reports the write-back errors of
    // files written since they were opened); where it is refused, one pass of fdatasync.
    for (const std::string& dir : dirs) {
      Fd dir_fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      if (dir_fd.get() >= 0 && ::syncfs(dir_fd.get()) == 0) continue;
      for (const StagedFile& f : files_) {
        if (f.dir != dir) continue;
        Fd fd(::open(f.tmp.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
        if (fd.get() < 0 || ::fdatasync(fd.get()) != 0) return tl::unexpected(f.fail_prefix + errno_text(errno));
      }
    }
    size_t done = 0;
    for (; done < files_.size(); ++done) {
      if (auto renamed = commit_staged(files_[done]); !renamed) {
        files_.erase(files_.begin(), files_.begin() + static_cast<ptrdiff_t>(done) + 1);
        return renamed;
      }
    }
    files_.clear();
    for (const std::string& dir : dirs) sync_folder(dir);
    return {};
  }

 private:
  std::vector<StagedFile> files_;
};

int usage_error(const std::string& why) {
  std::fprintf(stderr, "teskpdf: %s\n%s", why.c_str(), kUsage);
  return kExitUsage;
}

// The kind table's entry for the kind; none for a kind the engine does not run.
std::optional<tesk::pdf::JobKindTraits> kind_traits(std::string_view kind) {
  for (const tesk::pdf::JobKind& k : tesk::pdf::job_kinds()) {
    if (k.kind == kind) return k.traits;
  }
  return std::nullopt;
}

bool is_document_kind(std::string_view kind) {
  auto traits = kind_traits(kind);
  return traits && traits->makes_document;
}

bool draws_text(std::string_view kind) {
  auto traits = kind_traits(kind);
  return traits && traits->draws_text;
}

// The words of `text` in lines no wider than kHelpWidth, each after `indent` blanks.
void print_wrapped(std::string_view text, size_t indent) {
  std::string line;
  auto flush = [&] {
    std::printf("%*s%s\n", static_cast<int>(indent), "", line.c_str());
    line.clear();
  };
  while (!text.empty()) {
    size_t space = text.find(' ');
    std::string_view word = text.substr(0, space);
    text = space == std::string_view::npos ? std::string_view() : text.substr(space + 1);
    if (!line.empty() && indent + line.size() + 1 + word.size() > kHelpWidth) flush();
    if (!line.empty()) line += ' ';
    line += word;
  }
  if (!line.empty()) flush();
}

void print_option(const tesk::tool::OptionHelp& o) {
  std::printf("  %-18.*s %.*s; default %.*s\n", static_cast<int>(o.name.size()), o.name.data(),
              static_cast<int>(o.type.size()), o.type.data(), static_cast<int>(o.default_value.size()),
              o.default_value.data());
  print_wrapped(o.meaning, kHelpIndent);
}

// One line per property of a schema object: name, type, and whether it is required.
void print_properties(const json::Value& schema, const std::vector<std::string_view>& skip) {
  const json::Value* properties = schema.get("properties");
  if (!properties || !properties->is_object()) return;
  std::vector<std::string> required;
  if (const json::Value* r = schema.get("required"); r && r->is_array()) {
    for (const auto& name : r->as_array().items()) {
      if (name.is_string()) required.push_back(name.as_string());
    }
  }
  for (const auto& [name, value] : properties->as_object()) {
    if (std::find(skip.begin(), skip.end(), name) != skip.end()) continue;
    std::string type = "any";
    if (const json::Value* t = value.get("type"); t && t->is_string()) type = t->as_string();
    else if (value.get("x-binary")) type = "bytes";
    else if (value.get("enum")) type = "one of " + json::write_compact(*value.get("enum"));
    else if (const json::Value* c = value.get("const")) type = json::write_compact(*c);
    const bool needed = std::find(required.begin(), required.end(), name) != required.end();
    std::printf("  %-22s %s%s\n", name.c_str(), type.c_str(), needed ? " (required)" : "");
  }
}

// teskpdf help KIND: what the kind does, its options with their types, defaults and meanings,
// an example, and the result keys of a kind with a contract.
int print_kind_help(const std::string& kind) {
  const tesk::tool::KindHelp* help = tesk::tool::find_kind_help(kind);
  if (!kind_traits(kind) || !help) return usage_error("help: unknown job kind " + kind);
  const tesk::pdf::OperationSchema* schema = tesk::pdf::find_operation_schema(kind);
  const char* out = is_document_kind(kind) ? " --out OUT.pdf" : "";
  std::printf("teskpdf run %s INPUT.pdf [--options JSON|@FILE]%s\n", kind.c_str(), out);
  print_wrapped(help->summary, 2);
  if (draws_text(kind)) {
    print_wrapped("It draws text with the Liberation fonts of --assets DIR, or of " + std::string(kDefaultAssetsDir) +
                      " when that folder exists.",
                  2);
  }
  std::printf("\nOptions (%s):\n", schema ? "the job refuses any other key" : "the job passes over any other key; teskpdf warns about it");
  for (const tesk::tool::OptionHelp& o : help->options) print_option(o);
  for (const tesk::tool::OptionHelp& o : tesk::tool::common_options()) print_option(o);
  std::printf("\nExample:\n  teskpdf run %s %.*s --options '%.*s'%s\n", kind.c_str(),
              static_cast<int>(help->example_input.size()), help->example_input.data(),
              static_cast<int>(help->example_options.size()), help->example_options.data(),
              is_document_kind(kind) ? " --out out.pdf" : "");
  if (!schema) return kExitOk;
  std::printf("\nResult keys:\n");
  print_properties(schema->output_schema, {});
  return kExitOk;
}

int print_help() {
  std::string kinds;
  for (const tesk::pdf::JobKind& k : tesk::pdf::job_kinds()) {
    kinds += kinds.empty() ? "  " : ", ";
    kinds += k.kind;
  }
  std::printf("%s\nJob kinds this build answers (teskpdf help KIND for each):\n", kUsage);
  print_wrapped(kinds, 0);
  std::printf("%s", kHelpDetails);
  return kExitOk;
}

// The keys the page sends with every job beside its options: the document, its path and the
// font files; the tool never warns about them.
constexpr std::string_view kEnvelopeKeys[] = {"bytes", "bytesPath", "assets"};

// A kind without a contract runs with keys it does not use as if they were not there, so a
// misspelt option would change nothing without a word: name each one on stderr. (The kinds
// with a contract refuse such keys themselves.)
void warn_unused_options(const std::string& kind, const std::string& options) {
  const std::span<const std::string_view> known = tesk::pdf::unchecked_option_names(kind);
  if (known.empty()) return;
  auto parsed = json::parse(options, json::kCommandMaxDepth);
  const json::Object* top = parsed ? parsed->object_if() : nullptr;
  if (!top) return;
  auto listed = [](auto&& names, std::string_view key) {
    return std::find(std::begin(names), std::end(names), key) != std::end(names);
  };
  for (const auto& [key, value] : *top) {
    if (listed(known, key) || listed(kEnvelopeKeys, key)) continue;
    std::fprintf(stderr, "teskpdf: warning: %s does not use the option \"%s\"; it is ignored\n", kind.c_str(),
                 key.c_str());
  }
  const json::Value* limits = top->find("limits");
  if (!limits || !limits->is_object() || !listed(known, "limits")) return;
  const json::Value limit_schema = tesk::pdf::limits_schema();
  const json::Value* limit_names = limit_schema.get("properties");
  for (const auto& [key, value] : limits->as_object()) {
    if (limit_names && limit_names->get(key)) continue;
    std::fprintf(stderr, "teskpdf: warning: \"%s\" in \"limits\" is not a job limit; it is ignored\n", key.c_str());
  }
}

// The options text must be one JSON object: the engine would read anything else as {}.
tl::expected<std::string, std::string> checked_options(std::string text, const std::string& where) {
  auto parsed = json::parse(text, json::kCommandMaxDepth);
  if (!parsed) return tl::unexpected("--options " + where + " is not valid JSON: " + parsed.error());
  if (!parsed->is_object()) return tl::unexpected("--options " + where + " must be a JSON object");
  return text;
}

bool is_directory(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The options with the font programs of `dir` added under "assets" (an "assets" that is not
// an object is replaced). A file that is missing is left out; one that cannot be read is an error.
tl::expected<std::string, std::string> options_with_font_assets(const std::string& options, const std::string& dir) {
  json::Value value = json::parse(options, json::kCommandMaxDepth).value_or(json::Value(json::Object{}));
  json::Object* top = value.object_if_mut();
  if (!top) return options;
  json::Value* assets = top->find_mut("assets");
  if (!assets || !assets->is_object()) {
    top->set("assets", json::Value(json::Object{}));
    assets = top->find_mut("assets");
  }
  json::Object& entries = assets->as_object_mut();
  for (std::string_view file : kFontAssetFiles) {
    const std::string name = kFontAssetPrefix + std::string(file);
    if (entries.contains(name)) continue;
    const std::string path = dir + "/" + std::string(file);
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 && errno == ENOENT) continue;
    auto font = read_regular_file(path);
    if (!font) return tl::unexpected("--assets: " + font.error());
    entries.set(name, json::Value(json::Object{{"$bytes", json::Value(json::Array::from_bytes(std::move(font->bytes)))}}));
  }
  return json::write_compact(value);
}

// --text prints the text alone: unless the options ask for words, the job runs without them,
// since building words and lines costs far more than the text they would not be shown with.
std::string options_without_words(const std::string& options) {
  json::Value value = json::parse(options, json::kCommandMaxDepth).value_or(json::Value());
  json::Object* top = value.object_if_mut();
  if (!top || top->contains("includeWords")) return options;
  top->set("includeWords", false);
  return json::write_compact(value);
}

// Reads INPUT.pdf, or stdin for "-".
tl::expected<InputFile, std::string> read_input(const std::string& path) {
  if (path != "-") return read_regular_file(path);
  InputFile in;
  in.mode = kNewFileMode;
  std::vector<uint8_t> chunk(kReadChunk);
  for (;;) {
    ssize_t n = ::read(STDIN_FILENO, chunk.data(), chunk.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return tl::unexpected("cannot read stdin: " + errno_text(errno));
    if (n == 0) break;
    in.bytes.insert(in.bytes.end(), chunk.begin(), chunk.begin() + n);
  }
  return in;
}

// The folder --out writes into must exist and take new files, so a long job is not wasted.
tl::expected<void, std::string> check_output_folder(const std::string& out_path) {
  const std::string dir = directory_of(out_path);
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return tl::unexpected("cannot write " + out_path + ": the folder " + dir + ": " + errno_text(errno));
  if (!S_ISDIR(st.st_mode)) return tl::unexpected("cannot write " + out_path + ": " + dir + " is not a folder");
  if (::access(dir.c_str(), W_OK | X_OK) != 0) {
    return tl::unexpected("cannot write " + out_path + ": the folder " + dir + ": " + errno_text(errno));
  }
  return {};
}

// A record's file name is used in --dir only when it is a plain name.
bool plain_file_name(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
         name.find('\0') == std::string::npos;
}

// Writes each image record's bytes to DIR/fileName and drops the bytes from the record.
tl::expected<void, std::string> write_image_files(json::Object& shown, const std::string& dir) {
  json::Value* images = shown.find_mut("images");
  if (!images || !images->is_array()) return {};
  StagedBatch files;
  for (json::Value& record : images->as_array_mut().items_mut()) {
    const json::Object* fields = record.object_if();
    if (!fields) continue;
    const json::Value* name = fields->find("fileName");
    const json::Value* data = fields->find("bytes");
    if (data && data->is_object()) data = data->get("$bytes");  // the reply's tagged binary form
    if (!name || !name->is_string() || !data || !data->is_array()) continue;
    if (!plain_file_name(name->as_string())) return tl::unexpected("--dir: refused the file name " + name->as_string());
    auto bytes = data->as_array().as_bytes();
    if (!bytes) continue;
    if (auto written = files.add(dir + "/" + name->as_string(), **bytes); !written) {
      return tl::unexpected(written.error());
    }
    json::Object without;  // the record in its order, less the bytes now on disk
    for (const auto& [key, value] : *fields) {
      if (key != "bytes") without.set(key, value);
    }
    record = json::Value(std::move(without));
  }
  return files.commit();
}

int run(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) return print_help();
    if (std::strcmp(argv[i], "--version") == 0) {
      std::printf("teskpdf %s\n", TESK_VERSION);
      return kExitOk;
    }
  }
  if (argc == 3 && std::strcmp(argv[1], "help") == 0) return print_kind_help(argv[2]);
  if (argc < 4 || std::strcmp(argv[1], "run") != 0) return usage_error("expected: run KIND INPUT.pdf");
  const std::string kind = argv[2];
  const std::string input_path = argv[3];
  std::string options = "{}";
  std::string out_path;
  std::optional<std::string> assets_dir;
  std::vector<tesk::pdf::JobSource> sources;
  bool text_only = false;
  std::optional<std::string> image_dir;
  for (int i = 4; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--text" && kind == "extractText") {
      text_only = true;
      continue;
    }
    if (arg == "--dir" && kind == "extractImages" && i + 1 < argc) {
      image_dir = argv[++i];
      if (!is_directory(*image_dir)) return usage_error("--dir: " + *image_dir + " is not a folder");
      continue;
    }
    if (arg == "--source" && i + 1 < argc) {
      const std::string value = argv[++i];
      const size_t eq = value.find('=');
      if (eq == std::string::npos || eq + 1 == value.size()) return usage_error("--source needs KEY=FILE");
      auto file = read_regular_file(value.substr(eq + 1));
      if (!file) return usage_error("source file: " + file.error());
      sources.push_back(tesk::pdf::JobSource{value.substr(0, eq),
                                             std::make_shared<std::vector<uint8_t>>(std::move(file->bytes))});
      continue;
    }
    if ((arg == "--options" || arg == "--out" || arg == "--assets") && i + 1 < argc) {
      std::string value = argv[++i];
      if (arg == "--assets") {
        if (!is_directory(value)) return usage_error("--assets: " + value + " is not a folder");
        assets_dir = value;
        continue;
      }
      if (arg == "--out") {
        if (value.empty()) return usage_error("--out needs a path");
        out_path = value;
        continue;
      }
      std::string where = "text";
      if (!value.empty() && value[0] == '@') {
        auto file = read_regular_file(value.substr(1));
        if (!file) return usage_error("options file: " + file.error());
        where = "file " + value.substr(1);
        value.assign(file->bytes.begin(), file->bytes.end());
      }
      auto checked = checked_options(std::move(value), where);
      if (!checked) return usage_error(checked.error());
      options = std::move(*checked);
    } else {
      return usage_error("unknown argument: " + arg);
    }
  }
  warn_unused_options(kind, options);
  if (text_only) options = options_without_words(options);
  if (!assets_dir && draws_text(kind) && is_directory(kDefaultAssetsDir)) {
    assets_dir = kDefaultAssetsDir;
  }
  if (assets_dir) {
    auto with_assets = options_with_font_assets(options, *assets_dir);
    if (!with_assets) return usage_error(with_assets.error());
    options = std::move(*with_assets);
  }
  if (!out_path.empty() && !is_document_kind(kind)) return usage_error("--out: " + kind + " makes no document");
  const bool out_to_stdout = out_path == "-";
  auto input = read_input(input_path);
  if (!input) return usage_error(input.error());
  // Refuse an output that can never be written before the job runs.
  if (!out_path.empty() && !out_to_stdout) {
    if (auto folder = check_output_folder(out_path); !folder) {
      std::fprintf(stderr, "teskpdf: %s\n", folder.error().c_str());
      return kExitOutput;
    }
    if (auto target = resolve_output(out_path); !target) {
      std::fprintf(stderr, "teskpdf: %s\n", target.error().c_str());
      return kExitOutput;
    }
  }
  const mode_t input_mode = input->mode;
  auto bytes = std::make_shared<std::vector<uint8_t>>(std::move(input->bytes));

  json::Value reply = tesk::pdf::run_pdf_job(kind, std::move(bytes), options, std::move(sources));
  const json::Value* ok = reply.get("ok");
  const bool reply_ok = ok && ok->is_bool() && ok->as_bool();
  json::Object* obj = reply.object_if_mut();
  json::Object shown;
  std::optional<json::SharedBytes> document;
  if (obj) {
    // The values move into what is shown: a large reply is not held twice.
    for (size_t i = 0; i < obj->size(); ++i) {
      const std::string& key = obj->entries()[i].first;
      json::Value& value = obj->value_at(i);
      if (key == "bytes" && value.is_array()) {
        if (auto b = value.as_array().as_bytes()) document = *b;
        continue;
      }
      shown.set(key, std::move(value));
    }
  }
  if (image_dir && reply_ok) {
    if (auto written = write_image_files(shown, *image_dir); !written) {
      std::fprintf(stderr, "teskpdf: %s\n", written.error().c_str());
      return kExitOutput;
    }
  }
  const json::Value* plain = shown.find("text");
  if (text_only && reply_ok && plain && plain->is_string()) {
    std::fwrite(plain->as_string().data(), 1, plain->as_string().size(), stdout);
  } else {
    // Written as it is serialised: a large reply is never held a second time as one text.
    if (obj) reply = json::Value(std::move(shown));
    std::FILE* to = out_to_stdout ? stderr : stdout;
    json::write_compact(reply, [to](std::string_view piece) {
      return std::fwrite(piece.data(), 1, piece.size(), to) == piece.size();
    });
    std::fputc('\n', to);
  }
  std::fflush(stdout);
  if (document && out_to_stdout) {
    if (!write_all(STDOUT_FILENO, (*document)->data(), (*document)->size())) {
      std::fprintf(stderr, "teskpdf: cannot write the document to stdout: %s\n", errno_text(errno).c_str());
      return kExitOutput;
    }
    return reply_ok ? kExitOk : kExitNotOk;
  }
  if (document && out_path.empty()) {
    std::fputs("teskpdf: the output document was not written (no --out given)\n", stderr);
  }
  if (document && !out_path.empty()) {
    if (auto written = write_output(out_path, **document, input_mode); !written) {
      std::fprintf(stderr, "teskpdf: %s\n", written.error().c_str());
      return kExitOutput;
    }
  }
  return reply_ok ? kExitOk : kExitNotOk;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return run(argc, argv);
  } catch (const std::bad_alloc&) {
    std::fputs("teskpdf: out of memory\n", stderr);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "teskpdf: %s\n", e.what());
  } catch (...) {
    std::fputs("teskpdf: unexpected failure\n", stderr);
  }
  return kExitNotOk;
}
