// The repair engine: rebuilds a Document from the objects that survive in damaged bytes,
// found by scanning for object headers, with reports of what was repaired and what was lost.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <unordered_map>

#include <tl/expected.hpp>

#include "core/lib.hpp"
#include "core/model.hpp"
#include "repair/repair_report.hpp"
#include "repair/repair_tree.hpp"

namespace tesk::pdf {

// Windows searched for the header and for the end markers.
inline constexpr size_t kRepairHeaderWindow = 1024;
inline constexpr size_t kRepairTailWindow = 4096;

inline constexpr std::string_view kRepairCorruptMessage =
    "This file is not a valid PDF or has no recoverable PDF objects.";

// What the keep-or-drop check learned of a kept stream whose only filter is a direct Flate
// name without DecodeParms: its decoded length, valid while its raw bytes are these.
struct KnownDecodedLength {
  const uint8_t* data = nullptr;
  size_t size = 0;
  uint64_t decoded = 0;
};
using KnownDecodedLengths = std::unordered_map<uint32_t, KnownDecodedLength>;
// The known length of this stream stored under the number, when the entry still fits it.
std::optional<uint64_t> known_decoded_length(const KnownDecodedLengths& known, uint32_t number, const Stream& stream);
// The lengths that carry over to another document (a rewrite reloaded): its plain Flate
// streams whose raw bytes equal those of a known entry. The known entries' bytes must still
// be alive.
KnownDecodedLengths matching_decoded_lengths(const KnownDecodedLengths& known, const Document& other);

struct RepairOutcome {
  // No source buffer; every object set anew. Streams are Owned copies, or windows into the
  // input when it was given as a shared buffer.
  Document document;
  ReportList repaired;
  ReportList lost;
  bool input_needed_repair = false;
  KnownDecodedLengths decoded_lengths;  // so a check of the document need not inflate them again
  int64_t counted_pages = -1;           // the /Count of the input's surviving page-tree root
};

// Errors: CORRUPT_PDF (DAMAGED), ENCRYPTED_PDF (UNSUPPORTED), REPAIR_LIMIT (LIMIT_EXCEEDED)
// for object numbers above kMaxRepairObjectNumber. The bytes are only read.
tl::expected<RepairOutcome, EngineError> repair_document(std::span<const uint8_t> bytes);
// The same, with the rebuilt streams sharing the input's bytes instead of copying them.
tl::expected<RepairOutcome, EngineError> repair_document(const SharedBytes& input);

}  // namespace tesk::pdf
