// The Zotero commands through `tesk --headless-stdio`: a fake Zotero on a free port, reached
// through a curl on PATH that only moves the fixed Zotero port to the fake's; status, search,
// save with its headers, and an open by token whose file the page then reads by that token.
#include <gtest/gtest.h>

#include <tesk/json.hpp>

#include "platform/webapp/base64.hpp"
#include "tests/support/fake_zotero.hpp"
#include "tests/support/headless_driver.hpp"
#include "tests/support/shell_sandbox.hpp"

namespace tesk::zotero {
namespace {

namespace fs = std::filesystem;

// The five calls share one tesk process, so the token that call 4 hands out is still known when
// call 5 reads by it. The fake's answers and the curl script are in place before the driver
// starts.
TEST(ZoteroProcess, StatusSearchSaveAndOpenByToken) {
  if (!fs::exists(testing::tesk_binary())) GTEST_SKIP() << "tesk is not built";
  testing::Sandbox box;
  testing::FakeZotero fake;
  fake.running();
  fake.answer("/connector/getSelectedCollection", 200, R"({"name":"My Library","libraryName":"My Library"})");
  // This target repeats what zotero_search builds for the query "Ng" with no collection and no
  // "all" flag. A change there to the limit, the sort or the parameter order has to be made here
  // too.
  fake.answer("/api/users/0/items/top?format=json&limit=60&sort=dateModified&direction=desc&qmode=titleCreatorYear&q=Ng",
              200, R"([{"key":"ITEM0001","data":{"itemType":"book","title":"B","creators":[{"lastName":"Ng"}]}}])");
  // The empty object has no canRecognize entry, so the save asks for no recognition and reports
  // "recognized" as null.
  fake.answer("/connector/saveStandaloneAttachment", 201, "{}");
  testing::spit(box.root / "paper.pdf", "%PDF-1.7\n%%EOF\n");
  fake.answer("/api/users/0/items/ATT00001/file/view/url", 200, "file://" + (box.root / "paper.pdf").string());
  const std::string from = "http://127.0.0.1:23119/";
  testing::spit(box.bin / "curl",
                "#!/bin/sh\nfor a do\n  shift\n  case \"$a\" in " + from + "*) a=\"http://127.0.0.1:" +
                    std::to_string(fake.port()) + "/${a#" + from + "}\";; esac\n  set -- \"$@\" \"$a\"\ndone\n" +
                    "exec /usr/bin/curl \"$@\"\n");
  fs::permissions(box.bin / "curl", fs::perms::owner_all);

  testing::Driver tesk({}, box.appdata.string());
  ASSERT_TRUE(tesk.started());
  // The fake's selection says nothing about filesEditable, and zotero_status reports a missing
  // entry as true.
  EXPECT_EQ(*tesk.invoke(1, "tesk_zotero_status", {{"args", json::Object{}}}).get("value"),
            json::Value(R"({"running":true,"localApi":true,"target":{"name":"My Library","library":"My Library","filesEditable":true}})"));
  EXPECT_EQ(*tesk.invoke(2, "tesk_zotero_search", {{"args", json::Object{{"query", "Ng"}}}}).get("value"),
            json::Value(R"({"items":[{"key":"ITEM0001","title":"B","creators":"Ng","year":"","itemType":"book","publication":"","doi":"","pdf":null}]})"));
  const std::string pdf = webapp::base64_encode(std::vector<uint8_t>{'%', 'P', 'D', 'F', '-', '1', '.', '4'});
  // The name header decodes to "Notes: draft.pdf": %3A is the colon and the plus sign a space.
  auto saved = tesk.invoke(3, "tesk_zotero_save",
                           {{"body_b64", json::Value(pdf)}, {"headers", json::Object{{"x-tesk-name", "Notes%3A+draft.pdf"}}}});
  EXPECT_EQ(*saved.get("value"), json::Value(R"({"saved":true,"recognized":null})")) << json::write_compact(saved);

  auto opened = tesk.invoke(4, "tesk_zotero_open_token", {{"args", json::Object{{"attachment", "ATT00001"}}}});
  const json::Value* record = opened.get("value");
  ASSERT_TRUE(record && record->is_object()) << json::write_compact(opened);
  EXPECT_EQ(*record->get("name"), json::Value("paper.pdf"));
  // "%PDF-1.7\n" is 9 bytes and "%%EOF\n" is 6, which makes 15.
  EXPECT_EQ(*record->get("size"), json::Value(15));
  auto read = tesk.invoke(5, "tesk_read_opened_pdf", {{"args", json::Object{{"token", *record->get("token")}}}});
  const json::Value* framed = read.get("bytes_b64");
  ASSERT_TRUE(framed && framed->is_string()) << json::write_compact(read);
  auto bytes = webapp::base64_decode(framed->as_string());
  ASSERT_TRUE(bytes);
  const std::string text(bytes->begin(), bytes->end());
  // Comparing just the tail leaves room for whatever the reply frames ahead of the file's own
  // bytes.
  EXPECT_EQ(text.substr(text.size() - 15), "%PDF-1.7\n%%EOF\n");

  // Without this flag the test would pass even if no save request had arrived, since the loop
  // would then check nothing.
  bool saw_save = false;
  for (const auto& s : fake.seen()) {
    if (s.target != "/connector/saveStandaloneAttachment") continue;
    saw_save = true;
    auto meta = json::parse(s.header("X-Metadata"), 64).value();
    EXPECT_EQ(*meta.get("title"), json::Value("Notes: draft"));
    // The fake's server library percent-decodes header values; curl sent file:///Notes%20draft.pdf.
    EXPECT_EQ(*meta.get("url"), json::Value("file:///Notes draft.pdf"));
    EXPECT_EQ(s.body, "%PDF-1.4");
  }
  EXPECT_TRUE(saw_save);
}

}  // namespace
}  // namespace tesk::zotero
