// In-process JPEG decoding beside libturbojpeg's tjDecompress2 (fast upsampling, the peer the
// decoder is measured against) on a 24-megapixel photo-like image, baseline and progressive.
// The file comes from TESK_BENCH_JPEG_DIR (made by images_vs_peers.sh) or is skipped.
#include <benchmark/benchmark.h>
#include <turbojpeg.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "images/jpeg_decode.hpp"

using namespace tesk::pdf;

namespace {

// Runs two JPEG decoders over the same files, read into memory before timing so that disk access
// is not measured. An unset directory variable and an unreadable file both load as empty data,
// which makes either benchmark skip itself. One decoder hands back its pixels in each call's
// result, while the other writes into a single buffer reused by all iterations.
std::vector<uint8_t> load(const std::string& name) {
  const char* dir = std::getenv("TESK_BENCH_JPEG_DIR");
  if (!dir) return {};
  std::ifstream in(std::string(dir) + "/" + name, std::ios::binary);
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void ours(benchmark::State& state, const std::string& name) {
  const auto data = load(name);
  if (data.empty()) return state.SkipWithError("set TESK_BENCH_JPEG_DIR");
  for (auto _ : state) {
    // The callback receives the frame's header data and answers with the wanted output; returning
    // the frame's own width and height asks for no scaling.
    auto decoded = decode_jpeg_pixels(data, {}, [](const JpegFrameInfo& f) {
      return std::optional<JpegPixelSpec>(JpegPixelSpec{f.width, f.height, true});
    });
    benchmark::DoNotOptimize((*decoded->pixels)->data());
  }
}

void turbo(benchmark::State& state, const std::string& name) {
  const auto data = load(name);
  if (data.empty()) return state.SkipWithError("set TESK_BENCH_JPEG_DIR");
  tjhandle h = tjInitDecompress();
  int w = 0, hgt = 0, sub = 0, cs = 0;
  // The header has to be read first, as it supplies the dimensions that size the output buffer. At
  // three bytes per pixel, a 6000 x 4000 image needs 72,000,000 bytes.
  tjDecompressHeader3(h, data.data(), data.size(), &w, &hgt, &sub, &cs);
  std::vector<uint8_t> out(static_cast<size_t>(w) * hgt * 3);
  for (auto _ : state) {
    // A pitch of 0 means tightly packed rows of w * 3 bytes, which is the layout the buffer was
    // sized for.
    tjDecompress2(h, data.data(), data.size(), out.data(), w, 0, hgt, TJPF_RGB, TJFLAG_FASTUPSAMPLE);
    benchmark::DoNotOptimize(out.data());
  }
  tjDestroy(h);
}

}  // namespace

// Both decoders are registered on the same file name, so their times can be compared pair by pair.
BENCHMARK_CAPTURE(ours, baseline, std::string("photo_baseline.jpg"))->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(turbo, baseline, std::string("photo_baseline.jpg"))->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(ours, progressive, std::string("photo_progressive.jpg"))->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(turbo, progressive, std::string("photo_progressive.jpg"))->Unit(benchmark::kMillisecond);
