// CMap parsing (token rules, the per-kind section scan, retries, usecmap, limits) and the
// Unicode lookup over bf entries (bfchar first, later ranges win, last-unit arithmetic).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "text/pdffont_cmap.hpp"

namespace tesk::pdf {
namespace {

// A failed parse is recorded with its message and an empty map comes back, so the caller never
// reads a value out of a failed result. The checks after it then report their own mismatches.
CharacterMap parse_ok(const std::string& text) {
  auto r = parse_cmap(std::string_view(text));
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error());
  return r ? std::move(*r) : CharacterMap{};
}

// The count before "begin" stays 1 whatever the body holds. Tests that put several entries into
// one section therefore rely on the parser reading past that count.
std::string section(const std::string& kind, const std::string& body) {
  return "1 begin" + kind + "\n" + body + "\nend" + kind + "\n";
}

// The lookup has two layers: the outer result fails when the map is over the code limit, and the
// inner optional is empty when the code has no mapping. A failure is recorded here before it is
// flattened to "no mapping".
std::optional<std::string> text_of(const CharacterMap& m, uint64_t code) {
  auto r = lookup_to_unicode(m, code);
  EXPECT_TRUE(r.has_value());
  return r ? *r : std::nullopt;
}

TEST(CmapTokens, CodespaceValuesAndByteCounts) {
  struct Case {
    std::string body;
    std::vector<CodespaceRange> want;
  };
  // Each range is low, high and byte count, and the byte count comes from the low token. Ten bytes
  // in the low token give a count of 10, while its value keeps the last eight, 0x030405060708090A.
  // A single digit is the value itself, so <F> is 0xF and not 0xF0. The bad token <0G> is passed
  // over, which pairs <00> with <01> and leaves <02> without a partner.
  const std::vector<Case> cases = {
      {"<00> <FF>", {{0, 0xFF, 1}}},
      {"<8140> <9FFC>", {{0x8140, 0x9FFC, 2}}},
      {"<0> <F>", {{0, 0xF, 1}}},
      {"<81 40> <9f\tfc>", {{0x8140, 0x9FFC, 2}}},
      {"<0102030405060708090A> <FF>", {{0x030405060708090A, 0xFF, 10}}},
      {"<00> <FF> <8000>", {{0, 0xFF, 1}}},
      {"<00> <0G> <01> <02>", {{0, 1, 1}}},
      {"<<00> <FF>", {{0, 0xFF, 1}}},
      {"<00> <FF> <0000> <FFFF>", {{0, 0xFF, 1}, {0, 0xFFFF, 2}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_ok(section("codespacerange", c.body)).codespace_ranges, c.want) << c.body;
  }
  // An odd number of digits rounds down: 509 digits make 254 bytes and 510 make 255. The lone
  // digit of <0> above still counts as one byte.
  EXPECT_EQ(parse_ok(section("codespacerange", "<" + std::string(509, 'A') + "> <00>")).codespace_ranges[0].byte_count,
            254);
  EXPECT_EQ(parse_ok(section("codespacerange", "<" + std::string(510, 'A') + "> <00>")).codespace_ranges[0].byte_count,
            255);
}

TEST(CmapSections, CidEntriesWithRetries) {
  const CharacterMap m = parse_ok(section("cidrange", "<0000> <FFFF> 0\n<0000> x <00FF> 5 <0100><01FF>7\n") +
                                  section("cidchar", "<41> 65 <41> 66 <8140> 633 <42>\n<43>x 1"));
  // Two ranges are expected although the section holds more tokens than that. The last range also
  // shows that tokens need no space between them.
  ASSERT_EQ(m.cid_ranges.size(), 2u);
  EXPECT_EQ(m.cid_ranges[0], (CidRange{0, 0xFFFF, 0, 2}));
  // "<0000> x" and "<00FF> 5" lack a high token; the tries one character on reach <0100><01FF>7.
  EXPECT_EQ(m.cid_ranges[1], (CidRange{0x100, 0x1FF, 7, 2}));
  // The key is byte count and code together, so a one-byte and a two-byte code of equal value stay
  // apart. <41> is given twice and the later CID 66 replaces 65; <42> and <43> have no number
  // directly after them and add nothing.
  EXPECT_EQ(m.cid_chars.at({1, 0x41}), 66u);
  EXPECT_EQ(m.cid_chars.at({2, 0x8140}), 633u);
  EXPECT_EQ(m.cid_chars.size(), 2u);
  // A CID too large for 32 bits is held at 4294967295 instead of wrapping or failing.
  const CharacterMap big = parse_ok(section("cidchar", "<01> 99999999999999999999999"));
  EXPECT_EQ(big.cid_chars.at({1, 1}), 4294967295u);
}

TEST(CmapSections, BfCharDestinations) {
  // Destinations are UTF-16 hex or glyph names. A one-byte <41> reads as U+0041, the name f_f_i
  // splits into three letters, and the lone surrogate D800 becomes U+FFFD. Code 0x48 is given
  // twice, so "D" replaces "C", and the "[" after uni00E9 ends that name.
  const CharacterMap m = parse_ok(section(
      "bfchar", "<0041> /A\n<0042> <00410042>\n<0043> <41>\n<0044> /f_f_i\n<0045> /.notdef\n<0046> <D800>\n"
                "<0047> /\n<0048> <0043>\n<0048> <0044>\n<0049>/uni00E9[\n"));
  const std::vector<std::pair<uint64_t, std::string>> cases = {
      {0x41, "A"}, {0x42, "AB"}, {0x43, "A"}, {0x44, "ffi"}, {0x45, ""}, {0x46, "\xEF\xBF\xBD"}, {0x48, "D"},
      {0x49, "\xC3\xA9"},
  };
  for (const auto& [code, want] : cases) EXPECT_EQ(m.bf_chars.at(code), want) << code;
  // A slash with no name after it stores no entry, unlike /.notdef, which stores an empty text.
  // The entry that follows it is still read.
  EXPECT_FALSE(m.bf_chars.count(0x47));
}

TEST(CmapSections, BfRangeForms) {
  // An array destination is stored as single chars, so the four-item array stops at code 0x12 and
  // drops its last item. In the last line /A is no valid range destination; the search moves on
  // and finds <0070> <0071> <0030>.
  const CharacterMap m = parse_ok(section("bfrange",
                                          "<0005> <0005> <0058>\n"        // before any range: a char
                                          "<0000> <0005> [<0041> <0042>]\n"  // codes 0 and 1 only
                                          "<0010> <0012> [<0061> <0062> <0063> <0064>]\n"
                                          "<0020> <0022> <0041>\n"
                                          "<0020> <0022> <0061>\n"         // same range: replaces
                                          "<0030> <0030> <0031>\n"         // after a range: a range
                                          "<0050> <0040> <0041>\n"         // reversed: skipped
                                          "<0060> <0061> /A <0070> <0071> <0030>\n"));
  EXPECT_EQ(m.bf_chars.at(5), "X");
  EXPECT_EQ(m.bf_chars.at(0), "A");
  EXPECT_EQ(m.bf_chars.at(1), "B");
  EXPECT_FALSE(m.bf_chars.count(2));
  EXPECT_EQ(m.bf_chars.at(0x12), "c");
  EXPECT_FALSE(m.bf_chars.count(0x13));
  const std::vector<BfRange> want = {{"a", 0x20, 0x22}, {"1", 0x30, 0x30}, {"0", 0x70, 0x71}};
  EXPECT_EQ(m.bf_ranges, want);
}

// Fifteen ranges of 65,536 codes make 983,040 and parse. The sixteenth brings the sum to 1,048,576
// and fails, although it repeats the same codes and its array holds one destination: what is read
// counts, not what is kept.
TEST(CmapSections, BfRangeLimits) {
  std::string body;
  for (int i = 0; i < 15; ++i) body += "<0000> <FFFF> <0041>\n";
  auto fifteen = parse_cmap(section("bfrange", body));
  ASSERT_TRUE(fifteen);
  auto sixteen = parse_cmap(section("bfrange", body + "<0000> <FFFF> [<0041>]\n"));
  ASSERT_FALSE(sixteen);
  EXPECT_EQ(sixteen.error(), "This PDF has an unsupported character map.");
  // The width of a range is measured as high minus low. 0x11171 is 70,001, while 0x31170 - 0x20000
  // is 70,000, which passes although both ends are included.
  const CharacterMap spans = parse_ok(section("bfrange", "<00000> <11171> <0041>\n<20000> <31170> <0041>\n"));
  ASSERT_EQ(spans.bf_ranges.size(), 1u);  // 70,001 is skipped, 70,000 is taken
  EXPECT_EQ(spans.bf_ranges[0].low, 0x20000u);
}

TEST(CmapParse, UsecmapWModeCommentsAndEmpty) {
  // A name of letters, digits, hyphens or underscores that is no identity map is "not available".
  // One with other characters, such as the dot below, is "unsupported".
  auto japan = parse_cmap("/Adobe-Japan1-UCS2 usecmap");
  ASSERT_FALSE(japan);
  EXPECT_EQ(japan.error(), "This PDF uses a character map that is not available.");
  auto odd = parse_cmap("/Foo.Bar usecmap");
  ASSERT_FALSE(odd);
  EXPECT_EQ(odd.error(), "This PDF uses an unsupported character map.");
  // The inherited map's range and codespace come first, and the section's own range is added after
  // them.
  const CharacterMap h = parse_ok("/Identity-H usecmap\n" + section("cidrange", "<0000> <00FF> 5"));
  ASSERT_EQ(h.cid_ranges.size(), 2u);
  EXPECT_EQ(h.cid_ranges[0], (CidRange{0, 0xFFFF, 0, 2}));
  EXPECT_EQ(h.codespace_ranges.size(), 1u);
  EXPECT_EQ(parse_ok("/Identity-V usecmap").writing_mode, 1);
  // Without a space before it, usecmap is part of the name and not an operator, so nothing is
  // inherited and the parse still succeeds.
  EXPECT_FALSE(parse_ok("/Identity-Husecmap").cid_ranges.size());
  EXPECT_EQ(parse_ok("/WMode 1 def").writing_mode, 1);
  // The number is kept as written, without a check that it is 0 or 1; a value that is no number
  // leaves the mode at 0.
  EXPECT_EQ(parse_ok("/WMode\n 7 def").writing_mode, 7);
  EXPECT_EQ(parse_ok("/WMode /One def").writing_mode, 0);
  // A comment hides the operator that opens the section, so the entry below it belongs to no
  // section.
  EXPECT_TRUE(parse_ok("% 1 beginbfchar\n<01> <0041>\nendbfchar\n").bf_chars.empty());
  // A carriage return ends a comment just as a newline does: <02> is hidden and <01> is read.
  EXPECT_EQ(parse_ok("1 beginbfchar % comment <02> <0042>\r<01> <0041>\nendbfchar").bf_chars.size(), 1u);
  const CharacterMap empty = parse_ok("");
  EXPECT_TRUE(empty.codespace_ranges.empty() && empty.bf_chars.empty() && empty.bf_ranges.empty());
  EXPECT_EQ(empty.writing_mode, 0);
  // An unterminated section ends the search for its kind only.
  const CharacterMap open = parse_ok("1 beginbfchar <01> <0041>\n" + section("bfrange", "<02> <03> <0061>"));
  EXPECT_TRUE(open.bf_chars.empty());
  EXPECT_EQ(open.bf_ranges.size(), 1u);
}

// Spaces hold no tokens, so the size is the one thing that can make this input fail.
TEST(CmapParse, SizeLimitIsExact) {
  std::string text(kMaxCmapBytes, ' ');
  EXPECT_TRUE(parse_cmap(text));
  text.push_back(' ');
  auto r = parse_cmap(text);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "This PDF has an oversized character map.");
}

// Arrays without "]" must not be searched again from every later try.
TEST(CmapParse, UnclosedArraysStayLinear) {
  std::string body;
  while (body.size() < 4'000'000) body += "<00> <01> [<0041> ";
  // The body repeats its 18 characters about 222,000 times, and a search to the end for "]" from
  // each "[" would grow with the square of that. It also holds runs such as <0041> <00> <01>, a
  // reversed range that must add nothing. The one range left comes from the second section.
  const CharacterMap m = parse_ok(section("bfrange", body + "\n") + section("bfrange", "<05> <06> <0061>"));
  EXPECT_TRUE(m.bf_chars.empty());
  ASSERT_EQ(m.bf_ranges.size(), 1u);
}

// Both identity maps have the same two-byte range from 0 to 0xFFFF mapped to CID 0 onwards; they
// differ in the writing mode.
TEST(PredefinedCmap, Names) {
  EXPECT_EQ(predefined_cmap("Identity-H")->writing_mode, 0);
  EXPECT_EQ(predefined_cmap("Identity-V")->writing_mode, 1);
  EXPECT_EQ(predefined_cmap("Identity-V")->cid_ranges, (std::vector<CidRange>{{0, 0xFFFF, 0, 2}}));
  const std::vector<std::pair<std::string, std::string>> failures = {
      {"UniGB-UCS2-H", "This PDF uses a character map that is not available."},
      {"", "This PDF uses a character map that is not available."},
      {"Adobe_Japan1", "This PDF uses a character map that is not available."},
      {"Foo.Bar", "This PDF uses an unsupported character map."},
      {"Uni H", "This PDF uses an unsupported character map."},
  };
  for (const auto& [name, message] : failures) EXPECT_EQ(predefined_cmap(name).error(), message) << name;
}

TEST(ToUnicodeLookup, CharsRangesAndArithmetic) {
  // The distance from the range's low code is added to the last UTF-16 unit of its destination.
  // Code 0x30 is 15 past 0x21, so 0x61 becomes 0x70, "p". Code 0x42 changes DC00 to DC02 and
  // leaves D835 alone.
  const CharacterMap m = parse_ok(section("bfrange",
                                          "<0000> <0001> <0058>\n"
                                          "<0020> <0022> <0041>\n"
                                          "<0021> <0030> <0061>\n"
                                          "<0040> <0042> <D835DC00>\n"
                                          "<0050> <0051> <FFFF>\n"
                                          "<0060> <0062> <>\n"
                                          "<0070> <0071> <00410042>\n") +
                                  section("bfchar", "<0020> <0031>"));
  // An empty text and no value are different answers: 0x61 lies in a range whose destination is
  // empty, while 0x31 lies in no range.
  const std::vector<std::pair<uint64_t, std::optional<std::string>>> cases = {
      {0x20, "1"},                         // bfchar wins over a range
      {0x21, "a"},                         // the later range wins where they overlap
      {0x22, "b"},
      {0x30, "p"},
      {0x00, "X"},
      {0x01, "Y"},
      {0x40, "\xF0\x9D\x90\x80"},          // U+1D400
      {0x42, "\xF0\x9D\x90\x82"},          // U+1D402
      {0x50, "\xEF\xBF\xBF"},              // U+FFFF ...
      {0x51, std::string("\0", 1)},        // ... wraps to 0
      {0x61, ""},
      {0x71, "AC"},
      {0x31, std::nullopt},
      {0x1F, std::nullopt},
      {0x1000, std::nullopt},
  };
  for (const auto& [code, want] : cases) EXPECT_EQ(text_of(m, code), want) << code;
}

// Twenty ranges of 50,000 codes are exactly 1,000,000, which is still allowed.
TEST(ToUnicodeLookup, CodeLimit) {
  CharacterMap exact;
  for (uint64_t k = 0; k < 20; ++k) exact.bf_ranges.push_back({"A", k * 50'000, k * 50'000 + 49'999});
  EXPECT_EQ(text_of(exact, 999'999), "\xEC\x8E\x90");  // U+0041 + 49,999
  // The copy is made after a lookup has run on the first map, and the range added to it must still
  // count: the sum is now 1,000,001.
  CharacterMap over = exact;
  over.bf_ranges.push_back({"A", 2'000'000, 2'000'000});
  over.bf_chars[7] = "x";
  // The bfchar answers before the limit is checked, so a map that is too large still serves its
  // single chars.
  EXPECT_EQ(text_of(over, 7), "x");
  // The second lookup must fail like the first; an error may not turn into "no mapping" once the
  // map has been tried.
  for (int i = 0; i < 2; ++i) {
    auto r = lookup_to_unicode(over, 8);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "This PDF has an unsupported character map.");
  }
}

}  // namespace
}  // namespace tesk::pdf
