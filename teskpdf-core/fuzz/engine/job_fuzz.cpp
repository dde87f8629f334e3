// Fuzz target for whole jobs: compress, protect, unprotect and compressImages through the run-job
// body. A reply that says ok must carry a document that the same job would take again: one that
// reloads with pages (compress), that opens as the job opens its input (protect's with the
// password it set) with as many pages as a reported page count says, or, for compressImages,
// the input itself when nothing changed and otherwise a file that reloads undamaged.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string_view>
#include <vector>

#include "core/pages.hpp"
#include "core/parser_load.hpp"
#include "engine/run_job.hpp"
#include "jobs/planned.hpp"

using namespace tesk::pdf;

namespace {

constexpr std::string_view kPassword = "fuzz-open";
constexpr uint64_t kAnyPageCount = UINT64_MAX;

[[noreturn]] void fail(std::string_view kind, std::string_view why) {
  std::fprintf(stderr, "%.*s answered ok with %.*s\n", static_cast<int>(kind.size()), kind.data(),
               static_cast<int>(why.size()), why.data());
  std::abort();
}

// Small image limits keep each input quick; the refusals they cause are answers too.
constexpr const char* kCompressImagesOptions =
    R"({"limits":{"maxImagePixels":1000000,"maxDecodedPixels":4000000}})";

void check_reply(std::string_view kind, const tesk::json::Value& reply, const std::vector<uint8_t>& input) {
  const tesk::json::Value* ok = reply.get("ok");
  if (!ok || !ok->is_bool() || !ok->as_bool()) return;
  const tesk::json::Value* bytes = reply.get("bytes");
  const tesk::json::Array* array = bytes ? bytes->array_if() : nullptr;
  if (!array) fail(kind, "no document");
  auto shared = array->as_bytes();
  if (!shared) fail(kind, "a document that is not bytes");
  if (kind == "compressImages") {
    const tesk::json::Value* changed = reply.get("changed");
    if (!changed || !changed->is_bool()) fail(kind, "no changed flag");
    if (!changed->as_bool()) {
      if (**shared != input) fail(kind, "an unchanged document that differs from the input");
      return;
    }
    auto reloaded = load_document(*shared);
    if (!reloaded || reloaded->recovered) fail(kind, "a changed document that does not reload cleanly");
    return;
  }
  if (kind == "compress") {
    // Compress takes every page its tree walk finds, whatever /Count says.
    auto reloaded = load_document(*shared);
    if (!reloaded) fail(kind, "a document that does not reload");
    if (collect_pages(*reloaded).empty()) fail(kind, "a document without pages");
    return;
  }
  auto reopened = open_input_document(*shared, std::string(kind == "protect" ? kPassword : ""), kind, kAnyPageCount,
                                      kind == "protect");
  if (!reopened) fail(kind, "a document that does not reopen: " + reopened.error().message);
  if (const tesk::json::Value* count = reply.get("pageCount");
      count && count->is_uint() && count->as_uint() != collect_pages(reopened->document).size()) {
    fail(kind, "a page count its document does not have");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto input = std::make_shared<const std::vector<uint8_t>>(data, data + size);
  check_reply("compress", run_pdf_job("compress", input, "{}"), *input);
  check_reply("protect", run_pdf_job("protect", input, R"({"openPassword":"fuzz-open"})"), *input);
  check_reply("unprotect", run_pdf_job("unprotect", input, "{}"), *input);
  check_reply("compressImages", run_pdf_job("compressImages", input, kCompressImagesOptions), *input);
  return 0;
}
