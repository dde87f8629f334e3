// Bookmark editing: removals with their subtrees, renames and additions, every check before
// any change, the outline links rewritten, the file written, reopened and read back.
#include "organise/outline_edit.hpp"

#include <charconv>
#include <map>
#include <unordered_map>

#include "core/model_text.hpp"
#include "core/pages.hpp"
#include "core/parser_checks.hpp"
#include "core/writer.hpp"
#include "jobs/job_validation.hpp"
#include "jobs/planned.hpp"

namespace tesk::pdf {

namespace {

// Edits a PDF's bookmark tree and reports what changed. edit_outline reads the tree as nodes keyed
// by object number, checks the request against it, changes the node tree, and then rewrites the
// links between the item objects from that tree. Ids are text forms of object numbers, and the set
// of surviving ids ties the steps together: removals shrink it, renames and parents are checked
// against it, and additions extend it. The result is read back twice, once from the edited
// document in memory to list the changes and once from the written bytes to give the final ids.
constexpr std::string_view kJob = "editOutline";
constexpr std::string_view kRemovedTwice = "A bookmark can be removed only once.";
constexpr std::string_view kRenamedTwice = "A bookmark can be renamed only once.";
constexpr std::string_view kBlankRename = "Choose a non-empty bookmark title.";
constexpr std::string_view kBadAddition = "Choose a non-empty bookmark title and a page inside this PDF.";
constexpr std::string_view kSavedMismatch = "The saved outline does not match the edited tree.";

// Null covers options that are no object, a missing key and a value that is no array, so callers
// treat all three as nothing requested.
const json::Array* option_list(const json::Value& options, std::string_view key) {
  const json::Object* o = options.object_if();
  const json::Value* v = o ? o->find(key) : nullptr;
  return v ? v->array_if() : nullptr;
}

// A missing or non-string member reads as empty text. The callers then refuse it as an unknown id
// or a blank title, or take it as a top-level addition when it is the parentId.
std::string string_member(const json::Value& entry, std::string_view key) {
  const json::Object* o = entry.object_if();
  const json::Value* v = o ? o->find(key) : nullptr;
  const std::string* s = v ? v->string_if() : nullptr;
  return s ? *s : std::string();
}

// The schema admits integers of at least 1; a whole float reads as its value.
uint64_t page_number_member(const json::Value& entry) {
  const json::Object* o = entry.object_if();
  const json::Value* v = o ? o->find("pageNumber") : nullptr;
  // Zero stands for no usable page number, and the addition check refuses it.
  if (v == nullptr) return 0;
  if (v->is_uint()) return v->as_uint();
  if (v->is_float() && v->as_float() >= 1) {
    const double f = v->as_float();
    // Casting a double of 2^64 or more to uint64_t is undefined, so such values are clamped first;
    // the page count check then refuses the clamped number.
    return f >= 1.8446744073709552e19 ? UINT64_MAX : static_cast<uint64_t>(f);
  }
  return 0;
}

bool blank(std::string_view title) { return trim_unicode_whitespace(title).empty(); }

// "{digits}R" within 32 bits.
std::optional<uint32_t> parse_outline_id(std::string_view id) {
  // At least one digit must stand before the R, so "R" alone gives nothing.
  if (id.size() < 2 || id.back() != 'R') return std::nullopt;
  const std::string_view digits = id.substr(0, id.size() - 1);
  uint32_t n = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  // Overflow shows up in ec: "4294967296R" is refused. Leading zeros pass, so "012R" gives 12, and
  // a caller that needs the exact spelling must compare with outline_id as the removal check does.
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return n;
}

void collect_outline_node_ids(const std::vector<OutlineNode>& nodes, std::set<std::string>& ids) {
  for (const OutlineNode& node : nodes) {
    ids.insert(outline_id(node.number));
    collect_outline_node_ids(node.children, ids);
  }
}

// Where each node of the tree sits, by id, for additions under a parent. Appending to a
// list may move that list's own nodes (never deeper ones), so those are registered again.
class NodeIndex {
 public:
  // Keeps a reference to the list and pointers into it, so the tree must outlive the index and
  // grow only through append while the index is in use.
  explicit NodeIndex(std::vector<OutlineNode>& top) : top_(top) { add_all(top); }

  // Appends to the end of the top level or of the children of the node with the id.
  void append(const std::optional<std::string>& parent, OutlineNode node) {
    std::vector<OutlineNode>* list = &top_;
    if (parent) {
      // An unknown parent would fall back to the top level without a word, which is why
      // edit_outline checks the parent id before it calls this.
      auto it = nodes_.find(*parent);
      if (it != nodes_.end()) list = &it->second->children;
    }
    // A changed buffer address after push_back means the vector was reallocated and the stored
    // pointers to its nodes are stale. Nodes further down stay put, since moving a node hands over
    // its children vector with the same buffer.
    const OutlineNode* before = list->data();
    list->push_back(std::move(node));
    if (list->data() != before) {
      // Assignment is needed here: emplace, as used in add_all, would keep the stale address of a
      // node that is already registered.
      for (OutlineNode& moved : *list) nodes_[outline_id(moved.number)] = &moved;
    } else {
      nodes_[outline_id(list->back().number)] = &list->back();
    }
  }

 private:
  void add_all(std::vector<OutlineNode>& nodes) {
    for (OutlineNode& node : nodes) {
      nodes_.emplace(outline_id(node.number), &node);
      add_all(node.children);
    }
  }
  std::vector<OutlineNode>& top_;
  std::unordered_map<std::string, OutlineNode*> nodes_;
};

// Tells whether the Outlines dictionary can be updated in place. A dictionary written directly in
// the catalog has no object number of its own, and a number without a dictionary behind it has
// nothing to update, so both need a new object.
bool find_existing_outlines_object(bool was_reference, uint32_t number, const Document& doc) {
  if (!was_reference) return false;
  auto it = doc.objects.find(number);
  return it != doc.objects.end() && it->second.object.is_dict_or_stream();
}

// The index borrows pointers into the item tree, which must stay unchanged and alive as long as
// the index is used.
std::map<std::string, const OutlineItem*> index_items(const std::vector<const OutlineItem*>& flat) {
  std::map<std::string, const OutlineItem*> index;
  for (const OutlineItem* item : flat) index.emplace(item->id, item);
  return index;
}

}  // namespace

// A removed node is skipped before its children are looked at, so asking for both a parent and its
// child works: dropping the parent takes the child along. Just the node list changes here; the
// item objects in the document are not touched.
void filter_removed_outline_nodes(std::vector<OutlineNode>& nodes, const std::set<std::string>& removed) {
  std::vector<OutlineNode> kept;
  kept.reserve(nodes.size());
  for (OutlineNode& node : nodes) {
    if (removed.count(outline_id(node.number)) != 0) continue;
    // The children must be filtered before the move, which empties the node.
    filter_removed_outline_nodes(node.children, removed);
    kept.push_back(std::move(node));
  }
  nodes = std::move(kept);
}

// The visible count is what a viewer shows of these siblings when their parent is open. Take an
// open A with children B and C, where B is closed and has three leaves: B gets Count -3 and adds
// only itself, A gets Count 2, and the top level returns 3.
uint64_t write_outline_links(Document& doc, const std::vector<OutlineNode>& siblings, uint32_t parent) {
  uint64_t visible = 0;
  for (size_t i = 0; i < siblings.size(); ++i) {
    const OutlineNode& node = siblings[i];
    set_object_entry(doc, node.number, "Parent", PdfObject::reference(parent));
    // The first sibling may have followed an item that is now removed. A Prev left in place would
    // still point at that item; the same goes for Next on the last sibling.
    if (i == 0) {
      remove_object_entry(doc, node.number, "Prev");
    } else {
      set_object_entry(doc, node.number, "Prev", PdfObject::reference(siblings[i - 1].number));
    }
    if (i + 1 == siblings.size()) {
      remove_object_entry(doc, node.number, "Next");
    } else {
      set_object_entry(doc, node.number, "Next", PdfObject::reference(siblings[i + 1].number));
    }
    visible += 1;
    // A node that lost its last child must also lose these entries, or First and Last would still
    // lead into the removed subtree.
    if (node.children.empty()) {
      remove_object_entry(doc, node.number, "First");
      remove_object_entry(doc, node.number, "Last");
      remove_object_entry(doc, node.number, "Count");
      continue;
    }
    const uint64_t below = write_outline_links(doc, node.children, node.number);
    set_object_entry(doc, node.number, "First", PdfObject::reference(node.children.front().number));
    set_object_entry(doc, node.number, "Last", PdfObject::reference(node.children.back().number));
    // The count is made signed before it is negated. A negative Count marks a closed item, and its
    // size tells how many rows opening it would show.
    const auto count = static_cast<int64_t>(below);
    set_object_entry(doc, node.number, "Count", PdfObject::integer(node.open ? count : -count));
    if (node.open) visible += below;
  }
  return visible;
}

// Changes are made to the document opened for this job, so an error return part way through the
// edits just abandons them and no output is produced.
tl::expected<JobOutcome, EngineError> edit_outline(const JobContext& c) {
  const json::Value& options = c.options;
  const JobLimits& limits = c.limits;
  const JobErrors errors = c.errors();
  auto refuse = [&](std::string_view message) {
    return tl::unexpected(errors.flagged(ErrorCode::UNSUPPORTED, message));
  };
  auto opened = open_for_job(c);
  if (!opened) return tl::unexpected(std::move(opened.error()));
  Document& doc = opened->document;
  if (auto refused = ensure_editable(doc, kJob, errors.password_provided)) return tl::unexpected(std::move(*refused));

  auto root = read_outline_nodes(doc);
  if (!root) return tl::unexpected(outline_structure_error(kJob, root.error().limit, errors.password_provided));
  std::vector<OutlineItem> input_items;
  {
    // The slot caches the page list and pointers to objects of the document, so it is scoped to
    // end before anything is edited.
    OutlinePageSlot slot;
    auto items = build_outline_items(doc, root->top, std::nullopt, slot);
    if (!items) return tl::unexpected(errors.classify(items.error()));
    input_items = std::move(*items);
  }

  // Removals: checks, then the filter.
  std::set<std::string> removal;
  std::vector<std::string> removal_order;
  if (const json::Array* list = option_list(options, "remove")) {
    for (const json::Value& v : list->items()) {
      const std::string* s = v.string_if();
      removal_order.push_back(s ? *s : std::string());
    }
  }
  removal.insert(removal_order.begin(), removal_order.end());
  // The set folds repeats, so a shorter set means a repeated id: two entries "5R" give sizes 1 and
  // 2. The vector is kept so that the first unknown id in request order is the one named.
  if (removal.size() < removal_order.size()) return refuse(kRemovedTwice);
  for (const std::string& id : removal_order) {
    const auto number = parse_outline_id(id);
    // The comparison with outline_id refuses other spellings of a known number, such as "05R". The
    // filter compares ids as text, so such an id would pass the lookup and then remove nothing.
    if (!number || root->visited.count(*number) == 0 || outline_id(*number) != id) {
      return refuse("Bookmark " + id + " cannot be found.");
    }
  }
  std::vector<OutlineNode> tree = std::move(root->top);
  filter_removed_outline_nodes(tree, removal);
  // Collected after the filter, so a rename of a removed bookmark, or an addition below one, is
  // refused as not found.
  std::set<std::string> ids;
  collect_outline_node_ids(tree, ids);

  // Renames: checks only.
  std::vector<std::pair<std::string, std::string>> renames;
  std::set<std::string> renamed;
  if (const json::Array* list = option_list(options, "rename")) {
    for (const json::Value& v : list->items()) {
      std::string id = string_member(v, "id");
      std::string title = string_member(v, "title");
      if (ids.count(id) == 0) return refuse("Bookmark " + id + " cannot be found.");
      if (!renamed.insert(id).second) return refuse(kRenamedTwice);
      if (blank(title)) return refuse(kBlankRename);
      renames.emplace_back(std::move(id), std::move(title));
    }
  }

  auto pages = page_count(doc);
  if (!pages) return tl::unexpected(errors.classify(pages.error()));
  // A tree that lists fewer pages than it counts (a Kids loop, lost kids) is damaged, as the
  // other editing jobs find: writing it again would carry the damage on.
  PageListCache page_list;
  if (const PageListResult& listed = page_list.pages(doc); !listed || listed->size() < *pages) {
    return tl::unexpected(errors.classify(listed ? std::string(kDamagedPageTreeError) : listed.error()));
  }

  // Additions: each new item dictionary is stored as it is checked.
  const json::Array* additions = option_list(options, "add");
  const bool adding = additions != nullptr && !additions->empty();
  if (adding) {
    NodeIndex index(tree);
    for (const json::Value& v : additions->items()) {
      const std::string title = string_member(v, "title");
      const uint64_t page_number = page_number_member(v);
      // Refusing zero here also keeps page_number - 1 below from wrapping around.
      if (page_number > *pages || page_number == 0 || blank(title)) return refuse(kBadAddition);
      std::optional<std::string> parent;
      const std::string parent_id = string_member(v, "parentId");
      if (!parent_id.empty()) {
        if (ids.count(parent_id) == 0) {
          return refuse("Parent bookmark " + parent_id + " cannot be found.");
        }
        parent = parent_id;
      }
      auto page = page_or_job_error(page_list.page_object_number(doc, page_number - 1), kJob, errors.password_provided);
      if (!page) return tl::unexpected(std::move(page.error()));
      Dictionary item;
      item.push_back("Title", text_string_object(title));
      item.push_back("Dest", PdfObject::array({PdfObject::reference(*page), name_object("Fit")}));
      const Reference ref = add_object(doc, PdfObject::dict(std::move(item)));
      // The new id joins the set so that the item limit below counts kept and added bookmarks
      // together; 19,999 kept and 2 added are refused.
      ids.insert(outline_id(ref.number));
      // The stored dictionary has just Title and Dest so far. Its place in the tree lives in the
      // index alone until write_outline_links writes the links.
      index.append(parent, OutlineNode{ref.number, true, {}});
    }
  }
  if (ids.size() > kMaxOutlineItems) {
    return tl::unexpected(errors.flagged(ErrorCode::LIMIT_EXCEEDED, kOutlineLimitMessage));
  }

  for (const auto& [id, title] : renames) {
    if (const auto number = parse_outline_id(id)) set_object_entry(doc, *number, "Title", text_string_object(title));
  }

  // Renames touch only the Title entry, so a job with nothing but renames leaves the links and
  // counts as they were.
  if (adding || !removal.empty()) {
    const std::optional<uint32_t> catalog = root_object_number(doc.trailer);
    if (tree.empty()) {
      if (catalog) remove_object_entry(doc, *catalog, "Outlines");
    } else {
      uint32_t outlines = root->outlines_number;
      if (!find_existing_outlines_object(root->outlines_is_reference, root->outlines_number, doc)) {
        outlines = add_object(doc, PdfObject::dict(Dictionary{{"Type", name_object("Outlines")}})).number;
      }
      const uint64_t visible = write_outline_links(doc, tree, outlines);
      set_object_entry(doc, outlines, "First", PdfObject::reference(tree.front().number));
      set_object_entry(doc, outlines, "Last", PdfObject::reference(tree.back().number));
      // The root's Count is the number of visible items over all levels and, unlike an item's,
      // carries no sign for open or closed.
      set_object_entry(doc, outlines, "Count", PdfObject::integer(static_cast<int64_t>(visible)));
      if (catalog) set_object_entry(doc, *catalog, "Outlines", PdfObject::reference(outlines));
    }
  }

  // The edited tree as the document in memory now holds it.
  auto edited_root = read_outline_nodes(doc);
  if (!edited_root) {
    return tl::unexpected(outline_structure_error(kJob, edited_root.error().limit, errors.password_provided));
  }
  std::vector<OutlineItem> edited_items;
  {
    // A fresh slot is needed, because what the first one cached describes the document before the
    // edits.
    OutlinePageSlot slot;
    auto items = build_outline_items(doc, edited_root->top, std::nullopt, slot);
    if (!items) return tl::unexpected(errors.classify(items.error()));
    edited_items = std::move(*items);
  }

  // Changes: removals, then additions, then renames.
  const std::vector<const OutlineItem*> input_flat = flatten_outline_items(input_items);
  const std::vector<const OutlineItem*> edited_flat = flatten_outline_items(edited_items);
  const auto input_index = index_items(input_flat);
  const auto edited_index = index_items(edited_flat);
  json::Array changed;
  // Items are matched by id, and object numbers do not change in memory. Each descendant of a
  // removed bookmark is missing from the edited tree as well, so it gets its own entry.
  for (const OutlineItem* item : input_flat) {
    if (edited_index.count(item->id) != 0) continue;
    changed.push_back(json::Value(json::Object{
        {"id", json::Value(item->id)}, {"action", "removed"}, {"title", json::Value(item->title)}}));
  }
  for (const OutlineItem* item : edited_flat) {
    if (input_index.count(item->id) != 0) continue;
    json::Object entry{{"id", json::Value(item->id)}, {"action", "added"}, {"title", json::Value(item->title)}};
    if (item->page_number) entry.set("pageNumber", *item->page_number);
    entry.set("parentId", item->parent_id ? json::Value(*item->parent_id) : json::Value());
    changed.push_back(json::Value(std::move(entry)));
  }
  for (const auto& [id, title] : renames) {
    auto it = input_index.find(id);
    const std::string previous = it != input_index.end() ? it->second->title : std::string();
    // A rename to the title the bookmark already had is accepted but not reported as a change.
    if (previous == title) continue;
    changed.push_back(json::Value(json::Object{{"id", json::Value(id)},
                                               {"action", "renamed"},
                                               {"previousTitle", json::Value(previous)},
                                               {"title", json::Value(title)}}));
  }

  Bytes output = write_with_kept_encryption(doc, opened->kept_encryption);
  if (output.size() > limits.max_output_bytes) {
    return tl::unexpected(limit_exceeded_error(kJob, "maxOutputBytes", limits.max_output_bytes, output.size()));
  }

  // The saved file, read back: its ids are the ones the caller sees. The reopened document
  // borrows the output (no copy) and is gone before the output moves on.
  std::vector<OutlineItem> saved_items;
  {
    // This shared pointer has no owner behind it and frees nothing; it merely refers to the local
    // output.
    const SharedBytes borrowed(std::shared_ptr<const Bytes>(), &output);
    auto reopened = open_input_document(borrowed, c.password, kJob, limits.max_pages, errors.password_provided);
    if (!reopened) return tl::unexpected(std::move(reopened.error()));
    if (auto e = check_written_pages(c, reopened->document, opened->page_count, input_load(doc))) {
      return tl::unexpected(std::move(*e));
    }
    auto saved = read_outline_tree(reopened->document, kJob, errors.password_provided);
    if (!saved) return tl::unexpected(std::move(saved.error()));
    saved_items = std::move(*saved);
  }
  const std::vector<const OutlineItem*> saved_flat = flatten_outline_items(saved_items);
  // The pairing below goes by position, so the two flattened lists must have the same length.
  if (saved_flat.size() != edited_flat.size()) {
    return tl::unexpected(job_error(ErrorCode::INTERNAL, kJob, kSavedMismatch));
  }
  std::map<std::string, std::string> id_map;
  // Both lists put an item before its descendants, so equal positions mean the same bookmark: if
  // the third edited item is 40R and the third saved one is 12R, then 40R maps to 12R.
  for (size_t i = 0; i < edited_flat.size(); ++i) id_map[edited_flat[i]->id] = saved_flat[i]->id;
  auto mapped = [&](const std::string& id) {
    auto it = id_map.find(id);
    return it != id_map.end() ? json::Value(it->second) : json::Value();
  };
  for (json::Value& change : changed.items_mut()) {
    json::Object& entry = change.as_object_mut();
    // A removed bookmark has no counterpart in the saved file, so its entry keeps the id from the
    // input.
    if (entry.find("action")->as_string() == "removed") continue;
    entry.set("id", mapped(entry.find("id")->as_string()));
    if (const json::Value* parent = entry.find("parentId"); parent != nullptr && parent->is_string()) {
      entry.set("parentId", mapped(parent->as_string()));
    }
  }

  json::Object result = job_result_head(kJob);
  result.set("changed", std::move(changed));
  result.set("dropped", json::Array{});
  result.set("outline", outline_items_json(saved_items));
  return document_job_outcome(kJob, std::move(result), std::move(output), limits, errors.password_provided);
}

}  // namespace tesk::pdf
