/*
 * Builds small PDF files in memory and checks how cross-reference tables, cross-reference streams
 * and object streams turn them into a Document. Most tests add objects to a FileBuilder, which
 * notes their offsets, write a section from those offsets, and close the file with the startxref
 * position. The bytes then go either straight to read_xref_chain, with a Document from doc_over,
 * or through load_document, where the recovered flag tells a chain read from a scan of the file.
 * The object stream tests mostly skip the cross-reference data and fill doc.offsets and
 * doc.compressed by hand before calling expand_object_streams. Expected offsets come from the
 * builder's own records, so an edit to a body does not call for new numbers.
 */
#include "core/parser_xref.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "core/parser.hpp"
#include "core/parser_load.hpp"

using namespace tesk::pdf;

namespace {

// Copies the text into a shared buffer, so the result stays valid after the string it was made
// from is gone.
SharedBytes buffer_of(std::string_view s) { return std::make_shared<const Bytes>(s.begin(), s.end()); }

// Borrows the buffer without sharing ownership: the pointer must not be null, and its owner has to
// outlive the span.
std::span<const uint8_t> span_of(const SharedBytes& b) { return std::span<const uint8_t>(*b); }

// Builds small files with known offsets.
struct FileBuilder {
  // The header line takes 9 bytes, so the first object starts at offset 9 and no built object sits
  // at offset 0, which the entry rules treat specially.
  std::string s = "%PDF-1.7\n";
  // Offset of the latest copy of each object number. Adding the same number again overwrites the
  // older offset, so rows for the older copy must be made before that.
  std::map<uint32_t, size_t> off;

  // The offset is noted before the text is appended, so it points at the first digit of the object
  // number. The generation written is 0.
  void obj(uint32_t n, std::string_view body) {
    off[n] = s.size();
    s += std::to_string(n) + " 0 obj\n" + std::string(body) + "\nendobj\n";
  }
  // Formats one fixed 20-byte table row: 10 digits, space, 5 digits, space, kind, space, newline.
  // Offset 9 in use gives "0000000009 00000 n ".
  static std::string row(size_t offset, int gen, char kind) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%010zu %05d %c \n", offset, gen, kind);
    return buf;
  }
  // A classic section at the end; returns its offset.
  size_t section(std::string_view rows, std::string_view trailer) {
    // Taken before appending, so it is the position of the "xref" keyword, the value that
    // startxref and /Prev need.
    size_t at = s.size();
    s += "xref\n" + std::string(rows) + "trailer\n" + std::string(trailer) + "\n";
    return at;
  }
  // Goes last, once the wanted section's offset is known. Any offset can be passed, including one
  // that is not the last section written.
  void finish(size_t startxref) { s += "startxref\n" + std::to_string(startxref) + "\n%%EOF\n"; }
};

// Sets the source and leaves the other fields at their defaults, so what a test later finds in the
// tables was put there by the test or by the call it checks.
Document doc_over(std::string_view text) {
  Document doc;
  doc.source = buffer_of(text);
  return doc;
}

// Writes v as width big-endian bytes, filling from the last byte back: be(100, 2) gives 00 64.
// Bits that do not fit the width are dropped, so offsets passed with width 2 must stay below
// 65,536.
std::string be(uint64_t v, int width) {
  std::string out(width, '\0');
  for (int i = width - 1; i >= 0; --i, v >>= 8) out[i] = static_cast<char>(v & 0xFF);
  return out;
}

// A view into the string, not a copy: the string must stay alive and unchanged while the span is
// in use.
std::span<const uint8_t> bytes_of(const std::string& s) {
  return std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}

PdfObject ints(std::initializer_list<int64_t> v) {
  Array a;
  for (int64_t x : v) a.push_back(PdfObject::integer(x));
  return PdfObject::array(std::move(a));
}

}  // namespace

// The header claims that numbering starts at 1, though the first row is the free entry with
// generation 65535 that belongs to object 0. Taken literally, the rows would give objects 2 and 3;
// the reader has to shift them down by one to get 1 and 2.
TEST(XrefChain, ClassicTableAndQuirk) {
  FileBuilder f;
  f.obj(1, "<< /Type /Catalog /Pages 2 0 R >>");
  f.obj(2, "<< /Type /Pages /Kids [] /Count 0 >>");
  std::string rows = "1 3\n" + FileBuilder::row(0, 65535, 'f') + FileBuilder::row(f.off[1], 0, 'n') +
                     FileBuilder::row(f.off[2], 0, 'n');
  size_t x = f.section(rows, "<< /Size 3 /Root 1 0 R >>");
  f.finish(x);
  Document doc = doc_over(f.s);
  ASSERT_TRUE(read_xref_chain(span_of(doc.source), x, 0, doc));
  EXPECT_EQ(doc.offsets, (std::map<uint32_t, uint64_t>{{1, f.off[1]}, {2, f.off[2]}}));
  EXPECT_TRUE(doc.trailer.find("Root"));
}

TEST(XrefChain, EntryRules) {
  FileBuilder f;
  f.obj(1, "<< /Type /Catalog >>");
  // The offsets are compared only for cases that should succeed, so a failing case says nothing
  // about what may be left in the document.
  struct Case {
    std::string rows;
    bool ok;
    std::map<uint32_t, uint64_t> offsets;
  };
  std::string one = FileBuilder::row(f.off[1], 0, 'n');
  // The last case also guards the renumbering of tables that start at 1: its "1 1" subsection
  // begins with an in-use row, so object 1 must keep its number.
  const Case cases[] = {
      {"0 2\n" + FileBuilder::row(0, 65535, 'f') + one, true, {{1, f.off[1]}}},
      // An in-use entry at offset 0 is skipped.
      {"0 3\n" + FileBuilder::row(0, 65535, 'f') + one + FileBuilder::row(0, 0, 'n'), true, {{1, f.off[1]}}},
      // An entry marked "x" fails the chain; so does one past the end of the file.
      {"0 2\n" + FileBuilder::row(0, 65535, 'f') + FileBuilder::row(f.off[1], 0, 'x'), false, {}},
      {"0 2\n" + FileBuilder::row(0, 65535, 'f') + FileBuilder::row(999999, 0, 'n'), false, {}},
      // A short table runs into "trailer" and fails.
      {"0 3\n" + FileBuilder::row(0, 65535, 'f') + one, false, {}},
      // A subsection header that is not two integers fails.
      {"0 x\n", false, {}},
      // Empty subsections are passed over.
      {"0 0\n1 1\n" + one, true, {{1, f.off[1]}}},
  };
  for (const Case& c : cases) {
    // Each case extends its own copy of the file, so f.off[1] stays right and no section from an
    // earlier case is present.
    FileBuilder g = f;
    size_t x = g.section(c.rows, "<< /Size 2 /Root 1 0 R >>");
    g.finish(x);
    Document doc = doc_over(g.s);
    bool ok = read_xref_chain(span_of(doc.source), x, 0, doc);
    EXPECT_EQ(ok, c.ok) << c.rows;
    if (c.ok) {
      EXPECT_EQ(doc.offsets, c.offsets) << c.rows;
    }
  }
}

TEST(XrefChain, StartAndTrailerFailures) {
  FileBuilder f;
  f.obj(1, "<< >>");
  size_t x = f.section("0 1\n" + FileBuilder::row(0, 65535, 'f'), "[1 2]");
  f.finish(x);
  Document doc = doc_over(f.s);
  // One document serves four failing reads: a trailer that is an array, offset 0 where the header
  // stands, an offset equal to the file size, and an ordinary object where a cross-reference
  // stream would be needed.
  EXPECT_FALSE(read_xref_chain(span_of(doc.source), x, 0, doc));  // trailer not a dictionary
  EXPECT_FALSE(read_xref_chain(span_of(doc.source), 0, 0, doc));
  EXPECT_FALSE(read_xref_chain(span_of(doc.source), f.s.size(), 0, doc));
  EXPECT_FALSE(read_xref_chain(span_of(doc.source), f.off[1], 0, doc));  // not an XRef stream
}

TEST(XrefChain, NewestSectionWinsAndFreeHides) {
  FileBuilder f;
  f.obj(1, "<< /Type /Catalog >>");
  f.obj(5, "<< /Old true >>");
  f.obj(6, "<< /Old true >>");
  // These rows must be built before object 6 is added a second time, because that call replaces
  // f.off[6] with the newer offset.
  std::string rows = "0 1\n" + FileBuilder::row(0, 65535, 'f') + "1 1\n" + FileBuilder::row(f.off[1], 0, 'n') +
                     "5 2\n" + FileBuilder::row(f.off[5], 0, 'n') + FileBuilder::row(f.off[6], 0, 'n');
  size_t old_section = f.section(rows, "<< /Size 7 /Root 1 0 R /Info 1 0 R >>");
  f.obj(6, "<< /New true >>");
  size_t new6 = f.off[6];
  // The newer section frees object 5 and moves object 6. The older section still lists both as in
  // use, so the reader must remember the freed number while it follows /Prev, or object 5 would
  // come back.
  std::string newer = "5 2\n" + FileBuilder::row(0, 1, 'f') + FileBuilder::row(new6, 0, 'n');
  size_t x = f.section(newer, "<< /Size 7 /Prev " + std::to_string(old_section) + " >>");
  f.finish(x);
  Document doc = doc_over(f.s);
  ASSERT_TRUE(read_xref_chain(span_of(doc.source), x, 0, doc));
  EXPECT_FALSE(doc.offsets.count(5));
  EXPECT_EQ(doc.offsets.at(6), new6);
  // Object 5 is missing from the offsets, yet the next number handed out has to lie above it.
  EXPECT_GT(doc.next_number, 5u);
  // Trailer keys come from the newest section first, the rest from older ones.
  EXPECT_TRUE(doc.trailer.find("Root"));
  EXPECT_TRUE(doc.trailer.find("Info"));
}

TEST(XrefChain, PrevLoopEndsWithSuccess) {
  FileBuilder f;
  f.obj(1, "<< /Type /Catalog >>");
  // The trailer has to name its own section's offset, so the offset is taken before the section is
  // written.
  size_t x = f.s.size();
  f.section("0 2\n" + FileBuilder::row(0, 65535, 'f') + FileBuilder::row(f.off[1], 0, 'n'),
            "<< /Size 2 /Root 1 0 R /Prev " + std::to_string(x) + " >>");
  f.finish(x);
  Document doc = doc_over(f.s);
  // Meeting a section a second time ends the walk without making it a failure; what was read on
  // the first visit is kept.
  EXPECT_TRUE(read_xref_chain(span_of(doc.source), x, 0, doc));
  EXPECT_EQ(doc.offsets.size(), 1u);
}

TEST(XrefChain, LongPrevChainIsBounded) {
  // 200,000 sections, each pointing at the previous one: read in one linear pass.
  constexpr int kSections = 200'000;
  FileBuilder f;
  f.obj(1, "<< /Type /Catalog /Pages 2 0 R >>");
  f.obj(2, "<< /Type /Pages /Kids [] /Count 0 >>");
  size_t prev = f.section("0 3\n" + FileBuilder::row(0, 65535, 'f') + FileBuilder::row(f.off[1], 0, 'n') +
                              FileBuilder::row(f.off[2], 0, 'n'),
                          "<< /Size 3 /Root 1 0 R >>");
  // These sections hold no entries and their trailers only /Prev, so the two offsets and /Root can
  // come only from the oldest section, at the far end of the chain.
  for (int i = 0; i < kSections; ++i) prev = f.section("0 0\n", "<</Prev " + std::to_string(prev) + ">>");
  f.finish(prev);
  auto doc = load_document(bytes_of(f.s));
  ASSERT_TRUE(doc);
  // Without this check the test could pass by a scan of the file, which would find the same two
  // objects.
  EXPECT_FALSE(doc->recovered);
  EXPECT_EQ(doc->offsets.size(), 2u);
}

TEST(XrefChain, SectionsRereadingTheFileMakeTheChainUnusable) {
  // Each trailer's unclosed string runs over every older section: read as written, the chain
  // would cost time quadratic in the file. It is given up and the file scanned instead.
  FileBuilder f;
  f.obj(1, "<< /Type /Catalog /Pages 2 0 R >>");
  f.obj(2, "<< /Type /Pages /Kids [] /Count 0 >>");
  size_t prev = f.section("0 3\n" + FileBuilder::row(0, 65535, 'f') + FileBuilder::row(f.off[1], 0, 'n') +
                              FileBuilder::row(f.off[2], 0, 'n'),
                          "<< /Size 3 /Root 1 0 R >>");
  // Offset of the one section with a real table and no /Prev. A read that starts here does not go
  // through the sections added by the loop below.
  size_t first = prev;
  // No closing parenthesis follows anywhere in the file, so each string runs on towards the end of
  // the file. With 100,000 sections that means reading about half the file per section on average.
  for (int i = 0; i < 100'000; ++i) prev = f.section("0 0\n", "<< /Prev " + std::to_string(prev) + " /X (");
  f.finish(prev);
  Document doc = doc_over(f.s);
  EXPECT_FALSE(read_xref_chain(span_of(doc.source), prev, 0, doc));
  auto loaded = load_document(bytes_of(f.s));
  ASSERT_TRUE(loaded);
  EXPECT_TRUE(loaded->recovered);
  // The scan finds objects 1 and 2 by their headers, so giving up the chain loses neither.
  EXPECT_EQ(loaded->objects.size(), 2u);
  // A sound chain of the same length is read.
  Document sound = doc_over(f.s);
  EXPECT_TRUE(read_xref_chain(span_of(sound.source), first, 0, sound));
}

TEST(XrefStream, WidthsAndRanges) {
  // The source is 4096 bytes of blanks: only its length matters here, as the limit against which
  // row offsets such as 999999 are checked.
  std::string pad(4096, ' ');
  struct Case {
    const char* what;
    PdfObject w;
    PdfObject index;  // Null: no /Index
    // Used when there is no /Index: the rows then number from 0 up to this size. The first case
    // sets it to 0 to show that /Index alone decides.
    int64_t size;
    std::string data;
    std::map<uint32_t, uint64_t> offsets;
    std::map<uint32_t, CompressedLocation> compressed;
    std::set<uint32_t> free;
  };
  // In the first case /W [1 2 1] makes 4-byte rows and /Index gives numbers 10, 11 and 20: type 1
  // puts 10 at offset 100, type 2 puts 11 in stream 7 at index 3, type 0 frees 20. Further down, a
  // type 2 row naming stream 0 is dropped, a width of -4 counts as 0 and 2.7 as 2, and a 9-byte
  // field loses its leading 7F and reads as 77.
  const Case cases[] = {
      {"index ranges", ints({1, 2, 1}), ints({10, 2, 20, 1}), 0,
       be(1, 1) + be(100, 2) + be(0, 1) + be(2, 1) + be(7, 2) + be(3, 1) + be(0, 1) + be(0, 2) + be(0, 1),
       {{10, 100}},
       {{11, {7, 3}}},
       {20}},
      {"zero-width type means in use", ints({0, 2, 0}), PdfObject(), 3, be(0, 2) + be(50, 2) + be(60, 2),
       {{1, 50}, {2, 60}},
       {},
       {}},
      {"truncated last entry", ints({1, 2, 1}), PdfObject(), 3, be(1, 1) + be(40, 2) + be(0, 1) + be(1, 1),
       {{0, 40}},
       {},
       {}},
      {"offset past the source is skipped", ints({1, 4, 0}), PdfObject(), 2, be(1, 1) + be(999999, 4) + be(1, 1) + be(9, 4),
       {{1, 9}},
       {},
       {}},
      {"unknown types are ignored", ints({1, 1, 0}), PdfObject(), 2, be(3, 1) + be(5, 1) + be(2, 1) + be(0, 1), {}, {}, {}},
      {"widths of zero read nothing", ints({0, 0, 0}), PdfObject(), 2, "xxxx", {}, {}, {}},
      {"W too short", ints({1, 2}), PdfObject(), 2, "xxxxxx", {}, {}, {}},
      {"negative and real widths", PdfObject::array({PdfObject::integer(-4), PdfObject::real(2.7), PdfObject::integer(0)}),
       PdfObject(), 1, be(30, 2), {{0, 30}}, {}, {}},
      {"wide fields keep their low 64 bits", ints({1, 9, 1}), PdfObject(), 1, be(1, 1) + std::string(1, '\x7F') + be(77, 8) + be(0, 1),
       {{0, 77}}, {}, {}},
  };
  for (const Case& c : cases) {
    Document doc = doc_over(pad);
    Dictionary dict{{"W", c.w}, {"Size", PdfObject::integer(c.size)}};
    // The key is left out altogether rather than set to null, so the default range is what gets
    // tested.
    if (!c.index.is_null()) dict.set("Index", c.index);
    FreeSet free;
    read_xref_stream(bytes_of(c.data), dict, doc, 0, free);
    EXPECT_EQ(doc.offsets, c.offsets) << c.what;
    EXPECT_EQ(doc.compressed, c.compressed) << c.what;
    EXPECT_EQ(free, c.free) << c.what;
  }
}

// The row reader the loader and the repair share gives each row its range's first number as
// written; the loader then takes range values as 32-bit numbers.
TEST(XrefStream, OneRowReaderForLoaderAndRepair) {
  // 4294967306 is 2^32 + 10, so the two readers differ visibly: the row reader reports the full
  // number, while the loader's tables get 10 and 11.
  Dictionary dict{{"W", ints({1, 2, 1})}, {"Index", ints({4294967306, 2})}};
  const std::string data = be(1, 1) + be(100, 2) + be(0, 1) + be(2, 1) + be(7, 2) + be(3, 1) + be(1, 1);
  auto layout = read_xref_stream_layout(dict);
  ASSERT_TRUE(layout);
  EXPECT_EQ(layout->row_size, 4u);
  std::vector<std::array<uint64_t, 5>> rows;
  for_each_xref_stream_row(bytes_of(data), *layout, [&](const XrefStreamRow& r) {
    rows.push_back({r.first, r.index, r.type, r.field2, r.field3});
  });
  // The third row's bytes run out: no partial row.
  EXPECT_EQ(rows, (std::vector<std::array<uint64_t, 5>>{{4294967306, 0, 1, 100, 0}, {4294967306, 1, 2, 7, 3}}));
  Document doc = doc_over(std::string(1000, ' '));
  FreeSet free;
  read_xref_stream(bytes_of(data), dict, doc, 0, free);
  EXPECT_EQ(doc.offsets, (std::map<uint32_t, uint64_t>{{10, 100}}));
  EXPECT_EQ(doc.compressed, (std::map<uint32_t, CompressedLocation>{{11, {7, 3}}}));
  // Three dictionaries without a usable layout: too few widths, a row size of zero, and no /W.
  for (const Dictionary& unread : {Dictionary{{"W", ints({1, 2})}}, Dictionary{{"W", ints({0, 0, 0})}}, Dictionary{}}) {
    EXPECT_FALSE(read_xref_stream_layout(unread));
  }
}

TEST(XrefStream, FirstEntryWinsAndFreeSetHides) {
  Document doc = doc_over(std::string(1000, ' '));
  // Object 4 is already marked free, as if a newer section had freed it.
  FreeSet free{4};
  // The ranges number the three rows 3, 4 and 3. The first row sets object 3 to offset 100, the
  // second is hidden by the free set, and the third, with offset 300, comes too late to replace
  // the first.
  Dictionary dict{{"W", ints({1, 2, 1})}, {"Index", ints({3, 2, 3, 1})}};
  std::string data = be(1, 1) + be(100, 2) + be(0, 1) + be(1, 1) + be(200, 2) + be(0, 1) + be(1, 1) + be(300, 2) + be(0, 1);
  read_xref_stream(bytes_of(data), dict, doc, 0, free);
  EXPECT_EQ(doc.offsets, (std::map<uint32_t, uint64_t>{{3, 100}}));
}

TEST(XrefStream, IntegerValue) {
  // Reals are cut towards zero, so -2.9 gives -2. NaN gives 0, and 1e300 is clamped to the largest
  // 64-bit value instead of overflowing. A name or a null pointer gives no value, which callers
  // can tell apart from 0.
  PdfObject i = PdfObject::integer(5), r = PdfObject::real(-2.9), n = PdfObject::real(std::nan("")),
            big = PdfObject::real(1e300), s = PdfObject::name("X");
  EXPECT_EQ(integer_value(&i), 5);
  EXPECT_EQ(integer_value(&r), -2);
  EXPECT_EQ(integer_value(&n), 0);
  EXPECT_EQ(integer_value(&big), INT64_MAX);
  EXPECT_EQ(integer_value(&s), std::nullopt);
  EXPECT_EQ(integer_value(nullptr), std::nullopt);
}

TEST(XrefStream, StreamSectionThroughTheLoader) {
  // An unfiltered cross-reference stream section with /Prev to itself.
  FileBuilder f;
  f.obj(1, "<< /Type /Catalog /Pages 2 0 R >>");
  f.obj(2, "<< /Type /Pages /Kids [] /Count 0 >>");
  // Taken before object 3 is written, because the stream holds its own offset twice: in its third
  // row and in /Prev.
  size_t xs = f.s.size();
  std::string rows = be(1, 1) + be(f.off[1], 2) + be(0, 1) + be(1, 1) + be(f.off[2], 2) + be(0, 1) + be(1, 1) +
                     be(xs, 2) + be(0, 1);
  f.obj(3, "<< /Type /XRef /W [1 2 1] /Index [1 3] /Size 4 /Root 1 0 R /Prev " + std::to_string(xs) +
               " /Length " + std::to_string(rows.size()) + " >>\nstream\n" + rows + "\nendstream");
  f.finish(xs);
  auto doc = load_document(bytes_of(f.s));
  ASSERT_TRUE(doc);
  EXPECT_FALSE(doc->recovered);
  // The cross-reference stream is recorded by number and kept out of the object table, which
  // leaves only objects 1 and 2 there.
  EXPECT_TRUE(doc->xref_stream_numbers.count(3));
  EXPECT_FALSE(doc->objects.count(3));
  EXPECT_EQ(doc->objects.size(), 2u);
}

TEST(ObjectStreams, MemberIndexMustMatch) {
  // Object stream 4 lists 10, 11, 12, 13; the cross-reference data says 12 is its member 2,
  // the header puts 12 at index 3.
  std::string header = "10 0 11 2 13 4 12 6 ";
  std::string body = "1 2 3 4 ";
  std::string stm = header + body;
  FileBuilder f;
  f.obj(1, "<< /Type /Catalog /Pages 2 0 R >>");
  f.obj(2, "<< /Type /Pages /Kids [] /Count 0 >>");
  f.obj(4, "<< /Type /ObjStm /N 4 /First " + std::to_string(header.size()) + " /Length " +
               std::to_string(stm.size()) + " >>\nstream\n" + stm + "\nendstream");
  Document doc = doc_over(f.s);
  doc.offsets = {{1, f.off[1]}, {2, f.off[2]}, {4, f.off[4]}};
  // Both 12 and 13 claim index 2 of stream 4. The header has 13 there, so only 13 may load.
  doc.compressed = {{10, {4, 0}}, {11, {4, 1}}, {12, {4, 2}}, {13, {4, 2}}};
  expand_object_streams(doc);
  EXPECT_EQ(doc.objects.at(10).object, PdfObject::integer(1));
  EXPECT_EQ(doc.objects.at(11).object, PdfObject::integer(2));
  EXPECT_TRUE(doc.objects.count(13));   // header index 2 matches
  EXPECT_FALSE(doc.objects.count(12));  // header index 3, table says 2
  EXPECT_TRUE(doc.xref_stream_numbers.count(4));
  // Members keep raw windows into the decoded buffer, not into the file.
  const auto& raw = doc.objects.at(10).raw;
  ASSERT_TRUE(raw);
  EXPECT_NE(raw->buffer, doc.source);
  // The window covers just the value, without the space that separates it from the next member.
  EXPECT_EQ(std::string(raw->bytes().begin(), raw->bytes().end()), "1");
}

TEST(ObjectStreams, OnlyAnObjectStreamIsKeptOutOfTheTable) {
  // Damaged rows name a page, a content stream and a missing object as holders of object 10.
  FileBuilder f;
  f.obj(4, "<< /Type /Page /MediaBox [0 0 10 10] >>");
  f.obj(5, "<< /Length 3 >>\nstream\nq Q\nendstream");
  Document doc = doc_over(f.s);
  doc.offsets = {{4, f.off[4]}, {5, f.off[5]}};
  // Object 6 has no offset, so nothing can show that it is something other than an object stream.
  // Its number is still recorded, while 4 and 5 turn out to be other kinds of object and are not.
  doc.compressed = {{10, {4, 0}}, {11, {5, 0}}, {12, {6, 0}}};
  expand_object_streams(doc);
  EXPECT_TRUE(doc.objects.count(4));
  EXPECT_FALSE(doc.xref_stream_numbers.count(4));
  EXPECT_FALSE(doc.xref_stream_numbers.count(5));
  EXPECT_TRUE(doc.xref_stream_numbers.count(6));
}

TEST(ObjectStreams, BrokenStreamsAreSkipped) {
  struct Case {
    std::string dict;
    std::string data;
  };
  // In the last case the data fits its dictionary, since the header "10 0 " is 5 bytes long and
  // the value 1 follows. The wrong /Type alone must keep object 10 out.
  const Case cases[] = {
      {"/Type /ObjStm /N 1 /First 50", "10 0 1"},                   // shorter than First
      {"/Type /ObjStm /N 1 /First 4 /Filter /FlateDecode", "10 0 1"},  // undecodable
      {"/Type /NotObjStm /N 1 /First 5", "10 0 1"},
  };
  for (const Case& c : cases) {
    FileBuilder f;
    f.obj(4, "<< " + c.dict + " /Length " + std::to_string(c.data.size()) + " >>\nstream\n" + c.data + "\nendstream");
    Document doc = doc_over(f.s);
    doc.offsets = {{4, f.off[4]}};
    doc.compressed = {{10, {4, 0}}};
    expand_object_streams(doc);
    EXPECT_FALSE(doc.objects.count(10)) << c.dict;
  }
}

TEST(ScanHeaders, Rules) {
  struct Case {
    std::string text;
    // Each pair is the object number and the position of its first digit, not of any white space
    // before it.
    std::vector<ObjectHeader> expected;
  };
  // Number, generation and "obj" must share a line, with the start of the text or white space
  // before them (a zero byte counts) and the end, white space or an opening delimiter or comment
  // after them. In "1 2 3 0 obj" the last two integers count, giving object 3 at position 4.
  // Numbers above 32 bits are dropped, and repeated headers are all reported.
  const Case cases[] = {
      {"1 0 obj", {{1, 0}}},
      {"x\n12 0 obj<<", {{12, 2}}},
      {"\t3 \t 0  obj%c", {{3, 1}}},
      {"4 0\nobj", {}},
      {"a5 0 obj", {}},
      {"6 0 objects", {}},
      {"7 0 obj(", {{7, 0}}},
      {"8 0 obj]", {}},
      {"1 2 3 0 obj", {{3, 4}}},
      {"4294967295 0 obj 4294967296 0 obj", {{4294967295u, 0}}},
      {"1 0 obj 1 0 obj", {{1, 0}, {1, 8}}},
      {"99", {}},
      {std::string(1, '\0') + "9 0 obj", {{9, 1}}},
  };
  for (const Case& c : cases) EXPECT_EQ(scan_object_headers(bytes_of(c.text)), c.expected) << c.text;
}

TEST(ObjectStreams, RetainedBuffersStayWithinTheBudget) {
  std::string stm = "10 0 (ten)";
  FileBuilder f;
  for (uint32_t n : {4u, 5u}) {
    f.obj(n, "<< /Type /ObjStm /N 1 /First 5 /Length " + std::to_string(stm.size()) + " >>\nstream\n" + stm +
                 "\nendstream");
  }
  auto make = [&] {
    Document doc = doc_over(f.s);
    doc.offsets = {{4, f.off[4]}, {5, f.off[5]}};
    // Stream 4 also names 10 in its header, but the table puts 10 in stream 5, so object 10 shows
    // whether stream 5 was expanded. Streams go in order of their own numbers, although the lowest
    // member is in stream 5.
    doc.compressed = {{10, {5, 0}}, {11, {4, 0}}};
    return doc;
  };
  // Room for one decoded buffer only: stream 4 (expanded first) is kept, 5 is not.
  Document doc = make();
  // Each stream decodes to 10 bytes, so a budget of 13 holds one buffer and not two. The budget of
  // 20 used below fits both exactly, which shows that the limit itself is allowed.
  expand_object_streams(doc, stm.size() + 3);
  EXPECT_FALSE(doc.objects.count(10));
  Document roomy = make();
  expand_object_streams(roomy, 2 * stm.size());
  EXPECT_TRUE(roomy.objects.count(10));
  EXPECT_GT(kObjectStreamBufferBudget, 0u);
}

TEST(ObjectStreams, FailedDecodesAreChargedToTheBudget) {
  // Stream 4 is broken Flate (it may have inflated a lot before failing); stream 5 is plain.
  std::string broken = "0123456789";
  std::string good = "11 0 (eleven)";
  FileBuilder f;
  f.obj(4, "<< /Type /ObjStm /N 1 /First 5 /Filter /FlateDecode /Length " + std::to_string(broken.size()) +
               " >>\nstream\n" + broken + "\nendstream");
  f.obj(5, "<< /Type /ObjStm /N 1 /First 5 /Length " + std::to_string(good.size()) + " >>\nstream\n" + good +
               "\nendstream");
  // Returns whether object 11, in the sound stream that is expanded second, was loaded within the
  // given budget.
  auto run = [&](uint64_t budget) {
    Document doc = doc_over(f.s);
    doc.offsets = {{4, f.off[4]}, {5, f.off[5]}};
    doc.compressed = {{10, {4, 0}}, {11, {5, 0}}};
    expand_object_streams(doc, budget);
    return doc.objects.count(11) == 1;
  };
  // Stream 5 needs only 13 bytes, so 5,000 would be plenty if the failed decode of stream 4 cost
  // nothing.
  EXPECT_FALSE(run(5'000));
  EXPECT_TRUE(run(1'000'000));
}

TEST(ObjectStreams, EncryptedFileLoadsWithItsRootStillCompressed) {
  // Root (object 1) lives in object stream 4; the file is encrypted, so nothing is expanded
  // and the missing catalog is no error yet.
  std::string stm = "1 0 << /Type /Catalog /Pages 2 0 R >>";
  FileBuilder f;
  f.obj(3, "<< /Filter /Standard /V 1 /R 2 >>");
  f.obj(4, "<< /Type /ObjStm /N 1 /First 4 /Length " + std::to_string(stm.size()) + " >>\nstream\n" + stm +
               "\nendstream");
  size_t xs = f.s.size();
  std::string rows = be(2, 1) + be(4, 2) + be(0, 1) + be(1, 1) + be(f.off[3], 2) + be(0, 1) + be(1, 1) +
                     be(f.off[4], 2) + be(0, 1) + be(1, 1) + be(xs, 2) + be(0, 1);
  // /Index covers object 1 and then 3 to 5. The first row is type 2 and places the root in stream
  // 4 at index 0; the other three give file offsets.
  f.obj(5, "<< /Type /XRef /W [1 2 1] /Index [1 1 3 3] /Size 6 /Root 1 0 R /Encrypt 3 0 R /Length " +
               std::to_string(rows.size()) + " >>\nstream\n" + rows + "\nendstream");
  f.finish(xs);
  auto doc = load_document(bytes_of(f.s));
  ASSERT_TRUE(doc);
  EXPECT_TRUE(doc->encrypted);
  EXPECT_FALSE(doc->recovered);
  EXPECT_EQ(doc->compressed.at(1), (CompressedLocation{4, 0}));
  EXPECT_FALSE(doc->objects.count(1));
  // While the file is encrypted, stream 4 stays in the table as an ordinary object, because it
  // still has to be decrypted before its members can be read.
  EXPECT_TRUE(doc->objects.count(4));
  EXPECT_FALSE(doc->xref_stream_numbers.count(4));
  // Once decrypted (here: nothing to decrypt), expanding brings the catalog in.
  doc->encrypted = false;
  expand_object_streams(*doc);
  EXPECT_TRUE(doc->objects.at(1).object.is_dict());
}

TEST(ObjectStreams, MembersReadPastTheNextMembersOffset) {
  // Headers whose offsets overlap: each member is read from its offset to the end of its
  // own value, whatever the next member's offset says.
  struct Case {
    std::string header;
    std::string body;
    std::vector<std::pair<uint32_t, PdfObject>> expected;
  };
  Dictionary a;
  dict_set(a, "A", PdfObject::integer(1));
  // In the first case offset 5 falls inside the dictionary of object 11, just before its 1, so
  // object 12 reads as 1. In the second, object 7 takes all eight digits although object 8 starts
  // at the fifth. The third swaps the offsets, so they need not rise.
  const Case cases[] = {
      {"11 0 12 5 ", "<< /A 1 >>", {{11, PdfObject::dict(a)}, {12, PdfObject::integer(1)}}},
      {"7 0 8 4 ", "12345678", {{7, PdfObject::integer(12345678)}, {8, PdfObject::integer(5678)}}},
      {"7 4 8 0 ", "12345678", {{7, PdfObject::integer(5678)}, {8, PdfObject::integer(12345678)}}},
  };
  for (const Case& c : cases) {
    const std::string stm = c.header + c.body;
    FileBuilder f;
    f.obj(4, "<< /Type /ObjStm /N 2 /First " + std::to_string(c.header.size()) + " /Length " +
                 std::to_string(stm.size()) + " >>\nstream\n" + stm + "\nendstream");
    Document doc = doc_over(f.s);
    doc.offsets = {{4, f.off[4]}};
    // The expected values are listed in header order, since a member's position there is the index
    // its entry must carry.
    doc.compressed = {{c.expected[0].first, {4, 0}}, {c.expected[1].first, {4, 1}}};
    expand_object_streams(doc);
    for (const auto& [n, value] : c.expected) {
      ASSERT_TRUE(doc.objects.count(n)) << c.header << n;
      EXPECT_EQ(doc.objects.at(n).object, value) << c.header << n;
    }
  }
}

TEST(ObjectStreams, ManyMembersIntoOneLongValueStayBounded) {
  // Twenty thousand members all pointing at one 200,000-element array: the first gets the
  // whole array, and reading stops long before every member has re-read it.
  constexpr size_t kMembers = 20'000;
  std::string header;
  // The numbers grow from three to five digits, so the header's length is measured for /First
  // rather than worked out from the count.
  for (size_t i = 0; i < kMembers; ++i) header += std::to_string(100 + i) + " 0 ";
  std::string body = "[";
  // Each element takes 2 bytes, so the array is about 400,000 bytes long. Reading it once for each
  // of 20,000 members would mean about 8 billion bytes.
  for (size_t i = 0; i < 200'000; ++i) body += "0 ";
  body += "]";
  const std::string stm = header + body;
  FileBuilder f;
  f.obj(4, "<< /Type /ObjStm /N " + std::to_string(kMembers) + " /First " + std::to_string(header.size()) +
               " /Length " + std::to_string(stm.size()) + " >>\nstream\n" + stm + "\nendstream");
  Document doc = doc_over(f.s);
  doc.offsets = {{4, f.off[4]}};
  doc.compressed = {{100, {4, 0}}};
  expand_object_streams(doc);
  ASSERT_TRUE(doc.objects.count(100));
  ASSERT_TRUE(doc.objects.at(100).object.is_array());
  // The limit on repeated reading must not cut the first value short, so its full length is
  // checked.
  EXPECT_EQ(doc.objects.at(100).object.as_array().size(), 200'000u);
  EXPECT_LT(doc.objects.size(), 50u);
}
