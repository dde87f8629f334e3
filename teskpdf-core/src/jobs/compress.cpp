// The compress job's gates, rewrite, verification and result.
#include "jobs/compress.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <memory>
#include <new>
#include <system_error>
#include <thread>
#include <string_view>
#include <unordered_set>
#include <utility>

#include "core/crypto_handler.hpp"
#include "core/filters.hpp"
#include "core/lib.hpp"
#include "core/pages.hpp"
#include "core/parser.hpp"
#include "core/parser_load.hpp"
#include "core/parser_checks.hpp"
#include "jobs/planned.hpp"
#include "jobs/protect.hpp"
#include "core/writer.hpp"
#include "core/zlib_deflate.hpp"

namespace tesk::pdf {

namespace {

constexpr std::string_view kJob = "compress";
constexpr size_t kMinLoadableBytes = 8;

EngineError empty_input_error() {
  return engine_error(ErrorCode::DAMAGED, "The PDF file is empty (0 bytes).", false,
                      json::Object{{"job", json::Value(kJob)}, {"byteLength", 0}});
}

EngineError needs_repair_error(const JobErrors& errors) {
  return errors.flagged(ErrorCode::UNSUPPORTED, "This PDF needs repair before it can be compressed safely.");
}

EngineError required_error(const std::string& cipher) {
  EngineError e = password_required_error(kJob, cipher);
  e.extra.reset();  // this job's password error carries no reply extras
  return e;
}

// Which error an encrypted document gives; it is never compressed.
EngineError encrypted_error(const Document& doc, const std::optional<std::string>& password, const JobErrors& errors) {
  const bool given = password && !password->empty();
  auto handler = read_security_handler(doc);
  if (!handler || !*handler) {
    const std::string cipher = "Standard";
    return given ? wrong_password_error(kJob, cipher) : required_error(cipher);
  }
  const SecurityHandler& h = **handler;
  const std::string cipher = cipher_description(h);
  bool opens = false;
  if (given) {
    if (!authenticate_password(h, *password)) return wrong_password_error(kJob, cipher);
    opens = true;
  } else {
    const auto empty = authenticate_password(h, "");
    opens = empty && empty->access == 2;
  }
  if (!opens) return required_error(cipher);
  return errors.flagged(ErrorCode::DAMAGED, "Choose an unprotected PDF for compression.");
}

bool damaged_flags(const Document& doc) { return doc.recovered || doc.xref_rebuilt; }
// A rewrite would lose an object the document still uses, or recovery left it unsound.
bool needs_repair(const Document& doc) {
  return (damaged_flags(doc) && !check_structure(doc)) || free_object_referenced(doc);
}

bool object_graph_within_limits(const Document& doc, const PdfObject& start, uint64_t start_depth, uint64_t& counter,
                                std::unordered_set<uint32_t>& visited) {
  // Pre-order with children pushed in reverse: the same visiting order as a recursive walk,
  // which matters because the visited set decides at which depth a shared object is entered.
  std::vector<std::pair<const PdfObject*, uint64_t>> stack{{&start, start_depth}};
  while (!stack.empty()) {
    auto [value, depth] = stack.back();
    stack.pop_back();
    ++counter;
    if (depth > kCompressMaxGraphDepth || counter > kCompressMaxGraphVisits) return false;
    switch (value->kind()) {
      case ObjectKind::Reference: {
        const uint32_t n = value->as_reference().number;
        if (!visited.insert(n).second) break;
        auto it = doc.objects.find(n);
        if (it == doc.objects.end()) break;
        // Depth counts nesting inside one object: an object reached for the first time starts
        // again at depth 1 (the visited set and the visit count bound chains of objects).
        stack.push_back({&it->second.object, 1});
        break;
      }
      case ObjectKind::Dictionary:
      case ObjectKind::Stream: {
        const auto& entries = value->dict_or_stream_dict()->entries();
        for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
          if (!it->value.is_null()) stack.push_back({&it->value, depth + 1});
        }
        break;
      }
      case ObjectKind::Array: {
        const Array& items = value->as_array();
        if (items.size() > kCompressMaxArrayElements) return false;
        for (auto it = items.rbegin(); it != items.rend(); ++it) stack.push_back({&*it, depth + 1});
        break;
      }
      default:
        break;
    }
  }
  return true;
}

}  // namespace

bool rebuild_page_tree(Document& doc, const PageList& pages) {
  const Dictionary* catalog = catalog_dict(doc);
  if (!catalog) return false;
  const PdfObject* root_ref = dict_find(*catalog, "Pages");
  if (!root_ref || !root_ref->is_reference()) return false;
  uint32_t root = root_ref->as_reference().number;
  if (std::find(pages.begin(), pages.end(), root) != pages.end()) {
    // The root was taken for a page itself (no Kids, a MediaBox): it cannot also be the node
    // above every page, so a new one is made.
    Dictionary node;
    node.push_back("Type", PdfObject::name("Pages"));
    root = add_object(doc, PdfObject::dict(std::move(node))).number;
    ObjectEntry* catalog_entry = object_for_update(doc, doc.trailer.find("Root")->as_reference().number);
    if (!catalog_entry || !catalog_entry->object.dict_or_stream_dict_mut()) return false;
    dict_set(*catalog_entry->object.dict_or_stream_dict_mut(), "Pages", PdfObject::reference(root, 0));
  }
  for (uint32_t n : pages) {
    ObjectEntry* entry = object_for_update(doc, n);
    if (entry && entry->object.is_dict()) dict_set(entry->object.as_dict_mut(), "Parent", PdfObject::reference(root, 0));
  }
  ObjectEntry* node = object_for_update(doc, root);
  if (!node || !node->object.is_dict()) return false;
  Dictionary& d = node->object.as_dict_mut();
  dict_set(d, "Kids", reference_array(pages));
  dict_set(d, "Count", PdfObject::integer(static_cast<int64_t>(pages.size())));
  return true;
}

bool page_contents_readable(const Document& doc, const Dictionary& page, bool decode) {
  const PdfObject* stored = dict_find(page, "Contents");
  if (!stored) return true;
  auto readable = [&](const PdfObject& v) {
    if (v.is_null()) return true;  // nothing was there to lose
    const Stream* s = v.stream_if();
    return s && (!decode || decode_stream_object(doc, *s).has_value());
  };
  const PdfObject& contents = resolve_reference(doc, *stored);
  if (const Array* parts = contents.array_if()) {
    for (const PdfObject& part : *parts) {
      if (!readable(resolve_reference(doc, part))) return false;
    }
    return true;
  }
  return readable(contents);
}

EngineError damaged_content_error(const JobErrors& errors, std::string_view message) {
  return errors.limit(ErrorCode::DAMAGED, "DAMAGED_PDF", message);
}

namespace {

const Dictionary* page_dict(const Document& doc, uint32_t number) {
  auto it = doc.objects.find(number);
  return it == doc.objects.end() ? nullptr : it->second.object.dict_or_stream_dict();
}

// The same direct Filter and DecodeParms entries (both absent counts as the same); a
// reference, which the writer may have renumbered, never counts as the same.
bool same_filter_entries(const Dictionary& a, const Dictionary& b) {
  for (std::string_view key : {"Filter", "DecodeParms"}) {
    const PdfObject* va = a.find(key);
    const PdfObject* vb = b.find(key);
    if (!va || !vb) {
      if (va != vb) return false;
      continue;
    }
    if (contains_reference(*va) || contains_reference(*vb) || !(*va == *vb)) return false;
  }
  return true;
}

// Decoding depends only on the raw bytes, Filter and DecodeParms: a written stream whose raw
// bytes and filter entries are those of the document's stream decodes to the same bytes (our
// own Flate data and unfiltered data always decode; a stream passed through as it was decodes
// to whatever it did before), so neither side is inflated.
bool same_without_decoding(const Stream& a, const Stream& b) {
  const auto ra = a.data.bytes();
  const auto rb = b.data.bytes();
  return ra.size() == rb.size() && std::equal(ra.begin(), ra.end(), rb.begin()) && same_filter_entries(a.dict, b.dict);
}

bool same_decoded(const Document& a, const PdfObject& sa, const Document& b, const PdfObject& sb) {
  if (!sa.is_stream() || !sb.is_stream()) return false;
  if (same_without_decoding(sa.as_stream(), sb.as_stream())) return true;
  auto da = decode_stream_object(a, sa.as_stream());
  if (!da) return false;
  auto db = decode_stream_object(b, sb.as_stream());
  return db && *da == *db;
}

bool same_contents(const Document& a, const Dictionary& pa, const Document& b, const Dictionary& pb) {
  const PdfObject* ca_stored = dict_find(pa, "Contents");
  const PdfObject* cb_stored = dict_find(pb, "Contents");
  const PdfObject& ca = ca_stored ? resolve_reference(a, *ca_stored) : shared_null();
  const PdfObject& cb = cb_stored ? resolve_reference(b, *cb_stored) : shared_null();
  switch (ca.kind()) {
    case ObjectKind::Stream: return same_decoded(a, ca, b, cb);
    case ObjectKind::Null: return cb.is_null();
    case ObjectKind::Array: {
      if (!cb.is_array() || cb.as_array().size() != ca.as_array().size()) return false;
      for (size_t i = 0; i < ca.as_array().size(); ++i) {
        if (!same_decoded(a, resolve_reference(a, ca.as_array()[i]), b, resolve_reference(b, cb.as_array()[i]))) {
          return false;
        }
      }
      return true;
    }
    default: return false;
  }
}

// The rewrite's writer options; compressing ahead uses the writer's own rules with them, so
// it never changes the written bytes.
const WriteOptions kRewriteOptions{false, true, false, std::nullopt};
// Below this much stream data the threads cost more than they save.
constexpr size_t kParallelMinBytes = 1 << 20;
constexpr unsigned kMaxCompressThreads = 8;

json::Array text_list(std::initializer_list<const char*> items) {
  json::Array out;
  for (const char* s : items) out.push_back(json::Value(s));
  return out;
}

}  // namespace

OwnFlateStreams compress_streams_ahead(Document& doc, unsigned threads) {
  OwnFlateStreams own;
  std::vector<uint32_t> reachable;
  std::unordered_set<uint32_t> visited;
  for (std::string_view key : {"Root", "Info"}) {
    if (const PdfObject* v = doc.trailer.find(key)) collect_reachable(doc, *v, reachable, visited);
  }
  std::vector<Stream*> streams;
  std::vector<ObjectEntry*> entries;
  size_t total = 0;
  for (uint32_t n : reachable) {
    auto it = doc.objects.find(n);
    if (it == doc.objects.end() || doc.xref_stream_numbers.count(n)) continue;
    Stream* s = it->second.object.stream_if_mut();
    if (s && stream_compressible(*s, kRewriteOptions)) {
      streams.push_back(s);
      entries.push_back(&it->second);
      total += s->data.size();
    }
  }
  if (streams.empty() || threads < 2 || total < kParallelMinBytes) return own;
  // Largest first, so no thread is left with one big stream at the end.
  std::vector<size_t> order(streams.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(),
                   [&](size_t a, size_t b) { return streams[a]->data.size() > streams[b]->data.size(); });
  std::vector<std::optional<Bytes>> results(streams.size());
  std::atomic<size_t> next{0};
  const bool codec = own_deflate;  // the same codec the writer would use on this thread
  auto work = [&] {
    OwnDeflateSetting same(codec);
    for (size_t k = next++; k < order.size(); k = next++) {
      const size_t i = order[k];
      try {
        Bytes z = zlib_compress(streams[i]->data.bytes());
        if (compression_pays(z.size(), streams[i]->data.size())) results[i] = std::move(z);
      } catch (const std::bad_alloc&) {
        // Left as it is: the writer compresses it itself.
      }
    }
  };
  std::vector<std::thread> pool;
  const unsigned wanted = std::min<unsigned>({threads, kMaxCompressThreads, static_cast<unsigned>(streams.size())});
  for (unsigned t = 1; t < wanted; ++t) {
    try {
      pool.emplace_back(work);
    } catch (const std::system_error&) {
      break;  // fewer threads; this one still does its share
    }
  }
  work();
  for (std::thread& t : pool) t.join();
  for (size_t i = 0; i < streams.size(); ++i) {
    if (!results[i]) continue;
    // The same edits the writer makes when it compresses a stream itself.
    entries[i]->raw.reset();
    entries[i]->modified = true;
    dict_set(streams[i]->dict, "Filter", PdfObject::name("FlateDecode"));
    dict_remove(streams[i]->dict, "DecodeParms");
    streams[i]->data = StreamData::owned(std::move(*results[i]));
    own.insert(streams[i]);
  }
  return own;
}

double saved_percent(uint64_t saved_bytes, uint64_t original_size) {
  if (original_size == 0) return 0.0;
  // Hundredths of a percent in integers, so exact halves round away from zero as written.
  const unsigned __int128 scaled = static_cast<unsigned __int128>(saved_bytes) * 20'000 + original_size;
  const uint64_t hundredths = static_cast<uint64_t>(scaled / (static_cast<unsigned __int128>(original_size) * 2));
  return static_cast<double>(hundredths) / 100.0;
}

PdfObject reference_array(const std::vector<uint32_t>& numbers) {
  Array out;
  out.reserve(numbers.size());
  for (uint32_t n : numbers) out.push_back(PdfObject::reference(n, 0));
  return PdfObject::array(std::move(out));
}

tl::expected<bool, EngineError> compress_signature_check(const Document& doc, bool password_provided) {
  // The one signed-field walk, shared with protect.
  auto found = detect_signed_document(doc);
  if (!found) return tl::unexpected(JobErrors{kJob, password_provided}.flagged(ErrorCode::UNSUPPORTED, found.error()));
  return *found;
}

bool trailer_graph_within_limits(const Document& doc) {
  uint64_t counter = 0;
  std::unordered_set<uint32_t> visited;
  for (std::string_view key : {"Root", "Info"}) {
    const PdfObject* v = dict_find(doc.trailer, key);
    if (v && !object_graph_within_limits(doc, *v, 1, counter, visited)) return false;
  }
  return true;
}

std::optional<EngineError> verify_compressed_output(const Document& doc, SharedBytes written, bool password_provided) {
  // The check reads only the page tree and the page contents of the rewrite: a file in the plain
  // form is read that far, object by object, instead of whole beside the document it came from.
  std::optional<PlainShell> plain = load_plain_shell(written);
  if (plain && !load_pages_on_demand(*plain, true)) plain.reset();
  std::optional<Document> whole;
  if (!plain) {
    auto loaded = load_document(std::move(written));
    if (!loaded) return job_error(ErrorCode::DAMAGED, kJob, "Compressed PDF could not be reopened.");
    whole = std::move(*loaded);
  }
  const Document* reopened = plain ? &plain->document : &*whole;
  if (damaged_flags(*reopened)) {
    return job_error(ErrorCode::INTERNAL, kJob, "Compressed PDF failed structural verification (repaired).");
  }
  const PageList before = collect_pages(doc);
  const PageList after = collect_pages(*reopened);
  if (before.size() != after.size() || after.empty()) {
    return job_error_owned(ErrorCode::INTERNAL, kJob,
                           "Compressed PDF failed structural verification (pages " + std::to_string(before.size()) +
                               " vs " + std::to_string(after.size()) + ").");
  }
  for (size_t i = 0; i < before.size(); ++i) {
    begin_page_read();
    const Dictionary* pa = page_dict(doc, before[i]);
    const Dictionary* pb = page_dict(*reopened, after[i]);
    if (!pa || !pb || !same_contents(doc, *pa, *reopened, *pb)) {
      // The input's own content that cannot be read is damage, not a fault of the rewrite.
      if (pa && !page_contents_readable(doc, *pa, true)) {
        return damaged_content_error(JobErrors{kJob, password_provided}, kUndecodableContentMessage);
      }
      return job_error(ErrorCode::INTERNAL, kJob, "Compressed PDF failed structural verification.");
    }
  }
  return std::nullopt;
}

tl::expected<JobOutcome, EngineError> compress_document(SharedBytes input, const std::optional<std::string>& password,
                                                        const JobLimits& limits) {
  if (!input) input = std::make_shared<const Bytes>();
  const JobErrors errors{kJob, password && !password->empty()};
  const uint64_t original_size = input->size();

  if (original_size == 0) return tl::unexpected(empty_input_error());
  if (original_size > limits.max_input_bytes) {
    return tl::unexpected(limit_exceeded_error(kJob, "maxInputBytes", limits.max_input_bytes, original_size));
  }
  if (original_size > kCompressMaxInputBytes) {
    return tl::unexpected(errors.flagged(ErrorCode::LIMIT_EXCEEDED, kCompressTooLarge));
  }

  auto loaded = load_document(input);
  if (!loaded) {
    if (loaded.error() == LoadError::InvalidBuffer || original_size < kMinLoadableBytes) {
      return tl::unexpected(empty_input_error());
    }
    return tl::unexpected(
        compress_damaged_error(std::string(load_error_message(loaded.error())), errors.password_provided));
  }
  Document& doc = *loaded;

  if (doc.encrypted) return tl::unexpected(encrypted_error(doc, password, errors));

  PageList pages = collect_pages(doc);
  if (pages.empty()) {
    if (damaged_flags(doc) && !check_structure(doc)) return tl::unexpected(needs_repair_error(errors));
    return tl::unexpected(engine_error(ErrorCode::DAMAGED, "This PDF has no readable pages.", false,
                                       json::Object{{"job", json::Value(kJob)}, {"pageCount", 0}}));
  }
  if (pages.size() > limits.max_pages) return tl::unexpected(page_limit_error(kJob, limits.max_pages, pages.size()));
  if (needs_repair(doc)) return tl::unexpected(needs_repair_error(errors));
  if (pages.size() > kCompressMaxPages || next_object_number(doc) > kCompressMaxObjectNumber + 1) {
    return tl::unexpected(errors.flagged(ErrorCode::UNSUPPORTED, "This PDF is too complex for local compression."));
  }

  auto signed_doc = compress_signature_check(doc, errors.password_provided);
  if (!signed_doc) return tl::unexpected(signed_doc.error());
  if (*signed_doc) {
    return tl::unexpected(
        errors.flagged(ErrorCode::DAMAGED, "Compressing this digitally signed PDF would invalidate its signature."));
  }

  if ((!damaged_flags(doc) && !check_xref_reachable(*input)) || !trailer_graph_within_limits(doc)) {
    return tl::unexpected(errors.flagged(ErrorCode::UNSUPPORTED,
                                         "This PDF could not be compressed while preserving its document structures."));
  }

  // A tree that loops is written flat, each page once, like one whose Count is wrong.
  const bool rebuilt = (!collect_pages_counted(doc) || page_tree_has_cycle(doc)) && rebuild_page_tree(doc, pages);

  compress_streams_ahead(doc, std::thread::hardware_concurrency());
  Bytes rewrite = write_document(doc, kRewriteOptions, WriteNone{});
  if (rewrite.empty()) {
    return tl::unexpected(job_error(ErrorCode::INTERNAL, kJob, "PDF compression produced an empty file."));
  }

  Bytes output;
  const bool changed = rebuilt || rewrite.size() < original_size || damaged_flags(doc);
  if (changed) {
    // Held mutable so the bytes can be moved out again once the reopened copy is gone.
    auto shared = std::make_shared<Bytes>(std::move(rewrite));
    if (auto e = verify_compressed_output(doc, shared, errors.password_provided)) return tl::unexpected(std::move(*e));
    output = shared.use_count() == 1 ? std::move(*shared) : Bytes(*shared);
  } else {
    // The discarded rewrite and the document go before the input is copied, not beside it.
    rewrite = Bytes();
    doc = Document();
    output.assign(input->begin(), input->end());
  }

  if (output.size() > limits.max_output_bytes) {
    return tl::unexpected(limit_exceeded_error(kJob, "maxOutputBytes", limits.max_output_bytes, output.size()));
  }

  const uint64_t compressed_size = output.size();
  const uint64_t saved = compressed_size < original_size ? original_size - compressed_size : 0;
  json::Object result = job_result_head(kJob);
  result.set("originalSize", json::Value(original_size));
  result.set("compressedSize", json::Value(compressed_size));
  result.set("savedBytes", json::Value(saved));
  result.set("savedPercent", json::Value(saved_percent(saved, original_size)));
  result.set("changed", json::Value(changed));
  result.set("changedItems", json::Value(changed ? text_list({"compressed_streams", "compacted_xref",
                                                              "deduplicated_objects"})
                                                 : json::Array{}));
  result.set("dropped", json::Value(changed ? text_list({"unreferenced_objects", "duplicate_objects",
                                                         "metadata_pieceinfo"})
                                            : json::Array{}));
  return JobOutcome{std::move(output), json::Value(std::move(result))};
}

}  // namespace tesk::pdf
