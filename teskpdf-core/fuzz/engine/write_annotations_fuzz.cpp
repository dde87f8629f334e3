// Fuzz target for the writeAnnotations job through the run-job body: fuzzed documents get one
// comment, one box mark and one highlight on page 1 and lose the annotation "a". A reply that
// says ok must carry the document and a change list; the written document must read again.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include "engine/run_job.hpp"

using namespace tesk::pdf;

namespace {

constexpr const char* kOptions =
    R"({"remove":["a"],"add":[)"
    R"({"id":"fz-c","pageNumber":1,"colour":"#ff0000","kind":"comment","at":[1,1],"replies":[{"id":"fz-r","text":"r"}]},)"
    R"({"id":"fz-b","pageNumber":1,"colour":"#00ff00","kind":"mark","mark":"box","box":[2,2,9,9]},)"
    R"({"id":"fz-h","pageNumber":1,"colour":"#0000ff","kind":"highlight","quads":[[1,1,5,1,1,4,5,4]],"quotedText":"","opacity":0.5}]})";

[[noreturn]] void fail(const char* why) {
  std::fprintf(stderr, "writeAnnotations answered with %s\n", why);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto input = std::make_shared<const std::vector<uint8_t>>(data, data + size);
  const tesk::json::Value reply = run_pdf_job("writeAnnotations", input, kOptions);
  const tesk::json::Value* ok = reply.get("ok");
  if (!ok || !ok->is_bool()) fail("no ok flag");
  if (!ok->as_bool()) {
    if (!reply.get("code") || !reply.get("message")) fail("a failure without code or message");
    return 0;
  }
  const tesk::json::Value* bytes = reply.get("bytes");
  const tesk::json::Value* changed = reply.get("changed");
  if (!bytes || !changed || !changed->is_array()) fail("no document or change list");
  auto out = bytes->as_array().as_bytes();
  if (!out) fail("document bytes that are not bytes");
  const tesk::json::Value again = run_pdf_job("readAnnotations", *out, "{}");
  if (!again.get("ok") || !again.get("ok")->as_bool()) fail("a written document that does not read back");
  return 0;
}
