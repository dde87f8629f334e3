// Fuzz target for the JPEG encoder: the first bytes choose the size, channels and options, the
// rest are pixels; every encoded file must read back through the decoder at its size.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <span>
#include <string>

#include "images/jpeg_decode.hpp"
#include "images/jpeg_encode.hpp"

using namespace tesk::pdf;

// Sizes stay small so each input runs quickly; the header takes this many bytes.
constexpr uint32_t kFuzzMaxSide = 96;
constexpr size_t kFuzzHeaderBytes = 6;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < kFuzzHeaderBytes) return 0;
  const uint32_t channel_choices[] = {1, 3, 4, 0};
  const uint32_t channels = channel_choices[data[0] & 3];
  const double densities[] = {0, 150, 70000, -1, std::numeric_limits<double>::quiet_NaN(), 0.4, 72.5, 1e300};
  JpegEncodeOptions options;
  options.subsampling = (data[0] & 4) ? "4:4:4" : ((data[0] & 8) ? "4:2:0" : "other");
  options.density = densities[(data[0] >> 4) & 7];
  options.quality = static_cast<int8_t>(data[1]);
  // 0 is a valid input (an error); 255 marks a side over the frame limit.
  const uint64_t w = data[2] == 255 ? 65536 : data[2] % (kFuzzMaxSide + 1);
  const uint64_t h = data[3] % (kFuzzMaxSide + 1);
  const std::span<const uint8_t> pixels(data + kFuzzHeaderBytes, size - kFuzzHeaderBytes);
  auto jpg = encode_jpeg(w, h, channels, pixels, options);
  const bool bad_size = w == 0 || h == 0 || w > kMaxJpegEncodeDimension;
  const uint64_t needed = w * h * (channels == 0 ? 1 : channels);
  if (bad_size || pixels.size() < needed) {
    if (jpg) std::abort();
    return 0;
  }
  if (!jpg) std::abort();
  auto image = decode_jpeg(*jpg);
  if (!image || image->width != w || image->height != h) std::abort();
  if (image->component_count != (channels == 3 ? 3u : 1u)) std::abort();
  auto px = jpeg_pixels(*image, w, h, channels == 3);
  if (!px || px->size() != w * h * (channels == 3 ? 3 : 1)) std::abort();
  return 0;
}
