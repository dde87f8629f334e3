// Nearest-neighbour resampling of a JPEG's component samples with the colour transform, one
// output row at a time, for the whole-plane conversion and for the decoder's row path alike.
#include "images/jpeg_resample.hpp"

#include <algorithm>
#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define TESK_JPEG_WIDE_YCC 1
#endif

namespace tesk::pdf {

namespace {

// Nearest integer with ties to even, after clamping to 0..255.
inline uint8_t clamp_round(double v) {
  if (!(v > 0)) return 0;
  if (v >= 255) return 255;
  constexpr double kMagic = 6755399441055744.0;  // 1.5 * 2^52: adding it rounds to an integer
  return static_cast<uint8_t>((v + kMagic) - kMagic);
}

inline uint8_t clamp255(int v) { return static_cast<uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v); }

}  // namespace

// The colour transforms as lookups. Channels that depend on Y and one chroma value are tabled
// over both from the exact formula. G (and M) depend on all three, but their offset
// 135.459 - 0.344 Cb - 0.714 Cr (119.541 + ...) is never within 0.0005 of a half, so
// rounding Y plus the offset equals Y plus the rounded offset.
struct JpegColourTables {
  std::array<uint8_t, 65536> r, b;    // YCbCr: [Cr << 8 | Y], [Cb << 8 | Y]
  std::array<int16_t, 65536> g;       // [Cb << 8 | Cr]
  std::array<uint8_t, 65536> c, y;    // YCCK: [Cr << 8 | Y], [Cb << 8 | Y]
  std::array<int16_t, 65536> m;       // [Cb << 8 | Cr]
};

namespace {

const JpegColourTables& colour_tables() {
  static const std::unique_ptr<JpegColourTables> tables = [] {
    auto t = std::make_unique<JpegColourTables>();
    for (int a = 0; a < 256; ++a) {
      for (int v = 0; v < 256; ++v) {
        const double y = v, ch = a;
        const auto at = static_cast<size_t>(a << 8 | v);
        t->r[at] = clamp_round(y + 1.402 * ch - 179.456);
        t->b[at] = clamp_round(y + 1.772 * ch - 226.816);
        t->c[at] = clamp_round(434.456 - y - 1.402 * ch);
        t->y[at] = clamp_round(481.816 - y - 1.772 * ch);
        // In thousandths: the offsets are odd numbers, so never a tie; floor((N + 500) / 1000).
        const int g = 135459 - 344 * a - 714 * v, m = 119541 + 344 * a + 714 * v;
        t->g[at] = static_cast<int16_t>((g + 500 + 1000000) / 1000 - 1000);
        t->m[at] = static_cast<int16_t>((m + 500) / 1000);
      }
    }
    return t;
  }();
  return *tables;
}

typedef int16_t v8h __attribute__((vector_size(16)));
typedef uint8_t v8b __attribute__((vector_size(8)));
typedef uint8_t v16b __attribute__((vector_size(16)));

inline v8b load8(const uint8_t* p) {
  v8b v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

#ifdef TESK_JPEG_WIDE_YCC
// YCbCr to RGB at the frame's own size, sixteen pixels at a time with AVX2, for a full-scale
// Y and chroma at full or half scale across. The offsets are integer forms that equal the
// tables on every input: R and B as (K c + C) >> 14 (B differs at Cb 3 only, where the double
// formula meets exact ties: such groups take the tables), G as floor(N / 1000) in float, exact
// because N = 135959 - 344 Cb - 714 Cr is odd and so never within 0.001 of a multiple of 1000.
typedef int16_t v16s __attribute__((vector_size(32)));
typedef int32_t v8si __attribute__((vector_size(32)));
typedef float v8f __attribute__((vector_size(32)));
typedef uint8_t v32b __attribute__((vector_size(32)));

#define TESK_WIDE [[gnu::target("avx2"), gnu::always_inline]] inline
TESK_WIDE v8si load_samples(const uint8_t* p) {
  return (v8si)_mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)));
}
// Clamped to 0..255 by the saturating pack.
TESK_WIDE v16b clamp16(v16s v) {
  const __m256i w = (__m256i)v;
  return (v16b)_mm_packus_epi16(_mm256_castsi256_si128(w), _mm256_extracti128_si256(w, 1));
}
struct ChromaOffsets {
  v8si r, g, b;
};
TESK_WIDE ChromaOffsets chroma_offsets(v8si cb, v8si cr) {
  const v8f n = __builtin_convertvector(135959 - 344 * cb - 714 * cr, v8f);
  const v8f scaled = n * 0.001f;
  return {(22970 * cr - 2931968) >> 14, __builtin_convertvector(scaled + 256.0f, v8si) - 256,
          (29032 * cb - 3707828) >> 14};
}
TESK_WIDE v16s widen_pairs(v8si a) {
  const v8h h = __builtin_convertvector(a, v8h);
  return __builtin_shufflevector(h, h, 0, 0, 1, 1, 2, 2, 3, 3, 4, 4, 5, 5, 6, 6, 7, 7);
}
TESK_WIDE v16s join(v8si a, v8si b) {
  return __builtin_shufflevector(__builtin_convertvector(a, v8h), __builtin_convertvector(b, v8h), 0, 1, 2, 3, 4,
                                 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
}
TESK_WIDE bool any_lane(v8si mask) {
  uint64_t parts[4];
  std::memcpy(parts, &mask, sizeof parts);
  return (parts[0] | parts[1] | parts[2] | parts[3]) != 0;
}
// Sixteen R, G and B samples interleaved into 48 bytes.
TESK_WIDE void store_rgb(v16b rb, v16b gb, v16b bb, uint8_t* dst) {
  const v32b rg = __builtin_shufflevector(rb, gb, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18,
                                            19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31);
    const v32b b2 = __builtin_shufflevector(bb, bb, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 0, 1, 2, 3,
                                            4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
    const v16b o0 = __builtin_shufflevector(rg, b2, 0, 16, 32, 1, 17, 33, 2, 18, 34, 3, 19, 35, 4, 20, 36, 5);
    const v16b o1 = __builtin_shufflevector(rg, b2, 21, 37, 6, 22, 38, 7, 23, 39, 8, 24, 40, 9, 25, 41, 10, 26);
    const v16b o2 = __builtin_shufflevector(rg, b2, 42, 11, 27, 43, 12, 28, 44, 13, 29, 45, 14, 30, 46, 15, 31, 47);
  std::memcpy(dst, &o0, 16);
  std::memcpy(dst + 16, &o1, 16);
  std::memcpy(dst + 32, &o2, 16);
}
// Sixteen Y samples (two block lines, 64 apart) as 16-bit lanes.
TESK_WIDE v16s load_y(const uint8_t* ys) {
  const __m128i a = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(ys));
  const __m128i b = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(ys + 64));
  return (v16s)_mm256_cvtepu8_epi16(_mm_unpacklo_epi64(a, b));
}
#undef TESK_WIDE

// Writes the full groups of sixteen pixels of one row with chroma at full scale; returns how
// many pixels it wrote. y0, cb0, cr0: the components' block lines.
[[gnu::target("avx2")]] uint64_t ycc_row_wide(const uint8_t* y0, const uint8_t* cb0, const uint8_t* cr0,
                                              uint64_t width, uint8_t* dst) {
  uint64_t x = 0;
  for (; x + 16 <= width; x += 16, dst += 48) {
    const uint8_t* ys = y0 + 8 * x;  // two block lines: 64 apart
    const v8si ya = load_samples(ys), yb = load_samples(ys + 64);
    const v16s yy = join(ya, yb);
    const uint8_t* cs = cb0 + 8 * x;
    const uint8_t* rs = cr0 + 8 * x;
    const v8si cba = load_samples(cs), cbb = load_samples(cs + 64);
    const v8si cra = load_samples(rs), crb = load_samples(rs + 64);
    if (any_lane((cba == 3) | (cbb == 3))) break;
    const ChromaOffsets oa = chroma_offsets(cba, cra), ob = chroma_offsets(cbb, crb);
    store_rgb(clamp16(yy + join(oa.r, ob.r)), clamp16(yy + join(oa.g, ob.g)), clamp16(yy + join(oa.b, ob.b)), dst);
  }
  return x;
}

// Chroma at half scale across: the R, G and B offsets of the chroma lines' samples, each twice
// (one for each pixel it covers), 48 a group of sixteen pixels; returns the groups made (a Cb
// of 3 ends them).
[[gnu::target("avx2")]] uint64_t half_chroma_offsets(const uint8_t* cb0, const uint8_t* cr0, uint64_t groups,
                                                     int16_t* out) {
  for (uint64_t k = 0; k < groups; ++k, out += 48) {
    const v8si cb = load_samples(cb0 + 64 * k), cr = load_samples(cr0 + 64 * k);
    if (any_lane((cb == 3))) return k;
    const ChromaOffsets o = chroma_offsets(cb, cr);
    const v16s r = widen_pairs(o.r), g = widen_pairs(o.g), b = widen_pairs(o.b);
    std::memcpy(out, &r, 32);
    std::memcpy(out + 16, &g, 32);
    std::memcpy(out + 32, &b, 32);
  }
  return groups;
}

// The first `groups` groups of sixteen pixels of one row from the Y block line y0 and the
// offsets half_chroma_offsets made.
[[gnu::target("avx2")]] void ycc_row_half(const uint8_t* y0, const int16_t* offsets, uint64_t groups, uint8_t* dst) {
  for (uint64_t k = 0; k < groups; ++k, dst += 48, offsets += 48) {
    const v16s yy = load_y(y0 + 128 * k);
    v16s r, g, b;
    std::memcpy(&r, offsets, 32);
    std::memcpy(&g, offsets + 16, 32);
    std::memcpy(&b, offsets + 32, 32);
    store_rgb(clamp16(yy + r), clamp16(yy + g), clamp16(yy + b), dst);
  }
}

bool wide_ycc_supported() {
  static const bool available = __builtin_cpu_supports("avx2");
  return available;
}
#endif

// The bytes ycc_row_wide reads from a component's line at scale sx across, for `width` pixels.
uint64_t wide_span(double sx, uint64_t width) {
  const uint64_t groups = width / 16;
  return groups == 0 ? 0 : (sx == 1.0 ? 8 * 16 * (groups - 1) + 72 : 4 * 16 * (groups - 1) + 8);
}

}  // namespace

tl::expected<JpegPixelRows, std::string> JpegPixelRows::make(std::span<const JpegPlaneShape> planes,
                                                             uint32_t frame_width, uint32_t frame_height,
                                                             bool transform, uint64_t width, uint64_t height,
                                                             bool force_rgb, bool wide) {
  const uint64_t n = planes.size();
  if (n > kMaxJpegComponents) return tl::unexpected(std::string("Unsupported color mode"));
  const uint64_t channels = force_rgb && (n == 1 || n == 3) ? 3 : n;
  if (n == 4 && force_rgb) return tl::unexpected(std::string("ColorSpaceUtils is not defined"));
  uint64_t total = 0;
  if (__builtin_mul_overflow(width, height, &total) || __builtin_mul_overflow(total, channels, &total)) {
    return tl::unexpected(std::string("Invalid typed array length"));
  }
  JpegPixelRows p;
  p.n_ = n;
  p.width_ = width;
  p.height_ = height;
  p.row_bytes_ = width * channels;
  p.triple_ = force_rgb && n == 1;
  if (total == 0) return p;
  p.tables_ = n >= 3 && transform ? &colour_tables() : nullptr;
  const double fw = static_cast<double>(frame_width), fh = static_cast<double>(frame_height);
  for (uint64_t i = 0; i < n; ++i) {
    Component& row = p.rows_[i];
    row.shape = planes[i];
    row.sx = planes[i].scale_x * (fw / static_cast<double>(width));
    row.sy = planes[i].scale_y * (fh / static_cast<double>(height));
    row.samples.resize(width);
    // Column offsets are shared by components of the same horizontal scale.
    for (uint64_t j = 0; j < i; ++j) {
      if (planes[j].scale_x == planes[i].scale_x) {
        row.xoff = p.rows_[j].xoff;
        break;
      }
    }
    if (!row.xoff) {
      auto xoff = std::make_shared<std::vector<uint64_t>>(width);
      for (uint64_t x = 0; x < width; ++x) {
        const auto u = static_cast<uint64_t>(static_cast<double>(x) * row.sx);
        (*xoff)[x] = 64 * (u >> 3) + (u & 7);
      }
      row.xoff = std::move(xoff);
    }
  }
#ifdef TESK_JPEG_WIDE_YCC
  // The wide row path: Y at full scale, chroma at full or half scale across and sharing column
  // offsets, and every sample it reads (whole block lines) inside the planes.
  const auto& r = p.rows_;
  if (wide && n == 3 && p.tables_ && wide_ycc_supported() && r[0].sx == 1.0 && r[1].sx == r[2].sx &&
      (r[1].sx == 1.0 || r[1].sx == 0.5) && r[1].xoff == r[2].xoff) {
    p.wide_ycc_ = true;
    for (int i = 0; i < 3; ++i) {
      const uint64_t last = plane_line(nullptr, r[i].shape, p.source_row(i, height - 1)).room;
      if (p.reach(i) > last) p.wide_ycc_ = false;
    }
    if (p.wide_ycc_ && r[1].sx == 0.5) p.chroma_offsets_.resize(48 * (width / 16));
  }
#else
  (void)wide;
#endif
  return p;
}

uint64_t JpegPixelRows::source_row(size_t i, uint64_t y) const {
  return static_cast<uint64_t>(static_cast<double>(y) * rows_[i].sy);
}

uint64_t JpegPixelRows::reach(size_t i) const {
  const Component& r = rows_[i];
  const uint64_t samples = width_ == 0 ? 0 : (*r.xoff)[width_ - 1] + 1;
  return wide_ycc_ ? std::max(samples, wide_span(r.sx, width_)) : samples;
}

JpegSampleLine JpegPixelRows::plane_line(const uint8_t* plane, const JpegPlaneShape& shape, uint64_t u) {
  const uint64_t at = shape.row_stride * (u >> 3) + 8 * (u & 7);
  if (at >= shape.size) return {};
  return {plane ? plane + at : nullptr, shape.size - at};
}

void JpegPixelRows::Component::fill(uint64_t u, const JpegSampleLine& line, uint64_t width) {
  if (u == filled_row) return;  // vertically repeated rows
  filled_row = u;
  const uint64_t* xo = xoff->data();
  uint8_t* row = samples.data();
  if (line.room > 0 && xo[width - 1] < line.room) {
    const uint8_t* s = line.line;
    // Whole scale and half scale: the eight samples of a block line at a time.
    if (sx == 1.0) {
      uint64_t x = 0;
      for (; x + 8 <= width; x += 8) std::memcpy(row + x, s + 8 * x, 8);
      for (; x < width; ++x) row[x] = s[xo[x]];
    } else if (sx == 0.5) {
      uint64_t x = 0;
      for (; x + 16 <= width; x += 16) {
        const v8b v = load8(s + 4 * x);
        const v16b d = __builtin_shufflevector(v, v, 0, 0, 1, 1, 2, 2, 3, 3, 4, 4, 5, 5, 6, 6, 7, 7);
        std::memcpy(row + x, &d, 16);
      }
      for (; x < width; ++x) row[x] = s[xo[x]];
    } else {
      for (uint64_t x = 0; x < width; ++x) row[x] = s[xo[x]];
    }
    return;
  }
  for (uint64_t x = 0; x < width; ++x) row[x] = xo[x] < line.room ? line.line[xo[x]] : 0;
}

void JpegPixelRows::make_row(uint64_t y, const std::array<JpegSampleLine, kMaxJpegComponents>& lines, uint8_t* dst) {
  const uint64_t width = width_;
#ifdef TESK_JPEG_WIDE_YCC
  if (wide_ycc_) {
    const uint8_t *s0 = lines[0].line, *s1 = lines[1].line, *s2 = lines[2].line;
    uint64_t x = 0;
    if (rows_[1].sx == 0.5) {
      // Rows that share their chroma lines (4:2:0) share their offsets.
      const std::array<uint64_t, 2> chroma = {source_row(1, y), source_row(2, y)};
      if (chroma != chroma_rows_) {
        chroma_rows_ = chroma;
        chroma_groups_ = half_chroma_offsets(s1, s2, width / 16, chroma_offsets_.data());
      }
      ycc_row_half(s0, chroma_offsets_.data(), chroma_groups_, dst);
      x = 16 * chroma_groups_;
    } else {
      x = ycc_row_wide(s0, s1, s2, width, dst);
    }
    const uint64_t *x0 = rows_[0].xoff->data(), *x1 = rows_[1].xoff->data();
    const JpegColourTables* tables = tables_;
    for (; x < width; ++x) {
      const unsigned yy = s0[x0[x]], cb = s1[x1[x]], cr = s2[x1[x]];
      dst[3 * x] = tables->r[cr << 8 | yy];
      dst[3 * x + 1] = clamp255(static_cast<int>(yy) + tables->g[cb << 8 | cr]);
      dst[3 * x + 2] = tables->b[cb << 8 | yy];
    }
    return;
  }
#endif
  for (uint64_t i = 0; i < n_; ++i) rows_[i].fill(source_row(i, y), lines[i], width);
  make_line(dst);
}

// One line of the resampled rows into dst.
void JpegPixelRows::make_line(uint8_t* dst) const {
  const uint64_t width = width_;
  const JpegColourTables* tables = tables_;
  const uint8_t* s0 = rows_[0].samples.data();
  if (n_ == 1) {
    if (triple_) {
      for (uint64_t x = 0; x < width; ++x) dst[3 * x] = dst[3 * x + 1] = dst[3 * x + 2] = s0[x];
    } else {
      std::memcpy(dst, s0, width);
    }
    return;
  }
  const uint8_t* s1 = rows_[1].samples.data();
  if (n_ == 2) {
    for (uint64_t x = 0; x < width; ++x) {
      dst[2 * x] = s0[x];
      dst[2 * x + 1] = s1[x];
    }
    return;
  }
  const uint8_t* s2 = rows_[2].samples.data();
  if (n_ == 3) {
    if (tables) {
      for (uint64_t x = 0; x < width; ++x) {
        const unsigned yy = s0[x], cb = s1[x], cr = s2[x];
        dst[3 * x] = tables->r[cr << 8 | yy];
        dst[3 * x + 1] = clamp255(static_cast<int>(yy) + tables->g[cb << 8 | cr]);
        dst[3 * x + 2] = tables->b[cb << 8 | yy];
      }
    } else {
      for (uint64_t x = 0; x < width; ++x) {
        dst[3 * x] = s0[x];
        dst[3 * x + 1] = s1[x];
        dst[3 * x + 2] = s2[x];
      }
    }
    return;
  }
  const uint8_t* s3 = rows_[3].samples.data();
  if (tables) {
    for (uint64_t x = 0; x < width; ++x) {
      const unsigned yy = s0[x], cb = s1[x], cr = s2[x];
      dst[4 * x] = tables->c[cr << 8 | yy];
      dst[4 * x + 1] = clamp255(tables->m[cb << 8 | cr] - static_cast<int>(yy));
      dst[4 * x + 2] = tables->y[cb << 8 | yy];
      dst[4 * x + 3] = s3[x];
    }
  } else {
    for (uint64_t x = 0; x < width; ++x) {
      dst[4 * x] = s0[x];
      dst[4 * x + 1] = s1[x];
      dst[4 * x + 2] = s2[x];
      dst[4 * x + 3] = s3[x];
    }
  }
}

}  // namespace tesk::pdf
