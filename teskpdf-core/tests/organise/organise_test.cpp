// organisePages from the request to the reply: options, the legacy actions, plan entries,
// every error of the inputs and the plan, sources and the combined size.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "core/model.hpp"
#include "core/pages.hpp"
#include "core/parser_load.hpp"
#include "core/writer.hpp"
#include "engine/run_job.hpp"
#include "organise/organise.hpp"
#include "organise/organise_rebuild.hpp"
#include "organise_pdf.hpp"
#include "test_support.hpp"

namespace tesk::pdf {
namespace {

using testing::OrganiseFixture;
using testing::organise_pdf;
using testing::page_texts;

// Copies the bytes into a shared constant buffer, the form in which a job source holds its file.
SharedBytes shared(const std::vector<uint8_t>& b) { return std::make_shared<const Bytes>(b); }

using Reply = testing::OrganiseReply;

Reply run(const std::vector<uint8_t>& pdf, const std::string& options, std::vector<JobSource> sources = {}) {
  return testing::run_organise(pdf, options, std::move(sources));
}

// Builds the expected page texts "Page 1", "Page 2" and so on, the text the default fixture puts
// on its pages. An output page can therefore be traced back to its input page whatever its new
// position.
std::vector<std::string> texts(std::initializer_list<int> pages) {
  std::vector<std::string> out;
  for (int p : pages) out.push_back("Page " + std::to_string(p));
  return out;
}

// Each output page's own Rotate (none when absent).
std::vector<std::optional<int64_t>> rotations(const std::vector<uint8_t>& pdf) {
  // Reads the page's own entry and ignores inherited values, so an absent Rotate and an explicit 0
  // stay different. The tests need this to show that an untouched page gets no Rotate at all. A
  // file that does not load gives an empty list, which fails against any expected one.
  auto doc = load_document(pdf);
  std::vector<std::optional<int64_t>> out;
  if (!doc) return out;
  for (uint32_t n : collect_pages(*doc)) {
    const Dictionary* page = resolve_reference(*doc, PdfObject::reference(n)).dict_or_stream_dict();
    out.push_back(page ? dict_get_integer(*doc, *page, "Rotate") : std::nullopt);
  }
  return out;
}

// The details text of errors raised once the password option is known. The message is pasted in
// without JSON escaping, so it must not contain quotes or backslashes.
std::string flagged(std::string_view message, bool pp = false) {
  return R"({"job":"organisePages","reason":")" + std::string(message) + R"(","passwordProvided":)" +
         (pp ? "true" : "false") + "}";
}

// Built once and shared by the tests in this program run. It is returned as const, so no test can
// change the input of another.
const std::vector<uint8_t>& three_pages() {
  static const std::vector<uint8_t> pdf = organise_pdf(OrganiseFixture{});
  return pdf;
}

// There are three outcomes. A value that is not an array, or no value at all, gives nullopt; an
// array of integers gives its elements; an array with even one element that is not an integer
// gives the single entry -1. Since -1 is no page number, such a list later selects nothing or is
// refused.
TEST(ReadIntegerList, ElementsAndTheInvalidMarker) {
  struct Case {
    const char* json;
    std::optional<std::vector<int64_t>> list;
  };
  // What counts is the way the number is written and whether it fits 64 bits: 1e2 equals 100 but
  // is not taken as an integer, and 9223372036854775808 is one above INT64_MAX, so both give the
  // marker.
  const Case cases[] = {
      {"[1, 2, 3]", std::vector<int64_t>{1, 2, 3}},
      {"[]", std::vector<int64_t>{}},
      {"[-4, 0]", std::vector<int64_t>{-4, 0}},
      {"[1, 2.5, 3]", std::vector<int64_t>{-1}},
      {"[1, \"2\"]", std::vector<int64_t>{-1}},
      {"[1, null]", std::vector<int64_t>{-1}},
      {"[[1]]", std::vector<int64_t>{-1}},
      {"[1e2]", std::vector<int64_t>{-1}},
      {"[9223372036854775807]", std::vector<int64_t>{INT64_MAX}},
      {"[9223372036854775808]", std::vector<int64_t>{-1}},
      {"\"1,2\"", std::nullopt},
      {"{}", std::nullopt},
  };
  for (const Case& c : cases) {
    auto v = json::parse(c.json, json::kCommandMaxDepth);
    ASSERT_TRUE(v) << c.json;
    EXPECT_EQ(read_integer_list(&*v), c.list) << c.json;
  }
  EXPECT_EQ(read_integer_list(nullptr), std::nullopt);
}

TEST(NormaliseRotation, QuarterTurns) {
  // The expected values follow from reducing to 0..359 and then rounding to the nearest quarter,
  // halves upwards, with 360 becoming 0. For example 135 is 1.5 quarters and gives 180, and -45
  // becomes 315, 3.5 quarters, and gives 0. INT64_MAX leaves 7 and INT64_MIN leaves 352, both
  // nearest to 0; the latter cannot be negated in 64 bits, so the order of the arithmetic matters.
  const std::pair<int64_t, int32_t> cases[] = {{0, 0},     {90, 90},   {-90, 270}, {450, 90},  {45, 90},
                                               {315, 0},   {100, 90},  {135, 180}, {-45, 0},   {359, 0},
                                               {INT64_MAX, 0}, {INT64_MIN, 0}, {-2, 0}};
  for (auto [angle, expected] : cases) EXPECT_EQ(normalise_rotation(angle), expected) << angle;
}

// Requests that use "action" in place of a list of page entries. Every row must succeed, so the
// table also fixes which odd requests are let through: an unknown or wrongly cased action leaves
// the pages alone, and delete ignores repeats and numbers past the end, while extract keeps both
// order and repeats.
TEST(OrganisePages, LegacyActions) {
  struct Case {
    const char* options;
    std::vector<std::string> pages;
    std::vector<std::optional<int64_t>> rotate;  // empty: not checked
  };
  using R = std::optional<int64_t>;
  // For rotate, the angle defaults to 90 and applies to all pages when no pageNumbers are given. A
  // real such as 180.0 is not read as an angle: the result is the default 90, even with an integer
  // "rotate" next to it. A list containing 2.5 becomes the marker -1, which matches no page, so
  // nothing turns.
  const Case cases[] = {
      {"{}", texts({1, 2, 3}), {R(), R(), R()}},
      {"[]", texts({1, 2, 3}), {}},
      {R"({"action":"reorder"})", texts({1, 2, 3}), {}},
      {R"({"action":"reorder","order":[]})", texts({1, 2, 3}), {}},
      {R"({"action":"reorder","order":[2,1]})", texts({2, 1}), {}},
      {R"({"action":"Reverse"})", texts({1, 2, 3}), {}},
      {R"({"action":"shuffle"})", texts({1, 2, 3}), {}},
      {R"({"action":"reverse"})", texts({3, 2, 1}), {R(), R(), R()}},
      {R"({"action":"delete","pageNumbers":[2,2,7]})", texts({1, 3}), {}},
      {R"({"action":"delete"})", texts({1, 2, 3}), {}},
      {R"({"action":"extract","pageNumbers":[3,1,3]})", texts({3, 1, 3}), {}},
      {R"({"action":"rotate"})", texts({1, 2, 3}), {R(90), R(90), R(90)}},
      {R"({"action":"rotate","angle":-90})", texts({1, 2, 3}), {R(270), R(270), R(270)}},
      {R"({"action":"rotate","rotation":450,"pageNumbers":[2]})", texts({1, 2, 3}), {R(), R(90), R()}},
      {R"({"action":"rotate","pageNumbers":[0,99]})", texts({1, 2, 3}), {R(), R(), R()}},
      {R"({"action":"rotate","rotation":90.0})", texts({1, 2, 3}), {R(90), R(90), R(90)}},
      {R"({"action":"rotate","rotation":180.0,"rotate":180})", texts({1, 2, 3}), {R(90), R(90), R(90)}},
      {R"({"action":"rotate","rotate":180,"pageNumbers":[1, 2.5]})", texts({1, 2, 3}), {R(), R(), R()}},
      // A 64-bit angle is reduced whole: 2^32 + 90 is not a quarter turn, 360 * 2^32 + 90 is.
      {R"({"action":"rotate","rotation":1546188226650})", texts({1, 2, 3}), {R(90), R(90), R(90)}},
  };
  for (const Case& c : cases) {
    Reply r = run(three_pages(), c.options);
    ASSERT_TRUE(r.ok()) << c.options << " " << json::write_compact(r.value);
    EXPECT_EQ(page_texts(r.out), c.pages) << c.options;
    EXPECT_EQ(*r.value.get("pageCount"), json::Value(c.pages.size())) << c.options;
    if (!c.rotate.empty()) {
      EXPECT_EQ(rotations(r.out), c.rotate) << c.options;
    }
  }
}

// Delete and extract fail when no page would be left. Extract and reorder refuse a number outside
// the document, where delete and rotate ignore it. Angles are refused before any rounding:
// normalise_rotation would turn 45 into 90, yet the request fails.
TEST(OrganisePages, LegacyActionErrors) {
  // The last angle is 2^32 + 90. Modulo 360 it leaves 346, no quarter turn, but cut to 32 bits it
  // would read as 90 and pass, so this row fails if the value is narrowed too early.
  const std::pair<const char*, std::string_view> cases[] = {
      {R"({"action":"delete","pageNumbers":[1,2,3]})", kKeepPagesError},
      {R"({"action":"extract"})", kKeepPagesError},
      {R"({"action":"extract","pageNumbers":[]})", kKeepPagesError},
      {R"({"action":"extract","pageNumbers":[4]})", kPageNumbersProblem},
      {R"({"action":"extract","pageNumbers":[1, 2.5, 3]})", kPageNumbersProblem},
      {R"({"action":"reorder","order":[0]})", kPageNumbersProblem},
      {R"({"action":"rotate","rotation":45})", kRotationProblem},
      {R"({"action":"rotate","rotation":30,"pageNumbers":[3]})", kRotationProblem},
      {R"({"action":"rotate","rotation":4294967386})", kRotationProblem},
  };
  for (const auto& [options, message] : cases) {
    Reply r = run(three_pages(), options);
    EXPECT_EQ(r.code(), "DAMAGED") << options;
    EXPECT_EQ(r.message(), message) << options;
    EXPECT_EQ(r.details(), flagged(message)) << options;
  }
  // One entry plus 5,000 more makes 5,001, one above the largest plan. The answer is the same
  // message as for a plan with no pages.
  std::string order = R"({"action":"reorder","order":[1)";
  for (int i = 0; i < 5000; ++i) order += ",1";
  EXPECT_EQ(run(three_pages(), order + "]}").message(), kKeepPagesError);
}

// The fixture has bookmarks to pages 1 and 3. The first comparison covers the whole reply as text,
// so it also fixes the order of the keys, which callers comparing compact JSON would notice.
TEST(OrganisePages, ResultKeysAndChangedItems) {
  OrganiseFixture f;
  f.outline = {0, 2};
  const auto pdf = organise_pdf(f);
  Reply same = run(pdf, R"({"action":"reverse"})");
  EXPECT_EQ(json::write_compact(same.value),
            R"({"ok":true,"job":"organisePages","pageCount":3,"changed":["page_tree","page_order_or_rotation"],"dropped":[]})");
  // Only a bookmark that really goes counts as dropped, whatever the plan's length.
  Reply repeated = run(pdf, R"({"action":"extract","pageNumbers":[1,2,3,1]})");
  EXPECT_EQ(json::write_compact(*repeated.value.get("dropped")), "[]");
  Reply lost = run(pdf, R"({"action":"extract","pageNumbers":[2,3]})");
  EXPECT_EQ(json::write_compact(*lost.value.get("dropped")), R"(["bookmarks_to_removed_pages"])");
  // Page 2 is removed here, but no bookmark leads to it, so nothing is reported even though the
  // output is shorter than the input.
  Reply kept = run(pdf, R"({"action":"extract","pageNumbers":[1,3]})");
  EXPECT_EQ(json::write_compact(*kept.value.get("dropped")), "[]");
}

// Covers the alternative key names of a plan entry and what happens when a value has the wrong
// type. The page number counts from 1 and pageIndex from 0, so {"pageIndex":2} means page 3.
TEST(OrganisePages, PlanEntries) {
  struct Case {
    const char* options;
    std::vector<std::string> pages;
    std::vector<std::optional<int64_t>> rotate;
  };
  using R = std::optional<int64_t>;
  // Values that cannot be read as integers fall back to page 1 and do not fail: 2.0, "x" and
  // 18446744073709551615, which exceeds 64 signed bits. A source key that is empty or is not a
  // string means the primary document. In the rotation row, 4294967386 ends as 90, its low 32
  // bits, unlike the legacy action, which refuses it. A blank page ignores its page number and
  // gets an explicit Rotate of 0.
  const Case cases[] = {
      {R"({"plan":[{"source":"original","page":3},{"sourceKey":"","pageIndex":2},{"page":2.0},{"sourceId":42,"page":2}]})",
       {"Page 3", "Page 3", "Page 1", "Page 2"},
       {R(), R(), R(), R()}},
      // plan absent: pages is read; pageIndex that is not an integer falls back to page.
      {R"({"pages":[{"pageIndex":1.5,"pageNumber":3},{"pageIndex":"x"},{"sourcePageNumber":18446744073709551615}]})",
       {"Page 3", "Page 1", "Page 1"},
       {}},
      {R"({"pages":[{"page":1,"rotation":270},{"page":2,"rotate":-90},{"page":3,"rotationDelta":4294967386}]})",
       texts({1, 2, 3}),
       {R(270), R(270), R(90)}},
      {R"({"pages":[{"source":"blank","page":7},{"page":1}]})", {"", "Page 1"}, {R(0), R()}},
  };
  for (const Case& c : cases) {
    Reply r = run(three_pages(), c.options);
    ASSERT_TRUE(r.ok()) << c.options << " " << json::write_compact(r.value);
    EXPECT_EQ(page_texts(r.out), c.pages) << c.options;
    if (!c.rotate.empty()) {
      EXPECT_EQ(rotations(r.out), c.rotate) << c.options;
    }
  }
}

// Two kinds of failure with different codes. A request of the wrong shape, such as pages that is
// no array or an entry below the first page, is INVALID_INPUT with only the job in the details. A
// well-formed plan that does not fit the documents is DAMAGED and carries the reason and the
// password flag.
TEST(OrganisePages, RequestErrors) {
  // A plan key that is present but null still takes precedence over pages, so the second row fails
  // although its pages list is good.
  const std::pair<const char*, std::string_view> invalid[] = {
      {R"({"pages":{}})", "pages must be an array."},
      {R"({"plan":null,"pages":[{"page":1}]})", "pages must be an array."},
      {R"({"pages":[5]})", "Invalid page specification in pages[]."},
      {R"({"pages":[{"page":0}]})", "Invalid page specification in pages[]."},
      {R"({"pages":[{"page":-3}]})", "Invalid page specification in pages[]."},
      {R"({"pages":[{"pageIndex":-1}]})", "Invalid page specification in pages[]."},
  };
  for (const auto& [options, message] : invalid) {
    Reply r = run(three_pages(), options);
    EXPECT_EQ(r.code(), "INVALID_INPUT") << options;
    EXPECT_EQ(r.message(), message) << options;
    EXPECT_EQ(r.details(), R"({"job":"organisePages"})") << options;
    EXPECT_EQ(*r.value.get("retryable"), json::Value(false));
  }
  std::string many = R"({"pages":[{"page":1})";
  for (int i = 0; i < 5000; ++i) many += R"(,{"page":1})";
  // The row with rotation 30 followed by page 9 contains two errors and fixes which one is
  // reported: the bad angle of the first entry. The blank sizes 9.99 and 14400.01 lie just outside
  // the permitted range.
  const std::pair<std::string, std::string_view> damaged[] = {
      {R"({"pages":[]})", kKeepPagesError},
      {many + "]}", kKeepPagesError},
      {R"({"pages":[{"page":4}]})", kPageNumbersProblem},
      {R"({"pages":[{"source":"other","page":1}]})", kPageNumbersProblem},
      {R"({"pages":[{"page":1,"rotation":100}]})", kRotationProblem},
      {R"({"pages":[{"page":1,"rotation":30},{"page":9}]})", kRotationProblem},
      {R"({"pages":[{"source":"blank","width":9.99}]})", "Choose a blank page size between 10 and 14,400 points."},
      {R"({"pages":[{"source":"blank","height":14400.01}]})", "Choose a blank page size between 10 and 14,400 points."},
  };
  for (const auto& [options, message] : damaged) {
    Reply r = run(three_pages(), options);
    EXPECT_EQ(r.code(), "DAMAGED") << options;
    EXPECT_EQ(r.message(), message) << options.substr(0, 80);
    EXPECT_EQ(r.details(), flagged(message)) << options.substr(0, 80);
  }
  // The password flag of later errors: given and not empty.
  EXPECT_EQ(run(three_pages(), R"({"password":"x","pages":[]})").details(), flagged(kKeepPagesError, true));
  EXPECT_EQ(run(three_pages(), R"({"password":"","pages":[]})").details(), flagged(kKeepPagesError, false));
}

// The first page uses both ends of the permitted range, 10 and 14,400, which are themselves
// accepted. The second shows that width and height land in that order in a MediaBox starting at 0
// 0, and that -90 is stored as 270.
TEST(OrganisePages, BlankPageSizes) {
  Reply r = run(three_pages(),
                R"({"pages":[{"source":"blank","width":10,"height":14400},{"source":"blank","width":200,"height":300,"rotation":-90}]})");
  ASSERT_TRUE(r.ok()) << json::write_compact(r.value);
  auto doc = load_document(r.out);
  ASSERT_TRUE(doc);
  const PageList pages = collect_pages(*doc);
  ASSERT_EQ(pages.size(), 2u);
  const Dictionary& second = *resolve_reference(*doc, PdfObject::reference(pages[1])).dict_if();
  auto box = read_rect(*doc, dict_get(*doc, second, "MediaBox"));
  EXPECT_EQ(box, (Rect{0, 0, 200, 300}));
  EXPECT_EQ(dict_get(*doc, second, "Rotate"), PdfObject::integer(270));
  // The dictionary is written even though it is empty, so a blank page has Resources of its own.
  EXPECT_EQ(dict_get(*doc, second, "Resources"), PdfObject::dict());
}

// Each row goes wrong at one stage of opening the input, and the details differ by stage. Errors
// about the password or a limit have their own keys, while later ones use the flagged form. Only a
// missing or wrong password is retryable, since asking again can help there.
TEST(OrganisePages, InputErrors) {
  OrganiseFixture f;
  // With an empty user password the file opens without asking, and with "user" it needs the
  // password. Both end as UNSUPPORTED once opened, so the right password changes the error but
  // does not make the job run.
  const auto encrypted_open = testing::encrypted_organise_pdf(f, "", "owner");
  const auto encrypted_user = testing::encrypted_organise_pdf(f, "user", "owner");
  Document empty_tree = new_document();
  const auto no_pages = write_document_bytes(empty_tree, std::nullopt);
  OrganiseFixture big;
  big.pages = 5001;
  const auto too_many = organise_pdf(big);
  const std::string cipher = "Standard V5 R6 256-bit AES";
  // An empty message or details means that the field is not compared, as for maxOutputBytes, where
  // only the code and the retryable flag are fixed.
  struct Case {
    const char* name;
    std::vector<uint8_t> input;
    std::string options;
    std::string code;
    std::string message;
    std::string details;
    bool retryable = false;
  };
  const std::string text_file = "this is plain text, not a document at all";
  // maxPages is applied twice, to the input and to the plan. With a limit of 2 the three-page
  // input itself fails, reporting 3. With a limit of 3 the input passes, but extracting 1, 2, 3, 1
  // asks for 4 pages and fails with that number.
  const Case cases[] = {
      {"empty", {}, "{}", "DAMAGED", "The PDF file is empty (0 bytes).", R"({"job":"organisePages","byteLength":0})"},
      {"not a PDF", std::vector<uint8_t>(text_file.begin(), text_file.end()), R"({"password":"p"})", "DAMAGED",
       "The file is not a valid PDF or the header is corrupt.",
       flagged("The file is not a valid PDF or the header is corrupt.", true)},
      {"empty user password", encrypted_open, "{}", "UNSUPPORTED",
       "Password-protected PDFs are not supported in Organise PDF.",
       flagged("Password-protected PDFs are not supported in Organise PDF.")},
      {"right password", encrypted_user, R"({"password":"user"})", "UNSUPPORTED",
       "Password-protected PDFs are not supported in Organise PDF.",
       flagged("Password-protected PDFs are not supported in Organise PDF.", true)},
      {"password required", encrypted_user, "{}", "PASSWORD_REQUIRED", "This PDF requires a password to open.",
       R"({"job":"organisePages","encrypted":true,"needsPassword":true,"authenticated":false,"cipher":")" + cipher +
           R"("})",
       true},
      {"wrong password", encrypted_user, R"({"password":"nope"})", "WRONG_PASSWORD",
       "The password is incorrect for this PDF.",
       R"({"job":"organisePages","encrypted":true,"needsPassword":true,"cipher":")" + cipher + R"("})", true},
      {"no pages", no_pages, "{}", "DAMAGED", "This PDF has no readable pages.",
       R"({"job":"organisePages","pageCount":0})"},
      {"5,001 pages", too_many, "{}", "DAMAGED", "Page management supports PDFs with 1 to 5,000 pages.",
       flagged("Page management supports PDFs with 1 to 5,000 pages.")},
      {"maxPages", three_pages(), R"({"limits":{"maxPages":2}})", "LIMIT_EXCEEDED",
       "PDF page count (3) exceeds the limit of 2 pages.",
       R"({"job":"organisePages","limit":"maxPages","maxPages":2,"actualPages":3})"},
      {"plan above maxPages", three_pages(), R"({"limits":{"maxPages":3},"action":"extract","pageNumbers":[1,2,3,1]})",
       "LIMIT_EXCEEDED", "PDF page count (4) exceeds the limit of 3 pages.",
       R"({"job":"organisePages","limit":"maxPages","maxPages":3,"actualPages":4})"},
      {"maxInputBytes", three_pages(), R"({"limits":{"maxInputBytes":100}})", "LIMIT_EXCEEDED",
       "Input PDF size (" + std::to_string(three_pages().size()) + " bytes) exceeds the limit of 100 bytes.",
       R"({"job":"organisePages","limit":"maxInputBytes","maxInputBytes":100,"actualBytes":)" +
           std::to_string(three_pages().size()) + "}"},
      {"maxOutputBytes", three_pages(), R"({"limits":{"maxOutputBytes":100}})", "LIMIT_EXCEEDED", "", ""},
  };
  for (const Case& c : cases) {
    Reply r = run(c.input, c.options);
    EXPECT_EQ(r.code(), c.code) << c.name;
    if (!c.message.empty()) {
      EXPECT_EQ(r.message(), c.message) << c.name;
    }
    if (!c.details.empty()) {
      EXPECT_EQ(r.details(), c.details) << c.name;
    }
    EXPECT_EQ(*r.value.get("retryable"), json::Value(c.retryable)) << c.name;
  }
}

// The vector form copies the bytes; the shared form below hands over the buffer, which spares a
// second copy of the padded files of about 300 MB. Because both overloads could accept {}, an
// empty source has to be written out as std::vector<uint8_t>{}.
JobSource source(std::string key, const std::vector<uint8_t>& pdf) { return JobSource{std::move(key), shared(pdf)}; }
JobSource source(std::string key, SharedBytes pdf) { return JobSource{std::move(key), std::move(pdf)}; }

// Most rows use the options {}, which name no source. They fail all the same, so every source is
// validated whether or not the plan uses it. The last two rows have a good source and fail on the
// plan entry instead: an unknown key, and page 3 of a two-page file.
TEST(OrganisePages, SourceErrors) {
  OrganiseFixture two;
  two.pages = 2;
  const auto other = organise_pdf(two);
  const auto encrypted = testing::encrypted_organise_pdf(two, "", "owner");
  const auto no_pages = write_document_bytes(new_document(), std::nullopt);
  struct Case {
    const char* name;
    std::vector<JobSource> sources;
    std::string options;
    std::string code;
    std::string message;
  };
  // "primary", "blank" and the empty key are refused because a plan entry could not tell such a
  // source from the main document or from a blank page.
  const Case cases[] = {
      {"duplicate key", {source("a", other), source("a", other)}, "{}", "DAMAGED", "Choose a unique source PDF."},
      {"primary key", {source("primary", other)}, "{}", "DAMAGED", "Choose a unique source PDF."},
      {"blank key", {source("blank", other)}, "{}", "DAMAGED", "Choose a unique source PDF."},
      {"empty key", {source("", other)}, "{}", "DAMAGED", "Choose a unique source PDF."},
      {"empty source", {source("a", std::vector<uint8_t>{})}, "{}", "DAMAGED", "Select a PDF with up to 5,000 pages and 300 MB."},
      {"source without pages", {source("a", no_pages)}, "{}", "DAMAGED", "This PDF has no pages to organise."},
      {"encrypted source", {source("a", encrypted)}, "{}", "UNSUPPORTED",
       "Password-protected PDFs are not supported in Organise PDF."},
      {"unknown key", {source("a", other)}, R"({"pages":[{"source":"b","page":1}]})", "DAMAGED",
       "Choose valid page numbers from the source PDF."},
      {"page beyond the source", {source("a", other)}, R"({"pages":[{"source":"a","page":3}]})", "DAMAGED",
       "Choose valid page numbers from the source PDF."},
  };
  for (const Case& c : cases) {
    Reply r = run(three_pages(), c.options, c.sources);
    EXPECT_EQ(r.code(), c.code) << c.name;
    EXPECT_EQ(r.message(), c.message) << c.name;
  }
}

// The keys are given as "z" then "a", so sorting by key anywhere on the way would put the Third
// pages before the Second ones and fail. The differing page counts 4, 2 and 3 show that each
// document contributes all of its own pages.
TEST(OrganisePages, MergeAppendsEverySourceInRequestOrder) {
  OrganiseFixture four;
  four.pages = 4;
  OrganiseFixture two;
  two.pages = 2;
  two.text = "Second";
  OrganiseFixture three;
  three.text = "Third";
  Reply r = run(organise_pdf(four), R"({"action":"merge"})",
                {source("z", organise_pdf(two)), source("a", organise_pdf(three))});
  ASSERT_TRUE(r.ok()) << json::write_compact(r.value);
  EXPECT_EQ(page_texts(r.out), (std::vector<std::string>{"Page 1", "Page 2", "Page 3", "Page 4", "Second 1", "Second 2",
                                                         "Third 1", "Third 2", "Third 3"}));
}

// A document of exactly `size` bytes whose bulk is an unreferenced stream.
SharedBytes padded_pdf(size_t size) {
  // Written by hand and not with the writer because the file size has to be exact to the byte. The
  // cross-reference table needs true offsets, so they are all computed from these strings.
  const std::string head = "%PDF-1.7\n1 0 obj\n<< /Type /Catalog /Pages 2 0 R >>\nendobj\n"
                           "2 0 obj\n<< /Type /Pages /Kids [3 0 R] /Count 1 >>\nendobj\n"
                           "3 0 obj\n<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] >>\nendobj\n";
  auto build = [&](size_t data) {
    std::string obj = "4 0 obj\n<< /Length " + std::to_string(data) + " /Filter /FlateDecode >>\nstream\n";
    std::string tail = "\nendstream\nendobj\n";
    // Offsets of objects 1 to 4. The header line "%PDF-1.7\n" is 9 bytes long, so object 1 starts
    // at 9, and object 4 starts where head ends.
    std::vector<size_t> offsets{9, head.find("2 0 obj"), head.find("3 0 obj"), head.size()};
    const size_t xref = head.size() + obj.size() + data + tail.size();
    std::string table = "xref\n0 5\n0000000000 65535 f \n";
    for (size_t o : offsets) {
      std::string n = std::to_string(o);
      // A cross-reference entry is exactly 20 bytes, so the offset is padded with zeros to ten
      // digits and the line ends in a space and a newline.
      table += std::string(10 - n.size(), '0') + n + " 00000 n \n";
    }
    table += "trailer\n<< /Size 5 /Root 1 0 R >>\nstartxref\n" + std::to_string(xref) + "\n%%EOF\n";
    return std::make_pair(head + obj, tail + table);
  };
  // The stream length and the startxref offset are printed inside the file, so the overhead
  // depends on how many digits they have, which depends on the length itself. The loop starts from
  // the full size and subtracts the overhead again each round until the digit counts settle; the
  // check on the final size catches a length that did not.
  size_t data = size;
  for (int i = 0; i < 4; ++i) {
    auto [a, b] = build(data);
    data = size - a.size() - b.size();
  }
  auto [a, b] = build(data);
  auto out = std::make_shared<Bytes>();
  // Reserves the whole size at once, so that appending the bulk does not reallocate and copy
  // hundreds of megabytes. The filler is spaces, not real deflate data, which is possible because
  // no other object refers to the stream.
  out->reserve(size);
  out->insert(out->end(), a.begin(), a.end());
  out->resize(out->size() + data, ' ');
  out->insert(out->end(), b.begin(), b.end());
  EXPECT_EQ(out->size(), size);
  return out;
}

TEST(OrganisePages, CombinedSizeLimitIsInclusive) {
  // 300 * 1024 * 1024 bytes, counted over the primary and all sources together. maxInputBytes is
  // raised above it in the options so that the combined limit is the one being tested.
  const size_t limit = 314'572'800;
  const auto& primary = three_pages();
  const std::string options = R"({"limits":{"maxInputBytes":400000000}})";
  {
    Reply r = run(primary, options, {source("a", padded_pdf(limit - primary.size()))});
    EXPECT_TRUE(r.ok()) << json::write_compact(r.value);
  }
  Reply r = run(primary, options, {source("a", padded_pdf(limit - primary.size() + 1))});
  EXPECT_EQ(r.code(), "DAMAGED");
  EXPECT_EQ(r.message(), "The combined input PDFs must be smaller than 300 MB.");
  EXPECT_EQ(r.details(), flagged("The combined input PDFs must be smaller than 300 MB."));
}

TEST(OrganisePages, CombinedSizeIsCheckedBeforeAnySourceIsParsed) {
  // The second source is not a PDF at all: with the total over the limit it is never read.
  auto junk = std::make_shared<const Bytes>(314'572'800, 'x');
  Reply r = run(three_pages(), R"({"limits":{"maxInputBytes":400000000}})",
                {source("a", three_pages()), source("b", junk)});
  EXPECT_EQ(r.message(), "The combined input PDFs must be smaller than 300 MB.");
  // The counterpart: with the total far below the limit the junk is reached, and the message
  // becomes the one for an invalid file. Without this the first half would not show which of the
  // two checks came first.
  Reply small = run(three_pages(), "{}", {source("a", three_pages()), source("b", std::vector<uint8_t>(100, 'x'))});
  EXPECT_EQ(small.message(), "The file is not a valid PDF or the header is corrupt.");
}

}  // namespace
}  // namespace tesk::pdf

namespace tesk::pdf {
namespace {

// Marks a plain fixture as tagged with the least that counts: a root with an empty K, MarkInfo,
// and StructParents 0, 1, 2 on the pages. There is no element or ParentTree behind them, so the
// page changes below meet a structure that cannot be rearranged.
std::vector<uint8_t> tagged_pdf(size_t pages = 3) {
  OrganiseFixture f;
  f.pages = pages;
  f.catalog_extra = Dictionary{
      {"StructTreeRoot", PdfObject::dict(Dictionary{{"Type", name_object("StructTreeRoot")}, {"K", PdfObject::array()}})},
      {"MarkInfo", PdfObject::dict(Dictionary{{"Marked", PdfObject::boolean(true)}})}};
  Document doc = testing::organise_document(f);
  int64_t key = 0;
  for (uint32_t p : collect_pages(doc)) set_object_entry(doc, p, "StructParents", PdfObject::integer(key++));
  return write_document_bytes(doc, std::nullopt);
}

// What is left of the tagging in an output: whether the catalog has a tree, and for each output
// page whether it still has a StructParents key.
struct Tags {
  bool root = false;
  std::vector<bool> struct_parents;
};

// A file that does not load also gives root false, but with an empty struct_parents, so comparing
// that list tells it from an output whose tree was left out.
Tags tags_of(const std::vector<uint8_t>& pdf) {
  Tags t;
  auto doc = load_document(pdf);
  if (!doc) return t;
  t.root = catalog_dict(*doc)->contains("StructTreeRoot");
  for (uint32_t n : collect_pages(*doc)) {
    t.struct_parents.push_back(resolve_reference(*doc, PdfObject::reference(n)).as_dict().contains("StructParents"));
  }
  return t;
}

// All pages are present once, in their order, and only Rotate changes, so no tag needs to move and
// even this bare structure survives. The third page has no rotation in the plan and must not gain
// a Rotate entry.
TEST(OrganiseTagged, RotationInPlaceKeepsTheStructure) {
  Reply r = run(tagged_pdf(), R"({"pages":[{"page":1,"rotation":90},{"page":2,"rotation":-90},{"page":3}]})");
  ASSERT_TRUE(r.ok()) << json::write_compact(r.value);
  EXPECT_EQ(json::write_compact(*r.value.get("dropped")), "[]");
  EXPECT_EQ(rotations(r.out), (std::vector<std::optional<int64_t>>{90, 270, std::nullopt}));
  Tags t = tags_of(r.out);
  EXPECT_TRUE(t.root);
  EXPECT_EQ(t.struct_parents, (std::vector<bool>{true, true, true}));
}

// None of these requests has sources, and each gets the same refusal. The angle 45 is included
// because it shows the order of the checks: on an untagged file it gives the rotation message, but
// here the tagged refusal comes first.
TEST(OrganiseTagged, OtherChangesAreRefusedUntilTheTagsAreAnalysed) {
  const std::string text = "Tagged PDFs can be rotated, but other page changes are not supported yet.";
  for (const char* options : {R"({"action":"rotate","rotation":45})", R"({"action":"delete","pageNumbers":[2]})",
                              R"({"action":"reverse"})", R"({"pages":[{"page":1},{"source":"blank"}]})"}) {
    Reply r = run(tagged_pdf(), options);
    EXPECT_EQ(r.code(), "UNSUPPORTED") << options;
    EXPECT_EQ(r.message(), text) << options;
    EXPECT_EQ(r.details(), flagged(text)) << options;
  }
}

// With a source in the request, a structure that cannot follow the plan no longer stops the job.
// The output is made without the tree and the loss is reported in `dropped`.
TEST(OrganiseTagged, WithSourcesTheTreeIsKeptWholeOrDropped) {
  OrganiseFixture plain;
  plain.pages = 2;
  plain.text = "Other";
  const auto other = organise_pdf(plain);
  // The primary's pages in order, then a page of another document: the tree is kept whole.
  Reply keep = run(tagged_pdf(), R"({"pages":[{"page":1},{"page":2},{"page":3},{"source":"x","page":1}]})",
                   {source("x", other)});
  ASSERT_TRUE(keep.ok()) << json::write_compact(keep.value);
  Tags kept = tags_of(keep.out);
  EXPECT_TRUE(kept.root);
  EXPECT_EQ(kept.struct_parents, (std::vector<bool>{true, true, true, false}));
  // "tags" follows the tree: kept here, so not reported dropped.
  EXPECT_EQ(json::write_compact(*keep.value.get("dropped")), "[]");
  // Reordered: the tree cannot follow and is left out.
  Reply drop = run(tagged_pdf(), R"({"pages":[{"page":2},{"page":1},{"source":"x","page":1}]})", {source("x", other)});
  ASSERT_TRUE(drop.ok()) << json::write_compact(drop.value);
  Tags dropped = tags_of(drop.out);
  EXPECT_FALSE(dropped.root);
  // StructParents goes from the pages together with the tree, since the key is an index into the
  // ParentTree and would lead nowhere without it.
  EXPECT_EQ(dropped.struct_parents, (std::vector<bool>{false, false, false}));
  EXPECT_EQ(json::write_compact(*drop.value.get("dropped")), R"(["tags"])");
  // A tagged document inserted into an untagged one: nothing of either tree.
  Reply inserted = run(other, R"({"pages":[{"page":1},{"source":"t","page":1}]})", {source("t", tagged_pdf())});
  ASSERT_TRUE(inserted.ok());
  EXPECT_FALSE(tags_of(inserted.out).root);
}

}  // namespace
}  // namespace tesk::pdf
