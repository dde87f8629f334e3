// Repair report entries (kind, detail, extra fields) with de-duplication, their readers, and
// the error record with which the repair refuses a document.
#pragma once

#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include <tesk/json.hpp>

#include "core/lib.hpp"

namespace tesk::pdf {

// Entries in the order they were added, with a key index so de-duplication stays linear.
struct ReportList {
  std::vector<json::Value> entries;
  std::unordered_set<std::string> keys;

  size_t size() const { return entries.size(); }
  bool empty() const { return entries.empty(); }
  json::Array to_json() const { return json::Array(entries); }
};

// Appends {"kind", "detail", ...extra} unless an entry with the same kind, detail and
// "objectNumber" (absent counts as null) is already listed.
void add_report_entry(ReportList& list, std::string kind, std::string detail, json::Value extra = {});
// The extra objects the repair uses.
json::Value report_object(uint64_t object_number);
json::Value report_object_page(uint64_t object_number, uint64_t page_number);

// A copy of each entry's "kind" / "detail"; null for a non-object or a missing key.
std::vector<json::Value> collect_report_kinds(const std::vector<json::Value>& entries);
std::vector<json::Value> collect_report_details(const std::vector<json::Value>& entries);

// Not retryable; details {"job": "repairDocument", "reason", "passwordProvided": false}.
EngineError repair_job_error(std::string_view reason, std::string_view message, ErrorCode code);

}  // namespace tesk::pdf
