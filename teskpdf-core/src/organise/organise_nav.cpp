// Destinations, actions, name trees and page labels across the page rebuild.
#include "organise/organise_nav.hpp"

#include <utility>

namespace tesk::pdf {

namespace {

// The bytes a name tree key or a named destination stands for.
std::optional<std::string> key_bytes(const PdfObject& value) {
  // Strings and names share one key space, so the name /Intro and the string (Intro) find the same
  // entry.
  if (const PdfString* s = value.string_if()) return s->bytes;
  if (const std::string* n = value.name_if()) return *n;
  return std::nullopt;
}

// Pre-order walk over a tree whose nodes list their children under Kids; each node reached
// through a reference is entered once. `visit` handles one node's own entries.
template <typename Visit>
void walk_tree(const Document& doc, const Dictionary& root, std::unordered_set<uint32_t>& visited, Visit visit) {
  // An explicit stack keeps deep trees off the call stack. It holds pointers into the document,
  // which must not change during the walk.
  std::vector<const PdfObject*> stack;
  uint64_t nodes = 0;
  auto enter = [&](const Dictionary& node) {
    visit(node);
    if (const Array* kids = dict_get(doc, node, "Kids").array_if()) {
      // Pushed in reverse so that the first kid is popped first. With Kids [A B], A and everything
      // below it come before B.
      for (size_t i = kids->size(); i-- > 0;) stack.push_back(&(*kids)[i]);
    }
  };
  enter(root);
  while (!stack.empty()) {
    const PdfObject* kid = stack.back();
    stack.pop_back();
    if (const Reference* r = kid->reference_if()) {
      // The root arrives as a dictionary without its number, so a kid that refers back to it can
      // enter it one more time before the cycle ends.
      if (!visited.insert(r->number).second) continue;
    }
    const Dictionary* node = resolve_reference(doc, *kid).dict_or_stream_dict();
    if (!node) continue;
    // Stops the whole walk, not just this branch. What was collected up to then stays in the
    // caller's result.
    if (++nodes > kMaxTreeNodes) return;
    enter(*node);
  }
}

}  // namespace

void collect_name_tree(const Document& doc, const Dictionary& node, NameTreeMap& out,
                       std::unordered_set<uint32_t>& visited) {
  walk_tree(doc, node, visited, [&](const Dictionary& n) {
    const Array* names = dict_get(doc, n, "Names").array_if();
    if (!names || names->size() < 2) return;
    // Keys and values alternate, and a last key without a value is ignored: [a 1 b] yields only a.
    for (size_t i = 0; i + 1 < names->size(); i += 2) {
      auto key = key_bytes(resolve_reference(doc, (*names)[i]));
      if (!key) continue;
      // The value is stored as it stands, so a reference remains a reference and is resolved by
      // whoever uses it.
      out.insert_or_assign(std::move(*key), (*names)[i + 1]);
    }
  });
}

const NameTreeMap& named_destinations(SourceOutcome& outcome, const Document& source) {
  // A flag is tested and not emptiness, so a source without named destinations is not searched
  // again on each call.
  if (outcome.destinations_built) return outcome.destinations;
  NameTreeMap map;
  if (const Dictionary* catalog = catalog_dict(source)) {
    if (const Dictionary* names = dict_get(source, *catalog, "Names").dict_or_stream_dict()) {
      if (const Dictionary* dests = dict_get(source, *names, "Dests").dict_or_stream_dict()) {
        std::unordered_set<uint32_t> visited;
        collect_name_tree(source, *dests, map, visited);
      }
    }
  }
  outcome.destinations = std::move(map);
  outcome.destinations_built = true;
  return outcome.destinations;
}

namespace {

// The destination array a destination value leads to (a name looked up, a dictionary's D), or
// none when it is not an array of more than one element.
const Array* destination_array(const NavigationContext& ctx, const PdfObject& value) {
  const Document& src = ctx.source;
  const PdfObject* current = &resolve_reference(src, value);
  // A name is looked up in the Names tree first, then in the catalog's own Dests dictionary. The
  // lookup happens once, so a name that leads to another name gives no destination.
  if (auto name = key_bytes(*current)) {
    const PdfObject* found = nullptr;
    const NameTreeMap& named = named_destinations(ctx.outcome, src);
    if (auto it = named.find(*name); it != named.end()) {
      found = &it->second;
    } else if (const Dictionary* catalog = catalog_dict(src)) {
      if (const Dictionary* dests = dict_get(src, *catalog, "Dests").dict_or_stream_dict()) {
        found = dests->find(*name);
      }
    }
    current = found ? &resolve_reference(src, *found) : &shared_null();
  }
  // Covers both an inline dictionary and one found by name. D is only resolved here, not looked up
  // as a name.
  if (const Dictionary* d = current->dict_or_stream_dict()) current = &dict_get(src, *d, "D");
  const Array* array = current->array_if();
  if (!array || array->size() <= 1) return nullptr;
  return array;
}

}  // namespace

bool destination_on_source_page(const NavigationContext& ctx, const PdfObject& value) {
  const Array* array = destination_array(ctx, value);
  if (!array) return false;
  const PdfObject& page = (*array)[0];
  // page_objects includes dropped pages, which is what separates a link lost to the plan from one
  // that was already dead.
  if (const Reference* r = page.reference_if()) return ctx.outcome.page_objects.count(r->number) != 0;
  // Integer pages are zero-based: with a page_count of 5, the values 0 to 4 are accepted.
  return page.is_integer() && page.as_integer() >= 0 &&
         static_cast<uint64_t>(page.as_integer()) < ctx.outcome.page_count;
}

bool goto_leads_nowhere(const NavigationContext& ctx, const PdfObject& action) {
  const Dictionary* d = resolve_reference(ctx.source, action).dict_or_stream_dict();
  // Actions of other types, and values that are no dictionary, answer false. A GoTo without D
  // counts as leading nowhere.
  if (!d || !dict_get(ctx.source, *d, "S").is_name("GoTo")) return false;
  const PdfObject* destination = d->find("D");
  return !destination_on_source_page(ctx, destination ? *destination : shared_null());
}

std::optional<PdfObject> map_destination(const NavigationContext& ctx, Document& target, const PdfObject& value) {
  const Document& src = ctx.source;
  const Array* array = destination_array(ctx, value);
  if (!array) return std::nullopt;
  const PdfObject& page = (*array)[0];
  // A page may be given as a reference or as a zero-based index, each with its own map, and the
  // result is always a reference. With pages 0, 1 and 2 and page 1 dropped, [2 /Fit] is mapped to
  // the new number of page 2 and [1 /Fit] gives none.
  std::optional<uint32_t> new_page;
  if (const Reference* r = page.reference_if()) {
    if (auto it = ctx.outcome.kept_page_object.find(r->number); it != ctx.outcome.kept_page_object.end()) {
      new_page = it->second;
    }
  } else if (page.is_integer() && page.as_integer() >= 0) {
    const uint64_t index = static_cast<uint64_t>(page.as_integer());
    if (auto it = ctx.outcome.kept_page_index.find(index); it != ctx.outcome.kept_page_index.end()) {
      new_page = it->second;
    }
  }
  if (!new_page) return std::nullopt;
  Array out;
  out.reserve(array->size());
  out.push_back(PdfObject::reference(*new_page, 0));
  // The view parameters after the page are imported too, since they may themselves be references
  // into the source.
  for (size_t i = 1; i < array->size(); ++i) out.push_back(import_object(target, ctx.map, src, (*array)[i]));
  return PdfObject::array(std::move(out));
}

std::optional<PdfObject> remap_named_destination(const NavigationContext& ctx, Document& target,
                                                 const PdfObject& value) {
  // The destination is mapped before anything is copied, so an entry for a dropped page imports
  // none of its other values.
  auto mapped = map_destination(ctx, target, value);
  if (!mapped) return std::nullopt;
  const Dictionary* d = resolve_reference(ctx.source, value).dict_or_stream_dict();
  if (!d) return mapped;
  Dictionary out;
  out.reserve(d->size());
  for (const DictEntry& e : *d) {
    // The old D still names the source page. The mapped one is set after the loop.
    if (e.key == "D") continue;
    dict_set(out, e.key, import_object(target, ctx.map, ctx.source, e.value));
  }
  dict_set(out, "D", std::move(*mapped));
  return PdfObject::dict(std::move(out));
}

namespace {

std::optional<PdfObject> remap_action_within(const NavigationContext& ctx, Document& target, const PdfObject& action,
                                             int depth, uint64_t& actions) {
  const Document& src = ctx.source;
  const PdfObject& resolved = resolve_reference(src, action);
  // The actions counter is shared by the entire recursion, whereas depth grows along one chain.
  // Either limit ends the branch as if it held no action.
  if (depth > kMaxActionDepth || resolved.is_null() || actions >= kMaxRemappedActions) return std::nullopt;
  ++actions;
  const Dictionary* d = resolved.dict_or_stream_dict();
  if (!d) return import_object(target, ctx.map, src, action);
  auto s = dict_get_name(src, *d, "S");
  const bool go_to = s && *s == "GoTo";
  std::optional<PdfObject> destination;
  if (go_to) {
    const PdfObject* dest = d->find("D");
    destination = map_destination(ctx, target, dest ? *dest : shared_null());
    // A GoTo without a kept page takes its Next chain with it, even if later actions could have
    // been mapped.
    if (!destination) return std::nullopt;
  }
  const PdfObject* next_stored = d->find("Next");
  const PdfObject& next = next_stored ? resolve_reference(src, *next_stored) : shared_null();
  std::optional<PdfObject> new_next;
  if (const Array* list = next.array_if()) {
    // Items of a Next list are judged one by one, so one dead entry does not remove its siblings.
    // A list with nothing left produces no Next at all.
    Array kept;
    for (const PdfObject& item : *list) {
      if (auto r = remap_action_within(ctx, target, item, depth + 1, actions)) kept.push_back(std::move(*r));
    }
    if (!kept.empty()) new_next = PdfObject::array(std::move(kept));
  } else if (!next.is_null()) {
    new_next = remap_action_within(ctx, target, *next_stored, depth + 1, actions);
  }
  // With no destination and no chain to rewrite, the action is imported in its stored form, so a
  // reference need not be expanded into a direct dictionary.
  if (!go_to && next.is_null()) return import_object(target, ctx.map, src, action);
  Dictionary out;
  out.reserve(d->size());
  for (const DictEntry& e : *d) {
    // Both keys are copied only in mapped form below. A Next whose actions were all dropped is
    // therefore missing from the result.
    if (e.key == "Next" || (go_to && e.key == "D")) continue;
    dict_set(out, e.key, import_object(target, ctx.map, src, e.value));
  }
  if (destination) dict_set(out, "D", std::move(*destination));
  if (new_next) dict_set(out, "Next", std::move(*new_next));
  return PdfObject::dict(std::move(out));
}

}  // namespace

std::optional<PdfObject> remap_action(const NavigationContext& ctx, Document& target, const PdfObject& action,
                                      int depth) {
  // Each outer call starts a new count, so the limit of kMaxRemappedActions applies per action
  // chain and not per document.
  uint64_t actions = 0;
  return remap_action_within(ctx, target, action, depth, actions);
}

std::optional<PdfObject> remap_action_dict(const NavigationContext& ctx, Document& target, const PdfObject& value) {
  const Dictionary* d = resolve_reference(ctx.source, value).dict_or_stream_dict();
  if (!d) return std::nullopt;
  const Dictionary entries = *d;
  Dictionary out;
  for (const DictEntry& e : entries) {
    // Each trigger is remapped on its own with a full budget, and only those that go nowhere are
    // left out.
    if (auto r = remap_action(ctx, target, e.value, 0)) dict_set(out, e.key, std::move(*r));
  }
  if (out.empty()) return std::nullopt;
  return PdfObject::dict(std::move(out));
}

// Entries are neither sorted nor checked for repeated indexes, so a caller that needs page order
// has to establish it.
void collect_page_labels(const Document& doc, const Dictionary& node, std::vector<PageLabelEntry>& out) {
  // Unlike the name tree, the label tree names no cycle rule; a visited set ends one.
  std::unordered_set<uint32_t> visited;
  walk_tree(doc, node, visited, [&](const Dictionary& n) {
    const Array* nums = dict_get(doc, n, "Nums").array_if();
    if (!nums || nums->size() < 2) return;
    for (size_t i = 0; i + 1 < nums->size(); i += 2) {
      const PdfObject& key = resolve_reference(doc, (*nums)[i]);
      int64_t index = 0;
      if (key.is_integer()) {
        index = key.as_integer();
      } else if (key.is_real()) {
        // A real number is accepted as an index, and the conversion saturates where a plain cast
        // of a value out of range would be undefined.
        index = saturating_i64(key.as_real());
      } else {
        continue;
      }
      const Dictionary* label = resolve_reference(doc, (*nums)[i + 1]).dict_or_stream_dict();
      // The index is tested after both key forms are converted, so negative integers and negative
      // reals are skipped alike.
      if (!label || index < 0) continue;
      out.push_back(PageLabelEntry{index, *label});
    }
  });
}

void set_key_of_object(Document& target, const PdfObject& holder, std::string key, PdfObject value) {
  const Reference* r = holder.reference_if();
  if (!r) return;
  auto it = target.objects.find(r->number);
  // The object is inspected before object_for_update is called, so an update is requested only for
  // an existing dictionary or stream.
  if (it == target.objects.end() || !it->second.object.dict_or_stream_dict()) return;
  ObjectEntry* entry = object_for_update(target, r->number);
  dict_set(*entry->object.dict_or_stream_dict_mut(), std::move(key), std::move(value));
}

}  // namespace tesk::pdf
