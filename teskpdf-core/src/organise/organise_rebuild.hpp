// The page plan rebuild: a new document holding exactly the planned pages, with their
// annotations, destinations, name trees, labels and catalog settings carried over.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <tl/expected.hpp>

#include "core/lib.hpp"
#include "core/model.hpp"
#include "jobs/jobopen.hpp"
#include "organise/organise_check.hpp"
#include "organise/organise_nav.hpp"
#include "organise/organise_types.hpp"

namespace tesk::pdf {

// Nodes one flattening walk enters; the visited set ends cycles, this bounds a huge tree.
inline constexpr uint64_t kMaxFlattenNodes = 1'000'000;

inline constexpr std::string_view kInvalidAnnotationError = "Invalid page annotation.";
inline constexpr std::string_view kNoWidgetAppearanceError = "The form field has no visible appearance to duplicate.";
inline constexpr std::string_view kLegacyDestinationsError = "This PDF has unsupported legacy destinations.";

// 0, 90, 180 or 270: the angle reduced into 0..359, then the nearest quarter turn.
int32_t normalise_rotation(int64_t angle);
// A deep copy; the loaded file's bytes are shared.
Document clone_document(const Document& doc);
// Pushes MediaBox, CropBox, Rotate and Resources down from the Pages nodes into every page
// leaf that lacks them, and removes them from the intermediate nodes. Never fails.
// Its own walk, not core/pages': it rewrites nodes, follows only referenced kids, takes the
// stored (unresolved) values and stops at a node count rather than a depth.
void flatten_page_tree(Document& doc);

// What the phases of one rebuild share.
struct RebuildState {
  Document out;
  uint32_t catalog_number = 0;
  uint32_t page_root_number = 0;
  const std::vector<PlannedPage>& plan;
  TagMode tag_mode = TagMode::Drop;
  JobErrors errors;  // organisePages with its flag
  const TagStructure* tag_structure = nullptr;
  const TaggedChangeCheck* tagged_change_check = nullptr;
  // "primary" first, then the other sources in the order of the request.
  std::vector<std::string> source_order;
  std::map<std::string, SourceWorkingCopy> copies;
  std::map<std::string, SourceOutcome> outcomes;
  // Per source other than the primary: source annotation number to its reserved number.
  std::map<std::string, std::map<uint32_t, uint32_t>> annotation_reservations;
  // The new catalog entries, set on the output catalog in this order.
  Dictionary catalog_entries;

  bool has_other_sources() const { return source_order.size() > 1; }
  NavigationContext context(const std::string& key);
};

struct RebuiltDocument {
  Bytes bytes;
  bool bookmarks_removed = false;  // a bookmark of the input pointed only at dropped pages
};

// The documents are taken over: they are flattened in place and read, and nothing else
// needs them afterwards.
tl::expected<RebuiltDocument, EngineError> rebuild_from_page_plan(Document primary, std::vector<OrganiseSource> sources,
                                                        const std::vector<PlannedPage>& plan, TagMode tag_mode,
                                                        const TagStructure* tag_structure,
                                                        const TaggedChangeCheck* tagged_change_check,
                                                        bool password_provided);

// The writer settings of organisePages: reachable objects only, renumbered, no encryption.
Bytes write_organised_document(const Document& doc);

}  // namespace tesk::pdf
