// The tolerant object parser of the repair: reads one object through damage (missing ">>",
// wrong /Length, no "endstream") and flags it, plus the small searches the repair uses.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "core/lexer.hpp"
#include "core/model.hpp"

namespace tesk::pdf {

// Containers nested deeper than this end the parse.
inline constexpr int kMaxRepairParseDepth = 128;

using HeaderOffsets = std::map<uint32_t, uint64_t>;

// Shared by all parses of one repair step. Boundaries and header offsets are borrowed (they
// live as long as the step) and never changed by the parser.
struct RepairParseContext {
  bool truncated = false;
  uint64_t truncated_from = 0;
  const std::vector<uint64_t>* boundaries = nullptr;  // sorted; null means none
  std::span<const uint8_t> bytes;                     // what indirect_length reads
  const HeaderOffsets* header_offsets = nullptr;      // null means none
  bool syntax_damaged = false;
  // The buffer `bytes` lies in, when it is shared: stream data read from it become windows
  // into it instead of copies. Null means copy.
  SharedBytes source;
};

// One object from the lexer position; the lexer ends after it. None only where a value
// cannot start (end of input, ">>", "]", a keyword other than true/false/null, too deep).
std::optional<PdfObject> parse_repair_object(Lexer& lexer, RepairParseContext& context, int depth);
// A fresh context at min(position, size); the result only when it is a Dictionary or Stream.
std::optional<PdfObject> parse_dictionary_at(std::span<const uint8_t> bytes, uint64_t position,
                                             const HeaderOffsets* header_offsets);

// First occurrence of the pattern lying wholly in bytes at or after start.
std::optional<uint64_t> find_from(std::span<const uint8_t> bytes, std::string_view pattern, uint64_t start);
// Smallest boundary strictly greater than position, else the default.
uint64_t next_boundary(const std::vector<uint64_t>* boundaries, uint64_t position, uint64_t default_value);
// The Length that "N G obj <number>" at the object's header gives.
std::optional<uint64_t> indirect_length(const RepairParseContext& context, uint32_t object_number);
// After a non-negative integer: "G R" with G the generation (limited to 65,535); on failure
// the lexer is left where it was.
std::optional<uint16_t> read_reference_tail(Lexer& lexer);
bool is_regular_byte(uint8_t byte);

}  // namespace tesk::pdf
