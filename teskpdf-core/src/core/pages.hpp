// The page tree: the three page walks, the page count and page lookup, inheritance of page
// attributes along Parent, and page boxes with their rotation.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "core/model.hpp"
#include "core/parser_load.hpp"

namespace tesk::pdf {

inline constexpr int kLenientPageTreeDepth = 1024;
inline constexpr int kCheckedPageTreeDepth = 256;
inline constexpr uint64_t kMaxPageTreeVisits = 1'000'000;
// The node itself and 64 ancestors.
inline constexpr int kMaxInheritanceNodes = 65;
inline constexpr int64_t kMaxPageCount = 2147483647;

inline constexpr std::string_view kDamagedPageTreeError = "This PDF has a damaged page tree.";
inline constexpr std::string_view kInvalidPageCountError = "Invalid number of pages";

using PageList = std::vector<uint32_t>;
using PageListResult = tl::expected<PageList, std::string>;

// Normalised: llx <= urx and lly <= ury (NaN aside).
struct Rect {
  double llx = 0;
  double lly = 0;
  double urx = 0;
  double ury = 0;
  friend bool operator==(const Rect&, const Rect&) = default;
};

inline constexpr Rect kDefaultPageRect{0, 0, 612, 792};

struct PageBox {
  Rect rect = kDefaultPageRect;
  int64_t rotation = 0;  // 0..359
  friend bool operator==(const PageBox&, const PageBox&) = default;
};

struct NumberedPageBox {
  PageBox box;
  uint32_t number = 0;
};

// One page of the strict walk: its dictionary and object number, 0 for a dictionary written
// inside its parent's Kids (which the page lists leave out).
struct PageEntry {
  const Dictionary* dictionary = nullptr;
  uint32_t object_number = 0;
};

// Depth 1024; never fails, a walk cut short by a limit gives the pages found so far.
PageList collect_pages(const Document& doc);
// Depth 256; a limit, or a trusted Count above the pages found, gives kDamagedPageTreeError.
PageListResult collect_pages_strict(const Document& doc);
PageListResult collect_pages_counted(const Document& doc);
// The strict walk with the page dictionaries, inline ones included.
tl::expected<std::vector<PageEntry>, std::string> collect_page_entries_strict(const Document& doc);
// Whether a /Kids entry leads back to a node on its own path (the walks skip it; a writer
// must not carry it on).
bool page_tree_has_cycle(const Document& doc);

tl::expected<uint64_t, std::string> page_count(const Document& doc);
// Walks the tree on every call: callers that look up many pages use PageListCache.
tl::expected<uint32_t, std::string> page_object_number(const Document& doc, uint64_t index);

// The strict page list of one document, computed on first use and kept until invalidate()
// (call it after changing the page tree) or until it is asked about another document.
// Answers exactly as collect_pages_strict and page_object_number would.
class PageListCache {
 public:
  const PageListResult& pages(const Document& doc);
  tl::expected<uint32_t, std::string> page_object_number(const Document& doc, uint64_t index);
  void invalidate();
  // Bumped by every invalidate(); lets holders tell whether their own derived data is stale.
  uint64_t generation() const { return generation_; }

 private:
  const Document* doc_ = nullptr;
  std::optional<PageListResult> pages_;
  uint64_t generation_ = 0;
};

// Reads into a plain shell every object that the page walks and page_count look at (and, with
// contents, each page's Contents streams and what their dictionaries refer to). False
// when the shell cannot stand for the whole file: load_on_demand failed, or the trailer's Root
// does not lead to a catalog (the whole load then searches for one, or fails).
bool load_pages_on_demand(PlainShell& shell, bool contents);

// The attributes a page inherits from the Pages nodes above it, in the order page-tree
// flattening writes them onto the pages.
inline constexpr std::array<std::string_view, 4> kInheritedPageKeys = {"MediaBox", "CropBox", "Rotate", "Resources"};

// The stored (not resolved) value found on the node or its ancestors, or the shared Null.
const PdfObject& get_inherited(const Document& doc, const PdfObject& node, std::string_view key);
// The same lookup from a dictionary: a copy of the resolved value found, or Null.
PdfObject get_inherited_in_dict(const Document& doc, const Dictionary& dict, std::string_view key);

// An array of at least four numbers (each resolved); none when one is not a number.
std::optional<Rect> read_rect(const Document& doc, const PdfObject& value);
// An (already resolved) array of at least four elements, non-numbers read as 0; none when a
// value is not finite.
std::optional<Rect> read_box_array(const Document& doc, const PdfObject& array);
// MediaBox clipped by CropBox and Rotate, inherited from the page object `number`.
NumberedPageBox read_page_box(const Document& doc, uint32_t number);
// The same for a page dictionary; the CropBox also clips the default box.
PageBox visible_page_box(const Document& doc, const Dictionary& page);
// Maps the four corners by [a b c d e f] and gives their bounds.
Rect transform_rect(const Rect& rect, const std::array<double, 6>& m);

}  // namespace tesk::pdf
