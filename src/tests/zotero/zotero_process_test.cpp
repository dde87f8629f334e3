// The Zotero commands through `tesk --headless-stdio`: a fake Zotero on a free port, reached
// through a curl on PATH that only moves the fixed Zotero port to the fake's; status, search,
// save with its headers, and an open by token.
#include <map>

#include <gtest/gtest.h>

#include <tesk/json.hpp>

#include "platform/webapp/base64.hpp"
#include "tests/support/fake_zotero.hpp"
#include "tests/support/process_util.hpp"
#include "tests/support/shell_sandbox.hpp"

namespace tesk::zotero {
namespace {

namespace fs = std::filesystem;

std::map<uint64_t, json::Value> replies_of(const std::string& out) {
  std::map<uint64_t, json::Value> replies;
  size_t start = 0;
  while (start < out.size()) {
    size_t end = out.find('\n', start);
    if (end == std::string::npos) end = out.size();
    auto v = json::parse(std::string_view(out).substr(start, end - start), 64);
    start = end + 1;
    if (v && v->get("type") && v->get("type")->as_string() == "reply") replies[v->get("id")->as_uint()] = *v;
  }
  return replies;
}

TEST(ZoteroProcess, StatusSearchSaveAndOpenByToken) {
  if (!fs::exists(testing::tesk_binary())) GTEST_SKIP() << "tesk is not built";
  testing::Sandbox box;
  testing::FakeZotero fake;
  fake.running();
  fake.answer("/connector/getSelectedCollection", 200, R"({"name":"My Library","libraryName":"My Library"})");
  fake.answer("/api/users/0/items/top?format=json&limit=60&sort=dateModified&direction=desc&qmode=titleCreatorYear&q=Ng",
              200, R"([{"key":"ITEM0001","data":{"itemType":"book","title":"B","creators":[{"lastName":"Ng"}]}}])");
  fake.answer("/connector/saveStandaloneAttachment", 201, "{}");
  testing::spit(box.root / "paper.pdf", "%PDF-1.7\n%%EOF\n");
  fake.answer("/api/users/0/items/ATT00001/file/view/url", 200, "file://" + (box.root / "paper.pdf").string());
  const std::string from = "http://127.0.0.1:23119/";
  testing::spit(box.bin / "curl",
                "#!/bin/sh\nfor a do\n  shift\n  case \"$a\" in " + from + "*) a=\"http://127.0.0.1:" +
                    std::to_string(fake.port()) + "/${a#" + from + "}\";; esac\n  set -- \"$@\" \"$a\"\ndone\n" +
                    "exec /usr/bin/curl \"$@\"\n");
  fs::permissions(box.bin / "curl", fs::perms::owner_all);

  const std::string pdf = webapp::base64_encode(std::vector<uint8_t>{'%', 'P', 'D', 'F', '-', '1', '.', '4'});
  std::string input =
      R"({"op":"invoke","id":1,"cmd":"tesk_zotero_status","args":{}})" "\n"
      R"({"op":"invoke","id":2,"cmd":"tesk_zotero_search","args":{"query":"Ng"}})" "\n"
      R"({"op":"invoke","id":3,"cmd":"tesk_zotero_save","body_b64":")" + pdf +
      R"(","headers":{"x-tesk-name":"Notes%3A+draft.pdf"}})" "\n"
      R"({"op":"invoke","id":4,"cmd":"tesk_zotero_open_token","args":{"attachment":"ATT00001"}})" "\n";
  auto first = testing::run_process({testing::tesk_binary().string(), "--headless-stdio"}, input);
  ASSERT_FALSE(first.timed_out);
  auto replies = replies_of(first.out);
  ASSERT_EQ(replies.size(), 4u) << first.out << first.err;
  EXPECT_EQ(*replies[1].get("value"),
            json::Value(R"({"running":true,"localApi":true,"target":{"name":"My Library","library":"My Library","filesEditable":true}})"));
  EXPECT_EQ(*replies[2].get("value"),
            json::Value(R"({"items":[{"key":"ITEM0001","title":"B","creators":"Ng","year":"","itemType":"book","publication":"","doi":"","pdf":null}]})"));
  EXPECT_EQ(*replies[3].get("value"), json::Value(R"({"saved":true,"recognized":null})"));
  const json::Value* opened = replies[4].get("value");
  ASSERT_TRUE(opened && opened->is_object()) << first.out;
  EXPECT_EQ(*opened->get("name"), json::Value("paper.pdf"));
  EXPECT_EQ(*opened->get("size"), json::Value(15));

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
