// Structural checks: whether a loaded (possibly recovered) document is consistent enough to be
// changed and written, and whether a written file's cross-reference data can be found again.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <unordered_set>
#include <vector>

#include "core/model.hpp"

namespace tesk::pdf {

// A cleanly loaded document passes at once; a recovered one only when the file, read again
// object by object, is consistent (header, %%EOF, startxref, single definitions, exact
// stream lengths, no dangling references, a sound page tree, content with operators).
bool check_structure(const Document& doc);
// True when an object reachable from the trailer is one the cross-reference data lists as
// free: the last revision deleted something the document still uses, and writing the file
// would drop it. Separate from check_structure, which passes every cleanly loaded file.
bool free_object_referenced(const Document& doc);
// For bytes the engine has just written: header, %%EOF, and a startxref that points at
// "xref" or at an object header.
bool check_xref_reachable(std::span<const uint8_t> bytes);
// The number of the dictionary's Root entry when it is stored as a Reference.
std::optional<uint32_t> root_object_number(const Dictionary& dict);
// A Reference anywhere inside the object (not under Parent or Prev) to a number the table
// lacks or that holds Null. References are not followed.
bool has_dangling_reference(const Document& doc, const PdfObject& object);
// Checks the subtree at `number`: no node twice, Pages nodes with non-empty Kids of
// references and an exact Count, Page leaves with a usable (own or inherited) MediaBox.
// Leaves are appended to pages in tree order. `inherited` is the resolved MediaBox from above
// (null when none). Works without native recursion, whatever the depth.
// Not core/pages' walk: a structure check with stricter rules (a repeat or a direct kid fails,
// Type is required, Count must match), no depth limit beyond the visited set.
bool check_page_subtree(const Document& doc, uint32_t number, std::unordered_set<uint32_t>& visited,
                        std::vector<uint32_t>& pages, const PdfObject* inherited);
// True at the first keyword that is a content operator that draws or sets graphics state.
bool contains_known_operator(std::span<const uint8_t> bytes);

}  // namespace tesk::pdf
