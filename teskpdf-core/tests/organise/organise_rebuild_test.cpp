// The new document a page plan builds: page tree and flattening, rotation, shared objects,
// annotations of first uses and duplicates, catalog and name trees, labels, sources.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "core/model.hpp"
#include "core/model_text.hpp"
#include "core/pages.hpp"
#include "core/parser_load.hpp"
#include "core/writer.hpp"
#include "organise/organise_rebuild.hpp"
#include "organise_pdf.hpp"
#include "tagged_pdf.hpp"

namespace tesk::pdf {
namespace {

using testing::OrganiseFixture;
using testing::OrganiseLink;
using testing::organise_document;
using testing::organise_pdf;
using testing::organise_source;
using testing::page_texts;
using testing::run_organise;

// Tests edit a Document in memory and pass it through here, so the job reads the changes from a
// file's bytes as it would any input.
std::vector<uint8_t> bytes_of(const Document& doc) { return write_document_bytes(doc, std::nullopt); }

// The output loaded, with its pages.
struct Output {
  // pages holds the object numbers of the pages in output order, so an index into it is an output
  // page index.
  Document doc;
  PageList pages;
  // at() throws when the output has fewer pages than the test expects, instead of reading past the
  // list.
  const Dictionary& page(size_t i) const { return *resolve_reference(doc, PdfObject::reference(pages.at(i))).dict_if(); }
  const Dictionary& catalog() const { return *catalog_dict(doc); }
  // Follows a reference to its value. Tests that ask whether two entries share one object use find
  // on the dictionary instead, which shows the entry as stored.
  const PdfObject& get(const Dictionary& d, std::string_view key) const { return dict_get(doc, d, key); }
  // The pointers lead into doc, so the Output must outlive them. A page without Annots gives an
  // empty list.
  std::vector<const Dictionary*> annots(size_t i) const {
    std::vector<const Dictionary*> out;
    if (const Array* a = get(page(i), "Annots").array_if()) {
      for (const PdfObject& x : *a) out.push_back(resolve_reference(doc, x).dict_or_stream_dict());
    }
    return out;
  }
  // The output page index an explicit destination points at, -1 when none.
  int target_page(const PdfObject& dest) const {
    // Accepts explicit destinations whose first element is a page reference. A name still to be
    // looked up, or a page given by number, also gives -1, so a test expecting an index here also
    // proves that the destination was made explicit.
    const Array* a = resolve_reference(doc, dest).array_if();
    if (!a || a->empty() || !(*a)[0].is_reference()) return -1;
    for (size_t i = 0; i < pages.size(); ++i) {
      if (pages[i] == (*a)[0].as_reference().number) return static_cast<int>(i);
    }
    return -1;
  }
};

Output organise(const std::vector<uint8_t>& pdf, const std::string& options, std::vector<JobSource> sources = {}) {
  auto reply = run_organise(pdf, options, std::move(sources));
  // EXPECT is used because the ASSERT macros need a function returning void. After a failure the
  // code goes on with an empty document, and its empty page list makes a later page() throw.
  EXPECT_TRUE(reply.ok()) << json::write_compact(reply.value);
  auto doc = load_document(reply.out);
  EXPECT_TRUE(doc);
  // The document is moved into place first and its pages are collected from there, so both members
  // describe the same object table.
  Output out{doc ? std::move(*doc) : Document(), {}};
  out.pages = collect_pages(out.doc);
  return out;
}

// ---- flattening ----

Document tree_document(const std::string& body) {
  auto doc = load_document(std::span(reinterpret_cast<const uint8_t*>(body.data()), body.size()));
  EXPECT_TRUE(doc);
  return doc ? std::move(*doc) : Document();
}

// The map's keys are the object numbers, so a test can look up a node after loading by the number
// it wrote.
std::string tree_pdf(const std::map<uint32_t, std::string>& objects) {
  const std::vector<uint8_t> bytes = testing::objects_pdf(objects);
  return std::string(bytes.begin(), bytes.end());
}

// Throws when the number is missing; the object must also be a dictionary or a stream, since the
// pointer is used unchecked.
const Dictionary& object_dict(const Document& doc, uint32_t n) { return *doc.objects.at(n).object.dict_or_stream_dict(); }

// Root 2 gives MediaBox and Resources, and node 3 adds a CropBox, so page 4 must end up with
// attributes from two levels.
TEST(FlattenPageTree, AttributesMoveDownToTheLeaves) {
  Document doc = tree_document(tree_pdf({
      {1, "<< /Type /Catalog /Pages 2 0 R >>"},
      {2, "<< /Type /Pages /Kids [3 0 R 7 0 R] /Count 4 /MediaBox [0 0 100 100] /Resources 9 0 R >>"},
      {3, "<< /Type /Pages /Kids [4 0 R 5 0 R 6 0 R 2 0 R] /Count 3 /CropBox [1 1 50 50] >>"},
      {4, "<< /Type /Page /Parent 3 0 R >>"},
      {5, "<< /Type /Page /Parent 3 0 R /CropBox [2 2 9 9] /Kids [4 0 R] >>"},
      {6, "<< /Parent 3 0 R >>"},
      {7, "<< /Kids 8 /Rotate 450 >>"},
      {9, "<< >>"},
  }));
  // Node 3 lists root 2 among its own Kids, so the walk has to recognise a node it has already
  // visited or it would go round without end.
  flatten_page_tree(doc);
  const Dictionary& a = object_dict(doc, 4);
  EXPECT_EQ(*a.find("MediaBox"), PdfObject::array({PdfObject::integer(0), PdfObject::integer(0),
                                                   PdfObject::integer(100), PdfObject::integer(100)}));
  EXPECT_EQ(*a.find("CropBox"), PdfObject::array({PdfObject::integer(1), PdfObject::integer(1),
                                                  PdfObject::integer(50), PdfObject::integer(50)}));
  EXPECT_EQ(*a.find("Resources"), PdfObject::reference(9));  // the same reference, not a copy
  // A page keeps its own CropBox; a Page with Kids is a page whose Kids are not followed.
  EXPECT_EQ(object_dict(doc, 5).find("CropBox")->as_array()[0], PdfObject::integer(2));
  // Each attribute is inherited separately: page 5 has its own CropBox and still takes the
  // MediaBox it lacks from the root.
  EXPECT_TRUE(object_dict(doc, 5).contains("MediaBox"));
  // No Type and no Kids: a page.
  EXPECT_TRUE(object_dict(doc, 6).contains("MediaBox"));
  // Intermediate nodes lose the four keys; one whose Kids is not an array keeps them.
  for (uint32_t n : {2u, 3u}) {
    // Once the leaves hold the values, the copies on the nodes above them are no longer needed.
    for (const char* key : {"MediaBox", "CropBox", "Rotate", "Resources"}) EXPECT_FALSE(object_dict(doc, n).contains(key));
  }
  // The Kids of node 7 is the integer 8, so there is no leaf to hand Rotate to. The value also
  // stays 450: flattening moves attributes and does not normalise them.
  EXPECT_EQ(*object_dict(doc, 7).find("Rotate"), PdfObject::integer(450));
}

TEST(FlattenPageTree, SharedNodesCyclesAndDeepChains) {
  // Node 5 is listed by two parents: it takes the attributes of the first reached.
  Document doc = tree_document(tree_pdf({
      {1, "<< /Type /Catalog /Pages 2 0 R >>"},
      {2, "<< /Type /Pages /Kids [3 0 R 4 0 R] >>"},
      {3, "<< /Type /Pages /Kids [5 0 R] /Rotate 90 >>"},
      {4, "<< /Type /Pages /Kids [5 0 R 2 0 R] /Rotate 180 >>"},
      {5, "<< /Type /Page >>"},
  }));
  flatten_page_tree(doc);
  // Node 3 comes before node 4 in the root's Kids, so its 90 arrives first, and the later 180 must
  // not replace it. Node 4 also points back at the root, which makes this tree cyclic as well.
  EXPECT_EQ(*object_dict(doc, 5).find("Rotate"), PdfObject::integer(90));

  // A chain of 200,000 Pages nodes: no native recursion, the leaf gets the root's box.
  Document deep = new_document();
  const uint32_t depth = 200'000;
  uint32_t first = deep.next_number;
  // Numbers run on from first without gaps, so each node can name its kid as n + 1 before that
  // object exists. The last node is the single Page and has no Kids.
  for (uint32_t i = 0; i < depth; ++i) {
    const uint32_t n = first + i;
    Dictionary node{{"Type", name_object(i + 1 < depth ? "Pages" : "Page")}};
    if (i + 1 < depth) node.set("Kids", PdfObject::array({PdfObject::reference(n + 1)}));
    set_object(deep, n, PdfObject::dict(std::move(node)));
  }
  // The box is set at the very top, so it has to travel through all 200,000 levels to reach the
  // leaf.
  set_object_entry(deep, first, "MediaBox", PdfObject::array({PdfObject::integer(0), PdfObject::integer(0),
                                                               PdfObject::integer(5), PdfObject::integer(5)}));
  // Object 2 is the catalog of a new document, and flattening finds the chain through its Pages
  // entry.
  set_object_entry(deep, 2, "Pages", PdfObject::reference(first));
  flatten_page_tree(deep);
  EXPECT_TRUE(object_dict(deep, first + depth - 1).contains("MediaBox"));
  // An inline Pages value: nothing happens.
  Document inline_root = tree_document(tree_pdf({{1, "<< /Type /Catalog /Pages << /Kids [2 0 R] /MediaBox [0 0 1 1] >> >>"},
                                                 {2, "<< /Type /Page >>"}}));
  flatten_page_tree(inline_root);
  // The page would have gained the inline node's MediaBox had the walk entered it.
  EXPECT_FALSE(object_dict(inline_root, 2).contains("MediaBox"));
}

// The plan's page numbers refer to the list collected before flattening. If the list were
// collected again afterwards, node 4 would count as a page and, standing first in Kids, would
// become page 1.
TEST(Rebuild, PageListIsTheOneThePlanWasMadeFor) {
  // Node 4 has no Type, no Kids and no MediaBox: not a page, until flattening would give it
  // the inherited MediaBox.
  const std::string body = tree_pdf({
      {1, "<< /Type /Catalog /Pages 2 0 R >>"},
      {2, "<< /Type /Pages /Kids [4 0 R 3 0 R] /Count 1 /MediaBox [0 0 300 300] >>"},
      {3, "<< /Type /Page /Parent 2 0 R /Contents 5 0 R >>"},
      {4, "<< /Parent 2 0 R /Contents 6 0 R >>"},
      {5, "<< /Length 23 >>\nstream\nBT (Real page) Tj ET   \nendstream"},
      {6, "<< /Length 23 >>\nstream\nBT (Not a page) Tj ET  \nendstream"},
  });
  // With the wrong list this request would select the content "Not a page".
  Output out = organise(std::vector<uint8_t>(body.begin(), body.end()), R"({"pages":[{"page":1}]})");
  EXPECT_EQ(page_texts(bytes_of(out.doc)), (std::vector<std::string>{"Real page"}));
}

TEST(CloneDocument, ChangesStayInTheCopy) {
  Document doc = organise_document(OrganiseFixture{});
  Document copy = clone_document(doc);
  // Object 2 is the fixture's catalog. The edit must not show in the original, so the clone may
  // not share its object table, while the source member of both still compares equal.
  set_object_entry(copy, 2, "Lang", PdfObject::string("de"));
  EXPECT_FALSE(object_dict(doc, 2).contains("Lang"));
  EXPECT_TRUE(object_dict(copy, 2).contains("Lang"));
  EXPECT_EQ(copy.source, doc.source);
}

// ---- pages ----

TEST(Rebuild, InheritedAttributesAndSharedResources) {
  OrganiseFixture f;
  f.inherited_boxes = true;
  // Page 3 comes first and has no rotation in the plan; page 1 follows with 90, so the two output
  // pages show the inherited Rotate with and without an addition.
  Output out = organise(organise_pdf(f), R"({"pages":[{"page":3},{"page":1,"rotation":90}]})");
  ASSERT_EQ(out.pages.size(), 2u);
  EXPECT_EQ(page_texts(bytes_of(out.doc)), (std::vector<std::string>{"Page 3", "Page 1"}));
  EXPECT_EQ(read_rect(out.doc, out.get(out.page(0), "MediaBox")), (Rect{0, 0, 400, 500}));
  // Page 3 keeps the inherited 90. Page 1 adds the plan's 90 to it and gets 180, so the plan's
  // rotation is relative to what the page already had.
  EXPECT_EQ(out.get(out.page(0), "Rotate"), PdfObject::integer(90));
  EXPECT_EQ(out.get(out.page(1), "Rotate"), PdfObject::integer(180));
  // One copy of the resources both pages share; one Pages node with the plan as Kids.
  EXPECT_EQ(*out.page(0).find("Resources"), *out.page(1).find("Resources"));
  // find is used here to see the stored reference. Equal values alone would also fit two separate
  // copies of the dictionary.
  EXPECT_TRUE(out.page(0).find("Resources")->is_reference());
  // However the source tree was nested, the output has one flat node, and its Count has to agree
  // with the number of Kids.
  const Dictionary& root = *out.get(out.catalog(), "Pages").dict_if();
  EXPECT_EQ(out.get(root, "Count"), PdfObject::integer(2));
  EXPECT_EQ(out.get(root, "Kids").as_array().size(), 2u);
}

TEST(Rebuild, RotationOfSourcePages) {
  struct Case {
    // No value means that the page has no Rotate key at all, which is a different case from 0.
    std::optional<int64_t> own;
    int plan;
    // No value means that the output page must not have the key: a page without Rotate and a plan
    // of 0 stay as they were, while a page with Rotate 0 keeps an explicit 0.
    std::optional<int64_t> written;
  };
  // The page's own value is reduced to 0..359, the plan's is added, and the sum is rounded to the
  // nearest quarter turn, halves upwards. So 45 + 0 gives 90, -90 becomes 270, and 90 + 270 is
  // 360, which is written as 0.
  const Case cases[] = {
      {90, 270, 0},      // written because the page had a Rotate
      {std::nullopt, 0, std::nullopt},
      {std::nullopt, 180, 180},
      {45, 0, 90},
      {-90, 0, 270},
      {0, 0, 0},
      {4294967386, 0, 0},       // 2^32 + 90 reduced in 64 bits: 346, the nearest quarter turn 0
      {INT64_MAX, 90, 90},      // no overflow near the limit: 7 + 90 rounds to 90
      {2147483647, 270, 0},     // 32-bit arithmetic would overflow here; 127 + 270 is 37
  };
  for (const Case& c : cases) {
    OrganiseFixture f;
    f.pages = 1;
    // Without an own value the fixture's rotations stay empty, so no Rotate is set through them.
    if (c.own) f.rotations = {*c.own};
    Output out = organise(organise_pdf(f), R"({"pages":[{"page":1,"rotation":)" + std::to_string(c.plan) + "}]}");
    const PdfObject* r = out.page(0).find("Rotate");
    // A missing key is turned into nullopt so that it can be compared with written. The -1 in the
    // message stands for a page without its own Rotate.
    EXPECT_EQ(r ? std::optional<int64_t>(r->as_integer()) : std::nullopt, c.written) << c.own.value_or(-1) << "+" << c.plan;
  }
}

TEST(Rebuild, DroppedPagesAndTheirObjectsAreGone) {
  Document doc = organise_document(OrganiseFixture{});
  // Page 1 refers to page 3 from a private key; page 3 holds an object only it uses.
  const PageList pages = collect_pages(doc);
  // The private key makes page 3 reachable from a kept page. A plain copy of everything reachable
  // would therefore bring the deleted page back, together with the string only it uses.
  set_object_entry(doc, pages[0], "PieceRef", PdfObject::reference(pages[2]));
  Reference only = add_object(doc, PdfObject::string("only on page 3"));
  set_object_entry(doc, pages[2], "Private", PdfObject(only));
  Output out = organise(bytes_of(doc), R"({"action":"delete","pageNumbers":[3]})");
  ASSERT_EQ(out.pages.size(), 2u);
  EXPECT_FALSE(out.page(0).contains("PieceRef"));  // a reference to a Null object is not written
  // Looks through the whole object table, because an object left behind need not be reachable from
  // a page.
  for (const auto& [n, e] : out.doc.objects) {
    if (const PdfString* s = e.object.string_if()) {
      EXPECT_NE(s->bytes, "only on page 3");
    }
  }
}

TEST(Rebuild, StructParentsDroppedWithoutTags) {
  Document doc = organise_document(OrganiseFixture{});
  // StructParents is a key into the parent tree of the document's structure tree. This document
  // has no such tree, so the number would point at nothing and must go.
  for (uint32_t p : collect_pages(doc)) set_object_entry(doc, p, "StructParents", PdfObject::integer(0));
  Output out = organise(bytes_of(doc), R"({"action":"reverse"})");
  EXPECT_FALSE(out.page(0).contains("StructParents"));
}

// ---- annotations and destinations ----

OrganiseFixture linked() {
  OrganiseFixture f;
  f.pages = 4;
  // The names are given out of order on purpose, so that the sorted Dests tree expected later is
  // the work of the rebuild. The numbers are zero-based page indexes.
  f.named_destinations = {{"sec.b", 1}, {"sec.d", 3}, {"sec.a", 0}};
  // All links lie on page 1. Each of the three ways to name a page occurs twice, first for page 4
  // and then for page 2, so dropping page 4 must remove one of each pair and leave the URI link
  // alone.
  f.links = {{0, 3, OrganiseLink::Kind::Dest, ""},           {0, 1, OrganiseLink::Kind::Dest, ""},
             {0, 3, OrganiseLink::Kind::NamedDest, "sec.d"}, {0, 1, OrganiseLink::Kind::NamedDest, "sec.b"},
             {0, 3, OrganiseLink::Kind::GoTo, ""},           {0, 1, OrganiseLink::Kind::GoTo, ""},
             {0, 3, OrganiseLink::Kind::Uri, ""}};
  return f;
}

TEST(Rebuild, LinksToDroppedPagesLeaveTheRestRetargeted) {
  Document doc = organise_document(linked());
  // A note with a destination to the dropped page is not a link: it stays.
  const PageList pages = collect_pages(doc);
  // The note is not one of the fixture's links, so it is built by hand. Being a Text annotation,
  // it shows that links are selected by Subtype and not by having a Dest.
  Reference note = add_object(doc, PdfObject::dict(Dictionary{
                                       {"Type", name_object("Annot")},
                                       {"Subtype", name_object("Text")},
                                       {"Rect", PdfObject::array({PdfObject::integer(0), PdfObject::integer(0),
                                                                  PdfObject::integer(9), PdfObject::integer(9)})},
                                       {"Dest", PdfObject::array({PdfObject::reference(pages[3]), name_object("Fit")})}}));
  // Appended after the fixture's seven links, so it is the last annotation in the output too.
  doc.objects.at(pages[0]).object.as_dict_mut().find_mut("Annots")->as_array_mut().push_back(PdfObject(note));
  // Keep pages 2 and 1 (in that order); page 4 goes.
  Output out = organise(bytes_of(doc), R"({"pages":[{"page":2},{"page":1}]})");
  // The plan puts page 2 first, so source page 1 is output page 1 and the kept links must now lead
  // to output page 0.
  auto annots = out.annots(1);
  // Seven links less the three to page 4, plus the note, make five, still in their old order.
  ASSERT_EQ(annots.size(), 5u);  // the three links to page 2, the URI link, the note
  EXPECT_EQ(out.target_page(out.get(*annots[0], "Dest")), 0);
  EXPECT_EQ(out.target_page(out.get(*annots[1], "Dest")), 0);  // a named destination, now explicit
  EXPECT_EQ(out.target_page(out.get(out.get(*annots[2], "A").as_dict(), "D")), 0);
  EXPECT_EQ(out.get(out.get(*annots[3], "A").as_dict(), "S"), name_object("URI"));
  EXPECT_EQ(out.get(*annots[4], "Subtype"), name_object("Text"));
  // P names the page an annotation sits on. It has to follow the page to its new object number, or
  // it would point at another object.
  for (const Dictionary* a : annots) EXPECT_EQ(*a->find("P"), PdfObject::reference(out.pages[1]));
  // The Dests tree holds the names of kept pages only, sorted, as one node.
  const Dictionary& names = *out.get(out.catalog(), "Names").dict_if();
  const Array& tree = out.get(*out.get(names, "Dests").dict_if(), "Names").as_array();
  // A name tree's Names array alternates name and value, so four elements are two names. sec.d led
  // to the dropped page 4 and is gone.
  ASSERT_EQ(tree.size(), 4u);
  EXPECT_EQ(tree[0].as_string().bytes, "sec.a");
  EXPECT_EQ(out.target_page(tree[1]), 1);
  EXPECT_EQ(tree[2].as_string().bytes, "sec.b");
  EXPECT_EQ(out.target_page(tree[3]), 0);
}

TEST(Rebuild, LinksThatLedNowhereStayAsTheyWere) {
  // Page 1 links to an undefined name, to a GoTo of an undefined name, and to page 2 by name.
  OrganiseFixture f;
  // Defines just one of the names used, so "nowhere" has no target in the source.
  f.named_destinations = {{"sec.b", 1}};
  f.links = {{0, 0, OrganiseLink::Kind::NamedDest, "nowhere"}, {0, 1, OrganiseLink::Kind::NamedDest, "sec.b"}};
  Document doc = organise_document(f);
  const PageList pages = collect_pages(doc);
  // A GoTo action whose name is not defined either: the rule has to hold for actions as well as
  // for a direct Dest.
  Reference go_to = add_object(doc, PdfObject::dict(Dictionary{
      {"Type", name_object("Annot")},
      {"Subtype", name_object("Link")},
      {"Rect", PdfObject::array({PdfObject::integer(0), PdfObject::integer(0), PdfObject::integer(9), PdfObject::integer(9)})},
      {"A", PdfObject::dict(Dictionary{{"S", name_object("GoTo")}, {"D", PdfObject::string("gone")}})}}));
  // Comes last on the page, so annots.back() finds it whether or not the link to page 2 was
  // removed in between.
  doc.objects.at(pages[0]).object.as_dict_mut().find_mut("Annots")->as_array_mut().push_back(PdfObject(go_to));
  const std::vector<uint8_t> pdf = bytes_of(doc);
  struct Case {
    const char* name;
    std::string options;
    std::vector<JobSource> sources;
    size_t page;      // the output index of source page 1
    size_t links;     // links left on it
  };
  // Page 1 has three links. With page 2 in the output all three stay; without it the sec.b link
  // goes and two are left. In the merge case page 2 of source "s" is not taken, so the main
  // document's page 2 does not count for it.
  Case cases[] = {
      {"every page kept", R"({"action":"reverse"})", {}, 2, 3},
      {"page 2 dropped", R"({"pages":[{"page":1},{"page":3}]})", {}, 0, 2},
      {"merged from a source", R"({"pages":[{"page":1},{"sourceId":"s","page":1}]})", {organise_source("s", pdf)}, 1, 2},
  };
  // Not const, because the sources are moved out of each case.
  for (Case& c : cases) {
    Output out = organise(pdf, c.options, std::move(c.sources));
    auto annots = out.annots(c.page);
    ASSERT_EQ(annots.size(), c.links) << c.name;
    // The broken name must come through unchanged. A link is removed when its target was dropped,
    // not when it had no target before.
    EXPECT_EQ(out.get(*annots[0], "Dest").as_string().bytes, "nowhere") << c.name;
    const Dictionary& action = out.get(*annots.back(), "A").as_dict();
    EXPECT_EQ(out.get(action, "D").as_string().bytes, "gone") << c.name;
  }
}

TEST(Rebuild, DuplicatedPagesGetFreshAnnotations) {
  Document doc = organise_document(OrganiseFixture{});
  const PageList pages = collect_pages(doc);
  // Text and popup refer to each other, so the popup's number is reserved with a null object first
  // and filled in once the text exists.
  Reference popup = add_object(doc, PdfObject::null());
  // IRT points at an object outside this page's annotations, so the copy has no fresh counterpart
  // to refer to. Popup and Parent, in contrast, have one.
  Reference text = add_object(doc, PdfObject::dict(Dictionary{{"Subtype", name_object("Text")},
                                                              {"NM", PdfObject::string("note-1")},
                                                              {"Popup", PdfObject::reference(popup.number)},
                                                              {"IRT", PdfObject::reference(pages[1])},
                                                              {"P", PdfObject::reference(pages[0])}}));
  // The id already looks like one made for a copy, to provoke a clash with the ids the job makes
  // up itself.
  set_object(doc, popup.number, PdfObject::dict(Dictionary{{"Subtype", name_object("Popup")},
                                                           {"NM", PdfObject::string("note-1.copy-99")},
                                                           {"Parent", PdfObject::reference(text.number)}}));
  Reference ap = add_object(doc, PdfObject::stream(Dictionary{{"BBox", PdfObject::array({})}}, StreamData::owned({})));
  // The appearance has two states, and AS selects Yes, the one with a stream. That is the
  // appearance the duplicate has to show.
  Reference widget = add_object(doc, PdfObject::dict(Dictionary{
                                         {"Subtype", name_object("Widget")},
                                         {"FT", name_object("Btn")},
                                         {"T", PdfObject::string("check")},
                                         {"V", name_object("Yes")},
                                         {"AS", name_object("Yes")},
                                         {"AP", PdfObject::dict(Dictionary{{"N", PdfObject::dict(Dictionary{
                                                                                     {"Yes", PdfObject(ap)},
                                                                                     {"Off", PdfObject::null()}})}})}}));
  set_object_entry(doc, pages[0], "Annots",
                   PdfObject::array({PdfObject(text), PdfObject(popup), PdfObject(widget)}));
  // The same source page twice: the first use carries the real annotations and the second needs
  // copies.
  Output out = organise(bytes_of(doc), R"({"pages":[{"page":1},{"page":1}]})");
  auto first = out.annots(0);
  auto second = out.annots(1);
  ASSERT_EQ(first.size(), 3u);
  ASSERT_EQ(second.size(), 3u);
  // The first use keeps the real objects and ids.
  EXPECT_EQ(decode_text_string(out.get(*first[0], "NM")), "note-1");
  EXPECT_EQ(out.get(*first[2], "Subtype"), name_object("Widget"));
  // The copies point at each other, have fresh ids (unique even against an existing
  // "x.copy-N"), and the widget became a stamp of its current appearance.
  const Array& copies = out.get(out.page(1), "Annots").as_array();
  // Compares references, so the copied text must name the copied popup and not the one on the
  // first page. The Parent check below asks the same in the other direction.
  EXPECT_EQ(*second[0]->find("Popup"), copies[1]);
  EXPECT_EQ(*second[1]->find("Parent"), copies[0]);
  // The copy has nothing to reply to on its own page, so the key is dropped.
  EXPECT_FALSE(second[0]->contains("IRT"));
  std::set<std::string> ids;
  for (size_t p = 0; p < 2; ++p) {
    for (const Dictionary* a : out.annots(p)) {
      const std::string id = decode_text_string(out.get(*a, "NM"));
      // Annotations without an NM are passed over, since an empty id is no clash. insert reports
      // false for an id already seen on either page.
      if (!id.empty()) {
        EXPECT_TRUE(ids.insert(id).second) << id;
      }
    }
  }
  EXPECT_TRUE(decode_text_string(out.get(*second[0], "NM")).starts_with("note-1.copy-"));
  // A fresh id is made by adding to the full old one, so "note-1.copy-99" gets a second suffix
  // instead of having its number replaced.
  EXPECT_TRUE(decode_text_string(out.get(*second[1], "NM")).starts_with("note-1.copy-99.copy-"));
  const Dictionary& stamp = *second[2];
  EXPECT_EQ(out.get(stamp, "Subtype"), name_object("Stamp"));
  // These keys tie the annotation to a form field or its state. A stamp that kept them would still
  // look like part of the form.
  for (const char* key : {"FT", "T", "V", "AS", "Parent"}) EXPECT_FALSE(stamp.contains(key)) << key;
  // N was a dictionary of states. Without AS there is nothing to choose between them, so the
  // chosen stream itself takes its place.
  EXPECT_TRUE(out.get(*out.get(stamp, "AP").dict_if(), "N").is_stream());
  EXPECT_EQ(*stamp.find("P"), PdfObject::reference(out.pages[1]));
}

TEST(Rebuild, DuplicatedAnnotationErrors) {
  struct Case {
    const char* name;
    PdfObject annotation;
    std::string message;
  };
  // The job copies a widget by its visible appearance, so a field without AP cannot be duplicated,
  // and the whole request is refused.
  const Case cases[] = {
      {"widget without appearance", PdfObject::dict(Dictionary{{"Subtype", name_object("Widget")}, {"FT", name_object("Tx")}}),
       "The form field has no visible appearance to duplicate."},
  };
  for (const Case& c : cases) {
    Document doc = organise_document(OrganiseFixture{});
    const PageList pages = collect_pages(doc);
    // The annotation lies directly in the array and is not an object of its own, so the refusal
    // must not depend on its being a reference.
    set_object_entry(doc, pages[0], "Annots", PdfObject::array({c.annotation}));
    // Two uses are needed: the first alone would keep the widget as it is.
    auto reply = run_organise(bytes_of(doc), R"({"pages":[{"page":1},{"page":1}]})");
    EXPECT_EQ(reply.code(), "DAMAGED") << c.name;
    EXPECT_EQ(reply.message(), c.message) << c.name;
    // The reason in the details must be the same text as the message.
    EXPECT_EQ(reply.details(), R"({"job":"organisePages","reason":")" + c.message + R"(","passwordProvided":false})");
  }
}

TEST(Rebuild, OtherSourceAnnotationsAreRebuilt) {
  OrganiseFixture f = linked();
  // Gives the pages of this source their own texts, so that the page check below can tell them
  // from the main document's.
  f.text = "Other";
  Document other = organise_document(f);
  const PageList pages = collect_pages(other);
  // A popup whose parent lies on a dropped page loses Parent; one on the same page keeps it.
  Reference near_note = add_object(other, PdfObject::dict(Dictionary{{"Subtype", name_object("Text")}}));
  Reference far_note = add_object(other, PdfObject::dict(Dictionary{{"Subtype", name_object("Text")}}));
  // Note and popup lie on the same page, so the link between them can be kept.
  Reference near_popup = add_object(other, PdfObject::dict(Dictionary{{"Subtype", name_object("Popup")},
                                                                      {"Parent", PdfObject(near_note)}}));
  // Its parent is placed on page 4 below, which the plan does not use.
  Reference far_popup = add_object(other, PdfObject::dict(Dictionary{{"Subtype", name_object("Popup")},
                                                                     {"Parent", PdfObject(far_note)}}));
  // This reference leads into the object table, so all new objects are added before it is taken
  // and nothing is inserted while it is in use.
  Array& first = other.objects.at(pages[0]).object.as_dict_mut().find_mut("Annots")->as_array_mut();
  first.push_back(PdfObject(near_note));
  first.push_back(PdfObject(near_popup));
  first.push_back(PdfObject(far_popup));
  // A direct dictionary with a structure key: it shows both that it is not turned into an object
  // of its own and that StructParent is removed.
  first.push_back(PdfObject::dict(Dictionary{{"Subtype", name_object("Square")}, {"StructParent", PdfObject::integer(3)}}));
  set_object_entry(other, pages[3], "Annots", PdfObject::array({PdfObject(far_note)}));
  // Takes pages 1 and 2 of "x", then page 1 of the main document. Links in "x" to its page 2 have
  // to lead to output page 1, not to a page of the main document.
  Output out = organise(organise_pdf(OrganiseFixture{}),
                        R"({"pages":[{"source":"x","page":1},{"source":"x","page":2},{"page":1}]})",
                        {organise_source("x", bytes_of(other))});
  EXPECT_EQ(page_texts(bytes_of(out.doc)), (std::vector<std::string>{"Other 1", "Other 2", "Page 1"}));
  auto annots = out.annots(0);
  // Four of the seven links remain, at 0 to 3, followed by the near note at 4, the near popup at
  // 5, the far popup at 6 and the square at 7.
  ASSERT_EQ(annots.size(), 8u);  // three links to page 2, the URI, two notes' kin, the square
  EXPECT_EQ(out.target_page(out.get(*annots[0], "Dest")), 1);
  EXPECT_EQ(out.target_page(out.get(*annots[1], "Dest")), 1);
  EXPECT_EQ(out.target_page(out.get(out.get(*annots[2], "A").as_dict(), "D")), 1);
  const Array& list = out.get(out.page(0), "Annots").as_array();
  EXPECT_EQ(*annots[5]->find("Parent"), list[4]);  // the near popup's parent came along
  // Keeping Parent would either leave a broken reference or bring in an annotation from a page not
  // in the output.
  EXPECT_FALSE(annots[6]->contains("Parent"));
  EXPECT_TRUE(list[7].is_dict());  // a direct annotation stays direct
  EXPECT_FALSE(annots[7]->contains("StructParent"));
}

TEST(Rebuild, OpenActionAndLegacyDestinations) {
  struct Case {
    const char* name;
    // PAGE1, PAGE3 and ANNOT are placeholders for object numbers, which are not known until the
    // document is built.
    std::string catalog;  // entries added to the fixture's catalog
    std::string options;
    std::string error;    // empty: succeeds
  };
  // The fixture has three pages, so a destination may give the page indexes 0 to 2; 3 is refused.
  // An annotation as the target, or a Dests that is not a dictionary, is refused too. In the first
  // case /b uses the form with a D entry and leads to dropped page 1, so it must disappear while
  // /a stays.
  const Case cases[] = {
      {"kept page", "/OpenAction [PAGE3 /Fit] /Dests << /a [PAGE3 /XYZ 0 792 0] /b << /D [PAGE1 /Fit] >> >>",
       R"({"pages":[{"page":3}]})", ""},
      {"dropped page", "/OpenAction [PAGE1 /Fit]", R"({"pages":[{"page":3}]})", ""},
      {"page index", "/Dests << /a [2 /Fit] >>", R"({"pages":[{"page":3}]})", ""},
      {"annotation target", "/Dests << /a [ANNOT /Fit] >>", "{}", "This PDF has unsupported legacy destinations."},
      {"not a dictionary", "/Dests [1 2]", "{}", "This PDF has unsupported legacy destinations."},
      {"index beyond", "/Dests << /a [3 /Fit] >>", "{}", "This PDF has unsupported legacy destinations."},
      {"empty", "/Dests << >>", "{}", ""},
  };
  for (const Case& c : cases) {
    Document doc = organise_document(OrganiseFixture{});
    const PageList pages = collect_pages(doc);
    Reference annot = add_object(doc, PdfObject::dict(Dictionary{{"Subtype", name_object("Square")}}));
    std::string text = c.catalog;
    auto replace = [&](const std::string& what, uint32_t n) {
      // Replaces each occurrence, as a placeholder may stand more than once. The loop ends because
      // the inserted "n 0 R" does not contain a placeholder.
      for (size_t at; (at = text.find(what)) != std::string::npos;) text.replace(at, what.size(), std::to_string(n) + " 0 R");
    };
    replace("PAGE1", pages[0]);
    replace("PAGE3", pages[2]);
    replace("ANNOT", annot.number);
    // Parse the catalog entries through a tiny document of their own.
    std::string body = tree_pdf({{1, "<< " + text + " >>"}});
    Document parsed = tree_document(body);
    Dictionary& catalog = doc.objects.at(2).object.as_dict_mut();
    // set works entry by entry, so the catalog keeps its Pages and whatever else the fixture put
    // there.
    for (const DictEntry& e : object_dict(parsed, 1)) catalog.set(e.key, e.value);
    auto reply = run_organise(bytes_of(doc), c.options);
    if (!c.error.empty()) {
      EXPECT_EQ(reply.message(), c.error) << c.name;
      EXPECT_EQ(reply.code(), "DAMAGED") << c.name;
      continue;
    }
    ASSERT_TRUE(reply.ok()) << c.name << json::write_compact(reply.value);
    auto out_doc = load_document(reply.out);
    // The Output is built here and not through organise(), because that helper expects success and
    // this loop also runs requests that must be refused.
    Output out{std::move(*out_doc), {}};
    out.pages = collect_pages(out.doc);
    const PdfObject& open = out.get(out.catalog(), "OpenAction");
    if (std::string(c.name) == "kept page") {
      EXPECT_EQ(out.target_page(open), 0);
      const Dictionary& dests = *out.get(out.catalog(), "Dests").dict_if();
      // A missing entry becomes a null object, which gives -1 and a plain test failure instead of
      // a null pointer being followed.
      EXPECT_EQ(out.target_page(dests.find("a") ? *dests.find("a") : shared_null()), 0);
      EXPECT_FALSE(dests.contains("b"));
    } else if (std::string(c.name) == "page index") {
      // Page index 2 is page 3, which is kept.
      const Dictionary& dests = *out.get(out.catalog(), "Dests").dict_if();
      EXPECT_EQ(out.target_page(*dests.find("a")), 0);
      EXPECT_TRUE(open.is_null());
    } else {
      // Reached by "dropped page" and "empty": an OpenAction whose page is gone is removed, and an
      // empty Dests dictionary is not written.
      EXPECT_TRUE(open.is_null()) << c.name;
      EXPECT_FALSE(out.catalog().contains("Dests")) << c.name;
    }
  }
}

TEST(Rebuild, CatalogSettingsAndMarkInfo) {
  OrganiseFixture f;
  f.title = "A title";
  // A mix of entries that must survive and entries that must not: PageMode, Lang and MarkInfo are
  // kept, while SpiderInfo and the URLS name tree are left out.
  f.catalog_extra = Dictionary{{"PageMode", name_object("UseOutlines")},
                               {"Lang", PdfObject::string("en-GB")},
                               {"MarkInfo", PdfObject::dict(Dictionary{{"Marked", PdfObject::boolean(true)}})},
                               {"SpiderInfo", PdfObject::dict(Dictionary{})},
                               {"Names", PdfObject::dict(Dictionary{{"URLS", PdfObject::array({})}})}};
  const auto pdf = organise_pdf(f);
  Output alone = organise(pdf, R"({"action":"reverse"})");
  EXPECT_EQ(alone.get(alone.catalog(), "PageMode"), name_object("UseOutlines"));
  EXPECT_EQ(alone.get(alone.catalog(), "Lang").as_string().bytes, "en-GB");
  EXPECT_TRUE(alone.catalog().contains("MarkInfo"));
  EXPECT_FALSE(alone.catalog().contains("SpiderInfo"));
  EXPECT_FALSE(alone.get(alone.catalog(), "Names").as_dict().contains("URLS"));
  // The title lives in the Info dictionary, which hangs from the trailer and not from the catalog,
  // so it has to be carried over separately.
  const Dictionary* info = resolve_reference(alone.doc, *alone.doc.trailer.find("Info")).dict_if();
  ASSERT_TRUE(info);
  EXPECT_EQ(decode_text_string(alone.get(*info, "Title")), "A title");
  // With another source and the tags dropped, MarkInfo stays behind.
  Output merged = organise(pdf, "{}", {organise_source("x", organise_pdf(OrganiseFixture{}))});
  EXPECT_FALSE(merged.catalog().contains("MarkInfo"));
}

TEST(Rebuild, SourcesInKeyOrderAndRequestOrder) {
  // Both sources bring document JavaScript: the first key in byte order wins, whatever the
  // request's order; pages still follow the plan.
  auto with_script = [](const std::string& text, const std::string& script) {
    // A one-page document with its own page text and a script under the name "s". Both sources use
    // the same name, so their scripts compete for one place.
    OrganiseFixture f;
    f.pages = 1;
    f.text = text;
    f.catalog_extra = Dictionary{
        {"Names", PdfObject::dict(Dictionary{{"JavaScript", PdfObject::dict(Dictionary{{"Names", PdfObject::array({
                                                                                   PdfObject::string("s"),
                                                                                   PdfObject::string(script)})}})}})}};
    return organise_pdf(f);
  };
  // "z" is given before "a". The pages follow that order, Zed before Ay, while the script comes
  // from "a", so the two orders are told apart.
  Output out = organise(organise_pdf(OrganiseFixture{}), R"({"action":"merge"})",
                        {organise_source("z", with_script("Zed", "from z")), organise_source("a", with_script("Ay", "from a"))});
  EXPECT_EQ(page_texts(bytes_of(out.doc)),
            (std::vector<std::string>{"Page 1", "Page 2", "Page 3", "Zed 1", "Ay 1"}));
  const Dictionary& names = *out.get(out.catalog(), "Names").dict_if();
  const Array& js = out.get(*out.get(names, "JavaScript").dict_if(), "Names").as_array();
  // Element 0 of the Names array is the name "s" and element 1 its script.
  EXPECT_EQ(js[1].as_string().bytes, "from a");
  // A source the plan does not use brings nothing.
  Output unused = organise(organise_pdf(OrganiseFixture{}), R"({"action":"reverse"})",
                           {organise_source("a", with_script("Ay", "from a"))});
  // The plan reverses the main document and takes no page of "a", so its script must not arrive
  // and no Names entry is needed.
  EXPECT_FALSE(unused.catalog().contains("Names"));
}

// ---- page labels ----

std::string nums_text(const Output& out) {
  // Flattens the labels into one line so a whole table can be compared as text: page index, colon,
  // style, start number and the prefix in brackets, as in "0:R5(B-) ". A part that is absent is
  // left out.
  const Dictionary* labels = out.get(out.catalog(), "PageLabels").dict_if();
  if (!labels) return "none";
  std::string text;
  const Array& nums = out.get(*labels, "Nums").as_array();
  // Nums alternates a page index and a label dictionary, so it is read in pairs; an odd last
  // element is passed over.
  for (size_t i = 0; i + 1 < nums.size(); i += 2) {
    const Dictionary& d = nums[i + 1].as_dict();
    text += std::to_string(nums[i].as_integer()) + ":";
    if (const PdfObject* s = d.find("S")) text += s->as_name();
    if (const PdfObject* st = d.find("St")) text += std::to_string(st->as_integer());
    if (const PdfObject* p = d.find("P")) text += "(" + p->as_string().bytes + ")";
    text += " ";
  }
  return text;
}

TEST(Rebuild, PageLabels) {
  using L = testing::OrganiseLabel;
  struct Case {
    // Each L gives the page index where a range begins, then style, prefix and start number; {}
    // leaves the key out.
    const char* name;
    std::vector<L> labels;
    size_t pages;
    std::string options;
    std::string nums;
  };
  // The output has one entry for each page, since neighbours may no longer count on. In "start and
  // prefix" the range begins at index 1 with 4, so page 3 is number 5 and gives "R5(B-)"; page 1
  // lies before the range and falls back to D1. A blank page has no source label and shows its
  // position, D5 for the fifth.
  const Case cases[] = {
      {"roman then decimal reversed", {L{0, "r", {}, {}}, L{3, "D", {}, {}}}, 6, R"({"action":"reverse"})",
       "0:D3 1:D2 2:D1 3:r3 4:r2 5:r1 "},
      {"St 0 counts from 1", {L{0, "D", {}, 0}}, 2, "{}", "0:D1 1:D2 "},
      {"prefix only", {L{0, {}, "A-", {}}}, 2, "{}", "0:(A-) 1:(A-) "},
      {"start and prefix", {L{1, "R", "B-", 4}}, 3, R"({"action":"extract","pageNumbers":[3,1]})", "0:R5(B-) 1:D1 "},
      {"blank fifth page", {L{0, "r", {}, {}}}, 4,
       R"({"pages":[{"page":1},{"page":2},{"page":3},{"page":4},{"source":"blank"}]})", "0:r1 1:r2 2:r3 3:r4 4:D5 "},
      {"no labels", {}, 3, R"({"action":"reverse"})", "none"},
      // The numbers saturate instead of wrapping.
      {"start at the limit", {L{0, "D", {}, INT64_MAX}}, 3, "{}",
       "0:D" + std::to_string(INT64_MAX) + " 1:D" + std::to_string(INT64_MAX) + " 2:D" + std::to_string(INT64_MAX) + " "},
  };
  for (const Case& c : cases) {
    OrganiseFixture f;
    f.pages = c.pages;
    f.labels = c.labels;
    Output out = organise(organise_pdf(f), c.options);
    EXPECT_EQ(nums_text(out), c.nums) << c.name;
  }
  // A merged document without labels shows its own numbers.
  OrganiseFixture labelled;
  // Three roman pages, then two from a source without labels. That source starts again at D1 and
  // does not continue the roman range or count on from 4.
  labelled.labels = {L{0, "r", {}, {}}};
  OrganiseFixture plain;
  plain.pages = 2;
  Output merged = organise(organise_pdf(labelled), R"({"action":"merge"})", {organise_source("x", organise_pdf(plain))});
  EXPECT_EQ(nums_text(merged), "0:r1 1:r2 2:r3 3:D1 4:D2 ");
}

TEST(Rebuild, PageLabelTreeCycleEnds) {
  Document doc = organise_document(OrganiseFixture{});
  // The node has to name itself, so its number is reserved with a null object before the
  // dictionary is written.
  Reference node = add_object(doc, PdfObject::null());
  set_object(doc, node.number,
             PdfObject::dict(Dictionary{{"Kids", PdfObject::array({PdfObject(node)})},
                                        {"Nums", PdfObject::array({PdfObject::integer(1),
                                                                   PdfObject::dict(Dictionary{{"S", name_object("A")}})})}}));
  doc.objects.at(2).object.as_dict_mut().set("PageLabels", PdfObject(node));
  Output out = organise(bytes_of(doc), "{}");
  // The one range begins at index 1, so the first page gets the fallback D1 and the next two count
  // A1 and A2. Reading the node twice must not change that.
  EXPECT_EQ(nums_text(out), "0:D1 1:A1 2:A2 ");
}

}  // namespace
}  // namespace tesk::pdf
