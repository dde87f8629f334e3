// Object model costs: dictionaries built key by key, lookups, deep copies, the reachability
// walk and import over long reference chains.
#include <benchmark/benchmark.h>

#include "core/model.hpp"

namespace tesk::pdf {
namespace {

// The keys are distinct (Key0, Key1 and so on) and are made before the timed loop, so formatting
// them costs the measurement nothing.
std::vector<std::string> make_keys(size_t n) {
  std::vector<std::string> keys;
  keys.reserve(n);
  for (size_t i = 0; i < n; ++i) keys.push_back("Key" + std::to_string(i));
  return keys;
}

// Items are keys, not dictionaries, so the rate can be compared across sizes: if it falls from 8
// keys to 1,000,000, a single set gets dearer as the dictionary grows.
void BM_DictSetBuild(benchmark::State& state) {
  const auto keys = make_keys(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    Dictionary d;
    for (size_t i = 0; i < keys.size(); ++i) d.set(keys[i], PdfObject::integer(static_cast<int64_t>(i)));
    benchmark::DoNotOptimize(d.size());
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_DictSetBuild)->Arg(8)->Arg(32)->Arg(64)->Arg(1000)->Arg(1'000'000)->Unit(benchmark::kMicrosecond);

// One iteration is two lookups, a hit on the fifth of eight keys and a miss, so the reported time
// is the sum of both.
void BM_DictFindSmall(benchmark::State& state) {
  Dictionary d;
  for (const char* k : {"Type", "Parent", "Resources", "MediaBox", "Contents", "Annots", "Rotate", "CropBox"}) {
    d.set(k, PdfObject::integer(1));
  }
  for (auto _ : state) {
    benchmark::DoNotOptimize(d.find("Contents"));
    benchmark::DoNotOptimize(d.find("Missing"));
  }
}
BENCHMARK(BM_DictFindSmall);

// Builds objects 1 to len, each pointing to its successor through Next; for len 3 that is 1 to 2
// to 3. The last one has no Next, so the chain ends without a cycle. Starting from object 1 is
// what makes all of them reachable.
Document chain(uint32_t len) {
  Document doc;
  for (uint32_t n = 1; n <= len; ++n) {
    Dictionary d;
    d.push_back("Type", PdfObject::name("Node"));
    d.push_back("Box", PdfObject::array({PdfObject::integer(0), PdfObject::integer(0), PdfObject::integer(612),
                                         PdfObject::integer(792)}));
    if (n < len) d.push_back("Next", PdfObject::reference(n + 1));
    set_object(doc, n, PdfObject(std::move(d)));
  }
  return doc;
}

void BM_CollectReachableChain(benchmark::State& state) {
  const Document doc = chain(static_cast<uint32_t>(state.range(0)));
  for (auto _ : state) {
    // Both containers are new in each iteration; a visited set kept from the previous one would
    // already hold the chain and leave nothing to walk.
    std::vector<uint32_t> list;
    std::unordered_set<uint32_t> visited;
    collect_reachable(doc, PdfObject::reference(1), list, visited);
    benchmark::DoNotOptimize(list.size());
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_CollectReachableChain)->Arg(200'000)->Unit(benchmark::kMillisecond);

void BM_ImportChain(benchmark::State& state) {
  const Document src = chain(static_cast<uint32_t>(state.range(0)));
  for (auto _ : state) {
    // A new target and a new map make each iteration import the whole chain, with no entries
    // carried over from the one before.
    Document dst = new_document();
    ImportMap map;
    benchmark::DoNotOptimize(import_object(dst, map, src, PdfObject::reference(1)));
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_ImportChain)->Arg(200'000)->Unit(benchmark::kMillisecond);

// Each round wraps the previous value in a new array: [1, 0], then [[1, 0], 1], then [[[1, 0], 1],
// 2]. The nesting is therefore as deep as the argument, up to 200,000 levels. Moving the inner
// value keeps the setup from copying it at every level. Freeing the copy is part of the timed
// iteration.
void BM_CloneDeep(benchmark::State& state) {
  PdfObject deep = PdfObject::integer(1);
  for (int64_t i = 0; i < state.range(0); ++i) {
    Array a;
    a.push_back(std::move(deep));
    a.push_back(PdfObject::integer(i));
    deep = PdfObject(std::move(a));
  }
  for (auto _ : state) {
    PdfObject copy = clone_object(deep);
    benchmark::DoNotOptimize(copy.kind());
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_CloneDeep)->Arg(64)->Arg(200'000)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace tesk::pdf
