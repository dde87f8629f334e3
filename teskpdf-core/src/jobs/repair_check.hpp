// The safety check of verified repair: refuses documents repair must not rewrite (encrypted,
// signed, XFA, active content, too large) and snapshots each page's size and text.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include <tesk/json.hpp>
#include <tl/expected.hpp>

#include "core/lib.hpp"
#include "core/model.hpp"
#include "repair/repair.hpp"

namespace tesk::pdf {

// The fixed limits of safe repair.
inline constexpr uint64_t kRepairMaxPages = 500;
inline constexpr int kRepairGraphMaxDepth = 128;
inline constexpr uint64_t kRepairGraphMaxVisits = 500'000;
// Object pairs the page-by-page matching compares in all before it pairs no further pages.
inline constexpr uint64_t kRepairMatchMaxSteps = 1'000'000;
inline constexpr size_t kRepairMaxObjects = 100'000;
inline constexpr uint64_t kRepairMaxDecodedBytes = 268'435'456;
inline constexpr uint64_t kRepairMaxPageChars = 2'000'000;
inline constexpr uint64_t kRepairMaxTextUnits = 2'000'000;
inline constexpr double kRepairMaxPageArea = 64'000'000;
inline constexpr int kRepairTreeMaxDepth = 64;

struct PageSnapshot {
  std::array<double, 4> box{};  // 0, 0, displayed width, displayed height (to 0.001)
  std::string text;             // words joined by single spaces
  uint32_t number = 0;          // the page's object number
  bool own_page = false;        // the job page walk names the same object at this index
};

struct DocumentInventory {
  uint64_t pages = 0;
  uint64_t annotations = 0;
  uint64_t widgets = 0;
  uint64_t form_fields = 0;
  uint64_t structure_elements = 0;
  uint64_t embedded_files = 0;
  bool tagged = false;
  bool metadata = false;
};

struct RepairCheck {
  std::vector<PageSnapshot> pages;
  DocumentInventory inventory;
  uint64_t text_units = 0;
};

// One document's pages as the check reads them through the text layer.
class RepairPageSource {
 public:
  virtual ~RepairPageSource() = default;
  // The decoded content bytes of the page stored under the object number.
  virtual Bytes content_bytes(uint32_t number) = 0;
  // The text of the page at the 0-based index, rows joined by "\n". `content` is what
  // content_bytes gave for `number`, the page's object number, so it need not be decoded again.
  virtual std::string page_text(uint64_t index, uint32_t number, const Bytes& content) = 0;
};
// Opens the page source of one document (the dispatcher binds the text layer's).
using RepairPageReader = std::function<std::unique_ptr<RepairPageSource>(const Document&)>;

// Two documents that should hold the same objects under other numbers (the rebuilt document
// and its reloaded rewrite): everything reachable from the two trailers' Root is compared, and
// when all of it is the same (values of the same kind and value, dictionaries in the same
// order, streams with the same bytes or the writer's own compression of them) the objects are
// paired one to one. Page text is read from nothing else, so a paired page reads the same.
// When the two graphs differ somewhere (a damaged input lost objects, a value came back
// otherwise), the pages at the same index are paired one page at a time instead: a page pairs
// when what page text reads of it (its own entries but Parent, the nearest MediaBox, CropBox
// and Rotate up the tree, the Resources page text merges there, and everything these reach)
// is the same, consistently with the pages paired before it, and the two catalogs' optional
// content configurations (which page text also reads) are the same; a page that differs
// keeps none of the pairs its comparison made.
//
// With `rebuilt_tree` the first document is the repair's rebuilding of the second, whose page
// tree it flattened, copying into each page what the page inherited: the two trees' roots are
// then not compared, and the pages in the order of the two trees are compared by what page text
// reads of them instead (their own entries but Parent, the nearest MediaBox, CropBox and
// Rotate up the tree, and the Resources it merges there).
class GraphMatch {
 public:
  GraphMatch(const Document& first, const Document& second, bool rebuilt_tree = false);
  // Whether everything reachable from the two Roots paired.
  bool matched() const { return matched_; }
  // Whether object `second` of the second document is object `first` of the first.
  bool same(uint32_t first, uint32_t second) const;

 private:
  void pair_pages();
  // Compares pending pairs until none is left or one differs (`skipped` is passed over);
  // page by page, each comparison counts against the step limit and a differing pair is kept.
  bool compare_pending(std::pair<uint32_t, uint32_t> skipped);
  // Runs `first` and then compares pending pairs until none is left; on a difference the
  // pairs made since the start are undone.
  template <typename First>
  bool tentative(First first);
  bool pair(uint32_t first, uint32_t second);
  bool values(const PdfObject& a, const PdfObject& b, int depth);
  bool streams(const Stream& a, const Stream& b, int depth);
  bool pages(const Dictionary& a, const Dictionary& b, int depth);

  const Document& first_;
  const Document& second_;
  bool rebuilt_tree_ = false;
  std::unordered_map<uint32_t, uint32_t> to_second_;
  std::unordered_map<uint32_t, uint32_t> to_first_;
  std::vector<std::pair<uint32_t, uint32_t>> pending_;
  bool matched_ = false;
  bool page_by_page_ = false;
  std::vector<uint32_t> journal_;           // first-document numbers paired since the tentative start
  std::unordered_set<uint64_t> different_;  // pairs whose own values differed
  uint64_t steps_ = 0;
};

// Another check's snapshots of the same pages, and how its document's objects pair with
// this one's: a paired page takes that check's text instead of being read again.
struct EarlierReading {
  const RepairCheck& check;
  const GraphMatch& match;
};

// `known`: decoded lengths the repair already measured (a stream that still fits its entry
// is not inflated again to be counted).
tl::expected<RepairCheck, EngineError> check_repair_safety(const Document& doc, bool encrypted,
                                                           const RepairPageReader& reader,
                                                           const KnownDecodedLengths* known = nullptr,
                                                           const EarlierReading* earlier = nullptr);

// The working sets of the object-graph walk, shared by all walks of one check.
struct GraphWalk {
  std::unordered_set<uint32_t> visited;
  std::unordered_set<uint32_t> structure_elements;
  uint64_t visits = 0;
  uint64_t decoded_bytes = 0;
  const KnownDecodedLengths* known = nullptr;
};
std::optional<EngineError> check_object_graph(const Document& doc, const PdfObject& value, int depth,
                                              GraphWalk& walk);

// The active content safe repair refuses, shared with the jobs that refuse it too. In one
// dictionary: the refused action's name (a JavaScript, Launch, SubmitForm, ImportData or
// RichMediaExecute action, or any with /JS), or "AA" for an additional-actions entry.
std::optional<std::string> active_content_in(const Dictionary& d);
// The catalog's own: a JavaScript name tree, an OpenAction with /JS, or catalog /AA.
bool catalog_active_content(const Document& doc, const Dictionary* catalog);
// Either test anywhere in the document: the catalog's, then every object and its direct values.
// Without `additional_actions` an /AA below the catalog counts only through the actions it
// holds (one that toggles optional content is no script).
bool has_active_content(const Document& doc, bool additional_actions = true);

// Characters the strings of a content stream would show, counted without interpreting it;
// the scan stops once the count passes kRepairMaxPageChars.
uint64_t estimate_text_chars(std::span<const uint8_t> content);

json::Object inventory_json(const DocumentInventory& inventory);

}  // namespace tesk::pdf
