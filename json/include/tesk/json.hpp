// The JSON value type shared by the engine and the application: ordered objects with
// swap-remove, three number forms, packed byte arrays, a depth-limited parser and a writer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include <tl/expected.hpp>

namespace tesk::json {

// An immutable, shared byte buffer. Packed arrays hold their bytes this way, and the engine
// adopts the same buffer as a document's source without copying it.
using SharedBytes = std::shared_ptr<const std::vector<uint8_t>>;

class Value;
namespace detail {
struct Teardown;
}

// A JSON array. Arrays whose elements are all integers 0..255 may be stored packed (one
// byte per element, shared and copy-on-write); they read like any other array.
class Array {
 public:
  Array() = default;
  Array(std::initializer_list<Value> items);
  explicit Array(std::vector<Value> items);
  // Copies share a packed buffer and never copy the unpacked view of it.
  Array(const Array& other);
  Array(Array&& other) noexcept = default;
  Array& operator=(const Array& other);
  Array& operator=(Array&& other) noexcept = default;
  ~Array();
  static Array from_bytes(std::vector<uint8_t> bytes);
  static Array from_bytes(SharedBytes bytes);

  size_t size() const;
  bool empty() const { return size() == 0; }

  // Element i by value: cheap for packed arrays, a deep copy otherwise.
  Value at(size_t i) const;
  // The unpacked elements. On a packed array this unpacks a copy held by this array
  // (costly for large buffers; not safe to call from two threads at once on the same packed
  // array): callers that may meet document bytes check packed() / as_bytes() first.
  const std::vector<Value>& items() const;
  // Mutation unpacks a packed array for good.
  std::vector<Value>& items_mut();
  void push_back(Value v);

  bool is_packed() const { return packed_ != nullptr; }
  // The compact text of an array built by ArrayWriter ("[...]"), or null. Such an array costs
  // its text only; reading its elements parses a copy held by this array (as for packed ones).
  const std::string* written() const { return written_.get(); }
  // The packed buffer, or null when this array is not packed.
  const SharedBytes& packed() const { return packed_; }
  // The elements as bytes when every element is a UInt 0..255 (a Float such as 1.0 does not
  // count). Shares the buffer when packed; otherwise the error is the index of the first
  // element that is not such a byte.
  tl::expected<SharedBytes, size_t> as_bytes() const;

  friend bool operator==(const Array& a, const Array& b);

 private:
  friend struct detail::Teardown;
  friend class ArrayWriter;
  SharedBytes packed_;
  std::shared_ptr<const std::string> written_;
  size_t written_count_ = 0;
  mutable std::vector<Value> items_;
  mutable bool unpacked_cache_ = false;
};

// Builds an array as its compact text, one element at a time: a large result that is only
// written (the words of a text job) costs about its text instead of a value per number.
class ArrayWriter {
 public:
  void push_back(const Value& v);
  // Appends an element given as its compact text (the caller wrote it as write_compact would).
  void push_written(std::string_view element);
  // Starts the next element and gives the text to write it into, as write_compact would; the
  // reference holds until the next call on this writer.
  std::string& start_element();
  size_t size() const { return count_; }
  Array finish() &&;

 private:
  std::string text_;
  size_t count_ = 0;
};

// A JSON object: keys kept in insertion order. set() replaces a present key's value where it
// stands or appends; remove() moves the last entry into the freed slot. Large objects keep a
// hash index; order and results are the same either way.
class Object {
 public:
  using Entry = std::pair<std::string, Value>;
  Object() = default;
  Object(std::initializer_list<Entry> entries);
  Object(const Object& other);
  Object(Object&& other) noexcept = default;
  Object& operator=(const Object& other);
  Object& operator=(Object&& other) noexcept = default;
  ~Object();

  // Defined below Value: the entry type must be complete first.
  size_t size() const;
  bool empty() const;
  const Value* find(std::string_view key) const;
  Value* find_mut(std::string_view key);
  bool contains(std::string_view key) const { return find(key) != nullptr; }
  void set(std::string key, Value value);
  bool remove(std::string_view key);

  const std::vector<Entry>& entries() const { return entries_; }
  std::vector<Entry>::const_iterator begin() const;
  std::vector<Entry>::const_iterator end() const;
  // Values may be changed in place; keys may not (the index would go stale).
  Value& value_at(size_t i);

  // Equal when both hold the same keys with equal values, whatever their order.
  friend bool operator==(const Object& a, const Object& b);

 private:
  friend struct detail::Teardown;
  // Lookups by string_view without building a std::string.
  struct KeyHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
  };
  using Index = std::unordered_map<std::string, size_t, KeyHash, std::equal_to<>>;
  size_t position(std::string_view key) const;  // size() when absent
  void rebuild_index();
  std::vector<Entry> entries_;
  std::unique_ptr<Index> index_;
};

enum class Kind : uint8_t { Null, Bool, UInt, NegInt, Float, String, Array, Object };

class Value {
 public:
  Value() = default;
  Value(std::nullptr_t) {}
  Value(bool b) : v_(b) {}
  template <typename I, std::enable_if_t<std::is_integral_v<I> && !std::is_same_v<I, bool> &&
                                             !std::is_same_v<I, char>, int> = 0>
  Value(I i) {
    if constexpr (std::is_signed_v<I>) {
      if (i < 0) { v_ = NegInt{static_cast<int64_t>(i)}; return; }
    }
    v_ = static_cast<uint64_t>(i);
  }
  Value(double d) : v_(d) {}
  Value(float f) : v_(static_cast<double>(f)) {}
  Value(std::string s) : v_(std::move(s)) {}
  Value(std::string_view s) : v_(std::string(s)) {}
  Value(const char* s) : v_(std::string(s)) {}
  Value(Array a) : v_(std::move(a)) {}
  Value(Object o) : v_(std::move(o)) {}

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  bool is_null() const { return kind() == Kind::Null; }
  bool is_bool() const { return kind() == Kind::Bool; }
  bool is_uint() const { return kind() == Kind::UInt; }
  bool is_negint() const { return kind() == Kind::NegInt; }
  bool is_float() const { return kind() == Kind::Float; }
  bool is_integer() const { return is_uint() || is_negint(); }
  bool is_number() const { return is_uint() || is_negint() || is_float(); }
  bool is_string() const { return kind() == Kind::String; }
  bool is_array() const { return kind() == Kind::Array; }
  bool is_object() const { return kind() == Kind::Object; }

  // Typed access; calling the wrong one is a programming error (asserts).
  bool as_bool() const;
  uint64_t as_uint() const;
  int64_t as_negint() const;
  double as_float() const;
  const std::string& as_string() const;
  const Array& as_array() const;
  const Object& as_object() const;
  std::string& as_string_mut();
  Array& as_array_mut();
  Object& as_object_mut();

  // Null-returning access for optional reads.
  const std::string* string_if() const { return std::get_if<std::string>(&v_); }
  const Array* array_if() const { return std::get_if<Array>(&v_); }
  const Object* object_if() const { return std::get_if<Object>(&v_); }
  Object* object_if_mut() { return std::get_if<Object>(&v_); }
  Array* array_if_mut() { return std::get_if<Array>(&v_); }
  // Any number as f64 (UInt and NegInt converted); nullopt for other kinds.
  std::optional<double> number_if() const;

  // Member lookup on an object; null (pointer) for a non-object or a missing key.
  const Value* get(std::string_view key) const;

  // Equality tells the three number forms apart (1 != 1.0); objects compare by content.
  friend bool operator==(const Value& a, const Value& b);
  friend bool operator!=(const Value& a, const Value& b) { return !(a == b); }

 private:
  struct NegInt {
    int64_t v;
    bool operator==(const NegInt& o) const { return v == o.v; }
  };
  std::variant<std::monostate, bool, uint64_t, NegInt, double, std::string, Array, Object> v_;
};

inline size_t Object::size() const { return entries_.size(); }
inline bool Object::empty() const { return entries_.empty(); }
inline std::vector<Object::Entry>::const_iterator Object::begin() const { return entries_.begin(); }
inline std::vector<Object::Entry>::const_iterator Object::end() const { return entries_.end(); }

// Nesting limit used for command arguments.
inline constexpr size_t kCommandMaxDepth = 127;
// parse() never nests deeper than this, whatever max_depth asks for. Comparing, writing and
// destroying a value walk it without recursion (destroying also without allocating, so a
// value can be dropped while memory is exhausted); copying recurses once per level, so code that
// builds values whose nesting comes from its input keeps that nesting below this as well.
inline constexpr size_t kMaxDepthCeiling = 1000;

// Parses one JSON value; only white space (space, tab, CR, LF) may surround it. Containers
// nested deeper than max_depth (at most kMaxDepthCeiling) fail. A lone surrogate escape
// becomes U+FFFD; invalid UTF-8 fails. Integers 0..2^64-1 are UInt, -2^63..-1 NegInt,
// everything else (fractions, exponents, -0, out of range; a magnitude beyond f64 becomes an
// infinity, below it zero) Float. A repeated key keeps its first position and takes the last
// value. Non-empty arrays of integers 0..255 come back packed. The error is a short English
// description with the offset.
tl::expected<Value, std::string> parse(std::string_view text, size_t max_depth);

// One text member of the outermost object that is left in the input instead of copied, for a
// large body carried as a text (base64, say).
struct TextInPlace {
  std::string_view key;   // the member's name
  std::string_view text;  // set by parse: the member's characters, a view into the input
};
// As parse(), but when the outermost value is an object whose member `in_place.key` is a text
// without escapes, that member's value is an empty text and `in_place.text` views its
// characters in `text` (UTF-8 already checked). Otherwise `in_place.text` is left empty.
tl::expected<Value, std::string> parse(std::string_view text, size_t max_depth, TextInPlace& in_place);

// Compact text: no white space; strings escape '"', '\\' and control characters (as \n, \r,
// \t, \b, \f or \u00XX), other characters raw UTF-8 (invalid UTF-8 written as U+FFFD); UInt
// and NegInt as decimal; Float as the shortest text that reads back (always with a '.' or an
// exponent: 2.0 -> "2.0", 1e21 -> "1e21", 1.5e-7 -> "1.5e-7"; decimal notation for
// 1e-5 <= |x| < 1e16); non-finite Float as null.
std::string write_compact(const Value& v);
void write_compact(const Value& v, std::string& out);
// Takes the text of write_compact in pieces, in order; false stops the writing.
using TextSink = std::function<bool(std::string_view piece)>;
// The same text handed to `sink` as it is written, never held whole: in pieces of some tens
// of kilobytes, and arrays built by ArrayWriter straight from their own text. False when the
// sink stopped it.
bool write_compact(const Value& v, const TextSink& sink);
// Appends one string or one Float exactly as write_compact writes it, for callers that write
// large results piece by piece.
void write_compact_string(std::string_view s, std::string& out);
void write_compact_float(double d, std::string& out);

// Appends the UTF-8 form of a code point (the caller ensures it is a scalar value).
void append_utf8(std::string& out, uint32_t cp);

// Length (2..4) of the valid multi-byte UTF-8 sequence at p (p[0] >= 0x80), or 0 when it is
// not one; then *bad_len (when given) is the length of the ill-formed part that one U+FFFD
// replaces.
size_t utf8_sequence(const unsigned char* p, const unsigned char* end, size_t* bad_len);

}  // namespace tesk::json
