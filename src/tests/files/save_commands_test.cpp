// The save commands' bodies: the PDF-data window, "Save as" over new, existing and protected
// destinations and with data that is not a PDF, and save in place with its size and version
// checks.
#include "files/save_commands.hpp"

#include <gtest/gtest.h>

#include "files/file_handles.hpp"
#include "files/safe_save.hpp"
#include "tests/support/fake_dialog_app.hpp"
#include "tests/support/faulty_file_system.hpp"
#include "tests/support/files_fixture.hpp"

namespace tesk::files {
namespace {

using testing::bytes_of;
using testing::pdf_text;
using testing::read_text;
using testing::write_text;
namespace fs = std::filesystem;

// Fills the buffer with spaces so the signature is the only meaningful content. The copy is
// unchecked, so offset plus the signature's length must not exceed total; signature_at(95, 100)
// leaves exactly the last five bytes for it.
std::vector<uint8_t> signature_at(size_t offset, size_t total) {
  std::vector<uint8_t> b(total, ' ');
  std::copy(kPdfSignature.begin(), kPdfSignature.end(), b.begin() + static_cast<long>(offset));
  return b;
}

TEST(PdfData, SignatureWindow) {
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    bool pdf;
  };
  // The boundary pair sits at 1019 and 1020: a five-byte signature starting at 1019 ends on byte
  // 1023, the last of the first 1024, while one starting at 1020 needs a byte beyond them. Shorter
  // data is searched as far as it goes, so offset 95 of 100 still counts.
  const std::vector<Case> cases = {
      {"at 0", signature_at(0, 5), true},          {"at 1019", signature_at(1019, 2000), true},
      {"at 1020", signature_at(1020, 2000), false}, {"4 bytes", bytes_of("%PDF"), false},
      {"short file, late signature", signature_at(95, 100), true}, {"none", std::vector<uint8_t>(50, 'x'), false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_pdf_data(c.bytes), c.pdf) << c.name;
}

class SaveCommands : public testing::FilesTest {};

// The steps depend on their order: the second creates new.pdf and its handle, and the later ones
// overwrite that same file and compare against that same handle.
TEST_F(SaveCommands, SaveAs) {
  // Answers are queued before the save that uses them. Nothing is queued for the first save, which
  // the command treats as a cancelled dialog.
  testing::FakeDialogApp app;
  // Cancelled.
  auto cancelled = save_file(app, "a/b\\\"c.pdf", false, bytes_of(pdf_text("x")));
  // A cancel is a successful result with saved false and nulls, not an error, so the caller can
  // tell it from a failure.
  ASSERT_TRUE(cancelled);
  EXPECT_EQ(json::write_compact(*cancelled), "{\"saved\":false,\"name\":null,\"handle\":null,\"version\":null}");
  // The suggestion is cleaned before the dialog sees it: in a/b\"c.pdf the slash becomes a dash,
  // and the backslash and the quote are dropped, giving a-bc.pdf.
  EXPECT_EQ(app.asked.at(0).suggested_name, "a-bc.pdf");
  EXPECT_EQ(app.asked.at(0).kind, webapp::FileDialogRequest::Kind::Save);

  // A new path.
  app.choose(doc("new.pdf"));
  // Protection is on here but has no effect, because nothing exists at the chosen path yet.
  auto fresh = save_file(app, "new.pdf", true, bytes_of(pdf_text("one")));
  ASSERT_TRUE(fresh) << fresh.error();
  EXPECT_TRUE(fresh->get("saved")->as_bool());
  EXPECT_EQ(fresh->get("name")->as_string(), "new.pdf");
  EXPECT_EQ(fresh->get("version")->as_string(), file_version(doc("new.pdf")).value_or(""));
  std::string handle = fresh->get("handle")->as_string();
  {
    // The handle is resolved while holding the handle lock, and the inner block gives the lock up
    // before save_file runs again.
    std::lock_guard lock(file_handle_lock());
    EXPECT_EQ(resolve_file_handle(handle).value_or(""), doc("new.pdf"));
  }

  // Existing file, protection on: nothing written, the existing handle and current version.
  app.choose(doc("new.pdf"));
  // A refusal under protection is also a successful result. It carries the handle and version of
  // the file already there, and the handle equals the first one because the same path keeps its
  // handle.
  auto kept = save_file(app, "new.pdf", true, bytes_of(pdf_text("two")));
  ASSERT_TRUE(kept);
  EXPECT_FALSE(kept->get("saved")->as_bool());
  EXPECT_EQ(kept->get("handle")->as_string(), handle);
  EXPECT_EQ(kept->get("version")->as_string(), file_version(doc("new.pdf")).value_or(""));
  EXPECT_EQ(read_text(doc("new.pdf")), pdf_text("one"));

  // Protection off: replaced.
  app.choose(doc("new.pdf"));
  auto replaced = save_file(app, "new.pdf", false, bytes_of(pdf_text("three")));
  ASSERT_TRUE(replaced);
  EXPECT_TRUE(replaced->get("saved")->as_bool());
  EXPECT_EQ(read_text(doc("new.pdf")), pdf_text("three"));
  EXPECT_EQ(replaced->get("handle")->as_string(), handle);

  // Not PDF data over an existing file: overwritten, no handle or version, protection or not.
  for (bool protect : {true, false}) {
    app.choose(doc("new.pdf"));
    // std::to_string turns the flag into "1" and then "0", so the two rounds write different text
    // and the second check cannot pass on what the first round left.
    auto plain = save_file(app, "new.pdf", protect, bytes_of("just text " + std::to_string(protect)));
    ASSERT_TRUE(plain) << plain.error();
    EXPECT_EQ(json::write_compact(*plain), "{\"saved\":true,\"name\":\"new.pdf\",\"handle\":null,\"version\":null}");
    EXPECT_EQ(read_text(doc("new.pdf")), "just text " + std::to_string(protect));
  }
  EXPECT_TRUE(testing::save_leftovers(docs_).empty());

  // No dialog at all.
  app.answers.push_back(tl::unexpected(std::string("no display")));
  // An error from the dialog itself is passed on word for word, unlike a cancel.
  EXPECT_EQ(save_file(app, "x.pdf", false, bytes_of(pdf_text("x"))).error(), "no display");
}

// The old truncating write lost the file when it failed half way; now the old bytes stay.
TEST_F(SaveCommands, FailedPlainOverwriteKeepsTheOldFile) {
  write_text(doc("old.pdf"), pdf_text("old"));
  testing::FakeDialogApp app;
  app.choose(doc("old.pdf"));
  testing::FaultyFileSystem ffs;
  // ENOSPC is error 28 on Linux, the number the expected sentence ends with. The old file is
  // written before this file system is put in place, so the fault only meets the save.
  ffs.fail_op("write", "", ENOSPC);
  platform::ScopedFileSystem use(ffs);
  // The data has no PDF signature, so this goes through the plain overwrite and not the PDF save.
  auto r = save_file(app, "old.pdf", false, bytes_of("plain"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "No space left on device (os error 28)");
  EXPECT_EQ(read_text(doc("old.pdf")), pdf_text("old"));
  EXPECT_TRUE(testing::save_leftovers(docs_).empty());
}

// A failed Save As says what is wrong with the chosen path instead of calling it gone.
TEST_F(SaveCommands, FailedSaveAsSaysWhatIsWrongWithThePath) {
  write_text(doc("plain.txt"), "text");
  fs::create_directories(doc("folder"));
  fs::create_directory_symlink(doc("folder"), doc("folder-link.pdf"));
  // The link's target is never created. The check after the loop makes sure that a save through
  // the link did not create it either.
  fs::create_symlink(doc("nowhere.pdf"), doc("dangling.pdf"));
  write_text(doc("kept.pdf"), pdf_text("kept"));
  struct Case {
    const char* name;
    std::string path;
    std::string fail_op;  // a call of the file system made to fail with EACCES, or none
    std::string_view message;
  };
  // The first five fail because of what is on the disk. The last two both get EACCES, but from
  // different calls, and must give different sentences: a failed create blames the folder, a
  // failed open for writing blames the file. Injecting the error also works when the tests run as
  // root, whom file permissions would not stop.
  const Case cases[] = {
      {"missing folder", doc("missing/x.pdf"), "", kFolderMissing},
      {"folder is a file", doc("plain.txt/x.pdf"), "", kFolderMissing},
      {"name is a folder", doc("folder"), "", kNameIsFolder},
      {"link to a folder", doc("folder-link.pdf"), "", kNameIsFolder},
      {"dangling link", doc("dangling.pdf"), "", kLinkDangles},
      {"read-only folder", doc("new.pdf"), "create", kFolderReadOnly},
      // The path is sound: the failure's own sentence stands.
      {"read-only file", doc("kept.pdf"), "open_write", kReadOnly},
  };
  for (const auto& c : cases) {
    // PDF and plain data are written by different routes, yet both must explain the same bad path
    // with the same sentence.
    for (bool pdf : {true, false}) {
      testing::FakeDialogApp app;
      app.choose(c.path);
      testing::FaultyFileSystem ffs;
      if (!c.fail_op.empty()) ffs.fail_op(c.fail_op, "", EACCES);
      // Declared after ffs, so it is destroyed first and the faulty file system is no longer in
      // use when ffs goes away.
      platform::ScopedFileSystem use(ffs);
      auto r = save_file(app, "x.pdf", false, bytes_of(pdf ? pdf_text("new") : "plain"));
      // The streamed text dereferences r, which is valid only because it is evaluated when the
      // assertion fails, that is, when r holds a value.
      ASSERT_FALSE(r) << c.name << " " << pdf << ": " << json::write_compact(*r);
      EXPECT_EQ(r.error(), c.message) << c.name << (pdf ? " (PDF)" : " (text)");
    }
  }
  EXPECT_EQ(read_text(doc("kept.pdf")), pdf_text("kept"));
  EXPECT_FALSE(fs::exists(doc("nowhere.pdf")));
  EXPECT_TRUE(testing::save_leftovers(docs_).empty());
  EXPECT_TRUE(testing::save_leftovers(doc("folder")).empty());
}

// A protected existing file is normally answered with its handle. When no handle can be registered
// there is nothing to answer with, so the save must end in an error.
TEST_F(SaveCommands, ProtectedDestinationWithoutHandleIsRefused) {
  write_text(doc("p.pdf"), pdf_text("p"));
  fs::create_directories(handles_file().parent_path());
  write_text(handles_file(), "[]");  // registration fails
  testing::FakeDialogApp app;
  app.choose(doc("p.pdf"));
  EXPECT_EQ(save_file(app, "p.pdf", true, bytes_of(pdf_text("q"))).error(), kNoSafeDestination);
}

TEST_F(SaveCommands, SaveInPlace) {
  const std::string p = doc("doc.pdf");
  write_text(p, pdf_text("v1"));
  auto id = register_file_handle(p);
  ASSERT_TRUE(id);
  std::string v1 = file_version(p).value();

  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
  };
  std::vector<Case> refused = {{"4 bytes", bytes_of("%PDF")},
                               {"late signature", signature_at(1020, 2000)},
                               {"no signature", bytes_of("hello world")}};
  // The handle and version are both right, so the data is the only possible reason for the
  // refusal.
  for (const auto& c : refused) EXPECT_EQ(save_in_place(*id, v1, c.bytes).error(), kNotAPdf) << c.name;
  {
    // One byte over the limit with a proper signature at the front, so size alone causes the
    // refusal, which shares its sentence with data that is not a PDF.
    std::vector<uint8_t> big(kMaxFileSize + 1, ' ');
    std::copy(kPdfSignature.begin(), kPdfSignature.end(), big.begin());
    EXPECT_EQ(save_in_place(*id, v1, big).error(), kNotAPdf);
  }
  EXPECT_EQ(read_text(p), pdf_text("v1"));

  // 1019 is the last offset accepted for the signature, the same limit as in the Save As check.
  // The save returns the new version, which the next save has to present.
  auto ok = save_in_place(*id, v1, signature_at(1019, 1100));
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_TRUE(ok->get("saved")->as_bool());
  EXPECT_FALSE(ok->get("conflict")->as_bool());
  std::string v2 = ok->get("version")->as_string();
  EXPECT_EQ(v2, file_version(p).value_or(""));

  // A stale version: a conflict with the current version, nothing written.
  auto stale = save_in_place(*id, v1, bytes_of(pdf_text("v3")));
  ASSERT_TRUE(stale);
  EXPECT_EQ(json::write_compact(*stale), "{\"saved\":false,\"conflict\":true,\"version\":" +
                                             json::write_compact(json::Value(v2)) + "}");
  EXPECT_EQ(file_version(p).value_or(""), v2);

  // The version is current and only the handle is unknown, which has its own error. The rename
  // below then keeps the handle valid but takes its file away, which gives a different one.
  EXPECT_EQ(save_in_place(std::string(48, 'a'), v2, bytes_of(pdf_text("x"))).error(), kHandleUnavailable);
  fs::rename(p, doc("moved.pdf"));
  EXPECT_EQ(save_in_place(*id, v2, bytes_of(pdf_text("x"))).error(), kFileGone);
}

// Saving over a FIFO behind a handle, or over a chosen one, is refused at once and leaves it.
TEST_F(SaveCommands, AFifoIsNeverSavedOver) {
  testing::ReleasedFifo fifo(doc("pipe.pdf"));
  ASSERT_TRUE(fifo.made());
  auto handle = register_file_handle(fifo.path());
  ASSERT_TRUE(handle) << handle.error();
  // The version matches nothing, yet the result is an error and not a conflict: the kind of file
  // decides before the version matters.
  auto saved = save_in_place(*handle, "any version", bytes_of(pdf_text("new")));
  ASSERT_FALSE(saved) << json::write_compact(*saved);
  EXPECT_EQ(saved.error(), kFileGone);
  auto plain = overwrite_file(fifo.path(), bytes_of("not a pdf"));
  ASSERT_FALSE(plain);
  EXPECT_EQ(plain.error(), kFileGone);
  EXPECT_TRUE(fs::is_fifo(fifo.path()));
  EXPECT_TRUE(testing::save_leftovers(docs_).empty());
  // Opening a FIFO for writing normally blocks until a reader appears, so a save that opened it
  // would hang until the helper released it.
  EXPECT_FALSE(fifo.released()) << "a save waited on a FIFO";
}

TEST_F(SaveCommands, ChangeFoundWhileSavingIsAConflict) {
  const std::string p = doc("doc.pdf");
  write_text(p, pdf_text("v1"));
  auto id = register_file_handle(p);
  ASSERT_TRUE(id);
  std::string v1 = file_version(p).value();
  testing::FaultyFileSystem ffs;
  // The hook fires just before the temporary file is renamed, after the content has been prepared.
  // The file still matched v1 when the save began, so this change can only be caught by a later
  // check.
  ffs.before = [&](const testing::FaultyFileSystem::Call& c) {
    if (c.op == "rename" && c.path.find(".tmp -> ") != std::string::npos) write_text(p, pdf_text("theirs"));
  };
  platform::ScopedFileSystem use(ffs);
  auto r = save_in_place(*id, v1, bytes_of(pdf_text("mine")));
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(r->get("conflict")->as_bool());
  // The other writer's bytes survive, and the conflict reports their version and not v1.
  EXPECT_EQ(read_text(p), pdf_text("theirs"));
  EXPECT_EQ(r->get("version")->as_string(), file_version(p).value_or(""));
}

}  // namespace
}  // namespace tesk::files
