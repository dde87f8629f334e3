// Image XObject decoding into plain 8-bit samples with their masks (filters, colour spaces,
// Decode, JPEG, fax and JBIG2 data), and the colour spaces of inline images.
#include "images/images.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>

#include "core/filters.hpp"
#include "core/model_text.hpp"
#include "images/ccitt.hpp"
#include "images/codec_images.hpp"
#include "images/image_colour.hpp"
#include "images/jpeg_decode.hpp"
#include "jobs/jobopen.hpp"
#include "text/content_interpreter.hpp"

namespace tesk::pdf {

namespace {

using Result = tl::expected<DecodedImage, std::string>;

// Decodes image XObjects to 8-bit samples with an optional mask, and resolves inline colour
// spaces. decode_image guards decode_image_inner, which reads the dictionary, checks mask sizes
// and undoes the filters. The data then takes one of three paths: fax or JBIG2 data becomes 1-bit
// rows, JPEG data is decoded to pixels, and plain data goes straight to unpack_samples, as the
// 1-bit rows do. Special colour conversion follows unpacking, and masks come last, by recursion or
// from colour key ranges. Failures return as message strings. resolve_operand and resolve_name
// serve the inline part.
tl::unexpected<std::string> unsupported(std::string_view text) {
  return tl::unexpected(std::string(kUnsupportedTag) + std::string(text));
}
tl::unexpected<std::string> too_large() { return tl::unexpected(std::string(kImageTooLargeText)); }

// Width and Height: truncated, at least 1, saturating at the 64-bit range.
uint64_t image_size(const Document& doc, const Dictionary& dict, std::string_view key) {
  const auto v = dict_get_number(doc, dict, key);
  // A missing or NaN size counts as 1, like zero and negative ones below. Callers divide by this
  // result, so it must not be 0.
  if (!v || std::isnan(*v)) return 1;
  const double t = std::trunc(*v);
  // Tested before the cast, since converting a double of 2^64 or more to a 64-bit integer is
  // undefined. Infinity ends here too.
  if (t >= 18446744073709551615.0) return UINT64_MAX;
  if (t < 1) return 1;
  return static_cast<uint64_t>(t);
}

// The profile contributes just its component count. Profiles that cannot be read, and counts other
// than 1 and 4, are taken as RGB.
ImageColour colour_of_icc(const Document& doc, const PdfObject& profile) {
  const auto dict = resolve_to_dict(doc, &profile);
  if (!dict) return ImageColour::Rgb;
  const auto n = icc_stream_components(doc, &*dict);
  if (n && *n == 1) return ImageColour::Gray;
  if (n && *n == 4) return ImageColour::Cmyk;
  return ImageColour::Rgb;
}

// For an indexed image, colour is the family of the palette entries and not of the stored indexes.
// The palette then holds image_colour_channels(colour) bytes per entry, which unpack_samples
// relies on.
struct ColourInfo {
  ImageColour colour = ImageColour::Rgb;
  bool indexed = false;
  Bytes palette;
};

std::optional<std::string> first_element_name(const Document& doc, const PdfObject& object) {
  const Array* list = resolve_reference(doc, object).array_if();
  if (!list || list->empty()) return std::nullopt;
  if (const std::string* n = resolve_reference(doc, (*list)[0]).name_if()) return *n;
  return std::nullopt;
}

// Gives a device family for each input, with RGB as the fallback for what it does not recognise.
// For Separation, DeviceN and Lab the answer is provisional: decode_image_inner replaces it when a
// SampleConverter can be built.
ColourInfo read_colour(const Document& doc, const Dictionary& dict, bool image_mask) {
  ColourInfo info;
  // A stencil is one channel whatever its ColorSpace entry says, so that entry is not looked at.
  if (image_mask) {
    info.colour = ImageColour::Gray;
    return info;
  }
  const PdfObject& cs = dict_get(doc, dict, "ColorSpace");
  if (const std::string* name = cs.name_if()) {
    info.colour = colour_of_name(*name);
    return info;
  }
  const Array* list = cs.array_if();
  if (!list || list->empty()) return info;
  const std::string* first = resolve_reference(doc, (*list)[0]).name_if();
  if (!first) return info;
  if ((*first == "Indexed" || *first == "I") && list->size() >= 4) {
    info.indexed = true;
    const PdfObject& base = resolve_reference(doc, (*list)[1]);
    // The base may be a bare name or an array whose first element names the family; if neither can
    // be read, entries are taken as RGB triples.
    std::string base_name = "DeviceRGB";
    if (const std::string* n = base.name_if()) base_name = *n;
    else if (auto n2 = first_element_name(doc, base)) base_name = *n2;
    if (base_name == "ICCBased") {
      const Array* b = base.array_if();
      info.colour = b && b->size() >= 2 ? colour_of_icc(doc, (*b)[1]) : ImageColour::Rgb;
    } else {
      info.colour = colour_of_name(base_name);
    }
    const PdfObject& lookup = resolve_reference(doc, (*list)[3]);
    if (const PdfString* s = lookup.string_if()) {
      info.palette.assign(s->bytes.begin(), s->bytes.end());
    } else if (const Stream* st = lookup.stream_if()) {
      // A lookup stream that fails to decode leaves the palette empty and is not an error here;
      // the pixels then read as zeros.
      if (auto bytes = decode_stream_object(doc, *st)) info.palette = std::move(*bytes);
    }
    return info;
  }
  if (*first == "CalGray" || *first == "Separation") {
    info.colour = ImageColour::Gray;
  } else if (*first == "ICCBased" && list->size() >= 2) {
    const Dictionary* d = resolve_reference(doc, (*list)[1]).dict_or_stream_dict();
    const auto n = d ? dict_get_number(doc, *d, "N") : std::nullopt;
    info.colour = n && *n == 1 ? ImageColour::Gray : n && *n == 4 ? ImageColour::Cmyk : ImageColour::Rgb;
  }
  return info;
}

bool dict_bool(const Document& doc, const Dictionary* d, std::string_view key, bool fallback) {
  if (!d) return fallback;
  const auto b = dict_get(doc, *d, key).bool_if();
  return b ? *b : fallback;
}

// The fax parameters of the image's DecodeParms.
CcittParams read_ccitt_params(const Document& doc, const Dictionary* d) {
  CcittParams p;
  // Without a parameter dictionary each number is absent, so K, Columns and Rows keep the defaults
  // of CcittParams.
  auto number = [&](std::string_view key) { return d ? dict_get_number(doc, *d, key) : std::nullopt; };
  if (auto k = number("K")) p.K = saturating_i64(*k);
  p.EndOfLine = dict_bool(doc, d, "EndOfLine", false);
  p.EncodedByteAlign = dict_bool(doc, d, "EncodedByteAlign", false);
  // Zero and negative values become 0, which the caller replaces by kDefaultFaxColumns.
  if (auto c = number("Columns")) p.Columns = *c <= 0 ? 0 : static_cast<uint64_t>(saturating_i64(*c));
  if (auto r = number("Rows")) p.Rows = *r <= 0 ? 0 : static_cast<uint64_t>(saturating_i64(*r));
  p.EndOfBlock = dict_bool(doc, d, "EndOfBlock", true);
  p.BlackIs1 = dict_bool(doc, d, "BlackIs1", false);
  return p;
}

// Reads four bytes without a bounds check; the caller must have made sure that they exist.
uint32_t be32(std::span<const uint8_t> d, size_t i) {
  return uint32_t{d[i]} << 24 | uint32_t{d[i + 1]} << 16 | uint32_t{d[i + 2]} << 8 | d[i + 3];
}

// JPEG 2000 is never decoded; the only question is which refusal.
std::string jpx_refusal(const Document& doc, const Dictionary& dict, std::span<const uint8_t> data) {
  for (size_t p = 0; p + 1 < data.size(); ++p) {
    if (data[p] != 0xFF || data[p + 1] != 0x51) continue;
    // The size and component fields read below end at byte p + 39, so 40 bytes are needed from the
    // marker on.
    if (p + 40 > data.size()) break;
    // Fields of the SIZ marker segment: image extent and offset, whose differences are the
    // picture's size. Signed 64-bit values let an offset larger than the extent show up as
    // negative rather than wrap.
    const int64_t xs = be32(data, p + 6), ys = be32(data, p + 10), xo = be32(data, p + 14), yo = be32(data, p + 18);
    const uint32_t csiz = uint32_t{data[p + 38]} << 8 | data[p + 39];
    // The two marker bytes can also occur by chance in other data, so an implausible header means
    // searching on, not giving up.
    if (xs - xo <= 0 || ys - yo <= 0 || csiz == 0) continue;
    const int64_t w = dict_get_int32(doc, dict, "Width"), h = dict_get_int32(doc, dict, "Height");
    // A Width or Height of 0 is not compared. A difference in either of the others selects the
    // size mismatch text over the general one.
    if ((w != 0 && w != xs - xo) || (h != 0 && h != ys - yo)) {
      return std::string(kUnsupportedTag) + std::string(kSizeMismatchText);
    }
    break;
  }
  return std::string(kUnsupportedTag) + std::string(kUnsupportedCodecText);
}

// Past the end the answer is 0, so truncated data yields zero samples instead of a read outside
// the buffer.
inline uint8_t byte_at(std::span<const uint8_t> d, uint64_t i) { return i < d.size() ? d[i] : 0; }

// The value of `bits` bits at bit offset `bit` of a row starting at byte `row`.
inline uint32_t bits_at(std::span<const uint8_t> d, uint64_t row, uint64_t bit, int bits) {
  uint32_t v = 0;
  for (int k = 0; k < bits; ++k) {
    // Bits are taken from the high end of each byte. From the byte 10110000, two bits at offset 1
    // are 0 and 1, giving the value 1.
    const uint64_t b = bit + static_cast<uint64_t>(k);
    v = (v << 1) | ((byte_at(d, row + (b >> 3)) >> (7 - (b & 7))) & 1u);
  }
  return v;
}

// The family of a JPEG's own component count; none for counts no family has.
std::optional<ImageColour> jpeg_colour(uint32_t components) {
  if (components == 1) return ImageColour::Gray;
  if (components == 3) return ImageColour::Rgb;
  if (components == 4) return ImageColour::Cmyk;
  return std::nullopt;
}

uint64_t row_bytes(uint64_t width, uint64_t bits, uint64_t n) {
  // width * bits * n / 8 rounded up; sizes are bounded by the pixel buffer already checked.
  return (width * bits * n + 7) / 8;
}

// Expects img.pixels to be allocated and zeroed for width * height * channels bytes. It widens
// samples of 1, 2, 4 or 16 bits to bytes, and replaces palette indexes by their entries.
void unpack_samples(DecodedImage& img, std::span<const uint8_t> data, int64_t bits, bool invert,
                    const ColourInfo& ci) {
  const uint64_t w = img.width, h = img.height, ch = img.channels;
  uint8_t* out = img.pixels.data();
  const Bytes& pal = ci.palette;
  auto palette_pixel = [&](uint8_t* px, uint64_t index) {
    // An index beyond the palette gives zeros through byte_at, so hival need not be checked.
    for (uint64_t c = 0; c < ch; ++c) px[c] = byte_at(pal, index * ch + c);
  };
  if (bits == 1) {
    const uint64_t row = (w + 7) / 8;
    for (uint64_t y = 0; y < h; ++y) {
      for (uint64_t x = 0; x < w; ++x) {
        const uint32_t bit = (byte_at(data, y * row + (x >> 3)) >> (7 - (x & 7))) & 1u;
        uint8_t* px = out + (y * w + x) * ch;
        if (ci.indexed) {
          // Inverting applies to the index, not to the colour: it swaps entries 0 and 1.
          palette_pixel(px, bit ^ (invert ? 1u : 0u));
        } else {
          const uint8_t v = (bit != 0) != invert ? 255 : 0;
          for (uint64_t c = 0; c < ch; ++c) px[c] = v;
        }
      }
    }
    return;
  }
  if (!ci.indexed && (bits == 2 || bits == 4)) {
    // Rows start on a byte boundary. Five RGB pixels at 4 bits take 60 bits and therefore 8 bytes,
    // with the last 4 bits unused.
    const uint64_t row = row_bytes(w, static_cast<uint64_t>(bits), ch);
    const uint32_t max = (1u << bits) - 1;
    for (uint64_t y = 0; y < h; ++y) {
      for (uint64_t j = 0; j < w * ch; ++j) {
        const uint32_t v = bits_at(data, y * row, j * static_cast<uint64_t>(bits), static_cast<int>(bits));
        // Rounds v * 255 / max in integers. At 2 bits, where max is 3, value 1 gives (510 + 3) / 6
        // = 85 and value 2 gives 170.
        uint32_t s = std::min<uint32_t>((2 * v * 255 + max) / (2 * max), 255);
        if (invert) s ^= 0xFF;
        out[y * w * ch + j] = static_cast<uint8_t>(s);
      }
    }
    return;
  }
  if (!ci.indexed && bits == 16) {
    const uint64_t n = w * h * ch;
    for (uint64_t i = 0; i < n; ++i) {
      const uint32_t v = uint32_t{byte_at(data, 2 * i)} << 8 | byte_at(data, 2 * i + 1);
      // Rounds v / 257, which maps 65535 to 255. The value 32768 gives 65793 / 514 = 128. The cap
      // is needed by no smaller range but keeps the cast within a byte.
      uint32_t s = std::min<uint32_t>((2 * v + 257) / 514, 255);
      if (invert) s ^= 0xFF;
      out[i] = static_cast<uint8_t>(s);
    }
    return;
  }
  if (!ci.indexed) {
    // Copies no more than either buffer holds. Samples missing from the data stay 0 and are not
    // inverted.
    const uint64_t n = std::min<uint64_t>(img.pixels.size(), data.size());
    if (n > 0) std::memcpy(out, data.data(), n);
    if (invert) {
      for (uint64_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(~out[i]);
    }
    return;
  }
  if (bits == 2 || bits == 4) {
    const uint64_t row = row_bytes(w, static_cast<uint64_t>(bits), 1);
    for (uint64_t y = 0; y < h; ++y) {
      for (uint64_t x = 0; x < w; ++x) {
        palette_pixel(out + (y * w + x) * ch,
                      bits_at(data, y * row, x * static_cast<uint64_t>(bits), static_cast<int>(bits)));
      }
    }
    return;
  }
  // What is left here is indexed data read as one byte per pixel.
  for (uint64_t i = 0; i < w * h; ++i) palette_pixel(out + i * ch, byte_at(data, i));
}

// Builds a stencil mask in which 255 marks a pixel whose raw components all lie within their
// ranges, bounds included. masked_image_png makes those pixels transparent. It must see the
// samples as stored, before palette lookup or widening to 8 bits, since the ranges are given in
// those units.
std::optional<DecodedImage> colour_key_mask(const Document& doc, const Array& ranges_array, const DecodedImage& img,
                                            std::span<const uint8_t> data, int64_t bits, uint64_t n) {
  // Each component needs a low and a high bound. With fewer values, or one that is not a finite
  // number, the image simply has no colour key.
  if (ranges_array.size() < 2 * n || bits < 1) return std::nullopt;
  std::vector<double> ranges;
  for (uint64_t i = 0; i < 2 * n; ++i) {
    const auto v = resolve_reference(doc, ranges_array[i]).number_if();
    if (!v || !std::isfinite(*v)) return std::nullopt;
    ranges.push_back(*v);
  }
  DecodedImage mask;
  mask.width = img.width;
  mask.height = img.height;
  mask.channels = 1;
  mask.image_mask = true;
  mask.colour = ImageColour::Gray;
  mask.pixels.assign(img.width * img.height, 0);
  // The packed row length matters for depths other than 8; at 8 bits a row is exactly width * n
  // bytes.
  const uint64_t row = row_bytes(img.width, static_cast<uint64_t>(bits), n);
  for (uint64_t y = 0; y < img.height; ++y) {
    for (uint64_t x = 0; x < img.width; ++x) {
      bool inside = true;
      for (uint64_t i = 0; i < n && inside; ++i) {
        const double v = bits == 8 ? byte_at(data, y * img.width * n + x * n + i)
                                   : bits_at(data, y * row, (x * n + i) * static_cast<uint64_t>(bits),
                                             static_cast<int>(bits));
        inside = v >= ranges[2 * i] && v <= ranges[2 * i + 1];
      }
      if (inside) mask.pixels[y * img.width + x] = 255;
    }
  }
  return mask;
}

Result decode_image_inner(const Document& doc, const Stream& stream, uint32_t depth, const ImageDecodeLimits& limits) {
  // Each mask is decoded one level deeper, so masks that refer back to each other end here instead
  // of recursing without limit.
  if (depth > kMaxImageMaskDepth) return tl::unexpected(std::string(kCyclicMaskText));
  const Dictionary& dict = stream.dict;
  DecodedImage img;
  img.width = image_size(doc, dict, "Width");
  img.height = image_size(doc, dict, "Height");
  const auto mask_flag = dict_get(doc, dict, "ImageMask").bool_if();
  img.image_mask = mask_flag && *mask_flag;
  int64_t bits = 0;
  if (auto b = dict_get_number(doc, dict, "BitsPerComponent")) bits = std::isnan(*b) ? 0 : saturating_i64(*b);
  // An absent, zero or NaN depth falls back to 1 bit for stencils and 8 for other images.
  if (bits == 0) bits = img.image_mask ? 1 : 8;
  ColourInfo ci = read_colour(doc, dict, img.image_mask);
  // Separation, DeviceN and Lab samples (or palette entries) are not device colours: they go
  // through their tint transforms and alternate spaces to the grey or RGB a viewer shows.
  std::optional<SampleConverter> special;
  if (!img.image_mask) {
    const PdfObject& cs = dict_get(doc, dict, "ColorSpace");
    if (ci.indexed) {
      const Array* list = cs.array_if();
      // The list cannot be null here: read_colour sets indexed just for arrays of at least four
      // elements.
      if (auto base = special_colour_converter(doc, (*list)[1])) {
        // Drops a trailing partial entry. Converting the palette once is enough, because the
        // pixels are looked up in it later; the colour must change with it so that the channel
        // count matches the new entries.
        ci.palette.resize(ci.palette.size() / base->inputs * base->inputs);
        ci.palette = base->convert_all(ci.palette);
        ci.colour = base->output;
      }
    } else {
      special = special_colour_converter(doc, cs);
    }
  }
  // A mask at any depth is held to the caller's pixel limit before anything is decoded.
  for (const char* key : {"SMask", "Mask"}) {
    const Stream* m = dict_get(doc, dict, key).stream_if();
    // Dividing avoids overflow in width * height, and image_size is at least 1, so the divisor is
    // not 0. With a limit of 25,000,000 and height 5,000, widths above 5,000 are refused. A limit
    // of 0 turns the check off.
    if (m && limits.max_pixels != 0 &&
        image_size(doc, m->dict, "Width") > limits.max_pixels / image_size(doc, m->dict, "Height")) {
      return too_large();
    }
  }

  // For images with a codec filter, the data that comes out of decode_stream_object is still in
  // that codec's format and is handled in the branch below.
  const auto codec = image_codec_filter(doc, dict);
  auto decoded = decode_stream_object(doc, stream);
  if (!decoded) return tl::unexpected(decoded.error());
  Bytes data = std::move(*decoded);

  if (codec) {
    if (codec->name == "JPXDecode") return tl::unexpected(jpx_refusal(doc, dict, data));
    const int64_t W = dict_get_int32(doc, dict, "Width"), H = dict_get_int32(doc, dict, "Height");
    const PdfObject& cs = dict_get(doc, dict, "ColorSpace");
    // The fax and JBIG2 decoders give one bit per pixel, so a colour space with more components
    // cannot describe their output.
    const bool one_component = img.image_mask || cs.is_null() || colour_space_components(doc, cs) == 1;
    if (W <= 0 || H <= 0 || !one_component || uint64_t(W) * uint64_t(H) > kMaxCodecImagePixels) {
      return unsupported(kUnsupportedCodecText);
    }
    const Dictionary* parms = decode_parms_dict(doc, codec->parms);
    const uint64_t image_row = (uint64_t(W) + 7) / 8;
    if (codec->name == "JBIG2Decode") {
      const auto globals = jbig2_globals(doc, parms);
      if (data.empty()) return unsupported(kUnsupportedCodecText);
      auto page = decode_jbig2(data, globals ? std::span<const uint8_t>(*globals) : std::span<const uint8_t>(),
                               uint64_t(W), uint64_t(H));
      if (!page) return unsupported(kUnsupportedCodecText);
      data = std::move(*page);
    } else {
      const CcittParams p = read_ccitt_params(doc, parms);
      // The default width applies when Columns is 0. The fill byte chosen below follows BlackIs1:
      // white is a 1 bit when it is false, hence 0xFF, and a 0 bit when it is true.
      const uint64_t columns = p.Columns == 0 ? kDefaultFaxColumns : p.Columns;
      if (data.empty() || columns > kMaxFaxColumns) return unsupported(kUnsupportedCodecText);
      // Decoded straight into the image's rows: the same bytes as fitting full-width rows.
      data = decode_ccitt_fitted(data, p, uint64_t(H), image_row, p.BlackIs1 ? 0x00 : 0xFF);
    }
    // From here on the codec's output is treated as plain 1-bit data of this size, whatever
    // BitsPerComponent said. A missing colour space means grey here, where read_colour had
    // answered RGB.
    img.width = uint64_t(W);
    img.height = uint64_t(H);
    bits = 1;
    if (cs.is_null()) ci.colour = ImageColour::Gray;
  }

  img.colour = ci.colour;
  // With a special space the buffer first holds its raw components, for example 2 per pixel for a
  // DeviceN space with two names. The conversion near the end brings that to 1 or 3.
  img.channels = special ? special->inputs : image_colour_channels(img.colour);
  uint64_t total = 0;
  // Multiplies step by step with overflow tests, so the later products of width, height and
  // channels can be formed without repeating them.
  if (__builtin_mul_overflow(img.width, img.height, &total) || __builtin_mul_overflow(total, img.channels, &total) ||
      total > img.pixels.max_size()) {
    return too_large();
  }

  bool invert = false;
  if (const Array* decode = dict_get(doc, dict, "Decode").array_if(); decode && decode->size() >= 2) {
    const auto a = resolve_reference(doc, (*decode)[0]).number_if();
    const auto b = resolve_reference(doc, (*decode)[1]).number_if();
    // The first pair decides for all components, and inversion is switched on by exactly 1 and 0.
    invert = a && b && *a == 1 && *b == 0;
  }

  bool from_jpeg = false;
  // JPEG data is recognised by its first two bytes and not by the filter name.
  if (!codec && data.size() >= 2 && data[0] == 0xFF && data[1] == 0xD8) {
    // What the JPEG's own components make of the image: a special space of another count is
    // left (they are read as the JPEG's own), and the JPEG's own colour decides the samples (read
    // by a colour space of another count the picture would be scrambled); stencils stay one
    // channel. Known from the frame header, so the pixels are made as the JPEG is decoded.
    struct JpegReading {
      bool keep_special = true;
      ImageColour colour = ImageColour::Gray;
      uint64_t channels = 0;
      bool too_large = false;
    };
    // Works out how to read a JPEG with this many components. It is called from the frame header
    // and again after decoding, and must give the same answer both times, so it changes nothing
    // outside r.
    auto reading = [&](uint32_t components) {
      JpegReading r{true, img.colour, img.channels, false};
      auto fits = [&] {
        uint64_t t = 0;
        return !__builtin_mul_overflow(img.width * img.height, r.channels, &t) && t <= img.pixels.max_size();
      };
      // A Separation image whose JPEG has three components drops its converter here; the next test
      // then turns the grey family into RGB with 3 channels.
      if (special && components != special->inputs) {
        r.keep_special = false;
        r.channels = image_colour_channels(r.colour);
        if (!fits()) {
          r.too_large = true;
          return r;
        }
      }
      if (const auto own = jpeg_colour(components);
          own && !(special && r.keep_special) && !img.image_mask && *own != r.colour) {
        r.colour = *own;
        r.channels = image_colour_channels(r.colour);
        r.too_large = !fits();
      }
      return r;
    };
    auto jpeg = decode_jpeg_pixels(data, JpegLimits{limits.max_pixels},
                                   [&](const JpegFrameInfo& f) -> std::optional<JpegPixelSpec> {
                                     const JpegReading r = reading(f.component_count);
                                     if (r.too_large) return std::nullopt;
                                     const bool rgb = !(special && r.keep_special) && r.colour == ImageColour::Rgb;
                                     return JpegPixelSpec{img.width, img.height, rgb};
                                   });
    if (!jpeg) return tl::unexpected(jpeg_error_message(jpeg.error()));
    data = Bytes();
    const JpegReading r = reading(jpeg->image.component_count);
    // No pixels are made when the callback refuses the frame, so their absence is reported as an
    // image that is too large.
    if (r.too_large || !jpeg->pixels) return too_large();
    if (!r.keep_special) special.reset();
    img.colour = r.colour;
    img.channels = r.channels;
    total = img.width * img.height * img.channels;
    auto& px = *jpeg->pixels;
    if (!px) return tl::unexpected(px.error());
    img.jpeg_components = jpeg->image.component_count;
    jpeg->image = JpegImage();  // the planes go before another output buffer is made
    // A buffer of another length than expected is cut or padded with zeros to total, which keeps
    // the size rule the rest of the code depends on.
    const uint64_t n = std::min<uint64_t>(px->size(), total);
    if (px->size() == total) {
      img.pixels = std::move(*px);
    } else {
      img.pixels.assign(total, 0);
      if (n > 0) std::memcpy(img.pixels.data(), px->data(), n);
    }
    // Decode applies to JPEG samples as to any other (Adobe CMYK files are often stored
    // inverted with Decode [1 0 1 0 1 0 1 0]).
    if (invert) {
      for (uint64_t i = 0; i < n; ++i) img.pixels[i] = static_cast<uint8_t>(~img.pixels[i]);
    }
    from_jpeg = true;
  } else {
    img.pixels.assign(total, 0);
    unpack_samples(img, data, bits, invert, ci);
  }

  // Remembered before the conversion changes the channel count, because colour key ranges are
  // given per raw component.
  const uint64_t raw_channels = img.channels;
  if (special) {
    img.pixels = special->convert_all(img.pixels);
    img.colour = special->output;
    img.channels = image_colour_channels(img.colour);
  }

  const PdfObject& smask = dict_get(doc, dict, "SMask");
  const PdfObject& mask = dict_get(doc, dict, "Mask");
  // SMask wins over Mask when both are streams. A mask that cannot be decoded fails the whole
  // image.
  if (const Stream* s = smask.stream_if()) {
    auto m = decode_image_inner(doc, *s, depth + 1, limits);
    if (!m) return tl::unexpected(m.error());
    // The flag is set by the entry the mask came from, not by its own dictionary: under SMask the
    // samples are alpha, under Mask a 0 means painted.
    m->image_mask = false;
    img.mask = std::make_unique<DecodedImage>(std::move(*m));
  } else if (const Stream* s2 = mask.stream_if()) {
    auto m = decode_image_inner(doc, *s2, depth + 1, limits);
    if (!m) return tl::unexpected(m.error());
    m->image_mask = true;
    img.mask = std::make_unique<DecodedImage>(std::move(*m));
  } else if (const Array* key = mask.array_if(); key && !from_jpeg && !img.image_mask && bits <= 8) {
    const uint64_t n = ci.indexed ? 1 : raw_channels;
    if (auto m = colour_key_mask(doc, *key, img, data, bits, n)) img.mask = std::make_unique<DecodedImage>(std::move(*m));
  }
  return img;
}

}  // namespace

uint64_t image_colour_channels(ImageColour colour) {
  switch (colour) {
    case ImageColour::Gray: return 1;
    case ImageColour::Rgb: return 3;
    case ImageColour::Cmyk: return 4;
  }
  return 3;
}

ImageColour colour_of_name(std::string_view name) {
  if (name == "G" || name == "CalGray" || name == "Separation" || name == "DeviceGray") return ImageColour::Gray;
  if (name == "CMYK" || name == "DeviceCMYK") return ImageColour::Cmyk;
  return ImageColour::Rgb;
}

// Allows a number of scans in proportion to the 8 by 8 blocks of the image. For 800 by 600 that is
// 101 * 76 = 7,676 blocks times the constant. On overflow the answer is the largest 64-bit value.
uint64_t image_scan_allowance(uint64_t width, uint64_t height) {
  uint64_t blocks = 0, out = 0;
  if (__builtin_mul_overflow(width / 8 + 1, height / 8 + 1, &blocks) ||
      __builtin_mul_overflow(blocks, kJobJpegScansPerImageBlock, &out)) {
    return UINT64_MAX;
  }
  return out;
}

// Estimates from the dictionaries alone, without decoding, how many bytes the image and its chain
// of masks take up. The sums saturate, so an absurd size stays large instead of wrapping to a
// small one.
uint64_t declared_sample_bytes(const Document& doc, const Dictionary& image) {
  auto mul = [](uint64_t a, uint64_t b) {
    uint64_t r;
    return __builtin_mul_overflow(a, b, &r) ? UINT64_MAX : r;
  };
  auto add = [](uint64_t a, uint64_t b) { return b > UINT64_MAX - a ? UINT64_MAX : a + b; };
  uint64_t total = 0;
  const Dictionary* level = &image;
  // The depth bound also ends the walk when masks form a cycle.
  for (uint32_t depth = 0; level && depth <= kMaxImageMaskDepth; ++depth) {
    const auto flag = dict_get(doc, *level, "ImageMask").bool_if();
    const bool stencil = flag && *flag;
    uint64_t bits = 8;
    if (auto b = dict_get_number(doc, *level, "BitsPerComponent"); b && *b >= 1) bits = static_cast<uint64_t>(std::min(*b, 16.0));
    else if (stencil) bits = 1;
    const PdfObject& cs = dict_get(doc, *level, "ColorSpace");
    const uint64_t n = stencil || cs.is_null() ? 1 : std::clamp<uint64_t>(colour_space_components(doc, cs), 1, 32);
    const uint64_t w = image_size(doc, *level, "Width"), h = image_size(doc, *level, "Height");
    // Two spare bytes per row cover rounding. An RGB image of 100 by 50 at 8 bits counts 50 * (300
    // + 2) = 15,100, and a grey mask of that size adds 50 * 102 = 5,100.
    total = add(total, mul(h, add(mul(mul(w, bits), n) / 8, 2)));
    const Stream* next = dict_get(doc, *level, "SMask").stream_if();
    if (!next) next = dict_get(doc, *level, "Mask").stream_if();
    level = next ? &next->dict : nullptr;
  }
  return total;
}

// Turns failed allocations into the ordinary error for large images, so callers get a message
// instead of an exception. Other exceptions pass through.
tl::expected<DecodedImage, std::string> decode_image(const Document& doc, const Stream& stream, uint32_t depth,
                                                     const ImageDecodeLimits& limits) {
  try {
    return decode_image_inner(doc, stream, depth, limits);
  } catch (const std::bad_alloc&) {
    return too_large();
  } catch (const std::length_error&) {
    return too_large();
  }
}

// ---- Inline images ----

const ContentOperand* inline_dict_get(const ContentOperandDict& dict, std::string_view abbreviation,
                                      std::string_view full_key) {
  // The abbreviated key is searched through the whole dictionary first, so it wins even when the
  // full key stands earlier. The pointer returned refers into dict and lives as long as that does.
  for (const auto& e : dict) {
    if (e.key == abbreviation) return &e.value;
  }
  for (const auto& e : dict) {
    if (e.key == full_key) return &e.value;
  }
  return nullptr;
}

// Operands that are not numbers are dropped, so later values move up: 1, a name and 3 give a list
// of two.
std::vector<double> operand_numbers(const ContentOperandList& operands) {
  std::vector<double> out;
  for (const auto& o : operands) {
    if (const double* v = o.num_if()) out.push_back(*v);
  }
  return out;
}

// Folds a null pointer, an object that is no stream and a failed decode into one empty result;
// callers leave their palette empty in each case.
std::optional<Bytes> decoded_stream_or_none(const Document& doc, const PdfObject* object) {
  if (!object) return std::nullopt;
  const Stream* s = object->stream_if();
  if (!s) return std::nullopt;
  auto bytes = decode_stream_object(doc, *s);
  if (!bytes) return std::nullopt;
  return std::move(*bytes);
}

namespace {

using InlineResult = tl::expected<InlineColourSpace, std::string>;

// The largest double below 2^64, which is 2^64 - 2048. Capping at it keeps the cast to a 64-bit
// integer defined.
constexpr double kLargestBelow2To64 = 18446744073709549568.0;

std::string inline_refusal(std::string_view name = {}) {
  std::string text = std::string(kUnsupportedTag) + "inline image colour space";
  if (!name.empty()) text += " " + std::string(name);
  return text;
}

std::optional<ImageColour> device_family(std::string_view n) {
  if (n == "G" || n == "CalGray" || n == "DeviceGray") return ImageColour::Gray;
  if (n == "RGB" || n == "CalRGB" || n == "DeviceRGB") return ImageColour::Rgb;
  if (n == "CMYK" || n == "DeviceCMYK") return ImageColour::Cmyk;
  return std::nullopt;
}

InlineResult resolve_name(const std::string& name, const Document& doc, const Dictionary* resources) {
  // Device names are settled before the resources are consulted, so a resource of the same name
  // has no effect.
  if (auto f = device_family(name)) return InlineColourSpace(*f);
  if (!resources) return tl::unexpected(inline_refusal(latin1_to_utf8(name)));
  const PdfObject entry = lookup_resource(doc, resources, "ColorSpace", name);
  if (const Array* list = entry.array_if()) {
    const std::string* first = list->empty() ? nullptr : resolve_reference(doc, (*list)[0]).name_if();
    if (list->size() >= 4 && first && (*first == "I" || *first == "Indexed")) {
      InlineIndexed ix;
      const std::string* base = resolve_reference(doc, (*list)[1]).name_if();
      // Just a base given as a name is examined; a base in array form is taken as RGB.
      ix.base = base ? colour_of_name(*base) : ImageColour::Rgb;
      const auto hival = resolve_reference(doc, (*list)[2]).number_if();
      if (hival && *hival > 0) ix.hival = static_cast<uint64_t>(std::min(std::trunc(*hival), kLargestBelow2To64));
      const PdfObject& lookup = resolve_reference(doc, (*list)[3]);
      if (const PdfString* s = lookup.string_if()) ix.palette.assign(s->bytes.begin(), s->bytes.end());
      else if (auto bytes = decoded_stream_or_none(doc, &lookup)) ix.palette = std::move(*bytes);
      return InlineColourSpace(std::move(ix));
    }
    return tl::unexpected(std::string(kUnsupportedTag) + "inline image colour space " + latin1_to_utf8(name) +
                          " (named resource spaces are not supported by the wasm engine)");
  }
  // An alias is followed once. Passing no resources means the second name must be a device family,
  // so names that point at each other cannot loop.
  if (const std::string* other = entry.name_if()) return resolve_name(*other, doc, nullptr);
  return tl::unexpected(inline_refusal(latin1_to_utf8(name)));
}

// Handles a name, an Indexed array, a one-element array around another space, or a device family
// in an array. Errors from a nested base are passed up unchanged.
InlineResult resolve_operand(const ContentOperand* op, const Document& doc, const Dictionary* resources,
                             uint32_t depth) {
  // An inline image without a colour space, such as a stencil, is read as grey.
  if (!op || op->is_null()) return InlineColourSpace(ImageColour::Gray);
  if (depth > kMaxInlineColourSpaceDepth) return tl::unexpected(inline_refusal());
  if (const std::string* name = op->name_if()) return resolve_name(*name, doc, resources);
  const ContentOperandList* list = op->array_if();
  if (!list) return tl::unexpected(inline_refusal());
  const std::string family = !list->empty() && (*list)[0].is_name() ? (*list)[0].name_bytes() : std::string();
  if ((family == "I" || family == "Indexed") && list->size() >= 4) {
    auto base = resolve_operand(&(*list)[1], doc, resources, depth + 1);
    if (!base) return tl::unexpected(base.error());
    InlineIndexed ix;
    if (const ImageColour* c = std::get_if<ImageColour>(&*base)) ix.base = *c;
    else ix.base = std::get<InlineIndexed>(*base).base;
    const ContentOperand& h = (*list)[2];
    double v = 0;
    if (h.is_bool()) v = h.as_bool() ? 1 : 0;
    else if (h.is_num()) v = h.as_num();
    if (std::isfinite(v)) {
      const double t = std::trunc(v);
      // Wraps hival into the signed 32-bit range and then raises negative results to 0: 4294967301
      // becomes 5, and -1 becomes 0. A value that is not finite leaves the default in place.
      const double m = std::fmod(t, 4294967296.0);
      const auto wrapped = static_cast<int32_t>(static_cast<uint32_t>(m < 0 ? m + 4294967296.0 : m));
      ix.hival = wrapped < 1 ? 0 : static_cast<uint64_t>(wrapped);
    }
    const ContentOperand& lookup = (*list)[3];
    if (lookup.is_str()) {
      ix.palette.assign(lookup.str_bytes().begin(), lookup.str_bytes().end());
    } else if (lookup.is_name()) {
      // The name of a lookup table is searched among the ColorSpace resources, where it has to be
      // a stream.
      const PdfObject entry = lookup_resource(doc, resources, "ColorSpace", lookup.name_bytes());
      if (auto bytes = decoded_stream_or_none(doc, &entry)) ix.palette = std::move(*bytes);
    }
    return InlineColourSpace(std::move(ix));
  }
  // Unwraps an array holding a single element. The depth grows with each layer, so deep nesting
  // ends in a refusal.
  if (list->size() == 1) return resolve_operand(&(*list)[0], doc, resources, depth + 1);
  if (auto f = device_family(family)) return InlineColourSpace(*f);
  // These families are refused by name so that the message says which one was met; what remains
  // gets the general text.
  if (family == "Lab" || family == "DeviceN" || family == "ICCBased" || family == "Separation") {
    return tl::unexpected(inline_refusal(latin1_to_utf8(family)));
  }
  return tl::unexpected(inline_refusal());
}

}  // namespace

tl::expected<InlineColourSpace, std::string> resolve_inline_colour_space(const ContentOperand* operand,
                                                                          const Document& doc,
                                                                          const Dictionary* resources) {
  return resolve_operand(operand, doc, resources, 0);
}

}  // namespace tesk::pdf
