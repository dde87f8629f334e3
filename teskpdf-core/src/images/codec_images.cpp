// Around the image codecs: the codec filter of a stream's chain with its parameters, codec
// sizes and component counts, JBIG2 globals and the embedded-stream MMR subset of JBIG2,
// and fitting decoded fax rows to an image's row width.
#include "images/codec_images.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "core/filters.hpp"
#include "core/model_text.hpp"
#include "images/ccitt.hpp"

namespace tesk::pdf {

bool is_image_codec_filter(std::string_view name) {
  return name == "CCF" || name == "CCITTFaxDecode" || name == "JBIG2Decode" || name == "JPXDecode";
}

std::optional<std::string> name_as_text(const Document& doc, const PdfObject& object) {
  const std::string* name = resolve_reference(doc, object).name_if();
  if (!name) return std::nullopt;
  return latin1_to_utf8(*name);
}

namespace {
const PdfObject& entry_or(const Document& doc, const Dictionary& dict, std::string_view key, std::string_view alt) {
  const PdfObject& v = dict_get(doc, dict, key);
  return v.is_null() ? dict_get(doc, dict, alt) : v;
}
}  // namespace

std::optional<ImageCodecFilter> image_codec_filter(const Document& doc, const Dictionary& dict) {
  const PdfObject& filter = entry_or(doc, dict, "Filter", "F");
  const PdfObject& parms = entry_or(doc, dict, "DecodeParms", "DP");
  if (auto name = name_as_text(doc, filter)) {
    if (!is_image_codec_filter(*name)) return std::nullopt;
    if (const Array* list = parms.array_if()) {
      return ImageCodecFilter{*name, list->empty() ? PdfObject() : resolve_cloned(doc, (*list)[0])};
    }
    return ImageCodecFilter{*name, clone_object(parms)};
  }
  if (const Array* list = filter.array_if()) {
    for (size_t i = 0; i < list->size(); ++i) {
      auto name = name_as_text(doc, (*list)[i]);
      if (!name || !is_image_codec_filter(*name)) continue;
      if (const Array* plist = parms.array_if()) {
        return ImageCodecFilter{*name, i < plist->size() ? resolve_cloned(doc, (*plist)[i]) : PdfObject()};
      }
      return ImageCodecFilter{*name, clone_object(parms)};
    }
  }
  return std::nullopt;
}

int64_t dict_get_int32(const Document& doc, const Dictionary& dict, std::string_view key) {
  const auto v = dict_get_number(doc, dict, key);
  if (!v || !std::isfinite(*v)) return 0;
  const double t = std::trunc(*v);
  const double m = std::fmod(t, 4294967296.0);  // exact for every finite double
  const double u = m < 0 ? m + 4294967296.0 : m;
  return static_cast<int32_t>(static_cast<uint32_t>(u));
}

uint64_t colour_name_components(std::string_view name) {
  if (name == "G" || name == "CalGray" || name == "DeviceGray") return 1;
  if (name == "RGB" || name == "CalRGB" || name == "Lab" || name == "DeviceRGB") return 3;
  if (name == "CMYK" || name == "DeviceCMYK") return 4;
  return 0;
}

uint64_t colour_space_components(const Document& doc, const PdfObject& colour_space) {
  const PdfObject& cs = resolve_reference(doc, colour_space);
  if (const std::string* name = cs.name_if()) return colour_name_components(*name);
  const Array* list = cs.array_if();
  if (!list || list->empty()) return 0;
  const std::string* first_ptr = resolve_reference(doc, (*list)[0]).name_if();
  const std::string first = first_ptr ? *first_ptr : std::string();
  if (first == "I" || first == "Indexed" || first == "Separation") return 1;
  if (first == "DeviceN") {
    if (list->size() < 2) return 0;
    const Array* names = resolve_reference(doc, (*list)[1]).array_if();
    return names ? names->size() : 0;
  }
  if (first == "ICCBased") {
    if (list->size() < 2) return 0;
    const Dictionary* d = resolve_reference(doc, (*list)[1]).dict_or_stream_dict();
    if (!d) return 0;
    const auto n = dict_get_number(doc, *d, "N");
    if (!n || !(*n > 0)) return 0;
    return static_cast<uint64_t>(saturating_i64(*n));
  }
  return colour_name_components(first);
}

const Dictionary* decode_parms_dict(const Document& doc, const PdfObject& parms) {
  return resolve_reference(doc, parms).dict_or_stream_dict();
}

std::optional<Bytes> jbig2_globals(const Document& doc, const Dictionary* parms) {
  if (!parms) return std::nullopt;
  const Stream* s = dict_get(doc, *parms, "JBIG2Globals").stream_if();
  if (!s) return std::nullopt;
  auto bytes = decode_stream_object(doc, *s);
  if (!bytes) return std::nullopt;
  return std::move(*bytes);
}

std::optional<uint32_t> jbig2_read_u32(Jbig2Cursor& c) {
  if (c.pos + 4 > c.data.size()) return std::nullopt;
  const uint32_t v = uint32_t{c.data[c.pos]} << 24 | uint32_t{c.data[c.pos + 1]} << 16 |
                     uint32_t{c.data[c.pos + 2]} << 8 | c.data[c.pos + 3];
  c.pos += 4;
  return v;
}

namespace {

std::optional<uint8_t> read_u8(Jbig2Cursor& c) {
  if (c.pos >= c.data.size()) return std::nullopt;
  return c.data[c.pos++];
}

bool skip(Jbig2Cursor& c, uint64_t n) {
  if (n > c.data.size() - c.pos) return false;
  c.pos += n;
  return true;
}

enum SegmentType : uint8_t {
  kIntermediateGeneric = 36,
  kImmediateGeneric = 38,
  kImmediateLosslessGeneric = 39,
  kPageInformation = 48,
  kEndOfPage = 49,
  kEndOfStripe = 50,
  kEndOfFile = 51,
  kExtension = 62,
};

struct Page {
  uint64_t width, height;
  Bytes pixels;  // 1 black, 0 white
  bool placed = false;
  uint64_t area = 0;
  uint64_t area_cap = 0;
};

bool place_region(Page& page, Jbig2Cursor seg) {
  const auto w = jbig2_read_u32(seg), h = jbig2_read_u32(seg), x = jbig2_read_u32(seg), y = jbig2_read_u32(seg);
  const auto region_flags = read_u8(seg), generic_flags = read_u8(seg);
  if (!w || !h || !x || !y || !region_flags || !generic_flags) return false;
  if (*w == 0 || *h == 0 || (*generic_flags & 1) == 0) return false;
  const uint64_t area = uint64_t{*w} * *h;
  if (area > kMaxJbig2RegionPixels) return false;
  page.area += area;
  if (page.area > page.area_cap) return false;
  CcittParams p;
  p.K = -1;
  p.Columns = *w;
  p.Rows = *h;
  p.EndOfLine = false;
  p.EncodedByteAlign = false;
  p.EndOfBlock = false;
  p.BlackIs1 = true;
  const Bytes rows = decode_ccitt(seg.data.subspan(seg.pos), p, *h);
  const uint64_t row_bytes = (uint64_t{*w} + 7) / 8;
  const int op = *region_flags & 7;
  const uint64_t jn = *y >= page.height ? 0 : std::min<uint64_t>(*h, page.height - *y);
  const uint64_t in = *x >= page.width ? 0 : std::min<uint64_t>(*w, page.width - *x);
  for (uint64_t j = 0; j < jn; ++j) {
    const uint8_t* src = rows.data() + j * row_bytes;
    uint8_t* dst = page.pixels.data() + (*y + j) * page.width + *x;
    for (uint64_t i = 0; i < in; ++i) {
      const uint8_t bit = (src[i >> 3] >> (7 - (i & 7))) & 1;
      switch (op) {
        case 0: dst[i] |= bit; break;
        case 1: dst[i] &= bit; break;
        case 2: dst[i] ^= bit; break;
        case 3: dst[i] = dst[i] == bit ? 1 : 0; break;
        default: dst[i] = bit; break;
      }
    }
  }
  page.placed = true;
  return true;
}

bool run_segments(Page& page, std::span<const uint8_t> data) {
  Jbig2Cursor c{data, 0};
  while (c.pos < data.size()) {
    const auto number = jbig2_read_u32(c);
    const auto flags = read_u8(c);
    if (!number || !flags) return false;
    const uint8_t type = *flags & 63;
    const bool long_page = *flags & 64;
    const auto count_byte = read_u8(c);
    if (!count_byte) return false;
    uint64_t count = *count_byte >> 5;
    if (*count_byte >= 0xE0) {
      c.pos -= 1;
      const auto long_count = jbig2_read_u32(c);
      if (!long_count) return false;
      count = *long_count & 0x1FFFFFFF;
      if (!skip(c, (count + 1 + 7) / 8)) return false;
    }
    const uint64_t ref_size = *number <= 256 ? 1 : *number <= 65536 ? 2 : 4;
    if (!skip(c, count * ref_size)) return false;
    if (!skip(c, long_page ? 4 : 1)) return false;
    const auto length = jbig2_read_u32(c);
    if (!length || *length == 0xFFFFFFFFu) return false;
    if (*length > data.size() - c.pos) return false;
    Jbig2Cursor seg{data.subspan(c.pos, *length), 0};
    c.pos += *length;
    switch (type) {
      case kEndOfPage:
      case kEndOfStripe:
      case kEndOfFile:
      case kExtension:
        break;
      case kPageInformation: {
        for (int i = 0; i < 4; ++i) {
          if (!jbig2_read_u32(seg)) return false;
        }
        const auto page_flags = read_u8(seg);
        if (!page_flags) return false;
        if (*page_flags & 4) std::fill(page.pixels.begin(), page.pixels.end(), 1);
        break;
      }
      case kIntermediateGeneric:
      case kImmediateGeneric:
      case kImmediateLosslessGeneric:
        if (!place_region(page, seg)) return false;
        break;
      default:
        return false;
    }
  }
  return true;
}

}  // namespace

std::optional<Bytes> decode_jbig2(std::span<const uint8_t> data, std::span<const uint8_t> globals, uint64_t width,
                                  uint64_t height) {
  uint64_t size;
  if (__builtin_mul_overflow(width, height, &size)) return std::nullopt;
  Page page{width, height, Bytes(size, 0)};
  page.area_cap = size > (UINT64_MAX - kJbig2ExtraRegionArea) / kJbig2AreaFactor
                      ? UINT64_MAX
                      : kJbig2AreaFactor * size + kJbig2ExtraRegionArea;
  if (!globals.empty() && !run_segments(page, globals)) return std::nullopt;
  if (!data.empty() && !run_segments(page, data)) return std::nullopt;
  if (!page.placed) return std::nullopt;
  const uint64_t row = (width + 7) / 8;
  Bytes out(row * height, 0);
  for (uint64_t y = 0; y < height; ++y) {
    const uint8_t* src = page.pixels.data() + y * width;
    uint8_t* dst = out.data() + y * row;
    for (uint64_t x = 0; x < width; ++x) {
      if (src[x] == 0) dst[x >> 3] |= static_cast<uint8_t>(0x80u >> (x & 7));
    }
  }
  return out;
}

Bytes fit_ccitt_rows(std::span<const uint8_t> src, uint64_t n, uint64_t a, uint64_t rows, uint8_t fill) {
  if (n == a) {
    Bytes out(n * rows, fill);
    const uint64_t copy = std::min<uint64_t>(n * rows, src.size());
    if (copy > 0) std::memcpy(out.data(), src.data(), copy);
    return out;
  }
  Bytes out(a * rows, fill);
  const uint64_t span = std::min(a, n);
  if (span == 0) return out;
  for (uint64_t r = 0; r < rows; ++r) {
    if (r * n + span > src.size()) break;
    std::memcpy(out.data() + r * a, src.data() + r * n, span);
  }
  return out;
}

}  // namespace tesk::pdf
