// The search job end to end through the run-job body: matches and rectangles, case folding,
// non-overlapping hits, row-spanning queries, cursors and maxMatches, snippets, errors.
#include <gtest/gtest.h>

#include "engine/run_job.hpp"
#include "text/extract_text.hpp"
#include "text/search.hpp"
#include "text_pdf.hpp"

namespace tesk::pdf {
namespace {

using testing::TextPage;

std::string bt(std::string body) { return "BT /F1 10 Tf " + body + " ET"; }

json::Value run(const std::vector<uint8_t>& pdf, const std::string& options) {
  return run_pdf_job("search", std::make_shared<const std::vector<uint8_t>>(pdf), options);
}

std::vector<std::string> snippets(const json::Value& reply) {
  std::vector<std::string> out;
  for (const json::Value& m : reply.get("matches")->as_array().items()) out.push_back(m.get("snippet")->as_string());
  return out;
}

uint64_t total(const json::Value& reply) { return reply.get("totalMatches")->as_uint(); }

const std::vector<uint8_t>& sample() {
  static const std::vector<uint8_t> pdf = testing::text_pdf({
      TextPage{bt("72 700 Td (Hello World hello) Tj 0 -14 Td (WORLD wide) Tj")},
      TextPage{bt("72 700 Td (aaaa) Tj")},
      TextPage{bt("72 700 Td (first line end) Tj 0 -14 Td (next line) Tj")},
  });
  return pdf;
}

TEST(SearchJob, ResultShapeAndRectangles) {
  json::Value r = run(sample(), R"({"query":"world","pages":[1]})");
  ASSERT_TRUE(r.get("ok")->as_bool()) << json::write_compact(r);
  std::vector<std::string> keys;
  for (const auto& [k, v] : r.as_object()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"ok", "job", "query", "totalMatches", "matches", "hasMore", "nextCursor",
                                            "contentTrust"}));
  EXPECT_EQ(total(r), 2u);
  const json::Value m = r.get("matches")->as_array().at(0);
  std::vector<std::string> mkeys;
  for (const auto& [k, v] : m.as_object()) mkeys.push_back(k);
  EXPECT_EQ(mkeys, (std::vector<std::string>{"page", "bbox", "quads", "snippet", "untrustedData", "dataRole"}));
  const json::Array& bbox = m.get("bbox")->as_array();
  const json::Value quads = m.get("quads")->as_array().at(0);
  const json::Array& quad = quads.as_array();
  // top-left, top-right, bottom-left, bottom-right of the bounds
  EXPECT_EQ(quad.at(0), bbox.at(0));
  EXPECT_EQ(quad.at(1), bbox.at(1));
  EXPECT_EQ(quad.at(2), bbox.at(2));
  EXPECT_EQ(quad.at(7), bbox.at(3));
  // Page space: the first line is near the top of the page.
  EXPECT_LT(*bbox.at(1).number_if(), 100);
  EXPECT_GT(*bbox.at(0).number_if(), 72);
}

TEST(SearchJob, MatchingRules) {
  struct Case {
    const char* query;
    uint64_t matches;
  };
  const Case cases[] = {
      {"HELLO", 2},       // case-insensitive, both forms
      {"aa", 2},          // non-overlapping: aaaa has two, not three
      {"end next", 1},    // across a row break
      {" wide", 1},       // a space matches the gap before the word
      {"world wide", 1},  // and a row break counts as one space
      {"absent", 0},
  };
  for (const Case& c : cases) {
    json::Value r = run(sample(), std::string(R"({"query":")") + c.query + "\"}");
    ASSERT_TRUE(r.get("ok")->as_bool()) << c.query;
    EXPECT_EQ(total(r), c.matches) << c.query;
  }
}

TEST(SearchJob, RowSpanningMatchCoversBothRows) {
  json::Value r = run(sample(), R"({"query":"end next","pages":[3]})");
  const json::Value first = r.get("matches")->as_array().at(0);
  const json::Array& bbox = first.get("bbox")->as_array();
  // From the first row's top to the second row's bottom: more than one line high.
  EXPECT_GT(*bbox.at(3).number_if() - *bbox.at(1).number_if(), 14);
}

TEST(SearchJob, CursorsAndSlices) {
  const auto pdf = testing::text_pdf({TextPage{bt("72 700 Td (x x x x x) Tj")}});
  auto r = run(pdf, R"({"query":"x","maxMatches":2})");
  EXPECT_EQ(total(r), 5u);
  EXPECT_EQ(r.get("matches")->as_array().size(), 2u);
  EXPECT_TRUE(r.get("hasMore")->as_bool());
  EXPECT_EQ(r.get("nextCursor")->as_string(), "match:2");
  r = run(pdf, R"({"query":"x","maxMatches":2,"cursor":"MATCH:4"})");
  EXPECT_EQ(r.get("matches")->as_array().size(), 1u);
  EXPECT_FALSE(r.get("hasMore")->as_bool());
  EXPECT_TRUE(r.get("nextCursor")->is_null());
  r = run(pdf, R"({"query":"x","cursor":9})");
  EXPECT_EQ(r.get("matches")->as_array().size(), 0u);
  EXPECT_EQ(total(r), 5u);
  for (const char* max : {"0", "-1", "2.5", "\"2\""}) {
    r = run(pdf, std::string(R"({"query":"x","maxMatches":)") + max + "}");
    EXPECT_EQ(r.get("matches")->as_array().size(), 5u) << max;
  }
}

TEST(SearchJob, OnlyTheSliceIsKeptAndItsBytesAreCounted) {
  std::string many = "72 700 Td";
  for (int row = 0; row < 10; ++row) many += " 0 -14 Td (x x x x x x x x x x x x x x x x x x x x) Tj";
  const auto pdf = testing::text_pdf({TextPage{bt("72 700 Td (x x x) Tj")}, TextPage{bt(many)}});
  auto r = run(pdf, R"({"query":"x","maxMatches":2,"cursor":2,"limits":{"maxOutputBytes":2000}})");
  ASSERT_TRUE(r.get("ok")->as_bool()) << json::write_compact(r);
  EXPECT_EQ(total(r), 203u);
  ASSERT_EQ(r.get("matches")->as_array().size(), 2u);
  EXPECT_EQ(r.get("matches")->as_array().at(0).get("page")->as_uint(), 1u);
  EXPECT_EQ(r.get("matches")->as_array().at(1).get("page")->as_uint(), 2u);
  EXPECT_EQ(r.get("nextCursor")->as_string(), "match:4");
  // The same slice from an unsliced run.
  auto all = run(pdf, R"({"query":"x"})");
  EXPECT_EQ(json::write_compact(r.get("matches")->as_array().at(1)),
            json::write_compact(all.get("matches")->as_array().at(3)));
  // All 203 matches pass 2,000 bytes.
  r = run(pdf, R"({"query":"x","limits":{"maxOutputBytes":2000}})");
  EXPECT_EQ(r.get("code")->as_string(), "LIMIT_EXCEEDED");
  EXPECT_EQ(r.get("message")->as_string(), "Job output exceeds its data limit.");
  EXPECT_EQ(r.get("details")->get("limit")->as_string(), "maxOutputBytes");
  EXPECT_EQ(r.get("details")->get("maxOutputBytes")->as_uint(), 2000u);
  EXPECT_NE(r.get("details")->get("hint")->as_string().find("maxMatches"), std::string::npos);
  // An invalid cursor is still reported after the pages were read.
  r = run(pdf, R"({"query":"x","cursor":"match:x","limits":{"maxOutputBytes":2000}})");
  EXPECT_EQ(r.get("message")->as_string(), "Invalid search cursor: match:x");
}

TEST(SearchJob, FontFreedAndLoadedAgainFindsTheSame) {
  // Page 2's font is a direct dictionary, so the font object page 1 names is freed while more
  // than the window of pages passes, then loaded again for page 1's second reading.
  const auto pdf = testing::font_window_pdf("needle", "hay");
  json::Value r =
      run(pdf, R"({"query":"needle","pages":)" + testing::font_window_pages(kFontKeepAheadPages + 1) + "}");
  ASSERT_TRUE(r.get("ok")->as_bool()) << json::write_compact(r);
  const json::Array& matches = r.get("matches")->as_array();
  ASSERT_EQ(matches.size(), 2u);
  json::Value first = matches.at(0);
  json::Value last = matches.at(1);
  EXPECT_EQ(json::write_compact(first), json::write_compact(last));
}

TEST(SearchJob, Errors) {
  struct Case {
    const char* options;
    const char* message;
  };
  const Case cases[] = {
      {R"({"query":"  "})", "Search requires a non-empty query string."},
      {R"({})", "Search requires a non-empty query string."},
      {R"({"query":"x","cursor":"match:a"})", "Invalid search cursor: match:a"},
      {R"({"query":"x","cursor":-1})", "Invalid search cursor: -1"},
  };
  for (const Case& c : cases) {
    json::Value r = run(sample(), c.options);
    EXPECT_FALSE(r.get("ok")->as_bool()) << c.options;
    EXPECT_EQ(r.get("code")->as_string(), "UNSUPPORTED") << c.options;
    EXPECT_EQ(r.get("message")->as_string(), c.message) << c.options;
    EXPECT_EQ(r.get("details")->get("reason")->as_string(), c.message);
  }
}

TEST(SearchJob, Snippets) {
  std::string long_text(60, 'a');
  const auto pdf = testing::text_pdf({TextPage{bt("10 700 Td (target " + long_text + " target) Tj")}});
  auto r = run(pdf, R"({"query":"TARGET"})");
  std::vector<std::string> s = snippets(r);
  ASSERT_EQ(s.size(), 2u);
  // The first match lies within 40 units of the start: its snippet starts at the text's start.
  EXPECT_EQ(s[0], "target " + long_text.substr(0, 39));
  EXPECT_EQ(s[1], long_text.substr(long_text.size() - 39) + " target");
}

TEST(SearchJob, FinalSigmaQueryFindsItself) {
  // A font whose codes 65.. are Greek capitals: ΟΤΟΣ.
  std::vector<PdfObject> diffs{PdfObject::integer(65), name_object("Omicron"), name_object("Tau"),
                               name_object("Sigma")};
  Dictionary font{{"Type", name_object("Font")},
                  {"Subtype", name_object("Type1")},
                  {"BaseFont", name_object("Helvetica")},
                  {"FirstChar", PdfObject::integer(65)},
                  {"LastChar", PdfObject::integer(67)},
                  {"Widths", PdfObject::array({PdfObject::integer(600), PdfObject::integer(600), PdfObject::integer(600)})},
                  {"Encoding", PdfObject::dict(Dictionary{{"Differences", PdfObject::array(std::move(diffs))}})}};
  TextPage page{"BT /F2 10 Tf 72 700 Td (ABAC) Tj ET",
                Dictionary{{"Font", PdfObject::dict(Dictionary{{"F2", PdfObject::dict(std::move(font))}})}}};
  auto r = run(testing::text_pdf({page}), R"({"query":"ΟΤΟΣ"})");
  ASSERT_TRUE(r.get("ok")->as_bool()) << json::write_compact(r);
  EXPECT_EQ(total(r), 1u);
  EXPECT_EQ(snippets(r), (std::vector<std::string>{"ΟΤΟΣ"}));
}

TEST(SearchJob, LowerCaseForms) {
  // Whole text: final sigma; one code point at a time: plain sigma.
  EXPECT_EQ(lower_case_utf16(u"ΟΔΟΣ"), u"οδος");
  EXPECT_EQ(lower_case_each_utf16(u"ΟΔΟΣ"), u"οδοσ");
  EXPECT_EQ(lower_case_utf16(u"İ"), u"i\u0307");
}

}  // namespace
}  // namespace tesk::pdf
