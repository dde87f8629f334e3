// The Zotero commands through the invoke handler against a fake Zotero on a free loopback
// port: the status matrix, search and cite requests and replies, save statuses and metadata,
// and both opens with their file checks (sizes at the limit, the marker window, file URLs).
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>

#include <gtest/gtest.h>

#include "files/file_handles.hpp"
#include "platform/file_system.hpp"
#include "tests/support/fake_zotero.hpp"
#include "tests/support/shell_sandbox.hpp"
#include "zotero/zotero_client.hpp"
#include "zotero/zotero_commands.hpp"

namespace tesk::zotero {
namespace {

namespace fs = std::filesystem;
using testing::FakeZotero;

// Drives the Zotero commands the way the page does: a name and a payload go through the invoke
// handler, the command talks to a fake Zotero over loopback, and the reply is compared as text.
// Most tests follow one pattern of setting the fake's answers, clearing its request log, making a
// call and then reading both the reply and the log. An empty log after a rejection shows that the
// arguments were checked before any request. The open tests also place real files in the sandbox
// and let the fake name their locations.
constexpr uint64_t kLimit = 314'572'800;

json::Value parse(std::string_view text) { return json::parse(text, json::kCommandMaxDepth).value(); }

// Arguments that are not valid JSON fail the test in json_args, before the command is judged.
webapp::Reply call(std::string name, std::string_view args) {
  return testing::call_command(std::move(name), testing::json_args(args));
}

// A text reply: the object's compact JSON carried as a JSON string.
std::string text_reply(const webapp::Reply& r) {
  // On a wrong kind of reply the value is still printed and returned, so the failure shows what
  // the command really said.
  EXPECT_EQ(r.kind, webapp::Reply::Kind::Json) << json::write_compact(r.value);
  EXPECT_TRUE(r.value.is_string());
  return r.value.is_string() ? r.value.as_string() : json::write_compact(r.value);
}

// Takes a rejection's text; a value that is not a string comes back as JSON, so a comparison fails
// readably instead of throwing.
std::string rejection(const webapp::Reply& r) {
  EXPECT_EQ(r.kind, webapp::Reply::Kind::Reject);
  return r.value.is_string() ? r.value.as_string() : json::write_compact(r.value);
}

// A file of `size` bytes, sparse past its head, with "%PDF-1.7" at `marker_at`.
fs::path make_pdf(const fs::path& path, uint64_t size, size_t marker_at = 0) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  EXPECT_GE(fd, 0);
  // The filler puts the marker's first byte exactly at marker_at: with 1019, bytes 0 to 1018 are
  // 'x' and '%' is byte 1019.
  std::string head(marker_at, 'x');
  head += "%PDF-1.7\n";
  EXPECT_EQ(::write(fd, head.data(), head.size()), static_cast<ssize_t>(head.size()));
  // Extending the file leaves a hole, so a 300 MB file takes almost no disk space or time. The
  // size must be at least marker_at + 9, or this call would cut into the head just written.
  EXPECT_EQ(::ftruncate(fd, static_cast<off_t>(size)), 0);
  ::close(fd);
  return path;
}

class ZoteroCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    // Resets settings shared by the whole process, so the dead ports that some tests leave behind
    // do not reach the next one.
    zotero_settings() = ZoteroSettings();
    zotero_settings().port = fake_.port();
    fake_.running();
  }
  // Zotero's answer for where the attachment's file is.
  void locate(const std::string& key, const std::string& location) {
    // The location is the plain text body of the answer, so a test can add blanks, escapes or a
    // foreign host to it.
    fake_.answer("/api/users/0/items/" + key + "/file/view/url", 200, location);
  }
  testing::Sandbox box_;
  FakeZotero fake_;
};

TEST_F(ZoteroCommands, StatusMatrix) {
  struct Case {
    const char* name;
    int ping, probe, selection;
    const char* selection_body;
    const char* expected;
  };
  // A failed ping ends the matter and the reply has no target at all. After a good ping, localApi
  // depends only on the probe's status, and target only on the selection: null when that request
  // fails or is not JSON, and an object with defaults when it is JSON of another shape. Only a
  // real boolean false makes filesEditable false; the string "no" leaves it true.
  const Case cases[] = {
      {"ping fails", 500, 200, 200, "{}", R"({"running":false,"localApi":false})"},
      {"api off, files not editable", 200, 403, 200, R"({"name":"Thesis","libraryName":"My Library","filesEditable":false})",
       R"({"running":true,"localApi":false,"target":{"name":"Thesis","library":"My Library","filesEditable":false}})"},
      {"editable not a boolean", 200, 200, 200, R"({"name":7,"filesEditable":"no"})",
       R"({"running":true,"localApi":true,"target":{"name":"","library":"","filesEditable":true}})"},
      {"selection not an object", 200, 200, 200, "[1,2]",
       R"({"running":true,"localApi":true,"target":{"name":"","library":"","filesEditable":true}})"},
      {"selection not JSON", 200, 200, 200, "<html>", R"({"running":true,"localApi":true,"target":null})"},
      {"selection fails", 200, 500, 500, "{}", R"({"running":true,"localApi":false,"target":null})"},
  };
  for (const auto& c : cases) {
    fake_.answer("/connector/ping", c.ping, "ok");
    fake_.answer("/api/", c.probe, "ok");
    fake_.answer("/connector/getSelectedCollection", c.selection, c.selection_body);
    // Clears the request log but not the answers just set, which the call below depends on.
    fake_.clear();
    EXPECT_EQ(text_reply(call("tesk_zotero_status", "{}")), c.expected) << c.name;
  }
  // The log holds just the last case, in the order ping, probe, selection. All three were sent
  // although the probe answered 500, so a disabled local API does not stop the selection from
  // being asked for.
  auto seen = fake_.seen();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[1].header("Zotero-API-Version"), "3");
  EXPECT_EQ(seen[2].method, "POST");
  EXPECT_EQ(seen[2].body, "{}");
  EXPECT_EQ(seen[2].header("Content-Type"), "application/json");
  EXPECT_EQ(seen[2].header("X-Zotero-Connector-API-Version"), "3");

  // A refused connection must look the same to the page as the failed ping in the first case.
  zotero_settings().port = testing::unused_port();
  EXPECT_EQ(text_reply(call("tesk_zotero_status", "{}")), R"({"running":false,"localApi":false})");
}

TEST_F(ZoteroCommands, SearchRequestsAndRecords) {
  const std::string base = "/api/users/0/items/top?format=json&limit=";
  const std::string order = "&sort=dateModified&direction=desc";
  // The query has 300 two-byte letters and the expected address has 200 of them, so the cap counts
  // characters, not bytes. A cap of 200 bytes would have kept only 100.
  std::string long_query;
  for (int i = 0; i < 300; ++i) long_query += "\xc3\xa9";
  std::string encoded;
  for (int i = 0; i < 200; ++i) encoded += "%C3%A9";
  struct Case {
    std::string args, target;
  };
  // A blank query leaves out qmode and q altogether; "all" raises the limit from 60 to 2000; null
  // means the same as absent; and an empty collection searches the whole library. The ideographic
  // space U+3000 is trimmed like a plain one and does not use up one of the 200 characters.
  const Case cases[] = {
      {R"({"query":"   ","all":true})", base + "2000" + order},
      {R"({"query":" Ng 2019 ","collection":null,"all":null})", base + "60" + order + "&qmode=titleCreatorYear&q=Ng%202019"},
      {R"({"query":"a&b=c#","collection":""})", base + "60" + order + "&qmode=titleCreatorYear&q=a%26b%3Dc%23"},
      {R"({"query":"\u3000)" + long_query + R"(","all":false})", base + "60" + order + "&qmode=titleCreatorYear&q=" + encoded},
      {R"({"query":"","collection":"COLL0001"})", "/api/users/0/collections/COLL0001/items/top?format=json&limit=60" + order},
  };
  for (const auto& c : cases) {
    // Of the three entries only the book survives: a note has no item record, and the number 7 is
    // skipped without spoiling the rest.
    fake_.answer(c.target, 200,
                 R"([{"key":"ITEM0001","data":{"itemType":"book","title":"Book","date":"2001"}},
                     {"key":"NOTE0001","data":{"itemType":"note"}},7])");
    fake_.clear();
    EXPECT_EQ(text_reply(call("tesk_zotero_search", c.args)),
              R"({"items":[{"key":"ITEM0001","title":"Book","creators":"","year":"2001","itemType":"book","publication":"","doi":"","pdf":null}]})")
        << c.args;
    // Comparing the whole list also proves that a search makes just one request.
    EXPECT_EQ(fake_.targets(), std::vector<std::string>{c.target});
  }
  fake_.clear();
  // A collection key becomes part of the request path, so seven characters or lower-case letters
  // are refused before anything is sent.
  EXPECT_EQ(rejection(call("tesk_zotero_search", R"({"query":"x","collection":"COLL001"})")), "Unknown Zotero collection.");
  EXPECT_EQ(rejection(call("tesk_zotero_search", R"({"query":"x","collection":"coll0001"})")), "Unknown Zotero collection.");
  EXPECT_TRUE(fake_.seen().empty());
  EXPECT_EQ(rejection(call("tesk_zotero_search", R"({"all":true})")),
            "invalid args `query` for command `tesk_zotero_search`: command tesk_zotero_search missing required key query");
  EXPECT_EQ(rejection(call("tesk_zotero_search", R"({"query":"x","all":"yes"})")),
            "invalid args `all` for command `tesk_zotero_search`: invalid type: string \"yes\", expected a boolean");
  // An object is valid JSON, but the search needs an array at the top level.
  fake_.answer(base + "60" + order, 200, R"({"items":[]})");
  EXPECT_EQ(rejection(call("tesk_zotero_search", R"({"query":""})")), "Zotero sent an unreadable answer.");
  fake_.answer(base + "60" + order, 403, "");
  // Compares only the start of the message; rfind with position 0 can match nowhere else.
  EXPECT_EQ(rejection(call("tesk_zotero_search", R"({"query":""})")).rfind("Turn on Zotero's local API", 0), 0u);
}

TEST_F(ZoteroCommands, Collections) {
  const std::string target = "/api/users/0/collections?format=json&limit=1000";
  // The entry without a key is dropped, and the others keep Zotero's order.
  fake_.answer(target, 200,
               R"([{"key":"COLL0001","data":{"name":"Top","parentCollection":false}},{"nokey":1},
                   {"key":"COLL0002","data":{"name":"Sub","parentCollection":"COLL0001"}}])");
  EXPECT_EQ(text_reply(call("tesk_zotero_collections", "{}")),
            R"({"collections":[{"key":"COLL0001","name":"Top","parent":""},{"key":"COLL0002","name":"Sub","parent":"COLL0001"}]})");
  // An array with no usable entry is an empty list, not an error; only an answer that cannot be
  // parsed is called unreadable.
  fake_.answer(target, 200, "[1,2,3]");
  EXPECT_EQ(text_reply(call("tesk_zotero_collections", "{}")), R"({"collections":[]})");
  fake_.answer(target, 200, "not json");
  EXPECT_EQ(rejection(call("tesk_zotero_collections", "{}")), "Zotero sent an unreadable answer.");
  fake_.answer(target, 500, "");
  EXPECT_EQ(rejection(call("tesk_zotero_collections", "{}")), "Zotero answered 500. Please try again.");
}

TEST_F(ZoteroCommands, Cite) {
  const std::string cite = "/api/users/0/items/NOTE0001?format=json&include=data,bib,citation&style=";
  const std::string bibtex = "/api/users/0/items/NOTE0001?format=bibtex";
  // A note gives an empty item object, yet its abstract, bibliography and citation are still
  // passed on. The citation is cut at the line break tag and then trimmed.
  fake_.answer(cite + "apa", 200,
               R"({"key":"NOTE0001","data":{"itemType":"note","abstractNote":"Abstract."},
                   "bib":"<div class=\"csl-bib-body\">Ng (2019)</div>","citation":"  (Ng, 2019) <br/>second line"})");
  // Blank space around the entry is removed, while the line breaks inside it must stay.
  fake_.answer(bibtex, 200, "\n  @article{ng2019,\n  title={T}\n}\n\n");
  // The style "APA" goes out as "apa", and the reply reports the style that was used, not the one
  // given.
  EXPECT_EQ(text_reply(call("tesk_zotero_cite", R"({"item":"NOTE0001","style":"APA"})")),
            R"j({"item":{},"abstract":"Abstract.","bib":"<div class=\"csl-bib-body\">Ng (2019)</div>","citation":"(Ng, 2019)",)j"
            R"j("bibtex":"@article{ng2019,\n  title={T}\n}","style":"apa"})j");
  // The formatted citation is fetched first and the BibTeX after it.
  EXPECT_EQ(fake_.targets(), (std::vector<std::string>{cite + "apa", bibtex}));

  // An accepted style is kept; a failing BibTeX request leaves "bibtex" empty.
  fake_.answer(cite + "ieee", 200, R"({"key":"NOTE0001","data":{"itemType":"book","title":"B"},"bib":7,"citation":"[1]"})");
  // The BibTeX is an extra: its failure does not reject the command. In the same way the bib
  // above, a number instead of text, becomes an empty string.
  fake_.answer(bibtex, 500, "");
  EXPECT_EQ(text_reply(call("tesk_zotero_cite", R"({"item":"NOTE0001","style":"ieee"})")),
            R"({"item":{"key":"NOTE0001","title":"B","creators":"","year":"","itemType":"book","publication":"","doi":"","pdf":null},)"
            R"("abstract":"","bib":"","citation":"[1]","bibtex":"","style":"ieee"})");

  fake_.clear();
  EXPECT_EQ(rejection(call("tesk_zotero_cite", R"({"item":"note0001","style":"apa"})")), "Unknown Zotero item.");
  EXPECT_TRUE(fake_.seen().empty());
  // The style must be present, although an empty one is accepted: the next call gets as far as the
  // request for "apa".
  EXPECT_EQ(rejection(call("tesk_zotero_cite", R"({"item":"NOTE0001"})")),
            "invalid args `style` for command `tesk_zotero_cite`: command tesk_zotero_cite missing required key style");
  // Unlike the BibTeX request, the first request must succeed and parse, or the whole command is
  // rejected.
  fake_.answer(cite + "apa", 200, "{broken");
  EXPECT_EQ(rejection(call("tesk_zotero_cite", R"({"item":"NOTE0001","style":""})")), "Zotero sent an unreadable answer.");
  fake_.answer(cite + "apa", 404, "");
  EXPECT_EQ(rejection(call("tesk_zotero_cite", R"({"item":"NOTE0001","style":"apa"})")),
            "Zotero couldn't find that item. It may have been moved to the bin.");
}

TEST(ZoteroSaveMetadata, TitleAndAddress) {
  // Removing ".PDF" does not expose the ".pdf" before it to removal, but a repeated ".pdf" goes
  // completely. The mixed spelling "b.Pdf" is not seen as an extension.
  EXPECT_EQ(save_title("report.pdf.PDF"), "report.pdf");
  EXPECT_EQ(save_title("a.pdf.pdf"), "a");
  EXPECT_EQ(save_title("b.Pdf"), "b.Pdf");
  EXPECT_EQ(save_title(std::string(250, 'n')), std::string(200, 'n'));
  std::string accents;
  for (int i = 0; i < 250; ++i) accents += "\xc3\xa9";
  // The limit of 200 counts characters: 200 two-byte letters make 400 bytes, and no letter is
  // split.
  EXPECT_EQ(save_title(accents), accents.substr(0, 400));

  const std::string page = "https://example.org/paper?id=1#p2";
  EXPECT_EQ(save_url("x.pdf", "  " + page + "\n"), page);
  EXPECT_EQ(save_url("x.pdf", "http://h/" + std::string(1990, 'a')), "http://h/" + std::string(1990, 'a'));
  EXPECT_EQ(save_url("x.pdf", "http://h/" + std::string(1991, 'a')), "file:///x.pdf");
  EXPECT_EQ(save_url("x.pdf", "https://h/a b"), "file:///x.pdf");
  // A no-break space inside the address counts as white space too, so testing for the ASCII blank
  // alone would not be enough.
  EXPECT_EQ(save_url("x.pdf", "https://h/a\u00a0b"), "file:///x.pdf");
  EXPECT_EQ(save_url("x.pdf", "ftp://h/x.pdf"), "file:///x.pdf");
  // The scheme is compared with case, so upper-case HTTPS falls back to the file name.
  EXPECT_EQ(save_url("x.pdf", "HTTPS://h/x.pdf"), "file:///x.pdf");
  // Nothing is left of this name once its punctuation and blanks are gone, so "document" takes its
  // place.
  EXPECT_EQ(save_url("#: ##:.pdf", ""), "file:///document.pdf");
  // Each run of colons, blanks, slashes, question marks and backslashes shrinks to one space,
  // written as %20. The extension comes out in lower case.
  EXPECT_EQ(save_url("Caf\u00e9:  notes/draft?\\v2.PDF", ""), "file:///Caf%C3%A9%20notes%20draft%20v2.pdf");
  // The stem has 151 characters and is cut to 150: the "b" stays and the "c" goes.
  EXPECT_EQ(save_url(std::string(149, 'a') + "bc.pdf", ""), "file:///" + std::string(149, 'a') + "b.pdf");
}

TEST_F(ZoteroCommands, SaveStatusesAndRecognition) {
  // Holds the bytes 0xE2 and 0xE3, which are not valid UTF-8 here, so the body must travel as raw
  // bytes to compare equal below.
  const std::string pdf = "%PDF-1.7\n%\xe2\xe3\n";
  auto save = [&](webapp::HeaderMap headers) {
    return testing::call_command("tesk_zotero_save",
                                 webapp::RawBody{std::make_shared<const std::vector<uint8_t>>(pdf.begin(), pdf.end())},
                                 std::move(headers));
  };
  webapp::HeaderMap named;
  named.add("x-tesk-name", "R%C3%A9sum%C3%A9+final.pdf.PDF");
  named.add("x-tesk-url", "https://example.org/r%C3%A9sum%C3%A9");

  fake_.answer("/connector/saveStandaloneAttachment", 201, R"({"other":1})");
  // Without canRecognize in the answer no second request is made, as the log of one entry
  // confirms.
  EXPECT_EQ(text_reply(save(named)), R"({"saved":true,"recognized":null})");
  auto seen = fake_.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].target, "/connector/saveStandaloneAttachment");
  EXPECT_EQ(seen[0].body, pdf);
  EXPECT_EQ(seen[0].header("Content-Type"), "application/pdf");
  EXPECT_EQ(seen[0].header("X-Zotero-Connector-API-Version"), "3");
  const std::string header = seen[0].header("X-Metadata");
  auto meta = parse(header);
  // Pure ASCII on the wire: the accents travel as escapes.
  EXPECT_NE(header.find(R"("title":"R\u00e9sum\u00e9 final.pdf")"), std::string::npos) << header;
  // HTTP header values are only dependable in ASCII, so every byte of the JSON must stay below
  // 0x80. Parsing it again below gives back the accented text.
  EXPECT_TRUE(std::all_of(header.begin(), header.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; }));
  EXPECT_EQ(meta.get("sessionID")->as_string().rfind("tesk-", 0), 0u);
  EXPECT_EQ(*meta.get("title"), json::Value("R\u00e9sum\u00e9 final.pdf"));
  EXPECT_EQ(*meta.get("url"), json::Value("https://example.org/r\u00e9sum\u00e9"));

  // Recognition runs only when Zotero can recognise, with the same session.
  fake_.answer("/connector/saveStandaloneAttachment", 201, R"({"canRecognize":true})");
  fake_.answer("/connector/getRecognizedItem", 200, R"({"title":"Recognised","itemType":"journalArticle"})");
  fake_.clear();
  EXPECT_EQ(text_reply(save({})), R"({"saved":true,"recognized":{"title":"Recognised","itemType":"journalArticle"}})");
  seen = fake_.seen();
  ASSERT_EQ(seen.size(), 2u);
  auto sent = parse(seen[0].header("X-Metadata"));
  EXPECT_EQ(*sent.get("title"), json::Value("document"));
  EXPECT_EQ(*sent.get("url"), json::Value("file:///document.pdf"));
  // The second request must repeat the session id from the first one's metadata, since that is how
  // Zotero links the recognised item to the saved file.
  EXPECT_EQ(seen[1].body, R"({"sessionID":")" + sent.get("sessionID")->as_string() + "\"}");
  EXPECT_EQ(seen[1].header("Content-Type"), "application/json");
  // By now the PDF is already in Zotero, so a failed recognition still reports a successful save.
  fake_.answer("/connector/getRecognizedItem", 500, "");
  EXPECT_EQ(text_reply(save({})), R"({"saved":true,"recognized":null})");

  // Only 201 counts as saved. Even 200 is a refusal, meaning that the selected library takes no
  // files, and statuses without their own text are quoted by number.
  const std::pair<int, const char*> statuses[] = {
      {200, "The library selected in Zotero doesn't accept files. Choose My Library or a collection in Zotero and try again."},
      {404, "This Zotero is too old to receive PDFs. Update Zotero to version 7 or later."},
      {500, "Zotero couldn't save the PDF (500)."},
      {202, "Zotero couldn't save the PDF (202)."}};
  for (const auto& [status, message] : statuses) {
    fake_.answer("/connector/saveStandaloneAttachment", status, "{}");
    EXPECT_EQ(rejection(save({})), message);
  }

  fake_.clear();
  auto raw = [](std::string s) { return webapp::RawBody{std::make_shared<const std::vector<uint8_t>>(s.begin(), s.end())}; };
  // Four bytes are not enough: the marker is "%PDF-" with its dash.
  EXPECT_EQ(rejection(testing::call_command("tesk_zotero_save", raw("%PDF"))), "Only PDFs can be saved to Zotero.");
  // 1020 blanks put the five-byte marker at bytes 1020 to 1024, one byte beyond the 1024 that are
  // searched.
  EXPECT_EQ(rejection(testing::call_command("tesk_zotero_save", raw(std::string(1020, ' ') + "%PDF-"))),
            "Only PDFs can be saved to Zotero.");
  EXPECT_EQ(rejection(testing::call_command("tesk_zotero_save", testing::json_args(R"({"x":1})"))), "Expected file bytes.");
  EXPECT_TRUE(fake_.seen().empty());
  // A JSON array of byte values is a body too.
  fake_.answer("/connector/saveStandaloneAttachment", 201, "");
  // These five numbers spell "%PDF-", the shortest body that passes the check. The empty 201
  // answer is no JSON, yet the save still succeeds.
  EXPECT_EQ(text_reply(testing::call_command("tesk_zotero_save", testing::json_args("[37,80,68,70,45]"))),
            R"({"saved":true,"recognized":null})");
  zotero_settings().port = testing::unused_port();
  EXPECT_EQ(rejection(save({})), "Zotero isn't running. Open Zotero on this computer and try again.");
}

TEST_F(ZoteroCommands, OpenAtTheSizeLimit) {
  // The limit is 300 x 1024 x 1024 = 314,572,800 bytes and is itself allowed; one byte more is
  // refused.
  fs::path exact = make_pdf(box_.root / "exact size.pdf", kLimit);
  fs::path over = make_pdf(box_.root / "over.pdf", kLimit + 1);
  // The blanks before the address and the newline after it must be trimmed, and %20 decoded,
  // before the path names the file.
  locate("EXACT001", "  file://" + std::string(box_.root.string()) + "/exact%20size.pdf\n");
  locate("OVER0001", "file://localhost" + over.string());

  {
    // The inner block frees the 300 MB reply before the test goes on. The file's content starts at
    // r.offset in the buffer, so its length is the buffer's size less that offset.
    auto r = call("tesk_zotero_open", R"({"attachment":"EXACT001"})");
    ASSERT_EQ(r.kind, webapp::Reply::Kind::Raw) << json::write_compact(r.value);
    ASSERT_EQ(r.bytes->size() - r.offset, kLimit);
    EXPECT_EQ(std::string(r.bytes->begin() + static_cast<std::ptrdiff_t>(r.offset),
                          r.bytes->begin() + static_cast<std::ptrdiff_t>(r.offset) + 8),
              "%PDF-1.7");
  }
  EXPECT_EQ(rejection(call("tesk_zotero_open", R"({"attachment":"OVER0001"})")), "This PDF is larger than 300 MB.");

  // This variant returns a name, a size and a token instead of the bytes, and the name is the
  // decoded one, with its space.
  auto token = call("tesk_zotero_open_token", R"({"attachment":"EXACT001"})");
  ASSERT_EQ(token.kind, webapp::Reply::Kind::Json) << json::write_compact(token.value);
  ASSERT_TRUE(token.value.is_object());
  EXPECT_EQ(*token.value.get("name"), json::Value("exact size.pdf"));
  EXPECT_EQ(*token.value.get("size"), json::Value(kLimit));
  // The token holds the path: the page reads the file through it later.
  EXPECT_EQ(rejection(testing::call_command("tesk_take_bytes", json::Object{{"token", *token.value.get("token")}})),
            "Collect an opened PDF with its disk version.");
  // The same file is too large for both commands, but each has its own wording.
  EXPECT_EQ(rejection(call("tesk_zotero_open_token", R"({"attachment":"OVER0001"})")), "Choose a PDF no larger than 300 MB.");
}

// The size seen before reading says nothing about what the read finds: a file that grew
// after its size was looked at is still refused, and never read past the limit.
class StaleSize : public platform::FileSystem {
 public:
  tl::expected<platform::FileStat, platform::FileError> stat_path(const std::string& path, bool follow) override {
    auto st = FileSystem::stat_path(path, follow);
    // Reports 16 bytes for every path, so a check of the size before reading always lets the file
    // through.
    if (st) st->size = 16;
    return st;
  }
  tl::expected<size_t, platform::FileError> read(const platform::File& file, std::span<uint8_t> out) override {
    auto n = FileSystem::read(file, out);
    // Adds up the bytes actually delivered, not those asked for.
    if (n) read_total += *n;
    return n;
  }
  uint64_t read_total = 0;
};

TEST_F(ZoteroCommands, OpenReadsNoMoreThanOneBytePastTheLimit) {
  // The file goes 4096 bytes past the limit, so a reader that does not stop by itself would exceed
  // the total expected below.
  fs::path grown = make_pdf(box_.root / "grown.pdf", kLimit + 4096);
  locate("GROWN001", "file://" + grown.string());
  StaleSize stale;
  // Declared after stale, so the guard is destroyed first and never refers to a dead object.
  platform::ScopedFileSystem guard(stale);
  EXPECT_EQ(rejection(call("tesk_zotero_open", R"({"attachment":"GROWN001"})")), "This PDF is larger than 300 MB.");
  // The one extra byte is needed: after exactly kLimit bytes a reader could not tell a file at the
  // limit from a longer one.
  EXPECT_EQ(stale.read_total, kLimit + 1);
}

TEST_F(ZoteroCommands, OpenLocationsAndPdfTest) {
  // A folder with a PDF's name shows that the kind of file is checked, not just the name.
  fs::create_directories(box_.root / "folder.pdf");
  // The five-byte marker must lie wholly within the first 1024 bytes: 1019 + 5 = 1024 passes, and
  // 1020 + 5 = 1025 does not.
  make_pdf(box_.root / "at1019.pdf", 2000, 1019);
  make_pdf(box_.root / "at1020.pdf", 2000, 1020);
  {
    std::ofstream(box_.root / "tiny.pdf") << "%PDF";
  }
  const std::string root = box_.root.string();
  struct Case {
    const char* key;
    std::string location;
    const char* open;   // the open's rejection, or "" for success
    const char* token;  // the open-token's
  };
  // The two commands share their checks but not all their texts, so each case lists both. A file
  // address on another host is unusable for one and online only for the other. In NULBYTE1 the %00
  // decodes to a NUL, at which a C path would end and name the valid at1019.pdf, so the address
  // has to be refused as a whole.
  const Case cases[] = {
      {"ONLINE01", "https://zotero.org/users/1/items/ONLINE01/file", "This Zotero PDF is stored online only. Download it in Zotero first.",
       "This Zotero PDF is stored online only. Download it in Zotero first."},
      {"REMOTE01", "file://server/share/a.pdf", "Zotero gave an unusable file location.",
       "This Zotero PDF is stored online only. Download it in Zotero first."},
      {"NULBYTE1", "file://" + root + "/at1019.pdf%00.txt", "Zotero gave an unusable file location.",
       "This Zotero PDF is stored online only. Download it in Zotero first."},
      {"NOTAURL1", "not a location", "Zotero didn't give a file location for this PDF.",
       "Zotero didn't give a file location for this PDF."},
      {"MISSING1", "file://" + root + "/none.pdf", "The PDF file is missing from Zotero's storage. Download it in Zotero first.",
       "The PDF file is missing from Zotero's storage."},
      {"FOLDER01", "file://" + root + "/folder.pdf", "Zotero's attachment is not a file.", "Choose a PDF no larger than 300 MB."},
      {"AT101900", "file://" + root + "/at1019.pdf", "", ""},
      {"AT102000", "file://" + root + "/at1020.pdf", "This Zotero attachment is not a PDF.", "This Zotero attachment is not a PDF."},
      {"TINY0001", "file://" + root + "/tiny.pdf", "This Zotero attachment is not a PDF.", "This Zotero attachment is not a PDF."},
  };
  for (const auto& c : cases) {
    locate(c.key, c.location);
    const std::string args = std::string(R"({"attachment":")") + c.key + "\"}";
    auto open = call("tesk_zotero_open", args);
    auto token = call("tesk_zotero_open_token", args);
    // An empty expected text marks success, which is then checked by the kind of reply and the
    // size of 2000 bytes.
    if (*c.open) {
      EXPECT_EQ(rejection(open), c.open) << c.key;
    } else {
      ASSERT_EQ(open.kind, webapp::Reply::Kind::Raw) << c.key << json::write_compact(open.value);
      EXPECT_EQ(open.bytes->size() - open.offset, 2000u);
    }
    if (*c.token) {
      EXPECT_EQ(rejection(token), c.token) << c.key;
    } else {
      ASSERT_EQ(token.kind, webapp::Reply::Kind::Json) << c.key;
      EXPECT_EQ(*token.value.get("size"), json::Value(2000));
    }
  }
  fake_.clear();
  // The first key has lower-case letters and the second only six characters; both are refused
  // without asking Zotero, as the empty log below shows.
  EXPECT_EQ(rejection(call("tesk_zotero_open", R"({"attachment":"at101900"})")), "Unknown Zotero attachment.");
  EXPECT_EQ(rejection(call("tesk_zotero_open_token", R"({"attachment":"AT1019"})")), "Unknown Zotero attachment.");
  EXPECT_EQ(rejection(call("tesk_zotero_open", R"({"attachment":5})")),
            "invalid args `attachment` for command `tesk_zotero_open`: invalid type: integer `5`, expected a string");
  EXPECT_TRUE(fake_.seen().empty());
  // A failure while asking for the location keeps the general text for a missing item and is not
  // reported as a missing file.
  fake_.answer("/api/users/0/items/GONE0001/file/view/url", 404, "");
  EXPECT_EQ(rejection(call("tesk_zotero_open_token", R"({"attachment":"GONE0001"})")),
            "Zotero couldn't find that item. It may have been moved to the bin.");
}

}  // namespace
}  // namespace tesk::zotero
