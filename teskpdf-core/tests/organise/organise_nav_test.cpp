// Destinations, actions, name trees and page labels mapped from a source onto the new pages.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>

#include "core/model.hpp"
#include "core/parser_load.hpp"
#include "organise/organise_nav.hpp"
#include "test_support.hpp"

namespace tesk::pdf {
namespace {

// Source objects: catalog 1 (with `catalog`), pages 3, 4 and 5 under Pages 2, then `extra`.
// Pages 3 and 5 are kept, as new pages 103 and 105; page 4 is not.
struct Fixture {
  Document source;
  Document target = new_document();
  ImportMap map;
  SourceOutcome outcome;
  explicit Fixture(const std::string& catalog, const std::map<uint32_t, std::string>& extra = {}) {
    std::map<uint32_t, std::string> objects = extra;
    objects[1] = "<< /Type /Catalog /Pages 2 0 R " + catalog + " >>";
    objects[2] = "<< /Type /Pages /Kids [3 0 R 4 0 R 5 0 R] /Count 3 >>";
    for (uint32_t n : {3u, 4u, 5u}) objects[n] = "<< /Type /Page /Parent 2 0 R >>";
    const std::string text = testing::classic_table_pdf(objects, "<< /Size 200 /Root 1 0 R >>");
    auto doc = load_document(std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
    EXPECT_TRUE(doc) << text;
    source = std::move(*doc);
    outcome.kept_page_index = {{0, 103}, {2, 105}};
    outcome.kept_page_object = {{3, 103}, {5, 105}};
  }
  NavigationContext ctx() { return NavigationContext{source, map, outcome}; }
  const PdfObject& object(uint32_t n) { return source.objects.at(n).object; }
};

PdfObject parse(const std::string& text) {
  const std::string pdf = testing::classic_table_pdf({{1, "<< /Type /Catalog /V " + text + " >>"}}, "<< /Root 1 0 R >>");
  auto doc = load_document(std::span(reinterpret_cast<const uint8_t*>(pdf.data()), pdf.size()));
  return *doc->objects.at(1).object.as_dict().find("V");
}

// A mapped destination as text: the new page number and the view.
std::string text_of(const std::optional<PdfObject>& v) {
  if (!v) return "none";
  if (const Array* a = v->array_if()) {
    std::string s = "[";
    for (const PdfObject& e : *a) {
      if (s.size() > 1) s += " ";
      if (e.is_reference()) s += std::to_string(e.as_reference().number) + "R";
      else if (e.is_name()) s += "/" + e.as_name();
      else if (e.is_integer()) s += std::to_string(e.as_integer());
      else s += "?";
    }
    return s + "]";
  }
  if (v->is_dict()) {
    std::string s = "<<";
    for (const DictEntry& e : v->as_dict()) s += " " + e.key.str();
    return s + " >>";
  }
  return "other";
}

TEST(MapDestination, Forms) {
  Fixture f("/Names << /Dests 10 0 R >> /Dests << /both [5 0 R /Fit] /legacy [5 0 R /FitH 7] >>",
            {{10, "<< /Names [(both) [3 0 R /Fit] (named) 11 0 R] >>"}, {11, "<< /D [5 0 R /XYZ 1 2 3] >>"}});
  const std::pair<std::string, std::string> cases[] = {
      {"[3 0 R /XYZ 0 792 0]", "[103R /XYZ 0 792 0]"},
      {"[3 0 R]", "none"},  // more than one element is required
      {"[4 0 R /Fit]", "none"},
      {"[2 /Fit]", "[105R /Fit]"},
      {"[1 /Fit]", "none"},
      {"[-1 /Fit]", "none"},
      {"(both)", "[103R /Fit]"},  // the name tree wins over the catalog's Dests
      {"/legacy", "[105R /FitH 7]"},
      {"(named)", "[105R /XYZ 1 2 3]"},
      {"(missing)", "none"},
      {"<< /D [5 0 R /Fit] >>", "[105R /Fit]"},
      {"7", "none"},
  };
  for (const auto& [value, expected] : cases) {
    EXPECT_EQ(text_of(map_destination(f.ctx(), f.target, parse(value))), expected) << value;
  }
  // A dictionary value keeps its other keys, D last.
  EXPECT_EQ(text_of(remap_named_destination(f.ctx(), f.target, parse("<< /D [3 0 R /Fit] /Extra 1 >>"))),
            "<< Extra D >>");
}

TEST(NameTree, LaterPairsWinCyclesEnd) {
  Fixture f("", {{10, "<< /Names [(a) 1 (b) 2 7 3 (c)] /Kids [11 0 R 12 0 R] >>"},
                 {11, "<< /Names [(a) 4] /Kids [12 0 R] >>"},
                 {12, "<< /Names [/b 5] /Kids [11 0 R] >>"}});
  NameTreeMap map;
  std::unordered_set<uint32_t> visited;
  collect_name_tree(f.source, *f.object(10).dict_if(), map, visited);
  ASSERT_EQ(map.size(), 2u);  // the integer key and the odd last element are skipped
  EXPECT_EQ(map.at("a"), PdfObject::integer(4));
  EXPECT_EQ(map.at("b"), PdfObject::integer(5));
}

TEST(RemapAction, GoToNextChainsAndDepth) {
  std::map<uint32_t, std::string> chain;
  for (uint32_t i = 0; i < 20; ++i) {
    chain[20 + i] = "<< /S /URI /URI (u" + std::to_string(i) + ")" + (i < 19 ? " /Next " + std::to_string(21 + i) + " 0 R" : "") + " >>";
  }
  chain[10] = "<< /Type /Action /S /GoTo /D [3 0 R /Fit] /Extra 1 >>";
  chain[11] = "<< /S /GoTo /D [4 0 R /Fit] >>";
  chain[12] = "<< /S /URI /URI (x) /Next [11 0 R 11 0 R] >>";
  chain[13] = "<< /S /URI /URI (x) /Next 11 0 R >>";
  chain[14] = "<< /S /GoTo >>";
  chain[15] = "<< /S /GoTo /D [5 0 R /Fit] /Next [11 0 R 13 0 R] >>";
  Fixture f("", chain);
  auto action = [&](uint32_t n) { return remap_action(f.ctx(), f.target, PdfObject::reference(n), 0); };
  EXPECT_EQ(text_of(action(10)), "<< Type S Extra D >>");
  EXPECT_EQ(text_of(map_destination(f.ctx(), f.target, *action(10)->as_dict().find("D"))), "none");  // already mapped
  EXPECT_EQ(text_of(action(11)), "none");
  EXPECT_EQ(text_of(action(12)), "<< S URI >>");  // every Next dropped: no Next
  EXPECT_EQ(text_of(action(13)), "<< S URI >>");
  EXPECT_EQ(text_of(action(14)), "none");
  auto kept = action(15);
  ASSERT_TRUE(kept);
  EXPECT_EQ(text_of(kept), "<< S D Next >>");
  EXPECT_EQ(kept->as_dict().find("Next")->as_array().size(), 1u);
  // A URI action without Next is copied whole (here a reference to its imported copy).
  EXPECT_TRUE(action(39)->is_reference());
  // Of a chain of 20, depths 0 to 16 are kept.
  auto first = action(20);
  int depth = 0;
  for (const PdfObject* a = &*first; a;) {
    ++depth;
    const PdfObject& resolved = resolve_reference(f.target, *a);
    a = resolved.is_dict() ? resolved.as_dict().find("Next") : nullptr;
  }
  EXPECT_EQ(depth, 17);
}

TEST(RemapAction, FanOutIsBounded) {
  // Each level's Next names the next level ten times: 10^16 paths if all were followed.
  std::map<uint32_t, std::string> fan;
  for (uint32_t i = 0; i < 16; ++i) {
    std::string next = "[";
    for (int k = 0; k < 10; ++k) next += std::to_string(11 + i) + " 0 R ";
    fan[10 + i] = "<< /S /JavaScript /JS (1) /Next " + next + "] >>";
  }
  fan[26] = "<< /S /JavaScript /JS (1) >>";
  Fixture f("", fan);
  const auto start = std::chrono::steady_clock::now();
  auto r = remap_action(f.ctx(), f.target, PdfObject::reference(10), 0);
  EXPECT_TRUE(r);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

TEST(RemapActionDict, EmptyResultIsNone) {
  Fixture f("", {{10, "<< /O << /S /GoTo /D [4 0 R /Fit] >> >>"},
                 {11, "<< /O << /S /GoTo /D [4 0 R /Fit] >> /C << /S /GoTo /D [3 0 R /Fit] >> >>"}});
  EXPECT_EQ(text_of(remap_action_dict(f.ctx(), f.target, PdfObject::reference(10))), "none");
  EXPECT_EQ(text_of(remap_action_dict(f.ctx(), f.target, PdfObject::reference(11))), "<< C >>");
  EXPECT_EQ(text_of(remap_action_dict(f.ctx(), f.target, PdfObject::integer(3))), "none");
}

TEST(PageLabels, KeysAndCycles) {
  Fixture f("", {{10, "<< /Nums [0 << /S /r >> 2.7 << /S /D >> -1 << /S /A >> (x) << >> 4 5] /Kids [11 0 R] >>"},
                 {11, "<< /Nums [9 << /P (B-) >>] /Kids [10 0 R 11 0 R] >>"}});
  std::vector<PageLabelEntry> entries;
  collect_page_labels(f.source, *f.object(10).dict_if(), entries);
  // The root, its kid, and the root once more through the kid's reference; then the walk ends.
  std::vector<int64_t> keys;
  for (const PageLabelEntry& e : entries) keys.push_back(e.page_index);
  EXPECT_EQ(keys, (std::vector<int64_t>{0, 2, 9, 0, 2}));
}

TEST(SetKeyOfObject, OnlyReferencedDictionaries) {
  Document target = new_document();
  set_key_of_object(target, PdfObject::reference(2), "Lang", PdfObject::string("fr"));
  EXPECT_TRUE(target.objects.at(2).object.as_dict().contains("Lang"));
  set_key_of_object(target, PdfObject::reference(77), "Lang", PdfObject::string("fr"));
  set_key_of_object(target, PdfObject::dict(), "Lang", PdfObject::string("fr"));
  EXPECT_EQ(target.objects.count(77), 0u);
}

}  // namespace
}  // namespace tesk::pdf
