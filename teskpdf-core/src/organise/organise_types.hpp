// The records organisePages passes from its request through the page plan to the rebuild:
// the request, plan entries, planned pages, opened sources and per-source working copies.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/model.hpp"
#include "core/pages.hpp"
#include "jobs/job_types.hpp"

namespace tesk::pdf {

inline constexpr std::string_view kOrganiseJob = "organisePages";
inline constexpr std::string_view kPrimarySource = "primary";
inline constexpr std::string_view kBlankSource = "blank";
inline constexpr double kDefaultPageWidth = 612;
inline constexpr double kDefaultPageHeight = 792;

// One element of the "plan" (or "pages") option.
struct PagePlanEntry {
  std::optional<double> width;
  std::optional<double> height;
  std::string source_key;
  uint64_t page_index = 0;
  int32_t rotation = 0;
};

struct OrganiseRequest {
  std::optional<int64_t> legacy_rotation;
  SharedBytes input;
  std::vector<JobSource> sources;
  std::optional<std::string> password;
  std::optional<std::vector<PagePlanEntry>> plan;
  std::optional<std::string> action;
  std::optional<std::vector<int64_t>> page_numbers;
  std::optional<std::vector<int64_t>> order;
};

// One output page, in output order.
struct PlannedPage {
  std::string source_key;
  uint64_t page_index = 0;
  double width = kDefaultPageWidth;
  double height = kDefaultPageHeight;
  std::optional<std::string_view> problem;  // a fixed message that makes the plan invalid
  int32_t rotation = 0;
};

struct OrganiseSource {
  std::string key;
  SharedBytes bytes;
  Document document;
};

// What becomes of the primary's structure tree.
enum class TagMode : uint8_t { Drop = 0, Keep = 1, Prune = 2 };

// One source as the rebuild reads it: its document with the page tree flattened, its pages
// and the map through which its objects are imported, each at most once.
struct SourceWorkingCopy {
  Document document;
  PageList pages;
  ImportMap import_map;
};

}  // namespace tesk::pdf
