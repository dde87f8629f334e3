// Fuzz target for the CFF reader: header, INDEXes, Top DICT operands, charsets and encodings.
#include <cstddef>
#include <cstdint>
#include <span>

#include "text/fonts.hpp"

using namespace tesk::pdf;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  (void)read_compact_encoding(std::span<const uint8_t>(data, size));
  return 0;
}
