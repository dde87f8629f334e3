// One-use tokens: taking twice, eviction of the oldest entries by count and by bytes, the
// opened-file records, the drain and the open dialog, and bytes versus path tokens.
#include "files/open_tokens.hpp"

#include <gtest/gtest.h>

#include "shell/opened_files.hpp"
#include "tests/support/fake_dialog_app.hpp"
#include "tests/support/files_fixture.hpp"

namespace tesk::files {
namespace {

using testing::write_text;
namespace fs = std::filesystem;

// The content is a constant 7, as these tests look only at the size of a buffer and at who owns
// it. The shared pointer lets a test keep its own reference and compare addresses later.
json::SharedBytes bytes_of_size(size_t n) { return std::make_shared<const std::vector<uint8_t>>(n, uint8_t{7}); }

// Registering one path twice makes two separate entries, so taking the first token must leave the
// second usable. The last line checks this.
TEST(OpenTokenTable, TakenOnce) {
  OpenTokenTable t;
  std::string a = t.register_token(OpenTokenPath{"/x.pdf"});
  std::string b = t.register_token(OpenTokenPath{"/x.pdf"});
  EXPECT_NE(a, b);
  auto first = t.take(a);
  ASSERT_TRUE(first);
  EXPECT_EQ(std::get<OpenTokenPath>(*first).path, "/x.pdf");
  // A used token and a token that was never issued give the same error, so a caller can't tell the
  // two apart.
  EXPECT_EQ(t.take(a).error(), kTokenGone);
  EXPECT_EQ(t.take("never").error(), kTokenGone);
  EXPECT_TRUE(t.take(b));
}

// More than 64 entries: the oldest go, not every entry of a large drop.
TEST(OpenTokenTable, EvictsOldestByCount) {
  OpenTokenTable t;
  std::vector<std::string> tokens;
  for (int i = 0; i < 65; ++i) tokens.push_back(t.register_token(OpenTokenPath{"/f" + std::to_string(i)}));
  // The limit of 64 applies to the entries already held when a new one arrives, so 65 can stand in
  // the table. The 66th registration drops just one, and the size stays at 65.
  EXPECT_EQ(t.size(), 65u);
  std::string newest = t.register_token(OpenTokenPath{"/f65"});
  EXPECT_EQ(t.size(), 65u);
  EXPECT_EQ(t.take(tokens[0]).error(), kTokenGone);
  // Taking all the others by token proves that the eviction removed tokens[0] and nothing else;
  // the size alone would not show which entry went.
  for (int i = 1; i < 65; ++i) EXPECT_TRUE(t.take(tokens[static_cast<size_t>(i)])) << i;
  EXPECT_TRUE(t.take(newest));
}

TEST(OpenTokenTable, CapsHeldBytes) {
  constexpr uint64_t kCap = 3000;
  OpenTokenTable t(kCap);
  // With a cap of 3000 this is 1001 bytes. Two buffers hold 2002 and fit, while three would hold
  // 3003 and pass the cap by 3.
  const size_t third = kCap / 3 + 1;
  // The path entry adds nothing to the held bytes but is the oldest. Eviction goes strictly by
  // age, so it is dropped first although that frees no space, and then buffer a has to go too,
  // which leaves b and c with 2002 bytes.
  std::string path = t.register_token(OpenTokenPath{"/p"});
  std::string a = t.register_token(bytes_of_size(third));
  std::string b = t.register_token(bytes_of_size(third));
  EXPECT_EQ(t.held_bytes(), 2 * third);
  std::string c = t.register_token(bytes_of_size(third));  // three would pass the cap
  EXPECT_LE(t.held_bytes(), kCap);
  EXPECT_EQ(t.take(path).error(), kTokenGone);
  EXPECT_EQ(t.take(a).error(), kTokenGone);
  EXPECT_TRUE(t.take(b));
  EXPECT_TRUE(t.take(c));
  // Taking a token also gives back its share of the count; otherwise later registrations would
  // evict entries for bytes no longer held.
  EXPECT_EQ(t.held_bytes(), 0u);
}

class OpenedFiles : public testing::FilesTest {};

TEST_F(OpenedFiles, Records) {
  write_text(doc("a.pdf"), "12345");
  fs::create_symlink(doc("a.pdf"), doc("link.pdf"));
  write_text(doc("bad\xff.pdf"), "x");
  struct Case {
    std::string path;
    std::optional<std::string> name;  // none: no record
    uint64_t size;
  };
  // The size is that of a link's target, while the name is the link's own. A name that is not
  // valid UTF-8 is replaced by "Document.pdf". A missing file and a folder give no record, and so
  // no token.
  for (const Case& c : {Case{doc("a.pdf"), "a.pdf", 5}, Case{doc("link.pdf"), "link.pdf", 5},
                        Case{doc("bad\xff.pdf"), "Document.pdf", 1}, Case{doc("gone.pdf"), std::nullopt, 0},
                        Case{docs_.string(), std::nullopt, 0}}) {
    SCOPED_TRACE(c.path);
    auto r = opened_file_record(c.path);
    ASSERT_EQ(r.has_value(), c.name.has_value());
    if (!r) continue;
    EXPECT_EQ(r->name, *c.name);
    EXPECT_EQ(r->size, c.size);
    auto entry = take_open_token(r->token);
    ASSERT_TRUE(entry);
    // The token keeps the path as it was given, even for the link; following it is left to the
    // later read.
    EXPECT_EQ(std::get<OpenTokenPath>(*entry).path, c.path);
  }
  OpenedFile f{"n.pdf", "tok", 12};
  EXPECT_EQ(json::write_compact(write_opened_file_json(f)), "{\"name\":\"n.pdf\",\"token\":\"tok\",\"size\":12}");
}

TEST_F(OpenedFiles, DrainSetsReadyAndKeepsQueueOrder) {
  // The flag is shared by the whole process, so it is cleared first. Draining an empty queue must
  // still set it.
  app::page_ready().store(false);
  EXPECT_EQ(json::write_compact(drain_open_files()), "[]");
  EXPECT_TRUE(app::page_ready().load());

  write_text(doc("b.pdf"), "bb");
  write_text(doc("a.pdf"), "a");
  write_text(doc("gone.pdf"), "g");
  for (const char* n : {"b.pdf", "gone.pdf", "a.pdf"}) app::queue_open_path(doc(n));
  // The file disappears between queueing and draining. The drain skips it without an error and
  // keeps the order of the other two.
  fs::remove(doc("gone.pdf"));
  json::Value out = drain_open_files();
  const json::Array* arr = out.array_if();
  ASSERT_TRUE(arr);
  ASSERT_EQ(arr->size(), 2u);
  EXPECT_EQ(arr->at(0).get("name")->as_string(), "b.pdf");
  EXPECT_EQ(arr->at(1).get("name")->as_string(), "a.pdf");
  // The skipped path has left the queue as well, so it is not tried again.
  EXPECT_EQ(app::opened_files().size(), 0u);
  // A path token is not collected as bytes, and is used up by trying.
  std::string token = arr->at(0).get("token")->as_string();
  EXPECT_EQ(take_bytes(token).error(), kPathTokenForBytes);
  EXPECT_EQ(take_bytes(token).error(), kTokenGone);
}

TEST_F(OpenedFiles, TakeBytesAndPick) {
  auto held = bytes_of_size(10);
  std::string token = register_open_token(held);
  auto got = take_bytes(token);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->get(), held.get()) << "handed over, not copied";
  EXPECT_EQ(take_bytes(token).error(), kTokenGone);

  write_text(doc("picked.txt"), "not checked for an extension");
  testing::FakeDialogApp app;
  // The spaces before the path and the newline after it must be trimmed, or no file would be found
  // under that name.
  app.choose("  " + doc("picked.txt") + "\n");
  json::Value picked = pick_pdf_file(app);
  ASSERT_TRUE(picked.is_object());
  EXPECT_EQ(picked.get("name")->as_string(), "picked.txt");
  ASSERT_EQ(app.asked.size(), 1u);
  EXPECT_EQ(app.asked[0].kind, webapp::FileDialogRequest::Kind::Open);
  // A cancelled dialog, a dialog that could not be shown and a chosen file that doesn't exist all
  // end in the same JSON null, so the page needs just one check.
  EXPECT_TRUE(pick_pdf_file(app).is_null()) << "cancelled";
  app.answers.push_back(tl::unexpected(std::string("no display")));
  EXPECT_TRUE(pick_pdf_file(app).is_null()) << "no dialog";
  app.choose(doc("missing.pdf"));
  EXPECT_TRUE(pick_pdf_file(app).is_null());
}

}  // namespace
}  // namespace tesk::files
