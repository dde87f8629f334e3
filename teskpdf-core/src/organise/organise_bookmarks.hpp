// Bookmarks of a page rebuild: one level of outline items carried into the new document with
// its targets remapped and dead items dropped, sibling and child links, and the merge that
// gives the new document its Outlines (the primary's tree, or one bookmark per document).
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <unordered_set>
#include <vector>

#include <tl/expected.hpp>

#include "core/lib.hpp"
#include "core/model.hpp"
#include "organise/organise_nav.hpp"

namespace tesk::pdf {

struct RebuildState;

inline constexpr std::string_view kTooManyImportedBookmarks = "This PDF has too many bookmarks to import.";

// The primary's items of one level under `parent`: every key kept but the links, targets
// remapped; numbers of the kept items in Next order.
tl::expected<std::vector<uint32_t>, EngineError> remap_outline_items(const NavigationContext& ctx, Document& target,
                                                                    const PdfObject& first, uint32_t parent,
                                                                    bool structure_dropped,
                                                                    bool pageless_element_kept,
                                                                    std::unordered_set<uint32_t>& visited, int depth);
// A merged document's items of one level: Title, C, F, Dest and A only.
tl::expected<std::vector<uint32_t>, EngineError> import_outline_items(const NavigationContext& ctx, Document& target,
                                                                     const PdfObject& first, uint32_t parent,
                                                                     std::unordered_set<uint32_t>& visited, int depth);
void link_outline_siblings(Document& target, uint32_t parent, const std::vector<uint32_t>& siblings);
void set_outline_children(Document& target, uint32_t item, const std::vector<uint32_t>& children, bool closed);
int64_t count_subtree_items(const Document& target, const std::vector<uint32_t>& items);

// What the remapping walk of the primary's outline would refuse (a repeated item, too deep,
// too many items), found without building anything; none when the walk would pass.
std::optional<std::string_view> outline_remap_refusal(const Document& doc);

// Whether the merge left out a bookmark of the input because the plan dropped its pages.
bool bookmarks_removed(const RebuildState& st);
// Adds "Outlines" to the rebuild's catalog entries when the new document has bookmarks.
tl::expected<void, EngineError> merge_bookmarks(RebuildState& st);

}  // namespace tesk::pdf
