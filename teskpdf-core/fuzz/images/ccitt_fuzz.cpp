// Fuzz target for the fax decoder: the first bytes pick the parameters, the rest is the
// coded data.
#include <cstddef>
#include <cstdint>
#include <span>

#include "images/ccitt.hpp"

using namespace tesk::pdf;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4) return 0;
  CcittParams p;
  const uint8_t flags = data[0];
  p.K = static_cast<int8_t>(data[1]) % 3 - (data[1] & 0x80 ? 1 : 0);
  p.Columns = (uint64_t{data[2]} << 4 | (data[3] & 15)) + (data[3] >> 7 ? 1700 : 0);
  p.Rows = flags & 1 ? data[3] & 63 : 0;
  p.EndOfLine = flags & 2;
  p.EncodedByteAlign = flags & 4;
  p.EndOfBlock = !(flags & 8);
  p.BlackIs1 = flags & 16;
  const uint64_t rows = 1 + (data[3] & 127);
  auto out = decode_ccitt(std::span<const uint8_t>(data + 4, size - 4), p, rows);
  auto fitted = decode_ccitt_fitted(std::span<const uint8_t>(data + 4, size - 4), p, rows, 3, 0xFF);
  return out.size() + fitted.size() == 0 ? 1 : 0;
}
