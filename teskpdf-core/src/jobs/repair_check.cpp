// Verified repair's safety check: refusals in a fixed order, the object-graph walk (signatures,
// actions, structure elements, decoded bytes), page snapshots and the document inventory.
#include "jobs/repair_check.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "core/filters.hpp"
#include "core/model_text.hpp"
#include "core/pages.hpp"
#include "jobs/jobopen.hpp"
#include "jobs/schema_validator.hpp"
#include "repair/repair_report.hpp"

namespace tesk::pdf {
namespace {

// Decides whether a document may be rewritten by repair and records what the rewrite has to
// preserve. check_repair_safety refuses on catalog entries and the page count first, then walks
// the object graph with one GraphWalk for the whole document, then takes a size and text snapshot
// of each page and fills the inventory. GraphMatch pairs the objects of two readings of a
// document, so the page loop can reuse text from an earlier reading where the match says the page
// is the same. The bounds on depth, visits and sizes keep hostile or broken nesting from running
// without end.
constexpr std::string_view kJob = "repairDocument";
constexpr std::string_view kSignedOrCertified =
    "Digitally signed or certified PDFs cannot be rewritten by repair because rewriting invalidates signatures.";

EngineError refuse(std::string_view reason, std::string_view message, ErrorCode code) {
  return repair_job_error(reason, message, code);
}

// The entry resolved; null when absent.
const PdfObject& resolved_entry(const Document& doc, const Dictionary* d, std::string_view key) {
  // Static, so the reference returned for an absent entry stays valid after the call.
  static const PdfObject kNull;
  if (!d) return kNull;
  const PdfObject* v = d->find(key);
  return v ? resolve_reference(doc, *v) : kNull;
}
// A reference that resolves to null counts as absent here. has_non_null below looks at the entry
// as written instead, so there the same reference counts as present.
bool present(const Document& doc, const Dictionary* d, std::string_view key) {
  return !resolved_entry(doc, d, key).is_null();
}
const Dictionary* resolved_dict(const Document& doc, const Dictionary* d, std::string_view key) {
  return resolved_entry(doc, d, key).dict_or_stream_dict();
}

// Reads the entry without following a reference: a name held in another object gives the empty
// view, as an absent one does. The view points into the dictionary and must not outlive it.
std::string_view name_of(const Dictionary& d, std::string_view key) {
  const PdfObject* v = d.find(key);
  const std::string* n = v ? v->name_if() : nullptr;
  return n ? std::string_view(*n) : std::string_view();
}
bool has_non_null(const Dictionary& d, std::string_view key) {
  const PdfObject* v = d.find(key);
  return v && !v->is_null();
}

// Casting a double outside the int64_t range is undefined in C++, so such values are clamped and
// NaN gives 0. The upper literal rounds to 2^63 as a double, one more than the type holds, which
// is why the test includes equality.
int64_t to_int64(double v) {
  if (std::isnan(v)) return 0;
  if (v >= 9223372036854775807.0) return std::numeric_limits<int64_t>::max();
  if (v <= -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(v);
}

// Rounds to three decimals, so tiny differences in page sizes vanish: 595.27559 becomes 595275.59,
// then 595276, then 595.276.
double round3(double v) { return std::round(v * 1000) / 1000; }

void count_fields(const Document& doc, const PdfObject& node, int depth, std::unordered_set<uint32_t>& fields) {
  if (depth > kRepairTreeMaxDepth) return;
  const PdfObject& r = resolve_reference(doc, node);
  if (r.is_null()) return;
  // The set holds object numbers, so a field reached twice counts once and a loop through Kids
  // ends here. Direct nodes are walked but not counted, having no number.
  if (node.is_reference() && !fields.insert(node.as_reference().number).second) return;
  const Dictionary* d = r.dict_or_stream_dict();
  const Array* kids = d ? resolved_entry(doc, d, "Kids").array_if() : nullptr;
  if (!kids) return;
  for (const PdfObject& kid : *kids) count_fields(doc, kid, depth + 1, fields);
}

void count_embedded(const Document& doc, const PdfObject& node, int depth, std::unordered_set<uint32_t>& visited,
                    std::unordered_set<std::string>& names) {
  if (depth > kRepairTreeMaxDepth) return;
  const Dictionary* d = resolve_reference(doc, node).dict_or_stream_dict();
  if (!d) return;
  if (node.is_reference() && !visited.insert(node.as_reference().number).second) return;
  if (const Array* list = resolved_entry(doc, d, "Names").array_if(); list && list->size() >= 2) {
    // Names holds keys and values in turn, so the step is 2 and only the keys are collected. With
    // five entries the keys at 0 and 2 are read and the unpaired last entry is left out. The set
    // counts equal names once.
    for (size_t i = 0; i + 1 < list->size(); i += 2) {
      names.insert(decode_text_string(resolve_reference(doc, (*list)[i])));
    }
  }
  if (const Array* kids = resolved_entry(doc, d, "Kids").array_if()) {
    for (const PdfObject& kid : *kids) count_embedded(doc, kid, depth + 1, visited, names);
  }
}

// Split at Unicode white space, the non-empty words joined by single spaces.
std::string normalise_words(std::string_view text) {
  std::string out;
  std::string word;
  for (char32_t c : utf8_to_code_points(text)) {
    if (is_unicode_whitespace(c)) {
      if (!word.empty()) {
        if (!out.empty()) out += ' ';
        out += word;
        word.clear();
      }
      continue;
    }
    append_utf8(word, c);
  }
  // The last word has no white space after it to trigger the append in the loop.
  if (!word.empty()) {
    if (!out.empty()) out += ' ';
    out += word;
  }
  return out;
}

constexpr std::string_view kRefusedActions[] = {"JavaScript", "Launch", "SubmitForm", "ImportData",
                                                "RichMediaExecute"};

// Active content inside one object's direct values, depth-first with a bound.
bool direct_active_content(const PdfObject& value, int depth, bool additional_actions) {
  // A value nested deeper than the bound is not searched. References are not followed here, so the
  // depth measures direct nesting within one object.
  if (depth > kRepairGraphMaxDepth) return false;
  if (const Array* a = value.array_if()) {
    for (const PdfObject& e : *a) {
      if (direct_active_content(e, depth + 1, additional_actions)) return true;
    }
    return false;
  }
  const Dictionary* d = value.dict_or_stream_dict();
  if (!d) return false;
  // Without additional_actions an AA entry does not end the search, and the values below it are
  // still looked at.
  if (auto what = active_content_in(*d); what && (additional_actions || *what != "AA")) return true;
  for (const DictEntry& e : *d) {
    // Parent and P point back up the tree, so they are not descended into.
    if (e.key != "Parent" && e.key != "P" && direct_active_content(e.value, depth + 1, additional_actions)) return true;
  }
  return false;
}

}  // namespace

// Gives the name of the action that makes a dictionary active, "AA" for additional actions, or
// nothing. The action test comes first, so a dictionary with both a refused action and AA reports
// the action.
std::optional<std::string> active_content_in(const Dictionary& d) {
  const std::string_view type = name_of(d, "Type");
  const std::string_view subtype = name_of(d, "Subtype");
  // An S entry alone is enough to look closer, since an action may leave out its Type. A JS entry
  // refuses whatever S says, and the text returned is then still the S name: S of URI with a JS
  // entry returns "URI", and JS without a name in S returns "JavaScript".
  if (type == "Action" || subtype == "Widget" || subtype == "Link" || d.find("S")) {
    const PdfObject* s = d.find("S");
    const std::string* s_name = s ? s->name_if() : nullptr;
    bool refused = has_non_null(d, "JS");
    for (std::string_view a : kRefusedActions) refused = refused || (s_name && *s_name == a);
    if (refused) return s_name ? utf8_lossy(*s_name) : std::string("JavaScript");
  }
  if (has_non_null(d, "AA")) return std::string("AA");
  return std::nullopt;
}

bool catalog_active_content(const Document& doc, const Dictionary* catalog) {
  // An OpenAction that is an array has no dictionary, so it counts as having no JS.
  return present(doc, resolved_dict(doc, catalog, "Names"), "JavaScript") ||
         present(doc, resolved_dict(doc, catalog, "OpenAction"), "JS") || present(doc, catalog, "AA");
}

bool has_active_content(const Document& doc, bool additional_actions) {
  if (catalog_active_content(doc, catalog_dict(doc))) return true;
  for (const auto& [number, entry] : doc.objects) {
    if (number != 0 && direct_active_content(entry.object, 0, additional_actions)) return true;
  }
  return false;
}

std::optional<EngineError> check_object_graph(const Document& doc, const PdfObject& value, int depth,
                                              GraphWalk& walk) {
  // A reference beyond the bound is left before it is marked as visited, so the loop over
  // doc.objects in check_repair_safety still walks that object from depth 0.
  if (depth > kRepairGraphMaxDepth) return std::nullopt;
  const PdfObject& r = resolve_reference(doc, value);
  if (r.is_null()) return std::nullopt;
  // Counts each value met that is not null, plain numbers and repeated references included, so it
  // grows faster than the visited set.
  if (++walk.visits > kRepairGraphMaxVisits) {
    return refuse("REPAIR_LIMIT", "This PDF object graph is too complex to verify safely.",
                  ErrorCode::LIMIT_EXCEEDED);
  }
  if (value.is_reference()) {
    // Marked before its contents are walked, so a reference back to an object still being walked
    // ends here.
    if (!walk.visited.insert(value.as_reference().number).second) return std::nullopt;
    if (walk.visited.size() > kRepairMaxObjects) {
      return refuse("REPAIR_LIMIT", "This PDF has too many objects to repair safely.", ErrorCode::LIMIT_EXCEEDED);
    }
  }
  if (const Array* a = r.array_if()) {
    for (const PdfObject& e : *a) {
      if (auto err = check_object_graph(doc, e, depth + 1, walk)) return err;
    }
    return std::nullopt;
  }
  const Dictionary* d = r.dict_or_stream_dict();
  if (!d) return std::nullopt;
  const std::string_view type = name_of(*d, "Type");
  // ByteRange together with Contents marks a signature that has no Type. The test precedes the one
  // for active content, so a dictionary that fits both is reported as signed.
  if (type == "Sig" || name_of(*d, "FT") == "Sig" || (has_non_null(*d, "ByteRange") && has_non_null(*d, "Contents"))) {
    return refuse("SIGNED_PDF",
                  "Digitally signed PDFs cannot be rewritten by repair because rewriting invalidates signatures.",
                  ErrorCode::UNSUPPORTED);
  }
  if (auto what = active_content_in(*d)) {
    if (*what == "AA") {
      return refuse("ACTIVE_PDF", "PDFs with additional-actions dictionaries are refused by safe repair.",
                    ErrorCode::UNSUPPORTED);
    }
    return refuse("ACTIVE_PDF", fmt::format("PDFs with {} actions are refused by safe repair.", *what),
                  ErrorCode::UNSUPPORTED);
  }
  // Elements are remembered by object number, so direct ones are not counted. Without a Type, S
  // and P together with K or Pg make an element.
  if (value.is_reference()) {
    const bool element = type == "StructElem" ||
                         (d->find("S") && d->find("P") && (d->find("K") || d->find("Pg")));
    if (element) walk.structure_elements.insert(value.as_reference().number);
  }
  if (const Stream* stream = r.stream_if()) {
    std::optional<uint64_t> length;
    if (walk.known && value.is_reference()) {
      // A known length saves decoding the stream again. The table goes by object number, so it is
      // asked only when the stream was reached through a reference.
      length = known_decoded_length(*walk.known, value.as_reference().number, *stream);
    }
    if (!length) {
      DecodeResult decoded = decode_stream_object(doc, *stream);
      if (decoded) length = decoded->size();
    }
    // A stream that fails to decode adds 0 and is not refused at this point. The sum runs over the
    // whole document, since the same walk object is passed to each call.
    walk.decoded_bytes += length.value_or(0);
    if (walk.decoded_bytes > kRepairMaxDecodedBytes) {
      return refuse("REPAIR_LIMIT", "This PDF decodes to too many stream bytes to repair safely in memory.",
                    ErrorCode::LIMIT_EXCEEDED);
    }
  }
  for (const DictEntry& e : *d) {
    if (e.key == "Parent" || e.key == "P") continue;
    if (auto err = check_object_graph(doc, e.value, depth + 1, walk)) return err;
  }
  return std::nullopt;
}

// Compares the two documents from their Root entries. values queues each pair of references it
// meets, and compare_pending works through the queue until it is empty or a pair differs. A full
// match keeps the pairs made; after a failure they are dropped and pair_pages tries one page at a
// time.
GraphMatch::GraphMatch(const Document& first, const Document& second, bool rebuilt_tree)
    : first_(first), second_(second), rebuilt_tree_(rebuilt_tree) {
  const PdfObject* a = first.trailer.find("Root");
  const PdfObject* b = second.trailer.find("Root");
  // The two trees' root nodes (by number) are not compared: their pages pair in page order.
  std::pair<uint32_t, uint32_t> tree_roots{0, 0};
  if (rebuilt_tree) {
    auto root_node = [](const Document& doc) -> uint32_t {
      const Dictionary* catalog = catalog_dict(doc);
      const PdfObject* node = catalog ? catalog->find("Pages") : nullptr;
      const Reference* r = node ? node->reference_if() : nullptr;
      return r ? r->number : 0;
    };
    tree_roots = {root_node(first), root_node(second)};
  }
  bool same = values(a ? *a : shared_null(), b ? *b : shared_null(), 0);
  if (same && rebuilt_tree) {
    // The trees are not walked, so their pages are paired in page order.
    const PageList pa = collect_pages(first);
    const PageList pb = collect_pages(second);
    // Pages pair by position, so lists of different length cannot match as a whole.
    same = pa.size() == pb.size();
    for (size_t i = 0; same && i < pa.size(); ++i) same = pair(pa[i], pb[i]);
  }
  same = same && compare_pending(tree_roots);
  matched_ = same;
  pending_.clear();
  if (!same) {
    // Pairs from the failed run were accepted before their contents had been compared, so none of
    // them may remain for same() to find.
    to_second_.clear();
    to_first_.clear();
    pair_pages();
  }
  // same() reads to_second_ alone, so the working lists are emptied once the pairing is settled.
  pending_.shrink_to_fit();
  journal_.clear();
  journal_.shrink_to_fit();
  different_.clear();
}

namespace {

// The first number fills the upper 32 bits: (1, 2) gives 4294967296 + 2 = 4294967298. Widening
// before the shift is needed, as shifting a 32-bit value by 32 is undefined.
uint64_t pair_key(uint32_t first, uint32_t second) { return uint64_t{first} << 32 | second; }

const PdfObject& optional_content_of(const Document& doc) {
  const Dictionary* catalog = catalog_dict(doc);
  const PdfObject* oc = catalog ? catalog->find("OCProperties") : nullptr;
  return oc ? *oc : shared_null();
}

}  // namespace

// Uses a queue of its own instead of recursion through references, so long chains of objects do
// not deepen the call stack and the depth in values covers one object. A false result can leave
// entries in pending_, which the callers clear.
bool GraphMatch::compare_pending(std::pair<uint32_t, uint32_t> skipped) {
  while (!pending_.empty()) {
    const auto [x, y] = pending_.back();
    pending_.pop_back();
    // The test for 0 makes {0, 0} mean that nothing is skipped, as tentative uses it.
    if (x != 0 && std::make_pair(x, y) == skipped) continue;
    // The steps add up over all page attempts and are not reset between them. The whole-document
    // comparison is not counted.
    if (page_by_page_ && ++steps_ > kRepairMatchMaxSteps) return false;
    const auto ex = first_.objects.find(x);
    const auto ey = second_.objects.find(y);
    // A number without an object compares as null, so two such numbers match each other.
    if (!values(ex == first_.objects.end() ? shared_null() : ex->second.object,
                ey == second_.objects.end() ? shared_null() : ey->second.object, 0)) {
      // A pair that differs in itself differs for every later page too.
      if (page_by_page_) different_.insert(pair_key(x, y));
      return false;
    }
  }
  return true;
}

// Runs one attempt and keeps its pairs only if everything it reached matches. journal_ lists the
// numbers added during this attempt, so a failure takes back just those and leaves the pairs of
// earlier pages in place.
template <typename First>
bool GraphMatch::tentative(First first) {
  journal_.clear();
  const bool same = first() && compare_pending({0, 0});
  pending_.clear();
  if (!same) {
    for (uint32_t x : journal_) {
      const auto it = to_second_.find(x);
      // Goes before the erase below, which would invalidate the iterator that supplies the second
      // number.
      to_first_.erase(it->second);
      to_second_.erase(it);
    }
  }
  journal_.clear();
  return same;
}

// Page text reads a page, what it inherits and reaches, and the catalog's optional-content
// configuration; each page at the same index in the two page lists is paired on its own.
void GraphMatch::pair_pages() {
  page_by_page_ = true;
  // Page text depends on this configuration, so when it differs no page is paired at all.
  if (!tentative([&] { return values(optional_content_of(first_), optional_content_of(second_), 0); })) return;
  const PageList pa = collect_pages(first_);
  const PageList pb = collect_pages(second_);
  // Stops at the end of the shorter list or when the steps are used up. Pages not reached stay
  // unpaired, which makes the page loop read their text anew.
  for (size_t i = 0; i < pa.size() && i < pb.size() && steps_ <= kRepairMatchMaxSteps; ++i) {
    tentative([&] { return pair(pa[i], pb[i]); });
  }
}

// A number that was never paired gives false, so an unfinished comparison leads to reading again,
// not to reuse.
bool GraphMatch::same(uint32_t first, uint32_t second) const {
  const auto it = to_second_.find(first);
  return it != to_second_.end() && it->second == second;
}

// One to one: an object already paired with another fails.
bool GraphMatch::pair(uint32_t first, uint32_t second) {
  // Skips a pair already found to differ, for instance a resource shared by many pages, without
  // comparing it again.
  if (page_by_page_ && different_.count(pair_key(first, second)) != 0) return false;
  // True means the pair fits the ones so far; its contents are compared later by compare_pending.
  // A pair already present is not queued again, which ends loops between objects.
  const auto [at, added] = to_second_.emplace(first, second);
  if (!added) return at->second == second;
  if (!to_first_.emplace(second, first).second) {
    // The second object already belongs to another one, so the entry just added is taken back.
    // With 5 paired to 9, pair(6, 9) fails and leaves no entry for 6.
    to_second_.erase(at);
    return false;
  }
  if (page_by_page_) journal_.push_back(first);
  pending_.emplace_back(first, second);
  return true;
}

bool GraphMatch::values(const PdfObject& a, const PdfObject& b, int depth) {
  // The kinds must agree before the values do, so the integer 1 and the real 1.0 differ. Nesting
  // beyond the bound counts as different.
  if (depth > kRepairGraphMaxDepth || a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case ObjectKind::Null: return true;
    case ObjectKind::Bool: return a.as_bool() == b.as_bool();
    case ObjectKind::Integer: return a.as_integer() == b.as_integer();
    case ObjectKind::Real: return a.as_real() == b.as_real();
    case ObjectKind::Name: return a.as_name() == b.as_name();
    case ObjectKind::String: return a.as_string().bytes == b.as_string().bytes;
    // References compare by what they lead to, not by number, since the two documents may number
    // their objects differently.
    case ObjectKind::Reference: return pair(a.as_reference().number, b.as_reference().number);
    case ObjectKind::Array: {
      const Array& x = a.as_array();
      const Array& y = b.as_array();
      if (x.size() != y.size()) return false;
      for (size_t i = 0; i < x.size(); ++i) {
        if (!values(x[i], y[i], depth + 1)) return false;
      }
      return true;
    }
    case ObjectKind::Dictionary: {
      const Dictionary& x = a.as_dict();
      const Dictionary& y = b.as_dict();
      // A page is compared by what page text reads of it (its ancestors through its chain).
      if ((rebuilt_tree_ || page_by_page_) && name_of(x, "Type") == "Page" && name_of(y, "Type") == "Page") {
        return pages(x, y, depth);
      }
      if (x.size() != y.size()) return false;
      // Entries are compared side by side in the order the dictionaries give them, so the same
      // keys in another order count as different.
      for (auto i = x.begin(), j = y.begin(); i != x.end(); ++i, ++j) {
        if (i->key != j->key || !values(i->value, j->value, depth + 1)) return false;
      }
      return true;
    }
    case ObjectKind::Stream: return streams(a.as_stream(), b.as_stream(), depth);
  }
  return false;
}

// The writer sets a stream's Length, and Flate-compresses a stream without a filter (giving it
// /Filter /FlateDecode and no DecodeParms); the rest of the dictionary stays as it was.
bool GraphMatch::streams(const Stream& a, const Stream& b, int depth) {
  // These three keys are stepped over on both sides, so one that stands in a single dictionary
  // does not shift the comparison of the others. Filter and DecodeParms are compared further down.
  auto own = [](std::string_view key) { return key == "Length" || key == "Filter" || key == "DecodeParms"; };
  auto i = a.dict.begin();
  auto j = b.dict.begin();
  while (true) {
    while (i != a.dict.end() && own(i->key)) ++i;
    while (j != b.dict.end() && own(j->key)) ++j;
    if (i == a.dict.end() || j == b.dict.end()) break;
    if (i->key != j->key || !values(i->value, j->value, depth + 1)) return false;
    ++i;
    ++j;
  }
  // Entries left on one side have no partner.
  if (i != a.dict.end() || j != b.dict.end()) return false;
  const PdfObject* fa = a.dict.find("Filter");
  const PdfObject* fb = b.dict.find("Filter");
  const PdfObject* pa = a.dict.find("DecodeParms");
  const PdfObject* pb = b.dict.find("DecodeParms");
  const std::span<const uint8_t> raw = a.data.bytes();
  // This case is one way: the first stream has no filter and the second has plain FlateDecode, as
  // after a write.
  if (!fa && !pa && fb && fb->is_name("FlateDecode") && !pb) {
    // Inflated no further than the data it should give back.
    auto inflated = flate_decode(b.data.bytes(), raw.size());
    // The comparison covers both lengths, so inflated data that is shorter or longer than the
    // original fails.
    return inflated && std::equal(raw.begin(), raw.end(), inflated->begin(), inflated->end());
  }
  const std::span<const uint8_t> other = b.data.bytes();
  // Otherwise the filters, their parameters and the encoded bytes must agree, and nothing is
  // decoded.
  return values(fa ? *fa : shared_null(), fb ? *fb : shared_null(), depth + 1) &&
         values(pa ? *pa : shared_null(), pb ? *pb : shared_null(), depth + 1) &&
         std::equal(raw.begin(), raw.end(), other.begin(), other.end());
}

namespace {

// The page and its ancestors up Parent; none when the chain is longer than the lookups follow.
// Not core/pages' get_inherited: it gives up on a longer chain (instead of taking what it
// found) and keeps every node, as the merged Resources need them all.
std::optional<std::vector<const Dictionary*>> page_chain(const Document& doc, const Dictionary& page) {
  std::vector<const Dictionary*> chain{&page};
  std::unordered_set<uint32_t> followed;
  while (true) {
    const PdfObject* parent = chain.back()->find("Parent");
    if (!parent) return chain;
    // A Parent followed before ends the chain with what was collected, so a loop is not an error.
    if (const Reference* r = parent->reference_if(); r && !followed.insert(r->number).second) return chain;
    const Dictionary* node = resolve_reference(doc, *parent).dict_or_stream_dict();
    if (!node) return chain;
    // Tested after the next node has been found, so a chain of exactly kMaxInheritanceNodes is
    // still accepted.
    if (chain.size() == static_cast<size_t>(kMaxInheritanceNodes)) return std::nullopt;
    chain.push_back(node);
  }
}

// The first value up the chain that is not null.
const PdfObject& nearest(const Document& doc, const std::vector<const Dictionary*>& chain, std::string_view key) {
  for (const Dictionary* d : chain) {
    const PdfObject* v = d->find(key);
    // The value is returned as written, with its reference, so values can pair the objects behind
    // it.
    if (v && !resolve_reference(doc, *v).is_null()) return *v;
  }
  return shared_null();
}

// The Resources page text merges: the page's own, then each ancestor's dictionary, a value
// that repeats the one before it left out (merging a dictionary with itself adds nothing).
std::vector<const PdfObject*> merged_resources(const Document& doc, const std::vector<const Dictionary*>& chain) {
  std::vector<const PdfObject*> out;
  for (const Dictionary* d : chain) {
    const PdfObject* v = d->find("Resources");
    if (!v || !resolve_reference(doc, *v).is_dict_or_stream()) continue;
    if (!out.empty()) {
      const PdfObject& last = *out.back();
      // Two references compare by number and two direct values by content; one of each counts as
      // different. Only the last kept entry is looked at, so the order A, B, A keeps all three.
      const bool repeat = last.is_reference() && v->is_reference()
                              ? last.as_reference().number == v->as_reference().number
                              : !last.is_reference() && !v->is_reference() && last == *v;
      if (repeat) continue;
    }
    out.push_back(v);
  }
  return out;
}

}  // namespace

bool GraphMatch::pages(const Dictionary& a, const Dictionary& b, int depth) {
  auto skipped = [](std::string_view key) {
    // Parent would lead into the page tree, whose shape may differ, and the inherited keys may sit
    // on different levels in the two documents. What the page takes from its ancestors is compared
    // through the chains below.
    return key == "Parent" ||
           std::find(kInheritedPageKeys.begin(), kInheritedPageKeys.end(), key) != kInheritedPageKeys.end();
  };
  auto i = a.begin();
  auto j = b.begin();
  while (true) {
    while (i != a.end() && skipped(i->key)) ++i;
    while (j != b.end() && skipped(j->key)) ++j;
    if (i == a.end() || j == b.end()) break;
    if (i->key != j->key || !values(i->value, j->value, depth + 1)) return false;
    ++i;
    ++j;
  }
  if (i != a.end() || j != b.end()) return false;
  const auto ca = page_chain(first_, a);
  const auto cb = page_chain(second_, b);
  if (!ca || !cb) return false;
  for (std::string_view key : {"MediaBox", "CropBox", "Rotate"}) {
    // Compares the values in force for the page, so a MediaBox on the page in one document can
    // match an inherited one in the other.
    if (!values(nearest(first_, *ca, key), nearest(second_, *cb, key), depth + 1)) return false;
  }
  const std::vector<const PdfObject*> ra = merged_resources(first_, *ca);
  const std::vector<const PdfObject*> rb = merged_resources(second_, *cb);
  // The lists are compared in order from the page upward, as far as merged_resources kept entries.
  if (ra.size() != rb.size()) return false;
  // Without Resources of its own a page takes the nearest ancestor's alone; with its own it
  // merges every ancestor's. The two agree only when there is one dictionary to take.
  auto own = [](const Document& doc, const Dictionary& page) {
    const PdfObject* v = page.find("Resources");
    return v && !resolve_reference(doc, *v).is_null();
  };
  if (own(first_, a) != own(second_, b) && ra.size() > 1) return false;
  for (size_t k = 0; k < ra.size(); ++k) {
    if (!values(*ra[k], *rb[k], depth + 1)) return false;
  }
  return true;
}

// Estimates the text in a content stream from the size of its strings without decoding fonts. For
// "(Hi) Tj <4142>" the literal string adds 2 and the hex string 4 / 2 = 2, so the result is 4.
uint64_t estimate_text_chars(std::span<const uint8_t> content) {
  uint64_t count = 0;
  size_t i = 0;
  const size_t n = content.size();
  // Stops soon after the count passes the limit, since the caller asks no more than whether it
  // did. The result is then not the full count.
  while (i < n && count <= kRepairMaxPageChars) {
    const uint8_t b = content[i];
    if (b == '<') {
      // Two angle brackets open a dictionary, not a hex string, and are stepped over together.
      if (i + 1 < n && content[i + 1] == '<') {
        i += 2;
        continue;
      }
      size_t j = i + 1;
      while (j < n && content[j] != '>') ++j;
      count += (j - i - 1) / 2;
      i = j < n ? j + 1 : n;
    } else if (b == '(') {
      int depth = 1;
      size_t j = i + 1;
      while (j < n) {
        const uint8_t c = content[j];
        if (c == '\\') {
          // An escape counts as one character and skips two bytes, so an escaped parenthesis does
          // not change the depth. The remaining digits of an octal escape count as well: \101 adds
          // 3. A backslash as the last byte moves j past n, which both loops treat as the end.
          ++count;
          j += 2;
          continue;
        }
        if (c == '(') ++depth;
        if (c == ')') --depth;
        ++j;
        // Breaks before counting, so the closing parenthesis is left out while balanced inner ones
        // are counted: "(a(b)c)" gives 5.
        if (depth == 0) break;
        ++count;
      }
      i = j;
    } else if (b == '%') {
      while (i < n && content[i] != '\r' && content[i] != '\n') ++i;
    } else {
      ++i;
    }
  }
  return count;
}

json::Object inventory_json(const DocumentInventory& v) {
  return json::Object{{"pages", json::Value(v.pages)},
                      {"annotations", json::Value(v.annotations)},
                      {"widgets", json::Value(v.widgets)},
                      {"formFields", json::Value(v.form_fields)},
                      {"structureElements", json::Value(v.structure_elements)},
                      {"embeddedFiles", json::Value(v.embedded_files)},
                      {"tagged", v.tagged},
                      {"metadata", v.metadata}};
}

tl::expected<RepairCheck, EngineError> check_repair_safety(const Document& doc, bool encrypted,
                                                           const RepairPageReader& reader,
                                                           const KnownDecodedLengths* known,
                                                           const EarlierReading* earlier) {
  // The flag and the trailer entry each suffice, and the test runs before anything else is read
  // from the document.
  if (encrypted || present(doc, &doc.trailer, "Encrypt")) {
    return tl::unexpected(refuse("ENCRYPTED_PDF",
                                 "Password-protected or encrypted PDFs cannot be repaired without unlocking them first.",
                                 ErrorCode::UNSUPPORTED));
  }
  const Dictionary* catalog = catalog_dict(doc);
  if (!catalog) {
    return tl::unexpected(refuse("CORRUPT_PDF", "This PDF has no readable document catalog.", ErrorCode::DAMAGED));
  }
  if (const Dictionary* perms = resolved_dict(doc, catalog, "Perms");
      perms && (present(doc, perms, "DocMDP") || present(doc, perms, "UR3"))) {
    return tl::unexpected(refuse("SIGNED_PDF", kSignedOrCertified, ErrorCode::UNSUPPORTED));
  }
  const Dictionary* acroform = resolved_dict(doc, catalog, "AcroForm");
  if (acroform && present(doc, acroform, "XFA")) {
    return tl::unexpected(
        refuse("XFA_PDF", "XFA form PDFs are not supported by verified PDF repair.", ErrorCode::UNSUPPORTED));
  }
  if (acroform) {
    const PdfObject* flags = acroform->find("SigFlags");
    int64_t v = 0;
    if (flags && flags->is_integer()) v = flags->as_integer();
    if (flags && flags->is_real()) v = to_int64(flags->as_real());
    // Either of the two lowest bits refuses: 1, 2 and 3 do, 4 does not. A real such as 3.0 is
    // converted first.
    if (v & 3) return tl::unexpected(refuse("SIGNED_PDF", kSignedOrCertified, ErrorCode::UNSUPPORTED));
  }
  if (catalog_active_content(doc, catalog)) {
    return tl::unexpected(refuse("ACTIVE_PDF", "PDFs with embedded scripts or automatic actions are refused by safe repair.",
                                 ErrorCode::UNSUPPORTED));
  }
  // The count is bounded before the graph walk and the page loop, the two expensive parts.
  auto count = page_count(doc);
  if (!count) return tl::unexpected(classify_engine_error(kJob, count.error(), false));
  if (*count == 0) {
    return tl::unexpected(refuse("CORRUPT_PDF", "This PDF has no readable pages.", ErrorCode::DAMAGED));
  }
  if (*count > kRepairMaxPages) {
    return tl::unexpected(refuse("REPAIR_LIMIT",
                                 fmt::format("This PDF has {} pages; safe repair is limited to {} pages.", *count,
                                             kRepairMaxPages),
                                 ErrorCode::LIMIT_EXCEEDED));
  }

  GraphWalk walk;
  walk.known = known;
  if (auto err = check_object_graph(doc, PdfObject::dict(doc.trailer), 0, walk)) return tl::unexpected(*err);
  // Reaches objects that nothing in the trailer leads to. The shared visited set makes an object
  // already walked return at once, though it still costs one visit.
  for (const auto& [number, entry] : doc.objects) {
    if (number == 0 || entry.object.is_null()) continue;
    if (auto err = check_object_graph(doc, PdfObject::reference(number, 0), 0, walk)) return tl::unexpected(*err);
  }

  std::unordered_set<uint32_t> fields;
  if (const Array* list = acroform ? resolved_entry(doc, acroform, "Fields").array_if() : nullptr) {
    for (const PdfObject& f : *list) count_fields(doc, f, 0, fields);
  }

  RepairCheck check;
  DocumentInventory& inv = check.inventory;
  PageListCache page_list;
  // Made once, so the page loop reads all its content and text through the same source.
  const std::unique_ptr<RepairPageSource> source = reader(doc);
  const auto job_pages = collect_job_pages(doc);
  for (uint64_t i = 0; i < *count; ++i) {
    auto number = page_list.page_object_number(doc, i);
    if (!number) return tl::unexpected(classify_engine_error(kJob, number.error(), false));
    const PdfObject& page = resolve_reference(doc, PdfObject::reference(*number, 0));
    if (const Array* annots = resolved_entry(doc, page.dict_or_stream_dict(), "Annots").array_if()) {
      for (const PdfObject& a : *annots) {
        const Dictionary* ad = resolve_reference(doc, a).dict_or_stream_dict();
        if (!ad) continue;
        if (name_of(*ad, "Subtype") == "Widget") {
          ++inv.widgets;
        } else {
          ++inv.annotations;
        }
      }
    }
    const NumberedPageBox box = read_page_box(doc, *number);
    double width = box.box.rect.urx - box.box.rect.llx;
    double height = box.box.rect.ury - box.box.rect.lly;
    // A quarter turn exchanges the sides: 612 by 792 with a rotation of 90 becomes 792 by 612.
    if (box.box.rotation == 90 || box.box.rotation == 270) std::swap(width, height);
    width = round3(width);
    height = round3(height);
    // Page text reads the page the job page walk finds at this index; only when that is the
    // object named here does the page's own match say the text is the same.
    const bool own_page = job_pages && i < job_pages->size() && (*job_pages)[i].object_number == *number;
    std::string text;
    // Reuse needs the page to be the job walk's own page at this index in both readings, and the
    // two objects to be paired. If one condition fails, the text is read anew.
    if (earlier && own_page && i < earlier->check.pages.size() && earlier->check.pages[i].own_page &&
        earlier->match.same(earlier->check.pages[i].number, *number)) {
      // The same content, so the same estimate that passed there, and the same text.
      text = earlier->check.pages[i].text;
    } else {
      const Bytes content = source->content_bytes(*number);
      // Checked before the text is extracted, so a page with too much text is refused without that
      // work.
      if (estimate_text_chars(content) > kRepairMaxPageChars) {
        return tl::unexpected(job_error_with_password_flag(ErrorCode::LIMIT_EXCEEDED, kJob,
                                                           "This page has too much text to process safely.", false));
      }
      text = normalise_words(source->page_text(i, *number, content));
    }
    // Added up over the pages, with reused text counted like text read anew, so the limit holds
    // for the whole document.
    check.text_units += utf16_length(text);
    if (check.text_units > kRepairMaxTextUnits) {
      return tl::unexpected(refuse("REPAIR_LIMIT", "This PDF contains too much text to verify in memory.",
                                   ErrorCode::LIMIT_EXCEEDED));
    }
    // The product of the half sides is a quarter of the page area: 612 by 792 gives 396 * 306 =
    // 121176. Box sides may come out negative, hence the absolute value, and NaN needs its own
    // test because it is never greater than the limit.
    const double area = (height / 2) * (width / 2);
    if (std::isnan(area) || std::fabs(area) > kRepairMaxPageArea) {
      return tl::unexpected(refuse("REPAIR_LIMIT", "A page of this PDF is too large to verify in memory.",
                                   ErrorCode::LIMIT_EXCEEDED));
    }
    // The box keeps the size alone and starts at 0, 0, so the page's original offset is not part
    // of the snapshot.
    check.pages.push_back(PageSnapshot{{0, 0, width, height}, std::move(text), *number, own_page});
  }

  inv.pages = *count;
  // Widgets can exist without being reached as numbered fields, so the larger number is taken: 2
  // fields and 5 widgets give 5.
  inv.form_fields = std::max<uint64_t>(fields.size(), inv.widgets);
  inv.structure_elements = walk.structure_elements.size();
  if (const Dictionary* names = resolved_dict(doc, catalog, "Names")) {
    if (const PdfObject* root = names->find("EmbeddedFiles")) {
      std::unordered_set<uint32_t> visited;
      std::unordered_set<std::string> found;
      count_embedded(doc, *root, 0, visited, found);
      // Counts distinct names, so two files under the same name count as one.
      inv.embedded_files = found.size();
    }
  }
  inv.tagged = present(doc, catalog, "StructTreeRoot");
  inv.metadata = resolved_entry(doc, &doc.trailer, "Info").is_dict_or_stream() || present(doc, catalog, "Metadata");
  return check;
}

}  // namespace tesk::pdf
