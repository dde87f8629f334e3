// The safety check of verified repair: refuses documents repair must not rewrite (encrypted,
// signed, XFA, active content, too large) and snapshots each page's size and text.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <unordered_set>
#include <vector>

#include <tesk/json.hpp>
#include <tl/expected.hpp>

#include "core/lib.hpp"
#include "core/model.hpp"

namespace tesk::pdf {

// The fixed limits of safe repair.
inline constexpr uint64_t kRepairMaxPages = 500;
inline constexpr int kRepairGraphMaxDepth = 128;
inline constexpr uint64_t kRepairGraphMaxVisits = 500'000;
inline constexpr size_t kRepairMaxObjects = 100'000;
inline constexpr uint64_t kRepairMaxDecodedBytes = 268'435'456;
inline constexpr uint64_t kRepairMaxPageChars = 2'000'000;
inline constexpr uint64_t kRepairMaxTextUnits = 2'000'000;
inline constexpr double kRepairMaxPageArea = 64'000'000;
inline constexpr int kRepairTreeMaxDepth = 64;

struct PageSnapshot {
  std::array<double, 4> box{};  // 0, 0, displayed width, displayed height (to 0.001)
  std::string text;             // words joined by single spaces
};

struct DocumentInventory {
  uint64_t pages = 0;
  uint64_t annotations = 0;
  uint64_t widgets = 0;
  uint64_t form_fields = 0;
  uint64_t structure_elements = 0;
  uint64_t embedded_files = 0;
  bool tagged = false;
  bool metadata = false;
};

struct RepairCheck {
  std::vector<PageSnapshot> pages;
  DocumentInventory inventory;
  uint64_t text_units = 0;
};

// What the check reads of a page through the text layer: its decoded content bytes (by the
// page's object number) and its text (by 0-based page index), each rows joined by "\n".
struct RepairPageReader {
  std::function<Bytes(const Document&, uint32_t)> content_bytes;
  std::function<std::string(const Document&, uint64_t)> page_text;
};

tl::expected<RepairCheck, EngineError> check_repair_safety(const Document& doc, bool encrypted,
                                                           const RepairPageReader& reader);

// The working sets of the object-graph walk, shared by all walks of one check.
struct GraphWalk {
  std::unordered_set<uint32_t> visited;
  std::unordered_set<uint32_t> structure_elements;
  uint64_t visits = 0;
  uint64_t decoded_bytes = 0;
};
std::optional<EngineError> check_object_graph(const Document& doc, const PdfObject& value, int depth,
                                              GraphWalk& walk);

// Characters the strings of a content stream would show, counted without interpreting it;
// the scan stops once the count passes kRepairMaxPageChars.
uint64_t estimate_text_chars(std::span<const uint8_t> content);

json::Object inventory_json(const DocumentInventory& inventory);

}  // namespace tesk::pdf
