// The engine's own baseline JPEG encoder: grey or RGB pixels into one interleaved JFIF scan with
// the standard's example tables scaled by quality, 4:2:0 or 4:4:4 chroma, a direct float DCT.
#include "images/jpeg_encode.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <new>

#include <fmt/format.h>

namespace tesk::pdf {

namespace {

// Annex K example tables: quantisation in row-major order, Huffman as counts and symbols.
constexpr std::array<uint8_t, 64> kLuminanceBase = {
    16, 11, 10, 16, 24,  40,  51,  61,  12, 12, 14, 19, 26,  58,  60,  55,  14, 13, 16, 24,  40,  57,
    69, 56, 14, 17, 22,  29,  51,  87,  80, 62, 18, 22, 37,  56,  68,  109, 103, 77, 24, 35, 55,  64,
    81, 104, 113, 92, 49, 64, 78, 87, 103, 121, 120, 101, 72, 92, 95, 98, 112, 100, 103, 99};
constexpr std::array<uint8_t, 64> kChrominanceBase = {
    17, 18, 24, 47, 99, 99, 99, 99, 18, 21, 26, 66, 99, 99, 99, 99, 24, 26, 56, 99, 99, 99,
    99, 99, 47, 66, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99,
    99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99};

constexpr std::array<uint8_t, 16> kDcLuminanceCounts = {0, 1, 5, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0};
constexpr std::array<uint8_t, 16> kDcChrominanceCounts = {0, 3, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0};
constexpr std::array<uint8_t, 12> kDcValues = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
constexpr std::array<uint8_t, 16> kAcLuminanceCounts = {0, 2, 1, 3, 3, 2, 4, 3, 5, 5, 4, 4, 0, 0, 1, 0x7d};
constexpr std::array<uint8_t, 162> kAcLuminanceValues = {
    0x01, 0x02, 0x03, 0x00, 0x04, 0x11, 0x05, 0x12, 0x21, 0x31, 0x41, 0x06, 0x13, 0x51, 0x61, 0x07, 0x22, 0x71,
    0x14, 0x32, 0x81, 0x91, 0xa1, 0x08, 0x23, 0x42, 0xb1, 0xc1, 0x15, 0x52, 0xd1, 0xf0, 0x24, 0x33, 0x62, 0x72,
    0x82, 0x09, 0x0a, 0x16, 0x17, 0x18, 0x19, 0x1a, 0x25, 0x26, 0x27, 0x28, 0x29, 0x2a, 0x34, 0x35, 0x36, 0x37,
    0x38, 0x39, 0x3a, 0x43, 0x44, 0x45, 0x46, 0x47, 0x48, 0x49, 0x4a, 0x53, 0x54, 0x55, 0x56, 0x57, 0x58, 0x59,
    0x5a, 0x63, 0x64, 0x65, 0x66, 0x67, 0x68, 0x69, 0x6a, 0x73, 0x74, 0x75, 0x76, 0x77, 0x78, 0x79, 0x7a, 0x83,
    0x84, 0x85, 0x86, 0x87, 0x88, 0x89, 0x8a, 0x92, 0x93, 0x94, 0x95, 0x96, 0x97, 0x98, 0x99, 0x9a, 0xa2, 0xa3,
    0xa4, 0xa5, 0xa6, 0xa7, 0xa8, 0xa9, 0xaa, 0xb2, 0xb3, 0xb4, 0xb5, 0xb6, 0xb7, 0xb8, 0xb9, 0xba, 0xc2, 0xc3,
    0xc4, 0xc5, 0xc6, 0xc7, 0xc8, 0xc9, 0xca, 0xd2, 0xd3, 0xd4, 0xd5, 0xd6, 0xd7, 0xd8, 0xd9, 0xda, 0xe1, 0xe2,
    0xe3, 0xe4, 0xe5, 0xe6, 0xe7, 0xe8, 0xe9, 0xea, 0xf1, 0xf2, 0xf3, 0xf4, 0xf5, 0xf6, 0xf7, 0xf8, 0xf9, 0xfa};
constexpr std::array<uint8_t, 16> kAcChrominanceCounts = {0, 2, 1, 2, 4, 4, 3, 4, 7, 5, 4, 4, 0, 1, 2, 0x77};
constexpr std::array<uint8_t, 162> kAcChrominanceValues = {
    0x00, 0x01, 0x02, 0x03, 0x11, 0x04, 0x05, 0x21, 0x31, 0x06, 0x12, 0x41, 0x51, 0x07, 0x61, 0x71, 0x13, 0x22,
    0x32, 0x81, 0x08, 0x14, 0x42, 0x91, 0xa1, 0xb1, 0xc1, 0x09, 0x23, 0x33, 0x52, 0xf0, 0x15, 0x62, 0x72, 0xd1,
    0x0a, 0x16, 0x24, 0x34, 0xe1, 0x25, 0xf1, 0x17, 0x18, 0x19, 0x1a, 0x26, 0x27, 0x28, 0x29, 0x2a, 0x35, 0x36,
    0x37, 0x38, 0x39, 0x3a, 0x43, 0x44, 0x45, 0x46, 0x47, 0x48, 0x49, 0x4a, 0x53, 0x54, 0x55, 0x56, 0x57, 0x58,
    0x59, 0x5a, 0x63, 0x64, 0x65, 0x66, 0x67, 0x68, 0x69, 0x6a, 0x73, 0x74, 0x75, 0x76, 0x77, 0x78, 0x79, 0x7a,
    0x82, 0x83, 0x84, 0x85, 0x86, 0x87, 0x88, 0x89, 0x8a, 0x92, 0x93, 0x94, 0x95, 0x96, 0x97, 0x98, 0x99, 0x9a,
    0xa2, 0xa3, 0xa4, 0xa5, 0xa6, 0xa7, 0xa8, 0xa9, 0xaa, 0xb2, 0xb3, 0xb4, 0xb5, 0xb6, 0xb7, 0xb8, 0xb9, 0xba,
    0xc2, 0xc3, 0xc4, 0xc5, 0xc6, 0xc7, 0xc8, 0xc9, 0xca, 0xd2, 0xd3, 0xd4, 0xd5, 0xd6, 0xd7, 0xd8, 0xd9, 0xda,
    0xe2, 0xe3, 0xe4, 0xe5, 0xe6, 0xe7, 0xe8, 0xe9, 0xea, 0xf2, 0xf3, 0xf4, 0xf5, 0xf6, 0xf7, 0xf8, 0xf9, 0xfa};

constexpr uint8_t kZeroRunSymbol = 0xF0;  // ZRL: sixteen zero coefficients
constexpr uint8_t kEndOfBlockSymbol = 0x00;
// The output buffer starts at this fraction of the raw sample bytes, at least kMinReserve.
constexpr uint64_t kReserveDivisor = 2;
constexpr uint64_t kMinReserve = 1024;
constexpr int32_t kMinQuality = 1;
constexpr int32_t kMaxQuality = 100;

// 8x8 blocks of level-shifted samples, natural order.
using Block = std::array<double, 64>;

// basis[u][x] = c(u) cos((2x + 1) u pi / 16); transposed[x][u] the same values.
struct DctBasis {
  double basis[8][8];
  double transposed[8][8];
};

DctBasis make_basis() {
  DctBasis b{};
  const double pi = std::acos(-1.0);
  for (int u = 0; u < 8; ++u) {
    const double cu = u == 0 ? std::sqrt(1.0 / 8.0) : 0.5;
    for (int x = 0; x < 8; ++x) {
      b.basis[u][x] = cu * std::cos((2.0 * x + 1.0) * u * pi / 16.0);
      b.transposed[x][u] = b.basis[u][x];
    }
  }
  return b;
}

// floor(v) as a saturated 32-bit integer, without a library call per coefficient.
inline int32_t floor_saturated(double v) {
  if (!(v < 2147483647.0)) return v != v ? 0 : std::numeric_limits<int32_t>::max();
  if (v <= -2147483648.0) return std::numeric_limits<int32_t>::min();
  int64_t i = static_cast<int64_t>(v);
  if (static_cast<double>(i) > v) --i;
  return static_cast<int32_t>(i);
}

// Rows first (over x), then columns (over y), each sum in ascending index order; then each
// coefficient divided by its table entry and rounded half up.
void fdct_quantize(const Block& f, const DctBasis& b, const std::array<double, 64>& divisor_natural,
                   std::array<int32_t, 64>& zigzag) {
  double rows[8][8];
  for (int y = 0; y < 8; ++y) {
    double acc[8] = {0, 0, 0, 0, 0, 0, 0, 0};
    for (int x = 0; x < 8; ++x) {
      const double s = f[y * 8 + x];
      for (int v = 0; v < 8; ++v) acc[v] += b.transposed[x][v] * s;
    }
    for (int v = 0; v < 8; ++v) rows[y][v] = acc[v];
  }
  double coefficients[64];
  for (int u = 0; u < 8; ++u) {
    double acc[8] = {0, 0, 0, 0, 0, 0, 0, 0};
    for (int y = 0; y < 8; ++y) {
      const double c = b.basis[u][y];
      for (int v = 0; v < 8; ++v) acc[v] += c * rows[y][v];
    }
    for (int v = 0; v < 8; ++v) coefficients[u * 8 + v] = acc[v] / divisor_natural[u * 8 + v] + 0.5;
  }
  for (int i = 0; i < 64; ++i) zigzag[i] = floor_saturated(coefficients[kJpegZigzag[i]]);
}

// Bit length of |v| and the bits written for v: v itself when positive, v + 2^size - 1 when negative.
inline void put_value(JpegBitWriter& bits, int64_t v, const HuffmanCodeTable& table, uint32_t symbol_high) {
  const uint64_t magnitude = static_cast<uint64_t>(v < 0 ? -v : v);
  const uint32_t size = static_cast<uint32_t>(std::bit_width(magnitude));
  const uint32_t symbol = (symbol_high | size) & 0xFF;
  bits.put(table.code[symbol], table.length[symbol]);
  if (size == 0) return;
  const int64_t written = v < 0 ? v + (int64_t{1} << size) - 1 : v;
  bits.put(static_cast<uint32_t>(static_cast<uint64_t>(written)), size);
}

void put16(std::vector<uint8_t>& out, uint32_t v) {
  out.push_back(static_cast<uint8_t>(v >> 8));
  out.push_back(static_cast<uint8_t>(v));
}

void put_huffman_table(std::vector<uint8_t>& out, uint8_t class_id, std::span<const uint8_t, 16> counts,
                       std::span<const uint8_t> values) {
  out.push_back(class_id);
  out.insert(out.end(), counts.begin(), counts.end());
  out.insert(out.end(), values.begin(), values.end());
}

void write_header(std::vector<uint8_t>& out, uint32_t width, uint32_t height, bool colour, bool subsampled,
                  double density, const std::array<uint8_t, 64>& luma, const std::array<uint8_t, 64>& chroma) {
  out.insert(out.end(), {0xFF, 0xD8});
  // APP0, JFIF 1.01.
  out.insert(out.end(), {0xFF, 0xE0, 0x00, 0x10, 'J', 'F', 'I', 'F', 0x00, 0x01, 0x01});
  if (density > 0 && std::isfinite(density)) {
    const double rounded = std::clamp(std::floor(density + 0.5), 1.0, 65535.0);
    const auto dpi = static_cast<uint32_t>(rounded);
    out.push_back(1);
    put16(out, dpi);
    put16(out, dpi);
  } else {
    out.insert(out.end(), {0x00, 0x00, 0x01, 0x00, 0x01});
  }
  out.insert(out.end(), {0x00, 0x00});
  // DQT.
  out.insert(out.end(), {0xFF, 0xDB});
  put16(out, colour ? 132 : 67);
  out.push_back(0);
  out.insert(out.end(), luma.begin(), luma.end());
  if (colour) {
    out.push_back(1);
    out.insert(out.end(), chroma.begin(), chroma.end());
  }
  // SOF0.
  out.insert(out.end(), {0xFF, 0xC0});
  put16(out, colour ? 17 : 11);
  out.push_back(8);
  put16(out, height);
  put16(out, width);
  if (colour) {
    out.insert(out.end(), {3, 1, static_cast<uint8_t>(subsampled ? 0x22 : 0x11), 0, 2, 0x11, 1, 3, 0x11, 1});
  } else {
    out.insert(out.end(), {1, 1, 0x11, 0});
  }
  // DHT: every table in one segment.
  out.insert(out.end(), {0xFF, 0xC4});
  const size_t luma_size = (1 + 16 + kDcValues.size()) + (1 + 16 + kAcLuminanceValues.size());
  const size_t chroma_size = (1 + 16 + kDcValues.size()) + (1 + 16 + kAcChrominanceValues.size());
  put16(out, static_cast<uint32_t>(2 + luma_size + (colour ? chroma_size : 0)));
  put_huffman_table(out, 0x00, kDcLuminanceCounts, kDcValues);
  put_huffman_table(out, 0x10, kAcLuminanceCounts, kAcLuminanceValues);
  if (colour) {
    put_huffman_table(out, 0x01, kDcChrominanceCounts, kDcValues);
    put_huffman_table(out, 0x11, kAcChrominanceCounts, kAcChrominanceValues);
  }
  // SOS.
  out.insert(out.end(), {0xFF, 0xDA});
  put16(out, colour ? 12 : 8);
  if (colour) {
    out.insert(out.end(), {3, 1, 0x00, 2, 0x11, 3, 0x11});
  } else {
    out.insert(out.end(), {1, 1, 0x00});
  }
  out.insert(out.end(), {0, 63, 0});
}

struct Component {
  std::array<double, 64> divisor{};  // natural order
  const HuffmanCodeTable* dc = nullptr;
  const HuffmanCodeTable* ac = nullptr;
  int32_t predictor = 0;
};

class ScanEncoder {
 public:
  ScanEncoder(std::vector<uint8_t>& out, const DctBasis& basis) : bits_(out), basis_(basis) {}
  void block(const Block& f, Component& c) {
    fdct_quantize(f, basis_, c.divisor, coefficients_);
    encode_block(bits_, coefficients_, c.predictor, *c.dc, *c.ac);
  }
  void finish() { bits_.finish(); }

 private:
  JpegBitWriter bits_;
  const DctBasis& basis_;
  std::array<int32_t, 64> coefficients_{};
};

// Source column of each padded column: the last column repeats past the right edge.
std::vector<size_t> column_offsets(uint64_t width, uint64_t padded, uint32_t channels) {
  std::vector<size_t> offsets(padded);
  for (uint64_t x = 0; x < padded; ++x) offsets[x] = static_cast<size_t>(std::min(x, width - 1) * channels);
  return offsets;
}

const uint8_t* source_row(std::span<const uint8_t> pixels, uint64_t width, uint64_t height, uint32_t channels,
                          uint64_t y) {
  return pixels.data() + static_cast<size_t>(std::min(y, height - 1) * width * channels);
}

void encode_grey(ScanEncoder& scan, std::span<const uint8_t> pixels, uint64_t width, uint64_t height,
                 uint32_t channels, Component& luma) {
  const uint64_t columns = (width + 7) / 8;
  const std::vector<size_t> offsets = column_offsets(width, columns * 8, channels);
  Block f;
  for (uint64_t by = 0; by < (height + 7) / 8; ++by) {
    const uint8_t* rows[8];
    for (uint64_t r = 0; r < 8; ++r) rows[r] = source_row(pixels, width, height, channels, by * 8 + r);
    for (uint64_t bx = 0; bx < columns; ++bx) {
      for (int r = 0; r < 8; ++r) {
        for (int c = 0; c < 8; ++c) f[r * 8 + c] = static_cast<double>(rows[r][offsets[bx * 8 + c]]) - 128.0;
      }
      scan.block(f, luma);
    }
  }
}

// Per-channel products of the colour transform, so each pixel sums looked-up products in the
// transform's order: Y = 0.299 R + 0.587 G + 0.114 B - 128, Cb, Cr likewise.
struct ColourProducts {
  double yr[256], yg[256], yb[256];
  double cbr[256], cbg[256], cbb[256];
  double crr[256], crg[256], crb[256];
};

ColourProducts make_colour_products() {
  ColourProducts p{};
  for (int v = 0; v < 256; ++v) {
    const double d = v;
    p.yr[v] = 0.299 * d;
    p.yg[v] = 0.587 * d;
    p.yb[v] = 0.114 * d;
    p.cbr[v] = -0.168736 * d;
    p.cbg[v] = 0.331264 * d;
    p.cbb[v] = 0.5 * d;
    p.crr[v] = 0.5 * d;
    p.crg[v] = 0.418688 * d;
    p.crb[v] = 0.081312 * d;
  }
  return p;
}

// One strip of MCU rows converted to full-size Y, Cb and Cr planes.
struct ColourStrip {
  size_t stride = 0;
  std::vector<double> y, cb, cr;
};

void convert_strip(ColourStrip& strip, const ColourProducts& p, std::span<const uint8_t> pixels, uint64_t width,
                   uint64_t height, uint64_t top, uint32_t rows, const std::vector<size_t>& offsets) {
  for (uint32_t r = 0; r < rows; ++r) {
    const uint8_t* src = source_row(pixels, width, height, 3, top + r);
    double* yo = strip.y.data() + r * strip.stride;
    double* cbo = strip.cb.data() + r * strip.stride;
    double* cro = strip.cr.data() + r * strip.stride;
    for (size_t x = 0; x < strip.stride; ++x) {
      const uint8_t* px = src + offsets[x];
      const uint8_t R = px[0], G = px[1], B = px[2];
      yo[x] = p.yr[R] + p.yg[G] + p.yb[B] - 128.0;
      cbo[x] = p.cbr[R] - p.cbg[G] + p.cbb[B];
      cro[x] = p.crr[R] - p.crg[G] - p.crb[B];
    }
  }
}

void copy_block(const std::vector<double>& plane, size_t stride, size_t row, size_t col, Block& f) {
  for (size_t r = 0; r < 8; ++r) {
    const double* src = plane.data() + (row + r) * stride + col;
    for (size_t c = 0; c < 8; ++c) f[r * 8 + c] = src[c];
  }
}

// 2x2 box average at (r, c): 0.25 x (V[2r][2c] + V[2r][2c+1] + V[2r+1][2c] + V[2r+1][2c+1]).
void halve_block(const std::vector<double>& plane, size_t stride, size_t col, Block& f) {
  for (size_t r = 0; r < 8; ++r) {
    const double* top = plane.data() + 2 * r * stride + col;
    const double* bottom = top + stride;
    for (size_t c = 0; c < 8; ++c) f[r * 8 + c] = 0.25 * (top[2 * c] + top[2 * c + 1] + bottom[2 * c] + bottom[2 * c + 1]);
  }
}

void encode_colour(ScanEncoder& scan, std::span<const uint8_t> pixels, uint64_t width, uint64_t height,
                   bool subsampled, Component& luma, Component& cb, Component& cr) {
  const uint32_t mcu = subsampled ? 16 : 8;
  const uint64_t columns = (width + mcu - 1) / mcu;
  const std::vector<size_t> offsets = column_offsets(width, columns * mcu, 3);
  const ColourProducts products = make_colour_products();
  ColourStrip strip;
  strip.stride = static_cast<size_t>(columns * mcu);
  strip.y.resize(strip.stride * mcu);
  strip.cb.resize(strip.stride * mcu);
  strip.cr.resize(strip.stride * mcu);
  Block f;
  for (uint64_t my = 0; my < (height + mcu - 1) / mcu; ++my) {
    convert_strip(strip, products, pixels, width, height, my * mcu, mcu, offsets);
    for (uint64_t mx = 0; mx < columns; ++mx) {
      const size_t col = static_cast<size_t>(mx * mcu);
      if (subsampled) {
        for (size_t k = 0; k < 4; ++k) {
          copy_block(strip.y, strip.stride, (k / 2) * 8, col + (k % 2) * 8, f);
          scan.block(f, luma);
        }
        halve_block(strip.cb, strip.stride, col, f);
        scan.block(f, cb);
        halve_block(strip.cr, strip.stride, col, f);
        scan.block(f, cr);
      } else {
        copy_block(strip.y, strip.stride, 0, col, f);
        scan.block(f, luma);
        copy_block(strip.cb, strip.stride, 0, col, f);
        scan.block(f, cb);
        copy_block(strip.cr, strip.stride, 0, col, f);
        scan.block(f, cr);
      }
    }
  }
}

std::array<double, 64> natural_divisors(const std::array<uint8_t, 64>& zigzag_table) {
  std::array<double, 64> d{};
  for (int i = 0; i < 64; ++i) d[kJpegZigzag[i]] = zigzag_table[i];
  return d;
}

}  // namespace

const std::array<uint8_t, 64>& jpeg_luminance_base_table() { return kLuminanceBase; }
const std::array<uint8_t, 64>& jpeg_chrominance_base_table() { return kChrominanceBase; }

std::array<uint8_t, 64> jpeg_quant_table(const std::array<uint8_t, 64>& base, int32_t quality) {
  const int32_t q = std::clamp(quality, kMinQuality, kMaxQuality);
  const int32_t scale = q < 50 ? 5000 / q : 200 - 2 * q;
  std::array<uint8_t, 64> table{};
  for (int i = 0; i < 64; ++i) {
    const int32_t entry = (base[kJpegZigzag[i]] * scale + 50) / 100;
    table[i] = static_cast<uint8_t>(std::clamp(entry, 1, 255));
  }
  return table;
}

HuffmanCodeTable huffman_code_table(std::span<const uint8_t, 16> counts, std::span<const uint8_t> values) {
  HuffmanCodeTable t;
  uint32_t code = 0;
  size_t k = 0;
  for (uint32_t length = 1; length <= 16; ++length) {
    for (uint32_t n = 0; n < counts[length - 1] && k < values.size(); ++n, ++k) {
      t.code[values[k]] = static_cast<uint16_t>(code++);
      t.length[values[k]] = static_cast<uint8_t>(length);
    }
    code <<= 1;
  }
  return t;
}

void JpegBitWriter::drain() {
  while (pending_ >= 8) {
    pending_ -= 8;
    const auto byte = static_cast<uint8_t>(acc_ >> pending_);
    out_.push_back(byte);
    if (byte == 0xFF) out_.push_back(0x00);
  }
}

void JpegBitWriter::finish() {
  drain();
  if (pending_ > 0) put((1u << (8 - pending_)) - 1, 8 - pending_);
  drain();
}

void encode_block(JpegBitWriter& bits, const std::array<int32_t, 64>& zigzag, int32_t& predictor,
                  const HuffmanCodeTable& dc, const HuffmanCodeTable& ac) {
  put_value(bits, int64_t{zigzag[0]} - predictor, dc, 0);
  predictor = zigzag[0];
  uint32_t run = 0;
  for (int i = 1; i < 64; ++i) {
    if (zigzag[i] == 0) {
      ++run;
      continue;
    }
    for (; run >= 16; run -= 16) bits.put(ac.code[kZeroRunSymbol], ac.length[kZeroRunSymbol]);
    put_value(bits, zigzag[i], ac, run << 4);
    run = 0;
  }
  if (run > 0) bits.put(ac.code[kEndOfBlockSymbol], ac.length[kEndOfBlockSymbol]);
}

tl::expected<std::vector<uint8_t>, std::string> encode_jpeg(uint64_t width, uint64_t height, uint32_t channels,
                                                           std::span<const uint8_t> pixels,
                                                           const JpegEncodeOptions& options) {
  if (width == 0 || height == 0 || width > kMaxJpegEncodeDimension || height > kMaxJpegEncodeDimension) {
    return tl::unexpected(fmt::format("Invalid JPEG dimensions: {}x{}", width, height));
  }
  // A pixel always reads at least its first byte, so zero channels still needs one byte each.
  const uint64_t bytes_per_pixel = std::max<uint32_t>(channels, 1);
  if (pixels.size() / bytes_per_pixel < width * height) {
    return tl::unexpected(std::string("Insufficient pixel data for JPEG encoding."));
  }
  const bool colour = channels == 3;
  const bool subsampled = colour && options.subsampling != "4:4:4";
  const auto luma_table = jpeg_quant_table(kLuminanceBase, options.quality);
  const auto chroma_table = jpeg_quant_table(kChrominanceBase, options.quality);
  const DctBasis basis = make_basis();
  const HuffmanCodeTable dc_luma = huffman_code_table(kDcLuminanceCounts, kDcValues);
  const HuffmanCodeTable ac_luma = huffman_code_table(kAcLuminanceCounts, kAcLuminanceValues);
  const HuffmanCodeTable dc_chroma = huffman_code_table(kDcChrominanceCounts, kDcValues);
  const HuffmanCodeTable ac_chroma = huffman_code_table(kAcChrominanceCounts, kAcChrominanceValues);

  try {
    std::vector<uint8_t> out;
    out.reserve(static_cast<size_t>(std::max(width * height * (colour ? 3 : 1) / kReserveDivisor, kMinReserve)));
    write_header(out, static_cast<uint32_t>(width), static_cast<uint32_t>(height), colour, subsampled,
                 options.density, luma_table, chroma_table);
    Component luma{natural_divisors(luma_table), &dc_luma, &ac_luma, 0};
    ScanEncoder scan(out, basis);
    if (colour) {
      Component cb{natural_divisors(chroma_table), &dc_chroma, &ac_chroma, 0};
      Component cr = cb;
      encode_colour(scan, pixels, width, height, subsampled, luma, cb, cr);
    } else {
      encode_grey(scan, pixels, width, height, channels, luma);
    }
    scan.finish();
    out.insert(out.end(), {0xFF, 0xD9});
    return out;
  } catch (const std::bad_alloc&) {
    return tl::unexpected(std::string("Out of memory while encoding JPEG."));
  }
}

}  // namespace tesk::pdf
