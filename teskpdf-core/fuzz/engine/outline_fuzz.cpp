// Fuzz target for the bookmark jobs and the inspect report through the run-job body. Every
// reply is ok or carries a code and a message; an editOutline that says ok returns a file whose
// own outline is the one the reply gives.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/run_job.hpp"
#include "fuzz_reply.hpp"

using namespace tesk::pdf;
using tesk::pdf::fuzzing::answered_ok;
using tesk::pdf::fuzzing::fail;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto input = std::make_shared<const std::vector<uint8_t>>(data, data + size);
  const tesk::json::Value read = run_pdf_job("readOutline", input, "{}");
  answered_ok("inspect", run_pdf_job("inspect", input, "{}"));
  if (!answered_ok("readOutline", read)) return 0;
  // Remove the first bookmark, rename the last, add one under the second.
  const tesk::json::Array& top = read.get("outline")->as_array();
  std::string options = R"({"add":[{"title":"Added","pageNumber":1)";
  if (top.size() > 1) options += R"(,"parentId":")" + top.items()[1].get("id")->as_string() + "\"";
  options += "}]";
  if (!top.empty()) {
    options += R"(,"remove":[")" + top.items()[0].get("id")->as_string() + R"("])";
    options += R"(,"rename":[{"id":")" + top.items()[top.size() - 1].get("id")->as_string() + R"(","title":"R"}])";
  }
  options += "}";
  const tesk::json::Value edited = run_pdf_job("editOutline", input, options);
  if (!answered_ok("editOutline", edited)) return 0;
  const tesk::json::Value* bytes = edited.get("bytes");
  auto written = bytes && bytes->is_array() ? bytes->as_array().as_bytes() : tl::unexpected(size_t{0});
  if (!written) fail("editOutline", "ok without a document");
  const tesk::json::Value again = run_pdf_job("readOutline", *written, "{}");
  if (!answered_ok("readOutline", again)) fail("editOutline", "a document whose outline does not read");
  if (tesk::json::write_compact(*again.get("outline")) != tesk::json::write_compact(*edited.get("outline"))) {
    fail("editOutline", "an outline that differs from the saved file's");
  }
  return 0;
}
