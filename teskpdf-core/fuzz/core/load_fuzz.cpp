// Fuzz target for document loading: load, walk every object reachable from the trailer and
// decode every stream of the object table.
#include <cstddef>
#include <cstdint>
#include <span>
#include <unordered_set>
#include <vector>

#include "core/filters.hpp"
#include "core/parser.hpp"
#include "core/parser_load.hpp"

using namespace tesk::pdf;

// Decoding is capped per stream by the filters; a file can still name the same compressed
// window in thousands of streams, so the walk stops decoding past this total, as a job's own
// limits would.
constexpr size_t kDecodedBudget = 256u << 20;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto doc = load_document(std::span<const uint8_t>(data, size));
  if (!doc) return 0;
  std::vector<uint32_t> list;
  std::unordered_set<uint32_t> visited;
  collect_reachable(*doc, PdfObject::dict(doc->trailer), list, visited);
  size_t decoded = 0;
  for (const auto& [number, entry] : doc->objects) {
    if (const Stream* s = entry.object.stream_if(); s && decoded < kDecodedBudget) {
      auto bytes = decode_stream_object(*doc, *s);
      if (bytes) decoded += bytes->size();
    }
    if (entry.raw) decoded += entry.raw->size();
  }
  return decoded == SIZE_MAX ? 1 : 0;
}
