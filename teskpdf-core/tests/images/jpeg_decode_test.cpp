// JPEG decoder cases on hand-built files: colour transforms, progressive and restart paths,
// DNL and early EOI, refusals and their texts.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "image_test_support.hpp"
#include "images/jpeg_decode.hpp"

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
  }
}

}  // namespace
