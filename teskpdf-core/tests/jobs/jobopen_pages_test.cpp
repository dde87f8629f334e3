// Page selection, the job page walk and the edit guard on documents built in code.
#include <gtest/gtest.h>

#include "core/model.hpp"
#include "jobs/jobopen.hpp"
#include "test_support.hpp"

namespace tesk::pdf {
namespace {

using testing::parse_json;


// Takes the list by value so that the loop can move each object out of it into the dictionary
// instead of copying nested arrays and dictionaries.
Dictionary dict(std::vector<std::pair<std::string, PdfObject>> entries) {
  Dictionary d;
  for (auto& [k, v] : entries) dict_set(d, k, std::move(v));
  return d;
}

// Catalog 1, Pages 2, pages from 3 on, all leaves directly under the root.
Document document_with_pages(int n) {
  // The leaves get object numbers 3 to n + 2. With n = 0 the tree is a root with empty Kids, which
  // the tests use as a base for Kids arrays of their own.
  Document doc;
  Array kids;
  for (int i = 0; i < n; ++i) {
    set_object(doc, 3 + i, PdfObject::dict(dict({{"Type", PdfObject::name("Page")}, {"Parent", ref(2)}})));
    kids.push_back(ref(3 + i));
  }
  // Count matches Kids only as built here. Tests that replace Kids later leave Count alone, so
  // their results show what the walk finds in Kids and not what Count claims.
  set_object(doc, 2, PdfObject::dict(dict({{"Type", PdfObject::name("Pages")}, {"Kids", PdfObject::array(kids)},
                                           {"Count", PdfObject::integer(n)}})));
  set_object(doc, 1, PdfObject::dict(dict({{"Type", PdfObject::name("Catalog")}, {"Pages", ref(2)}})));
  // The walk starts from the trailer's Root. A document without it has no catalog and gives an
  // empty page list.
  dict_set(doc.trailer, "Root", ref(1));
  return doc;
}

// Checks how read_page_range picks between an explicit list and a start and end, always for a
// five-page document. Errors must match word for word, since the message repeats the rejected
// value.
TEST(PageRange, ListsAndRanges) {
  // Because an empty list stands for an error, a row cannot expect success with no pages.
  struct Case {
    const char* options;
    std::vector<uint64_t> pages;  // empty: an error with the message below
    const char* message;
  };
  // A list keeps its order and repeats, so [3,1,3] stays as it is, while an empty list falls back
  // to the range: start 2 gives 2 to 5. Missing ends default to 1 and the page count. Text
  // converts for startPage ("2" counts as 2) but not inside pages, where "2" is refused. An object
  // as startPage turns into NaN and fails, and options that are an array select all five pages.
  const Case cases[] = {
      {R"({"pages":[3,1,3]})", {3, 1, 3}, ""},
      {R"({"pages":[0]})", {}, "Page 0 is out of range for a 5-page PDF."},
      {R"({"pages":[2.0]})", {2}, ""},
      {R"({"pages":["2"]})", {}, "Page 2 is out of range for a 5-page PDF."},
      {R"({"pages":[7.0]})", {}, "Page 7 is out of range for a 5-page PDF."},
      {R"({"pages":[],"startPage":2})", {2, 3, 4, 5}, ""},
      {R"({"startPage":4,"endPage":2})", {}, "Invalid page range 4..2 for a 5-page PDF."},
      {R"({"endPage":9})", {}, "Invalid page range 1..9 for a 5-page PDF."},
      {R"({"startPage":"2"})", {2, 3, 4, 5}, ""},
      {R"({"startPage":{}})", {}, "Invalid page range NaN..5 for a 5-page PDF."},
      {R"([1,2])", {1, 2, 3, 4, 5}, ""},
      {R"({"startPage":1.5})", {}, "Invalid page range 1.5..5 for a 5-page PDF."},
  };
  for (const auto& c : cases) {
    auto got = read_page_range(parse_json(c.options), 5, "readAnnotations");
    if (c.pages.empty()) {
      ASSERT_FALSE(got) << c.options;
      EXPECT_EQ(got.error().message, c.message) << c.options;
      EXPECT_EQ(got.error().code, ErrorCode::UNSUPPORTED);
    } else {
      ASSERT_TRUE(got) << c.options << " " << got.error().message;
      EXPECT_EQ(*got, c.pages) << c.options;
    }
  }
  // The details word the failure differently from the message: the reason gives the allowed span
  // 1..5 and pageCount stands as a field of its own.
  auto e = read_page_range(parse_json(R"({"pages":[0]})"), 5, "readAnnotations");
  EXPECT_EQ(json::write_compact(json::Value(e.error().details)),
            R"({"job":"readAnnotations","reason":"Page 0 is out of range (1..5).","pageCount":5})");
}

// read_selected_pages looks at the pages list only. Start 2 and end 3 are ignored here, so all
// four pages come back.
TEST(SelectedPages, ListOnlyWrittenAsJson) {
  auto all = read_selected_pages(parse_json(R"({"startPage":2,"endPage":3})"), 4, "extractImages");
  ASSERT_TRUE(all);
  EXPECT_EQ(*all, (std::vector<uint64_t>{1, 2, 3, 4}));
  // The rejected value is shown as it was written, 7.0, where read_page_range shows the same input
  // as 7.
  auto bad = read_selected_pages(parse_json(R"({"pages":[7.0]})"), 5, "extractImages");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "Page 7.0 is out of range for a 5-page PDF.");
  auto str = read_selected_pages(parse_json(R"({"pages":["x"]})"), 5, "extractImages");
  EXPECT_EQ(str.error().message, "Page x is out of range for a 5-page PDF.");
  // This is 2^53 + 1, the first whole number a double cannot hold exactly. The page count is the
  // largest uint64_t, so the refusal cannot come from the upper bound.
  auto big = read_selected_pages(parse_json(R"({"pages":[9007199254740993]})"), UINT64_MAX, "extractImages");
  EXPECT_FALSE(big);
}

TEST(JobPageWalk, RepeatsCyclesDepthAndLeaves) {
  Document doc = document_with_pages(2);
  // Kids listing page 3 twice plus a back reference to the root.
  doc.objects[2].object.as_dict_mut().set("Kids", PdfObject::array({ref(3), ref(3), ref(2), ref(4)}));
  // The entries point into the document's own dictionaries, so doc must outlive the list and its
  // objects must not be replaced while the list is in use.
  auto pages = collect_job_pages(doc);
  ASSERT_TRUE(pages);
  // Four Kids entries give three pages. Page 3 counts twice, the reference back to the root is
  // skipped without an error, and the walk still goes on to page 4.
  ASSERT_EQ(pages->size(), 3u);
  EXPECT_EQ((*pages)[0].object_number, 3u);
  EXPECT_EQ((*pages)[1].object_number, 3u);
  EXPECT_EQ((*pages)[2].object_number, 4u);
  EXPECT_EQ((*pages)[0].dictionary, doc.objects[3].object.dict_if());  // borrowed, not copied

  // A typeless leaf counts only with a MediaBox; a direct leaf has number 0.
  Document leaf = document_with_pages(0);
  leaf.objects[2].object.as_dict_mut().set(
      "Kids", PdfObject::array({PdfObject::dict(dict({{"MediaBox", PdfObject::array({})}})),
                                PdfObject::dict(dict({{"Foo", PdfObject::integer(1)}}))}));
  // The dictionary with only Foo is dropped silently; it neither counts as a page nor fails the
  // walk.
  auto lp = collect_job_pages(leaf);
  ASSERT_TRUE(lp);
  ASSERT_EQ(lp->size(), 1u);
  EXPECT_EQ((*lp)[0].object_number, 0u);

  // No catalog: an empty list; checked against one expected page: the tree error.
  Document empty;
  EXPECT_TRUE(collect_job_pages(empty)->empty());
  EXPECT_EQ(collect_pages_checked(empty, 1).error(), "This PDF has a damaged page tree.");
  EXPECT_TRUE(collect_pages_checked(empty, 0)->empty());
}

TEST(JobPageWalk, DepthLimitAndSharedSubtrees) {
  // A chain of intermediate nodes: the leaf at depth 256 is collected, at 257 the walk fails.
  for (int depth : {256, 257}) {
    Document doc;
    // Intermediate nodes take numbers from 10 up, clear of the catalog at 1. The top node is at
    // depth 0, so the leaf, object 10 + depth, sits exactly at the tested depth: object 266 for
    // 256.
    const uint32_t first = 10;
    for (int d = 0; d < depth; ++d) {
      set_object(doc, first + d, PdfObject::dict(dict({{"Type", PdfObject::name("Pages")},
                                                       {"Kids", PdfObject::array({ref(first + d + 1)})}})));
    }
    set_object(doc, first + depth, PdfObject::dict(dict({{"Type", PdfObject::name("Page")}})));
    set_object(doc, 1, PdfObject::dict(dict({{"Type", PdfObject::name("Catalog")}, {"Pages", ref(first)}})));
    dict_set(doc.trailer, "Root", ref(1));
    auto pages = collect_job_pages(doc);
    EXPECT_EQ(pages.has_value(), depth == 256) << depth;
  }
  // A DAG that doubles at each of 21 levels reaches far more than a million visits: the walk
  // stops with the tree error instead of copying page dictionaries.
  Document dag;
  // Object 100 is the top and 121 the single leaf. Each node lists the next one twice, so the leaf
  // is reached along 2^21 = 2097152 paths. No path repeats a node, so cycle detection alone would
  // not end this walk.
  const int levels = 21;
  set_object(dag, 100 + levels, PdfObject::dict(dict({{"Type", PdfObject::name("Page")}})));
  for (int l = levels - 1; l >= 0; --l) {
    set_object(dag, 100 + l, PdfObject::dict(dict({{"Type", PdfObject::name("Pages")},
                                                   {"Kids", PdfObject::array({ref(101 + l), ref(101 + l)})}})));
  }
  set_object(dag, 1, PdfObject::dict(dict({{"Type", PdfObject::name("Catalog")}, {"Pages", ref(100)}})));
  dict_set(dag.trailer, "Root", ref(1));
  EXPECT_FALSE(collect_job_pages(dag));
}

// ensure_editable returns an error or nothing, so EXPECT_FALSE here means that editing is allowed.
TEST(EditGuard, CertifiedSignedCyclicDeep) {
  // Adds a form to a one-page document. Objects 1 to 3 hold the catalog and pages and 50 holds the
  // form, so callers number their fields from 60 to avoid overwriting them.
  auto with_form = [](std::vector<std::pair<uint32_t, Dictionary>> fields, PdfObject field_list) {
    Document doc = document_with_pages(1);
    for (auto& [n, d] : fields) set_object(doc, n, PdfObject::dict(std::move(d)));
    set_object(doc, 50, PdfObject::dict(dict({{"Fields", std::move(field_list)}})));
    doc.objects[1].object.as_dict_mut().set("AcroForm", ref(50));
    return doc;
  };
  EXPECT_FALSE(ensure_editable(document_with_pages(1), "j", false));

  Document certified = document_with_pages(1);
  // An empty Perms dictionary in the catalog is enough to count as certified.
  certified.objects[1].object.as_dict_mut().set("Perms", PdfObject::dict());
  EXPECT_EQ(ensure_editable(certified, "j", false)->message, "Editing a certified PDF is not supported.");

  Document signed_doc = with_form({{60, dict({{"FT", PdfObject::name("Sig")}, {"V", ref(61)}})},
                                   {61, dict({{"Type", PdfObject::name("Sig")}})}},
                                  PdfObject::array({ref(60)}));
  auto e = ensure_editable(signed_doc, "j", true);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->message, "Editing a signed PDF is not supported.");
  EXPECT_EQ(json::write_compact(json::Value(e->details)),
            R"({"job":"j","reason":"Editing a signed PDF is not supported.","passwordProvided":true})");

  // A signature field without V has not been signed yet and does not block editing.
  Document unsigned_doc = with_form({{60, dict({{"FT", PdfObject::name("Sig")}})}}, PdfObject::array({ref(60)}));
  EXPECT_FALSE(ensure_editable(unsigned_doc, "j", false));

  // The field type sits on the parent and the value on the kid, so the guard has to carry FT down
  // the tree. V is a plain integer here: its presence counts, not its form.
  Document inherited = with_form({{60, dict({{"FT", PdfObject::name("Sig")}, {"Kids", PdfObject::array({ref(62)})}})},
                                  {62, dict({{"V", PdfObject::integer(1)}})}},
                                 PdfObject::array({ref(60)}));
  EXPECT_TRUE(ensure_editable(inherited, "j", false));

  // Listing one field twice is reported as a cycle even though no loop exists. The page walk is
  // more lenient and accepts a repeated page.
  Document twice = with_form({{60, dict({{"FT", PdfObject::name("Tx")}})}}, PdfObject::array({ref(60), ref(60)}));
  EXPECT_EQ(ensure_editable(twice, "j", false)->message, "The form field tree is cyclic.");

  // The chain has one node per level from object 100, with the text field below it. With 64 levels
  // that field is object 164 and still accepted; one level more fails.
  for (int levels : {64, 65}) {
    std::vector<std::pair<uint32_t, Dictionary>> chain;
    for (int i = 0; i < levels; ++i) chain.push_back({uint32_t(100 + i), dict({{"Kids", PdfObject::array({ref(101 + i)})}})});
    chain.push_back({uint32_t(100 + levels), dict({{"FT", PdfObject::name("Tx")}})});
    Document deep = with_form(std::move(chain), PdfObject::array({ref(100)}));
    auto r = ensure_editable(deep, "j", false);
    if (levels == 64) {
      EXPECT_FALSE(r);
    } else {
      ASSERT_TRUE(r);
      EXPECT_EQ(r->message, "The form field tree is too deep.");
    }
  }
}

}  // namespace
}  // namespace tesk::pdf
