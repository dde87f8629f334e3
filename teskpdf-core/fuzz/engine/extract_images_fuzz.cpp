// Fuzz target for the extractImages job through the run-job body, under small image limits. A
// reply that says ok must hold as many records as it counts, each with as many bytes as its
// byteLength, starting as a PNG or JPEG file does.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "engine/run_job.hpp"

using namespace tesk::pdf;

namespace {

constexpr std::string_view kOptions = R"({"maxImagePixels":1000000,"maxDecodedPixels":4000000,"maxOccurrences":500})";
constexpr uint8_t kPngStart[] = {137, 80, 78, 71};
constexpr uint8_t kJpegStart[] = {0xFF, 0xD8};

[[noreturn]] void fail(const char* why) {
  std::fprintf(stderr, "extractImages answered ok with %s\n", why);
  std::abort();
}

bool starts_with(const std::vector<uint8_t>& bytes, std::span<const uint8_t> head) {
  return bytes.size() >= head.size() && std::equal(head.begin(), head.end(), bytes.begin());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto input = std::make_shared<const std::vector<uint8_t>>(data, data + size);
  const tesk::json::Value reply = run_pdf_job("extractImages", input, kOptions);
  const tesk::json::Value* ok = reply.get("ok");
  if (!ok || !ok->is_bool()) fail("no ok flag");
  if (!ok->as_bool()) return 0;
  const tesk::json::Value* images = reply.get("images");
  if (!images || !images->array_if()) fail("no images");
  if (reply.get("imageCount")->as_uint() != images->array_if()->size()) fail("a wrong image count");
  for (const tesk::json::Value& record : images->array_if()->items()) {
    const tesk::json::Value* bytes = record.get("bytes");
    const tesk::json::Value* array = bytes ? bytes->get("$bytes") : nullptr;
    const tesk::json::Array* list = array ? array->array_if() : nullptr;
    if (!list) fail("a record without bytes");
    auto shared = list->as_bytes();
    if (!shared) fail("bytes that are not bytes");
    if (record.get("byteLength")->as_uint() != (*shared)->size()) fail("a byteLength its bytes do not have");
    const bool jpeg = record.get("format")->as_string() == "jpeg";
    if (!starts_with(**shared, jpeg ? std::span<const uint8_t>(kJpegStart) : std::span<const uint8_t>(kPngStart))) {
      fail("bytes that are not the file its format names");
    }
  }
  return 0;
}
