// Fuzz target for the counting inflate: on any input and cap it must pass and refuse exactly
// what the full inflate does, and count the bytes that one gives.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "core/filters.hpp"

using namespace tesk::pdf;

// The first two bytes choose a cap (small ones reach the overflow paths); the rest is the data.
constexpr size_t kCapBytes = 2;
constexpr size_t kCapScale = 64;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < kCapBytes) return 0;
  const size_t code = static_cast<size_t>(data[0]) << 8 | data[1];
  const size_t cap = code == 0xFFFF ? kMaxDecodedStreamBytes : code * kCapScale;
  const std::span<const uint8_t> in(data + kCapBytes, size - kCapBytes);
  const auto full = flate_decode(in, cap);
  const auto counted = flate_decoded_length(in, cap);
  if (full.has_value() != counted.has_value()) std::abort();
  if (full && full->size() != *counted) std::abort();
  if (!full && full.error() != counted.error()) std::abort();
  return 0;
}
