// Data folders, clock, random ids. The data folder is private (0700, files 0600) and never
// falls into the shared temporary folder while the user database knows a home.
#include "shell/app_data.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include <fmt/format.h>

namespace tesk::app {

namespace fs = std::filesystem;

namespace {

// Finds and creates the user's private folders, writes files so that they appear whole, and
// supplies the clock, random bytes and ids. Folder lookups take an Environment of functions, so
// the same rules can run on other inputs. Folder creation reports no errors, so a folder that
// couldn't be made shows up only when a later write fails. File writing relies on the ids, and the
// ids on the random source.
constexpr uint64_t kFiletimeUnixEpoch = 116'444'736'000'000'000ULL;
// One tick is 100 ns, so 10,000 of them make a millisecond.
constexpr uint64_t kTicksPerMs = 10'000;
constexpr mode_t kPrivateDirMode = 0700;
constexpr mode_t kPrivateFileMode = 0600;

// Treats a variable set to nothing as unset, so that an empty HOME falls through to the next
// source.
std::optional<std::string> non_empty(std::optional<std::string> v) {
  if (v && v->empty()) return std::nullopt;
  return v;
}

}  // namespace

const Environment& process_environment() {
  // Allocated once and never freed, so the reference stays valid even for code that runs while
  // statics are destroyed.
  static const Environment* env = new Environment{
      [](const char* name) -> std::optional<std::string> {
        const char* v = std::getenv(name);
        if (!v) return std::nullopt;
        return std::string(v);
      },
      []() -> std::optional<std::string> {
        long size = sysconf(_SC_GETPW_R_SIZE_MAX);
        // sysconf returns -1 when the system names no limit, hence the fixed size.
        std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
        struct passwd pw{};
        struct passwd* out = nullptr;
        // getpwuid_r also returns 0 when the user has no entry and then leaves out null, so both
        // are checked. pw_dir points into buf and is copied before buf goes away.
        if (getpwuid_r(geteuid(), &pw, buf.data(), buf.size(), &out) != 0 || !out || !out->pw_dir) {
          return std::nullopt;
        }
        return std::string(out->pw_dir);
      },
      []() -> std::string {
        const char* t = std::getenv("TMPDIR");
        // A relative TMPDIR would depend on the working directory, so only an absolute one is
        // taken.
        if (t && t[0] == '/') return t;
        return "/tmp";
      }};
  return *env;
}

std::string_view app_version() { return kAppVersion; }

fs::path home_dir(const Environment& env) {
  if (auto h = non_empty(env.var("HOME"))) return *h;
  if (auto h = non_empty(env.var("USERPROFILE"))) return *h;
  if (env.account_home) {
    if (auto h = non_empty(env.account_home())) return *h;
  }
  return env.temp_dir ? env.temp_dir() : std::string("/tmp");
}

// With only HOME=/home/ann set, the result is /home/ann/.config/app.tesk.reader. A relative
// XDG_CONFIG_HOME is skipped. The path is returned even if the folder couldn't be created.
fs::path app_data_dir(const Environment& env) {
  fs::path base;
  if (auto a = non_empty(env.var("APPDATA"))) {
    base = *a;
  } else if (auto x = non_empty(env.var("XDG_CONFIG_HOME")); x && (*x)[0] == '/') {
    base = *x;
  } else {
    base = home_dir(env) / ".config";
  }
  fs::path dir = base / std::string(kAppIdentifier);
  ensure_dir(dir);
  return dir;
}

// The name must be relative: joining an absolute path would discard everything before it.
fs::path app_temp_path(std::string_view name, const Environment& env) {
  fs::path dir = app_data_dir(env) / "tmp" / std::string(name);
  ensure_dir(dir);
  return dir;
}

fs::path account_profile_path(const Environment& env) { return app_data_dir(env) / "account-profile.json"; }

std::mutex& cloud_connections_lock() {
  static auto* lock = new std::mutex();
  return *lock;
}

void ensure_dir(const fs::path& path) {
  std::error_code ec;
  if (fs::is_directory(path, ec)) return;
  // Parents first; every folder we create is private.
  fs::path partial;
  for (const auto& part : path) {
    partial /= part;
    if (partial == partial.root_path()) continue;
    // EEXIST is expected for the parents already there, and also covers another process creating
    // the folder first. Existing folders keep their mode.
    if (::mkdir(partial.c_str(), kPrivateDirMode) != 0 && errno != EEXIST) return;
  }
}

tl::expected<void, std::string> write_private_file(const fs::path& path, std::span<const uint8_t> bytes) {
  fs::path tmp = path;
  // The temporary file sits in the target's folder because rename can't cross file systems; the
  // unique suffix keeps concurrent writers apart, and O_EXCL refuses a name already in use.
  tmp += ".tmp-" + unique_id();
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, kPrivateFileMode);
  if (fd < 0) return tl::unexpected(std::string(std::strerror(errno)) + " (os error " + fmt::to_string(errno) + ")");
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first, because close and unlink may overwrite errno.
      int err = errno;
      ::close(fd);
      ::unlink(tmp.c_str());
      return tl::unexpected(std::string(std::strerror(err)) + " (os error " + fmt::to_string(err) + ")");
    }
    // write may take only part of the data; the loop carries on from there.
    done += static_cast<size_t>(n);
  }
  // The order matters: the bytes are synced before the rename puts them under the real name, so a
  // reader finds either the old file or the complete new one.
  if (::fsync(fd) != 0 || ::close(fd) != 0 || ::rename(tmp.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return tl::unexpected(std::string(std::strerror(err)) + " (os error " + fmt::to_string(err) + ")");
  }
  return {};
}

uint64_t now_unix_ms() {
  struct timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return timespec_to_unix_ms(ts);
}

uint64_t filetime_to_unix_ms(uint32_t low, uint32_t high) {
  uint64_t ticks = (uint64_t{high} << 32) | low;
  // Without this the unsigned subtraction would wrap to a huge time. A value 25,000 ticks past the
  // epoch gives 2 ms.
  if (ticks < kFiletimeUnixEpoch) return 0;
  return (ticks - kFiletimeUnixEpoch) / kTicksPerMs;
}

uint64_t timespec_to_unix_ms(const struct timespec& ts) {
  // A negative second count would turn huge in the unsigned cast. 1 s and 500,000,000 ns give
  // 1500.
  if (ts.tv_sec < 0) return 0;
  return static_cast<uint64_t>(ts.tv_sec) * 1000 + static_cast<uint64_t>(ts.tv_nsec) / 1'000'000;
}

std::vector<uint8_t> random_bytes(size_t n) {
  std::vector<uint8_t> out(n);
  size_t done = 0;
  while (done < n) {
    ssize_t got = ::getrandom(out.data() + done, n - done, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      // No random source is a broken platform, not a recoverable error.
      std::fputs("getrandom failed\n", stderr);
      std::abort();
    }
    done += static_cast<size_t>(got);
  }
  return out;
}

// Writes no "=" padding: a remainder of one byte gives two characters, of two bytes three. The
// single byte 0xFF becomes "_w".
std::string base64url_encode(std::span<const uint8_t> bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  out.reserve((bytes.size() * 4 + 2) / 3);
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    uint32_t v = (uint32_t{bytes[i]} << 16) | (uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
    for (int s = 18; s >= 0; s -= 6) out += kAlphabet[(v >> s) & 63];
  }
  size_t rest = bytes.size() - i;
  if (rest == 1) {
    uint32_t v = uint32_t{bytes[i]} << 16;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
  } else if (rest == 2) {
    uint32_t v = (uint32_t{bytes[i]} << 16) | (uint32_t{bytes[i + 1]} << 8);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
  }
  return out;
}

// Nine bytes encode to exactly 12 characters, none of them a slash, so the id can be part of a
// file name. The counter keeps ids distinct within the process whatever the random part.
std::string unique_id() {
  static std::atomic<uint64_t> counter{0};
  uint64_t n = counter.fetch_add(1);
  return base64url_encode(random_bytes(9)) + "-" + fmt::to_string(n);
}

std::string new_uuid_v4() {
  static constexpr char kHex[] = "0123456789abcdef";
  auto b = random_bytes(16);
  // Sets the version digit to 4 and, in byte 8, the top two bits to 10, so 0xFF becomes 0x4F and
  // 0xBF.
  b[6] = static_cast<uint8_t>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<uint8_t>((b[8] & 0x3F) | 0x80);
  std::string out;
  for (size_t i = 0; i < 16; ++i) {
    out += kHex[b[i] >> 4];
    out += kHex[b[i] & 15];
    // Hyphens after bytes 4, 6, 8 and 10 give the 8-4-4-4-12 grouping.
    if (i == 3 || i == 5 || i == 7 || i == 9) out += '-';
  }
  return out;
}

}  // namespace tesk::app
