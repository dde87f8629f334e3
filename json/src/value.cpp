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

Array::Array(const Array& other) : packed_(other.packed_) {
  if (!packed_) items_ = other.items_;
}

Array& Array::operator=(const Array& other) {
  if (this == &other) return *this;
  packed_ = other.packed_;
  unpacked_cache_ = false;
  if (packed_) {
    items_.clear();
    items_.shrink_to_fit();
  } else {
    items_ = other.items_;
  }
  return *this;
}

Array::~Array() = default;

Array Array::from_bytes(std::vector<uint8_t> bytes) {
  Array a;
  a.packed_ = std::make_shared<const std::vector<uint8_t>>(std::move(bytes));
  return a;
}

Array Array::from_bytes(SharedBytes bytes) {
  Array a;
  if (bytes) a.packed_ = std::move(bytes);
  else a.packed_ = std::make_shared<const std::vector<uint8_t>>();
  return a;
}

size_t Array::size() const { return packed_ ? packed_->size() : items_.size(); }

Value Array::at(size_t i) const {
  assert(i < size());
  if (packed_) return Value(static_cast<uint64_t>((*packed_)[i]));
  return items_[i];
}

const std::vector<Value>& Array::items() const {
  if (packed_ && !unpacked_cache_) {
    items_.clear();
    items_.reserve(packed_->size());
    for (uint8_t b : *packed_) items_.emplace_back(static_cast<uint64_t>(b));
    unpacked_cache_ = true;
  }
  return items_;
}

std::vector<Value>& Array::items_mut() {
  if (packed_) {
    items();
    packed_.reset();
    unpacked_cache_ = false;
  }
  return items_;
}

void Array::push_back(Value v) { items_mut().push_back(std::move(v)); }

tl::expected<SharedBytes, size_t> Array::as_bytes() const {
  if (packed_) return packed_;
  std::vector<uint8_t> out;
  out.reserve(items_.size());
  for (size_t i = 0; i < items_.size(); ++i) {
    const Value& v = items_[i];
    if (!v.is_uint() || v.as_uint() > 255) return tl::make_unexpected(i);
    out.push_back(static_cast<uint8_t>(v.as_uint()));
  }
  return std::make_shared<const std::vector<uint8_t>>(std::move(out));
}

namespace {
bool packed_equals_items(const std::vector<uint8_t>& bytes, const std::vector<Value>& items) {
  for (size_t i = 0; i < bytes.size(); ++i) {
    const Value& v = items[i];
    if (!v.is_uint() || v.as_uint() != bytes[i]) return false;
  }
  return true;
}
}  // namespace

bool operator==(const Array& a, const Array& b) {
  if (a.size() != b.size()) return false;
  if (a.packed_ && b.packed_) return a.packed_ == b.packed_ || *a.packed_ == *b.packed_;
  if (a.packed_) return packed_equals_items(*a.packed_, b.items_);
  if (b.packed_) return packed_equals_items(*b.packed_, a.items_);
  return a.items_ == b.items_;
}

// ---- Object ----

Object::Object(std::initializer_list<Entry> entries) {
  for (const Entry& e : entries) set(e.first, e.second);
}

Object::Object(const Object& other) : entries_(other.entries_) {
  if (other.index_) index_ = std::make_unique<Index>(*other.index_);
}

Object& Object::operator=(const Object& other) {
  if (this == &other) return *this;
  entries_ = other.entries_;
  index_ = other.index_ ? std::make_unique<Index>(*other.index_) : nullptr;
  return *this;
}

Object::~Object() = default;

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
  if (index_) index_->emplace(key, entries_.size());
  entries_.emplace_back(std::move(key), std::move(value));
  if (!index_ && entries_.size() > kIndexThreshold) rebuild_index();
}

bool Object::remove(std::string_view key) {
  size_t i = position(key);
  if (i >= entries_.size()) return false;
  size_t last = entries_.size() - 1;
  if (index_) index_->erase(index_->find(key));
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
  index_->reserve(entries_.size() * 2);
  for (size_t i = 0; i < entries_.size(); ++i) index_->emplace(entries_[i].first, i);
}

bool operator==(const Object& a, const Object& b) {
  if (a.size() != b.size()) return false;
  for (const auto& [key, value] : a.entries_) {
    const Value* other = b.find(key);
    if (!other || !(*other == value)) return false;
  }
  return true;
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

std::optional<double> Value::number_if() const {
  switch (kind()) {
    case Kind::UInt: return static_cast<double>(std::get<uint64_t>(v_));
    case Kind::NegInt: return static_cast<double>(std::get<NegInt>(v_).v);
    case Kind::Float: return std::get<double>(v_);
    default: return std::nullopt;
  }
}

const Value* Value::get(std::string_view key) const {
  const Object* o = object_if();
  return o ? o->find(key) : nullptr;
}

bool operator==(const Value& a, const Value& b) { return a.v_ == b.v_; }

}  // namespace tesk::json
