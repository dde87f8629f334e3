// Tagged documents through page organisation: which structures the analysis and the strict
// check accept, the rebuilt top level after swaps and splits, the pruning of dropped pages,
// the tags entry of "dropped", and the structure entry helpers.
#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>
#include <vector>

#include "core/model.hpp"
#include "core/pages.hpp"
#include "core/parser_load.hpp"
#include "organise/organise_nav.hpp"
#include "organise/organise_tags.hpp"
#include "organise_pdf.hpp"
#include "tagged_pdf.hpp"

namespace tesk::pdf {
namespace {

using testing::TaggedFixture;
using testing::TaggedPdf;
using testing::run_organise;

// EXPECT rather than ASSERT, because gtest's ASSERT macros return without a value and compile only
// in functions returning void. A document that fails to load is recorded as a failure and the
// caller goes on with an empty Document.
Document load(const std::vector<uint8_t>& bytes) {
  auto doc = load_document(bytes);
  EXPECT_TRUE(doc);
  return doc ? std::move(*doc) : Document();
}

// Spells an indirect reference of generation 0. The edits below use it for both the text they
// search for and the text they put in, so it has to match the spacing the fixture writes.
std::string r(uint32_t n) { return std::to_string(n) + " 0 R"; }

// Changes the first occurrence of `from` in the raw body of object n, before t.bytes() turns the
// objects into a file. The assertion stops an edit that no longer matches the fixture from passing
// unnoticed, but it returns from this helper only: the calling test goes on with the body
// unchanged. An object number that is not in the map makes at() throw.
void replace(TaggedPdf& t, uint32_t n, const std::string& from, const std::string& to) {
  std::string& body = t.objects.at(n);
  const size_t at = body.find(from);
  ASSERT_NE(at, std::string::npos) << from << " in " << body;
  body.replace(at, from.size(), to);
}

// One row of the table: a fixture, one edit to it, and the expected outcome of two stages.
// `analysed` is whether analyse_tag_structure gives a value and `checked` whether
// check_tagged_page_changes then does. The second stage needs the result of the first, so in a row
// with analysed false the checked value is never compared.
struct Variant {
  const char* name;
  TaggedFixture fixture;
  std::function<void(TaggedPdf&)> edit;
  bool analysed;
  bool checked;
};

// Most rows break one thing in a sound fixture, so a wrong result points at one rule. The rows
// marked true, true sit beside them as controls: a harmless form of the same entry must still
// pass, such as an empty thread list beside a list with one bead.
TEST(TagStructure, VariantsAnalysedAndChecked) {
  const TaggedFixture base;
  TaggedFixture split;
  split.split_paragraph = true;
  TaggedFixture loose;
  loose.parent_tree = false;
  // Rows before the strict group are settled by the analysis. In the strict group, most rows are
  // accepted by the analysis and refused, or let through as a control, by the check. The loose
  // fixture has no ParentTree, and there an MCR on another page splits its element; with the
  // ParentTree present the same kind of edit makes the analysis fail.
  const std::vector<Variant> cases = {
      {"plain", base, [](TaggedPdf&) {}, true, true},
      {"split paragraph", split, [](TaggedPdf&) {}, true, true},
      {"root stored direct", base,
       [](TaggedPdf& t) {
         // The direct root carries only Type and K, so the ParentTree and the other entries of the
         // indirect root are gone from the catalog's view as well.
         replace(t, t.catalog, "/StructTreeRoot " + r(t.root), "/StructTreeRoot << /Type /StructTreeRoot /K [" + r(t.document) + "] >>");
       },
       false, false},
      {"catalog with OCProperties", base,
       [](TaggedPdf& t) { replace(t, t.catalog, "/MarkInfo", "/OCProperties << /OCGs [] >> /MarkInfo"); }, false, false},
      {"top level out of page order", base,
       [](TaggedPdf& t) {
         // Both references are matched as one string, so the swap depends on the two sections
         // standing next to each other in the document element's K.
         replace(t, t.document, r(t.sect[1]) + " " + r(t.sect[2]), r(t.sect[2]) + " " + r(t.sect[1]));
       },
       false, false},
      {"MCID without any Pg above", base,
       [](TaggedPdf& t) {
         // A page can come from the element itself or from one above it, so Pg is taken from the
         // paragraph, its section and the link together. Leaving one in place could still give an
         // MCID a page.
         replace(t, t.para[0], " /Pg " + r(t.page[0]), "");
         replace(t, t.sect[0], " /Pg " + r(t.page[0]), "");
         replace(t, t.link[0], " /Pg " + r(t.page[0]) + " /K", " /K");
       },
       false, false},
      {"OBJR naming another page's annotation", base,
       [](TaggedPdf& t) { replace(t, t.link[0], "/Obj " + r(t.annot[0]), "/Obj " + r(t.annot[1])); }, false, false},
      {"element with two parents", base,
       [](TaggedPdf& t) { replace(t, t.sect[1], "/K [", "/K [" + r(t.para[1]) + " "); }, false, false},
      {"empty top-level element", base,
       [](TaggedPdf& t) {
         // Object 90 is a number added by this row, put first in the document's K. It has a
         // correct parent and an empty K, so the one thing wrong with it is that no content ties
         // it to a page.
         t.objects[90] = "<< /Type /StructElem /S /Div /P " + r(t.document) + " /K [] >>";
         replace(t, t.document, "/K [", "/K [90 0 R ");
       },
       false, false},
      {"strict: MCR on another page than its element", base,
       [](TaggedPdf& t) { replace(t, t.para[0], "/K [0]", "/K [<< /Type /MCR /MCID 0 /Pg " + r(t.page[1]) + " >>]"); },
       false, false},
      {"loose: MCR on another page splits its element", loose,
       [](TaggedPdf& t) { replace(t, t.para[2], "/K [0]", "/K [<< /Type /MCR /MCID 0 /Pg " + r(t.page[2]) + " >>]"); },
       true, true},
      // The strict check alone.
      {"StructParents 0 on a page and a link", base,
       [](TaggedPdf& t) { replace(t, t.annot[1], "/StructParent 4", "/StructParent 0"); }, true, false},
      {"link with a JavaScript action", base,
       [](TaggedPdf& t) {
         // Only the action changes; the annotation and its structure entries stay as they were.
         // That is why the analysis still succeeds and the refusal has to come from the check.
         replace(t, t.annot[2], "/S /GoTo /D [" + r(t.page[0]) + " /Fit]", "/S /JavaScript /JS (app.alert(1))");
       },
       true, false},
      {"ParentTreeNextKey equal to the highest key", base,
       [](TaggedPdf& t) { replace(t, t.root, "/ParentTreeNextKey 6", "/ParentTreeNextKey 5"); }, true, false},
      {"ParentTreeNextKey real", base,
       [](TaggedPdf& t) { replace(t, t.root, "/ParentTreeNextKey 6", "/ParentTreeNextKey 6.5"); }, true, false},
      {"Nums of odd length", base, [](TaggedPdf& t) { replace(t, t.parent_tree, "/Nums [", "/Nums [9 "); }, true, false},
      {"Limits beyond the keys", base, [](TaggedPdf& t) { replace(t, t.parent_tree, "<< /Nums", "<< /Limits [0 9] /Nums"); },
       true, false},
      {"Limits matching the keys", base,
       [](TaggedPdf& t) { replace(t, t.parent_tree, "<< /Nums", "<< /Limits [0 5] /Nums"); }, true, true},
      {"one thread bead", base,
       [](TaggedPdf& t) { replace(t, t.catalog, "/MarkInfo", "/Threads [<< /I << >> >>] /MarkInfo"); }, true, false},
      {"empty thread list", base, [](TaggedPdf& t) { replace(t, t.catalog, "/MarkInfo", "/Threads [] /MarkInfo"); }, true,
       true},
      {"empty ClassMap", base, [](TaggedPdf& t) { replace(t, t.root, "/K", "/ClassMap << >> /K"); }, true, false},
      {"empty RoleMap", base, [](TaggedPdf& t) { replace(t, t.root, "/K", "/RoleMap << >> /K"); }, true, true},
      {"MCID claimed twice on a page", base, [](TaggedPdf& t) { replace(t, t.para[0], "/K [0]", "/K [0 0]"); }, true,
       false},
      {"MCID beyond the page's array", base, [](TaggedPdf& t) { replace(t, t.para[0], "/K [0]", "/K [0 3]"); }, true,
       false},
      {"artifact entry with Pg on its own page", base,
       [](TaggedPdf& t) {
         // A page's ParentTree value is an array indexed by MCID. Key 0 is page 1's, so this adds
         // a slot for MCID 1 that holds an artifact dictionary in place of an element. The check
         // accepts it when its Pg names that same page; the next row leaves Pg out and is refused.
         replace(t, t.parent_tree, "0 [" + r(t.para[0]) + "]",
                 "0 [" + r(t.para[0]) + " << /S /Artifact /Pg " + r(t.page[0]) + " >>]");
       },
       true, true},
      {"artifact entry without Pg", base,
       [](TaggedPdf& t) { replace(t, t.parent_tree, "0 [" + r(t.para[0]) + "]", "0 [" + r(t.para[0]) + " << /S /Artifact >>]"); },
       true, false},
      {"annotation key LTEX_position", base,
       [](TaggedPdf& t) { replace(t, t.annot[0], "/Subtype /Link", "/Subtype /Link /LTEX_position 3"); }, true, true},
      {"Popup of another page's annotation", base,
       [](TaggedPdf& t) { replace(t, t.annot[0], "/Subtype /Link", "/Subtype /Link /Popup " + r(t.annot[1])); }, true,
       false},
      {"element on page 1 naming page 2", base,
       [](TaggedPdf& t) { replace(t, t.para[0], "/Pg " + r(t.page[0]), "/Pg " + r(t.page[1])); }, false, false},
  };
  // Each row builds its own fixture, so an edit cannot leak into the next one. The fixture is
  // edited as text, written out and parsed again, which means the stages see what a real file
  // would give them.
  for (const Variant& c : cases) {
    TaggedPdf t = testing::tagged_pdf(c.fixture);
    c.edit(t);
    Document doc = load(t.bytes());
    auto tags = analyse_tag_structure(doc);
    EXPECT_EQ(tags.has_value(), c.analysed) << c.name;
    if (!tags) continue;
    EXPECT_EQ(check_tagged_page_changes(doc, *tags).has_value(), c.checked) << c.name;
  }
}

// The split paragraph has one span on page 1 and one on page 2. It therefore appears in the lists
// of both pages, each time with only the kids that belong there, while a section lying on one page
// appears once and whole.
TEST(TagStructure, DescendsToTheDocumentAndSplitsByKids) {
  TaggedFixture f;
  f.split_paragraph = true;
  TaggedPdf t = testing::tagged_pdf(f);
  Document doc = load(t.bytes());
  auto tags = analyse_tag_structure(doc);
  ASSERT_TRUE(tags);
  // The container is the element whose kids get rearranged. The root has a single kid, the
  // document element, so the analysis goes down one level and takes that element in place of the
  // root.
  EXPECT_EQ(tags->container, t.document);
  ASSERT_EQ(tags->pages.size(), 3u);
  const auto& p0 = tags->pages.at(0);
  ASSERT_EQ(p0.size(), 2u);
  EXPECT_EQ(p0[0].element, PdfObject::reference(t.sect[0]));
  // No kids list means that the element moves with its page as a whole. A list, as in the next
  // entry, means that only the named kids belong to this page.
  EXPECT_FALSE(p0[0].kids);
  EXPECT_EQ(p0[1].element, PdfObject::reference(t.split));
  ASSERT_TRUE(p0[1].kids);
  EXPECT_EQ(*p0[1].kids, std::vector<PdfObject>{PdfObject::reference(t.span_a)});
  EXPECT_TRUE(p0[1].first);
  const auto& p1 = tags->pages.at(1);
  ASSERT_EQ(p1.size(), 2u);
  EXPECT_EQ(p1[0].element, PdfObject::reference(t.split));
  // Page 2 holds the second part of the paragraph, so `first` is false here and true on page 1.
  // This is the mark that tells the original element from a continuation, which needs an element
  // of its own once the pages are separated.
  EXPECT_FALSE(p1[0].first);
  EXPECT_EQ(p1[1].element, PdfObject::reference(t.sect[1]));
  EXPECT_TRUE(check_tagged_page_changes(doc, *tags));
}

// The names of the container's kids in the output, with the output page index of each one's
// own Pg (-1 when none).
std::vector<std::pair<std::string, int>> top_level(const Document& doc) {
  // Positions in this list are the output page indexes that the returned pairs use. Every early
  // return below gives an empty or shorter list, so a missing tree shows up as a mismatch in the
  // caller's comparison and not as a crash.
  const PageList pages = collect_pages(doc);
  std::vector<std::pair<std::string, int>> out;
  const Dictionary* root = dict_get(doc, *catalog_dict(doc), "StructTreeRoot").dict_if();
  if (!root) return out;
  const Array* k = dict_get(doc, *root, "K").array_if();
  // Expects the root's K to be an array with exactly one element, the container. With no kid or
  // several, the container is null and the result is empty.
  const Dictionary* container = k && k->size() == 1 ? resolve_reference(doc, (*k)[0]).dict_if() : nullptr;
  const Array* top = container ? dict_get(doc, *container, "K").array_if() : nullptr;
  if (!top) return out;
  for (const PdfObject& e : *top) {
    const Dictionary* d = resolve_reference(doc, e).dict_if();
    if (!d) continue;
    std::string name(dict_get_name(doc, *d, "S").value_or(""));
    int page = -1;
    const PdfObject* pg = d->find("Pg");
    if (!pg && name == "P") {
      // A split paragraph: the page of its single kid.
      const Array* kids = dict_get(doc, *d, "K").array_if();
      const Dictionary* kid = kids && kids->size() == 1 ? resolve_reference(doc, (*kids)[0]).dict_if() : nullptr;
      pg = kid ? kid->find("Pg") : nullptr;
    }
    // Pg names a page by object number, which is matched against the page list. A Pg pointing at a
    // page that is no longer in the output leaves -1, so a leftover reference to a dropped page
    // would fail the comparison.
    if (pg && pg->is_reference()) {
      for (size_t i = 0; i < pages.size(); ++i) {
        if (pages[i] == pg->as_reference().number) page = static_cast<int>(i);
      }
    }
    out.emplace_back(name, page);
  }
  return out;
}

// The plan 2, 1, 3 separates the two halves of the split paragraph and puts the second half first.
// The top level has to follow the new page order, so P appears twice: at output page 0 for Span b
// and at output page 1 for Span a.
TEST(StructureCarryOver, SwappedPagesReorderTheTopLevelAndSplitTheParagraph) {
  TaggedFixture f;
  f.split_paragraph = true;
  TaggedPdf t = testing::tagged_pdf(f);
  auto reply = run_organise(t.bytes(), R"({"plan":[{"page":2},{"page":1},{"page":3}]})");
  ASSERT_TRUE(reply.ok()) << reply.details();
  EXPECT_EQ(json::write_compact(*reply.value.get("dropped")), "[]");
  Document out = load(reply.out);
  // Old page 2 (now first): the paragraph's continuation, then Sect 2; then old page 1.
  const std::vector<std::pair<std::string, int>> want = {{"P", 0}, {"Sect", 0}, {"Sect", 1}, {"P", 1}, {"Sect", 2}};
  EXPECT_EQ(top_level(out), want);
  // The continuation is a new element holding Span b, which now names it as parent.
  const Dictionary* root = dict_get(out, *catalog_dict(out), "StructTreeRoot").dict_if();
  const Dictionary* container = resolve_reference(out, dict_get(out, *root, "K").as_array()[0]).dict_if();
  const Array& top = dict_get(out, *container, "K").as_array();
  const Dictionary* continuation = resolve_reference(out, top[0]).dict_if();
  const PdfObject& span = dict_get(out, *continuation, "K").as_array()[0];
  EXPECT_EQ(*resolve_reference(out, span).dict_if()->find("P"), top[0]);
  // The first half, now fourth in the list, must be a different object from the continuation. If
  // both entries named one element, it would have two places in the tree.
  EXPECT_NE(top[0], top[3]);
}

// The structure destination in page 1's link aims at the part of the tree that goes with page 3.
// The link itself has to survive with its action, losing only SD, while the number and name trees
// lose the entries of what was removed.
TEST(StructureCarryOver, DeletingPageThreePrunesParentTreeIdTreeAndStructureDestinations) {
  TaggedFixture f;
  f.sd_target = 2;
  TaggedPdf t = testing::tagged_pdf(f);
  auto reply = run_organise(t.bytes(), R"({"plan":[{"page":1},{"page":2}]})");
  ASSERT_TRUE(reply.ok()) << reply.details();
  EXPECT_EQ(json::write_compact(*reply.value.get("dropped")), "[]");
  Document out = load(reply.out);
  const Dictionary* root = dict_get(out, *catalog_dict(out), "StructTreeRoot").dict_if();
  ASSERT_TRUE(root);
  const Array& nums = dict_get(out, *dict_get(out, *root, "ParentTree").dict_if(), "Nums").as_array();
  std::vector<int64_t> keys;
  // Nums is a flat array of key and value in turn, so the keys are at the even indexes.
  for (size_t i = 0; i < nums.size(); i += 2) keys.push_back(nums[i].as_integer());
  // Pages 1 and 2, and page 1's link (key 3); page 2's link pointed at page 3 and is gone.
  EXPECT_EQ(keys, (std::vector<int64_t>{0, 1, 3}));
  NameTreeMap ids;
  std::unordered_set<uint32_t> visited;
  collect_name_tree(out, *dict_get(out, *root, "IDTree").dict_if(), ids, visited);
  EXPECT_EQ(ids.size(), 2u);
  EXPECT_FALSE(ids.count("sect2"));
  EXPECT_EQ(top_level(out), (std::vector<std::pair<std::string, int>>{{"Sect", 0}, {"Sect", 1}}));
  const PageList pages = collect_pages(out);
  const Dictionary* page = resolve_reference(out, PdfObject::reference(pages[0])).dict_if();
  const Dictionary* link = resolve_reference(out, dict_get(out, *page, "Annots").as_array()[0]).dict_if();
  const Dictionary* action = dict_get(out, *link, "A").dict_if();
  ASSERT_TRUE(action);
  EXPECT_FALSE(action->contains("SD"));
  // The tree still checks: every claim, entry and OBJR inside the kept pages.
  auto tags = analyse_tag_structure(out);
  ASSERT_TRUE(tags);
  EXPECT_TRUE(check_tagged_page_changes(out, *tags));
}

// Ties the report to the result: "tags" is listed in `dropped` exactly when the output catalog has
// no StructTreeRoot. The second case shows that a merged page alone does not cost the tree when
// the primary's pages are all there in order, and the third that dropping pages without any source
// keeps it.
TEST(StructureCarryOver, TagsAreReportedDroppedExactlyWhenTheOutputHasNoTree) {
  TaggedPdf t = testing::tagged_pdf(TaggedFixture{});
  testing::OrganiseFixture plain;
  plain.pages = 1;
  const std::vector<uint8_t> other = testing::organise_pdf(plain);
  struct Case {
    const char* options;
    bool with_source;
    bool tags_dropped;
  };
  const std::vector<Case> cases = {
      // A checked document with a repeated page beside a merged one: the tree is dropped.
      {R"({"plan":[{"page":1},{"page":1},{"source":"b","page":1}]})", true, true},
      {R"({"plan":[{"page":1},{"page":2},{"page":3},{"source":"b","page":1}]})", true, false},
      {R"({"plan":[{"page":3}]})", false, false},
  };
  for (const Case& c : cases) {
    std::vector<JobSource> sources;
    if (c.with_source) sources.push_back(testing::organise_source("b", other));
    auto reply = run_organise(t.bytes(), c.options, std::move(sources));
    ASSERT_TRUE(reply.ok()) << c.options << reply.details();
    const std::string dropped = json::write_compact(*reply.value.get("dropped"));
    EXPECT_EQ(dropped.find("\"tags\"") != std::string::npos, c.tags_dropped) << c.options << dropped;
    Document out = load(reply.out);
    EXPECT_EQ(catalog_dict(out)->contains("StructTreeRoot"), !c.tags_dropped) << c.options;
  }
}

// Works on a small hand-written document. Object 7 is the only annotation given as live, and
// object 9 is referred to but does not exist. Object 3 is listed twice at the top to show that a
// repeat visit is harmless.
TEST(StructureEntries, PruneKeepsWhatStillLives) {
  Document doc = load(testing::objects_pdf({
      {1, "<< /Type /Catalog /Pages 2 0 R >>"},
      {2, "<< /Type /Pages /Kids [] /Count 0 >>"},
      {3, "<< /S /P /K [<< /Type /OBJR /Obj 7 0 R >> << /Type /OBJR /Obj 8 0 R >> << /Type /OBJR /Obj << >> >> 5] "
          "/Ref [4 0 R 9 0 R] >>"},
      {4, "<< /S /Span /K << /Type /OBJR /Obj 8 0 R >> /Ref [9 0 R] >>"},
      {5, "<< /S /Span /MCID 3 >>"},
      {7, "<< /Subtype /Link >>"},
      {8, "<< /Subtype /Link >>"},
  }));
  const PdfObject top = PdfObject::array({PdfObject::reference(3), PdfObject::reference(4), PdfObject::reference(3)});
  std::set<uint32_t> elements;
  collect_structure_elements(doc, top, elements, 0);
  EXPECT_EQ(elements, (std::set<uint32_t>{3, 4}));  // 5 is reached only as a direct value
  std::set<uint32_t> visited;
  // Pruning edits the elements inside doc, which is why the checks below read them back from
  // doc.objects. In object 3 the OBJR to 7 and the plain MCID 5 remain, giving a K of size 2, and
  // Ref keeps 4 because it is in `elements` and loses 9.
  auto pruned = prune_structure_kids(doc, top, elements, {7}, visited, 0);
  ASSERT_TRUE(pruned);
  EXPECT_EQ(pruned->as_array().size(), 3u);  // the repeated reference returned as it was
  const Dictionary& p = doc.objects.at(3).object.as_dict();
  EXPECT_EQ(p.find("K")->as_array().size(), 2u);  // OBJR 8 and the direct OBJR gone
  EXPECT_EQ(*p.find("Ref"), PdfObject::array({PdfObject::reference(4)}));
  const Dictionary& span = doc.objects.at(4).object.as_dict();
  // Object 4 has a single OBJR to the dead annotation 8 as its K, not in an array, and a Ref
  // holding only 9. Nothing remains of either, so both keys are removed and not left as empty
  // arrays.
  EXPECT_FALSE(span.contains("K"));
  EXPECT_FALSE(span.contains("Ref"));
  // A dictionary with MCID and S is an element, not an MCR.
  EXPECT_FALSE(is_marked_content_reference(doc, doc.objects.at(5).object.as_dict()));

  // Only the first entry has Type MCR. With 0 as the second argument the list comes back
  // unchanged; with 1 the typed entry turns into the integer 3, while the entry without a Type
  // stays a dictionary.
  const std::vector<PdfObject> entries = {
      PdfObject::dict(Dictionary{{"Type", PdfObject::name("MCR")}, {"MCID", PdfObject::integer(3)}}),
      PdfObject::dict(Dictionary{{"MCID", PdfObject::integer(4)}})};
  EXPECT_EQ(mcr_entries_to_mcids(entries, 0, doc), entries);
  auto turned = mcr_entries_to_mcids(entries, 1, doc);
  EXPECT_EQ(turned[0], PdfObject::integer(3));
  EXPECT_EQ(turned[1], entries[1]);
}

}  // namespace
}  // namespace tesk::pdf
