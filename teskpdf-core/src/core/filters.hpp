// Stream filters: turns a stream's raw bytes into decoded bytes through its Filter chain
// (Flate, LZW, ASCII85, ASCIIHex, RunLength, predictors); other filters pass data through.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "core/model.hpp"

namespace tesk::pdf {

// Every decoder's output is capped here. Flate fails beyond it; LZW, RunLength and ASCII85
// (whose "z" makes four bytes of one) stop quietly at it, as their lenient rules stop at bad
// data; ASCIIHex and the predictors never grow data. Each step of a chain is capped, so a
// chain cannot multiply past it.
inline constexpr size_t kMaxDecodedStreamBytes = 104'857'600;

inline constexpr std::string_view kFlateError = "Failed to decompress Flate stream";

// Decoded bytes, or the only error there is: kFlateError.
using DecodeResult = tl::expected<Bytes, std::string>;

// Runs the stream dictionary's Filter chain over raw. No Filter (or an empty list): a copy.
DecodeResult decode_stream(std::span<const uint8_t> raw, const Dictionary& dict, const Document& doc);
// The same for a caller with a byte budget: every step's output is capped at max_out (at most
// kMaxDecodedStreamBytes), and a step that would pass it fails with kDecodeLimitError.
inline constexpr std::string_view kDecodeLimitError = "Decoded stream exceeds the byte budget";
DecodeResult decode_stream_within(std::span<const uint8_t> raw, const Dictionary& dict, const Document& doc,
                                  size_t max_out);
// The stream's own bytes (Shared window clamped, or Owned) through decode_stream.
DecodeResult decode_stream_object(const Document& doc, const Stream& stream);

// zlib stream, then raw deflate, then both again with trailing NUL/TAB/LF/CR/SP stripped.
// All or nothing: an attempt must end its stream exactly at the end of its input.
DecodeResult flate_decode(std::span<const uint8_t> data, size_t max_out = kMaxDecodedStreamBytes);
// The length flate_decode would give, or its error, for exactly the same inputs and max_out;
// the decoded bytes are counted, not kept.
tl::expected<uint64_t, std::string> flate_decoded_length(std::span<const uint8_t> data,
                                                         size_t max_out = kMaxDecodedStreamBytes);
// What inflating gives before it stops at damage or at the end of the input (zlib-wrapped
// when the data starts with a zlib header, raw otherwise), at most max_out bytes; for
// rescuing the start of a broken stream.
Bytes flate_decode_prefix(std::span<const uint8_t> data, size_t max_out = kMaxDecodedStreamBytes);
// The same; overflowed (when given) is set when an attempt failed for passing max_out.
DecodeResult flate_decode_checked(std::span<const uint8_t> data, size_t max_out, bool* overflowed);

// Predictor parameters read from a DecodeParms dictionary (Predictor, Colors,
// BitsPerComponent, Columns through dict_get_integer; defaults 1, 1, 8, 1).
struct PredictorParams {
  int64_t predictor = 1;
  int64_t colors = 1;
  int64_t bits_per_component = 8;
  int64_t columns = 1;
};
PredictorParams read_predictor_params(const Dictionary& params, const Document& doc);

// Undoes a TIFF (2, 8 bits per component only) or PNG (10 and up) predictor; never fails,
// parameters that do not fit the data leave it unchanged.
Bytes undo_predictor(std::span<const uint8_t> data, const Dictionary& params, const Document& doc);
Bytes undo_predictor_with(std::span<const uint8_t> data, const PredictorParams& params);

// The lenient decoders; they never fail and decode as far as the data allows.
Bytes lzw_decode(std::span<const uint8_t> data, int64_t early_change = 1,
                 size_t max_out = kMaxDecodedStreamBytes);
Bytes ascii85_decode(std::span<const uint8_t> data, size_t max_out = kMaxDecodedStreamBytes);
Bytes ascii_hex_decode(std::span<const uint8_t> data);
Bytes run_length_decode(std::span<const uint8_t> data, size_t max_out = kMaxDecodedStreamBytes);

}  // namespace tesk::pdf
