// Sharing and the snapshot copy: stored names, files and their mode, the addresses opened,
// the hour-old clean-up and the request errors.
#include <sys/stat.h>
#include <utime.h>

#include <gtest/gtest.h>

#include "shell/sharing.hpp"
#include "tests/support/shell_sandbox.hpp"

namespace tesk::app {
namespace {

namespace fs = std::filesystem;
using testing::call_command;
using testing::json_args;
using testing::slurp;
using testing::spit;

// Sends share and snapshot requests through the command layer and checks the reply, the stored
// file and the address opened. framed() builds the body that the share command expects: a
// four-byte length with the highest byte first, the JSON header, then the file bytes. The Sharing
// fixture owns a sandbox whose data folder receives the files and whose list of opened addresses
// grows with every share that opens one. Storing and opening are separate outcomes, so the tests
// look at both.
json::SharedBytes framed(std::string_view header, std::string_view payload) {
  std::vector<uint8_t> b;
  uint32_t n = static_cast<uint32_t>(header.size());
  for (int shift : {24, 16, 8, 0}) b.push_back(static_cast<uint8_t>(n >> shift));
  b.insert(b.end(), header.begin(), header.end());
  b.insert(b.end(), payload.begin(), payload.end());
  return std::make_shared<const std::vector<uint8_t>>(std::move(b));
}

webapp::Payload raw(json::SharedBytes b) { return webapp::RawBody{std::move(b)}; }

TEST(ShareFileName, CleanedAndGivenTheKindsExtension) {
  // Slashes, backslashes, colons, quotes and control characters each turn into a dash, so the
  // result stays a single path component. The extension is added unless the name already ends in
  // it, in either case: "Report.PDF" stays, "a.png" as a pdf becomes "a.png.pdf". An empty name is
  // used as it is and gives ".pdf", while an absent one takes the default for its kind. The
  // explicit length 9 keeps the text after the embedded NUL in the string.
  struct Case {
    std::optional<std::string> name;
    const char* kind;
    const char* want;
  } cases[] = {
      {"a/b:c", "pdf", "a-b-c.pdf"},
      {"Report.PDF", "pdf", "Report.PDF"},
      {"Report", "pdf", "Report.pdf"},
      {"", "pdf", ".pdf"},
      {std::nullopt, "pdf", "Document.pdf"},
      {std::nullopt, "png", "Tesk-Snapshot.png"},
      {"q\"\\x", "png", "q--x.png"},
      {"a.png", "pdf", "a.png.pdf"},
      {std::string("nul\0cut\x1f\n", 9), "pdf", "nul-cut--.pdf"},
      {"..", "pdf", "...pdf"},
      {"/etc/passwd", "pdf", "-etc-passwd.pdf"},
      {"..\\..\\x.png", "png", "..-..-x.png"},
      {"caf\u00e9 \u00fcber", "pdf", "caf\u00e9 \u00fcber.pdf"},
  };
  for (const auto& c : cases) {
    // A null pointer stands for an absent name, which has to stay distinct from an empty one.
    EXPECT_EQ(share_file_name(c.name ? &*c.name : nullptr, c.kind), c.want) << c.name.value_or("(none)");
  }
}

class Sharing : public ::testing::Test {
 protected:
  testing::ShellSandbox box;
  fs::path folder() { return box.data_dir() / "tmp" / "share"; }
  webapp::Reply share(std::string_view header, std::string_view payload) {
    return call_command("tesk_share_to", raw(framed(header, payload)));
  }
};

TEST_F(Sharing, EveryDestinationOpensItsAddress) {
  // Mail and messages need some text and answer false without it; whatsapp opens even with none,
  // and linkedin ignores the text. An unknown destination, one that is not a string, or a header
  // that is not an object also answers false instead of rejecting the request.
  struct Case {
    const char* header;
    bool answer;
    const char* opened;  // nullptr: nothing
  } cases[] = {
      {R"({"destination":"mail","kind":"pdf","name":"a/b:c","text":"Hello world"})", true, "mailto:?body=Hello%20world"},
      {R"({"destination":"messages","text":"caf\u00e9 & +1"})", true, "sms:&body=caf%C3%A9%20%26%20%2B1"},
      {R"({"destination":"whatsapp"})", true, "https://wa.me/?text="},
      {R"({"destination":"whatsapp","text":"a/b?c=d"})", true, "https://wa.me/?text=a%2Fb%3Fc%3Dd"},
      {R"({"destination":"linkedin","text":"ignored"})", true, "https://www.linkedin.com/feed/?shareActive=true"},
      {R"({"destination":"mail"})", false, nullptr},
      {R"({"destination":"messages","text":""})", false, nullptr},
      {R"({"destination":"telegram","text":"x"})", false, nullptr},
      {R"({"destination":["mail"],"text":"x"})", false, nullptr},
      {R"(["mail","x"])", false, nullptr},
  };
  for (const auto& c : cases) {
    // The list keeps the addresses of earlier cases, so each case is judged by its growth.
    size_t before = box.opened().size();
    auto r = share(c.header, "%PDF-1.7");
    ASSERT_EQ(r.kind, webapp::Reply::Kind::Json) << c.header;
    EXPECT_EQ(r.value, json::Value(c.answer)) << c.header;
    auto opened = box.opened();
    if (c.opened) {
      ASSERT_EQ(opened.size(), before + 1) << c.header;
      EXPECT_EQ(opened.back(), c.opened);
    } else {
      EXPECT_EQ(opened.size(), before) << c.header;
    }
  }
  // Only the first case names a kind, so it is the one that stores its payload, under the cleaned
  // name.
  EXPECT_EQ(slurp(folder() / "a-b-c.pdf"), "%PDF-1.7");
}

TEST_F(Sharing, StoredFilesArePrivateAndOnlyForKnownKindsWithBytes) {
  // False means that nothing was opened, not that nothing was stored: the file is written all the
  // same, and the next call replaces "one" with "two" under the same default name.
  EXPECT_EQ(share(R"({"destination":"mail","kind":"png"})", "one").value, json::Value(false));
  EXPECT_EQ(share(R"({"kind":"png"})", "two").value, json::Value(false));
  EXPECT_EQ(slurp(folder() / "Tesk-Snapshot.png"), "two");
  EXPECT_EQ(fs::status(folder() / "Tesk-Snapshot.png").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  // Neither of the next two requests leaves a file: the kind is matched with its case, and an
  // empty payload is not stored. The NUL in the third name becomes a dash.
  share(R"({"kind":"PDF","name":"upper"})", "x");
  share(R"({"kind":"pdf","name":"empty"})", "");
  share(R"({"kind":"pdf","name":"nul\u0000cut"})", "z");
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(folder())) names.push_back(e.path().filename().string());
  // A directory iterator returns entries in no set order, so the names are sorted before the
  // comparison.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"Tesk-Snapshot.png", "nul-cut.pdf"}));

  // A name the file system refuses fails the request with its text and opens nothing.
  auto r = share(R"({"destination":"whatsapp","kind":"pdf","name":")" + std::string(300, 'n') + "\"}", "x");
  EXPECT_EQ(r.kind, webapp::Reply::Kind::Reject);
  EXPECT_NE(r.value.as_string().find("File name too long"), std::string::npos) << r.value.as_string();
  EXPECT_TRUE(box.opened().empty());
}

TEST_F(Sharing, RequestErrors) {
  // Two messages mark two stages: bytes that arrive but cannot be split into header and payload
  // are an invalid share request, while JSON that is not an array of byte values fails earlier.
  // The value 256 is enough for that, though the rest of the array looks like a frame.
  struct Case {
    webapp::Payload body;
    const char* error;
  } cases[] = {
      {raw(std::make_shared<const std::vector<uint8_t>>(std::vector<uint8_t>{0, 0, 2})), "Invalid share request."},
      {raw(framed("", "x")), "Invalid share request."},
      {raw(framed("{} x", "")), "Invalid share request."},
      {raw(std::make_shared<const std::vector<uint8_t>>(std::vector<uint8_t>{0, 0, 0, 9, '{', '}'})), "Invalid share request."},
      {json_args("[0,0,0,2,123,125,256]"), "Expected file bytes."},
      {json_args(R"({"destination":"mail"})"), "Expected file bytes."},
  };
  // Not const, because each body is moved into its call.
  for (auto& c : cases) {
    auto r = call_command("tesk_share_to", std::move(c.body));
    EXPECT_EQ(r.kind, webapp::Reply::Kind::Reject);
    EXPECT_EQ(r.value, json::Value(c.error));
  }
  // The same framing as a JSON number array works.
  json::Array numbers;
  auto body = framed(R"({"destination":"linkedin"})", "");
  for (uint8_t b : *body) numbers.push_back(json::Value(static_cast<unsigned>(b)));
  auto as_numbers = call_command("tesk_share_to", json::Value(std::move(numbers)));
  EXPECT_EQ(as_numbers.value, json::Value(true)) << json::write_compact(as_numbers.value);
}

TEST_F(Sharing, FilesOlderThanAnHourAreClearedFirst) {
  fs::create_directories(folder() / "old-folder");
  const time_t now = ::time(nullptr);
  // The limit is 3600 seconds; 3660 and 3540 lie a minute to either side, so a slow run does not
  // change the outcome. A time in the future counts as young, and a folder is kept whatever its
  // age.
  struct Case {
    const char* name;
    long age;  // seconds; negative: in the future
    bool kept;
  } cases[] = {{"old.pdf", 3660, false}, {"young.pdf", 3540, true}, {"future.pdf", -1000, true}, {"old-folder", 7200, true}};
  for (const auto& c : cases) {
    if (!fs::is_directory(folder() / c.name)) spit(folder() / c.name, "x");
    // The times are set after the file is written, since writing would reset them to now.
    struct utimbuf t{now - c.age, now - c.age};
    ASSERT_EQ(::utime((folder() / c.name).c_str(), &t), 0);
  }
  // The clean-up runs as part of this command, before the new image is stored.
  EXPECT_EQ(call_command("tesk_copy_png", json_args("[1,2]")).value, json::Value(false));
  for (const auto& c : cases) EXPECT_EQ(fs::exists(folder() / c.name), c.kept) << c.name;
}

TEST_F(Sharing, SnapshotCopyStoresTheLastImage) {
  EXPECT_EQ(call_command("tesk_copy_png", raw(framed("{}", "first"))).value, json::Value(false));
  EXPECT_EQ(call_command("tesk_copy_png", json_args("[80,78,71]")).value, json::Value(false));
  EXPECT_EQ(slurp(folder() / "Tesk-Snapshot.png"), "PNG");
  // Unlike a share with an empty payload, an empty image is written and replaces the earlier one
  // with a file of zero bytes.
  EXPECT_EQ(call_command("tesk_copy_png", json_args("[]")).value, json::Value(false));
  EXPECT_TRUE(fs::exists(folder() / "Tesk-Snapshot.png"));
  EXPECT_EQ(fs::file_size(folder() / "Tesk-Snapshot.png"), 0u);
  for (const char* bad : {R"({"bytes":[1]})", "[1.5]", "[-1]", "\"PNG\""}) {
    auto r = call_command("tesk_copy_png", json_args(bad));
    EXPECT_EQ(r.kind, webapp::Reply::Kind::Reject) << bad;
    EXPECT_EQ(r.value, json::Value("Expected file bytes."));
  }
  // Still empty: the refused requests did not touch the stored image.
  EXPECT_EQ(fs::file_size(folder() / "Tesk-Snapshot.png"), 0u);
}

}  // namespace
}  // namespace tesk::app
