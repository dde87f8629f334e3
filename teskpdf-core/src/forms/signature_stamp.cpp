// Signature stamps: the PNG of a signature annotation read by the engine's own chunk walk into
// an image (with a soft mask for transparency) drawn upright over the annotation's rectangle.
#include "forms/signature_stamp.hpp"

#include <algorithm>
#include <array>
#include <string_view>
#include <utility>

#include "core/filters.hpp"
#include "core/model_text.hpp"
#include "core/zlib_deflate.hpp"
#include "forms/appearance_streams.hpp"

namespace tesk::pdf {
namespace {

constexpr uint8_t kPngStart[4] = {0x89, 'P', 'N', 'G'};
constexpr size_t kSignatureBytes = 8;
constexpr size_t kChunkHead = 8;  // length and type
constexpr size_t kChunkCrc = 4;
constexpr uint32_t kHeaderBytes = 13;
constexpr int kPngPredictor = 15;
constexpr size_t kPaletteEntryBytes = 3;

uint32_t read_be_u32(std::span<const uint8_t> b, size_t at) {
  return (uint32_t{b[at]} << 24) | (uint32_t{b[at + 1]} << 16) | (uint32_t{b[at + 2]} << 8) | uint32_t{b[at + 3]};
}

bool type_is(std::span<const uint8_t> b, size_t at, std::string_view type) {
  return std::equal(type.begin(), type.end(), b.begin() + static_cast<ptrdiff_t>(at),
                    [](char c, uint8_t v) { return static_cast<uint8_t>(c) == v; });
}

// Channels in the file's samples per colour type; 0 for a type PNG does not define.
int sample_channels(uint8_t colour_type) {
  switch (colour_type) {
    case 0: return 1;
    case 2: return 3;
    case 3: return 1;
    case 4: return 2;
    case 6: return 4;
    default: return 0;
  }
}

PdfObject integer(uint64_t v) { return PdfObject::integer(static_cast<int64_t>(v)); }

uint32_t add_image_object(Document& doc, uint32_t width, uint32_t height, std::string_view colour_space,
                          const Bytes& samples, std::optional<Reference> smask) {
  Bytes data = zlib_compress(samples);
  Dictionary dict{{"Type", name_object("XObject")},
                  {"Subtype", name_object("Image")},
                  {"Width", integer(width)},
                  {"Height", integer(height)},
                  {"ColorSpace", name_object(colour_space)},
                  {"BitsPerComponent", PdfObject::integer(8)},
                  {"Filter", name_object("FlateDecode")},
                  {"Length", integer(data.size())}};
  if (smask) dict.push_back("SMask", PdfObject(*smask));
  return add_object(doc, PdfObject::stream(std::move(dict), StreamData::owned(std::move(data)))).number;
}

}  // namespace

bool has_non_opaque_alpha(std::span<const uint8_t> rgba) {
  for (size_t i = 3; i < rgba.size(); i += 4) {
    if (rgba[i] != 255) return true;
  }
  return false;
}

Bytes rgb_from_rgba(std::span<const uint8_t> rgba) {
  Bytes out;
  out.reserve(rgba.size() / 4 * 3);
  for (size_t i = 0; i + 4 <= rgba.size(); i += 4) out.insert(out.end(), rgba.begin() + i, rgba.begin() + i + 3);
  return out;
}

tl::expected<StampImage, std::string> read_stamp_png(std::span<const uint8_t> png) {
  if (png.size() < kSignatureBytes + kChunkHead + kHeaderBytes || !std::equal(kPngStart, kPngStart + 4, png.begin())) {
    return tl::unexpected(std::string("no PNG signature"));
  }
  // The header must come first: the pixel limit was checked on it before the image was stored.
  if (!type_is(png, kSignatureBytes + 4, "IHDR") || read_be_u32(png, kSignatureBytes) < kHeaderBytes) {
    return tl::unexpected(std::string("no header first"));
  }
  const size_t header = kSignatureBytes + kChunkHead;
  StampImage image;
  image.width = read_be_u32(png, header);
  image.height = read_be_u32(png, header + 4);
  const uint8_t depth = png[header + 8];
  const uint8_t colour_type = png[header + 9];
  const uint8_t interlace = png[header + 12];
  const int channels = sample_channels(colour_type);
  if (image.width == 0 || image.height == 0 || depth != 8 || interlace != 0 || channels == 0) {
    return tl::unexpected(std::string("unsupported header"));
  }

  Bytes compressed;
  std::span<const uint8_t> palette, transparency;
  size_t pos = kSignatureBytes;
  while (pos + kChunkHead <= png.size()) {
    const uint64_t length = read_be_u32(png, pos);
    const uint64_t start = pos + kChunkHead;
    const uint64_t end = start + length;
    if (end > png.size()) break;
    const std::span<const uint8_t> data = png.subspan(start, length);
    if (type_is(png, pos + 4, "IEND")) break;
    // Only the first chunk is read as the header; later IHDR chunks are passed over.
    if (type_is(png, pos + 4, "IDAT")) compressed.insert(compressed.end(), data.begin(), data.end());
    if (type_is(png, pos + 4, "PLTE") && palette.empty()) palette = data;
    if (type_is(png, pos + 4, "tRNS") && transparency.empty()) transparency = data;
    pos = static_cast<size_t>(end) + kChunkCrc;
  }

  const uint64_t pixels = uint64_t{image.width} * image.height;
  const uint64_t row_bytes = uint64_t{image.width} * static_cast<uint64_t>(channels);
  uint64_t expected = 0;
  if (__builtin_mul_overflow(uint64_t{image.height}, row_bytes + 1, &expected) || expected > SIZE_MAX) {
    return tl::unexpected(std::string("too large"));
  }
  if (compressed.empty()) return tl::unexpected(std::string("no image data"));
  auto inflated = flate_decode(compressed, static_cast<size_t>(expected));
  if (!inflated) return tl::unexpected(std::string("image data"));
  inflated->resize(static_cast<size_t>(expected), 0);  // short data: rows of zero samples
  const Bytes samples = undo_predictor_with(*inflated, PredictorParams{kPngPredictor, channels, 8, image.width});

  const size_t n = static_cast<size_t>(pixels);
  switch (colour_type) {
    case 0:
      image.colour.assign(samples.begin(), samples.begin() + static_cast<ptrdiff_t>(n));
      break;
    case 2:
      image.colour_channels = 3;
      image.colour.assign(samples.begin(), samples.begin() + static_cast<ptrdiff_t>(n * 3));
      break;
    case 3: {
      // Indexes through the palette (past its end: black), transparency through tRNS.
      image.colour_channels = 3;
      image.colour.resize(n * 3, 0);
      Bytes alpha(n, 255);
      bool translucent = false;
      const size_t entries = palette.size() / kPaletteEntryBytes;
      for (size_t i = 0; i < n; ++i) {
        const size_t index = samples[i];
        if (index < entries) std::copy_n(palette.begin() + index * 3, 3, image.colour.begin() + i * 3);
        if (index < transparency.size()) {
          alpha[i] = transparency[index];
          translucent |= alpha[i] != 255;
        }
      }
      if (translucent) image.alpha = std::move(alpha);
      break;
    }
    case 4: {
      image.colour.resize(n);
      Bytes alpha(n);
      for (size_t i = 0; i < n; ++i) {
        image.colour[i] = samples[i * 2];
        alpha[i] = samples[i * 2 + 1];
      }
      image.alpha = std::move(alpha);
      break;
    }
    case 6: {
      image.colour_channels = 3;
      const std::span<const uint8_t> rgba(samples.data(), n * 4);
      if (!has_non_opaque_alpha(rgba)) {
        image.colour = rgb_from_rgba(rgba);
        break;
      }
      image.colour.resize(n * 3);
      Bytes alpha(n);
      for (size_t i = 0; i < n; ++i) {
        std::copy_n(rgba.begin() + i * 4, 3, image.colour.begin() + i * 3);
        alpha[i] = rgba[i * 4 + 3];
      }
      image.alpha = std::move(alpha);
      break;
    }
  }
  return image;
}

Reference add_stamp_form(Document& doc, const StampImage& image, const Rect& rect, int64_t rotation) {
  std::optional<Reference> smask;
  if (image.alpha) {
    smask = Reference{add_image_object(doc, image.width, image.height, "DeviceGray", *image.alpha, std::nullopt), 0};
  }
  const uint32_t im = add_image_object(doc, image.width, image.height,
                                       image.colour_channels == 3 ? "DeviceRGB" : "DeviceGray", image.colour, smask);
  const double w = rect.urx - rect.llx;
  const double h = rect.ury - rect.lly;
  const bool quarter = rotation == 90 || rotation == 270;
  const double bw = quarter ? h : w;
  const double bh = quarter ? w : h;
  const double bbox[4] = {0, 0, bw, bh};
  Dictionary dict{{"Type", name_object("XObject")},
                  {"Subtype", name_object("Form")},
                  {"BBox", PdfObject::array(number_array(bbox))}};
  std::optional<std::array<double, 6>> matrix;
  if (rotation == 90) matrix = std::array<double, 6>{0, 1, -1, 0, w, 0};
  if (rotation == 180) matrix = std::array<double, 6>{-1, 0, 0, -1, w, h};
  if (rotation == 270) matrix = std::array<double, 6>{0, -1, 1, 0, 0, h};
  if (matrix) dict.push_back("Matrix", PdfObject::array(number_array(*matrix)));
  dict.push_back("Resources",
                 PdfObject::dict(Dictionary{{"XObject", PdfObject::dict(Dictionary{{"Im0", PdfObject::reference(im)}})}}));
  const std::string content = "q " + number_to_js_text(bw) + " 0 0 " + number_to_js_text(bh) + " 0 0 cm /Im0 Do Q";
  return add_raw_stream_object(doc, Bytes(content.begin(), content.end()), std::move(dict));
}

}  // namespace tesk::pdf
