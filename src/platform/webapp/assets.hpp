// The embedded front end: finding a file in the asset table, inflating it (bounded by its
// recorded size) and the MIME type that goes with its extension.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "platform/webapp/model.hpp"

namespace tesk::webapp {

// The table the build embedded (defined by the generated asset index).
std::vector<AssetEntry> embedded_assets();

const AssetEntry* find_asset(const std::vector<AssetEntry>& table, std::string_view path);
tl::expected<std::string, std::string> inflate_asset(const AssetEntry& entry);
std::string_view mime_type_for(std::string_view path);

}  // namespace tesk::webapp
