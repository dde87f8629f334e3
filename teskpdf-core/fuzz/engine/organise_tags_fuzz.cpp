// Tagged documents through the tag analysis, the strict page change check and organisePages
// (reverse, and page 1 deleted): each input gets an answer, never a crash or a hang.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "core/parser_load.hpp"
#include "engine/run_job.hpp"
#include "organise/organise_tags.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto bytes = std::make_shared<const std::vector<uint8_t>>(data, data + size);
  if (auto doc = tesk::pdf::load_document(bytes)) {
    if (auto tags = tesk::pdf::analyse_tag_structure(*doc)) (void)tesk::pdf::check_tagged_page_changes(*doc, *tags);
  }
  (void)tesk::pdf::run_pdf_job("organisePages", bytes, R"({"action":"reverse"})");
  (void)tesk::pdf::run_pdf_job("organisePages", bytes, R"({"plan":[{"page":2},{"page":3}]})");
  return 0;
}
