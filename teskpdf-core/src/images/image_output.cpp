// Image output files: JPEG data passed through when it can be used unchanged, otherwise PNG
// written here (RGB conversion, image masks in their fill colour, alpha from masks with
// Matte); small helpers the image jobs share.
#include "images/image_output.hpp"

#include <algorithm>
#include <cmath>

#include "core/crypto.hpp"
#include "core/filters.hpp"
#include "core/zlib_deflate.hpp"

#include <zlib.h>

namespace tesk::pdf {

namespace {

// Writes 8-bit PNG files from decoded samples and holds the colour and formatting helpers used
// around them. The encoders share one path: png_rows allocates zeroed rows, the caller fills them
// through row, and png_file compresses them and wraps them in chunks. Samples that are missing
// therefore stay zero, which is black in RGB and transparent in RGBA. Stencils are painted in the
// colour that fill_paint_rgba works out, and masked images get their alpha from the mask, with any
// Matte taken back out.
constexpr int kPngDeflateLevel = 6;
constexpr uint8_t kPngSignature[8] = {137, 80, 78, 71, 13, 10, 26, 10};

void put_be32(Bytes& out, uint32_t v) {
  out.insert(out.end(), {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)});
}

// 0 when not above 0, 255 when at least 255, else floor(v + 0.5).
uint8_t clamp_byte(double v) {
  if (!(v > 0)) return 0;
  if (v >= 255) return 255;
  return static_cast<uint8_t>(std::floor(v + 0.5));
}
// Takes a fraction of 0 to 1 to a byte, halves rounded up: 0.5 gives 127.5 and so 128.
uint8_t fraction_byte(double v) { return clamp_byte(v * 255); }
double clamp01(double v) { return v < 0 ? 0 : v > 1 ? 1 : v; }

}  // namespace

// Appends length, type, data and CRC in that order. The length counts the data alone, while the
// CRC covers the type as well. The data must not point into the file buffer, which may move as it
// grows.
void write_png_chunk(Bytes& file, std::string_view type, std::span<const uint8_t> data) {
  put_be32(file, static_cast<uint32_t>(data.size()));
  file.insert(file.end(), type.begin(), type.end());
  file.insert(file.end(), data.begin(), data.end());
  // The chunk's CRC (the PNG one: reflected 0xEDB88320) over its type and data.
  const uint8_t* typed = file.data() + file.size() - data.size() - type.size();
  // The CRC is computed before put_be32 appends anything, so typed still points at valid memory.
  // It is likewise set after the inserts above, since each of them may reallocate the buffer.
  put_be32(file, static_cast<uint32_t>(crc32_z(0, typed, type.size() + data.size())));
}

namespace {

// Rows of a PNG before compression: each starts with its filter byte, 0 (none).
struct PngRows {
  Bytes raw;
  uint64_t stride = 0;  // bytes per row, the filter byte included
  // Skips the filter byte, so x offsets can be used directly. At width 10 with 3 channels the
  // stride is 31 and row(2) starts at byte 63. The pointer holds until raw is resized or moved.
  uint8_t* row(uint64_t y) { return raw.data() + y * stride + 1; }
};

std::optional<PngRows> png_rows(uint64_t width, uint64_t height, uint32_t channels) {
  // This test comes before the allocation, so oversized images cost nothing; callers pass the
  // empty result on.
  if (width > kMaxPngDimension || height > kMaxPngDimension) return std::nullopt;
  PngRows rows;
  rows.stride = width * channels + 1;
  // Zero filling does two jobs: it sets the filter byte of each row to 0 and gives unwritten
  // samples a defined value.
  rows.raw.assign(rows.stride * height, 0);
  return rows;
}

// Expects rows laid out by png_rows for the same size, with 3 or 4 channels, since the header
// written here can describe just RGB and RGBA.
Bytes png_file(uint64_t width, uint64_t height, uint32_t channels, Bytes raw) {
  const Bytes idat = deflate_compress(raw, kPngDeflateLevel);
  // Frees the uncompressed rows before the file buffer is allocated, which keeps both from being
  // held at once.
  raw = Bytes();
  Bytes file;
  // Signature, 12 bytes of length, type and CRC for each of three chunks, the 13 bytes of IHDR and
  // the compressed data, so the appends below do not reallocate.
  file.reserve(sizeof kPngSignature + 3 * 12 + 13 + idat.size());
  file.assign(std::begin(kPngSignature), std::end(kPngSignature));
  Bytes ihdr;
  put_be32(ihdr, static_cast<uint32_t>(width));
  put_be32(ihdr, static_cast<uint32_t>(height));
  // Bit depth 8, colour type 6 for RGBA or 2 for RGB, then the zero bytes for compression, filter
  // method and no interlacing.
  ihdr.insert(ihdr.end(), {8, static_cast<uint8_t>(channels == 4 ? 6 : 2), 0, 0, 0});
  write_png_chunk(file, "IHDR", ihdr);
  write_png_chunk(file, "IDAT", idat);
  write_png_chunk(file, "IEND", {});
  return file;
}

// The RGB bytes of pixel p of a decoded image (see rgb_pixels).
inline void rgb_of_pixel(const DecodedImage& image, uint64_t p, uint8_t* o) {
  const Bytes& src = image.pixels;
  // A channel count of 0 is taken as 1, so the offset still advances with p.
  const uint64_t s = p * std::max<uint64_t>(image.channels, 1);
  auto at = [&](uint64_t i) -> uint8_t { return i < src.size() ? src[i] : 0; };
  // With one or two channels the first is the grey value and a second one is ignored.
  if (image.channels <= 2) {
    o[0] = o[1] = o[2] = at(s);
  } else if (image.channels >= 4 && image.colour == ImageColour::Cmyk) {
    const Rgb rgb = cmyk_to_rgb(at(s) / 255.0, at(s + 1) / 255.0, at(s + 2) / 255.0, at(s + 3) / 255.0);
    std::copy(rgb.begin(), rgb.end(), o);
  } else {
    o[0] = at(s);
    o[1] = at(s + 1);
    o[2] = at(s + 2);
  }
}

}  // namespace

// Samples are tightly packed rows without filter bytes. A short buffer is accepted: the last
// partial row is copied as far as it goes and the rest stays zero.
std::optional<Bytes> encode_png(uint64_t width, uint64_t height, uint32_t channels, std::span<const uint8_t> samples) {
  auto rows = png_rows(width, height, channels);
  if (!rows) return std::nullopt;
  const uint64_t row = width * channels;
  for (uint64_t y = 0; y < height; ++y) {
    const uint64_t from = y * row;
    if (from >= samples.size()) break;
    const uint64_t n = std::min<uint64_t>(row, samples.size() - from);
    std::copy_n(samples.data() + from, n, rows->row(y));
  }
  return png_file(width, height, channels, std::move(rows->raw));
}

std::optional<Bytes> encode_rgb_png(DecodedImage image) {
  auto rows = png_rows(image.width, image.height, 3);
  if (!rows) return std::nullopt;
  // Whole rows can be copied just when the buffer has exactly the expected size; otherwise the
  // slower path reads pixel by pixel with bounds checks.
  if (image.channels == 3 && image.pixels.size() == image.width * image.height * 3) {
    for (uint64_t y = 0; y < image.height; ++y) {
      std::copy_n(image.pixels.data() + y * image.width * 3, image.width * 3, rows->row(y));
    }
  } else {
    for (uint64_t y = 0; y < image.height; ++y) {
      uint8_t* o = rows->row(y);
      for (uint64_t x = 0; x < image.width; ++x) rgb_of_pixel(image, y * image.width + x, o + 3 * x);
    }
  }
  // The size is saved first because the next statement resets the image, width and height
  // included.
  const uint64_t w = image.width, h = image.height;
  image = DecodedImage();  // the samples go before the compressed copy is made
  return png_file(w, h, 3, std::move(rows->raw));
}

Rgb cmyk_to_rgb(double c, double m, double y, double k) {
  // Black is mixed into each ink before inverting. For c 0.5 and k 0.2 the sum is 0.5 * 0.8 + 0.2
  // = 0.6, and 255 * 0.4 gives 102.
  auto channel = [k](double v) { return clamp_byte(255 * (1 - std::min(1.0, v * (1 - k) + k))); };
  return {channel(c), channel(m), channel(y)};
}

Bytes rgb_pixels(const DecodedImage& image) {
  const uint64_t pixels = image.width * image.height;
  Bytes out(pixels * 3, 0);
  for (uint64_t p = 0; p < pixels; ++p) rgb_of_pixel(image, p, out.data() + p * 3);
  return out;
}

// The value of n picks the reading: 1 is grey, 4 is CMYK and other values are RGB. Absent
// components count as 0, so an empty list is black for grey and RGB but white for CMYK, where it
// means no ink.
Rgb colour_components_to_rgb(uint32_t n, std::span<const double> comps, size_t count) {
  count = std::min(count, comps.size());
  auto comp = [&](size_t i) { return i < count ? comps[i] : 0.0; };
  if (n == 1) {
    if (count == 0) return {0, 0, 0};
    const uint8_t g = fraction_byte(comps[0]);
    return {g, g, g};
  }
  if (n == 4) {
    return cmyk_to_rgb(clamp01(comp(0)), clamp01(comp(1)), clamp01(comp(2)), count >= 4 ? clamp01(comps[3]) : 0);
  }
  if (count == 0) return {0, 0, 0};
  return {fraction_byte(comps[0]), count >= 2 ? fraction_byte(comps[1]) : uint8_t{0},
          count >= 3 ? fraction_byte(comps[2]) : uint8_t{0}};
}

std::vector<double> palette_entry_samples(std::span<const uint8_t> lookup, uint64_t index, uint32_t n) {
  std::vector<double> out(n, 0);
  for (uint32_t j = 0; j < n; ++j) {
    // Entries are n bytes each, so index 2 with n 3 reads bytes 6 to 8. Bytes beyond the table
    // leave 0 in the result.
    const uint64_t i = index * n + j;
    if (i < lookup.size()) out[j] = lookup[i] / 255.0;
  }
  return out;
}

const Dictionary* icc_stream_dict(const Document& doc, const Array& icc_based) {
  if (icc_based.size() < 2) return nullptr;
  return resolve_reference(doc, icc_based[1]).dict_or_stream_dict();
}

// Tries the colour space object first, for Indexed and ICCBased arrays, then falls back to the
// space's name and the number of components. Alpha comes from fill_alpha in each case.
Rgba fill_paint_rgba(const Document& doc, const FillPaint& paint) {
  const uint8_t alpha = fraction_byte(paint.fill_alpha);
  const std::vector<double> empty;
  const std::vector<double>& comps = paint.components ? *paint.components : empty;
  auto with_alpha = [alpha](Rgb rgb) { return Rgba{rgb[0], rgb[1], rgb[2], alpha}; };
  if (paint.colour_space_object) {
    const Array* list = resolve_reference(doc, *paint.colour_space_object).array_if();
    if (list && !list->empty()) {
      const std::vector<double>& values = paint.pattern_components ? *paint.pattern_components : comps;
      const PdfObject& first = resolve_reference(doc, (*list)[0]);
      if ((first.is_name("Indexed") || first.is_name("I")) && list->size() >= 4) {
        const PdfObject& base = resolve_reference(doc, (*list)[1]);
        uint32_t n = 3;
        if (const std::string* b = base.name_if()) n = static_cast<uint32_t>(image_colour_channels(colour_of_name(*b)));
        Bytes lookup;
        const PdfObject& table = resolve_reference(doc, (*list)[3]);
        if (const PdfString* s = table.string_if()) lookup.assign(s->bytes.begin(), s->bytes.end());
        else if (const Stream* st = table.stream_if()) {
          if (auto d = decode_stream_object(doc, *st)) lookup = std::move(*d);
        }
        // The index is cut, not rounded, so 2.9 selects entry 2. Negative values and NaN select
        // entry 0.
        const double v = values.empty() ? 0 : std::trunc(values[0]);
        const uint64_t index = !(v > 0) ? 0 : v >= 1.8e19 ? UINT64_MAX / 4 : static_cast<uint64_t>(v);
        const std::vector<double> samples = palette_entry_samples(lookup, index, n);
        return with_alpha(colour_components_to_rgb(n, samples, n));
      }
      if (first.is_name("ICCBased")) {
        uint32_t n = 3;
        if (const Dictionary* d = icc_stream_dict(doc, *list)) {
          if (auto nn = dict_get_number(doc, *d, "N")) {
            const double t = std::trunc(*nn);
            // Keeps the conversion to an integer in range: a value above 4 becomes 5 and one below
            // 1 becomes 0, and colour_components_to_rgb reads both as RGB.
            n = !(t > 0) ? 0 : t > 4 ? 5 : static_cast<uint32_t>(t);
          }
        }
        return with_alpha(colour_components_to_rgb(n, values, values.size()));
      }
    }
  }
  const std::string& name = paint.colour_space;
  const size_t c = comps.size();
  // Three components are read as RGB whatever the name says, so this test has to stand before the
  // CMYK one.
  if (name == "RGB" || name == "DeviceRGB" || name == "CalRGB" || c == 3) {
    return with_alpha(colour_components_to_rgb(3, comps, c));
  }
  if (name == "CMYK" || name == "DeviceCMYK") {
    // No components in a CMYK space means no ink, hence white; the other spaces start from black
    // below.
    if (c == 0) return {255, 255, 255, alpha};
    return with_alpha(colour_components_to_rgb(4, comps, c));
  }
  if (c == 0) return {0, 0, 0, alpha};
  if (c == 4) return with_alpha(colour_components_to_rgb(4, comps, c));
  return with_alpha(colour_components_to_rgb(1, comps, c));
}

std::optional<Bytes> paint_stencil_rgba(std::span<const uint8_t> samples, uint64_t width, uint64_t height, Rgba colour) {
  auto rows = png_rows(width, height, 4);
  if (!rows) return std::nullopt;
  for (uint64_t y = 0; y < height; ++y) {
    uint8_t* o = rows->row(y);
    for (uint64_t x = 0; x < width; ++x) {
      const uint64_t i = y * width + x;
      // Sample 0 marks a painted pixel. Other values, and pixels beyond the end of the samples,
      // keep the zero RGBA of the fresh row and are fully transparent.
      if (i < samples.size() && samples[i] == 0) std::copy(colour.begin(), colour.end(), o + 4 * x);
    }
  }
  return png_file(width, height, 4, std::move(rows->raw));
}

// Gives one value for each RGB channel, as fractions. A grey image has a single Matte value,
// copied to all three so that masked_image_png need not tell the cases apart. One unusable number
// discards the whole Matte.
std::optional<std::array<double, 3>> read_matte(const Document& doc, const Dictionary& image_dict,
                                                uint64_t components) {
  const Stream* smask = dict_get(doc, image_dict, "SMask").stream_if();
  if (!smask) return std::nullopt;
  const Array* matte = dict_get(doc, smask->dict, "Matte").array_if();
  const size_t k = components == 1 ? 1 : 3;
  if (!matte || matte->size() < k) return std::nullopt;
  std::array<double, 3> m{};
  for (size_t i = 0; i < k; ++i) {
    const auto v = resolve_reference(doc, (*matte)[i]).number_if();
    if (!v || !std::isfinite(*v)) return std::nullopt;
    m[i] = *v;
  }
  if (k == 1) m[1] = m[2] = m[0];
  return m;
}

// The image must have a mask, which is dereferenced without a test. The output has the image's
// size; a mask of another size is sampled at the nearest point.
std::optional<Bytes> masked_image_png(const DecodedImage& image, const std::optional<std::array<double, 3>>& matte) {
  auto rows = png_rows(image.width, image.height, 4);
  if (!rows) return std::nullopt;
  const DecodedImage& mask = *image.mask;
  const uint64_t w = image.width, h = image.height;
  const uint64_t mstep = std::max<uint64_t>(mask.channels, 1);
  for (uint64_t y = 0; y < h; ++y) {
    // Maps the centre of the output row to a mask row. With 2 mask rows and 4 image rows, row 1
    // gives 2 * 1.5 / 4 = 0.75 and so 0, and row 2 gives 1.25 and so 1.
    const uint64_t my = mask.height == h ? y
                                         : std::min<uint64_t>(mask.height - 1, static_cast<uint64_t>(std::floor(
                                                                                   mask.height * (y + 0.5) / h)));
    for (uint64_t x = 0; x < w; ++x) {
      const uint64_t mx = mask.width == w ? x
                                          : std::min<uint64_t>(mask.width - 1, static_cast<uint64_t>(std::floor(
                                                                                   mask.width * (x + 0.5) / w)));
      const uint64_t at = mstep * (mx + mask.width * my);
      // Starts opaque. Where the mask data ends early, a stencil mask leaves the pixel opaque and
      // a soft mask makes it transparent.
      double a = 255;
      if (at < mask.pixels.size()) {
        const uint8_t v = mask.pixels[at];
        if (mask.image_mask) {
          // In a stencil mask a nonzero sample hides the pixel, which is also the value
          // colour_key_mask writes for matching colours.
          if (v != 0) a = 0;
        } else {
          a = std::floor(a * v / 255 + 0.5);
        }
      } else if (!mask.image_mask) {
        a = 0;
      }
      if (a <= 0) continue;
      uint8_t* o = rows->row(y) + 4 * x;
      uint8_t src[3];
      rgb_of_pixel(image, y * w + x, src);
      double c[3] = {double(src[0]), double(src[1]), double(src[2])};
      if (matte && a > 0 && a < 255) {
        const double alpha = a / 255;
        for (int i = 0; i < 3; ++i) {
          // Undoes the blend with the matte colour. With alpha 0.2, matte 0.5 and a stored 120,
          // this gives (120 - 127.5 * 0.8) / 0.2 = 90. Alpha 0 is excluded because of the
          // division, and alpha 255 has nothing to undo.
          const double v = (c[i] - (*matte)[i] * 255 * (1 - alpha)) / alpha;
          c[i] = clamp_byte(v);
        }
      }
      o[0] = static_cast<uint8_t>(c[0]);
      o[1] = static_cast<uint8_t>(c[1]);
      o[2] = static_cast<uint8_t>(c[2]);
      o[3] = static_cast<uint8_t>(a);
    }
  }
  return png_file(w, h, 4, std::move(rows->raw));
}

std::string group_thousands(uint64_t n) {
  std::string digits = std::to_string(n);
  std::string out;
  const size_t len = digits.size();
  for (size_t i = 0; i < len; ++i) {
    // A comma goes in wherever a multiple of three digits remains: 1234567 gets one before the
    // digits 2 and 5, giving 1,234,567.
    if (i > 0 && (len - i) % 3 == 0) out.push_back(',');
    out.push_back(digits[i]);
  }
  return out;
}

std::string hex_string(std::span<const uint8_t> bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (uint8_t b : bytes) {
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 15]);
  }
  return out;
}

std::string content_digest_hex(std::span<const uint8_t> bytes) { return hex_string(sha256_digest(bytes)); }

double round2(double v) {
  if (!std::isfinite(v)) return 0;
  // Halves go up, for negative values too: -0.125 becomes -0.12. The second finite test catches
  // large values whose product with 100 overflows.
  const double r = std::floor(v * 100 + 0.5) / 100;
  return std::isfinite(r) ? r : 0;
}

// Maps the four corners of the unit square, as an image is placed by its matrix, and returns left,
// bottom, right, top. For 0, 100, -50, 0, 200, 300 the result is 150, 300, 200, 400.
std::array<double, 4> unit_square_bbox(const std::array<double, 6>& m) {
  const double xs[4] = {m[4], m[0] + m[4], m[2] + m[4], m[0] + m[2] + m[4]};
  const double ys[4] = {m[5], m[1] + m[5], m[3] + m[5], m[1] + m[3] + m[5]};
  double x0 = INFINITY, y0 = INFINITY, x1 = -INFINITY, y1 = -INFINITY;
  for (int i = 0; i < 4; ++i) {
    // NaN corners are left out. If all of them are NaN the bounds stay infinite, and round2 turns
    // them into 0.
    if (!std::isnan(xs[i])) {
      x0 = std::min(x0, xs[i]);
      x1 = std::max(x1, xs[i]);
    }
    if (!std::isnan(ys[i])) {
      y0 = std::min(y0, ys[i]);
      y1 = std::max(y1, ys[i]);
    }
  }
  return {round2(x0), round2(y0), round2(x1), round2(y1)};
}

}  // namespace tesk::pdf
