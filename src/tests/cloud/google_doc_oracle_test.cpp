// The Google Doc export checked by an outside reader: a Word file made by Python's zipfile
// goes through the command, and Python reads the file written in the Google Drive folder.
#include "cloud/google_doc.hpp"

#include <gtest/gtest.h>

#include "tests/support/cloud_fixture.hpp"
#include "tests/support/process_util.hpp"

namespace tesk::cloud {
namespace {

namespace fs = std::filesystem;

constexpr const char* kPython = "/usr/bin/python3";

// With `-c`, Python puts "-c" in argv[0], so the output path is argv[1]. The archive holds just a
// content type list and a one-paragraph document.
constexpr const char* kMakeDocx = R"(
import sys, zipfile
with zipfile.ZipFile(sys.argv[1], "w", zipfile.ZIP_DEFLATED) as z:
    z.writestr("[Content_Types].xml", '<?xml version="1.0"?><Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types"><Default Extension="xml" ContentType="application/xml"/><Override PartName="/word/document.xml" ContentType="application/vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml"/></Types>')
    z.writestr("word/document.xml", '<?xml version="1.0"?><w:document xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main"><w:body><w:p><w:r><w:t>Quarterly report</w:t></w:r></w:p></w:body></w:document>')
)";

// testzip() returns None when each entry's checksum matches. A failed assert exits non-zero with
// its traceback on stderr, which the test prints. Sorting the names keeps the output independent
// of their order in the archive.
constexpr const char* kReadDocx = R"(
import sys, zipfile
with zipfile.ZipFile(sys.argv[1]) as z:
    assert z.testzip() is None
    body = z.read("word/document.xml").decode()
    print(sorted(z.namelist()), "Quarterly report" in body)
)";

using GoogleDocOracle = testing::CloudTest;

TEST_F(GoogleDocOracle, WrittenWordFileReadsBack) {
  if (!fs::exists(kPython)) GTEST_SKIP() << kPython << " is missing";
  // The Drive folder must be set up before the export, which otherwise has nowhere to write.
  const std::string tesk = client("GoogleDrive-a@b.com", 1, "My Drive") + "/Tesk";
  const fs::path made = dir_ / "made.docx";
  auto mk = testing::run_process({kPython, "-c", kMakeDocx, made.string()}, "");
  ASSERT_EQ(mk.exit_code, 0) << mk.err;
  // The header names a PDF although the body is a Word file: the command drops ".pdf" and adds
  // ".docx", giving "Q3 report.docx".
  auto r = create_google_doc(testing::framed("{\"name\":\"Q3 report.pdf\"}", testing::read_text(made)));
  ASSERT_TRUE(r) << r.error();
  const fs::path written = fs::path(tesk) / "Q3 report.docx";
  // The export must keep the bytes exactly, so the Python check below reads the same archive that
  // Python made.
  EXPECT_EQ(testing::read_text(written), testing::read_text(made));
  auto check = testing::run_process({kPython, "-c", kReadDocx, written.string()}, "");
  EXPECT_EQ(check.exit_code, 0) << check.err;
  // This is Python's own print format for a list and a boolean; "[" sorts before "w", so the
  // content types entry comes first.
  EXPECT_EQ(check.out, "['[Content_Types].xml', 'word/document.xml'] True\n");
}

}  // namespace
}  // namespace tesk::cloud
