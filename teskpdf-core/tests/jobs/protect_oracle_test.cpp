// Protect and unprotect outputs checked by outside tools: qpdf opens protected files with
// either password and reports the permission value; text survives protect and unprotect.
#include <gtest/gtest.h>

#include "engine/run_job.hpp"
#include "jobs/protect.hpp"
#include "test_support.hpp"

namespace tesk::pdf {
namespace {

using testing::run_command;

std::string sample() { return std::string(TESK_SOURCE_DIR) + "/samples/sample.pdf"; }

// Each test here asks this first and skips when either tool is missing, so a machine without them
// reports skips, not failures.
bool tools_present() { return testing::tool_available("qpdf") && testing::tool_available("pdftotext"); }

// The parse result is dereferenced unchecked, so the text must be valid JSON within the depth
// limit.
json::Value options(std::string_view text) { return *json::parse(text, json::kCommandMaxDepth); }

std::string write_output(const JobOutcome& outcome) {
  const std::string out = testing::temp_path("_protect.pdf");
  testing::write_file(out, *outcome.document);
  return out;
}

std::string text_of(const std::string& path, const std::string& password = "") {
  std::vector<std::string> argv{"pdftotext", "-q"};
  // The password option is added only when there is a password, so plain files are read with no
  // -upw at all.
  if (!password.empty()) argv.insert(argv.end(), {"-upw", password});
  // The "-" makes pdftotext print to standard output, which is where r.out takes the text from.
  argv.insert(argv.end(), {path, "-"});
  auto r = run_command(argv);
  // This is EXPECT and not ASSERT because gtest's fatal checks can only be used in functions that
  // return void.
  EXPECT_EQ(r.exit_code, 0) << path << ": " << r.err;
  return r.out;
}

TEST(ProtectOracle, PermissionSetsAsQpdfReadsThem) {
  if (!tools_present()) GTEST_SKIP() << "qpdf or pdftotext not installed";
  struct Case {
    const char* permissions;
    const char* p;
  };
  // Each restriction clears bits from -4: printing takes 2052 (-2056), copying 16 (-20), editing
  // 1320 (-1324). The bits do not overlap, so all three together give -4 - 3388 = -3392.
  const Case cases[] = {{"null", "-4"},
                        {R"({"printing":false})", "-2056"},
                        {R"({"copying":false})", "-20"},
                        {R"({"editing":false})", "-1324"},
                        {R"({"printing":false,"copying":false,"editing":false})", "-3392"}};
  const auto input = std::make_shared<const Bytes>(testing::read_file(sample()));
  const std::string original = text_of(sample());
  for (const Case& c : cases) {
    auto r = protect_document(
        input, options(std::string(R"({"openPassword":"u","ownerPassword":"o","permissions":)") + c.permissions + "}"),
        JobLimits{});
    ASSERT_TRUE(r) << c.permissions << ": " << r.error().message;
    const std::string out = write_output(*r);
    for (const char* password : {"u", "o"}) {
      auto check = run_command({"qpdf", "--check", std::string("--password=") + password, out});
      EXPECT_EQ(check.exit_code, 0) << c.permissions << " " << password << ":\n" << check.out << check.err;
      auto shown = run_command({"qpdf", "--show-encryption", std::string("--password=") + password, out});
      // The newline ends the match at the last digit. Without it, an expected "P = -20" would also
      // be found in "P = -2056".
      EXPECT_NE(shown.out.find(std::string("P = ") + c.p + "\n"), std::string::npos) << c.permissions << shown.out;
      EXPECT_NE(shown.out.find("R = 6\n"), std::string::npos);
    }
    // A wrong password has to fail, otherwise the passing checks above would say nothing about the
    // passwords.
    EXPECT_NE(run_command({"qpdf", "--check", "--password=wrong", out}).exit_code, 0);
    EXPECT_EQ(text_of(out, "u"), original) << c.permissions;
  }
}

TEST(ProtectOracle, ProtectThenUnprotectKeepsTheText) {
  if (!tools_present()) GTEST_SKIP() << "qpdf or pdftotext not installed";
  const auto input = std::make_shared<const Bytes>(testing::read_file(sample()));
  auto locked = protect_document(input, options(R"({"openPassword":"p\u00e4ss","ownerPassword":"own"})"), {});
  ASSERT_TRUE(locked) << locked.error().message;
  auto open = unprotect_document(std::make_shared<const Bytes>(std::move(*locked->document)),
                                 options(R"({"password":"p\u00e4ss"})"), {});
  ASSERT_TRUE(open) << open.error().message;
  const std::string out = write_output(*open);
  // No password is given here, so the check also shows that the file opens without one.
  auto check = run_command({"qpdf", "--check", out});
  EXPECT_EQ(check.exit_code, 0) << check.out << check.err;
  EXPECT_NE(check.out.find("File is not encrypted"), std::string::npos);
  EXPECT_EQ(text_of(out), text_of(sample()));
}

TEST(ProtectOracle, UnprotectFilesQpdfEncrypted) {
  if (!tools_present()) GTEST_SKIP() << "qpdf or pdftotext not installed";
  const std::string original = text_of(sample());
  // Each row is the user password, owner password and key length, with further qpdf options after
  // them. The rows cover 256-bit, 128-bit with and without AES, 40-bit, and a file whose user
  // password is empty.
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"user", "owner", "256"}, {"user", "owner", "128", "--use-aes=y"}, {"user", "owner", "128", "--use-aes=n"},
           {"user", "owner", "40"}, {"", "owner", "256"}}) {
    const std::string enc = testing::temp_path("_enc.pdf");
    // qpdf needs --allow-weak-crypto before it will write the old RC4 rows. The "--" added below
    // closes the encryption options, so that the two file names are not read as part of them.
    std::vector<std::string> argv{"qpdf", "--allow-weak-crypto", "--encrypt"};
    argv.insert(argv.end(), args.begin(), args.end());
    argv.insert(argv.end(), {"--", sample(), enc});
    ASSERT_EQ(run_command(argv).exit_code, 0);
    // Either password must be enough to unprotect. In the last row the first one is the empty
    // string, sent as "password":"".
    for (const std::string& password : {args[0], std::string("owner")}) {
      auto r = unprotect_document(std::make_shared<const Bytes>(testing::read_file(enc)),
                                  options(std::string(R"({"password":")") + password + "\"}"), {});
      ASSERT_TRUE(r) << args[2] << " " << password << ": " << r.error().message;
      const std::string out = write_output(*r);
      auto check = run_command({"qpdf", "--check", out});
      EXPECT_EQ(check.exit_code, 0) << check.out << check.err;
      EXPECT_EQ(text_of(out), original);
      EXPECT_EQ(r->result.get("changed")->as_array().size(), 1u);
    }
  }
}

TEST(WritingJobsOracle, KidsLoopIsNotWritten) {
  if (!tools_present()) GTEST_SKIP() << "qpdf or pdftotext not installed";
  // Node 4 lists its own parent, node 2, among its Kids, which closes the loop. The real pages are
  // 3 and 5.
  const std::string input = testing::classic_table_pdf(
      {{1, "<< /Type /Catalog /Pages 2 0 R >>"},
       {2, "<< /Type /Pages /Kids [3 0 R 4 0 R] /Count 2 /MediaBox [0 0 612 792] >>"},
       {3, "<< /Type /Page /Parent 2 0 R >>"},
       {4, "<< /Type /Pages /Parent 2 0 R /Kids [5 0 R 2 0 R] /Count 1 >>"},
       {5, "<< /Type /Page /Parent 4 0 R >>"}},
      "<< /Size 6 /Root 1 0 R >>");
  for (std::string_view kind : {"compress", "protect", "unprotect"}) {
    SCOPED_TRACE(kind);
    // All three jobs get the same options, although only protect sets a password from them.
    json::Value reply = run_pdf_job(kind, std::make_shared<const Bytes>(input.begin(), input.end()),
                                    R"({"openPassword":"pw"})");
    ASSERT_TRUE(reply.get("ok")->as_bool()) << json::write_compact(reply);
    auto bytes = reply.get("bytes")->as_array().as_bytes();
    ASSERT_TRUE(bytes);
    const std::string out = testing::temp_path("_loop.pdf");
    testing::write_file(out, **bytes);
    // The password is passed for every output, so one command serves both the encrypted file and
    // the plain ones.
    auto check = run_command({"qpdf", "--password=pw", "--check", out});
    EXPECT_EQ(check.exit_code, 0) << check.out << check.err;
    auto pages = run_command({"qpdf", "--password=pw", "--show-npages", out});
    // Two pages means that each real page was kept once: following the loop would add pages, and
    // dropping node 4 would lose page 5.
    EXPECT_EQ(pages.out, "2\n");
  }
}

}  // namespace
}  // namespace tesk::pdf
