// Character maps: the CMap parser (ToUnicode streams and embedded encoding CMaps), the two
// identity maps, predefined-name messages, and the Unicode lookup over bf entries.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <tl/expected.hpp>

namespace tesk::pdf {

// More bytes of CMap program than this are refused.
inline constexpr size_t kMaxCmapBytes = 16'777'216;
// A bfrange spanning more codes than this (high - low) is skipped.
inline constexpr uint64_t kMaxBfRangeSpan = 70'000;
// bfrange entries may cover at most this many codes in total.
inline constexpr uint64_t kMaxBfRangeCodes = 1'000'000;

inline constexpr std::string_view kOversizedCmapMessage = "This PDF has an oversized character map.";
inline constexpr std::string_view kUnsupportedCmapMessage = "This PDF has an unsupported character map.";
inline constexpr std::string_view kCmapNotAvailableMessage = "This PDF uses a character map that is not available.";
inline constexpr std::string_view kCmapUnsupportedNameMessage = "This PDF uses an unsupported character map.";

struct CodespaceRange {
  uint64_t low = 0;
  uint64_t high = 0;
  uint8_t byte_count = 0;
  friend bool operator==(const CodespaceRange&, const CodespaceRange&) = default;
};

struct CidRange {
  uint64_t low = 0;
  uint64_t high = 0;
  uint32_t first_cid = 0;
  uint8_t byte_count = 0;
  friend bool operator==(const CidRange&, const CidRange&) = default;
};

struct BfRange {
  std::string text;  // UTF-8
  uint64_t low = 0;
  uint64_t high = 0;
  friend bool operator==(const BfRange&, const BfRange&) = default;
};

// Disjoint code intervals, each naming the bf range (by index) whose text it takes: where
// ranges overlap, the later range's codes win. Built once at the first lookup that needs it.
struct BfRangeIndex {
  struct Segment {
    uint64_t high = 0;
    size_t range = 0;
  };
  std::map<uint64_t, Segment> segments;  // by low code
};

// The lazily built index of a map. A copy starts unbuilt, so it never describes ranges that
// were changed after the copy.
class LazyBfRangeIndex {
 public:
  LazyBfRangeIndex() = default;
  LazyBfRangeIndex(const LazyBfRangeIndex&) {}
  LazyBfRangeIndex(LazyBfRangeIndex&&) noexcept = default;
  LazyBfRangeIndex& operator=(const LazyBfRangeIndex&) {
    built_.reset();
    return *this;
  }
  LazyBfRangeIndex& operator=(LazyBfRangeIndex&&) noexcept = default;
  const BfRangeIndex* get() const { return built_.get(); }
  void set(std::unique_ptr<const BfRangeIndex> index) const { built_ = std::move(index); }

 private:
  mutable std::unique_ptr<const BfRangeIndex> built_;
};

struct CharacterMap {
  std::vector<CodespaceRange> codespace_ranges;
  std::vector<CidRange> cid_ranges;
  std::vector<BfRange> bf_ranges;
  std::map<std::pair<uint8_t, uint64_t>, uint32_t> cid_chars;  // (byte count, code) to CID
  std::unordered_map<uint64_t, std::string> bf_chars;
  // Filled by lookup_to_unicode; stays empty while the ranges exceed the code limit.
  LazyBfRangeIndex bf_range_index;
  uint8_t writing_mode = 0;
};

// The map of a CMap program, or one of the sentences above (each contains "character map").
tl::expected<CharacterMap, std::string> parse_cmap(std::span<const uint8_t> program);
tl::expected<CharacterMap, std::string> parse_cmap(std::string_view program);
// Identity-H or Identity-V; any other name fails with the not-available or unsupported sentence.
tl::expected<CharacterMap, std::string> predefined_cmap(std::string_view name);
// Two-byte codes 0 to FFFF mapped to the CID of the same value; writing mode 1 when vertical.
CharacterMap identity_cmap(bool vertical);

// The text of a code from the map's bf entries: bf_chars first, then the bf ranges (the last
// range holding the code wins; its destination's last UTF-16 unit is advanced by the code's
// offset, modulo 65536). None when unmapped; the error when the ranges exceed the code limit.
using UnicodeLookup = tl::expected<std::optional<std::string>, std::string>;
UnicodeLookup lookup_to_unicode(const CharacterMap& map, uint64_t code);

}  // namespace tesk::pdf
