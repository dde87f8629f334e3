// Signature stamps: the PNG of a signature annotation read by the engine's own chunk walk into
// an image (with a soft mask for transparency) drawn upright over the annotation's rectangle.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include <tl/expected.hpp>

#include "core/model.hpp"
#include "core/pages.hpp"

namespace tesk::pdf {

// 8-bit samples of a PNG as the stamp draws them.
struct StampImage {
  uint32_t width = 0;
  uint32_t height = 0;
  int colour_channels = 1;  // 1 grey, 3 RGB
  Bytes colour;             // width × height × colour_channels
  std::optional<Bytes> alpha;  // width × height, only when some pixel is not opaque (or grey+alpha)
};

// Reads a PNG whose first chunk is its header: 8-bit grey, RGB, palette, grey+alpha or RGBA,
// not interlaced. The image data is inflated to at most its exact size; short data is padded
// with zero samples. The error is a short reason (the caller answers "not a PNG").
tl::expected<StampImage, std::string> read_stamp_png(std::span<const uint8_t> png);

// Stores the image (and its soft mask) and a form that draws it over the rectangle, turned
// against the page's rotation; gives the form.
Reference add_stamp_form(Document& doc, const StampImage& image, const Rect& rect, int64_t rotation);

bool has_non_opaque_alpha(std::span<const uint8_t> rgba);
Bytes rgb_from_rgba(std::span<const uint8_t> rgba);

}  // namespace tesk::pdf
