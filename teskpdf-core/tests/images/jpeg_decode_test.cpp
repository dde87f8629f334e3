// JPEG decoder cases on hand-built files: colour transforms, progressive and restart paths,
// DNL and early EOI, refusals and their texts.
#include <algorithm>
#include <cmath>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "image_test_support.hpp"
#include "core/lib.hpp"
#include "images/jpeg_decode.hpp"
#include "images/jpeg_encode.hpp"

using namespace tesk::pdf;
using namespace tesk::testing;

namespace {

TEST(JpegDecode, ColourTransformsByMarkerAndIdentifiers) {
  struct Case {
    const char* name;
    Bytes file;
    bool force_rgb;
    std::vector<uint8_t> pixel;
  };
  const std::vector<Case> cases = {
      {"YCbCr ids 1 2 3", three_component({1, 2, 3}, false, 0), true, {128, 117, 185}},
      {"ids R G B stay", three_component({'R', 'G', 'B'}, false, 0), true, {128, 160, 128}},
      {"Adobe transform 0 stays", three_component({1, 2, 3}, true, 0), true, {128, 160, 128}},
      {"Adobe transform 1", three_component({'R', 'G', 'B'}, true, 1), true, {128, 117, 185}},
      {"CMYK untouched", three_component({1, 2, 3, 4}, true, 0, 4), false, {128, 160, 128, 128}},
      {"YCCK", three_component({1, 2, 3, 4}, true, 2, 4), false, {127, 138, 70, 128}},
  };
  for (const Case& c : cases) {
    auto image = decode_jpeg(c.file);
    ASSERT_TRUE(image) << c.name << ": " << jpeg_error_message(image.error());
    auto px = jpeg_pixels(*image, 8, 8, c.force_rgb);
    ASSERT_TRUE(px) << c.name;
    ASSERT_EQ(px->size(), 64 * c.pixel.size()) << c.name;
    EXPECT_EQ(Bytes(px->begin(), px->begin() + static_cast<long>(c.pixel.size())), c.pixel) << c.name;
    EXPECT_EQ(Bytes(px->end() - static_cast<long>(c.pixel.size()), px->end()), c.pixel) << c.name;
  }
}

TEST(JpegDecode, GreyAndCmykUnderForcedRgb) {
  auto grey = decode_jpeg(JpegBuilder().dqt().sof(0xC0, 8, 8, {{1, 0x11}}).dht().sos({1}, 0, 63, 0, kBright).eoi().b);
  ASSERT_TRUE(grey);
  EXPECT_EQ(jpeg_pixels(*grey, 2, 1, true).value(), Bytes({160, 160, 160, 160, 160, 160}));
  EXPECT_EQ(jpeg_pixels(*grey, 2, 1, false).value(), Bytes({160, 160}));
  auto cmyk = decode_jpeg(three_component({1, 2, 3, 4}, true, 0, 4));
  ASSERT_TRUE(cmyk);
  EXPECT_EQ(jpeg_pixels(*cmyk, 8, 8, true).error(), "ColorSpaceUtils is not defined");
}

TEST(JpegDecode, SubsampledChromaRepeatsOverTwoByTwo) {
  // First component 2x2 (four flat blocks), the second bright, the third flat: one MCU of
  // 16x16 pixels; R G B identifiers keep the samples as decoded.
  const Bytes file = JpegBuilder()
                         .dqt()
                         .sof(0xC0, 16, 16, {{'R', 0x22}, {'G', 0x11}, {'B', 0x11}})
                         .dht()
                         .sos({'R', 'G', 'B'}, 0, 63, 0, repeat(kFlat, 4) + kBright + kFlat)
                         .eoi()
                         .b;
  auto image = decode_jpeg(file);
  ASSERT_TRUE(image) << jpeg_error_message(image.error());
  EXPECT_EQ(image->components[1].scale_x, 0.5);
  EXPECT_EQ(image->components[1].scale_y, 0.5);
  const Bytes px = jpeg_pixels(*image, 16, 16, false).value();
  for (size_t p = 0; p < 256; ++p) ASSERT_EQ(px[p * 3 + 1], 160) << p;
}

TEST(JpegDecode, RestartIntervalsAndProgressiveScans) {
  // Two blocks side by side, one restart interval each, the second bright.
  Bytes dri = {0xFF, 0xDD, 0x00, 0x04, 0x00, 0x01};
  JpegBuilder restarted;
  restarted.dqt().sof(0xC0, 16, 8, {{1, 0x11}}).dht().raw(dri);
  restarted.sos({1}, 0, 63, 0, kFlat).raw({0xFF, 0xD0}).raw(scan_bits(kBright)).eoi();
  auto r = decode_jpeg(restarted.b);
  ASSERT_TRUE(r) << jpeg_error_message(r.error());
  EXPECT_EQ(jpeg_pixels(*r, 16, 1, false).value(), Bytes({128, 128, 128, 128, 128, 128, 128, 128, 160, 160, 160,
                                                          160, 160, 160, 160, 160}));
  // Progressive: DC first at Al 1 (difference 255 doubled), then a refinement bit 1 (+1): 511.
  JpegBuilder prog;
  prog.dqt().sof(0xC2, 8, 8, {{1, 0x11}}).dht();
  prog.sos({1}, 0, 0, 0x01, "1011111111").sos({1}, 0, 0, 0x10, "1").sos({1}, 1, 63, 0x00, "0").eoi();
  auto p = decode_jpeg(prog.b);
  ASSERT_TRUE(p) << jpeg_error_message(p.error());
  // 511: row pass (5793 * 511 + 512) >> 10 = 2891; column ((5793 * 2891 + 8192) >> 14 + 2056) >> 4 = 192.
  EXPECT_EQ(jpeg_pixels(*p, 1, 1, false).value(), Bytes({192}));
}

TEST(JpegDecode, LineCountFromDnlAndEarlyEnd) {
  // 8 x 64 announced, three block rows of data, then DNL 16.
  JpegBuilder dnl;
  dnl.dqt().sof(0xC0, 8, 64, {{1, 0x11}}).dht().sos({1}, 0, 63, 0, kFlat + kBright + kFlat);
  dnl.raw({0xFF, 0xDC, 0x00, 0x04, 0x00, 16}).eoi();
  auto d = decode_jpeg(dnl.b);
  ASSERT_TRUE(d) << jpeg_error_message(d.error());
  EXPECT_EQ(d->height, 16u);
  EXPECT_EQ(jpeg_pixels(*d, 1, 16, false).value()[15], 160);
  // The check without samples reads the same frame.
  auto checked = check_jpeg(dnl.b);
  ASSERT_TRUE(checked);
  EXPECT_EQ(checked->height, 16u);
  EXPECT_EQ(checked->component_count, 1u);

  struct Case {
    uint32_t lines;
    uint32_t height;
  };
  // Four blocks of data (one byte), EOI while decoding block row 4: a guess of 32 lines.
  for (const Case c : {Case{400, 32}, Case{80, 80}}) {
    JpegBuilder early;
    early.dqt().sof(0xC0, 8, c.lines, {{1, 0x11}}).dht().sos({1}, 0, 63, 0, repeat(kFlat, 4)).eoi();
    auto e = decode_jpeg(early.b);
    ASSERT_TRUE(e) << c.lines << ": " << jpeg_error_message(e.error());
    EXPECT_EQ(e->height, c.height) << c.lines;
  }
}

// Sequential frames run the inverse DCT while decoding; a table that changes after the scan, or a
// second scan over the same component, must still give what the final coefficients and tables give.
TEST(JpegDecode, LateTablesAndRepeatedScansUseTheFinalState) {
  Bytes twos = {0x00};
  twos.insert(twos.end(), 64, 2);
  const std::string two_rows = kBright + kFlat;  // DC 255 in both blocks of an 8 x 16 image
  auto samples = [](const Bytes& file) {
    auto image = decode_jpeg(file);
    EXPECT_TRUE(image) << jpeg_error_message(image.error());
    return image ? jpeg_pixels(*image, 8, 16, false).value() : Bytes();
  };
  JpegBuilder late;
  late.dqt().sof(0xC0, 8, 16, {{1, 0x11}}).dht().sos({1}, 0, 63, 0, two_rows).raw(segment(0xDB, twos)).eoi();
  JpegBuilder early;
  early.raw(segment(0xDB, twos)).sof(0xC0, 8, 16, {{1, 0x11}}).dht().sos({1}, 0, 63, 0, two_rows).eoi();
  JpegBuilder ones;
  ones.dqt().sof(0xC0, 8, 16, {{1, 0x11}}).dht().sos({1}, 0, 63, 0, two_rows).eoi();
  EXPECT_EQ(samples(late.b), samples(early.b));
  EXPECT_NE(samples(late.b), samples(ones.b));
  EXPECT_EQ(samples(ones.b), Bytes(128, 160));

  // The second scan rewrites both DC coefficients with 0: every sample 128.
  JpegBuilder rescanned;
  rescanned.dqt().sof(0xC0, 8, 16, {{1, 0x11}}).dht().sos({1}, 0, 63, 0, two_rows).sos({1}, 0, 63, 0, kFlat + kFlat);
  EXPECT_EQ(samples(rescanned.eoi().b), Bytes(128, 128));
}

// The colour transforms run on lookups; the (Y, Cb, Cr) triples must give what the formulas give
// in double precision with ties to even.
TEST(JpegDecode, ColourTransformsMatchTheFormulasForEveryTriple) {
  auto round = [](double v) -> int {
    if (!(v > 0)) return 0;
    if (v >= 255) return 255;
    return static_cast<int>(std::nearbyint(v));
  };
  // One image per Cb value: x is Y, y is Cr; block layout with one spare block per block row.
  // Chroma at half scale across (read at x / 2, where Cr is the same) takes another wide path.
  for (const auto& [count, chroma_scale] : {std::pair{3, 1.0}, std::pair{3, 0.5}, std::pair{4, 1.0}}) {
    JpegImage image;
    image.width = image.height = 256;
    image.component_count = static_cast<uint32_t>(count);
    image.adobe = count == 4;
    image.adobe_transform = 2;
    image.components.resize(static_cast<size_t>(count));
    for (int i = 0; i < count; ++i) {
      image.components[i].identifier = static_cast<uint8_t>(i + 1);
      image.components[i].blocks_per_line = 32;
      if (i == 1 || i == 2) image.components[i].scale_x = chroma_scale;
      image.components[i].output.assign(64 * 33 * 32, 0);
    }
    auto at = [](int x, int y) { return static_cast<size_t>(64 * (33 * (y >> 3) + (x >> 3)) + 8 * (y & 7) + (x & 7)); };
    for (int y = 0; y < 256; ++y) {
      for (int x = 0; x < 256; ++x) {
        image.components[0].output[at(x, y)] = static_cast<uint8_t>(x);
        image.components[2].output[at(x, y)] = static_cast<uint8_t>(y);
        if (count == 4) image.components[3].output[at(x, y)] = static_cast<uint8_t>(255 - x);
      }
    }
    int mismatches = 0;
    // Every third Cb (all Y and Cr each), and the Cb values whose offsets are halves.
    std::vector<int> cbs = {3, 253, 254};
    for (int cb = 0; cb < 256; cb += 3) cbs.push_back(cb);
    for (const int cb : cbs) {
      if (mismatches != 0) break;
      for (int y = 0; y < 256; ++y) {
        for (int x = 0; x < 256; ++x) image.components[1].output[at(x, y)] = static_cast<uint8_t>(cb);
      }
      const Bytes px = jpeg_pixels(image, 256, 256, false).value();
      for (int cr = 0; cr < 256; ++cr) {
        for (int yy = 0; yy < 256; ++yy) {
          const double Y = yy, Cb = cb, Cr = cr;
          const uint8_t* p = px.data() + (static_cast<size_t>(cr) * 256 + static_cast<size_t>(yy)) * count;
          int want[3];
          if (count == 3) {
            want[0] = round(Y + 1.402 * Cr - 179.456);
            want[1] = round(Y - 0.344 * Cb - 0.714 * Cr + 135.459);
            want[2] = round(Y + 1.772 * Cb - 226.816);
          } else {
            want[0] = round(434.456 - Y - 1.402 * Cr);
            want[1] = round(119.541 - Y + 0.344 * Cb + 0.714 * Cr);
            want[2] = round(481.816 - Y - 1.772 * Cb);
          }
          for (int ch = 0; ch < 3; ++ch) {
            if (p[ch] != want[ch] && ++mismatches < 5) {
              ADD_FAILURE() << count << " components, chroma scale " << chroma_scale << ", Y " << yy << " Cb " << cb << " Cr " << cr << " channel " << ch
                            << ": " << int{p[ch]} << " != " << want[ch];
            }
          }
          if (count == 4 && p[3] != 255 - yy) ++mismatches;
        }
      }
    }
    EXPECT_EQ(mismatches, 0) << count << " components, chroma scale " << chroma_scale;
  }
}

TEST(JpegDecode, RefusalsAndTheirTexts) {
  std::vector<Comp> five = {{1, 0x11}, {2, 0x11}, {3, 0x11}, {4, 0x11}, {5, 0x11}};
  JpegBuilder many_scans;
  many_scans.dqt().sof(0xC2, 8, 8, {{1, 0x11}}).dht();
  for (int i = 0; i <= static_cast<int>(kMaxJpegScans); ++i) many_scans.sos({1}, 0, 0, 0, "0");
  struct Case {
    const char* name;
    Bytes file;
    JpegLimits limits;
    const char* text;
  };
  const std::vector<Case> cases = {
      {"five components", JpegBuilder().dqt().sof(0xC0, 8, 8, five).b, {}, "Unsupported color mode"},
      {"coefficients of all components over the cap",
       JpegBuilder().dqt().sof(0xC0, 8192, 8192, {{1, 0x11}, {2, 0x11}, {3, 0x11}, {4, 0x11}}).b, {},
       "Invalid typed array length"},
      {"frame above the caller's pixel limit", JpegBuilder().dqt().sof(0xC0, 16, 16, {{1, 0x11}}).b, {255},
       "Invalid typed array length"},
      {"too many scans", many_scans.eoi().b, {}, "This JPEG image has too many scans."},
      {"refinement symbol of size 2",
       JpegBuilder().dqt().sof(0xC2, 8, 8, {{1, 0x11}}).dht().sos({1}, 1, 63, 0x10, "10").eoi().b, {},
       "invalid ACn encoding"},
      {"quantization slot missing", JpegBuilder().sof(0xC0, 8, 8, {{1, 0x11}}).dht().sos({1}, 0, 63, 0, kFlat).eoi().b,
       {}, "missing required Quantization Table."},
  };
  for (const Case& c : cases) {
    auto r = decode_jpeg(c.file, c.limits);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(jpeg_error_message(r.error()), c.text) << c.name;
    // Every refusal of the decoder is also the check's (the samples are all it skips).
    auto k = check_jpeg(c.file, c.limits);
    ASSERT_FALSE(k) << c.name;
    EXPECT_EQ(jpeg_error_message(k.error()), c.text) << c.name;
  }
}

TEST(JpegDecode, EveryScanChargesItsBlocksToTheJobBudget) {
  const Bytes file = refined_jpeg(1024, 1024, 100);  // 16,384 blocks, 101 scans
  ASSERT_TRUE(decode_jpeg(file));                    // no budget, no bound
  JobBudget enough;
  enough.scan_limit = 16'384 * 101;
  {
    JobBudgetScope scope(enough);
    auto image = decode_jpeg(file);
    ASSERT_TRUE(image) << jpeg_error_message(image.error());
    EXPECT_EQ(jpeg_pixels(*image, 1, 1, false).value(), Bytes({128}));
  }
  EXPECT_EQ(enough.scan_blocks, 16'384u * 101);
  EXPECT_FALSE(enough.scan_exceeded);
  JobBudget short_budget;
  short_budget.scan_limit = 16'384 * 50;
  {
    JobBudgetScope scope(short_budget);
    auto image = decode_jpeg(file);
    ASSERT_FALSE(image);
    EXPECT_EQ(jpeg_error_message(image.error()),
              "This PDF holds JPEG images that take more work to decode than one job may spend.");
    // Spent: later images are refused at their first scan.
    EXPECT_FALSE(decode_jpeg(refined_jpeg(8, 8, 0)));
  }
  EXPECT_TRUE(short_budget.scan_exceeded);
}

}  // namespace

namespace {

// A smooth picture with some detail, through the engine's encoder: real tables and scan data.
Bytes encoded_picture(uint32_t w, uint32_t h, uint32_t channels, const char* subsampling) {
  Bytes px(uint64_t{w} * h * channels);
  for (uint32_t y = 0; y < h; ++y) {
    for (uint32_t x = 0; x < w; ++x) {
      for (uint32_t c = 0; c < channels; ++c) {
        px[(uint64_t{y} * w + x) * channels + c] =
            static_cast<uint8_t>(128 + 90 * std::sin((x + 7.0 * c) / 5.0) * std::cos(y / 7.0) + ((x * 13 + y * 7) % 11));
      }
    }
  }
  JpegEncodeOptions options;
  options.subsampling = subsampling;
  options.quality = 90;
  return encode_jpeg(w, h, channels, px, options).value();
}

// Offset of the first scan's entropy data.
size_t scan_start(const Bytes& f) {
  for (size_t i = 2; i + 3 < f.size();) {
    const size_t len = static_cast<size_t>(f[i + 2]) << 8 | f[i + 3];
    if (f[i + 1] == 0xDA) return i + 2 + len;
    i += 2 + len;
  }
  return f.size();
}

size_t marker_at(const Bytes& f, uint8_t marker) {
  for (size_t i = 0; i + 1 < f.size(); ++i) {
    if (f[i] == 0xFF && f[i + 1] == marker) return i;
  }
  return f.size();
}

}  // namespace

TEST(JpegDecode, DamagedFilesAreRefusedAlikeByTheCheckAndTheDecoder) {
  const Bytes grey = encoded_picture(64, 48, 1, "4:2:0");
  const Bytes colour = encoded_picture(48, 40, 3, "4:2:0");
  const size_t gs = scan_start(grey), cs = scan_start(colour);
  const size_t ge = marker_at(grey, 0xD9), ce = marker_at(colour, 0xD9);
  ASSERT_LT(gs + 40, ge);
  ASSERT_LT(cs + 40, ce);
  auto cut = [](Bytes f, size_t n) {
    f.resize(n);
    return f;
  };
  auto put = [](Bytes f, size_t at, const Bytes& bytes) {
    std::copy(bytes.begin(), bytes.end(), f.begin() + static_cast<long>(at));
    return f;
  };
  auto insert = [](Bytes f, size_t at, const Bytes& bytes) {
    f.insert(f.begin() + static_cast<long>(at), bytes.begin(), bytes.end());
    return f;
  };
  auto flip = [](Bytes f, size_t at, uint8_t mask) {
    f[at] ^= mask;
    return f;
  };
  const Bytes progressive = tesk::testing::refined_jpeg(64, 64, 3);
  const size_t g_dht = marker_at(grey, 0xC4), c_dqt = marker_at(colour, 0xDB), c_sos = marker_at(colour, 0xDA);
  struct Case {
    const char* name;
    Bytes file;
    const char* outcome;  // the refusal's text, or the frame read
  };
  const std::vector<Case> cases = {
      {"whole grey file", grey, "64x48x1"},
      {"whole colour file", colour, "48x40x3"},
      {"cut after the scan header", cut(grey, gs), "unexpected end of JPEG data"},
      {"cut in the middle of the scan", cut(colour, (cs + ce) / 2), "unexpected end of JPEG data"},
      {"cut two bytes before the end", cut(colour, ce - 2), "unexpected end of JPEG data"},
      {"no end marker", cut(grey, ge), "64x48x1"},
      {"end marker in the middle of the scan", put(colour, (cs + ce) / 2, {0xFF, 0xD9}), "48x40x3"},
      {"end marker after a few bytes", put(grey, gs + 4, {0xFF, 0xD9}), "64x48x1"},
      {"restart marker where none is due", insert(colour, cs + 20, {0xFF, 0xD0}), "unexpected marker ffd0"},
      {"reserved marker in the scan", insert(grey, gs + 9, {0xFF, 0x01}), "unexpected marker ff01"},
      {"table marker in the scan", insert(colour, cs + 30, {0xFF, 0xC4}), "unexpected marker ffc4"},
      {"line-count marker in the scan", insert(grey, gs + 12, {0xFF, 0xDC, 0x00, 0x04, 0x00, 0x10}), "unexpected marker ffdc"},
      {"bit flipped early", flip(colour, cs + 3, 0x10), "48x40x3"},
      {"bit flipped late", flip(colour, ce - 6, 0x04), "48x40x3"},
      {"byte run of ones", put(grey, gs + 10, {0xFF, 0x00, 0xFF, 0x00, 0xFF, 0x00, 0xFF, 0x00}), "invalid huffman sequence"},
      {"byte run of zeros", put(colour, cs + 10, Bytes(24, 0)), "48x40x3"},
      {"Huffman counts all zero", put(grey, g_dht + 5, Bytes(16, 0)), "64x48x1"},
      {"quantization tables removed", [&] {
         Bytes f = colour;
         const size_t len = static_cast<size_t>(f[c_dqt + 2]) << 8 | f[c_dqt + 3];
         f.erase(f.begin() + static_cast<long>(c_dqt), f.begin() + static_cast<long>(c_dqt + 2 + len));
         return f;
       }(), "missing required Quantization Table."},
      {"scan names a component the frame lacks", put(colour, c_sos + 5, {0x09}), "invalid component selector"},
      {"frame header cut", cut(grey, marker_at(grey, 0xC0) + 6), "invalid sampling factors"},
      {"progressive file", progressive, "64x64x1"},
      {"progressive file cut", cut(progressive, progressive.size() - 12), "64x64x1"},
      {"progressive file with a run of ones", put(progressive, progressive.size() - 30, Bytes(6, 0xFF)), "invalid component selector"},
      {"frame height zero", put(grey, marker_at(grey, 0xC0) + 5, {0x00, 0x00}), "64x0x1"},
  };
  for (const Case& c : cases) {
    auto decoded = decode_jpeg(c.file);
    auto checked = check_jpeg(c.file);
    const std::string want = c.outcome;
    std::string got_decode, got_check;
    if (decoded) {
      got_decode = std::to_string(decoded->width) + "x" + std::to_string(decoded->height) + "x" +
                   std::to_string(decoded->component_count);
    } else {
      got_decode = jpeg_error_message(decoded.error());
    }
    if (checked) {
      got_check = std::to_string(checked->width) + "x" + std::to_string(checked->height) + "x" +
                  std::to_string(checked->component_count);
    } else {
      got_check = jpeg_error_message(checked.error());
    }
    EXPECT_EQ(got_decode, want) << c.name;
    EXPECT_EQ(got_check, want) << c.name;
  }
}

namespace {

// xorshift64: the same random bytes on every run.
struct XorShift {
  uint64_t state;
  uint64_t operator()() {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
  }
};

// DC table 0 and AC table 0 as complete codes, so every bit string decodes: DC sizes in four
// bits (gentle: 0..3 only), 254 eight-bit AC codes and four of nine bits over every symbol
// (gentle: sizes above 4 folded down to 0..3).
void put_complete_codes(JpegBuilder& j, bool gentle) {
  Bytes dc = {0x00, 0, 0, 0, 16};
  dc.insert(dc.end(), 12, 0);
  for (uint8_t s = 0; s < 16; ++s) dc.push_back(gentle ? s % 4 : s);
  Bytes ac = {0x10};
  for (int len = 1; len <= 16; ++len) ac.push_back(len == 8 ? 254 : len == 9 ? 4 : 0);
  for (int s = 0; s < 256; ++s) ac.push_back(static_cast<uint8_t>(gentle && s % 16 > 4 ? (s & 0xF0) | (s % 4) : s));
  ac.insert(ac.end(), {0x01, 0x11});
  j.raw(segment(0xC4, dc)).raw(segment(0xC4, ac));
}

// Random entropy-coded bytes, with a stuffed zero after each FF.
void put_random_scan(JpegBuilder& j, XorShift& next, uint64_t bytes) {
  for (uint64_t i = 0; i < bytes; ++i) {
    const auto b = static_cast<uint8_t>(next());
    j.b.push_back(b);
    if (b == 0xFF) j.b.push_back(0);
  }
}

// A file whose scan is random bytes under complete Huffman codes (every bit string decodes:
// DC sizes 0..15 in four bits, the AC symbols in eight or nine), with 16-bit quantization tables of
// random values: coefficients and products over the whole 16-bit range, for both forms. Gentle
// files keep to small sizes and tables, so that few samples reach the clamps.
Bytes random_coefficient_jpeg(uint64_t seed, uint32_t w, uint32_t h, bool colour, bool gentle) {
  XorShift next{seed * 0x9E3779B97F4A7C15ull + 1};
  JpegBuilder j;
  for (uint8_t slot = 0; slot < 2; ++slot) {
    Bytes dqt = {static_cast<uint8_t>(0x10 | slot)};
    for (int i = 0; i < 64; ++i) {
      const uint64_t r = next();
      const uint32_t v = gentle ? 1 + (r >> 8) % 4 : r % 4 == 0 ? 65535 : r % 4 == 1 ? (r >> 8) % 8 : (r >> 8) % 65536;
      put16(dqt, v);
    }
    j.raw(segment(0xDB, dqt));
  }
  std::vector<Comp> comps = {{1, static_cast<uint8_t>(colour ? 0x22 : 0x11)}};
  if (colour) comps.insert(comps.end(), {{2, 0x11}, {3, 0x11}});
  j.sof(0xC0, w, h, comps);
  // sof() gives every component table 0; the chroma ones take table 1.
  if (colour) j.b[j.b.size() - 1] = 1, j.b[j.b.size() - 4] = 1;
  put_complete_codes(j, gentle);
  Bytes sos = {static_cast<uint8_t>(comps.size())};
  for (const Comp& c : comps) sos.insert(sos.end(), {c.id, 0x00});
  sos.insert(sos.end(), {0, 63, 0});
  j.raw(segment(0xDA, sos));
  const uint64_t bytes = uint64_t{w} * h * (colour ? 3 : 1);
  put_random_scan(j, next, bytes);
  return j.eoi().b;
}

// A progressive grey file of random scans under the same complete codes: a DC scan at Al 1, a
// DC refinement, and AC scans of bands 1..5 and 6..63 at Al 1 (values, zero runs and
// end-of-band runs of every length).
Bytes random_progressive_jpeg(uint64_t seed, uint32_t w, uint32_t h) {
  XorShift next{seed * 0x9E3779B97F4A7C15ull + 7};
  JpegBuilder j;
  Bytes dqt = {0x10};
  for (int i = 0; i < 64; ++i) put16(dqt, static_cast<uint32_t>(1 + next() % 4));
  j.raw(segment(0xDB, dqt));
  j.sof(0xC2, w, h, {{1, 0x11}});
  put_complete_codes(j, false);
  for (const auto& [ss, se, approx] : {std::tuple{0, 0, 0x01}, {0, 0, 0x10}, {1, 5, 0x01}, {6, 63, 0x01}}) {
    j.raw(segment(0xDA, {1, 1, 0x00, static_cast<uint8_t>(ss), static_cast<uint8_t>(se), static_cast<uint8_t>(approx)}));
    put_random_scan(j, next, uint64_t{w} * h);
  }
  return j.eoi().b;
}

// A colour file of random scans (small tables) in a given layout: Y sampling, the
// components of each scan (0 Y, 1 Cb, 2 Cr; a component in two scans is scanned again), and the
// share of the last scan's bytes kept (1: enough for every block, small: the data ends inside
// the picture).
Bytes random_layout_jpeg(uint64_t seed, uint32_t w, uint32_t h, uint8_t y_sampling,
                         const std::vector<std::vector<uint8_t>>& scans, double keep) {
  XorShift next{seed * 0x9E3779B97F4A7C15ull + 3};
  JpegBuilder j;
  Bytes dqt = {0x10};
  for (int i = 0; i < 64; ++i) put16(dqt, static_cast<uint32_t>(1 + next() % 4));
  j.raw(segment(0xDB, dqt));
  j.sof(0xC0, w, h, {{1, y_sampling}, {2, 0x11}, {3, 0x11}});
  put_complete_codes(j, false);
  for (size_t s = 0; s < scans.size(); ++s) {
    Bytes sos = {static_cast<uint8_t>(scans[s].size())};
    for (uint8_t c : scans[s]) sos.insert(sos.end(), {static_cast<uint8_t>(c + 1), 0x00});
    sos.insert(sos.end(), {0, 63, 0});
    j.raw(segment(0xDA, sos));
    const auto bytes = static_cast<uint64_t>(static_cast<double>(uint64_t{w} * h * 24) * (s + 1 == scans.size() ? keep : 1));
    put_random_scan(j, next, bytes);
  }
  return j.eoi().b;
}

}  // namespace

TEST(JpegDecode, WideAndPortableFormsAndTheRowPathGiveTheSameSamples) {
  std::vector<std::pair<std::string, Bytes>> files;
  files.emplace_back("grey 4:4:4", encoded_picture(67, 45, 1, "4:4:4"));
  files.emplace_back("colour 4:2:0", encoded_picture(90, 61, 3, "4:2:0"));
  files.emplace_back("colour 4:4:4", encoded_picture(64, 33, 3, "4:4:4"));
  for (uint64_t seed = 1; seed <= 4; ++seed) {
    files.emplace_back("random progressive " + std::to_string(seed), random_progressive_jpeg(seed, 40 + 8 * seed, 32));
  }
  for (uint64_t seed = 1; seed <= 24; ++seed) {
    files.emplace_back("random coefficients " + std::to_string(seed),
                       random_coefficient_jpeg(seed, 48 + 16 * (seed % 3), 40, seed % 2 == 0, seed > 8));
  }
  // Layouts for the rows kept during a sequential scan: padding blocks and rows below the
  // picture that an interleaved scan fills (40 wide, 36 high at 2x2), Y blocks past the padding
  // column (4x1 at 100 wide), scans of one component, a component scanned twice, and data that
  // ends inside a row.
  struct Layout {
    const char* name;
    uint32_t w, h;
    uint8_t y_sampling;
    std::vector<std::vector<uint8_t>> scans;
    double keep;
  };
  const std::vector<Layout> layouts = {
      {"2x2 interleaved", 40, 36, 0x22, {{0, 1, 2}}, 1},
      {"2x2 cut", 40, 36, 0x22, {{0, 1, 2}}, 0.02},
      {"1x2 interleaved", 56, 30, 0x12, {{0, 1, 2}}, 1},
      {"4x1 past the padding", 100, 20, 0x41, {{0, 1, 2}}, 1},
      {"one component per scan", 44, 28, 0x22, {{0}, {1}, {2}}, 1},
      {"one component per scan, cut", 44, 28, 0x22, {{1}, {2}, {0}}, 0.03},
      {"Y scanned again", 40, 24, 0x22, {{0, 1, 2}, {0}}, 1},
      {"Y scanned again, cut", 40, 24, 0x22, {{0, 1, 2}, {0}}, 0.01},
      {"Cb scanned again", 40, 24, 0x11, {{1}, {0, 1, 2}}, 1},
  };
  for (uint64_t seed = 1; seed <= 2; ++seed) {
    for (const Layout& l : layouts) {
      files.emplace_back(std::string("random layout ") + l.name + " " + std::to_string(seed),
                         random_layout_jpeg(seed, l.w, l.h, l.y_sampling, l.scans, l.keep));
    }
  }
  // An Adobe marker after the scan turns the colour transform off for rows already made.
  Bytes late_adobe = encoded_picture(90, 61, 3, "4:2:0");
  const Bytes adobe = segment(0xEE, {'A', 'd', 'o', 'b', 'e', 0, 100, 0, 0, 0, 0, 0});
  late_adobe.insert(late_adobe.end() - 2, adobe.begin(), adobe.end());
  files.emplace_back("Adobe marker after the scan", late_adobe);
  // Frames of one sequential scan are made into pixels as they are decoded; these after.
  const std::vector<std::string> off_row_path = {"random progressive", "random layout 4x1",
                                                 "random layout one component", "random layout Y scanned again",
                                                 "random layout Cb scanned again", "Adobe marker after the scan"};
  for (const auto& [name, file] : files) {
    auto wide = decode_jpeg_variant(file, {}, JpegDecodeVariant::Best);
    auto portable = decode_jpeg_variant(file, {}, JpegDecodeVariant::Portable);
    ASSERT_TRUE(wide) << name << ": " << jpeg_error_message(wide.error());
    ASSERT_TRUE(portable) << name;
    ASSERT_EQ(wide->components.size(), portable->components.size()) << name;
    for (size_t i = 0; i < wide->components.size(); ++i) {
      EXPECT_EQ(wide->components[i].output, portable->components[i].output) << name << " component " << i;
    }
    const uint64_t w = wide->width, h = wide->height;
    for (const auto& [tw, th] : {std::pair{w, h}, std::pair{w / 3 + 1, h / 2 + 1}}) {
      for (bool rgb : {true, false}) {
        EXPECT_EQ(jpeg_pixels_variant(*wide, tw, th, rgb, JpegDecodeVariant::Best).value(),
                  jpeg_pixels_variant(*wide, tw, th, rgb, JpegDecodeVariant::Portable).value())
            << name << " at " << tw << "x" << th;
      }
    }
    for (const auto& size : {std::pair{w, h}, std::pair{w / 3 + 1, h / 2 + 1}, std::pair{2 * w + 1, 3 * h + 2}}) {
      // Named copies: clang 14 cannot capture a structured binding in a lambda.
      const auto tw = size.first;
      const auto th = size.second;
      for (bool rgb : {true, false}) {
        auto rows = decode_jpeg_pixels(file, {}, [&](const JpegFrameInfo&) {
          return std::optional<JpegPixelSpec>(JpegPixelSpec{tw, th, rgb});
        });
        ASSERT_TRUE(rows && rows->pixels) << name;
        EXPECT_EQ(rows->pixels->value(), jpeg_pixels_variant(*portable, tw, th, rgb, JpegDecodeVariant::Portable).value())
            << name << " on the row path at " << tw << "x" << th;
        const bool row_path = rows->image.components[0].output.empty();
        EXPECT_EQ(row_path, std::none_of(off_row_path.begin(), off_row_path.end(),
                                         [&n = name](const std::string& off) { return n.starts_with(off); }))
            << name;
      }
    }
  }
}

// Random scans that end at a restart marker where none is due: the file decodes only when its
// blocks take no more bits than the data holds, so a check that steps over one bit too many or
// too few (at the end of a block, at coefficient 63, after runs of zeros) refuses otherwise than
// the decoder. Short complete codes: every bit string decodes, several codes per table step.
// The random blocks follow 2048 empty ones, as large scans take the check's widest steps.
TEST(JpegDecode, CheckAndDecoderAgreeWhereTheDataEndsInsideABlock) {
  constexpr uint32_t kEmptyBlocks = 2048;
  XorShift next{0x5EED};
  int accepted = 0, refused = 0;
  for (int n = 0; n < 400; ++n) {
    const uint32_t blocks = 1 + n % 4;
    JpegBuilder j;
    j.dqt().sof(0xC0, 8 * (kEmptyBlocks + blocks), 8, {{1, 0x11}});
    Bytes dc = {0x00, 2};  // two one-bit codes: sizes 0 and 1
    dc.insert(dc.end(), 15, 0);
    dc.insert(dc.end(), {0x00, 0x01});
    // Two two-bit and four three-bit codes: values after runs of 0, 1, 3 and 7, sixteen zeros
    // and end of band (rare enough that blocks often reach coefficient 63).
    Bytes ac = {0x10, 0, 2, 4};
    ac.insert(ac.end(), 13, 0);
    ac.insert(ac.end(), {0x01, 0x12, 0x31, 0xF0, 0x71, 0x00});
    j.raw(segment(0xC4, dc)).raw(segment(0xC4, ac));
    j.raw(segment(0xDA, {1, 1, 0x00, 0, 63, 0}));
    j.b.insert(j.b.end(), kEmptyBlocks / 2, 0x77);  // 0 111 per block: DC size 0, end of band
    put_random_scan(j, next, 1 + next() % (3 * blocks));
    j.raw({0xFF, 0xD0}).eoi();
    auto decoded = decode_jpeg(j.b);
    auto checked = check_jpeg(j.b);
    ASSERT_EQ(decoded.has_value(), checked.has_value()) << n;
    if (decoded) {
      ++accepted;
      EXPECT_EQ(decoded->width, checked->width) << n;
    } else {
      ++refused;
      EXPECT_EQ(jpeg_error_message(decoded.error()), jpeg_error_message(checked.error())) << n;
    }
  }
  // Both outcomes occur, so the files sit at the edge the test is about.
  EXPECT_GT(accepted, 50);
  EXPECT_GT(refused, 50);
}

namespace {

// A progressive file of one to four blocks whose refinements decide the outcome: a DC scan, an
// AC scan that sets coefficients at a random point transform (15 and 14 included), refinements
// of random bands, and a last refinement whose data ends soon after it starts, at a restart
// marker where none is due: the file decodes only when that scan's blocks take no more bits
// than it holds. Refinements use AC table 1, a complete five-bit code over the symbols a
// refinement may hold (a new coefficient after 0..15 zeros, end-of-band runs, sixteen zeros),
// so runs of zeros, corrections and end-of-band runs cross blocks.
Bytes random_refining_jpeg(uint64_t seed, uint32_t blocks) {
  XorShift next{seed * 0x9E3779B97F4A7C15ull + 11};
  JpegBuilder j;
  Bytes dqt = {0x10};
  for (int i = 0; i < 64; ++i) put16(dqt, static_cast<uint32_t>(1 + next() % 4));
  j.raw(segment(0xDB, dqt));
  j.sof(0xC2, 8 * blocks, 8, {{1, 0x11}});
  put_complete_codes(j, false);
  Bytes refine = {0x11};
  for (int len = 1; len <= 16; ++len) refine.push_back(len == 5 ? 32 : 0);
  for (uint8_t r = 0; r < 16; ++r) refine.push_back(static_cast<uint8_t>(r << 4 | 1));
  for (uint8_t r = 0; r < 15; ++r) refine.push_back(static_cast<uint8_t>(r << 4));
  refine.push_back(0xF0);
  j.raw(segment(0xC4, refine));
  j.raw(segment(0xDA, {1, 1, 0x00, 0, 0, 0}));
  put_random_scan(j, next, 64);
  const uint64_t roll = next() % 8;
  const auto al = static_cast<uint8_t>(roll == 0 ? 15 : roll == 1 ? 14 : next() % 4);
  j.raw(segment(0xDA, {1, 1, 0x00, 1, 63, al}));
  put_random_scan(j, next, 64 * blocks);
  const int refinements = 1 + static_cast<int>(next() % 3);
  for (int s = 0; s < refinements; ++s) {
    const auto ss = static_cast<uint8_t>(1 + next() % 32);
    const auto se = static_cast<uint8_t>(std::min<uint64_t>(63, ss + 16 + next() % 48));
    const auto at = static_cast<uint8_t>(next() % 4 == 0 ? 15 : next() % 3);
    j.raw(segment(0xDA, {1, 1, 0x01, ss, se, static_cast<uint8_t>(std::min(at + 1, 15) << 4 | at)}));
    put_random_scan(j, next, s + 1 == refinements ? 1 + next() % (6 * blocks) : 64 * blocks);
  }
  return j.raw({0xFF, 0xD0}).eoi().b;
}

}  // namespace

// The check follows a progressive frame's refinements with only which coefficients are
// non-zero; it must read the same bits as the decoder, so both give the same frame or the same
// refusal.
TEST(JpegDecode, CheckAndDecoderAgreeOnRefinementScans) {
  int accepted = 0, refused = 0;
  for (uint64_t seed = 1; seed <= 2000; ++seed) {
    const Bytes file = random_refining_jpeg(seed, 1 + seed % 4);
    auto decoded = decode_jpeg(file);
    auto checked = check_jpeg(file);
    ASSERT_EQ(decoded.has_value(), checked.has_value()) << seed;
    if (decoded) {
      ++accepted;
      EXPECT_EQ(decoded->width, checked->width) << seed;
      EXPECT_EQ(decoded->height, checked->height) << seed;
    } else {
      ++refused;
      EXPECT_EQ(jpeg_error_message(decoded.error()), jpeg_error_message(checked.error())) << seed;
    }
  }
  // Both outcomes occur, so the files sit at the edge the test is about.
  EXPECT_GT(accepted, 400);
  EXPECT_GT(refused, 400);
}
