// Structure recovery of the repair: trailer, catalog and Info, the page tree, per-page
// pruning, the no-page refusals and dangling entries, over small files built here.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "repair/repair.hpp"
#include "test_support.hpp"

namespace tesk::pdf {
namespace {

using Objects = std::vector<std::pair<int, std::string>>;

// The vector's order is passed straight through, and numbers may skip. A gap is how a case
// expresses a lost object: listing 1 to 4 while something refers to 9 0 R makes object 9 missing.
std::string make_pdf(const Objects& objects, const std::string& trailer) {
  return tesk::testing::classic_table_pdf_in_order(objects, trailer);
}

// The default trailer points /Root at object 1, so cases that rely on it must put their catalog
// there.
tl::expected<RepairOutcome, EngineError> repair(const Objects& objects, const std::string& trailer = "<< /Root 1 0 R >>") {
  const std::string s = make_pdf(objects, trailer);
  // The span only borrows the bytes of `s`, which are destroyed when this function returns. The
  // tests read the outcome after that, so it must own what it holds and never point back into the
  // input.
  return repair_document(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(s.data()), s.size()));
}

// Compact output lets the tests compare reports as plain strings, so key order and entry order
// count as much as the wording.
std::string list_json(const ReportList& l) { return json::write_compact(json::Value(l.to_json())); }

// Kind and detail are pasted in without JSON escaping, so expected texts must not contain quotes
// or backslashes. This overload also asserts that the entry carries no objectNumber key at all.
std::string entry(const std::string& kind, const std::string& detail) {
  return "{\"kind\":\"" + kind + "\",\"detail\":\"" + detail + "\"}";
}
std::string entry(const std::string& kind, const std::string& detail, int n) {
  return "{\"kind\":\"" + kind + "\",\"detail\":\"" + detail + "\",\"objectNumber\":" + std::to_string(n) + "}";
}
// The page number counts from 1 in document order and is unrelated to the object number: the page
// held in object 3 is page 1 in these cases. The keys must stay in this order to match the
// serialized report.
std::string entry(const std::string& kind, const std::string& detail, int n, int page) {
  return "{\"kind\":\"" + kind + "\",\"detail\":\"" + detail + "\",\"objectNumber\":" + std::to_string(n) +
         ",\"pageNumber\":" + std::to_string(page) + "}";
}
// No arguments gives "[]", the text expected when nothing was reported.
std::string list(std::initializer_list<std::string> entries) {
  std::string out = "[";
  // Once an entry has been added the text is longer than the opening bracket, so the size test
  // places a comma before each entry except the first.
  for (const auto& e : entries) out += (out.size() > 1 ? "," : "") + e;
  return out + "]";
}

// Object `n` must exist, since at() throws otherwise, and it must be a dictionary or a stream.
// Keep the outcome alive while using the returned reference.
const Dictionary& dict_of(const RepairOutcome& o, uint32_t n) { return *o.document.objects.at(n).object.dict_or_stream_dict(); }

// /Length 3 matches the three bytes of "q Q", so the stream itself gives the repair nothing to
// report.
const std::string kContent = "<< /Length 3 >>\nstream\nq Q\nendstream";
// This page is complete only beside a /Pages node at 2 and a content stream at 4. Leave out object
// 4 and the case would gain contents entries in both lists.
const std::string kPage = "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 10 10] /Contents 4 0 R >>";

// One row of the table: the input objects and trailer, then the exact compact JSON expected for
// the repaired and lost lists.
struct Case {
  const char* name;
  Objects objects;
  std::string trailer;
  std::string repaired;
  std::string lost;
};

// Several rows work as pairs that mark a boundary. An untyped dictionary with /Pages is accepted
// as catalog, but one typed /Foo is not, nor is a stream typed /Catalog. /Count 10 over three
// pages is reported while /Count 2 is not. A three-number MediaBox is replaced by the default,
// while a five-number one is left alone.
std::vector<Case> cases() {
  const std::string cat = "<< /Type /Catalog /Pages 2 0 R >>";
  const std::string pages1 = "<< /Type /Pages /Kids [3 0 R] /Count 1 >>";
  // Entries are listed in the order the repair reports them, so reordering its steps breaks rows
  // with several entries. In KidsTwiceAndMissing, /Kids [3 3 9] loses 9 with an entry in each
  // list, and the second 3 disappears without one of its own; one page remains, hence "from 2 to
  // 1". In DanglingReportedOnce, objects 1 and 5 share the same broken /Outlines reference and
  // yield a single entry. InfoRecovered passes over object 5, whose /Type is /Foo, and takes the
  // untyped object 6.
  return {
      {"LostCatalogThenSearch", {{1, cat}, {2, pages1}, {3, kPage}, {4, kContent}}, "<< /Root 7 0 R >>",
       list({entry("trailer", "Recovered catalog object 1 for missing or damaged trailer.")}),
       list({entry("lost-catalog", "Referenced catalog object 7 was missing from the file.", 7)})},
      {"CatalogByPages", {{1, "<< /Pages 2 0 R >>"}, {2, pages1}, {3, kPage}, {4, kContent}}, "<< /Root 7 0 R >>",
       list({entry("trailer", "Recovered catalog dictionary at object 1.")}),
       list({entry("lost-catalog", "Referenced catalog object 7 was missing from the file.", 7)})},
      {"ForeignTypeNotACatalog", {{1, "<< /Type /Foo /Pages 2 0 R >>"}, {2, pages1}, {3, kPage}, {4, kContent}},
       "<< /Size 5 >>",
       list({entry("trailer", "Trailer dictionary was missing /Root; reconstructed catalog reference."),
             entry("catalog", "Synthesized missing Catalog dictionary."),
             entry("page-tree", "Re-attached orphaned Page object 3 to the page tree.", 3),
             entry("page-tree", "Rebuilt missing or damaged /Pages root dictionary."),
             entry("page-tree", "Restored missing /Pages /Count (1).")}),
       "[]"},
      {"CatalogStream",
       {{1, "<< /Type /Catalog /Pages 2 0 R /Length 0 >>\nstream\n\nendstream"}, {2, pages1}, {3, kPage}, {4, kContent}},
       "<< /Root 1 0 R >>",
       list({entry("catalog", "Synthesized missing Catalog dictionary."),
             entry("page-tree", "Re-attached orphaned Page object 3 to the page tree.", 3),
             entry("page-tree", "Rebuilt missing or damaged /Pages root dictionary."),
             entry("page-tree", "Restored missing /Pages /Count (1).")}),
       "[]"},
      {"KidsTwiceAndMissing",
       {{1, cat}, {2, "<< /Type /Pages /Kids [3 0 R 3 0 R 9 0 R] /Count 2 >>"}, {3, kPage}, {4, kContent}},
       "<< /Root 1 0 R >>",
       list({entry("page-tree", "Removed missing page-tree reference 9 0 R from /Kids.", 9),
             entry("page-tree", "Updated /Pages /Count from 2 to 1 recoverable pages.")}),
       list({entry("lost-page", "Page or page-tree node 9 was missing or truncated and could not be recovered.", 9)})},
      {"MediaBoxes",
       {{1, cat},
        {2, "<< /Type /Pages /Kids [3 0 R 5 0 R 6 0 R] /Count 3 >>"},
        {3, "<< /Type /Page /Contents 4 0 R >>"},
        {4, kContent},
        {5, "<< /Type /Page /MediaBox [0 0 100] >>"},
        {6, "<< /Type /Page /MediaBox [0 0 100 100 7] >>"}},
       "<< /Root 1 0 R >>",
       list({entry("page-geometry", "Page 1 (object 3) had a missing or invalid /MediaBox; defaulted to [0 0 612 792].", 3),
             entry("page-geometry", "Page 2 (object 5) had a missing or invalid /MediaBox; defaulted to [0 0 612 792].", 5)}),
       "[]"},
      {"ContentsArrayPruned",
       {{1, cat}, {2, pages1}, {3, "<< /Type /Page /MediaBox [0 0 1 1] /Contents [4 0 R 6 0 R] >>"}, {4, kContent}},
       "<< /Root 1 0 R >>", list({entry("page-contents", "Pruned missing content stream references on page 1.")}),
       list({entry("lost-page-contents", "Page 1 content stream 6 was missing or unreadable.", 6, 1)})},
      {"ContentsReferenceMissing",
       {{1, cat}, {2, pages1}, {3, "<< /Type /Page /MediaBox [0 0 1 1] /Contents 6 0 R >>"}},
       "<< /Root 1 0 R >>", list({entry("page-contents", "Removed dangling /Contents reference 6 0 R on page 1.", 6)}),
       list({entry("lost-page-contents", "Page 1 content stream 6 was missing or unreadable.", 6, 1)})},
      {"AnnotsKeptWhenNothingMissing",
       {{1, cat}, {2, pages1}, {3, "<< /Type /Page /MediaBox [0 0 1 1] /Contents 4 0 R /Annots [8 0 R 3] >>"},
        {4, kContent}, {8, "<< /Subtype /Text /Rect [0 0 1 1] >>"}},
       "<< /Root 1 0 R >>", "[]", "[]"},
      {"AnnotsPruned",
       {{1, cat}, {2, pages1}, {3, "<< /Type /Page /MediaBox [0 0 1 1] /Contents 4 0 R /Annots [8 0 R 3] >>"},
        {4, kContent}},
       "<< /Root 1 0 R >>", list({entry("page-annotations", "Pruned missing annotation references on page 1.")}),
       list({entry("lost-annotation", "Page 1 annotation object 8 was missing or lost.", 8, 1)})},
      {"AnnotsReferenceMissing",
       {{1, cat}, {2, pages1}, {3, "<< /Type /Page /MediaBox [0 0 1 1] /Contents 4 0 R /Annots 9 0 R >>"}, {4, kContent}},
       "<< /Root 1 0 R >>", list({entry("page-annotations", "Removed dangling /Annots reference 9 0 R on page 1.", 9)}),
       list({entry("lost-annotations", "Page 1 annotations array 9 was missing.", 9, 1)})},
      {"ResourcesPruned",
       {{1, cat},
        {2, pages1},
        {3, "<< /Type /Page /MediaBox [0 0 1 1] /Contents 4 0 R /Resources << /Font 7 0 R /XObject << /Im1 9 0 R >> >> >>"},
        {4, kContent},
        {7, "<< /F1 8 0 R /F2 10 0 R >>"},
        {8, "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>"}},
       "<< /Root 1 0 R >>",
       list({entry("page-resources", "Removed dangling resource /Font /F2 (10 0 R) on page 1.", 10),
             entry("page-resources", "Removed dangling resource /XObject /Im1 (9 0 R) on page 1.", 9)}),
       list({entry("lost-resource", "Page 1 resource /Font /F2 (object 10) was missing or corrupted.", 10, 1),
             entry("lost-resource", "Page 1 resource /XObject /Im1 (object 9) was missing or corrupted.", 9, 1)})},
      {"CountTooHigh",
       {{1, cat}, {2, "<< /Type /Pages /Kids [3 0 R 5 0 R 6 0 R] /Count 10 >>"}, {3, kPage}, {4, kContent},
        {5, kPage}, {6, kPage}},
       "<< /Root 1 0 R >>", list({entry("page-tree", "Updated /Pages /Count from 10 to 3 recoverable pages.")}), "[]"},
      {"CountTooLowIsQuiet",
       {{1, cat}, {2, "<< /Type /Pages /Kids [3 0 R 5 0 R 6 0 R] /Count 2 >>"}, {3, kPage}, {4, kContent},
        {5, kPage}, {6, kPage}},
       "<< /Root 1 0 R >>", "[]", "[]"},
      {"DanglingReportedOnce",
       {{1, "<< /Type /Catalog /Pages 2 0 R /Outlines 40 0 R >>"}, {2, pages1}, {3, kPage}, {4, kContent},
        {5, "<< /Outlines 40 0 R /Foo 1 >>"}},
       "<< /Root 1 0 R >>", list({entry("dangling-reference", "Removed dangling reference /Outlines -> 40 0 R.", 40)}),
       "[]"},
      {"InfoRecovered",
       {{1, cat}, {2, pages1}, {3, kPage}, {4, kContent}, {5, "<< /Type /Foo /Title (x) >>"}, {6, "<< /Title (T) >>"}},
       "<< /Root 1 0 R >>", list({entry("trailer", "Recovered document Info dictionary at object 6.", 6)}), "[]"},
  };
}

class RepairTree : public ::testing::TestWithParam<Case> {};

TEST_P(RepairTree, ReportsExactly) {
  const Case& c = GetParam();
  auto out = repair(c.objects, c.trailer);
  // Stops here on a refusal, because the lines below dereference the outcome.
  ASSERT_TRUE(out) << out.error().message;
  EXPECT_EQ(list_json(out->repaired), c.repaired);
  EXPECT_EQ(list_json(out->lost), c.lost);
}

// The row name becomes part of the test name, so it must be unique and made of letters, digits or
// underscores.
INSTANTIATE_TEST_SUITE_P(Cases, RepairTree, ::testing::ValuesIn(cases()),
                         [](const auto& info) { return std::string(info.param.name); });

// Checks the rebuilt objects rather than the report. Both untyped nodes gain their /Type, the
// doubled kid collapses to one so /Count goes from 5 to 1, and the trailer's /Root moves from the
// absent 7 to 1. /ID survives, while /Info is dropped because object 9 does not exist.
TEST(RepairTreeEffects, CatalogPagesAndKids) {
  auto out = repair({{1, "<< /Pages 2 0 R >>"}, {2, "<< /Kids [3 0 R 3 0 R] /Count 5 >>"}, {3, kPage}, {4, kContent}},
                    "<< /Root 7 0 R /ID [(a) (b)] /Info 9 0 R >>");
  ASSERT_TRUE(out);
  EXPECT_TRUE(dict_of(*out, 1).find("Type")->is_name("Catalog"));
  EXPECT_TRUE(dict_of(*out, 2).find("Type")->is_name("Pages"));
  EXPECT_EQ(dict_of(*out, 2).find("Kids")->as_array(), (Array{PdfObject::reference(3)}));
  EXPECT_EQ(dict_of(*out, 2).find("Count")->as_integer(), 1);
  const Dictionary& t = out->document.trailer;
  EXPECT_EQ(t.find("Root")->as_reference().number, 1u);
  EXPECT_TRUE(t.find("ID")->is_array());
  EXPECT_FALSE(t.contains("Info"));
}

// Inheritable attributes are copied onto pages reached through /Kids. Object 5 is in no /Kids
// array, so it is attached as an orphan and receives no copies.
TEST(RepairTreeEffects, InheritedAttributesCopiedDownNotToOrphans) {
  auto out = repair({{1, "<< /Type /Catalog /Pages 2 0 R >>"},
                     {2, "<< /Type /Pages /Kids [3 0 R] /MediaBox [0 0 300 400] /Rotate 90 /Resources << /Font << >> >> >>"},
                     {3, "<< /Type /Page /Contents 4 0 R >>"},
                     {4, kContent},
                     {5, "<< /Type /Page /Contents 4 0 R >>"}});
  ASSERT_TRUE(out);
  // The count of 2 is the one listed kid plus the orphan. No page-geometry entry appears for
  // object 5, although it has no MediaBox of its own.
  EXPECT_EQ(list_json(out->repaired), list({entry("page-tree", "Re-attached orphaned Page object 5 to the page tree.", 5),
                                            entry("page-tree", "Restored missing /Pages /Count (2).")}));
  const Dictionary& page = dict_of(*out, 3);
  EXPECT_EQ(*page.find("MediaBox"), PdfObject::array({PdfObject::integer(0), PdfObject::integer(0),
                                                      PdfObject::integer(300), PdfObject::integer(400)}));
  EXPECT_EQ(page.find("Rotate")->as_integer(), 90);
  EXPECT_TRUE(page.contains("Resources"));
  const Dictionary& orphan = dict_of(*out, 5);
  EXPECT_FALSE(orphan.contains("MediaBox"));
  EXPECT_FALSE(orphan.contains("Rotate"));
  // The orphan is linked to node 2, the one that carries the MediaBox and Rotate values it was not
  // given directly.
  EXPECT_EQ(orphan.find("Parent")->as_reference().number, 2u);
}

TEST(RepairTreeEffects, DefaultMediaBoxAndPrunedArrays) {
  auto out = repair({{1, "<< /Type /Catalog /Pages 2 0 R >>"},
                     {2, "<< /Type /Pages /Kids [3 0 R 5 0 R] >>"},
                     {3, "<< /Type /Page /Contents [4 0 R 6 0 R] /Annots [8 0 R 3] >>"},
                     {4, kContent},
                     {5, "<< /Type /Page /MediaBox [0 0 1 1 1] /Annots [9 0 R 3] >>"},
                     {9, "<< /Subtype /Text >>"}});
  ASSERT_TRUE(out);
  const Dictionary& p1 = dict_of(*out, 3);
  EXPECT_EQ(*p1.find("MediaBox"), PdfObject::array({PdfObject::integer(0), PdfObject::integer(0),
                                                    PdfObject::integer(612), PdfObject::integer(792)}));
  // Object 6 is absent, so only the reference to 4 stays.
  EXPECT_EQ(p1.find("Contents")->as_array(), (Array{PdfObject::reference(4)}));
  // Once a missing annotation forces the array to be rebuilt, the stray integer 3 goes as well,
  // leaving it empty.
  EXPECT_TRUE(p1.find("Annots")->as_array().empty());
  const Dictionary& p2 = dict_of(*out, 5);
  EXPECT_EQ(p2.find("MediaBox")->as_array().size(), 5u);
  // Here object 9 exists, so nothing triggers pruning and the same kind of stray integer is kept.
  EXPECT_EQ(p2.find("Annots")->as_array(), (Array{PdfObject::reference(9), PdfObject::integer(3)}));
}

// Covers both ways a resource category can be stored. /XObject is inline, so its pruning shows in
// the page's own copy; /Font is a reference, so its pruning shows in object 7. Entries pointing at
// object 4 stay even though it is a plain content stream: the target's existence decides, not its
// type.
TEST(RepairTreeEffects, ResourcesWrittenBackAndReplaced) {
  auto out = repair({{1, "<< /Type /Catalog /Pages 2 0 R >>"},
                     {2, "<< /Type /Pages /Kids [3 0 R] /Resources << /XObject << /A 9 0 R /B 4 0 R >> /Font 7 0 R >> >>"},
                     {3, "<< /Type /Page /MediaBox [0 0 1 1] /Contents 4 0 R >>"},
                     {4, kContent},
                     {7, "<< /F1 10 0 R /F2 4 0 R >>"}});
  ASSERT_TRUE(out);
  // The page received a copy of the inherited resources in the walk; the pruned copy lands there.
  const Dictionary& res = *dict_of(*out, 3).find("Resources")->dict_if();
  const Dictionary& xo = *res.find("XObject")->dict_if();
  EXPECT_FALSE(xo.contains("A"));
  EXPECT_TRUE(xo.contains("B"));
  const Dictionary& fonts = dict_of(*out, 7);
  EXPECT_FALSE(fonts.contains("F1"));
  EXPECT_TRUE(fonts.contains("F2"));
}

// With no page to recover, the error depends on whether the file looks encrypted. The /Encrypt
// text sits in an ordinary object, not the trailer. It counts when followed by a full reference,
// even to the absent object 12, or by a dictionary, with or without whitespace between. A longer
// name such as /EncryptMetadata, the incomplete "12 R" and a name value do not count.
TEST(RepairTreeEffects, NoPageRefusals) {
  struct C {
    std::string extra;
    std::string reason;
  } cs[] = {
      {"<< /Encrypt 12 0 R >>", "ENCRYPTED_PDF"},
      {"<< /Encrypt\n<< /Filter /Standard >> >>", "ENCRYPTED_PDF"},
      {"<< /Encrypt<< /Filter /Standard >> >>", "ENCRYPTED_PDF"},
      {"<< /EncryptMetadata true >>", "CORRUPT_PDF"},
      {"<< /Encrypt 12 R >>", "CORRUPT_PDF"},
      {"<< /Encrypt/X >>", "CORRUPT_PDF"},
  };
  for (const auto& c : cs) {
    auto out = repair({{1, "<< /Type /Catalog >>"}, {2, c.extra}});
    ASSERT_FALSE(out) << c.extra;
    // The reason string is streamed with the row's input, since the rows share one test and would
    // otherwise be indistinguishable on failure.
    EXPECT_EQ(out.error().details.find("reason")->as_string(), c.reason) << c.extra;
    if (c.reason == "CORRUPT_PDF") {
      EXPECT_EQ(out.error().message, "No recoverable pages were found in this damaged PDF.");
      EXPECT_EQ(out.error().code, ErrorCode::DAMAGED);
    } else {
      EXPECT_EQ(out.error().code, ErrorCode::UNSUPPORTED);
    }
  }
}

// Node 5 lists its parent 2, itself and page 3, so a walk that did not remember visited nodes
// would never finish. Page 3 is reachable from both nodes yet is kept once, and the root ends up
// with a flat /Kids of just that page, without the intermediate node 5.
TEST(RepairTreeEffects, PageTreeLoopEnds) {
  auto out = repair({{1, "<< /Type /Catalog /Pages 2 0 R >>"},
                     {2, "<< /Type /Pages /Kids [5 0 R 3 0 R] >>"},
                     {3, kPage},
                     {4, kContent},
                     {5, "<< /Kids [2 0 R 5 0 R 3 0 R] >>"}});
  ASSERT_TRUE(out);
  EXPECT_EQ(dict_of(*out, 2).find("Kids")->as_array(), (Array{PdfObject::reference(3)}));
}

}  // namespace
}  // namespace tesk::pdf
