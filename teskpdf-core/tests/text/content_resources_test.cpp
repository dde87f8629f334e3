/*
 * Checks how a page's inherited Resources are merged and how its Contents are joined, on small
 * documents built in memory. Objects are added first and linked by the numbers they get, then
 * tables of cases run through merged_page_resources and page_content_bytes. The last test calls
 * decode_stream_within directly, with a limit equal to the decoded size and one byte below it,
 * because joining relies on a piece being stopped by what is left of the page's budget.
 */
#include "text/content_resources.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/filters.hpp"
#include "core/zlib_deflate.hpp"
#include "text/content_interpreter.hpp"

using namespace tesk::pdf;

namespace {

Bytes bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }
PdfObject dict(Dictionary d) { return PdfObject::dict(std::move(d)); }
std::string text(const Bytes& b) { return std::string(b.begin(), b.end()); }

}  // namespace

TEST(ContentResources, NearerNodeWins) {
  Document doc = new_document();
  // Plain integers stand in for fonts. The merge result is compared by value, so a distinct number
  // shows which dictionary an entry came from.
  const uint32_t f1_page = add_object(doc, PdfObject::integer(1)).number;
  const uint32_t font_dict = add_object(doc, dict(Dictionary{{"F1", PdfObject::integer(2)}, {"F2", PdfObject::integer(3)}})).number;
  // Parent chain: page -> mid -> root -> mid again (a loop).
  const uint32_t root = add_object(doc, dict(Dictionary{
      {"Resources", dict(Dictionary{{"Font", ref(font_dict)},
                                    {"XObject", dict(Dictionary{{"X1", PdfObject::integer(4)}})},
                                    {"ProcSet", PdfObject::array({name_object("PDF")})}})},
  })).number;
  const uint32_t mid = add_object(doc, dict(Dictionary{
      {"Parent", ref(root)},
      {"Resources", dict(Dictionary{{"Font", dict(Dictionary{{"F2", PdfObject::integer(5)}, {"F9", PdfObject::integer(6)}})}})},
  })).number;
  // The root can name mid as its Parent only after mid has been added and has a number. This
  // closes the loop, so the merge has to end by itself even though the chain of parents never
  // does.
  set_object_entry(doc, root, "Parent", ref(mid));
  // No object has this number. In the second case the page's own F9 points here, so the F9 of the
  // nearest ancestor, 6, is expected in its place.
  const uint32_t missing = 999;

  // An expected value of nullopt means that no resources are found. In the merged case F2 is 5
  // from mid, not 3 from the root, and X1 still arrives from the root. ProcSet is an array, not a
  // dictionary of names, and is not carried over. Without own resources the page gets mid's
  // dictionary alone, so the root's XObject is absent.
  struct Case {
    std::string name;
    Dictionary page;
    std::optional<Dictionary> expected;
  } cases[] = {
      {"no own resources: the inherited dictionary as it is", Dictionary{{"Parent", ref(mid)}},
       Dictionary{{"Font", dict(Dictionary{{"F2", PdfObject::integer(5)}, {"F9", PdfObject::integer(6)}})}}},
      {"page, parent and grandparent merged per category and name",
       Dictionary{{"Parent", ref(mid)},
                  {"Resources", dict(Dictionary{{"Font", dict(Dictionary{{"F1", ref(f1_page)}, {"F9", ref(missing)}})}})}},
       Dictionary{{"Font", dict(Dictionary{{"F1", ref(f1_page)}, {"F9", PdfObject::integer(6)}, {"F2", PdfObject::integer(5)}})},
                  {"XObject", dict(Dictionary{{"X1", PdfObject::integer(4)}})}}},
      {"a category of another kind stays", Dictionary{{"Parent", ref(mid)}, {"Resources", dict(Dictionary{{"Font", PdfObject::integer(7)}})}},
       Dictionary{{"Font", PdfObject::integer(7)}, {"XObject", dict(Dictionary{{"X1", PdfObject::integer(4)}})}}},
      {"resources of the wrong kind", Dictionary{{"Parent", ref(mid)}, {"Resources", PdfObject::integer(1)}}, std::nullopt},
      {"nothing anywhere", Dictionary{}, std::nullopt},
  };
  for (const auto& c : cases) {
    auto merged = merged_page_resources(doc, c.page);
    // This must stop the test on a mismatch, since the comparison below dereferences both
    // optionals.
    ASSERT_EQ(merged.has_value(), c.expected.has_value()) << c.name;
    if (merged) {
      EXPECT_EQ(*merged, *c.expected) << c.name;
    }
  }
}

TEST(ContentResources, ContentsRules) {
  Document doc = new_document();
  const uint32_t a = add_stream_object(doc, bytes("q"), {});
  const uint32_t b = add_stream_object(doc, bytes("Q"), {});
  // The filter entry claims Flate but the data is not, so decoding this piece fails. In an array
  // it counts as empty and still gets its LF.
  const uint32_t broken = add_stream_object(doc, bytes("not flate"), {{"Filter", name_object("FlateDecode")}});
  const uint32_t packed = add_stream_object(doc, zlib_compress(bytes("BT ET")), {{"Filter", name_object("FlateDecode")}});
  const uint32_t not_stream = add_object(doc, PdfObject::integer(3)).number;
  // Names one stream several times in an array, to reach the limit on uses of the same stream:
  // eight pass and nine fail the page.
  const auto repeated = [&](uint32_t n, size_t times) {
    Array arr(times, ref(n));
    return PdfObject::array(std::move(arr));
  };
  // The LF depends on how many streams are found, not on the length of the array: two give
  // "q\nQ\n", while one stream between two non-streams gives a bare "q". The element limit counts
  // non-streams too, so 1025 integers fail although they hold no content.
  struct Case {
    std::string name;
    PdfObject contents;
    std::optional<std::string> expected;  // none: the page fails
  } cases[] = {
      {"one stream as it is", ref(packed), "BT ET"},
      {"two streams each followed by LF", PdfObject::array({ref(a), ref(b)}), "q\nQ\n"},
      {"a failing piece is empty", PdfObject::array({ref(broken), ref(b)}), "\nQ\n"},
      {"non-streams add nothing", PdfObject::array({ref(not_stream), ref(a), PdfObject::integer(1)}), "q"},
      {"eight uses", repeated(a, 8), "q\nq\nq\nq\nq\nq\nq\nq\n"},
      {"nine uses", repeated(a, 9), std::nullopt},
      {"1024 elements", PdfObject::array(Array(1024, PdfObject::integer(0))), ""},
      {"1025 elements", PdfObject::array(Array(1025, PdfObject::integer(0))), std::nullopt},
      {"no contents", PdfObject(), ""},
  };
  for (auto& c : cases) {
    Dictionary page{{"Contents", clone_object(c.contents)}};
    auto got = page_content_bytes(doc, page);
    if (!c.expected) {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error(), kPageContentTooLargeError) << c.name;
      continue;
    }
    ASSERT_TRUE(got) << c.name;
    EXPECT_EQ(text(*got), *c.expected) << c.name;
  }
  const uint32_t page = add_object(doc, dict(Dictionary{{"Contents", repeated(a, 9)}})).number;
  const uint32_t page_ok = add_object(doc, dict(Dictionary{{"Contents", PdfObject::array({ref(a), ref(b)})}})).number;
  // The lookup by number returns plain bytes with no error. A page over the limits, an object that
  // is no page and an unknown number therefore all look like an empty page to the caller.
  EXPECT_TRUE(page_content_bytes_by_number(doc, page).empty());
  EXPECT_EQ(text(page_content_bytes_by_number(doc, page_ok)), "q\nQ\n");
  EXPECT_TRUE(page_content_bytes_by_number(doc, not_stream).empty());
  EXPECT_TRUE(page_content_bytes_by_number(doc, 12345).empty());
}

// A piece is decoded within what is left of the page budget: no filter inflates past it.
TEST(ContentResources, DecodingStopsAtTheBudget) {
  Document doc = new_document();
  const Bytes plain(1000, 'x');
  Bytes rle;
  for (int i = 0; i < 10; ++i) {
    // In run-length data a length byte above 128 repeats the next byte 257 minus length times.
    // Here 157 gives 100 copies, ten pairs give 1000 bytes, and the 128 after the loop ends the
    // data.
    rle.push_back(static_cast<uint8_t>(257 - 100));
    rle.push_back('x');
  }
  rle.push_back(128);
  struct Case {
    std::string filter;
    Bytes raw;
  } cases[] = {
      {"FlateDecode", zlib_compress(plain)},
      {"RunLengthDecode", rle},
      {"ASCIIHexDecode", bytes(std::string(2000, '7'))},
  };
  for (const auto& c : cases) {
    Dictionary d{{"Filter", name_object(c.filter)}};
    // The limit is inclusive: each input decodes to 1000 bytes, the hex one from 2000 digits at
    // two per byte, so 1000 passes and 999 fails.
    auto at = decode_stream_within(c.raw, d, doc, 1000);
    ASSERT_TRUE(at) << c.filter;
    EXPECT_EQ(at->size(), 1000u) << c.filter;
    auto past = decode_stream_within(c.raw, d, doc, 999);
    ASSERT_FALSE(past) << c.filter;
    EXPECT_EQ(past.error(), kDecodeLimitError) << c.filter;
  }
  // A damaged Flate stream is still a decoding failure, not a budget one.
  Dictionary flate{{"Filter", name_object("FlateDecode")}};
  auto damaged = decode_stream_within(bytes("nope"), flate, doc, 10);
  ASSERT_FALSE(damaged);
  EXPECT_EQ(damaged.error(), kFlateError);
}
