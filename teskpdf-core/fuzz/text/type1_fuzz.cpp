// Fuzz target for the Type 1 built-in encoding scan.
#include <cstddef>
#include <cstdint>
#include <span>

#include "text/fonts.hpp"

using namespace tesk::pdf;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  (void)read_type1_encoding(std::span<const uint8_t>(data, size));
  return 0;
}
