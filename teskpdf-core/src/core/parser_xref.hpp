// Where the objects of a file are: the cross-reference chain (classic tables, cross-reference
// streams, hybrid /XRefStm), object streams, and the whole-file scan for object headers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <utility>
#include <vector>

#include "core/model.hpp"

namespace tesk::pdf {

// Decoded object-stream buffers that members keep alive, per document, in bytes (a failed
// decode is charged what it may have inflated). Object streams past it count as undecodable.
inline constexpr uint64_t kObjectStreamBufferBudget = 268'435'456;
// Decoded cross-reference stream data per chain; past it the chain is unusable.
inline constexpr uint64_t kXrefStreamDecodeBudget = 268'435'456;

// Object-stream members are read from their offsets unbounded until the parses of one stream
// have read this many times its decoded size (at least the minimum); later members are read
// only within their own extent.
inline constexpr uint64_t kObjectStreamParseWorkFactor = 4;
inline constexpr uint64_t kObjectStreamMinParseWork = 1 << 20;

// Object numbers that a newer section lists as free.
using FreeSet = std::set<uint32_t>;

// Reads the chain starting at start + shift; every offset read from the file gets the shift.
// False when the chain is unusable (the maps may then hold partial results).
bool read_xref_chain(std::span<const uint8_t> bytes, uint64_t start, uint64_t shift, Document& doc);
// Enters the entries of one decoded cross-reference stream.
void read_xref_stream(std::span<const uint8_t> data, const Dictionary& dict, Document& doc, uint64_t shift,
                      FreeSet& free_set);
// An Integer as it is, a Real truncated (NaN 0, saturating); none otherwise or when absent.
std::optional<int64_t> integer_value(const PdfObject* object);

struct ObjectHeader {
  uint32_t number = 0;
  uint64_t offset = 0;
  friend bool operator==(const ObjectHeader&, const ObjectHeader&) = default;
};
// Every "N G obj" header of the bytes, in file order (a number may repeat).
std::vector<ObjectHeader> scan_object_headers(std::span<const uint8_t> bytes);

// Loads the members of the document's object streams into its object table. Once the decoded
// bytes reach the budget, the remaining streams count as undecodable.
void expand_object_streams(Document& doc, uint64_t buffer_budget = kObjectStreamBufferBudget);

}  // namespace tesk::pdf
