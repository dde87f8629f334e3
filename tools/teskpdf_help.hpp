// What `teskpdf help KIND` says about each job kind: its options with their type, default and
// meaning, and one example that runs as it stands.
#pragma once

#include <span>
#include <string_view>

namespace tesk::tool {

struct OptionHelp {
  std::string_view name;
  std::string_view type;
  std::string_view default_value;
  std::string_view meaning;
};

struct KindHelp {
  std::string_view kind;
  std::string_view summary;
  // The kind's own options; the options every kind takes (kCommonOptions) are not repeated.
  std::span<const OptionHelp> options;
  // The example's input file, and its options text for --options (one JSON object).
  std::string_view example_input;
  std::string_view example_options;
};

// "password" and "limits", which every kind reads.
std::span<const OptionHelp> common_options();

// Null for a kind the tool has no help for.
const KindHelp* find_kind_help(std::string_view kind);

}  // namespace tesk::tool
