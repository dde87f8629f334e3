// Image output files: JPEG data passed through when it can be used unchanged, otherwise PNG
// written here (RGB conversion, image masks in their fill colour, alpha from masks with
// Matte); small helpers the image jobs share.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/model.hpp"
#include "images/images.hpp"
#include "text/content_sink.hpp"

namespace tesk::pdf {

// PNG sizes are 32-bit fields; wider or taller images are refused by the encoder.
inline constexpr uint64_t kMaxPngDimension = 2147483647;

using Rgba = std::array<uint8_t, 4>;
using Rgb = std::array<uint8_t, 3>;

// PNG file bytes (8-bit samples, colour type 2 or 6, one IDAT), or none above kMaxPngDimension.
std::optional<Bytes> encode_png(uint64_t width, uint64_t height, uint32_t channels, std::span<const uint8_t> samples);
void write_png_chunk(Bytes& file, std::string_view type, std::span<const uint8_t> data);
// The RGB PNG of a decoded image (its samples converted as rgb_pixels does, straight into the
// PNG's rows), taking the image so its samples are freed before compression.
std::optional<Bytes> encode_rgb_png(DecodedImage image);

Bytes rgb_pixels(const DecodedImage& image);
Rgb cmyk_to_rgb(double c, double m, double y, double k);
Rgb colour_components_to_rgb(uint32_t n, std::span<const double> components, size_t count);
std::vector<double> palette_entry_samples(std::span<const uint8_t> lookup, uint64_t index, uint32_t n);
Rgba fill_paint_rgba(const Document& doc, const FillPaint& paint);
std::optional<Bytes> paint_stencil_rgba(std::span<const uint8_t> samples, uint64_t width, uint64_t height, Rgba colour);
// RGBA PNG of a decoded image with its mask as alpha; `matte` from the SMask's dictionary.
std::optional<Bytes> masked_image_png(const DecodedImage& image, const std::optional<std::array<double, 3>>& matte);
// The Matte of the image's SMask for an image of `components` colour components.
std::optional<std::array<double, 3>> read_matte(const Document& doc, const Dictionary& image_dict, uint64_t components);

std::string group_thousands(uint64_t n);
std::string hex_string(std::span<const uint8_t> bytes);
std::string content_digest_hex(std::span<const uint8_t> bytes);
std::array<double, 4> unit_square_bbox(const std::array<double, 6>& m);
// Rounded to two decimals: floor(v * 100 + 0.5) / 100, 0 when not finite.
double round2(double v);
const Dictionary* icc_stream_dict(const Document& doc, const Array& icc_based);

}  // namespace tesk::pdf
