// Fuzz target for the JBIG2 embedded-stream decoder: the first byte splits globals from data,
// the next two give the page size.
#include <cstddef>
#include <cstdint>
#include <span>

#include "images/codec_images.hpp"

using namespace tesk::pdf;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  const uint64_t width = 1 + data[1] * 4, height = 1 + data[2] * 4;
  const std::span<const uint8_t> rest(data + 3, size - 3);
  const size_t split = std::min<size_t>(data[0], rest.size());
  auto page = decode_jbig2(rest.subspan(split), rest.subspan(0, split), width, height);
  return page && page->empty() ? 1 : 0;
}
