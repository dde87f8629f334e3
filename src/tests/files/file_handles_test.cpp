// File handles and versions: the handle table's life in its data file, damaged tables, the
// version's parts and what changes it, the size limit, the retrying open and error sentences.
#include "files/file_handles.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "tests/support/faulty_file_system.hpp"
#include "tests/support/files_fixture.hpp"

namespace tesk::files {
namespace {

using testing::FaultyFileSystem;
using testing::read_text;
using testing::write_text;
namespace fs = std::filesystem;

// What the version of an empty file must end in: the SHA-256 of no bytes.
constexpr std::string_view kEmptySha = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

class FileHandles : public testing::FilesTest {};

// Follows the table through a new entry, a repeated one, a second file and a file that has gone. A
// handle stays the same for as long as its file remains registered.
TEST_F(FileHandles, RegisterCreatesReusesAndDropsEntries) {
  write_text(doc("a.pdf"), "a");
  write_text(doc("b.pdf"), "b");
  FaultyFileSystem ffs;
  // File calls go through ffs until the test ends, so the renames made by table saves can be
  // counted.
  platform::ScopedFileSystem use(ffs);
  auto a = register_file_handle(doc("a.pdf"));
  ASSERT_TRUE(a) << a.error();
  EXPECT_EQ(a->size(), 48u);
  EXPECT_EQ(a->find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(testing::mode_of(handles_file()), 0600u);
  // The whole file is compared, so an added member or a change of spacing fails here.
  EXPECT_EQ(read_text(handles_file()), "{\"" + *a + "\":{\"path\":\"" + doc("a.pdf") + "\"}}");

  // Saving the table ends in a rename. An equal count before and after the second registration
  // therefore means that nothing was written.
  size_t renames_before = 0;
  for (const auto& c : ffs.calls()) renames_before += c.op == "rename";
  auto again = register_file_handle(doc("a.pdf"));
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *a);
  size_t renames_after = 0;
  for (const auto& c : ffs.calls()) renames_after += c.op == "rename";
  EXPECT_EQ(renames_after, renames_before) << "an unchanged table is not rewritten";

  auto b = register_file_handle(doc("b.pdf"));
  ASSERT_TRUE(b);
  EXPECT_NE(*b, *a);
  fs::remove(doc("a.pdf"));
  // Registering b.pdf again is what drops the entry of the deleted a.pdf. The table is then down
  // to one entry, under b's old handle.
  ASSERT_TRUE(register_file_handle(doc("b.pdf")));
  auto table = load_file_handles();
  ASSERT_TRUE(table);
  EXPECT_EQ(table->size(), 1u);
  EXPECT_TRUE(table->count(*b));
  EXPECT_TRUE(testing::save_leftovers(handles_file().parent_path()).empty());
}

TEST_F(FileHandles, ResolveErrors) {
  write_text(doc("a.pdf"), "a");
  write_text(doc("target.pdf"), "t");
  auto a = register_file_handle(doc("a.pdf"));
  ASSERT_TRUE(a);
  {
    // The lock is held around resolve_file_handle but left free for register_file_handle. The
    // block ends before the next guard is made, because locking the same mutex twice from one
    // thread would hang or be undefined.
    std::lock_guard lock(file_handle_lock());
    EXPECT_EQ(resolve_file_handle(*a).value_or(""), doc("a.pdf"));
    // Forty-eight zeros have the length and digits of a handle but belong to no entry.
    EXPECT_EQ(resolve_file_handle(std::string(48, '0')).error(), kHandleUnavailable);
  }
  // The stored path now leads through a link.
  fs::remove(doc("a.pdf"));
  // The stored path is still the same text and leads to an existing file, yet it must be refused,
  // since it now names a different document.
  fs::create_symlink(doc("target.pdf"), doc("a.pdf"));
  {
    std::lock_guard lock(file_handle_lock());
    EXPECT_EQ(resolve_file_handle(*a).error(), kPathChanged);
  }
  fs::remove(doc("a.pdf"));
  std::lock_guard lock(file_handle_lock());
  // Only the link was removed. target.pdf still exists, but nothing is left at the stored path.
  EXPECT_EQ(resolve_file_handle(*a).error(), kFileGone);
}

TEST_F(FileHandles, DamagedTableFailsEveryOperationAndIsKept) {
  write_text(doc("a.pdf"), "a");
  // In order: a list instead of an object, text cut short, an entry without a path, a path that is
  // a number, an entry that is a string, text after the end, and an empty file. An empty file
  // counts as damage, not as an empty table.
  for (const std::string damaged : {"[]", "{\"x\":{\"pa", "{\"x\":{}}", "{\"x\":{\"path\":1}}", "{\"x\":\"p\"}",
                                    "{} x", ""}) {
    SCOPED_TRACE(damaged);
    fs::create_directories(handles_file().parent_path());
    write_text(handles_file(), damaged);
    EXPECT_EQ(register_file_handle(doc("a.pdf")).error(), kHandlesUnreadable);
    {
      std::lock_guard lock(file_handle_lock());
      EXPECT_EQ(load_file_handles().error(), kHandlesUnreadable);
      EXPECT_EQ(resolve_file_handle("x").error(), kHandlesUnreadable);
    }
    // Registration must fail before it writes. Otherwise a fresh table would replace the damaged
    // one and its remaining content would be lost.
    EXPECT_EQ(read_text(handles_file()), damaged);
  }
  // Members other than "path" are ignored.
  write_text(handles_file(), " {\"x\":{\"path\":\"/p\",\"more\":[1]}} ");
  std::lock_guard lock(file_handle_lock());
  auto t = load_file_handles();
  ASSERT_TRUE(t);
  // Blanks around the object are accepted too, and the extra member does not disturb the path.
  EXPECT_EQ(t->at("x").path, "/p");
}

TEST_F(FileHandles, FailedTableWriteKeepsThePreviousFile) {
  write_text(doc("a.pdf"), "a");
  write_text(doc("b.pdf"), "b");
  ASSERT_TRUE(register_file_handle(doc("a.pdf")));
  std::string before = read_text(handles_file());
  for (const char* op : {"create", "write", "sync", "rename"}) {
    SCOPED_TRACE(op);
    FaultyFileSystem ffs;
    // Each round breaks one step of the save. The name fragment limits the fault to files whose
    // path contains it.
    ffs.fail_op(op, "file-handles.", EIO);
    platform::ScopedFileSystem use(ffs);
    // b.pdf is not in the table yet, so every round has to attempt a write. Registering a.pdf
    // again would write nothing and never meet the fault.
    auto r = register_file_handle(doc("b.pdf"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Input/output error (os error 5)");
    EXPECT_EQ(read_text(handles_file()), before);
    EXPECT_TRUE(testing::save_leftovers(handles_file().parent_path()).empty());
  }
}

TEST_F(FileHandles, VersionPartsAndChanges) {
  const std::string p = doc("v.pdf");
  write_text(p, "");
  auto empty = file_version(p);
  ASSERT_TRUE(empty) << empty.error();
  EXPECT_TRUE(empty->ends_with(":" + std::string(kEmptySha)));

  write_text(p, "hello");
  struct stat st{};
  ::stat(p.c_str(), &st);
  auto v1 = file_version(p);
  ASSERT_TRUE(v1);
  // Seconds and nanoseconds are joined into one signed 64-bit count of nanoseconds.
  int64_t mtime = int64_t{st.st_mtim.tv_sec} * 1000000000 + st.st_mtim.tv_nsec;
  // The parts are device, upper and lower half of the inode number, write time and size. Inode
  // 4294967298 would appear as 1-2, and the 5 at the end is the length of hello.
  std::string identity = std::to_string(st.st_dev) + "-" + std::to_string(uint64_t{st.st_ino} >> 32) + "-" +
                         std::to_string(uint64_t{st.st_ino} & 0xFFFFFFFFu) + "-" + std::to_string(mtime) + "-5";
  EXPECT_EQ(*v1, identity + ":2cf24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa7425e73043362938b9824");
  EXPECT_EQ(file_version(p).value_or(""), *v1);

  // Only the last-write time changes: the version changes.
  struct timespec times[2] = {{0, UTIME_OMIT}, {st.st_mtim.tv_sec - 100, 5}};
  // UTIME_OMIT leaves the access time alone, and the write time moves back by 100 seconds.
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
  auto v2 = file_version(p);
  ASSERT_TRUE(v2);
  EXPECT_NE(*v2, *v1);
  // From the colon on comes the content hash, which stays equal because the bytes did not change.
  EXPECT_EQ(v2->substr(v2->find(':')), v1->substr(v1->find(':')));

  // A time before 1970.
  struct timespec early[2] = {{0, UTIME_OMIT}, {-2, 500000000}};
  // Minus 2 seconds plus 500,000,000 nanoseconds is -1,500,000,000. The minus sign follows the
  // separating dash, hence the double dash searched for below.
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), early, 0), 0);
  auto v3 = file_version(p);
  ASSERT_TRUE(v3);
  EXPECT_NE(v3->find("--1500000000-5:"), std::string::npos) << *v3;
}

TEST_F(FileHandles, VersionRefusals) {
  const std::string p = doc("big.pdf");
  struct Case {
    const char* name;
    uint64_t size;
    std::string_view error;  // empty: accepted
  };
  // The limit itself is accepted and one byte more is refused.
  for (const Case& c : {Case{"limit", kMaxFileSize, ""}, Case{"limit+1", kMaxFileSize + 1, kFileTooLarge}}) {
    SCOPED_TRACE(c.name);
    int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    // Sets the length without writing any data, so the large file costs hardly any disk space.
    ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(c.size)), 0);  // sparse
    ::close(fd);
    auto v = file_version(p);
    if (c.error.empty()) {
      EXPECT_TRUE(v) << v.error();
    } else {
      EXPECT_EQ(v.error(), c.error);
    }
  }
  fs::remove(p);
  EXPECT_EQ(file_version(p).error(), kFileGone);
  // A directory is not a document and gets the same answer as a missing file.
  EXPECT_EQ(file_version(docs_.string()).error(), kFileGone);
}

// A FIFO or a device at a file's path is refused at once: opening or reading it would wait for
// a writer (under the file-handle lock) or never end.
TEST_F(FileHandles, FifosAndDevicesAreRefusedWithoutWaiting) {
  testing::ReleasedFifo fifo(doc("pipe.pdf"));
  ASSERT_TRUE(fifo.made());
  for (const std::string& path : {fifo.path(), std::string("/dev/null")}) {
    SCOPED_TRACE(path);
    auto v = file_version(path);
    ASSERT_FALSE(v) << *v;
    EXPECT_EQ(v.error(), kFileGone);
    auto r = read_file_with_version(path);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), kFileGone);
  }
  // The handle table itself.
  fs::create_directories(handles_file().parent_path());
  // With a FIFO in place of the table, loading and registering must report it as unreadable
  // instead of waiting for someone to write to it.
  testing::ReleasedFifo table(handles_file());
  ASSERT_TRUE(table.made());
  EXPECT_EQ(load_file_handles().error(), kHandlesUnreadable);
  EXPECT_EQ(register_file_handle(doc("a.pdf")).error(), kHandlesUnreadable);
  // Asked last, after each FIFO has met all the calls meant for it.
  EXPECT_FALSE(fifo.released() || table.released()) << "a file command waited on a FIFO";
}

TEST_F(FileHandles, FileThatGrowsWhileReadIsRefused) {
  const std::string p = doc("grow.pdf");
  write_text(p, std::string(200000, 'x'));
  auto before = file_version(p);
  ASSERT_TRUE(before);
  FaultyFileSystem ffs;
  // Makes the hook append once only. The file grows at the first read, after its size of 200,000
  // could already have been taken.
  bool grown = false;
  ffs.before = [&](const FaultyFileSystem::Call& c) {
    if (c.op == "read" && !grown) {
      grown = true;
      std::ofstream(p, std::ios::app) << "more";
    }
  };
  platform::ScopedFileSystem use(ffs);
  std::vector<uint8_t> buffer;
  EXPECT_EQ(file_version(p, &buffer).error(), kChangedWhileSaving);
  auto after = file_version(p);
  ASSERT_TRUE(after);
  // The longer file is readable again once it has stopped growing, under a new version.
  EXPECT_NE(*after, *before);
}

TEST_F(FileHandles, ReadWithVersionKeepsBytesInOneBuffer) {
  const std::string p = doc("r.pdf");
  std::string content(300000, 'q');
  write_text(p, content);
  auto r = read_file_with_version(p);
  ASSERT_TRUE(r);
  EXPECT_EQ(std::string(r->bytes.begin(), r->bytes.end()), content);
  // At least half the slack must remain free behind the content. A copy trimmed to the content's
  // size would not have that room.
  EXPECT_GE(r->bytes.capacity(), content.size() + kReadSlack / 2);
  EXPECT_EQ(r->version, file_version(p).value_or(""));
}

TEST_F(FileHandles, OpenRetriesSharingViolations) {
  write_text(doc("busy.pdf"), "x");
  struct Case {
    int failures;
    bool opens;
    std::vector<unsigned> waits;
  };
  // Three waits allow four attempts. Three failures are followed by a successful fourth try, while
  // four failures use up every attempt, and no wait follows the last one.
  for (const Case& c : {Case{3, true, {30, 70, 140}}, Case{4, false, {30, 70, 140}}, Case{1, true, {30}}}) {
    SCOPED_TRACE(c.failures);
    FaultyFileSystem ffs;
    ffs.fail_op("open_read", "busy.pdf", EBUSY, c.failures);
    platform::ScopedFileSystem use(ffs);
    auto f = open_shared_with_retry(doc("busy.pdf"), false);
    EXPECT_EQ(f.has_value(), c.opens);
    if (!f) {
      EXPECT_EQ(file_error_message(f.error()), kOpenElsewhere);
    }
    EXPECT_EQ(ffs.sleeps(), c.waits);
  }
  FaultyFileSystem other;
  // An I/O error is not a sharing violation, so it must be returned without a single wait.
  other.fail_op("open_read", "busy.pdf", EIO);
  platform::ScopedFileSystem use(other);
  EXPECT_FALSE(open_shared_with_retry(doc("busy.pdf"), false));
  EXPECT_TRUE(other.sleeps().empty()) << "other errors are final at once";
}

TEST(FileErrorMessage, Sentences) {
  struct Case {
    int code;
    std::string text;
  };
  // Pairs of codes share one sentence. A code without its own sentence falls back to the system's
  // text with the number added, as with 17 and 28.
  for (const Case& c : {Case{EBUSY, std::string(kOpenElsewhere)}, Case{ETXTBSY, std::string(kOpenElsewhere)},
                        Case{ENOENT, std::string(kFileGone)}, Case{ENOTDIR, std::string(kFileGone)},
                        Case{EACCES, std::string(kReadOnly)}, Case{EROFS, std::string(kReadOnly)},
                        Case{EEXIST, "File exists (os error 17)"}, Case{ENOSPC, "No space left on device (os error 28)"}}) {
    EXPECT_EQ(file_error_message(FileError{c.code}), c.text) << c.code;
  }
}

TEST(PathsEqual, ComponentsWithSlashOnly) {
  struct Case {
    const char* a;
    const char* b;
    bool equal;
  };
  // Doubled and trailing slashes do not matter. Letter case does, a backslash is an ordinary
  // character, and a relative path never equals an absolute one.
  for (const Case& c : {Case{"/a/b.pdf", "/a/b.pdf", true}, Case{"/a//b.pdf", "/a/b.pdf", true},
                        Case{"/a/B.pdf", "/a/b.pdf", false}, Case{"/a\\b.pdf", "/a/b.pdf", false},
                        Case{"a/b.pdf", "/a/b.pdf", false}, Case{"/a/b.pdf/", "/a/b.pdf", true}}) {
    EXPECT_EQ(paths_equal(c.a, c.b), c.equal) << c.a << " " << c.b;
  }
}

}  // namespace
}  // namespace tesk::files
