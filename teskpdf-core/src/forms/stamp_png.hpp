// Signature PNGs: every valid PNG (any bit depth and colour type, plain or Adam7-interlaced) read
// into the 8-bit grey or RGB samples, with an alpha plane, that a stamp draws.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include <tl/expected.hpp>

#include "core/model.hpp"

namespace tesk::pdf {

// 8-bit samples of a PNG as the stamp draws them.
struct StampImage {
  uint32_t width = 0;
  uint32_t height = 0;
  int colour_channels = 1;  // 1 grey, 3 RGB
  Bytes colour;             // width × height × colour_channels
  std::optional<Bytes> alpha;  // width × height, only when some pixel is not opaque (or grey+alpha)
};

// Reads a PNG whose first chunk is its header. Samples deeper than 8 bits keep their high byte,
// shallower grey samples are scaled to 0..255, palette images go through PLTE (and tRNS). The
// image data is inflated to at most its exact size; short data is padded with zero samples. The
// error is a short reason (the caller answers "not a PNG").
tl::expected<StampImage, std::string> read_stamp_png(std::span<const uint8_t> png);

bool has_non_opaque_alpha(std::span<const uint8_t> rgba);
Bytes rgb_from_rgba(std::span<const uint8_t> rgba);

}  // namespace tesk::pdf
