// Signature PNGs: every valid PNG (any bit depth and colour type, plain or Adam7-interlaced) read
// into the 8-bit grey or RGB samples, with an alpha plane, that a stamp draws.
#include "forms/stamp_png.hpp"

#include <algorithm>
#include <array>
#include <string_view>
#include <utility>

#include "core/filters.hpp"

namespace tesk::pdf {
namespace {

// Decodes a PNG in one pass over its chunks and one over its pixels. read_stamp_png checks the
// header, gathers the image data, palette and transparency, and works out the exact inflated size
// before it inflates anything. Each pass is then unfiltered on its own and its samples are
// scattered to their final places in one full-size buffer, still in the file's channel layout.
// Last, the colour type decides how that buffer is split into colour and alpha. Plain images take
// the same path as interlaced ones, as a single pass that covers every pixel.
constexpr uint8_t kPngStart[4] = {0x89, 'P', 'N', 'G'};
constexpr size_t kSignatureBytes = 8;
constexpr size_t kChunkHead = 8;  // length and type
constexpr size_t kChunkCrc = 4;
constexpr uint32_t kHeaderBytes = 13;
constexpr int kPngPredictor = 15;
constexpr size_t kPaletteEntryBytes = 3;
constexpr size_t kMaxChannels = 4;

// A pass of the image: its first column and row and the steps between its pixels.
struct Pass {
  uint32_t x0, y0, dx, dy;
};
constexpr std::array<Pass, 1> kPlain{{{0, 0, 1, 1}}};
// In the order the passes follow each other in the image data; every pixel belongs to exactly one
// of them.
constexpr std::array<Pass, 7> kAdam7{{{0, 0, 8, 8}, {4, 0, 8, 8}, {0, 4, 4, 8}, {2, 0, 4, 4},
                                      {0, 2, 2, 4}, {1, 0, 2, 2}, {0, 1, 1, 2}}};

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

// The bit depths PNG allows for each colour type.
bool depth_allowed(uint8_t colour_type, uint8_t depth) {
  switch (colour_type) {
    case 0: return depth == 1 || depth == 2 || depth == 4 || depth == 8 || depth == 16;
    case 3: return depth == 1 || depth == 2 || depth == 4 || depth == 8;
    case 2:
    case 4:
    case 6: return depth == 8 || depth == 16;
    default: return false;
  }
}

// The number of columns or rows a pass has in an image of this size, rounded up. For start 4 and
// step 8, a width of 5 gives (5 − 4 + 7) / 8 = 1 and a width of 4 gives 0, an empty pass.
uint64_t pass_extent(uint64_t size, uint32_t start, uint32_t step) {
  return size > start ? (size - start + step - 1) / step : 0;
}

// Rows are padded to whole bytes: 10 one-bit grey pixels take (10 + 7) / 8 = 2 bytes. The filter
// byte before each row is not counted.
uint64_t row_bytes(uint64_t columns, int channels, uint8_t depth) {
  return (columns * static_cast<uint64_t>(channels) * depth + 7) / 8;
}

// The sample at index i of an unfiltered row, at its full depth.
uint16_t sample_at(const uint8_t* row, uint64_t i, uint8_t depth) {
  if (depth == 8) return row[i];
  if (depth == 16) return static_cast<uint16_t>((row[i * 2] << 8) | row[i * 2 + 1]);
  // Shallow samples are packed from the high bit down. At depth 2, index 5 starts at bit 10, so it
  // is byte 1 shifted right by 8 − 2 − 2 = 4.
  const uint64_t bit = i * depth;
  const int shift = 8 - depth - static_cast<int>(bit % 8);
  return static_cast<uint16_t>((row[bit / 8] >> shift) & ((1u << depth) - 1));
}

// A full-depth sample as 8 bits: the high byte of 16-bit samples, shallow grey scaled up, and
// palette indexes unchanged.
uint8_t to_8_bits(uint16_t v, uint8_t depth, bool index) {
  if (depth == 16) return static_cast<uint8_t>(v >> 8);
  if (depth == 8 || index) return static_cast<uint8_t>(v);
  // The largest value maps to exactly 255: at depth 2, 1 becomes 85 and 3 becomes 255.
  return static_cast<uint8_t>(v * 255u / ((1u << depth) - 1));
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
  // At least 29 bytes, so the header fields can be read below without further bounds checks.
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
  if (image.width == 0 || image.height == 0 || !depth_allowed(colour_type, depth) || interlace > 1) {
    return tl::unexpected(std::string("unsupported header"));
  }

  // The IDAT chunks are pieces of one zlib stream, so they are joined before inflating.
  Bytes compressed;
  std::span<const uint8_t> palette, transparency;
  size_t pos = kSignatureBytes;
  while (pos + kChunkHead <= png.size()) {
    // Held in 64 bits, so that adding a length near the 32-bit limit cannot wrap past the bounds
    // check.
    const uint64_t length = read_be_u32(png, pos);
    const uint64_t start = pos + kChunkHead;
    const uint64_t end = start + length;
    // A chunk cut off by the end of the file ends the walk; the chunks before it still count.
    if (end > png.size()) break;
    const std::span<const uint8_t> data = png.subspan(start, length);
    if (type_is(png, pos + 4, "IEND")) break;
    // Only the first chunk is read as the header; later IHDR chunks are passed over.
    if (type_is(png, pos + 4, "IDAT")) compressed.insert(compressed.end(), data.begin(), data.end());
    if (type_is(png, pos + 4, "PLTE") && palette.empty()) palette = data;
    if (type_is(png, pos + 4, "tRNS") && transparency.empty()) transparency = data;
    pos = static_cast<size_t>(end) + kChunkCrc;
  }

  const std::span<const Pass> passes = interlace ? std::span<const Pass>(kAdam7) : std::span<const Pass>(kPlain);
  uint64_t expected = 0;
  for (const Pass& p : passes) {
    const uint64_t columns = pass_extent(image.width, p.x0, p.dx);
    const uint64_t rows = pass_extent(image.height, p.y0, p.dy);
    // An empty pass has no bytes in the data, not even filter bytes. The decoding loop must skip
    // the same passes, or its offsets would drift from this total.
    if (columns == 0 || rows == 0) continue;
    uint64_t bytes = 0;
    if (__builtin_mul_overflow(rows, row_bytes(columns, channels, depth) + 1, &bytes) ||
        __builtin_add_overflow(expected, bytes, &expected)) {
      return tl::unexpected(std::string("too large"));
    }
  }
  const uint64_t pixels = uint64_t{image.width} * image.height;
  // The pixel bound leaves room for four channels, so n * ch cannot overflow when the sample
  // buffer is sized.
  if (expected > SIZE_MAX || pixels > SIZE_MAX / kMaxChannels) return tl::unexpected(std::string("too large"));
  if (compressed.empty()) return tl::unexpected(std::string("no image data"));
  auto inflated = flate_decode(compressed, static_cast<size_t>(expected));
  if (!inflated) return tl::unexpected(std::string("image data"));
  inflated->resize(static_cast<size_t>(expected), 0);  // short data: rows of zero samples

  // A grey or RGB image's tRNS names one colour, at full depth, that is transparent.
  const size_t key_bytes = colour_type == 0 ? 2 : colour_type == 2 ? 6 : 0;
  const bool keyed = key_bytes != 0 && transparency.size() >= key_bytes;
  std::array<uint16_t, kMaxChannels> key{};
  if (keyed) {
    // Each key value is stored in two bytes whatever the depth; only the low bits the depth uses
    // are compared.
    const uint16_t mask = static_cast<uint16_t>(depth == 16 ? 0xFFFF : (1u << depth) - 1);
    for (int c = 0; c < channels; ++c) {
      key[c] = static_cast<uint16_t>(((transparency[c * 2] << 8) | transparency[c * 2 + 1]) & mask);
    }
  }

  const size_t n = static_cast<size_t>(pixels);
  const size_t ch = static_cast<size_t>(channels);
  Bytes samples(n * ch);
  Bytes key_alpha(keyed ? n : 0, 255);
  bool key_hit = false;
  size_t offset = 0;
  for (const Pass& p : passes) {
    const uint64_t columns = pass_extent(image.width, p.x0, p.dx);
    const uint64_t rows = pass_extent(image.height, p.y0, p.dy);
    if (columns == 0 || rows == 0) continue;
    const size_t stride = static_cast<size_t>(row_bytes(columns, channels, depth));
    const size_t length = static_cast<size_t>(rows) * (stride + 1);
    const std::span<const uint8_t> filtered(inflated->data() + offset, length);
    offset += length;
    // Filters refer to the row above within the same pass, and row widths differ between passes,
    // so each pass is undone separately.
    Bytes raw = undo_predictor_with(filtered, PredictorParams{kPngPredictor, channels, depth, static_cast<int64_t>(columns)});
    raw.resize(static_cast<size_t>(rows) * stride, 0);
    for (uint64_t r = 0; r < rows; ++r) {
      const uint8_t* row = raw.data() + r * stride;
      const uint64_t y = p.y0 + r * p.dy;
      for (uint64_t c = 0; c < columns; ++c) {
        // Maps the pass's own row and column to the full image. In the second Adam7 pass, column 1
        // of row 0 lands at x = 4 + 1 × 8 = 12.
        const size_t at = static_cast<size_t>(y * image.width + p.x0 + c * p.dx);
        bool matches = keyed;
        for (size_t k = 0; k < ch; ++k) {
          const uint16_t v = sample_at(row, c * ch + k, depth);
          // Compared before the reduction to 8 bits: two 16-bit samples that differ only in the
          // low byte must not both match.
          matches = matches && v == key[k];
          samples[at * ch + k] = to_8_bits(v, depth, colour_type == 3);
        }
        if (matches) {
          key_alpha[at] = 0;
          key_hit = true;
        }
      }
    }
  }

  switch (colour_type) {
    case 0:
    case 2:
      image.colour_channels = channels;
      image.colour = std::move(samples);
      // Without a matching pixel the plane would be all 255, so it is left out and no soft mask is
      // stored.
      if (key_hit) image.alpha = std::move(key_alpha);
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
        // tRNS may be shorter than the palette; indexes past its end stay opaque.
        if (index < transparency.size()) {
          alpha[i] = transparency[index];
          translucent |= alpha[i] != 255;
        }
      }
      if (translucent) image.alpha = std::move(alpha);
      break;
    }
    // The alpha plane is kept here even when every pixel is opaque, and colour_channels keeps its
    // default of 1.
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
      if (!has_non_opaque_alpha(samples)) {
        image.colour = rgb_from_rgba(samples);
        break;
      }
      image.colour.resize(n * 3);
      Bytes alpha(n);
      for (size_t i = 0; i < n; ++i) {
        std::copy_n(samples.begin() + i * 4, 3, image.colour.begin() + i * 3);
        alpha[i] = samples[i * 4 + 3];
      }
      image.alpha = std::move(alpha);
      break;
    }
  }
  return image;
}

}  // namespace tesk::pdf
