// The bookmark tree: the strict walk over the catalog's Outlines, items with ids, titles and
// target pages (named destinations included), their JSON form, and the readOutline job.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include <tesk/json.hpp>

#include "core/lib.hpp"
#include "core/model.hpp"
#include "core/pages.hpp"
#include "jobs/job_frame.hpp"
#include "jobs/job_types.hpp"
#include "jobs/jobopen.hpp"

namespace tesk::pdf {

// Distinct item objects one walk may visit, and nesting levels (the top level is level 1).
inline constexpr size_t kMaxOutlineItems = 20'000;
inline constexpr int kMaxOutlineDepth = 64;
// Levels of a Dests name tree a named-destination search descends (depth 0 to this).
inline constexpr int kMaxNameTreeDepth = 64;

inline constexpr std::string_view kOutlineStructureMessage = "This PDF has an unsupported bookmark structure.";
inline constexpr std::string_view kOutlineLimitMessage = "Bookmark limit exceeded.";

struct OutlineNode {
  uint32_t number = 0;
  bool open = true;
  std::vector<OutlineNode> children;
};

struct OutlineRoot {
  std::vector<OutlineNode> top;
  std::set<uint32_t> visited;
  bool outlines_is_reference = false;
  uint32_t outlines_number = 0;
};

struct OutlineItem {
  std::string id;
  std::string title;
  std::optional<uint64_t> page_number;
  std::optional<std::string> parent_id;
  std::vector<OutlineItem> children;
};

// A failed walk: over the item limit (true) or a broken structure (false).
struct OutlineWalkFailure {
  bool limit = false;
};

// What destination lookups of one read share: the page list and the named destinations,
// each computed on first use.
class OutlinePageSlot {
 public:
  // The 1-based number of the first page with that object number; none when not listed.
  std::optional<uint64_t> page_number_of(uint32_t object_number) const;
  bool filled() const { return pages_.has_value(); }
  // Fills the slot from the strict page walk; its error text on failure.
  tl::expected<void, std::string> fill(const Document& doc);

  // The value the Names tree's Dests gives the key (the later match in pre-order wins).
  const PdfObject* named_destination(const Document& doc, const PdfObject& dests, const std::string& key);

 private:
  std::optional<PageList> pages_;
  std::vector<std::pair<uint32_t, uint64_t>> first_index_;  // object number, 1-based page; sorted
  std::optional<std::vector<std::pair<std::string, const PdfObject*>>> names_;  // sorted by key
};

std::string outline_id(uint32_t number);

tl::expected<OutlineRoot, OutlineWalkFailure> read_outline_nodes(const Document& doc);
EngineError outline_structure_error(std::string_view job, bool limit, bool password_provided);
tl::expected<std::vector<OutlineItem>, std::string> build_outline_items(const Document& doc,
                                                                       const std::vector<OutlineNode>& nodes,
                                                                       const std::optional<std::string>& parent_id,
                                                                       OutlinePageSlot& slot);
tl::expected<std::vector<OutlineItem>, EngineError> read_outline_tree(const Document& doc, std::string_view job,
                                                                     bool password_provided);
json::Array outline_items_json(const std::vector<OutlineItem>& items);
// Every item, an item before its descendants.
std::vector<const OutlineItem*> flatten_outline_items(const std::vector<OutlineItem>& items);

// The readOutline job: input check, opening, the tree, output check.
tl::expected<JobOutcome, EngineError> read_outline_job(const JobContext& c);

}  // namespace tesk::pdf
