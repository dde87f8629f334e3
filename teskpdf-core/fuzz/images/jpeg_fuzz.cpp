// Fuzz target for the JPEG decoder: decode, then resample at the image's size and at a
// smaller one, as image decoding does.
#include <cstddef>
#include <cstdint>
#include <span>

#include "images/jpeg_decode.hpp"

using namespace tesk::pdf;

// Frames above this many pixels are refused, as a job's pixel limit would.
constexpr uint64_t kFuzzMaxPixels = 4'000'000;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto image = decode_jpeg(std::span<const uint8_t>(data, size), JpegLimits{kFuzzMaxPixels});
  if (!image) return 0;
  const uint64_t w = image->width, h = image->height;
  if (w * h > kFuzzMaxPixels) return 0;
  auto px = jpeg_pixels(*image, w, h, image->component_count == 1 || image->component_count == 3);
  auto small = jpeg_pixels(*image, w / 3 + 1, h / 2 + 1, false);
  return px && small && px->size() == SIZE_MAX ? 1 : 0;
}
