// Around the image codecs: the codec filter of a stream's chain with its parameters, codec
// sizes and component counts, JBIG2 globals and the embedded-stream MMR subset of JBIG2,
// and fitting decoded fax rows to an image's row width.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/model.hpp"

namespace tesk::pdf {

// Regions of one JBIG2 page may cover at most 4 * W * H + this many pixels in all.
inline constexpr uint64_t kJbig2ExtraRegionArea = uint64_t{1} << 20;
inline constexpr uint64_t kJbig2AreaFactor = 4;
// One generic region holds at most this many pixels.
inline constexpr uint64_t kMaxJbig2RegionPixels = 100'000'000;

struct ImageCodecFilter {
  std::string name;
  PdfObject parms;  // Null when there is none
};

bool is_image_codec_filter(std::string_view name);
std::optional<ImageCodecFilter> image_codec_filter(const Document& doc, const Dictionary& dict);
// A resolved Name as text, each byte one Latin-1 character.
std::optional<std::string> name_as_text(const Document& doc, const PdfObject& object);
// The number truncated, wrapped modulo 2^32 and read as signed 32-bit; 0 when missing.
int64_t dict_get_int32(const Document& doc, const Dictionary& dict, std::string_view key);
uint64_t colour_name_components(std::string_view name);
uint64_t colour_space_components(const Document& doc, const PdfObject& colour_space);
// The dictionary of the resolved object when it is a Dictionary or a Stream.
const Dictionary* decode_parms_dict(const Document& doc, const PdfObject& parms);
std::optional<Bytes> jbig2_globals(const Document& doc, const Dictionary* parms);

// Packed rows (1 = white) of the page the segments paint, or none when the data is outside
// the supported subset (page information, MMR generic regions, end and extension segments).
std::optional<Bytes> decode_jbig2(std::span<const uint8_t> data, std::span<const uint8_t> globals, uint64_t width,
                                  uint64_t height);

// Re-packs `rows` rows of n bytes into rows of a bytes.
Bytes fit_ccitt_rows(std::span<const uint8_t> src, uint64_t n, uint64_t a, uint64_t rows, uint8_t fill);

// Big-endian reads at a cursor; none at the end of the data.
struct Jbig2Cursor {
  std::span<const uint8_t> data;
  uint64_t pos = 0;
};
std::optional<uint32_t> jbig2_read_u32(Jbig2Cursor& cursor);

}  // namespace tesk::pdf
