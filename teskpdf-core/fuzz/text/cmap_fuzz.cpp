// Fuzz target for the CMap parser and the Unicode lookup over its bf entries.
#include <cstddef>
#include <cstdint>
#include <span>

#include "text/pdffont_cmap.hpp"

using namespace tesk::pdf;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto map = parse_cmap(std::span<const uint8_t>(data, size));
  if (!map) return 0;
  for (const auto& [code, text] : map->bf_chars) (void)lookup_to_unicode(*map, code + 1);
  for (const BfRange& r : map->bf_ranges) {
    (void)lookup_to_unicode(*map, r.low);
    (void)lookup_to_unicode(*map, r.high);
  }
  for (uint64_t code = 0; code < 256; ++code) (void)lookup_to_unicode(*map, code);
  return 0;
}
