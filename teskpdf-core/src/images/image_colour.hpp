// Image samples in colour spaces that are not device colours (Separation and DeviceN through
// their tint transforms and alternate spaces, Lab), converted to the grey or RGB a viewer shows.
#pragma once

#include <cstdint>
#include <array>
#include <memory>
#include <optional>
#include <unordered_map>
#include <vector>

#include "core/model.hpp"
#include "images/images.hpp"
#include "images/pdf_function.hpp"

namespace tesk::pdf {

// Distinct multi-component samples remembered per image (beyond them each is evaluated).
inline constexpr size_t kMaxCachedSamples = 65'536;

class SampleConverter {
 public:
  // Components of one input sample, and the family of the converted samples (Gray or Rgb).
  uint32_t inputs = 1;
  ImageColour output = ImageColour::Rgb;

  // One sample of `inputs` bytes (0..255 over each component's range) to 1 or 3 bytes.
  void convert(const uint8_t* in, uint8_t* out) const;
  // A whole buffer of samples.
  Bytes convert_all(const Bytes& samples) const;

  // The parts the converter is built from.
  enum class Family : uint8_t { Tint, Lab };
  enum class Alternate : uint8_t { Gray, Rgb, Cmyk, Lab };
  Family family = Family::Tint;
  Alternate alternate = Alternate::Gray;
  std::shared_ptr<const PdfFunction> tint;
  std::array<double, 4> lab_range{-100, 100, -100, 100};
  std::vector<uint8_t> lut;  // one-input tints: 256 converted samples
  mutable std::unordered_map<uint32_t, std::array<uint8_t, 3>> cache;
};

// A converter for a Separation, DeviceN or Lab colour space (arrays); none for every other
// space, and for tint transforms that cannot be read.
std::optional<SampleConverter> special_colour_converter(const Document& doc, const PdfObject& colour_space);

// Lab (L 0..100, a, b) to sRGB bytes, the space's white taken to sRGB's (D65).
std::array<uint8_t, 3> lab_to_rgb(double l, double a, double b);

}  // namespace tesk::pdf
