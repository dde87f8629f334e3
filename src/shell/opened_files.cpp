// The queue of handed-over PDF files. On Linux only "/" separates components: "\" is an
// ordinary file-name character.
#include "shell/opened_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <utility>

namespace tesk::app {

namespace {

constexpr std::string_view kFilePrefix = "file://";
// Readers accept a header anywhere in the first kilobyte.
constexpr size_t kPdfHeaderWindow = 1024;

// Splits without touching the disk: "/a//./b.pdf" gives "/", "a" and "b.pdf". The leading "/"
// keeps absolute and relative paths apart, and ".." stays because removing it could be wrong
// across a symbolic link. The views point into the argument, which must outlive them.
std::vector<std::string_view> components(std::string_view p) {
  std::vector<std::string_view> out;
  if (!p.empty() && p[0] == '/') out.push_back("/");
  size_t i = 0;
  while (i < p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view part = p.substr(i, j - i);
    if (!part.empty() && part != ".") out.push_back(part);
    i = j + 1;
  }
  return out;
}

}  // namespace

bool same_path_components(std::string_view a, std::string_view b) { return components(a) == components(b); }

// "x.PDF" passes; ".pdf" fails because a dot at the start marks a hidden name, not an extension.
bool has_pdf_extension(std::string_view path) {
  auto parts = components(path);
  if (parts.empty()) return false;
  std::string_view last = parts.back();
  if (last == "..") return false;
  size_t dot = last.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return false;
  std::string_view ext = last.substr(dot + 1);
  if (ext.size() != 3) return false;
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
  return lower(ext[0]) == 'p' && lower(ext[1]) == 'd' && lower(ext[2]) == 'f';
}

// Unsuitable paths are dropped without a report. stat follows links, so a link to a regular file
// is accepted, and the disk is checked before the lock is taken so that a slow one does not hold
// up other callers.
void OpenedFilesQueue::queue_open_path(std::string path) {
  struct stat st{};
  if (path.empty() || ::stat(path.c_str(), &st) != 0) return;
  if (!S_ISREG(st.st_mode)) return;
  if (!has_pdf_extension(path)) return;
  std::lock_guard lock(lock_);
  // The first spelling queued wins: after "/a/b.pdf", the path "/a//b.pdf" is ignored.
  for (const auto& p : paths_) {
    if (same_path_components(p, path)) return;
  }
  paths_.push_back(std::move(path));
}

// No value means nothing to report, also for an empty path. The content is checked before the
// name, so a text file without the extension is reported as not being a PDF.
std::optional<std::string> start_path_problem(const std::string& path) {
  if (path.empty()) return std::nullopt;
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return path + ": no such file";
  if (!S_ISREG(st.st_mode)) return path + ": not a file";
  // Non-blocking, so a FIFO swapped in after the check cannot hold the start.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return path + ": cannot be read";
  char head[kPdfHeaderWindow];
  ssize_t n = ::read(fd, head, sizeof head);
  ::close(fd);
  if (n < 0) return path + ": cannot be read";
  // The whole marker must lie in the bytes read, so it can start at offset 1019 at the latest. An
  // empty file gives an empty view and is refused here.
  if (std::string_view(head, static_cast<size_t>(n)).find("%PDF-") == std::string_view::npos) {
    return path + ": not a PDF file";
  }
  if (!has_pdf_extension(path)) return path + ": not opened (the name does not end in .pdf)";
  return std::nullopt;
}

// The callback runs under the lock, so paths from other threads wait until it returns, and it
// should not call back into the queue. The queue is emptied before the callback starts.
void OpenedFilesQueue::drain(const std::function<void(std::vector<std::string>)>& use) {
  std::lock_guard lock(lock_);
  use(std::exchange(paths_, {}));
}

std::vector<std::string> OpenedFilesQueue::snapshot() const {
  std::lock_guard lock(lock_);
  return paths_;
}

size_t OpenedFilesQueue::size() const {
  std::lock_guard lock(lock_);
  return paths_.size();
}

// Never deleted, so the reference stays usable while the process shuts down.
OpenedFilesQueue& opened_files() {
  static auto* q = new OpenedFilesQueue();
  return *q;
}

std::atomic<bool>& page_ready() {
  static auto* flag = new std::atomic<bool>(false);
  return *flag;
}

std::vector<std::string> command_line_paths(std::span<const std::string> args) {
  std::vector<std::string> out;
  for (size_t i = 1; i < args.size(); ++i) {
    std::string_view a = args[i];
    if (a.size() >= kFilePrefix.size() && a.substr(0, kFilePrefix.size()) == kFilePrefix) {
      while (a.substr(0, kFilePrefix.size()) == kFilePrefix) a.remove_prefix(kFilePrefix.size());
    } else if (!a.empty() && a[0] == '-') {
      continue;
    }
    out.emplace_back(a);
  }
  return out;
}

}  // namespace tesk::app
