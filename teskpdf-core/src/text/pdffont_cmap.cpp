// Character maps: the CMap parser (ToUnicode streams and embedded encoding CMaps), the two
// identity maps, predefined-name messages, and the Unicode lookup over bf entries.
#include "text/pdffont_cmap.hpp"

#include <algorithm>
#include <limits>

#include "core/model_text.hpp"
#include "text/fontdata.hpp"

namespace tesk::pdf {

namespace {

// A hex token keeps the value of at most this many trailing digits: those a u64 holds.
constexpr size_t kHexValueDigits = 16;
// The shift in hex_token_at relies on this: a 64-bit value holds exactly sixteen hex digits, so a
// change to the type of HexToken::value must change the constant too.
static_assert(sizeof(uint64_t) * 2 == kHexValueDigits);
// From this many digits on a token's byte count is 255.
constexpr size_t kHexByteCountCapDigits = 510;
// The largest count a uint8_t holds. 510 digits are 255 pairs, so the cap meets digits / 2 without
// a jump.
constexpr uint8_t kMaxByteCount = 255;

constexpr std::string_view kUsecmap = "usecmap";
constexpr std::string_view kWMode = "/WMode";

// NUL is not in the set, so a NUL between the digits of a hex token makes it no token.
bool is_cmap_space(char c) { return c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r' || c == ' '; }
// The white space that ends a glyph name: TAB to CR and space.
bool ends_glyph_name(char c) {
  return (c >= '\t' && c <= '\r') || c == ' ' || c == '/' || c == '<' || c == '>' || c == '[' || c == ']';
}
bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f'); }
// The caller must have checked is_hex first: any other character falls through to the last line
// and gives a meaningless value.
uint8_t hex_nibble(char c) {
  if (c >= '0' && c <= '9') return static_cast<uint8_t>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<uint8_t>(c - 'a' + 10);
  return static_cast<uint8_t>(c - 'A' + 10);
}

// Offsets are into the text given to hex_token_at. byte_count comes from the number of digits, not
// from the value: <41> and <0041> both have value 0x41, but byte counts 1 and 2.
struct HexToken {
  size_t begin = 0;  // the "<"
  size_t end = 0;    // after the ">"
  size_t digits = 0;
  uint64_t value = 0;
  uint8_t byte_count = 0;
};

// A hex token exactly at pos, or none.
std::optional<HexToken> hex_token_at(std::string_view text, size_t pos) {
  if (pos >= text.size() || text[pos] != '<') return std::nullopt;
  HexToken t;
  t.begin = pos;
  for (size_t i = pos + 1; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '>') {
      t.end = i + 1;
      // An odd digit count rounds down, but an empty or one-digit token still counts as one byte:
      // <> and <4> give 1, <00412> gives 2.
      t.byte_count = t.digits < 2 ? 1
                     : t.digits < kHexByteCountCapDigits ? static_cast<uint8_t>(t.digits / 2)
                                                         : kMaxByteCount;
      return t;
    }
    if (is_hex(c)) {
      // Shifting drops the digits before the last sixteen.
      t.value = (t.value << 4) | hex_nibble(c);
      ++t.digits;
    } else if (!is_cmap_space(c)) {
      // With "<<", the second "<" ends the attempt here; callers then move on and try again from
      // that second "<".
      return std::nullopt;
    }
  }
  // The text ended before a ">". Callers pass text cut at their section's end, so a token cannot
  // run on into what follows the section.
  return std::nullopt;
}

// The digit pairs of a token as bytes; an odd last digit is dropped.
std::string hex_bytes(std::string_view text, const HexToken& t) {
  // The digits are read again from the text because HexToken::value holds just the last eight
  // bytes, while a destination string may be longer. White space between digits is skipped, so <00
  // 41> gives the bytes 00 41.
  std::string out;
  out.reserve(t.digits / 2);
  // The first digit of an unfinished pair, or -1 between pairs.
  int pending = -1;
  for (size_t i = t.begin + 1; i + 1 < t.end; ++i) {
    const char c = text[i];
    if (!is_hex(c)) continue;
    if (pending < 0) {
      pending = hex_nibble(c);
    } else {
      out.push_back(static_cast<char>((pending << 4) | hex_nibble(c)));
      pending = -1;
    }
  }
  return out;
}

// One byte is a Latin-1 character; more are UTF-16BE units.
std::string utf16_text(std::string_view bytes) {
  // So <41> and <0041> both give "A": the first as a Latin-1 byte, the second as one UTF-16 unit.
  if (bytes.size() == 1) return latin1_to_utf8(bytes);
  return decode_utf16be(bytes);
}

// May return text.size(). hex_token_at and decimal_at accept that position and report no token, so
// callers need no check of their own.
size_t skip_space(std::string_view text, size_t pos) {
  while (pos < text.size() && is_cmap_space(text[pos])) ++pos;
  return pos;
}

struct Decimal {
  size_t end = 0;
  uint32_t cid = 0;
};

// Digits past the largest value are still consumed, so end lies after the whole number and parsing
// resumes behind it. The result is clamped to 32 bits: 4294967296 becomes 4294967295.
std::optional<Decimal> decimal_at(std::string_view text, size_t pos) {
  size_t i = pos;
  uint64_t v = 0;
  bool saturated = false;
  while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
    const auto d = static_cast<uint64_t>(text[i] - '0');
    // Tested before the multiplication, since v * 10 + d would wrap around and hide the overflow.
    if (!saturated && v > (std::numeric_limits<uint64_t>::max() - d) / 10) saturated = true;
    if (!saturated) v = v * 10 + d;
    ++i;
  }
  if (i == pos) return std::nullopt;
  if (saturated) v = std::numeric_limits<uint64_t>::max();
  return Decimal{i, static_cast<uint32_t>(std::min<uint64_t>(v, std::numeric_limits<uint32_t>::max()))};
}

// Every hex token of a span, a "<" that starts none skipped one character at a time.
std::vector<HexToken> all_hex_tokens(std::string_view text, size_t begin, size_t end) {
  std::vector<HexToken> out;
  // A prefix, not a slice from begin, so that token offsets stay offsets into the full text.
  const std::string_view span = text.substr(0, end);
  size_t pos = begin;
  while (pos < end) {
    const size_t lt = span.find('<', pos);
    if (lt == std::string_view::npos) break;
    if (auto t = hex_token_at(span, lt)) {
      out.push_back(*t);
      pos = t->end;
    } else {
      pos = lt + 1;
    }
  }
  return out;
}

// The text with every "%" up to the next LF or CR removed.
std::string without_comments(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t pos = 0;
  while (pos < text.size()) {
    const size_t pct = text.find('%', pos);
    if (pct == std::string_view::npos) {
      out.append(text.substr(pos));
      break;
    }
    out.append(text.substr(pos, pct - pos));
    const size_t eol = text.find_first_of("\n\r", pct);
    if (eol == std::string_view::npos) break;
    // The line break itself is kept and copied in the next round, so tokens on either side of a
    // comment stay apart: "A%x", LF, "B" becomes "A", LF, "B".
    pos = eol;
  }
  return out;
}

// Calls body(begin, end) for each section of one kind, in file order.
template <typename Body>
void for_each_section(std::string_view text, std::string_view begin_kw, std::string_view end_kw, Body&& body) {
  // body gets offsets into the whole text, excluding both keywords. A section without its end
  // keyword is not passed on and ends the walk. The search resumes after the end keyword, so
  // sections do not nest.
  size_t pos = 0;
  for (;;) {
    const size_t b = text.find(begin_kw, pos);
    if (b == std::string_view::npos) return;
    const size_t start = b + begin_kw.size();
    const size_t e = text.find(end_kw, start);
    if (e == std::string_view::npos) return;
    body(start, e);
    pos = e + end_kw.size();
  }
}

// The parent CMap named before "usecmap", if any.
std::optional<std::string_view> usecmap_parent(std::string_view text) {
  // In "/Identity-H usecmap" the keyword is at 12, stepping back over the space gives token_end
  // 11, and the last slash before that is at 0, which leaves "Identity-H".
  const size_t at = text.find(kUsecmap);
  if (at == std::string_view::npos) return std::nullopt;
  size_t token_end = at;
  while (token_end > 0 && is_cmap_space(text[token_end - 1])) --token_end;
  // White space must separate the name from the keyword, and something must stand before that
  // white space.
  if (token_end == at || token_end == 0) return std::nullopt;
  const size_t slash = text.rfind('/', token_end - 1);
  if (slash == std::string_view::npos) return std::nullopt;
  const std::string_view name = text.substr(slash + 1, token_end - slash - 1);
  if (name.empty()) return std::nullopt;
  // White space inside the span means the word next to the keyword is not the name: "/A def
  // usecmap" gives "A def" and so no parent.
  for (char c : name) {
    if (is_cmap_space(c) || c == '/') return std::nullopt;
  }
  return name;
}

// Finds "]" from a position, remembering the answer: an array without its "]" would
// otherwise be searched again from every later try.
class CloseBracketFinder {
 public:
  explicit CloseBracketFinder(std::string_view text) : text_(text) {}
  size_t find(size_t from) {
    // No "]" lies between from_ and found_, so one answer serves each start in that stretch: after
    // a search from 10 that finds 50, a call with 30 returns 50 unscanned and a call with 51 scans
    // again. A failed search holds for every later start.
    if (!known_ || from < from_ || (found_ != std::string_view::npos && from > found_)) {
      from_ = from;
      found_ = text_.find(']', from);
      known_ = true;
    }
    return found_;
  }

 private:
  std::string_view text_;
  bool known_ = false;
  size_t from_ = 0;
  size_t found_ = std::string_view::npos;
};

// Tokens are taken in pairs as low and high, and an odd last token is ignored. The byte count is
// that of the low token. Ranges are appended, so those taken over from a parent map stay in front.
void read_codespace(std::string_view text, size_t begin, size_t end, CharacterMap& map) {
  const auto tokens = all_hex_tokens(text, begin, end);
  for (size_t k = 0; k + 1 < tokens.size(); k += 2) {
    map.codespace_ranges.push_back({tokens[k].value, tokens[k + 1].value, tokens[k].byte_count});
  }
}

// Reads entries of the form <low> <high> cid. When a part is missing, the scan moves one character
// past the "<" and looks for the next one, so a malformed entry does not stop the entries after
// it.
void read_cid_ranges(std::string_view text, size_t begin, size_t end, CharacterMap& map) {
  const std::string_view body = text.substr(0, end);
  size_t pos = begin;
  while (pos < end) {
    const size_t lt = body.find('<', pos);
    if (lt == std::string_view::npos) return;
    pos = lt;
    auto low = hex_token_at(body, pos);
    std::optional<HexToken> high;
    std::optional<Decimal> cid;
    if (low) high = hex_token_at(body, skip_space(body, low->end));
    if (high) cid = decimal_at(body, skip_space(body, high->end));
    // cid is set only after low and high were both read, so this one test also covers the two
    // dereferences below.
    if (!cid) {
      ++pos;
      continue;
    }
    map.cid_ranges.push_back({low->value, high->value, cid->cid, low->byte_count});
    pos = cid->end;
  }
}

void read_cid_chars(std::string_view text, size_t begin, size_t end, CharacterMap& map) {
  const std::string_view body = text.substr(0, end);
  size_t pos = begin;
  while (pos < end) {
    const size_t lt = body.find('<', pos);
    if (lt == std::string_view::npos) return;
    pos = lt;
    auto code = hex_token_at(body, pos);
    std::optional<Decimal> cid;
    if (code) cid = decimal_at(body, skip_space(body, code->end));
    if (!cid) {
      ++pos;
      continue;
    }
    // Assignment, so a later entry replaces an earlier one and the map's own entry replaces its
    // parent's. The byte count is part of the key: <41> and <0041> are separate codes here, unlike
    // in bf_chars, which is keyed by value alone.
    map.cid_chars[{code->byte_count, code->value}] = cid->cid;
    pos = cid->end;
  }
}

// A destination is either a hex string or a glyph name such as /A. For a repeated source code the
// last entry stays. A "/" with no name after it counts as no destination, and the scan goes on
// from the next "<".
void read_bf_chars(std::string_view text, size_t begin, size_t end, CharacterMap& map) {
  const std::string_view body = text.substr(0, end);
  size_t pos = begin;
  while (pos < end) {
    const size_t lt = body.find('<', pos);
    if (lt == std::string_view::npos) return;
    pos = lt;
    auto src = hex_token_at(body, pos);
    if (!src) {
      ++pos;
      continue;
    }
    const size_t d = skip_space(body, src->end);
    if (auto dst = hex_token_at(body, d)) {
      map.bf_chars[src->value] = utf16_text(hex_bytes(body, *dst));
      pos = dst->end;
      continue;
    }
    if (d < body.size() && body[d] == '/') {
      size_t name_end = d + 1;
      while (name_end < body.size() && !ends_glyph_name(body[name_end])) ++name_end;
      if (name_end > d + 1) {
        map.bf_chars[src->value] = glyph_name_to_unicode(body.substr(d + 1, name_end - d - 1));
        pos = name_end;
        continue;
      }
    }
    ++pos;
  }
}

// False when the running total passes the code limit.
bool read_bf_ranges(std::string_view text, size_t begin, size_t end, CharacterMap& map, uint64_t& total,
                    CloseBracketFinder& brackets) {
  const std::string_view body = text.substr(0, end);
  size_t pos = begin;
  while (pos < end) {
    const size_t lt = body.find('<', pos);
    if (lt == std::string_view::npos) return true;
    pos = lt;
    auto low = hex_token_at(body, pos);
    std::optional<HexToken> high;
    if (low) high = hex_token_at(body, skip_space(body, low->end));
    if (!high) {
      ++pos;
      continue;
    }
    const size_t d = skip_space(body, high->end);
    std::optional<HexToken> hex_dst = hex_token_at(body, d);
    size_t array_close = std::string_view::npos;
    // The finder searches the whole text, not this section, so its answer can lie beyond end.
    if (!hex_dst && d < body.size() && body[d] == '[') array_close = brackets.find(d + 1);
    // The array must close inside this section.
    if (!hex_dst && (array_close == std::string_view::npos || array_close >= end)) {
      ++pos;
      continue;
    }
    const size_t dst_end = hex_dst ? hex_dst->end : array_close + 1;
    // Reversed and over-wide ranges are skipped together with their destination; otherwise the
    // destination's hex tokens would be read as the start of another range. They do not count
    // towards the total.
    if (high->value < low->value || high->value - low->value > kMaxBfRangeSpan) {
      pos = dst_end;
      continue;
    }
    // The total runs across all bfrange sections of the program. The full span counts even when an
    // array lists fewer destinations. The span was limited just above, so the sum cannot wrap.
    total += high->value - low->value + 1;
    if (total > kMaxBfRangeCodes) return false;
    if (hex_dst) {
      std::string dst_text = utf16_text(hex_bytes(body, *hex_dst));
      // A one-code range met while no bf range is stored goes to bf_chars. Lookup asks bf_chars
      // first, so a range read later does not override it.
      if (low->value == high->value && map.bf_ranges.empty()) {
        map.bf_chars[low->value] = std::move(dst_text);
      } else if (!map.bf_ranges.empty() && map.bf_ranges.back().low == low->value &&
                 map.bf_ranges.back().high == high->value) {
        // Repeating the interval of the last stored range replaces its text. The later entry would
        // win anyway, and the list stays shorter.
        map.bf_ranges.back().text = std::move(dst_text);
      } else {
        map.bf_ranges.push_back({std::move(dst_text), low->value, high->value});
      }
    } else {
      // Array elements go to consecutive codes: <01> <03> [<0041> <0042> <0043>] maps 1 to A, 2 to
      // B and 3 to C. Surplus elements are ignored, and codes left without an element get no entry
      // from this array.
      uint64_t code = low->value;
      for (const HexToken& t : all_hex_tokens(body, d + 1, array_close)) {
        map.bf_chars[code] = utf16_text(hex_bytes(body, t));
        // Leaving before the increment keeps code from wrapping when high is the largest 64-bit
        // value.
        if (code == high->value) break;
        ++code;
      }
    }
    pos = dst_end;
  }
  return true;
}

// Only the two identity maps resolve. Any other parent name is an error, and parse_cmap then fails
// as a whole.
tl::expected<CharacterMap, std::string> resolve_usecmap(std::string_view name) {
  if (name == "Identity-H") return identity_cmap(false);
  return predefined_cmap(name);
}

// The UTF-16 units of UTF-8 text (invalid sequences already U+FFFD).
std::u16string utf16_units(std::string_view utf8) {
  std::u16string out;
  for (char32_t cp : utf8_to_code_points(utf8)) {
    // Code points above FFFF become a surrogate pair: U+1F600 less 0x10000 is 0xF600, giving D800
    // + 3D = D83D and DC00 + 200 = DE00.
    if (cp >= 0x10000) {
      cp -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(cp));
    }
  }
  return out;
}

// The disjoint segments of the ranges, later ranges first so that they win; none when the
// ranges cover more codes than the limit. Each range walks only the segments inside it, so
// building costs at most the limit's worth of steps.
std::unique_ptr<const BfRangeIndex> build_range_index(const std::vector<BfRange>& ranges) {
  uint64_t total = 0;
  for (const BfRange& r : ranges) {
    // Tested before 1 is added, because the span 0 to the largest 64-bit value would wrap to a
    // count of zero and pass the limit.
    if (r.high < r.low || r.high - r.low >= kMaxBfRangeCodes) return nullptr;
    total += r.high - r.low + 1;
    if (total > kMaxBfRangeCodes) return nullptr;
  }
  auto index = std::make_unique<BfRangeIndex>();
  auto& segs = index->segments;
  // With ranges 1..10 and then 4..6, the second is placed first as 4..6; the first then fills what
  // is left, 1..3 and 7..10.
  for (size_t k = ranges.size(); k-- > 0;) {
    const uint64_t high = ranges[k].high;
    uint64_t cur = ranges[k].low;
    // A segment that starts at or before cur may already cover the beginning of this range. It
    // belongs to a later range, so cur moves past it, or the whole range is dropped when it is
    // covered to its end.
    auto it = segs.upper_bound(cur);
    if (it != segs.begin()) {
      const auto& before = std::prev(it)->second;
      if (before.high >= cur) {
        if (before.high >= high) continue;
        cur = before.high + 1;
      }
    }
    // On each pass cur is a code of this range that no segment covers yet, or the start of the
    // next segment. The gap before that segment is filled, then cur jumps behind it.
    for (;;) {
      it = segs.lower_bound(cur);
      if (it == segs.end() || it->first > high) {
        segs.emplace_hint(it, cur, BfRangeIndex::Segment{high, k});
        break;
      }
      if (it->first > cur) segs.emplace_hint(it, cur, BfRangeIndex::Segment{it->first - 1, k});
      // Leaving here also keeps the next line from overflowing: past this test the segment ends
      // below high, so adding 1 stays within the range.
      if (it->second.high >= high) break;
      cur = it->second.high + 1;
    }
  }
  return index;
}

}  // namespace

tl::expected<CharacterMap, std::string> parse_cmap(std::span<const uint8_t> program) {
  return parse_cmap(std::string_view(reinterpret_cast<const char*>(program.data()), program.size()));
}

tl::expected<CharacterMap, std::string> parse_cmap(std::string_view text) {
  if (text.size() > kMaxCmapBytes) return tl::unexpected(std::string(kOversizedCmapMessage));
  CharacterMap map;
  // The parent is taken over before the sections are read, so that this program's own entries add
  // to it or replace it. Only code space, CID entries and writing mode are inherited; bf entries
  // are not.
  if (auto parent_name = usecmap_parent(text)) {
    auto parent = resolve_usecmap(*parent_name);
    if (!parent) return tl::unexpected(std::move(parent.error()));
    map.codespace_ranges = std::move(parent->codespace_ranges);
    map.cid_ranges = std::move(parent->cid_ranges);
    map.cid_chars = std::move(parent->cid_chars);
    map.writing_mode = parent->writing_mode;
  }
  // Overrides the inherited writing mode. One digit is read, and without a digit the mode stays as
  // it was.
  if (const size_t w = text.find(kWMode); w != std::string_view::npos) {
    const size_t p = skip_space(text, w + kWMode.size());
    if (p < text.size() && text[p] >= '0' && text[p] <= '9') map.writing_mode = static_cast<uint8_t>(text[p] - '0');
  }
  // Sections are read from this copy, and its offsets differ from those of text. The view and the
  // bracket finder point into it, so it must outlive them.
  const std::string clean = without_comments(text);
  const std::string_view t = clean;
  for_each_section(t, "begincodespacerange", "endcodespacerange",
                   [&](size_t b, size_t e) { read_codespace(t, b, e, map); });
  for_each_section(t, "begincidrange", "endcidrange", [&](size_t b, size_t e) { read_cid_ranges(t, b, e, map); });
  for_each_section(t, "begincidchar", "endcidchar", [&](size_t b, size_t e) { read_cid_chars(t, b, e, map); });
  // Read before the bfrange sections whatever their order in the program, so a bfrange array that
  // names the same code replaces the bfchar entry.
  for_each_section(t, "beginbfchar", "endbfchar", [&](size_t b, size_t e) { read_bf_chars(t, b, e, map); });
  uint64_t total = 0;
  bool within_limit = true;
  CloseBracketFinder brackets(t);
  for_each_section(t, "beginbfrange", "endbfrange", [&](size_t b, size_t e) {
    // for_each_section cannot be stopped early, so once the limit is passed the flag makes the
    // remaining calls do nothing.
    if (within_limit) within_limit = read_bf_ranges(t, b, e, map, total, brackets);
  });
  if (!within_limit) return tl::unexpected(std::string(kUnsupportedCmapMessage));
  return map;
}

tl::expected<CharacterMap, std::string> predefined_cmap(std::string_view name) {
  if (name == "Identity-H") return identity_cmap(false);
  if (name == "Identity-V") return identity_cmap(true);
  // Chooses between two messages: a name of letters, digits, "-" and "_" is reported as not
  // available, any other as unsupported. An empty name counts as plain.
  const bool plain = std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  });
  return tl::unexpected(std::string(plain ? kCmapNotAvailableMessage : kCmapUnsupportedNameMessage));
}

CharacterMap identity_cmap(bool vertical) {
  CharacterMap map;
  map.codespace_ranges.push_back({0, 0xFFFF, 2});
  map.cid_ranges.push_back({0, 0xFFFF, 0, 2});
  map.writing_mode = vertical ? 1 : 0;
  return map;
}

UnicodeLookup lookup_to_unicode(const CharacterMap& map, uint64_t code) {
  if (!map.bf_chars.empty()) {
    if (auto it = map.bf_chars.find(code); it != map.bf_chars.end()) return it->second;
  }
  if (map.bf_ranges.empty()) return std::optional<std::string>();
  // The index is kept inside the const map. Once built it is not refreshed, so bf_ranges must not
  // change after the first lookup that reaches this point. A failed build is not remembered, and
  // each such lookup reports the error again.
  if (!map.bf_range_index.get()) {
    auto index = build_range_index(map.bf_ranges);
    if (!index) return tl::unexpected(std::string(kUnsupportedCmapMessage));
    map.bf_range_index.set(std::move(index));
  }
  const auto& segs = map.bf_range_index.get()->segments;
  // The segment that could hold the code is the last one starting at or before it, hence the step
  // back from upper_bound. Its high end then decides whether the code lies in a gap.
  auto it = segs.upper_bound(code);
  if (it == segs.begin()) return std::optional<std::string>();
  --it;
  if (code > it->second.high) return std::optional<std::string>();
  const BfRange& range = map.bf_ranges[it->second.range];
  std::u16string units = utf16_units(range.text);
  // The code is mapped, to empty text, which differs from unmapped. back() below also needs at
  // least one unit.
  if (units.empty()) return std::optional<std::string>(std::string());
  // The offset counts from the range's own low, not from the segment's start, which may lie later
  // where ranges overlap. With range 20..30 (hex) and text "A", code 22 gives "C". There is no
  // carry into the unit before.
  units.back() = static_cast<char16_t>((units.back() + (code - range.low)) & 0xFFFF);
  return std::optional<std::string>(utf16_to_utf8(units));
}

}  // namespace tesk::pdf
