// Files the system hands to the program (command line, drops) waiting for the page: the
// OpenedFilesQueue, the page-ready flag and the rules that decide what gets queued.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tesk::app {

class OpenedFilesQueue {
 public:
  // Queues the path when it names an existing regular file (links followed) with the
  // extension "pdf" in any letter case and is not queued already.
  void queue_open_path(std::string path);
  // Takes every path and hands them to `use` while the queue is still locked, so whatever
  // `use` registers is ordered after the queue's lock.
  void drain(const std::function<void(std::vector<std::string>)>& use);
  std::vector<std::string> snapshot() const;
  size_t size() const;

 private:
  mutable std::mutex lock_;
  std::vector<std::string> paths_;
};

OpenedFilesQueue& opened_files();
std::atomic<bool>& page_ready();

inline void queue_open_path(std::string path) { opened_files().queue_open_path(std::move(path)); }

// The command line's candidate paths in order (the program name skipped): "file://"
// prefixes are stripped, other arguments starting with "-" are skipped.
std::vector<std::string> command_line_paths(std::span<const std::string> args);

// Why a path from the command line will not be opened (missing, not a file, unreadable, not a
// PDF), as a sentence starting with the path; none when it will be.
std::optional<std::string> start_path_problem(const std::string& path);

// Component-wise equality: repeated "/" and "." components do not count, case does.
bool same_path_components(std::string_view a, std::string_view b);
// True when the last component's extension is "pdf" in any case.
bool has_pdf_extension(std::string_view path);

}  // namespace tesk::app
