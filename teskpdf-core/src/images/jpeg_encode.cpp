// The engine's own baseline JPEG encoder: grey or RGB pixels into one interleaved JFIF scan with
// the standard's example tables scaled by quality, 4:2:0 or 4:4:4 chroma, a direct float DCT.
#include "images/jpeg_encode.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <new>

#include <fmt/format.h>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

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
// The bit writer's room: one drain writes at most this many bytes; the buffer grows by this
// much within its reserved capacity.
constexpr size_t kMaxDrainBytes = 14;
constexpr size_t kWriterGrowth = 65536;
// A code (at most 16 bits) and this many value bits go out as one write of at most 32 bits.
constexpr uint32_t kMaxJointValueBits = 16;
// The output buffer starts at this fraction of the raw sample bytes, at least kMinReserve.
constexpr uint64_t kReserveDivisor = 2;
constexpr uint64_t kMinReserve = 1024;
// Unused room beyond this is given back once the data are complete.
constexpr size_t kKeptSlackBytes = 4096;
constexpr int32_t kMinQuality = 1;
constexpr int32_t kMaxQuality = 100;

// 8x8 blocks of level-shifted samples, natural order.
using Block = std::array<double, 64>;

// Vectors of doubles: each lane computes exactly what the scalar formula computes (IEEE
// operations, no contraction), so the width only changes speed, never the output. (Vectors go
// by reference: by value they would change the calling convention between instruction sets.)
template <int L>
struct Lanes;
template <>
struct Lanes<2> {
  using D = double __attribute__((vector_size(16)));
  using I = int32_t __attribute__((vector_size(8)));
  using B = int8_t __attribute__((vector_size(2)));
};
template <>
struct Lanes<4> {
  using D = double __attribute__((vector_size(32)));
  using I = int32_t __attribute__((vector_size(16)));
  using B = int8_t __attribute__((vector_size(4)));
};
template <>
struct Lanes<8> {
  using D = double __attribute__((vector_size(64)));
  using I = int32_t __attribute__((vector_size(32)));
  using B = int8_t __attribute__((vector_size(8)));
};
using V4d = Lanes<4>::D;
using V4i32 = Lanes<4>::I;
using V16u8 = uint8_t __attribute__((vector_size(16)));

// basis[u][x] = c(u) cos((2x + 1) u pi / 16), and transposed[x][u] the same values.
struct DctTables {
  alignas(64) double basis[8][8];
  alignas(64) double transposed[8][8];
};

DctTables make_dct_tables() {
  DctTables t{};
  const double pi = std::acos(-1.0);
  for (int u = 0; u < 8; ++u) {
    const double cu = u == 0 ? std::sqrt(1.0 / 8.0) : 0.5;
    for (int x = 0; x < 8; ++x) {
      t.basis[u][x] = cu * std::cos((2.0 * x + 1.0) * u * pi / 16.0);
      t.transposed[x][u] = t.basis[u][x];
    }
  }
  return t;
}

// Table entries as doubles, natural order, and for each a bound under which a coefficient
// quantises to 0 whatever the rounding: |F| <= 0.5 q (1 - 2^-30) puts F / q + 0.5 strictly
// inside (0, 1) after both roundings, so floor gives 0 without dividing.
struct Divisors {
  alignas(64) double natural[64];
  alignas(64) double zero_bound[64];
};
constexpr double kZeroBoundFactor = 0.5 * (1.0 - 1.0 / (1u << 30));

#define TESK_INLINE inline __attribute__((always_inline))

template <typename V>
TESK_INLINE void load(const double* p, V& v) {
  __builtin_memcpy(&v, p, sizeof v);
}

// True when every lane of a comparison's mask (0 or -1 per lane) is set: the lanes narrowed
// to bytes, read as one integer.
template <int L, typename M>
TESK_INLINE bool all_lanes(const M& mask) {
  const typename Lanes<L>::B narrow = __builtin_convertvector(mask, typename Lanes<L>::B);
  uint64_t bits = 0;
  __builtin_memcpy(&bits, &narrow, sizeof narrow);
  return bits == (L == 8 ? ~uint64_t{0} : (uint64_t{1} << (8 * L)) - 1);
}

// floor(v) as 32-bit integers, lane by lane. Samples are bytes, so |F| <= 8 x 128 and every
// quotient lies within +-1024.5: the saturation to 32 bits never acts and needs no code.
template <int L>
TESK_INLINE void floor_to_int(const typename Lanes<L>::D& v, int32_t* out) {
  using D = typename Lanes<L>::D;
  using I = typename Lanes<L>::I;
  const I truncated = __builtin_convertvector(v, I);
  const D back = __builtin_convertvector(truncated, D);
  // Truncation rounds negative non-integers up; those lanes take one off.
  const D floored = back > v ? back - 1.0 : back;
  const I result = __builtin_convertvector(floored, I);
  __builtin_memcpy(out, &result, sizeof result);
}

// Rows first: R[y][v] = sum over x of C[v][x] f[y][x]; then columns: F[u][v] = sum over y of
// C[u][y] R[y][v]; each sum in ascending index order. Each coefficient is then divided by its
// table entry and rounded half up: floor(F / q + 0.5). Natural order out. L lanes at a time.
template <int L>
TESK_INLINE void fdct_quantize_body(const Block& f, const DctTables& t, const Divisors& d, int32_t* natural) {
  using D = typename Lanes<L>::D;
  constexpr int kParts = 8 / L;
  D rows[8][kParts];
  for (int y = 0; y < 8; ++y) {
    D acc[kParts] = {};
#pragma GCC unroll 8
    for (int x = 0; x < 8; ++x) {
      const double s = f[y * 8 + x];
      for (int p = 0; p < kParts; ++p) {
        D c;
        load(&t.transposed[x][p * L], c);
        acc[p] += c * s;
      }
    }
    for (int p = 0; p < kParts; ++p) rows[y][p] = acc[p];
  }
  for (int u = 0; u < 8; ++u) {
    D acc[kParts] = {};
#pragma GCC unroll 8
    for (int y = 0; y < 8; ++y) {
      const double c = t.basis[u][y];
      for (int p = 0; p < kParts; ++p) acc[p] += c * rows[y][p];
    }
    for (int p = 0; p < kParts; ++p) {
      // Most high-frequency coefficients quantise to 0: skip the division when all lanes do.
      D bound;
      load(&d.zero_bound[u * 8 + p * L], bound);
      const D magnitude = acc[p] < 0 ? -acc[p] : acc[p];
      if (all_lanes<L>(magnitude <= bound)) {
        __builtin_memset(natural + u * 8 + p * L, 0, L * sizeof(int32_t));
        continue;
      }
      D q;
      load(&d.natural[u * 8 + p * L], q);
      const D scaled = acc[p] / q + 0.5;
      floor_to_int<L>(scaled, natural + u * 8 + p * L);
    }
  }
}

// The symbol's code followed by the value's size bits, in one write: v itself when positive,
// v + 2^size - 1 when negative, with size the bit length of |v| (0 for 0, no bits).
TESK_INLINE void put_value(JpegBitWriter& bits, int64_t v, const HuffmanCodeTable& table, uint32_t symbol_high) {
  const uint64_t magnitude = static_cast<uint64_t>(v < 0 ? -v : v);
  const uint32_t size = static_cast<uint32_t>(std::bit_width(magnitude));
  const uint32_t symbol = (symbol_high | size) & 0xFF;
  const uint64_t written = static_cast<uint64_t>(v < 0 ? v + (int64_t{1} << size) - 1 : v);
  if (size <= kMaxJointValueBits) {
    bits.put(static_cast<uint32_t>(uint64_t{table.code[symbol]} << size | written), table.length[symbol] + size);
    return;
  }
  bits.put(table.code[symbol], table.length[symbol]);
  bits.put(static_cast<uint32_t>(written), size);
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
  Divisors divisor{};
  const HuffmanCodeTable* dc = nullptr;
  const HuffmanCodeTable* ac = nullptr;
  int32_t predictor = 0;
};

// Zigzag position of each natural index.
constexpr std::array<uint8_t, 64> kInverseZigzag = [] {
  std::array<uint8_t, 64> inverse{};
  for (int i = 0; i < 64; ++i) inverse[kJpegZigzag[i]] = static_cast<uint8_t>(i);
  return inverse;
}();

// Bit z set for each non-zero coefficient at natural index z.
TESK_INLINE uint64_t nonzero_natural_portable(const int32_t* natural) {
  uint64_t mask = 0;
  for (int z = 0; z < 64; ++z) mask |= uint64_t{natural[z] != 0} << z;
  return mask;
}

// The block from its coefficients in natural order and the mask of the non-zero ones: the DC
// difference, then the AC coefficients in zigzag order, visiting only the non-zero ones (the
// gaps between them are the zero runs), EOB when the block ends in zeros.
TESK_INLINE void encode_block_body(JpegBitWriter& bits, const int32_t* natural, uint64_t nonzero_natural,
                                  int32_t& predictor, const HuffmanCodeTable& dc, const HuffmanCodeTable& ac) {
  put_value(bits, int64_t{natural[0]} - predictor, dc, 0);
  predictor = natural[0];
  uint64_t nonzero = 0;
  for (uint64_t m = nonzero_natural & ~uint64_t{1}; m != 0; m &= m - 1) {
    nonzero |= uint64_t{1} << kInverseZigzag[std::countr_zero(m)];
  }
  int last = 0;
  while (nonzero != 0) {
    const int i = std::countr_zero(nonzero);
    nonzero &= nonzero - 1;
    uint32_t run = static_cast<uint32_t>(i - last - 1);
    for (; run >= 16; run -= 16) bits.put(ac.code[kZeroRunSymbol], ac.length[kZeroRunSymbol]);
    put_value(bits, natural[kJpegZigzag[i]], ac, run << 4);
    last = i;
  }
  if (last != 63) bits.put(ac.code[kEndOfBlockSymbol], ac.length[kEndOfBlockSymbol]);
}

// Source column of each padded column: the last column repeats past the right edge.
std::vector<size_t> column_offsets(uint64_t width, uint64_t padded, uint32_t channels) {
  std::vector<size_t> offsets(padded);
  for (uint64_t x = 0; x < padded; ++x) offsets[x] = static_cast<size_t>(std::min(x, width - 1) * channels);
  return offsets;
}

struct Scan {
  std::span<const uint8_t> pixels;
  uint64_t width = 0, height = 0;
  uint32_t channels = 1;
  bool colour = false, subsampled = false;
  std::vector<size_t> offsets;  // per padded column
  const DctTables* dct = nullptr;
  Component *luma = nullptr, *cb = nullptr, *cr = nullptr;
  JpegBitWriter* bits = nullptr;
};

// How many MCUs ahead the source rows are prefetched.
constexpr uint64_t kPrefetchMcus = 4;

TESK_INLINE const uint8_t* source_row(const Scan& s, uint64_t y) {
  return s.pixels.data() + static_cast<size_t>(std::min(y, s.height - 1) * s.width * s.channels);
}

// The instruction sets the scan is compiled for; L is the DCT's lanes per operation.
enum class Isa { Portable, Avx2, Avx512 };

#if defined(__x86_64__) || defined(__i386__)
__attribute__((target("avx2"))) uint64_t nonzero_natural_avx2(const int32_t* natural) {
  uint64_t mask = 0;
  for (int k = 0; k < 8; ++k) {
    const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(natural + 8 * k));
    const __m256i zero = _mm256_cmpeq_epi32(v, _mm256_setzero_si256());
    mask |= uint64_t{static_cast<uint8_t>(~_mm256_movemask_ps(_mm256_castsi256_ps(zero)))} << (8 * k);
  }
  return mask;
}

__attribute__((target("avx512f"))) uint64_t nonzero_natural_avx512(const int32_t* natural) {
  uint64_t mask = 0;
  for (int k = 0; k < 4; ++k) {
    const __m512i v = _mm512_loadu_si512(natural + 16 * k);
    mask |= uint64_t{_mm512_test_epi32_mask(v, v)} << (16 * k);
  }
  return mask;
}
#endif

template <Isa I>
TESK_INLINE uint64_t nonzero_natural(const int32_t* natural) {
#if defined(__x86_64__) || defined(__i386__)
  if constexpr (I == Isa::Avx512) return nonzero_natural_avx512(natural);
  if constexpr (I == Isa::Avx2) return nonzero_natural_avx2(natural);
#endif
  return nonzero_natural_portable(natural);
}

template <Isa I, int L>
TESK_INLINE void code_block(const Scan& s, const Block& f, Component& c) {
  alignas(64) int32_t natural[64];
  fdct_quantize_body<L>(f, *s.dct, c.divisor, natural);
  encode_block_body(*s.bits, natural, nonzero_natural<I>(natural), c.predictor, *c.dc, *c.ac);
}

TESK_INLINE void store(double* at, const V4d& v) { __builtin_memcpy(at, &v, sizeof v); }

// Four samples as doubles, from four scattered bytes or four consecutive ones.
TESK_INLINE void gather4(const uint8_t* row, const size_t* at, V4d& v) {
  v = V4d{double(row[at[0]]), double(row[at[1]]), double(row[at[2]]), double(row[at[3]])};
}
TESK_INLINE void load4(const uint8_t* p, V4d& v) {
  V16u8 b = {};
  __builtin_memcpy(&b, p, 4);
  const V16u8 z = {};
  const V16u8 wide = __builtin_shufflevector(b, z, 0, 16, 16, 16, 1, 16, 16, 16, 2, 16, 16, 16, 3, 16, 16, 16);
  V4i32 i;
  __builtin_memcpy(&i, &wide, sizeof i);
  v = __builtin_convertvector(i, V4d);
}

// Grey: 8 x 8 blocks in raster order, samples minus 128.
template <Isa I, int L>
TESK_INLINE void encode_grey(const Scan& s) {
  const uint64_t columns = (s.width + 7) / 8;
  alignas(32) Block f;
  for (uint64_t by = 0; by < (s.height + 7) / 8; ++by) {
    const uint8_t* rows[8];
    for (uint64_t r = 0; r < 8; ++r) rows[r] = source_row(s, by * 8 + r);
    for (uint64_t bx = 0; bx < columns; ++bx) {
      const size_t* at = s.offsets.data() + bx * 8;
      const bool inside = s.channels == 1 && bx * 8 + 8 <= s.width;
      for (int r = 0; r < 8; ++r) {
        for (int c = 0; c < 8; c += 4) {
          V4d v;
          if (inside) {
            load4(rows[r] + at[c], v);
          } else {
            gather4(rows[r], at + c, v);
          }
          v -= 128.0;
          store(&f[r * 8 + c], v);
        }
      }
      code_block<I, L>(s, f, *s.luma);
    }
  }
}

// Y, Cb and Cr of four pixels, each formula summed left to right in double precision.
TESK_INLINE void convert4(const V4d& R, const V4d& G, const V4d& B, double* y, double* cb, double* cr) {
  const V4d vy = 0.299 * R + 0.587 * G + 0.114 * B - 128.0;
  const V4d vcb = -0.168736 * R - 0.331264 * G + 0.5 * B;
  const V4d vcr = 0.5 * R - 0.418688 * G - 0.081312 * B;
  __builtin_memcpy(y, &vy, sizeof vy);
  __builtin_memcpy(cb, &vcb, sizeof vcb);
  __builtin_memcpy(cr, &vcr, sizeof vcr);
}

// Four pixels at the given offsets, or four consecutive ones (12 bytes) when `inside`; those
// are read as 16 bytes when the data go on that far.
TESK_INLINE void convert4(const uint8_t* row, const size_t* at, bool inside, const uint8_t* end, double* y,
                          double* cb, double* cr) {
  if (inside && end - (row + at[0]) >= 16) {
    // Byte shuffles widen each channel to four 32-bit lanes, which convert exactly.
    V16u8 b;
    __builtin_memcpy(&b, row + at[0], sizeof b);
    const V16u8 z = {};
    const V16u8 r8 = __builtin_shufflevector(b, z, 0, 16, 16, 16, 3, 16, 16, 16, 6, 16, 16, 16, 9, 16, 16, 16);
    const V16u8 g8 = __builtin_shufflevector(b, z, 1, 16, 16, 16, 4, 16, 16, 16, 7, 16, 16, 16, 10, 16, 16, 16);
    const V16u8 b8 = __builtin_shufflevector(b, z, 2, 16, 16, 16, 5, 16, 16, 16, 8, 16, 16, 16, 11, 16, 16, 16);
    V4i32 ri, gi, bi;
    __builtin_memcpy(&ri, &r8, sizeof ri);
    __builtin_memcpy(&gi, &g8, sizeof gi);
    __builtin_memcpy(&bi, &b8, sizeof bi);
    const V4d R = __builtin_convertvector(ri, V4d);
    const V4d G = __builtin_convertvector(gi, V4d);
    const V4d B = __builtin_convertvector(bi, V4d);
    convert4(R, G, B, y, cb, cr);
    return;
  }
  const uint8_t *p0 = row + at[0], *p1 = row + at[1], *p2 = row + at[2], *p3 = row + at[3];
  const V4d R = {double(p0[0]), double(p1[0]), double(p2[0]), double(p3[0])};
  const V4d G = {double(p0[1]), double(p1[1]), double(p2[1]), double(p3[1])};
  const V4d B = {double(p0[2]), double(p1[2]), double(p2[2]), double(p3[2])};
  convert4(R, G, B, y, cb, cr);
}

// 2 x 2 box average of a 16 x 16 plane, four columns at a time:
// 0.25 x (V[2r][2c] + V[2r][2c+1] + V[2r+1][2c] + V[2r+1][2c+1]).
TESK_INLINE void halve(const double* full, Block& half) {
  for (int r = 0; r < 8; ++r) {
    for (int c = 0; c < 8; c += 4) {
      const double* top = full + 2 * r * 16 + 2 * c;
      V4d t0, t1, b0, b1;
      load(top, t0);
      load(top + 4, t1);
      load(top + 16, b0);
      load(top + 20, b1);
      const V4d even_top = __builtin_shufflevector(t0, t1, 0, 2, 4, 6), odd_top = __builtin_shufflevector(t0, t1, 1, 3, 5, 7);
      const V4d even_bottom = __builtin_shufflevector(b0, b1, 0, 2, 4, 6);
      const V4d odd_bottom = __builtin_shufflevector(b0, b1, 1, 3, 5, 7);
      const V4d v = 0.25 * (even_top + odd_top + even_bottom + odd_bottom);
      store(&half[r * 8 + c], v);
    }
  }
}

// Colour: MCUs in raster order; 4:2:0 MCUs are 16 x 16 with four Y blocks and one 2 x 2
// box-averaged block each of Cb and Cr, 4:4:4 MCUs are 8 x 8 with one block of each.
template <Isa I, int L>
TESK_INLINE void encode_colour(const Scan& s) {
  const uint32_t mcu = s.subsampled ? 16 : 8;
  const uint64_t columns = (s.width + mcu - 1) / mcu;
  alignas(32) Block y[4], cb, cr;
  alignas(32) double cb_full[256], cr_full[256];
  const uint8_t* end = s.pixels.data() + s.pixels.size();
  for (uint64_t my = 0; my < (s.height + mcu - 1) / mcu; ++my) {
    const uint8_t* rows[16];
    for (uint32_t r = 0; r < mcu; ++r) rows[r] = source_row(s, my * mcu + r);
    for (uint64_t mx = 0; mx < columns; ++mx) {
      const size_t* at = s.offsets.data() + mx * mcu;
      const bool inside = (mx + 1) * mcu <= s.width;
      // Each MCU reads 8 or 16 rows far apart; fetch those of a later MCU ahead.
      if (mx + kPrefetchMcus < columns) {
        const size_t ahead = s.offsets[(mx + kPrefetchMcus) * mcu];
        for (uint32_t r = 0; r < mcu; ++r) __builtin_prefetch(rows[r] + ahead);
      }
      if (!s.subsampled) {
        for (int r = 0; r < 8; ++r) {
          for (int c = 0; c < 8; c += 4) {
            convert4(rows[r], at + c, inside, end, &y[0][r * 8 + c], &cb[r * 8 + c], &cr[r * 8 + c]);
          }
        }
        code_block<I, L>(s, y[0], *s.luma);
        code_block<I, L>(s, cb, *s.cb);
        code_block<I, L>(s, cr, *s.cr);
        continue;
      }
      for (int r = 0; r < 16; ++r) {
        for (int c = 0; c < 16; c += 4) {
          Block& yb = y[(r / 8) * 2 + c / 8];
          convert4(rows[r], at + c, inside, end, &yb[(r % 8) * 8 + c % 8], &cb_full[r * 16 + c],
                   &cr_full[r * 16 + c]);
        }
      }
      for (int k = 0; k < 4; ++k) code_block<I, L>(s, y[k], *s.luma);
      halve(cb_full, cb);
      halve(cr_full, cr);
      code_block<I, L>(s, cb, *s.cb);
      code_block<I, L>(s, cr, *s.cr);
    }
  }
}

template <Isa I, int L>
TESK_INLINE void encode_scan_body(const Scan& s) {
  if (s.colour) {
    encode_colour<I, L>(s);
  } else {
    encode_grey<I, L>(s);
  }
}

#undef TESK_INLINE

void encode_scan_portable(const Scan& s) { encode_scan_body<Isa::Portable, 2>(s); }

#if defined(__x86_64__) || defined(__i386__)
// The same code with 256-bit and 512-bit registers (no FMA: products and sums stay separately
// rounded).
__attribute__((target("avx2"))) void encode_scan_avx2(const Scan& s) { encode_scan_body<Isa::Avx2, 4>(s); }
__attribute__((target("avx512f"))) void encode_scan_avx512(const Scan& s) { encode_scan_body<Isa::Avx512, 8>(s); }

#endif

bool variant_available(JpegScanVariant v) {
#if defined(__x86_64__) || defined(__i386__)
  if (v == JpegScanVariant::Avx512) return __builtin_cpu_supports("avx512f");
  if (v == JpegScanVariant::Avx2) return __builtin_cpu_supports("avx2");
#endif
  return v == JpegScanVariant::Best || v == JpegScanVariant::Portable;
}

void encode_scan(const Scan& s, JpegScanVariant v) {
#if defined(__x86_64__) || defined(__i386__)
  const bool best = v == JpegScanVariant::Best;
  if ((best || v == JpegScanVariant::Avx512) && __builtin_cpu_supports("avx512f")) return encode_scan_avx512(s);
  if ((best || v == JpegScanVariant::Avx2) && __builtin_cpu_supports("avx2")) return encode_scan_avx2(s);
#endif
  encode_scan_portable(s);
}

Divisors natural_divisors(const std::array<uint8_t, 64>& zigzag_table) {
  Divisors d{};
  for (int i = 0; i < 64; ++i) {
    d.natural[kJpegZigzag[i]] = zigzag_table[i];
    d.zero_bound[kJpegZigzag[i]] = kZeroBoundFactor * zigzag_table[i];
  }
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
  // At most 7 whole bytes are pending, each possibly stuffed: room for 14 more.
  if (out_.size() < at_ + kMaxDrainBytes) {
    out_.resize(std::max(at_ + kMaxDrainBytes, std::min(out_.capacity(), at_ + kWriterGrowth)));
  }
  uint8_t* p = out_.data();
  // Four bytes at once while none of them is 0xFF (no stuffing needed).
  while (pending_ >= 32) {
    const auto word = static_cast<uint32_t>(acc_ >> (pending_ - 32));
    const uint32_t inverted = ~word;
    if (((inverted - 0x01010101u) & ~inverted & 0x80808080u) != 0) break;
    p[at_] = static_cast<uint8_t>(word >> 24);
    p[at_ + 1] = static_cast<uint8_t>(word >> 16);
    p[at_ + 2] = static_cast<uint8_t>(word >> 8);
    p[at_ + 3] = static_cast<uint8_t>(word);
    at_ += 4;
    pending_ -= 32;
  }
  while (pending_ >= 8) {
    pending_ -= 8;
    const auto byte = static_cast<uint8_t>(acc_ >> pending_);
    p[at_++] = byte;
    if (byte == 0xFF) p[at_++] = 0x00;
  }
}

void JpegBitWriter::finish() {
  drain();
  if (pending_ > 0) put((1u << (8 - pending_)) - 1, 8 - pending_);
  drain();
  out_.resize(at_);
}

void encode_block(JpegBitWriter& bits, const std::array<int32_t, 64>& zigzag, int32_t& predictor,
                  const HuffmanCodeTable& dc, const HuffmanCodeTable& ac) {
  int32_t natural[64];
  for (int i = 0; i < 64; ++i) natural[kJpegZigzag[i]] = zigzag[i];
  encode_block_body(bits, natural, nonzero_natural_portable(natural), predictor, dc, ac);
}

bool jpeg_scan_variant_available(JpegScanVariant variant) { return variant_available(variant); }

tl::expected<std::vector<uint8_t>, std::string> encode_jpeg(uint64_t width, uint64_t height, uint32_t channels,
                                                           std::span<const uint8_t> pixels,
                                                           const JpegEncodeOptions& options) {
  return encode_jpeg_variant(width, height, channels, pixels, options, JpegScanVariant::Best);
}

tl::expected<std::vector<uint8_t>, std::string> encode_jpeg_variant(uint64_t width, uint64_t height,
                                                                   uint32_t channels, std::span<const uint8_t> pixels,
                                                                   const JpegEncodeOptions& options,
                                                                   JpegScanVariant variant) {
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
  const DctTables dct = make_dct_tables();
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
    Component cb{natural_divisors(chroma_table), &dc_chroma, &ac_chroma, 0};
    Component cr = cb;
    JpegBitWriter bits(out);
    Scan scan;
    scan.pixels = pixels;
    scan.width = width;
    scan.height = height;
    scan.channels = channels;
    scan.colour = colour;
    scan.subsampled = subsampled;
    const uint64_t mcu = subsampled ? 16 : 8;
    scan.offsets = column_offsets(width, (width + mcu - 1) / mcu * mcu, channels);
    scan.dct = &dct;
    scan.luma = &luma;
    scan.cb = &cb;
    scan.cr = &cr;
    scan.bits = &bits;
    encode_scan(scan, variant);
    bits.finish();
    out.insert(out.end(), {0xFF, 0xD9});
    // The reserve is sized for the worst case, many times what a photo needs: the caller keeps
    // the data (in a stream of the document) until the whole file is written, so the slack goes.
    if (out.capacity() - out.size() > kKeptSlackBytes) out.shrink_to_fit();
    return out;
  } catch (const std::bad_alloc&) {
    return tl::unexpected(std::string("Out of memory while encoding JPEG."));
  }
}

}  // namespace tesk::pdf
