// The repair engine over the committed damaged fixtures (one per report entry) and over
// small inputs built here: the exact report lists, the errors and the limits.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "repair/repair.hpp"
#include "test_support.hpp"
#include "core/writer.hpp"
#include "core/zlib_deflate.hpp"

#include <fmt/format.h>

namespace tesk::pdf {
namespace {

// Runs repair_document over damaged fixtures and over small PDFs assembled as strings, then
// compares the repaired and lost lists, the errors and the rebuilt objects. The string tests start
// from a sound file out of make_pdf and one_page, or write their own, and spoil one thing at a
// time, so that a report entry can be traced to one cause. repair_text and expect_error carry that
// text into the engine. The lists are mostly compared as whole JSON text, which makes wording and
// order part of what is checked.
std::span<const uint8_t> span_of(const std::string& s) {
  return std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}

// Compact JSON text of the list, so one string comparison covers kinds, details, numbers and their
// order.
std::string list_json(const ReportList& l) { return json::write_compact(json::Value(l.to_json())); }

// A file with the objects in order, a sound classic table and a trailer.
std::string make_pdf(const std::vector<std::pair<int, std::string>>& objects, const std::string& trailer) {
  // The table is laid out for the text as built here. A test that inserts or removes bytes
  // afterwards makes offsets behind that place wrong, which several tests do on purpose.
  return tesk::testing::classic_table_pdf_in_order(objects, trailer);
}

// repaired and lost hold the exact JSON expected from the two lists. needed is kept apart from
// them because a file can need repair with nothing in repaired, as when an object is just lost.
struct FixtureCase {
  const char* file;
  const char* repaired;
  const char* lost;
  bool needed;
};

// Builds the JSON from adjacent string literals, so kind and detail must be literals themselves.
// E1 also turns its bare number into text: 5 ends up as "objectNumber":5. Entries are joined by a
// "," literal and framed by "[" and "]".
#define E0(kind, detail) "{\"kind\":\"" kind "\",\"detail\":\"" detail "\"}"
#define E1(kind, detail, n) "{\"kind\":\"" kind "\",\"detail\":\"" detail "\",\"objectNumber\":" #n "}"

// Entries stand in the order the engine reports them. Offsets in the details are byte positions
// inside the fixture: w1 has 334 in its table for a header at 332. Regenerating a fixture can
// therefore change the expected text. Near twins mark where a repair turns into a loss: with a
// short member table m4 still recovers 2 header entries and loses nothing, while m5 recovers 0 and
// loses objects 9 and 10, and with them the document information.
const FixtureCase kFixtures[] = {
    {"base.pdf", "[]", "[]", false},
    {"base_meta.pdf", "[]", "[]", false},
    {"base_objstm.pdf", "[]", "[]", false},
    {"h1_no_header.pdf", "[" E0("header", "Missing %PDF- header; recovered PDF objects by scanning.") "]", "[]", true},
    {"h2_shifted_header.pdf", "[" E0("header", "PDF header was shifted to byte offset 7.") "]", "[]", true},
    {"e1_no_eof.pdf",
     "[" E0("truncated-eof", "Missing %%EOF marker at the end of the file; scanned for surviving objects.") "]", "[]",
     true},
    {"s1_no_startxref.pdf",
     "[" E0("startxref", "Missing startxref pointer; rebuilt cross-reference table by scanning objects.") "]", "[]", true},
    {"s2_broken_startxref.pdf",
     "[" E0("broken-startxref", "Broken startxref offset (abc); rebuilt cross-reference table by scanning objects.") "]",
     "[]", true},
    {"s3_startxref_not_xref.pdf", "[" E0("startxref", "startxref offset 999 did not point to a valid xref table.") "]",
     "[]", true},
    {"s4_startxref_not_stream.pdf",
     "[" E0("startxref", "startxref offset 15 did not point to a valid xref table or XRef stream.") "]", "[]", true},
    {"x1_bad_table_row.pdf",
     "[" E0("xref-table", "Damaged cross-reference table syntax; rebuilt cross-reference table by scanning objects.") "]",
     "[]", true},
    {"x2_bad_xref_stream.pdf",
     "[" E0("xref-table", "Damaged cross-reference stream; rebuilt cross-reference table by scanning objects.") ","
     E0("trailer", "Recovered catalog object 1 for missing or damaged trailer.") ","
     E1("trailer", "Recovered document Info dictionary at object 9.", 9) "]",
     "[]", true},
    {"x3_incremental.pdf",
     "[" E1("xref-table", "Object 1 at offset 15 was missing from cross-reference table.", 1) ","
     E1("xref-table", "Object 2 at offset 64 was missing from cross-reference table.", 2) ","
     E1("xref-table", "Object 3 at offset 190 was missing from cross-reference table.", 3) ","
     E1("xref-table", "Object 4 at offset 269 was missing from cross-reference table.", 4) ","
     E1("xref-table", "Object 5 at offset 332 was missing from cross-reference table.", 5) ","
     E1("xref-table", "Object 6 at offset 402 was missing from cross-reference table.", 6) ","
     E1("xref-table", "Object 7 at offset 521 was missing from cross-reference table.", 7) ","
     E1("xref-table", "Object 8 at offset 640 was missing from cross-reference table.", 8) "]",
     "[]", true},
    {"x4_xref_stream_offset.pdf",
     "[" E1("xref-offsets", "Object 5 XRef stream offset 361 did not match actual offset 358.", 5) "]", "[]", true},
    {"w1_wrong_offset.pdf",
     "[" E1("wrong-xref-offsets", "Object 5 cross-reference offset 334 was wrong; relocated to scanned offset 332.", 5) "]",
     "[]", true},
    {"w2_missing_object.pdf",
     "[" E1("wrong-xref-offsets", "Cross-reference entry for object 10 pointed to missing object at offset 777.", 10) "]",
     "[]", true},
    {"t1_no_trailer.pdf",
     "[" E0("truncated-eof", "Missing %%EOF marker at the end of the file; scanned for surviving objects.") ","
     E0("trailer", "Missing trailer dictionary after cross-reference table; reconstructed trailer.") ","
     E0("trailer", "Recovered catalog object 1 for missing or damaged trailer.") ","
     E1("trailer", "Recovered document Info dictionary at object 9.", 9) "]",
     "[]", true},
    {"t2_trailer_without_root.pdf",
     "[" E0("trailer", "Trailer dictionary was missing /Root; reconstructed catalog reference.") ","
     E0("trailer", "Recovered catalog object 1 for missing or damaged trailer.") "]",
     "[]", true},
    {"c1_bad_header.pdf",
     "[{\"kind\":\"page-resources\",\"detail\":\"Removed dangling resource /Font /F1 (5 0 R) on page 1.\",\"objectNumber\":5},"
     "{\"kind\":\"page-resources\",\"detail\":\"Removed dangling resource /Font /F1 (5 0 R) on page 2.\",\"objectNumber\":5}]",
     "[" E1("corrupted-object", "Object 5 had a malformed object header and could not be recovered.", 5) ","
     "{\"kind\":\"lost-resource\",\"detail\":\"Page 1 resource /Font /F1 (object 5) was missing or corrupted.\",\"objectNumber\":5,\"pageNumber\":1},"
     "{\"kind\":\"lost-resource\",\"detail\":\"Page 2 resource /Font /F1 (object 5) was missing or corrupted.\",\"objectNumber\":5,\"pageNumber\":2}]",
     true},
    {"c2_unparsable.pdf", "[]",
     "[" E1("corrupted-object", "Object 9 could not be parsed and was lost.", 9) ","
     E1("lost-info", "Referenced info object 9 was missing from the file.", 9) "]",
     true},
    {"o1_missing_dict_close.pdf", "[" E1("object-syntax", "Recovered object 5 with minor syntax damage.", 5) "]", "[]", true},
    {"d1_truncated_object.pdf",
     "[" E0("truncated-eof", "Missing %%EOF marker at the end of the file; scanned for surviving objects.") ","
     E0("startxref", "Missing startxref pointer; rebuilt cross-reference table by scanning objects.") ","
     E1("truncated-object", "Removed incomplete trailing object 9.", 9) ","
     E0("trailer", "Recovered catalog object 1 for missing or damaged trailer.") "]",
     "[" E1("truncated-object", "Object 9 at end of truncated file was incomplete and could not be recovered.", 9) "]",
     true},
    {"d2_truncated_stream.pdf",
     "[" E0("truncated-eof", "Missing %%EOF marker at the end of the file; scanned for surviving objects.") ","
     E0("startxref", "Missing startxref pointer; rebuilt cross-reference table by scanning objects.") ","
     E1("truncated-object", "Removed truncated stream object 10.", 10) ","
     E0("trailer", "Recovered catalog object 1 for missing or damaged trailer.") ","
     E1("trailer", "Recovered document Info dictionary at object 9.", 9) ","
     E1("dangling-reference", "Removed dangling reference /Metadata -> 10 0 R.", 10) "]",
     "[" E1("truncated-object", "Stream object 10 was truncated or unreadable and could not be recovered.", 10) "]",
     true},
    {"d3_corrupt_stream.pdf",
     "[" E1("corrupted-stream", "Removed unreadable stream object 10.", 10) ","
     E1("dangling-reference", "Removed dangling reference /Metadata -> 10 0 R.", 10) "]",
     "[" E1("corrupted-stream", "Stream object 10 had corrupted compressed data and could not be decoded.", 10) "]", true},
    {"m1_objstm_undecodable.pdf",
     "[" E1("corrupted-object-stream", "Object stream 12 was corrupted and bypassed during recovery.", 12) ","
     E1("dangling-reference", "Removed dangling reference /ViewerPreferences -> 10 0 R.", 10) "]",
     "[" E1("corrupted-object-stream", "Object stream 12 could not be decompressed; objects stored only inside it were lost.", 12) ","
     E1("lost-object-stream-member", "Object 9 in corrupted object stream 12 was lost.", 9) ","
     E1("lost-object-stream-member", "Object 10 in corrupted object stream 12 was lost.", 10) ","
     E1("lost-info", "Referenced info object 9 was missing from the file.", 9) "]",
     true},
    {"m3_objstm_bad_n.pdf",
     "[" E1("corrupted-object-stream", "Object stream 12 had invalid /N or /First header entries and was bypassed.", 12) ","
     E1("dangling-reference", "Removed dangling reference /ViewerPreferences -> 10 0 R.", 10) "]",
     "[" E1("corrupted-object-stream", "Object stream 12 header was damaged.", 12) ","
     E1("lost-object-stream-member", "Object 9 in corrupted object stream 12 was lost.", 9) ","
     E1("lost-object-stream-member", "Object 10 in corrupted object stream 12 was lost.", 10) ","
     E1("lost-info", "Referenced info object 9 was missing from the file.", 9) "]",
     true},
    {"m4_objstm_short_header.pdf",
     "[" E1("corrupted-object-stream", "Object stream 12 had a damaged member offset table; recovered 2 header entries.", 12) "]",
     "[]", true},
    {"m5_objstm_no_pairs.pdf",
     "[" E1("corrupted-object-stream", "Object stream 12 had a damaged member offset table; recovered 0 header entries.", 12) ","
     E1("dangling-reference", "Removed dangling reference /ViewerPreferences -> 10 0 R.", 10) "]",
     "[" E1("corrupted-object-stream", "Object stream 12 had no readable member entries.", 12) ","
     E1("lost-object-stream-member", "Object 9 in object stream 12 was not recoverable.", 9) ","
     E1("lost-object-stream-member", "Object 10 in object stream 12 was not recoverable.", 10) ","
     E1("lost-info", "Referenced info object 9 was missing from the file.", 9) "]",
     true},
    {"m6_objstm_bad_member.pdf",
     "[" E1("corrupted-object-stream", "Skipped corrupted member 10 in object stream 12.", 12) ","
     E1("dangling-reference", "Removed dangling reference /ViewerPreferences -> 10 0 R.", 10) "]",
     "[" E1("corrupted-object-stream-member", "Object 10 inside object stream 12 was corrupted and lost.", 10) ","
     E1("lost-object-stream-member", "Object 10 in object stream 12 was not recoverable.", 10) "]",
     true},
    {"m7_objstm_member_offset.pdf",
     "[" E1("corrupted-object-stream", "Skipped out-of-range member 10 in object stream 12.", 12) ","
     E1("dangling-reference", "Removed dangling reference /ViewerPreferences -> 10 0 R.", 10) "]",
     "[" E1("corrupted-object-stream-member", "Object 10 in object stream 12 had an out-of-range offset and was lost.", 10) ","
     E1("lost-object-stream-member", "Object 10 in object stream 12 was not recoverable.", 10) "]",
     true},
    {"m8_objstm_unlisted_member.pdf", "[]",
     "[" E1("lost-object-stream-member", "Object 11 in object stream 12 was not recoverable.", 11) "]", true},
};

class RepairFixture : public ::testing::TestWithParam<FixtureCase> {};

// Repairs the same bytes twice, once from plain bytes and once from a shared buffer. Both must
// report the same, but they differ in who holds the stream data afterwards.
TEST_P(RepairFixture, ReportsExactly) {
  const FixtureCase& c = GetParam();
  auto bytes = testing::read_fixture(std::string("repair/") + c.file);
  auto out = repair_document(bytes);
  ASSERT_TRUE(out) << out.error().message;
  EXPECT_EQ(list_json(out->repaired), c.repaired);
  EXPECT_EQ(list_json(out->lost), c.lost);
  EXPECT_EQ(out->input_needed_repair, c.needed);
  // The rebuilt document stands on its own: no source, every stream owns its bytes.
  EXPECT_TRUE(out->document.source->empty());
  // With no source to fall back on, each entry carries its object in memory, marked as modified
  // and at generation 0.
  for (const auto& [n, e] : out->document.objects) {
    EXPECT_TRUE(e.modified);
    EXPECT_EQ(e.generation, 0);
    if (const Stream* s = e.object.stream_if()) {
      EXPECT_TRUE(s->data.is_owned()) << n;
    }
  }
  // Given as a shared buffer: the same document, its streams windows into that buffer.
  auto input = std::make_shared<const Bytes>(bytes);
  auto shared = repair_document(input);
  ASSERT_TRUE(shared) << shared.error().message;
  EXPECT_EQ(list_json(shared->repaired), c.repaired);
  EXPECT_EQ(list_json(shared->lost), c.lost);
  // Equal sizes come first, because the lookup by number in the loop below throws for an object
  // the other document lacks.
  ASSERT_EQ(shared->document.objects.size(), out->document.objects.size());
  for (const auto& [n, e] : shared->document.objects) {
    const Stream* s = e.object.stream_if();
    const Stream* copy = out->document.objects.at(n).object.stream_if();
    // Both are streams or neither is, so the copy can be read once the null check on s has passed.
    ASSERT_EQ(s != nullptr, copy != nullptr) << n;
    if (!s) continue;
    ASSERT_TRUE(s->data.is_shared()) << n;
    // Compares the pointers and not the contents: an equal copy of the buffer would fail here.
    EXPECT_EQ(s->data.shared_window()->buffer, input) << n;
    EXPECT_TRUE(std::ranges::equal(s->data.bytes(), copy->data.bytes())) << n;
  }
}

INSTANTIATE_TEST_SUITE_P(Fixtures, RepairFixture, ::testing::ValuesIn(kFixtures),
                         [](const auto& info) {
                           // googletest accepts just letters, digits and underscores in these
                           // names, so the name is cut at the dot: "h1_no_header.pdf" runs as
                           // h1_no_header. File names must stay distinct up to that dot.
                           std::string name = info.param.file;
                           name = name.substr(0, name.find('.'));
                           return name;
                         });

// The numbers are tied to one_page(): parent 2, this page 3, content 4. A test that uses these
// strings elsewhere has to keep those numbers or write its own page.
const std::string kPage = "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 10 10] /Contents 4 0 R >>";
const std::string kPages = "<< /Type /Pages /Kids [3 0 R] /Count 1 >>";
// "q Q" is three bytes, matching /Length.
const std::string kContent = "<< /Length 3 >>\nstream\nq Q\nendstream";

// The smallest complete document used here: catalog 1, page tree 2, page 3 and content 4. Tests
// add objects from 5 upward, or replace one of these to plant their damage.
std::vector<std::pair<int, std::string>> one_page() {
  return {{1, "<< /Type /Catalog /Pages 2 0 R >>"}, {2, kPages}, {3, kPage}, {4, kContent}};
}

// Goes through the overload that takes a span, whose rebuilt streams own their bytes, as the
// fixture test checks. That is why callers can pass a temporary string and still read the outcome
// later.
tl::expected<RepairOutcome, EngineError> repair_text(const std::string& s) { return repair_document(span_of(s)); }

// Checks the whole error, including the details as exact JSON. A failed assertion in here ends
// just this helper, not the calling test.
void expect_error(const std::string& input, std::string_view reason, ErrorCode code, std::string_view message) {
  auto out = repair_text(input);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().code, code);
  EXPECT_EQ(out.error().message, message);
  EXPECT_FALSE(out.error().retryable);
  EXPECT_EQ(json::write_compact(json::Value(out.error().details)),
            "{\"job\":\"repairDocument\",\"reason\":\"" + std::string(reason) + "\",\"passwordProvided\":false}");
}

TEST(Repair, Errors) {
  expect_error("", "CORRUPT_PDF", ErrorCode::DAMAGED, kRepairCorruptMessage);
  // Too short even for the header mark, and treated like empty input.
  expect_error("%PD", "CORRUPT_PDF", ErrorCode::DAMAGED, kRepairCorruptMessage);
  expect_error("just some text without objects", "CORRUPT_PDF", ErrorCode::DAMAGED, kRepairCorruptMessage);
  // One header and no page: the scan goes on, then finds nothing to rebuild.
  expect_error("1 0 obj\nnull\nendobj\n", "CORRUPT_PDF", ErrorCode::DAMAGED,
               "No recoverable pages were found in this damaged PDF.");
  // /Encrypt in the trailer ends the repair before any object is parsed.
  expect_error(make_pdf(one_page(), "<< /Root 1 0 R /Encrypt 9 0 R >>"), "ENCRYPTED_PDF", ErrorCode::UNSUPPORTED,
               "Password-protected or encrypted PDFs cannot be repaired without unlocking them first.");
  // A null value counts as well: the presence of the key is what refuses the file.
  expect_error(make_pdf(one_page(), "<< /Root 1 0 R /Encrypt null >>"), "ENCRYPTED_PDF", ErrorCode::UNSUPPORTED,
               "Password-protected or encrypted PDFs cannot be repaired without unlocking them first.");
}

TEST(Repair, HeaderWindowAndScanRules) {
  // "%PDF-" starting at 1020 lies outside the window.
  std::string late = std::string(1020, ' ') + make_pdf(one_page(), "<< /Root 1 0 R >>");
  auto out = repair_text(late);
  // The spaces also move every object by 1020 bytes against the table, so more entries may follow.
  // That is why the test looks at the first one and not at the whole list.
  ASSERT_TRUE(out);
  EXPECT_EQ(out->repaired.entries[0].get("detail")->as_string(), "Missing %PDF- header; recovered PDF objects by scanning.");

  // Headers broken by a line break, glued to a letter, or followed by an identifier byte.
  std::string body = "%PDF-1.7\n1 0 obj << /Type /Catalog /Pages 2 0 R >> endobj\n"
                     "2 0 obj << /Type /Pages /Kids [3 0 R] >> endobj\n3 0 obj " + kPage + " endobj\n"
                     "4 0 obj " + kContent + " endobj\n"
                     "5\n0 obj (a) endobj\n6 0\nobj (b) endobj\nx7 0 obj (c) endobj\n8 0 objx (d) endobj\n"
                     "9 0 obj_ (e) endobj\n10 0 obj1 (f) endobj\n100000 0 obj (g) endobj\n0 0 obj (h) endobj\n";
  out = repair_text(body);
  ASSERT_TRUE(out);
  std::vector<uint32_t> numbers;
  // Objects are stored in ascending number order, which the expected list relies on.
  for (const auto& [n, e] : out->document.objects) numbers.push_back(n);
  // Number, generation and "obj" must share a line, no letter may touch the number, and no letter,
  // digit or underscore may follow "obj". That rules out 5 to 10. Number 0 is refused too, while
  // 100000 is still within the limit and is kept although nothing refers to it.
  EXPECT_EQ(numbers, (std::vector<uint32_t>{1, 2, 3, 4, 100000}));
}

TEST(Repair, LastHeaderWinsAndBothAreBoundaries) {
  auto objs = one_page();
  objs.push_back({5, "(first)"});
  std::string pdf = make_pdf(objs, "<< /Root 1 0 R >>");
  // The 24 new bytes go in front of the table. Objects 1 to 5 stay where their rows say, but
  // startxref now points at the second object 5 and not at the table.
  pdf.insert(pdf.find("xref"), "5 0 obj\n(second)\nendobj\n");
  auto out = repair_text(pdf);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->document.objects.at(5).object.as_string().bytes, "second");
}

TEST(Repair, StartxrefTokens) {
  std::string pdf = make_pdf(one_page(), "<< /Root 1 0 R >>");
  // Searched from the end, so this is the pointer that closes the file.
  const size_t sx = pdf.rfind("startxref\n");
  // "startxref" and its line break take 10 bytes; what follows up to the next line break is the
  // offset as text. The cases put it back where they need a correct one.
  const std::string xref_at = pdf.substr(sx + 10, pdf.find('\n', sx + 10) - sx - 10);
  struct Case {
    std::string tail;
    std::string detail;
  } cases[] = {
      {"startxref" + xref_at + "\n%%EOF\n", "Missing startxref pointer; rebuilt cross-reference table by scanning objects."},
      {"startxref\n0\n%%EOF\n", "Broken startxref offset (0); rebuilt cross-reference table by scanning objects."},
      {"startxref\n99999999999999999999999\n%%EOF\n",
       "Broken startxref offset (99999999999999999999999); rebuilt cross-reference table by scanning objects."},
      {"startxref\n5\nstartxref\n1a\n%%EOF\n", "Broken startxref offset (1a); rebuilt cross-reference table by scanning objects."},
  };
  // Digits glued to the word make it no pointer at all, so it counts as missing and not as broken.
  // A token is quoted as it was written, which is how the overlong number can appear in full. With
  // two pointers the last one decides: 1a is reported although a plain 5 stands before it.
  for (const auto& c : cases) {
    std::string damaged = pdf.substr(0, sx) + c.tail;
    auto out = repair_text(damaged);
    ASSERT_TRUE(out);
    // One entry exactly: the objects and the trailer are sound, so rebuilding the table must not
    // bring further entries with it.
    ASSERT_EQ(out->repaired.size(), 1u) << list_json(out->repaired);
    EXPECT_EQ(out->repaired.entries[0].get("detail")->as_string(), c.detail);
    EXPECT_TRUE(out->input_needed_repair);
  }
  // Two readable pointers: the second one is used (and it is right).
  std::string two = pdf.substr(0, sx) + "startxref\n0\nstartxref\n" + xref_at + "\n%%EOF\n";
  auto out = repair_text(two);
  ASSERT_TRUE(out);
  // The 0 in the earlier pointer would be broken by itself, but it is not reported when a later
  // one works.
  EXPECT_EQ(list_json(out->repaired), "[]");
  EXPECT_FALSE(out->input_needed_repair);
}

// An XRef stream file: objects 1-4, the XRef stream 5 with the given /W and rows.
std::string xref_stream_pdf(const std::string& w, const std::string& rows) {
  // Offsets are taken from the growing string, so the pieces have to be appended in file order.
  std::string out = "%PDF-1.7\n";
  for (const auto& [n, body] : one_page()) out += std::to_string(n) + " 0 obj\n" + body + "\nendobj\n";
  // The stream's own header starts here, and startxref at the end must name this very position.
  const size_t at = out.size();
  // /Length follows the rows, so a test can pass rows of any size without damaging the stream
  // itself.
  out += "5 0 obj\n<< /Type /XRef /Size 6 /W " + w + " /Root 1 0 R /Length " + std::to_string(rows.size()) +
         " >>\nstream\n" + rows + "\nendstream\nendobj\nstartxref\n" + std::to_string(at) + "\n%%EOF\n";
  return out;
}

TEST(Repair, XrefStreamWithShortWidthsIsReadableWithoutRows) {
  auto out = repair_text(xref_stream_pdf("[1 2]", std::string(12, '\x01')));
  ASSERT_TRUE(out);
  // The table gives no positions, yet finding objects 1 to 4 by scanning is not reported, as the
  // stream itself was readable.
  EXPECT_EQ(list_json(out->repaired), "[]");
  EXPECT_EQ(list_json(out->lost), "[]");
  EXPECT_FALSE(out->input_needed_repair);
  // The cross-reference stream is not carried into the rebuilt document. What it held as a
  // trailer, here /Root, moves to the document's trailer.
  EXPECT_FALSE(out->document.objects.count(5));
  EXPECT_TRUE(out->document.trailer.contains("Root"));
}

// An incremental update that rewrites page 3 inside a new object stream 7 (with new content 6)
// under a cross-reference stream 8 whose /Prev is the first revision's table.
std::string updated_page_pdf() {
  std::string pdf = make_pdf(one_page(), "<< /Root 1 0 R /Size 5 >>");
  // Skips the 10 bytes of "startxref" and its line break. The conversion stops at the line break
  // after the digits, so the end mark does no harm.
  const size_t prev = std::stoul(pdf.substr(pdf.rfind("startxref") + 10));
  const std::string page = "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 10 10] /Contents 6 0 R >>";
  // "3 0 " is the member header, object 3 at offset 0. It is 4 bytes long, which is the /First
  // given below.
  const std::string members = "3 0 " + page;
  // Each position is taken just before its object is appended, because the rows below need the
  // start of the header.
  const size_t content_at = pdf.size();
  pdf += "6 0 obj\n<< /Length 7 >>\nstream\n(new) T\nendstream\nendobj\n";
  const size_t stream_at = pdf.size();
  pdf += "7 0 obj\n<< /Type /ObjStm /N 1 /First 4 /Length " + std::to_string(members.size()) + " >>\nstream\n" +
         members + "\nendstream\nendobj\n";
  const size_t xref_at = pdf.size();
  // W [1 4 2]: object 3 in stream 7 at index 0, then 6, 7 and 8 at their offsets.
  auto row = [](int type, uint64_t f1, uint64_t f2) {
    // Writes one row of 1 + 4 + 2 bytes, high byte first. row(2, 7, 0) gives 02 00 00 00 07 00 00.
    std::string r(1, static_cast<char>(type));
    for (int i = 3; i >= 0; --i) r += static_cast<char>((f1 >> (8 * i)) & 0xFF);
    r += static_cast<char>((f2 >> 8) & 0xFF);
    r += static_cast<char>(f2 & 0xFF);
    return r;
  };
  // The order must follow /Index [3 1 6 3]: one row for object 3, then three for objects 6, 7 and
  // 8. Four rows of 7 bytes make 28.
  const std::string rows = row(2, 7, 0) + row(1, content_at, 0) + row(1, stream_at, 0) + row(1, xref_at, 0);
  // /Prev leads on to the first revision's table, which still lists objects 1 to 4. /Size is 9
  // because the highest object number is 8.
  pdf += "8 0 obj\n<< /Type /XRef /Size 9 /W [1 4 2] /Index [3 1 6 3] /Root 1 0 R /Prev " + std::to_string(prev) +
         " /Length " + std::to_string(rows.size()) + " >>\nstream\n" + rows + "\nendstream\nendobj\nstartxref\n" +
         std::to_string(xref_at) + "\n%%EOF\n";
  return pdf;
}

TEST(Repair, TheChainAndThenTheLaterCandidateChooseTheRevision) {
  // Tells which revision of page 3 was kept: 4 is the old content, 6 the new one. It gives 0 when
  // /Contents is missing or not a reference.
  auto contents_of_page = [](const RepairOutcome& out) {
    const PdfObject* c = out.document.objects.at(3).object.as_dict().find("Contents");
    return c && c->is_reference() ? c->as_reference().number : 0;
  };
  // The chain names the member for object 3, although the first revision's object 3 is a
  // plain object found by the scan.
  const std::string updated = updated_page_pdf();
  auto out = repair_text(updated);
  ASSERT_TRUE(out) << out.error().message;
  EXPECT_EQ(contents_of_page(*out), 6u);
  EXPECT_EQ(list_json(out->lost), "[]");
  // Without a readable chain the candidate later in the file wins: the object stream.
  std::string broken = updated;
  // Replaces the first digit of the last offset. The first revision's pointer is still readable,
  // but the last one decides, so there is no chain to follow.
  broken.replace(broken.rfind("startxref") + 10, 1, "x");
  out = repair_text(broken);
  ASSERT_TRUE(out) << out.error().message;
  // Object stream 7 stands behind the plain object 3, so its member is the later candidate.
  EXPECT_EQ(contents_of_page(*out), 6u);
  // A chain that names the first revision's object keeps it, whatever stands later.
  std::string older = updated;
  const size_t index = older.find("/Index [3 1 6 3]");
  // Both texts are 16 bytes long, so no offset moves. The first row now describes object 9, which
  // leaves object 3 to the table behind /Prev.
  older.replace(index, 16, "/Index [9 1 6 3]");
  out = repair_text(older);
  ASSERT_TRUE(out) << out.error().message;
  // The old page is kept although stream 7 with the newer one is still in the file.
  EXPECT_EQ(contents_of_page(*out), 4u);
}

TEST(Repair, PlainObjectBeatsMemberUnlessDropped) {
  // Object stream 6 holds members 5 ((member)) and 7 ((member7)); plain 5 is sound, plain 7 is not.
  const std::string data = "5 0 7 9 (member) (member7)";
  // Just the text of plain object 7 varies. The member header "5 0 7 9 " is 8 bytes, as /First
  // says, and "(member)" with its space takes 9 more, which is the offset of member 7.
  auto build = [&](const std::string& plain7) {
    auto objs = one_page();
    objs.push_back({5, "(plain)"});
    objs.push_back({6, "<< /Type /ObjStm /N 2 /First 8 /Length " + std::to_string(data.size()) + " >>\nstream\n" + data +
                           "\nendstream"});
    objs.push_back({7, plain7});
    return make_pdf(objs, "<< /Root 1 0 R >>");
  };
  auto out = repair_text(build("(plain7)"));
  ASSERT_TRUE(out);
  // The table names plain object 5, so it is kept although stream 6 stands after it with a member
  // of the same number.
  EXPECT_EQ(out->document.objects.at(5).object.as_string().bytes, "plain");
  EXPECT_EQ(out->document.objects.at(7).object.as_string().bytes, "plain7");
  // The container itself is not carried over; its members are taken out as objects of their own.
  EXPECT_FALSE(out->document.objects.count(6));
  // "]" cannot start a value, so plain object 7 is dropped and the member of that number can take
  // its place.
  out = repair_text(build("]"));
  ASSERT_TRUE(out);
  EXPECT_EQ(out->document.objects.at(7).object.as_string().bytes, "member7");
  // The plain object is still listed as lost, even though number 7 exists in the rebuilt document.
  EXPECT_EQ(list_json(out->lost), "[" E1("corrupted-object", "Object 7 could not be parsed and was lost.", 7) "]");
}

// An object stream of the members in order, its data Flate-compressed and then cut to
// `keep` of its compressed length.
std::string cut_object_stream(const std::vector<std::pair<int, std::string>>& members, double keep) {
  std::string header, body;
  for (const auto& [n, text] : members) {
    // The offset is the body's size before the member is added, counted from /First. The first
    // member is at 0, and a text of 8 bytes puts the next one at 9 because of the line break.
    header += std::to_string(n) + " " + std::to_string(body.size()) + " ";
    body += text + "\n";
  }
  const std::string data = header + body;
  Bytes z = zlib_compress(span_of(data));
  // Cuts the compressed bytes and not the text. With keep at 0.6 the data stops in the middle of a
  // deflate stream.
  z.resize(static_cast<size_t>(static_cast<double>(z.size()) * keep));
  // /N and /First still describe the full set of members, while /Length is the cut size. The
  // stream therefore ends where it says, and the damage shows up only when it is inflated.
  return "<< /Type /ObjStm /N " + std::to_string(members.size()) + " /First " + std::to_string(header.size()) +
         " /Filter /FlateDecode /Length " + std::to_string(z.size()) + " >>\nstream\n" +
         std::string(z.begin(), z.end()) + "\nendstream";
}

TEST(Repair, DamagedObjectStreamKeepsWhatInflatedBeforeTheDamage) {
  // The page tree and page 3 come first, so they lie in the part that survives the cut.
  std::vector<std::pair<int, std::string>> members{{2, "<< /Type /Pages /Kids [3 0 R 5 0 R] /Count 2 >>"}, {3, kPage}};
  // Text that does not compress away, so that the cut falls well after the first members.
  uint32_t seed = 12345;
  // Sixty fillers, numbered 10 to 69, of 43 bytes each with brackets and line break, about 2,580
  // bytes in total.
  for (int i = 0; i < 60; ++i) {
    std::string filler = "(";
    for (int k = 0; k < 40; ++k) {
      // Unsigned arithmetic wraps around, so the fixed seed gives the same letters in each run and
      // on each platform.
      seed = seed * 1103515245u + 12345u;
      // Takes the upper half of the seed, since the low bits of such a generator repeat after a
      // few steps.
      filler += static_cast<char>('a' + (seed >> 16) % 26);
    }
    members.emplace_back(10 + i, filler + ")");
  }
  // Added last so that the cut takes it away, while the member header at the front and the page
  // tree's /Kids still name it.
  members.emplace_back(5, "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 10 10] >>");
  const std::string pdf = make_pdf({{1, "<< /Type /Catalog /Pages 2 0 R >>"}, {4, kContent},
                                    {9, cut_object_stream(members, 0.6)}},
                                   "<< /Root 1 0 R >>");
  auto out = repair_text(pdf);
  ASSERT_TRUE(out) << out.error().message;
  EXPECT_TRUE(out->document.objects.count(2));
  EXPECT_TRUE(out->document.objects.count(3));
  EXPECT_TRUE(out->document.objects.count(10));
  EXPECT_FALSE(out->document.objects.count(5));
  // Still 2 although page 5 is gone: the count is not lowered to the number of pages that survive.
  EXPECT_EQ(out->counted_pages, 2);
  const std::string repaired = list_json(out->repaired);
  const std::string lost = list_json(out->lost);
  // Compared up to the amount kept, because how much inflates before the cut depends on the
  // compressor.
  EXPECT_NE(repaired.find("Object stream 9 was damaged; kept the "), std::string::npos) << repaired;
  EXPECT_NE(lost.find(E1("lost-page", "Page or page-tree node 5 was missing or truncated and could not be recovered.", 5)),
            std::string::npos)
      << lost;
  // Object 5 is listed as lost twice, once as a page the tree names and once as a member of the
  // stream. The differing kinds keep both entries.
  EXPECT_NE(lost.find(E1("lost-object-stream-member", "Object 5 in corrupted object stream 9 was lost.", 5)),
            std::string::npos)
      << lost;
}

TEST(Repair, ObjectNumbersAboveTheLimitAreIgnoredUnlessReferred) {
  // Headers numbered above the limit are ignored wherever they stand; the file is refused only
  // when the rebuilt document still refers to such a number.
  const std::string member = "100001 0 (far)";
  // "100001 0 " is 9 bytes, which gives /First 9. The stream's own number 6 is fine, so just its
  // member lies above the limit.
  const std::string member_stream = "<< /Type /ObjStm /N 1 /First 9 /Length " + std::to_string(member.size()) +
                                    " >>\nstream\n" + member + "\nendstream";
  // Looks like an object header with a space before it, but is text inside the page's content.
  const std::string text = "BT ( 100001 0 obj) Tj ET";
  const std::string text_stream = "<< /Length " + std::to_string(text.size()) + " >>\nstream\n" + text + "\nendstream";
  const std::string font_page =
      "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 10 10] /Contents 4 0 R /Resources << /Font << /F1 100001 0 R >> >> >>";
  struct Case {
    const char* name;
    std::vector<std::pair<int, std::string>> extra;  // replaces or adds objects of one_page()
    // True where something in the rebuilt document still refers to 100001; the number merely being
    // in the file is not enough.
    bool refused;
  };
  const Case cases[] = {
      {"header inside content text", {{4, text_stream}}, false},
      {"unreferenced object", {{100001, "(far)"}}, false},
      {"unreferenced member", {{6, member_stream}}, false},
      {"edge number", {{100000, "(edge)"}}, false},
      {"referenced font", {{3, font_page}, {100001, "<< /Type /Font >>"}}, true},
      {"referenced member", {{3, font_page}, {6, member_stream}}, true},
      {"contents array", {{3, "<< /Type /Page /Parent 2 0 R /Contents [4 0 R 100001 0 R] >>"}, {100001, text_stream}},
       true},
      {"catalog", {{100001, "<< /Type /Catalog /Pages 2 0 R >>"}}, true},
  };
  for (const Case& c : cases) {
    // Held in a variable because both iterators must come from the same list; two calls of
    // one_page() would mix two.
    const auto base = one_page();
    std::map<int, std::string> objects(base.begin(), base.end());
    // Assigning replaces an object that is already there, so {4, ...} swaps the page content. The
    // map also keeps the objects sorted by number for make_pdf.
    for (const auto& [n, body] : c.extra) objects[n] = body;
    // Picks the trailer by the case's name, so renaming that case would silently test something
    // else. Object 1 is still a sound catalog there, and the file is refused all the same.
    const std::string trailer = std::string(c.name) == "catalog" ? "<< /Root 100001 0 R >>" : "<< /Root 1 0 R >>";
    const std::string pdf = make_pdf({objects.begin(), objects.end()}, trailer);
    if (c.refused) {
      SCOPED_TRACE(c.name);
      expect_error(pdf, "REPAIR_LIMIT", ErrorCode::LIMIT_EXCEEDED, "This PDF has too many objects to repair safely.");
      continue;
    }
    auto out = repair_text(pdf);
    ASSERT_TRUE(out) << c.name << ": " << out.error().message;
    EXPECT_FALSE(out->document.objects.count(100001)) << c.name;
    EXPECT_TRUE(out->document.objects.count(3)) << c.name;
    // An ignored number is not missing: its table row gets no entry.
    for (const ReportList* list : {&out->repaired, &out->lost}) {
      for (const json::Value& e : list->entries) {
        const json::Value* n = e.get("objectNumber");
        // Entries without an object number pass. The check is for entries that name a number above
        // 100000.
        EXPECT_TRUE(!n || n->as_uint() <= 100000) << c.name << ": " << json::write_compact(e);
      }
    }
  }
}

TEST(Repair, TrailerSearchTakesTheLastDictionary) {
  std::string pdf = make_pdf(one_page(), "<< /Root 1 0 R /ID [(a) (a)] >>");
  // Dropping startxref cuts the way to the table, so the trailer has to be found by searching for
  // the word.
  pdf = pdf.substr(0, pdf.rfind("startxref"));
  pdf += "trailer\n<< /Root 1 0 R /ID [(z) (z)] >>\ntrailer [1]\nxtrailer << /ID [(q) (q)] >>\n";
  auto out = repair_text(pdf);
  ASSERT_TRUE(out);
  // "z" comes from the last "trailer" with a dictionary behind it. "trailer [1]" holds an array,
  // and in "xtrailer" the word is glued to a letter, so neither replaces it.
  EXPECT_EQ(out->document.trailer.find("ID")->as_array()[0].as_string().bytes, "z");
  // Many unterminated trailer dictionaries: one parse, not one per occurrence.
  std::string many = make_pdf(one_page(), "<< /Root 1 0 R >>");
  many = many.substr(0, many.rfind("trailer"));
  // Each piece is 12 bytes, 2.4 million bytes in total. A string opened here meets no closing
  // bracket, so a parse reads on to the end of the file, and one per piece would be quadratic.
  for (int i = 0; i < 200'000; ++i) many += "trailer<</A(";
  out = repair_text(many);
  // No trailer can be read, yet the repair succeeds, since the catalog can be recovered from the
  // objects.
  ASSERT_TRUE(out);
}

TEST(Repair, StreamsAreCheckedThroughTheirFlateSteps) {
  const std::string text = "BT (kept) Tj ET";
  const Bytes z = zlib_compress(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
  std::string zs(z.begin(), z.end()), hex;
  // Two digits per byte, with the leading zero kept. Without it the hex text would decode to other
  // bytes.
  for (uint8_t b : z) hex += fmt::format("{:02X}", b);
  // 2 bytes of run-length data give 128; three stages would give megabytes, never decoded.
  std::string bomb;
  // 64 pairs are 128 bytes. They grow to 8,192, then 524,288, then 33,554,432 bytes over the three
  // stages.
  for (int i = 0; i < 64; ++i) bomb += "\x81\x81";
  struct Case {
    std::string filter;
    std::string data;
    bool kept;
  } cases[] = {
      {"", "plain", true},
      {"/DCTDecode", "not a jpeg", true},
      {"/FlateDecode", zs, true},
      {"/FlateDecode", "not deflate", false},
      {"[/FlateDecode /RunLengthDecode]", "not deflate", false},
      {"[/ASCIIHexDecode /FlateDecode]", hex + ">", true},
      {"[/ASCIIHexDecode /FlateDecode]", "00FF>", false},
      {"[/RunLengthDecode /RunLengthDecode /RunLengthDecode]", bomb, true},
      {"[/FlateDecode /ASCIIHexDecode /RunLengthDecode]", zs, true},
  };
  // A stream is dropped only when a Flate step fails, also where that step comes after a hex one.
  // Data for other filters is not judged, so the false JPEG stays. The last case inflates to text
  // that is no hex and is still kept, because the check ends with the Flate step.
  for (const auto& c : cases) {
    auto objs = one_page();
    std::string dict = "<< /Length " + std::to_string(c.data.size());
    // Without a filter the key is left out altogether, not written with an empty value.
    if (!c.filter.empty()) dict += " /Filter " + c.filter;
    objs.push_back({5, dict + " >>\nstream\n" + c.data + "\nendstream"});
    auto out = repair_text(make_pdf(objs, "<< /Root 1 0 R >>"));
    ASSERT_TRUE(out);
    EXPECT_EQ(out->document.objects.count(5) == 1, c.kept) << c.filter;
    if (!c.kept) {
      EXPECT_EQ(list_json(out->lost),
                "[" E1("corrupted-stream", "Stream object 5 had corrupted compressed data and could not be decoded.", 5) "]");
    }
  }
}

TEST(Repair, LongChainsDoNotRecurse) {
  // Object numbers stop at 100,000, so that is as long as a chain of objects can get: a page
  // tree nested that deep whose nodes also form a /Next chain, rebuilt and written.
  constexpr int kDeep = 99'990;
  std::string pdf = "%PDF-1.7\n1 0 obj\n<< /Type /Catalog /Pages 4 0 R /Next 4 0 R >>\nendobj\n";
  // Node 4 + i names 5 + i both as its kid and as /Next, so nodes 4 to 99993 form one chain.
  // Following either link by recursion would take about 100,000 nested calls.
  for (int i = 0; i < kDeep; ++i) {
    const std::string next = std::to_string(5 + i);
    pdf += std::to_string(4 + i) + " 0 obj\n<< /Next " + next + " 0 R /Kids [" + next + " 0 R] >>\nendobj\n";
  }
  // The single page is object 99994, just under the limit. No table, trailer or startxref follows,
  // so the objects are found by scanning.
  pdf += std::to_string(4 + kDeep) + " 0 obj\n<< /Type /Page /MediaBox [0 0 10 10] >>\nendobj\n";
  auto out = repair_text(pdf);
  ASSERT_TRUE(out) << out.error().message;
  // The source nodes have no /Count, so this one was worked out during the rebuild.
  EXPECT_EQ(out->document.objects.at(4).object.as_dict().find("Count")->as_integer(), 1);
  // The page hangs directly under node 4: the rebuilt tree skips the 99,989 nodes between them.
  EXPECT_EQ(out->document.objects.at(4 + kDeep).object.as_dict().find("Parent")->as_reference().number, 4u);
  // Writing has to cope with long chains too, so the document goes through the writer as well.
  Bytes written = write_document(out->document, WriteOptions{true, true, true, std::nullopt}, WriteNone{});
  EXPECT_GT(written.size(), 0u);
}

}  // namespace
}  // namespace tesk::pdf

namespace tesk::pdf {
namespace {

// Pages under one node whose direct Resources name `fonts` font objects.
std::string inheriting_pdf(int pages, int fonts) {
  // MediaBox and Resources stand just on node 2, so a page can get them only by inheritance. The
  // shared content is object 3 here, not 4.
  std::vector<std::pair<int, std::string>> objs;
  std::string font_dict, kids;
  const int first_page = 10;
  // With 20 pages, objects 10 to 29 are pages, 30 is the null object and fonts start at 31. For
  // 10,000 pages and 2,000 fonts the last number is 12,010, far below 100,000, so a refusal cannot
  // come from the object limit.
  const int first_font = first_page + pages + 1;
  for (int f = 0; f < fonts; ++f) font_dict += fmt::format("/F{} {} 0 R ", f, first_font + f);
  for (int p = 0; p < pages; ++p) kids += fmt::format("{} 0 R ", first_page + p);
  objs.push_back({1, "<< /Type /Catalog /Pages 2 0 R >>"});
  objs.push_back({2, "<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(pages) +
                         " /MediaBox [0 0 10 10] /Resources << /Font << " + font_dict + ">> >> >>"});
  objs.push_back({3, kContent});
  for (int p = 0; p < pages; ++p) objs.push_back({first_page + p, "<< /Type /Page /Parent 2 0 R /Contents 3 0 R >>"});
  objs.push_back({first_page + pages, "null"});
  for (int f = 0; f < fonts; ++f) objs.push_back({first_font + f, "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>"});
  return make_pdf(objs, "<< /Root 1 0 R >>");
}

TEST(Repair, InheritedAttributesAreCopiedWithinABudget) {
  // Each page gets its own copy of what it inherits.
  auto small = repair_text(inheriting_pdf(20, 30));
  // 20 pages with 30 fonts copy 600 font entries, which fits the budget.
  ASSERT_TRUE(small) << small.error().message;
  const Dictionary& page = small->document.objects.at(10).object.as_dict();
  const PdfObject* resources = page.find("Resources");
  // A dictionary in the page itself, not a reference to one shared by the pages.
  ASSERT_TRUE(resources && resources->is_dict());
  EXPECT_EQ(resources->as_dict().find("Font")->as_dict().size(), 30u);
  EXPECT_TRUE(page.find("MediaBox"));
  // 10,000 pages inheriting 2,000 fonts would hold twenty million copied values: refused
  // before any is made.
  expect_error(inheriting_pdf(10'000, 2'000), "REPAIR_LIMIT", ErrorCode::LIMIT_EXCEEDED,
               "This PDF's pages inherit too much to repair safely.");
}

}  // namespace
}  // namespace tesk::pdf
