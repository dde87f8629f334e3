// Document loading: header and startxref search, cross-reference fallbacks, trailer completion,
// the catalog search, then every listed object parsed and object streams expanded.
#include "core/parser_load.hpp"

#include <algorithm>
#include <limits>
#include <unordered_map>
#include <unordered_set>

#include "core/parser.hpp"
#include "core/parser_xref.hpp"

namespace tesk::pdf {
namespace {

// Regions that the loader looks at before deciding how to read a file.
constexpr size_t kHeaderSearchBytes = 1024;
constexpr size_t kHeaderlessScanBytes = 65536;
constexpr size_t kMinimumFileBytes = 8;

bool has_key(const Dictionary& d, std::string_view key) { return d.find(key) != nullptr; }

bool is_type(const Dictionary& d, std::string_view type) {
  const PdfObject* t = d.find("Type");
  return t && t->is_name(type);
}

// Whether an Encrypt value names a security handler's dictionary: a /Filter name and, for the
// standard handler, its R, O, U and P entries. A reference is read from the offset the
// cross-reference data or the scan gave for it.
bool names_security_handler(const Document& doc, const PdfObject& value) {
  Document probe;
  const Dictionary* d = value.dict_if();
  if (const Reference* r = value.reference_if()) {
    auto at = doc.offsets.find(r->number);
    if (at == doc.offsets.end()) return false;
    probe.source = doc.source;
    parse_object_at(probe, r->number, at->second);
    auto it = probe.objects.find(r->number);
    d = it == probe.objects.end() ? nullptr : it->second.object.dict_if();
  }
  if (!d) return false;
  const PdfObject* filter = d->find("Filter");
  if (!filter || !filter->is_name()) return false;
  if (!filter->is_name("Standard")) return true;
  for (std::string_view key : {"R", "O", "U", "P"}) {
    if (!has_key(*d, key)) return false;
  }
  return true;
}

// Backward search for "trailer" dictionaries that supply what the trailer lacks.
void complete_trailer(Document& doc, bool xref_accepted) {
  auto b = std::span<const uint8_t>(*doc.source);
  // With accepted cross-reference data an /Encrypt from stray text (stream data, an embedded
  // file) must not make a plain file ask for a password.
  std::string_view skipped = xref_accepted ? "Encrypt" : "";
  Document scratch = new_document();
  uint64_t end = b.size();
  int runaways = 0;
  while (auto at = rfind_bytes(b, end, "trailer")) {
    const uint64_t later = end;  // the occurrence examined before this one (or the end)
    end = *at;
    uint64_t after = *at + 7;
    bool before_ok = *at == 0 || is_pdf_whitespace(b[*at - 1]);
    bool after_ok = after < b.size() && (is_pdf_whitespace(b[after]) || b[after] == '<');
    if (!before_ok || !after_ok) continue;
    Lexer lx(b.data(), runaways < kMaxRunawayParses ? b.size() : later, after);
    auto parsed = parse_object(lx, doc.source, scratch, 0);
    if (parsed && parsed->end > later && !parsed->object.is_stream()) ++runaways;
    if (!parsed || !parsed->object.is_dict()) continue;
    const Dictionary& candidate = parsed->object.as_dict();
    // Without accepted cross-reference data an Encrypt entry counts only when it names a real
    // security handler: a stray trailer inside stream data must not lock a plain file.
    std::string_view skip = skipped;
    if (skip.empty() && !has_key(doc.trailer, "Encrypt")) {
      const PdfObject* enc = candidate.find("Encrypt");
      if (enc && !enc->is_null() && !names_security_handler(doc, *enc)) {
        skip = "Encrypt";
        doc.stray_encrypt_ignored = true;
      }
    }
    merge_trailer_keys(doc, candidate, skip);
    if (has_key(doc.trailer, "Root")) break;
  }
}

// The catalog search over the loaded objects, for a Root that is missing or unloaded.
void find_catalog(Document& doc) {
  for (const auto& [num, entry] : doc.objects) {
    const Dictionary* d = entry.object.dict_or_stream_dict();
    if (d && is_type(*d, "Catalog")) {
      doc.trailer.set("Root", PdfObject::reference(num, 0));
      return;
    }
  }
  for (const auto& [num, entry] : doc.objects) {
    const Dictionary* d = entry.object.dict_or_stream_dict();
    if (!d) continue;
    const PdfObject* pages = d->find("Pages");
    if (pages && pages->is_reference() && !has_key(*d, "Parent") && !has_key(*d, "MediaBox")) {
      doc.trailer.set("Root", PdfObject::reference(num, 0));
      return;
    }
  }
  std::vector<uint32_t> pages;
  std::optional<uint32_t> root;
  for (const auto& [num, entry] : doc.objects) {
    const Dictionary* d = entry.object.dict_or_stream_dict();
    if (!d) continue;
    if (is_type(*d, "Page")) pages.push_back(num);
    if (is_type(*d, "Pages") && !has_key(*d, "Parent")) root = num;
  }
  if (!root && !pages.empty()) {
    Array kids;
    kids.reserve(pages.size());
    for (uint32_t p : pages) kids.push_back(PdfObject::reference(p, 0));
    Dictionary node;
    node.push_back("Type", PdfObject::name("Pages"));
    node.push_back("Kids", PdfObject::array(std::move(kids)));
    node.push_back("Count", PdfObject::integer(static_cast<int64_t>(pages.size())));
    root = add_object(doc, PdfObject::dict(std::move(node))).number;
  }
  if (root) {
    Dictionary catalog;
    catalog.push_back("Type", PdfObject::name("Catalog"));
    catalog.push_back("Pages", PdfObject::reference(*root, 0));
    Reference r = add_object(doc, PdfObject::dict(std::move(catalog)));
    doc.trailer.set("Root", PdfObject::reference(r.number, r.generation));
  }
}

void raise_next_number(Document& doc, uint32_t above) {
  uint32_t want = above == std::numeric_limits<uint32_t>::max() ? above : above + 1;
  if (doc.next_number < want) doc.next_number = want;
}

}  // namespace

std::string_view load_error_message(LoadError error) {
  switch (error) {
    case LoadError::InvalidBuffer: return "Invalid PDF buffer";
    case LoadError::MissingHeader: return "Missing %PDF- header";
    case LoadError::MissingRoot: return "Invalid PDF: missing Root catalog";
  }
  return "Invalid PDF buffer";
}

tl::expected<Document, LoadError> load_document(std::span<const uint8_t> bytes) {
  if (bytes.size() < kMinimumFileBytes) return tl::unexpected(LoadError::InvalidBuffer);
  return load_document(std::make_shared<const Bytes>(bytes.begin(), bytes.end()));
}

namespace {

// The loading steps up to the encrypted flag: header, cross-reference data or the scan, the
// trailer; no object parsed yet.
tl::expected<Document, LoadError> load_trailer(const SharedBytes& source) {
  if (!source || source->size() < kMinimumFileBytes) return tl::unexpected(LoadError::InvalidBuffer);
  std::span<const uint8_t> b(*source);
  const uint64_t s = b.size();

  auto header = find_bytes(b, "%PDF-", 0, std::min<uint64_t>(s, kHeaderSearchBytes));
  bool recovered = false;
  if (!header) {
    if (scan_object_headers(b.first(std::min<uint64_t>(s, kHeaderlessScanBytes))).empty()) {
      return tl::unexpected(LoadError::MissingHeader);
    }
    recovered = true;
  }

  Document doc;
  doc.source = source;
  doc.recovered = recovered;

  bool accepted = false;
  if (auto x = find_startxref(b)) {
    bool ok = read_xref_chain(b, *x, 0, doc);
    bool header_shifted = header && *header > 0;
    bool retry = header_shifted && (!ok || !has_key(doc.trailer, "Root"));
    if (retry) {
      doc.trailer = Dictionary();
      doc.offsets.clear();
      doc.compressed.clear();
      doc.xref_stream_numbers.clear();
      doc.xref_free_numbers.clear();
      ok = read_xref_chain(b, *x, *header, doc);
    }
    accepted = ok && has_key(doc.trailer, "Root") && (!doc.offsets.empty() || !doc.compressed.empty());
  }

  if (!accepted) {
    doc.recovered = true;
    doc.xref_rebuilt = true;
    doc.offsets.clear();
    doc.compressed.clear();
    doc.xref_stream_numbers.clear();
    doc.xref_free_numbers.clear();
    for (const ObjectHeader& h : scan_object_headers(b)) doc.offsets[h.number] = h.offset;
  }

  if (!(has_key(doc.trailer, "Root") && has_key(doc.trailer, "Encrypt"))) complete_trailer(doc, accepted);

  const PdfObject* enc = doc.trailer.find("Encrypt");
  doc.encrypted = enc && !enc->is_null();
  return doc;
}

}  // namespace

tl::expected<bool, LoadError> load_document_encrypted(const SharedBytes& bytes) {
  auto doc = load_trailer(bytes);
  if (!doc) return tl::unexpected(doc.error());
  return doc->encrypted;
}

std::optional<PlainShell> load_plain_shell(const SharedBytes& bytes) {
  auto loaded = load_trailer(bytes);
  if (!loaded) return std::nullopt;
  PlainShell shell{std::move(*loaded), {}};
  Document& doc = shell.document;
  if (doc.recovered || doc.xref_rebuilt || !doc.compressed.empty() || !doc.xref_stream_numbers.empty() ||
      doc.offsets.empty()) {
    return std::nullopt;
  }
  std::span<const uint8_t> b(*bytes);
  std::vector<uint64_t>& starts = shell.object_starts;
  starts.reserve(doc.offsets.size());
  for (const auto& [number, offset] : doc.offsets) {
    // A misplaced object sends load_document searching the whole file.
    if (!check_object_header_at(b, offset, number)) return std::nullopt;
    starts.push_back(offset);
  }
  std::sort(starts.begin(), starts.end());
  raise_next_number(doc, doc.offsets.rbegin()->first);
  return shell;
}

bool load_on_demand(PlainShell& plain, const PdfObject& value) {
  Document& shell = plain.document;
  const std::vector<uint64_t>& starts = plain.object_starts;
  const PdfObject* current = &value;
  for (int lookups = 0; lookups < kMaxReferenceLookups; ++lookups) {
    const Reference* r = current->reference_if();
    if (!r) return true;
    auto found = shell.objects.find(r->number);
    if (found == shell.objects.end()) {
      auto at = shell.offsets.find(r->number);
      if (at == shell.offsets.end() || r->number == 0) return true;  // missing in the whole load too
      const uint64_t offset = at->second;
      auto next = std::upper_bound(starts.begin(), starts.end(), offset);
      const uint64_t next_start = next == starts.end() ? UINT64_MAX : *next;
      // The whole load reads every object alike as long as none runs on past the next object:
      // an object that reads cleanly and ends before the next one starts reads the same
      // whether or not its reading is bounded there, and whatever was read before it.
      if (parse_object_bounded(shell, r->number, offset, nullptr, UINT64_MAX, next_start)) return false;
      if (!shell.xref_stream_numbers.empty()) return false;
      found = shell.objects.find(r->number);
      if (found == shell.objects.end()) return true;  // no object at that header
      const ObjectEntry& entry = found->second;
      if (!entry.raw || entry.raw->end > next_start) return false;
    }
    current = &found->second.object;
  }
  return true;
}

bool load_reachable_on_demand(PlainShell& plain, const PdfObject& value) {
  std::vector<const PdfObject*> stack{&value};
  std::unordered_set<uint32_t> seen;
  while (!stack.empty()) {
    const PdfObject* v = stack.back();
    stack.pop_back();
    if (const Reference* r = v->reference_if()) {
      if (!seen.insert(r->number).second) continue;
      if (seen.size() > kMaxOnDemandObjects || !load_on_demand(plain, *v)) return false;
      // The table is node-stable: values already on the stack stay where they are.
      auto it = plain.document.objects.find(r->number);
      if (it != plain.document.objects.end()) stack.push_back(&it->second.object);
      continue;
    }
    if (const Array* items = v->array_if()) {
      for (const PdfObject& item : *items) stack.push_back(&item);
    } else if (const Dictionary* d = v->dict_or_stream_dict()) {
      for (const DictEntry& e : d->entries()) stack.push_back(&e.value);
    }
  }
  return true;
}

tl::expected<Document, LoadError> load_document(SharedBytes source) {
  auto shell = load_trailer(source);
  if (!shell) return tl::unexpected(shell.error());
  Document doc = std::move(*shell);
  std::span<const uint8_t> b(*source);

  EndstreamMemo memo;
  // Object starts in file order (only offsets that hold their own header): once several
  // objects have run on past the next object, each parse stops at the next start.
  std::vector<uint64_t> starts;
  starts.reserve(doc.offsets.size());
  for (const auto& [number, offset] : doc.offsets) {
    if (doc.recovered || check_object_header_at(b, offset, number)) starts.push_back(offset);
  }
  if (!std::is_sorted(starts.begin(), starts.end())) std::sort(starts.begin(), starts.end());
  int runaways = 0;
  auto load_at = [&](uint32_t number, uint64_t offset) {
    auto next = std::upper_bound(starts.begin(), starts.end(), offset);
    uint64_t next_start = next == starts.end() ? UINT64_MAX : *next;
    uint64_t limit = runaways >= kMaxRunawayParses ? next_start : UINT64_MAX;
    if (parse_object_bounded(doc, number, offset, &memo, limit, next_start)) ++runaways;
  };
  std::vector<uint32_t> misplaced;
  std::optional<std::unordered_map<uint32_t, uint64_t>> last_headers;
  for (auto& [number, offset] : doc.offsets) {
    if (doc.xref_stream_numbers.count(number)) {
      // An update may give the number of an older cross-reference stream to a regular
      // object: only a stream that really is one stays out of the table (the parse puts
      // its number back), anything else is loaded like every other object.
      if (!doc.recovered && !check_object_header_at(b, offset, number)) continue;
      doc.xref_stream_numbers.erase(number);
      load_at(number, offset);
      continue;
    }
    if (doc.recovered || check_object_header_at(b, offset, number)) {
      load_at(number, offset);
      continue;
    }
    misplaced.push_back(number);
    if (!last_headers) {
      last_headers.emplace();
      for (const ObjectHeader& h : scan_object_headers(b)) {
        (*last_headers)[h.number] = h.offset;
        starts.push_back(h.offset);  // relocated objects start at scanned headers
      }
      std::sort(starts.begin(), starts.end());
      starts.erase(std::unique(starts.begin(), starts.end()), starts.end());
    }
    auto it = last_headers->find(number);
    if (it != last_headers->end() && it->second != offset && check_object_header_at(b, it->second, number)) {
      offset = it->second;
      load_at(number, offset);
    }
  }

  if (!doc.encrypted) expand_object_streams(doc);

  if (!misplaced.empty()) {
    std::vector<uint32_t> list;
    std::unordered_set<uint32_t> visited;
    collect_reachable(doc, PdfObject::dict(doc.trailer), list, visited);
    for (uint32_t n : misplaced) {
      if (visited.count(n)) {
        doc.misplaced_object_referenced = true;
        break;
      }
    }
  }

  const PdfObject* root = doc.trailer.find("Root");
  if (!(root && root->is_reference() && doc.objects.count(root->as_reference().number))) find_catalog(doc);

  if (!doc.encrypted) {
    const PdfObject* r = doc.trailer.find("Root");
    if (!r || !resolve_reference(doc, *r).is_dict_or_stream()) return tl::unexpected(LoadError::MissingRoot);
  }

  if (!doc.objects.empty()) raise_next_number(doc, doc.objects.rbegin()->first);
  if (!doc.offsets.empty()) raise_next_number(doc, doc.offsets.rbegin()->first);
  if (!doc.compressed.empty()) raise_next_number(doc, doc.compressed.rbegin()->first);
  return doc;
}

}  // namespace tesk::pdf
