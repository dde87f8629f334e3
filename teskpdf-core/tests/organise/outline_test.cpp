// The bookmark reader: ids, parents and pages, the strict structure checks and limits, the
// destination forms (explicit, actions, named through both trees) and the readOutline reply.
#include <gtest/gtest.h>

#include "core/model_text.hpp"
#include "engine/run_job.hpp"
#include "organise/outline.hpp"
#include "outline_pdf.hpp"

namespace tesk::pdf {
namespace {

using testing::OutlineFixture;
using testing::OutlineSpec;

// Copies the PDF into shared bytes, which is the form the job takes its input in.
json::Value run(std::string_view kind, const std::vector<uint8_t>& pdf, std::string_view options = "{}") {
  return run_pdf_job(kind, std::make_shared<const Bytes>(pdf), options);
}

// Writes the fixture out and reads it back as a job would, so the reply depends on the parser as
// well as on the outline reader.
json::Value read_outline(const OutlineFixture& f) { return run("readOutline", testing::write_fixture(f.doc)); }

// Returns a reference into the reply, so callers must keep the reply in a named variable; with a
// temporary the array would be gone before its first use.
const json::Array& outline_of(const json::Value& reply) {
  EXPECT_TRUE(reply.as_object().find("ok")->as_bool()) << json::write_compact(reply);
  return reply.as_object().find("outline")->as_array();
}

// A successful reply has no code, and "ok" stands in for it so that success and refusal can be
// compared in one table.
std::string code_of(const json::Value& reply) {
  const json::Value* code = reply.as_object().find("code");
  return code ? code->as_string() : "ok";
}

std::string message_of(const json::Value& reply) {
  const json::Value* m = reply.as_object().find("message");
  return m ? m->as_string() : "";
}

// The whole reply is compared as text, which pins the key order too. A top-level item has parentId
// null, whereas an item without a destination, like Child B, has no pageNumber key at all. Middle
// is built closed, and its children are listed all the same.
TEST(ReadOutline, TreeWithIdsParentsAndPagesInKeyOrder) {
  OutlineSpec middle = OutlineSpec("Middle", 1).with_children({OutlineSpec("Child A", 2), OutlineSpec("Child B")}, true);
  OutlineFixture f = testing::outline_fixture(3, {OutlineSpec("First", 0), middle, OutlineSpec("Last", 2)});
  const json::Value reply = read_outline(f);
  // The id of Middle, which both of its children must name as their parent.
  const std::string id = [&](size_t i) { return outline_id(f.items[i]); }(1);
  // Fixture items are numbered in pre-order: First is 0, Middle 1, Child A 2, Child B 3 and Last
  // 4.
  auto ids = [&](size_t i) { return outline_id(f.items[i]); };
  const std::string expected = R"({"ok":true,"job":"readOutline","outline":[)"
                               R"({"id":")" + ids(0) + R"(","title":"First","parentId":null,"pageNumber":1,"children":[]},)"
                               R"({"id":")" + ids(1) + R"(","title":"Middle","parentId":null,"pageNumber":2,"children":[)"
                               R"({"id":")" + ids(2) + R"(","title":"Child A","parentId":")" + id + R"(","pageNumber":3,"children":[]},)"
                               R"({"id":")" + ids(3) + R"(","title":"Child B","parentId":")" + id + R"(","children":[]}]},)"
                               R"({"id":")" + ids(4) + R"(","title":"Last","parentId":null,"pageNumber":3,"children":[]}]})";
  EXPECT_EQ(json::write_compact(reply), expected);
}

// Calls the reader on the document in memory, because the open state, the visited set and the
// outlines reference are not part of the JSON reply.
TEST(ReadOutline, ClosedItemsReadAsClosedNodes) {
  OutlineSpec closed = OutlineSpec("Closed", 0).with_children({OutlineSpec(), OutlineSpec()}, true);
  OutlineFixture f = testing::outline_fixture(1, {closed, OutlineSpec{}});
  auto root = read_outline_nodes(f.doc);
  ASSERT_TRUE(root);
  ASSERT_EQ(root->top.size(), 2u);
  EXPECT_FALSE(root->top[0].open);
  // An item without children counts as open.
  EXPECT_TRUE(root->top[1].open);
  // Two top-level items and the two children of the closed one: closing an item does not keep the
  // reader out of it.
  EXPECT_EQ(root->visited.size(), 4u);
  EXPECT_TRUE(root->outlines_is_reference);
  EXPECT_EQ(root->outlines_number, f.outlines);
}

// A missing or unusable Outlines entry means no bookmarks, not an error; the reply is the same
// empty list in all three cases.
TEST(ReadOutline, EmptyOutlines) {
  struct Case {
    const char* name;
    std::function<void(OutlineFixture&)> change;
  };
  const Case cases[] = {
      {"no Outlines", [](OutlineFixture&) {}},
      {"Outlines without First", [](OutlineFixture& f) { remove_object_entry(f.doc, f.outlines, "First"); }},
      {"Outlines not a dictionary",
       [](OutlineFixture& f) { f.doc.objects[f.outlines].object = PdfObject::array({PdfObject::integer(1)}); }},
  };
  for (const Case& c : cases) {
    // The first case needs a catalog without outlines, which a fixture with no items provides. The
    // others need an outlines object to damage, so they start with one item.
    OutlineFixture f = std::string_view(c.name) == "no Outlines" ? testing::outline_fixture(1, {})
                                                                  : testing::outline_fixture(1, {OutlineSpec{}});
    c.change(f);
    EXPECT_EQ(json::write_compact(read_outline(f)), R"({"ok":true,"job":"readOutline","outline":[]})") << c.name;
  }
}

// Each case bends one link in a list of two items. All must end in the same refusal rather than an
// endless walk or a partial list.
TEST(ReadOutline, BrokenStructuresAreRefused) {
  struct Case {
    const char* name;
    std::function<void(OutlineFixture&)> change;
  };
  const Case cases[] = {
      {"Next back to itself",
       [](OutlineFixture& f) { set_object_entry(f.doc, f.items[1], "Next", PdfObject::reference(f.items[1])); }},
      {"Next back to an earlier sibling",
       [](OutlineFixture& f) { set_object_entry(f.doc, f.items[1], "Next", PdfObject::reference(f.items[0])); }},
      {"First written inline",
       [](OutlineFixture& f) {
         // Item links have to be references: an item's id comes from its object number, and a
         // dictionary written inline has none.
         set_object_entry(f.doc, f.items[0], "First", PdfObject::dict(Dictionary{{"Title", PdfObject::string("x")}}));
       }},
      {"link to an array",
       [](OutlineFixture& f) {
         // The link is a proper reference, but the object it leads to is not a dictionary.
         Reference a = add_object(f.doc, PdfObject::array({}));
         set_object_entry(f.doc, f.items[1], "Next", PdfObject::reference(a.number));
       }},
      {"an item shared by two parents",
       [](OutlineFixture& f) { set_object_entry(f.doc, f.items[0], "First", PdfObject::reference(f.items[1])); }},
  };
  for (const Case& c : cases) {
    // Built anew for every case, since the change damages the document in place.
    OutlineFixture f = testing::outline_fixture(2, {OutlineSpec{}, OutlineSpec{}});
    c.change(f);
    const json::Value reply = read_outline(f);
    EXPECT_EQ(code_of(reply), "UNSUPPORTED") << c.name;
    EXPECT_EQ(message_of(reply), "This PDF has an unsupported bookmark structure.") << c.name;
    // The reason repeats the message, and passwordProvided is false because the job ran with empty
    // options.
    EXPECT_EQ(json::write_compact(*reply.as_object().find("details")),
              R"({"job":"readOutline","reason":"This PDF has an unsupported bookmark structure.","passwordProvided":false})")
        << c.name;
  }
}

// Tests both sides of each limit: 64 levels and 20,000 items pass, one more of either is refused.
// The codes differ, as too deep counts as an unsupported structure and too many as an exceeded
// limit.
TEST(ReadOutline, DepthAndItemLimits) {
  struct Case {
    OutlineFixture fixture;
    const char* code;
  };
  Case cases[] = {
      {testing::nested_outline_fixture(64), "ok"},
      {testing::nested_outline_fixture(65), "UNSUPPORTED"},
      {testing::flat_outline_fixture(20'000), "ok"},
      {testing::flat_outline_fixture(20'001), "LIMIT_EXCEEDED"},
  };
  for (Case& c : cases) {
    const json::Value reply = read_outline(c.fixture);
    // The item count tells which row failed, as the cases have no names.
    EXPECT_EQ(code_of(reply), c.code) << c.fixture.items.size();
    if (std::string_view(c.code) == "LIMIT_EXCEEDED") {
      EXPECT_EQ(message_of(reply), "Bookmark limit exceeded.");
    }
  }
}

// Builds a Fit destination. The target may be a reference, an index or something invalid, which is
// how the cases below vary it.
PdfObject fit(PdfObject page) { return PdfObject::array({std::move(page), name_object("Fit")}); }

// Runs one bookmark per case through a three-page file that also holds named destinations.
TEST(ReadOutline, DestinationForms) {
  using Pages = const std::vector<uint32_t>&;
  struct Case {
    const char* name;
    // Destinations are given as functions of the page object numbers, because those numbers exist
    // only once the fixture has been built.
    OutlineSpec spec;
    // The expected one-based page; empty means the reply must have no pageNumber key.
    std::optional<uint64_t> page;
  };
  // Numeric targets are zero-based while the reply is one-based, so index 4 reads as page 5 even
  // though the file has three pages. A real number counts only if it is whole: 2.0 gives page 3,
  // while 2.5 gives none, and neither does -1.
  const Case cases[] = {
      {"XYZ to a page", OutlineSpec("t").with_dest([](Pages p) {
         // p[1] is the second page, hence the expected 2.
         return PdfObject::array({PdfObject::reference(p[1]), name_object("XYZ"), PdfObject::integer(0),
                                  PdfObject::integer(792), PdfObject::integer(0)});
       }), 2},
      {"page index past the end", OutlineSpec("t").with_dest([](Pages) { return fit(PdfObject::integer(4)); }), 5},
      {"negative index", OutlineSpec("t").with_dest([](Pages) { return fit(PdfObject::integer(-1)); }), std::nullopt},
      {"fractional index", OutlineSpec("t").with_dest([](Pages) { return fit(PdfObject::real(2.5)); }), std::nullopt},
      {"whole real index", OutlineSpec("t").with_dest([](Pages) { return fit(PdfObject::real(2.0)); }), 3},
      {"a page the tree does not list", OutlineSpec("t").with_dest([](Pages) { return fit(PdfObject::reference(3)); }), std::nullopt},
      {"empty array", OutlineSpec("t").with_dest([](Pages) { return PdfObject::array({}); }), std::nullopt},
      {"dictionary with D", OutlineSpec("t").with_dest([](Pages p) {
         return PdfObject::dict(Dictionary{{"D", fit(PdfObject::reference(p[2]))}});
       }), 3},
      {"GoTo action", OutlineSpec("t").with_action([](Pages p) {
         return PdfObject::dict(Dictionary{{"S", name_object("GoTo")}, {"D", fit(PdfObject::reference(p[1]))}});
       }), 2},
      {"URI action", OutlineSpec("t").with_action([](Pages) {
         // Only a GoTo action leads to a page, so a web link has none.
         return PdfObject::dict(Dictionary{{"S", name_object("URI")}, {"URI", PdfObject::string("https://x.invalid")}});
       }), std::nullopt},
      {"Dest wins over A", OutlineSpec("t", 0).with_action([](Pages p) {
         // The spec's own destination is the first page and the action points to the third; the
         // answer 1 shows that the action was ignored.
         return PdfObject::dict(Dictionary{{"S", name_object("GoTo")}, {"D", fit(PdfObject::reference(p[2]))}});
       }), 1},
      {"name only in the catalog Dests", OutlineSpec("t").with_dest([](Pages) { return name_object("old"); }), 3},
      {"name in both trees", OutlineSpec("t").with_dest([](Pages) { return name_object("both"); }), 1},
      {"string name, the later pair wins", OutlineSpec("t").with_dest([](Pages) { return PdfObject::string("twice"); }), 2},
      {"name found nowhere", OutlineSpec("t").with_dest([](Pages) { return name_object("none"); }), std::nullopt},
      {"named dictionary destination", OutlineSpec("t").with_dest([](Pages) { return PdfObject::string("dict"); }), 3},
      {"UTF-16 key, plain name", OutlineSpec("t").with_dest([](Pages) { return PdfObject::string("u"); }), 2},
  };
  for (const Case& c : cases) {
    OutlineFixture f = testing::outline_fixture(3, {c.spec});
    // Names tree: a root with its own pairs and one kid; the catalog's old Dests beside it.
    Reference kid = add_object(
        f.doc, PdfObject::dict(Dictionary{{"Names", PdfObject::array({PdfObject::string("twice"),
                                                                       fit(PdfObject::reference(f.pages[1]))})}}));
    // "twice" leads to page 1 here and to page 2 in the kid, and page 2 must win. The last key is
    // "u" in UTF-16 with a byte order mark; its length of 4 is given because the zero byte inside
    // would otherwise end the string early.
    Reference tree = add_object(
        f.doc, PdfObject::dict(Dictionary{
                   {"Names", PdfObject::array({PdfObject::string("both"), fit(PdfObject::reference(f.pages[0])),
                                               PdfObject::string("dict"),
                                               PdfObject::dict(Dictionary{{"D", fit(PdfObject::reference(f.pages[2]))}}),
                                               PdfObject::string("twice"), fit(PdfObject::reference(f.pages[0])),
                                               PdfObject::string(std::string("\xFE\xFF\x00u", 4)),
                                               fit(PdfObject::reference(f.pages[1]))})},
                   {"Kids", PdfObject::array({PdfObject::reference(kid.number)})}}));
    const uint32_t catalog = f.doc.trailer.find("Root")->as_reference().number;
    set_object_entry(f.doc, catalog, "Names", PdfObject::dict(Dictionary{{"Dests", PdfObject::reference(tree.number)}}));
    // "both" leads to page 3 here but to page 1 in the Names tree, so the expected 1 proves that
    // the tree is asked first. "old" exists only here.
    set_object_entry(f.doc, catalog, "Dests",
                     PdfObject::dict(Dictionary{{"old", fit(PdfObject::reference(f.pages[2]))},
                                                {"both", fit(PdfObject::reference(f.pages[2]))}}));
    const json::Value reply = read_outline(f);
    const json::Array& outline = outline_of(reply);
    ASSERT_EQ(outline.size(), 1u) << c.name;
    // A null pointer means the key is absent, which is what an item without a page must show; a
    // null value in the reply would fail.
    const json::Value* page = outline.items()[0].as_object().find("pageNumber");
    if (c.page) {
      ASSERT_NE(page, nullptr) << c.name;
      EXPECT_EQ(page->as_uint(), *c.page) << c.name;
    } else {
      EXPECT_EQ(page, nullptr) << c.name;
    }
  }
}

// An item without a Title is kept with an empty one instead of being dropped. The second title has
// characters beyond Latin-1, so it must survive being written and decoded again.
TEST(ReadOutline, MissingTitleIsEmptyAndNamesDecode) {
  OutlineFixture f = testing::outline_fixture(1, {OutlineSpec(std::nullopt, 0), OutlineSpec("Ünïcode ✓", 0)});
  const json::Value reply = read_outline(f);
  const json::Array& outline = outline_of(reply);
  ASSERT_EQ(outline.size(), 2u);
  EXPECT_EQ(outline.items()[0].as_object().find("title")->as_string(), "");
  EXPECT_EQ(outline.items()[1].as_object().find("title")->as_string(), "Ünïcode ✓");
}

// Puts the same damaged page tree under a bookmark without a destination and under one with it.
TEST(ReadOutline, DamagedPageTreeOnlyWhenADestinationNeedsIt) {
  for (bool with_destination : {false, true}) {
    OutlineFixture f = testing::outline_fixture(2, {OutlineSpec("t", with_destination ? std::optional<size_t>(0) : std::nullopt)});
    const uint32_t tree = catalog_dict(f.doc)->find("Pages")->as_reference().number;
    // A chain of page nodes deeper than the strict walk goes, above the real pages.
    uint32_t top = tree;
    // Each new node has the previous top as its only kid, so the real tree ends up 300 levels
    // down. Count stays 2 throughout, because the number of pages below does not change.
    for (int i = 0; i < 300; ++i) {
      top = add_object(f.doc, PdfObject::dict(Dictionary{{"Type", name_object("Pages")},
                                                         {"Kids", PdfObject::array({PdfObject::reference(top)})},
                                                         {"Count", PdfObject::integer(2)}}))
                .number;
    }
    // Makes the catalog start at the top of the chain; until then the added nodes are not
    // reachable and the page tree is still intact.
    set_object_entry(f.doc, f.doc.trailer.find("Root")->as_reference().number, "Pages", PdfObject::reference(top));
    const json::Value reply = read_outline(f);
    // Only an item with a destination needs the strict page walk.
    if (with_destination) {
      EXPECT_EQ(code_of(reply), "DAMAGED") << json::write_compact(reply);
    } else {
      EXPECT_EQ(code_of(reply), "ok") << json::write_compact(reply);
    }
  }
}

}  // namespace
}  // namespace tesk::pdf
