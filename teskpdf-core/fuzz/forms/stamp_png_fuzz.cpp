// Fuzz target for the signature stamp's PNG reading: any bytes either fail with a reason or
// give samples of exactly the size the header names, and drawing them stores a stamp form.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>

#include "core/model.hpp"
#include "forms/signature_stamp.hpp"
#include "forms/stamp_png.hpp"

using namespace tesk::pdf;

namespace {

// Keeps one input's samples within what a signature may hold.
constexpr uint64_t kMaxPixels = 4'000'000;

[[noreturn]] void fail(const char* why) {
  std::fprintf(stderr, "stamp PNG: %s\n", why);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> bytes(data, size);
  // The writer admits only images whose header (bytes 16 to 23) is within the pixel limit.
  if (size >= 24) {
    const uint64_t w = (uint64_t{data[16]} << 24) | (uint64_t{data[17]} << 16) | (uint64_t{data[18]} << 8) | data[19];
    const uint64_t h = (uint64_t{data[20]} << 24) | (uint64_t{data[21]} << 16) | (uint64_t{data[22]} << 8) | data[23];
    if (w * h > kMaxPixels) return 0;
  }
  auto image = read_stamp_png(bytes);
  if (!image) return 0;
  const uint64_t pixels = uint64_t{image->width} * image->height;
  if (image->colour.size() != pixels * static_cast<uint64_t>(image->colour_channels)) fail("colour size");
  if (image->alpha && image->alpha->size() != pixels) fail("alpha size");
  Document doc;
  const Reference form = add_stamp_form(doc, *image, Rect{0, 0, 50, 20}, 90);
  if (!doc.objects.count(form.number)) fail("no form");
  return 0;
}
