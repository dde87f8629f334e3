// Tagged documents through page changes: the tag structure analysis, the tagged page change
// check, the structure entry helpers and the structure tree carry-over of the rebuild.
#include "organise/organise_tags.hpp"

#include <algorithm>
#include <array>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "core/pages.hpp"
#include "core/parser_checks.hpp"
#include "organise/organise_nav.hpp"
#include "organise/organise_rebuild.hpp"

namespace tesk::pdf {

namespace {

// Whitelist for analyse_tag_structure: a catalog holding a key outside this list ends the analysis
// with no result, so supporting a further catalog entry starts with adding it here.
constexpr std::array<std::string_view, 24> kTaggedCatalogKeys = {
    "Metadata", "Lang",       "ViewerPreferences", "PageLayout", "PageMode",       "OutputIntents",
    "Version",  "Extensions", "URI",               "NeedsRendering", "Info",       "MarkInfo",
    "Type",     "Pages",      "Names",             "Outlines",   "PageLabels",     "OpenAction",
    "StructTreeRoot", "MarkInfo", "Threads",       "AcroForm",   "AA",             "AF"};
// Grouping types the analysis may step through on its way down from the structure root to the
// element whose kids become the top-level pieces.
constexpr std::array<std::string_view, 5> kWrapperTypes = {"Document", "Sect", "Part", "Art", "Div"};
constexpr std::array<std::string_view, 8> kRootKeys = {"Type",    "K",        "ParentTree", "ParentTreeNextKey",
                                                       "RoleMap", "ClassMap", "Namespaces", "IDTree"};
constexpr std::array<std::string_view, 20> kPageKeys = {
    "Type", "Parent", "Resources", "MediaBox", "CropBox", "BleedBox",      "TrimBox", "ArtBox", "Contents", "Rotate",
    "Annots", "StructParents", "B", "UserUnit", "Tabs",  "Metadata", "Group", "ID",      "LastModified", "PZ"};
// Keys an annotation of a tagged document may carry. Widgets may also use kWidgetKeys; on other
// subtypes those extra keys fail the check.
constexpr std::array<std::string_view, 48> kAnnotationKeys = {
    "Type", "Subtype", "Rect", "Contents", "P",     "NM",     "M",       "F",         "AP",          "AS",
    "Border", "C",     "QuadPoints", "Popup", "Parent", "IRT", "RT",     "CreationDate", "T",        "Subj",
    "DA",   "Q",       "DS",   "IT",       "RC",    "CA",     "ca",      "BS",        "BE",          "CL",
    "RD",   "LE",      "InkList", "Vertices", "L",  "IC",     "Name",    "Open",      "State",       "StateModel",
    "Dest", "A",       "H",    "Rotate",   "StructParent", "Cap", "FS",  "LTEX_position"};
constexpr std::array<std::string_view, 14> kWidgetKeys = {"FT", "Ff", "V",  "DV", "DR", "MK", "MaxLen",
                                                          "Opt", "TI", "TU", "TM", "I",  "AA", "Page"};
constexpr std::array<std::string_view, 4> kUriActionKeys = {"Type", "S", "URI", "IsMap"};
constexpr std::array<std::string_view, 4> kGoToActionKeys = {"Type", "S", "D", "SD"};
constexpr std::array<std::string_view, 3> kNamedActionKeys = {"Type", "S", "N"};
constexpr std::array<std::string_view, 4> kNumberTreeKeys = {"Nums", "Kids", "Limits", "Type"};
constexpr std::array<std::string_view, 20> kElementKeys = {
    "Type", "S", "P",  "Pg", "K",  "A",   "C",  "T",       "Alt",  "ActualText",
    "Lang", "E", "NS", "ID", "Ref", "AF", "Phoneme", "Info", "Metadata", "ADBE_FT"};
// Entries of an element that must resolve to strings when they are present.
constexpr std::array<std::string_view, 6> kElementTextKeys = {"T", "Alt", "ActualText", "Lang", "E", "Phoneme"};
// What a continuation piece copies from the element it was split from. ID, Alt and ActualText are
// left out, so a continuation does not repeat them; K and Pg are set separately for each piece.
constexpr std::array<std::string_view, 8> kPieceKeys = {"Type", "S", "NS", "P", "A", "C", "Lang", "T"};

template <size_t N>
bool name_in_list(std::string_view name, const std::array<std::string_view, N>& list) {
  return std::find(list.begin(), list.end(), name) != list.end();
}

// A key whose value resolves to null counts as absent, the way PDF treats null dictionary entries.
bool present(const Document& doc, const Dictionary& d, std::string_view key) {
  return !dict_get(doc, d, key).is_null();
}

bool name_is(const Document& doc, const Dictionary& d, std::string_view key, std::string_view value) {
  auto n = dict_get_name(doc, d, key);
  return n && *n == value;
}

// Takes the result of Dictionary::find directly: a missing key (null pointer) and a direct value
// both give nullopt, so comparing the result with an expected number fails for either.
std::optional<uint32_t> ref_number(const PdfObject* v) {
  if (!v) return std::nullopt;
  if (const Reference* r = v->reference_if()) return r->number;
  return std::nullopt;
}

// ---- analysis ----

using PageSet = std::set<uint64_t>;

// State of one analysis. page_map leads from page object number to page index, and annotations
// holds the referenced annotation numbers for each page index. ancestors holds the elements on the
// current path, including the wrappers already passed, and is separate from seen: meeting an
// ancestor is a cycle, meeting a seen element is a second use of it.
struct WalkContext {
  const Document& doc;
  std::unordered_map<uint32_t, uint64_t> page_map;
  std::vector<std::unordered_set<uint32_t>> annotations;
  // Set when the structure root has a ParentTree. The walks then refuse direct elements, links
  // back to an ancestor, kids on a page other than their element's Pg, and object references whose
  // target has no StructParent.
  bool strict = false;
  // The seen set with an undo log: a tentative walk is taken back to a mark instead of
  // working on a copy of the whole set.
  std::unordered_set<uint32_t> seen;
  // Numbers in the order they entered seen. undo pops them from the end, so a mark is simply the
  // size of this log before the walk.
  std::vector<uint32_t> log;
  std::unordered_set<uint32_t> ancestors;

  // False for a number already seen. Such a number is not logged again, so undoing a later walk
  // can't remove an entry made by an earlier one.
  bool record(uint32_t n) {
    if (!seen.insert(n).second) return false;
    log.push_back(n);
    return true;
  }
  void undo(size_t mark) {
    while (log.size() > mark) {
      seen.erase(log.back());
      log.pop_back();
    }
  }
};

// Page index for a Pg value. It must be a reference to an object in the page list; a direct
// dictionary or a reference to anything else gives nullopt.
std::optional<uint64_t> page_of(const WalkContext& ctx, const PdfObject* pg) {
  auto n = ref_number(pg);
  if (!n) return std::nullopt;
  auto it = ctx.page_map.find(*n);
  if (it == ctx.page_map.end()) return std::nullopt;
  return it->second;
}

// (known, page) of an MCR or OBJR.
std::pair<bool, uint64_t> reference_page(const WalkContext& ctx, bool known, uint64_t inherited, const Dictionary& d) {
  const PdfObject* pg = d.find("Pg");
  // A Pg that leads to no known page makes the page unknown instead of falling back to the
  // inherited one, and the callers then refuse the reference. The inherited page applies when Pg
  // is absent or null.
  if (pg && !resolve_reference(ctx.doc, *pg).is_null()) {
    auto p = page_of(ctx, pg);
    return p ? std::make_pair(true, *p) : std::make_pair(false, uint64_t{0});
  }
  return {known, inherited};
}

bool structure_element_pages(WalkContext& ctx, const PdfObject& value, bool known, uint64_t inherited, int depth,
                             PageSet& out);

// Adds the pages of one structure element and its descendants to out, or returns false if the
// element can't be assigned. It recurses through structure_element_pages for K. Numbers recorded
// on the way stay in seen even on failure, so a caller that wants to walk the same elements again
// must undo them first.
bool walk_element(WalkContext& ctx, const PdfObject& stored, const Dictionary& d, bool known, uint64_t inherited,
                  int depth, PageSet& out) {
  const Reference* r = stored.reference_if();
  if (ctx.strict && !r) return false;
  if (!r) {
    // A direct element has no object number to record, so here just the total collected so far is
    // tested.
    if (ctx.seen.size() > kMaxStructureElements) return false;
  } else {
    // An element reached a second time fails, because one element with two parents could not be
    // placed in a single piece.
    if (ctx.seen.count(r->number) || ctx.seen.size() >= kMaxStructureElements) return false;
    ctx.record(r->number);
  }
  if (const PdfObject* ref_entry = d.find("Ref")) {
    const PdfObject& v = resolve_reference(ctx.doc, *ref_entry);
    if (!v.is_null() && !v.is_array()) return false;
  }
  std::optional<uint64_t> own;
  if (const PdfObject* pg = d.find("Pg"); pg && !resolve_reference(ctx.doc, *pg).is_null()) {
    // Pg is optional, but one that is present must lead to a page of the document.
    own = page_of(ctx, pg);
    if (!own) return false;
  }
  PageSet kids;
  const PdfObject* k = d.find("K");
  bool added = false;
  // Remembers whether this call made the entry, so that the erase below does not remove one put
  // there by an outer call.
  if (r) added = ctx.ancestors.insert(r->number).second;
  // Kids take this element's own page if it has one and the inherited page otherwise. With Pg on
  // page 4, a plain MCID among the kids counts for page 4.
  const bool ok = !k || structure_element_pages(ctx, *k, known || own.has_value(), own.value_or(inherited),
                                                depth + 1, kids);
  if (added) ctx.ancestors.erase(r->number);
  if (!ok) return false;
  // The element's own page counts even when no kid lies on it, so an element with Pg on page 3 and
  // no K yields {3}. Without strict, kids on pages 3 and 5 under the same Pg yield {3, 5}, and the
  // element then has to be split.
  if (own) {
    if (ctx.strict && std::any_of(kids.begin(), kids.end(), [&](uint64_t p) { return p != *own; })) return false;
    kids.insert(*own);
  }
  out.insert(kids.begin(), kids.end());
  return true;
}

// Collects the pages a K value touches: null adds nothing, an integer is an MCID on the inherited
// page, an array is walked entry by entry, and a dictionary is an MCR, an OBJR or an element.
// False means the structure can't be analysed; out may then be partly filled. Depth grows for
// arrays as well as elements, so an element whose K is an array uses two levels.
bool structure_element_pages(WalkContext& ctx, const PdfObject& value, bool known, uint64_t inherited, int depth,
                             PageSet& out) {
  if (depth > kMaxStructureDepth) return false;
  const PdfObject& v = resolve_reference(ctx.doc, value);
  if (v.is_null()) return true;
  if (auto mcid = v.integer_if()) {
    // A bare MCID says nothing about its page, so it needs a Pg from some enclosing element.
    if (*mcid < 0 || !known) return false;
    out.insert(inherited);
    return true;
  }
  if (const Array* a = v.array_if()) {
    if (a->size() > kMaxStructureArray) return false;
    for (const PdfObject& e : *a) {
      // A kid pointing back to an element on the current path would recurse without end. It is
      // skipped, or refused when strict.
      if (auto n = ref_number(&e); n && ctx.ancestors.count(*n)) {
        if (ctx.strict) return false;
        continue;
      }
      if (!structure_element_pages(ctx, e, known, inherited, depth + 1, out)) return false;
    }
    return true;
  }
  const Dictionary* d = v.dict_if();
  if (!d) return false;
  // The same cycle rule for a K that is a single reference rather than an array.
  if (auto n = ref_number(&value); n && ctx.ancestors.count(*n)) return !ctx.strict;
  if (is_marked_content_reference(ctx.doc, *d)) {
    auto mcid = dict_get(ctx.doc, *d, "MCID").integer_if();
    auto [k, p] = reference_page(ctx, known, inherited, *d);
    if (!mcid || *mcid < 0 || !k) return false;
    out.insert(p);
    return true;
  }
  if (is_object_reference(ctx.doc, *d)) {
    auto [k, p] = reference_page(ctx, known, inherited, *d);
    if (!k) return false;
    // The target is identified by object number, so Obj has to be a reference, and it must be
    // listed in Annots of the very page the OBJR is assigned to.
    auto obj = ref_number(d->find("Obj"));
    if (!obj) return false;
    const Dictionary* target = resolve_reference(ctx.doc, *d->find("Obj")).dict_if();
    if (!target || p >= ctx.annotations.size() || !ctx.annotations[p].count(*obj)) return false;
    if (ctx.strict) {
      auto sp = dict_get(ctx.doc, *target, "StructParent").integer_if();
      if (!sp || *sp < 0) return false;
    }
    out.insert(p);
    return true;
  }
  return walk_element(ctx, value, *d, known, inherited, depth, out);
}

// Kids of a split element as per-page pieces; false when a kid is not on one page in order.
bool split_pieces(WalkContext& ctx, const PdfObject& element, const Array& kids, bool known, uint64_t page,
                  bool from_page_entry, uint64_t& last, bool& started, TagStructure& out) {
  // One group per page, in kid order. Kids on pages 2, 2 and 3 give two groups: the page 2 piece
  // is marked first, the page 3 piece is a continuation.
  std::vector<std::pair<uint64_t, std::vector<PdfObject>>> groups;
  // Requires element to be a reference; analyse_tag_structure has refused direct top-level
  // elements before it gets here.
  const uint32_t number = element.as_reference().number;
  // The element counts as an ancestor while its kids are walked, so a kid leading back to it is
  // noticed. The early returns leave it in the set, which is harmless because the caller then
  // gives up the whole analysis.
  ctx.ancestors.insert(number);
  for (const PdfObject& kid : kids) {
    // When splitting by child elements, each kid must be a referenced element with an S entry.
    // rebuild_top_level later points P of these kids at a new element, which needs an object it
    // can update.
    if (!from_page_entry) {
      const Dictionary* kd = resolve_reference(ctx.doc, kid).dict_if();
      if (!kid.is_reference() || !kd || !present(ctx.doc, *kd, "S")) return false;
    }
    PageSet pages;
    // A kid spanning two pages can't go into one piece, and one without a page has no piece to go
    // into; both end the split.
    if (!structure_element_pages(ctx, kid, known, page, 1, pages) || pages.size() != 1) return false;
    const uint64_t p = *pages.begin();
    // last and started are shared with the caller, so page order must hold across top-level
    // elements as well as within this one. Since pages do not go back, kids of one page are
    // adjacent and a page gets one group.
    if (started && p < last) return false;
    last = p;
    started = true;
    if (groups.empty() || groups.back().first != p) groups.emplace_back(p, std::vector<PdfObject>{});
    groups.back().second.push_back(kid);
  }
  ctx.ancestors.erase(number);
  // The first group keeps the original element object. Later groups get a new element during the
  // rebuild.
  for (size_t i = 0; i < groups.size(); ++i) {
    out.pages[groups[i].first].push_back(TagPiece{std::move(groups[i].second), element, i == 0, from_page_entry});
  }
  return true;
}

}  // namespace

// An untyped dictionary also counts when it has MCID and no S; S marks a structure element.
bool is_marked_content_reference(const Document& doc, const Dictionary& d) {
  if (name_is(doc, d, "Type", "MCR")) return true;
  return !present(doc, d, "S") && present(doc, d, "MCID");
}

// Same rule as for marked content, with Obj as the telling key when Type is missing.
bool is_object_reference(const Document& doc, const Dictionary& d) {
  if (name_is(doc, d, "Type", "OBJR")) return true;
  return !present(doc, d, "S") && present(doc, d, "Obj");
}

// Assigns each top-level structure element, or per-page pieces of it, to page indices. It descends
// through wrapper elements to find the container, then walks the container's kids in order.
// nullopt means the structure does not fit this model, for instance because its elements run
// against page order; the document itself is not changed.
std::optional<TagStructure> analyse_tag_structure(const Document& doc) {
  const Dictionary* catalog = catalog_dict(doc);
  if (!catalog) return std::nullopt;
  for (const DictEntry& e : *catalog) {
    if (!name_in_list(e.key, kTaggedCatalogKeys)) return std::nullopt;
  }
  if (const PdfObject* af = catalog->find("AF"); af && !resolve_reference(doc, *af).is_null() &&
                                                 !resolve_reference(doc, *af).is_array()) {
    return std::nullopt;
  }
  auto root_number = ref_number(catalog->find("StructTreeRoot"));
  if (!root_number) return std::nullopt;
  const Dictionary* root = resolve_reference(doc, *catalog->find("StructTreeRoot")).dict_or_stream_dict();
  if (!root) return std::nullopt;

  WalkContext ctx{doc, {}, {}, false, {}, {}, {}};
  // The root is treated as an ancestor from the start, so a wrapper or kid leading back to it is
  // caught as a cycle.
  ctx.ancestors.insert(*root_number);
  uint32_t container = *root_number;
  const Dictionary* current = root;
  bool at_root = true;
  // Moves down one wrapper per round. With root, Document and then three paragraphs, the loop
  // stops at Document, which becomes the container, and the paragraphs become the top-level
  // elements.
  for (;;) {
    const PdfObject* k = current->find("K");
    if (!k) break;
    const PdfObject& kv = resolve_reference(doc, *k);
    const PdfObject* candidate = nullptr;
    // A single dictionary as K is tried whatever its type, while a one-entry array directly under
    // the root is followed just for a Document. The wrapper type test further down applies to both
    // forms.
    if (kv.is_dict()) {
      candidate = k;
    } else if (const Array* a = kv.array_if(); a && a->size() == 1) {
      const Dictionary* cd = resolve_reference(doc, (*a)[0]).dict_or_stream_dict();
      auto s = cd ? dict_get_name(doc, *cd, "S") : std::nullopt;
      if (s && (at_root ? *s == "Document" : name_in_list(*s, kWrapperTypes))) candidate = &(*a)[0];
    }
    if (!candidate) break;
    auto n = ref_number(candidate);
    // The wrapper must have an object number, because the rebuild looks the container up in the
    // import map to set its K. Stopping at a known ancestor ends cycles.
    if (!n || ctx.ancestors.count(*n)) break;
    const Dictionary* cd = resolve_reference(doc, *candidate).dict_or_stream_dict();
    // A wrapper with its own Pg is tied to a page and stays an ordinary top-level element.
    if (!cd || present(doc, *cd, "Pg") || name_is(doc, *cd, "Type", "OBJR") || name_is(doc, *cd, "Type", "MCR")) break;
    auto s = dict_get_name(doc, *cd, "S");
    if (!s || !name_in_list(*s, kWrapperTypes)) break;
    const PdfObject& ck = dict_get(doc, *cd, "K");
    std::vector<const PdfObject*> kids;
    if (const Array* a = ck.array_if()) {
      for (const PdfObject& e : *a) kids.push_back(&e);
    } else if (ck.is_dict()) {
      kids.push_back(&ck);
    }
    if (kids.empty()) break;
    // A wrapper is passed only if all its kids are structure elements. If marked content or object
    // references sat directly in it, they would become top-level entries with no element around
    // them.
    bool kids_ok = true;
    for (const PdfObject* kid : kids) {
      const Dictionary* kd = resolve_reference(doc, *kid).dict_if();
      if (!kd || name_is(doc, *kd, "Type", "OBJR") || name_is(doc, *kd, "Type", "MCR") || !present(doc, *kd, "S")) {
        kids_ok = false;
        break;
      }
    }
    if (!kids_ok) break;
    // The step down is taken here, after all tests. A failed test above leaves container at the
    // previous level.
    current = cd;
    ctx.ancestors.insert(*n);
    container = *n;
    at_root = false;
  }

  std::vector<PdfObject> top;
  {
    const PdfObject* k = current->find("K");
    const PdfObject& kv = k ? resolve_reference(doc, *k) : shared_null();
    if (const Array* a = kv.array_if()) {
      if (a->empty() || a->size() > kMaxTopLevelElements) return std::nullopt;
      top.assign(a->begin(), a->end());
    } else if (kv.is_dict()) {
      // Stores the entry as written, not the resolved dictionary, because the reference is needed
      // for the object number.
      top.push_back(*k);
    } else {
      return std::nullopt;
    }
  }

  const PageList pages = collect_pages(doc);
  ctx.annotations.resize(pages.size());
  for (uint64_t i = 0; i < pages.size(); ++i) {
    // emplace keeps the first index if a page object occurs twice in the page list.
    ctx.page_map.emplace(pages[i], i);
    auto it = doc.objects.find(pages[i]);
    const Dictionary* page = it == doc.objects.end() ? nullptr : it->second.object.dict_or_stream_dict();
    if (!page) continue;
    if (const Array* annots = dict_get(doc, *page, "Annots").array_if()) {
      for (const PdfObject& a : *annots) {
        // Direct annotations are left out, since an OBJR names its target by object number.
        if (auto n = ref_number(&a)) ctx.annotations[i].insert(*n);
      }
    }
  }
  // Set after the wrapper descent and before the first element walk, so the strict rules govern
  // the assignment of all top-level elements.
  ctx.strict = present(doc, *root, "ParentTree");

  TagStructure out;
  out.container = container;
  // Highest page assigned so far. Top-level elements on pages 0, 0, 2 are accepted; 0, 2, 1 gives
  // nullopt, since pieces grouped by page could not reproduce that reading order.
  uint64_t last = 0;
  bool started = false;
  for (const PdfObject& element : top) {
    const Dictionary* d = resolve_reference(doc, element).dict_if();
    if (!d || !element.is_reference()) return std::nullopt;
    // The walk below is a trial. If the element turns out to need splitting, everything it
    // recorded is taken back to this mark.
    const size_t mark = ctx.log.size();
    PageSet pages_of;
    // Starts with no known page, so a top-level element whose content has no Pg anywhere above it
    // is refused.
    if (!structure_element_pages(ctx, element, false, 0, 0, pages_of)) return std::nullopt;
    // Everything lies on one page: the element is kept whole, as a piece without a kid list, and
    // its entries stay in seen so that a later element can't share them.
    if (pages_of.size() == 1) {
      const uint64_t p = *pages_of.begin();
      if (started && p < last) return std::nullopt;
      out.pages[p].push_back(TagPiece{std::nullopt, element, true, false});
      last = p;
      started = true;
      continue;
    }
    // split_pieces walks the same kids again and would find each of them already seen without
    // this.
    ctx.undo(mark);
    const PdfObject& kv = dict_get(doc, *d, "K");
    // An empty list stands in for a K that is not an array. Both splits need kids, so such an
    // element ends in nullopt.
    static const Array kNoKids;
    const Array& kids = kv.is_array() ? kv.as_array() : kNoKids;
    const uint32_t number = element.as_reference().number;
    const bool has_pg = present(doc, *d, "Pg");
    // Split by child elements: each kid is an element that brings its own page. This needs at
    // least two kids, no Pg on the element and at least one other top-level element beside it.
    if (top.size() >= 2 && !has_pg && kids.size() >= 2) {
      if (!ctx.record(number)) return std::nullopt;
      if (!split_pieces(ctx, element, kids, false, 0, false, last, started, out)) return std::nullopt;
      continue;
    }
    // Otherwise split by the element's Pg, which serves as the page of bare MCIDs among the kids.
    // This way is closed when there is a ParentTree, or when Pg is missing.
    if (ctx.strict || pages_of.empty() || kids.empty() || !ctx.record(number)) return std::nullopt;
    auto own = page_of(ctx, d->find("Pg"));
    if (!own) return std::nullopt;
    if (!split_pieces(ctx, element, kids, true, *own, true, last, started, out)) return std::nullopt;
  }
  return out;
}

// ---- tagged page change check ----

namespace {

// Lowest and highest key found below one number tree node. low and high mean nothing while empty
// is true.
struct NodeRange {
  bool empty = true;
  int64_t low = 0;
  int64_t high = 0;
};

// Reads the number tree into entries and checks its form on the way: known keys, Nums or Kids but
// not both, keys rising through the whole tree, and Limits that match. range returns the keys
// found below this node, which the parent level uses to compare siblings. On false, entries may
// hold part of the tree.
bool read_parent_tree_node(const Document& doc, const PdfObject& stored, std::map<int64_t, PdfObject>& entries,
                           std::unordered_set<uint32_t>& visited, int depth, NodeRange& range) {
  if (depth > kMaxParentTreeDepth) return false;
  const Dictionary* node = resolve_reference(doc, stored).dict_or_stream_dict();
  if (!node) return false;
  // A node reached twice fails, which covers both cycles and shared subtrees.
  if (auto n = ref_number(&stored); n && !visited.insert(*n).second) return false;
  for (const DictEntry& e : *node) {
    if (!name_in_list(e.key, kNumberTreeKeys)) return false;
  }
  const bool has_nums = present(doc, *node, "Nums");
  const bool has_kids = present(doc, *node, "Kids");
  if (has_nums == has_kids) return false;
  range = NodeRange{};
  if (has_kids) {
    const Array* kids = dict_get(doc, *node, "Kids").array_if();
    if (!kids || kids->empty() || kids->size() > kMaxParentTreeKids) return false;
    bool first = true;
    for (const PdfObject& kid : *kids) {
      NodeRange r;
      // An empty child node is refused, whereas a root with an empty Nums array passes with
      // range.empty still true.
      if (!read_parent_tree_node(doc, kid, entries, visited, depth + 1, r) || r.empty) return false;
      // Sibling ranges must rise without touching: 0 to 4 followed by 5 to 9 passes, 0 to 5
      // followed by 5 to 9 fails.
      if (!first && r.low <= range.high) return false;
      range.low = first ? r.low : std::min(range.low, r.low);
      range.high = r.high;
      range.empty = false;
      first = false;
    }
  } else {
    const Array* nums = dict_get(doc, *node, "Nums").array_if();
    if (!nums || nums->size() % 2 != 0 || nums->size() > kMaxParentTreeNums) return false;
    for (size_t i = 0; i < nums->size(); i += 2) {
      auto key = resolve_reference(doc, (*nums)[i]).integer_if();
      // Keys are non-negative and strictly rising within the node. The entries lookup also catches
      // a key met in an earlier node.
      if (!key || *key < 0 || (!range.empty && *key <= range.high) || entries.count(*key)) return false;
      const PdfObject& value = resolve_reference(doc, (*nums)[i + 1]);
      if (!value.is_array() && !value.is_dict_or_stream()) return false;
      // Keeps the stored value rather than the resolved one, because later checks compare the
      // object number of the entry with that of an element.
      entries.emplace(*key, (*nums)[i + 1]);
      if (range.empty) range.low = *key;
      range.high = *key;
      range.empty = false;
    }
  }
  // Limits is optional but must be exact: keys 3, 7 and 9 need [3 9]. On an empty node it fails,
  // as there is no range to match.
  if (present(doc, *node, "Limits")) {
    const Array* limits = dict_get(doc, *node, "Limits").array_if();
    if (!limits || limits->size() != 2 || range.empty) return false;
    auto lo = resolve_reference(doc, (*limits)[0]).integer_if();
    auto hi = resolve_reference(doc, (*limits)[1]).integer_if();
    if (!lo || !hi || *lo != range.low || *hi != range.high) return false;
  }
  return true;
}

// Accepts a small set of layout attributes with the value types tested here. Another key fails the
// whole check, so attributes that are not understood are not carried through a page change.
bool check_attribute_object(const Document& doc, const PdfObject& stored) {
  const Dictionary* d = resolve_reference(doc, stored).dict_or_stream_dict();
  if (!d) return false;
  for (const DictEntry& e : *d) {
    const PdfObject& v = resolve_reference(doc, e.value);
    if (e.key == "O" || e.key == "Placement") {
      if (!v.is_name()) return false;
    } else if (e.key == "BBox") {
      const Array* a = v.array_if();
      if (!a || a->size() != 4) return false;
      for (const PdfObject& x : *a) {
        if (!resolve_reference(doc, x).is_number()) return false;
      }
    } else if (e.key == "Width" || e.key == "Height" || e.key == "LineHeight") {
      if (!v.is_number()) return false;
    } else {
      return false;
    }
  }
  return true;
}

// State for checking the elements of one page. annotation_keys leads from a StructParent key to
// (page index, annotation number), and entries is the flattened parent tree. claims gathers (MCID,
// element number) pairs to be compared with the page's parent tree array once all pieces are
// checked. seen holds object numbers plus negative ids for continuation pieces.
struct ElementCheck {
  const Document& doc;
  const std::map<int64_t, std::pair<uint64_t, uint32_t>>& annotation_keys;
  const std::map<int64_t, PdfObject>& entries;
  uint64_t page_index;
  uint32_t page_number;
  bool strict;
  bool has_id_tree;
  std::vector<std::pair<int64_t, uint32_t>> claims;
  std::unordered_set<int64_t> seen;
};

bool check_structure_element(ElementCheck& c, const Dictionary& d, bool by_reference, uint32_t number,
                             std::optional<std::pair<int64_t, uint32_t>> identity, uint32_t parent, int depth);

bool check_element_reference(ElementCheck& c, const PdfObject& stored, uint32_t parent, int depth) {
  const Dictionary* d = resolve_reference(c.doc, stored).dict_or_stream_dict();
  if (!d) return false;
  auto n = ref_number(&stored);
  // A direct element is passed on with number 0 and by_reference false; check_structure_element
  // decides whether that is allowed.
  return check_structure_element(c, *d, n.has_value(), n.value_or(0), std::nullopt, parent, depth);
}

// A missing or null Pg passes, since the page is then inherited. One that is present must be a
// reference to the page being checked.
bool pg_on_page(const ElementCheck& c, const Dictionary& d) {
  const PdfObject* pg = d.find("Pg");
  if (!pg || resolve_reference(c.doc, *pg).is_null()) return true;
  auto n = ref_number(pg);
  return n && *n == c.page_number;
}

bool check_structure_kid(ElementCheck& c, const PdfObject& stored, uint32_t parent, int depth) {
  // Tests the stored value without resolving it, so an MCID given by reference is not taken here
  // and fails below for not being a dictionary.
  if (auto mcid = stored.integer_if()) {
    if (*mcid < 0) return false;
    // MCIDs are claimed just in strict mode. Without a ParentTree there is no page array, and the
    // claim comparison would refuse the page.
    if (c.strict) c.claims.emplace_back(*mcid, parent);
    return true;
  }
  const Dictionary* d = resolve_reference(c.doc, stored).dict_if();
  if (!d) return check_element_reference(c, stored, parent, depth);
  if (is_marked_content_reference(c.doc, *d)) {
    auto mcid = dict_get(c.doc, *d, "MCID").integer_if();
    if (!mcid || *mcid < 0 || !pg_on_page(c, *d)) return false;
    if (c.strict) c.claims.emplace_back(*mcid, parent);
    return true;
  }
  if (is_object_reference(c.doc, *d)) {
    if (!pg_on_page(c, *d)) return false;
    auto obj = ref_number(d->find("Obj"));
    if (!obj) return false;
    const Dictionary* target = resolve_reference(c.doc, *d->find("Obj")).dict_or_stream_dict();
    if (!target) return false;
    // The link must agree in both directions: StructParent of the annotation leads to this page
    // and this annotation, and the parent tree entry under that key refers to the element holding
    // the OBJR.
    if (c.strict) {
      auto k = dict_get(c.doc, *target, "StructParent").integer_if();
      if (!k) return false;
      auto a = c.annotation_keys.find(*k);
      if (a == c.annotation_keys.end() || a->second != std::make_pair(c.page_index, *obj)) return false;
      auto e = c.entries.find(*k);
      if (e == c.entries.end() || ref_number(&e->second) != std::optional<uint32_t>(parent)) return false;
    }
    return true;
  }
  return check_element_reference(c, stored, parent, depth + 1);
}

// Checks one element and, through check_structure_kid, everything below it. identity is given for
// split pieces: its first part is the id used for duplicate detection, its second the object
// number that kids and the parent tree refer to. d may therefore be a dictionary composed by
// piece_element_dictionary rather than the stored one.
bool check_structure_element(ElementCheck& c, const Dictionary& d, bool by_reference, uint32_t number,
                             std::optional<std::pair<int64_t, uint32_t>> identity, uint32_t parent, int depth) {
  if (depth >= kMaxStructureDepth + 1) return false;
  bool tested = true;
  int64_t id = identity ? identity->first : static_cast<int64_t>(number);
  // A direct element has no number to detect duplicates by or for the parent tree to name. It is
  // refused in strict mode and otherwise checked without being recorded.
  if (!identity && !by_reference) {
    if (c.strict) return false;
    tested = false;
  }
  if (tested && c.seen.count(id)) return false;
  // P must be a reference to the element this one was reached from; for top-level pieces that is
  // the container.
  if (ref_number(d.find("P")) != std::optional<uint32_t>(parent)) return false;
  if (const PdfObject* idv = d.find("ID")) {
    const PdfObject& v = resolve_reference(c.doc, *idv);
    // An ID is accepted if the root has an IDTree to find it in.
    if (!v.is_null() && !(v.is_string() && c.has_id_tree)) return false;
  }
  if (const PdfObject* r = d.find("Ref")) {
    const PdfObject& v = resolve_reference(c.doc, *r);
    if (!v.is_null() && !v.is_array()) return false;
  }
  for (const DictEntry& e : d) {
    if (!name_in_list(e.key, kElementKeys)) return false;
  }
  if (present(c.doc, d, "Type") && !name_is(c.doc, d, "Type", "StructElem")) return false;
  if (!dict_get(c.doc, d, "S").is_name()) return false;
  for (std::string_view key : kElementTextKeys) {
    const PdfObject& v = dict_get(c.doc, d, key);
    if (!v.is_null() && !v.is_string()) return false;
  }
  if (const PdfObject* a = d.find("A")) {
    const PdfObject& v = resolve_reference(c.doc, *a);
    if (v.is_dict_or_stream()) {
      if (!check_attribute_object(c.doc, *a)) return false;
    } else if (const Array* list = v.array_if()) {
      for (const PdfObject& x : *list) {
        if (!check_attribute_object(c.doc, x)) return false;
      }
    } else if (!v.is_null()) {
      return false;
    }
  }
  if (!pg_on_page(c, d)) return false;
  const uint32_t own = identity ? identity->second : number;
  if (tested) {
    c.seen.insert(id);
    // The real object number is recorded next to a piece's id, because the page array check looks
    // elements up by object number.
    if (identity || by_reference) c.seen.insert(static_cast<int64_t>(own));
  }
  const PdfObject* k = d.find("K");
  if (!k) return true;
  const PdfObject& kv = resolve_reference(c.doc, *k);
  if (kv.is_null()) return true;
  if (const Array* a = kv.array_if()) {
    if (a->size() > kMaxStructureArray) return false;
    for (const PdfObject& kid : *a) {
      if (!check_structure_kid(c, kid, own, depth)) return false;
    }
    return true;
  }
  return check_structure_kid(c, *k, own, depth);
}

// Builds the dictionary that is checked for a piece, without touching the document. A whole
// element is returned as stored. The first piece of a split by child elements keeps all entries
// but K; other pieces take the kPieceKeys entries, and K is set to the kids of this page.
std::optional<Dictionary> piece_element_dictionary(const Document& doc, const TagPiece& piece, uint32_t page) {
  const Dictionary* d = resolve_reference(doc, piece.element).dict_or_stream_dict();
  if (!d) return std::nullopt;
  if (!piece.kids) return *d;
  Dictionary out;
  if (piece.first && !piece.from_page_entry) {
    for (const DictEntry& e : *d) {
      if (e.key != "K") out.push_back(e.key, e.value);
    }
  } else {
    for (std::string_view key : kPieceKeys) {
      if (const PdfObject* v = d->find(key); v && !resolve_reference(doc, *v).is_null()) {
        out.push_back(std::string(key), *v);
      }
    }
  }
  // In a split by Pg the piece gets the page it stands on. The original Pg would name the first
  // element's page for every piece.
  if (piece.from_page_entry) dict_set(out, "Pg", ref(page));
  dict_set(out, "K", PdfObject::array(mcr_entries_to_mcids(*piece.kids, piece.from_page_entry ? 1 : 0, doc)));
  return out;
}

// Checks one annotation of page j and enters its StructParent key in out.annotation_keys.
// used_keys is shared by all pages and annotations, so a key used twice anywhere fails.
bool annotation_is_checked(const Document& doc, const PdfObject& stored, uint32_t page_number, uint64_t j,
                           const std::set<uint32_t>& on_page, std::set<int64_t>& used_keys,
                           TaggedChangeCheck& out) {
  const Dictionary* a = resolve_reference(doc, stored).dict_or_stream_dict();
  if (!a) return false;
  const bool widget = name_is(doc, *a, "Subtype", "Widget");
  for (const DictEntry& e : *a) {
    if (!name_in_list(e.key, kAnnotationKeys) && !(widget && name_in_list(e.key, kWidgetKeys))) return false;
  }
  if (present(doc, *a, "P") && ref_number(a->find("P")) != std::optional<uint32_t>(page_number)) return false;
  if (present(doc, *a, "StructParent")) {
    auto key = dict_get(doc, *a, "StructParent").integer_if();
    // A StructParent key needs a referenced annotation, since the key is stored together with the
    // annotation's object number.
    auto n = ref_number(&stored);
    if (!key || *key < 0 || !n || !used_keys.insert(*key).second) return false;
    out.annotation_keys[*key] = {j, *n};
  }
  if (!widget) {
    const bool link = name_is(doc, *a, "Subtype", "Link");
    if (link) {
      // A link may carry a URI, GoTo or Named action, and each of these has its own key list:
      // IsMap passes with URI but fails with GoTo.
      if (present(doc, *a, "A")) {
        const Dictionary* action = dict_get(doc, *a, "A").dict_or_stream_dict();
        if (!action) return false;
        auto s = dict_get_name(doc, *action, "S");
        if (!s) return false;
        for (const DictEntry& e : *action) {
          const bool ok = (*s == "URI" && name_in_list(e.key, kUriActionKeys)) ||
                          (*s == "GoTo" && name_in_list(e.key, kGoToActionKeys)) ||
                          (*s == "Named" && name_in_list(e.key, kNamedActionKeys));
          if (!ok) return false;
        }
        if (*s != "URI" && *s != "GoTo" && *s != "Named") return false;
      }
    } else if (present(doc, *a, "A") || present(doc, *a, "Dest")) {
      return false;
    }
  }
  // Linked annotations must lie on the same page, so keeping or dropping that page treats them
  // alike. Parent of a widget is exempt because it leads to a form field, not an annotation.
  for (std::string_view key : {"IRT", "Popup", "Parent"}) {
    if (widget && key == "Parent") continue;
    if (!present(doc, *a, key)) continue;
    auto n = ref_number(a->find(key));
    if (!n || !on_page.count(*n)) return false;
  }
  return true;
}

}  // namespace

// Decides whether pages of a tagged document can be changed with its structure tree kept in step.
// It checks the root entries, then pages and annotations while collecting their parent tree keys,
// then the parent tree against those keys, and last the elements of each page using the pieces in
// tags. nullopt means no; otherwise the collected keys and the flattened tree serve prune_tree.
std::optional<TaggedChangeCheck> check_tagged_page_changes(const Document& doc, const TagStructure& tags) {
  const Dictionary* catalog = catalog_dict(doc);
  if (!catalog) return std::nullopt;
  const Dictionary* root = dict_get(doc, *catalog, "StructTreeRoot").dict_or_stream_dict();
  if (!root) return std::nullopt;
  for (const DictEntry& e : *root) {
    if (!name_in_list(e.key, kRootKeys)) return std::nullopt;
  }
  if (present(doc, *root, "ClassMap")) {
    const Dictionary* cm = dict_get(doc, *root, "ClassMap").dict_if();
    if (!cm || cm->empty()) return std::nullopt;
    for (const DictEntry& e : *cm) {
      const Dictionary* v = resolve_reference(doc, e.value).dict_if();
      if (!v || !dict_get(doc, *v, "O").is_name()) return std::nullopt;
    }
  }
  const bool has_id_tree = present(doc, *root, "IDTree");
  if (has_id_tree) {
    const Dictionary* tree = dict_get(doc, *root, "IDTree").dict_if();
    if (!tree) return std::nullopt;
    NameTreeMap ids;
    std::unordered_set<uint32_t> visited;
    collect_name_tree(doc, *tree, ids, visited);
    if (ids.empty()) return std::nullopt;
    for (const auto& [name, value] : ids) {
      if (!value.is_reference() || !resolve_reference(doc, value).is_dict_or_stream()) return std::nullopt;
    }
  }
  if (present(doc, *root, "RoleMap")) {
    const Dictionary* rm = dict_get(doc, *root, "RoleMap").dict_if();
    if (!rm) return std::nullopt;
    for (const DictEntry& e : *rm) {
      if (!resolve_reference(doc, e.value).is_name()) return std::nullopt;
    }
  }
  const PageList pages = collect_pages(doc);
  {
    // A page object listed twice would have a single StructParents key for two page indices, so
    // page numbers must be distinct and non-zero.
    std::unordered_set<uint32_t> distinct;
    for (uint32_t n : pages) {
      if (n == 0 || !distinct.insert(n).second) return std::nullopt;
    }
  }
  TaggedChangeCheck out;
  std::set<int64_t> used_keys;
  for (uint64_t j = 0; j < pages.size(); ++j) {
    auto it = doc.objects.find(pages[j]);
    const Dictionary* page = it == doc.objects.end() ? nullptr : it->second.object.dict_or_stream_dict();
    if (!page) return std::nullopt;
    for (const DictEntry& e : *page) {
      if (!name_in_list(e.key, kPageKeys)) return std::nullopt;
    }
    if (present(doc, *page, "StructParents")) {
      auto key = dict_get(doc, *page, "StructParents").integer_if();
      if (!key || *key < 0 || !used_keys.insert(*key).second) return std::nullopt;
      out.page_keys[j] = *key;
    }
    if (present(doc, *page, "Annots")) {
      const Array* annots = dict_get(doc, *page, "Annots").array_if();
      if (!annots) return std::nullopt;
      // Filled before any annotation is checked, because an annotation may refer to one that comes
      // later in the same array.
      std::set<uint32_t> on_page;
      for (const PdfObject& a : *annots) {
        if (auto n = ref_number(&a)) on_page.insert(*n);
      }
      for (const PdfObject& a : *annots) {
        if (!annotation_is_checked(doc, a, pages[j], j, on_page, used_keys, out)) return std::nullopt;
      }
    }
  }
  const bool strict = present(doc, *root, "ParentTree");
  if (!strict) {
    // StructParents and StructParent keys have no meaning without a ParentTree to look them up in,
    // so finding any ends the check.
    if (!out.page_keys.empty() || !out.annotation_keys.empty()) return std::nullopt;
  } else {
    std::unordered_set<uint32_t> visited;
    NodeRange range;
    if (!read_parent_tree_node(doc, *root->find("ParentTree"), out.parent_tree, visited, 0, range)) {
      return std::nullopt;
    }
    if (out.parent_tree.size() > kMaxParentTreeEntries) return std::nullopt;
    // Keys and tree must match in both directions: each tree entry belongs to a page, as an array,
    // or to an annotation, as a dictionary, and each collected key has an entry.
    std::set<int64_t> page_key_values;
    for (const auto& [j, key] : out.page_keys) page_key_values.insert(key);
    for (const auto& [key, value] : out.parent_tree) {
      const PdfObject& v = resolve_reference(doc, value);
      if (page_key_values.count(key)) {
        if (!v.is_array()) return std::nullopt;
      } else if (!out.annotation_keys.count(key) || !v.is_dict_or_stream()) {
        return std::nullopt;
      }
    }
    for (int64_t key : page_key_values) {
      if (!out.parent_tree.count(key)) return std::nullopt;
    }
    for (const auto& [key, where] : out.annotation_keys) {
      if (!out.parent_tree.count(key)) return std::nullopt;
    }
    if (const PdfObject* next = root->find("ParentTreeNextKey"); next && !resolve_reference(doc, *next).is_null()) {
      auto n = resolve_reference(doc, *next).integer_if();
      // An empty tree counts as highest key -1, so a next key of 0 passes. With keys up to 7 the
      // next key must be at least 8.
      const int64_t highest = out.parent_tree.empty() ? -1 : out.parent_tree.rbegin()->first;
      if (!n || *n <= highest) return std::nullopt;
    }
  }
  for (uint64_t j = 0; j < pages.size(); ++j) {
    // A fresh ElementCheck per page: claims and seen start empty, so the pieces of an element
    // split over two pages do not count as duplicates of each other.
    ElementCheck c{doc, out.annotation_keys, out.parent_tree, j, pages[j], strict, has_id_tree, {}, {}};
    std::optional<Array> page_array;
    if (auto key = out.page_keys.find(j); key != out.page_keys.end()) {
      if (auto e = out.parent_tree.find(key->second); e != out.parent_tree.end()) {
        if (const Array* a = resolve_reference(doc, e->second).array_if()) page_array = *a;
      }
    }
    if (auto list = tags.pages.find(j); list != tags.pages.end()) {
      for (const TagPiece& piece : list->second) {
        if (!piece.kids) {
          if (!check_element_reference(c, piece.element, tags.container, 0)) return std::nullopt;
          continue;
        }
        auto e = ref_number(&piece.element);
        if (!e) return std::nullopt;
        auto d = piece_element_dictionary(doc, piece, pages[j]);
        if (!d) return std::nullopt;
        // The complement makes a continuation id negative, apart from any object number. Page
        // index 3 and element 12 give ~15, which is -16.
        const int64_t id = piece.first ? static_cast<int64_t>(*e) : ~static_cast<int64_t>(j + *e);
        if (!check_structure_element(c, *d, true, *e, std::make_pair(id, *e), tags.container, 0)) return std::nullopt;
      }
    }
    if (page_array) {
      if (page_array->size() > kMaxStructureArray) return std::nullopt;
      // Each array entry must be null, an element met while checking this page, or an artifact
      // whose Pg is this page. An element that belongs to no piece of the page ends the check.
      for (const PdfObject& v : *page_array) {
        const PdfObject& r = resolve_reference(doc, v);
        if (r.is_null()) continue;
        if (auto n = ref_number(&v); n && c.seen.count(static_cast<int64_t>(*n))) continue;
        const Dictionary* d = r.dict_if();
        if (d && name_is(doc, *d, "S", "Artifact") && ref_number(d->find("Pg")) == std::optional<uint32_t>(pages[j])) {
          continue;
        }
        return std::nullopt;
      }
    }
    std::unordered_set<int64_t> claimed;
    // The MCID is the index into the page array. If element 40 claims MCID 2, entry 2 must exist
    // and refer to object 40, and no other claim on this page may use 2.
    for (const auto& [m, element] : c.claims) {
      if (!page_array || m < 0 || static_cast<uint64_t>(m) >= page_array->size()) return std::nullopt;
      if (!claimed.insert(m).second) return std::nullopt;
      if (ref_number(&(*page_array)[static_cast<size_t>(m)]) != std::optional<uint32_t>(element)) return std::nullopt;
    }
  }
  // Article threads pass if absent, null or an empty array.
  if (const PdfObject* threads = catalog->find("Threads")) {
    const PdfObject& t = resolve_reference(doc, *threads);
    if (!t.is_null() && !(t.is_array() && t.as_array().empty())) return std::nullopt;
  }
  return out;
}

// ---- structure entries ----

void collect_structure_elements(const Document& doc, const PdfObject& value, std::set<uint32_t>& elements,
                                int depth) {
  // Adds the object numbers of all elements reachable from value. Direct elements are walked but
  // have no number to add; marked content and object references are not elements and end their
  // branch.
  if (depth > kMaxStructureDepth) return;
  const PdfObject* current = &value;
  // A K that is not an array is followed in this loop, while arrays recurse once per entry. Depth
  // is counted in both cases.
  for (;;) {
    const PdfObject& v = resolve_reference(doc, *current);
    if (const Array* a = v.array_if()) {
      for (const PdfObject& e : *a) collect_structure_elements(doc, e, elements, depth + 1);
      return;
    }
    const Dictionary* d = v.dict_if();
    if (!d || is_marked_content_reference(doc, *d) || is_object_reference(doc, *d)) return;
    // An element already in the set has been walked, so stopping here also ends cycles.
    if (auto n = ref_number(current); n && !elements.insert(*n).second) return;
    const PdfObject* k = d->find("K");
    if (!k || depth >= kMaxStructureDepth) return;
    current = k;
    ++depth;
  }
}

// Removes object references whose target is not in kept, and Ref entries leading to elements
// outside elements. Referenced arrays and dictionaries are rewritten in place under their own
// number and value is returned unchanged; direct ones come back as a new value. nullopt tells the
// caller to drop the entry.
std::optional<PdfObject> prune_structure_kids(Document& doc, const PdfObject& value,
                                              const std::set<uint32_t>& elements, const std::set<uint32_t>& kept,
                                              std::set<uint32_t>& visited, int depth) {
  if (depth > kMaxStructureDepth) return value;
  const PdfObject& v = resolve_reference(doc, value);
  auto number = ref_number(&value);
  if (const Array* a = v.array_if()) {
    // A copy, because the recursion replaces objects in doc and could invalidate a pointer into
    // the array.
    const Array items = *a;
    Array out;
    out.reserve(items.size());
    for (const PdfObject& e : items) {
      if (auto r = prune_structure_kids(doc, e, elements, kept, visited, depth + 1)) out.push_back(std::move(*r));
    }
    if (number) {
      set_object(doc, *number, PdfObject::array(std::move(out)));
      return value;
    }
    return PdfObject::array(std::move(out));
  }
  if (const Dictionary* d = v.dict_if()) {
    // Objects already rewritten are not entered again, which also ends cycles.
    if (number && !visited.insert(*number).second) return value;
    if (is_object_reference(doc, *d)) {
      auto obj = ref_number(d->find("Obj"));
      if (!obj || !kept.count(*obj)) return std::nullopt;
    }
    Dictionary copy = *d;
    if (const Array* refs = dict_get(doc, copy, "Ref").array_if()) {
      Array filtered;
      for (const PdfObject& r : *refs) {
        if (auto n = ref_number(&r); n && elements.count(*n)) filtered.push_back(r);
      }
      if (filtered.empty()) {
        dict_remove(copy, "Ref");
      } else {
        dict_set(copy, "Ref", PdfObject::array(std::move(filtered)));
      }
    }
    if (const PdfObject* k = copy.find("K")) {
      // Copied before the recursion, since copy is changed with its result.
      const PdfObject kid = *k;
      auto pruned = prune_structure_kids(doc, kid, elements, kept, visited, depth + 1);
      if (pruned) {
        dict_set(copy, "K", std::move(*pruned));
      } else {
        // The single kid was dropped, so K goes too. The element itself remains, now without
        // content.
        dict_remove(copy, "K");
      }
    }
    if (number) {
      set_object(doc, *number, PdfObject::dict(std::move(copy)));
      return value;
    }
    return PdfObject::dict(std::move(copy));
  }
  return value;
}

// With flag 1, a dictionary of Type MCR is reduced to its plain MCID; this fits pieces split by
// Pg, whose element gets the page as its own Pg. Other entries, and all entries under another
// flag, pass through in the same order.
std::vector<PdfObject> mcr_entries_to_mcids(const std::vector<PdfObject>& entries, uint8_t flag, const Document& doc) {
  std::vector<PdfObject> out;
  out.reserve(entries.size());
  for (const PdfObject& e : entries) {
    const Dictionary* d = flag == 1 ? resolve_reference(doc, e).dict_if() : nullptr;
    if (d && name_is(doc, *d, "Type", "MCR") && present(doc, *d, "MCID")) {
      out.push_back(dict_get(doc, *d, "MCID"));
    } else {
      out.push_back(e);
    }
  }
  return out;
}

std::vector<PdfObject> import_object_list(const std::vector<PdfObject>& objects, ImportMap& map, Document& target,
                                          const Document& source) {
  std::vector<PdfObject> out;
  out.reserve(objects.size());
  for (const PdfObject& o : objects) out.push_back(import_object(target, map, source, o));
  return out;
}

// ---- carry-over ----

namespace {

// Gives a dictionary of the output for updating, or null if value is direct, missing or not a
// dictionary. The pointer leads into the object table, so callers fetch it again after adding
// objects.
Dictionary* output_dict(Document& out, const PdfObject& value) {
  auto n = ref_number(&value);
  if (!n) return nullptr;
  auto it = out.objects.find(*n);
  if (it == out.objects.end() || !it->second.object.dict_or_stream_dict()) return nullptr;
  return object_for_update(out, *n)->object.dict_or_stream_dict_mut();
}

// Builds the container's new K in plan order, so reading order follows the new page order. Pages
// from other sources and pages without pieces add nothing. The caller stores the returned array.
Array rebuild_top_level(RebuildState& st, SourceWorkingCopy& primary, const SourceOutcome& outcome) {
  const Document& src = primary.document;
  Array k;
  for (const PlannedPage& p : st.plan) {
    if (p.source_key != kPrimarySource) continue;
    // kept_page_index leads from the page index in the source to the page's object number in the
    // output.
    auto page = outcome.kept_page_index.find(p.page_index);
    auto pieces = st.tag_structure->pages.find(p.page_index);
    if (page == outcome.kept_page_index.end() || pieces == st.tag_structure->pages.end()) continue;
    const uint32_t pg = page->second;
    for (const TagPiece& piece : pieces->second) {
      PdfObject e = import_object(st.out, primary.import_map, src, piece.element);
      if (!piece.kids) {
        k.push_back(std::move(e));
        continue;
      }
      Array l2 = import_object_list(mcr_entries_to_mcids(*piece.kids, piece.from_page_entry ? 1 : 0, src),
                                    primary.import_map, st.out, src);
      // A continuation becomes a new element with the copied kPieceKeys entries. This works even
      // if the page of the first piece was dropped, since nothing here relies on that piece being
      // present.
      if (!piece.first) {
        Dictionary d;
        if (const Dictionary* old = resolve_reference(src, piece.element).dict_or_stream_dict()) {
          for (std::string_view key : kPieceKeys) {
            const PdfObject* v = old->find(key);
            if (v && !resolve_reference(src, *v).is_null()) {
              d.push_back(std::string(key), import_object(st.out, primary.import_map, src, *v));
            }
          }
        }
        if (piece.from_page_entry) d.push_back("Pg", ref(pg));
        d.push_back("K", PdfObject::array(l2));
        const Reference ne = add_object(st.out, PdfObject::dict(std::move(d)));
        // Kids that are elements still name the original element as P after the import and must be
        // pointed at the new one. Bare MCIDs have no dictionary and are passed over by
        // output_dict.
        if (!piece.from_page_entry) {
          for (const PdfObject& kid : l2) {
            if (Dictionary* kd = output_dict(st.out, kid)) dict_set(*kd, "P", ref(ne.number));
          }
        }
        k.push_back(PdfObject(ne));
      } else {
        // The first piece reuses the imported element but replaces its K, which would otherwise
        // still list the kids belonging to other pages.
        if (Dictionary* ed = output_dict(st.out, e)) {
          dict_set(*ed, "K", PdfObject::array(std::move(l2)));
          if (piece.from_page_entry) dict_set(*ed, "Pg", ref(pg));
        }
        k.push_back(std::move(e));
      }
    }
  }
  return k;
}

// Brings the carried tree in line with the pages that were kept: kids, structure destinations,
// IDTree and ParentTree. top must already be the container's K, and st.tagged_change_check must be
// set, as it is dereferenced below; carry_structure_tree sees to both.
void prune_tree(RebuildState& st, SourceWorkingCopy& primary, const SourceOutcome& outcome, const PdfObject& sr,
                uint32_t nk, const Array& top) {
  Document& out = st.out;
  std::set<uint32_t> annotations;
  // The set answers membership, this list gives page order for the SD step. The order of insertion
  // keeps each annotation once.
  std::vector<uint32_t> annotation_order;
  std::set<int64_t> struct_parents;
  for (uint32_t page : collect_pages(out)) {
    auto it = out.objects.find(page);
    const Dictionary* pd = it == out.objects.end() ? nullptr : it->second.object.dict_or_stream_dict();
    const Array* annots = pd ? dict_get(out, *pd, "Annots").array_if() : nullptr;
    if (!annots) continue;
    for (const PdfObject& a : *annots) {
      auto n = ref_number(&a);
      if (!n) continue;
      if (annotations.insert(*n).second) annotation_order.push_back(*n);
      if (const Dictionary* ad = resolve_reference(out, a).dict_if()) {
        if (auto sp = dict_get(out, *ad, "StructParent").integer_if()) struct_parents.insert(*sp);
      }
    }
  }
  // Elements still reachable from the new top level. The later steps test against this set, so it
  // has to be complete before any of them runs.
  std::set<uint32_t> reachable;
  const PdfObject top_value = PdfObject::array(top);
  collect_structure_elements(out, top_value, reachable, 0);
  std::set<uint32_t> visited;
  auto pruned = prune_structure_kids(out, top_value, reachable, annotations, visited, 0);
  set_object_entry(out, nk, "K", pruned ? std::move(*pruned) : PdfObject::array());

  for (uint32_t n : annotation_order) {
    Dictionary* ad = output_dict(out, ref(n));
    if (!ad) continue;
    PdfObject* a = ad->find_mut("A");
    if (!a || !a->is_dict()) continue;
    const PdfObject& sd = dict_get(out, a->as_dict(), "SD");
    const Array* list = sd.array_if();
    if (!list || list->empty()) continue;
    auto first = ref_number(&(*list)[0]);
    // A GoTo link whose structure destination names a dropped element loses SD; its D entry is not
    // touched.
    if (!first || !reachable.count(*first)) dict_remove(a->as_dict_mut(), "SD");
  }

  Dictionary* root = output_dict(out, sr);
  if (!root) return;
  if (const Dictionary* tree = dict_get(out, *root, "IDTree").dict_if()) {
    NameTreeMap ids;
    std::unordered_set<uint32_t> seen;
    collect_name_tree(out, *tree, ids, seen);
    // The tree is rebuilt as a single node holding just the IDs of reachable elements. If none is
    // left, the entry is removed.
    Array names;
    for (const auto& [name, value] : ids) {
      if (auto n = ref_number(&value); n && reachable.count(*n)) {
        names.push_back(PdfObject::string(name));
        names.push_back(value);
      }
    }
    root = output_dict(out, sr);
    if (names.empty()) {
      dict_remove(*root, "IDTree");
    } else {
      Dictionary node;
      node.push_back("Names", PdfObject::array(std::move(names)));
      const Reference r = add_object(out, PdfObject::dict(std::move(node)));
      // add_object has changed the object table since root was last fetched, so the pointer is
      // looked up again.
      root = output_dict(out, sr);
      dict_set(*root, "IDTree", PdfObject(r));
    }
  }
  root = output_dict(out, sr);
  if (!root || !root->contains("ParentTree")) return;
  const TaggedChangeCheck& check = *st.tagged_change_check;
  // Keys are kept, not renumbered, so StructParents and StructParent in the output stay valid.
  // With keys 0, 1, 2 and 7 and the page of key 1 dropped, Nums holds 0, 2 and 7, and an existing
  // ParentTreeNextKey is still above the highest.
  std::set<int64_t> kept;
  for (const auto& [index, page] : outcome.kept_page_index) {
    if (auto k = check.page_keys.find(index); k != check.page_keys.end()) kept.insert(k->second);
  }
  // An annotation key survives if the annotation is on an output page and the element its entry
  // names was imported and is still reachable.
  for (int64_t key : struct_parents) {
    if (!check.annotation_keys.count(key)) continue;
    auto entry = check.parent_tree.find(key);
    if (entry == check.parent_tree.end()) continue;
    auto n = ref_number(&entry->second);
    if (!n) continue;
    // parent_tree holds source numbers while reachable holds output numbers, hence the step
    // through the import map.
    auto mapped = primary.import_map.find(*n);
    if (mapped != primary.import_map.end() && reachable.count(mapped->second)) kept.insert(key);
  }
  Array nums;
  // std::map yields the keys in rising order, as a number tree requires.
  for (const auto& [key, value] : check.parent_tree) {
    if (!kept.count(key)) continue;
    nums.push_back(PdfObject::integer(key));
    nums.push_back(import_object(out, primary.import_map, primary.document, value));
  }
  Dictionary node;
  node.push_back("Nums", PdfObject::array(std::move(nums)));
  const Reference r = add_object(out, PdfObject::dict(std::move(node)));
  root = output_dict(out, sr);
  if (root) dict_set(*root, "ParentTree", PdfObject(r));
}

}  // namespace

// Carries the primary document's structure tree into the output catalog. Drop does nothing; Prune
// also rebuilds the top level from the page pieces and, when pages were dropped, prunes what led
// to them. Other modes keep the tree as imported. The output catalog must exist and the primary's
// outcome must be filled in before this runs.
void carry_structure_tree(RebuildState& st) {
  if (st.tag_mode == TagMode::Drop) return;
  SourceWorkingCopy& primary = st.copies.at(std::string(kPrimarySource));
  const SourceOutcome& outcome = st.outcomes.at(std::string(kPrimarySource));
  const Document& src = primary.document;
  const Dictionary* catalog = catalog_dict(src);
  const PdfObject* root = catalog ? catalog->find("StructTreeRoot") : nullptr;
  if (!root) return;
  PdfObject sr = import_object(st.out, primary.import_map, src, *root);
  // Values are collected first and set afterwards, because each import may add objects to st.out,
  // and the catalog pointer should be fetched when that is over.
  std::vector<std::pair<std::string, PdfObject>> entries;
  entries.emplace_back("StructTreeRoot", sr);
  for (std::string_view key : {"MarkInfo", "Threads"}) {
    const PdfObject* v = catalog->find(key);
    if (v && !resolve_reference(src, *v).is_null()) {
      entries.emplace_back(std::string(key), import_object(st.out, primary.import_map, src, *v));
    }
  }
  if (const PdfObject* af = catalog->find("AF"); af && resolve_reference(src, *af).is_array()) {
    entries.emplace_back("AF", import_object(st.out, primary.import_map, src, *af));
  }
  ObjectEntry* out_catalog = object_for_update(st.out, st.catalog_number);
  Dictionary* d = out_catalog ? out_catalog->object.dict_or_stream_dict_mut() : nullptr;
  if (!d) return;
  for (auto& [key, value] : entries) dict_set(*d, std::move(key), std::move(value));

  if (st.tag_mode != TagMode::Prune || !st.tag_structure || !sr.is_reference()) return;
  // Translates the container from its source number to its number in the output. Without a mapping
  // the imported tree is left as it is.
  auto nk = primary.import_map.find(st.tag_structure->container);
  if (nk == primary.import_map.end()) return;
  Array top = rebuild_top_level(st, primary, outcome);
  set_object_entry(st.out, nk->second, "K", PdfObject::array(top));
  // With all primary pages kept, reordering the top level is enough and nothing has to be pruned.
  // The test also ensures that prune_tree has a change check to read.
  if (!st.tagged_change_check || outcome.kept_page_index.size() >= primary.pages.size()) return;
  prune_tree(st, primary, outcome, sr, nk->second, top);
}

}  // namespace tesk::pdf
