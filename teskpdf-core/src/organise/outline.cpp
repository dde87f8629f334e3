// The bookmark tree: the strict walk over the catalog's Outlines, items with ids, titles and
// target pages (named destinations included), their JSON form, and the readOutline job.
#include "organise/outline.hpp"

#include <algorithm>
#include <cmath>
#include <unordered_set>

#include "core/model_text.hpp"
#include "jobs/job_validation.hpp"
#include "jobs/planned.hpp"

namespace tesk::pdf {

namespace {

constexpr std::string_view kReadJob = "readOutline";

// The low 8 bits of each character of UTF-8 text: how name keys are compared.
std::string low_byte_key(std::string_view utf8) {
  // Walks the text one character at a time: the lead byte fixes the length and the first bits, and
  // each following byte adds six more. C3 A9 gives 0x03 << 6 | 0x29 = 0xE9, one byte; E2 82 AC
  // gives 0x20AC, of which 0xAC is kept. Characters that differ only above the low 8 bits
  // therefore share a key.
  std::string key;
  key.reserve(utf8.size());
  for (size_t i = 0; i < utf8.size();) {
    const auto lead = static_cast<uint8_t>(utf8[i]);
    size_t length = 1;
    uint32_t cp = lead;
    if (lead >= 0xF0) {
      length = 4;
      cp = lead & 0x07;
    } else if (lead >= 0xE0) {
      length = 3;
      cp = lead & 0x0F;
    } else if (lead >= 0xC0) {
      length = 2;
      cp = lead & 0x1F;
    }
    // A sequence cut off by the end of the text is shortened to the bytes that are there, so the
    // loop below never reads past the end.
    if (i + length > utf8.size()) length = utf8.size() - i;
    for (size_t k = 1; k < length; ++k) cp = (cp << 6) | (static_cast<uint8_t>(utf8[i + k]) & 0x3F);
    key.push_back(static_cast<char>(cp & 0xFF));
    i += length;
  }
  return key;
}

// The key a destination name (a string or a name) is compared by. Bytes below 0x80 decode to
// themselves and back, so such a key (nearly every one) is its bytes.
std::string destination_key(const PdfObject& name) {
  const std::string* bytes = nullptr;
  if (const PdfString* s = name.string_if()) {
    bytes = &s->bytes;
  } else {
    bytes = name.name_if();
  }
  // An object that is neither a string nor a name leaves bytes null and takes the decoding path
  // below.
  if (bytes != nullptr &&
      std::all_of(bytes->begin(), bytes->end(), [](char c) { return static_cast<uint8_t>(c) < 0x80; })) {
    return *bytes;
  }
  return low_byte_key(decode_text_string(name));
}

// Reads one sibling chain in a loop over Next and recurses only into First, so a long flat outline
// costs no stack depth. The visited set is shared by the whole tree: an object number met twice,
// through a cycle or through two parents, fails the walk instead of repeating items. The flag in a
// failure separates too many items (true) from a broken structure (false).
tl::expected<std::vector<OutlineNode>, OutlineWalkFailure> walk_outline_siblings(const Document& doc,
                                                                                const PdfObject& first, int depth,
                                                                                std::set<uint32_t>& visited) {
  if (depth > kMaxOutlineDepth) return tl::unexpected(OutlineWalkFailure{false});
  std::vector<OutlineNode> nodes;
  const PdfObject* link = &first;
  while (true) {
    const PdfObject& item = resolve_reference(doc, *link);
    // The null test comes before the reference test, so a missing First or Next, or a reference
    // that resolves to null, ends the chain normally. Anything else that is not a reference to a
    // dictionary is an error.
    if (item.is_null()) return nodes;
    const Reference* ref = link->reference_if();
    const Dictionary* dict = item.dict_or_stream_dict();
    if (ref == nullptr || dict == nullptr) return tl::unexpected(OutlineWalkFailure{false});
    if (!visited.insert(ref->number).second) return tl::unexpected(OutlineWalkFailure{false});
    if (visited.size() > kMaxOutlineItems) return tl::unexpected(OutlineWalkFailure{true});
    // A missing or non-numeric Count is read as 0 and so counts as open; only a negative one, such
    // as -3, marks the item as closed.
    const PdfObject& count = dict_get(doc, *dict, "Count");
    const double count_value = count.is_number() ? count.as_number() : 0.0;
    OutlineNode node;
    node.number = ref->number;
    node.open = count_value >= 0;  // NaN compares false: closed
    const PdfObject* child = dict->find("First");
    auto children = walk_outline_siblings(doc, child ? *child : shared_null(), depth + 1, visited);
    if (!children) return tl::unexpected(children.error());
    node.children = std::move(*children);
    nodes.push_back(std::move(node));
    const PdfObject* next = dict->find("Next");
    link = next ? next : &shared_null();
  }
}

void collect_destination_names(const Document& doc, const PdfObject& node, int depth,
                               std::unordered_set<uint32_t>& visited,
                               std::vector<std::pair<std::string, const PdfObject*>>& names) {
  // Unlike the outline walk, this one is lenient: a node that is too deep, not a dictionary or
  // already visited is skipped, and the names found elsewhere still count.
  if (depth > kMaxNameTreeDepth) return;
  const PdfObject& value = resolve_reference(doc, node);
  const Dictionary* dict = value.dict_or_stream_dict();
  if (dict == nullptr) return;
  // Only nodes reached by reference can be recorded, since a direct node has no object number; for
  // those the depth limit alone bounds the recursion.
  if (const Reference* ref = node.reference_if()) {
    if (!visited.insert(ref->number).second) return;
  }
  const PdfObject& pairs = dict_get(doc, *dict, "Names");
  if (const Array* list = pairs.array_if(); list != nullptr && list->size() > 1) {
    // Names alternates key and value. Stopping at k + 1 drops a key left without a value: a list
    // of five entries yields the pairs at 0 and 2. The stored pointers lead into the document, so
    // it must stay unchanged while they are in use.
    for (size_t k = 0; k + 1 < list->size(); k += 2) {
      names.emplace_back(destination_key(resolve_reference(doc, (*list)[k])), &resolve_reference(doc, (*list)[k + 1]));
    }
  }
  if (const Array* kids = dict_get(doc, *dict, "Kids").array_if()) {
    for (const PdfObject& kid : *kids) collect_destination_names(doc, kid, depth + 1, visited, names);
  }
}

// The page a destination (as resolved from Dest or a GoTo's D) points at.
tl::expected<std::optional<uint64_t>, std::string> destination_page(const Document& doc, const PdfObject& start,
                                                                    OutlinePageSlot& slot) {
  // The page list is read once per slot, before the destination is looked at, so a page tree that
  // cannot be read is an error even for a destination that needs no lookup. A destination that
  // merely leads nowhere gives an empty result instead.
  if (!slot.filled()) {
    if (auto filled = slot.fill(doc); !filled) return tl::unexpected(std::move(filled.error()));
  }
  const PdfObject* dest = &resolve_reference(doc, start);
  if (dest->is_null()) return std::nullopt;
  std::optional<std::string> key;
  if (dest->is_string()) {
    key = destination_key(*dest);
  } else if (const std::string* name = dest->name_if()) {
    key = *name;
  }
  // A named destination is looked up in the name tree under Names first and in the catalog's own
  // Dests dictionary only if the tree has no such key. In that dictionary an entry that resolves
  // to null counts as absent.
  if (key) {
    const Dictionary* catalog = catalog_dict(doc);
    const PdfObject* found = nullptr;
    if (catalog != nullptr) {
      const Dictionary* names = dict_get(doc, *catalog, "Names").dict_or_stream_dict();
      if (names != nullptr && !dict_get(doc, *names, "Dests").is_null()) {
        found = slot.named_destination(doc, *names->find("Dests"), *key);
      }
      if (found == nullptr) {
        const Dictionary* dests = dict_get(doc, *catalog, "Dests").dict_or_stream_dict();
        const PdfObject* entry = dests ? dests->find(*key) : nullptr;
        if (entry != nullptr) {
          const PdfObject& resolved = resolve_reference(doc, *entry);
          if (!resolved.is_null()) found = &resolved;
        }
      }
    }
    if (found == nullptr) return std::nullopt;
    dest = found;
  }
  // A destination may be wrapped in a dictionary whose D holds the actual array; the first element
  // of the array names the page.
  if (const Dictionary* dict = dest->dict_or_stream_dict()) dest = &dict_get(doc, *dict, "D");
  const Array* array = dest->array_if();
  if (array == nullptr || array->empty()) return std::nullopt;
  const PdfObject& target = (*array)[0];
  if (const Reference* ref = target.reference_if()) return slot.page_number_of(ref->number);
  // A numeric target is a zero-based index while results count from 1, so 0 becomes page 1. The
  // number is not compared with the page count here, so a caller may receive a page beyond the
  // last one.
  if (const auto n = target.integer_if()) {
    if (*n >= 0) return static_cast<uint64_t>(*n) + 1;
    return std::nullopt;
  }
  if (target.is_real()) {
    const double x = target.as_real();
    // A real is accepted only when it is whole: 2.0 gives page 3, 2.5 gives none.
    if (x - std::trunc(x) != 0) return std::nullopt;  // also NaN and the infinities
    const int64_t n = saturating_i64(x);
    if (n >= 0) return static_cast<uint64_t>(n) + 1;
  }
  return std::nullopt;
}

}  // namespace

std::optional<uint64_t> OutlinePageSlot::page_number_of(uint32_t object_number) const {
  // Page numbers in the index start at 1, so searching for (object number, 0) lands on the first
  // entry of that object. If object 7 is listed as pages 2 and 5, the answer is 2.
  auto it = std::lower_bound(first_index_.begin(), first_index_.end(), std::make_pair(object_number, uint64_t{0}));
  if (it == first_index_.end() || it->first != object_number) return std::nullopt;
  return it->second;
}

tl::expected<void, std::string> OutlinePageSlot::fill(const Document& doc) {
  // The list is collected before any member is touched, so a failure leaves the slot as it was.
  PageListResult pages = collect_pages_strict(doc);
  if (!pages) return tl::unexpected(std::move(pages.error()));
  first_index_.clear();
  first_index_.reserve(pages->size());
  for (size_t i = 0; i < pages->size(); ++i) first_index_.emplace_back((*pages)[i], i + 1);
  // Stable, so the first page listed with a number comes first among equals.
  std::stable_sort(first_index_.begin(), first_index_.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  pages_ = std::move(*pages);
  return {};
}

const PdfObject* OutlinePageSlot::named_destination(const Document& doc, const PdfObject& dests,
                                                    const std::string& key) {
  // One walk gives every lookup's answer: the search never stops at a match, so the last
  // pair read for a key is what a search of its own would have kept.
  if (!names_) {
    std::vector<std::pair<std::string, const PdfObject*>> read;
    std::unordered_set<uint32_t> visited;
    collect_destination_names(doc, dests, 0, visited, read);
    // Sorted by key, stable, then the last pair of each key kept.
    std::stable_sort(read.begin(), read.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    auto& names = names_.emplace();
    names.reserve(read.size());
    for (size_t i = 0; i < read.size(); ++i) {
      // Within a run of equal keys every pair but the last is skipped. Read in the order (a,1),
      // (b,2), (a,3), the list sorts to (a,1), (a,3), (b,2) and keeps (a,3), (b,2).
      if (i + 1 < read.size() && read[i + 1].first == read[i].first) continue;
      names.push_back(std::move(read[i]));
    }
  }
  auto it = std::lower_bound(names_->begin(), names_->end(), key,
                             [](const auto& entry, const std::string& k) { return entry.first < k; });
  if (it == names_->end() || it->first != key) return nullptr;
  return it->second;
}

std::string outline_id(uint32_t number) { return std::to_string(number) + "R"; }

tl::expected<OutlineRoot, OutlineWalkFailure> read_outline_nodes(const Document& doc) {
  OutlineRoot root;
  const Dictionary* catalog = catalog_dict(doc);
  // A document without a catalog or without Outlines has an empty outline, which is a success and
  // not a failure.
  if (catalog == nullptr) return root;
  const PdfObject* stored = catalog->find("Outlines");
  if (stored == nullptr) return root;
  if (const Reference* ref = stored->reference_if()) {
    root.outlines_is_reference = true;
    root.outlines_number = ref->number;
  }
  const Dictionary* outlines = resolve_reference(doc, *stored).dict_or_stream_dict();
  const PdfObject* first = outlines ? outlines->find("First") : nullptr;
  // The walk fills root.visited, so the caller also gets the object numbers of all items in the
  // tree.
  auto top = walk_outline_siblings(doc, first ? *first : shared_null(), 0, root.visited);
  if (!top) return tl::unexpected(top.error());
  root.top = std::move(*top);
  return root;
}

EngineError outline_structure_error(std::string_view job, bool limit, bool password_provided) {
  if (limit) return job_error_with_password_flag(ErrorCode::LIMIT_EXCEEDED, job, kOutlineLimitMessage, password_provided);
  return job_error_with_password_flag(ErrorCode::UNSUPPORTED, job, kOutlineStructureMessage, password_provided);
}

tl::expected<std::vector<OutlineItem>, std::string> build_outline_items(const Document& doc,
                                                                       const std::vector<OutlineNode>& nodes,
                                                                       const std::optional<std::string>& parent_id,
                                                                       OutlinePageSlot& slot) {
  std::vector<OutlineItem> items;
  items.reserve(nodes.size());
  for (const OutlineNode& node : nodes) {
    // Nodes carry only object numbers, so each item's dictionary is looked up again here through a
    // reference.
    const PdfObject holder = PdfObject::reference(node.number);
    const PdfObject* destination = &dict_get_resolved(doc, holder, "Dest");
    // Dest takes precedence: the action is consulted only when Dest is absent or null, and only a
    // GoTo action supplies a target. A Dest that leads to no page does not fall back to the
    // action.
    bool has_target = !destination->is_null();
    if (!has_target) {
      const PdfObject& action = dict_get_resolved(doc, holder, "A");
      const PdfObject& kind = dict_get_resolved(doc, action, "S");
      if (kind.is_name("GoTo")) {
        destination = &dict_get_resolved(doc, action, "D");
        has_target = true;
      }
    }
    OutlineItem item;
    // Items without a target never touch the slot, so an outline with no targets at all is read
    // without collecting the pages.
    if (has_target) {
      auto page = destination_page(doc, *destination, slot);
      if (!page) return tl::unexpected(std::move(page.error()));
      item.page_number = *page;
    }
    // The id has to be set before the recursion, which hands it to the children as their parent
    // id.
    item.id = outline_id(node.number);
    auto children = build_outline_items(doc, node.children, item.id, slot);
    if (!children) return tl::unexpected(std::move(children.error()));
    item.children = std::move(*children);
    item.title = decode_text_string(dict_get_resolved(doc, holder, "Title"));
    item.parent_id = parent_id;
    items.push_back(std::move(item));
  }
  return items;
}

tl::expected<std::vector<OutlineItem>, EngineError> read_outline_tree(const Document& doc, std::string_view job,
                                                                     bool password_provided) {
  auto root = read_outline_nodes(doc);
  if (!root) return tl::unexpected(outline_structure_error(job, root.error().limit, password_provided));
  // One slot serves the whole tree, so the page index and the name table are built at most once
  // per call.
  OutlinePageSlot slot;
  auto items = build_outline_items(doc, root->top, std::nullopt, slot);
  if (!items) return tl::unexpected(classify_engine_error(job, items.error(), password_provided));
  return std::move(*items);
}

json::Array outline_items_json(const std::vector<OutlineItem>& items) {
  json::Array out;
  for (const OutlineItem& item : items) {
    json::Object entry{{"id", json::Value(item.id)}, {"title", json::Value(item.title)}};
    // parentId is written as null for top-level items, whereas pageNumber is left out when no page
    // is known.
    entry.set("parentId", item.parent_id ? json::Value(*item.parent_id) : json::Value());
    if (item.page_number) entry.set("pageNumber", *item.page_number);
    entry.set("children", outline_items_json(item.children));
    out.push_back(json::Value(std::move(entry)));
  }
  return out;
}

std::vector<const OutlineItem*> flatten_outline_items(const std::vector<OutlineItem>& items) {
  // The result points into items, so that list must outlive it and stay unmodified. An item A with
  // child B, followed by C, comes out as A, B, C.
  std::vector<const OutlineItem*> flat;
  // Explicit stack of (list, next index): pre-order without recursion.
  std::vector<std::pair<const std::vector<OutlineItem>*, size_t>> stack{{&items, 0}};
  while (!stack.empty()) {
    auto& [list, index] = stack.back();
    if (index == list->size()) {
      stack.pop_back();
      continue;
    }
    // The index is advanced before the push below, because growing the stack may move its elements
    // and leave list and index dangling. item stays valid, as it refers to the outline list
    // itself.
    const OutlineItem& item = (*list)[index++];
    flat.push_back(&item);
    if (!item.children.empty()) stack.emplace_back(&item.children, 0);
  }
  return flat;
}

tl::expected<JobOutcome, EngineError> read_outline_job(const JobContext& c) {
  auto opened = open_for_job(c);
  if (!opened) return tl::unexpected(std::move(opened.error()));
  auto items = read_outline_tree(opened->document, kReadJob, c.password_provided);
  if (!items) return tl::unexpected(std::move(items.error()));
  json::Object result = job_result_head(kReadJob);
  result.set("outline", outline_items_json(*items));
  return finish_result_job(c, std::move(result));
}

}  // namespace tesk::pdf
