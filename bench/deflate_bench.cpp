// Speed of the own deflate encoder against the platform zlib on page content streams, at the
// two levels the writer uses. Both produce the same bytes, so only the time differs.
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <random>
#include <string>
#include <vector>

#include "core/zlib_deflate.hpp"

namespace {

using Bytes = std::vector<uint8_t>;

// Text-drawing and path operators with varying numbers, like a typical page.
Bytes content_stream(size_t n) {
  std::mt19937_64 rng(42);
  std::string s;
  s.reserve(n + 200);
  while (s.size() < n) {
    switch (rng() % 4) {
      case 0:
        s += "BT /F" + std::to_string(1 + rng() % 3) + " " + std::to_string(8 + rng() % 10) + " Tf " +
             std::to_string(rng() % 600) + " " + std::to_string(rng() % 800) + " Td (Item " +
             std::to_string(rng() % 100000) + ") Tj ET\n";
        break;
      case 1:
        s += "q 1 0 0 1 " + std::to_string(rng() % 612) + "." + std::to_string(rng() % 100) + " " +
             std::to_string(rng() % 792) + " cm 0 0 " + std::to_string(rng() % 50) + " " +
             std::to_string(rng() % 50) + " re f Q\n";
        break;
      case 2:
        s += std::to_string(rng() % 1000) + " " + std::to_string(rng() % 1000) + " m " +
             std::to_string(rng() % 1000) + " " + std::to_string(rng() % 1000) + " l S\n";
        break;
      default:
        s += "BT 72 " + std::to_string(700 - rng() % 700) + " Td [(Te) " + std::to_string(rng() % 120) +
             " (xt)] TJ ET\n";
        break;
    }
  }
  s.resize(n);
  return Bytes(s.begin(), s.end());
}

Bytes platform_deflate(const Bytes& in, int level) {
  z_stream zs{};
  deflateInit2(&zs, level, Z_DEFLATED, 15, 8, Z_DEFAULT_STRATEGY);
  Bytes out(deflateBound(&zs, in.size()));
  zs.next_in = const_cast<Bytef*>(in.data());
  zs.avail_in = static_cast<uInt>(in.size());
  zs.next_out = out.data();
  zs.avail_out = static_cast<uInt>(out.size());
  deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

void report(benchmark::State& state, size_t in_size, size_t out_size) {
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * in_size));
  state.counters["out_bytes"] = static_cast<double>(out_size);
}

void BM_OwnDeflate(benchmark::State& state) {
  const Bytes in = content_stream(static_cast<size_t>(state.range(0)));
  const int level = static_cast<int>(state.range(1));
  size_t out_size = 0;
  for (auto _ : state) {
    Bytes out = tesk::pdf::deflate_compress(in, level);
    out_size = out.size();
    benchmark::DoNotOptimize(out.data());
  }
  report(state, in.size(), out_size);
}

void BM_PlatformDeflate(benchmark::State& state) {
  const Bytes in = content_stream(static_cast<size_t>(state.range(0)));
  const int level = static_cast<int>(state.range(1));
  size_t out_size = 0;
  for (auto _ : state) {
    Bytes out = platform_deflate(in, level);
    out_size = out.size();
    benchmark::DoNotOptimize(out.data());
  }
  report(state, in.size(), out_size);
}

void sizes_and_levels(benchmark::internal::Benchmark* b) {
  for (int level : {1, 6}) {
    for (int64_t size : {4 << 10, 64 << 10, 1 << 20, 8 << 20}) b->Args({size, level});
  }
}

BENCHMARK(BM_OwnDeflate)->Apply(sizes_and_levels)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PlatformDeflate)->Apply(sizes_and_levels)->Unit(benchmark::kMicrosecond);

// Many tiny streams, as an image extraction writing small PNG files makes them: here the fixed
// set-up of each call counts, not the throughput.
// A 1 x 1 RGBA picture is 5 bytes with its filter byte.
constexpr int64_t kTinyCalls = 10000;
void tiny(benchmark::internal::Benchmark* b) {
  for (int64_t size : {5, 200}) b->Args({size, 6})->Iterations(kTinyCalls);
}
BENCHMARK(BM_OwnDeflate)->Apply(tiny)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PlatformDeflate)->Apply(tiny)->Unit(benchmark::kMicrosecond);

}  // namespace
