// Fuzz target for the organisePages job through the run-job body. The first byte picks a plan
// (the input is also passed as a source for the merging plans); the rest is the document. A
// reply that says ok must carry a document that loads with the page count it reports; any
// other reply must carry a code and a message.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "core/pages.hpp"
#include "core/parser_load.hpp"
#include "engine/run_job.hpp"
#include "fuzz_reply.hpp"

using namespace tesk::pdf;

namespace {

[[noreturn]] void fail(const char* why) { fuzzing::fail("organisePages", why); }

const char* const kPlans[] = {
    R"({"action":"reverse"})",
    R"({"action":"extract","pageNumbers":[1,3,1]})",
    R"({"action":"rotate","rotation":-90})",
    R"({"pages":[{"page":2},{"page":1},{"page":1,"rotation":180},{"source":"blank","width":200,"height":300}]})",
    R"({"action":"merge"})",
    R"({"pages":[{"source":"other","page":1},{"page":1},{"source":"other","page":2}]})",
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t plan = data[0] % (sizeof kPlans / sizeof kPlans[0]);
  auto input = std::make_shared<const std::vector<uint8_t>>(data + 1, data + size);
  std::vector<JobSource> sources;
  if (plan >= 4) sources.push_back(JobSource{"other", input});
  const tesk::json::Value reply = run_pdf_job("organisePages", input, kPlans[plan], std::move(sources));
  if (!fuzzing::answered_ok("organisePages", reply)) return 0;
  const tesk::json::Value* bytes = reply.get("bytes");
  const tesk::json::Value* count = reply.get("pageCount");
  if (!bytes || !bytes->is_array() || !count || !count->is_uint()) fail("no document or page count");
  auto written = bytes->as_array().as_bytes();
  if (!written) fail("document bytes that are not bytes");
  auto doc = load_document(*written);
  if (!doc) fail("a document that does not load");
  if (doc->recovered || doc->xref_rebuilt) fail("a document that needs recovery");
  if (collect_pages(*doc).size() != count->as_uint()) fail("a page count the document does not have");
  return 0;
}
