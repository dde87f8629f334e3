// The document-file commands through `tesk --headless-stdio`, one conversation per test: save
// as with a scripted dialog, save in place, read by handle, drain, read and take by token.
#include <set>

#include <gtest/gtest.h>

#include <tesk/json.hpp>

#include "files/save_commands.hpp"
#include "platform/webapp/base64.hpp"
#include "tests/support/files_fixture.hpp"
#include "tests/support/headless_driver.hpp"
#include "tests/support/process_util.hpp"

namespace tesk::files {
namespace {

using testing::pdf_text;
using testing::read_text;
using testing::write_text;
namespace fs = std::filesystem;

using testing::Driver;

// Request bodies travel inside JSON as base64. The cast views the string's characters as bytes
// without copying them first.
std::string b64(const std::string& s) {
  return webapp::base64_encode(std::span(reinterpret_cast<const uint8_t*>(s.data()), s.size()));
}

// Takes a reply apart into header and file content. The frame starts with the header's length in
// four bytes, lowest first, followed by the JSON header and then the body. Bytes 5, 0, 0, 0 mean a
// header at offsets 4 to 8 and a body from 9. A frame under four bytes gives an empty string and
// leaves the header untouched.
std::string frame_body(const json::Value& reply, json::Value* header) {
  auto raw = webapp::base64_decode(reply.get("bytes_b64")->as_string()).value_or(std::vector<uint8_t>{});
  if (raw.size() < 4) return {};
  // The top byte is widened to unsigned before the shift, because a value of 128 or more moved up
  // 24 bits would not fit in an int.
  uint32_t n = raw[0] | (raw[1] << 8) | (raw[2] << 16) | (uint32_t{raw[3]} << 24);
  std::string all(raw.begin(), raw.end());
  *header = json::parse(all.substr(4, n), 8).value_or(json::Value());
  return all.substr(4 + n);
}

class FilesProcess : public testing::FilesTest {
 protected:
  void SetUp() override {
    // The skip returns from SetUp at once, so neither the base set-up nor the test body runs
    // without the program.
    if (!fs::exists(testing::tesk_binary())) GTEST_SKIP() << "tesk is not built";
    FilesTest::SetUp();
  }
  // Each Driver here gets this folder, which lies inside the test's own directory.
  std::string appdata() const { return (dir_ / "appdata").string(); }
};

// The handle and version returned by one step are the input of the next, so the order of the
// commands matters.
TEST_F(FilesProcess, SaveAsSaveInPlaceAndReadBack) {
  Driver d({}, appdata());
  ASSERT_TRUE(d.started());
  const std::string first = pdf_text("first");
  // Protect "true" is not "1": an existing file would be replaced; here the name is new.
  d.start_invoke(1, "tesk_save_file",
                               json::Object{{"body_b64", json::Value(b64(first))},
                                            {"headers", json::Object{{"x-tesk-name", "Q3%20a/b.pdf"},
                                                                     {"x-tesk-protect-existing", "true"}}}});
  // The dialog opens (and reports the cleaned name) before any answer is given.
  json::Value dialog = d.next("dialog");
  // The header is percent-decoded first, giving "Q3 a/b.pdf". The slash is then replaced by a
  // dash, so the suggested name cannot point into another folder.
  EXPECT_EQ(json::write_compact(dialog), "{\"type\":\"dialog\",\"kind\":\"save\",\"name\":\"Q3 a-b.pdf\"}");
  d.send(json::Object{{"op", "dialog"}, {"path", json::Value(doc("out.pdf"))}});
  json::Value saved = d.next("reply");
  ASSERT_EQ(*saved.get("ok"), json::Value(true)) << json::write_compact(saved);
  const json::Value& result = *saved.get("value");
  // The name comes from the path chosen in the dialog, not from the suggestion.
  EXPECT_EQ(result.get("name")->as_string(), "out.pdf");
  EXPECT_EQ(read_text(doc("out.pdf")), first);
  std::string handle = result.get("handle")->as_string();
  std::string version = result.get("version")->as_string();

  const std::string second = pdf_text("second");
  // The version passed is the one just returned, so it matches the file on disk and the save goes
  // through.
  json::Value in_place = d.invoke(
      2, "tesk_save_in_place",
      json::Object{{"body_b64", json::Value(b64(second))},
                   {"headers", json::Object{{"x-tesk-handle", json::Value(handle)},
                                            {"x-tesk-expected-version", json::Value(version)}}}});
  ASSERT_EQ(*in_place.get("ok"), json::Value(true)) << json::write_compact(in_place);
  EXPECT_TRUE(in_place.get("value")->get("saved")->as_bool());
  std::string v2 = in_place.get("value")->get("version")->as_string();
  EXPECT_EQ(read_text(doc("out.pdf")), second);

  // Repeats the save with the first version, which the save before has made out of date. The
  // answer is a normal value, not an error, and carries the current version so that the caller can
  // decide what to do.
  json::Value stale = d.invoke(
      3, "tesk_save_in_place",
      json::Object{{"body_b64", json::Value(b64(first))},
                   {"headers", json::Object{{"x-tesk-handle", json::Value(handle)},
                                            {"x-tesk-expected-version", json::Value(version)}}}});
  EXPECT_EQ(json::write_compact(*stale.get("value")),
            "{\"saved\":false,\"conflict\":true,\"version\":" + json::write_compact(json::Value(v2)) + "}");

  json::Value read = d.invoke(4, "tesk_read_file_handle", json::Object{{"args", json::Object{{"handle", json::Value(handle)}}}});
  json::Value header;
  // Getting the second content back also proves that the refused save did not touch the file.
  EXPECT_EQ(frame_body(read, &header), second);
  EXPECT_EQ(header.get("version")->as_string(), v2);

  json::Value missing = d.invoke(5, "tesk_save_in_place", json::Object{{"body_b64", json::Value(b64(second))}});
  // Without headers there is no handle, and the command says so instead of opening a dialog.
  EXPECT_EQ(*missing.get("error"), json::Value("Missing file handle."));

  // A cancelled dialog answers nulls.
  d.send(json::Object{{"op", "dialog"}});
  // The empty dialog answer was sent ahead, because invoke waits for the reply and could not
  // answer the dialog in between.
  json::Value cancelled = d.invoke(6, "tesk_save_file", json::Object{{"body_b64", json::Value(b64(first))}});
  EXPECT_EQ(json::write_compact(*cancelled.get("value")),
            "{\"saved\":false,\"name\":null,\"handle\":null,\"version\":null}");
}

TEST_F(FilesProcess, OpenedFilesByToken) {
  write_text(doc("start.pdf"), pdf_text("start"));
  write_text(doc("picked.pdf"), pdf_text("picked"));
  // The file is handed over on the command line, as when the program is started to open a
  // document.
  Driver d({doc("start.pdf")}, appdata());
  ASSERT_TRUE(d.started());
  json::Value drained = d.invoke(1, "tesk_drain_open_files");
  const json::Array* files = drained.get("value")->array_if();
  // Must stop the test on failure, because the lines below use the first element.
  ASSERT_TRUE(files && files->size() == 1) << json::write_compact(drained);
  EXPECT_EQ(files->at(0).get("name")->as_string(), "start.pdf");
  EXPECT_EQ(files->at(0).get("size")->as_uint(), pdf_text("start").size());
  std::string token = files->at(0).get("token")->as_string();

  json::Value read = d.invoke(2, "tesk_read_opened_pdf", json::Object{{"args", json::Object{{"token", json::Value(token)}}}});
  json::Value header;
  EXPECT_EQ(frame_body(read, &header), pdf_text("start"));
  // Reading by token also hands out a lasting handle, which is used for the comparison further
  // down.
  EXPECT_TRUE(header.get("handle")->is_string());
  // A token is good for one read. The same request again is refused, although the file is still on
  // disk.
  json::Value again = d.invoke(3, "tesk_read_opened_pdf", json::Object{{"args", json::Object{{"token", json::Value(token)}}}});
  EXPECT_EQ(*again.get("error"), json::Value("This file is no longer available. Open it again."));

  // Sent before the command for the same reason as above: the pick replies only after its dialog
  // has an answer.
  d.send(json::Object{{"op", "dialog"}, {"path", json::Value(doc("picked.pdf"))}});
  json::Value picked = d.invoke(4, "tesk_pick_pdf_file");
  ASSERT_TRUE(picked.get("value") && picked.get("value")->is_object()) << json::write_compact(picked);
  std::string picked_token = picked.get("value")->get("token")->as_string();
  // A picked file also gets a token, but the plain byte command refuses it, since its reply would
  // lack the disk version needed for saving in place later.
  json::Value take = d.invoke(5, "tesk_take_bytes", json::Object{{"args", json::Object{{"token", json::Value(picked_token)}}}});
  EXPECT_EQ(*take.get("error"), json::Value("Collect an opened PDF with its disk version."));

  // Compares a handle with itself, the simplest case that must be true.
  json::Value same = d.invoke(6, "tesk_same_file",
                              json::Object{{"args", json::Object{{"first", header.get("handle")->as_string()},
                                                                 {"second", header.get("handle")->as_string()}}}});
  EXPECT_EQ(*same.get("value"), json::Value(true));
  d.send(json::Object{{"op", "query"}, {"what", "page_ready"}});
  EXPECT_EQ(*d.next("query").get("value"), json::Value(true));
}

// A download the web view starts goes through the save dialog with the name it suggests and
// lands only at the chosen path (an existing file replaced through the safe save); a cancelled
// dialog and a path that cannot be written leave no file anywhere.
TEST_F(FilesProcess, DownloadsGoThroughTheSaveDialogOrNowhere) {
  Driver d({}, appdata());
  ASSERT_TRUE(d.started());
  const std::string output = pdf_text("output");
  write_text(doc("kept.pdf"), pdf_text("precious user file"));
  // Starts a download and returns once its dialog is open, leaving the answer to the caller. Each
  // case can then choose a path, cancel or name a folder that does not exist.
  auto download = [&](const char* id, const char* name) {
    d.send(json::Object{{"op", "download"},
                        {"id", id},
                        {"url", "blob:tesk://localhost/1"},
                        {"name", name},
                        {"body_b64", json::Value(b64(output))}});
    return d.next("dialog");
  };
  // Waits for the closing message of a download, so it may be called only after the dialog has
  // been answered.
  auto outcome = [&] { return json::write_compact(d.next("download")); };

  EXPECT_EQ(json::write_compact(download("new", "opened-output.pdf")),
            "{\"type\":\"dialog\",\"kind\":\"save\",\"name\":\"opened-output.pdf\"}");
  d.send(json::Object{{"op", "dialog"}, {"path", json::Value(doc("chosen.pdf"))}});
  // The id is the one the download was started with, and the name is that of the file written.
  EXPECT_EQ(outcome(), "{\"type\":\"download\",\"id\":\"new\",\"state\":\"saved\",\"name\":\"chosen.pdf\"}");
  EXPECT_EQ(read_text(doc("chosen.pdf")), output);

  // The dialog confirmed the replacement: the old file gives way whole.
  EXPECT_EQ(*download("over", "a/b.pdf").get("name"), json::Value("a-b.pdf"));
  d.send(json::Object{{"op", "dialog"}, {"path", json::Value(doc("kept.pdf"))}});
  // The suggestion was a-b.pdf, but the chosen path decides, so kept.pdf is reported and
  // overwritten.
  EXPECT_EQ(outcome(), "{\"type\":\"download\",\"id\":\"over\",\"state\":\"saved\",\"name\":\"kept.pdf\"}");
  EXPECT_EQ(read_text(doc("kept.pdf")), output);

  // A download without a name is offered under the default one; cancelling writes nothing.
  write_text(doc("kept.pdf"), pdf_text("precious user file"));
  // The old content was put back just before, so a write after the cancel would show in the last
  // check of the test.
  EXPECT_EQ(*download("cancel", "").get("name"), json::Value("Document.pdf"));
  d.send(json::Object{{"op", "dialog"}});
  EXPECT_EQ(outcome(), "{\"type\":\"download\",\"id\":\"cancel\",\"state\":\"cancelled\"}");

  download("nowhere", "x.pdf");
  // The folder called missing is not there and must not be created. The download fails with a
  // message instead.
  d.send(json::Object{{"op", "dialog"}, {"path", json::Value(doc("missing/x.pdf"))}});
  EXPECT_EQ(outcome(), "{\"type\":\"download\",\"id\":\"nowhere\",\"state\":\"failed\",\"message\":\"" +
                           std::string(kFolderMissing) + "\"}");

  // Lists everything in the document folder, so a temporary file left by the cancelled or the
  // failed download would be noticed as well as a misplaced PDF.
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(docs_)) names.insert(e.path().filename().string());
  EXPECT_EQ(names, (std::set<std::string>{"chosen.pdf", "kept.pdf"}));
  EXPECT_EQ(read_text(doc("kept.pdf")), pdf_text("precious user file"));
}

}  // namespace
}  // namespace tesk::files
