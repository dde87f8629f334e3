// An incremental update that reuses the number of an older cross-reference stream for a
// regular object: the object is loaded and written, not treated as a stream container.
#include <gtest/gtest.h>

#include <filesystem>

#include "core/parser.hpp"
#include "core/parser_load.hpp"
#include "test_support.hpp"
#include "core/writer.hpp"

namespace tesk::pdf {
namespace {

// Returns the whole file as a string. Offsets come from the string's length as it grows, so the
// pieces must be appended in file order.
std::string build_file() {
  std::string f = "%PDF-1.5\n";
  std::vector<size_t> off(6, 0);
  auto obj = [&](int n, const std::string& body) {
    // The offset is taken before the text is added, so it points at the object's number. Calling
    // this again for the same number overwrites the earlier offset.
    off[n] = f.size();
    f += std::to_string(n) + " 0 obj\n" + body + "\nendobj\n";
  };
  obj(1, "<< /Type /Catalog /Pages 2 0 R >>");
  obj(2, "<< /Type /Pages /Kids [3 0 R] /Count 1 >>");
  obj(3, "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 10 10] /Resources << /Font << /F1 4 0 R >> >> >>");
  // The original cross-reference stream, number 4, rows in hexadecimal (W [1 4 1]).
  off[4] = f.size();
  // A row is 12 hex digits: two for the type, eight for the offset, two for the last field. Object
  // 1 starts right after the 9-byte header, so its row is 010000000900.
  auto row = [](int type, size_t value, int gen) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%02X%08zX%02X", type, value, gen);
    return std::string(buf);
  };
  // The stream lists itself, so off[4] has to be set before this line. Five rows and the closing
  // ">" make a /Length of 61.
  std::string rows = row(0, 0, 255) + row(1, off[1], 0) + row(1, off[2], 0) + row(1, off[3], 0) + row(1, off[4], 0) + ">";
  f += "4 0 obj\n<< /Type /XRef /Size 5 /W [1 4 1] /Root 1 0 R /Filter /ASCIIHexDecode /Length " +
       std::to_string(rows.size()) + " >>\nstream\n" + rows + "\nendstream\nendobj\n";
  // Saved now because obj(4, ...) below overwrites off[4], while /Prev still needs the old
  // position.
  const size_t first_xref = off[4];
  f += "startxref\n" + std::to_string(first_xref) + "\n%%EOF\n";
  // The update: number 4 becomes a font.
  obj(4, "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>");
  const size_t xref = f.size();
  char entry[32];
  // A classic table entry is exactly 20 bytes, including the space before the newline.
  std::snprintf(entry, sizeof entry, "%010zu 00000 n \n", off[4]);
  // The section "4 1" covers number 4 alone. Objects 1 to 3 are found only through /Prev, in the
  // older stream.
  f += "xref\n4 1\n" + std::string(entry) + "trailer\n<< /Size 5 /Root 1 0 R /Prev " + std::to_string(first_xref) +
       " >>\nstartxref\n" + std::to_string(xref) + "\n%%EOF\n";
  return f;
}

TEST(LoadReusedNumber, ObjectReplacingAnOldXrefStreamIsKept) {
  const std::string file = build_file();
  auto doc = load_document(std::span(reinterpret_cast<const uint8_t*>(file.data()), file.size()));
  ASSERT_TRUE(doc);
  // Shows that the hand-computed offsets were good enough to load the file without recovery.
  EXPECT_FALSE(doc->recovered);
  ASSERT_TRUE(doc->objects.count(4));
  EXPECT_TRUE(doc->objects[4].object.as_dict().find("BaseFont")->is_name("Helvetica"));
  EXPECT_FALSE(doc->xref_stream_numbers.count(4));
  Bytes out = write_document(*doc, WriteOptions{true, true, true, std::nullopt}, WriteNone{});
  EXPECT_NE(std::string(out.begin(), out.end()).find("/BaseFont /Helvetica"), std::string::npos);
}

TEST(LoadReusedNumber, CorpusFileKeepsItsFont) {
  auto dir = testing::corpus_dir();
  if (!dir) GTEST_SKIP() << "no shared corpus";
  const std::string path = *dir + "/qpdf/qpdf_qtest_qpdf_reuse-xref-stream.pdf";
  if (!std::filesystem::exists(path)) GTEST_SKIP() << "file not in corpus";
  auto bytes = testing::read_file(path);
  auto doc = load_document(std::span<const uint8_t>(bytes));
  ASSERT_TRUE(doc);
  ASSERT_TRUE(doc->objects.count(9));
  // The same rule as in the built file: a number that now holds a regular object must not stay in
  // the container set.
  EXPECT_FALSE(doc->xref_stream_numbers.count(9));
}

}  // namespace
}  // namespace tesk::pdf
