// Image XObject decoding into plain 8-bit samples with their masks (filters, colour spaces,
// Decode, JPEG, fax and JBIG2 data), and the colour spaces of inline images.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <tl/expected.hpp>

#include "core/model.hpp"
#include "text/content_lexer.hpp"

namespace tesk::pdf {

// Masks nest at most this deep below the image (deeper chains are taken as cycles).
inline constexpr uint32_t kMaxImageMaskDepth = 8;
// Fax and JBIG2 images hold at most this many pixels, and fax rows this many columns.
inline constexpr uint64_t kMaxCodecImagePixels = 100'000'000;
inline constexpr uint64_t kMaxFaxColumns = 1'048'576;
// Inline colour spaces nest at most this deep ([/I [/I …]]).
inline constexpr uint32_t kMaxInlineColourSpaceDepth = 8;

inline constexpr std::string_view kUnsupportedTag = "PDF_UNSUPPORTED:";
inline constexpr std::string_view kCyclicMaskText = "This PDF has a cyclic image mask.";
inline constexpr std::string_view kUnsupportedCodecText = "This image format cannot be redacted safely.";
inline constexpr std::string_view kSizeMismatchText = "This PDF has an image whose size disagrees with its data.";
// Sizes whose byte count does not fit (or cannot be allocated); a limit-class text.
inline constexpr std::string_view kImageTooLargeText = "Invalid typed array length";

enum class ImageColour : uint8_t { Gray = 0, Rgb = 1, Cmyk = 2 };

uint64_t image_colour_channels(ImageColour colour);
ImageColour colour_of_name(std::string_view name);

struct DecodedImage {
  Bytes pixels;
  uint64_t width = 0;
  uint64_t height = 0;
  uint64_t channels = 1;
  std::unique_ptr<DecodedImage> mask;
  bool image_mask = false;
  ImageColour colour = ImageColour::Gray;
  // The frame's component count when the samples came from JPEG data; 0 otherwise.
  uint32_t jpeg_components = 0;
};

struct ImageDecodeLimits {
  // JPEG frames above this many pixels are refused before their buffers exist, and so are
  // masks (at any depth) declared above it (0: none).
  uint64_t max_pixels = 0;
};

tl::expected<DecodedImage, std::string> decode_image(const Document& doc, const Stream& stream, uint32_t depth,
                                                     const ImageDecodeLimits& limits = {});

// The bytes the declared samples of the image and of each mask decoding meets take (rows of
// Width x components x bits, a predictor byte per row), saturating: what decoding an image
// that the job's limits admitted may spend.
uint64_t declared_sample_bytes(const Document& doc, const Dictionary& image);
// The JPEG scan work an admitted image of so many pixels may take (its 8 x 8 blocks, so many
// scans each), saturating.
uint64_t image_scan_allowance(uint64_t width, uint64_t height);

// ---- Inline images ----

struct InlineIndexed {
  Bytes palette;
  uint64_t hival = 0;
  ImageColour base = ImageColour::Rgb;
};
// A device family, or an indexed space with its palette.
using InlineColourSpace = std::variant<ImageColour, InlineIndexed>;

tl::expected<InlineColourSpace, std::string> resolve_inline_colour_space(const ContentOperand* operand,
                                                                          const Document& doc,
                                                                          const Dictionary* resources);
// The abbreviation's entry, else the full key's.
const ContentOperand* inline_dict_get(const ContentOperandDict& dict, std::string_view abbreviation,
                                      std::string_view full_key);
std::vector<double> operand_numbers(const ContentOperandList& operands);
std::optional<Bytes> decoded_stream_or_none(const Document& doc, const PdfObject* object);

}  // namespace tesk::pdf
