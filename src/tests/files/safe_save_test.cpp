// Safe saving: outcomes of a clean save, a fault injected at every step of both save forms
// (the destination is whole, old or new, and nothing is left beside it), scripted replacement
// failures (retries, write-through, a failed restore), changes found before and during the
// replacement, and the checked overwrite of files that hold no PDF data.
#include "files/safe_save.hpp"

#include <sys/stat.h>
#include <sys/xattr.h>

#include <gtest/gtest.h>

#include "files/file_handles.hpp"
#include "tests/support/faulty_file_system.hpp"
#include "tests/support/files_fixture.hpp"

namespace tesk::files {
namespace {

using testing::bytes_of;
using testing::FaultyFileSystem;
using testing::read_text;
using testing::save_leftovers;
using testing::write_text;
namespace fs = std::filesystem;

// The two texts differ in length as well as in wording, so a partial or shortened write can't pass
// for either of them.
const std::string kOld = "%PDF-1.7 old content\n";
const std::string kNew = "%PDF-1.7 the new content, longer than the old\n";

class SafeSave : public testing::FilesTest {
 protected:
  // Creates the document with the old content. The mode is set by a separate chmod, so the umask
  // of the test run has no effect on it.
  std::string existing(uint32_t mode = 0640) {
    std::string p = doc("doc.pdf");
    write_text(p, kOld);
    ::chmod(p.c_str(), mode);
    return p;
  }
  // Lists just the backups among the leftovers, so a test can tell a kept backup from a forgotten
  // temporary file.
  std::vector<std::string> backups() {
    std::vector<std::string> out;
    for (auto& n : save_leftovers(docs_)) {
      if (n.ends_with(".bak")) out.push_back(n);
    }
    return out;
  }
};

TEST_F(SafeSave, ReplacesKeepingModeAndLeavesNothingBehind) {
  std::string p = existing(0640);
  auto v = file_version(p);
  ASSERT_TRUE(v);
  auto nv = safe_write(p, bytes_of(kNew), *v);
  ASSERT_TRUE(nv) << nv.error();
  EXPECT_EQ(read_text(p), kNew);
  // The returned version must be the one read from the disk, so that the caller can pass it to the
  // next save without asking again.
  EXPECT_EQ(*nv, file_version(p).value_or(""));
  EXPECT_EQ(testing::mode_of(p), 0640u);
  EXPECT_TRUE(save_leftovers(docs_).empty());
}

// An access ACL in the kernel's form: the owner, one named user, the group, the mask, others.
std::string access_acl(uint32_t user, uint16_t user_perm) {
  std::string out;
  // Appends the lowest byte first, so put(0x10, 2) writes 10 00. The whole value is 4 bytes of
  // version and five entries of 8 bytes, 44 in all.
  auto put = [&out](uint32_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
  };
  put(2, 4);  // version
  const struct {
    uint16_t tag, perm;
    // Used by the named user's entry alone; the others carry UINT32_MAX. The mask of 6 limits that
    // user too, so a permission of 7 would have the effect of 6.
    uint32_t id;
  } entries[] = {{0x01, 6, UINT32_MAX}, {0x02, user_perm, user}, {0x04, 4, UINT32_MAX}, {0x10, 6, UINT32_MAX},
                 {0x20, 0, UINT32_MAX}};
  for (const auto& e : entries) {
    put(e.tag, 2);
    put(e.perm, 2);
    put(e.id, 4);
  }
  return out;
}

// Returns nothing when the attribute is absent, and also on any other failure, such as a value
// over 4096 bytes. An attribute that exists but is empty gives an empty string.
std::optional<std::string> attribute(const std::string& path, const char* name) {
  char value[4096];
  ssize_t n = ::getxattr(path.c_str(), name, value, sizeof value);
  if (n < 0) return std::nullopt;
  return std::string(value, static_cast<size_t>(n));
}

// The flags value 0 creates the attribute or replaces it, so a test needn't know whether it is
// there.
bool set_attribute(const std::string& path, const char* name, const std::string& value) {
  return ::setxattr(path.c_str(), name, value.data(), value.size(), 0) == 0;
}

// Saving over a file keeps its extended attributes and its ACL (a user who may write it through
// the ACL still may), and does not add the ACL a new file inherits from its folder.
TEST_F(SafeSave, ReplacingKeepsAttributesAndAcl) {
  const std::string acl = access_acl(4242, 6);
  const std::string p = existing(0640);
  // Both kinds are tried on the real file, because support depends on the file system that holds
  // the temporary folder.
  if (!set_attribute(p, "user.tesk.note", "kept") || !set_attribute(p, "system.posix_acl_access", acl)) {
    GTEST_SKIP() << "the temporary folder's file system keeps no attributes or ACLs";
  }
  // Read only now, because setting the ACL changes the mode: the group bits show the mask, so 0640
  // has become 0660.
  const uint32_t mode = testing::mode_of(p);
  auto nv = safe_write(p, bytes_of(kNew), file_version(p).value());
  ASSERT_TRUE(nv) << nv.error();
  EXPECT_EQ(read_text(p), kNew);
  EXPECT_EQ(attribute(p, "user.tesk.note"), "kept");
  EXPECT_EQ(attribute(p, "system.posix_acl_access"), acl);
  EXPECT_EQ(testing::mode_of(p), mode);
  // The plain overwrite has to keep the same attributes and ACL as the versioned save.
  ASSERT_TRUE(overwrite_file(p, bytes_of("plain text")));
  EXPECT_EQ(attribute(p, "user.tesk.note"), "kept");
  EXPECT_EQ(attribute(p, "system.posix_acl_access"), acl);

  // A folder whose default ACL gives a new file a named user: the saved file has none.
  const std::string plain = doc("plain.pdf");
  write_text(plain, kOld);
  ::chmod(plain.c_str(), 0644);
  // The default ACL is set after plain.pdf was created, so that file has no ACL. A temporary file
  // made in the folder from here on inherits one, which the save must take off before the file
  // replaces plain.pdf.
  ASSERT_TRUE(set_attribute(docs_.string(), "system.posix_acl_default", access_acl(4343, 7)));
  auto pv = safe_write(plain, bytes_of(kNew), file_version(plain).value());
  ASSERT_TRUE(pv) << pv.error();
  EXPECT_EQ(attribute(plain, "system.posix_acl_access"), std::nullopt);
  EXPECT_EQ(testing::mode_of(plain), 0644u);
  EXPECT_TRUE(save_leftovers(docs_).empty());

  // Failing to copy them fails the save and keeps the old file.
  FaultyFileSystem ffs;
  // The empty path pattern makes the step fail whatever file it is used on. The old content at
  // this point is "plain text", from the overwrite above.
  ffs.fail_op("copy_attributes", "", ENOSPC);
  platform::ScopedFileSystem use(ffs);
  auto failed = safe_write(p, bytes_of(kNew), file_version(p).value());
  ASSERT_FALSE(failed);
  EXPECT_EQ(read_text(p), "plain text");
  EXPECT_TRUE(save_leftovers(docs_).empty());
}

// Temporary files that a crashed save left are removed after the next good save in their
// folder once they are a day old; backups, younger files, other names and links stay.
TEST_F(SafeSave, StaleTemporaryFilesGoAfterTheNextSave) {
  const std::string id(48, 'a'), other(48, 'b'), third(48, 'c');
  // Writes a file, moves its modification time into the past and returns its name, so the lists
  // below can be built from the calls.
  auto aged = [&](const std::string& name, std::chrono::hours age) {
    write_text(docs_ / name, "left behind");
    fs::last_write_time(docs_ / name, fs::file_time_type::clock::now() - age);
    return name;
  };
  const auto day = kStaleSaveFileAge;
  const std::string stale = aged(".tesk-save-" + id + ".tmp", day + std::chrono::hours(1));
  // Each of these misses one condition for removal: an hour too young, a backup, an id of 47
  // characters instead of 48, and an id in capitals.
  const std::vector<std::string> kept = {
      aged(".tesk-save-" + other + ".tmp", day - std::chrono::hours(1)),
      aged(".tesk-save-" + id + ".bak", day * 3),
      aged(".tesk-save-" + std::string(47, 'a') + ".tmp", day * 3),
      aged(".tesk-save-" + std::string(48, 'A') + ".tmp", day * 3),
  };
  // The link below has a matching name and leads to this old file. A sweep that followed links
  // would find it old enough, so both the link and its target are checked afterwards.
  const fs::path outside = dir_ / "outside.tmp";
  write_text(outside, "not ours");
  fs::last_write_time(outside, fs::file_time_type::clock::now() - day * 3);
  const std::string link = ".tesk-save-" + third + ".tmp";
  fs::create_symlink(outside, docs_ / link);

  const std::string p = existing();
  // This version stays valid for the second save because the refused one in between doesn't touch
  // the file.
  const std::string good = file_version(p).value();
  ASSERT_FALSE(safe_write(p, bytes_of(kNew), std::string("1-2-3-4-5:00")));
  EXPECT_TRUE(fs::exists(docs_ / stale)) << "a failed save removes nothing";
  ASSERT_TRUE(safe_write(p, bytes_of(kNew), good));
  EXPECT_FALSE(fs::exists(docs_ / stale));
  for (const auto& name : kept) EXPECT_TRUE(fs::exists(docs_ / name)) << name;
  EXPECT_TRUE(fs::is_symlink(docs_ / link));
  EXPECT_TRUE(fs::exists(outside));

  // The other writers of files beside the user's documents sweep as well.
  aged(stale, day * 2);
  ASSERT_TRUE(write_replacing(doc("copy.pdf"), bytes_of(kNew)));
  EXPECT_FALSE(fs::exists(docs_ / stale));
  aged(stale, day * 2);
  ASSERT_TRUE(overwrite_file(p, bytes_of("text")));
  EXPECT_FALSE(fs::exists(docs_ / stale));
  aged(stale, day * 2);
  ASSERT_TRUE(safe_write(doc("fresh.pdf"), bytes_of(kNew), std::nullopt));
  EXPECT_FALSE(fs::exists(docs_ / stale));
}

TEST_F(SafeSave, NewPathAndRefusals) {
  auto nv = safe_write(doc("new.pdf"), bytes_of(kNew), std::nullopt);
  ASSERT_TRUE(nv) << nv.error();
  EXPECT_EQ(*nv, file_version(doc("new.pdf")).value_or(""));

  std::string p = existing(0644);
  struct Case {
    const char* name;
    std::string path;
    std::optional<std::string> version;
    std::string error;
  };
  std::string good = file_version(p).value_or("");
  // No version means that the destination must not exist yet, so an existing file is refused with
  // the system's own error. A missing folder is reported as a missing file, and "/" as having no
  // folder to save in.
  for (const Case& c : {Case{"exists, no version", p, std::nullopt, "File exists (os error 17)"},
                        Case{"stale version", p, std::string("1-2-3-4-5:00"), std::string(kChangedWhileSaving)},
                        Case{"no folder", "/", good, std::string(kNoFolder)},
                        Case{"missing folder", doc("none/x.pdf"), std::nullopt, std::string(kFileGone)}}) {
    SCOPED_TRACE(c.name);
    auto r = safe_write(c.path, bytes_of(kNew), c.version);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error);
    // The existing document is checked after every refusal, also when the refused path was a
    // different one.
    EXPECT_EQ(read_text(p), kOld);
    EXPECT_TRUE(save_leftovers(docs_).empty());
  }
  ::chmod(p.c_str(), 0444);
  // Renaming over a file needs write access to its folder and not to the file itself, so the
  // system would allow this replacement. The save has to look at the file's own mode to refuse it.
  EXPECT_EQ(safe_write(p, bytes_of(kNew), good).error(), kReadOnly);
  EXPECT_EQ(read_text(p), kOld);
  EXPECT_TRUE(save_leftovers(docs_).empty());
}

// Every call of a clean save, failed in turn: the destination is old or new, whole; no
// temporary file stays; a backup stays only with the sentences that say so (or when removing
// it was the step that failed, after a good save).
TEST_F(SafeSave, FaultAtEveryStep) {
  for (bool with_version : {true, false}) {
    for (bool hard_links : {true, false}) {
      // Three of the four combinations run: replacing with and without hard links, and a new name
      // with them.
      if (!with_version && !hard_links) continue;
      SCOPED_TRACE(std::string(with_version ? "replace" : "new name") + (hard_links ? "" : ", no hard links"));
      // Empties the folder and returns the path to save to. The file exists there only when a
      // version will be given.
      auto setup = [&] {
        std::error_code ec;
        fs::remove_all(docs_, ec);
        fs::create_directories(docs_);
        if (with_version) return existing(0640);
        return doc("doc.pdf");
      };
      auto clean_path = setup();
      std::optional<std::string> version;
      if (with_version) version = file_version(clean_path).value();
      size_t steps = 0;
      {
        // A run without the injected step fault counts the file system calls, and that count sets
        // the range of the loop below. Without hard links the link call fails here too, and the
        // save must still succeed by another way.
        FaultyFileSystem ffs;
        if (!hard_links) ffs.fail_op("link", "doc.pdf", EPERM);
        platform::ScopedFileSystem use(ffs);
        ASSERT_TRUE(safe_write(clean_path, bytes_of(kNew), version));
        steps = ffs.calls().size();
      }
      // A very low count would mean that the calls don't go through the replaced file system, and
      // the loop would then prove little or nothing.
      ASSERT_GT(steps, 5u);
      for (size_t i = 0; i < steps; ++i) {
        std::string p = setup();
        // Each round creates a new file, so the version has to be read again; one from an earlier
        // round would be refused before the chosen step is reached.
        if (with_version) version = file_version(p).value();
        FaultyFileSystem ffs;
        std::string failed_op;
        ffs.fault = [&](const FaultyFileSystem::Call& c, size_t index) -> std::optional<int> {
          // This comes before the index test, so a link call that is itself the chosen step still
          // gets EPERM and leaves failed_op empty.
          if (!hard_links && c.op == "link") return EPERM;
          if (index != i) return std::nullopt;
          failed_op = c.op + " " + c.path;
          return EIO;
        };
        std::optional<tl::expected<std::string, std::string>> r;
        {
          // The faulty file system is in use just for the save. The checks that follow look at the
          // real folder.
          platform::ScopedFileSystem use(ffs);
          r = safe_write(p, bytes_of(kNew), version);
        }
        SCOPED_TRACE("step " + std::to_string(i) + ": " + failed_op + (*r ? "" : " -> " + r->error()));
        std::string now = fs::exists(p) ? read_text(p) : "(missing)";
        // A failed step doesn't always fail the save, so the content is judged by the result: new
        // after success, and after a failure either old or, for a new name, still missing.
        if (*r) {
          EXPECT_EQ(now, kNew);
        } else if (with_version) {
          EXPECT_EQ(now, kOld);
        } else {
          EXPECT_EQ(now, "(missing)");
        }
        // A backup may stay in two situations: the error tells the user that the restore failed or
        // the state is unknown, or the save succeeded and the failing step was a removal.
        bool backup_allowed = (!*r && (r->error() == kRestoreFailed || r->error() == kReplacedUnknown)) ||
                              (*r && failed_op.rfind("remove", 0) == 0);
        for (const auto& n : save_leftovers(docs_)) {
          EXPECT_TRUE(n.ends_with(".bak") && backup_allowed) << n;
          if (n.ends_with(".bak")) {
            // A backup that stays must hold the whole old document, since it may be the only copy.
            EXPECT_EQ(read_text(docs_ / n), kOld);
          }
        }
        if (with_version) {
          EXPECT_EQ(testing::mode_of(p), 0640u);
        }
      }
    }
  }
}

TEST_F(SafeSave, ScriptedReplacementFailures) {
  struct Case {
    const char* name;
    std::function<void(FaultyFileSystem&, const std::string& path)> script;
    std::string_view error;  // empty: saved
    std::string content;     // the destination afterwards
    bool backup_kept;
    std::vector<unsigned> sleeps;
  };
  // A wait follows each rename that fails with EBUSY: two failures record 0 and 30, and the third
  // try succeeds. Other rename errors are not retried, so their lists are empty. A folder sync
  // refused with EINVAL is tolerated and the save still counts as good.
  const std::vector<Case> cases = {
      {"sharing violation on every attempt",
       [](FaultyFileSystem& f, const std::string&) { f.fail_op("rename", ".tmp -> ", EBUSY); }, kOpenElsewhere, kOld,
       false, {0, 30, 70, 140}},
      {"sharing violation twice",
       [](FaultyFileSystem& f, const std::string&) { f.fail_op("rename", ".tmp -> ", EBUSY, 2); }, "", kNew, false,
       {0, 30}},
      {"changed during a retry wait",
       [](FaultyFileSystem& f, const std::string& p) {
         // Another program writes the file during the second wait. The version must be checked
         // again before the next try, or that change would be overwritten; the waits therefore end
         // at 30.
         f.fail_op("rename", ".tmp -> ", EBUSY);
         f.before = [p](const FaultyFileSystem::Call& c) {
           if (c.op == "sleep" && c.path == "30") write_text(p, "someone else");
         };
       },
       kChangedWhileSaving, "someone else", false, {0, 30}},
      {"write-through refused",
       [](FaultyFileSystem& f, const std::string&) { f.fail_op("sync_folder", "docs", EINVAL, 1); }, "", kNew, false,
       {}},
      {"restore fails without hard links",
       [](FaultyFileSystem& f, const std::string&) {
         // Without hard links the old file itself is moved to the backup name, so for a moment
         // nothing has the document's name. Here the new file can't move in and the old one can't
         // move back, which leaves the backup as the only copy.
         f.fault = [](const FaultyFileSystem::Call& c, size_t) -> std::optional<int> {
           if (c.op == "link") return EPERM;
           if (c.op == "rename" && c.path.find(".tmp -> ") != std::string::npos) return EIO;
           if (c.op == "rename" && c.path.find(".bak -> ") != std::string::npos) return EIO;
           return std::nullopt;
         };
       },
       kRestoreFailed, "(missing)", true, {}},
      {"restored after a failed move without hard links",
       [](FaultyFileSystem& f, const std::string&) {
         // The same path, but moving the backup back works. The error reported is that of the
         // failed move, ENOSPC, and no backup remains.
         f.fault = [](const FaultyFileSystem::Call& c, size_t) -> std::optional<int> {
           if (c.op == "link") return EPERM;
           if (c.op == "rename" && c.path.find(".tmp -> ") != std::string::npos) return ENOSPC;
           return std::nullopt;
         };
       },
       "No space left on device (os error 28)", kOld, false, {}},
      {"changed during the replacement",
       [](FaultyFileSystem& f, const std::string& p) {
         // This change comes after any check made before the rename, so it has to be found
         // afterwards in what was replaced. The other program's text is then put back in place of
         // the new content.
         f.before = [p](const FaultyFileSystem::Call& c) {
           // Written through the old name just before the new file takes it.
           if (c.op == "rename" && c.path.find(".tmp -> ") != std::string::npos) write_text(p, "%PDF-1.7 theirs");
         };
       },
       kChangedWhileSaving, "%PDF-1.7 theirs", false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    fs::remove_all(docs_, ec);
    fs::create_directories(docs_);
    // Each case starts in an empty folder with a new file, so no leftovers or versions carry over
    // from the case before.
    std::string p = existing();
    std::string v = file_version(p).value();
    FaultyFileSystem ffs;
    c.script(ffs, p);
    std::optional<tl::expected<std::string, std::string>> r;
    {
      platform::ScopedFileSystem use(ffs);
      r = safe_write(p, bytes_of(kNew), v);
    }
    if (c.error.empty()) {
      EXPECT_TRUE(*r) << r->error();
    } else {
      ASSERT_FALSE(*r);
      EXPECT_EQ(r->error(), c.error);
    }
    EXPECT_EQ(fs::exists(p) ? read_text(p) : "(missing)", c.content);
    EXPECT_EQ(backups().size(), c.backup_kept ? 1u : 0u);
    if (c.backup_kept && !backups().empty()) {
      EXPECT_EQ(read_text(docs_ / backups()[0]), kOld);
    }
    // The exact list is compared, so a missing retry, an extra one and a changed wait all fail the
    // case.
    EXPECT_EQ(ffs.sleeps(), c.sleeps);
    for (const auto& n : save_leftovers(docs_)) EXPECT_TRUE(n.ends_with(".bak")) << n;
  }
}

TEST_F(SafeSave, OverwriteGoesThroughATemporaryFile) {
  std::string p = existing(0640);
  const std::string text = "plain text, not a document";
  ASSERT_TRUE(overwrite_file(p, bytes_of(text)));
  EXPECT_EQ(read_text(p), text);
  EXPECT_EQ(testing::mode_of(p), 0640u);
  EXPECT_TRUE(save_leftovers(docs_).empty());
  // A link is followed: the target gets the bytes, the link stays a link.
  fs::create_symlink(p, doc("link.pdf"));
  // Replacing the link's own name would leave a regular file there and the target unchanged, so
  // the link must be resolved before the temporary file is renamed.
  ASSERT_TRUE(overwrite_file(doc("link.pdf"), bytes_of(kOld)));
  EXPECT_TRUE(fs::is_symlink(doc("link.pdf")));
  EXPECT_EQ(read_text(p), kOld);

  // Failing to copy the attributes or the mode counts as much as a failed write: the overwrite
  // stops before the rename, so the file never loses its permissions for the sake of new content.
  for (const char* op : {"create", "copy_attributes", "copy_mode", "write", "sync", "rename"}) {
    SCOPED_TRACE(op);
    FaultyFileSystem ffs;
    ffs.fail_op(op, "", ENOSPC);
    platform::ScopedFileSystem use(ffs);
    auto r = overwrite_file(p, bytes_of(text));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "No space left on device (os error 28)");
    EXPECT_EQ(read_text(p), kOld) << "a failed overwrite keeps the old content whole";
    EXPECT_TRUE(save_leftovers(docs_).empty());
  }
}

}  // namespace
}  // namespace tesk::files
