// The repair's tolerant object parser and its searches, and the report entry list.
#include <gtest/gtest.h>

#include <string>

#include "repair/repair_parser.hpp"
#include "repair/repair_report.hpp"

namespace tesk::pdf {
namespace {

// Feeds short texts to parse_repair_object and checks what survives: the value, the damage flag
// and where the lexer stops. parse() is the usual way in; it sets up a fresh context with optional
// object boundaries and header offsets, while the test for missing "endstream" shares one context
// between two parses to see what is remembered. Later tests cover the byte searches the parser
// leans on and the list that collects report entries. span_of makes a view, not a copy, so the
// string must outlive whatever reads the span.
std::span<const uint8_t> span_of(const std::string& s) {
  return std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}

// The context's byte span points into the text given to parse(), so it holds only as long as that
// text does. The value, flag and position are what the tests compare.
struct Parsed {
  std::optional<PdfObject> value;
  bool damaged = false;
  size_t position = 0;
  RepairParseContext context;
};

// With both pointers null the parser has no object boundaries to cut a stream at and no header
// offsets to follow an indirect /Length through. Tests that need either one pass it in.
Parsed parse(const std::string& s, const std::vector<uint64_t>* boundaries = nullptr, const HeaderOffsets* offsets = nullptr) {
  Parsed p;
  p.context.bytes = span_of(s);
  p.context.boundaries = boundaries;
  p.context.header_offsets = offsets;
  Lexer L(span_of(s));
  p.value = parse_repair_object(L, p.context, 0);
  // Read after the parse, because the parser raises the flag in the context as it goes along.
  p.damaged = p.context.syntax_damaged;
  p.position = L.position;
  return p;
}

// Keeps the dictionary's own order, since several tests check where a repeated key ends up and not
// just that it is there.
std::vector<std::string> keys(const Dictionary& d) {
  std::vector<std::string> out;
  for (const auto& e : d) out.push_back(e.key);
  return out;
}

TEST(RepairParser, DamagedDictionaries) {
  // Missing ">>" before endobj: all entries kept, the lexer left at "endobj".
  const std::string a = "<< /A 1 /B (x)\nendobj";
  auto p = parse(a);
  ASSERT_TRUE(p.value && p.value->is_dict());
  EXPECT_EQ(keys(p.value->as_dict()), (std::vector<std::string>{"A", "B"}));
  EXPECT_TRUE(p.damaged);
  // The closing word is left unread, so whoever called the parser still sees where the object
  // ends.
  EXPECT_EQ(a.substr(p.position), "endobj");

  // Missing ">>" before stream: still a stream.
  p = parse("<< /Length 3\nstream\nabc\nendstream");
  ASSERT_TRUE(p.value && p.value->is_stream());
  EXPECT_EQ(p.value->as_stream().data.to_bytes(), (Bytes{'a', 'b', 'c'}));

  // A repeated key keeps its last value, placed last.
  p = parse("<< /K 1 /L 5 /K 2 >>");
  ASSERT_TRUE(p.value);
  // The first /K goes away and the new one is appended: K=1, L=5 becomes L=5, K=2.
  EXPECT_EQ(keys(p.value->as_dict()), (std::vector<std::string>{"L", "K"}));
  EXPECT_EQ(p.value->as_dict().find("K")->as_integer(), 2);
  EXPECT_TRUE(p.damaged);

  // A key directly before ">>" removes every earlier entry with that key.
  p = parse("<< /K 1 /L 5 /K>>");
  // The last /K has no value, so /K 1 goes too and just /L 5 is left.
  EXPECT_EQ(keys(p.value->as_dict()), (std::vector<std::string>{"L"}));
  EXPECT_TRUE(p.damaged);

  // A keyword value drops its key and the entries go on; a word that ends an object ends
  // the dictionary.
  const std::string b = "<< /A 1 /B foo /C 3 >>";
  p = parse(b);
  EXPECT_EQ(keys(p.value->as_dict()), (std::vector<std::string>{"A", "C"}));
  EXPECT_TRUE(p.damaged);
  // The dictionary was read through its own ">>", so the bad value did not end it early.
  EXPECT_EQ(p.position, b.size());
  const std::string c = "<< /A 1 /B endobj";
  p = parse(c);
  EXPECT_EQ(keys(p.value->as_dict()), (std::vector<std::string>{"A"}));
  EXPECT_TRUE(p.damaged);
  // A /Length no number stands for leaves the stream to the "endstream" search.
  p = parse("<< /Length 1e300 >>\nstream\nabc\nendstream");
  ASSERT_TRUE(p.value && p.value->is_stream());
  EXPECT_EQ(p.value->as_stream().data.to_bytes(), (Bytes{'a', 'b', 'c'}));

  // Stray tokens are skipped.
  p = parse("<< /A 1 ) /B 2 >>");
  EXPECT_EQ(keys(p.value->as_dict()), (std::vector<std::string>{"A", "B"}));
  EXPECT_TRUE(p.damaged);

  // Sound input is not flagged.
  p = parse("<< /A [1 2 (x) <41>] /B << /C true >> >>");
  EXPECT_FALSE(p.damaged);
}

TEST(RepairParser, LargeDictionariesWithRepeatedKeys) {
  std::string text = "<<";
  // Forty keys, K0 to K39. K5 moves to the end, K20 follows it, K5 moves again behind K20, and the
  // valueless K39 is removed. That leaves 39 entries, with K20 at index 37 and K5 at 38.
  for (int i = 0; i < 40; ++i) text += " /K" + std::to_string(i) + " " + std::to_string(i);
  text += " /K5 500 /K20 2000 /K5 5000 /K39>>";
  auto p = parse(text);
  ASSERT_TRUE(p.value);
  const auto k = keys(p.value->as_dict());
  ASSERT_EQ(k.size(), 39u);
  EXPECT_EQ(k[37], "K20");
  EXPECT_EQ(k[38], "K5");
  EXPECT_EQ(p.value->as_dict().find("K5")->as_integer(), 5000);
  EXPECT_FALSE(p.value->as_dict().contains("K39"));
  // Many distinct keys, each repeated once later: built without quadratic work.
  std::string big = "<<";
  for (int round = 0; round < 2; ++round) {
    // The second round repeats the 100,000 keys with value 1, so the size stays at 100,000 and A7
    // reads 1, not 0.
    for (int i = 0; i < 100'000; ++i) big += " /A" + std::to_string(i) + " " + std::to_string(round);
  }
  p = parse(big + " >>");
  ASSERT_TRUE(p.value);
  EXPECT_EQ(p.value->as_dict().size(), 100'000u);
  EXPECT_EQ(p.value->as_dict().find("A7")->as_integer(), 1);
}

TEST(RepairParser, FailsOnlyWhereNoValueCanStart) {
  for (const char* s : {"", ">>", "]", "endobj", "R", ")"}) EXPECT_FALSE(parse(s).value) << s;
  // A parsed null is a value, which is different from the empty result for input where nothing can
  // start.
  EXPECT_TRUE(parse("null").value->is_null());
  auto p = parse("[1 2");
  ASSERT_TRUE(p.value);
  EXPECT_EQ(p.value->as_array().size(), 2u);
  EXPECT_TRUE(p.damaged);
  // Nesting beyond the limit.
  p = parse(std::string(200, '[') + std::string(200, ']'));
  // 200 levels still give an array and a damage flag instead of a failure, so excess depth costs
  // content but not the object.
  ASSERT_TRUE(p.value && p.value->is_array());
  EXPECT_TRUE(p.damaged);
}

TEST(RepairParser, ReferenceTails) {
  struct Case {
    const char* text;
    bool reference;
    uint32_t number;
    uint16_t generation;
  } cases[] = {
      {"12 0 R", true, 12, 0},    {"12 -0 R", true, 12, 0}, {"12 70000 R", true, 12, 65535},
      {"12 -1 R", false, 0, 0},   {"12 0 Rx", false, 0, 0}, {"12.0 0 R", false, 0, 0},
      {"-12 0 R", false, 0, 0},   {"12 0 % c\n R", true, 12, 0}, {"99999999999 0 R", true, 4294967295u, 0},
  };
  // A negative zero counts as 0, a generation above 65535 is clamped to it, and a number too big
  // for 32 bits becomes 4294967295. A real or negative object number, a negative generation or a
  // longer word than "R" makes no reference.
  for (const auto& c : cases) {
    auto p = parse(c.text);
    ASSERT_TRUE(p.value) << c.text;
    EXPECT_EQ(p.value->is_reference(), c.reference) << c.text;
    if (c.reference) {
      EXPECT_EQ(p.value->as_reference().number, c.number);
      EXPECT_EQ(p.value->as_reference().generation, c.generation);
    } else {
      // When the tail does not fit, the first number stands as the value by itself.
      EXPECT_TRUE(p.value->is_number()) << c.text;
    }
  }
}

TEST(RepairParser, StreamEnds) {
  // Length 100 but "endstream" ten bytes on: cut at the search, Length kept.
  auto p = parse("<< /Length 100 >>\nstream\n0123456789\nendstream");
  ASSERT_TRUE(p.value && p.value->is_stream());
  // The line break before "endstream" is not data, hence 10 bytes and not 11.
  EXPECT_EQ(p.value->as_stream().data.size(), 10u);
  EXPECT_EQ(p.value->as_stream().dict.find("Length")->as_integer(), 100);
  // A Name as Length becomes the data size.
  p = parse("<< /Length /X >>\nstream\r\n0123\r\nendstream");
  EXPECT_EQ(p.value->as_stream().data.size(), 4u);
  EXPECT_EQ(p.value->as_stream().dict.find("Length")->as_integer(), 4);
  // Confirmed Length wins over a nearer "endstream" inside the data.
  p = parse("<< /Length 14 >>\nstream\nab endstream x\nendstream");
  // "ab endstream x" is 14 bytes, and the real "endstream" follows right there. Cutting at the
  // first match would leave just "ab".
  EXPECT_EQ(p.value->as_stream().data.size(), 14u);
  // A reference Length read through the header offsets; kept because the object has one.
  const std::string indirect = "<< /Length 9 0 R >>\nstream\nabcdef\nendstream 9 0 obj 6 endobj";
  // Maps object 9 to the position of its header, where the parser can read the 6.
  HeaderOffsets offsets{{9, indirect.find("9 0 obj")}};
  p = parse(indirect, nullptr, &offsets);
  EXPECT_EQ(p.value->as_stream().data.size(), 6u);
  EXPECT_TRUE(p.value->as_stream().dict.find("Length")->is_reference());
  // Without a header for it, the reference is replaced by the size.
  p = parse(indirect);
  EXPECT_EQ(p.value->as_stream().dict.find("Length")->as_integer(), 6);
}

TEST(RepairParser, MissingEndstreamFallsBackToBoundaryOnce) {
  const std::string s = "1 0 obj << >>\nstream\nAAAA2 0 obj << >>\nstream\nBBBB";
  std::vector<uint64_t> boundaries{0, s.find("2 0 obj")};
  // Both parses share this context, so the second knows that the first search failed.
  RepairParseContext c;
  c.bytes = span_of(s);
  c.boundaries = &boundaries;
  Lexer L(span_of(s), s.find("<<"));
  auto a = parse_repair_object(L, c, 0);
  ASSERT_TRUE(a && a->is_stream());
  // The data runs to the boundary at "2 0 obj", as no "endstream" follows. The second stream has
  // no later boundary and runs to the end of the input.
  EXPECT_EQ(a->as_stream().data.to_bytes(), (Bytes{'A', 'A', 'A', 'A'}));
  EXPECT_TRUE(c.truncated);
  const uint64_t first_failure = c.truncated_from;
  EXPECT_EQ(first_failure, s.find("AAAA"));
  Lexer L2(span_of(s), s.rfind("<<"));
  auto b = parse_repair_object(L2, c, 0);
  ASSERT_TRUE(b && b->is_stream());
  EXPECT_EQ(b->as_stream().data.to_bytes(), (Bytes{'B', 'B', 'B', 'B'}));
  // The later stream did not search again.
  EXPECT_EQ(c.truncated_from, first_failure);
}

// One line break after "stream" is skipped, be it CR LF, a lone CR or LF, and one before
// "endstream" is dropped if present. Without one, as in "XYendstream", no data byte is lost.
TEST(RepairParser, StreamEolHandling) {
  auto p = parse("<< >>\nstream\r\nXY\nendstream");
  EXPECT_EQ(p.value->as_stream().data.to_bytes(), (Bytes{'X', 'Y'}));
  p = parse("<< >>\nstream\rXY\r\nendstream");
  EXPECT_EQ(p.value->as_stream().data.to_bytes(), (Bytes{'X', 'Y'}));
  p = parse("<< >>\nstream\nXYendstream");
  EXPECT_EQ(p.value->as_stream().data.to_bytes(), (Bytes{'X', 'Y'}));
}

// A search may start at or past the last possible match, and an empty pattern finds nothing.
// next_boundary wants a sorted list and returns the first entry strictly greater than the
// position: from 5 it skips both fives and gives 9, and from 9 it gives the fallback.
TEST(RepairParser, Searches) {
  const std::string s = "abcabc";
  EXPECT_EQ(find_from(span_of(s), "bc", 0), 1u);
  EXPECT_EQ(find_from(span_of(s), "bc", 2), 4u);
  EXPECT_FALSE(find_from(span_of(s), "bc", 5));
  EXPECT_FALSE(find_from(span_of(s), "bc", 6));
  EXPECT_FALSE(find_from(span_of(s), "", 0));
  std::vector<uint64_t> b{3, 5, 5, 9};
  EXPECT_EQ(next_boundary(&b, 0, 99), 3u);
  EXPECT_EQ(next_boundary(&b, 5, 99), 9u);
  EXPECT_EQ(next_boundary(&b, 9, 99), 99u);
  EXPECT_EQ(next_boundary(nullptr, 0, 7), 7u);
  // Offset 7 is just behind the word "trailer".
  auto d = parse_dictionary_at(span_of(std::string("trailer << /Root 1 0 R >>")), 7, nullptr);
  ASSERT_TRUE(d && d->is_dict());
  EXPECT_FALSE(parse_dictionary_at(span_of(std::string("x [1]")), 1, nullptr));
  EXPECT_FALSE(parse_dictionary_at(span_of(std::string("x")), 99, nullptr));
}

TEST(RepairReport, DeduplicatesOnKindDetailAndObjectNumber) {
  ReportList l;
  add_report_entry(l, "k", "d", report_object(1));
  add_report_entry(l, "k", "d", report_object(1));
  add_report_entry(l, "k", "d", report_object(2));
  add_report_entry(l, "k", "other", report_object(1));
  add_report_entry(l, "k", "plain");
  // Dropped although it has a page number: the page takes no part in the comparison, so it equals
  // the plain entry before it. Seven adds leave five entries.
  add_report_entry(l, "k", "plain", json::Object{{"pageNumber", 3}});
  add_report_entry(l, "k", "d", report_object_page(7, 2));
  EXPECT_EQ(json::write_compact(json::Value(l.to_json())),
            "[{\"kind\":\"k\",\"detail\":\"d\",\"objectNumber\":1},{\"kind\":\"k\",\"detail\":\"d\",\"objectNumber\":2},"
            "{\"kind\":\"k\",\"detail\":\"other\",\"objectNumber\":1},{\"kind\":\"k\",\"detail\":\"plain\"},"
            "{\"kind\":\"k\",\"detail\":\"d\",\"objectNumber\":7,\"pageNumber\":2}]");
  // The 5 is no report entry and yields null in both results, which keeps their positions in line
  // with the input.
  std::vector<json::Value> run{l.entries[0], json::Value(5), l.entries[3]};
  EXPECT_EQ(json::write_compact(json::Value(json::Array(collect_report_kinds(run)))), "[\"k\",null,\"k\"]");
  EXPECT_EQ(json::write_compact(json::Value(json::Array(collect_report_details(run)))), "[\"d\",null,\"plain\"]");
}

TEST(RepairReport, JobError) {
  EngineError e = repair_job_error("REPAIR_LIMIT", "Too much.", ErrorCode::LIMIT_EXCEEDED);
  EXPECT_EQ(e.code, ErrorCode::LIMIT_EXCEEDED);
  EXPECT_EQ(e.message, "Too much.");
  EXPECT_FALSE(e.retryable);
  EXPECT_FALSE(e.extra);
  EXPECT_EQ(json::write_compact(json::Value(e.details)),
            "{\"job\":\"repairDocument\",\"reason\":\"REPAIR_LIMIT\",\"passwordProvided\":false}");
}

}  // namespace
}  // namespace tesk::pdf
