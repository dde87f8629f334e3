// Cloud copies through `tesk --headless-stdio`: for each provider kind one save as a framed
// raw body, then an open of the saved version and the bytes taken by its token; and one open
// of a listed PDF.
#include <map>

#include <gtest/gtest.h>

#include <tesk/json.hpp>

#include "platform/webapp/base64.hpp"
#include "tests/support/cloud_fixture.hpp"
#include "tests/support/headless_driver.hpp"

namespace tesk::cloud {
namespace {

namespace fs = std::filesystem;

// A reply without bytes comes back as its JSON in angle brackets, so a failed comparison prints
// the reason. Text that is not base64 becomes an empty string.
std::string taken_bytes(const json::Value& reply) {
  const json::Value* b = reply.get("bytes_b64");
  if (!b) return "<" + json::write_compact(reply) + ">";
  auto raw = webapp::base64_decode(b->as_string()).value_or(std::vector<uint8_t>{});
  return std::string(raw.begin(), raw.end());
}

class CloudCopiesProcess : public testing::CloudTest {
 protected:
  void SetUp() override {
    // The skip returns from SetUp before the fixture's own setup has run, and the test body is
    // then not run either.
    if (!fs::exists(testing::tesk_binary())) GTEST_SKIP() << "tesk is not built";
    CloudTest::SetUp();
  }
};

TEST_F(CloudCopiesProcess, SaveAndOpenPerProvider) {
  const std::map<std::string, std::string> roots = {
      {"google", client("GoogleDrive-me@x.org", 0, "My Drive")},
      {"dropbox", (home_ / "Dropbox").string()},
      {"onedrive", client("OneDrive-Personal", 0)},
      {"box", client("Box-Box", 0, "Box")},
  };
  // The Dropbox entry above is a bare path, while the client calls also create their folders. So
  // this one has to be made here, before the first save looks for it.
  fs::create_directories(home_ / "Dropbox");
  testing::Driver d({}, (dir_ / "appdata").string());  // the child inherits this HOME
  ASSERT_TRUE(d.started());
  uint64_t id = 0;
  for (const auto& [provider, root] : roots) {
    SCOPED_TRACE(provider);
    const std::string payload = testing::pdf_text(provider);
    json::SharedBytes body = testing::framed("{\"provider\":\"" + provider + "\",\"name\":\"" + provider + "\"}", payload);
    json::Value saved = d.invoke(++id, "tesk_cloud_save", json::Object{{"body_b64", json::Value(webapp::base64_encode(*body))}});
    ASSERT_EQ(*saved.get("ok"), json::Value(true)) << json::write_compact(saved);
    // The save answers with text that holds the document as JSON, so it is parsed once more. The
    // open further down answers with an object.
    json::Value doc = json::parse(saved.get("value")->as_string(), 64).value();
    EXPECT_EQ(doc.get("name")->as_string(), provider + ".pdf");
    // The file id is the name of the saved version inside the "Tesk" folder, so the bytes can be
    // checked on disk without the program's help.
    EXPECT_EQ(testing::read_text(root + "/Tesk/" + doc.get("fileId")->as_string()), payload);

    json::Value opened = d.invoke(
        ++id, "tesk_cloud_open",
        json::Object{{"args", json::Object{{"provider", json::Value(provider)}, {"metadataId", *doc.get("metadataId")}}}});
    ASSERT_EQ(*opened.get("ok"), json::Value(true)) << json::write_compact(opened);
    const json::Value& result = *opened.get("value");
    EXPECT_EQ(result.get("provider")->as_string(), provider);
    // The open must give back the very document that the save returned, which shows that the
    // stored details are complete.
    EXPECT_EQ(*result.get("document"), doc);
    // The open hands out a token and no bytes; the content is fetched with a second command.
    json::Value take = d.invoke(++id, "tesk_take_bytes", json::Object{{"args", json::Object{{"token", *result.get("token")}}}});
    EXPECT_EQ(taken_bytes(take), payload);
  }

  // A listed PDF of the connected drive, by its "pdf:" id.
  json::Value connected = d.invoke(++id, "tesk_cloud_connect", json::Object{{"args", json::Object{{"provider", "dropbox"}}}});
  // A detected account was enough for the saves above, but listing a drive and opening a "pdf:" id
  // need a connected one.
  ASSERT_EQ(*connected.get("ok"), json::Value(true)) << json::write_compact(connected);
  // The file is written past the program, as a sync client would do, so the list has to read the
  // folder afresh.
  testing::write_text(home_ / "Dropbox" / "Plan.pdf", "%PDF- plan");
  json::Value list = d.invoke(++id, "tesk_cloud_list", json::Object{{"args", json::Object{{"provider", "dropbox"}}}});
  // Like the save, the list answers with text that holds JSON, so it is searched as text.
  std::string listed = list.get("value")->as_string();
  EXPECT_NE(listed.find("\"id\":\"pdf:Plan.pdf\""), std::string::npos) << listed;
  json::Value plan = d.invoke(
      ++id, "tesk_cloud_open", json::Object{{"args", json::Object{{"provider", "dropbox"}, {"metadataId", "pdf:Plan.pdf"}}}});
  ASSERT_EQ(*plan.get("ok"), json::Value(true)) << json::write_compact(plan);
  json::Value take = d.invoke(++id, "tesk_take_bytes", json::Object{{"args", json::Object{{"token", *plan.get("value")->get("token")}}}});
  EXPECT_EQ(taken_bytes(take), "%PDF- plan");
}

}  // namespace
}  // namespace tesk::cloud
