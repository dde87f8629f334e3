// Serialising a document: numbering, value syntax, streams, encryption, table and trailer.
#include "writer.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <unordered_map>
#include <unordered_set>

#include "zlib_deflate.hpp"

namespace tesk::pdf {

namespace {

// Turns an in-memory document into the bytes of a complete PDF file. write_document drives a
// Writer in a fixed order: numbering first, then header, objects, Info and Encrypt go into one
// growing string, and the table and trailer come last because they need the offsets and the final
// count gathered on the way. Values are written recursively and carry the new object number as
// encryption context, or nothing where the output must stay plain. The two entry points at the end
// also switch settings that live outside the Writer and put them back when they return.
constexpr size_t kMinOutputCapacity = 1024;
constexpr size_t kMinCompressibleBytes = 33;  // streams of 32 bytes or fewer stay as they are
constexpr size_t kCompressionOverhead = 24;   // a compressed form must save more than this
// A real closer than this to a whole number is written without a fraction: 2.9999999999 is 1e-10
// away from 3 and comes out as 3.
constexpr double kIntegerTolerance = 1e-9;
// The second line is a PDF comment made of bytes above 0x7F, the customary sign to transfer tools
// that the file is binary.
constexpr std::string_view kHeader = "%PDF-1.7\n%\xC2\xAA\xC2\xBB\xC3\x8C\xC3\x9D\n";

bool is_name_value(const Dictionary& d, std::string_view key, std::string_view name) {
  const PdfObject* v = d.find(key);
  return v && v->is_name(name);
}

// A Filter that is null means the same as no Filter, so the data is still raw and may be
// compressed.
bool filter_absent(const Dictionary& d) {
  const PdfObject* f = d.find("Filter");
  return !f || f->is_null();
}

// The state of one write. The document, options and encryption are held by reference and must
// outlive it. Output is only appended, so out.size() is the file offset of the next byte at any
// moment.
struct Writer {
  const Document& doc;
  const WriteOptions& options;
  const WriteEncryption& encryption;
  std::string out;
  // Old number to new. It also answers whether an object is written at all: a reference whose
  // number is not in here has no target in the output.
  std::unordered_map<uint32_t, uint32_t> renumber;
  std::vector<uint64_t> offsets;  // by new number, 0 = none
  // Old numbers in output order; the object at position i gets the new number i + 1.
  std::vector<uint32_t> order;
  std::vector<bool> placeholder;  // by position in order
  // The highest new number given out so far. Numbers start at 1 because entry 0 of the table is
  // the head of the free list.
  uint32_t count = 0;

  bool encrypting() const { return !std::holds_alternative<WriteNone>(encryption); }

  // An explicit image option wins. Without one, images follow compress_streams, except that
  // reusing source bytes leaves them as they are.
  bool compress_images() const {
    return options.compress_image_streams.value_or(options.compress_streams && !options.reuse_source_bytes);
  }

  bool should_compress(const Stream& s) const {
    const Dictionary& d = s.dict;
    const bool image = is_name_value(d, "Subtype", "Image");
    if (!(image ? compress_images() : options.compress_streams)) return false;
    // Object streams and cross-reference streams are left alone whatever the options say.
    if (is_name_value(d, "Type", "ObjStm") || is_name_value(d, "Type", "XRef")) return false;
    // Data that already has a filter is skipped because write_stream replaces the Filter entry and
    // does not build a chain.
    return filter_absent(d) && s.data.size() >= kMinCompressibleBytes;
  }

  // ---- numbering ----

  static void collect_array_placeholders(const Document& doc, const PdfObject& root, std::vector<uint32_t>& found) {
    // An explicit stack instead of recursion, so deep nesting does not use up the call stack. The
    // flag is true for a direct array element: with object 5 missing, [5 0 R] reports 5, but a
    // dictionary entry holding 5 0 R does not, since write_dict can leave that entry out without
    // shifting its neighbours.
    std::vector<std::pair<const PdfObject*, bool>> stack{{&root, false}};
    while (!stack.empty()) {
      auto [v, in_array] = stack.back();
      stack.pop_back();
      switch (v->kind()) {
        case ObjectKind::Reference: {
          const uint32_t n = v->as_reference().number;
          if (in_array && n != 0) {
            auto it = doc.objects.find(n);
            // A target that is present but null counts as missing too. The same number may be
            // pushed several times; number_objects removes the repeats.
            if (it == doc.objects.end() || it->second.object.is_null()) found.push_back(n);
          }
          break;
        }
        case ObjectKind::Array:
          for (const PdfObject& e : v->as_array()) stack.push_back({&e, true});
          break;
        case ObjectKind::Dictionary:
          for (const DictEntry& e : v->as_dict()) stack.push_back({&e.value, false});
          break;
        case ObjectKind::Stream:
          for (const DictEntry& e : v->as_stream().dict) stack.push_back({&e.value, false});
          break;
        default:
          break;
      }
    }
  }

  // Fills order, placeholder, renumber and offsets. It must run before any value is written,
  // because every reference is translated through renumber.
  void number_objects() {
    if (options.all_objects) {
      std::vector<uint32_t> holes;
      for (const auto& [n, entry] : doc.objects) {
        // Cross-reference streams are dropped because a new table is written at the end. Null
        // objects are dropped as well, but come back as placeholders if an array refers to them.
        // The merge below relies on doc.objects being walked in ascending number.
        if (entry.object.is_null() || doc.xref_stream_numbers.count(n)) continue;
        order.push_back(n);
        collect_array_placeholders(doc, entry.object, holes);
      }
      std::sort(holes.begin(), holes.end());
      holes.erase(std::unique(holes.begin(), holes.end()), holes.end());
      std::vector<uint32_t> merged;
      merged.reserve(order.size() + holes.size());
      // With order 3, 8 and holes 5 the merged list is 3, 5, 8. These become 1, 2, 3, and only
      // position 1 is marked as a placeholder.
      std::merge(order.begin(), order.end(), holes.begin(), holes.end(), std::back_inserter(merged));
      merged.erase(std::unique(merged.begin(), merged.end()), merged.end());
      placeholder.resize(merged.size());
      for (size_t i = 0; i < merged.size(); ++i) {
        placeholder[i] = std::binary_search(holes.begin(), holes.end(), merged[i]) &&
                         !std::binary_search(order.begin(), order.end(), merged[i]);
      }
      order = std::move(merged);
    } else {
      // The same visited set goes to both walks, so that an object reached from Root as well as
      // Info is listed once.
      std::unordered_set<uint32_t> visited;
      if (const PdfObject* root = doc.trailer.find("Root")) collect_reachable(doc, *root, order, visited);
      if (const PdfObject* info = doc.trailer.find("Info")) collect_reachable(doc, *info, order, visited);
      placeholder.assign(order.size(), false);
    }
    // order must hold no duplicates here: a repeated old number would take a second new number and
    // leave the first one without an object.
    for (uint32_t old : order) renumber[old] = ++count;
    // One slot more than there are objects, so that offsets[n] belongs to object n and slot 0
    // stays unused.
    offsets.assign(count + 1, 0);
  }

  // ---- values ----

  void write_int(int64_t v) {
    // The longest int64_t, the minimum with its sign, takes 20 characters.
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, r.ptr);
  }

  // Hex form writes two digits for each byte; literal form keeps printable ASCII and escapes the
  // rest, so both are pure ASCII and give back the same bytes.
  void write_string_bytes(std::string_view bytes, bool hex) {
    static constexpr char kHex[] = "0123456789abcdef";
    if (hex) {
      out.push_back('<');
      for (unsigned char c : bytes) {
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 15]);
      }
      out.push_back('>');
      return;
    }
    out.push_back('(');
    for (unsigned char c : bytes) {
      switch (c) {
        case '\n': out += "\\n"; break;
        // Readers turn a raw CR or CR LF inside a literal string into LF, so a carriage return
        // survives only when escaped.
        case '\r': out += "\\r"; break;
        // Parentheses are escaped even when balanced, which saves tracking their nesting.
        case '(': out += "\\("; break;
        case ')': out += "\\)"; break;
        case '\\': out += "\\\\"; break;
        default:
          if (c >= 0x20 && c <= 0x7E) {
            out.push_back(static_cast<char>(c));
          } else {
            // Octal escapes are written with three digits so that a digit following in the text
            // cannot be read as part of them. Byte 0xE9 gives 3, 5, 1 and so \351.
            out.push_back('\\');
            out.push_back(static_cast<char>('0' + (c >> 6)));
            out.push_back(static_cast<char>('0' + ((c >> 3) & 7)));
            out.push_back(static_cast<char>('0' + (c & 7)));
          }
      }
    }
    out.push_back(')');
  }

  // context: the new number when this value is encrypted, nullopt for plain output.
  void write_value(const PdfObject& v, std::optional<uint32_t> context) {
    switch (v.kind()) {
      case ObjectKind::Null: out += "null"; break;
      case ObjectKind::Bool: out += v.as_bool() ? "true" : "false"; break;
      case ObjectKind::Integer: write_int(v.as_integer()); break;
      case ObjectKind::Real: write_real(v.as_real(), out); break;
      case ObjectKind::Name: write_name(v.as_name(), out); break;
      case ObjectKind::String: {
        const PdfString& s = v.as_string();
        // Both checks are needed: write_objects passes a number in plain writes too, and the
        // Encrypt dictionary has none even in an encrypted write.
        if (context && encrypting()) {
          Bytes enc = encrypt_for_write(encryption, std::span(reinterpret_cast<const uint8_t*>(s.bytes.data()), s.bytes.size()),
                                        *context, true);
          write_string_bytes(std::string_view(reinterpret_cast<const char*>(enc.data()), enc.size()), true);
        } else {
          write_string_bytes(s.bytes, s.format != StringFormat::Literal);
        }
        break;
      }
      case ObjectKind::Array: {
        out.push_back('[');
        bool first = true;
        for (const PdfObject& e : v.as_array()) {
          if (!first) out.push_back(' ');
          first = false;
          write_value(e, context);
        }
        out.push_back(']');
        break;
      }
      case ObjectKind::Dictionary: write_dict(v.as_dict(), context); break;
      case ObjectKind::Stream: write_stream(v.as_stream(), context); break;
      case ObjectKind::Reference: {
        auto it = renumber.find(v.as_reference().number);
        if (it == renumber.end()) {
          // The target is not written. Inside an array the null keeps the later elements at their
          // positions.
          out += "null";
        } else {
          write_int(it->second);
          // Generation 0 matches the header begin_object writes for every object, whatever the
          // generation was in the source.
          out += " 0 R";
        }
        break;
      }
    }
  }

  void write_dict(const Dictionary& d, std::optional<uint32_t> context) {
    // The signature value in Contents is exempt from encryption, so that one entry is written
    // without context while the rest of the dictionary is encrypted as usual.
    const bool plain_contents = is_name_value(d, "Type", "Sig") || is_name_value(d, "Type", "DocTimeStamp");
    out += "<<";
    bool first = true;
    for (const DictEntry& e : d) {
      if (e.value.is_null()) continue;
      // In PDF a dictionary entry whose value is null equals a missing one, so an entry pointing
      // at an unwritten object drops out. With alternate_syntax it stays and is written as null.
      if (const Reference* r = e.value.reference_if(); r && !renumber.count(r->number) && !alternate_syntax) continue;
      if (!first) out.push_back(' ');
      first = false;
      write_name(e.key, out);
      out.push_back(' ');
      write_value(e.value, plain_contents && e.key == "Contents" ? std::nullopt : context);
    }
    out += ">>";
  }

  // The order of steps is fixed: compress, then encrypt the compressed bytes, then set Length from
  // the final size, and only then write the dictionary.
  void write_stream(const Stream& s, std::optional<uint32_t> context) {
    // A copy, because Filter and Length change here while the document is const.
    Dictionary dict = clone_dict(s.dict);
    std::span<const uint8_t> data = s.data.bytes();
    // Keeps the compressed or encrypted bytes alive while data points at them; it stays empty when
    // the source bytes are written directly.
    Bytes owned;
    if (should_compress(s)) {
      Bytes z = zlib_compress(data);
      // The saving must pay for the extra entry: 100 bytes are replaced by 75 (75 + 24 = 99), but
      // not by 76.
      if (z.size() + kCompressionOverhead < data.size()) {
        owned = std::move(z);
        data = owned;
        dict_set(dict, "Filter", PdfObject::name("FlateDecode"));
        dict_remove(dict, "DecodeParms");
      }
    }
    std::optional<uint32_t> ctx = context;
    if (const auto* e = std::get_if<WriteExisting>(&encryption)) {
      // When the kept encryption leaves metadata in the clear, the context is dropped for the
      // whole stream, so the strings in its dictionary stay plain as well.
      if (is_name_value(dict, "Type", "Metadata") && !e->kept.file_key.encrypt_metadata) ctx.reset();
    }
    if (ctx && encrypting()) {
      // data may point into owned at this moment; the call has finished reading before its result
      // replaces the buffer.
      owned = encrypt_for_write(encryption, data, *ctx, false);
      data = owned;
    }
    dict_set(dict, "Length", PdfObject::integer(static_cast<int64_t>(data.size())));
    write_dict(dict, ctx);
    out += "\nstream\n";
    out.append(reinterpret_cast<const char*>(data.data()), data.size());
    // The line break before endstream is not counted in Length.
    out += "\nendstream";
  }

  // ---- objects ----

  bool references_keep_numbers(const PdfObject& root) const {
    // Decides whether an object's source bytes can be copied as they are. Those bytes contain the
    // old reference numbers, so each reference must map to itself and have generation 0: 7 0 R
    // passes if 7 stays 7 and fails if it becomes 6.
    std::vector<const PdfObject*> stack{&root};
    while (!stack.empty()) {
      const PdfObject* v = stack.back();
      stack.pop_back();
      switch (v->kind()) {
        case ObjectKind::Reference: {
          const Reference r = v->as_reference();
          auto it = renumber.find(r.number);
          if (r.generation != 0 || it == renumber.end() || it->second != r.number) return false;
          break;
        }
        case ObjectKind::Array:
          for (const PdfObject& e : v->as_array()) stack.push_back(&e);
          break;
        case ObjectKind::Dictionary:
          for (const DictEntry& e : v->as_dict()) stack.push_back(&e.value);
          break;
        case ObjectKind::Stream:
          for (const DictEntry& e : v->as_stream().dict) stack.push_back(&e.value);
          break;
        default:
          break;
      }
    }
    return true;
  }

  void begin_object(uint32_t n) {
    // The offset is that of the object number's first digit, so it is taken before anything is
    // appended. The file header comes earlier, so a real offset is never 0 and 0 can mean none.
    offsets[n] = out.size();
    write_int(n);
    out += " 0 obj\n";
  }

  void write_objects() {
    for (size_t i = 0; i < order.size(); ++i) {
      const uint32_t old = order[i];
      const uint32_t n = renumber[old];
      if (placeholder[i]) {
        // A real null object, so that array references to the missing number still have a target.
        begin_object(n);
        out += "null\nendobj\n";
        continue;
      }
      auto it = doc.objects.find(old);
      // A listed number without an object gets no body. Its offset stays 0 and the table shows it
      // as free.
      if (it == doc.objects.end() || it->second.object.is_null()) continue;
      const ObjectEntry& entry = it->second;
      begin_object(n);
      const Stream* stream = entry.object.stream_if();
      // Source bytes are copied only if nothing in them has to change: no encryption, no edit, no
      // compression due and no renumbered reference. The object header and endobj are written here
      // around them.
      if (options.reuse_source_bytes && !encrypting() && !entry.modified && entry.raw &&
          !(stream && should_compress(*stream)) && references_keep_numbers(entry.object)) {
        auto raw = entry.raw->bytes();
        out.append(reinterpret_cast<const char*>(raw.data()), raw.size());
      } else {
        write_value(entry.object, n);
      }
      out += "\nendobj\n";
    }
  }

  // New objects (Info, Encrypt) get numbers above the listed ones; nothing refers to them
  // but the trailer, so they stay out of the renumbering map.
  uint32_t add_new_object() {
    ++count;
    offsets.resize(count + 1, 0);
    return count;
  }

  // Yields the new number for the trailer's Info entry. A dictionary placed directly in the
  // trailer is moved into an object of its own; a reference counts only if its target is written
  // and not null.
  std::optional<uint32_t> write_info() {
    const PdfObject* info = doc.trailer.find("Info");
    if (!info) return std::nullopt;
    if (const Dictionary* d = info->dict_if()) {
      const uint32_t n = add_new_object();
      begin_object(n);
      write_dict(*d, n);
      out += "\nendobj\n";
      return n;
    }
    if (const Reference* r = info->reference_if()) {
      auto it = renumber.find(r->number);
      auto target = doc.objects.find(r->number);
      if (it != renumber.end() && target != doc.objects.end() && !target->second.object.is_null()) return it->second;
    }
    return std::nullopt;
  }

  std::optional<uint32_t> write_encrypt() {
    if (const auto* a = std::get_if<WriteAes256>(&encryption)) {
      const R6KeyMaterial& m = a->material;
      Dictionary cf_std;
      dict_set(cf_std, "AuthEvent", PdfObject::name("DocOpen"));
      dict_set(cf_std, "CFM", PdfObject::name("AESV3"));
      // This Length counts bytes, while the one in the outer dictionary gives the same key size in
      // bits: 32 * 8 = 256.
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
      // These values are arbitrary bytes, so they are written as hex strings.
      auto hex = [](const Bytes& b) { return PdfObject::string(std::string(b.begin(), b.end()), StringFormat::Hex); };
      dict_set(e, "O", hex(m.o));
      dict_set(e, "U", hex(m.u));
      dict_set(e, "OE", hex(m.oe));
      dict_set(e, "UE", hex(m.ue));
      dict_set(e, "Perms", hex(m.perms));
      const uint32_t n = add_new_object();
      begin_object(n);
      // No context: a reader needs this dictionary in the clear to derive the key for everything
      // else.
      write_dict(e, std::nullopt);
      out += "\nendobj\n";
      return n;
    }
    if (const auto* x = std::get_if<WriteExisting>(&encryption)) {
      const uint32_t n = add_new_object();
      begin_object(n);
      // The entries go back as they were kept, since the objects above were encrypted under the
      // kept key.
      write_dict(x->kept.encrypt_entries, std::nullopt);
      out += "\nendobj\n";
      return n;
    }
    return std::nullopt;
  }

  // One trailer entry by the dictionary rules: null values and unwritten references drop out.
  void trailer_entry(bool& first, std::string_view key, const PdfObject& value) {
    if (value.is_null()) return;
    if (const Reference* r = value.reference_if(); r && !renumber.count(r->number) && !alternate_syntax) return;
    if (!first) out.push_back(' ');
    first = false;
    write_name(key, out);
    out.push_back(' ');
    write_value(value, std::nullopt);
  }

  // For numbers that are already new. trailer_entry would look them up in renumber, where Info and
  // Encrypt objects added by add_new_object are not listed.
  void new_reference_entry(bool& first, std::string_view key, uint32_t n) {
    if (!first) out.push_back(' ');
    first = false;
    write_name(key, out);
    out.push_back(' ');
    write_int(n);
    out += " 0 R";
  }

  void write_xref_and_trailer(std::optional<uint32_t> info, std::optional<uint32_t> encrypt) {
    // Size counts entry 0 as well, so it is one above the highest object number.
    const uint32_t size = count + 1;
    const uint64_t xref_at = out.size();
    out += "xref\n0 ";
    write_int(size);
    out += "\n0000000000 65535 f \n";
    char row[32];
    for (uint32_t n = 1; n < size; ++n) {
      if (offsets[n] == 0) {
        out += "0000000000 00000 f \n";
        continue;
      }
      auto r = std::to_chars(row, row + sizeof row, offsets[n]);
      const size_t digits = static_cast<size_t>(r.ptr - row);
      // The offset is padded to ten digits, 1234 becoming 0000001234, because table rows have a
      // fixed length of 20 bytes including the space and line feed at the end.
      if (digits < 10) out.append(10 - digits, '0');
      out.append(row, r.ptr);
      out += " 00000 n \n";
    }
    out += "trailer\n<<";
    bool first = true;
    trailer_entry(first, "Size", PdfObject::integer(size));
    if (const PdfObject* root = doc.trailer.find("Root")) trailer_entry(first, "Root", *root);
    if (info) new_reference_entry(first, "Info", *info);
    const PdfObject* id = doc.trailer.find("ID");
    if (encrypt) {
      new_reference_entry(first, "Encrypt", *encrypt);
      // An encrypted file needs an ID, since older handlers mix it into the key. The document's
      // own comes first, then the one kept with the encryption.
      const PdfObject* chosen = id;
      if (!chosen) {
        if (const auto* x = std::get_if<WriteExisting>(&encryption); x && x->kept.id) chosen = &*x->kept.id;
      }
      if (chosen && chosen->is_array()) {
        trailer_entry(first, "ID", *chosen);
      } else if (!id) {
        if (const auto* a = std::get_if<WriteAes256>(&encryption)) {
          // With no ID anywhere, the first 16 bytes of O serve for both halves, so the same key
          // material gives the same ID. An ID that is present but not an array does not lead here.
          std::string head(a->material.o.begin(), a->material.o.begin() + 16);
          trailer_entry(first, "ID", PdfObject::array({PdfObject::string(head, StringFormat::Hex),
                                                       PdfObject::string(head, StringFormat::Hex)}));
        }
      }
    } else if (id && id->is_array()) {
      trailer_entry(first, "ID", *id);
    }
    out += ">>\nstartxref\n";
    write_int(static_cast<int64_t>(xref_at));
    out += "\n%%EOF\n";
  }
};

}  // namespace

// Writes plain decimals, as PDF numbers have no exponent form. Infinities and NaN have no notation
// either and become 0.
void write_real(double value, std::string& out) {
  if (!std::isfinite(value)) {
    out.push_back('0');
    return;
  }
  const double rounded = std::round(value);
  // Enough for the largest double in fixed notation: 309 digits before the point, plus sign, point
  // and six decimals.
  char buf[400];
  if (std::fabs(rounded - value) < kIntegerTolerance) {
    // The test for zero removes the sign of a negative zero, which would print as -0.
    auto r = std::to_chars(buf, buf + sizeof buf, rounded == 0 ? 0.0 : rounded, std::chars_format::fixed, 0);
    out.append(buf, r.ptr);
    return;
  }
  auto r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed, 6);
  std::string_view s(buf, static_cast<size_t>(r.ptr - buf));
  // Zeros are cut only behind a decimal point; otherwise 100 would shrink to 1. So 2.500000
  // becomes 2.5, and 1.000000 loses its point too and becomes 1.
  if (s.find('.') != std::string_view::npos) {
    while (!s.empty() && s.back() == '0') s.remove_suffix(1);
    if (!s.empty() && s.back() == '.') s.remove_suffix(1);
  }
  // A small negative such as -0.0000001 rounds to -0.000000 and is cut to -0 by the steps above.
  if (s.empty() || s == "-0") s = "0";
  out.append(s);
}

void write_name(std::string_view name, std::string& out) {
  static constexpr char kUpper[] = "0123456789ABCDEF";
  static constexpr char kLower[] = "0123456789abcdef";
  const char* hex = alternate_syntax ? kLower : kUpper;
  out.push_back('/');
  for (unsigned char c : name) {
    // Delimiters, blanks and bytes outside printable ASCII would end or garble the name. The
    // number sign is escaped too, as it starts an escape: A B becomes A#20B.
    const bool escape = c < 0x21 || c > 0x7E || c == '#' || c == '%' || c == '(' || c == ')' || c == '/' ||
                        c == '<' || c == '>' || c == '[' || c == ']' || c == '{' || c == '}';
    if (escape) {
      out.push_back('#');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
}

Bytes write_document(const Document& doc, const WriteOptions& options, const WriteEncryption& encryption) {
  // The initialisers follow the order in which Writer declares its members, so a new member there
  // has to be matched here.
  Writer w{doc, options, encryption, {}, {}, {}, {}, {}, 0};
  w.out.reserve(std::max(kMinOutputCapacity, doc.source ? doc.source->size() : 0));
  w.number_objects();
  w.out += kHeader;
  w.write_objects();
  // Info and Encrypt come after the listed objects because they take the next free numbers and
  // extend count, which the table then uses.
  std::optional<uint32_t> info = w.write_info();
  std::optional<uint32_t> encrypt = w.write_encrypt();
  w.write_xref_and_trailer(info, encrypt);
  return Bytes(w.out.begin(), w.out.end());
}

namespace {

// Turns both settings on for one scope and restores them in the destructor, so they are also put
// back when a write throws.
struct SwitchesOn {
  OwnDeflateSetting deflate{true};
  // Read before the constructor body sets the flag, so a nested use restores the value of the
  // outer one.
  bool saved_syntax = alternate_syntax;
  SwitchesOn() { alternate_syntax = true; }
  ~SwitchesOn() {
    deflate.restore();
    alternate_syntax = saved_syntax;
  }
};

}  // namespace

Bytes write_document_bytes(const Document& doc, const std::optional<KeptEncryption>& kept) {
  // Must live until the document is written, because write_name, write_dict and trailer_entry read
  // the flag while they run.
  SwitchesOn on;
  WriteOptions o{true, true, false, false};
  return write_document(doc, o, kept ? WriteEncryption(WriteExisting{*kept}) : WriteEncryption(WriteNone{}));
}

Bytes write_with_key_material(const Document& doc, const std::optional<R6KeyMaterial>& material) {
  SwitchesOn on;
  WriteOptions o{false, true, false, false};
  return write_document(doc, o, material ? WriteEncryption(WriteAes256{*material}) : WriteEncryption(WriteNone{}));
}

}  // namespace tesk::pdf
