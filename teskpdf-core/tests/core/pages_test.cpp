// Page tree walks, page count trust rules, inheritance and page boxes, on documents built in
// memory (deep, wide and cyclic trees are generated here, never committed).
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include <filesystem>
#include <memory>

#include "core/filters.hpp"
#include "core/model.hpp"
#include "core/pages.hpp"
#include "core/parser_load.hpp"
#include "core/writer.hpp"
#include "test_support.hpp"

namespace tesk::pdf {
namespace {

PdfObject N(std::string_view n) { return name_object(n); }
PdfObject I(int64_t v) { return PdfObject::integer(v); }
PdfObject R(uint32_t n) { return PdfObject::reference(n); }
PdfObject Real(double v) { return PdfObject::real(v); }
// Whole numbers are stored as Integer and others as Real, so Arr({0, 7.5}) holds one of each. Pass
// finite values only: infinity equals its own trunc and would then overflow the cast, so tests
// that need NaN or infinity use Real directly.
PdfObject Arr(std::initializer_list<double> v) {
  Array a;
  for (double x : v) a.push_back(x == std::trunc(x) ? I(static_cast<int64_t>(x)) : Real(x));
  return PdfObject::array(std::move(a));
}
PdfObject Page(uint32_t parent) { return PdfObject::dict(Dictionary{{"Type", N("Page")}, {"Parent", R(parent)}}); }

// Catalog 1, Pages 2 with `pages` leaves numbered from 3, Count as given (none when null).
Document flat_document(int pages, PdfObject count) {
  Document doc;
  set_object(doc, 1, PdfObject::dict(Dictionary{{"Type", N("Catalog")}, {"Pages", R(2)}}));
  Array kids;
  // The page at index i is object 3 + i, which the tests rely on: index 2 of the document is
  // object 5.
  for (int i = 0; i < pages; ++i) {
    set_object(doc, static_cast<uint32_t>(3 + i), Page(2));
    kids.push_back(R(static_cast<uint32_t>(3 + i)));
  }
  Dictionary node{{"Type", N("Pages")}, {"Kids", PdfObject::array(std::move(kids))}};
  if (!count.is_null()) node.set("Count", std::move(count));
  set_object(doc, 2, PdfObject::dict(std::move(node)));
  doc.trailer.set("Root", R(1));
  return doc;
}

// A chain of `depth` Pages nodes below the root, the page at the bottom.
Document deep_document(int depth) {
  Document doc;
  set_object(doc, 1, PdfObject::dict(Dictionary{{"Type", N("Catalog")}, {"Pages", R(2)}}));
  const uint32_t first = 2;
  // The root is object 2 at depth 0 and the last node is 2 + depth, so the page is object 3 +
  // depth and lies at tree depth depth + 1. With a depth of 255 that is object 258 at tree depth
  // 256.
  const uint32_t page = first + static_cast<uint32_t>(depth) + 1;
  for (uint32_t n = first; n <= first + static_cast<uint32_t>(depth); ++n) {
    uint32_t child = n + 1;
    set_object(doc, n, PdfObject::dict(Dictionary{{"Type", N("Pages")},
                                                  {"Kids", PdfObject::array({R(child)})},
                                                  {"Count", I(1)}}));
  }
  set_object(doc, page, Page(page - 1));
  doc.trailer.set("Root", R(1));
  return doc;
}

// A failed walk turns into a list that no test expects. A comparison with an empty list therefore
// also proves that the walk succeeded, and a failure is reported without an exception.
PageList pages_of(const PageListResult& r) { return r ? *r : PageList{999999}; }

TEST(PageWalks, NewDocumentHasNoPages) {
  Document doc = new_document();
  EXPECT_EQ(page_count(doc).value(), 0u);
  EXPECT_TRUE(collect_pages(doc).empty());
  EXPECT_TRUE(collect_pages_strict(doc).value().empty());
  EXPECT_TRUE(collect_pages_counted(doc).value().empty());
  // An empty document is valid for the walks, but asking for its first page is an error.
  EXPECT_EQ(page_object_number(doc, 0).error(), kDamagedPageTreeError);
}

TEST(PageWalks, CyclesRepeatsInlineAndImplicitLeaves) {
  Document doc = flat_document(2, I(2));
  // Kids refer back to the Pages node, list a page twice, and hold an inline page dictionary.
  Array kids{R(3), R(2), R(4), R(3), Page(2), I(7), R(99)};
  set_object(doc, 2, PdfObject::dict(Dictionary{{"Type", N("Pages")}, {"Kids", PdfObject::array(std::move(kids))},
                                                {"Count", I(1)}}));
  // Object 3 is listed twice and kept twice, as a repeated leaf is not a cycle. The reference back
  // to node 2, the integer 7 and the missing object 99 are passed over without an error, and the
  // inline page is left out because it has no object number.
  EXPECT_EQ(collect_pages(doc), (PageList{3, 4, 3}));
  EXPECT_EQ(pages_of(collect_pages_strict(doc)), (PageList{3, 4, 3}));
  // The same walk with the dictionaries lists the inline page too, numbered 0.
  auto entries = collect_page_entries_strict(doc);
  ASSERT_TRUE(entries);
  PageList numbers;
  for (const PageEntry& e : *entries) numbers.push_back(e.object_number);
  EXPECT_EQ(numbers, (PageList{3, 4, 3, 0}));
  // Comparing addresses shows that the entry points into the document itself and is no copy, so
  // entries must not outlive the document. Index 4 of Kids is the inline page.
  EXPECT_EQ(entries->back().dictionary, &doc.objects.at(2).object.as_dict().find("Kids")->as_array()[4].as_dict());

  // A node without Type but with a MediaBox and no Kids is a page; Type Pages without Kids is not.
  set_object(doc, 3, PdfObject::dict(Dictionary{{"MediaBox", Arr({0, 0, 10, 10})}}));
  set_object(doc, 4, PdfObject::dict(Dictionary{{"Type", N("Pages")}, {"MediaBox", Arr({0, 0, 10, 10})}}));
  // Object 3 appears twice because Kids still refers to it twice; object 4 has stopped being a
  // leaf.
  EXPECT_EQ(collect_pages(doc), (PageList{3, 3}));
  // A MediaBox that refers to a missing object makes a leaf for the lenient walks only.
  set_object(doc, 3, PdfObject::dict(Dictionary{{"MediaBox", R(500)}}));
  EXPECT_EQ(collect_pages(doc), (PageList{3, 3}));
  EXPECT_EQ(pages_of(collect_pages_counted(doc)), (PageList{3, 3}));
  // The strict walk finds no leaf here but still succeeds: an error would have shown up as 999999.
  EXPECT_EQ(pages_of(collect_pages_strict(doc)), PageList{});
}

TEST(PageWalks, DepthLimits) {
  // A chain of 300 lies between the two limits: past the 256 levels of the strict and counted
  // walks, but within the 1024 of the lenient one.
  Document doc = deep_document(300);
  const uint32_t page = 2 + 300 + 1;
  EXPECT_EQ(collect_pages(doc), PageList{page});
  EXPECT_EQ(collect_pages_counted(doc).error(), kDamagedPageTreeError);
  EXPECT_EQ(collect_pages_strict(doc).error(), kDamagedPageTreeError);
  EXPECT_EQ(page_object_number(doc, 0).error(), kDamagedPageTreeError);

  // Depth 256 is allowed: the root at 0, the page at 256.
  Document ok = deep_document(255);
  EXPECT_EQ(pages_of(collect_pages_strict(ok)).size(), 1u);
  // One more node puts the page at depth 257, the first depth that is refused.
  Document over = deep_document(256);
  EXPECT_FALSE(collect_pages_strict(over).has_value());
}

TEST(PageWalks, LongKidsChainDoesNotExhaustTheStack) {
  // A walk that recursed once per level without a limit would need 200,000 stack frames here. Both
  // walks have to stop at their own limit, the lenient one with an empty list and the strict one
  // with an error.
  Document doc = deep_document(200000);
  EXPECT_TRUE(collect_pages(doc).empty());  // stopped quietly at depth 1024
  EXPECT_FALSE(collect_pages_strict(doc).has_value());
}

TEST(PageWalks, VisitLimit) {
  Document doc = flat_document(1, I(1));
  Array kids(1'000'000, R(3));  // with the root, 1,000,001 visits
  set_object(doc, 2, PdfObject::dict(Dictionary{{"Type", N("Pages")}, {"Kids", PdfObject::array(std::move(kids))}}));
  // The lenient walk stops after 1,000,000 visits and keeps what it has. The root takes one of
  // them, which leaves 999,999 pages, while the other walks turn the same limit into an error.
  EXPECT_EQ(collect_pages(doc).size(), 999'999u);
  EXPECT_EQ(collect_pages_counted(doc).error(), kDamagedPageTreeError);
  EXPECT_EQ(collect_pages_strict(doc).error(), kDamagedPageTreeError);
}

TEST(PageCount, InvalidCounts) {
  // A Count must be a whole number from 0 up to the signed 32-bit maximum, and 2147483648 is the
  // first integer above it. A Real is not wrong in itself: 4.0 is accepted in the trust rules
  // below, but 2.5 has a fraction.
  for (PdfObject count : {Real(2.5), I(-1), I(3'000'000'000), Real(NAN), Real(INFINITY), I(2147483648)}) {
    Document doc = flat_document(1, count);
    auto r = page_count(doc);
    // error() may only be read from a failed result, so this check has to stop the test.
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), kInvalidPageCountError);
  }
}

TEST(PageCount, TrustRules) {
  // A Count that breaks these rules is no error. It is replaced by the number of pages the walk
  // finds, or by 0 when a clean document has no usable Count.
  struct Case {
    const char* what;
    int pages;
    PdfObject count;
    int64_t size;  // 0: no Size
    bool recovered;
    uint64_t want;
  } cases[] = {
      {"Count below Size is trusted", 3, I(5), 10, false, 5},
      {"Count 12 with Size 10 and next number 11 is not", 3, I(12), 10, false, 3},
      {"a Real Count without fraction", 3, Real(4.0), 10, false, 4},
      {"recovered documents count the tree", 3, I(5), 10, true, 3},
      {"no Count in a clean document", 3, PdfObject(), 10, false, 0},
      {"no Count in a recovered document", 3, PdfObject(), 10, true, 3},
      {"Count of another kind", 3, N("Five"), 10, false, 0},
      {"Count 0 is trusted", 3, I(0), 10, false, 0},
  };
  // Each tree has 3 pages, so a result of 3 shows that the tree was walked and any other result
  // that Count decided. With Size 10 and next number 11, a Count of 5 lies below both and is
  // believed, while 12 lies above both and gives way to the walk.
  for (auto& c : cases) {
    Document doc = flat_document(c.pages, c.count);
    if (c.size) doc.trailer.set("Size", I(c.size));
    doc.next_number = 11;
    doc.recovered = c.recovered;
    doc.xref_rebuilt = c.recovered;
    ASSERT_TRUE(page_count(doc).has_value()) << c.what;
    EXPECT_EQ(page_count(doc).value(), c.want) << c.what;
  }
}

TEST(PageCount, TrustedCountAbovePagesFound) {
  Document doc = flat_document(3, I(5));
  doc.trailer.set("Size", I(10));
  EXPECT_EQ(page_count(doc).value(), 5u);
  // The counted walk compares its 3 pages with the trusted Count of 5 and refuses the tree. The
  // strict and lenient walks below don't look at Count and return the 3 pages.
  EXPECT_EQ(collect_pages_counted(doc).error(), kDamagedPageTreeError);
  EXPECT_EQ(pages_of(collect_pages_strict(doc)).size(), 3u);
  EXPECT_EQ(collect_pages(doc).size(), 3u);
  // The index starts at 0, so index 2 is the third page, object 3 + 2 = 5.
  EXPECT_EQ(page_object_number(doc, 2).value(), 5u);
  // Index 3 lies below the Count of 5, but the tree has no fourth page, so the lookup fails.
  EXPECT_EQ(page_object_number(doc, 3).error(), kDamagedPageTreeError);

  // Not trusted: too large, or the document was recovered.
  doc.trailer.set("Size", I(5));
  // Size and next number are now both 5, and a Count of 5 is already too large for them. With no
  // trusted Count to compare against, the counted walk accepts its 3 pages.
  doc.next_number = 5;
  EXPECT_EQ(pages_of(collect_pages_counted(doc)).size(), 3u);
  doc.trailer.set("Size", I(10));
  doc.recovered = true;
  EXPECT_EQ(pages_of(collect_pages_counted(doc)).size(), 3u);
  // Kids that are not an array: the Count is not trusted and the tree has no pages.
  Document flat = flat_document(3, I(2));
  flat.trailer.set("Size", I(10));
  set_object(flat, 2, PdfObject::dict(Dictionary{{"Type", N("Pages")}, {"Count", I(2)}}));
  EXPECT_EQ(page_count(flat).value(), 0u);
}

TEST(PageListCache, AnswersLikeTheWalkAndKeepsItsListUntilInvalidated) {
  Document doc = flat_document(4, I(4));
  PageListCache cache;
  // Whole results are compared, so the cache must match the strict walk and not the lenient one.
  EXPECT_EQ(cache.pages(doc), collect_pages_strict(doc));
  EXPECT_EQ(cache.page_object_number(doc, 3).value(), 6u);
  EXPECT_EQ(cache.page_object_number(doc, 4).error(), kDamagedPageTreeError);

  // Changes the tree behind the cache's back. Nothing tells the cache about it, so whoever edits
  // the page tree has to call invalidate() before asking again.
  set_object(doc, 2, PdfObject::dict(Dictionary{{"Type", N("Pages")}, {"Kids", PdfObject::array({R(6), R(5)})}}));
  EXPECT_EQ(cache.page_object_number(doc, 0).value(), 3u);  // reused, not walked again
  uint64_t before = cache.generation();
  cache.invalidate();
  // The generation must grow on each invalidation, so that a value kept from before can be
  // recognised as old.
  EXPECT_GT(cache.generation(), before);
  // The new Kids begin with object 6, so index 0 now answers 6 and no longer 3.
  EXPECT_EQ(cache.page_object_number(doc, 0).value(), 6u);
  EXPECT_EQ(cache.pages(doc).value(), (PageList{6, 5}));

  // A different document has to be noticed without invalidate(); otherwise this would answer 6
  // from the list of the first document.
  Document deep = deep_document(300);
  EXPECT_EQ(cache.page_object_number(deep, 0).error(), kDamagedPageTreeError);  // another document
}

TEST(Inheritance, LookupRules) {
  Document doc;
  // 10 <- 11 <- 12 ... a Parent chain; Rotate on 11 as a reference to 90, MediaBox on 12.
  set_object(doc, 40, I(90));
  // Object 41 is Null, so the page's own Rotate counts as absent and the lookup goes on to object
  // 11.
  set_object(doc, 41, PdfObject());
  set_object(doc, 10, PdfObject::dict(Dictionary{{"Type", N("Page")}, {"Parent", R(11)}, {"Rotate", R(41)}}));
  set_object(doc, 11, PdfObject::dict(Dictionary{{"Parent", R(12)}, {"Rotate", R(40)}}));
  // The Parent points back to object 10, which closes a cycle that only the lookup's own limit can
  // end.
  set_object(doc, 12, PdfObject::dict(Dictionary{{"Parent", R(10)}, {"MediaBox", Arr({0, 0, 5, 5})}}));
  // The stored value comes back as stored; one resolving to Null is passed over.
  EXPECT_EQ(get_inherited(doc, R(10), "Rotate"), R(40));
  // Unlike get_inherited, which gives back the stored reference to 40, this reader resolves it and
  // returns 90.
  EXPECT_EQ(get_inherited_in_dict(doc, doc.objects.at(10).object.as_dict(), "Rotate"), I(90));
  EXPECT_EQ(get_inherited(doc, R(10), "MediaBox"), Arr({0, 0, 5, 5}));
  // The cycle 10 -> 11 -> 12 -> 10 ends the lookup.
  EXPECT_TRUE(get_inherited(doc, R(10), "Missing").is_null());
  EXPECT_TRUE(get_inherited_in_dict(doc, doc.objects.at(10).object.as_dict(), "Missing").is_null());
  // A direct Parent dictionary is followed too.
  Dictionary inline_page{{"Parent", PdfObject::dict(Dictionary{{"Rotate", I(180)}})}};
  EXPECT_EQ(get_inherited_in_dict(doc, inline_page, "Rotate"), I(180));
}

TEST(Inheritance, SixtyFiveNodesAtMost) {
  // The starting node counts as one of the 65, so a Rotate 64 parents up is the last one found and
  // one 65 parents up is out of reach.
  for (int ancestor : {64, 65}) {
    Document doc;
    // The chain runs on to object 170, well past both positions, so it is the limit that ends the
    // lookup and not a missing parent.
    for (uint32_t n = 100; n <= 170; ++n) {
      Dictionary d{{"Parent", R(n + 1)}};
      if (static_cast<int>(n - 100) == ancestor) d.set("Rotate", I(90));
      set_object(doc, n, PdfObject::dict(std::move(d)));
    }
    const bool found = ancestor == 64;
    EXPECT_EQ(!get_inherited(doc, R(100), "Rotate").is_null(), found) << ancestor;
    EXPECT_EQ(!get_inherited_in_dict(doc, doc.objects.at(100).object.as_dict(), "Rotate").is_null(), found)
        << ancestor;
  }
}

// A one-page document whose page 3 holds the given entries, its parent 2 the others.
Document boxed(Dictionary page_entries, Dictionary parent_entries = {}) {
  Document doc = flat_document(1, I(1));
  // Type and Parent are set after the given entries, so a case can leave them out and still gets a
  // page linked to node 2.
  page_entries.set("Type", N("Page"));
  page_entries.set("Parent", R(2));
  set_object(doc, 3, PdfObject::dict(std::move(page_entries)));
  Dictionary& parent = doc.objects.at(2).object.as_dict_mut();
  // Entries are added to the existing node, which keeps the Kids that lead to page 3.
  for (const auto& e : parent_entries) parent.set(e.key, e.value);
  return doc;
}

TEST(PageBoxes, BothReaders) {
  // by_number is what read_page_box must give and visible what visible_page_box must give. They
  // differ in two rows: for an empty MediaBox the first ignores the CropBox and returns the
  // default, while the second clips the default to it, and a string element spoils the box for the
  // first but counts as 0 for the second.
  struct Case {
    const char* what;
    Dictionary page;
    Dictionary parent;
    Rect by_number;
    Rect visible;
    int64_t rotation;
  } cases[] = {
      {"flipped MediaBox is normalised", {{"MediaBox", Arr({0, 792, 612, 0})}}, {},
       Rect{0, 0, 612, 792}, Rect{0, 0, 612, 792}, 0},
      {"empty MediaBox: default, only visible_page_box clips it",
       {{"MediaBox", Arr({0, 0, 0, 0})}, {"CropBox", Arr({0, 0, 300, 300})}}, {},
       kDefaultPageRect, Rect{0, 0, 300, 300}, 0},
      {"string element: none for read_rect, 0 for read_box_array",
       {{"MediaBox", PdfObject::array({PdfObject::string("x"), I(0), I(200), I(100)})}}, {},
       kDefaultPageRect, Rect{0, 0, 200, 100}, 0},
      {"CropBox clips", {{"MediaBox", Arr({0, 0, 612, 792})}, {"CropBox", Arr({10, 20, 700, 500})}}, {},
       Rect{10, 20, 612, 500}, Rect{10, 20, 612, 500}, 0},
      {"disjoint CropBox is ignored", {{"MediaBox", Arr({0, 0, 100, 100})}, {"CropBox", Arr({200, 200, 300, 300})}},
       {}, Rect{0, 0, 100, 100}, Rect{0, 0, 100, 100}, 0},
      {"inherited box and Rotate", {}, {{"MediaBox", Arr({0, 0, 400, 500})}, {"Rotate", I(90)}},
       Rect{0, 0, 400, 500}, Rect{0, 0, 400, 500}, 90},
      {"Rotate -90", {{"Rotate", I(-90)}}, {{"Rotate", I(90)}}, kDefaultPageRect, kDefaultPageRect, 270},
      {"Rotate 45.7", {{"Rotate", Real(45.7)}}, {}, kDefaultPageRect, kDefaultPageRect, 45},
      {"Rotate 450", {{"Rotate", I(450)}}, {}, kDefaultPageRect, kDefaultPageRect, 90},
      {"Rotate -0.5", {{"Rotate", Real(-0.5)}}, {}, kDefaultPageRect, kDefaultPageRect, 359},
      {"Rotate infinite", {{"Rotate", Real(INFINITY)}}, {}, kDefaultPageRect, kDefaultPageRect, 0},
      {"Rotate a name", {{"Rotate", N("East")}}, {}, kDefaultPageRect, kDefaultPageRect, 0},
      {"no box anywhere", {}, {}, kDefaultPageRect, kDefaultPageRect, 0},
  };
  for (auto& c : cases) {
    Document doc = boxed(c.page, c.parent);
    NumberedPageBox a = read_page_box(doc, 3);
    EXPECT_EQ(a.number, 3u);
    // Clipping takes the overlap of the two boxes, so the CropBox 10 20 700 500 in a page 612 wide
    // ends at 612. If there is no overlap, the MediaBox stands.
    EXPECT_EQ(a.box.rect, c.by_number) << c.what;
    // The rotation is brought into 0 to 359 and rounded down: 450 gives 90, -90 gives 270, and
    // -0.5 gives 359 where rounding towards zero would give 0. An infinite value or another kind
    // gives 0, and the page's own Rotate wins over the parent's.
    EXPECT_EQ(a.box.rotation, c.rotation) << c.what;
    PageBox b = visible_page_box(doc, doc.objects.at(3).object.as_dict());
    EXPECT_EQ(b.rect, c.visible) << c.what;
    EXPECT_EQ(b.rotation, c.rotation) << c.what;
  }
}

TEST(PageBoxes, RectReaders) {
  Document doc;
  set_object(doc, 5, Real(7.5));
  // Elements may be references, so R(5) is read as 7.5. The corners (1, 7.5) and (0, 2) are then
  // sorted into lower left and upper right.
  EXPECT_EQ(read_rect(doc, PdfObject::array({I(1), R(5), I(0), I(2)})), (Rect{0, 2, 1, 7.5}));
  EXPECT_FALSE(read_rect(doc, Arr({1, 2, 3})));
  EXPECT_FALSE(read_rect(doc, PdfObject::array({I(1), R(6), I(0), I(2)})));  // missing: Null
  // min and max pass over a NaN operand.
  auto nan = read_rect(doc, PdfObject::array({Real(NAN), I(2), I(3), I(4)}));
  ASSERT_TRUE(nan);
  // The x values are NaN and 3; NaN is passed over for both ends, so the box has no width but is
  // still returned.
  EXPECT_EQ(nan->llx, 3);
  EXPECT_EQ(nan->urx, 3);
  // The same array is refused here: read_box_array turns an element of another kind into 0, but
  // does not accept NaN.
  EXPECT_FALSE(read_box_array(doc, PdfObject::array({Real(NAN), I(2), I(3), I(4)})));
  EXPECT_FALSE(read_box_array(doc, R(5)));  // not resolved by the reader
  // The name in first place counts as 0 and the fifth element is ignored.
  EXPECT_EQ(read_box_array(doc, PdfObject::array({N("a"), I(2), I(3), I(4), I(9)})), (Rect{0, 2, 3, 4}));
}

TEST(PageBoxes, TransformRect) {
  Rect r{0, 0, 100, 50};
  // The matrix gives x' = a*x + c*y + e and y' = b*x + d*y + f. Here the corner (100, 50) goes to
  // (-50, 100), and the result is the box around all four turned corners.
  EXPECT_EQ(transform_rect(r, {0, 1, -1, 0, 0, 0}), (Rect{-50, 0, 0, 100}));
  // Scaling comes before the shift: 100 * 2 + 10 = 210 and 50 * 3 + 20 = 170.
  EXPECT_EQ(transform_rect(r, {2, 0, 0, 3, 10, 20}), (Rect{10, 20, 210, 170}));
  // Zero times NaN is NaN, so the corners on the left side lose both coordinates. The two on the
  // right, (10, 0) and (10, 10), are left to span the box.
  Rect n = transform_rect(Rect{NAN, 0, 10, 10}, {1, 0, 0, 1, 0, 0});
  EXPECT_EQ(n, (Rect{10, 0, 10, 10}));
}

}  // namespace
}  // namespace tesk::pdf
namespace tesk::pdf {
namespace {

// ---- Reading only the page tree of a plain file ----

SharedBytes shared_text(const std::string& s) { return std::make_shared<const Bytes>(s.begin(), s.end()); }

// What the page checks see through a plain shell is what they see in the whole load: the same
// objects, page lists, count and decoded contents.
void expect_shell_reads_as_whole(const SharedBytes& bytes, const std::string& what, size_t& plain_files) {
  auto whole = load_document(bytes);
  std::optional<PlainShell> shell = load_plain_shell(bytes);
  // A file outside the plain form is no failure, and it is not counted either. Callers must check
  // plain_files, or a loader that refuses every file would pass unnoticed.
  if (!shell || !load_pages_on_demand(*shell, true)) return;
  // Whatever the shell accepts, the whole load must accept as well.
  ASSERT_TRUE(whole) << what;
  ++plain_files;
  const Document& part = shell->document;
  EXPECT_EQ(part.next_number, whole->next_number) << what;
  EXPECT_EQ(part.recovered, whole->recovered) << what;
  EXPECT_EQ(part.encrypted, whole->encrypted) << what;
  // The shell may hold fewer objects than the whole document, so the check runs one way: each
  // object it has must exist there and be equal.
  for (const auto& [n, entry] : part.objects) {
    auto it = whole->objects.find(n);
    // Stops before the iterator is used in the next line.
    ASSERT_NE(it, whole->objects.end()) << what << " object " << n;
    EXPECT_TRUE(entry.object == it->second.object) << what << " object " << n;
  }
  EXPECT_EQ(collect_pages(part), collect_pages(*whole)) << what;
  EXPECT_EQ(collect_pages_strict(part), collect_pages_strict(*whole)) << what;
  EXPECT_EQ(page_count(part), page_count(*whole)) << what;
  for (uint32_t n : collect_pages(*whole)) {
    const Dictionary* page = whole->objects.at(n).object.dict_or_stream_dict();
    const PdfObject& contents = dict_get(*whole, *page, "Contents");
    const PdfObject& seen = dict_get(part, *part.objects.at(n).object.dict_or_stream_dict(), "Contents");
    if (const Stream* s = contents.stream_if()) {
      ASSERT_TRUE(seen.is_stream()) << what;
      // Each stream is decoded against its own document, since its dictionary may refer to other
      // objects. Equal results show that the shell has read whatever the decoding needs.
      EXPECT_EQ(decode_stream_object(*whole, *s), decode_stream_object(part, seen.as_stream())) << what;
    }
  }
}

TEST(PagesOnDemand, ShellReadsAsTheWholeLoadOnCorpusFilesAndTheirRewrites) {
  auto dir = tesk::testing::corpus_dir();
  if (!dir) GTEST_SKIP() << "no corpus (set TESK_CORPUS_DIR)";
  size_t files = 0, plain = 0, rewrites = 0, plain_rewrites = 0;
  std::filesystem::path root = std::filesystem::path(*dir) / "qpdf";
  if (!std::filesystem::is_directory(root)) GTEST_SKIP() << "no qpdf corpus";
  for (const auto& e : std::filesystem::recursive_directory_iterator(root)) {
    if (!e.is_regular_file() || e.path().extension() != ".pdf") continue;
    auto raw = tesk::testing::read_file(e.path().string());
    // The bytes are held in shared form so that the shell, the whole load and the load below all
    // work on one buffer.
    auto bytes = std::make_shared<const Bytes>(std::move(raw));
    ++files;
    expect_shell_reads_as_whole(bytes, e.path().string(), plain);
    auto doc = load_document(bytes);
    // Only documents that loaded cleanly and without encryption are rewritten, as the check at the
    // end expects each rewritten file to be plain.
    if (!doc || doc->encrypted || doc->recovered) continue;
    auto written = std::make_shared<const Bytes>(write_document_bytes(*doc, std::nullopt));
    ++rewrites;
    expect_shell_reads_as_whole(written, e.path().string() + " rewritten", plain_rewrites);
  }
  // Files in the corpus may have any form, so it is enough that some are plain; the rewritten ones
  // are held to the stricter equality below.
  EXPECT_GT(plain, 0u);
  // The writer's own files are the plain form.
  EXPECT_EQ(plain_rewrites, rewrites);
  // The assertions ask for little, so the printed counts are what shows how many files took the
  // short way.
  std::printf("%zu files, %zu plain; %zu rewrites, %zu plain\n", files, plain, rewrites, plain_rewrites);
}

TEST(PagesOnDemand, FilesOutsideThePlainFormAreLeftToTheWholeLoad) {
  const std::string page = "<< /Type /Page /Parent 2 0 R /Contents 4 0 R >>";
  const std::string pages = "<< /Type /Pages /Kids [3 0 R] /Count 1 >>";
  // Length 3 covers "q Q" and leaves out the line end before endstream.
  const std::string contents = "<< /Length 3 >>\nstream\nq Q\nendstream";
  // The two flags stand for two stages: shell for load_plain_shell, pages_read for
  // load_pages_on_demand. A file can pass the first and still be turned down by the second.
  struct Case {
    const char* what;
    std::string pdf;
    bool shell;
    bool pages_read;
  };
  std::string plain = tesk::testing::classic_table_pdf(
      {{1, "<< /Type /Catalog /Pages 2 0 R >>"}, {2, pages}, {3, page}, {4, contents}}, "<< /Size 5 /Root 1 0 R >>");
  std::string misplaced = plain;
  // Old and new text are both seven characters long, so the offsets in the table stay right and
  // only the object number found at one of them is wrong.
  misplaced.replace(misplaced.find("2 0 obj"), 7, "7 0 obj");
  // Cutting the start also moves the rest of the file forward by nine bytes, so the offsets in the
  // table no longer fit.
  std::string headerless = plain.substr(9);
  // In the last three rows the table itself is in order, so the shell loads, and the trouble shows
  // only when the walk reads the catalog or the page.
  const Case cases[] = {
      {"plain", plain, true, true},
      {"an offset without its object header", misplaced, false, false},
      {"no header", headerless, false, false},
      {"Root refers to an absent object",
       tesk::testing::classic_table_pdf({{1, "<< /Type /Catalog /Pages 2 0 R >>"}, {2, pages}, {3, page}},
                                        "<< /Size 4 /Root 9 0 R >>"),
       true, false},
      {"Root is not a dictionary",
       tesk::testing::classic_table_pdf({{1, "42"}, {2, pages}, {3, page}}, "<< /Size 4 /Root 1 0 R >>"), true, false},
      {"a page that runs on past the next object",
       tesk::testing::classic_table_pdf({{1, "<< /Type /Catalog /Pages 2 0 R >>"}, {2, pages},
                                         {3, "<< /Type /Page /Parent 2 0 R /T (unclosed"}, {4, contents}},
                                        "<< /Size 5 /Root 1 0 R >>"),
       true, false},
  };
  for (const Case& c : cases) {
    std::optional<PlainShell> shell = load_plain_shell(shared_text(c.pdf));
    EXPECT_EQ(shell.has_value(), c.shell) << c.what;
    // Without a shell there is no second stage to check.
    if (!shell) continue;
    EXPECT_EQ(load_pages_on_demand(*shell, true), c.pages_read) << c.what;
    if (c.pages_read) {
      // Only what the walk reads: the catalog, the node, the page and its contents.
      EXPECT_EQ(shell->document.objects.size(), 4u) << c.what;
      EXPECT_EQ(collect_pages(shell->document), PageList{3}) << c.what;
    }
  }
}

}  // namespace
}  // namespace tesk::pdf
