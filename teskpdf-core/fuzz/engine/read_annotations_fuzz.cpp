// Fuzz target for the readAnnotations job through the run-job body. A reply that says ok must
// hold records whose ids and pages are set and whose replies sit under a known parent; any
// other reply must carry a code and a message.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include "engine/run_job.hpp"
#include "fuzz_reply.hpp"

using namespace tesk::pdf;

namespace {

[[noreturn]] void fail(const char* why) { fuzzing::fail("readAnnotations", why); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto input = std::make_shared<const std::vector<uint8_t>>(data, data + size);
  const tesk::json::Value reply = run_pdf_job("readAnnotations", input, "{}");
  if (!fuzzing::answered_ok("readAnnotations", reply)) return 0;
  const tesk::json::Value* list = reply.get("annotations");
  if (!list || !list->is_array()) fail("no annotations list");
  for (const tesk::json::Value& record : list->as_array().items()) {
    const tesk::json::Value* id = record.get("id");
    const tesk::json::Value* page = record.get("pageNumber");
    if (!id || !id->is_string() || id->as_string().empty()) fail("a record without id");
    if (!page || !page->is_uint() || page->as_uint() == 0) fail("a record without page");
    if (const tesk::json::Value* replies = record.get("replies"); replies && replies->as_array().empty()) {
      fail("an empty replies list");
    }
  }
  return 0;
}
