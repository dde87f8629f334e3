// The writer's byte-level rules: header, framing, table, trailer, value syntax, numbering,
// stream compression, and that writing never changes the document.
#include <gtest/gtest.h>

#include <cmath>

#include "parser.hpp"
#include "writer.hpp"
#include "zlib_deflate.hpp"

namespace tesk::pdf {
namespace {

std::string text(const Bytes& b) { return std::string(b.begin(), b.end()); }

// Returns the value exactly as written, or a marker when the writer dropped the key. The search
// runs from the tag to the end of the dictionary, so /V has to be the last key written.
std::string value_text(const PdfObject& v, bool alternate = false) {
  // A one-object document whose catalog holds the value under /V.
  Document doc = new_document();
  doc.objects[2].object.as_dict_mut().set("V", clone_object(v));
  // The switch is global, so its former value is put back after the write; otherwise later cases
  // would be written in the wrong syntax.
  bool saved = alternate_syntax;
  alternate_syntax = alternate;
  std::string out = text(write_document(doc, WriteOptions{}, WriteNone{}));
  alternate_syntax = saved;
  const std::string tag = "/V ";
  auto at = out.find(tag);
  if (at == std::string::npos) return "<absent>";
  auto end = out.find(">>\nendobj", at);
  return out.substr(at + tag.size(), end - at - tag.size());
}

TEST(Writer, NewDocumentGolden) {
  // The offsets follow from the byte counts: the header takes 9 + 10 = 19 bytes, the first object
  // 47, which puts the second at 66, and that one 50, which puts the table at 116. A change of one
  // byte in the layout shifts all the later numbers.
  const std::string expected =
      "%PDF-1.7\n%\xC2\xAA\xC2\xBB\xC3\x8C\xC3\x9D\n"
      "1 0 obj\n<</Type /Catalog /Pages 2 0 R>>\nendobj\n"
      "2 0 obj\n<</Type /Pages /Kids [] /Count 0>>\nendobj\n"
      "xref\n0 3\n0000000000 65535 f \n0000000019 00000 n \n0000000066 00000 n \n"
      "trailer\n<</Size 3 /Root 1 0 R>>\nstartxref\n116\n%%EOF\n";
  Bytes out = write_document(new_document(), WriteOptions{}, WriteNone{});
  EXPECT_EQ(out.size(), 237u);
  EXPECT_EQ(text(out), expected);
}

TEST(Writer, ValueSyntax) {
  struct Case {
    PdfObject value;
    const char* text;
    const char* alternate;
  };
  // Reals are written without an exponent, rounded to six decimals and stripped of trailing zeros.
  // A tiny negative becomes 0 with no minus sign, NaN becomes 0, and 1e23 shows the exact value of
  // the nearest double. The alternate syntax differs here in the case of hex digits in names. A
  // null alternate means that form is not checked.
  const Case cases[] = {
      {PdfObject::real(std::nan("")), "0", "0"},
      {PdfObject::real(1e20), "100000000000000000000", nullptr},
      {PdfObject::real(1e23), "99999999999999991611392", nullptr},
      {PdfObject::real(1.23456789), "1.234568", nullptr},
      {PdfObject::real(0.5), "0.5", nullptr},
      {PdfObject::real(2.0000000004), "2", nullptr},
      {PdfObject::real(-0.0000001), "0", nullptr},
      {PdfObject::real(-2.5), "-2.5", nullptr},
      {PdfObject::integer(-42), "-42", nullptr},
      {PdfObject::name("A B"), "/A#20B", "/A#20B"},
      {PdfObject::name("caf\xE9"), "/caf#E9", "/caf#e9"},
      {PdfObject::name("a#(/)"), "/a#23#28#2F#29", "/a#23#28#2f#29"},
      {PdfObject::string("a(b)\\\n\r\t\x01z"), "(a\\(b\\)\\\\\\n\\r\\011\\001z)", nullptr},
      {PdfObject::string("\x01\xAB", StringFormat::Hex), "<01ab>", nullptr},
      {PdfObject::array({PdfObject::reference(99), PdfObject::integer(1)}), "[null 1]", nullptr},
      {PdfObject::boolean(true), "true", nullptr},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(value_text(c.value), c.text);
    if (c.alternate) {
      EXPECT_EQ(value_text(c.value, true), c.alternate);
    }
  }
  // A dictionary value pointing nowhere disappears; under the alternate syntax it is null.
  EXPECT_EQ(value_text(PdfObject::reference(99)), "<absent>");
  EXPECT_EQ(value_text(PdfObject::reference(99), true), "null");
}

TEST(Writer, StreamCompressionDecision) {
  // Returns the stream's dictionary as written. The stream is hung on /S so that it is reachable,
  // and comes out as object 3 after the two objects of a new document; the 8 skipped bytes are the
  // length of its object line.
  auto stream_header = [](Bytes data, WriteOptions o) {
    Document doc = new_document();
    uint32_t n = add_stream_object(doc, std::move(data), {});
    doc.objects[2].object.as_dict_mut().set("S", PdfObject::reference(n));
    std::string out = text(write_document(doc, o, WriteNone{}));
    auto at = out.find("3 0 obj\n");
    return out.substr(at + 8, out.find("\nstream\n", at) - at - 8);
  };
  WriteOptions compress{false, true, false, std::nullopt};
  // Compression is kept only if the result plus 24 bytes is smaller than the data: 12 + 24 = 36 is
  // below 40.
  EXPECT_EQ(stream_header(Bytes(40, 'a'), compress), "<</Length 12 /Filter /FlateDecode>>");
  EXPECT_EQ(stream_header(Bytes(40, 'a'), WriteOptions{}), "<</Length 40>>");
  // For 32 bytes the compressed form would have to be under 8 bytes to pay off, so the data stays
  // as it is.
  EXPECT_EQ(stream_header(Bytes(32, 'a'), compress), "<</Length 32>>");
  // 33 bytes whose deflate form is 20: not less than 33 once 24 are added.
  Bytes near(33, 'a');
  near[32] = 'b';
  ASSERT_LE(zlib_compress(near).size() + 24, 33u + 24u);
  if (zlib_compress(near).size() + 24 >= 33) {
    EXPECT_EQ(stream_header(near, compress), "<</Length 33>>");
  }
}

TEST(Writer, NumberingPlaceholdersAndIndirectLength) {
  Document doc = new_document();
  // Object 5 refers to the missing 40 in an array and as a value; Length is indirect.
  set_object(doc, 6, PdfObject::integer(3));
  Dictionary sd;
  dict_set(sd, "Length", PdfObject::reference(6));
  set_object(doc, 5, PdfObject::stream(std::move(sd), StreamData::owned({'x', 'y', 'z'})));
  Dictionary holder;
  dict_set(holder, "A", PdfObject::array({PdfObject::reference(40)}));
  dict_set(holder, "D", PdfObject::reference(40));
  dict_set(holder, "S", PdfObject::reference(5));
  set_object(doc, 7, PdfObject::dict(std::move(holder)));
  doc.objects[2].object.as_dict_mut().set("H", PdfObject::reference(7));

  std::string all = text(write_document(doc, WriteOptions{true, false, false, std::nullopt}, WriteNone{}));
  // Numbers 1,2,5,6,7 plus placeholder 40 in ascending order: 40 becomes 6.
  EXPECT_NE(all.find("6 0 obj\nnull\nendobj\n"), std::string::npos) << all;
  // The old numbers 1, 2, 5, 6, 7 and 40 close up to 1 to 6, so the stream 5 is now 3. Both uses
  // of the missing 40 share the single placeholder 6.
  EXPECT_NE(all.find("<</A [6 0 R] /D 6 0 R /S 3 0 R>>"), std::string::npos) << all;
  // The length is written as a direct number, although the source held a reference.
  EXPECT_NE(all.find("<</Length 3>>\nstream\nxyz\nendstream"), std::string::npos) << all;

  std::string reach = text(write_document(doc, WriteOptions{}, WriteNone{}));
  // With default options no placeholder is made. The missing object becomes null in the array,
  // where dropping it would shift later elements, and /D disappears. Numbers follow reachability
  // from the catalog, so the stream is 4, after the holder.
  EXPECT_NE(reach.find("<</A [null] /S 4 0 R>>"), std::string::npos) << reach;
}

TEST(Writer, DeterministicAndLeavesTheDocumentAlone) {
  const std::string src =
      "%PDF-1.4\n1 0 obj\n<< /Type /Catalog /Pages 2 0 R >>\nendobj\n2 0 obj\n<< /Type /Pages /Kids [3 0 R] "
      "/Count 1 >>\nendobj\n3 0 obj\n<< /Type /Page /Parent 2 0 R /MediaBox [0 0 10 10] /Contents 4 0 R >>\nendobj\n"
      "4 0 obj\n<< /Length 5 >>\nstream\nq Q  \nendstream\nendobj\ntrailer\n<< /Root 1 0 R /Size 5 >>\n%%EOF\n";
  auto doc = load_document(std::span(reinterpret_cast<const uint8_t*>(src.data()), src.size()));
  ASSERT_TRUE(doc);
  // A deep copy is taken before the first write, so the later comparison would show a change made
  // in place.
  const Dictionary before = clone_dict(doc->objects[3].object.as_dict());
  WriteOptions reuse{true, true, true, std::nullopt};
  Bytes a = write_document(*doc, reuse, WriteNone{});
  Bytes b = write_document(*doc, reuse, WriteNone{});
  EXPECT_EQ(a, b);
  EXPECT_EQ(doc->objects[3].object.as_dict(), before);
  // Raw reuse copies the source spelling of unchanged objects.
  EXPECT_NE(text(a).find("<< /Type /Catalog /Pages 2 0 R >>"), std::string::npos);

  auto again = load_document(std::span<const uint8_t>(a));
  ASSERT_TRUE(again);
  // The output must load by its own table, with neither recovery nor a rebuilt table, and hold the
  // same four objects: catalog, page tree, page and contents.
  EXPECT_FALSE(again->recovered);
  EXPECT_FALSE(again->xref_rebuilt);
  EXPECT_EQ(again->objects.size(), 4u);
}

TEST(Writer, WrappersSetAndRestoreSwitches) {
  own_deflate = false;
  alternate_syntax = false;
  Document doc = new_document();
  // A reference to a missing object makes the switch visible: it is written as null under the
  // alternate syntax and left out otherwise.
  doc.objects[2].object.as_dict_mut().set("X", PdfObject::reference(77));
  std::string out = text(write_document_bytes(doc, std::nullopt));
  EXPECT_NE(out.find("/X null"), std::string::npos);  // alternate syntax was on inside
  EXPECT_FALSE(own_deflate);
  EXPECT_FALSE(alternate_syntax);
  // Starting from true shows that the wrapper puts back the former value; one that merely cleared
  // the switch would pass the checks above and fail here.
  alternate_syntax = true;
  write_with_key_material(doc, std::nullopt);
  EXPECT_TRUE(alternate_syntax);
  // The global is reset by hand because tests that run later in the same process would otherwise
  // inherit it.
  alternate_syntax = false;
}

}  // namespace
}  // namespace tesk::pdf
