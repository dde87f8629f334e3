// Structure recovery after the repair scan: trailer, catalog and Info, the page tree with
// orphans re-attached and per-page pruning, and removal of dangling dictionary entries.
#include "repair/repair_tree.hpp"

#include <algorithm>
#include <array>
#include <memory>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/lexer.hpp"
#include "core/model_text.hpp"
#include "core/pages.hpp"
#include "repair/repair_parser.hpp"

namespace tesk::pdf {

namespace {

// Turns a loose table of recovered objects into a document with one catalog and a flat page tree.
// recover_document_structure fixes the trailer and catalog first, lets walk_repair_page_tree
// collect pages and what they inherit, then hands the pages one by one to the prune functions
// before it writes Kids and Count. The order matters: inherited values are copied into the pages
// before their /Parent is replaced. Changes are noted in `repaired` and losses in `lost`. A
// reference above the number limit is not pruned but sets `beyond`, which makes the caller refuse
// the document.
constexpr std::array<std::string_view, 8> kInfoKeys = {"Title",   "Author",   "Subject",      "Keywords",
                                                       "Creator", "Producer", "CreationDate", "ModDate"};
// Categories whose entries prune_resources checks; other keys of a resource dictionary are left as
// they are.
constexpr std::array<std::string_view, 7> kResourceCategories = {"Font",    "XObject", "ExtGState", "ColorSpace",
                                                                 "Pattern", "Shading", "Properties"};

// An inherited attribute with the number of values a copy of it holds.
struct InheritedValue {
  // At most one item per key in a list: walk_repair_page_tree erases the old one before adding a
  // nearer value.
  std::string key;
  PdfObject value;
  uint64_t size = 0;
};
using Inherited = std::vector<InheritedValue>;

// Values in an object, references not followed (a reference counts as one value).
uint64_t value_count(const PdfObject& root) {
  uint64_t n = 0;
  std::vector<const PdfObject*> stack{&root};
  while (!stack.empty()) {
    const PdfObject* v = stack.back();
    stack.pop_back();
    // Containers count as well as their members: [0 0 612 792] counts 5, and a dictionary with /A
    // 1 and /B [2 3] also counts 5. Keys are not counted.
    ++n;
    if (const Array* a = v->array_if()) {
      for (const PdfObject& e : *a) stack.push_back(&e);
    } else if (const Dictionary* d = v->dict_or_stream_dict()) {
      for (const DictEntry& e : *d) stack.push_back(&e.value);
    }
  }
  return n;
}

bool has(const Document& doc, uint32_t n) { return doc.objects.count(n) != 0; }
// A number the scan ignored: not missing, but out of reach, so it is never reported.
bool beyond_limit(uint64_t n) { return n > kMaxRepairObjectNumber; }

// Points at the document's own object, not at a copy; null for an unknown number.
const PdfObject* stored(const Document& doc, uint32_t n) {
  auto it = doc.objects.find(n);
  return it == doc.objects.end() ? nullptr : &it->second.object;
}

// Names and keys in report texts: invalid UTF-8 replaced.
std::string text(std::string_view bytes) { return utf8_lossy(bytes); }

bool type_is(const Document& doc, const Dictionary& d, std::string_view name) {
  return dict_get(doc, d, "Type").is_name(name);
}

// Sets a key on a stored Dictionary or Stream; other kinds are left as they are.
void set_on(Document& doc, uint32_t n, std::string key, PdfObject value) {
  ObjectEntry* e = object_for_update(doc, n);
  if (!e) return;
  if (Dictionary* d = e->object.dict_or_stream_dict_mut()) dict_set(*d, std::move(key), std::move(value));
}

// Like set_on, does nothing for a missing object or one that is neither Dictionary nor Stream.
void remove_on(Document& doc, uint32_t n, std::string_view key) {
  ObjectEntry* e = object_for_update(doc, n);
  if (!e) return;
  if (Dictionary* d = e->object.dict_or_stream_dict_mut()) dict_remove(*d, key);
}

// The references belong to the caller and outlive the walk; the visited set and the inheritance
// lists belong to the walk. The caller fills the fields by position, so their order must match the
// initializer in recover_document_structure.
struct PageWalk {
  Document& doc;
  // In reading order: index i becomes page number i + 1 in the reports.
  std::vector<uint32_t>& pages;
  std::unordered_set<uint32_t>& page_set;
  // Numbers of the nodes reached by reference, inner nodes included, which is what stops a loop in
  // /Kids.
  std::unordered_set<uint32_t> visited;
  ReportList& repaired;
  ReportList& lost;
  bool& beyond;  // the tree refers to a number above the scan's limit
  // Pages with what they inherit, copied in once the walk is over and the total is known.
  std::vector<std::pair<uint32_t, std::shared_ptr<const Inherited>>> inheriting;
  uint64_t inherited_values = 0;  // values those copies will hold
};

// Walks the tree from one value in pre-order with an explicit stack of Kids positions (the
// tree is only read meanwhile, so the arrays stay in place); every node reached by reference
// is entered once, so depth and loops are bounded by the object table.
// Not core/pages' walk: tolerant (reports missing nodes, a Contents makes a page, no depth or
// visit limit) and it gathers what each page inherits; repair keeps its own parsing code.
void walk_repair_page_tree(PageWalk& w, const PdfObject& root) {
  // An inner node whose Kids are being walked: its array inside the document, the next position in
  // it, and the list its children start from.
  struct Level {
    const Array* kids;
    size_t next;
    std::shared_ptr<const Inherited> inherited;
  };
  std::vector<Level> stack;
  // One node; an inner node pushes its Kids. False once the walk must stop.
  auto visit = [&](const PdfObject& value, const std::shared_ptr<const Inherited>& parent) {
    // Stays empty for a node written directly in the parent, which then has no number to be listed
    // under.
    std::optional<uint32_t> number;
    if (const Reference* r = value.reference_if()) {
      const uint32_t e = r->number;
      // A node met again is skipped, not an error, so the walk goes on.
      if (!w.visited.insert(e).second) return true;
      if (beyond_limit(e)) {
        // The document is refused anyway; walking on would only list what it cannot hold.
        w.beyond = true;
        return false;
      }
      // Only reported here. The tree must not change during the walk, and step 9 writes new Kids
      // from the collected pages anyway.
      if (!has(w.doc, e)) {
        add_report_entry(w.lost, "lost-page",
                         fmt::format("Page or page-tree node {} was missing or truncated and could not be recovered.", e),
                         report_object(e));
        add_report_entry(w.repaired, "page-tree", fmt::format("Removed missing page-tree reference {} 0 R from /Kids.", e),
                         report_object(e));
        return true;
      }
      number = e;
    }
    const Dictionary* node = resolve_reference(w.doc, value).dict_or_stream_dict();
    if (!node) return true;
    // Children share their parent's list until a node adds to it.
    std::shared_ptr<const Inherited> inherited = parent;
    std::shared_ptr<Inherited> own;
    for (std::string_view key : kInheritedPageKeys) {
      const PdfObject* v = node->find(key);
      // A null value does not hide what an ancestor gives.
      if (!v || resolve_reference(w.doc, *v).is_null()) continue;
      // Copied on the first key this node sets, so the parent's list, which siblings share, stays
      // unchanged.
      if (!own) own = std::make_shared<Inherited>(*parent);
      // The nearer value replaces the ancestor's.
      std::erase_if(*own, [&](const InheritedValue& p) { return p.key == key; });
      own->push_back(InheritedValue{std::string(key), clone_object(*v), value_count(*v)});
    }
    if (own) inherited = own;
    // /Type /Page decides first: such a node is a page even when it also has /Kids.
    bool is_page = type_is(w.doc, *node, "Page");
    if (!is_page && node->contains("Kids")) {
      if (const Array* kids = dict_get(w.doc, *node, "Kids").array_if()) stack.push_back(Level{kids, 0, inherited});
      return true;
    }
    if (!is_page) {
      // Without /Kids, a node of another or no /Type still counts as a page when it has a MediaBox
      // or Contents.
      is_page = !dict_get(w.doc, *node, "MediaBox").is_null() || !dict_get(w.doc, *node, "Contents").is_null();
    }
    // A direct page is passed over because the rebuilt Kids are references and need an object
    // number.
    if (!is_page || !number || w.page_set.count(*number)) return true;
    const uint32_t g = *number;
    bool inherits = false;
    for (const InheritedValue& item : *inherited) {
      // The list also holds the node's own values, so a key the node has itself is neither counted
      // here nor copied later.
      if (node->contains(item.key)) continue;
      w.inherited_values += item.size;
      inherits = true;
    }
    if (inherits) w.inheriting.emplace_back(g, inherited);
    w.page_set.insert(g);
    w.pages.push_back(g);
    return true;
  };
  if (!visit(root, std::make_shared<const Inherited>())) return;
  // Pre-order: for Kids [A B], where A holds [C D], the pages come out as C, D, B.
  while (!stack.empty()) {
    Level& top = stack.back();
    if (top.next == top.kids->size()) {
      stack.pop_back();
      continue;
    }
    // next is advanced before the visit, since a push may move the levels. The kid itself lies in
    // the document, so its reference stays good.
    const PdfObject& kid = (*top.kids)[top.next++];
    const std::shared_ptr<const Inherited> inherited = top.inherited;  // top may move when visit pushes
    if (!visit(kid, inherited)) return;
  }
}


// True when an occurrence of "/Encrypt" in the window is followed by "<<" or by "N G R".
bool shows_encryption(std::span<const uint8_t> input) {
  const std::span<const uint8_t> window = input.first(std::min(input.size(), kEncryptSniffBytes));
  static constexpr std::string_view kEncrypt = "/Encrypt";
  uint64_t from = 0;
  while (auto at = find_from(window, kEncrypt, from)) {
    // Lets the next search start one byte further, so a rejected occurrence is not found again.
    from = *at + 1;
    size_t p = *at + kEncrypt.size();
    size_t skipped = 0;
    while (p < window.size() && (window[p] == 0 || window[p] == 9 || window[p] == 10 || window[p] == 12 ||
                                 window[p] == 13 || window[p] == 32)) {
      ++p;
      ++skipped;
    }
    if (p + 1 < window.size() && window[p] == '<' && window[p + 1] == '<') return true;
    // A reference needs whitespace before it. Without this test a longer name such as
    // "/EncryptMetadata" would have its rest read as tokens. "<<" may follow directly and was
    // tested before.
    if (skipped == 0) continue;
    Lexer L(window.data(), window.size(), p);
    Token a = next_token(L);
    Token b = next_token(L);
    Token r = next_token(L);
    if (a.is(TokenKind::Number) && b.is(TokenKind::Number) && r.is_keyword("R")) return true;
  }
  return false;
}

// Always writes generation 0, as the text is only for reports.
std::string ref_text(uint32_t n) { return fmt::format("{} 0 R", n); }

// g is the page's object number and p its position counted from 1. A single reference must lead to
// a stream or an array, else the key goes; an array loses the elements that are no streams. A
// direct value of another kind is left alone.
void prune_contents(Document& doc, uint32_t g, uint64_t p, ReportList& repaired, ReportList& lost, bool& beyond) {
  const PdfObject* page = stored(doc, g);
  const Dictionary* pd = page ? page->dict_or_stream_dict() : nullptr;
  const PdfObject* contents = pd ? pd->find("Contents") : nullptr;
  if (!contents) return;
  if (const Reference* r = contents->reference_if()) {
    const PdfObject* target = stored(doc, r->number);
    if (!target || (!target->is_stream() && !target->is_array())) {
      // Copied out first: r points into the dictionary from which the next step removes the entry.
      const uint32_t c = r->number;
      if (!target && beyond_limit(c)) {
        beyond = true;
        return;
      }
      remove_on(doc, g, "Contents");
      add_report_entry(lost, "lost-page-contents", fmt::format("Page {} content stream {} was missing or unreadable.", p, c),
                       report_object_page(c, p));
      add_report_entry(repaired, "page-contents",
                       fmt::format("Removed dangling /Contents reference {} on page {}.", ref_text(c), p),
                       report_object(c));
      return;
    }
  }
  // Covers both an array in the page and one reached by reference.
  const Array* arr = resolve_reference(doc, *contents).array_if();
  if (!arr) return;
  Array kept;
  bool dropped = false;
  for (const PdfObject& el : *arr) {
    if (const Reference* r = el.reference_if()) {
      const PdfObject* target = stored(doc, r->number);
      if (target && target->is_stream()) {
        kept.push_back(el);
      } else if (!target && beyond_limit(r->number)) {
        beyond = true;
        // Returns without writing anything, as the document is refused anyway.
        return;
      } else {
        dropped = true;
        add_report_entry(lost, "lost-page-contents",
                         fmt::format("Page {} content stream {} was missing or unreadable.", p, r->number),
                         report_object_page(r->number, p));
      }
    } else if (el.is_stream()) {
      kept.push_back(clone_object(el));
    } else {
      // A direct element that is no stream goes without a `lost` entry, since there is no object
      // number to name.
      dropped = true;
    }
  }
  if (!dropped) return;
  // The page gets an array of its own, so an array object shared with other pages stays unchanged.
  // With 9 missing, [5 0 R 9 0 R] becomes [5 0 R]; if nothing is left, the array is empty.
  set_on(doc, g, "Contents", PdfObject::array(std::move(kept)));
  add_report_entry(repaired, "page-contents", fmt::format("Pruned missing content stream references on page {}.", p));
}

// Works on the Resources in force for the page, its own or an inherited one. A first pass only
// looks for missing targets and numbers above the limit; the second rebuilds the affected
// categories.
void prune_resources(Document& doc, uint32_t g, uint64_t p, ReportList& repaired, ReportList& lost, bool& beyond) {
  const PdfObject& res = resolve_reference(doc, get_inherited(doc, PdfObject::reference(g), "Resources"));
  const Dictionary* rd = res.dict_or_stream_dict();
  if (!rd) return;
  // Most pages lose nothing: look before copying the dictionary.
  bool dangling = false;
  for (std::string_view category : kResourceCategories) {
    const PdfObject* cat = rd->find(category);
    const Dictionary* cd = cat ? resolve_reference(doc, *cat).dict_or_stream_dict() : nullptr;
    if (!cd) continue;
    for (const DictEntry& e : *cd) {
      const Reference* r = e.value.reference_if();
      if (r && beyond_limit(r->number)) {
        beyond = true;
        return;
      }
      // Only references can dangle; a resource written directly is kept.
      dangling = dangling || (r && !has(doc, r->number));
    }
  }
  if (!dangling) return;
  // A copy to edit, because rd points into the document.
  Dictionary R = clone_dict(*rd);
  bool changed = false;
  for (std::string_view category : kResourceCategories) {
    const PdfObject* cat = R.find(category);
    if (!cat) continue;
    const Dictionary* cd = resolve_reference(doc, *cat).dict_or_stream_dict();
    if (!cd) continue;
    // Collects the surviving entries. The category cannot be edited in place while cd is being
    // read.
    Dictionary D;
    bool lost_any = false;
    for (const DictEntry& e : *cd) {
      const Reference* r = e.value.reference_if();
      if (r && !has(doc, r->number)) {
        lost_any = true;
        add_report_entry(lost, "lost-resource",
                         fmt::format("Page {} resource /{} /{} (object {}) was missing or corrupted.", p, category,
                                     text(e.key), r->number),
                         report_object_page(r->number, p));
        add_report_entry(repaired, "page-resources",
                         fmt::format("Removed dangling resource /{} /{} ({}) on page {}.", category, text(e.key),
                                     ref_text(r->number), p),
                         report_object(r->number));
        continue;
      }
      D.push_back(e.key, e.value);
    }
    if (!lost_any) continue;
    // A category with its own object is replaced there, so other pages using it see the pruned
    // one. A direct category changes only in the copy R, which must be written back below.
    if (const Reference* r = cat->reference_if()) {
      if (ObjectEntry* entry = object_for_update(doc, r->number)) entry->object = PdfObject::dict(std::move(D));
    } else {
      R.set(std::string(category), PdfObject::dict(std::move(D)));
      changed = true;
    }
  }
  if (!changed) return;
  PdfObject node = PdfObject::reference(g);
  // Climbs from the page to the nearest node with /Resources, which is where the looked-up value
  // came from, and replaces it there. The limit on nodes ends the climb if /Parent runs in a loop.
  for (int examined = 0; examined < kMaxResourceWriteBackNodes; ++examined) {
    const Reference* r = node.reference_if();
    if (!r) break;
    const uint32_t n = r->number;
    const PdfObject* obj = stored(doc, n);
    const Dictionary* d = obj ? obj->dict_or_stream_dict() : nullptr;
    if (!d) break;
    if (d->contains("Resources")) {
      set_on(doc, n, "Resources", PdfObject::dict(std::move(R)));
      return;
    }
    const PdfObject* parent = d->find("Parent");
    if (!parent) break;
    node = *parent;
  }
}

void prune_annotations(Document& doc, uint32_t g, uint64_t p, ReportList& repaired, ReportList& lost, bool& beyond) {
  const PdfObject* page = stored(doc, g);
  const Dictionary* pd = page ? page->dict_or_stream_dict() : nullptr;
  const PdfObject* annots = pd ? pd->find("Annots") : nullptr;
  if (!annots) return;
  // Tested before the missing case, because such an object is also absent from the table and would
  // otherwise be reported as lost.
  if (const Reference* r = annots->reference_if(); r && beyond_limit(r->number)) {
    beyond = true;
    return;
  }
  if (const Reference* r = annots->reference_if(); r && !has(doc, r->number)) {
    // Copied before remove_on takes away the entry r points into.
    const uint32_t a = r->number;
    remove_on(doc, g, "Annots");
    add_report_entry(lost, "lost-annotations", fmt::format("Page {} annotations array {} was missing.", p, a),
                     report_object_page(a, p));
    add_report_entry(repaired, "page-annotations",
                     fmt::format("Removed dangling /Annots reference {} on page {}.", ref_text(a), p), report_object(a));
    return;
  }
  const Array* arr = resolve_reference(doc, *annots).array_if();
  if (!arr) return;
  Array kept;
  bool dropped = false;
  for (const PdfObject& el : *arr) {
    if (const Reference* r = el.reference_if(); r && beyond_limit(r->number)) {
      beyond = true;
      return;
    }
    if (const Reference* r = el.reference_if(); r && !has(doc, r->number)) {
      dropped = true;
      add_report_entry(lost, "lost-annotation", fmt::format("Page {} annotation object {} was missing or lost.", p, r->number),
                       report_object_page(r->number, p));
      continue;
    }
    // An element that resolves to no dictionary or stream is left out without setting `dropped`,
    // so it disappears only when a missing reference has the array rewritten.
    if (resolve_reference(doc, el).is_dict_or_stream()) kept.push_back(el);
  }
  if (!dropped) return;
  // As with Contents, the result is stored in the page itself and an array object it may have come
  // from is not touched.
  set_on(doc, g, "Annots", PdfObject::array(std::move(kept)));
  add_report_entry(repaired, "page-annotations", fmt::format("Pruned missing annotation references on page {}.", p));
}

// The caller takes a negative result as "no usable Count"; a real number is converted with
// saturation.
int64_t old_count(const Document& doc, uint32_t root) {
  const PdfObject* obj = stored(doc, root);
  const Dictionary* d = obj ? obj->dict_or_stream_dict() : nullptr;
  if (!d) return -1;
  const PdfObject& c = dict_get(doc, *d, "Count");
  if (c.is_integer()) return c.as_integer();
  if (c.is_real()) return saturating_i64(c.as_real());
  return -1;
}

}  // namespace

// Expects the scanned objects to be in doc already. input serves only the encryption check and the
// copy budget. On a refusal doc and both reports may already be partly changed. counted_pages may
// be null and is written only once a /Pages root is settled.
tl::expected<void, RepairRefusal> recover_document_structure(Document& doc, const std::optional<Dictionary>& trailer,
                                                             const std::set<uint32_t>& object_stream_numbers,
                                                             std::span<const uint8_t> input, ReportList& repaired,
                                                             ReportList& lost, int64_t* counted_pages) {
  std::optional<uint32_t> catalog;
  bool beyond = false;
  const RepairRefusal too_many{"REPAIR_LIMIT", ErrorCode::LIMIT_EXCEEDED, kRepairLimitMessage};
  auto is_dict_or_stream = [&](uint32_t n) {
    const PdfObject* o = stored(doc, n);
    return o && o->is_dict_or_stream();
  };

  // 1. What the old trailer still points at.
  if (trailer) {
    const std::pair<std::string_view, std::string_view> refs[] = {{"Root", "catalog"}, {"Info", "info"}};
    for (const auto& [key, word] : refs) {
      const PdfObject* v = trailer->find(key);
      const Reference* r = v ? v->reference_if() : nullptr;
      // Only marked here; a later step that tests `beyond` refuses the document.
      if (r && beyond_limit(r->number)) {
        beyond = true;
      } else if (r && r->number != 0 && !has(doc, r->number) && !object_stream_numbers.count(r->number)) {
        add_report_entry(lost, fmt::format("lost-{}", word),
                         fmt::format("Referenced {} object {} was missing from the file.", word, r->number),
                         report_object(r->number));
      }
    }
    // Accepted by number alone, whatever its /Type says; step 4 still requires a plain dictionary.
    if (const PdfObject* v = trailer->find("Root"); v && v->reference_if() && is_dict_or_stream(v->as_reference().number))
      catalog = v->as_reference().number;
    if (const PdfObject* v = trailer->find("Info"); v && v->reference_if() && is_dict_or_stream(v->as_reference().number))
      doc.trailer.set("Info", PdfObject::reference(v->as_reference().number));
    if (const PdfObject* v = trailer->find("ID"); v && v->is_array()) doc.trailer.set("ID", clone_object(*v));
  }

  // 2. Catalog search.
  if (!catalog) {
    for (const auto& [n, entry] : doc.objects) {
      const Dictionary* d = entry.object.dict_or_stream_dict();
      if (d && type_is(doc, *d, "Catalog")) {
        catalog = n;
        add_report_entry(repaired, "trailer", fmt::format("Recovered catalog object {} for missing or damaged trailer.", n));
        break;
      }
    }
  }
  if (!catalog) {
    for (const auto& [n, entry] : doc.objects) {
      const Dictionary* d = entry.object.dict_or_stream_dict();
      // Second choice: a dictionary that has /Pages.
      if (!d || dict_get(doc, *d, "Pages").is_null()) continue;
      const std::string* type = dict_get(doc, *d, "Type").name_if();
      // A non-empty /Type names something else, since "Catalog" was already searched for above.
      if (type && !type->empty()) continue;
      catalog = n;
      break;
    }
    if (catalog) {
      set_on(doc, *catalog, "Type", PdfObject::name("Catalog"));
      add_report_entry(repaired, "trailer", fmt::format("Recovered catalog dictionary at object {}.", *catalog));
    }
  }

  // 3. Info search.
  if (!doc.trailer.contains("Info")) {
    for (const auto& [n, entry] : doc.objects) {
      if (catalog && n == *catalog) continue;
      const Dictionary* d = entry.object.dict_if();
      if (!d) continue;
      const PdfObject& type = dict_get(doc, *d, "Type");
      // The type may be absent, empty or "Info"; any other name rules the dictionary out.
      if (type.is_name() && !type.as_name().empty() && type.as_name() != "Info") continue;
      // A single Info key is weak evidence, so a dictionary that also has keys typical of
      // annotations, fields, tree nodes or pages is passed over.
      if (!dict_get(doc, *d, "Subtype").is_null() || !dict_get(doc, *d, "Kids").is_null() ||
          !dict_get(doc, *d, "MediaBox").is_null())
        continue;
      bool any = false;
      for (std::string_view k : kInfoKeys) any = any || !dict_get(doc, *d, k).is_null();
      if (!any) continue;
      doc.trailer.set("Info", PdfObject::reference(n));
      add_report_entry(repaired, "trailer", fmt::format("Recovered document Info dictionary at object {}.", n),
                       report_object(n));
      break;
    }
  }

  // 4. The catalog itself.
  if (!catalog || !stored(doc, *catalog)->is_dict()) {
    Dictionary d;
    d.set("Type", PdfObject::name("Catalog"));
    catalog = add_object(doc, PdfObject::dict(std::move(d))).number;
    add_report_entry(repaired, "catalog", "Synthesized missing Catalog dictionary.");
  }
  doc.trailer.set("Root", PdfObject::reference(*catalog));

  // 5. Pages through the tree, then orphans.
  std::vector<uint32_t> pages;
  std::unordered_set<uint32_t> page_set;
  std::optional<PdfObject> pages_value;
  // Cloned because step 7 overwrites this entry but still needs the old value. as_dict relies on
  // step 4 having ensured a dictionary.
  if (const PdfObject* v = stored(doc, *catalog)->as_dict().find("Pages")) pages_value = clone_object(*v);
  if (pages_value) {
    PageWalk w{doc, pages, page_set, {}, repaired, lost, beyond, {}, 0};
    walk_repair_page_tree(w, *pages_value);
    if (beyond) return tl::unexpected(too_many);
    // Every page gets its own copy of what it inherits: refused before the copies would
    // outgrow the input by more than the budget allows.
    if (w.inherited_values > std::max<uint64_t>(kRepairInheritedCopyMinValues, input.size() * kRepairInheritedCopyFactor)) {
      return tl::unexpected(RepairRefusal{"REPAIR_LIMIT", ErrorCode::LIMIT_EXCEEDED, kRepairPageTreeTooLargeMessage});
    }
    // Needed because step 8 hangs the pages directly under the root; what the inner nodes supplied
    // would be lost without these copies.
    for (const auto& [g, inherited] : w.inheriting) {
      const PdfObject* page = stored(doc, g);
      const Dictionary* pd = page ? page->dict_or_stream_dict() : nullptr;
      if (!pd) continue;
      for (const InheritedValue& item : *inherited) {
        if (!pd->contains(item.key)) set_on(doc, g, item.key, clone_object(item.value));
        // Fetched again because set_on has just changed the dictionary pd pointed to.
        pd = stored(doc, g)->dict_or_stream_dict();
      }
    }
  }
  // Adds dictionaries of /Type /Page that the walk did not reach. They follow the tree's own
  // pages, in the order of the object table.
  for (const auto& [n, entry] : doc.objects) {
    const Dictionary* d = entry.object.dict_if();
    if (!d || page_set.count(n) || !type_is(doc, *d, "Page")) continue;
    pages.push_back(n);
    page_set.insert(n);
    add_report_entry(repaired, "page-tree", fmt::format("Re-attached orphaned Page object {} to the page tree.", n),
                     report_object(n));
  }

  // 6. Nothing to rebuild.
  if (pages.empty()) {
    // Without pages, the start of the input decides which error is given: a sign of encryption
    // makes it unsupported rather than damaged.
    if (shows_encryption(input)) return tl::unexpected(RepairRefusal{"ENCRYPTED_PDF", ErrorCode::UNSUPPORTED, kRepairEncryptedMessage});
    return tl::unexpected(RepairRefusal{"CORRUPT_PDF", ErrorCode::DAMAGED, kRepairNoPagesMessage});
  }

  // 7. The /Pages root.
  std::optional<uint32_t> root;
  if (pages_value && pages_value->reference_if()) {
    const uint32_t n = pages_value->as_reference().number;
    const PdfObject* o = stored(doc, n);
    // The old root is reused unless it is a page. If the catalog's /Pages leads straight to a
    // Page, reusing it would make that page its own parent.
    if (o && o->is_dict() && !page_set.count(n)) root = n;
  }
  if (root) {
    set_on(doc, *root, "Type", PdfObject::name("Pages"));
  } else {
    Dictionary d;
    d.set("Type", PdfObject::name("Pages"));
    root = add_object(doc, PdfObject::dict(std::move(d))).number;
    add_report_entry(repaired, "page-tree", "Rebuilt missing or damaged /Pages root dictionary.");
  }
  set_on(doc, *catalog, "Pages", PdfObject::reference(*root));
  // Must be read before step 9 overwrites it; a newly made root gives -1.
  const int64_t count = old_count(doc, *root);
  if (counted_pages) *counted_pages = count;

  // 8. Each page.
  static constexpr double kDefaultMediaBox[] = {0, 0, 612, 792};
  for (size_t i = 0; i < pages.size(); ++i) {
    const uint64_t p = i + 1;
    const uint32_t g = pages[i];
    set_on(doc, g, "Type", PdfObject::name("Page"));
    // Flattens the tree to one level. It is set before the lookups below, which then see the page
    // and this root and no longer the old inner nodes.
    set_on(doc, g, "Parent", PdfObject::reference(*root));
    const PdfObject& box = resolve_reference(doc, get_inherited(doc, PdfObject::reference(g), "MediaBox"));
    // Only the number of elements is checked: at least four must be there, while their values are
    // taken as they are.
    if (!box.is_array() || box.as_array().size() <= 3) {
      set_on(doc, g, "MediaBox", PdfObject::array(number_array(kDefaultMediaBox)));
      add_report_entry(repaired, "page-geometry",
                       fmt::format("Page {} (object {}) had a missing or invalid /MediaBox; defaulted to [0 0 612 792].", p, g),
                       report_object(g));
    }
    prune_contents(doc, g, p, repaired, lost, beyond);
    prune_resources(doc, g, p, repaired, lost, beyond);
    prune_annotations(doc, g, p, repaired, lost, beyond);
    // Tested after each page, so the prune functions can simply return when they meet a number
    // above the limit.
    if (beyond) return tl::unexpected(too_many);
  }

  // 9. Kids and Count.
  const int64_t k = static_cast<int64_t>(pages.size());
  // The new Count is written in any case, but a lower old one is not reported: with 7 pages, an
  // old 10 gives an entry, an old 5 does not.
  if (count > k) {
    add_report_entry(repaired, "page-tree", fmt::format("Updated /Pages /Count from {} to {} recoverable pages.", count, k));
  } else if (count < 0) {
    add_report_entry(repaired, "page-tree", fmt::format("Restored missing /Pages /Count ({}).", k));
  }
  Array kids;
  kids.reserve(pages.size());
  for (uint32_t g : pages) kids.push_back(PdfObject::reference(g));
  // Replaces the old Kids as a whole, which also drops missing nodes and inner nodes from the
  // tree.
  set_on(doc, *root, "Kids", PdfObject::array(std::move(kids)));
  set_on(doc, *root, "Count", PdfObject::integer(k));

  // 10. Entries that still point at nothing.
  std::vector<std::pair<std::string, uint32_t>> found;
  // Looks only at the direct values of dictionaries in the table: with 9 missing, /A 9 0 R is
  // removed, while the same reference inside an array or in a stream's dictionary stays.
  for (auto& [n, entry] : doc.objects) {
    const Dictionary* d = entry.object.dict_if();
    if (!d) continue;
    found.clear();
    for (const DictEntry& e : *d) {
      const Reference* r = e.value.reference_if();
      // Refused instead of removed: the scan ignored such numbers, so the target may well be in
      // the file.
      if (r && beyond_limit(r->number)) return tl::unexpected(too_many);
      // Collected first with a copy of the key, as removing entries here would disturb the loop
      // over the same dictionary.
      if (r && !has(doc, r->number)) found.emplace_back(e.key, r->number);
    }
    if (found.empty()) continue;
    for (const auto& [key, r] : found) {
      ObjectEntry* upd = object_for_update(doc, n);
      dict_remove(upd->object.as_dict_mut(), key);
      add_report_entry(repaired, "dangling-reference",
                       fmt::format("Removed dangling reference /{} -> {}.", text(key), ref_text(r)), report_object(r));
    }
  }
  if (beyond) return tl::unexpected(too_many);
  return {};
}

}  // namespace tesk::pdf
