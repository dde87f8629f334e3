// The tolerant object parser of the repair: reads one object through damage (missing ">>",
// wrong /Length, no "endstream") and flags it, plus the small searches the repair uses.
#include "repair/repair_parser.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <unordered_map>

namespace tesk::pdf {

namespace {

// Reads objects by recursive descent: parse_repair_object takes one token and hands an opening
// bracket to read_array or read_dictionary, which call it back for their members one level deeper.
// A dictionary followed by "stream" goes on to read_stream. They share one Lexer, whose position
// is the only cursor, and one RepairParseContext, where damage is flagged and a failed "endstream"
// search is remembered for later streams. Damage ends a container with what it holds so far
// instead of failing the object. Indirect lengths are read with a separate Lexer, so the main
// cursor stays put.
constexpr uint64_t kMaxObjectNumber32 = 4'294'967'295ULL;
constexpr uint64_t kMaxGeneration = 65'535;
constexpr std::string_view kEndstream = "endstream";

// NaN and values up to 0 give 0, values from 2^64 up give UINT64_MAX, and 3.7 gives 3. The tests
// come before the cast because converting an out-of-range double to an integer is undefined.
uint64_t to_u64_saturating(double v) {
  if (std::isnan(v) || v <= 0) return 0;
  if (v >= 18446744073709551616.0) return UINT64_MAX;
  return static_cast<uint64_t>(v);
}

// Keywords that end a damaged dictionary and are left for the caller.
bool is_stop_keyword(std::string_view k) {
  return k == "obj" || k == "xref" || k == "stream" || k == "endobj" || k == "trailer" || k == "endstream";
}

// A keyword no value starts with that does not end an object either.
bool is_stray_keyword(const Token& t) {
  if (t.kind != TokenKind::Keyword) return false;
  if (t.text == "true" || t.text == "false" || t.text == "null") return false;
  // "startxref" is neither stray nor a stop keyword: in place of a value it reaches
  // parse_repair_object, which returns nothing and so ends the dictionary.
  return !is_stop_keyword(t.text) && t.text != "startxref";
}

// Entries collected in order; a repeated key leaves a hole at its old place and is appended
// again. Small dictionaries are searched directly, large ones through a key index, so the
// build stays linear however many keys repeat.
class EntryBuilder {
 public:
  bool has(const std::string& key) { return find(key) != kNone; }
  void remove_key(const std::string& key) {
    const size_t i = find(key);
    if (i == kNone) return;
    // The entry stays in its slot and is only marked dead, so the positions held in the index
    // remain right for the others.
    live_[i] = false;
    --live_count_;
    if (index_) index_->erase(key);
  }
  // For /A 1 /B 2 /A 3 the result is /B 2 /A 3: the last value wins and takes the last place.
  void append(std::string key, PdfObject value) {
    remove_key(key);
    // The index needs its copy of the key before the next line moves it away.
    if (index_) index_->emplace(key, entries_.size());
    entries_.push_back(DictEntry{std::move(key), std::move(value)});
    live_.push_back(true);
    ++live_count_;
    // Holes count too: the 17th append builds the index even when fewer keys are live.
    if (!index_ && entries_.size() > kLinearLimit) build_index();
  }
  // Moves keys and values out, so a builder can be built only once.
  Dictionary build() {
    Dictionary d;
    d.reserve(live_count_);
    for (size_t i = 0; i < entries_.size(); ++i) {
      if (live_[i]) d.push_back(std::move(entries_[i].key), std::move(entries_[i].value));
    }
    return d;
  }

 private:
  static constexpr size_t kNone = SIZE_MAX;
  static constexpr size_t kLinearLimit = 16;
  size_t find(const std::string& key) const {
    if (index_) {
      auto it = index_->find(key);
      return it == index_->end() ? kNone : it->second;
    }
    for (size_t i = 0; i < entries_.size(); ++i) {
      if (live_[i] && entries_[i].key == key) return i;
    }
    return kNone;
  }
  void build_index() {
    index_ = std::make_unique<std::unordered_map<std::string, size_t>>();
    for (size_t i = 0; i < entries_.size(); ++i) {
      if (live_[i]) (*index_)[entries_[i].key] = i;
    }
  }
  // Parallel to live_: slot i of one describes slot i of the other, and neither ever shrinks.
  std::vector<DictEntry> entries_;
  std::vector<bool> live_;
  size_t live_count_ = 0;
  std::unique_ptr<std::unordered_map<std::string, size_t>> index_;
};

// Nothing for a missing, negative or non-integer direct value; read_stream then falls back to
// searching for "endstream".
std::optional<uint64_t> length_of(const PdfObject* length, const RepairParseContext& c) {
  if (!length) return std::nullopt;
  if (const Reference* r = length->reference_if()) return indirect_length(c, r->number);
  if (length->is_integer() && length->as_integer() >= 0) return static_cast<uint64_t>(length->as_integer());
  return std::nullopt;
}

// Expects the lexer right behind the keyword "stream". The end of the data is found in up to three
// ways: the declared length if "endstream" follows it, else the first "endstream", else the next
// boundary or the end of input.
PdfObject read_stream(Lexer& L, RepairParseContext& c, Dictionary dict) {
  const uint64_t n = L.size;
  uint64_t s = L.position;
  // Skips one line ending, CR LF, LF or a lone CR; further ones belong to the data.
  if (s < n && L.data[s] == '\r') {
    ++s;
    if (s < n && L.data[s] == '\n') ++s;
  } else if (s < n && L.data[s] == '\n') {
    ++s;
  }
  std::span<const uint8_t> all(L.data, L.size);
  uint64_t e = 0;
  bool found = false;
  if (auto len = length_of(dict.find("Length"), c)) {
    // Compared by subtraction because s + *len could wrap around for a huge /Length.
    if (*len <= n && s <= n - *len) {
      Lexer probe(L.data, L.size, s + *len);
      Token t = next_token(probe);
      if (t.is_keyword("endstream")) {
        e = s + *len;
        L.position = probe.position;
        found = true;
      }
    }
  }
  // Once a search from some offset found no "endstream", one from there or later cannot either.
  // With truncated_from at 500, a stream at 800 skips the search and one at 300 still tries, which
  // avoids rescanning the tail for each cut stream.
  if (!found && (!c.truncated || s < c.truncated_from)) {
    if (auto f = find_from(all, kEndstream, s)) {
      e = *f;
      // One line ending before "endstream" is not data: "ab\r\n" yields "ab". The e > s tests keep
      // an empty stream from reaching back before its start.
      if (e > s && L.data[e - 1] == '\n') {
        --e;
        if (e > s && L.data[e - 1] == '\r') --e;
      } else if (e > s && L.data[e - 1] == '\r') {
        --e;
      }
      L.position = *f + kEndstream.size();
      found = true;
    } else {
      c.truncated_from = c.truncated ? std::min(c.truncated_from, s) : s;
      c.truncated = true;
    }
  }
  if (!found) {
    e = next_boundary(c.boundaries, s, n);
    L.position = std::min<uint64_t>(e, n);
  }
  const uint64_t a = std::min(s, n);
  const uint64_t b = std::min(std::max(e, s), n);
  // a and b are offsets into the buffer being lexed, so a window fits only when that buffer is
  // exactly the shared source; otherwise the bytes are copied.
  const bool window = c.source && L.data == c.source->data() && L.size == c.source->size();
  StreamData data = window ? StreamData::shared(c.source, a, b) : StreamData::owned(Bytes(L.data + a, L.data + b));
  const PdfObject* length = dict.find("Length");
  // A numeric /Length stays as read even when the data ended elsewhere, so the data's own size is
  // the one to go by. A reference stays only if its object has a known header; anything else
  // becomes the actual byte count.
  bool keep = false;
  if (length) {
    if (length->is_number()) keep = true;
    if (const Reference* r = length->reference_if())
      keep = c.header_offsets && c.header_offsets->count(r->number) != 0;
  }
  if (!keep) dict.set("Length", PdfObject::integer(static_cast<int64_t>(data.size())));
  return PdfObject::stream(std::move(dict), std::move(data));
}

// Starts behind "<<" and always returns an object; problems show only in c.syntax_damaged.
PdfObject read_dictionary(Lexer& L, RepairParseContext& c, int depth) {
  EntryBuilder entries;
  if (L.at_end()) {
    c.syntax_damaged = true;
  } else {
    for (;;) {
      const size_t p = L.position;
      Token t = next_token(L);
      if (t.is(TokenKind::End)) {
        c.syntax_damaged = true;
        break;
      }
      if (t.is(TokenKind::DictClose)) break;
      if (t.is(TokenKind::Name)) {
        std::string key = std::move(t.bytes);
        if (entries.has(key)) c.syntax_damaged = true;
        skip_whitespace_and_comments(L);
        if (L.at_end()) {
          c.syntax_damaged = true;
          // Also removes an earlier value of the same key: /A 1 /A >> ends without /A.
          entries.remove_key(key);
          break;
        }
        if (L.position + 1 < L.size && L.data[L.position] == '>' && L.data[L.position + 1] == '>') {
          L.position += 2;
          c.syntax_damaged = true;
          entries.remove_key(key);
          break;
        }
        const size_t value_start = L.position;
        Token peek = next_token(L);
        if (is_stray_keyword(peek)) {
          // A value no object starts with (1e300, a stray word): the key is dropped and the
          // entries go on, so a /Length written that way still leaves its stream readable.
          c.syntax_damaged = true;
          entries.remove_key(key);
          if (L.at_end()) break;
          continue;
        }
        // The token was only peeked at; the value is parsed again from its start.
        L.position = value_start;
        auto value = parse_repair_object(L, c, depth + 1);
        if (!value) {
          c.syntax_damaged = true;
          break;
        }
        entries.append(std::move(key), std::move(*value));
      } else {
        c.syntax_damaged = true;
        // The keyword is put back for whoever reads next. In "<< /Length 5 stream" the missing
        // ">>" is flagged, the check after the loop sees "stream", and the object still becomes a
        // stream.
        if (t.is(TokenKind::Keyword) && is_stop_keyword(t.text)) {
          L.position = p;
          break;
        }
        // Guarantees progress, so the loop cannot spin on a token that consumed nothing.
        if (L.position <= p) L.position = p + 1;
      }
      if (L.at_end()) {
        c.syntax_damaged = true;
        break;
      }
    }
  }
  Dictionary dict = entries.build();
  // A dictionary followed by "stream" is a stream.
  skip_whitespace_and_comments(L);
  const size_t q = L.position;
  if (q < L.size && L.data[q] == 's') {
    Token t = next_token(L);
    if (t.is_keyword("stream")) return read_stream(L, c, std::move(dict));
    // Another word starting with "s", such as "startxref", is left unread.
    L.position = q;
  }
  return PdfObject::dict(std::move(dict));
}

// Starts behind "[". A missing "]" or an item that is no value flags damage and keeps the items
// read: "[1 2 endobj" gives [1 2].
PdfObject read_array(Lexer& L, RepairParseContext& c, int depth) {
  Array items;
  for (;;) {
    skip_whitespace_and_comments(L);
    if (L.at_end()) {
      c.syntax_damaged = true;
      break;
    }
    if (L.data[L.position] == ']') {
      ++L.position;
      break;
    }
    auto v = parse_repair_object(L, c, depth + 1);
    if (!v) {
      c.syntax_damaged = true;
      break;
    }
    items.push_back(std::move(*v));
    if (L.at_end()) {
      c.syntax_damaged = true;
      break;
    }
  }
  return PdfObject::array(std::move(items));
}

}  // namespace

// False for PDF whitespace and delimiters. Used to tell whether a digit run or "R" ends where a
// token would end.
bool is_regular_byte(uint8_t b) {
  switch (b) {
    case 0: case 9: case 10: case 12: case 13: case 32:
    case '(': case ')': case '<': case '>': case '[': case ']': case '{': case '}': case '/': case '%':
      return false;
    default:
      return true;
  }
}

std::optional<uint64_t> find_from(std::span<const uint8_t> bytes, std::string_view pattern, uint64_t start) {
  // start is tested before the subtraction, which would wrap below zero in unsigned arithmetic.
  if (pattern.empty() || start >= bytes.size() || bytes.size() - start < pattern.size()) return std::nullopt;
  const void* hit = memmem(bytes.data() + start, bytes.size() - start, pattern.data(), pattern.size());
  if (!hit) return std::nullopt;
  return static_cast<uint64_t>(static_cast<const uint8_t*>(hit) - bytes.data());
}

uint64_t next_boundary(const std::vector<uint64_t>* boundaries, uint64_t position, uint64_t default_value) {
  if (!boundaries) return default_value;
  // upper_bound gives the strictly greater one: with boundaries 10 and 50, position 10 gives 50
  // and position 50 gives the default.
  auto it = std::upper_bound(boundaries->begin(), boundaries->end(), position);
  return it == boundaries->end() ? default_value : *it;
}

std::optional<uint64_t> indirect_length(const RepairParseContext& c, uint32_t object_number) {
  if (!c.header_offsets) return std::nullopt;
  auto it = c.header_offsets->find(object_number);
  if (it == c.header_offsets->end()) return std::nullopt;
  Lexer L(c.bytes.data(), c.bytes.size(), std::min<uint64_t>(it->second, c.bytes.size()));
  Token a = next_token(L);
  if (!a.is(TokenKind::Number)) return std::nullopt;
  Token b = next_token(L);
  if (!b.is(TokenKind::Number)) return std::nullopt;
  Token k = next_token(L);
  if (!k.is_keyword("obj")) return std::nullopt;
  Token v = next_token(L);
  // The negated test also rejects NaN. A fraction is cut off, so 12.7 counts as 12.
  if (!v.is(TokenKind::Number) || !(v.number >= 0)) return std::nullopt;
  return to_u64_saturating(v.number);
}

std::optional<uint16_t> read_reference_tail(Lexer& L) {
  const size_t saved = L.position;
  auto fail = [&]() -> std::optional<uint16_t> {
    L.position = saved;
    return std::nullopt;
  };
  skip_whitespace_and_comments(L);
  bool minus = false;
  if (!L.at_end() && (L.data[L.position] == '+' || L.data[L.position] == '-')) {
    minus = L.data[L.position] == '-';
    ++L.position;
  }
  if (L.at_end() || L.data[L.position] < '0' || L.data[L.position] > '9') return fail();
  uint64_t value = 0;
  while (!L.at_end() && L.data[L.position] >= '0' && L.data[L.position] <= '9') {
    const uint64_t d = L.data[L.position] - '0';
    // Sticks at UINT64_MAX instead of wrapping, so a long digit run still ends up limited to
    // kMaxGeneration.
    value = value > (UINT64_MAX - d) / 10 ? UINT64_MAX : value * 10 + d;
    ++L.position;
  }
  // "+0" and "-0" pass as generation 0; "-1" makes this no reference.
  if (minus && value != 0) return fail();
  // The digits must end as a token, so "0R" does not count as "0 R"; the same test after "R" turns
  // down words such as "RG".
  if (!L.at_end() && is_regular_byte(L.data[L.position])) return fail();
  skip_whitespace_and_comments(L);
  if (L.at_end() || L.data[L.position] != 'R') return fail();
  if (L.position + 1 < L.size && is_regular_byte(L.data[L.position + 1])) return fail();
  ++L.position;
  return static_cast<uint16_t>(std::min(value, kMaxGeneration));
}

std::optional<PdfObject> parse_repair_object(Lexer& L, RepairParseContext& c, int depth) {
  // Bounds the recursion. The container that asked for the value flags damage and closes with what
  // it has.
  if (depth > kMaxRepairParseDepth) return std::nullopt;
  Token t = next_token(L);
  switch (t.kind) {
    case TokenKind::End:
    case TokenKind::DictClose:
    case TokenKind::ArrayClose:
      return std::nullopt;
    case TokenKind::Number:
      // In "[1 2 3]" the tail after 1 reads 2, finds 3 instead of "R" and rewinds, so 1 stays a
      // plain integer; "[1 2 R]" gives one reference.
      if (t.is_integer && t.number >= 0) {
        if (auto gen = read_reference_tail(L)) {
          const uint64_t num = std::min(to_u64_saturating(t.number), kMaxObjectNumber32);
          return PdfObject::reference(static_cast<uint32_t>(num), *gen);
        }
      }
      if (t.is_integer) return PdfObject::integer(token_integer(t));
      return PdfObject::real(t.number);
    case TokenKind::Name:
      return PdfObject::name(std::move(t.bytes));
    case TokenKind::LiteralString:
      return PdfObject::string(std::move(t.bytes), StringFormat::Literal);
    case TokenKind::HexString:
      return PdfObject::string(std::move(t.bytes), StringFormat::Hex);
    case TokenKind::Keyword:
      if (t.text == "true") return PdfObject::boolean(true);
      if (t.text == "false") return PdfObject::boolean(false);
      if (t.text == "null") return PdfObject::null();
      return std::nullopt;
    case TokenKind::ArrayOpen:
      return read_array(L, c, depth);
    case TokenKind::DictOpen:
      return read_dictionary(L, c, depth);
  }
  return std::nullopt;
}

std::optional<PdfObject> parse_dictionary_at(std::span<const uint8_t> bytes, uint64_t position,
                                             const HeaderOffsets* header_offsets) {
  Lexer L(bytes.data(), bytes.size(), std::min<uint64_t>(position, bytes.size()));
  // No boundaries and no shared source: stream data is copied, and a stream without "endstream"
  // runs to the end of the bytes. The damage flag is dropped with this context.
  RepairParseContext c;
  c.bytes = bytes;
  c.header_offsets = header_offsets;
  auto v = parse_repair_object(L, c, 0);
  if (!v || !v->is_dict_or_stream()) return std::nullopt;
  return v;
}

}  // namespace tesk::pdf
