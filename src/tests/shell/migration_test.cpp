// Data-file migration from the old folder: the five files move when missing, a stale session
// is dropped, and nothing is taken from a folder or file that someone else could have planted.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "shell/app_data.hpp"
#include "shell/migration.hpp"

namespace tesk::app {
namespace {

namespace fs = std::filesystem;

// Builds a throwaway old folder under a temp root, runs the migration on it and compares both
// sides afterwards. The target reaches the migration as a callback that creates the folder and
// counts its calls, so a test can tell whether the migration got as far as asking for it. The
// tests prepare old_ with contents, modes, links or owners, call migrate(), then look at what
// moved and what stayed. The fixture is built anew for each test, so target_calls_ starts at zero
// and adds up over repeated migrate() calls within one test.
class MigrationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("tesk-migrate-" + unique_id());
    old_ = root_ / "Library" / "Application Support" / std::string(kAppIdentifier);
    // Only named here, not created: a test can then take the absence of target_ as proof that the
    // callback never ran.
    target_ = root_ / "data";
    fs::create_directories(old_);
    ::chmod(root_.c_str(), 0700);
  }
  void TearDown() override { fs::remove_all(root_); }
  static void write(const fs::path& p, const std::string& s) { std::ofstream(p, std::ios::binary) << s; }
  static std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  void migrate() {
    migrate_data_files_from(old_, [this] {
      ++target_calls_;
      ensure_dir(target_);
      return target_;
    });
  }
  fs::path root_, old_, target_;
  int target_calls_ = 0;
};

TEST_F(MigrationTest, MovesMissingFilesAndDropsAStaleSession) {
  // The text of each old file names its origin, so a later read shows which side a target file
  // came from.
  for (auto name : kMigratedFiles) write(old_ / std::string(name), "old " + std::string(name));
  // The target has to exist before the migration so that two of the names are already taken there.
  ensure_dir(target_);
  write(target_ / "chatgpt-session.json", "new session");
  write(target_ / "feedback.jsonl", "new feedback");
  migrate();
  EXPECT_EQ(read(target_ / "chatgpt-host.json"), "old chatgpt-host.json");
  EXPECT_EQ(read(target_ / "account-profile.json"), "old account-profile.json");
  EXPECT_EQ(read(target_ / "cloud-connections.json"), "old cloud-connections.json");
  EXPECT_FALSE(fs::exists(old_ / "chatgpt-host.json"));
  EXPECT_FALSE(fs::exists(old_ / "account-profile.json"));
  // Both exist: the stale session goes, the feedback stays on both sides.
  EXPECT_EQ(read(target_ / "chatgpt-session.json"), "new session");
  EXPECT_FALSE(fs::exists(old_ / "chatgpt-session.json"));
  EXPECT_EQ(read(target_ / "feedback.jsonl"), "new feedback");
  EXPECT_EQ(read(old_ / "feedback.jsonl"), "old feedback.jsonl");
  struct stat st{};
  ASSERT_EQ(::stat((target_ / "chatgpt-host.json").c_str(), &st), 0);
  // The mask 0777 strips the file-type bits from st_mode and leaves the permission bits to compare
  // with 0600.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  migrate();  // a second start changes nothing
  EXPECT_EQ(read(target_ / "chatgpt-host.json"), "old chatgpt-host.json");
  EXPECT_EQ(read(old_ / "feedback.jsonl"), "old feedback.jsonl");
}

TEST_F(MigrationTest, WithoutTheOldFolderTheTargetIsNotTouched) {
  // old_ lies below Library, so it disappears along with its parents.
  fs::remove_all(root_ / "Library");
  migrate();
  EXPECT_EQ(target_calls_, 0);
  EXPECT_FALSE(fs::exists(target_));
}

TEST_F(MigrationTest, AFolderWithADataFileNameStays) {
  fs::create_directories(old_ / "account-profile.json");
  migrate();
  EXPECT_TRUE(fs::is_directory(old_ / "account-profile.json"));
  EXPECT_FALSE(fs::exists(target_ / "account-profile.json"));
}

TEST_F(MigrationTest, FilesOthersCouldHavePlantedAreSkipped) {
  // The link's destination belongs to the same user and sits inside root_, so the link itself is
  // the only reason to skip it.
  fs::path elsewhere = root_ / "elsewhere.json";
  write(elsewhere, "attacker");
  fs::create_symlink(elsewhere, old_ / "chatgpt-session.json");
  write(old_ / "account-profile.json", "group writable");
  ::chmod((old_ / "account-profile.json").c_str(), 0664);
  write(old_ / "cloud-connections.json", "world writable");
  ::chmod((old_ / "cloud-connections.json").c_str(), 0646);
  ::mkfifo((old_ / "feedback.jsonl").c_str(), 0600);
  // A plain file among the refused ones shows that the checks work per file: one bad entry does
  // not stop the rest.
  write(old_ / "chatgpt-host.json", "fine");
  // The FIFO has no writer, so a plain blocking open for reading would hang here instead of
  // failing an expectation.
  migrate();
  EXPECT_FALSE(fs::exists(target_ / "chatgpt-session.json"));
  EXPECT_FALSE(fs::exists(target_ / "account-profile.json"));
  EXPECT_FALSE(fs::exists(target_ / "cloud-connections.json"));
  EXPECT_FALSE(fs::exists(target_ / "feedback.jsonl"));
  EXPECT_EQ(read(target_ / "chatgpt-host.json"), "fine");
  EXPECT_TRUE(fs::is_symlink(old_ / "chatgpt-session.json"));
  EXPECT_EQ(read(elsewhere), "attacker");
}

TEST_F(MigrationTest, SomeoneElsesFileIsSkipped) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a file away";
  write(old_ / "chatgpt-session.json", "planted");
  // Root can read the file whatever its mode, so the differing owner is what has to cause the
  // skip.
  ASSERT_EQ(::chown((old_ / "chatgpt-session.json").c_str(), 65534, 65534), 0);
  migrate();
  EXPECT_FALSE(fs::exists(target_ / "chatgpt-session.json"));
  EXPECT_TRUE(fs::exists(old_ / "chatgpt-session.json"));
}

TEST_F(MigrationTest, UntrustedFoldersAreSkippedWhole) {
  write(old_ / "chatgpt-session.json", "planted");
  // Each variant spoils one condition and then restores it, so a skip can be put down to that
  // condition alone.
  struct Variant {
    const char* what;
    std::function<void()> make, undo;
  };
  fs::path lib = root_ / "Library";
  fs::path moved = root_ / "real-library";
  const Variant variants[] = {
      {"group-writable old folder", [&] { ::chmod(old_.c_str(), 0775); }, [&] { ::chmod(old_.c_str(), 0755); }},
      {"world-writable parent without sticky bit", [&] { ::chmod(lib.c_str(), 0777); },
       [&] { ::chmod(lib.c_str(), 0755); }},
      {"linked parent",
       [&] {
         // old_ still resolves to the same files with the same owner and modes; just one component
         // of its path has become a link.
         fs::rename(lib, moved);
         fs::create_directory_symlink(moved, lib);
       },
       [&] {
         // fs::remove deletes the link and not the folder behind it, which frees the name for the
         // rename back.
         fs::remove(lib);
         fs::rename(moved, lib);
       }},
  };
  for (const auto& v : variants) {
    v.make();
    migrate();
    // The count stays at zero over the whole loop: a refused folder is noticed before the target
    // is asked for.
    EXPECT_EQ(target_calls_, 0) << v.what;
    EXPECT_TRUE(fs::exists(old_ / "chatgpt-session.json")) << v.what;
    v.undo();
  }
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown(old_.c_str(), 65534, 65534), 0);
    migrate();
    EXPECT_EQ(target_calls_, 0) << "someone else's folder";
    // The owner goes back to root, or the final migration below would be refused as well.
    ASSERT_EQ(::chown(old_.c_str(), 0, 0), 0);
  }
  migrate();  // all checks pass again: the move happens
  // The counter was never reset, so exactly 1 also confirms that the refused runs above made no
  // call.
  EXPECT_EQ(target_calls_, 1);
  EXPECT_EQ(read(target_ / "chatgpt-session.json"), "planted");
}

}  // namespace
}  // namespace tesk::app
