// The Zotero client against a fake Zotero on a free loopback port: what curl sends, the local
// API's status mapping, every way of not reaching Zotero, and the item and collection records.
#include <gtest/gtest.h>

#include "tests/support/fake_zotero.hpp"
#include "tests/support/shell_sandbox.hpp"
#include "zotero/zotero_client.hpp"

namespace tesk::zotero {
namespace {

using testing::FakeZotero;

// Checks the Zotero client by calling its functions directly: requests go through a real curl to a
// fake Zotero that records what arrives, and record conversion is tested on JSON text alone. The
// fixture points the shared settings at the fake's port before each test, and tests then alter the
// port or the curl path to provoke failures. Malformed JSON in a test's own data throws here
// through value().
json::Value parse(std::string_view text) { return json::parse(text, json::kCommandMaxDepth).value(); }

// Gives "none" when the converter refuses a record, so refusals fit in the same table as converted
// records.
std::string item_text(std::string_view record) {
  auto r = zotero_item_json(parse(record));
  return r ? json::write_compact(*r) : "none";
}

class ZoteroClient : public ::testing::Test {
 protected:
  void SetUp() override {
    // The settings object outlives a test, so it is reset first; otherwise a port or curl path set
    // by an earlier test would carry over into this one.
    zotero_settings() = ZoteroSettings();
    zotero_settings().port = fake_.port();
  }
  // Declared before fake_, so the environment is in place before the fake is built, and the folder
  // is removed only after the fake is gone.
  testing::Sandbox box_;
  FakeZotero fake_;
};

TEST_F(ZoteroClient, SendsMethodHeadersAndBodyThroughCurl) {
  fake_.answer("/connector/saveStandaloneAttachment", 201, R"({"canRecognize":false})");
  // The explicit length of 11 (8 for "%PDF-1.7", then newline, NUL and 0xFF) keeps the NUL and
  // what follows it. The comparison below then shows that the body is neither cut at a NUL nor
  // treated as text.
  const std::string body = std::string("%PDF-1.7\n\0\xff", 11);
  auto r = zotero_request("POST", "/connector/saveStandaloneAttachment",
                          {"Content-Type: application/pdf", "X-Zotero-Connector-API-Version: 3"},
                          std::span(reinterpret_cast<const uint8_t*>(body.data()), body.size()), "5");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->status, 201);
  EXPECT_EQ(std::string(r->body.begin(), r->body.end()), R"({"canRecognize":false})");
  auto seen = fake_.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].header("Content-Type"), "application/pdf");
  EXPECT_EQ(seen[0].header("X-Zotero-Connector-API-Version"), "3");
  EXPECT_EQ(seen[0].body, body);
}

TEST_F(ZoteroClient, HeaderWithLineBreakStartsNoCurl) {
  // CRLF, a lone LF and a lone CR must each be refused. The bad header comes second, after a good
  // one, so checking just the first header would not pass.
  for (const char* h : {"X-Metadata: a\r\nX-Evil: 1", "X-Metadata: a\nb", "X-Metadata: a\rb"}) {
    auto r = zotero_request("GET", "/connector/ping", {"Accept: */*", h}, std::nullopt, "5");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), kInvalidHeader);
  }
  EXPECT_TRUE(fake_.seen().empty());
}

TEST_F(ZoteroClient, LocalApiStatusMapping) {
  // The fake is given full paths while the calls below pass only the tail, which shows that
  // zotero_api_get adds "/api/users/0" itself and leaves the query as it is.
  fake_.answer("/api/users/0/collections?format=json&limit=1000", 200, "[]");
  fake_.answer("/api/users/0/items/AAAA1111", 403, "Local API is not enabled");
  fake_.answer("/api/users/0/items/AAAA2222", 404, "Not found");
  fake_.answer("/api/users/0/items/AAAA3333", 500, "oops");
  auto ok = zotero_api_get("/collections?format=json&limit=1000");
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(std::string(ok->begin(), ok->end()), "[]");
  EXPECT_EQ(fake_.seen().at(0).header("Zotero-API-Version"), "3");
  // The statuses 403 and 404 have texts of their own, while 500 is quoted by number. The bodies
  // set above, such as "oops", do not reach the message.
  EXPECT_EQ(zotero_api_get("/items/AAAA1111").error(),
            "Turn on Zotero's local API: in Zotero, open Settings \u2192 Advanced and tick \"Allow other "
            "applications on this computer to communicate with Zotero\".");
  EXPECT_EQ(zotero_api_get("/items/AAAA2222").error(), "Zotero couldn't find that item. It may have been moved to the bin.");
  EXPECT_EQ(zotero_api_get("/items/AAAA3333").error(), "Zotero answered 500. Please try again.");
}

TEST_F(ZoteroClient, EveryWayOfNotReachingZoteroSaysItIsNotRunning) {
  fake_.running();
  // A dead proxy in the environment is never used: the request still reaches Zotero.
  const std::string dead = "http://127.0.0.1:" + std::to_string(testing::unused_port());
  // Both spellings are set because curl reads the lower-case http_proxy but not HTTP_PROXY. They
  // stay set after this test; the next Sandbox clears them.
  for (const char* v : {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy", "ALL_PROXY", "all_proxy"}) {
    ::setenv(v, dead.c_str(), 1);
  }
  auto through = zotero_request("GET", "/connector/ping", {}, std::nullopt, "5");
  ASSERT_TRUE(through) << through.error();
  EXPECT_EQ(through->status, 200);

  zotero_settings().port = testing::unused_port();  // refused
  EXPECT_EQ(zotero_request("GET", "/connector/ping", {}, std::nullopt, "5").error(), kNotRunning);
  EXPECT_EQ(zotero_api_get("/collections").error(), kNotRunning);
  // The working port is put back so that the missing curl program is the only possible cause of
  // the next error.
  zotero_settings().port = fake_.port();
  zotero_settings().curl = (box_.root / "no-such-curl").string();
  EXPECT_EQ(zotero_request("GET", "/connector/ping", {}, std::nullopt, "5").error(), kNotRunning);
}

TEST(ZoteroRecords, Items) {
  struct Case {
    const char* record;
    const char* expected;
  };
  const Case cases[] = {
      {R"({"key":"ABCD1234","data":{"itemType":"journalArticle","title":"T","date":"2019-05-14","publicationTitle":"J",
          "DOI":"10.1/x","creators":[{"lastName":"Ng"},{"name":"WHO"}]},
          "links":{"attachment":{"href":"http://localhost:23119/api/users/0/items/PDFK1234","attachmentType":"application/pdf"}}})",
       R"({"key":"ABCD1234","title":"T","creators":"Ng and WHO","year":"2019","itemType":"journalArticle","publication":"J","doi":"10.1/x","pdf":"PDFK1234"})"},
      {R"({"key":"K","data":{"date":"Spring 2019","creators":[{"lastName":"A"},{"lastName":"B"},{"name":"C"}]}})",
       R"({"key":"K","title":"","creators":"A et al.","year":"2019","itemType":"","publication":"","doi":"","pdf":null})"},
      {R"({"key":"K","data":{"date":"12019","creators":[{"lastName":null,"name":"Skipped"},{"name":"Only"}]}})",
       R"({"key":"K","title":"","creators":"Only","year":"","itemType":"","publication":"","doi":"","pdf":null})"},
      {R"({"key":"K","data":{"date":"\u00e9 1999\u00e92000"}})",
       R"({"key":"K","title":"","creators":"","year":"1999","itemType":"","publication":"","doi":"","pdf":null})"},
      {R"({"key":"K","data":"not an object"})",
       R"({"key":"K","title":"","creators":"","year":"","itemType":"","publication":"","doi":"","pdf":null})"},
      {R"({"key":"ATT00001","data":{"itemType":"attachment","contentType":"application/pdf","title":"a.pdf"},
          "links":{"attachment":{"href":"/items/OTHER123","attachmentType":"application/pdf"}}})",
       R"({"key":"ATT00001","title":"a.pdf","creators":"","year":"","itemType":"attachment","publication":"","doi":"","pdf":"ATT00001"})"},
      {R"({"key":"ATT00002","data":{"itemType":"attachment","contentType":"text/html"}})", "none"},
      {R"({"key":"N","data":{"itemType":"note"}})", "none"},
      {R"({"key":"N","data":{"itemType":"annotation"}})", "none"},
      {R"({"key":7,"data":{}})", "none"},
      {R"({"key":"K"})", "none"},
      {R"([1,2])", "none"},
  };
  for (const auto& c : cases) EXPECT_EQ(item_text(c.record), c.expected) << c.record;
  // The attachment link gives a key only when it is a PDF and its last segment is a key.
  for (const char* link : {R"({"href":"/items/ABCD1234","attachmentType":"text/html"})",
                           R"({"href":"/items/abcd1234","attachmentType":"application/pdf"})",
                           R"({"href":"/items/ABC1234","attachmentType":"application/pdf"})",
                           R"({"href":7,"attachmentType":"application/pdf"})"}) {
    // An unusable link costs the record only its pdf field; the record itself is still produced.
    auto r = zotero_item_json(parse(std::string(R"({"key":"K","data":{},"links":{"attachment":)") + link + "}}"));
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->get("pdf")->is_null()) << link;
  }
  // An href without a slash counts as its own last segment.
  EXPECT_EQ(*zotero_item_json(parse(R"({"key":"K","data":{},"links":{"attachment":{"href":"ABCD1234","attachmentType":"application/pdf"}}})"))->get("pdf"),
            json::Value("ABCD1234"));
}

TEST(ZoteroRecords, CollectionsKeysAndAsciiJson) {
  auto c = [](std::string_view record) {
    auto r = zotero_collection_json(parse(record));
    return r ? json::write_compact(*r) : std::string("none");
  };
  // Zotero marks a top-level collection with parentCollection false, which becomes an empty
  // parent.
  EXPECT_EQ(c(R"({"key":"COLL0001","data":{"name":"Reading","parentCollection":false}})"),
            R"({"key":"COLL0001","name":"Reading","parent":""})");
  EXPECT_EQ(c(R"({"key":"COLL0002","data":{"name":"Sub","parentCollection":"COLL0001"}})"),
            R"({"key":"COLL0002","name":"Sub","parent":"COLL0001"})");
  // Null data is tolerated and leaves the fields empty; a missing key, as in the next case,
  // refuses the record.
  EXPECT_EQ(c(R"({"key":"COLL0003","data":null})"), R"({"key":"COLL0003","name":"","parent":""})");
  EXPECT_EQ(c(R"({"data":{}})"), "none");

  EXPECT_TRUE(is_zotero_key("ABCD1234"));
  EXPECT_TRUE(is_zotero_key("00000000"));
  // The last key shows eight characters but is nine bytes long, since its accented letter takes
  // two.
  for (const char* k : {"abcd1234", "ABCD123", "ABCD12345", "ABCD-234", "", "ABCD123\xc3\x89"}) EXPECT_FALSE(is_zotero_key(k)) << k;

  // Characters beyond U+FFFF need a surrogate pair: U+1F600 less 0x10000 is 0xF600, whose upper
  // ten bits give d83d and lower ten de00. The quote and the newline keep their short escapes.
  json::Value v = json::Object{{"title", json::Value("Caf\u00e9 \u2013 \U0001F600")}, {"n", json::Value("a\"\n")}};
  EXPECT_EQ(json_ascii_escaped(v), R"({"title":"Caf\u00e9 \u2013 \ud83d\ude00","n":"a\"\n"})");
}

}  // namespace
}  // namespace tesk::zotero
