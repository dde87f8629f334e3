// The engine's own baseline JPEG encoder: grey or RGB pixels into one interleaved JFIF scan with
// the standard's example tables scaled by quality, 4:2:0 or 4:4:4 chroma, a direct float DCT.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include <tl/expected.hpp>

#include "images/jpeg_decode.hpp"

namespace tesk::pdf {

// Frame dimensions are 16-bit fields.
inline constexpr uint64_t kMaxJpegEncodeDimension = 65535;

struct JpegEncodeOptions {
  std::string subsampling = "4:2:0";  // "4:2:0" or "4:4:4"; used only for RGB input
  double density = 0;                 // dpi recorded in JFIF; 0 for none
  int32_t quality = 75;               // clamped to 1..100
};

// channels 3 is RGB; any other count is grey, read from the first byte of each pixel.
tl::expected<std::vector<uint8_t>, std::string> encode_jpeg(uint64_t width, uint64_t height, uint32_t channels,
                                                           std::span<const uint8_t> pixels,
                                                           const JpegEncodeOptions& options);

// ---- Building blocks, open to tests ----

// The scan is compiled for several instruction sets; every variant gives the same bytes (each
// vector lane does the scalar arithmetic). Best picks the widest the processor has.
enum class JpegScanVariant : uint8_t { Best, Portable, Avx2, Avx512 };
bool jpeg_scan_variant_available(JpegScanVariant variant);
tl::expected<std::vector<uint8_t>, std::string> encode_jpeg_variant(uint64_t width, uint64_t height,
                                                                   uint32_t channels, std::span<const uint8_t> pixels,
                                                                   const JpegEncodeOptions& options,
                                                                   JpegScanVariant variant);

// A base table in row-major order scaled by quality (clamped to 1..100), in zigzag order.
std::array<uint8_t, 64> jpeg_quant_table(const std::array<uint8_t, 64>& base, int32_t quality);
const std::array<uint8_t, 64>& jpeg_luminance_base_table();
const std::array<uint8_t, 64>& jpeg_chrominance_base_table();

// Canonical codes per symbol byte; length 0 for symbols without a code.
struct HuffmanCodeTable {
  std::array<uint16_t, 256> code{};
  std::array<uint8_t, 256> length{};
};
HuffmanCodeTable huffman_code_table(std::span<const uint8_t, 16> counts, std::span<const uint8_t> values);

// Entropy-coded bytes: bits most significant first, a 0x00 after every 0xFF. The writer
// appends to `out` and owns its tail until finish().
class JpegBitWriter {
 public:
  explicit JpegBitWriter(std::vector<uint8_t>& out) : out_(out), at_(out.size()) {}
  // count <= 32 bits; value < 2^count.
  void put(uint32_t value, uint32_t count) {
    acc_ = (acc_ << count) | value;
    pending_ += count;
    if (pending_ >= 32) drain();
  }
  // Writes every whole pending byte, pads the last partial byte with 1 bits, and trims `out`
  // to what was written.
  void finish();

 private:
  void drain();
  std::vector<uint8_t>& out_;
  size_t at_;  // bytes of `out` written so far
  uint64_t acc_ = 0;
  uint32_t pending_ = 0;
};

// One block's coefficients in zigzag order: the DC difference against `predictor` (which then
// becomes coefficient 0), the AC run-length symbols, EOB when the block ends in zeros.
void encode_block(JpegBitWriter& bits, const std::array<int32_t, 64>& zigzag, int32_t& predictor,
                  const HuffmanCodeTable& dc, const HuffmanCodeTable& ac);

}  // namespace tesk::pdf
