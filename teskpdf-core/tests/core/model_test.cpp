// Object model and document table: dictionary rules, reference resolution, typed getters,
// copies, document operations, import and reachability (also on very deep or long inputs).
#include "core/model.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <random>
#include <thread>
#include <variant>

namespace tesk::pdf {
namespace {

PdfObject I(int64_t v) { return PdfObject::integer(v); }
PdfObject N(std::string n) { return PdfObject::name(std::move(n)); }
// The generation is mostly left at 0, since lookups in these tests go by number alone.
PdfObject R(uint32_t n, uint16_t g = 0) { return PdfObject::reference(n, g); }

// Keeps entry order and repeated keys, so comparing the result checks positions as well as
// contents.
std::vector<std::string> keys_of(const Dictionary& d) {
  std::vector<std::string> out;
  for (const auto& e : d) out.push_back(e.key);
  return out;
}

SharedBytes buffer_of(std::string_view s) { return std::make_shared<const Bytes>(s.begin(), s.end()); }

// ---- Dictionary ----

TEST(Dictionary, SetReplacesFirstOfRepeatedKeyInPlace) {
  Dictionary d;
  d.push_back("A", I(1));
  d.push_back("B", I(2));
  d.push_back("A", I(3));
  // Only the first "A" is rewritten. The entry at index 2 keeps its 3, and a lookup gives 9
  // because it takes the first match.
  dict_set(d, "A", I(9));
  ASSERT_EQ(keys_of(d), (std::vector<std::string>{"A", "B", "A"}));
  EXPECT_EQ(d.entries()[0].value.as_integer(), 9);
  EXPECT_EQ(d.entries()[2].value.as_integer(), 3);
  EXPECT_EQ(dict_find(d, "A")->as_integer(), 9);
}

TEST(Dictionary, SetNullRemovesEveryEntryAndAbsentKeyIsNoop) {
  Dictionary d;
  d.push_back("A", I(1));
  d.push_back("B", I(2));
  d.push_back("A", I(3));
  // Setting Null means removal, so on an absent key it changes nothing. On "A" below it takes out
  // both copies, not just the first.
  dict_set(d, "Z", PdfObject());
  EXPECT_EQ(keys_of(d), (std::vector<std::string>{"A", "B", "A"}));
  dict_set(d, "A", PdfObject());
  EXPECT_EQ(keys_of(d), (std::vector<std::string>{"B"}));
  dict_set(d, "C", I(4));
  dict_remove(d, "B");
  EXPECT_EQ(keys_of(d), (std::vector<std::string>{"C"}));
}

TEST(Dictionary, KeysAreCaseSensitiveBytes) {
  Dictionary d;
  dict_set(d, "Type", N("Page"));
  dict_set(d, "type", N("other"));
  EXPECT_EQ(d.size(), 2u);
  EXPECT_EQ(dict_find(d, "Type")->as_name(), "Page");
  EXPECT_EQ(dict_find(d, "TYPE"), nullptr);
  *dict_get_mut(d, "type") = I(5);
  EXPECT_EQ(dict_find(d, "type")->as_integer(), 5);
}

// Large dictionaries use a key index; every operation must agree with a plain linear model.
TEST(Dictionary, IndexedDictionaryMatchesLinearModel) {
  // The seed is fixed, so each run performs the same sequence of operations and a failure can be
  // repeated.
  std::mt19937 rng(7);
  Dictionary d;
  std::vector<std::pair<std::string, int64_t>> model;
  auto model_find = [&](const std::string& k) -> const int64_t* {
    for (auto& [mk, mv] : model)
      if (mk == k) return &mv;
    return nullptr;
  };
  for (int step = 0; step < 20000; ++step) {
    // With 300 keys over 20,000 steps, keys are set, repeated, removed and added again many times,
    // which is what puts a key index under strain.
    const std::string key = "K" + std::to_string(rng() % 300);
    const int op = static_cast<int>(rng() % 10);
    if (op < 6) {
      dict_set(d, key, I(step));
      bool found = false;
      // The model follows the dictionary's rule: replace the first entry with this key and stop,
      // or append when there is none.
      for (auto& [mk, mv] : model)
        if (mk == key) {
          mv = step;
          found = true;
          break;
        }
      if (!found) model.emplace_back(key, step);
    } else if (op < 7) {
      // push_back appends without looking for the key, so this branch creates the repeats that
      // later sets and removals have to handle.
      d.push_back(key, I(step));
      model.emplace_back(key, step);
    } else if (op < 8) {
      dict_remove(d, key);
      std::erase_if(model, [&](auto& e) { return e.first == key; });
    } else {
      const PdfObject* v = dict_find(d, key);
      const int64_t* m = model_find(key);
      // Both sides must agree on presence before the values are read. This also guards the
      // dereference of m below.
      ASSERT_EQ(v == nullptr, m == nullptr) << key;
      if (v) {
        ASSERT_EQ(v->as_integer(), *m);
      }
    }
  }
  // Lookups alone would not notice a wrong order or a stray repeat, so the full entry lists are
  // compared at the end.
  ASSERT_EQ(d.size(), model.size());
  for (size_t i = 0; i < model.size(); ++i) {
    EXPECT_EQ(d.entries()[i].key, model[i].first);
    EXPECT_EQ(d.entries()[i].value.as_integer(), model[i].second);
  }
}

// Built key by key with dict_set, a million keys must not cost a million squared compares.
TEST(Dictionary, MillionKeysBuiltKeyByKey) {
  constexpr int kKeys = 1'000'000;
  Dictionary d;
  for (int i = 0; i < kKeys; ++i) dict_set(d, "K" + std::to_string(i), I(i));
  dict_set(d, "K17", I(-1));  // a repeat keeps its first position
  // The size is still one million because the second "K17" replaced a value instead of adding an
  // entry.
  ASSERT_EQ(d.size(), static_cast<size_t>(kKeys));
  EXPECT_EQ(d.entries()[17].value.as_integer(), -1);
  EXPECT_EQ(dict_find(d, "K999999")->as_integer(), 999999);
  EXPECT_EQ(dict_find(d, "K1000000"), nullptr);
}

// ---- References and typed getters ----

// Objects 1..len-1 each refer to the next; object len holds 42.
Document chain_document(uint32_t len) {
  Document doc;
  // With len 1 the loop does not run and object 1 holds 42 directly. The generation 3 in the links
  // has no effect on the lookup.
  for (uint32_t k = 1; k < len; ++k) set_object(doc, k, R(k + 1, 3));
  set_object(doc, len, I(42));
  return doc;
}

TEST(Resolve, ChainLimitAndMissingTargets) {
  struct Case {
    uint32_t chain;
    bool resolves;
  };
  // Counting R(1) itself, a chain of 65 objects takes 65 lookups and still resolves, while 66
  // gives Null. The two middle cases pin down the exact limit.
  for (const Case c : {Case{1, true}, Case{64, true}, Case{65, true}, Case{66, false}, Case{200, false}}) {
    Document doc = chain_document(c.chain);
    const PdfObject& v = resolve_reference(doc, R(1));
    if (c.resolves) {
      EXPECT_EQ(v.as_integer(), 42) << c.chain;
    } else {
      EXPECT_TRUE(v.is_null()) << c.chain;
      // Addresses are compared, not just values: a failed lookup returns a reference to the one
      // shared Null object.
      EXPECT_EQ(&v, &shared_null());
    }
  }
  Document doc;
  set_object(doc, 5, R(5));  // a reference to itself
  set_object(doc, 6, N("X"));
  EXPECT_EQ(&resolve_reference(doc, R(5)), &shared_null());
  EXPECT_EQ(resolve_reference(doc, R(6, 99)).as_name(), "X");  // generation ignored
  EXPECT_EQ(&resolve_reference(doc, R(7)), &shared_null());
  // The table is a temporary, so the result must refer to something that outlives it, which the
  // shared Null does.
  EXPECT_EQ(&resolve_reference(ObjectTable{}, R(1)), &shared_null());
  const PdfObject plain = I(3);
  EXPECT_EQ(&resolve_reference(doc, plain), &plain);  // borrowed, not copied
  EXPECT_EQ(resolve_cloned(doc, R(6)).as_name(), "X");
  EXPECT_TRUE(resolve_cloned(doc, R(7)).is_null());
  EXPECT_EQ(resolved_name_bytes(doc, R(6)), std::optional<std::string>("X"));
  EXPECT_EQ(resolved_name_bytes(doc, I(1)), std::nullopt);
}

TEST(Resolve, DictFindKeepsReferenceDictGetFollowsIt) {
  Document doc;
  set_object(doc, 5, N("Five"));
  // The stored generation is 7 while the reference below carries 0. It must still resolve.
  doc.objects[5].generation = 7;
  Dictionary d;
  dict_set(d, "K", R(5, 0));
  dict_set(d, "M", R(6));
  EXPECT_TRUE(dict_find(d, "K")->is_reference());
  EXPECT_EQ(dict_get(doc, d, "K").as_name(), "Five");
  EXPECT_EQ(&dict_get(doc, d, "M"), &shared_null());
  EXPECT_EQ(&dict_get(doc, d, "Absent"), &shared_null());

  // A stream stands in for its dictionary: both dict_get_resolved and resolve_to_dict look into
  // s.dict when they meet one.
  Stream s{Dictionary{}, StreamData::owned({1, 2})};
  dict_set(s.dict, "Sub", I(8));
  set_object(doc, 9, PdfObject(std::move(s)));
  EXPECT_EQ(dict_get_resolved(doc, R(9), "Sub").as_integer(), 8);
  EXPECT_EQ(&dict_get_resolved(doc, I(1), "Sub"), &shared_null());
  EXPECT_EQ(*resolve_to_dict(doc, &doc.objects[9].object), (Dictionary{{"Sub", I(8)}}));
  // A null pointer and an object that is neither dictionary nor stream both give nullopt, so
  // callers need no check of their own beforehand.
  EXPECT_EQ(resolve_to_dict(doc, nullptr), std::nullopt);
  EXPECT_EQ(resolve_to_dict(doc, &doc.objects[5].object), std::nullopt);
}

TEST(Resolve, TypedGetters) {
  struct Case {
    PdfObject value;
    std::optional<int64_t> integer;
    std::optional<double> number;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const int64_t max = std::numeric_limits<int64_t>::max();
  const int64_t min = std::numeric_limits<int64_t>::min();
  // Reals are cut toward zero, so -2.9 gives -2, and values out of range are clamped.
  // 9223372036854775808.0 is 2^63, one more than the largest int64_t, so it has to become max; its
  // negative is exactly min. Strings, names and booleans give no number, even when the text is
  // "7".
  const Case cases[] = {
      {PdfObject::real(2.9), 2, 2.9},
      {PdfObject::real(-2.9), -2, -2.9},
      {PdfObject::real(1e300), max, 1e300},
      {PdfObject::real(-1e300), min, -1e300},
      {PdfObject::real(9223372036854775808.0), max, 9223372036854775808.0},
      {PdfObject::real(-9223372036854775808.0), min, -9223372036854775808.0},
      {PdfObject::real(std::numeric_limits<double>::infinity()), max, std::numeric_limits<double>::infinity()},
      {I(7), 7, 7.0},
      {PdfObject::string("7"), std::nullopt, std::nullopt},
      {N("7"), std::nullopt, std::nullopt},
      {PdfObject::boolean(true), std::nullopt, std::nullopt},
  };
  Document doc;
  for (const auto& c : cases) {
    Dictionary d;
    dict_set(d, "V", c.value);
    // Object 1 is overwritten in each round, so "Ref" leads to the current case and the reference
    // path is held to the same integer result.
    set_object(doc, 1, c.value);
    dict_set(d, "Ref", R(1));
    EXPECT_EQ(dict_get_integer(doc, d, "V"), c.integer);
    EXPECT_EQ(dict_get_integer(doc, d, "Ref"), c.integer);
    EXPECT_EQ(dict_get_number(doc, d, "V"), c.number);
  }
  Dictionary d;
  // NaN is kept out of the table because it never equals itself, so the comparison there would
  // fail. Read as an integer it gives 0.
  dict_set(d, "V", PdfObject::real(nan));
  EXPECT_EQ(dict_get_integer(doc, d, "V"), 0);
  EXPECT_TRUE(std::isnan(*dict_get_number(doc, d, "V")));
  dict_set(d, "S", PdfObject::string("Name"));
  dict_set(d, "N", N("Name"));
  // A string with the same text is not accepted as a name; only a real name object is.
  EXPECT_EQ(dict_get_name(doc, d, "S"), std::nullopt);
  EXPECT_EQ(dict_get_name(doc, d, "Absent"), std::nullopt);
  EXPECT_EQ(dict_get_name(doc, d, "N"), std::optional<std::string_view>("Name"));
  EXPECT_EQ(dict_get_integer(doc, d, "Absent"), std::nullopt);
}

// ---- Values, streams, copies ----

TEST(Object, KindsInOrderAndMovedFromIsNull) {
  const PdfObject values[] = {PdfObject(), PdfObject::boolean(true), I(1), PdfObject::real(1.5), N("A"),
                              PdfObject::string("s", StringFormat::Hex), PdfObject::array(),
                              PdfObject::dict(), PdfObject::stream(Dictionary{}, StreamData{}), R(1)};
  // The numeric value of kind() must equal the position in the list above, so the order of that
  // list is part of the check.
  for (size_t i = 0; i < std::size(values); ++i) EXPECT_EQ(static_cast<size_t>(values[i].kind()), i);
  PdfObject a = PdfObject::array({I(1), I(2)});
  PdfObject b = std::move(a);
  EXPECT_TRUE(a.is_null());  // NOLINT(bugprone-use-after-move)
  EXPECT_EQ(b.as_array().size(), 2u);
  // Assigning a child over its parent keeps the child.
  PdfObject nested = PdfObject::array({PdfObject::array({I(5)})});
  // The source lives inside the target. If the old array were released before its child was taken
  // out, the child would be destroyed with it.
  nested = std::move(nested.as_array_mut()[0]);
  EXPECT_EQ(nested, PdfObject::array({I(5)}));
}

// Moves, copies and assignments between every pair of kinds: the moved value arrives whole,
// what it replaced is released, the source is Null; typed access of another kind throws.
TEST(Object, EveryKindMovesCopiesAndAssignsOverEveryKind) {
  // Builds a fresh value for each call, because the moves below use theirs up. Names appear twice
  // since a table name and a heap name are stored differently, which makes 11 forms for ten kinds.
  auto make = [](size_t i) -> PdfObject {
    switch (i) {
      case 0: return PdfObject();
      case 1: return PdfObject::boolean(true);
      case 2: return I(-7);
      case 3: return PdfObject::real(2.5);
      case 4: return N("Type");                   // a table name
      case 5: return N(std::string(40, 'n'));     // a heap name
      case 6: return PdfObject::string(std::string(100, 's'), StringFormat::Hex);
      case 7: return PdfObject::array({I(1), N("Own"), PdfObject::array({R(3)})});
      case 8: return PdfObject::dict(Dictionary{{"K", PdfObject::string("v")}, {"Own", N("Own")}});
      case 9: return PdfObject::stream(Dictionary{{"Length", I(3)}}, StreamData::owned({1, 2, 3}));
      default: return R(9, 2);
    }
  };
  constexpr size_t kKinds = 11;
  for (size_t i = 0; i < kKinds; ++i) {
    SCOPED_TRACE(i);
    const PdfObject original = make(i);
    PdfObject copy = original;
    EXPECT_EQ(copy, original);
    PdfObject moved(std::move(copy));
    EXPECT_TRUE(copy.is_null());  // NOLINT(bugprone-use-after-move)
    EXPECT_EQ(moved, original);
    // Moving a value onto itself must leave it unchanged, not Null as an ordinary move leaves its
    // source.
    PdfObject& self = moved;
    moved = std::move(self);
    EXPECT_EQ(moved, original);
    // All 121 pairs of old and new form are tried, once by move and once by copy, so each form has
    // to release and be released by each other form.
    for (size_t j = 0; j < kKinds; ++j) {
      SCOPED_TRACE(j);
      PdfObject target = make(j);
      PdfObject source = make(i);
      target = std::move(source);
      EXPECT_TRUE(source.is_null());  // NOLINT(bugprone-use-after-move)
      EXPECT_EQ(target, original);
      PdfObject assigned = make(j);
      assigned = original;
      EXPECT_EQ(assigned, original);
    }
    // A typed getter must throw on a value of another kind instead of reading its storage as the
    // wrong type.
    if (!original.is_integer()) {
      EXPECT_THROW((void)original.as_integer(), std::bad_variant_access);
    }
    if (!original.is_array()) {
      EXPECT_THROW((void)original.as_array(), std::bad_variant_access);
    }
    if (!original.is_name()) {
      EXPECT_THROW((void)original.as_name(), std::bad_variant_access);
    }
    if (!original.is_reference()) {
      EXPECT_THROW((void)original.as_reference(), std::bad_variant_access);
    }
  }
}

TEST(Object, StreamWindowsAreClamped) {
  const SharedBytes buf = buffer_of("0123456789");
  struct Case {
    uint64_t start, end;
    std::string bytes;
  };
  // Ends past the 10-byte buffer are cut back, so 8..50 gives "89". A reversed range, or one that
  // starts past the end, gives an empty window instead of an error.
  for (const auto& c : {Case{2, 5, "234"}, Case{5, 2, ""}, Case{8, 50, "89"}, Case{20, 30, ""}, Case{0, 10, "0123456789"}}) {
    const StreamData d = StreamData::shared(buf, c.start, c.end);
    auto s = d.bytes();
    EXPECT_EQ(std::string(s.begin(), s.end()), c.bytes) << c.start << ".." << c.end;
  }
  EXPECT_TRUE(StreamData{}.is_owned());
  EXPECT_EQ(StreamData{}.size(), 0u);
}

TEST(Object, ClonedSharedStreamOutlivesItsDocument) {
  PdfObject clone;
  // Kept only to compare addresses while the document is alive; it does not keep the buffer alive.
  const Bytes* original = nullptr;
  {
    Document doc;
    doc.source = buffer_of("xx stream data yy");
    original = doc.source.get();
    // The 17-byte source has "stream data" at bytes 3 to 13. The end offset 14 is exclusive, which
    // matches the Length of 11.
    Stream s{Dictionary{}, StreamData::shared(doc.source, 3, 14)};
    dict_set(s.dict, "Length", I(11));
    insert_loaded_object(doc, 4, 0, PdfObject(std::move(s)), ByteWindow(doc.source, 0, 17));
    clone = clone_object(doc.objects[4].object);
    ASSERT_EQ(clone.as_stream().data.shared_window()->buffer.get(), original);  // no bytes copied
    EXPECT_EQ(doc.source.use_count(), 4);  // document, its stream, its raw window, the clone
  }
  auto s = clone.as_stream().data.bytes();
  EXPECT_EQ(std::string(s.begin(), s.end()), "stream data");
  // With the document gone, the clone is the last owner of the buffer, and that alone keeps its
  // bytes readable.
  EXPECT_EQ(clone.as_stream().data.shared_window()->buffer.use_count(), 1);
}

TEST(Object, CloneIsDeepAndKeepsRepeatedKeysAndFormats) {
  Dictionary d;
  // Pushed rather than set, so that the key "A" really appears twice. A clone that rebuilt the
  // dictionary with dict_set would lose one of them.
  d.push_back("A", PdfObject::array({I(1), PdfObject::string("x", StringFormat::Hex)}));
  d.push_back("A", I(2));
  d.push_back("S", PdfObject::stream(Dictionary{{"L", I(1)}}, StreamData::owned({9})));
  PdfObject original(std::move(d));
  PdfObject copy = clone_object(original);
  EXPECT_EQ(copy, original);
  EXPECT_EQ(keys_of(copy.as_dict()), (std::vector<std::string>{"A", "A", "S"}));
  EXPECT_EQ(copy.as_dict().entries()[0].value.as_array()[1].as_string().format, StringFormat::Hex);
  // Editing by position reaches one particular entry even when its key is repeated. These edits go
  // into the copy's array and stream bytes, and the original must show neither.
  copy.as_dict_mut().value_at(0).as_array_mut().push_back(I(3));
  (*copy.as_dict_mut().value_at(2).as_stream_mut().data.owned_bytes_mut())[0] = 7;
  EXPECT_EQ(original.as_dict().entries()[0].value.as_array().size(), 2u);
  EXPECT_EQ(original.as_dict().entries()[2].value.as_stream().data.bytes()[0], 9);
  EXPECT_FALSE(copy == original);

  const std::optional<Dictionary> none;
  EXPECT_EQ(clone_optional_dict(none), std::nullopt);
  EXPECT_EQ(clone_object_list(std::nullopt), std::nullopt);
  const std::vector<PdfObject> items{I(1), N("B")};
  EXPECT_EQ(clone_object_slice(items), items);
  EXPECT_EQ(clone_dict_entries(original.as_dict().entries()), original.as_dict());
  EXPECT_EQ(name_object("Q"), N("Q"));
}

// Nesting far beyond any parser limit: copy, compare and release must not use the stack
// once per level.
TEST(Object, VeryDeepValuesCopyCompareAndRelease) {
  // The value grows from the inside out: each round moves the whole of it into a new array,
  // dictionary or stream. The three alternate, so the nesting passes through all the container
  // kinds.
  constexpr int kDepth = 200'000;
  PdfObject deep = I(1);
  for (int i = 0; i < kDepth; ++i) {
    if (i % 3 == 0) {
      Array a;
      a.push_back(std::move(deep));
      a.push_back(I(i));
      deep = PdfObject(std::move(a));
    } else if (i % 3 == 1) {
      Dictionary d;
      d.push_back("K", std::move(deep));
      deep = PdfObject(std::move(d));
    } else {
      Dictionary d;
      d.push_back("K", std::move(deep));
      deep = PdfObject::stream(std::move(d), StreamData{});
    }
  }
  PdfObject copy = deep;
  // Compared as a plain bool, so a failure does not try to print a value 200,000 levels deep.
  EXPECT_TRUE(copy == deep);
  Document doc;
  set_object(doc, 1, std::move(copy));
  // Releases the first deep value through the document; assigning Null below releases the second
  // directly. Both paths must do without recursion.
  remove_object(doc, 1);
  deep = PdfObject();
  EXPECT_TRUE(doc.objects.empty());
}

// ---- Names ----

// Common names are shared table entries, others heap strings owned by their handle; either
// way a name is its bytes: equality, lookups and copies never depend on which form it took.
TEST(Name, TableAndHeapNamesBehaveAlike) {
  struct Case {
    std::string bytes;
    bool interned;
  };
  // The empty name is a table entry too. "Typ", "TypeX" and "type" are near misses that must not
  // match "Type". The name with a zero byte is built with an explicit length of 5, as it would
  // otherwise end after "Ty".
  const Case cases[] = {{"Type", true},      {"FlateDecode", true}, {"", true},
                        {"Typ", false},      {"TypeX", false},      {"type", false},
                        {std::string("Ty\0pe", 5), false}, {std::string(100, 'x'), false}, {"Own#20Key", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes);
    const Name n(c.bytes);
    EXPECT_EQ(n.str(), c.bytes);
    EXPECT_EQ(n.interned(), c.interned);
    EXPECT_EQ(Name(std::string(c.bytes)).interned(), c.interned);
    Name copy = n;
    EXPECT_EQ(copy, n);
    EXPECT_EQ(&copy.str() == &n.str(), c.interned);  // a heap name's copy has bytes of its own
    Name moved = std::move(copy);
    // A moved-from name is the empty name, so it stays usable.
    EXPECT_TRUE(copy.empty());  // NOLINT(bugprone-use-after-move)
    EXPECT_EQ(moved, c.bytes);
    EXPECT_FALSE(n == c.bytes + "!");
    EXPECT_FALSE(Name(c.bytes + "!") == n);

    const PdfObject v = PdfObject::name(c.bytes);
    EXPECT_TRUE(v.is_name(c.bytes));
    EXPECT_FALSE(v.is_name(c.bytes + "!"));
    EXPECT_EQ(v, name_object(c.bytes));
    EXPECT_EQ(*v.name_if(), c.bytes);

    // As keys: first entry wins, set replaces it in place, remove takes every copy, and a
    // copy of the dictionary keeps its keys after the original is gone.
    auto d = std::make_unique<Dictionary>();
    d->push_back(c.bytes, I(1));
    d->push_back("Other", I(2));
    d->push_back(c.bytes, I(3));
    EXPECT_EQ(*d->find(c.bytes), I(1));
    d->set(c.bytes, I(4));
    EXPECT_EQ(d->entries()[0].value, I(4));
    EXPECT_EQ(d->find(c.bytes + "!"), nullptr);
    // Copied before the original is destroyed. Heap keys that merely pointed into the original
    // would dangle after the reset.
    const Dictionary kept = *d;
    d.reset();
    EXPECT_EQ(keys_of(kept), (std::vector<std::string>{c.bytes, "Other", c.bytes}));
    Dictionary edited = kept;
    EXPECT_TRUE(edited.remove(c.bytes));
    EXPECT_EQ(keys_of(edited), (std::vector<std::string>{"Other"}));
  }
  // Handles compare by bytes whichever way each was made (table or heap, copied, moved).
  for (const Case& a : cases) {
    // Each pair is compared both ways round, with y copied once and moved once, so equality must
    // not depend on the storage form or on how the handle was made.
    for (const Case& b : cases) {
      const Name x(a.bytes);
      Name y(std::string(b.bytes));
      const Name y_copy = y;
      const Name y_moved = std::move(y);
      EXPECT_EQ(x == y_copy, a.bytes == b.bytes) << a.bytes << " / " << b.bytes;
      EXPECT_EQ(y_moved == x, a.bytes == b.bytes) << a.bytes << " / " << b.bytes;
    }
  }
}

// The table is built once and only read: threads creating the same names at once all get
// the same shared bytes, and heap names stay their own.
TEST(Name, TableIsSharedByThreads) {
  constexpr int kThreads = 8;
  std::vector<const std::string*> seen(kThreads, nullptr);
  // Each thread writes only its own slot in seen and wrong, so no lock is needed. The main thread
  // reads them after the joins.
  std::vector<int> wrong(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 20'000; ++i) {
        Name common(i % 2 ? "Resources" : "MediaBox");
        Name own("Own" + std::to_string(i));
        wrong[t] += !common.interned() || own.interned() || own != "Own" + std::to_string(i);
        // At i == 1 the name is "Resources" in each thread, so the saved addresses can be
        // compared. They remain valid after the handle is gone because a table name's bytes belong
        // to the shared table.
        if (i == 1) seen[t] = &common.str();
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < kThreads; ++t) {
    EXPECT_EQ(wrong[t], 0);
    EXPECT_EQ(seen[t], seen[0]);
  }
}

// ---- Document ----

TEST(Document, NewDocumentHoldsExactlyPagesAndCatalog) {
  const Document doc = new_document();
  ASSERT_EQ(collect_object_numbers(doc), (std::vector<uint32_t>{1, 2}));
  EXPECT_EQ(doc.next_number, 3u);
  // The source buffer exists but is empty, so the pointer can be followed even though no file was
  // loaded.
  EXPECT_TRUE(doc.source && doc.source->empty());
  EXPECT_FALSE(doc.recovered || doc.xref_rebuilt || doc.misplaced_object_referenced || doc.encrypted);
  Dictionary pages{{"Type", N("Pages")}, {"Kids", PdfObject::array()}, {"Count", I(0)}};
  Dictionary catalog{{"Type", N("Catalog")}, {"Pages", R(1)}};
  EXPECT_EQ(doc.objects.at(1).object, PdfObject(pages));
  EXPECT_EQ(doc.objects.at(2).object, PdfObject(catalog));
  for (const auto& [n, e] : doc.objects) {
    // The new objects count as modified and have no raw window, as there are no source bytes
    // behind them.
    EXPECT_TRUE(e.modified);
    EXPECT_FALSE(e.raw);
    EXPECT_EQ(e.generation, 0);
  }
  EXPECT_EQ(doc.trailer, (Dictionary{{"Root", R(2)}}));
  EXPECT_EQ(catalog_dict(doc), &doc.objects.at(2).object.as_dict());
}

TEST(Document, NumberingRules) {
  Document doc = new_document();
  set_object(doc, 10, I(1));
  // Storing a number at or above next_number moves the counter to one past it. The later store at
  // 2 lies below, so the counter stays at 12.
  EXPECT_EQ(doc.next_number, 11u);
  EXPECT_EQ(add_object(doc, I(2)), (Reference{11, 0}));
  set_object(doc, 2, I(3));
  EXPECT_EQ(doc.next_number, 12u);
  remove_object(doc, 11);
  EXPECT_EQ(add_object(doc, I(4)).number, 12u);  // the removed number is not reused
  // Loading also raises the counter, but it keeps the given generation and does not mark the entry
  // as modified.
  insert_loaded_object(doc, 40, 3, I(5), std::nullopt);
  EXPECT_EQ(doc.next_number, 41u);
  EXPECT_EQ(doc.objects.at(40).generation, 3);
  EXPECT_FALSE(doc.objects.at(40).modified);
  insert_loaded_object(doc, 40, 0, I(6), std::nullopt);  // the last store wins
  EXPECT_EQ(doc.objects.at(40).object.as_integer(), 6);

  // The caller's Length of 99 is replaced in place by the real size, 3, so the key order stays as
  // it was passed in.
  const uint32_t s = add_stream_object(doc, Bytes{1, 2, 3}, {{"Filter", N("X")}, {"Length", I(99)}});
  const Stream& st = doc.objects.at(s).object.as_stream();
  EXPECT_EQ(keys_of(st.dict), (std::vector<std::string>{"Filter", "Length"}));
  EXPECT_EQ(dict_find(st.dict, "Length")->as_integer(), 3);
  EXPECT_TRUE(st.data.is_owned());

  // Removing an object also clears its position in both cross-reference maps. The container set is
  // left alone, so number 12 is still known there.
  doc.offsets[12] = 100;
  doc.compressed[12] = {7, 0};
  doc.xref_stream_numbers.insert(12);
  remove_object(doc, 12);
  EXPECT_FALSE(doc.offsets.count(12) || doc.compressed.count(12));
  EXPECT_TRUE(doc.xref_stream_numbers.count(12));
}

TEST(Document, NextObjectNumberIgnoresNullsAndContainers) {
  Document doc = new_document();
  // The counter is set far too high on purpose. The result of 3 shows that next_object_number goes
  // by the stored objects: 1 and 2 count, the Null at 9 does not.
  doc.next_number = 500;
  set_object(doc, 9, PdfObject());
  doc.next_number = 500;
  EXPECT_EQ(next_object_number(doc), 3u);
  set_object(doc, 7, PdfObject::stream(Dictionary{{"Type", N("ObjStm")}}, StreamData{}));
  // Being listed here is what makes number 7 a container. It is then ignored, and the answer stays
  // 3.
  doc.xref_stream_numbers.insert(7);
  EXPECT_EQ(next_object_number(doc), 3u);
  EXPECT_EQ(next_object_number(Document{}), 1u);
  set_object(doc, std::numeric_limits<uint32_t>::max(), I(1));
  // The result is 2^32, which does not fit in 32 bits, so the function returns a wider type. The
  // document's own counter stops at the largest number instead of wrapping to 0.
  EXPECT_EQ(next_object_number(doc), 4294967296u);
  EXPECT_EQ(doc.next_number, std::numeric_limits<uint32_t>::max());
}

// At the top of the number range next_number cannot rise further; new objects then take
// free numbers below instead of overwriting the object stored at the top.
TEST(Document, AddObjectAtTopOfRangeNeverOverwrites) {
  constexpr uint32_t kTop = std::numeric_limits<uint32_t>::max();
  Document doc = new_document();
  set_object(doc, kTop, N("top"));
  set_object(doc, kTop - 1, N("below"));
  // The two top numbers are taken, so the search goes downward and finds 4294967293, then one less
  // for the next object.
  EXPECT_EQ(add_object(doc, I(1)).number, kTop - 2);
  EXPECT_EQ(add_object(doc, I(2)).number, kTop - 3);
  EXPECT_EQ(doc.objects.at(kTop).object, N("top"));
  EXPECT_EQ(doc.objects.at(kTop - 1).object, N("below"));
  Document fresh;
  fresh.next_number = kTop;
  EXPECT_EQ(add_object(fresh, I(1)).number, kTop);  // the top number itself while it is free
}

TEST(Document, EntryUpdatesMarkModifiedAndDropRaw) {
  Document doc;
  doc.source = buffer_of("[1 2] <</A 1>>");
  // The windows cover "[1 2]" (bytes 0 to 4) and the dictionary (bytes 6 to 13). The entries start
  // out unmodified with raw bytes, which the updates below must drop.
  insert_loaded_object(doc, 1, 0, PdfObject::array({I(1), I(2)}), ByteWindow(doc.source, 0, 5));
  insert_loaded_object(doc, 2, 0, PdfObject(Dictionary{{"A", I(1)}, {"B", I(2)}}), ByteWindow(doc.source, 6, 14));
  // An array has no keys, so its value stays the same, yet the entry is still marked modified and
  // loses its raw window.
  set_object_entry(doc, 1, "K", I(9));
  EXPECT_EQ(doc.objects[1].object, PdfObject::array({I(1), I(2)}));
  EXPECT_TRUE(doc.objects[1].modified);
  EXPECT_FALSE(doc.objects[1].raw);
  set_object_entry(doc, 2, "A", PdfObject());
  EXPECT_EQ(doc.objects[2].object, PdfObject(Dictionary{{"B", I(2)}}));
  EXPECT_TRUE(doc.objects[2].modified && !doc.objects[2].raw);
  set_object_entry(doc, 2, "C", I(3));
  remove_object_entry(doc, 2, "B");
  EXPECT_EQ(doc.objects[2].object, PdfObject(Dictionary{{"C", I(3)}}));
  set_object_entry(doc, 3, "C", I(3));  // absent: nothing happens
  EXPECT_FALSE(doc.objects.count(3));
  EXPECT_EQ(object_for_update(doc, 3), nullptr);
}

TEST(Document, CatalogAndXfa) {
  struct Case {
    const char* what;
    std::function<void(Document&)> setup;
    bool catalog;
    bool xfa;
  };
  const Case cases[] = {
      {"no Root", [](Document& d) { d.trailer.clear(); }, false, false},
      {"Root integer", [](Document& d) { dict_set(d.trailer, "Root", I(2)); }, false, false},
      {"Root missing object", [](Document& d) { dict_set(d.trailer, "Root", R(77)); }, false, false},
      {"no AcroForm", [](Document&) {}, true, false},
      {"AcroForm not a dict", [](Document& d) { set_object_entry(d, 2, "AcroForm", I(1)); }, true, false},
      {"XFA to null", [](Document& d) {
         // The reference leads to a stored Null, which counts as no XFA at all: the value has to
         // be resolved before it is judged.
         set_object(d, 5, PdfObject());
         set_object_entry(d, 2, "AcroForm", PdfObject(Dictionary{{"XFA", R(5)}}));
       }, true, false},
      {"XFA stream", [](Document& d) {
         set_object(d, 5, PdfObject::stream(Dictionary{}, StreamData{}));
         // Here both steps go through references, AcroForm to object 6 and XFA to object 5, so
         // has_xfa must resolve each of them.
         set_object(d, 6, PdfObject(Dictionary{{"XFA", R(5)}}));
         set_object_entry(d, 2, "AcroForm", R(6));
       }, true, true},
      {"XFA array", [](Document& d) {
         set_object_entry(d, 2, "AcroForm", PdfObject(Dictionary{{"XFA", PdfObject::array()}}));
       }, true, true},
      {"catalog stream", [](Document& d) {
         // A stream in the catalog's place is accepted through its dictionary, and even the
         // integer 0 counts as an XFA value because it is not Null.
         set_object(d, 2, PdfObject::stream(Dictionary{{"AcroForm", PdfObject(Dictionary{{"XFA", I(0)}})}}, StreamData{}));
       }, true, true},
  };
  for (const auto& c : cases) {
    // A new document for each case, with its catalog at number 2, so one setup cannot affect the
    // next.
    Document doc = new_document();
    c.setup(doc);
    EXPECT_EQ(catalog_dict(doc) != nullptr, c.catalog) << c.what;
    EXPECT_EQ(has_xfa(doc), c.xfa) << c.what;
  }
}

// ---- Import ----

TEST(Import, CyclesRepeatsAndMissingTargets) {
  Document src;
  // Objects 4 and 8 refer to each other, so a number must be mapped before its contents are
  // walked, or the import would never end.
  set_object(src, 4, PdfObject(Dictionary{{"Other", R(8)}, {"Name", N("four")}}));
  set_object(src, 8, PdfObject(Dictionary{{"Back", R(4)}, {"Gone", R(30)}}));
  Document dst = new_document();
  ImportMap map;
  const PdfObject a = import_object(dst, map, src, R(4));
  const PdfObject b = import_object(dst, map, src, R(8));
  const PdfObject again = import_object(dst, map, src, R(4, 5));
  // The target already holds 1 and 2, so source object 4 becomes 3, object 8 becomes 4 when it is
  // met inside it, and the missing 30 becomes 5. The later calls find 8 and 4 in the map and add
  // nothing; the generation 5 is ignored.
  EXPECT_EQ(a, R(3));
  EXPECT_EQ(b, R(4));
  EXPECT_EQ(again, R(3));
  EXPECT_EQ(dst.objects.at(3).object, PdfObject(Dictionary{{"Other", R(4)}, {"Name", N("four")}}));
  EXPECT_EQ(dst.objects.at(4).object, PdfObject(Dictionary{{"Back", R(3)}, {"Gone", R(5)}}));
  // A missing target still gets a number of its own, holding Null, so the reference to it stays
  // valid in the new document.
  EXPECT_TRUE(dst.objects.at(5).object.is_null());
  EXPECT_EQ(dst.next_number, 6u);
  EXPECT_EQ(map, (ImportMap{{4, 3}, {8, 4}, {30, 5}}));
}

TEST(Import, RawWindowKeptOnlyWithoutReferences) {
  Document src;
  src.source = buffer_of("0123456789abcdefghij");
  Stream font{Dictionary{{"Length1", I(3)}, {"Length", I(3)}}, StreamData::shared(src.source, 10, 13)};
  insert_loaded_object(src, 1, 0, PdfObject(std::move(font)), ByteWindow(src.source, 0, 20));
  insert_loaded_object(src, 2, 0, PdfObject(Dictionary{{"Type", N("Page")}, {"Parent", R(3)}}), ByteWindow(src.source, 0, 5));
  // The reference sits two arrays deep, so the check for references has to search nested values,
  // not just the top level.
  insert_loaded_object(src, 3, 0, PdfObject(Dictionary{{"Kids", PdfObject::array({PdfObject::array({R(2)})})}}), ByteWindow(src.source, 0, 5));
  Document dst = new_document();
  ImportMap map;
  import_object(dst, map, src, R(1));
  // Object 3 is not imported by name; it comes along through the page's Parent entry.
  import_object(dst, map, src, R(2));
  const ObjectEntry& f = dst.objects.at(map.at(1));
  EXPECT_FALSE(f.modified);
  ASSERT_TRUE(f.raw);
  // The font holds no references, so its raw bytes and stream data can be shared with the source
  // document's buffer instead of being copied.
  EXPECT_EQ(f.raw->buffer.get(), src.source.get());
  EXPECT_EQ(f.object.as_stream().data.shared_window()->buffer.get(), src.source.get());
  // These two hold references, which get new numbers on import. Their raw bytes still contain the
  // old ones, so the window is dropped and the entry marked modified.
  for (uint32_t n : {2u, 3u}) {
    const ObjectEntry& e = dst.objects.at(map.at(n));
    EXPECT_TRUE(e.modified);
    EXPECT_FALSE(e.raw);
    EXPECT_EQ(e.generation, 0);
  }
}

// Recursive forms of the two walks, written straight from their definitions, for small graphs.
void reference_reachable(const Document& doc, const PdfObject& v, std::vector<uint32_t>& list,
                         std::unordered_set<uint32_t>& visited) {
  if (const Reference* r = v.reference_if()) {
    // Zero and container numbers return before the number is marked, so they never show up in
    // visited.
    if (r->number == 0 || doc.xref_stream_numbers.count(r->number) || visited.count(r->number)) return;
    visited.insert(r->number);
    auto it = doc.objects.find(r->number);
    // A missing or Null target has already been marked by now. It appears in visited but not in
    // the list.
    if (it == doc.objects.end() || it->second.object.is_null()) return;
    // An object is listed before anything it refers to, which fixes the order the iterative walk
    // has to reproduce.
    list.push_back(r->number);
    reference_reachable(doc, it->second.object, list, visited);
  } else if (const Array* a = v.array_if()) {
    for (const auto& c : *a) reference_reachable(doc, c, list, visited);
  } else if (const Dictionary* d = v.dict_or_stream_dict()) {
    for (const auto& e : *d) reference_reachable(doc, e.value, list, visited);
  }
}

PdfObject reference_import(Document& t, ImportMap& map, const Document& s, const PdfObject& v) {
  if (const Reference* r = v.reference_if()) {
    if (auto it = map.find(r->number); it != map.end()) return R(it->second);
    // The Null placeholder reserves the number and enters the map before the recursion, so a cycle
    // back to this object finds it. If the source lacks the object, the placeholder simply stays.
    const uint32_t m = add_object(t, PdfObject()).number;
    map[r->number] = m;
    if (auto it = s.objects.find(r->number); it != s.objects.end()) {
      // The contents are built first and stored afterwards, since the recursion itself adds
      // objects to the target.
      PdfObject o = reference_import(t, map, s, it->second.object);
      t.objects[m].object = std::move(o);
    }
    return R(m);
  }
  if (const Array* a = v.array_if()) {
    Array out;
    for (const auto& c : *a) out.push_back(reference_import(t, map, s, c));
    return PdfObject(std::move(out));
  }
  if (const Dictionary* d = v.dict_or_stream_dict()) {
    Dictionary out;
    // dict_set merges repeated keys: A=1, B=2, A=3 becomes A=3, B=2. A Null value removes the key,
    // along with an earlier entry of the same name. The real import has to give the same result.
    for (const auto& e : *d) dict_set(out, e.key, reference_import(t, map, s, e.value));
    if (v.is_stream()) return PdfObject::stream(std::move(out), v.as_stream().data);
    return PdfObject(std::move(out));
  }
  return v;
}

Document random_graph(uint32_t seed) {
  std::mt19937 rng(seed);
  Document doc;
  const uint32_t count = 40;
  std::function<PdfObject(int)> value = [&](int depth) -> PdfObject {
    // Beyond depth 3 only references, integers and Null can be chosen, which puts an end to the
    // nesting.
    const int k = static_cast<int>(rng() % (depth > 3 ? 3 : 7));
    switch (k) {
      case 0: return R(rng() % (count + 5));  // includes 0 and missing numbers
      case 1: return I(rng() % 100);
      case 2: return PdfObject();
      case 3:
      case 4: {
        Array a;
        for (uint32_t i = rng() % 4; i > 0; --i) a.push_back(value(depth + 1));
        return PdfObject(std::move(a));
      }
      default: {
        Dictionary d;
        // Up to four entries share three possible keys, so repeated keys come up often, and
        // push_back keeps them.
        for (uint32_t i = rng() % 5; i > 0; --i) d.push_back(std::string(1, static_cast<char>('A' + rng() % 3)), value(depth + 1));
        if (k == 6) return PdfObject::stream(std::move(d), StreamData{});
        return PdfObject(std::move(d));
      }
    }
  };
  for (uint32_t n = 1; n <= count; ++n) {
    // About one number in eight is left out, so references can also miss inside the range, not
    // just above 40.
    if (rng() % 8 == 0) continue;
    set_object(doc, n, value(0));
  }
  // Number 3 is marked as a container whether or not it was stored, so the walks also meet
  // references they must skip.
  doc.xref_stream_numbers.insert(3);
  return doc;
}

TEST(Walks, IterativeWalksMatchRecursiveDefinitions) {
  for (uint32_t seed = 1; seed <= 200; ++seed) {
    const Document src = random_graph(seed);
    for (uint32_t start : {1u, 2u, 5u}) {
      const PdfObject root = PdfObject::array({R(start), R(start + 7)});
      std::vector<uint32_t> got, want;
      std::unordered_set<uint32_t> gv, wv;
      // Both visited sets start empty and are compared as results in their own right, because they
      // also show the targets that were left out of the lists.
      collect_reachable(src, root, got, gv);
      reference_reachable(src, root, want, wv);
      ASSERT_EQ(got, want) << seed;
      ASSERT_EQ(gv, wv) << seed;

      Document t1 = new_document(), t2 = new_document();
      ImportMap m1, m2;
      const PdfObject r1 = import_object(t1, m1, src, root);
      const PdfObject r2 = reference_import(t2, m2, src, root);
      ASSERT_EQ(r1, r2) << seed;
      // New numbers are given out in the order references are first met, so equal maps mean that
      // both versions walk the values in the same order.
      ASSERT_EQ(m1, m2) << seed;
      ASSERT_EQ(collect_object_numbers(t1), collect_object_numbers(t2)) << seed;
      // The number lists were found equal just above, so at() cannot miss here.
      for (const auto& [n, e] : t2.objects) ASSERT_EQ(t1.objects.at(n).object, e.object) << seed << " obj " << n;
    }
  }
}

TEST(Walks, ReachableSkipsZeroContainersAndNullTargets) {
  Document doc;
  // Five references for five outcomes: 0 and the container 2 are ignored entirely, the Null at 3
  // and the missing 4 are visited but not listed, and 5 is listed.
  set_object(doc, 1, PdfObject(Dictionary{{"A", R(0)}, {"B", R(2)}, {"C", R(3)}, {"D", R(4)}, {"E", R(5)}}));
  set_object(doc, 2, PdfObject::stream(Dictionary{{"Type", N("XRef")}}, StreamData{}));
  set_object(doc, 3, PdfObject());
  // Refers back to 1 and to itself; neither may be listed again.
  set_object(doc, 5, PdfObject::array({R(1), R(5)}));
  doc.xref_stream_numbers.insert(2);
  std::vector<uint32_t> list;
  std::unordered_set<uint32_t> visited;
  collect_reachable(doc, R(1), list, visited);
  EXPECT_EQ(list, (std::vector<uint32_t>{1, 5}));
  EXPECT_EQ(visited, (std::unordered_set<uint32_t>{1, 3, 4, 5}));
  collect_reachable(doc, R(1), list, visited);  // the caller's set carries over
  EXPECT_EQ(list.size(), 2u);
}

// A 200,000-long chain of references (a /Next list) through both walks.
TEST(Walks, LongReferenceChains) {
  constexpr uint32_t kLen = 200'000;
  Document src;
  for (uint32_t n = 1; n <= kLen; ++n) {
    Dictionary d;
    d.push_back("Index", I(n));
    // The last object has no "Next", which ends the chain.
    if (n < kLen) d.push_back("Next", R(n + 1));
    set_object(src, n, PdfObject(std::move(d)));
  }
  std::vector<uint32_t> list;
  std::unordered_set<uint32_t> visited;
  collect_reachable(src, R(1), list, visited);
  ASSERT_EQ(list.size(), kLen);
  size_t out_of_order = 0;
  // Mismatches are counted and checked once, so a broken walk gives one failure instead of up to
  // 200,000.
  for (uint32_t i = 0; i < kLen; ++i) out_of_order += list[i] != i + 1;
  EXPECT_EQ(out_of_order, 0u);

  Document dst = new_document();
  ImportMap map;
  // Numbers 1 and 2 are taken in the target, so source object n lands at n + 2 and its "Next" must
  // point to n + 3.
  EXPECT_EQ(import_object(dst, map, src, R(1)), R(3));
  ASSERT_EQ(dst.objects.size(), kLen + 2);
  size_t wrong = 0;
  // Stops before the last object, because it has no "Next" and the lookup there would return a
  // null pointer.
  for (uint32_t n = 1; n < kLen; ++n) {
    const Dictionary& d = dst.objects.at(n + 2).object.as_dict();
    wrong += dict_find(d, "Index")->as_integer() != n || dict_find(d, "Next")->as_reference().number != n + 3;
  }
  EXPECT_EQ(wrong, 0u);
}

}  // namespace
}  // namespace tesk::pdf
