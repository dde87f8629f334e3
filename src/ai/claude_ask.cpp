// Claude Code requests. The prompt goes to the program's input while its output is read, both
// inside the one time limit, so a program that writes before it reads cannot stall us.
#include "ai/claude_ask.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <chrono>
#include <mutex>
#include <optional>

#include "ai/ai_settings.hpp"
#include "ai/ai_text.hpp"
#include "ai/claude_cli.hpp"
#include "platform/process.hpp"
#include "shell/app_data.hpp"

namespace tesk::ai {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kSnapshotName = "snapshot.png";
constexpr std::string_view kRequestFolder = "claude";
constexpr std::string_view kHeaderFolder = "net";
// Longer than any request lasts (a Claude question's limit, curl's longest --max-time).
constexpr auto kStaleRequestAge = std::chrono::hours(1);

struct FolderGuard {
  fs::path path;
  ~FolderGuard() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

tl::expected<void, std::string> write_snapshot(const fs::path& path, std::span<const uint8_t> bytes) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return tl::unexpected(platform::os_error_text(errno));
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t k = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (k < 0 && errno == EINTR) continue;
    if (k < 0) {
      int e = errno;
      ::close(fd);
      return tl::unexpected(platform::os_error_text(e));
    }
    done += static_cast<size_t>(k);
  }
  if (::close(fd) != 0) return tl::unexpected(platform::os_error_text(errno));
  return {};
}

}  // namespace

void sweep_stale_request_files() {
  // Once per data folder (in the program, once per process, before the first request).
  static std::mutex lock;
  static std::optional<fs::path> swept;
  std::lock_guard g(lock);
  fs::path first = app::app_temp_path(kRequestFolder);
  if (swept == first) return;
  swept = first;
  // Only what no running request can still own: another instance of the program may be
  // working in these folders right now.
  const auto cutoff = fs::file_time_type::clock::now() - kStaleRequestAge;
  std::error_code ec;
  for (auto name : {kRequestFolder, kHeaderFolder}) {
    fs::path dir = app::app_temp_path(name);
    for (const auto& entry : fs::directory_iterator(dir, ec)) {
      std::error_code rm;
      auto written = fs::last_write_time(entry.path(), rm);
      if (!rm && written < cutoff) fs::remove_all(entry.path(), rm);
    }
  }
}

std::vector<std::string> claude_ask_args(std::string_view system, bool image, bool safe_mode) {
  std::vector<std::string> a{"-p"};
  if (safe_mode) {
    a.push_back("--restricted");
    a.push_back("--no-session-persistence");
  }
  a.push_back("--tools");
  a.push_back(image ? "Read" : "");
  a.push_back("--strict-mcp-config");
  a.push_back("--permission-mode");
  a.push_back("dontAsk");
  if (image) {
    a.push_back("--allowedTools");
    a.push_back("Read");
  }
  if (!trim(system).empty()) {
    a.push_back("--system-prompt");
    a.push_back(std::string(system));
  }
  return a;
}

tl::expected<std::string, std::string> ask_claude(std::string_view system, std::string_view prompt,
                                                  std::optional<std::span<const uint8_t>> image) {
  if (system.find('\0') != std::string_view::npos) return tl::unexpected(std::string(kSystemPromptHasNul));
  sweep_stale_request_files();
  FolderGuard folder{app::app_temp_path(kRequestFolder) / app::unique_id()};
  app::ensure_dir(folder.path);
  if (image) {
    auto wrote = write_snapshot(folder.path / std::string(kSnapshotName), *image);
    if (!wrote) return tl::unexpected(std::move(wrote.error()));
  }
  std::string input = image ? std::string(kImagePreface) + std::string(prompt) : std::string(prompt);
  const bool key_set = std::getenv("ANTHROPIC_API_KEY") != nullptr;
  bool rejected_option = false;

  for (const auto& candidate : claude_candidates()) {
    for (bool safe : {true, false}) {
      ClaudeCommand cmd = claude_command(candidate);
      platform::ProcessSpec spec;
      spec.argv.push_back(cmd.program);
      spec.argv.insert(spec.argv.end(), cmd.args.begin(), cmd.args.end());
      for (auto& a : claude_ask_args(system, image.has_value(), safe)) spec.argv.push_back(std::move(a));
      spec.cwd = folder.path.string();
      spec.in = platform::StreamMode::Pipe;
      spec.input = to_bytes(input);
      auto ran = run_child(std::move(spec), ai_settings().claude_ask_limit);
      if (!ran) {
        if (ran.error() == kTookTooLong || ran.error() == kOutputTooLarge) return tl::unexpected(std::move(ran.error()));
        // The system prompt travels in the argument list; the system refuses one too long.
        if (ran.error() == platform::os_error_text(E2BIG)) return tl::unexpected(std::string(kSystemPromptTooLong));
        break;  // this candidate cannot start
      }
      std::string out(trim(lossy_text(ran->out)));
      std::string err = lossy_text(ran->err);
      if (ran->exit_code == 0 && !out.empty()) return out;
      std::string lo = ascii_lower(out), le = ascii_lower(err);
      auto proxy = [](const std::string& t) { return contains(t, "proxy") && contains_any(t, {"auth", "407"}); };
      if (proxy(lo) || proxy(le)) return tl::unexpected(std::string(kClaudeProxyFailure));
      auto key = [&](const std::string& t) {
        return contains(t, "invalid api key") && (contains(t, "anthropic_api_key") || key_set) && !contains(t, "proxy");
      };
      if (key(lo) || key(le)) return tl::unexpected(std::string(kClaudeKeyRejected));
      if (is_claude_auth_error(out) || is_claude_auth_error(err)) return tl::unexpected(std::string(kClaudeSignedOut));
      if (contains_any(le, {"unknown option", "unknown argument", "unrecognized"})) {
        rejected_option = true;
        continue;  // the plain attempt, or the next candidate after it
      }
      break;
    }
  }
  return tl::unexpected(std::string(rejected_option ? kClaudeTooOld : kClaudeFailed));
}

}  // namespace tesk::ai
