// Structural checks over a loaded document and over written bytes; the page subtree check
// and the reference walk use explicit stacks.
#include "core/parser_checks.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string_view>
#include <unordered_map>

#include "core/filters.hpp"
#include "core/lexer.hpp"
#include "core/parser.hpp"
#include "core/parser_xref.hpp"

namespace tesk::pdf {

namespace {

// The tail of the file that the end-of-file checks look at.
constexpr size_t kTailWindow = 4096;
// The tail searched for the last "startxref" when testing for a zero offset.
constexpr size_t kStartxrefZeroWindow = 1024;
constexpr std::string_view kHeader = "%PDF-";
constexpr std::string_view kEof = "%%EOF";

constexpr std::string_view kContentOperators[] = {
    "B",  "F",  "G",  "J",  "K",  "M",  "Q",  "S",  "W",  "b",  "c",  "d",  "f",  "g",  "h",
    "i",  "j",  "k",  "l",  "m",  "n",  "q",  "s",  "v",  "w",  "y",  "B*", "BI", "BT", "CS",
    "DP", "Do", "EI", "ET", "ID", "MP", "RG", "SC", "TD", "TJ", "Td", "Tf", "Tj", "Tm", "T*",
    "W*", "b*", "f*", "cm", "cs", "gs", "re", "rg", "ri", "sc", "sh", "BDC", "BMC", "EMC", "SCN",
    "scn",
};

// The size comparison comes first so that the subtraction cannot wrap when `at` lies past the end.
// A position equal to the size is allowed and simply fails to match a non-empty text.
bool starts_with(std::span<const uint8_t> b, size_t at, std::string_view s) {
  return at <= b.size() && b.size() - at >= s.size() && std::memcmp(b.data() + at, s.data(), s.size()) == 0;
}

bool is_alnum(uint8_t c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool has_header_and_eof(std::span<const uint8_t> b) {
  const size_t s = b.size();
  if (s <= 4 || !starts_with(b, 0, kHeader)) return false;
  // White space is skipped within the tail window, always leaving more than 4 bytes.
  const size_t floor = std::max<size_t>(s - std::min(s, kTailWindow), 5);
  // The lower bound of 5 set above keeps `end - kEof.size()` from wrapping. A file ending in
  // "%%EOF\r\n" loses two bytes here and then matches, while anything but white space after the
  // marker makes the test fail.
  size_t end = s;
  while (end > floor && is_pdf_whitespace(b[end - 1])) --end;
  return end >= kEof.size() && starts_with(b, end - kEof.size(), kEof);
}

// The last "startxref" of the final kilobyte names offset 0.
bool startxref_is_zero(std::span<const uint8_t> b) {
  const size_t s = b.size();
  const size_t from = s - std::min(s, kStartxrefZeroWindow);
  auto at = rfind_bytes(b, s, "startxref");
  // The search runs over the whole buffer, so a hit that starts before the final window is turned
  // down here.
  if (!at || *at < from) return false;
  size_t p = static_cast<size_t>(*at) + std::strlen("startxref");
  if (p >= s || !is_pdf_whitespace(b[p])) return false;
  while (p < s && is_pdf_whitespace(b[p])) ++p;
  // The zero must stand alone: "0" at the end of the file or "0%%EOF" counts as zero, while "0123"
  // and "00" do not because an alphanumeric byte follows.
  return p < s && b[p] == '0' && (p + 1 == s || !is_alnum(b[p + 1]));
}

bool is_type(const Document& doc, const Dictionary& d, std::string_view type) {
  auto t = dict_get_name(doc, d, "Type");
  return t && *t == type;
}

// Every object header re-read: defined once, parsed, exact stream length, closed by endobj.
bool objects_read_back(const Document& doc) {
  const SharedBytes& source = doc.source;
  std::span<const uint8_t> b(*source);
  std::unordered_set<uint32_t> seen;
  for (const ObjectHeader& h : scan_object_headers(b)) {
    // Only the number is compared, so a file whose later revision defines an object again fails
    // here, even under another generation.
    if (!seen.insert(h.number).second) return false;
    Lexer lx(b, static_cast<size_t>(std::min<uint64_t>(h.offset, b.size())));
    Token n = next_token(lx);
    Token g = next_token(lx);
    Token o = next_token(lx);
    // Reading the header through the lexer also leaves it just after "obj", which is where
    // parse_object has to start.
    if (!n.is(TokenKind::Number) || !n.is_integer || !g.is(TokenKind::Number) || !g.is_integer ||
        !o.is_keyword("obj")) {
      return false;
    }
    auto parsed = parse_object(lx, source, doc, 0);
    if (!parsed) return false;
    if (const Stream* st = parsed->object.stream_if()) {
      auto length = resolve_stream_length(st->dict, doc, b);
      // The stored /Length must equal the byte count that parse_object settled on. A /Length of
      // 100 on a stream whose data came out as 120 bytes fails, as does one that cannot be
      // resolved.
      if (!length || *length != st->data.size()) return false;
    }
    // This relies on parse_object having moved the lexer past the whole object, including
    // "endstream" when there is one.
    if (!next_token(lx).is_keyword("endobj")) return false;
  }
  return true;
}

bool is_usable_media_box(const Document& doc, const PdfObject* box) {
  const Array* arr = box ? box->array_if() : nullptr;
  // Extra elements are tolerated; only the first four are read.
  if (!arr || arr->size() < 4) return false;
  double v[4];
  for (size_t i = 0; i < 4; ++i) {
    const PdfObject& el = resolve_reference(doc, (*arr)[i]);
    if (!el.is_number()) return false;
    v[i] = el.as_number();
    // NaN compares unequal to everything, so without this test it would pass the comparison of the
    // corners below.
    if (std::isnan(v[i])) return false;
  }
  // The corners may come in either order: [612 0 0 792] passes, while [0 0 0 792] fails for having
  // no width.
  return v[0] != v[2] && v[1] != v[3];
}

// Verdicts on content streams already decoded, by object number: pages that share one
// stream (or list it many times) decode it once.
using ContentMemo = std::unordered_map<uint32_t, bool>;

// Content absent, one stream, or an array of streams; each decodes, and what is not empty
// holds an operator.
bool page_content_sound(const Document& doc, const Dictionary& page, ContentMemo& memo) {
  auto stream_ok = [&](const PdfObject& value) {
    const Reference* ref = value.reference_if();
    if (ref) {
      // The lookup comes before resolving and decoding, which is what saves the work for a
      // repeated stream. A value stored directly has no number to key on and is judged afresh.
      if (auto it = memo.find(ref->number); it != memo.end()) return it->second;
    }
    const Stream* s = resolve_reference(doc, value).stream_if();
    bool ok = false;
    if (s) {
      auto data = decode_stream_object(doc, *s);
      // A failed decode gives false, but a stream that decodes to nothing is accepted as a blank
      // page.
      ok = data && (data->empty() || contains_known_operator(*data));
    }
    if (ref) memo.emplace(ref->number, ok);
    return ok;
  };
  const PdfObject* stored = page.find("Contents");
  if (!stored) return true;
  const PdfObject& contents = resolve_reference(doc, *stored);
  if (contents.is_null()) return true;
  // The stored value is passed rather than the resolved one, because the memo needs the
  // reference's number.
  if (contents.is_stream()) return stream_ok(*stored);
  // An empty array passes, since there is no element to fail.
  if (const Array* arr = contents.array_if()) {
    for (const PdfObject& el : *arr) {
      if (!stream_ok(el)) return false;
    }
    return true;
  }
  return false;
}

}  // namespace

std::optional<uint32_t> root_object_number(const Dictionary& dict) {
  const PdfObject* root = dict.find("Root");
  if (const Reference* r = root ? root->reference_if() : nullptr) return r->number;
  return std::nullopt;
}

bool has_dangling_reference(const Document& doc, const PdfObject& object) {
  std::vector<const PdfObject*> stack{&object};
  auto push_dict = [&](const Dictionary& d) {
    for (const DictEntry& e : d) {
      if (e.key == "Parent" || e.key == "Prev") continue;
      stack.push_back(&e.value);
    }
  };
  while (!stack.empty()) {
    const PdfObject* o = stack.back();
    stack.pop_back();
    if (const Reference* r = o->reference_if()) {
      auto it = doc.objects.find(r->number);
      // References are looked up but not pushed, so cycles between objects cannot keep the loop
      // going. The generation plays no part in the lookup.
      if (it == doc.objects.end() || it->second.object.is_null()) return true;
    } else if (const Array* a = o->array_if()) {
      for (const PdfObject& el : *a) stack.push_back(&el);
    } else if (const Dictionary* d = o->dict_or_stream_dict()) {
      push_dict(*d);
    }
  }
  return false;
}

bool check_page_subtree(const Document& doc, uint32_t number, std::unordered_set<uint32_t>& visited,
                        std::vector<uint32_t>& pages, const PdfObject* inherited) {
  // The pointers lead into doc.objects, so the table must stay unchanged during the walk.
  struct Frame {
    const Dictionary* dict;
    const Array* kids;
    size_t next;
    size_t pages_before;
    const PdfObject* media_box;  // what this node's kids inherit
  };
  std::vector<Frame> stack;
  enum class Entered { Failed, Leaf, Node };
  auto enter = [&](uint32_t n, const PdfObject* from_above) -> Entered {
    // Marking the number before anything else makes a kid that points back to an ancestor fail,
    // which guarantees that the walk ends. The set belongs to the caller, so numbers from earlier
    // calls count as repeats too.
    if (!visited.insert(n).second) return Entered::Failed;
    auto it = doc.objects.find(n);
    if (it == doc.objects.end()) return Entered::Failed;
    const Dictionary* d = it->second.object.dict_or_stream_dict();
    if (!d) return Entered::Failed;
    // A node's own box replaces the inherited one even if it is unusable. Boxes are judged only at
    // the leaves, so a bad one on a Pages node does no harm when every page below overrides it.
    const PdfObject* media = d->contains("MediaBox") ? &dict_get(doc, *d, "MediaBox") : from_above;
    if (is_type(doc, *d, "Pages")) {
      const Array* kids = dict_get(doc, *d, "Kids").array_if();
      if (!kids || kids->empty()) return Entered::Failed;
      stack.push_back(Frame{d, kids, 0, pages.size(), media});
      return Entered::Node;
    }
    if (is_type(doc, *d, "Page")) {
      if (!is_usable_media_box(doc, media)) return Entered::Failed;
      pages.push_back(n);
      return Entered::Leaf;
    }
    return Entered::Failed;
  };

  // When the start is itself a Page, nothing is pushed, the loop is skipped and the result is
  // true.
  if (enter(number, inherited) == Entered::Failed) return false;
  while (!stack.empty()) {
    Frame& top = stack.back();
    if (top.next == top.kids->size()) {
      auto count = dict_get_integer(doc, *top.dict, "Count");
      // The difference counts leaves at any depth below this node. If the root holds page A and
      // then node B with two pages, B starts at pages_before 1 and ends at size 3, so its Count
      // must be 2; the root's must be 3 - 0 = 3.
      const auto added = static_cast<int64_t>(pages.size() - top.pages_before);
      stack.pop_back();
      if (!count || *count != added) return false;
      continue;
    }
    // The index advances before the kid is entered, so the walk resumes at the next sibling once
    // that kid's frame is popped.
    const Reference* kid = (*top.kids)[top.next++].reference_if();
    if (!kid) return false;
    const PdfObject* media = top.media_box;  // `top` may move when a kid is pushed
    if (enter(kid->number, media) == Entered::Failed) return false;
  }
  return true;
}

bool contains_known_operator(std::span<const uint8_t> bytes) {
  Lexer lx(bytes);
  for (;;) {
    // Operands and unknown keywords are passed over: "0 0 m" succeeds at "m", while a run of
    // numbers alone reaches the end and fails.
    Token t = next_token(lx);
    if (t.is(TokenKind::End)) return false;
    if (t.is(TokenKind::Keyword) &&
        std::find(std::begin(kContentOperators), std::end(kContentOperators), t.text) != std::end(kContentOperators)) {
      return true;
    }
  }
}

bool free_object_referenced(const Document& doc) {
  const std::set<uint32_t>& free = doc.xref_free_numbers;
  // Object 0 heads every table's free list and is never referenced.
  if (free.empty() || (free.size() == 1 && *free.begin() == 0)) return false;
  std::vector<uint32_t> reached;
  std::unordered_set<uint32_t> visited;
  // Wrapping the trailer as a dictionary object lets the walk start from all its entries at once.
  // Only `visited` is used afterwards; `reached` is there because the call requires it.
  collect_reachable(doc, PdfObject::dict(doc.trailer), reached, visited);
  for (uint32_t n : free) {
    if (n != 0 && visited.count(n)) return true;
  }
  return false;
}

bool check_structure(const Document& doc) {
  if (!doc.recovered && !doc.xref_rebuilt) return true;
  std::span<const uint8_t> b(*doc.source);
  if (!has_header_and_eof(b)) return false;
  if (!find_startxref(b)) return false;  // it searches the last 4096 bytes itself
  if (startxref_is_zero(b)) return false;
  if (!objects_read_back(doc)) return false;
  // This covers every object in the table, including those that the trailer does not lead to.
  for (const auto& [number, entry] : doc.objects) {
    if (has_dangling_reference(doc, entry.object)) return false;
  }

  auto root = root_object_number(doc.trailer);
  if (!root) return false;
  auto it = doc.objects.find(*root);
  if (it == doc.objects.end()) return false;
  const Dictionary* catalog = it->second.object.dict_or_stream_dict();
  if (!catalog || !is_type(doc, *catalog, "Catalog")) return false;
  const PdfObject* pages_ref = catalog->find("Pages");
  if (!pages_ref || !pages_ref->is_reference()) return false;

  std::unordered_set<uint32_t> visited;
  std::vector<uint32_t> pages;
  if (!check_page_subtree(doc, pages_ref->as_reference().number, visited, pages, nullptr) || pages.empty()) {
    return false;
  }
  // The tree walk proves that each listed page is sound; this pass tests the reverse, so a Page
  // object that the tree does not list fails the document.
  std::unordered_set<uint32_t> listed(pages.begin(), pages.end());
  for (const auto& [number, entry] : doc.objects) {
    const Dictionary* d = entry.object.dict_or_stream_dict();
    if (d && is_type(doc, *d, "Page") && !listed.count(number)) return false;
  }
  ContentMemo memo;
  for (uint32_t number : pages) {
    // `at` cannot throw here, because check_page_subtree appends only numbers it has found in
    // doc.objects.
    const Dictionary* page = doc.objects.at(number).object.dict_or_stream_dict();
    if (!page || !page_content_sound(doc, *page, memo)) return false;
  }
  return true;
}

bool check_xref_reachable(std::span<const uint8_t> bytes) {
  if (!has_header_and_eof(bytes)) return false;
  auto offset = find_startxref(bytes);
  if (!offset || *offset >= bytes.size()) return false;
  size_t p = static_cast<size_t>(*offset);
  while (p < bytes.size() && is_pdf_whitespace(bytes[p])) ++p;
  if (starts_with(bytes, p, "xref")) {
    const size_t after = p + 4;
    // The keyword must end here: "xref" followed by a newline passes, while "xref1" falls through
    // to the object header test.
    if (after == bytes.size() || !is_alnum(bytes[after])) return true;
  }
  // A cross-reference stream begins with "N G obj" instead of "xref", and its number is not known
  // here, so any number is accepted.
  return check_object_header_at(bytes, p, std::nullopt);
}

}  // namespace tesk::pdf
