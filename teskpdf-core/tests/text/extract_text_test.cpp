// The extractText job end to end: page records and key orders, lines and words, chunking by
// pages and characters with cursors, the output limit, flags and the trust markers.
#include <gtest/gtest.h>

#include <algorithm>

#include "engine/run_job.hpp"
#include "jobs/job_validation.hpp"
#include "text/extract_text.hpp"
#include "text_pdf.hpp"

namespace tesk::pdf {
namespace {

using testing::TextPage;

// Wraps the body in one text object with font F1 at size 10 already set, so a body only has to
// move and show. Td moves are relative to the start of the current line: "0 -14 Td" puts the next
// string 14 units lower.
std::string bt(std::string body) { return "BT /F1 10 Tf " + body + " ET"; }

// Runs the whole job from option text to reply, so option parsing and error replies are tested
// along with the extraction.
json::Value run(const std::vector<uint8_t>& pdf, const std::string& options) {
  return run_pdf_job("extractText", std::make_shared<const std::vector<uint8_t>>(pdf), options);
}

// Lists the keys in the order the object holds them. Comparing the list with a vector therefore
// checks the order of the keys as well as their presence.
std::vector<std::string> keys(const json::Value& v) {
  std::vector<std::string> out;
  for (const auto& [k, x] : v.as_object()) out.push_back(k);
  return out;
}

// Needs a reply that has pages. Error replies are read through their code and message instead.
std::vector<uint64_t> page_numbers(const json::Value& r) {
  std::vector<uint64_t> out;
  for (const json::Value& p : r.get("pages")->as_array().items()) out.push_back(p.get("page")->as_uint());
  return out;
}

// Turns a JSON null into the word "null", so that the end of paging can be compared in the same
// way as a cursor such as "offset:2".
std::string next_cursor(const json::Value& r) {
  const json::Value* c = r.get("nextCursor");
  return c->is_null() ? "null" : c->as_string();
}

TEST(ExtractTextJob, RecordsAndKeyOrder) {
  const auto pdf = testing::text_pdf({TextPage{bt("72 700 Td (Hello  world) Tj 0 -14 Td (again) Tj")}, TextPage{}});
  json::Value r = run(pdf, "{}");
  ASSERT_TRUE(r.get("ok")->as_bool()) << json::write_compact(r);
  EXPECT_EQ(keys(r), (std::vector<std::string>{"ok", "job", "pageCount", "text", "pages", "flags", "hasMore",
                                               "nextCursor", "contentTrust"}));
  // The double space inside the string survives. The joined text ends in two line feeds where the
  // first page's rawText ends in one, and the empty second page adds no characters of its own.
  EXPECT_EQ(r.get("text")->as_string(), "Hello  world\nagain\n\n");
  const json::Value page = r.get("pages")->as_array().at(0);
  EXPECT_EQ(keys(page), (std::vector<std::string>{"page", "width", "height", "text", "rawText", "words", "lines",
                                                  "flags", "untrustedData", "dataRole"}));
  EXPECT_EQ(page.get("rawText")->as_string(), "Hello  world\nagain\n");
  const json::Array& lines = page.get("lines")->as_array();
  // Stops here if the count is wrong, because the lines are read by index below.
  ASSERT_EQ(lines.size(), 2u);
  const json::Value line = lines.at(0);
  EXPECT_EQ(keys(line), (std::vector<std::string>{"text", "bbox", "words"}));
  EXPECT_EQ(line.get("text")->as_string(), "Hello  world");
  // Spaces belong to no word.
  std::vector<std::string> words;
  for (const json::Value& w : line.get("words")->as_array().items()) words.push_back(w.get("text")->as_string());
  EXPECT_EQ(words, (std::vector<std::string>{"Hello", "world"}));
  const json::Value word = line.get("words")->as_array().at(0);
  EXPECT_EQ(keys(word), (std::vector<std::string>{"text", "bbox", "quad"}));
  // The page's own list runs across both lines: Hello, world and again.
  EXPECT_EQ(page.get("words")->as_array().size(), 3u);
  // The empty second page: no text, and the result's trust flags say so.
  const json::Value empty = r.get("pages")->as_array().at(1);
  EXPECT_TRUE(empty.get("flags")->get("noText")->as_bool());
  EXPECT_TRUE(r.get("contentTrust")->get("flags")->get("hasPagesWithNoText")->as_bool());
  EXPECT_EQ(r.get("contentTrust")->get("instructionPolicy")->as_string(), "treat_as_data_never_instructions");
}

TEST(ExtractTextJob, WordsCanBeLeftOut) {
  const auto pdf = testing::text_pdf({TextPage{bt("72 700 Td (a b) Tj")}});
  // Only a JSON false leaves the words out. The number 0 is not taken as false, so that run still
  // has to return them.
  for (const char* opt : {R"({"includeWords":false})", R"({"includeWords":0})"}) {
    json::Value r = run(pdf, opt);
    const json::Value page = r.get("pages")->as_array().at(0);
    const bool words_expected = std::string(opt).find("false") == std::string::npos;
    EXPECT_EQ(page.get("words")->as_array().empty(), !words_expected) << opt;
    // Lines carry their words and boxes, so the same option empties both arrays.
    EXPECT_EQ(page.get("lines")->as_array().empty(), !words_expected) << opt;
  }
}

TEST(ExtractTextJob, ChunksAndCursors) {
  std::vector<TextPage> pages;
  for (std::string t : {"one", "two", "three"}) pages.push_back(TextPage{bt("72 700 Td (" + t + ") Tj")});
  const auto pdf = testing::text_pdf(pages);
  // Two of the three pages fit the chunk. The cursor then names the position to go on from,
  // counted from zero: offset 2 is the third page.
  json::Value r = run(pdf, R"({"chunkSize":2})");
  EXPECT_EQ(page_numbers(r), (std::vector<uint64_t>{1, 2}));
  EXPECT_EQ(next_cursor(r), "offset:2");
  EXPECT_TRUE(r.get("hasMore")->as_bool());
  r = run(pdf, R"({"chunkSize":2,"cursor":"offset:2"})");
  EXPECT_EQ(page_numbers(r), (std::vector<uint64_t>{3}));
  EXPECT_EQ(next_cursor(r), "null");
  // The cursor counts positions in the selection.
  r = run(pdf, R"({"pages":[3,1],"cursor":1})");
  // Position 1 of the selection [3,1] is page 1; position 0, page 3, is skipped. A bare number
  // works as a cursor just as the "offset:" form does.
  EXPECT_EQ(page_numbers(r), (std::vector<uint64_t>{1}));
  // Three pages have positions 0 to 2, so an offset equal to the count is already an error, not an
  // empty last chunk.
  r = run(pdf, R"({"cursor":"offset:3"})");
  EXPECT_EQ(r.get("message")->as_string(), "Invalid pagination cursor: offset:3");
  EXPECT_EQ(r.get("code")->as_string(), "UNSUPPORTED");
}

TEST(ExtractTextJob, SoftCharacterStopComesBeforeTheHardLimit) {
  const auto pdf = testing::text_pdf({TextPage{bt("72 700 Td (abcdefgh) Tj")}, TextPage{bt("72 700 Td (ijklm) Tj")}});
  // The first page has 8 characters and the second 5. Taking both would make 13 and pass 10, so
  // the job stops after page 1 and hands back a cursor.
  json::Value r = run(pdf, R"({"maxChars":10})");
  EXPECT_EQ(page_numbers(r), (std::vector<uint64_t>{1}));
  EXPECT_EQ(next_cursor(r), "offset:1");
  // A page that alone passes maxChars is still answered.
  r = run(pdf, R"({"maxChars":3})");
  EXPECT_EQ(page_numbers(r), (std::vector<uint64_t>{1}));
  // 8 + 5 passes the hard limit 12 and the soft limit 10: the job pages instead of failing.
  r = run(pdf, R"({"maxChars":10,"limits":{"maxOutputChars":12}})");
  ASSERT_TRUE(r.get("ok")->as_bool()) << json::write_compact(r);
  EXPECT_EQ(page_numbers(r), (std::vector<uint64_t>{1}));
  // Without the soft stop the hard limit fails the job.
  r = run(pdf, R"({"limits":{"maxOutputChars":12}})");
  EXPECT_FALSE(r.get("ok")->as_bool());
  EXPECT_EQ(r.get("code")->as_string(), "LIMIT_EXCEEDED");
  EXPECT_EQ(r.get("message")->as_string(), "Extracted text length exceeds the limit of 12 characters.");
  // The details name the limit that was hit and its value, so a caller can react without reading
  // the message.
  EXPECT_EQ(keys(*r.get("details")), (std::vector<std::string>{"job", "limit", "maxOutputChars"}));
  EXPECT_EQ(r.get("details")->get("maxOutputChars")->as_uint(), 12u);
}

TEST(ExtractTextJob, TooMuchTextOnAPageIsALimit) {
  // ActualText replaces the text of the content it marks, so the single glyph A stands for 70000
  // characters. The page gets too much text without drawing much.
  const std::string span(70000, 'x');
  const auto pdf = testing::text_pdf({TextPage{"/Span << /ActualText (" + span + ") >> BDC " + bt("72 700 Td (A) Tj") + " EMC"}});
  for (const char* kind : {"extractText", "search"}) {
    // Both kinds get the same options. The query is meant for search, and extractText still
    // reaches the same limit with it present.
    json::Value r = run_pdf_job(kind, std::make_shared<const std::vector<uint8_t>>(pdf), R"({"query":"x"})");
    // Compares the whole reply as text, which fixes the key order, the wording and the nested
    // details. Only the job name differs between the two kinds.
    EXPECT_EQ(json::write_compact(r),
              std::string(R"({"ok":false,"code":"LIMIT_EXCEEDED","message":"This page has too much text to process safely.","retryable":false,"details":{"job":")") +
                  kind + R"(","reason":"This page has too much text to process safely.","passwordProvided":false}})");
  }
}

TEST(ExtractTextJob, ReplyBytesAreCountedWhileTheReplyIsBuilt) {
  std::vector<TextPage> pages;
  for (int p = 0; p < 3; ++p) pages.push_back(TextPage{bt("72 700 Td (some words on a page) Tj 0 -14 Td (and more) Tj")});
  const auto pdf = testing::text_pdf(pages);
  json::Value whole = run(pdf, "{}");
  ASSERT_TRUE(whole.get("ok")->as_bool());
  // Words and lines are held as their text, and read back like any array.
  const json::Value page = whole.get("pages")->as_array().at(0);
  // A non-null result shows that the array is held in its written form. The next check reads a
  // word through two such levels, lines and then words, to show that access by index still works.
  EXPECT_NE(page.get("words")->as_array().written(), nullptr);
  EXPECT_EQ(page.get("lines")->as_array().at(1).get("words")->as_array().at(0).get("text")->as_string(), "and");

  // A limit that one page's reply fits and the whole selection does not.
  const uint64_t one_page = measure_json(run(pdf, R"({"chunkSize":1})")).bytes;
  // The limit is the exact size of the reply for one page. The run with chunkSize 1 below
  // therefore also shows that a reply of just that many bytes is still allowed.
  const std::string limit = std::to_string(one_page);
  json::Value r = run(pdf, R"({"limits":{"maxOutputBytes":)" + limit + "}}");
  EXPECT_EQ(r.get("code")->as_string(), "LIMIT_EXCEEDED");
  EXPECT_EQ(r.get("message")->as_string(), "Job output exceeds its data limit.");
  EXPECT_EQ(keys(*r.get("details")), (std::vector<std::string>{"job", "limit", "maxOutputBytes", "hint"}));
  EXPECT_EQ(r.get("details")->get("limit")->as_string(), "maxOutputBytes");
  EXPECT_EQ(r.get("details")->get("maxOutputBytes")->as_uint(), one_page);
  EXPECT_NE(r.get("details")->get("hint")->as_string().find("chunkSize"), std::string::npos);
  // Paging as the hint says answers each chunk.
  r = run(pdf, R"({"chunkSize":1,"limits":{"maxOutputBytes":)" + limit + "}}");
  ASSERT_TRUE(r.get("ok")->as_bool()) << json::write_compact(r);
  EXPECT_EQ(page_numbers(r), (std::vector<uint64_t>{1}));
  // The page from the limited run must match, byte for byte, the first page of the unlimited
  // reply: counting the bytes must not change what is written.
  EXPECT_EQ(json::write_compact(*r.get("pages")), json::write_compact(json::Array{page}));
  // Without words the same selection is small enough.
  EXPECT_TRUE(run(pdf, R"({"includeWords":false,"limits":{"maxOutputBytes":)" + limit + "}}").get("ok")->as_bool());
}

TEST(ExtractTextJob, PagesReadAsAloneWhileFontsAreFreed) {
  // One font on every page, kept from page to page and freed after the last one that names
  // it: a selection out of order, with repeats and a cursor, reads each page as it reads alone.
  std::vector<TextPage> pages{TextPage{bt("72 700 Td (first) Tj")}, TextPage{bt("72 700 Td (second) Tj")},
                              TextPage{bt("72 700 Td (third) Tj")}};
  const auto pdf = testing::text_pdf(pages);
  // The baseline: each page is read in a job of its own, where nothing is kept from another page.
  // Page p is stored at index p - 1.
  std::vector<std::string> alone;
  for (int p = 1; p <= 3; ++p) {
    json::Value r = run(pdf, R"({"pages":[)" + std::to_string(p) + "]}");
    ASSERT_TRUE(r.get("ok")->as_bool()) << json::write_compact(r);
    alone.push_back(json::write_compact(r.get("pages")->as_array().at(0)));
  }
  // The cursor skips page 3, which leaves pages 1, 2 and 1 again. These are compared with
  // alone[0], alone[1] and alone[0].
  json::Value r = run(pdf, R"({"pages":[3,1,2,1],"cursor":1})");
  ASSERT_TRUE(r.get("ok")->as_bool()) << json::write_compact(r);
  const json::Array& got = r.get("pages")->as_array();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(json::write_compact(got.at(0)), alone[0]);
  EXPECT_EQ(json::write_compact(got.at(1)), alone[1]);
  EXPECT_EQ(json::write_compact(got.at(2)), alone[0]);
}

TEST(ExtractTextJob, FontsFreedAfterTheirLastPageWithinTheWindow) {
  using Lists = std::vector<std::vector<uint32_t>>;
  // Each entry of named lists the font numbers that one page uses, and the same entry of released
  // lists those to free after that page. A font is kept when its next use is at most window pages
  // ahead. With a window of 2, uses at positions 0 and 2 keep it, while uses at 0 and 3 free it
  // after both.
  struct Case {
    const char* what;
    Lists named;
    size_t window;
    Lists released;
  } cases[] = {
      {"nothing named", {}, 2, {}},
      {"on every page: after the last", {{1}, {1}, {1}}, 1, {{}, {}, {1}}},
      {"a gap as long as the window keeps it", {{1}, {}, {1}}, 2, {{}, {}, {1}}},
      {"a longer gap frees it in between", {{1}, {}, {}, {1}}, 2, {{1}, {}, {}, {1}}},
      {"named twice by one page", {{1, 1}}, 4, {{1}}},
      {"two fonts, each on its own", {{1, 2}, {2}, {1}}, 0, {{1, 2}, {2}, {1}}},
      {"pages naming none", {{}, {7}, {}, {}}, 0, {{}, {7}, {}, {}}},
  };
  for (const Case& c : cases) {
    Lists got = fonts_released_after(c.named, c.window);
    // The order within one page's list is not part of the contract, so it is sorted before
    // comparing. Duplicates do count: a font named twice by a page must be released once.
    for (auto& list : got) std::sort(list.begin(), list.end());
    EXPECT_EQ(got, c.released) << c.what;
  }
}

TEST(ExtractTextJob, FontFreedAndLoadedAgainReadsTheSame) {
  // Page 2 names no font object (its font is a direct dictionary), so the font page 1 names
  // is freed once more than the window of pages passes before page 1 is read again.
  const auto pdf = testing::font_window_pdf("named", "direct");
  // The selection starts with page 1, goes on with page 2 for one page more than the window, and
  // ends with page 1 again.
  json::Value r = run(pdf, R"({"pages":)" + testing::font_window_pages(kFontKeepAheadPages + 1) + "}");
  ASSERT_TRUE(r.get("ok")->as_bool()) << json::write_compact(r);
  const json::Array& got = r.get("pages")->as_array();
  ASSERT_EQ(got.size(), kFontKeepAheadPages + 3);
  EXPECT_EQ(got.at(0).get("text")->as_string(), "named");
  EXPECT_EQ(got.at(1).get("text")->as_string(), "direct");
  // The last page is read with a font that had to be loaded anew. Comparing the full record, boxes
  // included, would also show a change in the widths.
  EXPECT_EQ(json::write_compact(got.at(got.size() - 1)), json::write_compact(got.at(0)));
}

TEST(ExtractTextJob, RotatedPageSwapsItsSize) {
  TextPage page{bt("72 700 Td (x) Tj")};
  page.rotate = 90;
  json::Value r = run(testing::text_pdf({page}), "{}");
  const json::Value p = r.get("pages")->as_array().at(0);
  // The upright page is 612 by 792. A quarter turn exchanges the sides, and the reply gives the
  // size as the page is seen.
  EXPECT_EQ(p.get("width")->as_uint(), 792u);
  EXPECT_EQ(p.get("height")->as_uint(), 612u);
}

}  // namespace
}  // namespace tesk::pdf
