// The PDF object model (values, dictionaries, streams, references) and the document with its
// object table: lookups through references, copies, imports between documents, reachability.
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <new>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>

#include <tesk/json.hpp>

namespace tesk::pdf {

using Bytes = std::vector<uint8_t>;
// Immutable, reference-counted bytes: normally a whole input file.
using SharedBytes = json::SharedBytes;

// Reference chains longer than this resolve to Null (cycles end here too).
inline constexpr int kMaxReferenceLookups = 65;

class PdfObject;
struct DictEntry;
struct DictKeyIndex;

// Variant order matters: it is the order of the index of a PdfObject.
enum class ObjectKind : uint8_t {
  Null,
  Bool,
  Integer,
  Real,
  Name,
  String,
  Array,
  Dictionary,
  Stream,
  Reference,
};

// How the writer spells an unencrypted string; never changes what the bytes mean.
enum class StringFormat : uint8_t { Literal = 0, Hex = 1 };

struct PdfString {
  std::string bytes;
  StringFormat format = StringFormat::Literal;
  friend bool operator==(const PdfString&, const PdfString&) = default;
};

// An indirect reference. Lookups use the number only; the generation is carried and written.
struct Reference {
  uint32_t number = 0;
  uint16_t generation = 0;
  friend bool operator==(const Reference&, const Reference&) = default;
};

// The bytes of a name (a dictionary key or a Name value) in one word: the common PDF names
// point into a fixed table built once and never grown (shared by every thread, read-only);
// any other name is a string on the heap owned by the handle. Equality is byte equality.
// Default-constructed and moved-from handles are the empty name.
class Name {
 public:
  constexpr Name() noexcept = default;
  Name(std::string_view bytes);
  Name(const std::string& bytes) : Name(std::string_view(bytes)) {}
  Name(std::string&& bytes);
  Name(const char* bytes) : Name(std::string_view(bytes)) {}
  Name(const Name& other);
  Name(Name&& other) noexcept : bits_(other.bits_) { other.bits_ = 0; }
  Name& operator=(const Name& other);
  Name& operator=(Name&& other) noexcept {
    if (this != &other) {
      release();
      bits_ = other.bits_;
      other.bits_ = 0;
    }
    return *this;
  }
  ~Name() { release(); }

  const std::string& str() const {
    return bits_ ? *reinterpret_cast<const std::string*>(bits_ & ~kOwnedBit) : empty_string();
  }
  operator const std::string&() const { return str(); }
  operator std::string_view() const { return str(); }
  size_t size() const { return str().size(); }
  bool empty() const { return str().empty(); }
  const char* data() const { return str().data(); }
  // True when the bytes live in the shared table (no heap of their own).
  bool interned() const { return (bits_ & kOwnedBit) == 0; }

  // A heap name never holds bytes that the table holds (nor none at all), so handles of which
  // one points into the table are equal only when they are the same handle.
  friend bool operator==(const Name& a, const Name& b) {
    if (a.bits_ == b.bits_) return true;
    if (a.interned() || b.interned()) return false;
    return a.str() == b.str();
  }
  friend bool operator==(const Name& a, std::string_view b) { return a.str() == b; }
  friend bool operator==(const Name& a, const std::string& b) { return a.str() == b; }
  friend bool operator==(const Name& a, const char* b) { return a.str() == b; }
  friend auto operator<=>(const Name& a, const Name& b) { return a.str() <=> b.str(); }

 private:
  static constexpr uintptr_t kOwnedBit = 1;
  static const std::string& empty_string();
  void release() noexcept {
    if (bits_ & kOwnedBit) delete reinterpret_cast<std::string*>(bits_ & ~kOwnedBit);
    bits_ = 0;
  }
  // A pointer to the bytes; the low bit set when the handle owns them.
  uintptr_t bits_ = 0;
};

// A window (buffer, start, end) into shared bytes: the bytes from min(start, n) up to
// min(end, n) for a buffer of n bytes, none when the end lies before the start.
// Holding a window holds the buffer.
struct ByteWindow {
  SharedBytes buffer;
  uint64_t start = 0;
  uint64_t end = 0;

  ByteWindow() = default;
  ByteWindow(SharedBytes buf, uint64_t s, uint64_t e) : buffer(std::move(buf)), start(s), end(e) {}

  std::span<const uint8_t> bytes() const;
  size_t size() const { return bytes().size(); }
  bool empty() const { return size() == 0; }
};

// A stream's raw (still encoded) bytes: a window into a shared buffer, or bytes of its own.
class StreamData {
 public:
  StreamData() = default;  // Owned, empty
  static StreamData shared(SharedBytes buffer, uint64_t start, uint64_t end);
  static StreamData shared(ByteWindow window);
  static StreamData owned(Bytes bytes);

  bool is_shared() const { return v_.index() == 0; }
  bool is_owned() const { return v_.index() == 1; }
  // Null when the data is of the other form.
  const ByteWindow* shared_window() const { return std::get_if<ByteWindow>(&v_); }
  Bytes* owned_bytes_mut() { return std::get_if<Bytes>(&v_); }

  // The bytes in either form (a Shared window clamped to its buffer).
  std::span<const uint8_t> bytes() const;
  size_t size() const { return bytes().size(); }
  // An owned copy of the bytes.
  Bytes to_bytes() const;

 private:
  std::variant<ByteWindow, Bytes> v_{std::in_place_index<1>};
};

// An ordered list of (key, value) entries. Keys are name bytes, compared exactly. The same
// key may appear more than once when entries are appended directly; lookups see the first.
// Large dictionaries keep a key index (built lazily on lookup) so building one key by key
// stays linear; results and order are the same with or without it. A Dictionary is not
// safe for concurrent use, not even for lookups (they may build the index).
class Dictionary {
 public:
  Dictionary();
  Dictionary(std::initializer_list<DictEntry> entries);  // appended as given, duplicates kept
  Dictionary(const Dictionary& other);
  Dictionary(Dictionary&& other) noexcept;
  Dictionary& operator=(const Dictionary& other);
  Dictionary& operator=(Dictionary&& other) noexcept;
  ~Dictionary();

  size_t size() const;
  bool empty() const;
  const std::vector<DictEntry>& entries() const { return entries_; }
  std::vector<DictEntry>::const_iterator begin() const;
  std::vector<DictEntry>::const_iterator end() const;
  // Direct access to the entries (keys may change): drops the key index.
  std::vector<DictEntry>& entries_mut();
  // Value i may be changed in place (its key may not).
  PdfObject& value_at(size_t i);

  // The value of the first entry with the key, as stored; null when absent.
  const PdfObject* find(std::string_view key) const;
  PdfObject* find_mut(std::string_view key);
  bool contains(std::string_view key) const { return find(key) != nullptr; }
  // Position of the first entry with the key.
  std::optional<size_t> position(std::string_view key) const;

  // Null value: removes every entry with the key. Otherwise replaces the first entry's value
  // in place, or appends.
  void set(Name key, PdfObject value);
  // Removes every entry with the key; the rest keep their order. True when one was removed.
  bool remove(std::string_view key);
  // Appends without looking for the key (a repeated key stays hidden behind the first).
  void push_back(Name key, PdfObject value);
  void reserve(size_t n);
  void clear();

  friend bool operator==(const Dictionary& a, const Dictionary& b);

 private:
  void ensure_index() const;
  std::vector<DictEntry> entries_;
  mutable std::unique_ptr<DictKeyIndex> index_;
};

struct Stream {
  Dictionary dict;
  StreamData data;
};

using Array = std::vector<PdfObject>;

// One PDF value. Copying is a deep copy (clone_object); a moved-from object is Null.
// Copy, comparison and destruction do not recurse once per nesting level, so depth is not
// limited by the stack.
class PdfObject {
 public:
  constexpr PdfObject() noexcept = default;
  PdfObject(Array a) { set_box(ObjectKind::Array, &p_.array, new Array(std::move(a))); }
  PdfObject(Dictionary d) { set_box(ObjectKind::Dictionary, &p_.dict, new Dictionary(std::move(d))); }
  PdfObject(Stream s) { set_box(ObjectKind::Stream, &p_.stream, new Stream(std::move(s))); }
  PdfObject(Reference r) : kind_(ObjectKind::Reference) { p_.reference = r; }
  PdfObject(PdfString s) { set_box(ObjectKind::String, &p_.string, new PdfString(std::move(s))); }

  PdfObject(const PdfObject& other);
  PdfObject(PdfObject&& other) noexcept { take(other); }
  PdfObject& operator=(const PdfObject& other);
  PdfObject& operator=(PdfObject&& other) noexcept {
    if (this != &other) {
      // The other may live inside this value: take it before releasing what we hold.
      PdfObject taken(std::move(other));
      release();
      take(taken);
    }
    return *this;
  }
  ~PdfObject() { release(); }

  static PdfObject null() { return PdfObject(); }
  static PdfObject boolean(bool b) {
    PdfObject o;
    o.p_.boolean = b;
    o.kind_ = ObjectKind::Bool;
    return o;
  }
  static PdfObject integer(int64_t i) {
    PdfObject o;
    o.p_.integer = i;
    o.kind_ = ObjectKind::Integer;
    return o;
  }
  static PdfObject real(double d) {
    PdfObject o;
    o.p_.real = d;
    o.kind_ = ObjectKind::Real;
    return o;
  }
  static PdfObject name(std::string bytes) { return name(Name(std::move(bytes))); }
  static PdfObject name(std::string_view bytes) { return name(Name(bytes)); }
  static PdfObject name(const char* bytes) { return name(Name(std::string_view(bytes))); }
  static PdfObject name(Name n) {
    PdfObject o;
    new (&o.p_.name) Name(std::move(n));
    o.kind_ = ObjectKind::Name;
    return o;
  }
  static PdfObject string(std::string bytes, StringFormat format = StringFormat::Literal) {
    return PdfObject(PdfString{std::move(bytes), format});
  }
  static PdfObject array(Array items = {}) { return PdfObject(std::move(items)); }
  static PdfObject dict(Dictionary d = {}) { return PdfObject(std::move(d)); }
  static PdfObject stream(Stream s) { return PdfObject(std::move(s)); }
  static PdfObject stream(Dictionary d, StreamData data) { return PdfObject(Stream{std::move(d), std::move(data)}); }
  static PdfObject reference(uint32_t number, uint16_t generation = 0) { return PdfObject(Reference{number, generation}); }

  ObjectKind kind() const { return kind_; }
  bool is_null() const { return kind_ == ObjectKind::Null; }
  bool is_bool() const { return kind_ == ObjectKind::Bool; }
  bool is_integer() const { return kind_ == ObjectKind::Integer; }
  bool is_real() const { return kind_ == ObjectKind::Real; }
  bool is_number() const { return is_integer() || is_real(); }
  bool is_name() const { return kind_ == ObjectKind::Name; }
  bool is_name(std::string_view n) const { return is_name() && p_.name == n; }
  bool is_string() const { return kind_ == ObjectKind::String; }
  bool is_array() const { return kind_ == ObjectKind::Array; }
  bool is_dict() const { return kind_ == ObjectKind::Dictionary; }
  bool is_stream() const { return kind_ == ObjectKind::Stream; }
  bool is_dict_or_stream() const { return is_dict() || is_stream(); }
  bool is_reference() const { return kind_ == ObjectKind::Reference; }
  // Array, Dictionary or Stream.
  bool is_container() const { return kind_ >= ObjectKind::Array && kind_ <= ObjectKind::Stream; }

  // Typed access; the wrong kind throws std::bad_variant_access (a programming error).
  bool as_bool() const { return expect(ObjectKind::Bool).p_.boolean; }
  int64_t as_integer() const { return expect(ObjectKind::Integer).p_.integer; }
  double as_real() const { return expect(ObjectKind::Real).p_.real; }
  // An Integer converted or a Real.
  double as_number() const { return is_integer() ? static_cast<double>(p_.integer) : as_real(); }
  const std::string& as_name() const { return expect(ObjectKind::Name).p_.name.str(); }
  const PdfString& as_string() const { return *expect(ObjectKind::String).p_.string; }
  PdfString& as_string_mut() { return *expect(ObjectKind::String).p_.string; }
  const Array& as_array() const { return *expect(ObjectKind::Array).p_.array; }
  Array& as_array_mut() { return *expect(ObjectKind::Array).p_.array; }
  const Dictionary& as_dict() const { return *expect(ObjectKind::Dictionary).p_.dict; }
  Dictionary& as_dict_mut() { return *expect(ObjectKind::Dictionary).p_.dict; }
  const Stream& as_stream() const { return *expect(ObjectKind::Stream).p_.stream; }
  Stream& as_stream_mut() { return *expect(ObjectKind::Stream).p_.stream; }
  Reference as_reference() const { return expect(ObjectKind::Reference).p_.reference; }

  // Null-returning access.
  std::optional<bool> bool_if() const { return is_bool() ? std::optional<bool>(p_.boolean) : std::nullopt; }
  std::optional<int64_t> integer_if() const { return is_integer() ? std::optional<int64_t>(p_.integer) : std::nullopt; }
  std::optional<double> number_if() const { return is_number() ? std::optional<double>(as_number()) : std::nullopt; }
  const std::string* name_if() const { return is_name() ? &p_.name.str() : nullptr; }
  const PdfString* string_if() const { return is_string() ? p_.string : nullptr; }
  const Array* array_if() const { return is_array() ? p_.array : nullptr; }
  Array* array_if_mut() { return is_array() ? p_.array : nullptr; }
  const Dictionary* dict_if() const { return is_dict() ? p_.dict : nullptr; }
  Dictionary* dict_if_mut() { return is_dict() ? p_.dict : nullptr; }
  const Stream* stream_if() const { return is_stream() ? p_.stream : nullptr; }
  Stream* stream_if_mut() { return is_stream() ? p_.stream : nullptr; }
  const Reference* reference_if() const { return is_reference() ? &p_.reference : nullptr; }
  // A Dictionary itself, or a Stream's dictionary; null for every other kind.
  const Dictionary* dict_or_stream_dict() const;
  Dictionary* dict_or_stream_dict_mut();

  // Deep, structural equality (Reals compare as doubles; a Shared stream compares by bytes).
  friend bool operator==(const PdfObject& a, const PdfObject& b);

 private:
  // Every payload is one word, so a value is 16 bytes: strings and containers are held apart
  // (a box per container costs less than the room every array element and dictionary value
  // would keep for one), names are handles. The kind says which member is alive; moving a
  // value copies that word and leaves Null behind, with no visit over the kinds.
  union Payload {
    constexpr Payload() noexcept : integer(0) {}
    ~Payload() {}
    bool boolean;
    int64_t integer;
    double real;
    Name name;
    PdfString* string;
    Array* array;
    Dictionary* dict;
    Stream* stream;
    Reference reference;
  };

  template <typename T>
  void set_box(ObjectKind kind, T** slot, T* box) noexcept {
    *slot = box;
    kind_ = kind;
  }
  const PdfObject& expect(ObjectKind kind) const {
    if (kind_ != kind) [[unlikely]] wrong_kind();
    return *this;
  }
  PdfObject& expect(ObjectKind kind) {
    if (kind_ != kind) [[unlikely]] wrong_kind();
    return *this;
  }
  [[noreturn]] static void wrong_kind();
  // This value is Null; it takes the other's payload and leaves the other Null.
  void take(PdfObject& other) noexcept {
    switch (other.kind_) {
      case ObjectKind::Null: return;
      case ObjectKind::Name:
        new (&p_.name) Name(std::move(other.p_.name));
        other.p_.name.~Name();
        break;
      case ObjectKind::Bool: p_.boolean = other.p_.boolean; break;
      case ObjectKind::Integer: p_.integer = other.p_.integer; break;
      case ObjectKind::Real: p_.real = other.p_.real; break;
      case ObjectKind::String: p_.string = other.p_.string; break;
      case ObjectKind::Array: p_.array = other.p_.array; break;
      case ObjectKind::Dictionary: p_.dict = other.p_.dict; break;
      case ObjectKind::Stream: p_.stream = other.p_.stream; break;
      case ObjectKind::Reference: p_.reference = other.p_.reference; break;
    }
    kind_ = other.kind_;
    other.kind_ = ObjectKind::Null;
  }
  // Releases the payload; the value is Null afterwards.
  void release() noexcept {
    switch (kind_) {
      case ObjectKind::Name: p_.name.~Name(); break;
      case ObjectKind::String: delete p_.string; break;
      case ObjectKind::Array:
      case ObjectKind::Dictionary:
      case ObjectKind::Stream: release_container(); return;
      default: break;
    }
    kind_ = ObjectKind::Null;
  }
  void release_container() noexcept;
  // Deletes the container box (its children with it); the value is Null afterwards.
  void delete_box() noexcept;
  void copy_from(const PdfObject& other, int depth);

  ObjectKind kind_ = ObjectKind::Null;
  Payload p_;
};

struct DictEntry {
  Name key;
  PdfObject value;
  friend bool operator==(const DictEntry&, const DictEntry&) = default;
};

inline size_t Dictionary::size() const { return entries_.size(); }
inline bool Dictionary::empty() const { return entries_.empty(); }
inline std::vector<DictEntry>::const_iterator Dictionary::begin() const { return entries_.begin(); }
inline std::vector<DictEntry>::const_iterator Dictionary::end() const { return entries_.end(); }
inline PdfObject& Dictionary::value_at(size_t i) { return entries_[i].value; }

inline const Dictionary* PdfObject::dict_or_stream_dict() const {
  if (const auto* d = dict_if()) return d;
  if (const auto* s = stream_if()) return &s->dict;
  return nullptr;
}
inline Dictionary* PdfObject::dict_or_stream_dict_mut() {
  if (auto* d = dict_if_mut()) return d;
  if (auto* s = stream_if_mut()) return &s->dict;
  return nullptr;
}

// The one shared, immutable Null that lookups return when there is nothing to return.
extern const PdfObject kSharedNull;
inline const PdfObject& shared_null() { return kSharedNull; }

// ---- Dictionary operations ----

// The first entry's value, as stored (a Reference is not followed); null when absent.
inline const PdfObject* dict_find(const Dictionary& dict, std::string_view key) { return dict.find(key); }
inline PdfObject* dict_get_mut(Dictionary& dict, std::string_view key) { return dict.find_mut(key); }
inline void dict_set(Dictionary& dict, Name key, PdfObject value) { dict.set(std::move(key), std::move(value)); }
inline void dict_remove(Dictionary& dict, std::string_view key) { dict.remove(key); }

// ---- The document ----

// One slot of the object table. `raw` (the object's own bytes in its file) exists only while
// the entry is unchanged.
struct ObjectEntry {
  PdfObject object;
  std::optional<ByteWindow> raw;
  uint16_t generation = 0;
  bool modified = false;
};

// Object number to entry, ordered by number; node-stable, so borrowed values stay valid
// while other entries are added or removed.
using ObjectTable = std::map<uint32_t, ObjectEntry>;

// Where the cross-reference data places an object inside an object stream.
struct CompressedLocation {
  uint32_t stream_number = 0;
  uint64_t index = 0;
  friend bool operator==(const CompressedLocation&, const CompressedLocation&) = default;
};

// Source number to target number, kept by the caller across import_object calls.
using ImportMap = std::map<uint32_t, uint32_t>;

struct Document {
  Dictionary trailer;
  SharedBytes source = std::make_shared<const Bytes>();
  std::map<uint32_t, uint64_t> offsets;
  std::map<uint32_t, CompressedLocation> compressed;
  std::set<uint32_t> xref_stream_numbers;
  // Numbers that the accepted cross-reference data lists as free (the newest section that
  // names a number decides); empty when the whole-file scan located the objects.
  std::set<uint32_t> xref_free_numbers;
  ObjectTable objects;
  uint32_t next_number = 1;
  bool recovered = false;
  bool xref_rebuilt = false;
  bool misplaced_object_referenced = false;
  bool encrypted = false;
  // The trailer search met an Encrypt entry that named no security handler and left it out.
  bool stray_encrypt_ignored = false;

  Document() = default;
  Document(Document&&) noexcept = default;
  Document& operator=(Document&&) noexcept = default;
  // Documents are moved, never copied by accident.
  Document(const Document&) = delete;
  Document& operator=(const Document&) = delete;
};

// A Reference (number, 0): the engine makes references with generation 0.
inline PdfObject ref(uint32_t number) { return PdfObject::reference(number, 0); }
// The dictionary stored under the number (a stream's dictionary counts), references not
// followed; null when the number is absent or holds something else.
inline const Dictionary* stored_dict(const Document& doc, uint32_t number) {
  auto it = doc.objects.find(number);
  return it == doc.objects.end() ? nullptr : it->second.object.dict_or_stream_dict();
}

// ---- Lookups through references ----

// Follows references through the table (number only) until a non-reference; the shared Null
// for a missing number, an empty table, or more than kMaxReferenceLookups lookups.
const PdfObject& resolve_reference(const ObjectTable& table, const PdfObject& object);
PdfObject resolve_cloned(const ObjectTable& table, const PdfObject& object);
std::optional<std::string> resolved_name_bytes(const ObjectTable& table, const PdfObject& object);
// dict_find then resolve_reference; the shared Null when absent.
const PdfObject& dict_get(const ObjectTable& table, const Dictionary& dict, std::string_view key);
// The holder resolved first; dict_get on its (stream) dictionary, else the shared Null.
const PdfObject& dict_get_resolved(const ObjectTable& table, const PdfObject& holder, std::string_view key);
std::optional<std::string_view> dict_get_name(const ObjectTable& table, const Dictionary& dict, std::string_view key);
std::optional<double> dict_get_number(const ObjectTable& table, const Dictionary& dict, std::string_view key);
// A Real truncated toward zero, NaN 0, saturating at the i64 range.
std::optional<int64_t> dict_get_integer(const ObjectTable& table, const Dictionary& dict, std::string_view key);
// A copy of the (stream) dictionary of the resolved value; none for other kinds or no value.
std::optional<Dictionary> resolve_to_dict(const ObjectTable& table, const PdfObject* value);

// The same, given the document.
inline const PdfObject& resolve_reference(const Document& doc, const PdfObject& object) {
  return resolve_reference(doc.objects, object);
}
inline PdfObject resolve_cloned(const Document& doc, const PdfObject& object) { return resolve_cloned(doc.objects, object); }
inline std::optional<std::string> resolved_name_bytes(const Document& doc, const PdfObject& object) {
  return resolved_name_bytes(doc.objects, object);
}
inline const PdfObject& dict_get(const Document& doc, const Dictionary& dict, std::string_view key) {
  return dict_get(doc.objects, dict, key);
}
inline const PdfObject& dict_get_resolved(const Document& doc, const PdfObject& holder, std::string_view key) {
  return dict_get_resolved(doc.objects, holder, key);
}
inline std::optional<std::string_view> dict_get_name(const Document& doc, const Dictionary& dict, std::string_view key) {
  return dict_get_name(doc.objects, dict, key);
}
inline std::optional<double> dict_get_number(const Document& doc, const Dictionary& dict, std::string_view key) {
  return dict_get_number(doc.objects, dict, key);
}
inline std::optional<int64_t> dict_get_integer(const Document& doc, const Dictionary& dict, std::string_view key) {
  return dict_get_integer(doc.objects, dict, key);
}
inline std::optional<Dictionary> resolve_to_dict(const Document& doc, const PdfObject* value) {
  return resolve_to_dict(doc.objects, value);
}

// True when a Reference appears anywhere inside the value.
bool contains_reference(const PdfObject& object);

// Truncation toward zero with NaN as 0 and saturation at the i64 range.
int64_t saturating_i64(double value);

// ---- Construction and copies ----

PdfObject name_object(std::string_view bytes);
PdfObject clone_object(const PdfObject& object);
Dictionary clone_dict(const Dictionary& dict);
Dictionary clone_dict_entries(std::span<const DictEntry> entries);
std::optional<Dictionary> clone_optional_dict(const std::optional<Dictionary>& dict);
std::vector<PdfObject> clone_object_slice(std::span<const PdfObject> objects);
std::optional<std::vector<PdfObject>> clone_object_list(const std::optional<std::vector<PdfObject>>& objects);

// ---- Document operations ----

// Object 1 an empty Pages node, object 2 the Catalog, Root 2 0 R, next_number 3.
Document new_document();
// Stores under next_number (generation 0, modified) and raises next_number by one.
Reference add_object(Document& doc, PdfObject object);
// A Stream with Owned data: the pairs set in order, then Length; returns its number.
uint32_t add_stream_object(Document& doc, Bytes data, std::vector<std::pair<std::string, PdfObject>> entries);
// Stores under the number (generation 0, modified); next_number rises above the number.
void set_object(Document& doc, uint32_t number, PdfObject object);
// The loader's store: given generation and window, not modified; the last store wins.
void insert_loaded_object(Document& doc, uint32_t number, uint16_t generation, PdfObject object,
                          std::optional<ByteWindow> raw);
// The same, looking for the number's place at the hint first (the entry the number most
// likely comes right before, as std::map::emplace_hint takes it); the stored entry, or the
// end for number 0.
ObjectTable::iterator insert_loaded_object(Document& doc, ObjectTable::iterator hint, uint32_t number,
                                           uint16_t generation, PdfObject object, std::optional<ByteWindow> raw);
// One more than the greatest number holding a non-Null object that is not a stream
// container; 1 when there is none. Independent of next_number.
uint64_t next_object_number(const Document& doc);
// Removes the number from objects, offsets and compressed.
void remove_object(Document& doc, uint32_t number);
// Drops the raw window, marks modified, and hands the entry out; null when absent.
ObjectEntry* object_for_update(Document& doc, uint32_t number);
// object_for_update, then dict_set on the (stream) dictionary; otherwise the value is dropped.
void set_object_entry(Document& doc, uint32_t number, std::string_view key, PdfObject value);
void remove_object_entry(Document& doc, uint32_t number, std::string_view key);
// The trailer's Root resolved, as a (stream) dictionary; null otherwise.
const Dictionary* catalog_dict(const Document& doc);
bool has_xfa(const Document& doc);
// Deep copy from source into target with renumbering; references are given new numbers in
// the order they are met (depth first), cycles and repeats reach the same new number.
PdfObject import_object(Document& target, ImportMap& map, const Document& source, const PdfObject& object);
std::vector<uint32_t> collect_object_numbers(const Document& doc);
// Appends, in depth-first order of discovery, every object number reachable from the value.
void collect_reachable(const Document& doc, const PdfObject& start, std::vector<uint32_t>& list,
                       std::unordered_set<uint32_t>& visited);

}  // namespace tesk::pdf
