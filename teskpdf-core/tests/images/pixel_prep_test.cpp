// Pixel preparation: the grey colour-space test and area-average downsampling with fractional
// border weights.
#include <gtest/gtest.h>

#include "images/image_output.hpp"
#include "images/pixel_prep.hpp"

namespace tesk::pdf {
namespace {

TEST(DownsamplePixels, AreaAverages) {
  struct Case {
    Bytes src;
    uint64_t sw, sh;
    uint32_t channels;
    uint64_t dw, dh;
    Bytes want;
  };
  // The other quadrants of the first case show rounding down: 200, 200, 200 and 201 average 200.25
  // and give 200. In the second, the middle pixel is shared by both outputs: (0 + 45) / 1.5 = 30
  // and (45 + 180) / 1.5 = 150.
  const Case cases[] = {
      // Plain 2 x 2 averages, rounded half up: 10, 11, 12, 13 gives 11.5 -> 12.
      {{10, 11, 0, 0, 12, 13, 0, 0, 0, 0, 200, 200, 0, 0, 200, 201}, 4, 4, 1, 2, 2, {12, 0, 0, 200}},
      // sx = 1.5: (a + 0.5 b) / 1.5 and (0.5 b + c) / 1.5.
      {{0, 90, 180}, 3, 1, 1, 2, 1, {30, 150}},
      // Channels are averaged apart.
      {{0, 100, 255, 10, 200, 255}, 2, 1, 3, 1, 1, {5, 150, 255}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(downsample_pixels(c.src, c.sw, c.sh, c.channels, c.dw, c.dh), c.want);
  }
}

TEST(DownsamplePixels, OnlyColumnsWhenTheHeightStays) {
  Bytes src(100 * 16);
  for (uint64_t y = 0; y < 16; ++y) {
    // Columns alternate between y * 10 and y * 10 + 3, so each pair averages y * 10 + 1.5. The
    // rows differ by 10, so any mixing between rows would show.
    for (uint64_t x = 0; x < 100; ++x) src[y * 100 + x] = static_cast<uint8_t>(y * 10 + (x % 2) * 3);
  }
  const Bytes out = downsample_pixels(src, 100, 16, 1, 50, 16);
  ASSERT_EQ(out.size(), 50u * 16);
  for (uint64_t y = 0; y < 16; ++y) {
    for (uint64_t x = 0; x < 50; ++x) EXPECT_EQ(out[y * 50 + x], y * 10 + 2) << x << "," << y;  // 1.5 rounds up
  }
}

TEST(DownsamplePixels, UnevenScaleKeepsEveryOutputInRange) {
  Bytes src(37 * 23 * 3);
  for (size_t i = 0; i < src.size(); ++i) src[i] = static_cast<uint8_t>(i * 7);
  // Both scales are fractional, 37 / 16 = 2.3125 and 23 / 16 = 1.4375, so output pixels share
  // source pixels in both directions.
  const Bytes out = downsample_pixels(src, 37, 23, 3, 16, 16);
  ASSERT_EQ(out.size(), 16u * 16 * 3);
  // A flat source stays flat whatever the weights.
  const Bytes flat(37 * 23, 77);
  // This holds only if the border weights of each output pixel add up to the area it is divided
  // by.
  for (uint8_t v : downsample_pixels(flat, 37, 23, 1, 16, 17)) EXPECT_EQ(v, 77);
}

TEST(GrayColourSpace, NamesArraysAndProfiles) {
  Document doc = new_document();
  // The profile streams are empty, so only the N entry, the number of components, can decide the
  // answer.
  const uint32_t n1 = add_stream_object(doc, {}, {{"N", PdfObject::integer(1)}});
  const uint32_t n3 = add_stream_object(doc, {}, {{"N", PdfObject::integer(3)}});
  auto icc = [](uint32_t n) { return PdfObject::array({name_object("ICCBased"), PdfObject::reference(n)}); };
  struct Case {
    PdfObject cs;
    bool grey;
  };
  // Names are case-sensitive. An ICCBased array counts as grey only when its profile has one
  // component, and not when the profile is absent. Separation and Indexed are refused although
  // they name DeviceGray, because their samples are tints or palette indices and not grey levels.
  // Empty arrays and objects of other kinds give false.
  const Case cases[] = {
      {name_object("DeviceGray"), true},
      {name_object("G"), true},
      {name_object("CalGray"), true},
      {name_object("DeviceRGB"), false},
      {name_object("devicegray"), false},
      {PdfObject::array({name_object("CalGray"), PdfObject::dict()}), true},
      {icc(n1), true},
      {icc(n3), false},
      {PdfObject::array({name_object("ICCBased")}), false},
      {PdfObject::array({name_object("Separation"), name_object("Spot"), name_object("DeviceGray")}), false},
      {PdfObject::array({name_object("Indexed"), name_object("DeviceGray"), PdfObject::integer(1),
                         PdfObject::string("ab")}),
       false},
      {PdfObject::array(), false},
      {PdfObject::null(), false},
      {PdfObject::integer(1), false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_gray_colour_space(doc, c.cs), c.grey) << static_cast<int>(c.cs.kind());
}

TEST(ConvertPixels, GreyAndCmykBecomeRgb) {
  DecodedImage cmyk;
  cmyk.width = 2;
  cmyk.height = 1;
  cmyk.channels = 4;
  cmyk.colour = ImageColour::Cmyk;
  // Two pixels: no ink at all becomes white, and full black ink alone becomes black.
  cmyk.pixels = {0, 0, 0, 0, 0, 0, 0, 255};
  EXPECT_EQ(rgb_pixels(cmyk), Bytes({255, 255, 255, 0, 0, 0}));
  // Channels and colour are left unset here, so this case relies on a default DecodedImage being
  // one-channel grey.
  DecodedImage grey;
  grey.width = 2;
  grey.height = 1;
  grey.pixels = {7, 200};
  EXPECT_EQ(rgb_pixels(grey), Bytes({7, 7, 7, 200, 200, 200}));
}

}  // namespace
}  // namespace tesk::pdf
