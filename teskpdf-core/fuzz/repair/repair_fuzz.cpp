// Fuzz target for the repair path: scan and rebuild, then write the rebuilt document the
// way the repair job does (all objects, compressed streams).
#include <cstddef>
#include <cstdint>
#include <span>

#include "repair/repair.hpp"
#include "core/writer.hpp"

using namespace tesk::pdf;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto out = repair_document(std::span<const uint8_t>(data, size));
  if (!out) return 0;
  Bytes written = write_document(out->document, WriteOptions{true, true, true, std::nullopt}, WriteNone{});
  return written.empty() ? 1 : 0;
}
