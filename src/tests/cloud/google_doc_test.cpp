// The Google Doc export in a temporary home: base names (the PDF ending, separators and control
// characters), the answer, replacing an earlier export, and its failures.
#include "cloud/google_doc.hpp"

#include <cerrno>
#include <regex>

#include <gtest/gtest.h>

#include "cloud/cloud_connections.hpp"
#include "shell/request_helpers.hpp"
#include "tests/support/cloud_fixture.hpp"
#include "tests/support/faulty_file_system.hpp"
#include "tests/support/shell_sandbox.hpp"

namespace tesk::cloud {
namespace {

using testing::read_text;
using testing::save_leftovers;
namespace fs = std::filesystem;
using testing::framed;

using GoogleDoc = testing::CloudTest;

TEST_F(GoogleDoc, NamesAndAnswer) {
  // This runs before client() sets up a Drive folder, the only moment in the test when the export
  // has no destination.
  EXPECT_EQ(create_google_doc(framed("{}", "doc")).error(), kNothingConnected);
  const std::string tesk = client("GoogleDrive-a@b.com", 1, "My Drive") + "/Tesk";
  struct Case {
    std::string header, base;
  };
  // Just one ending, all lower or all upper case, is removed, so "Report.Pdf" stays whole and
  // "a.pdf.pdf" keeps one. A missing or null name, or a header that is not an object, gives
  // "Document". Each separator or control character becomes one underscore; after C++ and JSON
  // unescaping, the backslash case is a\b:c/d.pdf.
  const std::vector<Case> cases = {
      {"{\"name\":\"Report.pdf\"}", "Report"},
      {"{\"name\":\"Report.PDF\"}", "Report"},
      {"{\"name\":\"Report.Pdf\"}", "Report.Pdf"},
      {"{\"name\":\"a.pdf.pdf\"}", "a.pdf"},
      {"{}", "Document"},
      {"{\"name\":null}", "Document"},
      {"\"Report.pdf\"", "Document"},
      {"{\"name\":\"a\\\\b:c/d.pdf\"}", "a_b_c_d"},
      {"{\"name\":\"tab\\there\\u0000nul\"}", "tab_here_nul"},
  };
  // The pattern of a random (version 4) UUID in lower case: the third group starts with 4, the
  // fourth with 8, 9, a or b.
  const std::regex uuid("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.header);
    auto r = create_google_doc(framed(c.header, "docx " + c.base));
    ASSERT_TRUE(r) << r.error();
    auto v = json::parse(*r, 8).value();
    EXPECT_TRUE(std::regex_match(v.get("id")->as_string(), uuid));
    // The id differs on each run, so it is copied from the answer into the expected text;
    // everything else, key order included, is compared exactly.
    EXPECT_EQ(*r, "{\"id\":\"" + v.get("id")->as_string() + "\",\"name\":" + json::write_compact(json::Value(c.base)) +
                      ",\"url\":\"https://docs.google.com/document/u/0/\"}");
    // Several cases share a file, such as the three named "Document", so later ones overwrite
    // earlier ones with the same text.
    EXPECT_EQ(read_text(tesk + "/" + c.base + ".docx"), "docx " + c.base);
  }
  // A second export under the same name replaces the first.
  ASSERT_TRUE(create_google_doc(framed("{\"name\":\"Report.pdf\"}", "second")));
  EXPECT_EQ(read_text(tesk + "/Report.docx"), "second");
  EXPECT_TRUE(save_leftovers(tesk).empty());
  EXPECT_EQ(connections(), "");

  EXPECT_EQ(create_google_doc(framed("{x", "")).error(), app::kInvalidShareRequest);
  testing::FaultyFileSystem faulty;
  // The fault hits writes to the temporary save file, so the export fails before it can replace
  // Report.docx. The number 122 in the expected message is EDQUOT on Linux.
  faulty.fail_op("write", ".tesk-save-", EDQUOT);
  // Declared after the faulty file system, this is destroyed first, so the replacement never
  // outlives the object it refers to.
  platform::ScopedFileSystem use(faulty);
  EXPECT_EQ(create_google_doc(framed("{\"name\":\"Report.pdf\"}", "third")).error(),
            "Disk quota exceeded (os error 122)");
  EXPECT_EQ(read_text(tesk + "/Report.docx"), "second");
  EXPECT_TRUE(save_leftovers(tesk).empty());
}

TEST_F(GoogleDoc, Command) {
  client("GoogleDrive-a@b.com", 1, "My Drive");
  // Plain JSON arguments carry no file bytes, so the command refuses them even though a name is
  // given.
  auto not_bytes = testing::call_command("tesk_cloud_create_google_doc", testing::json_args("{\"name\":\"x\"}"));
  EXPECT_EQ(not_bytes.value, json::Value("Expected file bytes."));
  // Two bytes are enough for the body here: the export succeeds without a complete Word file.
  webapp::RawBody raw{framed("{\"name\":\"Q3.pdf\"}", "PK")};
  auto made = testing::call_command("tesk_cloud_create_google_doc", webapp::Payload(raw));
  ASSERT_EQ(made.kind, webapp::Reply::Kind::Json) << json::write_compact(made.value);
  auto v = json::parse(made.value.as_string(), 8).value();
  EXPECT_EQ(v.get("name")->as_string(), "Q3");
}

}  // namespace
}  // namespace tesk::cloud
