// Page tree walks (explicit stacks, so depth costs no native stack), page count and lookup,
// attribute inheritance, page boxes and rotation.
#include "core/pages.hpp"

#include <cmath>
#include <limits>
#include <unordered_set>

namespace tesk::pdf {

namespace {

// Finds the pages of a document by walking the tree under the catalog's Pages entry, and works out
// each page's box and rotation. The collect functions run one shared walk under different rules
// and differ in what they do when a limit stops it: the lenient one keeps the pages found so far,
// the others return an error. The page count comes from the stored Count where that is plausible
// and from a strict walk otherwise. Boxes and rotation are found by climbing Parent links, apart
// from the downward walk. For objects that are loaded on demand, load_pages_on_demand brings in
// what the walks read.
struct WalkRules {
  int depth_limit = kLenientPageTreeDepth;
  // The strict walk asks that MediaBox resolve to a value; the others that the key exist.
  bool media_box_must_resolve = false;
  bool with_entries = false;
};

struct WalkOutcome {
  // Object numbers in tree order. An inline page has none and is missing here, and a page that
  // Kids lists twice appears twice.
  PageList pages;
  std::vector<PageEntry> entries;  // every page met, inline ones too, when the rules ask
  bool stopped = false;  // a limit cut the walk short
  bool cycle = false;    // a Kids entry led back onto the path
};

// Returns the entry as stored, usually a reference, because the walk needs the object number to
// spot cycles.
const PdfObject* pages_root(const Document& doc) {
  const Dictionary* catalog = catalog_dict(doc);
  return catalog ? catalog->find("Pages") : nullptr;
}

bool is_page_type(const Document& doc, const Dictionary& d) {
  auto type = dict_get_name(doc, d, "Type");
  return type && *type == "Page";
}

// Depth-first walk in Kids order: visit handles one node and pushes a frame if it has kids, and
// the loop below feeds it the next kid of the top frame.
WalkOutcome walk_page_tree(const Document& doc, const PdfObject& root, const WalkRules& rules) {
  WalkOutcome out;
  struct Frame {
    const Array* kids;
    size_t next;
    std::optional<uint32_t> number;  // on the current path while its kids are walked
    int depth;
  };
  std::vector<Frame> stack;
  // Holds just the nodes between the root and the current one, so a node shared by two branches is
  // walked twice and is not taken for a cycle. The visit limit bounds the cost of such sharing.
  std::unordered_set<uint32_t> path;
  uint64_t visits = 0;

  // Handles one node; false when a limit stops the whole walk.
  auto visit = [&](const PdfObject& node, int depth) -> bool {
    const Dictionary* dict = resolve_reference(doc, node).dict_or_stream_dict();
    // A kid that is no dictionary is skipped and does not count as a visit.
    if (!dict) return true;
    if (++visits > kMaxPageTreeVisits || depth > rules.depth_limit) return false;
    const Reference* ref = node.reference_if();
    auto type = dict_get_name(doc, *dict, "Type");
    auto leaf = [&] {
      if (ref) out.pages.push_back(ref->number);
      // Number 0 marks an inline page.
      if (rules.with_entries) out.entries.push_back(PageEntry{dict, ref ? ref->number : 0});
    };
    // This comes before the Kids test, so a node typed Page is a leaf even if it has Kids.
    if (type && *type == "Page") {
      leaf();
      return true;
    }
    // If node 5 lists 5 among its Kids, the second meeting finds 5 on the path: the flag is set,
    // that branch is dropped and the walk goes on.
    if (ref && path.count(ref->number)) {
      out.cycle = true;
      return true;
    }
    // A Kids array makes the node an inner one whatever its Type says, apart from Page.
    if (const Array* kids = dict_get(doc, *dict, "Kids").array_if()) {
      std::optional<uint32_t> number;
      if (ref) {
        number = ref->number;
        path.insert(ref->number);
      }
      stack.push_back(Frame{kids, 0, number, depth});
      return true;
    }
    // With neither Type nor Kids, a MediaBox is the sign of a page. A node with some other Type
    // and no Kids array is ignored.
    if (!type || type->empty()) {
      bool media = rules.media_box_must_resolve ? !dict_get(doc, *dict, "MediaBox").is_null()
                                                : dict->contains("MediaBox");
      if (media) leaf();
    }
    return true;
  };

  if (!visit(root, 0)) {
    out.stopped = true;
    return out;
  }
  while (!stack.empty()) {
    Frame& top = stack.back();
    if (top.next >= top.kids->size()) {
      // Once its last kid is done the node leaves the path, so a later branch may enter it again.
      if (top.number) path.erase(*top.number);
      stack.pop_back();
      continue;
    }
    // The index is advanced and the depth read before visit, because a push can move the frames in
    // memory.
    const PdfObject& child = (*top.kids)[top.next++];
    const int depth = top.depth + 1;
    if (!visit(child, depth)) {  // may push, so `top` is not used after this
      out.stopped = true;
      return out;
    }
  }
  return out;
}

// The trailer's Size as stored: an Integer, a Real truncated, else 0; as an unsigned 32-bit
// value (integers wrap, reals saturate).
uint32_t trailer_size_u32(const Document& doc) {
  const PdfObject* size = doc.trailer.find("Size");
  if (!size) return 0;
  if (size->is_integer()) return static_cast<uint32_t>(size->as_integer());
  if (size->is_real()) {
    double v = size->as_real();
    if (std::isnan(v) || v <= 0) return 0;
    // Clamped first, since casting a double outside the target's range is undefined.
    if (v >= 4294967295.0) return std::numeric_limits<uint32_t>::max();
    return static_cast<uint32_t>(v);
  }
  return 0;
}

// Brings any finite angle into 0 up to but not including 360. fmod keeps the sign of its input,
// hence the added turn: -90 becomes 270, and 450 becomes 90, then 450, then 90.
double normalise_rotation(double r) {
  if (!std::isfinite(r)) return 0;
  return std::fmod(std::fmod(r, 360.0) + 360.0, 360.0);
}

int64_t rotation_of(const PdfObject& value) {
  if (!value.is_number()) return 0;
  double r = normalise_rotation(value.as_number());
  // The fraction is dropped but the angle is not snapped to a quarter turn: 90.7 gives 90, and 45
  // stays 45.
  return static_cast<int64_t>(std::trunc(r));
}

// A PDF rectangle may name any two opposite corners, so they are sorted into lower left and upper
// right.
Rect normalised(double x1, double y1, double x2, double y2) {
  return Rect{std::fmin(x1, x2), std::fmin(y1, y2), std::fmax(x1, x2), std::fmax(y1, y2)};
}

// Asks for a positive width and height; a NaN edge fails the comparison too.
bool usable(const Rect& r) { return r.llx < r.urx && r.lly < r.ury; }

std::optional<Rect> intersect(const Rect& a, const Rect& b) {
  Rect r{std::fmax(a.llx, b.llx), std::fmax(a.lly, b.lly), std::fmin(a.urx, b.urx), std::fmin(a.ury, b.ury)};
  // Boxes that just touch do not count as overlapping: [0 0 100 100] and [100 0 200 100] leave a
  // width of 0.
  if (r.urx - r.llx > 0 && r.ury - r.lly > 0) return r;
  return std::nullopt;
}

}  // namespace

PageList collect_pages(const Document& doc) {
  const PdfObject* root = pages_root(doc);
  if (!root) return {};
  // A stopped walk is not reported; the caller gets the pages found up to that point.
  return walk_page_tree(doc, *root, WalkRules{kLenientPageTreeDepth, false}).pages;
}

bool page_tree_has_cycle(const Document& doc) {
  const PdfObject* root = pages_root(doc);
  // Covers just the part walked: a cycle beyond the point where a limit stopped the walk is not
  // seen.
  return root && walk_page_tree(doc, *root, WalkRules{kLenientPageTreeDepth, false}).cycle;
}

PageListResult collect_pages_counted(const Document& doc) {
  const PdfObject* root = pages_root(doc);
  if (!root) return PageList{};
  WalkOutcome walk = walk_page_tree(doc, *root, WalkRules{kCheckedPageTreeDepth, false});
  if (walk.stopped) return tl::unexpected(std::string(kDamagedPageTreeError));
  if (!doc.recovered && !doc.xref_rebuilt) {
    if (const Dictionary* node = resolve_reference(doc, *root).dict_or_stream_dict()) {
      if (auto count = dict_get_integer(doc, *node, "Count")) {
        // A Count at or above this bound cannot be right and is ignored, unless the bound is below
        // 2 and so tells nothing. With a bound of 50, Count 10 and 8 pages found is an error,
        // while 12 pages found passes.
        const int64_t max = std::max<int64_t>(doc.next_number, trailer_size_u32(doc));
        if (*count > 0 && (max < 2 || *count < max) && static_cast<int64_t>(walk.pages.size()) < *count) {
          return tl::unexpected(std::string(kDamagedPageTreeError));
        }
      }
    }
  }
  return std::move(walk.pages);
}

PageListResult collect_pages_strict(const Document& doc) {
  const PdfObject* root = pages_root(doc);
  // A root that leads to no dictionary means an empty list, not an error.
  if (!root || !resolve_reference(doc, *root).dict_or_stream_dict()) return PageList{};
  WalkOutcome walk = walk_page_tree(doc, *root, WalkRules{kCheckedPageTreeDepth, true});
  if (walk.stopped) return tl::unexpected(std::string(kDamagedPageTreeError));
  return std::move(walk.pages);
}

tl::expected<std::vector<PageEntry>, std::string> collect_page_entries_strict(const Document& doc) {
  const PdfObject* root = pages_root(doc);
  if (!root || !resolve_reference(doc, *root).dict_or_stream_dict()) return std::vector<PageEntry>{};
  WalkOutcome walk = walk_page_tree(doc, *root, WalkRules{kCheckedPageTreeDepth, true, true});
  if (walk.stopped) return tl::unexpected(std::string(kDamagedPageTreeError));
  return std::move(walk.entries);
}

// Avoids the walk where it can, so the result may differ from the length of collect_pages_strict's
// list when Count is off.
tl::expected<uint64_t, std::string> page_count(const Document& doc) {
  auto strict_length = [&]() -> tl::expected<uint64_t, std::string> {
    auto pages = collect_pages_strict(doc);
    if (!pages) return tl::unexpected(std::move(pages.error()));
    return pages->size();
  };
  const PdfObject* root = pages_root(doc);
  if (!root) return 0;
  const Dictionary* node = resolve_reference(doc, *root).dict_or_stream_dict();
  if (!node) return 0;
  const PdfObject& count_value = dict_get(doc, *node, "Count");
  if (!count_value.is_number()) {
    // For a recovered document the pages are counted; otherwise a missing Count means 0.
    if (doc.recovered) return strict_length();
    return 0;
  }
  const double count = count_value.as_number();
  // Runs before the recovered test below, so a negative or fractional Count is an error in a
  // recovered document as well.
  if (!std::isfinite(count) || count != std::trunc(count) || count < 0 || count > double(kMaxPageCount)) {
    return tl::unexpected(std::string(kInvalidPageCountError));
  }
  if (doc.recovered) return strict_length();
  double max = doc.next_number;
  if (const PdfObject* size = doc.trailer.find("Size"); size && size->is_number()) {
    double s = size->as_number();
    if (!std::isnan(s)) max = std::max(max, s);
  }
  // With next_number 12 and Size 10 the bound is 12: Count 3 is accepted, while Count 40 leads to
  // the strict walk. A bound of 1 or less tells nothing, so any Count passes.
  const bool plausible = count < max || count == 0 || max <= 1;
  const bool shaped = dict_get(doc, *node, "Kids").is_array() || is_page_type(doc, *node);
  if (plausible && shaped) return static_cast<uint64_t>(count);
  return strict_length();
}

bool load_pages_on_demand(PlainShell& shell, bool contents) {
  Document& doc = shell.document;
  // An absent entry counts as loaded; false means that loading a present one failed.
  auto load = [&](const PdfObject* v) { return !v || load_on_demand(shell, *v); };
  const PdfObject* root = doc.trailer.find("Root");
  if (!root || !root->is_reference() || !load(root) || !doc.objects.count(root->as_reference().number) ||
      !resolve_reference(doc, *root).is_dict_or_stream()) {
    return false;
  }
  const PdfObject* top = catalog_dict(doc)->find("Pages");
  if (!top) return true;
  // Every node the walks may meet, each referenced one once; values stay put (node-stable table).
  // Not walk_page_tree: it loads objects as it goes and follows every Kids entry whatever the
  // node's Type, without a depth limit, so it reads a superset of what any walk looks at.
  std::vector<const PdfObject*> stack{top};
  // Unlike the walk's path, this keeps each number for the whole run, since loading a node once is
  // enough.
  std::unordered_set<uint32_t> seen;
  uint64_t visits = 0;
  while (!stack.empty()) {
    const PdfObject* v = stack.back();
    stack.pop_back();
    if (++visits > kMaxPageTreeVisits) return false;
    // Must come before resolve_reference below, which looks the object up in the document.
    if (!load(v)) return false;
    if (const Reference* r = v->reference_if(); r && !seen.insert(r->number).second) continue;
    const Dictionary* node = resolve_reference(doc, *v).dict_or_stream_dict();
    if (!node) continue;
    // Each of these values may itself be a reference, and the walks and page_count resolve them.
    for (std::string_view key : {"Type", "Kids", "Count", "MediaBox"}) {
      if (!load(node->find(key))) return false;
    }
    if (contents) {
      if (!load(node->find("Contents"))) return false;
      const PdfObject& c = dict_get(doc, *node, "Contents");
      // Contents may be one stream or an array of them; both forms end up in this list.
      std::vector<const PdfObject*> parts;
      if (const Array* items = c.array_if()) {
        for (const PdfObject& item : *items) {
          if (!load(&item)) return false;
          parts.push_back(&resolve_reference(doc, item));
        }
      } else {
        parts.push_back(&c);
      }
      for (const PdfObject* part : parts) {
        const Stream* s = part->stream_if();
        if (!s) continue;
        // Entries of a stream's dictionary can be references too, so whatever they lead to is
        // loaded with them.
        for (const DictEntry& e : s->dict.entries()) {
          if (!load_reachable_on_demand(shell, e.value)) return false;
        }
      }
    }
    if (const Array* kids = dict_get(doc, *node, "Kids").array_if()) {
      // The stack hands the kids back in reverse order, which does not matter because nothing is
      // listed here.
      for (const PdfObject& kid : *kids) stack.push_back(&kid);
    }
  }
  return true;
}

// The index is zero-based and counts pages that have an object number. Each call walks the whole
// tree; PageListCache keeps the list for repeated lookups.
tl::expected<uint32_t, std::string> page_object_number(const Document& doc, uint64_t index) {
  auto pages = collect_pages_strict(doc);
  if (!pages) return tl::unexpected(std::move(pages.error()));
  if (index >= pages->size()) return tl::unexpected(std::string(kDamagedPageTreeError));
  return (*pages)[index];
}

const PageListResult& PageListCache::pages(const Document& doc) {
  // The list is tied to the document's address alone, so a change within the same document goes
  // unnoticed until invalidate() is called. A failed walk is cached like a good one.
  if (!pages_ || doc_ != &doc) {
    pages_ = collect_pages_strict(doc);
    doc_ = &doc;
  }
  return *pages_;
}

tl::expected<uint32_t, std::string> PageListCache::page_object_number(const Document& doc, uint64_t index) {
  const PageListResult& list = pages(doc);
  // The error is copied, not moved, because the cache still owns it.
  if (!list) return tl::unexpected(list.error());
  if (index >= list->size()) return tl::unexpected(std::string(kDamagedPageTreeError));
  return (*list)[index];
}

void PageListCache::invalidate() {
  pages_.reset();
  doc_ = nullptr;
  // Rises on each call, but not when pages() rebuilds the list for another document.
  ++generation_;
}

// Climbs from the node through Parent until the key has a value, so the nearest one wins: Rotate
// 90 on a page hides 180 on its parent. The value comes back as stored, perhaps a reference, and
// the caller resolves it.
const PdfObject& get_inherited(const Document& doc, const PdfObject& node, std::string_view key) {
  std::unordered_set<uint32_t> seen;
  const PdfObject* current = &node;
  // Inline parents have no number for the set to catch, so the climb is also bounded by a node
  // count.
  for (int examined = 0; examined < kMaxInheritanceNodes; ++examined) {
    if (const Reference* ref = current->reference_if()) {
      if (!seen.insert(ref->number).second) break;
    }
    const Dictionary* dict = resolve_reference(doc, *current).dict_or_stream_dict();
    if (!dict) break;
    // A key that resolves to null counts as absent, and the climb goes on.
    if (const PdfObject* value = dict->find(key); value && !resolve_reference(doc, *value).is_null()) {
      return *value;
    }
    const PdfObject* parent = dict->find("Parent");
    if (!parent || !resolve_reference(doc, *parent).dict_or_stream_dict()) break;
    current = parent;
  }
  return shared_null();
}

// The same climb from a dictionary without a known number. It returns a resolved copy, so callers
// need no further lookup.
PdfObject get_inherited_in_dict(const Document& doc, const Dictionary& dict, std::string_view key) {
  std::unordered_set<uint32_t> followed;
  const Dictionary* current = &dict;
  for (int examined = 0; examined < kMaxInheritanceNodes; ++examined) {
    if (const PdfObject* value = current->find(key)) {
      const PdfObject& resolved = resolve_reference(doc, *value);
      if (!resolved.is_null()) return resolved;  // a copy
    }
    const PdfObject* parent = current->find("Parent");
    if (!parent) break;
    if (const Reference* ref = parent->reference_if()) {
      if (!followed.insert(ref->number).second) break;
    }
    current = resolve_reference(doc, *parent).dict_or_stream_dict();
    if (!current) break;
  }
  return PdfObject();
}

std::optional<Rect> read_rect(const Document& doc, const PdfObject& value) {
  const Array* arr = resolve_reference(doc, value).array_if();
  if (!arr || arr->size() < 4) return std::nullopt;
  double v[4];
  for (size_t i = 0; i < 4; ++i) {
    const PdfObject& el = resolve_reference(doc, (*arr)[i]);
    // One element that is not a number rejects the whole rectangle, whereas read_box_array reads
    // it as 0.
    if (!el.is_number()) return std::nullopt;
    v[i] = el.as_number();
  }
  return normalised(v[0], v[1], v[2], v[3]);
}

// Expects an array that is already resolved, as get_inherited_in_dict returns it; just the
// elements are resolved here.
std::optional<Rect> read_box_array(const Document& doc, const PdfObject& array) {
  const Array* arr = array.array_if();
  if (!arr || arr->size() < 4) return std::nullopt;
  double v[4];
  for (size_t i = 0; i < 4; ++i) {
    const PdfObject& el = resolve_reference(doc, (*arr)[i]);
    v[i] = el.is_number() ? el.as_number() : 0.0;
    if (!std::isfinite(v[i])) return std::nullopt;
  }
  return normalised(v[0], v[1], v[2], v[3]);
}

NumberedPageBox read_page_box(const Document& doc, uint32_t number) {
  const PdfObject node = PdfObject::reference(number, 0);
  PageBox box;
  std::optional<Rect> media = read_rect(doc, get_inherited(doc, node, "MediaBox"));
  // Without a usable MediaBox the CropBox is not read and the default rectangle stays.
  // visible_page_box differs: it clips the default by the CropBox.
  if (media && usable(*media)) {
    box.rect = *media;
    if (auto crop = read_rect(doc, get_inherited(doc, node, "CropBox"))) {
      // A crop of [50 50 700 700] on [0 0 612 792] gives [50 50 612 700]. A crop that misses the
      // page is ignored.
      if (auto clipped = intersect(box.rect, *crop)) box.rect = *clipped;
    }
  }
  box.rotation = rotation_of(resolve_reference(doc, get_inherited(doc, node, "Rotate")));
  return NumberedPageBox{box, number};
}

PageBox visible_page_box(const Document& doc, const Dictionary& page) {
  PageBox box;
  std::optional<Rect> media = read_box_array(doc, get_inherited_in_dict(doc, page, "MediaBox"));
  if (media && usable(*media)) box.rect = *media;
  if (auto crop = read_box_array(doc, get_inherited_in_dict(doc, page, "CropBox"))) {
    if (auto clipped = intersect(box.rect, *crop)) box.rect = *clipped;
  }
  box.rotation = rotation_of(get_inherited_in_dict(doc, page, "Rotate"));
  return box;
}

// Maps all four corners and returns the upright box around them, because a turn or skew can make
// any corner the outermost. With m = {0, 1, -1, 0, 0, 0}, [0 0 10 20] becomes [-20 0 0 10].
Rect transform_rect(const Rect& r, const std::array<double, 6>& m) {
  const double xs[4] = {r.llx, r.llx, r.urx, r.urx};
  const double ys[4] = {r.lly, r.ury, r.lly, r.ury};
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // fmin and fmax pass over a NaN operand, so the first corner replaces these start values.
  Rect out{nan, nan, nan, nan};
  for (int i = 0; i < 4; ++i) {
    const double x = m[0] * xs[i] + m[2] * ys[i] + m[4];
    const double y = m[1] * xs[i] + m[3] * ys[i] + m[5];
    out.llx = std::fmin(out.llx, x);
    out.urx = std::fmax(out.urx, x);
    out.lly = std::fmin(out.lly, y);
    out.ury = std::fmax(out.ury, y);
  }
  return out;
}

}  // namespace tesk::pdf
