// Image XObject decoding: sizes, depths, colour spaces, Decode, masks, codec refusals and the
// codec front's readers; inline image colour spaces.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/model.hpp"
#include "image_test_support.hpp"
#include "images/codec_images.hpp"
#include "images/images.hpp"

using namespace tesk::pdf;
using namespace tesk::testing;
using namespace std::string_literals;

namespace {

using Entries = std::vector<std::pair<std::string, PdfObject>>;

// Whole values become PDF integers and the rest reals, so num(2.9) reaches the decoder as a real.
// The cast comes first, so v must fit in int64_t.
PdfObject num(double v) { return v == static_cast<int64_t>(v) ? PdfObject::integer(static_cast<int64_t>(v)) : PdfObject::real(v); }
PdfObject nm(const char* n) { return PdfObject::name(n); }
PdfObject arr(std::vector<PdfObject> v) { return PdfObject::array(std::move(v)); }
// Built from a byte range and not from a C string, so palettes may hold zero bytes.
PdfObject str(const Bytes& b) { return PdfObject::string(std::string(b.begin(), b.end())); }

// The reference points into doc, which must outlive it. An unknown object number throws from at().
const Stream& stream_of(const Document& doc, uint32_t number) { return doc.objects.at(number).object.as_stream(); }

// Checks the failure text when one is expected; true when there is an image to look at.
bool matches_outcome(const tl::expected<DecodedImage, std::string>& img, const std::string& error, const char* name) {
  // An expected failure returns false even when the text matches, because there are no pixels for
  // the caller to check.
  if (!error.empty()) {
    EXPECT_FALSE(img) << name;
    // error() may only be read when there is no image, so an unexpected success must not get as
    // far as the comparison. The message below is guarded for the same reason.
    if (!img) {
      EXPECT_EQ(img.error(), error) << name;
    }
    return false;
  }
  EXPECT_TRUE(img) << name << ": " << (img ? "" : img.error());
  return img.has_value();
}

// An empty error means that an image is expected. For the failing cases the pixels and the shape
// stay unused.
struct Case {
  const char* name;
  Entries entries;
  Bytes data;
  // Expected result: pixels and shape, or an error text.
  Bytes pixels;
  uint64_t width = 0, height = 0, channels = 0;
  std::string error;
};

// The base is a 2 x 1 grey image of 8 bits, and the extra entries are appended after it. Sizes are
// doubles so that a case can ask for a fractional Width.
Entries gray8(Entries extra, double w = 2, double h = 1) {
  Entries e = {{"Width", num(w)}, {"Height", num(h)}, {"ColorSpace", nm("DeviceGray")}, {"BitsPerComponent", num(8)}};
  e.insert(e.end(), extra.begin(), extra.end());
  return e;
}

// Each row is stored as a real stream object and decoded from there, so the dictionary lookups are
// tested together with the sample reading.
TEST(DecodeImage, SamplesByDepthColourAndDecode) {
  // Samples scale to 0..255: 4-bit 7 gives 7 * 17 = 119 and 2-bit 1 gives 85. In the 2-bit case
  // 0x1B is 0, 1, 2, 3, but the width is 3, so the last sample is padding and the next row starts
  // at 0xE4. One-bit RGB spends one bit per pixel, not three: 0x80 is a white pixel, then a black
  // one. The short palette has no entry 2, so that index reads as black. 2^32 * 2^32 is 0 in 64
  // bits, so the size check must not rely on the plain product.
  const std::vector<Case> cases = {
      {"Width missing gives 1", {{"Height", num(1)}, {"ColorSpace", nm("DeviceGray")}}, {7, 8}, {7}, 1, 1, 1, ""},
      {"Width 2.9 gives 2", gray8({}, 2.9), {7, 8, 9}, {7, 8}, 2, 1, 1, ""},
      {"Decode [1 0] complements", gray8({{"Decode", arr({num(1), num(0)})}}), {0, 200}, {255, 55}, 2, 1, 1, ""},
      {"Decode [0 1] keeps", gray8({{"Decode", arr({num(0), num(1)})}}), {0, 200}, {0, 200}, 2, 1, 1, ""},
      {"only the first pair counts",
       {{"Width", num(1)}, {"Height", num(1)}, {"ColorSpace", nm("DeviceRGB")}, {"Decode", arr({num(1), num(0), num(0), num(1), num(0), num(1)})}},
       {10, 20, 30}, {245, 235, 225}, 1, 1, 3, ""},
      {"image mask bits", {{"Width", num(3)}, {"Height", num(1)}, {"ImageMask", PdfObject::boolean(true)}}, {0xA0},
       {255, 0, 255}, 3, 1, 1, ""},
      {"image mask with Decode [1 0]",
       {{"Width", num(3)}, {"Height", num(1)}, {"ImageMask", PdfObject::boolean(true)}, {"Decode", arr({num(1), num(0)})}},
       {0xA0}, {0, 255, 0}, 3, 1, 1, ""},
      {"RGB of one bit fills three channels",
       {{"Width", num(2)}, {"Height", num(1)}, {"ColorSpace", nm("DeviceRGB")}, {"BitsPerComponent", num(1)}}, {0x80},
       {255, 255, 255, 0, 0, 0}, 2, 1, 3, ""},
      {"4-bit grey 15 and 7", {{"Width", num(2)}, {"Height", num(1)}, {"ColorSpace", nm("G")}, {"BitsPerComponent", num(4)}},
       {0xF7}, {255, 119}, 2, 1, 1, ""},
      {"2-bit rows padded to bytes",
       {{"Width", num(3)}, {"Height", num(2)}, {"ColorSpace", nm("DeviceGray")}, {"BitsPerComponent", num(2)}},
       {0x1B, 0xE4}, {0, 85, 170, 255, 170, 85}, 3, 2, 1, ""},
      {"16-bit 0x8080", {{"Width", num(1)}, {"Height", num(1)}, {"ColorSpace", nm("DeviceGray")}, {"BitsPerComponent", num(16)}},
       {0x80, 0x80}, {128}, 1, 1, 1, ""},
      {"short data reads as 0", gray8({}, 3), {9}, {9, 0, 0}, 3, 1, 1, ""},
      {"CMYK keeps its samples", {{"Width", num(1)}, {"Height", num(1)}, {"ColorSpace", nm("DeviceCMYK")}}, {1, 2, 3, 4},
       {1, 2, 3, 4}, 1, 1, 4, ""},
      {"Indexed with a short palette",
       {{"Width", num(3)}, {"Height", num(1)}, {"BitsPerComponent", num(8)},
        {"ColorSpace", arr({nm("Indexed"), nm("DeviceRGB"), num(2), str({1, 2, 3, 4, 5, 6})})}},
       {1, 0, 2}, {4, 5, 6, 1, 2, 3, 0, 0, 0}, 3, 1, 3, ""},
      {"Indexed over ICCBased N 1",
       {{"Width", num(2)}, {"Height", num(1)}, {"BitsPerComponent", num(4)},
        {"ColorSpace", arr({nm("I"), arr({nm("ICCBased"), PdfObject::dict(Dictionary{{"N", num(1)}})}), num(1), str({9, 99})})}},
       {0x10}, {99, 9}, 2, 1, 1, ""},
      {"Separation reads as grey",
       {{"Width", num(1)}, {"Height", num(1)}, {"ColorSpace", arr({nm("Separation"), nm("Spot"), nm("DeviceCMYK"), PdfObject()})}},
       {77}, {77}, 1, 1, 1, ""},
      // L* 0..100 and a*, b* over the default range -100..100, shown as sRGB.
      {"Lab becomes sRGB", {{"Width", num(3)}, {"Height", num(1)}, {"ColorSpace", arr({nm("Lab"), PdfObject::dict()})}},
       {255, 128, 128, 0, 128, 128, 138, 200, 80}, {255, 255, 254, 1, 0, 0, 193, 87, 195}, 3, 1, 3, ""},
      {"sizes whose product wraps are too large",
       {{"Width", num(4294967296.0)}, {"Height", num(4294967296.0)}, {"ColorSpace", nm("DeviceRGB")}}, {0}, {}, 0, 0, 0,
       "Invalid typed array length"},
      {"JPEG 2000 is refused", gray8({{"Filter", nm("JPXDecode")}}), {0, 0}, {}, 0, 0, 0,
       "PDF_UNSUPPORTED:This image format cannot be redacted safely."},
      {"fax of two million columns",
       {{"Width", num(8)}, {"Height", num(1)}, {"Filter", nm("CCITTFaxDecode")},
        {"DecodeParms", PdfObject::dict(Dictionary{{"Columns", num(2000000)}})}},
       {0xFF}, {}, 0, 0, 0, "PDF_UNSUPPORTED:This image format cannot be redacted safely."},
      {"fax over a three-component space",
       {{"Width", num(8)}, {"Height", num(1)}, {"Filter", nm("CCF")}, {"ColorSpace", nm("DeviceRGB")}}, {0xFF}, {}, 0, 0,
       0, "PDF_UNSUPPORTED:This image format cannot be redacted safely."},
  };
  for (const Case& c : cases) {
    // A new document for each case keeps object numbers and streams of one case out of the next.
    Document doc = new_document();
    const uint32_t n = add_stream_object(doc, c.data, c.entries);
    auto img = decode_image(doc, stream_of(doc, n), 0);
    // Skips the failing cases as well as images that are missing by mistake. Reading img-> below
    // would be undefined for both.
    if (!matches_outcome(img, c.error, c.name)) continue;
    EXPECT_EQ(img->pixels, c.pixels) << c.name;
    EXPECT_EQ(img->width, c.width) << c.name;
    EXPECT_EQ(img->height, c.height) << c.name;
    EXPECT_EQ(img->channels, c.channels) << c.name;
  }
}

TEST(DecodeImage, JpegSamplesWithDecodeAndColourSpace) {
  // Four-component Adobe JPEG with samples 128 160 128 128 (transform 0).
  const Bytes cmyk = three_component({1, 2, 3, 4}, true, 0, 4);
  // The samples are Y 128, Cb 160, Cr 128. Without an Adobe marker they are converted to RGB: red
  // stays 128, green is 128 - 0.344 * 32 = 117 and blue is 128 + 1.772 * 32 = 185.
  const Bytes ycc = three_component({1, 2, 3}, false, 0);
  const Bytes grey = three_component({1}, false, 0, 1);
  struct JpegCase {
    const char* name;
    Bytes data;
    Entries entries;
    Bytes first_pixel;
    uint64_t channels;
    std::string error;
  };
  // The expected bytes may run past one pixel, to show where the next one starts. For YCbCr under
  // DeviceCMYK the fourth byte is 128, the red of pixel two, so the pixels are still three bytes
  // apart. Decode [1 0] gives 255 - 160 = 95 for the second ink.
  const std::vector<JpegCase> cases = {
      {"CMYK as stored", cmyk, {{"ColorSpace", nm("DeviceCMYK")}}, {128, 160, 128, 128}, 4, ""},
      // Stored inverted: Decode applies as to any other samples.
      {"CMYK with Decode [1 0 ...]", cmyk,
       {{"ColorSpace", nm("DeviceCMYK")}, {"Decode", arr({num(1), num(0), num(1), num(0), num(1), num(0), num(1), num(0)})}},
       {127, 95, 127, 127}, 4, ""},
      {"YCbCr under DeviceRGB", ycc, {{"ColorSpace", nm("DeviceRGB")}}, {128, 117, 185}, 3, ""},
      {"grey under DeviceGray", grey, {{"ColorSpace", nm("DeviceGray")}}, {128, 128}, 1, ""},
      // A colour space of another component count does not change how the JPEG's samples
      // are read: each pixel keeps its own components.
      {"YCbCr under DeviceGray", ycc, {{"ColorSpace", nm("DeviceGray")}}, {128, 117, 185, 128, 117, 185}, 3, ""},
      {"YCbCr under DeviceCMYK", ycc, {{"ColorSpace", nm("DeviceCMYK")}}, {128, 117, 185, 128}, 3, ""},
      {"grey under DeviceRGB", grey, {{"ColorSpace", nm("DeviceRGB")}}, {128, 128}, 1, ""},
      {"CMYK under DeviceRGB", cmyk, {{"ColorSpace", nm("DeviceRGB")}}, {128, 160, 128, 128}, 4, ""},
      {"CMYK under DeviceGray", cmyk, {{"ColorSpace", nm("DeviceGray")}}, {128, 160, 128, 128, 128}, 4, ""},
  };
  for (const JpegCase& c : cases) {
    Document doc = new_document();
    Entries e = {{"Width", num(8)}, {"Height", num(8)}, {"BitsPerComponent", num(8)}, {"Filter", nm("DCTDecode")}};
    e.insert(e.end(), c.entries.begin(), c.entries.end());
    const uint32_t n = add_stream_object(doc, c.data, e);
    auto img = decode_image(doc, stream_of(doc, n), 0);
    if (!matches_outcome(img, c.error, c.name)) continue;
    EXPECT_EQ(img->channels, c.channels) << c.name;
    // One 8 x 8 block is 64 pixels. The count follows the channels of the JPEG and not those of
    // the declared colour space.
    EXPECT_EQ(img->pixels.size(), 64 * c.channels) << c.name;
    // All pixels of the block are alike, so comparing the start of the buffer is enough.
    EXPECT_EQ(Bytes(img->pixels.begin(), img->pixels.begin() + static_cast<long>(c.first_pixel.size())), c.first_pixel)
        << c.name;
  }
  Document doc = new_document();
  // No Filter is given here, so the refusal can't come from the JPEG decoder. The image has 64
  // pixels, one more than the limit of 63, and fails with the same text as a size that wraps.
  const uint32_t n = add_stream_object(doc, ycc, {{"Width", num(8)}, {"Height", num(8)}, {"ColorSpace", nm("DeviceRGB")}});
  EXPECT_EQ(decode_image(doc, stream_of(doc, n), 0, ImageDecodeLimits{63}).error(), "Invalid typed array length");
}

TEST(DecodeImage, SpotAndDeviceNColoursGoThroughTheirTintTransforms) {
  Document doc = new_document();
  // An exponential function with N 1 is a straight line from C0 at tint 0 to C1 at tint 1, which
  // keeps the expected values easy to work out by hand.
  auto exponential = [](std::vector<PdfObject> c0, std::vector<PdfObject> c1) {
    return PdfObject::dict(Dictionary{{"FunctionType", num(2)}, {"Domain", arr({num(0), num(1)})},
                                      {"C0", arr(std::move(c0))}, {"C1", arr(std::move(c1))}, {"N", num(1)}});
  };
  const std::string program = "{ 0 0 }";  // (c, m) -> (c, m, 0, 0)
  // A type 4 function carries its program as stream data, so it has to be an object of its own,
  // reached by reference. The two Domain pairs match the two inks, and the four Range pairs match
  // the CMYK result.
  const uint32_t calculator = add_stream_object(
      doc, Bytes(program.begin(), program.end()),
      {{"FunctionType", num(4)}, {"Domain", arr({num(0), num(1), num(0), num(1)})},
       {"Range", arr({num(0), num(1), num(0), num(1), num(0), num(1), num(0), num(1)})}});
  // Tint 1 is full ink: black under a grey alternate whose transform says so.
  const PdfObject black_spot = arr({nm("Separation"), nm("Black"), nm("DeviceGray"), exponential({num(1)}, {num(0)})});
  // Tint 0 is no ink and comes out white. Tint 1 is full cyan, which is 0 255 255 in RGB.
  const PdfObject cyan_spot = arr({nm("Separation"), nm("Cyan"), nm("DeviceCMYK"),
                                   exponential({num(0), num(0), num(0), num(0)}, {num(1), num(0), num(0), num(0)})});
  const PdfObject two_inks =
      arr({nm("DeviceN"), arr({nm("Cyan"), nm("Magenta")}), nm("DeviceCMYK"), PdfObject::reference(calculator)});
  auto image = [&](uint64_t w, PdfObject cs) {
    return Entries{{"Width", num(static_cast<double>(w))}, {"Height", num(1)}, {"BitsPerComponent", num(8)},
                   {"ColorSpace", std::move(cs)}};
  };
  // The highest index is 1, so a palette must hold two entries of as many bytes as the base has
  // components: two for one ink, four for two inks, six for Lab.
  auto indexed = [&](PdfObject base, Bytes palette) {
    return arr({nm("Indexed"), std::move(base), num(1), str(palette)});
  };
  struct Colour {
    const char* name;
    Entries entries;
    Bytes data;
    Bytes pixels;
    uint64_t channels;
  };
  // A grey alternate keeps one channel, while a CMYK alternate is converted to RGB and gives
  // three, not four. Tint 128 over grey is 1 - 128 / 255 = 0.498, which gives 127. With an Indexed
  // space the palette bytes are the tints: index 0 picks 255 0, full cyan without magenta. Some
  // indices are given in reverse, so that a palette read in plain order would fail.
  const std::vector<Colour> cases = {
      {"Separation over grey", image(3, clone_object(black_spot)), {0, 255, 128}, {255, 0, 127}, 1},
      {"Separation over CMYK", image(2, clone_object(cyan_spot)), {255, 0}, {0, 255, 255, 255, 255, 255}, 3},
      {"DeviceN over CMYK", image(2, clone_object(two_inks)), {255, 0, 0, 255}, {0, 255, 255, 255, 0, 255}, 3},
      {"Indexed over DeviceN", image(2, indexed(clone_object(two_inks), {255, 0, 0, 255})), {0, 1},
       {0, 255, 255, 255, 0, 255}, 3},
      {"Indexed over Separation", image(2, indexed(clone_object(black_spot), {0, 255})), {1, 0}, {0, 255}, 1},
      {"Indexed over Lab", image(2, indexed(arr({nm("Lab"), PdfObject::dict()}), {255, 128, 128, 0, 128, 128})), {1, 0},
       {1, 0, 0, 255, 255, 254}, 3},
      {"Decode [1 0] inverts the tints", [&] {
         // Decode has to be added to a finished entry list, so the list is built in a lambda that
         // is called on the spot. Sample 0 becomes tint 1, full ink, and therefore 0 in grey.
         Entries e = image(2, clone_object(black_spot));
         e.emplace_back("Decode", arr({num(1), num(0)}));
         return e;
       }(), {0, 255}, {0, 255}, 1},
  };
  for (const Colour& c : cases) {
    const uint32_t n = add_stream_object(doc, c.data, Entries(c.entries.begin(), c.entries.end()));
    auto img = decode_image(doc, stream_of(doc, n), 0);
    // Stops the whole test, since the checks below need an image.
    ASSERT_TRUE(img) << c.name << ": " << img.error();
    EXPECT_EQ(img->pixels, c.pixels) << c.name;
    EXPECT_EQ(img->channels, c.channels) << c.name;
  }
}

TEST(DecodeImage, MasksAndCycles) {
  Document doc = new_document();
  const uint32_t soft = add_stream_object(doc, {10, 20}, gray8({}));
  // The mask is named by reference, so the decoder has to look it up in the document and decode it
  // as an image of its own.
  const uint32_t with_soft = add_stream_object(doc, {1, 2}, gray8({{"SMask", PdfObject::reference(soft)}}));
  auto img = decode_image(doc, stream_of(doc, with_soft), 0);
  ASSERT_TRUE(img) << img.error();
  ASSERT_TRUE(img->mask);
  EXPECT_EQ(img->mask->pixels, Bytes({10, 20}));
  // False means the mask samples are alpha values. The two kinds of mask share one field and
  // differ only in this flag.
  EXPECT_FALSE(img->mask->image_mask);

  // 0x40 starts with the bits 0 and 1, so the two mask samples are 0 and 255. The other six bits
  // pad the row.
  const uint32_t stencil = add_stream_object(doc, {0x40}, {{"Width", num(2)}, {"Height", num(1)}, {"ImageMask", PdfObject::boolean(true)}});
  const uint32_t with_mask = add_stream_object(doc, {1, 2}, gray8({{"Mask", PdfObject::reference(stencil)}}));
  img = decode_image(doc, stream_of(doc, with_mask), 0);
  ASSERT_TRUE(img);
  ASSERT_TRUE(img->mask);
  EXPECT_EQ(img->mask->pixels, Bytes({0, 255}));
  EXPECT_TRUE(img->mask->image_mask);

  // No value in want means that the image must come back without a mask, which is not the same as
  // a mask full of zeros.
  struct KeyCase {
    const char* name;
    PdfObject mask;
    std::optional<Bytes> want;
  };
  // Samples inside the range are marked 255, and both ends belong to it: with [1 7] the sample 7
  // matches and the zeros do not. A single number is not a pair, so it is ignored without failing
  // the image.
  const std::vector<KeyCase> keys = {
      {"[0 0] marks zero samples", arr({num(0), num(0)}), Bytes({255, 0, 255})},
      {"a range", arr({num(1), num(7)}), Bytes({0, 255, 0})},
      {"[0] alone attaches nothing", arr({num(0)}), std::nullopt},
  };
  for (const KeyCase& k : keys) {
    // Width 3 matches the samples 0, 7, 0, which give a match and a miss under either range.
    const uint32_t n = add_stream_object(doc, {0, 7, 0}, gray8({{"Mask", clone_object(k.mask)}}, 3));
    img = decode_image(doc, stream_of(doc, n), 0);
    ASSERT_TRUE(img) << k.name;
    ASSERT_EQ(img->mask != nullptr, k.want.has_value()) << k.name;
    if (k.want) {
      EXPECT_EQ(img->mask->pixels, *k.want) << k.name;
    }
  }

  // An SMask that names its own image.
  const uint32_t self = doc.next_number;
  // The number was read before the stream is added, so the SMask entry points at the very object
  // being created. Adding anything in between would break the cycle.
  add_stream_object(doc, {1, 2}, gray8({{"SMask", PdfObject::reference(self)}}));
  EXPECT_EQ(decode_image(doc, stream_of(doc, self), 0).error(), "This PDF has a cyclic image mask.");
}

// ---- Codec front ----

Bytes jbig2_segment(uint32_t number, uint8_t type, const Bytes& data) {
  // Writes a segment header and then its data: a 4-byte number, the type, no referred-to segments,
  // page 1 and a 4-byte length. The 32-bit values go out as two 16-bit halves, high half first.
  // The type shares its byte with flag bits, so it must stay below 64.
  Bytes s;
  put16(s, number >> 16);
  put16(s, number & 0xFFFF);
  s.insert(s.end(), {type, 0x00, 0x01});
  put16(s, static_cast<uint32_t>(data.size() >> 16));
  put16(s, static_cast<uint32_t>(data.size() & 0xFFFF));
  s.insert(s.end(), data.begin(), data.end());
  return s;
}

Bytes be32(uint32_t v) { return {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)}; }

// Width and height are followed by two zero resolutions, the flags byte and two zero striping
// bytes, 19 bytes in all. Flags 4 makes the page start out black, and 0 makes it start out white.
Bytes page_info(uint32_t w, uint32_t h, uint8_t flags) {
  Bytes d;
  for (uint32_t v : {w, h, 0u, 0u}) {
    const Bytes b = be32(v);
    d.insert(d.end(), b.begin(), b.end());
  }
  d.insert(d.end(), {flags, 0, 0});
  return d;
}

// A 16 x 1 MMR region: white 2, black 3, white 6, black 5 (bytes C7 E0 with 1 = white).
Bytes mmr_region(uint32_t x, uint32_t y, uint8_t op) {
  // The region's own size comes first and its place on the page second, so x and y move the row
  // without changing its coded data.
  Bytes d;
  for (uint32_t v : {16u, 1u, x, y}) {
    const Bytes b = be32(v);
    d.insert(d.end(), b.begin(), b.end());
  }
  // op says how the region is combined with the page: 0 is OR, 2 is XOR and 4 replaces. The 0x01
  // after it selects MMR coding, and the last three bytes are the coded row.
  d.insert(d.end(), {op, 0x01, 0x2F, 0x1E, 0x30});
  return d;
}

TEST(CodecFront, Jbig2EmbeddedSegments) {
  // No value in want means that the decoder must refuse the data, while a white page is a valid
  // result with bytes of 0xFF.
  struct JCase {
    const char* name;
    Bytes data;
    uint64_t w, h;
    std::optional<Bytes> want;
  };
  const Bytes info = jbig2_segment(0, 48, page_info(16, 1, 0));
  const Bytes info_black = jbig2_segment(0, 48, page_info(16, 1, 4));
  // The parts are joined in the order given, and the page information has to come before the
  // regions drawn on it.
  auto cat = [](std::vector<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
  };
  // Results use 1 for white. OR with a black page leaves everything black, so both bytes are 0.
  // XOR turns black over black into white, so C7 E0 becomes its complement 38 1F. A region at x 40
  // misses the 16-pixel page but still counts as one, so the white page is returned. Page
  // information alone has no region and is refused.
  const std::vector<JCase> cases = {
      {"region replaces", cat({info, jbig2_segment(1, 38, mmr_region(0, 0, 4)), jbig2_segment(2, 49, {})}), 16, 1,
       Bytes({0xC7, 0xE0})},
      {"OR over a black page", cat({info_black, jbig2_segment(1, 38, mmr_region(0, 0, 0))}), 16, 1, Bytes({0x00, 0x00})},
      {"XOR over a black page", cat({info_black, jbig2_segment(1, 38, mmr_region(0, 0, 2))}), 16, 1,
       Bytes({0x38, 0x1F})},
      {"region off the page still counts", cat({info, jbig2_segment(1, 38, mmr_region(40, 0, 4))}), 16, 1,
       Bytes({0xFF, 0xFF})},
      {"page information alone", info, 16, 1, std::nullopt},
      {"symbol dictionary", cat({info, jbig2_segment(1, 0, {0, 0})}), 16, 1, std::nullopt},
      {"truncated segment", Bytes(info.begin(), info.end() - 3), 16, 1, std::nullopt},
  };
  for (const JCase& c : cases) {
    // The empty second argument stands for no globals.
    EXPECT_EQ(decode_jbig2(c.data, {}, c.w, c.h), c.want) << c.name;
  }
  // The region in the globals, the page in the data.
  EXPECT_EQ(decode_jbig2(jbig2_segment(1, 38, mmr_region(0, 0, 4)), info, 16, 1), Bytes({0xC7, 0xE0}));
  // Many regions over a small page: the area they cover in all is capped.
  Bytes flood = info;
  // Each region covers 16 pixels, so 70,000 of them add up to 1,120,000 pixels drawn on a page of
  // 16. The page size alone would not limit this work.
  for (int i = 0; i < 70000; ++i) {
    const Bytes r = jbig2_segment(1, 38, mmr_region(0, 0, 4));
    flood.insert(flood.end(), r.begin(), r.end());
  }
  // Going over the cap fails the whole decode. The page as drawn so far is not returned.
  EXPECT_EQ(decode_jbig2(flood, {}, 16, 1), std::nullopt);
}

TEST(CodecFront, FilterChainsSizesAndComponents) {
  Document doc = new_document();
  struct FCase {
    // name_found is empty when the dictionary has no filter that this lookup handles.
    const char* name;
    Dictionary dict;
    std::optional<std::string> name_found;
    PdfObject parms;
  };
  const PdfObject k1 = PdfObject::dict(Dictionary{{"K", num(-1)}});
  std::vector<FCase> cases;
  // DecodeParms runs parallel to Filter: the fax filter is at index 1, so it gets entry 1, and the
  // null at index 0 belongs to FlateDecode.
  cases.push_back({"chain with parameters by position",
                   Dictionary{{"Filter", arr({nm("FlateDecode"), nm("CCITTFaxDecode")})}, {"DecodeParms", arr({PdfObject(), k1})}},
                   "CCITTFaxDecode", k1});
  // The name is reported as it was written, so code that uses the result must know the short form
  // CCF too.
  cases.push_back({"abbreviated single filter", Dictionary{{"Filter", nm("CCF")}, {"DecodeParms", k1}}, "CCF", k1});
  cases.push_back({"DCT is no codec filter", Dictionary{{"Filter", nm("DCTDecode")}}, std::nullopt, PdfObject()});
  cases.push_back({"F when Filter is missing", Dictionary{{"F", nm("JBIG2Decode")}}, "JBIG2Decode", PdfObject()});
  for (const FCase& c : cases) {
    auto f = image_codec_filter(doc, c.dict);
    // Both sides must agree on whether a filter was found. Only then may c.name_found be read
    // below.
    ASSERT_EQ(f.has_value(), c.name_found.has_value()) << c.name;
    if (f) {
      EXPECT_EQ(f->name, *c.name_found) << c.name;
      EXPECT_EQ(f->parms, c.parms) << c.name;
    }
  }
  // Values wrap to 32 bits: 4294967297 is 2^32 + 1 and gives 1. Fractions are cut towards zero, so
  // -2.5 gives -2, and a missing key gives 0.
  EXPECT_EQ(dict_get_int32(doc, Dictionary{{"Width", num(4294967297.0)}}, "Width"), 1);
  EXPECT_EQ(dict_get_int32(doc, Dictionary{{"Width", num(-2.5)}}, "Width"), -2);
  EXPECT_EQ(dict_get_int32(doc, Dictionary{}, "Width"), 0);

  // An ICCBased space states its component count in the N entry of the profile stream. The profile
  // data can be empty here, as the count doesn't depend on it.
  const uint32_t icc = add_stream_object(doc, {}, {{"N", num(4)}});
  struct CsCase {
    PdfObject cs;
    uint64_t want;
  };
  // DeviceN counts its ink names, 2 here, and not the four components of its alternate. Indexed
  // counts 1, since a pixel holds one index whatever the base is. Pattern has no samples and gives
  // 0.
  const std::vector<CsCase> spaces = {
      {arr({nm("DeviceN"), arr({nm("Cyan"), nm("Magenta")}), nm("DeviceCMYK"), PdfObject()}), 2},
      {arr({nm("ICCBased"), PdfObject::reference(icc)}), 4},
      {nm("Pattern"), 0},
      {arr({nm("CalRGB"), PdfObject::dict()}), 3},
      {arr({nm("Indexed"), nm("DeviceRGB"), num(1), str({})}), 1},
      {nm("DeviceCMYK"), 4},
  };
  for (const CsCase& c : spaces) EXPECT_EQ(colour_space_components(doc, c.cs), c.want);

  // Rows of 216 bytes (1728 columns) cut to 100.
  Bytes src(216 * 2);
  // The values count up and wrap at 256, so row 1 starts with 216 and cannot be mistaken for row
  // 0.
  for (size_t i = 0; i < src.size(); ++i) src[i] = static_cast<uint8_t>(i);
  // Asks for three rows of 100 bytes from a source that holds only two rows of 216.
  const Bytes fitted = fit_ccitt_rows(src, 216, 100, 3, 0xFF);
  ASSERT_EQ(fitted.size(), 300u);
  EXPECT_EQ(Bytes(fitted.begin(), fitted.begin() + 100), Bytes(src.begin(), src.begin() + 100));
  // Row 1 is read from byte 216, the source row length. Reading from byte 100 would return the
  // cut-off end of row 0.
  EXPECT_EQ(Bytes(fitted.begin() + 100, fitted.begin() + 200), Bytes(src.begin() + 216, src.begin() + 316));
  // The row with no source data is filled with the given byte, 0xFF.
  EXPECT_EQ(Bytes(fitted.begin() + 200, fitted.end()), Bytes(100, 0xFF));
}

TEST(CodecFront, FaxAndJbig2Images) {
  Document doc = new_document();
  // No DecodeParms: K 0 and 1728 columns; one white row (make-up 1728, then white 0), fitted to 8 pixels.
  const uint32_t fax = add_stream_object(doc, {0x4D, 0x9A, 0x80}, {{"Width", num(8)}, {"Height", num(2)}, {"Filter", nm("CCITTFaxDecode")}});
  auto img = decode_image(doc, stream_of(doc, fax), 0);
  ASSERT_TRUE(img) << img.error();
  // 8 x 2 pixels give 16 samples. Only the first row is coded, and the missing second one is
  // filled with white.
  EXPECT_EQ(img->pixels, Bytes(16, 255));
  // The dictionary has no ColorSpace, and the fax image still comes out as grey.
  EXPECT_EQ(img->colour, ImageColour::Gray);

  const Bytes page = jbig2_segment(0, 48, page_info(16, 1, 0));
  Bytes data = jbig2_segment(1, 38, mmr_region(0, 0, 4));
  // The page information is only in the globals and the region only in the data, so the image
  // decodes only if JBIG2Globals is followed and read first.
  const uint32_t globals = add_stream_object(doc, page, {});
  const uint32_t jb = add_stream_object(doc, data,
                                        {{"Width", num(16)}, {"Height", num(1)}, {"Filter", nm("JBIG2Decode")},
                                         {"DecodeParms", PdfObject::dict(Dictionary{{"JBIG2Globals", PdfObject::reference(globals)}})}});
  img = decode_image(doc, stream_of(doc, jb), 0);
  ASSERT_TRUE(img) << img.error();
  // The packed row C7 E0 unpacked to one byte per pixel: 2 white, 3 black, 6 white and 5 black,
  // with white as 255.
  EXPECT_EQ(img->pixels, Bytes({255, 255, 0, 0, 0, 255, 255, 255, 255, 255, 255, 0, 0, 0, 0, 0}));
  // The data holds page information but no region. The codec's empty result has to become an error
  // here and not a blank image.
  const uint32_t bad = add_stream_object(doc, page, {{"Width", num(16)}, {"Height", num(1)}, {"Filter", nm("JBIG2Decode")}});
  EXPECT_EQ(decode_image(doc, stream_of(doc, bad), 0).error(),
            "PDF_UNSUPPORTED:This image format cannot be redacted safely.");

  // A JPEG 2000 codestream of 100 x 50 under Width 200.
  Bytes jpx = {0xFF, 0x4F, 0xFF, 0x51, 0x00, 0x29, 0x00, 0x00};
  // The image size, its offset, the tile size and the tile offset, in the order in which the
  // codestream header holds them.
  for (uint32_t v : {100u, 50u, 0u, 0u, 100u, 50u, 0u, 0u}) {
    const Bytes b = be32(v);
    jpx.insert(jpx.end(), b.begin(), b.end());
  }
  jpx.insert(jpx.end(), {0x00, 0x01, 0x07, 0x01, 0x01});
  const uint32_t j2 = add_stream_object(doc, jpx, {{"Width", num(200)}, {"Height", num(50)}, {"Filter", nm("JPXDecode")}});
  // The header says 100 columns and the dictionary 200. This has its own error text, so the size
  // is compared before the general refusal of JPEG 2000 is given.
  EXPECT_EQ(decode_image(doc, stream_of(doc, j2), 0).error(),
            "PDF_UNSUPPORTED:This PDF has an image whose size disagrees with its data.");
}

// ---- Inline colour spaces ----

TEST(InlineColourSpace, ResolvesNamesArraysAndResources) {
  Document doc = new_document();
  Dictionary cs;
  cs.set("CS0", nm("DeviceGray"));
  cs.set("CS1", nm("Other"));
  cs.set("CS2", arr({nm("ICCBased"), PdfObject::dict()}));
  // A negative highest index is treated as 0, while the palette keeps all its bytes.
  cs.set("IX", arr({nm("Indexed"), nm("DeviceCMYK"), num(-3), str({1, 2, 3, 4})}));
  Dictionary resources;
  resources.set("ColorSpace", PdfObject::dict(cs));
  using O = ContentOperand;
  // The type held in want picks the check: a plain colour, an indexed space, or a string with the
  // expected error. An empty operand stands for an image without a colour space.
  struct ICase {
    const char* name;
    std::optional<O> operand;
    std::variant<ImageColour, InlineIndexed, std::string> want;
  };
  // The errors start with this text, and most add the name that could not be resolved. An operand
  // of the wrong kind has no name to add.
  const std::string tag = "PDF_UNSUPPORTED:inline image colour space";
  // The highest index is cut to a whole number and negative values become 0. It is not capped at
  // 255, so 300.7 gives 300, and 2^32 wraps to 0. The s suffix on the palette string keeps its
  // zero bytes. A resource may lead to a device name but not on to another resource: CS1 fails
  // with the name it points to, Other, while the array CS2 fails with its own name.
  const std::vector<ICase> cases = {
      {"none is grey", std::nullopt, ImageColour::Gray},
      {"RGB", O::name("RGB"), ImageColour::Rgb},
      {"CalRGB", O::name("CalRGB"), ImageColour::Rgb},
      {"bare Lab looked up and missing", O::name("Lab"), tag + " Lab"},
      {"indexed abbreviation", O::array({O::name("I"), O::name("RGB"), O::number(1), O::string("\xFF\0\0\0\xFF\0"s)}),
       InlineIndexed{{0xFF, 0, 0, 0, 0xFF, 0}, 1, ImageColour::Rgb}},
      {"hival 300.7", O::array({O::name("Indexed"), O::name("G"), O::number(300.7), O::string("")}),
       InlineIndexed{{}, 300, ImageColour::Gray}},
      {"hival -5", O::array({O::name("Indexed"), O::name("G"), O::number(-5), O::string("")}),
       InlineIndexed{{}, 0, ImageColour::Gray}},
      {"hival 2^32", O::array({O::name("Indexed"), O::name("G"), O::number(4294967296.0), O::string("")}),
       InlineIndexed{{}, 0, ImageColour::Gray}},
      {"one-element array", O::array({O::name("DeviceRGB")}), ImageColour::Rgb},
      {"ICCBased array", O::array({O::name("ICCBased"), O::number(5)}), tag + " ICCBased"},
      {"resource of a device name", O::name("CS0"), ImageColour::Gray},
      {"resource naming another name", O::name("CS1"), tag + " Other"},
      {"resource array", O::name("CS2"),
       tag + " CS2 (named resource spaces are not supported by the wasm engine)"},
      {"indexed resource", O::name("IX"), InlineIndexed{{1, 2, 3, 4}, 0, ImageColour::Cmyk}},
      {"a number", O::number(3), tag},
  };
  for (const ICase& c : cases) {
    // A missing operand is passed as a null pointer, which the resolver reads as grey.
    auto r = resolve_inline_colour_space(c.operand ? &*c.operand : nullptr, doc, &resources);
    if (const std::string* text = std::get_if<std::string>(&c.want)) {
      // Must stop here on an unexpected success, because error() is only valid on a failure.
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error(), *text) << c.name;
    } else if (const ImageColour* colour = std::get_if<ImageColour>(&c.want)) {
      ASSERT_TRUE(r) << c.name << ": " << r.error();
      // std::get throws when the variant holds the other type, so the type is checked before the
      // value is read.
      ASSERT_TRUE(std::holds_alternative<ImageColour>(*r)) << c.name;
      EXPECT_EQ(std::get<ImageColour>(*r), *colour) << c.name;
    } else {
      const InlineIndexed& want = std::get<InlineIndexed>(c.want);
      ASSERT_TRUE(r) << c.name << ": " << r.error();
      ASSERT_TRUE(std::holds_alternative<InlineIndexed>(*r)) << c.name;
      const InlineIndexed& got = std::get<InlineIndexed>(*r);
      EXPECT_EQ(got.palette, want.palette) << c.name;
      EXPECT_EQ(got.hival, want.hival) << c.name;
      EXPECT_EQ(got.base, want.base) << c.name;
    }
  }
  const ContentOperandDict dict = {{"Width", O::number(20)}, {"W", O::number(10)}};
  // The two keys have different values, so the result shows which one won: the first name asked
  // for, W, although Width comes first in the dictionary.
  ASSERT_NE(inline_dict_get(dict, "W", "Width"), nullptr);
  EXPECT_EQ(inline_dict_get(dict, "W", "Width")->as_num(), 10);
  // Operands that are not numbers are dropped and not turned into 0, so the result can be shorter
  // than the input. The real 0 at the end is kept.
  EXPECT_EQ(operand_numbers({O::number(1), O::name("x"), O::number(0)}), std::vector<double>({1, 0}));
}

}  // namespace
