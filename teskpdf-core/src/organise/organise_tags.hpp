// Tagged documents through page changes: which top-level structure lies on which page, the
// strict check that allows deleting pages, the structure entry helpers and the carry-over.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "core/model.hpp"

namespace tesk::pdf {

inline constexpr int kMaxStructureDepth = 128;
inline constexpr size_t kMaxStructureArray = 100'000;
inline constexpr size_t kMaxStructureElements = 200'000;
inline constexpr size_t kMaxTopLevelElements = 100'000;
inline constexpr int kMaxParentTreeDepth = 64;
inline constexpr size_t kMaxParentTreeKids = 100'000;
inline constexpr size_t kMaxParentTreeNums = 200'000;
inline constexpr size_t kMaxParentTreeEntries = 100'000;

// The part of one top-level element that lies on one page.
struct TagPiece {
  std::optional<std::vector<PdfObject>> kids;  // none: the whole element
  PdfObject element;                           // as stored in the container's K (a Reference)
  bool first = true;
  bool from_page_entry = false;
};

struct TagStructure {
  std::map<uint64_t, std::vector<TagPiece>> pages;
  uint32_t container = 0;
};

struct TaggedChangeCheck {
  std::map<int64_t, PdfObject> parent_tree;                              // key to value as stored
  std::map<uint64_t, int64_t> page_keys;                                 // page index to StructParents
  std::map<int64_t, std::pair<uint64_t, uint32_t>> annotation_keys;      // key to (page, annotation)
};

// None when the top-level structure cannot be assigned to pages; never changes the document.
std::optional<TagStructure> analyse_tag_structure(const Document& doc);
// None unless every strict rule holds; only then may pages of a tagged document be dropped.
std::optional<TaggedChangeCheck> check_tagged_page_changes(const Document& doc, const TagStructure& tags);

bool is_marked_content_reference(const Document& doc, const Dictionary& d);
bool is_object_reference(const Document& doc, const Dictionary& d);
void collect_structure_elements(const Document& doc, const PdfObject& value, std::set<uint32_t>& elements,
                                int depth);
std::optional<PdfObject> prune_structure_kids(Document& doc, const PdfObject& value,
                                              const std::set<uint32_t>& elements, const std::set<uint32_t>& kept,
                                              std::set<uint32_t>& visited, int depth);
std::vector<PdfObject> mcr_entries_to_mcids(const std::vector<PdfObject>& entries, uint8_t flag, const Document& doc);
std::vector<PdfObject> import_object_list(const std::vector<PdfObject>& objects, ImportMap& map, Document& target,
                                          const Document& source);

struct RebuildState;
// The structure tree phase of the rebuild (keep or prune mode).
void carry_structure_tree(RebuildState& st);

}  // namespace tesk::pdf
