// The writer's byte-level rules: header, framing, table, trailer, value syntax, numbering,
// stream compression, and that writing never changes the document.
#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <iomanip>
#include <random>
#include <map>

#include "core/crypto.hpp"
#include "core/parser.hpp"
#include "core/parser_load.hpp"
#include "core/writer.hpp"
#include "core/zlib_deflate.hpp"
#include "test_support.hpp"

namespace tesk::pdf {
namespace {

// Copies byte for byte, zero bytes included, so binary stream data and the header's high bytes
// survive and the tests can search the output with plain string finds.
std::string text(const Bytes& b) { return std::string(b.begin(), b.end()); }

// Returns how the writer spells one value: it writes a document and cuts out what stands between
// "/V " and the end of the catalog. Returns "<absent>" when the writer dropped the entry. The
// value must not itself contain ">>\nendobj", which marks the end of the cut.
std::string value_text(const PdfObject& v, bool alternate = false) {
  // A one-object document whose catalog holds the value under /V.
  Document doc = new_document();
  // Object 2 is the catalog here and object 1 the page tree root; the default write starts from
  // Root, so the catalog comes out as object 1. Set last, /V is the final entry, which is why the
  // catalog's closing ">>" ends the value.
  doc.objects[2].object.as_dict_mut().set("V", clone_object(v));
  // The syntax switch outlives this call, so its earlier value is put back right after the write;
  // otherwise a later test would get the other spelling.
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

// Pins the whole file, so any change in framing shows up here. The offsets follow from the
// lengths: the two header lines take 9 + 10 = 19 bytes, object 1 takes 47 and starts object 2 at
// 66, and object 2 takes 50 and puts the table at 116.
TEST(Writer, NewDocumentGolden) {
  const std::string expected =
      "%PDF-1.7\n%\xC2\xAA\xC2\xBB\xC3\x8C\xC3\x9D\n"
      "1 0 obj\n<</Type /Catalog /Pages 2 0 R>>\nendobj\n"
      "2 0 obj\n<</Type /Pages /Kids [] /Count 0>>\nendobj\n"
      "xref\n0 3\n0000000000 65535 f \n0000000019 00000 n \n0000000066 00000 n \n"
      "trailer\n<</Size 3 /Root 1 0 R>>\nstartxref\n116\n%%EOF\n";
  Bytes out = write_document(new_document(), WriteOptions{}, WriteNone{});
  // Compared apart from the text so that a length error is reported as a plain number: 116 bytes
  // before the table plus 121 for table, trailer and end marker.
  EXPECT_EQ(out.size(), 237u);
  EXPECT_EQ(text(out), expected);
}

// Reals are written as to_chars writes them to six decimals, trailing zeros and a bare point
// left out, "-0" as "0": checked over values near halves of the last place, tiny and large
// magnitudes, and values just off integers.
TEST(Writer, RealsMatchSixDecimalRounding) {
  // Independent model of the expected spelling. Non-finite values give "0", values within 1e-9 of
  // an integer are printed without decimals, and the rest get six decimals with the tail trimmed,
  // so 2.675 goes from "2.675000" to "2.675".
  auto reference = [](double v) {
    if (!std::isfinite(v)) return std::string("0");
    const double rounded = std::round(v);
    // Fixed notation spells out each digit of a large double: 1e300 needs 301 characters and the
    // largest finite double 309, so 400 leaves room for sign and decimals.
    char buf[400];
    if (std::fabs(rounded - v) < 1e-9) {
      // Rounding a tiny negative such as -1e-300 gives negative zero, which to_chars would print
      // as "-0"; swapping in 0.0 avoids that.
      auto r = std::to_chars(buf, buf + sizeof buf, rounded == 0 ? 0.0 : rounded, std::chars_format::fixed, 0);
      return std::string(buf, r.ptr);
    }
    auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, 6);
    std::string s(buf, r.ptr);
    // Zeros may be trimmed only behind a decimal point; without this guard the digits of an
    // integer such as 100 would be cut to 1.
    if (s.find('.') != std::string::npos) {
      while (!s.empty() && s.back() == '0') s.pop_back();
      if (!s.empty() && s.back() == '.') s.pop_back();
    }
    // -0.0000004 is too far from zero for the integer branch; it prints as "-0.000000", trims to
    // "-0" and is turned into "0" here.
    return s.empty() || s == "-0" ? std::string("0") : s;
  };
  // A fixed seed makes each run draw the same sequence, so a failing value can be reproduced.
  std::mt19937_64 random(11);
  std::vector<double> values = {0.5e-6, 1.5e-6, -2.5e-6, 0.0000004, -0.0000004, 999999.9999995, 1e6 - 1e-7,
                                -1e6 + 1e-7, 0.1, 0.7, 612.0000001, 1e300, -1e-300, 123.4567805, 2.675};
  for (int i = 0; i < 300000; ++i) {
    // The exponent runs from -8 to 5. With a base between -2,000,000 and just under 2,000,000 in
    // steps of 0.001, the values reach from far below the sixth decimal up to about 2e11.
    const double scale = std::pow(10.0, static_cast<double>(random() % 14) - 8);
    // The remainder is unsigned, so it is cast to a signed type before 2000000000 is taken off;
    // subtracting first would wrap instead of giving negative numbers.
    double v = static_cast<double>(static_cast<int64_t>(random() % 4000000000) - 2000000000) / 1000.0 * scale;
    if (i % 3 == 0) v = (std::floor(v * 1e6) + 0.5) / 1e6;  // next to a half of the last place
    values.push_back(v);
  }
  for (double v : values) {
    std::string written;
    write_real(v, written);
    // Seventeen significant digits identify a double exactly, so the failure message names the
    // very value that broke. The assertion stops at the first mismatch rather than printing
    // thousands.
    ASSERT_EQ(written, reference(v)) << std::setprecision(17) << v;
  }
}

TEST(Writer, ValueSyntax) {
  // `text` is the default spelling and `alternate` the one with the alternate switch on. A null
  // `alternate` means only the default spelling is checked for that value.
  struct Case {
    PdfObject value;
    const char* text;
    const char* alternate;
  };
  // Each row pins one rule. 1e23 prints the exact value of the nearest double, hence the odd
  // digits; 2.0000000004 lies within 1e-9 of 2 and loses its decimals; name escapes differ between
  // the syntaxes only in the case of the hex digits; a tab becomes octal \011, while line feed and
  // carriage return have short escapes.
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
      {PdfObject::name("Plain.Name-1"), "/Plain.Name-1", "/Plain.Name-1"},
      {PdfObject::name("{x"), "/#7Bx", "/#7bx"},
      {PdfObject::name("x}"), "/x#7D", "/x#7d"},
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
  // The same dangling reference takes both paths: the default syntax drops the key, the alternate
  // one keeps the key and writes null.
  EXPECT_EQ(value_text(PdfObject::reference(99), true), "null");
}

TEST(Writer, StreamCompressionDecision) {
  // Writes a document with one extra stream and returns that stream's dictionary as text. The new
  // stream is object 3 both in the document and in the output, and the 8 skipped characters are "3
  // 0 obj\n".
  auto stream_header = [](Bytes data, WriteOptions o) {
    Document doc = new_document();
    uint32_t n = add_stream_object(doc, std::move(data), {});
    // The default write leaves out objects that cannot be reached from the catalog, so without
    // this entry there would be no object 3 to find.
    doc.objects[2].object.as_dict_mut().set("S", PdfObject::reference(n));
    std::string out = text(write_document(doc, o, WriteNone{}));
    auto at = out.find("3 0 obj\n");
    return out.substr(at + 8, out.find("\nstream\n", at) - at - 8);
  };
  // In order, the options are: write all objects rather than only the reachable ones, compress
  // streams, reuse source bytes, and an optional separate choice for images.
  WriteOptions compress{false, true, false, std::nullopt};
  // Forty equal bytes deflate to 12, and 12 + 24 = 36 is less than 40, so the compressed form is
  // used. Without the compress option the same data stays at 40.
  EXPECT_EQ(stream_header(Bytes(40, 'a'), compress), "<</Length 12 /Filter /FlateDecode>>");
  EXPECT_EQ(stream_header(Bytes(40, 'a'), WriteOptions{}), "<</Length 40>>");
  // 32 bytes would need a deflate form shorter than 8 to win, and the zlib header and checksum
  // already take 6 of those, so this length stays uncompressed.
  EXPECT_EQ(stream_header(Bytes(32, 'a'), compress), "<</Length 32>>");
  // 33 bytes whose deflate form is 20: not less than 33 once 24 are added.
  Bytes near(33, 'a');
  near[32] = 'b';
  // Taking 24 off both sides, this asks that the compressed form be no longer than the 33 input
  // bytes.
  ASSERT_LE(zlib_compress(near).size() + 24, 33u + 24u);
  // Below 9 compressed bytes the stream would be worth compressing, so the uncompressed header is
  // expected only from 9 upwards.
  if (zlib_compress(near).size() + 24 >= 33) {
    EXPECT_EQ(stream_header(near, compress), "<</Length 33>>");
  }
}

// Compares the two numbering modes on one document. Writing all objects keeps ascending source
// order and gives a missing array target a null object; writing only reachable objects numbers
// them as they are met from the catalog and puts null straight into the array.
TEST(Writer, NumberingPlaceholdersAndIndirectLength) {
  Document doc = new_document();
  // Object 5 refers to the missing 40 in an array and as a value; Length is indirect.
  set_object(doc, 6, PdfObject::integer(3));
  Dictionary sd;
  // The length is a reference to object 6, which holds 3. The output must carry the number itself,
  // as the expected "<</Length 3>>" shows.
  dict_set(sd, "Length", PdfObject::reference(6));
  set_object(doc, 5, PdfObject::stream(std::move(sd), StreamData::owned({'x', 'y', 'z'})));
  Dictionary holder;
  dict_set(holder, "A", PdfObject::array({PdfObject::reference(40)}));
  // On its own, a dictionary entry with a missing target would be dropped. It is kept in the first
  // write because the array above already gave 40 a placeholder to point at.
  dict_set(holder, "D", PdfObject::reference(40));
  dict_set(holder, "S", PdfObject::reference(5));
  set_object(doc, 7, PdfObject::dict(std::move(holder)));
  doc.objects[2].object.as_dict_mut().set("H", PdfObject::reference(7));

  std::string all = text(write_document(doc, WriteOptions{true, false, false, std::nullopt}, WriteNone{}));
  // Numbers 1,2,5,6,7 plus placeholder 40 in ascending order: 40 becomes 6.
  EXPECT_NE(all.find("6 0 obj\nnull\nendobj\n"), std::string::npos) << all;
  // The source numbers 5, 6, 7 and 40 become 3, 4, 5 and 6, so the stream is now 3 and both uses
  // of 40 read 6 0 R.
  EXPECT_NE(all.find("<</A [6 0 R] /D 6 0 R /S 3 0 R>>"), std::string::npos) << all;
  EXPECT_NE(all.find("<</Length 3>>\nstream\nxyz\nendstream"), std::string::npos) << all;

  std::string reach = text(write_document(doc, WriteOptions{}, WriteNone{}));
  // Here the catalog is 1, the page tree 2, the holder 3 and the stream 4. With no placeholder
  // written, /A holds null and /D is gone.
  EXPECT_NE(reach.find("<</A [null] /S 4 0 R>>"), std::string::npos) << reach;
}

// Writes the same loaded document twice, expects identical bytes and an unchanged page dictionary,
// and then loads the result to show that its table can be followed.
TEST(Writer, DeterministicAndLeavesTheDocumentAlone) {
  const std::string src =
      "%PDF-1.4\n1 0 obj\n<< /Type /Catalog /Pages 2 0 R >>\nendobj\n2 0 obj\n<< /Type /Pages /Kids [3 0 R] "
      "/Count 1 >>\nendobj\n3 0 obj\n<< /Type /Page /Parent 2 0 R /MediaBox [0 0 10 10] /Contents 4 0 R >>\nendobj\n"
      "4 0 obj\n<< /Length 5 >>\nstream\nq Q  \nendstream\nendobj\ntrailer\n<< /Root 1 0 R /Size 5 >>\n%%EOF\n";
  auto doc = load_document(std::span(reinterpret_cast<const uint8_t*>(src.data()), src.size()));
  ASSERT_TRUE(doc);
  // Cloned before the first write, so that the later comparison has something the writer cannot
  // have touched.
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
  // The source text has no cross-reference table, but the output does; loading it must need
  // neither recovery nor a rebuilt table. Four objects confirm that none was lost or added.
  EXPECT_FALSE(again->recovered);
  EXPECT_FALSE(again->xref_rebuilt);
  EXPECT_EQ(again->objects.size(), 4u);
}

// Lower-case digits, high half first, so 0xAB gives "ab". This has to match the writer's own hex
// strings, since the results are searched for in its output.
std::string hex_of(std::span<const uint8_t> b) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string h;
  for (uint8_t c : b) {
    h.push_back(kHex[c >> 4]);
    h.push_back(kHex[c & 15]);
  }
  return h;
}
// A view, not a copy: the characters must outlive the span. The length comes from the view, so
// zero bytes inside the text count.
std::span<const uint8_t> bytes_of(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

// A well-formed classic file from numbered object bodies, table offsets computed.
Bytes make_pdf(const std::vector<std::pair<uint32_t, std::string>>& objects, const std::string& trailer) {
  std::vector<std::pair<int, std::string>> in_order;
  uint32_t top = 0;
  for (const auto& [n, body] : objects) {
    in_order.emplace_back(static_cast<int>(n), body);
    // /Size must be one above the highest number, not the object count: objects 1, 2 and 7 give
    // /Size 8.
    top = std::max(top, n);
  }
  const std::string out =
      testing::classic_table_pdf_in_order(in_order, "<< /Size " + std::to_string(top + 1) + " " + trailer + " >>");
  return Bytes(out.begin(), out.end());
}

// Checks which dictionary entries the writer replaces, drops or appends when it compresses a
// stream, and which streams it refuses to compress. Each case carries the same 40 bytes, so Length
// 12 means compressed and Length 40 left alone.
TEST(Writer, StreamDictionaryOverrides) {
  struct Case {
    const char* what;
    std::vector<DictEntry> entries;
    WriteOptions options;
    const char* header;
  };
  const WriteOptions compress{false, true, false, std::nullopt};
  // Differs from `compress` only in raw reuse. With no explicit image choice, that alone decides
  // whether an image stream is compressed.
  const WriteOptions compress_reuse{false, true, true, std::nullopt};
  std::vector<Case> cases;
  // A null Filter counts as no filter, yet its slot is kept, so the new name goes first.
  // DecodeParms must go, since it would describe parameters for a filter that is not the one now
  // applied.
  cases.push_back({"null Filter replaced in place, DecodeParms dropped, Length in place",
                   {{"Filter", PdfObject::null()}, {"DecodeParms", PdfObject::dict()}, {"Length", PdfObject::reference(99)}},
                   compress,
                   "<</Filter /FlateDecode /Length 12>>"});
  cases.push_back({"Filter and Length appended in that order",
                   {{"DecodeParms", PdfObject::dict({{"K", PdfObject::integer(1)}})}},
                   compress,
                   "<</Filter /FlateDecode /Length 12>>"});
  cases.push_back({"left alone when not compressed",
                   {{"DecodeParms", PdfObject::dict({{"K", PdfObject::integer(1)}})}, {"Length", PdfObject::null()}},
                   WriteOptions{},
                   "<</DecodeParms <</K 1>> /Length 40>>"});
  // Cross-reference and object streams stay uncompressed even with compression on, as does a
  // stream that already has a filter.
  cases.push_back({"XRef", {{"Type", PdfObject::name("XRef")}}, compress, "<</Type /XRef /Length 40>>"});
  cases.push_back({"ObjStm", {{"Type", PdfObject::name("ObjStm")}}, compress, "<</Type /ObjStm /Length 40>>"});
  cases.push_back({"filtered", {{"Filter", PdfObject::name("AHx")}}, compress, "<</Filter /AHx /Length 40>>"});
  cases.push_back({"image, default rule without reuse",
                   {{"Subtype", PdfObject::name("Image")}},
                   compress,
                   "<</Subtype /Image /Filter /FlateDecode /Length 12>>"});
  cases.push_back({"image, default rule with reuse", {{"Subtype", PdfObject::name("Image")}}, compress_reuse,
                   "<</Subtype /Image /Length 40>>"});
  cases.push_back({"image, explicitly off",
                   {{"Subtype", PdfObject::name("Image")}},
                   WriteOptions{false, true, false, false},
                   "<</Subtype /Image /Length 40>>"});
  // The image choice works in both directions: false keeps images out of general compression, and
  // true compresses them while general compression is off. Length already has a slot and keeps it,
  // so here Filter comes after it.
  cases.push_back({"image only",
                   {{"Subtype", PdfObject::name("Image")}, {"Length", PdfObject::integer(40)}},
                   WriteOptions{false, false, false, true},
                   "<</Subtype /Image /Length 12 /Filter /FlateDecode>>"});
  for (auto& c : cases) {
    Document doc = new_document();
    Dictionary d;
    for (auto& e : c.entries) d.push_back(e.key, std::move(e.value));
    // Taken before the dictionary is moved into the stream; afterwards `d` no longer holds the
    // entries to compare with.
    const Dictionary before = d;
    Reference r = add_object(doc, PdfObject::stream(std::move(d), StreamData::owned(Bytes(40, 'a'))));
    doc.objects[2].object.as_dict_mut().set("S", PdfObject::reference(r.number));
    std::string out = text(write_document(doc, c.options, WriteNone{}));
    auto at = out.find("3 0 obj\n");
    ASSERT_NE(at, std::string::npos) << c.what;
    EXPECT_EQ(out.substr(at + 8, out.find("\nstream\n", at) - at - 8), c.header) << c.what;
    // Filter, Length and DecodeParms may change only in the output; the document's own dictionary
    // must still equal the copy.
    EXPECT_EQ(doc.objects[r.number].object.as_stream().dict, before) << c.what;
  }
}

TEST(Writer, RawReuseOnlyWhereSafe) {
  // The irregular spacing marks copied bytes: a freshly written dictionary would read "<</A 1 /B
  // [2 0 R]>>", so the two ways of writing can be told apart.
  const std::string spaced = "<<  /A  1   /B [ 2 0 R ]  >>";
  const std::string stream40 = "<< /Length 40 >>\nstream\n" + std::string(40, 'a') + "\nendstream";
  // A null `expected_3` sends the case to a check of its own below, chosen by `encrypt` first and
  // then by the compress option.
  struct Case {
    const char* what;
    std::vector<std::pair<uint32_t, std::string>> objects;
    WriteOptions options;
    bool modify_3;
    bool encrypt;
    const char* expected_3;  // object 3 as written
  };
  const std::vector<std::pair<uint32_t, std::string>> base = {
      {1, "<< /Type /Catalog /Pages 2 0 R /X 3 0 R >>"}, {2, "<< /Type /Pages /Kids [] /Count 0 >>"}, {3, spaced}};
  // Returns a copy of the base objects with the body of object 3 replaced; index 2 is object 3
  // because the list starts at 1.
  auto with3 = [&](std::string body) {
    auto o = base;
    o[2].second = std::move(body);
    return o;
  };
  const WriteOptions reuse{true, false, true, std::nullopt};
  const WriteOptions reuse_compress{true, true, true, std::nullopt};
  // The first row is the one dictionary whose bytes are copied. The others each break one
  // condition: a generation 1 reference must be written with generation 0, a missing target or
  // object 0 is dropped or nulled, and a stream about to be compressed needs a new dictionary.
  std::vector<Case> cases = {
      {"unchanged, numbers kept", base, reuse, false, false, "<<  /A  1   /B [ 2 0 R ]  >>"},
      {"reuse off", base, WriteOptions{true, false, false, std::nullopt}, false, false, "<</A 1 /B [2 0 R]>>"},
      {"modified", base, reuse, true, false, "<</A 1 /B [2 0 R]>>"},
      {"encrypted", base, reuse, false, true, nullptr},
      {"generation 1 reference", with3("<<  /B [ 2 1 R ]  >>"), reuse, false, false, "<</B [2 0 R]>>"},
      {"dangling dictionary value", with3("<<  /B  9 0 R  >>"), reuse, false, false, "<<>>"},
      {"reference to object 0", with3("<<  /X  0 0 R  /Y [ 0 0 R ]  >>"), reuse, false, false, "<</Y [null]>>"},
      {"compressible stream", with3(stream40), reuse_compress, false, false, nullptr},
      {"stream kept when not compressed", with3(stream40), reuse, false, false, nullptr},
  };
  for (const auto& c : cases) {
    auto loaded = load_document(std::make_shared<const Bytes>(make_pdf(c.objects, "/Root 1 0 R")));
    ASSERT_TRUE(loaded) << c.what;
    // A failed check here would mean the test file itself is malformed, and the reuse results
    // would then be about recovery rather than about the rule under test.
    ASSERT_FALSE(loaded->recovered) << c.what;
    // Nothing is changed through the returned object; asking for it to update is enough to make
    // the writer spell it afresh.
    if (c.modify_3) object_for_update(*loaded, 3);
    WriteEncryption enc = WriteNone{};
    if (c.encrypt) {
      KeptEncryption kept;
      // Bytes(5, 7) with parentheses is five bytes of value 7, not the two bytes 5 and 7.
      kept.file_key.key = LegacyKey{Bytes(5, 7), "V2", "V2"};
      enc = WriteExisting{kept};
    }
    std::string out = text(write_document(*loaded, c.options, enc));
    auto at = out.find("3 0 obj\n");
    ASSERT_NE(at, std::string::npos) << c.what;
    std::string obj3 = out.substr(at + 8, out.find("\nendobj\n", at) - at - 8);
    if (c.expected_3) {
      EXPECT_EQ(obj3, c.expected_3) << c.what;
    } else if (c.encrypt) {
      EXPECT_EQ(obj3, "<</A 1 /B [2 0 R]>>") << c.what;
      // The source spelling must not turn up anywhere in the encrypted file, not just be missing
      // from object 3.
      EXPECT_EQ(out.find(spaced), std::string::npos) << c.what;
    } else if (c.options.compress_streams) {
      EXPECT_EQ(obj3.substr(0, obj3.find("\nstream")), "<</Length 12 /Filter /FlateDecode>>") << c.what;
    } else {
      EXPECT_EQ(obj3, stream40) << c.what;
    }
  }
  // A renumbered reference stops the reuse; the object it points at still copies its bytes.
  auto gap = load_document(std::make_shared<const Bytes>(make_pdf(
      {{1, "<< /Type /Catalog  /Pages 2 0 R /X 7 0 R >>"}, {2, "<< /Type /Pages /Kids [] /Count 0 >>"}, {7, spaced}},
      "/Root 1 0 R")));
  ASSERT_TRUE(gap);
  std::string out = text(write_document(*gap, reuse, WriteNone{}));
  // Object 7 becomes 3, so the catalog's "/X 7 0 R" would point at the wrong number if copied. The
  // single space after /Catalog, where the source has two, shows it was written afresh.
  EXPECT_NE(out.find("1 0 obj\n<</Type /Catalog /Pages 2 0 R /X 3 0 R>>\nendobj"), std::string::npos) << out;
  // Object 7 refers only to object 2, which keeps its number, so its body is still valid word for
  // word under the new number 3.
  EXPECT_NE(out.find("3 0 obj\n" + spaced + "\nendobj"), std::string::npos) << out;
}

// Bytes are copied only where, followed by endobj, they read as the object again: an unclosed
// string would run on over what follows, and junk in a hex string reads only leniently.
TEST(Writer, RawReuseNeedsBytesThatSpellTheObject) {
  const WriteOptions reuse{true, false, true, std::nullopt};
  // The leading line feed keeps a number such as 13 from matching as 3. EXPECT is used because a
  // failing ASSERT returns without a value, which a lambda returning a string cannot do.
  auto object_3 = [](const std::string& out) {
    auto at = out.find("\n3 0 obj\n");
    EXPECT_NE(at, std::string::npos);
    return at == std::string::npos ? std::string() : out.substr(at + 9, out.find("\nendobj\n", at) - at - 9);
  };
  // Loads the written file again and returns the decoded string of object 3, which shows that the
  // bytes also read back with the right meaning.
  auto string_3 = [](const Bytes& file) {
    auto doc = load_document(std::make_shared<const Bytes>(file));
    EXPECT_TRUE(doc);
    const PdfObject* v = doc ? &doc->objects[3].object : nullptr;
    return v && v->is_string() ? v->as_string().bytes : std::string("<not a string>");
  };
  const std::vector<std::pair<uint32_t, std::string>> pages = {{1, "<< /Type /Catalog /Pages 2 0 R /X 3 0 R >>"},
                                                               {2, "<< /Type /Pages /Kids [] /Count 0 >>"}};
  struct Case {
    const char* what;
    std::string object;
    const char* written;
    std::string value;
  };
  // Copied rows keep a spelling the writer would not produce itself: it would close up "< 41 42 >"
  // and escape the inner parentheses of "(a (b) c)". In the rows with junk, only the digits 4 and
  // 1 count, giving byte 0x41, "A".
  const Case cases[] = {
      {"closed hex string", "< 41 42 >", "< 41 42 >", "AB"},
      {"hex string with a stray byte", "<4x1>", "<41>", "A"},
      {"hex string holding other syntax", "<4 (x) 1>", "<41>", "A"},
      {"closed literal string", "(a (b) c)", "(a (b) c)", "a (b) c"},
  };
  for (const Case& c : cases) {
    auto objects = pages;
    objects.emplace_back(3, c.object);
    auto doc = load_document(std::make_shared<const Bytes>(make_pdf(objects, "/Root 1 0 R")));
    ASSERT_TRUE(doc) << c.what;
    const Bytes out = write_document(*doc, reuse, WriteNone{});
    EXPECT_EQ(object_3(text(out)), c.written) << c.what;
    EXPECT_EQ(string_3(out), c.value) << c.what;
  }
  // A member string cut off by the end of its object stream (a recovered file, so the stream
  // is found by its type): its bytes alone would swallow the next objects of the output.
  const std::string member = "3 0 (potato.";
  const std::string file = "%PDF-1.7\n1 0 obj\n<< /Type /Catalog /Pages 2 0 R /X 3 0 R >>\nendobj\n"
                           "2 0 obj\n<< /Type /Pages /Kids [] /Count 0 >>\nendobj\n"
                           "4 0 obj\n<< /Type /ObjStm /N 1 /First 4 /Length " + std::to_string(member.size()) +
                           " >>\nstream\n" + member + "\nendstream\nendobj\ntrailer\n<< /Root 1 0 R >>\n%%EOF\n";
  auto cut = load_document(std::make_shared<const Bytes>(file.begin(), file.end()));
  ASSERT_TRUE(cut);
  ASSERT_TRUE(cut->recovered);
  const Bytes out = write_document(*cut, reuse, WriteNone{});
  // The closing parenthesis is there only because the string was written from its value; copied
  // bytes would lack it and run on into "endobj".
  EXPECT_EQ(object_3(text(out)), "(potato.)");
  EXPECT_EQ(string_3(out), "potato.");
}

// Runs one document through RC4 with metadata encryption off and on, and compares each string and
// stream with a separately computed cipher text. RC4 keeps the length, so each /Length stays 4.
TEST(Writer, EncryptedStringsStreamsAndMetadata) {
  const Bytes key = {1, 2, 3, 4, 5};
  // The key depends on the object number, which must be the one in the output: the catalog is
  // object 2 in the document, yet its string is expected under number 1.
  auto rc4_hex = [&](uint32_t n, std::string_view plain) { return hex_of(rc4_apply(object_key(key, n, false), bytes_of(plain))); };
  for (const bool metadata_encrypted : {false, true}) {
    Document doc = new_document();
    Dictionary& cat = doc.objects[2].object.as_dict_mut();
    // A literal string comes out in hex form once encrypted; strings left in plain text keep the
    // form they had.
    cat.set("T", PdfObject::string("hi"));
    cat.set("S", PdfObject::reference(add_object(doc, PdfObject::dict({{"Type", PdfObject::name("Sig")},
                                                                        {"Contents", PdfObject::string("abc")},
                                                                        {"Name", PdfObject::string("xyz")}}))
                                          .number));
    cat.set("D", PdfObject::reference(add_object(doc, PdfObject::dict({{"Type", PdfObject::name("DocTimeStamp")},
                                                                        {"Contents", PdfObject::string("\x01\x02", StringFormat::Hex)}}))
                                          .number));
    cat.set("M", PdfObject::reference(add_stream_object(doc, Bytes{'<', 'x', '/', '>'},
                                                        {{"Type", PdfObject::name("Metadata")}, {"T", PdfObject::string("t")}})));
    cat.set("X", PdfObject::reference(add_stream_object(doc, Bytes{'d', 'a', 't', 'a'}, {{"T", PdfObject::string("s")}})));
    // Info is given directly in the trailer, so the writer has to turn it into an object with a
    // number of its own, and its strings are encrypted under that number.
    doc.trailer.set("Info", PdfObject::dict({{"Title", PdfObject::string("x")}}));
    KeptEncryption kept;
    kept.file_key.key = LegacyKey{key, "V2", "V2"};
    kept.file_key.encrypt_metadata = metadata_encrypted;
    kept.encrypt_entries.set("Filter", PdfObject::name("Standard"));
    kept.encrypt_entries.set("O", PdfObject::string("\xAA", StringFormat::Hex));
    kept.id = PdfObject::array({PdfObject::string("\xBB", StringFormat::Hex), PdfObject::string("\xBB", StringFormat::Hex)});
    std::string out = text(write_document(doc, WriteOptions{}, WriteExisting{kept}));
    // Catalog 1, Pages 2, then in entry order: Sig 3, DocTimeStamp 4, Metadata 5, stream 6; Info 7, Encrypt 8.
    EXPECT_NE(out.find("/T <" + rc4_hex(1, "hi") + ">"), std::string::npos) << out;
    // Signature /Contents stays in plain text while /Name in the same dictionary is encrypted, so
    // the exception covers one key and not the whole dictionary.
    EXPECT_NE(out.find("3 0 obj\n<</Type /Sig /Contents (abc) /Name <" + rc4_hex(3, "xyz") + ">>>"), std::string::npos) << out;
    EXPECT_NE(out.find("4 0 obj\n<</Type /DocTimeStamp /Contents <0102>>>"), std::string::npos) << out;
    // With metadata encryption off, the string in the metadata stream's dictionary stays plain
    // along with the data.
    const std::string meta = metadata_encrypted ? "5 0 obj\n<</Type /Metadata /T <" + rc4_hex(5, "t") + "> /Length 4>>\nstream\n" +
                                                      text(rc4_apply(object_key(key, 5, false), bytes_of("<x/>")))
                                                : std::string("5 0 obj\n<</Type /Metadata /T (t) /Length 4>>\nstream\n<x/>");
    EXPECT_NE(out.find(meta + "\nendstream"), std::string::npos) << out;
    EXPECT_NE(out.find("6 0 obj\n<</T <" + rc4_hex(6, "s") + "> /Length 4>>\nstream\n" +
                       text(rc4_apply(object_key(key, 6, false), bytes_of("data")))),
              std::string::npos)
        << out;
    // The strings in the Encrypt dictionary are written in plain text, since a reader needs them
    // before it has a key; the same goes for the ID in the trailer.
    EXPECT_NE(out.find("7 0 obj\n<</Title <" + rc4_hex(7, "x") + ">>>\nendobj\n8 0 obj\n<</Filter /Standard /O <aa>>>\nendobj\n"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("trailer\n<</Size 9 /Root 1 0 R /Info 7 0 R /Encrypt 8 0 R /ID [<bb> <bb>]>>"), std::string::npos) << out;
  }
}

// Each field repeats one digit, so its place and length can be read off the output: 48 bytes of
// 0x11 become 96 ones.
R6KeyMaterial fixed_material() {
  R6KeyMaterial m;
  m.o = Bytes(48, 0x11);
  m.u = Bytes(48, 0x22);
  m.oe = Bytes(32, 0x33);
  m.ue = Bytes(32, 0x44);
  m.perms = Bytes(16, 0x55);
  m.file_key = Bytes(32, 0x66);
  m.p = -3084;
  return m;
}

// Covers which ID the trailer gets under each kind of encryption, the AES-256 Encrypt dictionary
// as a whole, and what becomes of Info and Root.
TEST(Writer, TrailerInfoAndIdChoices) {
  const PdfObject src_id = PdfObject::array({PdfObject::string("\x01", StringFormat::Hex), PdfObject::string("\x01", StringFormat::Hex)});
  const PdfObject kept_id = PdfObject::array({PdfObject::string("\x02", StringFormat::Hex), PdfObject::string("\x02", StringFormat::Hex)});
  // The first 16 bytes of the owner value as hex, 32 digits; the expected ID repeats it twice when
  // the source offers none that can be used.
  const std::string o16 = "<" + std::string(32, '1') + ">";
  enum Enc { None, Existing, Aes };
  struct Case {
    const char* what;
    Enc enc;
    std::optional<PdfObject> id;
    bool kept_has_id;
    const char* trailer;
  };
  // The cases below keep pointers into this string, so it must outlive them and stay unmodified.
  const std::string aes_default = "<</Size 4 /Root 1 0 R /Encrypt 3 0 R /ID [" + o16 + " " + o16 + "]>>";
  std::vector<Case> cases;
  cases.push_back({"none, array", None, src_id, false, "<</Size 3 /Root 1 0 R /ID [<01> <01>]>>"});
  cases.push_back({"none, not an array", None, PdfObject::integer(5), false, "<</Size 3 /Root 1 0 R>>"});
  cases.push_back({"existing, kept", Existing, std::nullopt, true, "<</Size 4 /Root 1 0 R /Encrypt 3 0 R /ID [<02> <02>]>>"});
  // An ID entry in the document's trailer wins over the kept one. Even the number 5 in the next
  // case does so, and then no ID is written; the kept ID is used only when the entry is missing.
  cases.push_back({"existing, source first", Existing, src_id, true, "<</Size 4 /Root 1 0 R /Encrypt 3 0 R /ID [<01> <01>]>>"});
  cases.push_back({"existing, source not an array", Existing, PdfObject::integer(5), true, "<</Size 4 /Root 1 0 R /Encrypt 3 0 R>>"});
  cases.push_back({"existing, none", Existing, std::nullopt, false, "<</Size 4 /Root 1 0 R /Encrypt 3 0 R>>"});
  cases.push_back({"aes, from O", Aes, std::nullopt, false, aes_default.c_str()});
  cases.push_back({"aes, source", Aes, src_id, false, "<</Size 4 /Root 1 0 R /Encrypt 3 0 R /ID [<01> <01>]>>"});
  // A new encryption never goes out without a usable ID: anything but two strings is replaced.
  cases.push_back({"aes, source not an array", Aes, PdfObject::integer(5), false, aes_default.c_str()});
  cases.push_back({"aes, one string", Aes, PdfObject::array({PdfObject::string("a")}), false, aes_default.c_str()});
  cases.push_back({"aes, two numbers", Aes, PdfObject::array({PdfObject::integer(1), PdfObject::integer(2)}), false,
                   aes_default.c_str()});
  for (const auto& c : cases) {
    Document doc = new_document();
    // Prev and XRefStm are offsets into an older file. The expected trailers contain neither, and
    // the match runs from "trailer" to "startxref", so a leftover entry would fail.
    doc.trailer.set("Prev", PdfObject::integer(100));
    doc.trailer.set("XRefStm", PdfObject::integer(200));
    if (c.id) doc.trailer.set("ID", clone_object(*c.id));
    WriteEncryption enc = WriteNone{};
    if (c.enc == Existing) {
      KeptEncryption kept;
      kept.file_key.key = LegacyKey{Bytes(5, 7), "V2", "V2"};
      if (c.kept_has_id) kept.id = clone_object(kept_id);
      enc = WriteExisting{kept};
    } else if (c.enc == Aes) {
      enc = WriteAes256{fixed_material()};
    }
    std::string out = text(write_document(doc, WriteOptions{}, enc));
    EXPECT_NE(out.find(std::string("trailer\n") + c.trailer + "\nstartxref\n"), std::string::npos) << c.what << "\n" << out;
    if (c.enc == Aes) {
      const std::string dict = "3 0 obj\n<</Filter /Standard /V 5 /R 6 /Length 256 /CF <</StdCF <</AuthEvent /DocOpen /CFM /AESV3 "
                               "/Length 32>>>> /StmF /StdCF /StrF /StdCF /EncryptMetadata true /P -3084 /O <" +
                               std::string(96, '1') + "> /U <" + std::string(96, '2') + "> /OE <" + std::string(64, '3') +
                               "> /UE <" + std::string(64, '4') + "> /Perms <" + std::string(32, '5') + ">>>\nendobj\n";
      EXPECT_NE(out.find(dict), std::string::npos) << out;
    }
  }

  // Info: a written target is kept (renumbered), a dangling one dropped, a direct one becomes
  // the object after the listed ones; Root pointing nowhere leaves the trailer without it.
  struct InfoCase {
    const char* what;
    PdfObject info;
    const char* trailer;
  };
  // Object 3 is written only if Info refers to it. In the direct case it is out of reach, so its
  // number is free for the new Info object and the size is again 4; in the two dropped cases the
  // size stays 3.
  InfoCase infos[] = {
      {"reference", PdfObject::reference(3), "<</Size 4 /Root 1 0 R /Info 3 0 R>>"},
      {"dangling", PdfObject::reference(99), "<</Size 3 /Root 1 0 R>>"},
      {"direct", PdfObject::dict({{"Title", PdfObject::string("d")}}), "<</Size 4 /Root 1 0 R /Info 3 0 R>>"},
      {"not a dictionary", PdfObject::integer(4), "<</Size 3 /Root 1 0 R>>"},
  };
  for (auto& c : infos) {
    Document doc = new_document();
    set_object(doc, 3, PdfObject::dict({{"Title", PdfObject::string("r")}}));
    doc.trailer.set("Info", std::move(c.info));
    std::string out = text(write_document(doc, WriteOptions{}, WriteNone{}));
    EXPECT_NE(out.find(std::string("trailer\n") + c.trailer + "\n"), std::string::npos) << c.what << "\n" << out;
  }
  Document rootless = new_document();
  // The default write collects objects starting from Root; with no target there, not even the page
  // tree is written and the table holds only entry 0.
  rootless.trailer.set("Root", PdfObject::reference(99));
  EXPECT_NE(text(write_document(rootless, WriteOptions{}, WriteNone{})).find("xref\n0 1\n0000000000 65535 f \ntrailer\n<</Size 1>>\n"),
            std::string::npos);
}

TEST(WriterDeathTest, KeyMaterialWithShortOwnerValueEndsTheProcess) {
  // The threadsafe style starts the test program again for the child instead of going on from a
  // forked copy, which is the dependable way once other threads may exist.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  R6KeyMaterial m = fixed_material();
  m.o.resize(8);
  Document doc = new_document();
  // The empty pattern accepts any message, so only the process ending is checked.
  EXPECT_DEATH(write_document(doc, WriteOptions{}, WriteAes256{m}), "");
}

TEST(Writer, FarApartNumbers) {
  // Numbers far above the count: placeholders and objects keep their dense new numbers.
  Document doc = new_document();
  // Both numbers fit in 32 unsigned bits but not in signed ones, hence the suffix; a signed step
  // in the numbering would turn them negative.
  set_object(doc, 3000000000u, PdfObject::dict({{"A", PdfObject::array({PdfObject::reference(4000000000u)})}}));
  doc.objects[2].object.as_dict_mut().set("Big", PdfObject::reference(3000000000u));
  doc.objects[2].object.as_dict_mut().set("Far", PdfObject::reference(4000000001u));
  std::string all = text(write_document(doc, WriteOptions{true, false, false, std::nullopt}, WriteNone{}));
  EXPECT_NE(all.find("2 0 obj\n<</Type /Catalog /Pages 1 0 R /Big 3 0 R>>\nendobj\n3 0 obj\n<</A [4 0 R]>>\nendobj\n"
                     "4 0 obj\nnull\nendobj\n"),
            std::string::npos)
      << all;
  // Size 5 covers entries 0 to 4. 4000000001 appears only as a dictionary value, so it gets no
  // placeholder and /Far is gone.
  EXPECT_NE(all.find("trailer\n<</Size 5 /Root 2 0 R>>"), std::string::npos) << all;
  std::string reach = text(write_document(doc, WriteOptions{}, WriteNone{}));
  EXPECT_NE(reach.find("1 0 obj\n<</Type /Catalog /Pages 2 0 R /Big 3 0 R>>\nendobj\n"), std::string::npos) << reach;
  EXPECT_NE(reach.find("3 0 obj\n<</A [null]>>\nendobj\n"), std::string::npos) << reach;
}

// The wrapper functions change process state while they run. The test shows the change through its
// effect on a dangling entry and then checks that the caller's settings are back.
TEST(Writer, WrappersSetAndRestoreSwitches) {
  // Set explicitly so that the result does not depend on which tests ran before.
  own_deflate = false;
  alternate_syntax = false;
  Document doc = new_document();
  doc.objects[2].object.as_dict_mut().set("X", PdfObject::reference(77));
  std::string out = text(write_document_bytes(doc, std::nullopt));
  EXPECT_NE(out.find("/X null"), std::string::npos);  // alternate syntax was on inside
  EXPECT_FALSE(own_deflate);
  EXPECT_FALSE(alternate_syntax);
  // Starting from true tells restoring the earlier value apart from simply switching off at the
  // end.
  alternate_syntax = true;
  write_with_key_material(doc, std::nullopt);
  EXPECT_TRUE(alternate_syntax);
  // Other tests in this program expect the default syntax, so the switch must not stay on.
  alternate_syntax = false;
}


// The output buffer is sized once from a first pass: an AES-256 copy of filtered streams (kept
// as they are, each lengthened by encryption) and of many small objects holds no doubled room.
TEST(Writer, OutputBufferSizedOnce) {
  Document doc = new_document();
  Array kids;
  for (int i = 0; i < 40; ++i) {
    // Lengths from 100,000 to 100,039 cover each remainder modulo 16, so the AES padding differs
    // from stream to stream and an estimate with one fixed addition would not fit them all.
    Bytes data(100'000 + static_cast<size_t>(i), static_cast<uint8_t>(i));
    const uint32_t n = add_stream_object(doc, std::move(data), {{"Filter", PdfObject::name("DCTDecode")}});
    kids.push_back(PdfObject::dict({{"S", PdfObject::reference(n)}, {"T", PdfObject::string(std::string(300, 'x'))}}));
  }
  for (int i = 0; i < 5'000; ++i) kids.push_back(PdfObject::reference(add_object(doc, PdfObject::integer(i)).number));
  doc.objects[2].object.as_dict_mut().set("K", PdfObject::array(std::move(kids)));
  // Built once, outside the loop, since it does not depend on how the document is written.
  R6KeyMaterial material = build_r6_key_material("a", "b", -4);
  for (const bool encrypted : {false, true}) {
    Bytes out = encrypted ? write_with_key_material(doc, material) : write_document(doc, WriteOptions{}, WriteNone{});
    ASSERT_GT(out.size(), 4'000'000u);
    // The unused room must stay under 2 percent, about 80,000 bytes for 4 MB. A buffer grown by
    // doubling would usually leave far more.
    EXPECT_LT(out.capacity() - out.size(), out.size() / 50) << encrypted;
  }
}

}  // namespace
}  // namespace tesk::pdf
