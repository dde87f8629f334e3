// The catalogue of job contracts: for each of the nine schema-checked kinds, the schema of
// its options and of its result, and the builders of the shared sub-schemas; for the other
// kinds, the names of the options they read.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <tesk/json.hpp>

namespace tesk::pdf {

struct OperationSchema {
  json::Value input_schema;
  json::Value output_schema;
};

// The two schemas of a kind (exact, case-sensitive match), as values owned by the caller;
// nothing for any kind without a contract.
std::optional<OperationSchema> operation_schema(std::string_view kind);

// The same schemas without a copy: each kind's are built on first use (thread-safe) and live
// until exit. Null for a kind without a contract.
const OperationSchema* find_operation_schema(std::string_view kind);

// The top-level option names that a kind without a contract reads; its job passes over any
// other key without a word. Empty for the nine kinds with a contract (their input schema
// names their keys and refuses the rest) and for any other text.
std::span<const std::string_view> unchecked_option_names(std::string_view kind);

// Shared sub-schemas, each a new value.
json::Value binary_schema();
json::Value page_list_schema();
json::Value point_schema();
json::Value rect_schema();
json::Value limits_schema();
json::Value annotation_schema();

// Envelopes. The own properties are copied, in their order, after the envelope's leading
// properties; the own required names follow the envelope's leading names.
json::Value input_object_schema(const json::Object& own_properties, const std::vector<std::string>& own_required);
json::Value output_object_schema(std::string_view kind, const json::Object& own_properties,
                                 const std::vector<std::string>& own_required);
json::Value annotation_kind_schema(const std::vector<std::string>& kinds, const json::Object& own_properties,
                                   const std::vector<std::string>& own_required);

}  // namespace tesk::pdf
