// Reading by handle and by token: the frame's layout, links, used-up tokens, the same-file
// check, a damaged handle table, and saves racing each other and a read.
#include "files/read_commands.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "files/file_handles.hpp"
#include "files/open_tokens.hpp"
#include "files/save_commands.hpp"
#include "tests/support/files_fixture.hpp"
#include "tests/support/shell_sandbox.hpp"

namespace tesk::files {
namespace {

using testing::bytes_of;
using testing::pdf_text;
using testing::read_text;
using testing::write_text;
namespace fs = std::filesystem;

// A decoded reply: four length bytes, then a JSON header of that length, then the file's content
// up to the end.
struct Frame {
  uint32_t header_length = 0;
  json::Value header;
  std::string body;
};

// Splits a reply for the checks below. A reply under four bytes fails the test and returns an
// empty frame, and a header that doesn't parse becomes a default value. The stated length must lie
// within the buffer, because substr throws when its start is past the end.
Frame parse_frame(const std::vector<uint8_t>& b) {
  Frame f;
  EXPECT_GE(b.size(), 4u);
  if (b.size() < 4) return f;
  // The lowest byte comes first, so 64 00 00 00 in hex reads as 100. The last byte is widened to
  // uint32_t before the shift, as a value of 0x80 or more moved up by 24 bits would not fit a
  // signed int.
  f.header_length = b[0] | (b[1] << 8) | (b[2] << 16) | (uint32_t{b[3]} << 24);
  std::string_view all(reinterpret_cast<const char*>(b.data()), b.size());
  f.header = json::parse(all.substr(4, f.header_length), 8).value_or(json::Value());
  f.body = std::string(all.substr(4 + f.header_length));
  return f;
}

TEST(Frame, Layout) {
  // {"handle":null,"version":"…"} with a 72-character version is 100 bytes.
  std::string version(72, 'v');
  auto b = framed_file_reply(std::nullopt, version, bytes_of("abc"));
  ASSERT_GE(b->size(), 4u);
  // The fixed part of the header takes 28 characters and the version 72, which makes 100, or 0x64.
  EXPECT_EQ(std::vector<uint8_t>(b->begin(), b->begin() + 4), (std::vector<uint8_t>{0x64, 0, 0, 0}));
  Frame f = parse_frame(*b);
  EXPECT_EQ(json::write_compact(f.header), "{\"handle\":null,\"version\":\"" + version + "\"}");
  EXPECT_EQ(f.body, "abc");
  auto empty = framed_file_reply(std::string("h"), "v", {});
  // An empty file still gets a full frame: 4 length bytes and 28 header bytes, with nothing after
  // them.
  EXPECT_EQ(empty->size(), 4 + std::string("{\"handle\":\"h\",\"version\":\"v\"}").size());
}

// tesk_read_opened_pdf as the page calls it: the frame, or the rejection text.
tl::expected<std::vector<uint8_t>, std::string> read_opened(const std::string& token) {
  auto r = testing::call_command("tesk_read_opened_pdf", json::Value(json::Object{{"token", json::Value(token)}}));
  if (r.kind == webapp::Reply::Kind::Reject) return tl::unexpected(r.value.as_string());
  if (r.kind != webapp::Reply::Kind::Raw || !r.bytes) return tl::unexpected(std::string("not a frame"));
  // The content of a raw reply starts at its offset, so anything before that is left out of the
  // frame.
  return std::vector<uint8_t>(r.bytes->begin() + static_cast<std::ptrdiff_t>(r.offset), r.bytes->end());
}

class ReadCommands : public testing::FilesTest {};

TEST_F(ReadCommands, ByHandleAndByToken) {
  write_text(doc("a.pdf"), pdf_text("a"));
  auto id = register_file_handle(doc("a.pdf"));
  ASSERT_TRUE(id);
  auto r = read_file_handle(*id);
  ASSERT_TRUE(r) << r.error();
  Frame f = parse_frame(**r);
  // A read by handle answers with a null handle, while the read by token further down returns a
  // handle for the file it opened.
  EXPECT_TRUE(f.header.get("handle")->is_null());
  EXPECT_EQ(f.header.get("version")->as_string(), file_version(doc("a.pdf")).value_or(""));
  EXPECT_EQ(f.body, pdf_text("a"));
  EXPECT_EQ(read_file_handle("nope").error(), kHandleUnavailable);

  // A token of a link: the target's content and the target's handle.
  write_text(doc("target.pdf"), pdf_text("t"));
  fs::create_symlink(doc("target.pdf"), doc("link.pdf"));
  auto rec = opened_file_record(doc("link.pdf"));
  ASSERT_TRUE(rec);
  auto t = read_opened(rec->token);
  ASSERT_TRUE(t) << t.error();
  Frame tf = parse_frame(*t);
  EXPECT_EQ(tf.body, pdf_text("t"));
  std::string handle = tf.header.get("handle")->as_string();
  {
    // The handle table is looked up with its lock held. The inner block gives the lock back before
    // the next commands run.
    std::lock_guard lock(file_handle_lock());
    EXPECT_EQ(resolve_file_handle(handle).value_or(""), doc("target.pdf"));
  }
  EXPECT_EQ(read_opened(rec->token).error(), kTokenGone);
  // The reverse mix-up to collecting a path token as bytes: a token that holds a buffer can't be
  // read as a file, even when the buffer is empty.
  EXPECT_EQ(read_opened(register_open_token(json::SharedBytes(std::make_shared<std::vector<uint8_t>>()))).error(),
            kBytesTokenForPath);
}

TEST_F(ReadCommands, SameFile) {
  write_text(doc("a.pdf"), "a");
  write_text(doc("b.pdf"), "b");
  // A hard link shares the file's inode but has a path of its own, and the comparison must treat
  // the two as different files.
  fs::create_hard_link(doc("a.pdf"), doc("hard.pdf"));
  auto a = register_file_handle(doc("a.pdf")).value();
  auto b = register_file_handle(doc("b.pdf")).value();
  auto hard = register_file_handle(doc("hard.pdf")).value();
  struct Case {
    std::string first, second;
    bool same;
  };
  for (const Case& c : {Case{a, a, true}, Case{a, b, false}, Case{a, hard, false}, Case{a, "never", false}}) {
    // The fallback is the opposite of the expected answer, so an error fails the check in every
    // row. Where false is expected, for example, an error reads as true.
    EXPECT_EQ(same_file(c.first, c.second).value_or(!c.same), c.same) << c.first << " " << c.second;
  }
  // A damaged table fails the comparison; a read by token still answers, without a handle.
  write_text(handles_file(), "{\"x\":");
  EXPECT_EQ(same_file(a, a).error(), kHandlesUnreadable);
  auto rec = opened_file_record(doc("b.pdf"));
  ASSERT_TRUE(rec);
  auto t = read_opened(rec->token);
  ASSERT_TRUE(t) << t.error();
  EXPECT_TRUE(parse_frame(*t).header.get("handle")->is_null());
}

// Sixteen saves to one handle at once and reads racing them: every read sees one whole
// document, the file ends as one whole document, and the table keeps its entry.
TEST_F(ReadCommands, ConcurrentSavesAndReads) {
  const std::string p = doc("shared.pdf");
  write_text(p, pdf_text(std::string(5000, '0')));
  std::string id = register_file_handle(p).value();
  std::set<std::string> documents{pdf_text(std::string(5000, '0'))};
  std::vector<std::string> mine;
  for (int i = 0; i < 16; ++i) {
    // Each document has its own letter and length, from 5000 times 'a' to 6500 times 'p', so a mix
    // of two saves matches none of them. The set is complete before the first thread starts, which
    // lets the reader search it without a lock.
    mine.push_back(pdf_text(std::string(5000 + static_cast<size_t>(i) * 100, static_cast<char>('a' + i))));
    documents.insert(mine.back());
  }
  std::atomic<bool> stop{false};
  std::atomic<int> torn{0}, reads{0};
  std::thread reader([&] {
    while (!stop.load()) {
      auto r = read_file_handle(id);
      // A read that fails is passed over; just a successful read with unknown content counts as
      // torn.
      if (!r) continue;
      ++reads;
      if (!documents.count(parse_frame(**r).body)) ++torn;
    }
  });
  std::atomic<int> saved{0}, conflicts{0}, errors{0};
  std::vector<std::thread> savers;
  for (int i = 0; i < 16; ++i) {
    savers.emplace_back([&, i] {
      // Each attempt reads the version afresh, since a saver that lost a race holds an outdated
      // one. Losing is reported as a reply with saved false and not as an error. A saver may lose
      // all four times, so the test asks for at least one save and not for sixteen.
      for (int attempt = 0; attempt < 4; ++attempt) {
        auto v = file_version(p);
        if (!v) continue;
        auto r = save_in_place(id, *v, bytes_of(mine[static_cast<size_t>(i)]));
        if (!r) {
          ++errors;
        } else if (r->get("saved")->as_bool()) {
          ++saved;
          return;
        } else {
          ++conflicts;
        }
      }
    });
  }
  // The savers are joined first, so the reader keeps running until the last save is done. Both
  // joins must come before the checks, as the threads use this function's local variables by
  // reference.
  for (auto& t : savers) t.join();
  stop.store(true);
  reader.join();
  EXPECT_EQ(torn.load(), 0);
  EXPECT_EQ(errors.load(), 0);
  EXPECT_GE(saved.load(), 1);
  EXPECT_TRUE(documents.count(read_text(p)));
  EXPECT_TRUE(testing::save_leftovers(docs_).empty());
  std::lock_guard lock(file_handle_lock());
  EXPECT_EQ(resolve_file_handle(id).value_or(""), p);
}

}  // namespace
}  // namespace tesk::files
