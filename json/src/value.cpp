// The JSON value model: arrays (packed or not), ordered objects with their index, typed
// access and deep equality.
#include <cassert>

#include "tesk/json.hpp"

namespace tesk::json {

namespace {
// Objects with more keys than this keep a hash index beside the entry list.
constexpr size_t kIndexThreshold = 32;
}  // namespace

// ---- Array ----

Array::Array(std::initializer_list<Value> items) : items_(items) {}

Array::Array(std::vector<Value> items) : items_(std::move(items)) {}

// The elements live in one of three forms: shared bytes (packed_), shared JSON text (written_) or
// plain items_. A copy of the first two shares the buffer and leaves out any items_ cache, which
// items() can build again.
Array::Array(const Array& other)
    : packed_(other.packed_), written_(other.written_), written_count_(other.written_count_) {
  if (!packed_ && !written_) items_ = other.items_;
}

Array& Array::operator=(const Array& other) {
  if (this == &other) return *this;
  packed_ = other.packed_;
  written_ = other.written_;
  written_count_ = other.written_count_;
  // items_ is about to stop matching the old buffer. With the flag still set, items() would return
  // the emptied list for a packed or written array.
  unpacked_cache_ = false;
  if (packed_ || written_) {
    items_.clear();
    items_.shrink_to_fit();
  } else {
    items_ = other.items_;
  }
  return *this;
}

// ---- Destruction, without recursion and without allocating ----

// A value is taken apart from the back of each container. Descending into a nested child
// moves the child's first element into the slot the child just left (so nothing grows past
// its capacity) and keeps the way back in that first slot: the chain of containers being
// taken apart is threaded through the containers themselves. Every child is visited once.
struct detail::Teardown {
  // The items_ of a packed array is only a cache of integers, so it never counts as nested. A
  // written array counts once its text has been parsed into items_.
  static bool has_children(const Value& v) {
    if (const Array* a = v.array_if()) return !a->packed_ && !a->items_.empty();
    if (const Object* o = v.object_if()) return !o->entries_.empty();
    return false;
  }
  // Elements of a container held by a value that has children.
  static size_t count(Value& v) {
    // Reads items_ directly because size() of a written array returns written_count_, which does
    // not fall as elements are taken out.
    if (Array* a = v.array_if_mut()) return a->items_.size();
    return v.object_if_mut()->entries_.size();
  }
  static Value& first(Value& v) {
    if (Array* a = v.array_if_mut()) return a->items_.front();
    return v.object_if_mut()->entries_.front().second;
  }
  // pop_back keeps the vector's capacity, which is what lets the put_back that follows run without
  // reallocating.
  static Value take_last(std::vector<Value>& items) {
    Value v = std::move(items.back());
    items.pop_back();
    return v;
  }
  static Value take_last(std::vector<Object::Entry>& entries) {
    Value v = std::move(entries.back().second);
    entries.pop_back();
    return v;
  }
  static Value take_last(Value& v) {
    if (Array* a = v.array_if_mut()) return take_last(a->items_);
    return take_last(v.object_if_mut()->entries_);
  }
  // Within capacity: the caller has just taken one element out.
  static void put_back(std::vector<Value>& items, Value x) { items.push_back(std::move(x)); }
  // The key is left empty because only the value is used from here on.
  static void put_back(std::vector<Object::Entry>& entries, Value x) { entries.emplace_back(std::string(), std::move(x)); }
  static void put_back(Value& v, Value x) {
    if (Array* a = v.array_if_mut()) return put_back(a->items_, std::move(x));
    put_back(v.object_if_mut()->entries_, std::move(x));
  }

  // Takes [1,[2]] inside root as follows: 1 moves to root, null fills its slot, and the container
  // becomes current at depth 1. Then [2] is taken out, 2 moves into current, and current itself
  // moves into the first slot of [2], at depth 2. Emptying that level restores current from the
  // slot, and depth 0 returns to root.
  template <typename Elements>
  static void dismantle(Elements& root) {
    // The common value nests no deeper than its children: nothing to do here.
    bool nested = false;
    for (auto& e : root) nested = nested || has_children(element_value(e));
    if (!nested) return;
    Value current;     // the container being taken apart, below the root
    size_t depth = 0;  // containers in the chain below the root; the first slot of each
                       // (but the outermost) holds its parent
    for (;;) {
      Value v;
      if (depth == 0) {
        if (root.empty()) return;
        v = take_last(root);
        // Destroying a value without children makes its own destructor skip dismantle, so the call
        // stack stays shallow however deep the data is.
        if (!has_children(v)) continue;  // a flat value is destroyed right here
        put_back(root, std::move(first(v)));
        // The outermost container has root as its parent, which cannot be stored as a Value, so
        // its link slot holds null and depth tells when to return to root.
        first(v) = Value();
      } else {
        if (count(current) <= 1) {  // only the link is left
          // The parent sits inside current, so it is moved to a local first. Assigning it straight
          // to current would destroy the container that still holds the source.
          Value parent = depth > 1 ? std::move(first(current)) : Value();
          current = std::move(parent);
          --depth;
          continue;
        }
        v = take_last(current);
        if (!has_children(v)) continue;
        put_back(current, std::move(first(v)));
        // The order matters: the first element of v must already be in current, since this
        // overwrites its slot and moves current away.
        first(v) = std::move(current);
      }
      current = std::move(v);
      ++depth;
    }
  }

  static Value& element_value(Value& v) { return v; }
  static Value& element_value(Object::Entry& e) { return e.second; }
};

// The cache of a packed array holds plain integers, which ordinary vector destruction handles.
Array::~Array() {
  if (!packed_ && !items_.empty()) detail::Teardown::dismantle(items_);
}

Array Array::from_bytes(std::vector<uint8_t> bytes) {
  Array a;
  a.packed_ = std::make_shared<const std::vector<uint8_t>>(std::move(bytes));
  return a;
}

Array Array::from_bytes(SharedBytes bytes) {
  Array a;
  // A non-null packed_ is what marks an array as packed, so a null argument is turned into an
  // empty buffer to keep that form.
  if (bytes) a.packed_ = std::move(bytes);
  else a.packed_ = std::make_shared<const std::vector<uint8_t>>();
  return a;
}

// Answers from the stored count for a written array, so asking for the size never parses the text.
size_t Array::size() const { return packed_ ? packed_->size() : written_ ? written_count_ : items_.size(); }

// Returns a copy. A packed array builds just the one integer, but a written one parses its whole
// text on the first call.
Value Array::at(size_t i) const {
  assert(i < size());
  if (packed_) return Value(static_cast<uint64_t>((*packed_)[i]));
  return items()[i];
}

// Fills items_ on first use and keeps packed_ or written_ as the real content. A const call can
// therefore write to the object, so first calls from several threads need outside locking.
const std::vector<Value>& Array::items() const {
  if (packed_ && !unpacked_cache_) {
    items_.clear();
    items_.reserve(packed_->size());
    for (uint8_t b : *packed_) items_.emplace_back(static_cast<uint64_t>(b));
    unpacked_cache_ = true;
  }
  if (written_ && !unpacked_cache_) {
    // The text came from the writer, so it parses.
    auto parsed = parse(*written_, kMaxDepthCeiling);
    items_.clear();
    // items_mut() turns the parsed array into plain items, whatever form it had, so its vector can
    // be moved out whole.
    if (parsed && parsed->is_array()) items_ = std::move(parsed->as_array_mut().items_mut());
    unpacked_cache_ = true;
  }
  return items_;
}

// Makes items_ the sole content before handing it out for change; otherwise edits would be missing
// from size() and from copies, which prefer the shared form. Other arrays sharing the buffer keep
// it unchanged.
std::vector<Value>& Array::items_mut() {
  if (packed_ || written_) {
    // Must run before the resets, since it fills items_ from the buffers they release.
    items();
    packed_.reset();
    written_.reset();
    written_count_ = 0;
    unpacked_cache_ = false;
  }
  return items_;
}

// Appending to a packed array converts it to plain items, even when v would fit in a byte.
void Array::push_back(Value v) { items_mut().push_back(std::move(v)); }

// A packed array hands out its own buffer without copying. Otherwise a new buffer is built on each
// call and not stored. The error is the index of the first element that is not an integer in
// 0..255: [1,300] gives 1.
tl::expected<SharedBytes, size_t> Array::as_bytes() const {
  if (packed_) return packed_;
  const std::vector<Value>& elements = items();
  std::vector<uint8_t> out;
  out.reserve(elements.size());
  for (size_t i = 0; i < elements.size(); ++i) {
    const Value& v = elements[i];
    if (!v.is_uint() || v.as_uint() > 255) return tl::make_unexpected(i);
    out.push_back(static_cast<uint8_t>(v.as_uint()));
  }
  return std::make_shared<const std::vector<uint8_t>>(std::move(out));
}

// ---- ArrayWriter ----

void ArrayWriter::push_back(const Value& v) {
  // The separator goes before each element, so text_ stays unclosed until finish(): after 1 and 2
  // it reads "[1,2".
  text_.push_back(count_ == 0 ? '[' : ',');
  write_compact(v, text_);
  ++count_;
}

// The text is appended unchecked, and items() parses it later, so element must be exactly one
// complete JSON value.
void ArrayWriter::push_written(std::string_view element) {
  text_.push_back(count_ == 0 ? '[' : ',');
  text_.append(element);
  ++count_;
}

// The element is counted before it exists. The caller must append exactly one JSON value to the
// returned string before calling the writer again, or the count and the text disagree.
std::string& ArrayWriter::start_element() {
  text_.push_back(count_ == 0 ? '[' : ',');
  ++count_;
  return text_;
}

Array ArrayWriter::finish() && {
  Array a;
  // With no element, not even '[' has been written, so the result is a plain empty array instead
  // of a lone ']'.
  if (count_ == 0) return a;
  text_.push_back(']');
  a.written_ = std::make_shared<const std::string>(std::move(text_));
  a.written_count_ = count_;
  count_ = 0;
  return a;
}

// ---- Object ----

Object::Object(std::initializer_list<Entry> entries) {
  // Going through set() keeps keys unique: a:1, b:2, a:3 gives a:3, b:2, with the last value in
  // the first position.
  for (const Entry& e : entries) set(e.first, e.second);
}

Object::Object(const Object& other) : entries_(other.entries_) {
  // The index stores positions, not pointers, so a copy of it fits the copied entries.
  if (other.index_) index_ = std::make_unique<Index>(*other.index_);
}

Object& Object::operator=(const Object& other) {
  if (this == &other) return *this;
  entries_ = other.entries_;
  index_ = other.index_ ? std::make_unique<Index>(*other.index_) : nullptr;
  return *this;
}

Object::~Object() {
  if (!entries_.empty()) detail::Teardown::dismantle(entries_);
}

// Returns entries_.size() when the key is absent; callers test for that. The scan runs only while
// there is no index.
size_t Object::position(std::string_view key) const {
  if (index_) {
    auto it = index_->find(key);
    return it == index_->end() ? entries_.size() : it->second;
  }
  for (size_t i = 0; i < entries_.size(); ++i) {
    if (entries_[i].first == key) return i;
  }
  return entries_.size();
}

const Value* Object::find(std::string_view key) const {
  size_t i = position(key);
  return i < entries_.size() ? &entries_[i].second : nullptr;
}

// The pointer leads into entries_, so a later set() that adds a key, or a remove(), can invalidate
// it.
Value* Object::find_mut(std::string_view key) {
  size_t i = position(key);
  return i < entries_.size() ? &entries_[i].second : nullptr;
}

void Object::set(std::string key, Value value) {
  size_t i = position(key);
  if (i < entries_.size()) {
    entries_[i].second = std::move(value);
    return;
  }
  // Runs before the append because the current size is the new entry's position, and before key is
  // moved from.
  if (index_) index_->emplace(key, entries_.size());
  entries_.emplace_back(std::move(key), std::move(value));
  // The 33rd key triggers the first build. remove() does not drop the index when the object
  // shrinks again.
  if (!index_ && entries_.size() > kIndexThreshold) rebuild_index();
}

// Fills the gap with the last entry instead of shifting the rest, so the order changes: removing b
// from a, b, c, d leaves a, d, c.
bool Object::remove(std::string_view key) {
  size_t i = position(key);
  if (i >= entries_.size()) return false;
  size_t last = entries_.size() - 1;
  // Done before the entry is overwritten, since key may be a view of that entry's own key.
  if (index_) index_->erase(index_->find(key));
  // When the last entry is the one removed, this avoids moving it onto itself and putting its key
  // back into the index.
  if (i != last) {
    entries_[i] = std::move(entries_[last]);
    if (index_) (*index_)[entries_[i].first] = i;
  }
  entries_.pop_back();
  return true;
}

Value& Object::value_at(size_t i) {
  assert(i < entries_.size());
  return entries_[i].second;
}

void Object::rebuild_index() {
  index_ = std::make_unique<Index>();
  // Reserves room for twice the present entries, 66 at the first build, so further growth does not
  // rehash at once.
  index_->reserve(entries_.size() * 2);
  for (size_t i = 0; i < entries_.size(); ++i) index_->emplace(entries_[i].first, i);
}

// ---- Value ----

bool Value::as_bool() const {
  assert(is_bool());
  return std::get<bool>(v_);
}

uint64_t Value::as_uint() const {
  assert(is_uint());
  return std::get<uint64_t>(v_);
}

int64_t Value::as_negint() const {
  assert(is_negint());
  return std::get<NegInt>(v_).v;
}

double Value::as_float() const {
  assert(is_float());
  return std::get<double>(v_);
}

const std::string& Value::as_string() const {
  assert(is_string());
  return std::get<std::string>(v_);
}

const Array& Value::as_array() const {
  assert(is_array());
  return std::get<Array>(v_);
}

const Object& Value::as_object() const {
  assert(is_object());
  return std::get<Object>(v_);
}

std::string& Value::as_string_mut() {
  assert(is_string());
  return std::get<std::string>(v_);
}

Array& Value::as_array_mut() {
  assert(is_array());
  return std::get<Array>(v_);
}

Object& Value::as_object_mut() {
  assert(is_object());
  return std::get<Object>(v_);
}

// Integers beyond 2^53 may be rounded: 9007199254740993 becomes 9007199254740992.
std::optional<double> Value::number_if() const {
  switch (kind()) {
    case Kind::UInt: return static_cast<double>(std::get<uint64_t>(v_));
    case Kind::NegInt: return static_cast<double>(std::get<NegInt>(v_).v);
    case Kind::Float: return std::get<double>(v_);
    default: return std::nullopt;
  }
}

// Null means either that this is not an object or that the key is absent.
const Value* Value::get(std::string_view key) const {
  const Object* o = object_if();
  return o ? o->find(key) : nullptr;
}

// ---- Deep equality, without recursion ----

namespace {

using PendingPairs = std::vector<std::pair<const Value*, const Value*>>;

bool scalars_equal(const Value& a, const Value& b) {
  switch (a.kind()) {
    case Kind::Null: return true;
    case Kind::Bool: return a.as_bool() == b.as_bool();
    case Kind::UInt: return a.as_uint() == b.as_uint();
    case Kind::NegInt: return a.as_negint() == b.as_negint();
    // Follows floating-point rules: 0.0 equals -0.0, and NaN differs from itself.
    case Kind::Float: return a.as_float() == b.as_float();
    case Kind::String: return a.as_string() == b.as_string();
    default: return false;
  }
}

// Indexes items up to bytes.size(), so the caller must have compared the sizes first, as
// arrays_step does.
bool packed_equals_items(const std::vector<uint8_t>& bytes, const std::vector<Value>& items) {
  for (size_t i = 0; i < bytes.size(); ++i) {
    const Value& v = items[i];
    if (!v.is_uint() || v.as_uint() != bytes[i]) return false;
  }
  return true;
}

bool is_container(const Value& v) { return v.is_array() || v.is_object(); }

// Each step settles what it can at once and queues the pairs of nested containers.
bool queue_pair(const Value& a, const Value& b, PendingPairs& pending) {
  // An integer 1 and a float 1.0 differ in kind and so are unequal.
  if (a.kind() != b.kind()) return false;
  if (!is_container(a)) return scalars_equal(a, b);
  // The pointers stay valid because items() does not refill a cache once built, and comparison
  // changes nothing else.
  pending.emplace_back(&a, &b);
  return true;
}

bool arrays_step(const Array& a, const Array& b, PendingPairs& pending) {
  if (a.size() != b.size()) return false;
  // Copies that share a buffer are equal without looking at the bytes.
  if (a.is_packed() && b.is_packed()) return a.packed() == b.packed() || *a.packed() == *b.packed();
  if (a.is_packed()) return packed_equals_items(*a.packed(), b.items());
  if (b.is_packed()) return packed_equals_items(*b.packed(), a.items());
  const std::vector<Value>& x = a.items();
  const std::vector<Value>& y = b.items();
  for (size_t i = 0; i < x.size(); ++i) {
    if (!queue_pair(x[i], y[i], pending)) return false;
  }
  return true;
}

bool objects_step(const Object& a, const Object& b, PendingPairs& pending) {
  // Keys are unique, so equal sizes plus finding each key of a in b proves the key sets match, in
  // whatever order they stand.
  if (a.size() != b.size()) return false;
  for (const auto& [key, value] : a) {
    const Value* other = b.find(key);
    if (!other || !queue_pair(value, *other, pending)) return false;
  }
  return true;
}

bool finish(PendingPairs& pending) {
  while (!pending.empty()) {
    // Copies the pair out before the pop, since the steps push onto the same vector and may
    // reallocate it.
    auto [a, b] = pending.back();
    pending.pop_back();
    // queue_pair and the typed operators admit only pairs of the same kind, so testing a is enough
    // for both.
    bool same = a->is_array() ? arrays_step(a->as_array(), b->as_array(), pending)
                              : objects_step(a->as_object(), b->as_object(), pending);
    if (!same) return false;
  }
  return true;
}

}  // namespace

bool operator==(const Array& a, const Array& b) {
  PendingPairs pending;
  return arrays_step(a, b, pending) && finish(pending);
}

bool operator==(const Object& a, const Object& b) {
  PendingPairs pending;
  return objects_step(a, b, pending) && finish(pending);
}

// Two scalars are settled in queue_pair, leaving finish() an empty list. Nested containers wait on
// the heap, so depth does not use up the call stack.
bool operator==(const Value& a, const Value& b) {
  PendingPairs pending;
  return queue_pair(a, b, pending) && finish(pending);
}

}  // namespace tesk::json
