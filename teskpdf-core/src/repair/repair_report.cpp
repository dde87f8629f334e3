// Repair report entries (kind, detail, extra fields) with de-duplication, their readers, and
// the error record with which the repair refuses a document.
#include "repair/repair_report.hpp"

#include <fmt/format.h>

namespace tesk::pdf {

namespace {

// Builds the entries of a ReportList and reads fields back out of them. add_report_entry forms a
// key from kind, detail and object number, and only a key new to the list's set lets an entry be
// appended, so both containers must change together.
const json::Value& object_number_of(const json::Value& v) {
  // Static because the function returns a reference, which must outlive the call.
  static const json::Value null_value;
  const json::Value* n = v.get("objectNumber");
  return n ? *n : null_value;
}

std::vector<json::Value> collect_field(const std::vector<json::Value>& entries, std::string_view key) {
  std::vector<json::Value> out;
  out.reserve(entries.size());
  // Puts out one value per entry, so position i of the result belongs to entry i.
  for (const auto& e : entries) {
    const json::Value* v = e.is_object() ? e.get(key) : nullptr;
    out.push_back(v ? *v : json::Value());
  }
  return out;
}

}  // namespace

void add_report_entry(ReportList& list, std::string kind, std::string detail, json::Value extra) {
  // Kind and detail are length-prefixed, so no two different triples share a key.
  std::string key = fmt::format("{}:{}{}:{}", kind.size(), kind, detail.size(), detail);
  // Completes the key: kind "trailer" with detail "abc" and no object number gives
  // "7:trailer3:abcnull". Extra fields other than objectNumber, such as a page number, do not make
  // an entry distinct.
  key += json::write_compact(object_number_of(extra));
  if (!list.keys.insert(std::move(key)).second) return;
  json::Object entry;
  entry.set("kind", std::move(kind));
  entry.set("detail", std::move(detail));
  // An extra that is no object adds nothing.
  if (const json::Object* o = extra.object_if()) {
    for (const auto& [k, v] : o->entries()) entry.set(k, v);
  }
  list.entries.emplace_back(std::move(entry));
}

json::Value report_object(uint64_t object_number) { return json::Object{{"objectNumber", object_number}}; }

json::Value report_object_page(uint64_t object_number, uint64_t page_number) {
  return json::Object{{"objectNumber", object_number}, {"pageNumber", page_number}};
}

std::vector<json::Value> collect_report_kinds(const std::vector<json::Value>& entries) { return collect_field(entries, "kind"); }
std::vector<json::Value> collect_report_details(const std::vector<json::Value>& entries) { return collect_field(entries, "detail"); }

EngineError repair_job_error(std::string_view reason, std::string_view message, ErrorCode code) {
  json::Object details;
  details.set("job", "repairDocument");
  details.set("reason", std::string(reason));
  details.set("passwordProvided", false);
  return engine_error(code, std::string(message), false, std::move(details));
}

}  // namespace tesk::pdf
