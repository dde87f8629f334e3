// Fuzz target for image decoding: the input is a PDF file; every image XObject of its object
// table is decoded under a pixel budget, as the image jobs do.
#include <cstddef>
#include <cstdint>
#include <span>

#include "core/parser_load.hpp"
#include "images/images.hpp"

using namespace tesk::pdf;

// Declared sizes above this are skipped, as a job's pixel limit would refuse them.
constexpr uint64_t kFuzzMaxPixels = 4'000'000;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto doc = load_document(std::span<const uint8_t>(data, size));
  if (!doc) return 0;
  size_t decoded = 0;
  for (const auto& [number, entry] : doc->objects) {
    const Stream* s = entry.object.stream_if();
    if (!s) continue;
    const auto w = dict_get_number(*doc, s->dict, "Width"), h = dict_get_number(*doc, s->dict, "Height");
    if (!w || !h || !(*w * *h <= double(kFuzzMaxPixels))) continue;
    auto img = decode_image(*doc, *s, 0, ImageDecodeLimits{kFuzzMaxPixels});
    if (img) decoded += img->pixels.size();
  }
  return decoded == SIZE_MAX ? 1 : 0;
}
