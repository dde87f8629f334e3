// Fuzz target for the JPEG decoder: decode, then resample at the image's size and at a
// smaller one, as image decoding does; the decode check, the portable forms and the row path
// (pixels made while decoding) must answer as the decoder does, with the same samples and pixels.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "images/jpeg_decode.hpp"

using namespace tesk::pdf;

// Frames above this many pixels are refused, as a job's pixel limit would.
constexpr uint64_t kFuzzMaxPixels = 4'000'000;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> input(data, size);
  auto image = decode_jpeg(input, JpegLimits{kFuzzMaxPixels});
  auto checked = check_jpeg(input, JpegLimits{kFuzzMaxPixels});
  auto portable = decode_jpeg_variant(input, JpegLimits{kFuzzMaxPixels}, JpegDecodeVariant::Portable);
  // The row path at the image's size (RGB where it applies) or the smaller one, by the input.
  const bool native = size % 2 == 0;
  auto rows = decode_jpeg_pixels(input, JpegLimits{kFuzzMaxPixels}, [&](const JpegFrameInfo& f) {
    const bool colour = f.component_count == 1 || f.component_count == 3;
    return std::optional<JpegPixelSpec>(native ? JpegPixelSpec{f.width, f.height, colour}
                                               : JpegPixelSpec{f.width / 3 + 1, f.height / 2 + 1, false});
  });
  if (image.has_value() != checked.has_value() || image.has_value() != portable.has_value() ||
      image.has_value() != rows.has_value()) {
    std::abort();
  }
  if (!image) {
    if (image.error().kind != checked.error().kind || image.error().value != checked.error().value) std::abort();
    if (image.error().kind != portable.error().kind || image.error().value != portable.error().value) std::abort();
    if (image.error().kind != rows.error().kind || image.error().value != rows.error().value) std::abort();
    return 0;
  }
  if (checked->width != image->width || checked->height != image->height ||
      checked->component_count != image->component_count) {
    std::abort();
  }
  const uint64_t w = image->width, h = image->height;
  if (w * h > kFuzzMaxPixels) return 0;
  const bool rgb = image->component_count == 1 || image->component_count == 3;
  auto px = jpeg_pixels(*image, w, h, rgb);
  auto small = jpeg_pixels(*image, w / 3 + 1, h / 2 + 1, false);
  for (size_t i = 0; i < image->components.size(); ++i) {
    if (portable->components[i].output != image->components[i].output) std::abort();
  }
  auto portable_px = jpeg_pixels_variant(*image, w, h, rgb, JpegDecodeVariant::Portable);
  if (px.has_value() != portable_px.has_value() || (px && *px != *portable_px)) std::abort();
  if (!rows->pixels || *rows->pixels != (native ? px : small)) std::abort();
  return px && small && px->size() == SIZE_MAX ? 1 : 0;
}
