// Pixel preparation before JPEG re-encoding: whether a one-channel image may stay grey, and
// downsampling 8-bit interleaved pixels by exact area averaging.
#pragma once

#include <cstdint>
#include <span>

#include "core/model.hpp"

namespace tesk::pdf {

// True for DeviceGray, G, CalGray (as a name or an array's family) and ICCBased with /N 1.
// The value is taken as given (already resolved); array elements are resolved here.
bool is_gray_colour_space(const Document& doc, const PdfObject& colour_space);

// Resamples width x height pixels of `channels` bytes each to target_width x target_height
// (not larger in either direction): every target pixel is the average of the source area it
// covers, border pixels weighted by the covered fraction, rounded half up. The caller checks
// that the source holds width x height x channels bytes.
Bytes downsample_pixels(std::span<const uint8_t> pixels, uint64_t width, uint64_t height, uint32_t channels,
                        uint64_t target_width, uint64_t target_height);

}  // namespace tesk::pdf
