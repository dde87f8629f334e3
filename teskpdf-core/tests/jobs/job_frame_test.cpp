// The job frame: the context's password flag, and the read-back that keeps an editing job from
// answering ok with a file whose pages do not read back.
#include <gtest/gtest.h>

#include <filesystem>

#include "engine/dispatch.hpp"
#include "jobs/job_frame.hpp"
#include "test_support.hpp"

namespace tesk::pdf {
namespace {

using testing::parse_json;

// Copies the characters without a terminating zero, so the result can be compared byte for byte
// with a returned document.
Bytes bytes_of(const std::string& text) { return Bytes(text.begin(), text.end()); }

// The three flag rules differ in which key and which value types count. Option accepts either
// password or currentPassword but not an empty string or 0. PasswordText looks at password alone
// and needs text in it, so 5 does not count. Password also looks at password alone but takes a
// number, even 0, and turns down only null and the empty string in these rows.
TEST(JobContext, PasswordFlagFollowsTheKindsRule) {
  struct Case {
    const char* options;
    PasswordFlag flag;
    bool provided;
  };
  const Case cases[] = {
      {R"({"password":"x"})", PasswordFlag::Option, true},
      {R"({"password":""})", PasswordFlag::Option, false},
      {R"({"currentPassword":"x"})", PasswordFlag::Option, true},
      {R"({"password":0})", PasswordFlag::Option, false},
      {R"({"password":5})", PasswordFlag::PasswordText, false},
      {R"({"currentPassword":"x"})", PasswordFlag::PasswordText, false},
      {R"({"password":"x"})", PasswordFlag::PasswordText, true},
      {R"({"password":0})", PasswordFlag::Password, true},
      {R"({"password":null})", PasswordFlag::Password, false},
      {R"({"password":""})", PasswordFlag::Password, false},
      {R"(["password"])", PasswordFlag::Option, false},
  };
  for (const Case& c : cases) {
    // The input pointer is null because the context is built from the request's kind and options;
    // no PDF bytes are needed here.
    const JobRequest request{"inspect", nullptr, {}, parse_json(c.options)};
    EXPECT_EQ(job_context(request, c.flag).password_provided, c.provided) << c.options;
  }
}

TEST(JobContext, ReadsLimitsAndPasswordOnce) {
  const JobRequest request{"inspect", nullptr, {}, parse_json(R"({"password":"pw","limits":{"maxPages":3}})")};
  const JobContext c = job_context(request, PasswordFlag::Option);
  EXPECT_EQ(c.password, std::optional<std::string>("pw"));
  EXPECT_EQ(c.limits.max_pages, 3u);
  EXPECT_EQ(c.kind(), "inspect");
  // Options that are a JSON array rather than an object must still yield an object in the context,
  // so that later lookups by key have something to work on.
  const JobRequest listed{"inspect", nullptr, {}, parse_json("[1]")};
  EXPECT_TRUE(job_context(listed, PasswordFlag::Option).options.is_object());
}

// Written files as an editing job might leave them, and the pages the job meant to write.
TEST(FinishDocumentJob, AnswersOnlyWhatReadsBack) {
  // The parent is fixed at object 2, so each table below keeps its page tree root there, whatever
  // is done to the catalog in object 1.
  const std::string page = "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 200] >>";
  struct Case {
    const char* name;
    std::string file;
    // The count the job claims to have written, independent of the file. The first two cases use
    // the same two-page file: expecting 2 succeeds, expecting 3 fails with "pages 3 vs 2".
    uint64_t expected;
    const char* message;  // empty: the outcome is ok
  };
  // The cases separate two kinds of failure: a file that does not open, and one that opens with
  // the wrong pages. The null kid shows why the declared count is not enough: /Count 3 equals the
  // expected 3, yet only two kids are pages, so the result is "3 vs 2". A catalog with no /Pages
  // still opens and gives "1 vs 0", while a catalog that is not a dictionary counts as not
  // reopened.
  const Case cases[] = {
      {"two pages",
       testing::classic_table_pdf({{1, "<< /Type /Catalog /Pages 2 0 R >>"},
                                   {2, "<< /Type /Pages /Kids [3 0 R 4 0 R] /Count 2 >>"},
                                   {3, page},
                                   {4, page}},
                                  "<< /Size 5 /Root 1 0 R >>"),
       2, ""},
      {"a page short of the count",
       testing::classic_table_pdf({{1, "<< /Type /Catalog /Pages 2 0 R >>"},
                                   {2, "<< /Type /Pages /Kids [3 0 R 4 0 R] /Count 2 >>"},
                                   {3, page},
                                   {4, page}},
                                  "<< /Size 5 /Root 1 0 R >>"),
       3, "Edited PDF failed structural verification (pages 3 vs 2)."},
      {"null among the kids",
       testing::classic_table_pdf({{1, "<< /Type /Catalog /Pages 2 0 R >>"},
                                   {2, "<< /Type /Pages /Kids [3 0 R null 4 0 R] /Count 3 >>"},
                                   {3, page},
                                   {4, page}},
                                  "<< /Size 5 /Root 1 0 R >>"),
       3, "Edited PDF failed structural verification (pages 3 vs 2)."},
      {"catalog lost its dictionary",
       testing::classic_table_pdf({{1, "/Kids [3 0 R]\n/Count 1\n/Type /Pages"},
                                   {2, "<< /Type /Pages /Kids [3 0 R] /Count 1 >>"},
                                   {3, page}},
                                  "<< /Size 4 /Root 1 0 R >>"),
       1, "Edited PDF could not be reopened."},
      {"catalog without pages",
       testing::classic_table_pdf({{1, "<< /Type /Catalog >>"},
                                   {2, "<< /Type /Pages /Kids [3 0 R] /Count 1 >>"},
                                   {3, page}},
                                  "<< /Size 4 /Root 1 0 R >>"),
       1, "Edited PDF failed structural verification (pages 1 vs 0)."},
      {"not a PDF", "no header here, only text", 1, "Edited PDF could not be reopened."},
  };
  // Every case runs for both kinds of input. The good file must succeed in both, so a recovered
  // input alone is no reason to refuse; it only changes which error a failed read-back gives.
  for (const InputLoad input : {InputLoad::Clean, InputLoad::Recovered}) {
    const bool recovered = input == InputLoad::Recovered;
    for (const Case& c : cases) {
      const JobRequest request{"writeAnnotations", nullptr, {}, json::Object{}};
      const JobContext context = job_context(request, PasswordFlag::Option);
      // Built anew in each round because the call below moves it away.
      json::Object result = job_result_head("writeAnnotations");
      result.set("changed", json::Array{});
      result.set("dropped", json::Array{});
      auto outcome = finish_document_job(context, std::move(result), bytes_of(c.file), c.expected, input);
      // An empty message marks the success case, where the document must come back with exactly
      // the bytes handed in: the read-back checks the file and does not rewrite it.
      if (*c.message == '\0') {
        ASSERT_TRUE(outcome.has_value()) << c.name << ": " << outcome.error().message;
        ASSERT_TRUE(outcome->document.has_value()) << c.name;
        EXPECT_EQ(*outcome->document, bytes_of(c.file)) << c.name;
        continue;
      }
      ASSERT_FALSE(outcome.has_value()) << c.name;
      if (recovered) {
        // The input's damage, not ours: the answer organisePages gives such a file.
        EXPECT_EQ(outcome.error().code, ErrorCode::UNSUPPORTED) << c.name;
        EXPECT_EQ(outcome.error().message, kPagesNeedRepair) << c.name;
        // The flag is false because the request's options are empty. This refusal carries a reason
        // and the flag, whereas the failures of a clean input further down carry the job name
        // alone.
        EXPECT_EQ(json::write_compact(json::Value(outcome.error().details)),
                  R"({"job":"writeAnnotations","reason":"This PDF needs repair before its pages can be changed safely.","passwordProvided":false})")
            << c.name;
        continue;
      }
      EXPECT_EQ(outcome.error().message, c.message) << c.name;
      // The expected code follows from the message: "could not be reopened" goes with DAMAGED, and
      // a page count mismatch goes with INTERNAL.
      EXPECT_EQ(outcome.error().code, std::string_view(c.message).find("reopened") != std::string_view::npos
                                          ? ErrorCode::DAMAGED
                                          : ErrorCode::INTERNAL)
          << c.name;
      EXPECT_EQ(json::write_compact(json::Value(outcome.error().details)), R"({"job":"writeAnnotations"})") << c.name;
    }
  }
}

// The file holds the one page expected, so the read-back passes and the 10-byte output limit is
// the only thing left to refuse it.
TEST(FinishDocumentJob, OutputGateStillRunsAfterTheReadBack) {
  const std::string file = testing::classic_table_pdf(
      {{1, "<< /Type /Catalog /Pages 2 0 R >>"},
       {2, "<< /Type /Pages /Kids [3 0 R] /Count 1 >>"},
       {3, "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 200] >>"}},
      "<< /Size 4 /Root 1 0 R >>");
  const JobRequest request{"writeAnnotations", nullptr, {}, parse_json(R"({"limits":{"maxOutputBytes":10}})")};
  auto outcome = finish_document_job(job_context(request, PasswordFlag::Option), job_result_head("writeAnnotations"),
                                     bytes_of(file), 1);
  ASSERT_FALSE(outcome.has_value());
  EXPECT_EQ(outcome.error().message, "Job output exceeds its data limit.");
}

// Damaged files that every job reads: an editing job that answers ok gives a file that opens
// with the page count it meant to write, by the catalog's count and by the page walk alike.
TEST(EditedOutputReadBack, DamagedCorpusFilesNeverGiveUnreadableOutput) {
  const auto dir = testing::corpus_dir();
  if (!dir) GTEST_SKIP() << "no shared corpus";
  std::vector<std::string> files = {*dir + "/qpdf/qpdf_qtest_qpdf_bad-direct-root.pdf"};
  for (const char* n : {"57639", "68915", "69969", "69977e", "70306a", "70306b", "409905355", "433311400"}) {
    files.push_back(*dir + "/qpdf-fuzz/" + n + ".fuzz");
  }
  // Page 1 is the only page these options name, so a one-page file is enough for them. Naming it
  // twice in duplicatePages makes the output's page count differ from the input's.
  const std::pair<const char*, const char*> jobs[] = {
      {"writeAnnotations",
       R"({"add":[{"id":"c1","pageNumber":1,"colour":"#ff8000","kind":"comment","at":[20,20],"note":"n"}]})"},
      {"editOutline", R"({"add":[{"title":"b","pageNumber":1}]})"},
      {"fillForm", R"({"values":{}})"},
      {"duplicatePages", R"({"pageNumbers":[1,1]})"},
  };
  for (const std::string& file : files) {
    // A file absent from the corpus, or one that inspect refuses, is passed over without failing
    // the test.
    if (!std::filesystem::exists(file)) continue;
    const auto input = std::make_shared<const Bytes>(testing::read_file(file));
    auto read = dispatch_job(JobRequest{"inspect", input, {}, json::Object{}});
    if (!read) continue;
    // The baseline for jobs whose result reports no pageCount of its own; their output must keep
    // the input's number of pages.
    const json::Value input_pages = *read->result.get("pageCount");
    for (const auto& [kind, options] : jobs) {
      auto outcome = dispatch_job(JobRequest{kind, input, {}, parse_json(options)});
      if (!outcome) {
        // A refusal says what the user can do (repair first), never that our own output failed.
        EXPECT_NE(outcome.error().code, ErrorCode::INTERNAL) << kind << " " << file << ": " << outcome.error().message;
        continue;
      }
      ASSERT_TRUE(outcome->document.has_value()) << kind << " " << file;
      // Points into the outcome's result, which stays in place when the next line moves only the
      // document out, so it can still be read in the comparison below.
      const json::Value* counted = outcome->result.get("pageCount");
      const auto output = std::make_shared<const Bytes>(std::move(*outcome->document));
      auto opened = dispatch_job(JobRequest{"inspect", output, {}, json::Object{}});
      ASSERT_TRUE(opened.has_value()) << kind << " " << file << ": " << opened.error().message;
      // Compared as JSON text. A count reported by the job takes precedence over the input's.
      EXPECT_EQ(json::write_compact(*opened->result.get("pageCount")),
                json::write_compact(counted != nullptr ? *counted : input_pages))
          << kind << " " << file;
    }
  }
}

}  // namespace
}  // namespace tesk::pdf
