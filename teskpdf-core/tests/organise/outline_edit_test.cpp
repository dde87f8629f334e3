// Bookmark editing: the checks and their order, removals with subtrees, renames, additions
// (also under items added in the same call), the links and signed counts written, and the
// reply's outline and ids matching the saved file.
#include <gtest/gtest.h>

#include <functional>

#include "core/parser_load.hpp"
#include "engine/run_job.hpp"
#include "organise/outline.hpp"
#include "outline_pdf.hpp"

namespace tesk::pdf {
namespace {

using testing::OutlineFixture;
using testing::OutlineSpec;

// A job reply with the PDF bytes split off from the JSON. `document` stays empty when the reply
// carries no bytes, which is how the failure tests check that nothing was written.
struct Reply {
  json::Value value;
  Bytes document;
  const json::Object& object() const { return value.as_object(); }
  // A successful reply has no "code" entry, so a missing one is read as "ok" and both outcomes can
  // be compared the same way.
  std::string code() const {
    const json::Value* c = object().find("code");
    return c ? c->as_string() : "ok";
  }
  std::string message() const {
    const json::Value* m = object().find("message");
    return m ? m->as_string() : "";
  }
  // Dereferences the lookup without a test, so call it only on a reply known to hold "changed";
  // the tests check `code()` first.
  std::string changed() const { return json::write_compact(*object().find("changed")); }
};

Reply run(std::string_view kind, const Bytes& pdf, const std::string& options) {
  Reply r{run_pdf_job(kind, std::make_shared<const Bytes>(pdf), options), {}};
  // The bytes are copied out before the entry is removed, because `bytes` points into the object
  // being changed. With the entry gone, a failed assertion that prints `value` does not dump a
  // whole PDF.
  if (const json::Value* bytes = r.value.as_object().find("bytes")) {
    auto shared = bytes->as_array().as_bytes();
    if (shared) r.document = **shared;
    r.value.as_object_mut().remove("bytes");
  }
  return r;
}

// The fixture is taken as const and written out again on each call, so one fixture can serve
// several edits that do not see each other's results.
Reply edit(const OutlineFixture& f, const std::string& options) {
  return run("editOutline", testing::write_fixture(f.doc), options);
}

// Three top items, the middle one closed with two children: First, Middle(A, B), Last.
OutlineFixture three_items() {
  return testing::outline_fixture(
      3, {OutlineSpec("First", 0),
          OutlineSpec("Middle", 1).with_children({OutlineSpec("Child A", 2), OutlineSpec("Child B", 0)}, true),
          OutlineSpec("Last", 2)});
}

// Items are indexed in outline order, parents before their children. For `three_items()` that
// gives 0 First, 1 Middle, 2 Child A, 3 Child B, 4 Last.
std::string id(const OutlineFixture& f, size_t i) { return outline_id(f.items[i]); }

TEST(EditOutline, NoOperationsStillWritesTheFile) {
  OutlineFixture f = three_items();
  // Absent lists and empty lists have to behave alike.
  for (const char* options : {"{}", R"({"add":[],"remove":[],"rename":[]})"}) {
    Reply r = edit(f, options);
    ASSERT_EQ(r.code(), "ok") << json::write_compact(r.value);
    EXPECT_FALSE(r.document.empty());
    EXPECT_EQ(r.changed(), "[]");
    EXPECT_EQ(json::write_compact(*r.object().find("dropped")), "[]");
    Reply fresh = run("readOutline", r.document, "{}");
    EXPECT_EQ(json::write_compact(*r.object().find("outline")), json::write_compact(*fresh.object().find("outline")));
    // Comparing with the input's outline also covers the ids, so an edit with no operations must
    // leave those unchanged as well as the titles and nesting.
    Reply input = run("readOutline", testing::write_fixture(f.doc), "{}");
    EXPECT_EQ(json::write_compact(*r.object().find("outline")), json::write_compact(*input.object().find("outline")));
  }
}

TEST(EditOutline, ChecksRunInOrderWithTheirTexts) {
  OutlineFixture f = three_items();
  const std::string first = id(f, 0), middle = id(f, 1), child = id(f, 2), last = id(f, 4);
  struct Case {
    std::string options;
    const char* code;
    std::string message;
  };
  const Case cases[] = {
      {R"({"remove":[")" + first + R"(",")" + first + R"("],"rename":[{"id":"9999R","title":"x"}]})", "UNSUPPORTED",
       "A bookmark can be removed only once."},
      {R"({"remove":["9999R"]})", "UNSUPPORTED", "Bookmark 9999R cannot be found."},
      {R"({"remove":["0)" + first + R"("]})", "UNSUPPORTED", "Bookmark 0" + first + " cannot be found."},
      {R"({"remove":[")" + middle + R"("],"rename":[{"id":")" + child + R"(","title":"x"}]})", "UNSUPPORTED",
       "Bookmark " + child + " cannot be found."},
      {R"({"rename":[{"id":")" + last + R"(","title":"a"},{"id":")" + last + R"(","title":"b"}]})", "UNSUPPORTED",
       "A bookmark can be renamed only once."},
      {R"({"rename":[{"id":")" + last + R"(","title":" \u00a0\t"}]})", "UNSUPPORTED", "Choose a non-empty bookmark title."},
      {R"({"add":[{"title":"x","pageNumber":4}]})", "UNSUPPORTED",
       "Choose a non-empty bookmark title and a page inside this PDF."},
      {R"({"add":[{"title":"\u3000","pageNumber":1}]})", "UNSUPPORTED",
       "Choose a non-empty bookmark title and a page inside this PDF."},
      {R"({"add":[{"title":"x","pageNumber":1,"parentId":"77R"}]})", "UNSUPPORTED", "Parent bookmark 77R cannot be found."},
      {R"({"remove":[")" + middle + R"("],"add":[{"title":"x","pageNumber":1,"parentId":")" + child + R"("}]})",
       "UNSUPPORTED", "Parent bookmark " + child + " cannot be found."},
  };
  for (const Case& c : cases) {
    Reply r = edit(f, c.options);
    EXPECT_EQ(r.code(), c.code) << c.options;
    EXPECT_EQ(r.message(), c.message) << c.options;
    EXPECT_TRUE(r.document.empty()) << c.options;
    if (r.code() == "UNSUPPORTED") {
      // The message is spliced into the expected JSON without escaping, which works only while no
      // message in the table contains a quote or a backslash.
      EXPECT_EQ(json::write_compact(*r.object().find("details")),
                R"({"job":"editOutline","reason":")" + c.message + R"(","passwordProvided":false})");
    }
  }
}

TEST(EditOutline, AKidsLoopIsRefusedAsByTheOtherEditingJobs) {
  // The root's last kid leads back to the root: three pages counted, two listed.
  OutlineFixture f = three_items();
  const Dictionary* catalog = catalog_dict(f.doc);
  const uint32_t root = catalog->find("Pages")->as_reference().number;
  Dictionary& pages = f.doc.objects.at(root).object.as_dict_mut();
  pages.find_mut("Kids")->as_array_mut().back() = PdfObject::reference(root);
  const Bytes pdf = testing::write_fixture(f.doc);
  // The second request adds nothing and removes nothing, yet must fail too: the page tree is
  // checked whatever the edit asks for.
  for (const char* options : {R"({"add":[{"title":"x","pageNumber":1}]})", R"({"remove":[]})"}) {
    Reply r = run("editOutline", pdf, options);
    EXPECT_EQ(r.code(), "DAMAGED") << options;
    EXPECT_EQ(r.message(), "This PDF has a damaged page tree.") << options;
    EXPECT_TRUE(r.document.empty()) << options;
  }
  Reply duplicated = run("duplicatePages", pdf, R"({"pageNumbers":[1]})");
  EXPECT_EQ(duplicated.message(), "This PDF has a damaged page tree.");
}

// "Deeper" names its parent before that parent exists. The request predicts the id of "New" from
// the fixture's next free object number, so additions must take numbers in request order, starting
// there.
TEST(EditOutline, RemoveRenameAndAddTogether) {
  OutlineFixture f = three_items();
  // Remove First; rename Last; add one under Middle (closed) and one under that new item.
  const std::string options = R"({"remove":[")" + id(f, 0) + R"("],"rename":[{"id":")" + id(f, 4) +
                              R"(","title":" Renamed "}],"add":[{"title":"New","pageNumber":3,"parentId":")" +
                              id(f, 1) + R"("},{"title":"Deeper","pageNumber":1,"parentId":")" +
                              std::to_string(f.doc.next_number) + R"(R"}]})";
  Reply r = edit(f, options);
  ASSERT_EQ(r.code(), "ok") << json::write_compact(r.value);
  EXPECT_EQ(testing::outline_link_faults(r.document), "");
  Reply fresh = run("readOutline", r.document, "{}");
  const std::string outline = json::write_compact(*r.object().find("outline"));
  EXPECT_EQ(outline, json::write_compact(*fresh.object().find("outline")));
  // The ids in "changed" are those of the saved file.
  const json::Array& saved = r.object().find("outline")->as_array();
  ASSERT_EQ(saved.size(), 2u);
  const json::Object& saved_middle = saved.items()[0].as_object();
  const json::Array& middle_kids = saved_middle.find("children")->as_array();
  // Child A and Child B keep their places and "New" is appended after them, hence index 2 below.
  ASSERT_EQ(middle_kids.size(), 3u);
  const std::string new_id = middle_kids.items()[2].as_object().find("id")->as_string();
  const std::string deeper_id =
      middle_kids.items()[2].as_object().find("children")->as_array().items()[0].as_object().find("id")->as_string();
  // Entries come as removals, additions, then renames, although the request lists renames before
  // additions. The removed item keeps its input id, as it has none in the saved file. The blanks
  // around " Renamed " survive: they matter only when a title has nothing else in it.
  EXPECT_EQ(r.changed(), R"([{"id":")" + id(f, 0) + R"(","action":"removed","title":"First"},)"
                         R"({"id":")" + new_id + R"(","action":"added","title":"New","pageNumber":3,"parentId":")" +
                             saved_middle.find("id")->as_string() + R"("},)"
                         R"({"id":")" + deeper_id + R"(","action":"added","title":"Deeper","pageNumber":1,"parentId":")" +
                             new_id + R"("},)"
                         R"({"id":")" + saved.items()[1].as_object().find("id")->as_string() +
                             R"(","action":"renamed","previousTitle":"Last","title":" Renamed "}])");
  // The closed parent stays closed: minus its four descendants visible when opened.
  auto doc = load_document(std::span<const uint8_t>(r.document));
  ASSERT_TRUE(doc);
  // `stoul` stops at the first non-digit, so an id such as "12R" yields object number 12.
  const uint32_t middle_number = static_cast<uint32_t>(std::stoul(saved_middle.find("id")->as_string()));
  const Dictionary& middle_dict = doc->objects.at(middle_number).object.as_dict();
  // Child A, Child B, New and Deeper make four. Deeper counts because New is written open; a
  // closed New would give -3.
  EXPECT_EQ(middle_dict.find("Count")->as_integer(), -4);
}

TEST(EditOutline, RenameToTheSameTitleGivesNoChangeEntry) {
  OutlineFixture f = three_items();
  Reply r = edit(f, R"({"rename":[{"id":")" + id(f, 4) + R"(","title":"Last"}]})");
  ASSERT_EQ(r.code(), "ok");
  EXPECT_EQ(r.changed(), "[]");
}

TEST(EditOutline, RemovingEverythingDropsOutlines) {
  OutlineFixture f = three_items();
  // A descendant named beside its ancestor is accepted and reported once.
  Reply r = edit(f, R"({"remove":[")" + id(f, 0) + R"(",")" + id(f, 1) + R"(",")" + id(f, 3) + R"(",")" + id(f, 4) +
                        R"("]})");
  ASSERT_EQ(r.code(), "ok") << json::write_compact(r.value);
  EXPECT_EQ(json::write_compact(*r.object().find("outline")), "[]");
  const json::Array& changed = r.object().find("changed")->as_array();
  // Four ids are named but five items go: Child A is taken along by Middle, and Child B, named
  // itself and also below Middle, is listed once.
  ASSERT_EQ(changed.size(), 5u);
  // The entries follow the order of the input outline.
  for (size_t i = 0; i < 5; ++i) EXPECT_EQ(changed.items()[i].as_object().find("id")->as_string(), id(f, i));
  auto doc = load_document(std::span<const uint8_t>(r.document));
  ASSERT_TRUE(doc);
  // The catalog entry itself must go, not merely point to an empty outline.
  EXPECT_EQ(catalog_dict(*doc)->find("Outlines"), nullptr);
}

TEST(EditOutline, AddingCreatesOrReplacesTheOutlinesDictionary) {
  struct Case {
    const char* name;
    std::function<OutlineFixture()> make;
  };
  const Case cases[] = {
      {"no outline", [] { return testing::outline_fixture(2, {}); }},
      {"Outlines written inline in the catalog",
       [] {
         OutlineFixture f = testing::outline_fixture(2, {});
         set_object_entry(f.doc, f.doc.trailer.find("Root")->as_reference().number, "Outlines",
                          PdfObject::dict(Dictionary{{"Type", name_object("Outlines")}}));
         return f;
       }},
  };
  for (const Case& c : cases) {
    OutlineFixture f = c.make();
    Reply r = edit(f, R"({"add":[{"title":"Only","pageNumber":2}]})");
    ASSERT_EQ(r.code(), "ok") << c.name << json::write_compact(r.value);
    EXPECT_EQ(testing::outline_link_faults(r.document), "") << c.name;
    auto doc = load_document(std::span<const uint8_t>(r.document));
    ASSERT_TRUE(doc);
    const PdfObject* outlines = catalog_dict(*doc)->find("Outlines");
    // Even the inline dictionary must become an indirect object, since top-level items refer back
    // to it through their Parent entry. This is an ASSERT because the next line dereferences the
    // result.
    ASSERT_TRUE(outlines != nullptr && outlines->is_reference()) << c.name;
    const Dictionary& dict = *resolve_reference(*doc, *outlines).dict_if();
    EXPECT_EQ(dict.entries()[0].key, "Type") << c.name;
    EXPECT_EQ(dict.find("Count")->as_integer(), 1) << c.name;
    const json::Array& outline = r.object().find("outline")->as_array();
    ASSERT_EQ(outline.size(), 1u);
    EXPECT_EQ(outline.items()[0].as_object().find("pageNumber")->as_uint(), 2u);
  }
}

TEST(EditOutline, TheBookmarkLimitCountsWhatRemains) {
  // Exactly 20,000 items are accepted. One addition makes 20,001 and is refused; removing one and
  // adding one stays at 20,000 and passes, so removals are taken off before the limit is applied.
  OutlineFixture f = testing::flat_outline_fixture(20'000);
  Reply over = edit(f, R"({"add":[{"title":"one more","pageNumber":1}]})");
  EXPECT_EQ(over.code(), "LIMIT_EXCEEDED");
  EXPECT_EQ(over.message(), "Bookmark limit exceeded.");
  Reply swapped = edit(f, R"({"remove":[")" + id(f, 0) + R"("],"add":[{"title":"one more","pageNumber":1}]})");
  EXPECT_EQ(swapped.code(), "ok") << json::write_compact(swapped.value);
}

TEST(EditOutline, AddingBelowTheDeepestLevelFailsOnTheReread) {
  OutlineFixture f = testing::nested_outline_fixture(64);
  // Item 63 is the deepest of 64 levels, so the new child would sit on level 65. Its parent, title
  // and page are all valid, so the refusal concerns the resulting structure and not the request.
  Reply r = edit(f, R"({"add":[{"title":"too deep","pageNumber":1,"parentId":")" + id(f, 63) + R"("}]})");
  EXPECT_EQ(r.code(), "UNSUPPORTED");
  EXPECT_EQ(r.message(), "This PDF has an unsupported bookmark structure.");
}

TEST(EditOutline, ManyAdditionsUnderOneParent) {
  OutlineFixture f = testing::outline_fixture(1, {OutlineSpec("Parent", 0)});
  std::string options = R"({"add":[)";
  for (int i = 0; i < 5000; ++i) {
    if (i) options += ",";
    options += R"({"title":"n)" + std::to_string(i) + R"(","pageNumber":1,"parentId":")" + id(f, 0) + R"("})";
  }
  options += "]}";
  Reply r = edit(f, options);
  ASSERT_EQ(r.code(), "ok");
  const json::Array& kids = r.object().find("outline")->as_array().items()[0].as_object().find("children")->as_array();
  ASSERT_EQ(kids.size(), 5000u);
  // The last title shows that request order is kept among 5,000 siblings, and the link check below
  // walks the same long chain.
  EXPECT_EQ(kids.items()[4999].as_object().find("title")->as_string(), "n4999");
  EXPECT_EQ(testing::outline_link_faults(r.document), "");
}

}  // namespace
}  // namespace tesk::pdf
