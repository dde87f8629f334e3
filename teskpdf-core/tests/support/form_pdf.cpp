// Small form documents for the form job tests, written as object bodies.
#include "form_pdf.hpp"

#include <filesystem>

#include "core/lib.hpp"
#include "engine/dispatch.hpp"
#include "engine/run_job.hpp"
#include "test_support.hpp"

namespace tesk::testing {

// Numbers the bodies and leaves the file layout to classic_table_pdf. Page i becomes object 3 + i,
// so three pages take 3, 4 and 5. Pages, catalog and page tree are stored after the caller's
// objects and replace any that use the same numbers.
std::vector<uint8_t> form_pdf(const std::vector<std::string>& pages, const std::map<uint32_t, std::string>& objects,
                              const std::string& catalog_extra) {
  std::map<uint32_t, std::string> all = objects;
  std::string kids;
  for (size_t i = 0; i < pages.size(); ++i) {
    const uint32_t n = static_cast<uint32_t>(3 + i);
    const std::string& body = pages[i];
    // A plain text search: "/MediaBox" anywhere in the body, even in a nested dictionary, turns
    // the default off.
    const std::string media = body.find("/MediaBox") == std::string::npos ? " /MediaBox [0 0 612 792]" : "";
    all[n] = "<< /Type /Page /Parent 2 0 R" + media + " " + body + " >>";
    kids += std::to_string(n) + " 0 R ";
  }
  all[1] = "<< /Type /Catalog /Pages 2 0 R " + catalog_extra + " >>";
  all[2] = "<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(pages.size()) + " >>";
  // Size is one more than the highest object number. The map is ordered, so its last key is the
  // highest: with two pages and an object 20, Size is 21.
  std::string text = classic_table_pdf(all, "<< /Size " + std::to_string(all.rbegin()->first + 1) + " /Root 1 0 R >>");
  return std::vector<uint8_t>(text.begin(), text.end());
}

// Length covers the data alone, not the line break before endstream, so "abc" gives 3. It is
// written here, so `extra` should not carry its own.
std::string stream_object(std::string_view data, std::string_view extra) {
  return "<< /Length " + std::to_string(data.size()) + " " + std::string(extra) + " >>\nstream\n" + std::string(data) +
         "\nendstream";
}

json::Value run_job(std::string_view kind, const std::vector<uint8_t>& input, std::string_view options) {
  return pdf::run_pdf_job(kind, std::make_shared<const std::vector<uint8_t>>(input), options);
}

namespace {

constexpr const char* kLiberationDir = "/usr/share/fonts/truetype/liberation2";

// Reads the files on the first call and keeps them for later ones. A file that is not installed is
// skipped, so the object may hold fewer faces or none.
const json::Object& liberation_assets() {
  static const json::Object assets = [] {
    json::Object out;
    for (const char* family : {"Sans", "Serif", "Mono"}) {
      for (const char* style : {"Regular", "Bold", "Italic", "BoldItalic"}) {
        const std::string file = std::string("Liberation") + family + "-" + style + ".ttf";
        const std::string path = std::string(kLiberationDir) + "/" + file;
        if (!std::filesystem::exists(path)) continue;
        out.set("fonts/standard/" + file,
                json::Value(json::Object{{"$bytes", json::Value(json::Array::from_bytes(read_file(path)))}}));
      }
    }
    return out;
  }();
  return assets;
}

}  // namespace

// Three families times four styles make twelve distinct keys, so a smaller size means a file was
// missing.
bool liberation_fonts_available() { return liberation_assets().size() == 12; }

json::Value run_job_with_fonts(std::string_view kind, const std::vector<uint8_t>& input, std::string_view options) {
  // Options that do not parse become an empty object. Options that parse to something other than
  // an object go on unchanged, without the fonts.
  json::Value opts = json::parse(options, json::kCommandMaxDepth).value_or(json::Value(json::Object{}));
  if (json::Object* o = opts.object_if_mut()) o->set("assets", json::Value(liberation_assets()));
  auto outcome = pdf::dispatch_job(
      pdf::JobRequest{std::string(kind), std::make_shared<const std::vector<uint8_t>>(input), {}, std::move(opts)});
  // dispatch_job reports failure as an error value, so it is turned into a reply object here and
  // callers can read "ok" and "code" from it.
  if (!outcome) {
    const pdf::EngineError& e = outcome.error();
    return json::Value(json::Object{{"ok", false},
                                    {"code", json::Value(pdf::error_code_name(e.code))},
                                    {"message", json::Value(e.message)},
                                    {"retryable", e.retryable},
                                    {"details", json::Value(e.details)}});
  }
  json::Value result = std::move(outcome->result);
  if (outcome->document) {
    // The document comes back apart from the result and is moved in under "bytes", where
    // reply_bytes looks for it. The result must be an object whenever there is a document.
    result.object_if_mut()->set("bytes", json::Value(json::Array::from_bytes(std::move(*outcome->document))));
  }
  return result;
}

// Returns a copy. An array that is not held as bytes also gives an empty result.
std::vector<uint8_t> reply_bytes(const json::Value& reply) {
  const json::Value* b = reply.get("bytes");
  if (!b || !b->is_array()) return {};
  auto shared = b->as_array().as_bytes();
  if (!shared) return {};
  return **shared;
}

}  // namespace tesk::testing
