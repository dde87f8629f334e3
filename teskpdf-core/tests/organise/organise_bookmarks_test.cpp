// Bookmarks through page organisation: the primary's tree remapped (dead items dropped, their
// siblings relinked, headings and items with kept children kept, counts rebuilt), and merges
// that put each contributing document's bookmarks under one bookmark of its own.
#include <gtest/gtest.h>

#include "core/parser_load.hpp"
#include "engine/dispatch.hpp"
#include "engine/run_job.hpp"
#include "organise/outline.hpp"
#include "outline_pdf.hpp"

namespace tesk::pdf {
namespace {

using testing::OutlineFixture;
using testing::OutlineSpec;

// Flattens a job outcome so tests can compare plain values. On success code stays "ok" and message
// empty; on failure both come from the error while document and dropped stay empty.
struct Organised {
  std::string code = "ok";
  std::string message;
  Bytes document;
  std::string dropped;  // compact JSON
};

// Serialises the primary, runs an organisePages job on those bytes and flattens the outcome. The
// fixture itself isn't changed, so one document can serve several calls. Options must be valid
// JSON, because the parse result is dereferenced straight away.
Organised organise(const Document& primary, const std::string& options, std::vector<JobSource> sources = {}) {
  JobRequest request;
  request.kind = "organisePages";
  request.input = std::make_shared<const Bytes>(testing::write_fixture(primary));
  request.sources = std::move(sources);
  request.options = *json::parse(options, 64);
  auto outcome = dispatch_job(std::move(request));
  Organised o;
  if (!outcome) {
    o.code = std::string(error_code_name(outcome.error().code));
    o.message = outcome.error().message;
    return o;
  }
  if (outcome->document) o.document = *outcome->document;
  // An absent "dropped" key leaves an empty string, which is distinct from "[]", so comparing with
  // "[]" also proves that the job reported the list.
  if (const json::Value* dropped = outcome->result.get("dropped")) o.dropped = json::write_compact(*dropped);
  return o;
}

// The key is what a plan entry names as "sourceId". The document is serialised here, so later
// edits to it don't reach a source already built.
JobSource source(std::string key, const Document& doc) {
  return JobSource{std::move(key), std::make_shared<const Bytes>(testing::write_fixture(doc))};
}

// (depth, title, page or 0) per item, pre-order, of the output's outline.
std::string outline_summary(const Bytes& pdf) {
  // Reads the tree back through the readOutline job instead of walking objects here, so the
  // summary depends on the written output being loadable.
  json::Value reply = run_pdf_job("readOutline", std::make_shared<const Bytes>(pdf), "{}");
  const json::Value* outline = reply.as_object().find("outline");
  // Without an outline the raw reply becomes the summary, so a failed comparison prints what the
  // job answered.
  if (outline == nullptr) return json::write_compact(reply);
  std::string out;
  // std::function because the lambda calls itself for children.
  std::function<void(const json::Array&, int)> walk = [&](const json::Array& items, int depth) {
    for (const json::Value& v : items.items()) {
      const json::Object& o = v.as_object();
      const json::Value* page = o.find("pageNumber");
      // Two spaces per level, and "-" for an item that has no pageNumber. A depth 1 item "Kept
      // child" on page 2 gives "  Kept child@2".
      out += std::string(depth * 2, ' ') + o.find("title")->as_string() + "@" +
             (page ? std::to_string(page->as_uint()) : "-") + "\n";
      walk(o.find("children")->as_array(), depth + 1);
    }
  };
  walk(outline->as_array(), 0);
  return out;
}

// Finds an item by scanning every object for a matching Title, not by following outline links.
// Titles looked up this way should be unique in the document, since the first match wins. The
// result points into doc, which must outlive it.
const Dictionary& item_dict(const Document& doc, std::string_view title) {
  for (const auto& [number, entry] : doc.objects) {
    const Dictionary* d = entry.object.dict_or_stream_dict();
    if (d == nullptr) continue;
    const PdfObject* t = d->find("Title");
    if (t && t->is_string() && t->as_string().bytes == title) return *d;
  }
  // Static, so the reference returned after a failed lookup stays valid; ADD_FAILURE records the
  // failure but doesn't stop the test.
  static const Dictionary none;
  ADD_FAILURE() << "no item " << title;
  return none;
}

// Builds an explicit destination, [page /Fit]. The argument is the page's object number, not its
// position in the document.
PdfObject fit(uint32_t page) { return PdfObject::array({PdfObject::reference(page), name_object("Fit")}); }

PdfObject go_to(uint32_t page) {
  return PdfObject::dict(Dictionary{{"S", name_object("GoTo")}, {"D", fit(page)}});
}

TEST(OrganiseBookmarks, PrimaryTreeFollowsThePlan) {
  struct Case {
    const char* name;
    std::string plan;
    std::string outline;
  };
  // Pages 1..3. "Heading" has no target; "Lost" points at page 2 with one child on page 3;
  // "Closed" (closed) holds an open child with a child, and a child on page 2.
  auto fixture = [] {
    // The number given to OutlineSpec is a zero-based page index, while plans and summaries count
    // from 1: "One" with 0 reads as One@1 while page 1 stays first.
    return testing::outline_fixture(
        3, {OutlineSpec("One", 0), OutlineSpec("Heading"),
            OutlineSpec("Lost", 1).with_children({OutlineSpec("Kept child", 2)}),
            OutlineSpec("Two only", 1),
            OutlineSpec("Closed", 0)
                .with_children({OutlineSpec("Open", 0).with_children({OutlineSpec("Leaf", 2)}),
                                OutlineSpec("Dies", 1)},
                               true),
            OutlineSpec("Three", 2)});
  };
  // With page 2 deleted, "Lost" has no target but stays as a heading for its child, whose page 3
  // is now page 2; the leaves "Two only" and "Dies" vanish. With only page 2 kept, "Lost" survives
  // as a leaf and "Closed" stays just to hold "Dies". "Heading" never had a target, so it isn't
  // treated as dead.
  const Case cases[] = {
      {"reverse", R"({"plan":[{"page":3},{"page":2},{"page":1}]})",
       "One@3\nHeading@-\nLost@2\n  Kept child@1\nTwo only@2\nClosed@3\n  Open@3\n    Leaf@1\n  Dies@2\nThree@1\n"},
      {"page 2 deleted", R"({"plan":[{"page":1},{"page":3}]})",
       "One@1\nHeading@-\nLost@-\n  Kept child@2\nClosed@1\n  Open@1\n    Leaf@2\nThree@2\n"},
      {"only page 2 kept", R"({"plan":[{"page":2}]})", "Heading@-\nLost@1\nTwo only@1\nClosed@-\n  Dies@1\n"},
  };
  for (const Case& c : cases) {
    OutlineFixture f = fixture();
    Organised o = organise(f.doc, c.plan);
    ASSERT_EQ(o.code, "ok") << c.name << " " << o.message;
    EXPECT_EQ(outline_summary(o.document), c.outline) << c.name;
    // Checks the links between items separately from the summary; an empty string means no faults
    // were found.
    EXPECT_EQ(testing::outline_link_faults(o.document), "") << c.name;
  }
  // The closed item keeps its sign: -(Open, Leaf, Dies) when all its children stay.
  OutlineFixture f = fixture();
  Organised o = organise(f.doc, R"({"plan":[{"page":1},{"page":2},{"page":3}]})");
  auto doc = load_document(std::span<const uint8_t>(o.document));
  ASSERT_TRUE(doc);
  // A negative Count marks a closed item, and its size is the number of descendants that opening
  // it would show. "Open" is itself open, so it adds itself and "Leaf", and "Dies" makes 3. Were
  // "Open" closed, the value would be -2.
  EXPECT_EQ(item_dict(*doc, "Closed").find("Count")->as_integer(), -3);
}

// An item's Dest decides its fate ahead of its action: losing the Dest page removes the item even
// though its GoTo page is kept. The action counts when there is no Dest, and a URI action needs no
// page, so that item stays.
TEST(OrganiseBookmarks, ActionsBesideAndInsteadOfDestinations) {
  // Pages 1..2; page 2 is dropped by the plan.
  OutlineFixture f = testing::outline_fixture(
      2, {OutlineSpec("Dest kept, GoTo to the dropped page").with_dest([](auto& p) { return fit(p[0]); })
              .with_action([](auto& p) { return go_to(p[1]); }),
          OutlineSpec("Dest dropped, GoTo kept").with_dest([](auto& p) { return fit(p[1]); })
              .with_action([](auto& p) { return go_to(p[0]); }),
          OutlineSpec("GoTo kept").with_action([](auto& p) { return go_to(p[0]); }),
          OutlineSpec("URI").with_action([](auto&) {
            return PdfObject::dict(Dictionary{{"S", name_object("URI")}, {"URI", PdfObject::string("https://x.invalid")}});
          })});
  Organised o = organise(f.doc, R"({"plan":[{"page":1}]})");
  ASSERT_EQ(o.code, "ok") << o.message;
  EXPECT_EQ(outline_summary(o.document), "Dest kept, GoTo to the dropped page@1\nGoTo kept@1\nURI@-\n");
  auto doc = load_document(std::span<const uint8_t>(o.document));
  ASSERT_TRUE(doc);
  // A GoTo whose page is gone is left out rather than copied with a null page.
  EXPECT_EQ(item_dict(*doc, "Dest kept, GoTo to the dropped page").find("A"), nullptr);
  const Dictionary& go = item_dict(*doc, "GoTo kept");
  // The action may be stored inline or as a reference, so it is resolved before D is read.
  const PdfObject& d = dict_get(*doc, *resolve_reference(*doc, *go.find("A")).dict_or_stream_dict(), "D");
  ASSERT_TRUE(d.is_array());
  EXPECT_TRUE(d.as_array()[0].is_reference());
}

// Separates targets that never worked from targets the plan removes. The former keep their items
// and aren't reported; only the latter add a code to dropped.
TEST(OrganiseBookmarks, TargetsDeadInTheInputStayAndOnlyRealLossesAreNamed) {
  // Pages 1..2: an undefined name, a reference to a non-page, a GoTo of an undefined name, and
  // a bookmark to page 2.
  auto fixture = [] {
    return testing::outline_fixture(
        2, {OutlineSpec("Named nowhere").with_dest([](auto&) { return PdfObject::string("missing"); }),
            OutlineSpec("Not a page").with_dest([](auto&) {
              return PdfObject::array({PdfObject::reference(1), name_object("Fit")});
            }),
            OutlineSpec("GoTo nowhere").with_action([](auto&) {
              // A named destination can be written as a name or as a string; this item uses a name
              // where "Named nowhere" uses a string, so both forms are covered.
              return PdfObject::dict(Dictionary{{"S", name_object("GoTo")}, {"D", name_object("missing")}});
            }),
            OutlineSpec("Two", 1)});
  };
  struct Case {
    const char* name;
    std::string plan;
    std::string outline;
    std::string dropped;
  };
  // When a page is repeated, the bookmark follows its first copy: page 2 lands at outputs 2 and 3,
  // and "Two" reads @2.
  const Case cases[] = {
      {"every page kept", R"({"action":"rotate","rotation":90})",
       "Named nowhere@-\nNot a page@-\nGoTo nowhere@-\nTwo@2\n", "[]"},
      {"reverse", R"({"action":"reverse"})", "Named nowhere@-\nNot a page@-\nGoTo nowhere@-\nTwo@1\n", "[]"},
      {"pages repeated", R"({"plan":[{"page":1},{"page":2},{"page":2}]})",
       "Named nowhere@-\nNot a page@-\nGoTo nowhere@-\nTwo@2\n", "[]"},
      {"page 2 dropped", R"({"plan":[{"page":1}]})", "Named nowhere@-\nNot a page@-\nGoTo nowhere@-\n",
       R"(["bookmarks_to_removed_pages"])"},
  };
  for (const Case& c : cases) {
    OutlineFixture f = fixture();
    Organised o = organise(f.doc, c.plan);
    ASSERT_EQ(o.code, "ok") << c.name << " " << o.message;
    EXPECT_EQ(outline_summary(o.document), c.outline) << c.name;
    EXPECT_EQ(o.dropped, c.dropped) << c.name;
    EXPECT_EQ(testing::outline_link_faults(o.document), "") << c.name;
  }
  // Imported from another source, the same items stay under the document's bookmark.
  OutlineFixture primary = testing::outline_fixture(1, {});
  OutlineFixture merged = fixture();
  // The primary has no bookmarks, so it gets no bookmark of its own. The source's page 1 becomes
  // output page 2, hence s@2, and its unused page 2 costs it "Two", which is reported as a loss.
  Organised o = organise(primary.doc, R"({"plan":[{"page":1},{"sourceId":"s","page":1}]})", {source("s", merged.doc)});
  ASSERT_EQ(o.code, "ok") << o.message;
  EXPECT_EQ(outline_summary(o.document), "s@2\n  Named nowhere@-\n  Not a page@-\n  GoTo nowhere@-\n");
  EXPECT_EQ(o.dropped, R"(["bookmarks_to_removed_pages"])");
}

// Both items point at the deleted page, so the tree empties, and the catalog must lose its
// Outlines key instead of keeping an empty outline.
TEST(OrganiseBookmarks, NoTargetLeftMeansNoOutlines) {
  OutlineFixture f = testing::outline_fixture(2, {OutlineSpec("a", 1), OutlineSpec("b", 1)});
  Organised o = organise(f.doc, R"({"plan":[{"page":1}]})");
  ASSERT_EQ(o.code, "ok") << o.message;
  auto doc = load_document(std::span<const uint8_t>(o.document));
  ASSERT_TRUE(doc);
  EXPECT_EQ(catalog_dict(*doc)->find("Outlines"), nullptr);
}

TEST(OrganiseBookmarks, BrokenOrHugeOutlinesEndTheJob) {
  OutlineFixture loop = testing::outline_fixture(1, {OutlineSpec("a", 0), OutlineSpec("b", 0)});
  // Points the last sibling's Next back at the first, making a cycle that would never end if the
  // links were followed unchecked.
  set_object_entry(loop.doc, loop.items[1], "Next", PdfObject::reference(loop.items[0]));
  Organised o = organise(loop.doc, R"({"plan":[{"page":1}]})");
  EXPECT_EQ(o.code, "DAMAGED");
  EXPECT_EQ(o.message, "This PDF has an unsupported bookmark structure.");

  OutlineFixture big = testing::flat_outline_fixture(20'001);
  // Each item targets the page that is kept, so none can be dropped as dead and the full 20,001
  // count toward the limit.
  for (uint32_t item : big.items) set_object_entry(big.doc, item, "Dest", fit(big.pages[0]));
  Organised alone = organise(big.doc, R"({"plan":[{"page":1}]})");
  EXPECT_EQ(alone.message, "This PDF has an unsupported bookmark structure.");
  OutlineFixture small = testing::outline_fixture(1, {OutlineSpec("p", 0)});
  // The same tree is refused as a source too, but with the import message, so the two paths can be
  // told apart.
  Organised merged = organise(small.doc, R"({"plan":[{"page":1},{"sourceId":"big","page":1}]})",
                              {source("big", big.doc)});
  EXPECT_EQ(merged.code, "DAMAGED");
  EXPECT_EQ(merged.message, "This PDF has too many bookmarks to import.");
}

TEST(OrganiseBookmarks, MergesGiveOneBookmarkPerDocument) {
  OutlineFixture primary = testing::outline_fixture(2, {OutlineSpec("P1", 0), OutlineSpec("P2", 1)});
  OutlineFixture titled = testing::outline_fixture(1, {OutlineSpec("S1", 0).with_children({OutlineSpec("S1.1", 0)})});
  Reference info = add_object(titled.doc, PdfObject::dict(Dictionary{{"Title", PdfObject::string("Second file")}}));
  titled.doc.trailer.set("Info", PdfObject::reference(info.number));
  OutlineFixture plain = testing::outline_fixture(1, {});
  struct Case {
    const char* name;
    std::string plan;
    std::string outline;
  };
  // In the first plan the primary's page 2 is output 1, the source's page is 2 and the primary's
  // page 1 is 3, giving P2@1 and P1@3. In the second the primary's items still sit under "Original
  // PDF", though no source page is used. A source without bookmarks adds no entry.
  const Case cases[] = {
      {"both contribute", R"({"plan":[{"page":2},{"sourceId":"s","page":1},{"page":1}]})",
       "Original PDF@1\n  P1@3\n  P2@1\ns@2\n  S1@2\n    S1.1@2\n"},
      {"the source's pages unused", R"({"plan":[{"page":1}]})", "Original PDF@1\n  P1@1\n"},
      {"a source without bookmarks", R"({"plan":[{"page":1},{"sourceId":"none","page":1}]})",
       "Original PDF@1\n  P1@1\n"},
  };
  for (const Case& c : cases) {
    // Rebuilt for each case because the vector is moved into the job.
    std::vector<JobSource> sources{source("s", titled.doc), source("none", plain.doc)};
    // The titled source is keyed "s"; its Info Title names its bookmark.
    Organised o = organise(primary.doc, c.plan, std::move(sources));
    ASSERT_EQ(o.code, "ok") << c.name << " " << o.message;
    std::string expected = c.outline;
    // The table writes the source's bookmark by its key; this swaps in the Info title the output
    // should carry. Cases without that entry are left alone.
    if (auto at = expected.find("s@2"); at != std::string::npos) expected.replace(at, 3, "Second file@2");
    EXPECT_EQ(outline_summary(o.document), expected) << c.name;
    // Each document's bookmark leads to its first page; P2 goes with page 2 of the primary.
    const bool all_kept = c.plan.find(R"({"page":2})") != std::string::npos;
    EXPECT_EQ(o.dropped, all_kept ? "[]" : R"(["bookmarks_to_removed_pages"])") << c.name;
    EXPECT_EQ(testing::outline_link_faults(o.document), "") << c.name;
  }
  // Imported items carry only Title, C, F, Dest, A and the links.
  Dictionary extra{{"SE", PdfObject::reference(1)}, {"StructParent", PdfObject::integer(3)},
                   {"C", PdfObject::array({PdfObject::integer(1), PdfObject::integer(0), PdfObject::integer(0)})}};
  // Adds two structure keys that must not survive the import and a colour that must. This comes
  // after the table loop, whose sources were serialised without them.
  for (const auto& [key, value] : extra) set_object_entry(titled.doc, titled.items[0], key, clone_object(value));
  Organised o = organise(primary.doc, R"({"plan":[{"sourceId":"s","page":1}]})", {source("s", titled.doc)});
  ASSERT_EQ(o.code, "ok") << o.message;
  auto doc = load_document(std::span<const uint8_t>(o.document));
  ASSERT_TRUE(doc);
  std::vector<std::string> keys;
  for (const DictEntry& e : item_dict(*doc, "S1").entries()) keys.push_back(e.key);
  // Compares order as well as content. First, Last and Count come from the child S1.1; Prev and
  // Next are absent because S1 has no siblings under the document's bookmark, and F and A because
  // S1 has neither.
  EXPECT_EQ(keys, (std::vector<std::string>{"Parent", "Title", "C", "Dest", "First", "Last", "Count"}));
}

}  // namespace
}  // namespace tesk::pdf
