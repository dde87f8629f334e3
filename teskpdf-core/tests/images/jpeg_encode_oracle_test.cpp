// JPEG encoding against libjpeg-turbo: the quantisation and Huffman tables and the frame and scan
// headers equal cjpeg's, djpeg reads every output without a warning, and the quality per byte
// holds up beside `cjpeg -dct float` on photo-like and synthetic pictures.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <initializer_list>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "image_test_support.hpp"
#include "images/jpeg_decode.hpp"
#include "images/jpeg_encode.hpp"

using namespace tesk::pdf;
using namespace tesk::testing;

namespace {

// One marker segment; `body` leaves out the marker and the two length bytes, so payloads can be
// compared whatever their segment sizes.
struct Segment {
  uint8_t marker = 0;
  Bytes body;
};

// Marker segments from SOI up to and including SOS.
std::vector<Segment> segments(const Bytes& b) {
  std::vector<Segment> out;
  // Starts past the two bytes of SOI, which has no length field. Empty or very short input never
  // enters the loop and gives an empty list, which the callers use to detect a failed encode.
  size_t i = 2;
  while (i + 4 <= b.size() && b[i] == 0xFF) {
    const uint8_t marker = b[i + 1];
    // The stored length is big-endian and counts its own two bytes. With 00 43 it is 67, so the
    // body is the 65 bytes from i + 4 and the next marker sits at i + 69.
    const size_t length = size_t{b[i + 2]} << 8 | b[i + 3];
    if (i + 2 + length > b.size()) break;
    out.push_back({marker, Bytes(b.begin() + static_cast<long>(i + 4), b.begin() + static_cast<long>(i + 2 + length))});
    i += 2 + length;
    // Entropy-coded data follows SOS without a length, so walking on from here would misread it as
    // segments.
    if (marker == 0xDA) break;
  }
  return out;
}

// Every segment body with the marker, concatenated in file order.
Bytes joined(const std::vector<Segment>& s, uint8_t marker) {
  Bytes out;
  for (const Segment& x : s) {
    if (x.marker == marker) out.insert(out.end(), x.body.begin(), x.body.end());
  }
  return out;
}

size_t count(const std::vector<Segment>& s, uint8_t marker) {
  return static_cast<size_t>(std::count_if(s.begin(), s.end(), [&](const Segment& x) { return x.marker == marker; }));
}

struct Picture {
  std::string name;
  uint32_t w = 0, h = 0, channels = 0;
  Bytes px;
};

// Unsigned arithmetic wraps modulo 2^32, so the synthetic pictures are the same on every run and
// platform.
uint32_t hash32(uint32_t x) {
  x ^= x >> 16;
  x *= 0x7feb352dU;
  x ^= x >> 15;
  x *= 0x846ca68bU;
  x ^= x >> 16;
  return x;
}

// Value noise summed over octaves with falling amplitude (a 1/f spectrum, as in photographs),
// a few hard-edged objects and a little grain.
Picture photo_like(uint32_t w, uint32_t h, uint32_t seed) {
  // Pseudo-random value from -0.5 to 0.5 for a grid corner. It depends only on its arguments and
  // the seed, so neighbouring cells agree on the corners they share and the noise has no seams.
  auto lattice = [&](int32_t gx, int32_t gy, uint32_t octave, uint32_t plane) {
    return (hash32(static_cast<uint32_t>(gx) * 73856093u ^ static_cast<uint32_t>(gy) * 19349663u ^
                   (octave * 83492791u + plane * 2654435761u + seed)) &
            0xFFFF) / 65535.0 - 0.5;
  };
  auto noise = [&](double x, double y, uint32_t plane, int octaves, double base_cell) {
    double v = 0, amplitude = 1;
    double cell = base_cell;
    for (int o = 0; o < octaves; ++o) {
      const double fx = x / cell, fy = y / cell;
      const int32_t gx = static_cast<int32_t>(std::floor(fx)), gy = static_cast<int32_t>(std::floor(fy));
      double tx = fx - gx, ty = fy - gy;
      // Smoothstep has zero slope at both ends, which hides the cell borders that plain linear
      // blending would show: 0.25 becomes 0.15625 and 0.5 stays 0.5.
      tx = tx * tx * (3 - 2 * tx);
      ty = ty * ty * (3 - 2 * ty);
      const double a = lattice(gx, gy, o, plane), b = lattice(gx + 1, gy, o, plane);
      const double c = lattice(gx, gy + 1, o, plane), d = lattice(gx + 1, gy + 1, o, plane);
      v += amplitude * ((a * (1 - tx) + b * tx) * (1 - ty) + (c * (1 - tx) + d * tx) * ty);
      amplitude *= 0.55;
      cell = std::max(1.0, cell / 2);
    }
    return v;
  };
  Picture p{"photo-like " + std::to_string(seed), w, h, 3, Bytes(size_t{w} * h * 3)};
  for (uint32_t y = 0; y < h; ++y) {
    for (uint32_t x = 0; x < w; ++x) {
      // Seven octaves shrink the cell from 96 to 1.5 pixels, so brightness has fine detail. The
      // two colour planes below stop at 16-pixel cells and vary far more slowly.
      double l = 120 + 150 * noise(x, y, 0, 7, 96);
      const double a = 60 * noise(x, y, 1, 4, 128), b = 60 * noise(x, y, 2, 4, 128);
      // Two discs and a bar with sharp edges.
      const double dx = x - w * 0.3, dy = y - h * 0.6;
      // The squared radius is 2% of the picture area: at 320x240 that is 1536, a radius of about
      // 39 pixels.
      if (dx * dx + dy * dy < w * h * 0.02) l = 40 + 20 * noise(x, y, 3, 3, 8);
      if (x > w * 0.7 && x < w * 0.78) l += 70;
      // The low four bits give 0 to 15, so the grain spans -4.5 to 4.5. The same value goes into
      // all three channels, which leaves the hue alone.
      const double grain = ((hash32(x * 7919u + y * 104729u + seed) & 15) - 7.5) * 0.6;
      const double rgb[3] = {l + 1.4 * a + grain, l - 0.7 * a - 0.3 * b + grain, l + 1.7 * b + grain};
      // Adding 0.5 before truncation rounds to nearest. The clamp must come before the cast,
      // because converting an out-of-range double to uint8_t is undefined.
      for (int c = 0; c < 3; ++c) p.px[(size_t{y} * w + x) * 3 + c] = static_cast<uint8_t>(std::clamp(rgb[c] + 0.5, 0.0, 255.0));
    }
  }
  return p;
}

// Needs a three-channel picture. The integer weights add up to 1000 and the 500 rounds, so white
// stays 255 and pure red becomes 76.
Picture grey_of(const Picture& p) {
  Picture g{p.name + " grey", p.w, p.h, 1, Bytes(size_t{p.w} * p.h)};
  for (size_t i = 0; i < g.px.size(); ++i) {
    g.px[i] = static_cast<uint8_t>((299 * p.px[3 * i] + 587 * p.px[3 * i + 1] + 114 * p.px[3 * i + 2] + 500) / 1000);
  }
  return g;
}

// Width and height must be at least 2, since both are reduced by one and used as divisors. Red and
// green reach exactly 0 and 255 at the edges.
Picture gradient(uint32_t w, uint32_t h) {
  Picture p{"gradient", w, h, 3, Bytes(size_t{w} * h * 3)};
  for (uint32_t y = 0; y < h; ++y) {
    for (uint32_t x = 0; x < w; ++x) {
      p.px[(size_t{y} * w + x) * 3] = static_cast<uint8_t>(255 * x / (w - 1));
      p.px[(size_t{y} * w + x) * 3 + 1] = static_cast<uint8_t>(255 * y / (h - 1));
      p.px[(size_t{y} * w + x) * 3 + 2] = static_cast<uint8_t>(255 - 128 * (x + y) / (w + h));
    }
  }
  return p;
}

// Black strokes on white, like a scanned page.
Picture strokes(uint32_t w, uint32_t h) {
  Picture p{"strokes", w, h, 3, Bytes(size_t{w} * h * 3, 255)};
  for (uint32_t y = 0; y < h; ++y) {
    for (uint32_t x = 0; x < w; ++x) {
      // Ink fills rows 4 to 13 of each 24-row line, in cells four pixels wide with a white column
      // between them. The hash leaves roughly a third of the cells blank.
      const bool ink = (y % 24 < 14 && y % 24 > 3) && (hash32(x / 5 + (y / 24) * 1000) % 3 != 0) && (x % 5 != 0);
      if (ink) std::fill_n(p.px.begin() + static_cast<long>((size_t{y} * w + x) * 3), 3, uint8_t{20});
      // Overwrites red alone, after the ink, so the lower left has tinted paper (200, 255, 255)
      // and tinted strokes (200, 20, 20).
      if (y > h / 2 && x < w / 4) p.px[(size_t{y} * w + x) * 3] = 200;
    }
  }
  return p;
}

Picture white_noise(uint32_t w, uint32_t h) {
  Picture p{"noise", w, h, 3, Bytes(size_t{w} * h * 3)};
  for (size_t i = 0; i < p.px.size(); ++i) p.px[i] = static_cast<uint8_t>(hash32(static_cast<uint32_t>(i)) >> 24);
  return p;
}

std::vector<Picture> pictures() {
  // 203x157 is a multiple of 8 in neither direction, so its right and bottom blocks are only
  // partly covered. The grey copies below pick the first photo and the strokes by index, so keep
  // the order in step.
  std::vector<Picture> out = {photo_like(320, 240, 1), photo_like(203, 157, 2), gradient(256, 128),
                              strokes(240, 160), white_noise(96, 64), {"smooth", 200, 120, 3, smooth_picture(200, 120, 3, 7)}};
  out.push_back(grey_of(out[0]));
  out.push_back(grey_of(out[3]));
  return out;
}

// A failed encode is recorded and returns empty bytes instead of stopping the test. The 0 is the
// density.
Bytes ours(const Picture& p, int q, const char* subsampling) {
  auto r = encode_jpeg(p.w, p.h, p.channels, p.px, {subsampling, 0, q});
  EXPECT_TRUE(r) << (r ? "" : r.error());
  return r ? *r : Bytes{};
}

Bytes cjpeg(const Picture& p, std::vector<std::string> args) {
  args.insert(args.begin(), "cjpeg");
  return run_tool(args, pnm_bytes(p.w, p.h, p.channels, p.px), p.channels == 1 ? ".pgm" : ".ppm");
}

// `-baseline` holds the quantisation steps to 8 bits; at quality 1 they would otherwise exceed
// 255. `-sample 2x2` gives luma twice the chroma resolution both ways, which is 4:2:0. Grey has no
// chroma, so it gets no sampling option.
std::vector<std::string> cjpeg_args(int q, const char* subsampling, bool grey) {
  std::vector<std::string> args = {"-quality", std::to_string(q), "-baseline"};
  if (!grey) args.insert(args.end(), {"-sample", std::string(subsampling) == "4:4:4" ? "1x1" : "2x2"});
  return args;
}

// djpeg's samples; a warning on standard error fails the test.
Pnm djpeg(const Bytes& jpg, const std::string& label) {
  const std::string in = temp_path(".jpg"), out = temp_path(".pnm");
  write_file(in, jpg);
  const CommandResult r = run_command({"djpeg", "-pnm", "-outfile", out, in});
  EXPECT_EQ(r.exit_code, 0) << label << ": " << r.err;
  EXPECT_EQ(r.err, "") << label;
  std::remove(in.c_str());
  // The output is parsed only after a clean exit. Otherwise the picture is empty, and callers must
  // check its size before comparing samples.
  Pnm p = r.exit_code == 0 ? parse_pnm(read_file(out)) : Pnm{};
  std::remove(out.c_str());
  return p;
}

class JpegEncodeAgainstCjpeg : public ::testing::Test {
 protected:
  // Skipping in SetUp also keeps the test body from running.
  void SetUp() override {
    if (!tool_available("cjpeg") || !tool_available("djpeg")) GTEST_SKIP() << "libjpeg-turbo tools missing";
  }
};

TEST_F(JpegEncodeAgainstCjpeg, HeadersAndTablesEqualCjpegs) {
  const Picture colour = photo_like(40, 24, 9);
  const Picture grey = grey_of(colour);
  // The qualities lie on both sides of 50, where libjpeg's scaling changes from 5000/q to 200 - 2q
  // percent: 25 gives 200%, 75 gives 50%. At 100 the scale is 0 and every step is raised to 1.
  for (int q : {1, 10, 24, 25, 50, 60, 75, 90, 95, 100}) {
    for (const char* subsampling : {"4:2:0", "4:4:4", "grey"}) {
      const bool is_grey = std::string(subsampling) == "grey";
      const Picture& p = is_grey ? grey : colour;
      const std::string label = std::string(subsampling) + " q" + std::to_string(q);
      const auto mine = segments(ours(p, q, subsampling));
      const auto theirs = segments(cjpeg(p, cjpeg_args(q, subsampling, is_grey)));
      ASSERT_FALSE(theirs.empty()) << label;
      // One DQT and one DHT segment here, one per table there; the payloads are the same.
      EXPECT_EQ(count(mine, 0xDB), 1u) << label;
      EXPECT_EQ(count(mine, 0xC4), 1u) << label;
      EXPECT_EQ(count(theirs, 0xDB), is_grey ? 1u : 2u) << label;
      // A DC and an AC table for luma, and another pair for chroma when there is colour.
      EXPECT_EQ(count(theirs, 0xC4), is_grey ? 2u : 4u) << label;
      // In order: the JFIF header, quantisation tables, baseline frame header, Huffman tables and
      // scan header.
      for (uint8_t marker : {0xE0, 0xDB, 0xC0, 0xC4, 0xDA}) {
        EXPECT_EQ(joined(mine, marker), joined(theirs, marker)) << label << " marker " << int{marker};
      }
      // 0xDD would define a restart interval.
      EXPECT_EQ(count(mine, 0xDD), 0u) << label;
    }
  }
}

TEST_F(JpegEncodeAgainstCjpeg, DjpegReadsEveryOutputSilently) {
  struct Case {
    uint32_t w, h, channels;
    const char* subsampling;
    int q;
    double density;
  };
  // Sizes include single pixels, one pixel past a block edge (17x9) and extreme aspect ratios.
  // Density 70000 does not fit JFIF's 16-bit field; the file must still be readable.
  const std::vector<Case> cases = {
      {1, 1, 1, "4:2:0", 75, 0},    {1, 1, 3, "4:2:0", 1, 150},    {17, 9, 3, "4:2:0", 50, 70000},
      {17, 9, 3, "4:4:4", 100, 72}, {65500, 1, 1, "4:4:4", 75, 0}, {1, 300, 3, "4:2:0", 95, 300},
      {33, 31, 3, "4:2:0", 20, 0},  {64, 48, 1, "4:4:4", 100, 0},
  };
  for (const Case& c : cases) {
    const std::string label = std::to_string(c.w) + "x" + std::to_string(c.h) + "x" + std::to_string(c.channels) +
                              " " + c.subsampling + " q" + std::to_string(c.q);
    Picture p{label, c.w, c.h, c.channels, smooth_picture(c.w, c.h, c.channels, c.w + c.h)};
    auto jpg = encode_jpeg(c.w, c.h, c.channels, p.px, {c.subsampling, c.density, c.q});
    ASSERT_TRUE(jpg) << label;
    const Pnm back = djpeg(*jpg, label);
    EXPECT_EQ(back.w, c.w) << label;
    EXPECT_EQ(back.h, c.h) << label;
    EXPECT_EQ(back.channels, c.channels) << label;
    // Samples can be compared only at equal size; a mismatch has already been reported by the
    // checks above.
    if (back.px.size() == p.px.size()) {
      // Quality 1 keeps little beyond block averages, hence the much lower floor of 12 dB.
      EXPECT_GE(compare_samples(p.px, back.px).psnr, c.q >= 20 ? 25 : 12) << label;
    }
    auto own = decode_jpeg(*jpg);
    ASSERT_TRUE(own) << label;
    EXPECT_EQ(own->width, c.w) << label;
  }
  // djpeg refuses frames wider than 65500 (its own limit); our decoder reads 65535 in the unit tests.
  // Noise at quality 100 stresses the long codes and byte stuffing.
  const Picture noise = white_noise(64, 64);
  // The result is dropped because the helper itself checks the exit code and standard error.
  djpeg(ours(noise, 100, "4:4:4"), "noise q100");
}

// Same quality and sampling as `cjpeg -baseline -dct float`, both read by djpeg: no more than
// 0.3 dB below its PSNR, no more than 5% above its size.
void expect_quality_per_byte(const Picture& p, std::initializer_list<int> qualities) {
  for (int q : qualities) {
    for (const char* subsampling : {"4:2:0", "4:4:4"}) {
      // Subsampling means nothing for one channel, so grey pictures run once per quality.
      if (p.channels == 1 && std::string(subsampling) == "4:4:4") continue;
      const std::string label = p.name + (p.channels == 1 ? "" : std::string(" ") + subsampling) + " q" + std::to_string(q);
      const Bytes mine = ours(p, q, p.channels == 1 ? "4:4:4" : subsampling);
      std::vector<std::string> args = cjpeg_args(q, subsampling, p.channels == 1);
      args.insert(args.end(), {"-dct", "float"});
      const Bytes theirs = cjpeg(p, args);
      ASSERT_FALSE(theirs.empty()) << label;
      const Pnm a = djpeg(mine, label), b = djpeg(theirs, label + " cjpeg");
      ASSERT_EQ(a.px.size(), p.px.size()) << label;
      ASSERT_EQ(b.px.size(), p.px.size()) << label;
      // Both files are measured against the same source pixels through the same decoder, so the
      // difference comes from the encoders.
      const double psnr_mine = compare_samples(p.px, a.px).psnr, psnr_theirs = compare_samples(p.px, b.px).psnr;
      // 10400 bytes against 10000 gives 1.04, printed as +4.0%, and passes; 10600 would fail.
      const double size_ratio = double(mine.size()) / double(theirs.size());
      fmt::print("{:<34} PSNR {:.2f} vs {:.2f} dB ({:+.2f}), size {} vs {} ({:+.1f}%)\n", label, psnr_mine,
                 psnr_theirs, psnr_mine - psnr_theirs, mine.size(), theirs.size(), 100 * (size_ratio - 1));
      EXPECT_GE(psnr_mine, psnr_theirs - 0.3) << label;
      EXPECT_LE(size_ratio, 1.05) << label;
    }
  }
}

TEST_F(JpegEncodeAgainstCjpeg, QualityPerByteHoldsUpBesideFloatCjpeg) {
  for (const Picture& p : pictures()) expect_quality_per_byte(p, {50, 75, 90});
}

// Photographs from the texlive documentation (JPEG images in two of its PDFs), decoded by djpeg.
TEST_F(JpegEncodeAgainstCjpeg, QualityPerByteOnCorpusPhotographs) {
  const auto dir = texlive_dir();
  if (!dir || !tool_available("pdfimages")) GTEST_SKIP() << "texlive corpus or pdfimages missing";
  const std::string docs = *dir + "/usr/share/doc/texlive-doc/";
  int photos = 0;
  for (const char* pdf : {"latex/beamer/beamerexample-lecture-print-version.pdf",
                          "metapost/featpost/doc/metapostpropaganda.pdf"}) {
    if (!std::filesystem::exists(docs + pdf)) continue;
    const std::string folder = temp_path(".images");
    std::filesystem::create_directories(folder);
    const CommandResult r = run_command({"pdfimages", "-j", docs + pdf, folder + "/img"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    std::vector<std::string> files;
    for (const auto& e : std::filesystem::directory_iterator(folder)) {
      // With `-j`, pdfimages writes JPEG images as .jpg and others in different formats, which are
      // passed over here.
      if (e.path().extension() == ".jpg") files.push_back(e.path().string());
    }
    // Directory iteration order is unspecified; sorting keeps the printed report stable.
    std::sort(files.begin(), files.end());
    for (const std::string& f : files) {
      const Pnm px = djpeg(read_file(f), f);
      // Leaves out grey images and anything under 40000 pixels, such as icons; 200x200 just
      // qualifies. The 64-bit product cannot overflow.
      if (px.channels != 3 || uint64_t{px.w} * px.h < 40000) continue;
      ++photos;
      // The decoded samples act as the original here, so both encoders are judged on re-encoding
      // them.
      expect_quality_per_byte({std::filesystem::path(pdf).stem().string() + " " + std::filesystem::path(f).stem().string(),
                               px.w, px.h, 3, px.px},
                              {50, 75, 90});
    }
    std::filesystem::remove_all(folder);
  }
  // Absent PDFs are skipped above, so without this the test could pass having compared nothing.
  EXPECT_GT(photos, 0);
}

}  // namespace
