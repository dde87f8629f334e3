// Where the objects of a file are: the cross-reference chain (classic tables, cross-reference
// streams, hybrid /XRefStm), object streams, and the whole-file scan for object headers.
#pragma once

#include <array>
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

// How a cross-reference stream lays out its rows: three field widths and the ranges of object
// numbers, from /W and /Index (else one range from 0 of /Size numbers). Each value is an Integer
// or a Real truncated toward zero; negative values and anything else count as 0.
struct XrefStreamLayout {
  struct Range {
    uint64_t first = 0;
    uint64_t count = 0;
  };
  std::array<uint64_t, 3> widths{};
  uint64_t row_size = 0;  // the widths added up, saturating
  std::vector<Range> ranges;
};
// None when /W is not an array of at least three elements or its widths add up to 0.
std::optional<XrefStreamLayout> read_xref_stream_layout(const Dictionary& dict);

// One row: its range's first number, its index in the range, and its three fields, each the
// big-endian value of its bytes (the low 64 bits of a wider field); with a first width of 0
// the type is 1.
struct XrefStreamRow {
  uint64_t first = 0;
  uint64_t index = 0;
  uint64_t type = 0;
  uint64_t field2 = 0;
  uint64_t field3 = 0;
};

// The one reader of cross-reference stream rows, for the loader and the repair alike: visits
// the rows range after range and stops for good at the first row that would run past the end
// of the data. What a row means is the caller's.
template <typename Visit>
void for_each_xref_stream_row(std::span<const uint8_t> data, const XrefStreamLayout& layout, Visit&& visit) {
  const uint64_t n = data.size();
  uint64_t pos = 0;
  auto field = [&](uint64_t width) {
    uint64_t v = 0;
    for (uint64_t k = 0; k < width; ++k) v = (v << 8) | data[pos + k];
    pos += width;
    return v;
  };
  for (const XrefStreamLayout::Range& r : layout.ranges) {
    for (uint64_t i = 0; i < r.count; ++i) {
      if (layout.row_size > n - pos) return;
      XrefStreamRow row;
      row.first = r.first;
      row.index = i;
      row.type = layout.widths[0] == 0 ? 1 : field(layout.widths[0]);
      row.field2 = field(layout.widths[1]);
      row.field3 = field(layout.widths[2]);
      visit(row);
    }
  }
}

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
