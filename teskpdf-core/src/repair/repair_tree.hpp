// Structure recovery after the repair scan: trailer, catalog and Info, the page tree with
// orphans re-attached and per-page pruning, and removal of dangling dictionary entries.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <string_view>

#include <tl/expected.hpp>

#include "core/lib.hpp"
#include "core/model.hpp"
#include "repair/repair_report.hpp"

namespace tesk::pdf {

// Object numbers the scan takes from headers; higher ones are ignored, and a rebuilt document
// that still refers to one is refused.
inline constexpr uint64_t kMaxRepairObjectNumber = 100'000;
inline constexpr std::string_view kRepairLimitMessage = "This PDF has too many objects to repair safely.";

// Only the first bytes of the input are searched for an /Encrypt entry when no page survives.
inline constexpr size_t kEncryptSniffBytes = 4'194'304;
// Nodes examined (the page included) when writing pruned resources back.
inline constexpr int kMaxResourceWriteBackNodes = 64;

// Values that inherited attributes may add to the rebuilt pages in all: this many per input
// byte, at least the minimum.
inline constexpr uint64_t kRepairInheritedCopyFactor = 4;
inline constexpr uint64_t kRepairInheritedCopyMinValues = 4'000'000;

inline constexpr std::string_view kRepairPageTreeTooLargeMessage =
    "This PDF's pages inherit too much to repair safely.";
inline constexpr std::string_view kRepairEncryptedMessage =
    "Password-protected or encrypted PDFs cannot be repaired without unlocking them first.";
inline constexpr std::string_view kRepairNoPagesMessage = "No recoverable pages were found in this damaged PDF.";

// counted_pages (when given) receives the /Count of the page-tree root the input still has,
// or -1 when there is none.
struct RepairRefusal {
  std::string_view reason;
  ErrorCode code = ErrorCode::DAMAGED;
  std::string_view message;
};

tl::expected<void, RepairRefusal> recover_document_structure(Document& doc, const std::optional<Dictionary>& trailer,
                                                             const std::set<uint32_t>& object_stream_numbers,
                                                             std::span<const uint8_t> input, ReportList& repaired,
                                                             ReportList& lost, int64_t* counted_pages = nullptr);

}  // namespace tesk::pdf
