// The object parser (tokens to PdfObject values, stream extents) and the low-level steps of
// loading that the cross-reference reader shares: startxref, object headers, trailer keys.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include <tl/expected.hpp>

#include "core/lexer.hpp"
#include "core/model.hpp"

namespace tesk::pdf {

// Offsets and object numbers read as numbers from the file: sums saturate, numbers are
// truncated and held to the u32 range.
inline uint64_t saturating_add(uint64_t a, uint64_t b) {
  uint64_t r = a + b;
  return r < a ? UINT64_MAX : r;
}
inline uint32_t clamp_u32(double v) {
  if (!(v > 0)) return 0;
  if (v >= 4294967295.0) return 4294967295u;
  return static_cast<uint32_t>(v);
}

// Containers nested deeper than this read nothing (their parent goes on after them).
inline constexpr int kMaxParseDepth = 64;

struct ParsedObject {
  PdfObject object;
  uint64_t end = 0;  // the position after the object's last byte
  // Every container and string closed at its own delimiter, no key, element or hex-string
  // byte was dropped and every stream's /Length was confirmed by "endstream": only such
  // objects keep a raw window for verbatim reuse.
  bool clean = true;
};

// The last forward "endstream" search over one buffer: many streams without a usable /Length
// then cost one pass over the buffer instead of one pass each. Only valid for one buffer.
struct EndstreamMemo {
  bool valid = false;
  uint64_t from = 0;             // the first occurrence at or after `from`
  uint64_t to = 0;               // searched up to here
  std::optional<uint64_t> found;  // none: no occurrence in [from, to)
};

// Objects whose syntax (an unclosed string, say) may run on past the next known object before
// the loader bounds each parse at the next object header: unbounded, a file made
// of many such objects costs time and memory quadratic in its size.
inline constexpr int kMaxRunawayParses = 8;

// Reads one object at lx.position. `buffer` is the shared buffer the lexer's bytes belong to
// (streams get windows into it); `doc` is consulted only for an indirect /Length. Callers pass
// depth 0. None: no object could be read.
std::optional<ParsedObject> parse_object(Lexer& lx, const SharedBytes& buffer, const Document& doc, int depth = 0,
                                         EndstreamMemo* memo = nullptr);

// The /Length of a stream dictionary: direct, or indirect through the object table or, for an
// object not loaded yet, through doc.offsets read in `bytes`.
std::optional<uint64_t> resolve_stream_length(const Dictionary& dict, const Document& doc,
                                              std::span<const uint8_t> bytes);

struct StreamEnd {
  uint64_t data_end = 0;
  uint64_t after = 0;              // position after "endstream" (or the end of input)
  bool length_confirmed = false;  // the given length was followed by "endstream"
};
StreamEnd find_stream_end(std::span<const uint8_t> bytes, uint64_t data_start, std::optional<uint64_t> length,
                          EndstreamMemo* memo = nullptr);

// First occurrence of pattern lying wholly within [from, min(to, size)).
std::optional<uint64_t> find_bytes(std::span<const uint8_t> bytes, std::string_view pattern, uint64_t from,
                                   uint64_t to);
// Last occurrence lying wholly before end.
std::optional<uint64_t> rfind_bytes(std::span<const uint8_t> bytes, uint64_t end, std::string_view pattern);

// ---- The loader's low-level steps (document loading itself is in parser_load) ----

// The offset named by the last "startxref" that is followed by a token, when that token is
// digits followed by "%%EOF"; none when it is anything else, so that a broken final
// startxref never sends the loader to an older revision. The search covers the last
// min(size, 4096) bytes.
std::optional<uint64_t> find_startxref(std::span<const uint8_t> bytes);
// "N G obj" at min(offset, size); with an expected number, N (clamped to u32) must equal it.
bool check_object_header_at(std::span<const uint8_t> bytes, uint64_t offset,
                            std::optional<uint32_t> expected = std::nullopt);
// Reads the object whose header is at the offset of doc.source and stores it under number
// (a /Type /XRef stream joins xref_stream_numbers instead).
void parse_object_at(Document& doc, uint32_t number, uint64_t offset, EndstreamMemo* memo = nullptr);
// parse_object_at with the lexer bounded at limit; true when the object's syntax (not its
// stream data) ran past next_start, where the next known object begins.
bool parse_object_bounded(Document& doc, uint32_t number, uint64_t offset, EndstreamMemo* memo, uint64_t limit,
                          uint64_t next_start);
// Root, Info, ID, Encrypt, Size: copied from dict when the trailer lacks them (but `skipped`).
void merge_trailer_keys(Document& doc, const Dictionary& dict, std::string_view skipped = {});

}  // namespace tesk::pdf
