// Serialising a document: numbering, value syntax, streams, encryption, table and trailer.
#include "core/writer.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <unordered_map>
#include <unordered_set>

#include "core/zlib_deflate.hpp"

namespace tesk::pdf {

namespace {

bool is_two_string_id(const PdfObject& id) {
  const Array* a = id.array_if();
  return a && a->size() == 2 && (*a)[0].is_string() && (*a)[1].is_string();
}

constexpr size_t kMinOutputCapacity = 1024;
// Encryption lengthens a string or stream by at most an IV and a padding block.
constexpr size_t kMaxEncryptionGrowth = 32;
// " /Filter /FlateDecode", added to a stream the writer compresses.
constexpr size_t kFlateEntryBytes = 21;
// What follows the objects: Info and Encrypt, the cross-reference rows (each object's header and
// end are counted with the objects), the trailer.
constexpr size_t kNewObjectsBound = 3;
constexpr size_t kXrefRowBound = 20;
constexpr size_t kEndBytesBound = 4096 + 1024;
constexpr double kIntegerTolerance = 1e-9;
constexpr size_t kIdSourceBytes = 16;         // the generated ID is the head of /O
constexpr std::string_view kHeader = "%PDF-1.7\n%\xC2\xAA\xC2\xBB\xC3\x8C\xC3\x9D\n";
// Old numbers map through a flat table when the highest is at most this many times the
// count (plus the slack); a stray huge number in an array falls back to a hash map.
constexpr uint64_t kDenseNumberFactor = 4;
constexpr uint64_t kDenseNumberSlack = 1u << 16;
// Reachable objects are looked up through a flat table when at least 1/8 of the table is written.
constexpr size_t kFlatLookupShare = 8;
constexpr size_t kTrailerReserveBytes = 1024;
// Real formatting: enough for every finite double in fixed notation.
constexpr size_t kRealBufferBytes = 400;
// Reals below this size are written to six decimals without to_chars (see real_to).
constexpr double kFastRealLimit = 1e6;
constexpr double kMicro = 1e6;
constexpr uint64_t kMicroUnits = 1000000;
// How far from a half the scaled value must lie for its rounding to be certain.
constexpr double kHalfMargin = 1e-3;

bool is_name_value(const Dictionary& d, std::string_view key, std::string_view name) {
  const PdfObject* v = d.find(key);
  return v && v->is_name(name);
}

bool filter_absent(const Dictionary& d) {
  const PdfObject* f = d.find("Filter");
  return !f || f->is_null();
}

constexpr std::array<bool, 256> make_name_escapes() {
  std::array<bool, 256> t{};
  for (int c = 0; c < 256; ++c) {
    t[c] = c < 0x21 || c > 0x7E || c == '#' || c == '%' || c == '(' || c == ')' || c == '/' || c == '<' ||
           c == '>' || c == '[' || c == ']' || c == '{' || c == '}';
  }
  return t;
}
constexpr std::array<bool, 256> kNameEscapes = make_name_escapes();

bool name_byte_escaped(unsigned char c) { return kNameEscapes[c]; }

// Output bytes, grown in steps and filled by copying; the unused tail is cut off at the end.
// While counting, nothing is kept: only the size grows (the writer's first pass, which sizes
// the buffer once).
class ByteSink {
 public:
  explicit ByteSink(size_t capacity) { buf_.reserve(capacity); }
  size_t size() const { return used_; }
  void reserve(size_t n) { buf_.reserve(n); }
  bool counting() const { return counting_; }
  void start_counting() {
    counting_ = true;
    used_ = 0;
  }
  // The size counted; the sink is empty again.
  size_t stop_counting() {
    const size_t n = used_;
    counting_ = false;
    used_ = 0;
    scratch_ = Bytes();
    return n;
  }
  // n bytes that count but are not written (counting only).
  void skip(size_t n) { used_ += n; }
  uint8_t* room(size_t n) {
    if (counting_) {
      if (scratch_.size() < n) scratch_.resize(n);
      used_ += n;
      return scratch_.data();
    }
    if (buf_.size() - used_ < n) {
      // Within the reserve while it holds the request: a step past it would copy everything.
      size_t want = used_ + std::max(n, kGrowBytes);
      if (want > buf_.capacity() && used_ + n <= buf_.capacity()) want = buf_.capacity();
      buf_.resize(want);
    }
    uint8_t* p = buf_.data() + used_;
    used_ += n;
    return p;
  }
  void append(const void* p, size_t n) {
    if (counting_) {
      used_ += n;
      return;
    }
    if (n >= kGrowBytes) {
      // A long block is copied once, not over a zeroed tail.
      const uint8_t* b = static_cast<const uint8_t*>(p);
      buf_.resize(used_);
      buf_.insert(buf_.end(), b, b + n);
      used_ = buf_.size();
      return;
    }
    if (n) std::memcpy(room(n), p, n);
  }
  void push_back(char c) { *room(1) = static_cast<uint8_t>(c); }
  Bytes take() {
    buf_.resize(used_);
    return std::move(buf_);
  }

 private:
  static constexpr size_t kGrowBytes = size_t{1} << 16;
  Bytes buf_;
  size_t used_ = 0;
  bool counting_ = false;
  Bytes scratch_;  // what room() hands out while counting
};

template <class Out>
void real_to(double value, Out& out) {
  if (!std::isfinite(value)) {
    out.push_back('0');
    return;
  }
  const double rounded = std::round(value);
  char buf[kRealBufferBytes];
  if (std::fabs(rounded - value) < kIntegerTolerance) {
    auto r = std::to_chars(buf, buf + sizeof buf, rounded == 0 ? 0.0 : rounded, std::chars_format::fixed, 0);
    out.append(buf, static_cast<size_t>(r.ptr - buf));
    return;
  }
  if (std::fabs(value) < kFastRealLimit) {
    // value x 10^6 is then within 2^-13 of the exact product, so unless it lies near a half
    // its nearest integer is the six-decimal rounding to_chars makes.
    const double scaled = value * kMicro;
    const double below = std::floor(scaled);
    const double fraction = scaled - below;
    if (std::fabs(fraction - 0.5) > kHalfMargin) {
      const int64_t units = static_cast<int64_t>(fraction > 0.5 ? below + 1 : below);
      uint64_t magnitude = static_cast<uint64_t>(units < 0 ? -units : units);
      if (magnitude == 0) {
        out.push_back('0');
        return;
      }
      char* end = buf + sizeof buf;
      char* w = end;
      uint64_t decimals = magnitude % kMicroUnits;
      int places = 6;
      while (places > 0 && decimals % 10 == 0) {  // trailing zeros are left out
        decimals /= 10;
        --places;
      }
      for (int i = 0; i < places; ++i, decimals /= 10) *--w = static_cast<char>('0' + decimals % 10);
      if (places > 0) *--w = '.';
      uint64_t whole = magnitude / kMicroUnits;
      do {
        *--w = static_cast<char>('0' + whole % 10);
        whole /= 10;
      } while (whole > 0);
      if (units < 0) *--w = '-';
      out.append(w, static_cast<size_t>(end - w));
      return;
    }
  }
  auto r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed, 6);
  std::string_view s(buf, static_cast<size_t>(r.ptr - buf));
  if (s.find('.') != std::string_view::npos) {
    while (!s.empty() && s.back() == '0') s.remove_suffix(1);
    if (!s.empty() && s.back() == '.') s.remove_suffix(1);
  }
  if (s.empty() || s == "-0") s = "0";
  out.append(s.data(), s.size());
}

template <class Out>
void name_to(std::string_view name, bool lower_hex, Out& out) {
  static constexpr char kUpper[] = "0123456789ABCDEF";
  static constexpr char kLower[] = "0123456789abcdef";
  const char* hex = lower_hex ? kLower : kUpper;
  out.push_back('/');
  // Most names need no escape: their plain start is copied in one piece.
  size_t plain = 0;
  while (plain < name.size() && !name_byte_escaped(static_cast<unsigned char>(name[plain]))) ++plain;
  out.append(name.data(), plain);
  for (unsigned char c : name.substr(plain)) {
    if (name_byte_escaped(c)) {
      const char esc[3] = {'#', hex[c >> 4], hex[c & 15]};
      out.append(esc, 3);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
}

struct Writer {
  const Document& doc;
  const WriteOptions& options;
  const WriteEncryption& encryption;
  const bool alternate = alternate_syntax;
  const bool encrypting = !std::holds_alternative<WriteNone>(encryption);
  ByteSink out;
  // Old numbers in writing order; the new number of order[i] is i + 1. entries[i] is the
  // object written there, null for a placeholder.
  std::vector<uint32_t> order;
  std::vector<const ObjectEntry*> entries;
  std::vector<uint32_t> dense;  // old number to new number, 0 = not written
  std::unordered_map<uint32_t, uint32_t> sparse;
  bool use_dense = true;
  std::vector<uint64_t> offsets;  // by new number, 0 = none
  uint32_t count = 0;
  std::vector<const PdfObject*> walk;  // scratch stack, reused by every walk
  std::vector<bool> present;           // by old number: holds a non-Null object
  bool present_flat = false;           // present is filled; else the table is asked

  Writer(const Document& d, const WriteOptions& o, const WriteEncryption& e)
      : doc(d), options(o), encryption(e), out(kMinOutputCapacity) {}

  bool should_compress(const Stream& s) const { return stream_compressible(s, options); }

  uint32_t new_number(uint32_t old) const {
    if (use_dense) return old < dense.size() ? dense[old] : 0;
    auto it = sparse.find(old);
    return it == sparse.end() ? 0 : it->second;
  }

  // ---- output ----

  void put_raw(const void* p, size_t n) { out.append(p, n); }
  void put(std::string_view s) { put_raw(s.data(), s.size()); }
  void put(char c) { out.push_back(c); }
  void put_bytes(std::span<const uint8_t> b) { put_raw(b.data(), b.size()); }

  template <class Int>
  void put_int(Int v) {
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    put_raw(buf, static_cast<size_t>(r.ptr - buf));
  }

  void put_name(std::string_view name) { name_to(name, alternate, out); }

  void put_reference(uint32_t n) {
    put_int(n);
    put(" 0 R");
  }

  // ---- numbering ----

  // Array elements that point at nothing: they get a null object of their own.
  void collect_array_placeholders(const PdfObject& root, std::vector<uint32_t>& found) {
    // A container is pushed with its children still to visit; a Reference only as an array element.
    walk.assign(1, &root);
    while (!walk.empty()) {
      const PdfObject* v = walk.back();
      walk.pop_back();
      switch (v->kind()) {
        case ObjectKind::Reference: {
          const uint32_t n = v->as_reference().number;
          if (n != 0 && !holds_object(n)) found.push_back(n);
          break;
        }
        case ObjectKind::Array:
          for (const PdfObject& e : v->as_array()) {
            if (e.is_container() || e.is_reference()) walk.push_back(&e);
          }
          break;
        case ObjectKind::Dictionary:
          for (const DictEntry& e : v->as_dict()) {
            if (e.value.is_container()) walk.push_back(&e.value);
          }
          break;
        case ObjectKind::Stream:
          for (const DictEntry& e : v->as_stream().dict) {
            if (e.value.is_container()) walk.push_back(&e.value);
          }
          break;
        default:
          break;
      }
    }
  }

  // Whether the table holds a non-Null object under the number (stream containers count).
  bool holds_object(uint32_t n) const {
    if (present_flat) return n < present.size() && present[n];
    auto it = doc.objects.find(n);
    return it != doc.objects.end() && !it->second.object.is_null();
  }

  void number_objects() {
    if (options.all_objects) {
      std::vector<uint32_t> listed;
      std::vector<const ObjectEntry*> listed_entries;
      listed.reserve(doc.objects.size());
      listed_entries.reserve(doc.objects.size());
      const uint64_t top = doc.objects.empty() ? 0 : doc.objects.rbegin()->first;
      present_flat = top <= kDenseNumberFactor * doc.objects.size() + kDenseNumberSlack;
      if (present_flat) present.assign(top + 1, false);
      for (const auto& [n, entry] : doc.objects) {
        if (entry.object.is_null()) continue;
        if (present_flat) present[n] = true;
        if (doc.xref_stream_numbers.count(n)) continue;
        listed.push_back(n);
        listed_entries.push_back(&entry);
      }
      std::vector<uint32_t> holes;
      for (const ObjectEntry* entry : listed_entries) collect_array_placeholders(entry->object, holes);
      std::sort(holes.begin(), holes.end());
      holes.erase(std::unique(holes.begin(), holes.end()), holes.end());
      // Listed numbers hold objects and holes do not, so the two ascending lists are disjoint.
      order.reserve(listed.size() + holes.size());
      entries.reserve(listed.size() + holes.size());
      size_t a = 0, b = 0;
      while (a < listed.size() || b < holes.size()) {
        if (b == holes.size() || (a < listed.size() && listed[a] < holes[b])) {
          order.push_back(listed[a]);
          entries.push_back(listed_entries[a++]);
        } else {
          order.push_back(holes[b++]);
          entries.push_back(nullptr);
        }
      }
    } else {
      std::unordered_set<uint32_t> visited;
      if (const PdfObject* root = doc.trailer.find("Root")) collect_reachable(doc, *root, order, visited);
      if (const PdfObject* info = doc.trailer.find("Info")) collect_reachable(doc, *info, order, visited);
      entries.reserve(order.size());
      const uint64_t top = doc.objects.empty() ? 0 : doc.objects.rbegin()->first;
      if (order.size() >= doc.objects.size() / kFlatLookupShare &&
          top <= kDenseNumberFactor * doc.objects.size() + kDenseNumberSlack) {
        // One pass over the table beats a tree search per written object.
        std::vector<const ObjectEntry*> by_number(top + 1, nullptr);
        for (const auto& [n, entry] : doc.objects) by_number[n] = &entry;
        for (uint32_t n : order) entries.push_back(by_number[n]);
      } else {
        for (uint32_t n : order) entries.push_back(&doc.objects.at(n));
      }
    }
    count = static_cast<uint32_t>(order.size());
    uint64_t highest = 0;
    for (uint32_t n : order) highest = std::max<uint64_t>(highest, n);
    use_dense = highest <= kDenseNumberFactor * count + kDenseNumberSlack;
    if (use_dense) {
      dense.assign(order.empty() ? 0 : highest + 1, 0);
      for (uint32_t i = 0; i < count; ++i) dense[order[i]] = i + 1;
    } else {
      sparse.reserve(count);
      for (uint32_t i = 0; i < count; ++i) sparse.emplace(order[i], i + 1);
    }
    offsets.assign(count + 1, 0);
  }

  // ---- values ----

  void put_string_bytes(std::string_view bytes, bool hex) {
    static constexpr char kHex[] = "0123456789abcdef";
    if (hex) {
      uint8_t* p = out.room(2 * bytes.size() + 2);
      *p++ = '<';
      for (unsigned char c : bytes) {
        *p++ = static_cast<uint8_t>(kHex[c >> 4]);
        *p++ = static_cast<uint8_t>(kHex[c & 15]);
      }
      *p = '>';
      return;
    }
    put('(');
    for (unsigned char c : bytes) {
      switch (c) {
        case '\n': put("\\n"); break;
        case '\r': put("\\r"); break;
        case '(': put("\\("); break;
        case ')': put("\\)"); break;
        case '\\': put("\\\\"); break;
        default:
          if (c >= 0x20 && c <= 0x7E) {
            out.push_back(static_cast<char>(c));
          } else {
            const char esc[4] = {'\\', static_cast<char>('0' + (c >> 6)), static_cast<char>('0' + ((c >> 3) & 7)),
                                 static_cast<char>('0' + (c & 7))};
            out.append(esc, 4);
          }
      }
    }
    put(')');
  }

  // context: the new number when this value is encrypted, nullopt for plain output.
  void write_value(const PdfObject& v, std::optional<uint32_t> context) {
    switch (v.kind()) {
      case ObjectKind::Null: put("null"); break;
      case ObjectKind::Bool: put(v.as_bool() ? "true" : "false"); break;
      case ObjectKind::Integer: put_int(v.as_integer()); break;
      case ObjectKind::Real: real_to(v.as_real(), out); break;
      case ObjectKind::Name: put_name(v.as_name()); break;
      case ObjectKind::String: {
        const PdfString& s = v.as_string();
        if (context && encrypting && out.counting()) {
          out.skip(2 * (s.bytes.size() + kMaxEncryptionGrowth) + 2);  // hex of the longest cipher text
        } else if (context && encrypting) {
          Bytes enc = encrypt_for_write(encryption, std::span(reinterpret_cast<const uint8_t*>(s.bytes.data()), s.bytes.size()),
                                        *context, true);
          put_string_bytes(std::string_view(reinterpret_cast<const char*>(enc.data()), enc.size()), true);
        } else {
          put_string_bytes(s.bytes, s.format != StringFormat::Literal);
        }
        break;
      }
      case ObjectKind::Array: {
        put('[');
        bool first = true;
        for (const PdfObject& e : v.as_array()) {
          if (!first) put(' ');
          first = false;
          write_value(e, context);
        }
        put(']');
        break;
      }
      case ObjectKind::Dictionary: write_dict(v.as_dict(), context); break;
      case ObjectKind::Stream: write_stream(v.as_stream(), context); break;
      case ObjectKind::Reference: {
        const uint32_t n = new_number(v.as_reference().number);
        if (n == 0) {
          put("null");
        } else {
          put_reference(n);
        }
        break;
      }
    }
  }

  // Values that replace a stream dictionary's own: the final /Length and, once compressed,
  // /Filter /FlateDecode without /DecodeParms. The dictionary itself is never copied.
  struct StreamOverrides {
    int64_t length = 0;
    bool flate = false;
  };

  bool entry_dropped(const DictEntry& e) const {
    if (e.value.is_null()) return true;
    const Reference* r = e.value.reference_if();
    return r && !alternate && new_number(r->number) == 0;
  }

  void write_dict(const Dictionary& d, std::optional<uint32_t> context, const StreamOverrides* stream = nullptr) {
    // Signature contents stay plain; without encryption there is nothing to keep plain.
    const PdfObject* type = context && encrypting ? d.find("Type") : nullptr;
    const bool plain_contents = type && (type->is_name("Sig") || type->is_name("DocTimeStamp"));
    put("<<");
    bool first = true;
    bool length_done = false;
    bool filter_done = false;
    auto separate = [&] {
      if (!first) put(' ');
      first = false;
    };
    for (const DictEntry& e : d) {
      if (stream) {
        if (e.key == "Length" && !length_done) {
          length_done = true;
          separate();
          put("/Length ");
          put_int(stream->length);
          continue;
        }
        if (stream->flate) {
          if (e.key == "DecodeParms") continue;
          if (e.key == "Filter" && !filter_done) {
            filter_done = true;
            separate();
            put("/Filter /FlateDecode");
            continue;
          }
        }
      }
      if (entry_dropped(e)) continue;
      separate();
      put_name(e.key);
      put(' ');
      write_value(e.value, plain_contents && e.key == "Contents" ? std::nullopt : context);
    }
    if (stream) {
      if (stream->flate && !filter_done) {
        separate();
        put("/Filter /FlateDecode");
      }
      if (!length_done) {
        separate();
        put("/Length ");
        put_int(stream->length);
      }
    }
    put(">>");
  }

  void write_stream(const Stream& s, std::optional<uint32_t> context) {
    std::span<const uint8_t> data = s.data.bytes();
    if (out.counting()) {
      // At most: the data as they are (compression is used only when it saves bytes), grown
      // by encryption, and the /Filter /FlateDecode that compression adds.
      StreamOverrides bound;
      const bool encrypted = context && encrypting;
      bound.length = static_cast<int64_t>(data.size() + (encrypted ? kMaxEncryptionGrowth : 0));
      write_dict(s.dict, context, &bound);
      if (should_compress(s)) out.skip(kFlateEntryBytes);
      put("\nstream\n");
      out.skip(static_cast<size_t>(bound.length));
      put("\nendstream");
      return;
    }
    Bytes owned;
    StreamOverrides over;
    if (should_compress(s)) {
      Bytes z = zlib_compress(data);
      if (compression_pays(z.size(), data.size())) {
        owned = std::move(z);
        data = owned;
        over.flate = true;
      }
    }
    std::optional<uint32_t> ctx = context;
    if (const auto* e = std::get_if<WriteExisting>(&encryption)) {
      if (is_name_value(s.dict, "Type", "Metadata") && !e->kept.file_key.encrypt_metadata) ctx.reset();
    }
    if (ctx && encrypting) {
      Bytes enc = encrypt_for_write(encryption, data, *ctx, false);
      owned = std::move(enc);
      data = owned;
    }
    over.length = static_cast<int64_t>(data.size());
    write_dict(s.dict, ctx, &over);
    put("\nstream\n");
    put_bytes(data);
    put("\nendstream");
  }

  // ---- objects ----

  bool references_keep_numbers(const PdfObject& root) {
    walk.assign(1, &root);
    while (!walk.empty()) {
      const PdfObject* v = walk.back();
      walk.pop_back();
      switch (v->kind()) {
        case ObjectKind::Reference: {
          const Reference r = v->as_reference();
          // Number 0 is never mapped: a reference to it is written as null.
          if (r.generation != 0 || r.number == 0 || new_number(r.number) != r.number) return false;
          break;
        }
        case ObjectKind::Array:
          for (const PdfObject& e : v->as_array()) {
            if (e.is_container() || e.is_reference()) walk.push_back(&e);
          }
          break;
        case ObjectKind::Dictionary:
          for (const DictEntry& e : v->as_dict()) {
            if (e.value.is_container() || e.value.is_reference()) walk.push_back(&e.value);
          }
          break;
        case ObjectKind::Stream:
          for (const DictEntry& e : v->as_stream().dict) {
            if (e.value.is_container() || e.value.is_reference()) walk.push_back(&e.value);
          }
          break;
        default:
          break;
      }
    }
    return true;
  }

  void begin_object(uint32_t n) {
    offsets[n] = out.size();
    put_int(n);
    put(" 0 obj\n");
  }

  void write_objects() {
    for (uint32_t i = 0; i < count; ++i) {
      const uint32_t n = i + 1;
      const ObjectEntry* entry = entries[i];
      if (!entry) {
        begin_object(n);
        put("null\nendobj\n");
        continue;
      }
      begin_object(n);
      const Stream* stream = entry->object.stream_if();
      if (options.reuse_source_bytes && !encrypting && !entry->modified && entry->raw &&
          !(stream && should_compress(*stream)) && references_keep_numbers(entry->object)) {
        put_bytes(entry->raw->bytes());
      } else {
        write_value(entry->object, n);
      }
      put("\nendobj\n");
    }
  }

  // New objects (Info, Encrypt) get numbers above the listed ones. Nothing refers to them
  // but the trailer, which names them directly, so they stay out of the renumbering: a
  // dangling reference elsewhere whose old number happens to equal theirs stays dangling.
  uint32_t add_new_object() {
    ++count;
    offsets.resize(count + 1, 0);
    return count;
  }

  std::optional<uint32_t> write_info() {
    const PdfObject* info = doc.trailer.find("Info");
    if (!info) return std::nullopt;
    if (const Dictionary* d = info->dict_if()) {
      const uint32_t n = add_new_object();
      begin_object(n);
      write_dict(*d, n);
      put("\nendobj\n");
      return n;
    }
    if (const Reference* r = info->reference_if()) {
      const uint32_t n = new_number(r->number);
      auto target = doc.objects.find(r->number);
      if (n != 0 && target != doc.objects.end() && !target->second.object.is_null()) return n;
    }
    return std::nullopt;
  }

  std::optional<uint32_t> write_encrypt() {
    if (const auto* a = std::get_if<WriteAes256>(&encryption)) {
      const R6KeyMaterial& m = a->material;
      Dictionary cf_std;
      dict_set(cf_std, "AuthEvent", PdfObject::name("DocOpen"));
      dict_set(cf_std, "CFM", PdfObject::name("AESV3"));
      dict_set(cf_std, "Length", PdfObject::integer(32));
      Dictionary cf;
      dict_set(cf, "StdCF", PdfObject::dict(std::move(cf_std)));
      Dictionary e;
      dict_set(e, "Filter", PdfObject::name("Standard"));
      dict_set(e, "V", PdfObject::integer(5));
      dict_set(e, "R", PdfObject::integer(6));
      dict_set(e, "Length", PdfObject::integer(256));
      dict_set(e, "CF", PdfObject::dict(std::move(cf)));
      dict_set(e, "StmF", PdfObject::name("StdCF"));
      dict_set(e, "StrF", PdfObject::name("StdCF"));
      dict_set(e, "EncryptMetadata", PdfObject::boolean(true));
      dict_set(e, "P", PdfObject::integer(m.p));
      auto hex = [](const Bytes& b) { return PdfObject::string(std::string(b.begin(), b.end()), StringFormat::Hex); };
      dict_set(e, "O", hex(m.o));
      dict_set(e, "U", hex(m.u));
      dict_set(e, "OE", hex(m.oe));
      dict_set(e, "UE", hex(m.ue));
      dict_set(e, "Perms", hex(m.perms));
      const uint32_t n = add_new_object();
      begin_object(n);
      write_dict(e, std::nullopt);
      put("\nendobj\n");
      return n;
    }
    if (const auto* x = std::get_if<WriteExisting>(&encryption)) {
      const uint32_t n = add_new_object();
      begin_object(n);
      write_dict(x->kept.encrypt_entries, std::nullopt);
      put("\nendobj\n");
      return n;
    }
    return std::nullopt;
  }

  // One trailer entry by the dictionary rules: null values and unwritten references drop out.
  void trailer_entry(bool& first, std::string_view key, const PdfObject& value) {
    if (value.is_null()) return;
    if (const Reference* r = value.reference_if(); r && new_number(r->number) == 0 && !alternate) return;
    if (!first) put(' ');
    first = false;
    put_name(key);
    put(' ');
    write_value(value, std::nullopt);
  }

  void new_reference_entry(bool& first, std::string_view key, uint32_t n) {
    if (!first) put(' ');
    first = false;
    put_name(key);
    put(' ');
    put_reference(n);
  }

  void write_xref_and_trailer(std::optional<uint32_t> info, std::optional<uint32_t> encrypt) {
    const uint32_t size = count + 1;
    const uint64_t xref_at = out.size();
    put("xref\n0 ");
    put_int(size);
    put("\n0000000000 65535 f \n");
    constexpr std::string_view kFreeRow = "0000000000 00000 f \n";
    constexpr std::string_view kInUse = " 00000 n \n";
    constexpr size_t kOffsetDigits = 10;
    // The whole table at once, with room for the trailer after it.
    out.reserve(out.size() + static_cast<size_t>(size) * kFreeRow.size() + kTrailerReserveBytes);
    char digits[24];
    char row[48];
    for (uint32_t n = 1; n < size; ++n) {
      if (offsets[n] == 0) {
        put(kFreeRow);
        continue;
      }
      auto r = std::to_chars(digits, digits + sizeof digits, offsets[n]);
      const size_t len = static_cast<size_t>(r.ptr - digits);
      const size_t pad = len < kOffsetDigits ? kOffsetDigits - len : 0;
      std::memset(row, '0', pad);
      std::memcpy(row + pad, digits, len);
      std::memcpy(row + pad + len, kInUse.data(), kInUse.size());
      put_raw(row, pad + len + kInUse.size());
    }
    put("trailer\n<<");
    bool first = true;
    trailer_entry(first, "Size", PdfObject::integer(size));
    if (const PdfObject* root = doc.trailer.find("Root")) trailer_entry(first, "Root", *root);
    if (info) new_reference_entry(first, "Info", *info);
    const PdfObject* id = doc.trailer.find("ID");
    if (encrypt) {
      new_reference_entry(first, "Encrypt", *encrypt);
      if (const auto* a = std::get_if<WriteAes256>(&encryption)) {
        // A new encryption needs a usable ID: the source's when it is two strings, else one
        // made from /O (key material always carries a 48-byte /O; anything shorter is a
        // broken invariant).
        if (id && is_two_string_id(*id)) {
          trailer_entry(first, "ID", *id);
        } else {
          if (a->material.o.size() < kIdSourceBytes) std::abort();
          std::string head(a->material.o.begin(), a->material.o.begin() + kIdSourceBytes);
          trailer_entry(first, "ID", PdfObject::array({PdfObject::string(head, StringFormat::Hex),
                                                       PdfObject::string(head, StringFormat::Hex)}));
        }
      } else {
        // Kept encryption: the ID may be part of the key, so it is written as it was.
        const PdfObject* chosen = id;
        if (!chosen) {
          if (const auto* x = std::get_if<WriteExisting>(&encryption); x && x->kept.id) chosen = &*x->kept.id;
        }
        if (chosen && chosen->is_array()) trailer_entry(first, "ID", *chosen);
      }
    } else if (id && id->is_array()) {
      trailer_entry(first, "ID", *id);
    }
    put(">>\nstartxref\n");
    put_int(xref_at);
    put("\n%%EOF\n");
  }
};

}  // namespace

bool stream_compressible(const Stream& s, const WriteOptions& options) {
  const Dictionary& d = s.dict;
  const bool image = is_name_value(d, "Subtype", "Image");
  const bool images = options.compress_image_streams.value_or(options.compress_streams && !options.reuse_source_bytes);
  if (!(image ? images : options.compress_streams)) return false;
  if (is_name_value(d, "Type", "ObjStm") || is_name_value(d, "Type", "XRef")) return false;
  return filter_absent(d) && s.data.size() >= kMinCompressibleBytes;
}

void write_real(double value, std::string& out) { real_to(value, out); }

void write_name(std::string_view name, std::string& out) { name_to(name, alternate_syntax, out); }

Bytes write_document(const Document& doc, const WriteOptions& options, const WriteEncryption& encryption) {
  Writer w(doc, options, encryption);
  w.number_objects();
  // A first pass counts what the objects take (nothing compressed or encrypted yet), so the
  // buffer is sized once instead of growing by copies with the document and the input beside it.
  w.out.start_counting();
  w.put(kHeader);
  w.write_objects();
  if (const PdfObject* info = doc.trailer.find("Info"); info && info->is_dict()) w.write_dict(info->as_dict(), 0);
  const size_t objects = w.out.stop_counting();
  w.out.reserve(objects + (static_cast<size_t>(w.count) + kNewObjectsBound) * kXrefRowBound + kEndBytesBound);
  w.put(kHeader);
  w.write_objects();
  std::optional<uint32_t> info = w.write_info();
  std::optional<uint32_t> encrypt = w.write_encrypt();
  w.write_xref_and_trailer(info, encrypt);
  return w.out.take();
}

namespace {

struct SwitchesOn {
  OwnDeflateSetting deflate{true};
  bool saved_syntax = alternate_syntax;
  SwitchesOn() { alternate_syntax = true; }
  ~SwitchesOn() {
    deflate.restore();
    alternate_syntax = saved_syntax;
  }
};

}  // namespace

Bytes write_document_bytes(const Document& doc, const std::optional<KeptEncryption>& kept) {
  SwitchesOn on;
  WriteOptions o{true, true, false, false};
  return write_document(doc, o, kept ? WriteEncryption(WriteExisting{*kept}) : WriteEncryption(WriteNone{}));
}

Bytes write_with_key_material(const Document& doc, const std::optional<R6KeyMaterial>& material) {
  SwitchesOn on;
  WriteOptions o{false, true, false, false};
  return write_document(doc, o, material ? WriteEncryption(WriteAes256{*material}) : WriteEncryption(WriteNone{}));
}

Bytes write_with_kept_encryption(const Document& doc, const std::optional<KeptEncryption>& kept) {
  WriteEncryption encryption = WriteNone{};
  if (kept) encryption = WriteExisting{*kept};
  return write_document(doc, WriteOptions{true, true, true, std::nullopt}, encryption);
}

}  // namespace tesk::pdf
