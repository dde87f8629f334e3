// The engine's own JPEG decoder: baseline, extended and progressive Huffman-coded data into
// per-component 8-bit samples, and resampling with the colour transform into interleaved pixels.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <tl/expected.hpp>

namespace tesk::pdf {

// All components' coefficient buffers together may hold at most this many coefficients.
inline constexpr uint64_t kMaxJpegCoefficients = uint64_t{1} << 28;
// Frames with more components are refused at the frame header.
inline constexpr uint32_t kMaxJpegComponents = 4;
// Each scan walks every MCU of the frame; a file with more scans than this is refused.
inline constexpr uint32_t kMaxJpegScans = 1000;

// Natural (row-major) index of each zigzag position, for the decoder and the encoder.
inline constexpr std::array<uint8_t, 64> kJpegZigzag = {
    0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,  12, 19, 26, 33, 40, 48,
    41, 34, 27, 20, 13, 6,  7,  14, 21, 28, 35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23,
    30, 37, 44, 51, 58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63};

// An allocator whose resize leaves new bytes unwritten: the decoder writes every sample of a
// plane, so zeroing it first would only cost a pass over tens of megabytes.
template <class T>
struct UnzeroedAllocator : std::allocator<T> {
  template <class U>
  struct rebind {
    using other = UnzeroedAllocator<U>;
  };
  UnzeroedAllocator() = default;
  template <class U>
  UnzeroedAllocator(const UnzeroedAllocator<U>&) noexcept {}
  template <class U>
  void construct(U* p) noexcept {
    ::new (static_cast<void*>(p)) U;
  }
  template <class U, class... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
};
using SamplePlane = std::vector<uint8_t, UnzeroedAllocator<uint8_t>>;

struct JpegComponent {
  // Samples in block layout: block (r, c) starts at 64 * ((blocks_per_line + 1) * r + c).
  SamplePlane output;
  double scale_x = 1;
  double scale_y = 1;
  uint64_t blocks_per_line = 0;
  uint8_t identifier = 0;
};

struct JpegImage {
  std::vector<JpegComponent> components;
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t component_count = 0;
  int32_t colour_transform = -1;  // unset; 0 and 1 force the choice
  bool adobe = false;
  uint8_t adobe_transform = 0;
};

enum class JpegErrorKind : uint8_t {
  SoiNotFound,
  MultipleFrames,
  InvalidSamplingFactors,
  InvalidArrayLength,
  DqtTruncated,
  DqtInvalidSpec,
  SosBeforeSof,
  InvalidComponentSelector,
  UnknownMarker,      // value: the marker
  NoFrame,
  MissingQuantTable,
  BlockOffset,
  InvalidHuffman,
  InvalidAcn,
  UnexpectedEnd,
  UnexpectedMarker,   // value: the marker
  UnsupportedColourMode,
  TooManyScans,
  ScanBudgetSpent,    // the job's JPEG scan work is spent
  DnlSignal,          // value: the line count (consumed inside decode_jpeg)
  EoiSignal,
};

struct JpegError {
  JpegErrorKind kind = JpegErrorKind::NoFrame;
  uint32_t value = 0;
};

struct JpegLimits {
  // Frames with more samples per line times lines than this are refused (0: no limit).
  uint64_t max_pixels = 0;
};

tl::expected<JpegImage, JpegError> decode_jpeg(std::span<const uint8_t> data, const JpegLimits& limits = {});
std::string jpeg_error_message(const JpegError& error);

struct JpegFrameInfo {
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t component_count = 0;
};
// Whether decode_jpeg succeeds on the data, with the frame it reads, without computing samples.
tl::expected<JpegFrameInfo, JpegError> check_jpeg(std::span<const uint8_t> data, const JpegLimits& limits = {});

// The pixels a caller wants of a frame: those jpeg_pixels(image, width, height, force_rgb) makes.
struct JpegPixelSpec {
  uint64_t width = 0;
  uint64_t height = 0;
  bool force_rgb = false;
};
// Asked with the frame header (again when the file is read again); nullopt: no pixels.
using JpegPixelRequest = std::function<std::optional<JpegPixelSpec>(const JpegFrameInfo&)>;
struct JpegDecoded {
  JpegImage image;  // its components hold no samples when the pixels were made while decoding
  // When the request asked for them, the pixels or jpeg_pixels' refusal.
  std::optional<tl::expected<std::vector<uint8_t>, std::string>> pixels;
};
// decode_jpeg and jpeg_pixels in one: a frame of one sequential scan is converted a row of
// blocks at a time as it is decoded, keeping a few rows of samples instead of whole planes.
tl::expected<JpegDecoded, JpegError> decode_jpeg_pixels(std::span<const uint8_t> data, const JpegLimits& limits,
                                                        const JpegPixelRequest& request);

bool jpeg_needs_colour_transform(const JpegImage& image);
// width * height * channels interleaved samples (channels 3 when force_rgb and the image has
// 1 or 3 components, else its component count), nearest-neighbour resampled.
tl::expected<std::vector<uint8_t>, std::string> jpeg_pixels(const JpegImage& image, uint64_t width,
                                                            uint64_t height, bool force_rgb);

// ---- Building blocks, open to tests ----

// The inverse DCT and the colour conversion also run in wide forms (AVX2) where the processor
// has them, sequential scans take short codes with their value bits in one table step, and
// they turn each finished block row into samples at once, keeping only a few rows of
// coefficients; every form gives the same samples. Best picks all of these, Portable none.
enum class JpegDecodeVariant : uint8_t { Best, Portable };
tl::expected<JpegImage, JpegError> decode_jpeg_variant(std::span<const uint8_t> data, const JpegLimits& limits,
                                                       JpegDecodeVariant variant);
tl::expected<std::vector<uint8_t>, std::string> jpeg_pixels_variant(const JpegImage& image, uint64_t width,
                                                                    uint64_t height, bool force_rgb,
                                                                    JpegDecodeVariant variant);

}  // namespace tesk::pdf
