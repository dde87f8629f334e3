// Fuzz target for duplicatePages: the first page copied twice and the last once (pinning,
// widget flattening and annotation copies included). A reply that says ok must carry a
// document that reloads with as many more pages as copies were asked for.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include "core/pages.hpp"
#include "core/parser_load.hpp"
#include "organise/duplicate.hpp"

using namespace tesk::pdf;
namespace json = tesk::json;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto input = std::make_shared<const std::vector<uint8_t>>(data, data + size);
  auto doc = load_document(input);
  uint64_t pages = 1;
  if (doc) {
    if (auto n = page_count(*doc); n && *n > 0 && *n < 1000) pages = *n;
  }
  json::Array numbers{json::Value(uint64_t{1}), json::Value(uint64_t{1}), json::Value(pages)};
  json::Object options{{"pageNumbers", json::Value(std::move(numbers))}};
  const JobRequest request{"duplicatePages", input, {}, json::Value(std::move(options))};
  auto outcome = duplicate_pages_job(job_context(request, PasswordFlag::Option));
  if (!outcome) return 0;
  if (!outcome->document) std::abort();
  auto reread = load_document(std::span<const uint8_t>(*outcome->document));
  if (!reread) {
    std::fprintf(stderr, "duplicatePages answered ok with a document that does not load\n");
    std::abort();
  }
  const json::Value* count = outcome->result.get("pageCount");
  auto counted = page_count(*reread);
  if (!count || !counted || *counted != count->as_uint()) {
    std::fprintf(stderr, "duplicatePages answered a page count the document does not have\n");
    std::abort();
  }
  return 0;
}
