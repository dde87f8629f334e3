// Data folders with an injected environment, time conversion, ids and UUIDs, private modes.
#include <sys/stat.h>

#include <charconv>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>

#include <gtest/gtest.h>

#include "shell/app_data.hpp"

namespace tesk::app {
namespace {

namespace fs = std::filesystem;

// Checks folder choice, private modes, time conversion and identifiers without depending on the
// real user's folders. The environment is three callables, for variables, the account's home and
// the temporary folder; the fake ones own copies of their values, so an Environment may outlive
// the arguments it was made from. Folder tests work below a fresh root that is removed afterwards,
// while the time and id tests need no files.
Environment fake_env(std::map<std::string, std::string> vars, std::optional<std::string> account, std::string tmp) {
  return Environment{[vars](const char* name) -> std::optional<std::string> {
                       auto it = vars.find(name);
                       if (it == vars.end()) return std::nullopt;
                       return it->second;
                     },
                     [account] { return account; }, [tmp] { return tmp; }};
}

class AppDataTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The unique name keeps tests from meeting each other's leftovers, which matters for the check
    // that counts directory entries.
    root_ = fs::temp_directory_path() / ("tesk-app-data-" + unique_id());
    fs::create_directories(root_);
  }
  void TearDown() override { fs::remove_all(root_); }
  fs::path root_;
};

TEST_F(AppDataTest, FolderFallbacks) {
  const std::string id(kAppIdentifier);
  struct Case {
    std::map<std::string, std::string> vars;
    std::optional<std::string> account;
    fs::path expected;
  };
  const std::string r = root_.string();
  // Each row offers a preferred source next to a weaker one. APPDATA and an absolute
  // XDG_CONFIG_HOME are used directly, while home-like folders get .config added. A relative
  // XDG_CONFIG_HOME is skipped, and an empty HOME counts as unset.
  const Case cases[] = {
      {{{"APPDATA", r + "/appdata"}, {"HOME", r + "/home"}}, r + "/acct", root_ / "appdata" / id},
      {{{"XDG_CONFIG_HOME", r + "/xdg"}, {"HOME", r + "/home"}}, r + "/acct", root_ / "xdg" / id},
      {{{"XDG_CONFIG_HOME", "relative"}, {"HOME", r + "/home"}}, std::nullopt, root_ / "home" / ".config" / id},
      {{{"USERPROFILE", r + "/profile"}}, r + "/acct", root_ / "profile" / ".config" / id},
      // Without HOME the account's home comes before the shared temporary folder.
      {{}, r + "/acct", root_ / "acct" / ".config" / id},
      {{{"HOME", ""}}, r + "/acct", root_ / "acct" / ".config" / id},
      {{}, std::nullopt, root_ / "tmp" / ".config" / id},
  };
  for (const auto& c : cases) {
    auto env = fake_env(c.vars, c.account, r + "/tmp");
    fs::path dir = app_data_dir(env);
    EXPECT_EQ(dir, c.expected);
    struct stat st{};
    // The folder must already exist when app_data_dir returns. The mask drops the file type bits,
    // leaving exactly owner access to compare.
    ASSERT_EQ(::stat(dir.c_str(), &st), 0) << dir;
    EXPECT_EQ(st.st_mode & 0777, 0700u) << dir;
  }
}

TEST_F(AppDataTest, TempPathKeepsExistingFiles) {
  auto env = fake_env({{"APPDATA", root_.string()}}, std::nullopt, root_.string());
  fs::path share = app_temp_path("share", env);
  EXPECT_EQ(share, root_ / std::string(kAppIdentifier) / "tmp" / "share");
  // Written between the two calls: the second call must reuse the folder, not empty it.
  std::ofstream(share / "keep.txt") << "x";
  EXPECT_EQ(app_temp_path("share", env), share);
  EXPECT_TRUE(fs::exists(share / "keep.txt"));
}

TEST_F(AppDataTest, PrivateFilesAreOwnerOnlyAndReplaced) {
  fs::path f = root_ / "data.json";
  // Different lengths tell replacement from appending: the final size must be 2, not 3.
  std::vector<uint8_t> one{'1'}, two{'2', '2'};
  ASSERT_TRUE(write_private_file(f, one).has_value());
  ASSERT_TRUE(write_private_file(f, two).has_value());
  struct stat st{};
  ASSERT_EQ(::stat(f.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(fs::file_size(f), 2u);
  // Only data.json may remain, so a write must leave no temporary file beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(root_), fs::directory_iterator()), 1);
}

TEST(Time, FiletimeConversion) {
  // The function takes the low 32 bits first, then the high 32 bits.
  auto ft = [](uint64_t ticks) { return filetime_to_unix_ms(static_cast<uint32_t>(ticks), static_cast<uint32_t>(ticks >> 32)); };
  // The offset is subtracted and the rest divided by 10,000, rounding down: 9,999 ticks past it
  // give 0 ms and 10,000 give 1. Times before the offset give 0 instead of wrapping around.
  EXPECT_EQ(ft(116'444'736'000'009'999ULL), 0u);
  EXPECT_EQ(ft(116'444'736'000'010'000ULL), 1u);
  EXPECT_EQ(ft(1), 0u);
  EXPECT_EQ(ft(116'444'736'000'000'000ULL + 17'000'000'000'000'000ULL), 1'700'000'000'000ULL);
  EXPECT_GT(now_unix_ms(), 1'700'000'000'000ULL);
}

TEST(Ids, Base64UrlUniqueIdAndUuid) {
  // These three bytes split into the 6-bit values 62, 63, 63, 62, which covers both characters
  // that differ from ordinary Base64. Shorter tails get no padding: one byte gives two characters,
  // two bytes give three.
  EXPECT_EQ(base64url_encode(std::vector<uint8_t>{0xFB, 0xFF, 0xFE}), "-__-");
  EXPECT_EQ(base64url_encode(std::vector<uint8_t>{0x00}), "AA");
  EXPECT_EQ(base64url_encode(std::vector<uint8_t>{}), "");
  EXPECT_EQ(base64url_encode(std::vector<uint8_t>{1, 2}), "AQI");

  std::string a = unique_id(), b = unique_id();
  // The counter starts at index 13. A fixed position is used because the allowed characters before
  // it include the dash too.
  ASSERT_EQ(a[12], '-');
  EXPECT_EQ(a.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"), std::string::npos);
  auto counter = [](const std::string& id) {
    uint64_t n = 0;
    std::from_chars(id.data() + 13, id.data() + id.size(), n);
    return n;
  };
  uint64_t na = counter(a), nb = counter(b);
  // Holds as long as nothing else in the process asks for an id between the two calls.
  EXPECT_EQ(nb, na + 1);

  std::set<std::string> seen;
  for (int i = 0; i < 64; ++i) {
    std::string u = new_uuid_v4();
    ASSERT_EQ(u.size(), 36u);
    // Index 14 holds the version digit and index 19 the variant, which must be one of 8, 9, a or
    // b.
    EXPECT_EQ(u[14], '4');
    EXPECT_NE(std::string("89ab").find(u[19]), std::string::npos) << u;
    EXPECT_EQ(u[8], '-');
    EXPECT_EQ(u[23], '-');
    seen.insert(u);
  }
  EXPECT_EQ(seen.size(), 64u);
}

}  // namespace
}  // namespace tesk::app
