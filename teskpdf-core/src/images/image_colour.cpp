// Image samples in colour spaces that are not device colours (Separation and DeviceN through
// their tint transforms and alternate spaces, Lab), converted to the grey or RGB a viewer shows.
#include "images/image_colour.hpp"

#include <algorithm>
#include <cmath>
#include <string>

#include "images/image_output.hpp"
#include "text/content_interpreter.hpp"

namespace tesk::pdf {

namespace {

// Converts image samples in Separation, DeviceN and Lab spaces to grey or RGB bytes.
// special_colour_converter reads a colour space array once into a SampleConverter, and convert
// then maps one sample at a time, with convert_all looping over a buffer. A one-input tint is
// answered from a table of 256 results built up front; other samples of up to four components go
// through a bounded cache. Results of the tint function pass through the alternate space, and Lab
// values, direct or alternate, end in lab_to_rgb.
uint8_t to_byte(double v) {
  const double x = v * 255;
  if (!(x > 0)) return 0;
  if (x >= 255) return 255;
  return static_cast<uint8_t>(std::floor(x + 0.5));
}

// The list output tells the caller which form was met: null for a bare name, the array itself for
// an array form. The returned name can be null while list is set, when the first element is not a
// name, so callers test both.
const std::string* family_name(const Document& doc, const PdfObject& cs, const Array** list) {
  const PdfObject& r = resolve_reference(doc, cs);
  if (const std::string* n = r.name_if()) {
    *list = nullptr;
    return n;
  }
  *list = r.array_if();
  if (!*list || (*list)->empty()) return nullptr;
  return resolve_reference(doc, (**list)[0]).name_if();
}

// Entries that are missing or not finite keep the converter's default of -100 to 100, one by one,
// so a partly broken Range still gives usable bounds.
void read_lab_range(const Document& doc, const PdfObject& params, SampleConverter& c) {
  const Dictionary* d = resolve_reference(doc, params).dict_or_stream_dict();
  if (!d) return;
  if (const Array* r = dict_get(doc, *d, "Range").array_if(); r && r->size() >= 4) {
    for (size_t i = 0; i < 4; ++i) {
      const auto v = resolve_reference(doc, (*r)[i]).number_if();
      if (v && std::isfinite(*v)) c.lab_range[i] = *v;
    }
  }
}

// The alternate space of a tint transform; false for spaces it cannot be.
bool read_alternate(const Document& doc, const PdfObject& alt, SampleConverter& c) {
  const Array* list = nullptr;
  const std::string* name = family_name(doc, alt, &list);
  if (!name) return false;
  if (*name == "DeviceGray" || *name == "G" || *name == "CalGray") c.alternate = SampleConverter::Alternate::Gray;
  else if (*name == "DeviceRGB" || *name == "RGB" || *name == "CalRGB") c.alternate = SampleConverter::Alternate::Rgb;
  else if (*name == "DeviceCMYK" || *name == "CMYK") c.alternate = SampleConverter::Alternate::Cmyk;
  else if (*name == "Lab" && list && list->size() >= 2) {
    c.alternate = SampleConverter::Alternate::Lab;
    read_lab_range(doc, (*list)[1], c);
  } else if (*name == "ICCBased" && list && list->size() >= 2) {
    // An ICC profile is not applied; its component count picks the device family that stands for
    // it. A count other than 1, 3 or 4 makes the whole tint space unusable.
    const auto n = icc_stream_components(doc, resolve_reference(doc, (*list)[1]).dict_or_stream_dict());
    if (n && *n == 1) c.alternate = SampleConverter::Alternate::Gray;
    else if (n && *n == 3) c.alternate = SampleConverter::Alternate::Rgb;
    else if (n && *n == 4) c.alternate = SampleConverter::Alternate::Cmyk;
    else return false;
  } else {
    return false;
  }
  return true;
}

}  // namespace

std::array<uint8_t, 3> lab_to_rgb(double l, double a, double b) {
  // Inverse of the CIE Lab curve: a cube above 6/29 and a straight line below, which keeps dark
  // values from collapsing.
  auto g = [](double t) { return t > 6.0 / 29 ? t * t * t : 3 * (6.0 / 29) * (6.0 / 29) * (t - 4.0 / 29); };
  const double fy = (l + 16) / 116;
  // Relative to the space's white, then taken to sRGB's white (D65).
  const double x = g(fy + a / 500) * 0.9505, y = g(fy), z = g(fy - b / 200) * 1.089;
  // XYZ to linear sRGB. For L 100 with a and b 0, fy is 1, x, y and z are 0.9505, 1 and 1.089, and
  // the three rows come out at about 1, so the result is white.
  const double lin[3] = {3.2406 * x - 1.5372 * y - 0.4986 * z, -0.9689 * x + 1.8758 * y + 0.0415 * z,
                         0.0557 * x - 0.2040 * y + 1.0570 * z};
  std::array<uint8_t, 3> out{};
  for (int i = 0; i < 3; ++i) {
    const double v = std::clamp(lin[i], 0.0, 1.0);
    out[i] = to_byte(v <= 0.0031308 ? 12.92 * v : 1.055 * std::pow(v, 1 / 2.4) - 0.055);
  }
  return out;
}

// Tries the table, then the cache, then the full evaluation. The cache is written although the
// method is const, so one converter must not be used from several threads without a lock.
void SampleConverter::convert(const uint8_t* in, uint8_t* out) const {
  const size_t n_out = output == ImageColour::Gray ? 1 : 3;
  if (!lut.empty()) {
    std::copy_n(lut.begin() + static_cast<std::ptrdiff_t>(in[0] * n_out), n_out, out);
    return;
  }
  uint32_t key = 0;
  // Four 8-bit components are the most a 32-bit key can hold without two samples sharing a key.
  // Bytes 0x12 and 0x34 give 0x1234.
  const bool cacheable = inputs <= 4;
  if (cacheable) {
    for (uint32_t i = 0; i < inputs; ++i) key = key << 8 | in[i];
    if (auto it = cache.find(key); it != cache.end()) {
      std::copy_n(it->second.begin(), n_out, out);
      return;
    }
  }
  std::array<uint8_t, 3> rgb{};
  if (family == Family::Lab) {
    const double l = in[0] * 100.0 / 255;
    // Bytes are spread linearly over each component's range: with a range of -100 to 100, byte 51
    // gives -100 + 51 * 200 / 255 = -60.
    const double a = lab_range[0] + in[1] * (lab_range[1] - lab_range[0]) / 255;
    const double b = lab_range[2] + in[2] * (lab_range[3] - lab_range[2]) / 255;
    rgb = lab_to_rgb(l, a, b);
  } else {
    std::vector<double> tints(inputs);
    for (uint32_t i = 0; i < inputs; ++i) tints[i] = in[i] / 255.0;
    const std::vector<double> v = tint->evaluate(tints);
    // A tint function may give fewer results than the alternate space has components; the absent
    // ones count as 0.
    auto at = [&](size_t i) { return i < v.size() ? v[i] : 0.0; };
    switch (alternate) {
      case Alternate::Gray: rgb = {to_byte(at(0)), to_byte(at(0)), to_byte(at(0))}; break;
      case Alternate::Rgb: rgb = {to_byte(at(0)), to_byte(at(1)), to_byte(at(2))}; break;
      case Alternate::Cmyk: {
        auto c01 = [](double x) { return std::clamp(x, 0.0, 1.0); };
        const Rgb r = cmyk_to_rgb(c01(at(0)), c01(at(1)), c01(at(2)), c01(at(3)));
        rgb = {r[0], r[1], r[2]};
        break;
      }
      case Alternate::Lab: rgb = lab_to_rgb(at(0), at(1), at(2)); break;
    }
  }
  // A full cache stops growing but keeps answering, which bounds memory for images with many
  // distinct colours.
  if (cacheable && cache.size() < kMaxCachedSamples) cache.emplace(key, rgb);
  std::copy_n(rgb.begin(), n_out, out);
}

Bytes SampleConverter::convert_all(const Bytes& samples) const {
  const size_t n_out = output == ImageColour::Gray ? 1 : 3;
  // Bytes after the last whole sample are dropped: 7 bytes at 3 inputs give 2 samples.
  const size_t count = samples.size() / inputs;
  Bytes out(count * n_out);
  for (size_t i = 0; i < count; ++i) convert(samples.data() + i * inputs, out.data() + i * n_out);
  return out;
}

std::optional<SampleConverter> special_colour_converter(const Document& doc, const PdfObject& colour_space) {
  const Array* list = nullptr;
  const std::string* name = family_name(doc, colour_space, &list);
  if (!name || !list) return std::nullopt;
  SampleConverter c;
  if (*name == "Lab") {
    c.family = SampleConverter::Family::Lab;
    c.inputs = 3;
    c.output = ImageColour::Rgb;
    if (list->size() >= 2) read_lab_range(doc, (*list)[1], c);
    return c;
  }
  size_t alt_at = 0, tint_at = 0;
  if (*name == "Separation" && list->size() >= 4) {
    c.inputs = 1;
    alt_at = 2;
    tint_at = 3;
  } else if (*name == "DeviceN" && list->size() >= 4) {
    const Array* names = resolve_reference(doc, (*list)[1]).array_if();
    if (!names || names->empty() || names->size() > 32) return std::nullopt;
    c.inputs = static_cast<uint32_t>(names->size());
    alt_at = 2;
    tint_at = 3;
  } else {
    return std::nullopt;
  }
  if (!read_alternate(doc, (*list)[alt_at], c)) return std::nullopt;
  c.tint = read_pdf_function(doc, (*list)[tint_at]);
  if (!c.tint) return std::nullopt;
  c.output = c.alternate == SampleConverter::Alternate::Gray ? ImageColour::Gray : ImageColour::Rgb;
  // The table must be filled while c.lut is still empty, because convert reads from lut as soon as
  // it has content. The cache entries made on the way are then redundant and are cleared.
  if (c.inputs == 1) {
    const size_t n_out = c.output == ImageColour::Gray ? 1 : 3;
    std::vector<uint8_t> lut(256 * n_out);
    for (int s = 0; s < 256; ++s) {
      const uint8_t in = static_cast<uint8_t>(s);
      c.convert(&in, lut.data() + static_cast<size_t>(s) * n_out);
    }
    c.lut = std::move(lut);
    c.cache.clear();
  }
  return c;
}

}  // namespace tesk::pdf
