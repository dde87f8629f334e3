// Fuzz target for the form jobs: readForm, detectFormFields, and fillForm with values built
// from what readForm found (every text field set, every check box toggled) and flattening.
// A fillForm reply that says ok must carry a document that reloads and, when readForm read the
// input, that readForm reads, showing the check-box values written; flattened output must have
// no form left.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string_view>
#include <vector>

#include "core/model.hpp"
#include "core/parser_load.hpp"
#include "engine/dispatch.hpp"
#include "engine/run_job.hpp"

using namespace tesk::pdf;
namespace json = tesk::json;

namespace {

[[noreturn]] void fail(std::string_view why) {
  std::fprintf(stderr, "fillForm answered ok with %.*s\n", static_cast<int>(why.size()), why.data());
  std::abort();
}

// The regular sans face when Debian's Liberation fonts are installed, so text gets drawn.
const json::Value& font_assets() {
  static const json::Value assets = [] {
    json::Object out;
    const char* path = "/usr/share/fonts/truetype/liberation2/LiberationSans-Regular.ttf";
    if (std::FILE* f = std::fopen(path, "rb")) {
      std::vector<uint8_t> bytes;
      uint8_t buf[65536];
      for (size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) bytes.insert(bytes.end(), buf, buf + n);
      std::fclose(f);
      out.set("fonts/standard/LiberationSans-Regular.ttf",
              json::Value(json::Object{{"$bytes", json::Value(json::Array::from_bytes(std::move(bytes)))}}));
    }
    return json::Value(std::move(out));
  }();
  return assets;
}

json::Value fill(const std::shared_ptr<const std::vector<uint8_t>>& input, json::Object values, bool flatten) {
  json::Object options{{"values", json::Value(std::move(values))}, {"flatten", flatten}, {"assets", font_assets()}};
  auto outcome = dispatch_job(JobRequest{"fillForm", input, {}, json::Value(std::move(options))});
  if (!outcome) return json::Value(json::Object{{"ok", false}});
  json::Value result = std::move(outcome->result);
  if (outcome->document) result.object_if_mut()->set("bytes", json::Value(json::Array::from_bytes(std::move(*outcome->document))));
  return result;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto input = std::make_shared<const std::vector<uint8_t>>(data, data + size);
  json::Value read = run_pdf_job("readForm", input, "{}");
  // fillForm may write what readForm refuses to read (a text row too long, say); such output
  // is held only to reloading.
  const bool readable = read.get("ok")->as_bool();
  run_pdf_job("detectFormFields", input, "{}");
  json::Object values;
  json::Object toggled;
  if (const json::Value* fields = read.get("fields"); fields && fields->is_array()) {
    for (size_t i = 0; i < fields->as_array().size(); ++i) {
      const json::Value f = fields->as_array().at(i);
      const std::string& name = f.get("name")->as_string();
      const std::string& type = f.get("type")->as_string();
      if (type == "checkbox") {
        const bool now = *f.get("value") == json::Value(true);
        values.set(name, !now);
        if (!f.get("readOnly")->as_bool()) toggled.set(name, !now);
      } else if (type == "text" || type == "dropdown") {
        values.set(name, "x 1");
      }
    }
  }
  for (const bool flatten : {false, true}) {
    json::Value reply = fill(input, values, flatten);
    if (!reply.get("ok")->as_bool()) continue;
    auto bytes = reply.get("bytes")->as_array().as_bytes();
    if (!bytes) fail("a document that is not bytes");
    auto reloaded = load_document(*bytes);
    if (!reloaded) fail("a document that does not reload");
    if (!readable) continue;
    json::Value again = run_pdf_job("readForm", *bytes, "{}");
    if (!again.get("ok")->as_bool()) fail("a document that readForm refuses: " + json::write_compact(again));
    const json::Array& fields = again.get("fields")->as_array();
    if (flatten) {
      if (catalog_dict(*reloaded) && dict_find(*catalog_dict(*reloaded), "AcroForm")) fail("a flattened form");
      continue;
    }
    for (size_t i = 0; i < fields.size(); ++i) {
      const json::Value f = fields.at(i);
      const json::Value* want = toggled.find(f.get("name")->as_string());
      if (want && f.get("type")->as_string() == "checkbox" && *f.get("value") != *want) {
        fail("a check box that did not change");
      }
    }
  }
  return 0;
}
