// The repair engine: rebuilds a Document from the objects that survive in damaged bytes,
// found by scanning for object headers, with reports of what was repaired and what was lost.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include <tl/expected.hpp>

#include "core/lib.hpp"
#include "core/model.hpp"
#include "repair/repair_report.hpp"

namespace tesk::pdf {

// Object numbers the scan takes from headers; a file using higher ones is refused.
inline constexpr uint64_t kMaxRepairObjectNumber = 100'000;
// Windows searched for the header and for the end markers.
inline constexpr size_t kRepairHeaderWindow = 1024;
inline constexpr size_t kRepairTailWindow = 4096;

inline constexpr std::string_view kRepairCorruptMessage =
    "This file is not a valid PDF or has no recoverable PDF objects.";
inline constexpr std::string_view kRepairLimitMessage = "This PDF has too many objects to repair safely.";

struct RepairOutcome {
  Document document;  // no source buffer; every object set anew, every stream Owned
  ReportList repaired;
  ReportList lost;
  bool input_needed_repair = false;
};

// Errors: CORRUPT_PDF (DAMAGED), ENCRYPTED_PDF (UNSUPPORTED), REPAIR_LIMIT (LIMIT_EXCEEDED)
// for object numbers above kMaxRepairObjectNumber. The bytes are only read.
tl::expected<RepairOutcome, EngineError> repair_document(std::span<const uint8_t> bytes);

}  // namespace tesk::pdf
