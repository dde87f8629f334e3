// Opening job documents: the password matrix on files qpdf encrypts, page limits, errors.
#include <gtest/gtest.h>

#include "jobs/planned.hpp"
#include "test_support.hpp"

namespace tesk::pdf {
namespace {

using testing::run_command;

// The page counts expected below rest on this file having two pages.
std::string sample() { return std::string(TESK_SOURCE_DIR) + "/samples/sample.pdf"; }

// Encrypts the sample with qpdf and returns the result as shared, read-only bytes. A qpdf failure
// is recorded with EXPECT because ASSERT cannot be used in a function that returns a value, so
// reading the output file is attempted even then.
SharedBytes encrypted_sample(const std::vector<std::string>& encrypt_args) {
  const std::string out = testing::temp_path("_open.pdf");
  // Current qpdf releases refuse to write RC4 files, such as the 40-bit ones, without the weak
  // crypto switch.
  std::vector<std::string> argv{"qpdf", "--allow-weak-crypto", "--encrypt"};
  argv.insert(argv.end(), encrypt_args.begin(), encrypt_args.end());
  // Ends the encryption options; without it qpdf would take the file names as part of them.
  argv.push_back("--");
  argv.push_back(sample());
  argv.push_back(out);
  auto r = run_command(argv);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  return std::make_shared<const Bytes>(testing::read_file(out));
}

std::string details(const EngineError& e) { return json::write_compact(json::Value(e.details)); }

TEST(OpenDocument, PasswordMatrix) {
  // The skip returns from this test only, so the plain-file test still runs without qpdf.
  if (!testing::tool_available("qpdf")) GTEST_SKIP() << "qpdf not installed";
  struct Case {
    std::vector<std::string> encrypt;  // user, owner, bits, options
    std::optional<std::string> password;
    int outcome;  // 0 opens, 1 required, 2 wrong
    // Checked only for files that open: 2 after the user password, 4 after the owner password.
    int access;
  };
  // An empty password that does not open the file counts as none given, so the result is
  // "required" and not "wrong". A non-empty wrong one is an error even where the empty user
  // password would have opened the file.
  const Case cases[] = {
      {{"u", "o", "40"}, "u", 0, 2},       {{"u", "o", "40"}, "o", 0, 4},      {{"u", "o", "40"}, std::nullopt, 1, 0},
      {{"u", "o", "128", "--use-aes=n"}, "x", 2, 0},                           {{"u", "o", "128", "--use-aes=y"}, "o", 0, 4},
      {{"u", "o", "256"}, "u", 0, 2},      {{"u", "o", "256"}, "", 1, 0},       {{"u", "o", "256"}, "bad", 2, 0},
      {{"", "o", "256"}, std::nullopt, 0, 2}, {{"", "o", "256"}, "wrong", 2, 0}, {{"", "o", "128", "--use-aes=y"}, "", 0, 2},
      // Empty owner password, non-empty user password: the empty one only unlocks as owner.
      {{"u", "", "256", "--allow-insecure"}, std::nullopt, 1, 0}, {{"u", "", "256", "--allow-insecure"}, "", 1, 0},
      {{"u", "", "256", "--allow-insecure"}, "u", 0, 2},
      {{"u", "", "128", "--use-aes=n"}, std::nullopt, 1, 0},
  };
  for (const auto& c : cases) {
    SharedBytes input = encrypted_sample(c.encrypt);
    auto r = open_input_document(input, c.password, "readForm", 10000, c.password.has_value());
    const std::string what = c.encrypt[0] + "/" + c.encrypt[1] + "/" + c.encrypt[2] + " pw=" + c.password.value_or("<none>");
    if (c.outcome == 0) {
      ASSERT_TRUE(r) << what << ": " << r.error().message;
      EXPECT_TRUE(r->encrypted);
      ASSERT_TRUE(r->kept_encryption);
      EXPECT_EQ(r->kept_encryption->file_key.access, c.access) << what;
      // The result remembers that the input was encrypted, while the document inside it no longer
      // is. What is needed to encrypt it again stays in kept_encryption.
      EXPECT_FALSE(r->document.encrypted);
      EXPECT_EQ(r->page_count, 2u);
      EXPECT_NE(r->cipher, "None");
    } else if (c.outcome == 1) {
      ASSERT_FALSE(r) << what;
      EXPECT_EQ(r.error().code, ErrorCode::PASSWORD_REQUIRED) << what;
      EXPECT_TRUE(r.error().retryable);
      ASSERT_TRUE(r.error().extra);
      // Searching backwards from position 0 can match only at the start, so this tests a prefix.
      // The cipher name is left open because it differs between rows.
      EXPECT_EQ(json::write_compact(json::Value(*r.error().extra)).rfind(
                    R"({"encryption":{"encrypted":true,"needsPassword":true,"authenticated":false,"cipher":")", 0),
                0u);
    } else {
      ASSERT_FALSE(r) << what;
      EXPECT_EQ(r.error().code, ErrorCode::WRONG_PASSWORD) << what;
      EXPECT_FALSE(r.error().extra);
      EXPECT_EQ(r.error().message, "The password is incorrect for this PDF.");
    }
  }
  // The two failures carry different details: a required password reports authenticated as false,
  // a wrong one leaves that key out.
  auto required = open_input_document(encrypted_sample({"u", "o", "256"}), std::nullopt, "readForm", 10000, false);
  EXPECT_EQ(details(required.error()),
            R"({"job":"readForm","encrypted":true,"needsPassword":true,"authenticated":false,"cipher":"Standard V5 R6 256-bit AES"})");
  auto wrong = open_input_document(encrypted_sample({"u", "o", "128", "--use-aes=y"}), "x", "readForm", 10000, true);
  EXPECT_EQ(details(wrong.error()),
            R"({"job":"readForm","encrypted":true,"needsPassword":true,"cipher":"Standard V4 R4 128-bit AES"})");
}

TEST(OpenDocument, PlainFilesPagesAndSizes) {
  auto plain = std::make_shared<const Bytes>(testing::read_file(sample()));
  // Two pages against a limit of 2 still open, and a password given for a plain file has no
  // effect.
  auto opened = open_input_document(plain, std::string("ignored"), "readForm", 2, true);
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->cipher, "None");
  EXPECT_FALSE(opened->encrypted);
  EXPECT_FALSE(opened->kept_encryption);

  auto over = open_input_document(plain, std::nullopt, "readForm", 1, false);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().code, ErrorCode::LIMIT_EXCEEDED);
  EXPECT_EQ(over.error().message, "PDF page count (2) exceeds the limit of 1 pages.");

  auto empty = open_job_document(std::make_shared<const Bytes>(), std::nullopt, "readForm", 100, 10, false);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message, "The PDF file is empty (0 bytes).");
  // The sample's two pages are below both numbers, so it is the byte size that exceeds its limit.
  auto big = open_job_document(plain, std::nullopt, "readForm", 100, 10, false);
  EXPECT_EQ(big.error().code, ErrorCode::LIMIT_EXCEEDED);

  // This file has no cross-reference table, so its objects must be found by other means. The error
  // about pages shows that parsing got as far as the empty page tree.
  const std::string nopages = "%PDF-1.7\n1 0 obj<</Type/Catalog/Pages 2 0 R>>endobj\n2 0 obj<</Type/Pages/Kids[]/Count 0>>endobj\ntrailer<</Root 1 0 R>>\n%%EOF";
  auto zero = open_input_document(std::make_shared<const Bytes>(nopages.begin(), nopages.end()), std::nullopt,
                                  "readForm", 10, false);
  ASSERT_FALSE(zero);
  EXPECT_EQ(zero.error().message, "This PDF has no readable pages.");
  EXPECT_EQ(details(zero.error()), R"({"job":"readForm","pageCount":0})");

  // Without a header nothing can be opened, and the parser's own message reaches the caller
  // unchanged.
  const std::string junk = "not a pdf at all";
  auto bad = open_input_document(std::make_shared<const Bytes>(junk.begin(), junk.end()), std::nullopt, "readForm", 10,
                                 false);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().code, ErrorCode::DAMAGED);
  EXPECT_EQ(bad.error().message, "Missing %PDF- header");
}

}  // namespace
}  // namespace tesk::pdf
