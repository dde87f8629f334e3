// Bookmarks of a page rebuild: one level of outline items carried into the new document with
// its targets remapped and dead items dropped, sibling and child links, and the merge that
// gives the new document its Outlines (the primary's tree, or one bookmark per document).
#include "organise/organise_bookmarks.hpp"

#include <algorithm>

#include "organise/outline.hpp"
#include "organise/organise_rebuild.hpp"
#include "organise/organise_types.hpp"

namespace tesk::pdf {

namespace {

// Each failure raised by the two outline walks goes through here, so both come back as DAMAGED
// under the organise job name, with the password flag false and only the message differing.
EngineError bookmark_error(std::string_view message) {
  return job_error_with_password_flag(ErrorCode::DAMAGED, kOrganiseJob, message, false);
}

// These keys hold positions in the source's tree, so copying them would carry over links to items
// that may be dropped. Parent, First, Last, Next, Prev and Count are rebuilt from the items that
// were kept.
bool is_link_key(std::string_view key) {
  return key == "Parent" || key == "First" || key == "Last" || key == "Next" || key == "Prev" || key == "Count";
}

// Returns null when the number is unknown or the object holds no dictionary; both walks take that
// as the end of the current level, not as an error.
const Dictionary* source_item(const Document& source, uint32_t number) {
  auto it = source.objects.find(number);
  return it == source.objects.end() ? nullptr : it->second.object.dict_or_stream_dict();
}

// A negative Count marks an item whose children are folded away. A missing or zero Count reads as
// open.
bool closed_item(const Document& source, const Dictionary& item) {
  const std::optional<int64_t> count = dict_get_integer(source, item, "Count");
  return count && *count < 0;
}

// A GoTo action's destination, unresolved; a missing D counts as Null.
const PdfObject& goto_destination(const Dictionary& action) {
  const PdfObject* d = action.find("D");
  return d ? *d : shared_null();
}

// Takes an already resolved action. Anything without a dictionary is simply not a GoTo, so callers
// may pass a null object.
bool is_goto(const Document& source, const PdfObject& action) {
  const Dictionary* dict = action.dict_or_stream_dict();
  return dict != nullptr && dict_get(source, *dict, "S").is_name("GoTo");
}

}  // namespace

// Walks one level along Next and recurses into First before deciding about an item, because an
// item with a dead target still stays when one of its children does. `visited` is shared by the
// whole walk, so a repeat is found on whatever level it occurs, while `depth` grows by one per
// level. Any error ends the walk at once and is passed up through all levels.
tl::expected<std::vector<uint32_t>, EngineError> remap_outline_items(const NavigationContext& ctx, Document& target,
                                                                    const PdfObject& first, uint32_t parent,
                                                                    bool structure_dropped,
                                                                    bool pageless_element_kept,
                                                                    std::unordered_set<uint32_t>& visited, int depth) {
  if (depth > kMaxOutlineDepth) return tl::unexpected(bookmark_error(kOutlineStructureMessage));
  const Document& source = ctx.source;
  std::vector<uint32_t> kept;
  const PdfObject* current = &first;
  // Only references are followed, so a null or a directly stored value in First or Next ends the
  // level.
  while (const Reference* ref = current->reference_if()) {
    // The insert fails when the item was met before, which stops a Next or First chain that loops
    // back. The size test caps the items of the whole tree, not of this level.
    if (!visited.insert(ref->number).second || visited.size() > kMaxOutlineItems) {
      return tl::unexpected(bookmark_error(kOutlineStructureMessage));
    }
    const Dictionary* item = source_item(source, ref->number);
    // A link to a missing item cuts the level short; the siblings gathered so far are still linked
    // and returned.
    if (item == nullptr) break;
    const PdfObject* next = item->find("Next");
    // The number is taken before the item is built because the children need it for their Parent
    // entry. From here on, the object must either be filled by set_object or taken out again by
    // remove_object.
    const uint32_t reserved = add_object(target, PdfObject::dict()).number;
    const PdfObject* child = item->find("First");
    // The call is made even without a First, and then returns an empty list. Its depth check still
    // runs, so an item at depth kMaxOutlineDepth fails here, with or without children.
    auto children = remap_outline_items(ctx, target, child ? *child : shared_null(), reserved, structure_dropped,
                                        pageless_element_kept, visited, depth + 1);
    if (!children) return tl::unexpected(std::move(children.error()));

    const PdfObject& dest = dict_get(source, *item, "Dest");
    const PdfObject& action = dict_get(source, *item, "A");
    const PdfObject& element = dict_get(source, *item, "SE");
    // A destination that led nowhere in the input counts as none: the item stays a bookmark
    // without it rather than vanishing as if the plan had dropped its page.
    const bool has_dest = !dest.is_null() && destination_on_source_page(ctx, *item->find("Dest"));
    // Same rule as for the destination: a GoTo that already led nowhere in the input does not make
    // the item a candidate for removal.
    const bool has_action = !action.is_null() && !goto_leads_nowhere(ctx, action);
    // An item that had no working target to begin with, such as a plain heading, cannot lose one,
    // so it is kept whatever the plan drops.
    const bool without_target = !has_dest && !has_action && element.is_null();
    bool survived = false;
    Dictionary built;
    for (const DictEntry& entry : item->entries()) {
      if (is_link_key(entry.key)) continue;
      if (entry.key == "Dest") {
        // When the page is gone the entry is left out and `survived` stays false. The item then
        // remains only if it has kept children, as a heading without this destination.
        if (auto mapped = map_destination(ctx, target, entry.value)) {
          built.push_back("Dest", std::move(*mapped));
          survived = true;
        }
      } else if (entry.key == "A") {
        // With a working Dest, the destination alone decides survival, so no path in this branch
        // sets `survived`. For example, an item whose Dest page was dropped goes away even if it
        // also has a URI action, unless a child was kept.
        if (has_dest) {
          // Beside a Dest the action is carried as it is, unless it is a GoTo whose own
          // destination is gone: copying it would point the bookmark at a null page.
          if (is_goto(source, action) &&
              !map_destination(ctx, target, goto_destination(*action.dict_or_stream_dict()))) {
            continue;
          }
          built.push_back("A", import_object(target, ctx.map, source, entry.value));
        } else if (action.dict_or_stream_dict() == nullptr) {
          // A value that is no dictionary is carried over but does not count as a surviving
          // target.
          built.push_back("A", import_object(target, ctx.map, source, entry.value));
        } else if (is_goto(source, action)) {
          // The action is rebuilt key by key so that D can be replaced. Importing it whole would
          // bring along the destination as it stood in the source. If D cannot be mapped, the item
          // gets no A entry at all.
          const Dictionary& goto_action = *action.dict_or_stream_dict();
          if (auto mapped = map_destination(ctx, target, goto_destination(goto_action))) {
            Dictionary copy;
            for (const DictEntry& e : goto_action.entries()) {
              if (e.key != "D") copy.push_back(e.key, import_object(target, ctx.map, source, e.value));
            }
            copy.set("D", std::move(*mapped));
            built.push_back("A", PdfObject::dict(std::move(copy)));
            survived = true;
          }
        } else {
          // Other action types do not hang on a kept page, so they count as a live target as they
          // are.
          built.push_back("A", import_object(target, ctx.map, source, entry.value));
          survived = true;
        }
      } else if (entry.key == "SE") {
        // A structure element decides about the item only when neither a Dest nor an action does;
        // here it is just carried along, or left out when the new document has no structure to
        // point into.
        if (has_dest || has_action) {
          if (!structure_dropped) built.push_back("SE", import_object(target, ctx.map, source, entry.value));
          continue;
        }
        // An element that names no page by reference cannot be tested against the plan, so the
        // caller's answer for such elements is used. With a Pg reference, the item lives exactly
        // when that page object was kept.
        bool verdict = pageless_element_kept;
        if (const Dictionary* se = element.dict_or_stream_dict()) {
          if (const PdfObject* page = se->find("Pg"); page != nullptr && page->is_reference()) {
            verdict = ctx.outcome.kept_page_object.count(page->as_reference().number) != 0;
          }
        }
        // Survival and the SE entry are separate: with the structure dropped, the item stays as a
        // bookmark but loses its SE.
        if (verdict) {
          survived = true;
          if (!structure_dropped) built.push_back("SE", import_object(target, ctx.map, source, entry.value));
        }
      } else {
        built.push_back(entry.key, import_object(target, ctx.map, source, entry.value));
      }
    }
    // Three independent reasons keep an item. For example, a chapter whose own page was dropped
    // stays when a section below it still leads to a kept page.
    if (without_target || survived || !children->empty()) {
      built.push_back("Parent", PdfObject::reference(parent));
      set_object(target, reserved, PdfObject::dict(std::move(built)));
      // Must follow set_object, which stores the dictionary that First, Last and Count are then
      // written into. The children have their own Count by now, since their level is already
      // finished.
      set_outline_children(target, reserved, *children, closed_item(source, *item));
      kept.push_back(reserved);
    } else {
      // No kept child can still name this number as its Parent, because this branch is reached
      // only with an empty child list.
      remove_object(target, reserved);
      // The counter is what bookmarks_removed() later reads to tell whether the plan cost the user
      // a bookmark.
      ++ctx.outcome.bookmarks_removed;
    }
    current = next ? next : &shared_null();
  }
  link_outline_siblings(target, parent, kept);
  return kept;
}

// Follows the same walk as remap_outline_items, with a fixed set of keys in place of a full copy.
// Structure elements play no part here: only Dest and A decide whether an item has lost its
// target.
tl::expected<std::vector<uint32_t>, EngineError> import_outline_items(const NavigationContext& ctx, Document& target,
                                                                     const PdfObject& first, uint32_t parent,
                                                                     std::unordered_set<uint32_t>& visited, int depth) {
  if (depth > kMaxOutlineDepth) return tl::unexpected(bookmark_error(kOutlineStructureMessage));
  const Document& source = ctx.source;
  std::vector<uint32_t> kept;
  const PdfObject* current = &first;
  while (const Reference* ref = current->reference_if()) {
    // The two tests are kept apart so that a looping outline is reported as broken structure,
    // while one that is merely too long gets the message about too many bookmarks.
    if (!visited.insert(ref->number).second) return tl::unexpected(bookmark_error(kOutlineStructureMessage));
    if (visited.size() > kMaxOutlineItems) return tl::unexpected(bookmark_error(kTooManyImportedBookmarks));
    const Dictionary* item = source_item(source, ref->number);
    if (item == nullptr) break;
    const PdfObject* next = item->find("Next");
    const PdfObject* dest = item->find("Dest");
    const PdfObject* action = item->find("A");
    std::optional<PdfObject> mapped_dest = dest ? map_destination(ctx, target, *dest) : std::nullopt;
    std::optional<PdfObject> mapped_action = action ? remap_action(ctx, target, *action, 0) : std::nullopt;
    const uint32_t reserved = add_object(target, PdfObject::dict()).number;
    const PdfObject* child = item->find("First");
    auto children = import_outline_items(ctx, target, child ? *child : shared_null(), reserved, visited, depth + 1);
    if (!children) return tl::unexpected(std::move(children.error()));
    // Targets that led nowhere in the input do not count: such an item stays, without them.
    const bool had_target =
        (dest && !resolve_reference(source, *dest).is_null() && destination_on_source_page(ctx, *dest)) ||
        (action && !resolve_reference(source, *action).is_null() && !goto_leads_nowhere(ctx, *action));
    if (!mapped_dest && !mapped_action && had_target && children->empty()) {
      remove_object(target, reserved);
      ++ctx.outcome.bookmarks_removed;
      // The step to the next sibling has to be made before `continue`. Otherwise the same item
      // would come up again and be refused as a repeat.
      current = next ? next : &shared_null();
      continue;
    }
    Dictionary built;
    built.push_back("Parent", PdfObject::reference(parent));
    // Keys whose value resolves to null are left out rather than written as null entries.
    for (std::string_view key : {"Title", "C", "F"}) {
      const PdfObject* value = item->find(key);
      if (value != nullptr && !resolve_reference(source, *value).is_null()) {
        built.push_back(std::string(key), import_object(target, ctx.map, source, *value));
      }
    }
    if (mapped_dest) built.push_back("Dest", std::move(*mapped_dest));
    if (mapped_action) built.push_back("A", std::move(*mapped_action));
    set_object(target, reserved, PdfObject::dict(std::move(built)));
    set_outline_children(target, reserved, *children, closed_item(source, *item));
    kept.push_back(reserved);
    current = next ? next : &shared_null();
  }
  link_outline_siblings(target, parent, kept);
  return kept;
}

// Expects the items in reading order and overwrites whatever links they had. For siblings 10, 12
// and 15, item 10 gets only Next 12, item 12 gets Prev 10 and Next 15, and item 15 gets only Prev
// 12.
void link_outline_siblings(Document& target, uint32_t parent, const std::vector<uint32_t>& siblings) {
  for (size_t i = 0; i < siblings.size(); ++i) {
    ObjectEntry* entry = object_for_update(target, siblings[i]);
    Dictionary* dict = entry ? entry->object.dict_if_mut() : nullptr;
    if (dict == nullptr) continue;
    dict->set("Parent", PdfObject::reference(parent));
    // Old links are cleared first because the ends of the list set only one of the two, and a
    // leftover would point outside the level.
    dict->remove("Prev");
    dict->remove("Next");
    if (i > 0) dict->set("Prev", PdfObject::reference(siblings[i - 1]));
    if (i + 1 < siblings.size()) dict->set("Next", PdfObject::reference(siblings[i + 1]));
  }
}

// Call this after the children are complete, as their Count entries feed the sum. With one child
// of Count 3 and one of Count -2, the sum is 1 + 3 + 1 = 5, stored as 5 for an open item and -5
// for a closed one. Without children all three keys are removed, so a closed mark is lost with
// them.
void set_outline_children(Document& target, uint32_t item, const std::vector<uint32_t>& children, bool closed) {
  auto it = target.objects.find(item);
  if (it == target.objects.end() || !it->second.object.is_dict()) return;
  const int64_t count = children.empty() ? 0 : count_subtree_items(target, children);
  Dictionary& dict = object_for_update(target, item)->object.as_dict_mut();
  if (children.empty()) {
    dict.remove("First");
    dict.remove("Last");
    dict.remove("Count");
    return;
  }
  dict.set("First", PdfObject::reference(children.front()));
  dict.set("Last", PdfObject::reference(children.back()));
  dict.set("Count", PdfObject::integer(closed ? -count : count));
}

// Counts the items shown when this level is unfolded: one for each item, plus the positive Count
// of those that are open. A closed item adds only itself, since its negative Count is skipped.
int64_t count_subtree_items(const Document& target, const std::vector<uint32_t>& items) {
  int64_t total = 0;
  for (uint32_t number : items) {
    total += 1;
    auto it = target.objects.find(number);
    const Dictionary* dict = it == target.objects.end() ? nullptr : it->second.object.dict_or_stream_dict();
    if (dict == nullptr) continue;
    const std::optional<int64_t> count = dict_get_integer(target, *dict, "Count");
    if (count && *count > 0) total += *count;
  }
  return total;
}

// Applies the limits of remap_outline_items with an explicit stack in place of recursion. Levels
// are taken in another order, but the set of items reached and the deepest level are the same, so
// the verdict agrees. The limits must be changed in both places together.
std::optional<std::string_view> outline_remap_refusal(const Document& doc) {
  const Dictionary* catalog = catalog_dict(doc);
  const Dictionary* outlines = catalog ? dict_get(doc, *catalog, "Outlines").dict_or_stream_dict() : nullptr;
  if (outlines == nullptr) return std::nullopt;
  // The levels still to walk: the first link of each, and its depth.
  std::vector<std::pair<const PdfObject*, int>> levels;
  if (const PdfObject* first = outlines->find("First")) levels.emplace_back(first, 0);
  std::unordered_set<uint32_t> visited;
  while (!levels.empty()) {
    auto [current, depth] = levels.back();
    levels.pop_back();
    if (depth > kMaxOutlineDepth) return kOutlineStructureMessage;
    while (const Reference* ref = current->reference_if()) {
      // One set serves all levels, so an item reached from two places is refused just as in the
      // remapping walk.
      if (!visited.insert(ref->number).second || visited.size() > kMaxOutlineItems) return kOutlineStructureMessage;
      const Dictionary* item = source_item(doc, ref->number);
      if (item == nullptr) break;
      // Every item's children are walked, even none: an item on the deepest level fails.
      const PdfObject* child = item->find("First");
      levels.emplace_back(child ? child : &shared_null(), depth + 1);
      const PdfObject* next = item->find("Next");
      current = next ? next : &shared_null();
    }
  }
  return std::nullopt;
}

namespace {

// The new page of the source's first page in output order (the source keeps at least one).
uint32_t first_output_page(const RebuildState& st, const std::string& key) {
  const SourceOutcome& outcome = st.outcomes.at(key);
  for (const PlannedPage& p : st.plan) {
    if (p.source_key != key) continue;
    if (auto it = outcome.kept_page_index.find(p.page_index); it != outcome.kept_page_index.end()) return it->second;
  }
  return outcome.kept_page_index.begin()->second;
}

}  // namespace

bool bookmarks_removed(const RebuildState& st) {
  return std::any_of(st.outcomes.begin(), st.outcomes.end(),
                     [](const auto& entry) { return entry.second.bookmarks_removed > 0; });
}

// With the primary alone, its tree is carried over directly below a new root. With further
// sources, each one that keeps pages and bookmarks gets a wrapper item, and its tree goes below
// that. The catalog entry is written only once there is something to show, so a document left
// without bookmarks gets no Outlines.
tl::expected<void, EngineError> merge_bookmarks(RebuildState& st) {
  // A null pointer means there is no outline dictionary; a null object means there is one but it
  // has no First. The second case can go through the walk, which then finds nothing.
  auto outline_first = [](const Document& doc) -> const PdfObject* {
    const Dictionary* catalog = catalog_dict(doc);
    const Dictionary* outlines = catalog ? dict_get(doc, *catalog, "Outlines").dict_or_stream_dict() : nullptr;
    if (outlines == nullptr) return nullptr;
    const PdfObject* first = outlines->find("First");
    return first ? first : &shared_null();
  };
  // `items` must not be empty, as its first and last entries are read. It must also run after the
  // items have their Count, which is summed for the root.
  auto store_root = [&](uint32_t root, const std::vector<uint32_t>& items) {
    set_object(st.out, root,
               PdfObject::dict(Dictionary{{"Type", name_object("Outlines")},
                                          {"First", PdfObject::reference(items.front())},
                                          {"Last", PdfObject::reference(items.back())},
                                          {"Count", PdfObject::integer(count_subtree_items(st.out, items))}}));
    st.catalog_entries.set("Outlines", PdfObject::reference(root));
  };

  if (!st.has_other_sources()) {
    const SourceWorkingCopy& primary = st.copies.at(std::string(kPrimarySource));
    const PdfObject* first = outline_first(primary.document);
    if (first == nullptr) return {};
    // The root is reserved first so the top-level items can name it as Parent, and is taken back
    // below if none of them is kept.
    const uint32_t root = add_object(st.out, PdfObject::dict()).number;
    NavigationContext ctx = st.context(std::string(kPrimarySource));
    // Answers for structure elements that name no page: they are taken as kept only if no page was
    // dropped. With 4 of 5 pages kept, such an element no longer holds its bookmark.
    const bool every_page_kept = ctx.outcome.kept_page_index.size() == primary.pages.size();
    std::unordered_set<uint32_t> visited;
    auto items = remap_outline_items(ctx, st.out, *first, root, st.tag_mode == TagMode::Drop, every_page_kept,
                                     visited, 0);
    if (!items) return tl::unexpected(std::move(items.error()));
    if (items->empty()) {
      remove_object(st.out, root);
    } else {
      store_root(root, *items);
    }
    return {};
  }

  const uint32_t root = add_object(st.out, PdfObject::dict()).number;
  std::vector<uint32_t> documents;
  for (const std::string& key : st.source_order) {
    SourceOutcome& outcome = st.outcomes.at(key);
    const PdfObject* first = outline_first(st.copies.at(key).document);
    // This test also guards first_output_page below, which needs at least one kept page.
    if (outcome.kept_page_index.empty()) {
      // Bookmarks of a primary that gives no page lead to removed pages; an unused source
      // was never part of the document.
      if (key == kPrimarySource && first && first->is_reference()) ++outcome.bookmarks_removed;
      continue;
    }
    const uint32_t wrapper = add_object(st.out, PdfObject::dict()).number;
    NavigationContext ctx = st.context(key);
    // A fresh set per document, because object numbers are unique only within one file: item 12 of
    // one source and item 12 of another are different bookmarks. The item limit therefore also
    // applies per document.
    std::unordered_set<uint32_t> visited;
    auto items = import_outline_items(ctx, st.out, first ? *first : shared_null(), wrapper, visited, 0);
    if (!items) return tl::unexpected(std::move(items.error()));
    // A source whose outline yields nothing gets no wrapper, so no bookmark stands for it in the
    // merged tree.
    if (items->empty()) {
      remove_object(st.out, wrapper);
      continue;
    }
    // The document's bookmark leads to its first page in the output.
    const uint32_t first_page = first_output_page(st, key);
    // Replaces the reserved placeholder, so it must come before set_outline_children adds First,
    // Last and Count to the same dictionary.
    set_object(st.out, wrapper,
               PdfObject::dict(Dictionary{{"Parent", PdfObject::reference(root)},
                                          {"Title", clone_object(ctx.outcome.title)},
                                          {"Dest", PdfObject::array({PdfObject::reference(first_page), name_object("Fit")})}}));
    set_outline_children(st.out, wrapper, *items, false);
    documents.push_back(wrapper);
  }
  if (documents.empty()) {
    remove_object(st.out, root);
    return {};
  }
  // The wrappers already have their Count here, so the root can add them up. Two open wrappers
  // with 3 and 2 visible items give 1 + 3 + 1 + 2 = 7.
  link_outline_siblings(st.out, root, documents);
  store_root(root, documents);
  return {};
}

}  // namespace tesk::pdf
