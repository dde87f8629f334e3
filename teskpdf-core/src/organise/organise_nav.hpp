// Navigation fix-ups of the page rebuild: destinations and actions mapped onto the new pages
// (or left out), and the readers of the name trees and the page label number tree.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <unordered_set>
#include <vector>

#include "core/model.hpp"

namespace tesk::pdf {

// Nested Next levels of an action that are still followed (depths 0 to 16).
inline constexpr int kMaxActionDepth = 16;
// Actions one remapping call follows in all: a Next array may name the same action many
// times on every level, so the depth alone does not bound the work; past this the rest of
// the chain is left out.
inline constexpr uint64_t kMaxRemappedActions = 4096;
// Nodes of one name or number tree walk; the visited set already ends cycles, this bounds
// a tree that is merely huge.
inline constexpr uint64_t kMaxTreeNodes = 1'000'000;

// Name bytes to the value stored in a name tree, sorted by unsigned byte order.
using NameTreeMap = std::map<std::string, PdfObject>;

// What the rebuild keeps about one source document (the primary included).
struct SourceOutcome {
  bool destinations_built = false;
  NameTreeMap destinations;  // the Names/Dests tree, read once on first use
  PdfObject title;           // a string object
  std::map<uint64_t, uint32_t> kept_page_index;   // page index to new page number
  std::map<uint32_t, uint32_t> kept_page_object;  // source page number to new page number
  std::set<uint32_t> page_objects;                 // every page of the source, kept or not
  uint64_t page_count = 0;
  uint64_t bookmarks_removed = 0;                  // items left out for a page the plan dropped
};

// Everything a remapping operation needs of one source.
struct NavigationContext {
  const Document& source;
  ImportMap& map;
  SourceOutcome& outcome;
};

struct PageLabelEntry {
  int64_t page_index = 0;
  Dictionary label;
};

// The Names/Dests tree of the source, built once and kept in the outcome.
const NameTreeMap& named_destinations(SourceOutcome& outcome, const Document& source);
// Adds the pairs of a name tree (this node, then its kids in order; the pair read last wins).
void collect_name_tree(const Document& doc, const Dictionary& node, NameTreeMap& out,
                       std::unordered_set<uint32_t>& visited);
// An explicit destination array onto the new page, or none.
std::optional<PdfObject> map_destination(const NavigationContext& ctx, Document& target, const PdfObject& value);
// Whether a destination leads to a page of its own source, kept or not. One that does not was
// dead in the input already: leaving it unmapped is no loss of the plan.
bool destination_on_source_page(const NavigationContext& ctx, const PdfObject& value);
// A GoTo action whose destination leads to no page of its source.
bool goto_leads_nowhere(const NavigationContext& ctx, const PdfObject& action);
// A value of the named-destination map mapped for the new name tree, or none.
std::optional<PdfObject> remap_named_destination(const NavigationContext& ctx, Document& target,
                                                 const PdfObject& value);
// The action with its GoTo destinations and Next chain mapped; none when it goes nowhere.
std::optional<PdfObject> remap_action(const NavigationContext& ctx, Document& target, const PdfObject& action,
                                      int depth);
// An additional-actions dictionary with each action remapped; none when nothing is left.
std::optional<PdfObject> remap_action_dict(const NavigationContext& ctx, Document& target, const PdfObject& value);
// Appends the entries of a PageLabels number tree in tree order.
void collect_page_labels(const Document& doc, const Dictionary& node, std::vector<PageLabelEntry>& out);
// Sets the key on the dictionary that the reference names in the target; anything else is
// dropped silently.
void set_key_of_object(Document& target, const PdfObject& holder, std::string key, PdfObject value);

}  // namespace tesk::pdf
