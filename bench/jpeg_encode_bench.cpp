// In-process JPEG encoding beside libturbojpeg's tjCompress2 on a 24-megapixel photo-like
// image at quality 75, 4:2:0 and 4:4:4. The picture is TESK_BENCH_JPEG_DIR/photo.ppm (made by
// jpeg_encode_vs_peers.sh), or the benchmark is skipped.
#include <benchmark/benchmark.h>
#include <turbojpeg.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "images/jpeg_encode.hpp"

using namespace tesk::pdf;

namespace {

// The P6 file written by the script: "P6\nW H\n255\n" and the samples.
struct Photo {
  int w = 0, h = 0;
  std::vector<uint8_t> px;
};

// The lambda runs once, on the first call, and the result is shared by the benchmarks here, so
// reading the file stays out of their timed loops. A missing variable, a wrong header or too few
// samples leaves px empty, and callers must test px before using w and h.
const Photo& photo() {
  static const Photo p = [] {
    Photo r;
    const char* dir = std::getenv("TESK_BENCH_JPEG_DIR");
    if (!dir) return r;
    std::ifstream in(std::string(dir) + "/photo.ppm", std::ios::binary);
    const std::string b((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const char* at = b.data() + 3;
    const char* end = b.data() + b.size();
    if (b.compare(0, 3, "P6\n") != 0) return r;
    // from_chars stops at the first byte that is not a digit, and the + 1 steps over the single
    // separator. With "P6\n6000 4000\n255\n", w becomes 6000 and at then points to the 4 of 4000.
    at = std::from_chars(at, end, r.w).ptr + 1;
    at = std::from_chars(at, end, r.h).ptr + 1;
    if (b.compare(static_cast<size_t>(at - b.data()), 4, "255\n") != 0) return r;
    r.px.assign(at + 4, end);
    // A 6000 by 4000 picture needs 72,000,000 bytes; a shorter file is treated as no picture, so
    // that the encoders do not read past the end. The size_t cast keeps the product out of int
    // arithmetic.
    if (r.px.size() < size_t(r.w) * r.h * 3) r.px.clear();
    return r;
  }();
  return p;
}

void ours(benchmark::State& state, const std::string& subsampling) {
  const Photo& p = photo();
  if (p.px.empty()) return state.SkipWithError("set TESK_BENCH_JPEG_DIR");
  size_t bytes = 0;
  for (auto _ : state) {
    auto jpg = encode_jpeg(p.w, p.h, 3, p.px, {subsampling, 0, 75});
    bytes = jpg->size();
    benchmark::DoNotOptimize(jpg->data());
  }
  state.counters["bytes"] = double(bytes);
  // This flag multiplies the value by the iterations and divides by the time: 24 megapixels at 100
  // ms an iteration gives 240 Mpx/s.
  state.counters["Mpx/s"] = benchmark::Counter(double(p.w) * p.h / 1e6, benchmark::Counter::kIsIterationInvariantRate);
}

void turbo(benchmark::State& state, int sampling) {
  const Photo& p = photo();
  if (p.px.empty()) return state.SkipWithError("set TESK_BENCH_JPEG_DIR");
  tjhandle h = tjInitCompress();
  // A null buffer makes tjCompress2 allocate one. Both variables live outside the loop, so later
  // iterations hand the same buffer back, and tjFree releases it once at the end.
  unsigned char* out = nullptr;
  unsigned long size = 0;
  for (auto _ : state) {
    // The pitch of 0 means tightly packed rows of w * 3 bytes, which is how the PPM samples lie in
    // px.
    tjCompress2(h, p.px.data(), p.w, 0, p.h, TJPF_RGB, &out, &size, sampling, 75, 0);
    benchmark::DoNotOptimize(out);
  }
  tjFree(out);
  tjDestroy(h);
  state.counters["bytes"] = double(size);
  state.counters["Mpx/s"] = benchmark::Counter(double(p.w) * p.h / 1e6, benchmark::Counter::kIsIterationInvariantRate);
}

}  // namespace

// On a shared machine the fastest of the repetitions is the steadiest figure.
double fastest(const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); }

BENCHMARK_CAPTURE(ours, s420, std::string("4:2:0"))->Unit(benchmark::kMillisecond)->ComputeStatistics("min", fastest);
BENCHMARK_CAPTURE(turbo, s420, int{TJSAMP_420})->Unit(benchmark::kMillisecond)->ComputeStatistics("min", fastest);
BENCHMARK_CAPTURE(ours, s444, std::string("4:4:4"))->Unit(benchmark::kMillisecond)->ComputeStatistics("min", fastest);
BENCHMARK_CAPTURE(turbo, s444, int{TJSAMP_444})->Unit(benchmark::kMillisecond)->ComputeStatistics("min", fastest);
