// PNG writing, RGB conversion, stencil painting in the fill colour, alpha from masks with
// Matte, and the small helpers the image jobs share.
#include <cmath>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "image_test_support.hpp"
#include "images/image_output.hpp"

using namespace tesk::pdf;
using tesk::testing::Png;
using tesk::testing::read_png;

namespace {

// No check ties px to w * h * ch, so a test can pass a buffer that is too short on purpose. The
// mask stays unset, and tests that need one attach it afterwards.
DecodedImage image(uint64_t w, uint64_t h, uint64_t ch, Bytes px, ImageColour colour = ImageColour::Rgb) {
  DecodedImage img;
  img.width = w;
  img.height = h;
  img.channels = ch;
  img.pixels = std::move(px);
  img.colour = colour;
  return img;
}

TEST(ImageOutput, PngFileLayout) {
  // Each row in raw starts with its filter byte 0, so two RGB pixels give 1 + 2 * 3 = 7 bytes.
  const Png png = read_png(*encode_png(2, 1, 3, Bytes({255, 0, 0, 0, 255, 0})));
  EXPECT_EQ(png.width, 2u);
  EXPECT_EQ(png.height, 1u);
  EXPECT_EQ(png.depth, 8);
  EXPECT_EQ(png.colour_type, 2);
  EXPECT_TRUE(png.crcs_ok);
  EXPECT_EQ(png.raw, Bytes({0, 255, 0, 0, 0, 255, 0}));
  // Short samples: the rest of the rows is 0; four channels give colour type 6.
  const Png rgba = read_png(*encode_png(1, 2, 4, Bytes({1, 2, 3})));
  EXPECT_EQ(rgba.colour_type, 6);
  EXPECT_EQ(rgba.raw, Bytes({0, 1, 2, 3, 0, 0, 0, 0, 0, 0}));
  // Sizes a PNG cannot hold are refused before anything is made.
  EXPECT_FALSE(encode_png(uint64_t{1} << 31, 1, 3, {}));
  // 2^31 is one past the largest side a PNG header allows. The empty sample buffer is no reason
  // for refusal, since missing samples read as 0.
  EXPECT_FALSE(paint_stencil_rgba({}, 1, uint64_t{1} << 31, {0, 0, 0, 255}));
}

TEST(ImageOutput, ColourConversions) {
  struct Cmyk {
    double c, m, y, k;
    Rgb want;
  };
  // The last case shows that ink and black multiply: 255 * (1 - 0.5) * (1 - 0.5) = 63.75 gives 64,
  // and without cyan 255 * 0.5 = 127.5 gives 128.
  for (const Cmyk& t : {Cmyk{0, 0, 0, 0, {255, 255, 255}}, Cmyk{0, 0, 0, 1, {0, 0, 0}}, Cmyk{1, 0, 0, 0, {0, 255, 255}},
                        Cmyk{0.5, 0, 0, 0.5, {64, 128, 128}}}) {
    EXPECT_EQ(cmyk_to_rgb(t.c, t.m, t.y, t.k), t.want) << t.c << " " << t.k;
  }
  EXPECT_EQ(rgb_pixels(image(2, 1, 1, {7, 9}, ImageColour::Gray)), Bytes({7, 7, 7, 9, 9, 9}));
  EXPECT_EQ(rgb_pixels(image(1, 1, 4, {0, 0, 0, 255}, ImageColour::Cmyk)), Bytes({0, 0, 0}));
  // Three samples for two pixels: the missing second pixel comes out black and the output keeps
  // its full length.
  EXPECT_EQ(rgb_pixels(image(2, 1, 3, {1, 2, 3})), Bytes({1, 2, 3, 0, 0, 0}));
}

TEST(ImageOutput, FillPaintColours) {
  Document doc = new_document();
  auto paint = [](std::string cs, std::vector<double> comps, double alpha = 1.0) {
    FillPaint p;
    p.colour_space = std::move(cs);
    p.components = std::make_shared<const NumberList>(std::move(comps));
    p.fill_alpha = alpha;
    return p;
  };
  struct Case {
    const char* name;
    FillPaint paint;
    Rgba want;
  };
  FillPaint indexed = paint("Indexed", {1});
  // The explicit length 6 keeps the leading zero bytes, which would otherwise end the C string at
  // once. Entry 1 starts at byte 1 * 3, so it is 10 20 30 in hex.
  indexed.colour_space_object = std::make_shared<const PdfObject>(PdfObject::array(
      {PdfObject::name("Indexed"), PdfObject::name("DeviceRGB"), PdfObject::integer(1),
       PdfObject::string(std::string("\x00\x00\x00\x10\x20\x30", 6))}));
  // Components scale by 255 and round: alpha 0.5 gives 127.5, then 128, and grey 0.2 gives 51. An
  // unknown space with three components is read as RGB, so Lab {0, 1, 0} is plain green here.
  const std::vector<Case> cases = {
      {"CMYK black at half alpha", paint("DeviceCMYK", {0, 0, 0, 1}, 0.5), {0, 0, 0, 128}},
      {"CMYK without components is white", paint("DeviceCMYK", {}), {255, 255, 255, 255}},
      {"RGB", paint("DeviceRGB", {1, 0.5, 0}), {255, 128, 0, 255}},
      {"grey", paint("DeviceGray", {0.2}), {51, 51, 51, 255}},
      {"three components of another space", paint("Lab", {0, 1, 0}), {0, 255, 0, 255}},
      {"indexed entry 1", indexed, {0x10, 0x20, 0x30, 255}},
  };
  for (const Case& c : cases) EXPECT_EQ(fill_paint_rgba(doc, c.paint), c.want) << c.name;
}

TEST(ImageOutput, StencilsAndMaskAlpha) {
  // Sample 0 takes the paint with its alpha 40. Sample 255 leaves all four bytes 0.
  const Png stencil = read_png(*paint_stencil_rgba(Bytes({0, 255}), 2, 1, {10, 20, 30, 40}));
  EXPECT_EQ(stencil.raw, Bytes({0, 10, 20, 30, 40, 0, 0, 0, 0}));

  // A 2 x 2 image over a 1 x 2 soft mask: nearest neighbour, 128 gives alpha 128, 0 clears.
  DecodedImage img = image(2, 2, 3, Bytes(12, 200));
  img.mask = std::make_unique<DecodedImage>(image(1, 2, 1, {128, 0}, ImageColour::Gray));
  const Png soft = read_png(*masked_image_png(img, std::nullopt));
  // The single mask column serves both image columns. Where the mask is 0 the colour is cleared
  // along with the alpha, so the second row keeps none of its 200s.
  EXPECT_EQ(soft.raw, Bytes({0, 200, 200, 200, 128, 200, 200, 200, 128, 0, 0, 0, 0, 0, 0, 0, 0, 0}));

  // Matte [1 1 1] at alpha 128: 255 stays, 128 becomes 2.
  DecodedImage matte_img = image(1, 1, 3, {255, 128, 128});
  matte_img.mask = std::make_unique<DecodedImage>(image(1, 1, 1, {128}, ImageColour::Gray));
  // Matte is given in 0..1, so 1 means 255. Undoing the blend gives 255 + (128 - 255) * 255 / 128
  // = 1.99, which rounds to 2.
  const Png matte = read_png(*masked_image_png(matte_img, std::array<double, 3>{1, 1, 1}));
  EXPECT_EQ(matte.raw, Bytes({0, 255, 2, 2, 128}));

  // A stencil mask (Mask stream or colour key): a non-zero sample makes the pixel transparent.
  DecodedImage keyed = image(2, 1, 3, {1, 2, 3, 4, 5, 6});
  keyed.mask = std::make_unique<DecodedImage>(image(2, 1, 1, {255, 0}, ImageColour::Gray));
  // This flag reverses the meaning of the samples: as a soft mask 255 would be opaque, here it
  // clears the pixel and 0 gives alpha 255.
  keyed.mask->image_mask = true;
  EXPECT_EQ(read_png(*masked_image_png(keyed, std::nullopt)).raw, Bytes({0, 0, 0, 0, 0, 4, 5, 6, 255}));
}

TEST(ImageOutput, Helpers) {
  EXPECT_EQ(group_thousands(7), "7");
  EXPECT_EQ(group_thousands(1000), "1,000");
  EXPECT_EQ(group_thousands(25000000), "25,000,000");
  EXPECT_EQ(hex_string(Bytes({0x00, 0xAB, 0x0F})), "00ab0f");
  EXPECT_EQ(content_digest_hex({}), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(unit_square_bbox({100, 0, 0, 50, 10, 20}), (std::array<double, 4>{10, 20, 110, 70}));
  // The box comes from the smallest and largest corners, since the matrix may turn or mirror the
  // square. Here x runs from 3.333 - 2 to 3.333 and y from 0 to 1.006, each rounded to two
  // decimals.
  EXPECT_EQ(unit_square_bbox({0, 1.006, -2, 0, 3.333, 0}), (std::array<double, 4>{1.33, 0, 3.33, 1.01}));
  EXPECT_EQ(round2(NAN), 0);
}

}  // namespace
