/*
 * Tests the object parser on short texts and then the document loader built on it. The parser
 * tests wrap a text in a shared buffer, run one parse over it and compare the object, its clean
 * flag and the place where reading stopped. The loader tests use fixtures or files assembled in
 * memory with computed offsets, and look at the flags, objects and trailer of the result. A
 * recurring theme is the choice between reading through cross-reference data and scanning the file
 * when that data is broken. Several tests feed in huge or unclosed input, where quadratic work
 * would show as a run that does not end in reasonable time.
 */
#include "core/parser.hpp"
#include "core/parser_load.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>

using namespace tesk::pdf;

namespace {

SharedBytes buffer_of(std::string_view s) { return std::make_shared<const Bytes>(s.begin(), s.end()); }

// The buffer is kept beside the result because stream data in the object can be a window on it,
// and because a test compares the two pointers. position is where the lexer stood after the parse.
struct Parsed {
  SharedBytes buffer;
  std::optional<ParsedObject> result;
  size_t position = 0;
};

// Without a document of its own a test gets an empty one, in which an indirect Length such as 9 0
// R leads nowhere.
Parsed parse(std::string_view text, const Document* doc = nullptr) {
  Parsed p;
  p.buffer = buffer_of(text);
  Document scratch = new_document();
  Lexer lx(std::span<const uint8_t>(*p.buffer));
  p.result = parse_object(lx, p.buffer, doc ? *doc : scratch, 0);
  p.position = lx.position;
  return p;
}

// A text that does not parse is recorded as a failure and yields a default object, so a loop over
// cases goes on to the next one.
PdfObject obj(std::string_view text) {
  auto p = parse(text);
  EXPECT_TRUE(p.result.has_value()) << text;
  return p.result ? std::move(p.result->object) : PdfObject();
}

PdfObject ref(uint32_t n, uint16_t g) { return PdfObject::reference(n, g); }
PdfObject integer(int64_t v) { return PdfObject::integer(v); }
PdfObject name(const char* s) { return PdfObject::name(s); }

// Returns the bytes as they stand in the file; no filter is applied.
std::string stream_text(const PdfObject& o) {
  auto b = o.as_stream().data.bytes();
  return std::string(b.begin(), b.end());
}

}  // namespace

// Numbers out of range are clamped, not refused: object 4294967296 becomes 4294967295, generation
// 70000 becomes 65535, and longer integers stop at the int64 limits. 9007199254740993 is 2^53 + 1,
// which a double cannot hold, so the expected value is one less. 1.0 stays a real, and a carriage
// return alone ends a comment.
TEST(Parser, Scalars) {
  struct Case {
    const char* text;
    PdfObject expected;
  };
  const Case cases[] = {
      {"4294967296 70000 R", ref(4294967295u, 65535)},
      {"12 0 R", ref(12, 0)},
      {"9007199254740993", integer(9007199254740992LL)},
      {"99999999999999999999999", integer(INT64_MAX)},
      {"-99999999999999999999999", integer(INT64_MIN)},
      {"-17", integer(-17)},
      {"1.0", PdfObject::real(1.0)},
      {"-.5", PdfObject::real(-0.5)},
      {"true", PdfObject::boolean(true)},
      {"false", PdfObject::boolean(false)},
      {"null", PdfObject::null()},
      {"/N#41me", name("NAme")},
      {"(a(b)c)", PdfObject::string("a(b)c", StringFormat::Literal)},
      {"<48656C6C6F>", PdfObject::string("Hello", StringFormat::Hex)},
      {"%comment\rtrue", PdfObject::boolean(true)},
  };
  for (const Case& c : cases) EXPECT_EQ(obj(c.text), c.expected) << c.text;
}

// End of input, bare keywords and stray closing delimiters begin no object. Nor does 1e5, as PDF
// numbers have no exponent form.
TEST(Parser, NotObjects) {
  for (const char* text : {"", "   ", "R", "obj", "endobj", "stream", "{", ")", ">>", "]", "1e5"}) {
    EXPECT_FALSE(parse(text).result.has_value()) << text;
  }
}

TEST(Parser, ReferenceNeedsTwoNonNegativeIntegers) {
  // 1.0 0 R: a real first number starts no reference.
  auto p = parse("1.0 0 R");
  ASSERT_TRUE(p.result);
  EXPECT_EQ(p.result->object, PdfObject::real(1.0));
  // Just after "1.0", so the caller reads "0" and "R" as tokens of their own.
  EXPECT_EQ(p.position, 3u);
  // An integer not followed by "G R" is read alone, the lexer just after it.
  p = parse("5 6 7");
  EXPECT_EQ(p.result->object, integer(5));
  // To rule out a reference the parser has to look at the tokens after 5; position 1 shows that it
  // went back to the end of the "5" afterwards.
  EXPECT_EQ(p.position, 1u);
}

// clean turns false when something had to be dropped or guessed, while the elements read so far
// are kept. In "[-1 0 R]" a negative number starts no reference, so -1 and 0 stay as integers and
// the R is lost. "[1 2" lacks its bracket but still gives two elements.
TEST(Parser, Arrays) {
  struct Case {
    const char* text;
    Array expected;
    bool clean;
  };
  const Case cases[] = {
      {"[1 0 R 2]", {ref(1, 0), integer(2)}, true},
      // Tokens read ahead for a reference that is not one are read again as elements.
      {"[1 2 3 0 R 4]", {integer(1), integer(2), ref(3, 0), integer(4)}, true},
      {"[1 2 R 3 4 R 5 6]", {ref(1, 2), ref(3, 4), integer(5), integer(6)}, true},
      {"[1 /N 2 0 R (s) 3 [4 5 R]]",
       {integer(1), name("N"), ref(2, 0), PdfObject::string("s"), integer(3), PdfObject::array({ref(4, 5)})},
       true},
      {"[1 0 obj]", {integer(1), integer(0)}, false},
      {"[-1 0 R]", {integer(-1), integer(0)}, false},
      {"[1 2", {integer(1), integer(2)}, false},
      {"[/A [1 2] << /B 3 >>]",
       {name("A"), PdfObject::array({integer(1), integer(2)}), PdfObject::dict(Dictionary{{"B", integer(3)}})},
       true},
  };
  for (const Case& c : cases) {
    auto p = parse(c.text);
    ASSERT_TRUE(p.result) << c.text;
    EXPECT_EQ(p.result->object, PdfObject::array(c.expected)) << c.text;
    EXPECT_EQ(p.result->clean, c.clean) << c.text;
  }
  // endobj ends the array and stays unread.
  auto p = parse("[1 2 endobj");
  EXPECT_EQ(p.result->object, PdfObject::array({integer(1), integer(2)}));
  // "[1 2" is four bytes, so both values lie right after the 2. The keyword is left for whoever
  // reads the enclosing object and needs it to find the object's end.
  EXPECT_EQ(p.position, 4u);
  EXPECT_EQ(p.result->end, 4u);
}

// A null value means the key is absent and is no fault by itself, so "/A null /B 1" stays clean.
// Repeating or nulling a key that was already kept makes the result unclean, as do a stray value,
// a missing one or a missing ">>". Keys are compared after decoding: "Own#20" is "Own" with a
// space at its end, a different key from "Own".
TEST(Parser, Dictionaries) {
  struct Case {
    const char* text;
    Dictionary expected;
    bool clean;
  };
  const Case cases[] = {
      {"<< /A 1 /A 2 >>", {{"A", integer(2)}}, false},
      {"<< /A null /B 1 >>", {{"B", integer(1)}}, true},
      // Entries are set in file order: a null removes what came before it, and a key repeated
      // after its null is no repetition of a kept entry.
      {"<< /A null /A 1 >>", {{"A", integer(1)}}, true},
      {"<< /A 1 /B null /A null /C 2 >>", {{"C", integer(2)}}, false},
      {"<< /Own 1 /Type 2 /Own 3 /Type null >>", {{"Own", integer(3)}}, false},
      {"<< /Own 1 /Own#20 2 >>", {{"Own", integer(1)}, {"Own ", integer(2)}}, true},
      {"<< /A 1 2 /B 3 >>", {{"A", integer(1)}, {"B", integer(3)}}, false},
      {"<< /A 1 /B >>", {{"A", integer(1)}}, false},
      {"<< /A [1 2", {{"A", PdfObject::array({integer(1), integer(2)})}}, false},
      // A value no object starts with drops its key; the entries after it stay.
      {"<< /A 1e300 /B 2 >>", {{"B", integer(2)}}, false},
      {"<< /A 1 /B ) /C 3 >>", {{"A", integer(1)}, {"C", integer(3)}}, false},
      {"<< /Type /Page /Kids [3 0 R] >>", {{"Type", name("Page")}, {"Kids", PdfObject::array({ref(3, 0)})}}, true},
      {"<< /A 1 /B 2 0 R /C 3 >>", {{"A", integer(1)}, {"B", ref(2, 0)}, {"C", integer(3)}}, true},
      {"<</A<</B<</C 1>>>>>>",
       {{"A", PdfObject::dict(Dictionary{{"B", PdfObject::dict(Dictionary{{"C", integer(1)}})}})}},
       true},
  };
  for (const Case& c : cases) {
    auto p = parse(c.text);
    ASSERT_TRUE(p.result) << c.text;
    EXPECT_EQ(p.result->object, PdfObject::dict(c.expected)) << c.text;
    EXPECT_EQ(p.result->clean, c.clean) << c.text;
  }
  // The repeated key keeps its first place.
  auto d = obj("<< /A 1 /B 2 /A 3 >>");
  ASSERT_EQ(d.as_dict().size(), 2u);
  EXPECT_EQ(d.as_dict().entries()[0].key, "A");
  EXPECT_EQ(d.as_dict().entries()[0].value, integer(3));
}

// The limit cuts off what lies deeper and clears the clean flag, but still returns the outer
// levels.
TEST(Parser, NestingLimit) {
  auto nested = [](int n) {
    return std::string(n, '[') + "1" + std::string(n, ']');
  };
  // 64 arrays (depths 0..63) hold the number; one more level and the innermost is empty.
  auto p = parse(nested(64));
  ASSERT_TRUE(p.result);
  EXPECT_TRUE(p.result->clean);
  const PdfObject* o = &p.result->object;
  // 63 steps lead from the outermost array, depth 0, to the innermost, depth 63.
  for (int i = 0; i < 63; ++i) o = &o->as_array()[0];
  EXPECT_EQ(o->as_array()[0], integer(1));

  p = parse(nested(65));
  ASSERT_TRUE(p.result);
  EXPECT_FALSE(p.result->clean);
  // Assigning to p has replaced the earlier result, so o has to be taken anew before it is
  // followed again.
  o = &p.result->object;
  for (int i = 0; i < 64; ++i) {
    ASSERT_TRUE(o->is_array());
    ASSERT_FALSE(o->as_array().empty());
    o = &o->as_array()[0];
  }
  // Depth 64 is an array whose element (depth 65) could not be read.
  EXPECT_TRUE(o->as_array().empty());

  // Very deep input stays bounded (the walk never goes past the limit).
  p = parse(std::string(200000, '['));
  // 200,000 open brackets without a closing one: it is enough that a result comes back and the
  // native stack holds.
  ASSERT_TRUE(p.result);
}

// The stream is clean when Length leads to the endstream keyword; otherwise the keyword is
// searched for and the data ends before it. 5.9 is cut to 5 and fits. 50, 3, -1, a missing Length
// and the unresolvable 9 0 R all fall back to the search and still give "hello". Without endstream
// the data runs to the end of the text.
TEST(Parser, StreamExtents) {
  struct Case {
    const char* text;
    const char* data;
    bool clean;
  };
  const Case cases[] = {
      {"<< /Length 5 >>\nstream\nhello\nendstream", "hello", true},
      {"<< /Length 50 >>\nstream\nhello\nendstream", "hello", false},
      {"<< >>\nstream\nhello\nendstream", "hello", false},
      {"<< /Length 3 >>\nstream\nhello\nendstream", "hello", false},
      {"<< /Length 5 >>\r\nstream\r\nhello\r\nendstream", "hello", true},
      {"<< /Length 5 >>stream\rhello endstream", "hello", true},
      {"<< /Length -1 >>\nstream\nhello\r\nendstream", "hello", false},
      {"<< /Length 5.9 >>\nstream\nhelloendstream", "hello", true},
      {"<< /Length 9 0 R >>\nstream\nhello\nendstream", "hello", false},
      {"<< /Length 2 >>\nstream\nhello", "hello", false},
      {"<< /Length 1e300 >>\nstream\nhello\nendstream", "hello", false},
  };
  for (const Case& c : cases) {
    auto p = parse(c.text);
    ASSERT_TRUE(p.result) << c.text;
    ASSERT_TRUE(p.result->object.is_stream()) << c.text;
    EXPECT_EQ(stream_text(p.result->object), c.data) << c.text;
    EXPECT_EQ(p.result->clean, c.clean) << c.text;
    // Both the object's end and the lexer lie after endstream, not after the data, so the next
    // token read is the one that follows the stream.
    EXPECT_EQ(p.result->end, std::string_view(c.text).size()) << c.text;
    EXPECT_EQ(p.position, std::string_view(c.text).size()) << c.text;
  }
}

TEST(Parser, StreamWindowSharesTheBuffer) {
  auto p = parse("<< /Length 5 >>\nstream\nhello\nendstream\nendobj");
  const ByteWindow* w = p.result->object.as_stream().data.shared_window();
  ASSERT_NE(w, nullptr);
  // The same buffer, not an equal copy: stream data is a range in the file's bytes and shares
  // their ownership.
  EXPECT_EQ(w->buffer, p.buffer);
  // "<< /Length 5 >>" with its newline takes 16 bytes and "stream" with its newline 7, so the data
  // starts at 23 and ends, exclusive, at 28.
  EXPECT_EQ(w->start, 23u);
  EXPECT_EQ(w->end, 28u);
}

TEST(Parser, IndirectLength) {
  std::string file = "7 0 obj\n<< /Length 8 0 R >>\nstream\nhello\nendstream\nendobj\n8 0 obj\n5\nendobj\n";
  Document doc = new_document();
  doc.source = buffer_of(file);
  // Not loaded yet: read through the offsets map.
  doc.offsets[8] = file.find("8 0 obj");
  std::span<const uint8_t> b(*doc.source);
  Dictionary d{{"Length", ref(8, 0)}};
  EXPECT_EQ(resolve_stream_length(d, doc, b), 5u);
  // A loaded integer wins over the offset.
  set_object(doc, 8, integer(3));
  EXPECT_EQ(resolve_stream_length(d, doc, b), 3u);
  // A negative integer is no usable length even when loaded, so the lookup goes back to the file
  // and finds 5 again. Once the offsets are cleared there is nothing left to try.
  set_object(doc, 8, integer(-3));
  EXPECT_EQ(resolve_stream_length(d, doc, b), 5u);
  doc.offsets.clear();
  EXPECT_EQ(resolve_stream_length(d, doc, b), std::nullopt);

  struct Case {
    PdfObject length;
    std::optional<uint64_t> expected;
  };
  // Reals are truncated, 2.9 giving 2, but -0.5 is refused before it could become 0. 1e30 does not
  // fit in 64 bits and saturates at the largest value.
  const Case cases[] = {
      {integer(7), 7}, {integer(-1), std::nullopt}, {PdfObject::real(2.9), 2},
      {PdfObject::real(-0.5), std::nullopt}, {PdfObject::real(1e30), UINT64_MAX}, {name("X"), std::nullopt},
  };
  for (const Case& c : cases) {
    Dictionary dd{{"Length", c.length}};
    EXPECT_EQ(resolve_stream_length(dd, doc, b), c.expected);
  }
}

// The text has three data bytes, a two-byte end of line and the nine-byte keyword, 14 in all. The
// end of line before endstream is no part of the data, so data_end is 3, while after is 14.
TEST(Parser, FindStreamEnd) {
  std::string s = "abc\r\nendstream";
  std::span<const uint8_t> b(reinterpret_cast<const uint8_t*>(s.data()), s.size());
  auto e = find_stream_end(b, 0, std::nullopt);
  EXPECT_EQ(e.data_end, 3u);
  EXPECT_EQ(e.after, s.size());
  e = find_stream_end(b, 0, 3);
  // Going 3 bytes from the start leads to an end of line followed by endstream, which is what
  // confirms the given Length.
  EXPECT_TRUE(e.length_confirmed);
  // The dropped end-of-line never moves before the start.
  e = find_stream_end(b, 4, std::nullopt);
  // Start 4 lies between the carriage return and the newline. Dropping both would put the end at
  // 3, before the start, so it is held at 4.
  EXPECT_EQ(e.data_end, 4u);
  // No endstream: the data runs to the end.
  e = find_stream_end(b.first(8), 0, 100);
  // The first 8 bytes end in "end", a keyword cut short that must not match; the Length of 100
  // reaches beyond the span and does not help either.
  EXPECT_EQ(e.data_end, 8u);
  EXPECT_EQ(e.after, 8u);
  // A huge length saturates instead of wrapping.
  e = find_stream_end(b, 2, UINT64_MAX);
  // 2 plus the largest 64-bit value would wrap round to 1, a position inside the buffer that could
  // be mistaken for a real end.
  EXPECT_FALSE(e.length_confirmed);
}

// "abc" stands at 2 and at 7. The limit is exclusive and applies to the whole match: the one at 7
// ends at 10, so limit 9 excludes it. In the backward search limit 9 likewise falls back to 2, and
// limit 4 cuts into the match at 2 and leaves none.
TEST(Parser, FindBytes) {
  std::string s = "xxabcxxabc";
  std::span<const uint8_t> b(reinterpret_cast<const uint8_t*>(s.data()), s.size());
  EXPECT_EQ(find_bytes(b, "abc", 0, 100), 2u);
  EXPECT_EQ(find_bytes(b, "abc", 3, 100), 7u);
  EXPECT_EQ(find_bytes(b, "abc", 3, 9), std::nullopt);
  EXPECT_EQ(rfind_bytes(b, 10, "abc"), 7u);
  EXPECT_EQ(rfind_bytes(b, 9, "abc"), 2u);
  EXPECT_EQ(rfind_bytes(b, 4, "abc"), std::nullopt);
}

TEST(Parser, HugeDictionaryIsLinear) {
  // A million keys: the build must not be quadratic (this would take hours otherwise).
  std::string s = "<<";
  // The text comes to about 14.8 million bytes, so it is built without growing the string again.
  s.reserve(16'000'000);
  for (int i = 0; i < 1'000'000; ++i) {
    s += "/K";
    s += std::to_string(i);
    s += ' ';
    s += std::to_string(i);
  }
  s += ">>";
  auto p = parse(s);
  ASSERT_TRUE(p.result);
  // The keys are all different, so none is merged and the result stays clean.
  EXPECT_EQ(p.result->object.as_dict().size(), 1'000'000u);
  EXPECT_TRUE(p.result->clean);
}

// ---- Document loading ----

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <unordered_set>

#include "core/filters.hpp"
#include "test_support.hpp"

namespace {

// The bytes read here go away on return. That is fine, as the span overload of load_document
// copies them into the document.
tl::expected<Document, LoadError> load_fixture(const std::string& name) {
  auto bytes = tesk::testing::read_fixture("load/" + name);
  return load_document(std::span<const uint8_t>(bytes));
}

tl::expected<Document, LoadError> load_text(std::string_view text) {
  return load_document(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

// A 20-byte table row for an object in use with generation 0: offset 9 becomes "0000000009 00000 n
// ". Offsets must fit in ten digits.
std::string FileRow(size_t offset) {
  std::string digits = std::to_string(offset);
  return std::string(10 - digits.size(), '0') + digits + " 00000 n \n";
}

// A number that is not stored gives the shared null object, so a test can ask for its kind without
// a lookup first. Otherwise the reference points into doc and lasts no longer than it.
const PdfObject& object(const Document& doc, uint32_t n) {
  auto it = doc.objects.find(n);
  return it == doc.objects.end() ? shared_null() : it->second.object;
}

}  // namespace

TEST(Load, ErrorTexts) {
  EXPECT_EQ(load_error_message(LoadError::InvalidBuffer), "Invalid PDF buffer");
  EXPECT_EQ(load_error_message(LoadError::MissingHeader), "Missing %PDF- header");
  EXPECT_EQ(load_error_message(LoadError::MissingRoot), "Invalid PDF: missing Root catalog");

  // 7 bytes are too few to be a PDF, whatever they say. The 8 bytes below pass that size test and
  // fail on the missing header instead.
  auto r = load_text("%PDF-1.");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), LoadError::InvalidBuffer);
  r = load_text("12345678");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), LoadError::MissingHeader);
  r = load_fixture("catalog_none.pdf");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), LoadError::MissingRoot);
  // A null pointer is reported like a buffer that is too short, and is not dereferenced.
  SharedBytes none;
  EXPECT_EQ(load_document(none).error(), LoadError::InvalidBuffer);
}

// recovered and xref_rebuilt go together in these files. A misplaced object is repaired without
// either flag, and it is reported only if something refers to it, which is the one difference
// between the misplaced_ref and misplaced_unref rows.
TEST(Load, FlagsByFixture) {
  struct Case {
    const char* file;
    bool recovered;
    bool rebuilt;
    bool misplaced;
    bool encrypted;
  };
  const Case cases[] = {
      {"base.pdf", false, false, false, false},
      {"objstm.pdf", false, false, false, false},
      {"linearized.pdf", false, false, false, false},
      {"linearized_objstm.pdf", false, false, false, false},
      {"qdf.pdf", false, false, false, false},
      {"hybrid.pdf", false, false, false, false},
      {"incremental.pdf", false, false, false, false},
      {"quirk_1_3.pdf", false, false, false, false},
      {"junk200.pdf", false, false, false, false},
      {"junk200_abs.pdf", false, false, false, false},
      // Its last startxref, after the valid one, has no %%EOF: broken, so the file is scanned.
      {"two_startxref.pdf", true, true, false, false},
      {"junk2000.pdf", true, true, false, false},
      {"no_startxref.pdf", true, true, false, false},
      {"no_eof.pdf", true, true, false, false},
      {"broken_table.pdf", true, true, false, false},
      {"duplicate_objects.pdf", true, true, false, false},
      {"root_in_older_trailer.pdf", true, true, false, false},
      {"recovered_objstm.pdf", true, true, false, false},
      {"misplaced_ref.pdf", false, false, true, false},
      {"misplaced_unref.pdf", false, false, false, false},
      {"encrypted.pdf", false, false, false, true},
      {"encrypted_objstm.pdf", false, false, false, true},
  };
  for (const Case& c : cases) {
    auto doc = load_fixture(c.file);
    ASSERT_TRUE(doc) << c.file << ": " << load_error_message(doc.error());
    EXPECT_EQ(doc->recovered, c.recovered) << c.file;
    EXPECT_EQ(doc->xref_rebuilt, c.rebuilt) << c.file;
    EXPECT_EQ(doc->misplaced_object_referenced, c.misplaced) << c.file;
    EXPECT_EQ(doc->encrypted, c.encrypted) << c.file;
    // In an encrypted file the object streams stay unexpanded, so a catalog stored inside one
    // cannot be reached at this point.
    EXPECT_TRUE(catalog_dict(*doc) || c.encrypted) << c.file;
    // No cross-reference stream is ever stored as an object.
    for (const auto& [n, e] : doc->objects) {
      const Stream* s = e.object.stream_if();
      EXPECT_FALSE(s && s->dict.find("Type") && s->dict.find("Type")->is_name("XRef")) << c.file << " " << n;
    }
  }
}

TEST(Load, BaseFileContents) {
  auto doc = load_fixture("base.pdf");
  ASSERT_TRUE(doc);
  EXPECT_EQ(doc->objects.size(), 10u);
  // One above the highest number in use, so a new object does not collide with the ten that were
  // loaded.
  EXPECT_EQ(doc->next_number, 11u);
  // The forward indirect Length (object 8 comes later) was read through the offsets.
  const Stream& s = object(*doc, 7).as_stream();
  EXPECT_EQ(s.data.size(), 60u);
  EXPECT_TRUE(doc->objects.at(7).raw.has_value());
  for (const auto& [n, e] : doc->objects) {
    EXPECT_FALSE(e.modified);
    ASSERT_TRUE(e.raw) << n;
    // raw is a window on the loaded file as well, not a copy of the object's text.
    EXPECT_EQ(e.raw->buffer, doc->source);
  }
  // raw is the value between the header and endobj.
  auto raw = doc->objects.at(8).raw->bytes();
  EXPECT_EQ(std::string(raw.begin(), raw.end()), "60");
  EXPECT_TRUE(doc->trailer.find("ID"));
  EXPECT_TRUE(doc->trailer.find("Info"));
}

TEST(Load, AdoptsTheBufferWithoutCopying) {
  auto bytes = tesk::testing::read_fixture("load/base.pdf");
  auto shared = std::make_shared<const Bytes>(bytes);
  auto doc = load_document(shared);
  ASSERT_TRUE(doc);
  // Identity of the pointers, not equality of the bytes, is what proves the caller's buffer was
  // taken over.
  EXPECT_EQ(doc->source.get(), shared.get());
  const ByteWindow* w = object(*doc, 6).as_stream().data.shared_window();
  ASSERT_TRUE(w);
  EXPECT_EQ(w->buffer.get(), shared.get());
  // The span overload copies.
  auto copy = load_document(std::span<const uint8_t>(bytes));
  ASSERT_TRUE(copy);
  EXPECT_NE(copy->source->data(), bytes.data());
}

// Two definitions of object 3 are in the file. The scan goes by file order and lets the later one
// replace the earlier, as an appended update expects.
TEST(Load, ScanTakesLaterDuplicate) {
  auto doc = load_fixture("duplicate_objects.pdf");
  ASSERT_TRUE(doc);
  EXPECT_TRUE(object(*doc, 3).as_dict().find("Which")->is_name("Second"));
}

TEST(Load, RootFromOlderTrailer) {
  auto doc = load_fixture("root_in_older_trailer.pdf");
  ASSERT_TRUE(doc);
  EXPECT_EQ(*doc->trailer.find("Root"), ref(1, 0));
  EXPECT_EQ(*doc->trailer.find("Info"), ref(4, 0));
}

TEST(Load, Incremental) {
  auto doc = load_fixture("incremental.pdf");
  ASSERT_TRUE(doc);
  // The newer section's object 4 wins, its free entry hides object 5, Root comes from /Prev.
  EXPECT_EQ(object(*doc, 4).as_dict().find("Title")->as_string().bytes, "New title");
  // A freed object must be gone from both maps. If its old offset stayed behind, a lookup through
  // the offsets could still read the deleted version.
  EXPECT_FALSE(doc->objects.count(5));
  EXPECT_FALSE(doc->offsets.count(5));
  // Number 5 still counts as used although its object is gone, so it is not handed out again for a
  // new one.
  EXPECT_GT(doc->next_number, 5u);
  EXPECT_EQ(*doc->trailer.find("Root"), ref(1, 0));
}

TEST(Load, Hybrid) {
  auto doc = load_fixture("hybrid.pdf");
  ASSERT_TRUE(doc);
  // The table lists 5 as free; its /XRefStm places it in object stream 4, which wins.
  ASSERT_TRUE(doc->compressed.count(5));
  // The pair says object stream 4, position 0 within it.
  EXPECT_EQ(doc->compressed.at(5), (CompressedLocation{4, 0}));
  EXPECT_TRUE(object(*doc, 5).as_dict().find("BaseFont")->is_name("Courier"));
  EXPECT_TRUE(doc->xref_stream_numbers.count(6));
  // The object stream is listed here next to 6, yet it remains among the objects, unlike a stream
  // of /Type /XRef.
  EXPECT_TRUE(doc->xref_stream_numbers.count(4));
  EXPECT_TRUE(object(*doc, 4).is_stream());  // an expanded object stream stays
}

TEST(Load, RecoveredObjectStreamFillsOnlyMissing) {
  auto doc = load_fixture("recovered_objstm.pdf");
  ASSERT_TRUE(doc);
  EXPECT_TRUE(object(*doc, 3).as_dict().find("Type")->is_name("Page"));
  // Object 2 was also found directly in the file, and that version stands; an entry of the same
  // number in the object stream must not replace it. Object 3 comes from the object stream because
  // it is found nowhere else.
  EXPECT_FALSE(object(*doc, 2).as_dict().find("Stale"));
}

TEST(Load, MisplacedObjectIsRelocated) {
  for (const char* f : {"misplaced_ref.pdf", "misplaced_unref.pdf"}) {
    auto doc = load_fixture(f);
    ASSERT_TRUE(doc);
    // The count stays at ten, so relocation neither loses an object nor leaves a second copy under
    // another number.
    EXPECT_EQ(doc->objects.size(), 10u) << f;
    EXPECT_TRUE(object(*doc, 5).is_dict()) << f;
    EXPECT_TRUE(object(*doc, 10).is_dict()) << f;
  }
}

// Four files whose Root has to be found or made up by the loader. The first two end with Root
// pointing to an existing object, 4 or 5. The third ends with a typed catalog whose Pages is 7 0
// R, and the last with a Pages node listing the pages 3 and 6.
TEST(Load, CatalogSearch) {
  auto doc = load_fixture("catalog_typed.pdf");
  ASSERT_TRUE(doc);
  EXPECT_EQ(*doc->trailer.find("Root"), ref(4, 0));

  doc = load_fixture("catalog_untyped.pdf");
  ASSERT_TRUE(doc);
  EXPECT_EQ(*doc->trailer.find("Root"), ref(5, 0));

  doc = load_fixture("catalog_pages_root.pdf");
  ASSERT_TRUE(doc);
  const Dictionary* cat = catalog_dict(*doc);
  ASSERT_TRUE(cat);
  EXPECT_TRUE(cat->find("Type")->is_name("Catalog"));
  EXPECT_EQ(*cat->find("Pages"), ref(7, 0));

  doc = load_fixture("catalog_pages_only.pdf");
  ASSERT_TRUE(doc);
  // cat pointed into the previous document, which the assignment above has replaced, so it must be
  // fetched again.
  cat = catalog_dict(*doc);
  ASSERT_TRUE(cat);
  const Dictionary& pages = dict_get(*doc, *cat, "Pages").as_dict();
  // The node is compared as a whole, so a further key, another order of Kids or a Count that does
  // not match would fail the test.
  EXPECT_EQ(pages, (Dictionary{{"Type", name("Pages")},
                               {"Kids", PdfObject::array({ref(3, 0), ref(6, 0)})},
                               {"Count", integer(2)}}));
}

TEST(Load, EncryptedLoadsUnexpanded) {
  auto doc = load_fixture("encrypted_objstm.pdf");
  ASSERT_TRUE(doc);
  EXPECT_TRUE(doc->encrypted);
  EXPECT_FALSE(doc->compressed.empty());
  // Object streams cannot be read before decryption. Their contents are known by location alone
  // and must not appear among the objects yet.
  for (const auto& [n, loc] : doc->compressed) EXPECT_FALSE(doc->objects.count(n)) << n;
  // The map is ordered, so its last key is the highest compressed number. next_number has to lie
  // above it, or a new object would take the number of one still waiting to be expanded.
  EXPECT_GT(doc->next_number, doc->compressed.rbegin()->first);
}

TEST(Load, RawWindowsOnlyForCleanObjects) {
  // 3: Length too long (found by the search); 4: a dictionary cut off by endobj; 5: a repeated
  // key; 6: clean. Only 6 may be copied verbatim.
  std::string s = "%PDF-1.7\n";
  std::map<uint32_t, size_t> off;
  auto add = [&](uint32_t n, const std::string& body) {
    // The offset is noted before the header is written, so it points at the object number as a
    // table row requires.
    off[n] = s.size();
    s += std::to_string(n) + " 0 obj\n" + body + "\nendobj\n";
  };
  add(1, "<< /Type /Catalog /Pages 2 0 R >>");
  add(2, "<< /Type /Pages /Kids [] /Count 0 >>");
  add(3, "<< /Length 99 >>\nstream\nabc\nendstream");
  add(4, "<< /A [1 2");
  add(5, "<< /A 1 /A 2 >>");
  add(6, "<< /Length 3 >>\nstream\nabc\nendstream");
  size_t x = s.size();
  s += "xref\n0 7\n0000000000 65535 f \n";
  for (uint32_t n = 1; n <= 6; ++n) s += FileRow(off[n]);
  s += "trailer\n<< /Size 7 /Root 1 0 R >>\nstartxref\n" + std::to_string(x) + "\n%%EOF\n";
  auto doc = load_text(s);
  ASSERT_TRUE(doc);
  // The damage is inside the objects, not in the table, so the file counts as cleanly read and
  // just the affected objects lose their raw window.
  EXPECT_FALSE(doc->recovered);
  EXPECT_FALSE(doc->objects.at(3).raw);
  EXPECT_EQ(object(*doc, 3).as_stream().data.size(), 3u);
  EXPECT_FALSE(doc->objects.at(4).raw);
  // Both elements read before endobj are kept, although neither the array nor the dictionary was
  // closed.
  EXPECT_EQ(object(*doc, 4).as_dict().find("A")->as_array().size(), 2u);
  EXPECT_FALSE(doc->objects.at(5).raw);
  ASSERT_TRUE(doc->objects.at(6).raw);
  auto raw = doc->objects.at(6).raw->bytes();
  EXPECT_EQ(std::string(raw.begin(), raw.end()), "<< /Length 3 >>\nstream\nabc\nendstream");
}

TEST(Load, StrayTrailerTextBringsNoEncrypt) {
  // A file read through a cross-reference stream (no "trailer" keyword of its own) with a
  // stream holding trailer-like text with /Encrypt (an embedded file, say).
  std::string stray = "trailer\n<< /Root 1 0 R /Encrypt 9 0 R /Info 7 0 R >>\n";
  // Builds the same file with a usable or a useless startxref. object9 is what the stray /Encrypt
  // 9 0 R refers to; empty leaves the reference dangling.
  auto build = [&](bool good_xref, const std::string& object9 = "") {
    std::string s = "%PDF-1.7\n";
    std::map<uint32_t, size_t> off;
    auto add = [&](uint32_t n, const std::string& body) {
      off[n] = s.size();
      s += std::to_string(n) + " 0 obj\n" + body + "\nendobj\n";
    };
    add(1, "<< /Type /Catalog /Pages 2 0 R >>");
    add(2, "<< /Type /Pages /Kids [] /Count 0 >>");
    add(3, "<< /Length " + std::to_string(stray.size()) + " >>\nstream\n" + stray + "\nendstream");
    if (!object9.empty()) add(9, object9);
    size_t x = s.size();
    std::string rows;
    // A row is three bytes under /W [1 2 0]: type 1, then the offset with its high byte first. Two
    // bytes limit offsets to 65535, which these small files stay under, and the zero width leaves
    // the generation at its default of 0.
    for (uint32_t n = 1; n <= 3; ++n) rows += std::string{'\x01', static_cast<char>(off[n] >> 8), static_cast<char>(off[n] & 0xFF)};
    add(4, "<< /Type /XRef /W [1 2 0] /Index [1 3] /Size 5 /Root 1 0 R /Length " + std::to_string(rows.size()) +
               " >>\nstream\n" + rows + "\nendstream");
    // Offset 3 falls inside the "%PDF-1.7" line, where there is no cross-reference data, so the
    // loader has to scan and meets the stray trailer.
    s += "startxref\n" + std::to_string(good_xref ? x : 3) + "\n%%EOF\n";
    return s;
  };
  auto doc = load_text(build(true));
  ASSERT_TRUE(doc);
  EXPECT_FALSE(doc->recovered);
  EXPECT_FALSE(doc->encrypted);
  EXPECT_FALSE(doc->trailer.find("Encrypt"));
  EXPECT_TRUE(doc->trailer.find("Info"));  // other keys still complete the trailer
  // The flag concerns the scan. Here the cross-reference stream was usable, so it stays false
  // although an Encrypt was left out.
  EXPECT_FALSE(doc->stray_encrypt_ignored);
  // Without usable cross-reference data a found trailer's Encrypt counts only when it names a
  // security handler's dictionary.
  const std::string handler = "<< /Filter /Standard /V 2 /R 3 /Length 128 /O <00> /U <00> /P -4 >>";
  struct Case {
    const char* what;
    std::string object9;
    bool encrypted;
  };
  const Case cases[] = {
      {"missing object", "", false},
      {"not a handler", "<< /Type /Font /Subtype /Type1 >>", false},
      {"standard handler without O", "<< /Filter /Standard /V 2 /R 3 /U <00> /P -4 >>", false},
      {"not a dictionary", "42", false},
      {"standard handler", handler, true},
      {"other handler", "<< /Filter /OtherSecurity /V 4 >>", true},
  };
  for (const Case& c : cases) {
    doc = load_text(build(false, c.object9));
    ASSERT_TRUE(doc) << c.what;
    EXPECT_TRUE(doc->recovered) << c.what;
    EXPECT_EQ(doc->encrypted, c.encrypted) << c.what;
    // When the file has been scanned, the flag tells a caller that an Encrypt was seen and
    // dropped, so here it is the exact opposite of encrypted.
    EXPECT_EQ(doc->stray_encrypt_ignored, !c.encrypted) << c.what;
    EXPECT_EQ(doc->trailer.find("Encrypt") != nullptr, c.encrypted) << c.what;
  }
}

TEST(Load, FindStartxref) {
  struct Case {
    std::string tail;
    std::optional<uint64_t> expected;
  };
  // A valid ending needs the keyword, white space, a number and a full %%EOF. 18446744073709551615
  // is the largest 64-bit value and is accepted; the twenty nines exceed it and give nothing
  // instead of a clamped offset.
  const Case cases[] = {
      {"startxref\n123\n%%EOF", 123},
      {"startxref 123 %%EOF\n", 123},
      {"startxref\n123\n%%EO", std::nullopt},
      {"startxref123\n%%EOF", std::nullopt},
      {"startxref\n123", std::nullopt},
      {"startxref\n12a\n%%EOF", std::nullopt},
      {"startxref\n99999999999999999999\n%%EOF", std::nullopt},
      {"startxref\n18446744073709551615\n%%EOF", UINT64_MAX},
      {"startxref\n1\n%%EOF\nstartxref\n2\n%%EOF", 2},
      // A broken last one does not fall back to an older revision's.
      {"startxref\n1\n%%EOF\nstartxref\n2\n", std::nullopt},
      {"startxref\n1\n%%EOF\nstartxref\noops\n%%EOF", std::nullopt},
      // An occurrence without a token after it names nothing.
      {"startxref\n1\n%%EOF\nstartxref \n", 1},
  };
  for (const Case& c : cases) {
    std::string s = std::string(20, ' ') + c.tail;
    EXPECT_EQ(find_startxref(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(s.data()), s.size())),
              c.expected)
        << c.tail;
  }
  // Only the last 4096 bytes are searched; the offset still counts from the file's start.
  std::string far = "startxref\n5\n%%EOF" + std::string(5000, ' ');
  EXPECT_EQ(find_startxref(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(far.data()), far.size())),
            std::nullopt);
}

// An update redefines the page content; its startxref is then broken. The file is read by the
// scan, where the later definition of a number wins, so the latest save is what loads.
TEST(Load, BrokenFinalStartxrefKeepsTheLatestSave) {
  auto content = [](const std::string& text) {
    // Length is computed from the data, so both versions of the stream are sound and the broken
    // startxref is the one thing that differs between the cases.
    const std::string data = "BT /F1 12 Tf (" + text + ") Tj ET";
    return "<< /Length " + std::to_string(data.size()) + " >>\nstream\n" + data + "\nendstream";
  };
  const std::string base = tesk::testing::classic_table_pdf(
      {{1, "<< /Type /Catalog /Pages 2 0 R >>"},
       {2, "<< /Type /Pages /Kids [3 0 R] /Count 1 >>"},
       {3, "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 4 0 R >>"},
       {4, content("Potato 0")}},
      "<< /Size 5 /Root 1 0 R >>");
  // The update is appended, so the file holds two definitions of object 4 and the old "Potato 0"
  // is still there to be picked by mistake.
  const std::string updated = tesk::testing::append_update(base, {{4, content("Potato 0 new")}}, {}, "/Size 5 /Root 1 0 R");
  auto ending = [&](const std::string& tail) {
    std::string f = updated;
    // replace returns a reference to the local f, but the deduced return type is a plain string,
    // so a copy leaves the lambda.
    return f.replace(f.rfind("startxref"), std::string::npos, tail);
  };
  struct Case {
    const char* what;
    std::string file;
    bool recovered;
  };
  const Case cases[] = {
      {"sound update", updated, false},
      {"final startxref not a number", ending("startxref\noops\n%%EOF\n"), true},
      {"final startxref without %%EOF", ending("startxref\n" + std::to_string(updated.rfind("xref")) + "\n"), true},
  };
  for (const Case& c : cases) {
    auto doc = load_text(c.file);
    ASSERT_TRUE(doc) << c.what;
    EXPECT_EQ(doc->recovered, c.recovered) << c.what;
    const Stream* s = doc->objects[4].object.stream_if();
    ASSERT_NE(s, nullptr) << c.what;
    const auto data = s->data.bytes();
    // The closing parenthesis and "new" are part of the search, so the first revision's "(Potato
    // 0)" does not match.
    EXPECT_NE(std::string(data.begin(), data.end()).find("(Potato 0 new)"), std::string::npos) << c.what;
  }
}

TEST(Load, ObjectHeaderChecks) {
  std::string s = "junk 12 0 obj << >> endobj";
  std::span<const uint8_t> b(reinterpret_cast<const uint8_t*>(s.data()), s.size());
  // The "1" of 12 is at index 5. The optional last argument also demands that object number, so 13
  // fails at the same place, and a position beyond the end is simply no header.
  EXPECT_TRUE(check_object_header_at(b, 5));
  EXPECT_TRUE(check_object_header_at(b, 5, 12));
  EXPECT_FALSE(check_object_header_at(b, 5, 13));
  EXPECT_FALSE(check_object_header_at(b, 0));
  EXPECT_FALSE(check_object_header_at(b, 1000));
}

TEST(Load, HeaderlessFiles) {
  // No "%PDF-" in the first 1024 bytes, but an object header within 64 KiB: recovered.
  std::string s = std::string(2000, ' ') + "\n1 0 obj\n<< /Type /Catalog /Pages 2 0 R >>\nendobj\n2 0 obj\n<< /Type /Pages /Kids [] /Count 0 >>\nendobj\n";
  // There is no trailer either, so Root has to come from the search for a catalog among the
  // scanned objects.
  auto doc = load_text(s);
  ASSERT_TRUE(doc);
  EXPECT_TRUE(doc->recovered);
  EXPECT_EQ(*doc->trailer.find("Root"), ref(1, 0));
  // Beyond 64 KiB the header scan sees nothing.
  std::string far = std::string(70000, ' ') + "\n1 0 obj\n<< >>\nendobj\n";
  auto r = load_text(far);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), LoadError::MissingHeader);
}

TEST(Load, XrefStreamObjectAmongTheObjects) {
  // The scan meets a /Type /XRef stream: it joins xref_stream_numbers and is not stored.
  std::string s =
      "%PDF-1.5\n1 0 obj\n<< /Type /Catalog /Pages 2 0 R >>\nendobj\n2 0 obj\n<< /Type /Pages /Kids [] /Count 0 >>\nendobj\n"
      "3 0 obj\n<< /Type /XRef /Size 4 /W [1 1 1] /Length 0 >>\nstream\n\nendstream\nendobj\n";
  // There is neither a startxref nor a trailer in this text, so the stream is met as an ordinary
  // object during the scan and has to be recognised by its /Type.
  auto doc = load_text(s);
  ASSERT_TRUE(doc);
  EXPECT_TRUE(doc->xref_stream_numbers.count(3));
  EXPECT_FALSE(doc->objects.count(3));
}

TEST(Load, RunawayObjectsStayLinear) {
  // 100,000 objects whose strings never close: read as written, each would hold the rest of
  // the file (some 40 GB in all). After a few, each object stops at the next header.
  constexpr int kObjects = 100'000;
  struct Case {
    const char* what;
    std::string body;
  };
  const Case cases[] = {
      {"literal", " (\n"},
      {"hex", " <\n"},
      {"array of strings", " [(\n"},
  };
  for (const Case& c : cases) {
    std::string s = "%PDF-1.7\n";
    // None of these objects has an endobj or a closing delimiter, so the next object header is the
    // only thing that can end one early.
    for (int i = 1; i <= kObjects; ++i) s += std::to_string(i) + " 0 obj" + c.body;
    s += "trailer << /Root 1 0 R >>\n";
    auto doc = load_text(s);
    // Object 1 is no dictionary, so there is no catalog; the load must still end quickly.
    ASSERT_FALSE(doc) << c.what;
    EXPECT_EQ(doc.error(), LoadError::MissingRoot) << c.what;
  }
  // The same with a catalog at the front: every object is still there.
  std::string s = "%PDF-1.7\n1 0 obj << /Type /Catalog /Pages 2 0 R >> endobj\n2 0 obj << /Type /Pages /Kids [] /Count 0 >> endobj\n";
  // Each object takes about 14 bytes, the whole file some 1.4 MB. A string of more than a million
  // bytes in object 3 therefore means it ran on to the end of the file.
  for (int i = 3; i <= kObjects; ++i) s += std::to_string(i) + " 0 obj (\n";
  auto doc = load_text(s);
  ASSERT_TRUE(doc);
  EXPECT_EQ(doc->objects.size(), static_cast<size_t>(kObjects));
  // The first few hold the rest of the file, as written; later ones stop at the next header.
  EXPECT_GT(object(*doc, 3).as_string().bytes.size(), 1'000'000u);
  // Between the opening parenthesis and the next header there is just the newline, which shows
  // that this late object was stopped there.
  EXPECT_EQ(object(*doc, kObjects - 10).as_string().bytes, "\n");
}

TEST(Load, ManyMisplacedObjectsAreAllRelocated) {
  // Every row one byte off its object: each object is found by the one extra scan.
  constexpr uint32_t kObjects = 20'000;
  std::string s = "%PDF-1.7\n";
  // Sized one larger than the count so that object numbers serve directly as indexes; element 0 is
  // unused.
  std::vector<size_t> off(kObjects + 1);
  for (uint32_t i = 1; i <= kObjects; ++i) {
    off[i] = s.size();
    if (i == 1) {
      s += "1 0 obj\n<< /Type /Catalog /Pages 2 0 R >>\nendobj\n";
    } else if (i == 2) {
      s += "2 0 obj\n<< /Type /Pages /Kids [] /Count 0 /Extra [";
      // Refers to all the objects whose rows are wrong, which is what makes
      // misplaced_object_referenced true further down.
      for (uint32_t k = 3; k <= kObjects; ++k) s += std::to_string(k) + " 0 R ";
      s += "] >>\nendobj\n";
    } else {
      s += std::to_string(i) + " 0 obj\n<< /I " + std::to_string(i) + " >>\nendobj\n";
    }
  }
  size_t x = s.size();
  s += "xref\n0 " + std::to_string(kObjects + 1) + "\n0000000000 65535 f \n";
  // Rows 1 and 2 stay exact, so catalog and page tree load directly. From 3 on a row points one
  // byte into the header: for object 12345 it meets "2345 0 obj", a valid header of the wrong
  // number, so the number has to be compared too.
  for (uint32_t i = 1; i <= kObjects; ++i) s += FileRow(off[i] + (i > 2 ? 1 : 0));
  s += "trailer\n<< /Size " + std::to_string(kObjects + 1) + " /Root 1 0 R >>\nstartxref\n" + std::to_string(x) +
       "\n%%EOF\n";
  auto doc = load_text(s);
  ASSERT_TRUE(doc);
  // The table itself is well formed and was used, so wrong rows lead to relocation and not to
  // recovery.
  EXPECT_FALSE(doc->recovered);
  EXPECT_TRUE(doc->misplaced_object_referenced);
  EXPECT_EQ(doc->objects.size(), static_cast<size_t>(kObjects));
  EXPECT_EQ(*object(*doc, kObjects).as_dict().find("I"), integer(kObjects));
  // The offset is corrected as well, from one byte past the header back to its true start.
  EXPECT_EQ(doc->offsets.at(kObjects), off[kObjects]);
}

TEST(Load, RunawayTrailerTextStaysLinear) {
  std::string s = "%PDF-1.7\n1 0 obj << /Type /Catalog /Pages 2 0 R >> endobj\n2 0 obj << /Type /Pages /Kids [] /Count 0 >> endobj\n";
  s += "trailer << /Root 1 0 R >>\n";
  // Each of these opens a string that is not closed. Read to the end of the file every time, they
  // would cost quadratic work; none of them may displace the Root of the sound trailer before
  // them.
  for (int i = 0; i < 100'000; ++i) s += "trailer (\n";
  auto doc = load_text(s);
  ASSERT_TRUE(doc);
  EXPECT_EQ(*doc->trailer.find("Root"), ref(1, 0));
}

TEST(Load, SharedCorpusNeverCrashes) {
  auto dir = tesk::testing::corpus_dir();
  // The variable replaces the default directory only if it names a directory that exists, so a
  // wrong setting falls back to the default.
  if (const char* env = std::getenv("TESK_CORPUS_DIR"); env && std::filesystem::is_directory(env)) dir = env;
  if (!dir) GTEST_SKIP() << "shared corpus not present";
  size_t files = 0, loaded = 0;
  for (const char* sub : {"qpdf", "qpdf-fuzz"}) {
    std::filesystem::path root = std::filesystem::path(*dir) / sub;
    if (!std::filesystem::is_directory(root)) continue;
    for (const auto& e : std::filesystem::recursive_directory_iterator(root)) {
      if (!e.is_regular_file()) continue;
      auto bytes = tesk::testing::read_file(e.path().string());
      auto doc = load_document(std::span<const uint8_t>(bytes));
      ++files;
      if (!doc) continue;
      ++loaded;
      // Walk everything reachable and decode every stream, as a job would.
      std::vector<uint32_t> list;
      std::unordered_set<uint32_t> visited;
      // The trailer is wrapped as a dictionary object because the walk starts from an object.
      // visited keeps it from going round in the cycles that Parent links make.
      collect_reachable(*doc, PdfObject::dict(doc->trailer), list, visited);
      for (const auto& [n, entry] : doc->objects) {
        // A stream that fails to decode is expected in damaged files, so the result is discarded;
        // the test asks that the attempt returns.
        if (const Stream* s = entry.object.stream_if()) (void)decode_stream_object(*doc, *s);
      }
    }
  }
  // A corpus directory without files would otherwise pass with nothing tested. How many files
  // loaded is printed but not required, since a damaged file may rightly be refused.
  EXPECT_GT(files, 0u);
  std::printf("corpus: %zu files, %zu loaded\n", files, loaded);
}
