// The repair engine: rebuilds a Document from the objects that survive in damaged bytes,
// found by scanning for object headers, with reports of what was repaired and what was lost.
#include "repair/repair.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <functional>
#include <cmath>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include <fmt/format.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "core/filters.hpp"
#include "core/lexer.hpp"
#include "core/model_text.hpp"
#include "core/parser_xref.hpp"
#include "repair/repair_parser.hpp"
#include "repair/repair_tree.hpp"

namespace tesk::pdf {

namespace {

// Rebuilds a document by searching the bytes for object headers instead of relying on the
// cross-reference data. repair_bytes takes one Repair through a fixed order: keywords and headers,
// startxref and its chain, the trailer, the boundaries, the direct objects, the object streams and
// last the document structure. Later steps use what earlier ones left in that struct.
// Cross-reference data serves to report differences and to choose between several copies of an
// object. Findings go to the repaired and lost lists, which also decide whether the input counts
// as needing repair. Decoded lengths learned on the way can be looked up afterwards.
constexpr uint64_t kMax32 = 4'294'967'295ULL;
// A truncated stream's "endstream" is looked for up to this far past the next boundary, and
// that boundary must lie beyond the first bytes of the object's own header.
constexpr uint64_t kEndstreamSlack = 12;
constexpr uint64_t kHeaderSkip = 5;
constexpr std::string_view kStartxref = "startxref";
// Sections of the file's own cross-reference chain followed through /Prev and /XRefStm.
constexpr size_t kMaxChainSections = 1024;
constexpr std::string_view kTrailer = "trailer";

bool is_white(uint8_t c) { return c == 0 || c == 9 || c == 10 || c == 12 || c == 13 || c == 32; }
// Bytes that may stand right before an object header (NUL does not, VT does).
bool precedes_header(uint8_t c) { return c == 9 || c == 10 || c == 11 || c == 12 || c == 13 || c == 32; }
bool is_space_or_tab(uint8_t c) { return c == ' ' || c == '\t'; }
bool is_digit(uint8_t c) { return c >= '0' && c <= '9'; }
// Used to tell a keyword from part of a longer word: the "obj" in "object" is followed by an
// identifier byte, the one in "obj<<" is not.
bool is_identifier(uint8_t c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || is_digit(c) || c == '_';
}

// Converting a double outside the target's range is undefined, so NaN and negatives become 0 and
// 2^64 or more becomes the maximum; 12.9 becomes 12.
uint64_t to_u64_saturating(double v) {
  if (std::isnan(v) || v <= 0) return 0;
  if (v >= 18446744073709551616.0) return UINT64_MAX;
  return static_cast<uint64_t>(v);
}

// Offsets read from the file can be huge. A wrapped sum would look like a small valid offset,
// while the maximum fails the later range checks.
uint64_t add_saturating(uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

std::string_view as_text(std::span<const uint8_t> b) {
  return std::string_view(reinterpret_cast<const char*>(b.data()), b.size());
}

// The offset is that of the first digit of the object number.
struct ScanEntry {
  uint32_t generation = 0;
  uint64_t offset = 0;
};

// The table has one entry per object number, from its last header in the file. The header list
// keeps the replaced ones too, because a stream's data must not run past those either.
struct Scan {
  std::map<uint32_t, ScanEntry> table;
  std::vector<uint64_t> headers;  // file order, repeats included
};

// Offsets of every occurrence of the words the repair looks for, found in one forward pass.
struct KeywordHits {
  // These are raw matches: obj also holds the tail of each "endobj", and xref that of each
  // "startxref". scan_headers and bounded_hits drop those later.
  std::vector<uint64_t> obj, endobj, xref, trailer, startxref, eof;
};

// Needs i to be at most the size, or the unsigned subtraction would wrap.
bool word_at(std::span<const uint8_t> B, size_t i, std::string_view w) {
  return B.size() - i >= w.size() && std::memcmp(B.data() + i, w.data(), w.size()) == 0;
}

void keyword_at(std::span<const uint8_t> B, size_t i, KeywordHits& h) {
  switch (B[i]) {
    case 'o': if (word_at(B, i, "obj")) h.obj.push_back(i); break;
    case 'e': if (word_at(B, i, "endobj")) h.endobj.push_back(i); break;
    case 'x': if (word_at(B, i, "xref")) h.xref.push_back(i); break;
    case 't': if (word_at(B, i, "trailer")) h.trailer.push_back(i); break;
    case 's': if (word_at(B, i, "startxref")) h.startxref.push_back(i); break;
    case '%': if (word_at(B, i, "%%EOF")) h.eof.push_back(i); break;
    default: break;
  }
}

// Candidates are found by their first two bytes, sixteen positions at a time.
KeywordHits find_keywords(std::span<const uint8_t> B) {
  KeywordHits h;
  const size_t n = B.size();
  size_t i = 0;
#if defined(__SSE2__)
  // The first two bytes of the words in keyword_at. A word added there needs its pair here too, or
  // the vector loop would miss it.
  static constexpr char kPairs[6][2] = {{'o', 'b'}, {'e', 'n'}, {'x', 'r'}, {'t', 'r'}, {'s', 't'}, {'%', '%'}};
  __m128i first[6], second[6];
  for (int k = 0; k < 6; ++k) {
    first[k] = _mm_set1_epi8(kPairs[k][0]);
    second[k] = _mm_set1_epi8(kPairs[k][1]);
  }
  // The second load reads up to byte i + 16, so 17 bytes must remain. With n = 17 one round covers
  // positions 0 to 15, and the plain loop below takes position 16.
  for (; i + 17 <= n; i += 16) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(B.data() + i));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(B.data() + i + 1));
    __m128i any = _mm_setzero_si128();
    for (int k = 0; k < 6; ++k)
      any = _mm_or_si128(any, _mm_and_si128(_mm_cmpeq_epi8(a, first[k]), _mm_cmpeq_epi8(b, second[k])));
    // Bit j stands for a pair at i + j. Taking the lowest set bit first and then clearing it keeps
    // the hits in file order, which find_trailer relies on when it walks them from the end.
    unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(any));
    while (mask) {
      keyword_at(B, i + static_cast<size_t>(__builtin_ctz(mask)), h);
      mask &= mask - 1;
    }
  }
#endif
  // Finishes the last positions, or does the whole search where SSE2 is not available.
  for (; i < n; ++i) keyword_at(B, i, h);
  return h;
}

// Every "N G obj" whose number stands at the start of the input or after white space
// (NUL excepted); found from each "obj" backwards, which gives the same headers as trying
// every offset forwards.
Scan scan_headers(std::span<const uint8_t> B, const std::vector<uint64_t>& obj_hits) {
  Scan scan;
  const size_t n = B.size();
  for (const uint64_t k : obj_hits) {
    if (k + 3 < n && is_identifier(B[k + 3])) continue;
    // Walks back over blanks, generation, blanks and number. For a line break followed by "12 0
    // obj", the "obj" is at 6, the generation at 4 and the number at 1, so the header offset is 1.
    size_t q = k;
    while (q > 0 && is_space_or_tab(B[q - 1])) --q;
    // Without a blank before it this is no header, which also drops the "obj" inside "endobj".
    // Just spaces and tabs count here, so a header split over two lines is not found.
    if (q == k) continue;
    const size_t gen_end = q;
    while (q > 0 && is_digit(B[q - 1])) --q;
    if (q == gen_end) continue;
    const size_t gen_start = q;
    while (q > 0 && is_space_or_tab(B[q - 1])) --q;
    if (q == gen_start) continue;
    const size_t num_end = q;
    while (q > 0 && is_digit(B[q - 1])) --q;
    if (q == num_end) continue;
    const size_t num_start = q;
    // The digits must not continue some other text: "a12 0 obj" is refused, while a number at the
    // very start of the input is fine.
    if (num_start > 0 && !precedes_header(B[num_start - 1])) continue;
    const char* p = reinterpret_cast<const char*>(B.data());
    uint64_t number = 0;
    auto r = std::from_chars(p + num_start, p + num_end, number);
    // A number too large for 64 bits drops the header, whereas an unreadable generation merely
    // becomes 0, since the object can still be found by its number.
    if (r.ec != std::errc() || r.ptr != p + num_end) continue;
    uint64_t generation = 0;
    auto g = std::from_chars(p + gen_start, p + gen_end, generation);
    if (g.ec != std::errc()) generation = 0;
    number = std::min(number, kMax32);
    generation = std::min(generation, kMax32);
    if (number == 0 || number > kMaxRepairObjectNumber) continue;
    // Assignment lets the later header win: object 5 at 100 and again at 900 is left at 900, as
    // updates append newer copies to the file.
    scan.table[static_cast<uint32_t>(number)] = ScanEntry{static_cast<uint32_t>(generation), num_start};
    scan.headers.push_back(num_start);
  }
  return scan;
}

// The occurrences standing on their own (no identifier byte before or after).
void bounded_hits(std::span<const uint8_t> B, const std::vector<uint64_t>& hits, size_t length,
                  std::vector<uint64_t>& out) {
  for (const uint64_t k : hits) {
    if (k > 0 && is_identifier(B[k - 1])) continue;
    if (k + length < B.size() && is_identifier(B[k + length])) continue;
    // Appends without clearing, so repair_bytes can collect several kinds of boundary in one list.
    out.push_back(k);
  }
}

double number_or_zero(const PdfObject& v) { return v.is_number() ? v.as_number() : 0.0; }

bool is_flate_name(std::string_view n) { return n == "FlateDecode" || n == "Fl"; }

// A Filter that is one direct Flate name and no DecodeParms: decoding is inflating alone.
bool plain_flate(const Stream& stream) {
  // Looks at the entry as written: a Filter given by reference, or as an array holding one name,
  // does not count as plain.
  const PdfObject* f = stream.dict.find("Filter");
  const std::string* n = f ? f->name_if() : nullptr;
  return n && is_flate_name(*n) && !stream.dict.find("DecodeParms");
}

// Whether the stream's data decodes. Only the Flate steps of a chain can fail, so the steps
// after the last one are not run and a chain without one is not decoded at all. A plain
// Flate stream's decoded length goes to `length`.
bool stream_decodes(const Stream& stream, const Document& doc, std::optional<uint64_t>& length) {
  std::vector<std::string_view> names;
  const PdfObject& f = dict_get(doc, stream.dict, "Filter");
  if (const std::string* n = f.name_if()) {
    names.push_back(*n);
  } else if (const Array* arr = f.array_if()) {
    for (const PdfObject& el : *arr) {
      if (const std::string* en = resolve_reference(doc, el).name_if()) names.push_back(*en);
    }
  }
  // The list size stands for no Flate step found, so index 0 stays usable as a real position.
  size_t last = names.size();
  for (size_t i = 0; i < names.size(); ++i) {
    if (is_flate_name(names[i])) last = i;
  }
  if (last == names.size()) return true;
  if (names.size() == 1) {
    // Counted, not kept: only whether it inflates and to how much matters here.
    auto decoded = flate_decoded_length(stream.data.bytes());
    // With DecodeParms a predictor could change the size after inflating, so the count is passed
    // on only for a plain stream.
    if (decoded && plain_flate(stream)) length = *decoded;
    return decoded.has_value();
  }
  if (last + 1 == names.size()) return decode_stream(stream.data.bytes(), stream.dict, doc).has_value();
  // Cuts the chain after its last Flate step: for ASCII85Decode, FlateDecode, DCTDecode only the
  // first two are run, so the image itself is not decoded.
  Array prefix;
  for (size_t i = 0; i <= last; ++i) prefix.push_back(PdfObject::name(std::string(names[i])));
  Dictionary trimmed;
  trimmed.set("Filter", PdfObject::array(std::move(prefix)));
  if (const PdfObject* parms = stream.dict.find("DecodeParms")) trimmed.set("DecodeParms", clone_object(*parms));
  return decode_stream(stream.data.bytes(), trimmed, doc).has_value();
}

// Where the file's own cross-reference chain puts an object: at an offset, or as member
// `index` of object stream `stream`.
struct ChainEntry {
  // Selects the field that counts: offset when false, stream when true. The other one is set to 0.
  bool compressed = false;
  uint64_t offset = 0;
  uint32_t stream = 0;
};

// Where a stored object came from: the header offset of its object or of its object stream,
// and whether the chain named that place.
struct StoredSource {
  uint64_t position = 0;
  bool from_chain = false;
};

// The working state of one repair. The scan has to be complete before the cross-reference checks
// compare against it, the chain before rebuild_objects picks among copies, the boundaries sorted
// before streams are parsed, and the direct objects stored before object streams are unpacked.
struct Repair {
  std::span<const uint8_t> B;
  SharedBytes source;  // B's buffer when shared; the rebuilt streams then point into it
  KeywordHits hits;
  Scan scan;
  // Header offsets by object number, copied from the scan and lent to the parser.
  HeaderOffsets offsets;
  ReportList repaired;
  ReportList lost;
  // Set when the section at startxref could be read, even if some of its entries were wrong. If it
  // stays false, the input counts as needing repair.
  bool xref_readable = false;
  // Comes from the section at startxref if that gives one, otherwise from the last readable
  // "trailer" in the file.
  std::optional<Dictionary> trailer;
  // Object stream number to the members that the cross-reference stream at startxref lists for it.
  // It is used to report members that could not be recovered.
  std::map<uint64_t, std::set<uint64_t>> members;
  std::vector<uint64_t> boundaries;
  // Set aside by rebuild_objects and unpacked later; the streams themselves are not stored in the
  // document.
  std::map<uint32_t, Stream> object_streams;
  Document doc;
  KnownDecodedLengths decoded_lengths;
  std::optional<uint64_t> startxref;
  std::unordered_map<uint32_t, ChainEntry> chain;  // the newest section naming a number wins
  std::unordered_map<uint32_t, StoredSource> sources;
  std::unordered_map<uint32_t, uint64_t> object_stream_offsets;

  // A single entry here or in the lost list makes repair_bytes mark the input as needing repair.
  void rep(std::string kind, std::string detail, json::Value extra = {}) {
    add_report_entry(repaired, std::move(kind), std::move(detail), std::move(extra));
  }
  void los(std::string kind, std::string detail, json::Value extra = {}) {
    add_report_entry(lost, std::move(kind), std::move(detail), std::move(extra));
  }

  void check_classic_table(Lexer& L);
  void read_chain();
  void chain_stream_rows(const Stream& s);
  // The chain's entry for a number when it names the header at this offset or the member of
  // this stream.
  bool chain_names_offset(uint32_t number, uint64_t offset) const {
    auto it = chain.find(number);
    return it != chain.end() && !it->second.compressed && it->second.offset == offset;
  }
  bool chain_names_member(uint32_t number, uint32_t stream) const {
    auto it = chain.find(number);
    return it != chain.end() && it->second.compressed && it->second.stream == stream;
  }
  void check_xref_stream(Lexer& L, uint64_t startxref);
  void read_startxref();
  void find_trailer();
  void rebuild_objects();
  tl::expected<void, EngineError> unpack_object_streams();
};

// Takes the last startxref in the tail window that has a value after it and hands the section it
// points at to the matching check. A missing or bad value is reported and leaves the offset unset,
// so read_chain then does nothing.
void Repair::read_startxref() {
  const size_t n = B.size();
  const std::span<const uint8_t> tail = B.subspan(n - std::min(n, kRepairTailWindow));
  std::optional<std::string> token;
  uint64_t from = 0;
  while (auto hit = find_from(tail, kStartxref, from)) {
    from = *hit + 1;
    size_t p = *hit + kStartxref.size();
    const size_t ws = p;
    while (p < tail.size() && is_white(tail[p])) ++p;
    // White space and at least one more byte must follow the word. A hit without them is skipped,
    // and the value of an earlier one stays in force.
    if (p == ws || p >= tail.size()) continue;
    size_t e = p;
    while (e < tail.size() && !is_white(tail[e])) ++e;
    // The value is quoted in the report when it is broken, so bytes that are not valid UTF-8 are
    // replaced first.
    token = utf8_lossy(as_text(tail.subspan(p, e - p)));
  }
  if (!token) {
    rep("startxref", "Missing startxref pointer; rebuilt cross-reference table by scanning objects.");
    return;
  }
  uint64_t value = 0;
  bool digits = !token->empty() && std::all_of(token->begin(), token->end(), [](char c) { return c >= '0' && c <= '9'; });
  bool ok = false;
  if (digits) {
    auto r = std::from_chars(token->data(), token->data() + token->size(), value);
    // Zero, a value at or past the end of the input, and digits that overflow 64 bits are all
    // treated as broken.
    ok = r.ec == std::errc() && value != 0 && value < n;
  }
  if (!ok) {
    rep("broken-startxref",
        fmt::format("Broken startxref offset ({}); rebuilt cross-reference table by scanning objects.", *token));
    return;
  }
  // Kept before the target is examined. read_chain starts from the same offset and makes its own
  // check of what stands there.
  startxref = value;
  Lexer L(B, value);
  Token t = next_token(L);
  if (t.is_keyword("xref")) {
    check_classic_table(L);
    return;
  }
  if (t.is(TokenKind::Number)) {
    // Number, number and "obj" mean that an ordinary object starts here, which can be a
    // cross-reference stream.
    Token g = next_token(L);
    Token k = next_token(L);
    if (g.is(TokenKind::Number) && k.is_keyword("obj")) {
      check_xref_stream(L, value);
      return;
    }
  }
  rep("startxref", fmt::format("startxref offset {} did not point to a valid xref table.", value));
}

// Expects the lexer right after the "xref" keyword. It reads the whole table first and compares it
// with the scan in both directions afterwards. Broken syntax ends with one report and no
// comparison, since a half-read table would make sound objects look missing.
void Repair::check_classic_table(Lexer& L) {
  const size_t n = B.size();
  std::map<uint64_t, uint64_t> xref;
  bool damaged = false;
  while (L.position < n) {
    Token t = next_token(L);
    if (t.is(TokenKind::End)) {
      damaged = true;
      break;
    }
    if (t.is_keyword("trailer")) {
      if (auto d = parse_dictionary_at(B, L.position, &offsets)) trailer = std::move(*d->dict_or_stream_dict_mut());
      break;
    }
    if (!t.is(TokenKind::Number) || !t.is_integer) {
      damaged = true;
      break;
    }
    Token c = next_token(L);
    if (!c.is(TokenKind::Number) || !c.is_integer || !(c.number >= 0)) {
      damaged = true;
      break;
    }
    const int64_t start = token_integer(t);
    const int64_t count = token_integer(c);
    // The count comes from the file and may be far too large. The first triple that does not look
    // like a row ends the loop, so running out of input stops it as well.
    for (int64_t i = 0; i < count; ++i) {
      Token off = next_token(L);
      Token gen = next_token(L);
      Token kind = next_token(L);
      if (!off.is(TokenKind::Number) || !gen.is(TokenKind::Number) || !kind.is(TokenKind::Keyword) ||
          kind.text.size() != 1) {
        damaged = true;
        break;
      }
      // Rows marked "f" are free numbers and name no object to compare.
      if (kind.text != "n") continue;
      // Signed overflow is undefined, so a start close to the maximum is clamped instead of added
      // to.
      const int64_t number = start > INT64_MAX - i ? INT64_MAX : start + i;
      // Rows above the scan's limit name objects the repair ignores: nothing to compare.
      if (number > 0 && static_cast<uint64_t>(number) <= kMaxRepairObjectNumber)
        xref[static_cast<uint64_t>(number)] = to_u64_saturating(off.number);
    }
    if (damaged) break;
  }
  if (damaged) {
    trailer.reset();
    rep("xref-table", "Damaged cross-reference table syntax; rebuilt cross-reference table by scanning objects.");
    return;
  }
  // A row is checked against the header the scan found: object 5 listed at 1000 but scanned at
  // 1012 is reported as relocated to 1012. The loop after this one looks the other way, for
  // scanned objects without a row.
  for (const auto& [number, offset] : xref) {
    auto it = number <= kMax32 ? scan.table.find(static_cast<uint32_t>(number)) : scan.table.end();
    if (it == scan.table.end()) {
      rep("wrong-xref-offsets",
          fmt::format("Cross-reference entry for object {} pointed to missing object at offset {}.", number, offset),
          report_object(number));
    } else if (it->second.offset != offset) {
      rep("wrong-xref-offsets",
          fmt::format("Object {} cross-reference offset {} was wrong; relocated to scanned offset {}.", number, offset,
                      it->second.offset),
          report_object(number));
    }
  }
  for (const auto& [number, entry] : scan.table) {
    if (!xref.count(number)) {
      rep("xref-table", fmt::format("Object {} at offset {} was missing from cross-reference table.", number, entry.offset),
          report_object(number));
    }
  }
  if (!trailer) {
    rep("trailer", "Missing trailer dictionary after cross-reference table; reconstructed trailer.");
  } else if (!trailer->contains("Root")) {
    rep("trailer", "Trailer dictionary was missing /Root; reconstructed catalog reference.");
  }
  xref_readable = true;
}

// Expects the lexer right after "N G obj". Direct entries are compared with the scan, and
// compressed ones fill members for the loss reports of unpack_object_streams.
void Repair::check_xref_stream(Lexer& L, uint64_t startxref) {
  RepairParseContext ctx;
  ctx.bytes = B;
  auto obj = parse_repair_object(L, ctx, 0);
  const Stream* s = obj ? obj->stream_if() : nullptr;
  const PdfObject* type = s ? s->dict.find("Type") : nullptr;
  if (!type || !type->is_name("XRef")) {
    rep("startxref", fmt::format("startxref offset {} did not point to a valid xref table or XRef stream.", startxref));
    return;
  }
  // No object has been rebuilt yet, so the decoder gets an empty document to look references up
  // in.
  const Document lookup = new_document();
  auto data = decode_stream(s->data.bytes(), s->dict, lookup);
  if (!data) {
    rep("xref-table", "Damaged cross-reference stream; rebuilt cross-reference table by scanning objects.");
    return;
  }
  // The dictionary of a cross-reference stream also serves as the trailer, holding Root and, if
  // present, Encrypt.
  trailer = clone_dict(s->dict);
  xref_readable = true;
  const auto layout = read_xref_stream_layout(s->dict);
  if (!layout) return;
  for_each_xref_stream_row(*data, *layout, [&](const XrefStreamRow& r) {
    const uint64_t number = add_saturating(r.first, r.index);
    if (number == 0 || number > kMaxRepairObjectNumber) return;
    // A type 1 row gives a file offset in its second field. A type 2 row gives the number of the
    // object stream there, and 0 is skipped because no object can have that number.
    if (r.type == 1) {
      auto it = number <= kMax32 ? scan.table.find(static_cast<uint32_t>(number)) : scan.table.end();
      if (it == scan.table.end()) {
        rep("xref-offsets",
            fmt::format("Object {} XRef stream offset {} did not match actual offset missing.", number, r.field2),
            report_object(number));
      } else if (it->second.offset != r.field2) {
        rep("xref-offsets",
            fmt::format("Object {} XRef stream offset {} did not match actual offset {}.", number, r.field2,
                        it->second.offset),
            report_object(number));
      }
    } else if (r.type == 2 && r.field2 != 0) {
      members[r.field2].insert(number);
    }
  });
}

// The rows of one cross-reference stream, for numbers no newer section named.
void Repair::chain_stream_rows(const Stream& s) {
  const Document lookup = new_document();
  auto data = decode_stream(s.data.bytes(), s.dict, lookup);
  if (!data) return;
  const auto layout = read_xref_stream_layout(s.dict);
  // A field wider than 8 bytes does not fit 64 bits, so a section with such a layout adds nothing
  // to the chain.
  if (!layout || layout->widths[0] > 8 || layout->widths[1] > 8 || layout->widths[2] > 8) return;
  for_each_xref_stream_row(*data, *layout, [&](const XrefStreamRow& r) {
    const uint64_t number = add_saturating(r.first, r.index);
    if (number == 0 || number > kMaxRepairObjectNumber) return;
    const auto n = static_cast<uint32_t>(number);
    if (r.type == 1) {
      // Sections are read newest first and emplace does not overwrite, so an older section cannot
      // change a number that is already named.
      chain.emplace(n, ChainEntry{false, r.field2, 0});
    } else if (r.type == 2 && r.field2 != 0 && r.field2 <= kMax32) {
      chain.emplace(n, ChainEntry{true, 0, static_cast<uint32_t>(r.field2)});
    }
  });
}

// The file's own chain from startxref back through /Prev (and /XRefStm), read leniently: a
// section that does not read ends the chain, and only what it gave so far counts. Which entry
// a number gets decides nothing alone: it wins only where it names a readable object.
void Repair::read_chain() {
  if (!startxref) return;
  // Offsets already visited are skipped, so a Prev that points back into the chain cannot loop.
  std::unordered_set<uint64_t> seen;
  std::vector<uint64_t> pending{*startxref};
  const size_t n = B.size();
  // Follows offsets that lie inside the input and above 0. The comparison is made on the double,
  // before any conversion.
  auto next_offset = [&](const Dictionary& d, std::string_view key) {
    const PdfObject* v = d.find(key);
    if (v && v->is_number() && v->as_number() > 0 && v->as_number() < static_cast<double>(n))
      pending.push_back(to_u64_saturating(v->as_number()));
  };
  while (!pending.empty() && seen.size() < kMaxChainSections) {
    const uint64_t at = pending.back();
    pending.pop_back();
    if (at >= n || !seen.insert(at).second) continue;
    Lexer L(B, at);
    Token t = next_token(L);
    if (t.is_keyword("xref")) {
      // Rows are held back until the section has been read as far as its trailer, so a table that
      // breaks off half-way adds nothing to the chain.
      std::vector<std::pair<uint32_t, uint64_t>> rows;
      bool ok = true;
      for (;;) {
        Token a = next_token(L);
        if (a.is_keyword("trailer")) break;
        Token c = next_token(L);
        if (!a.is(TokenKind::Number) || !a.is_integer || !c.is(TokenKind::Number) || !c.is_integer || c.number < 0) {
          ok = false;
          break;
        }
        const int64_t first = token_integer(a);
        const int64_t count = token_integer(c);
        for (int64_t i = 0; i < count && ok; ++i) {
          Token off = next_token(L);
          Token gen = next_token(L);
          Token kind = next_token(L);
          if (!off.is(TokenKind::Number) || !gen.is(TokenKind::Number) || !kind.is(TokenKind::Keyword) ||
              kind.text.size() != 1) {
            ok = false;
            break;
          }
          const int64_t number = first > INT64_MAX - i ? INT64_MAX : first + i;
          if (kind.text == "n" && number > 0 && static_cast<uint64_t>(number) <= kMaxRepairObjectNumber)
            rows.emplace_back(static_cast<uint32_t>(number), to_u64_saturating(off.number));
        }
        if (!ok) break;
      }
      if (!ok) return;
      for (const auto& [number, offset] : rows) chain.emplace(number, ChainEntry{false, offset, 0});
      auto d = parse_dictionary_at(B, L.position, &offsets);
      if (!d) return;
      const Dictionary& trailer_dict = *d->dict_or_stream_dict();
      // The stream of a hybrid section comes before the older sections.
      next_offset(trailer_dict, "Prev");
      // Pending is a stack: XRefStm is pushed last and therefore read first, which lets its
      // entries win over those reached through Prev.
      next_offset(trailer_dict, "XRefStm");
      continue;
    }
    Token g = next_token(L);
    Token k = next_token(L);
    // Neither a table nor an object stands here, so the chain ends with the entries collected so
    // far.
    if (!t.is(TokenKind::Number) || !g.is(TokenKind::Number) || !k.is_keyword("obj")) return;
    RepairParseContext ctx;
    ctx.bytes = B;
    auto obj = parse_repair_object(L, ctx, 0);
    const Stream* xs = obj ? obj->stream_if() : nullptr;
    const PdfObject* type = xs ? xs->dict.find("Type") : nullptr;
    if (!type || !type->is_name("XRef")) return;
    chain_stream_rows(*xs);
    next_offset(xs->dict, "Prev");
  }
}

// The last occurrence that yields a dictionary wins. Every occurrence followed by "<<" does
// (a dictionary parse never fails), so the occurrences are tried from the end and the first
// success ends the search: one parse instead of one per occurrence.
void Repair::find_trailer() {
  std::vector<uint64_t> found;
  bounded_hits(B, hits.trailer, kTrailer.size(), found);
  for (auto it = found.rbegin(); it != found.rend(); ++it) {
    const uint64_t k = *it;
    Lexer probe(B, k + kTrailer.size());
    skip_whitespace_and_comments(probe);
    // Passes over the word where no dictionary follows, for instance in running text, and checks
    // that both bytes lie inside the input.
    if (probe.position + 1 >= B.size() || B[probe.position] != '<' || B[probe.position + 1] != '<') continue;
    if (auto d = parse_dictionary_at(B, k + kTrailer.size(), &offsets)) {
      trailer = std::move(*d->dict_or_stream_dict_mut());
      return;
    }
  }
}

// Takes the scanned numbers in ascending order, picks the header to use and parses the object
// there. The outcome is one of four: stored in the document, set aside as an object stream, left
// out as an old cross-reference stream, or reported as lost.
void Repair::rebuild_objects() {
  const size_t n = B.size();
  RepairParseContext ctx;
  ctx.boundaries = &boundaries;
  ctx.bytes = B;
  ctx.header_offsets = &offsets;
  ctx.source = source;
  for (const auto& [number, entry] : scan.table) {
    uint64_t o = entry.offset;
    // The chain's own offset wins over the last header when a header for the number stands
    // there (an object an update replaced may still be written later in the file).
    if (auto c = chain.find(number); c != chain.end() && !c->second.compressed && c->second.offset != o &&
                                     c->second.offset < n) {
      // The chain's offset is accepted when the same object number and "obj" really stand there.
      // With object 5 at 100 and 900 and the chain naming 100, the copy at 100 is used; an offset
      // into other data leaves 900 in place.
      Lexer probe(B, c->second.offset);
      Token pa = next_token(probe);
      Token pg = next_token(probe);
      Token pk = next_token(probe);
      if (pa.is(TokenKind::Number) && pa.is_integer && pa.number == number && pg.is(TokenKind::Number) &&
          pk.is_keyword("obj"))
        o = c->second.offset;
    }
    // Remembers the place and whether the chain named it, so that unpack_object_streams can decide
    // if a compressed copy should replace this one.
    sources[number] = StoredSource{o, chain_names_offset(number, o)};
    Lexer L(B, std::min<uint64_t>(o, n));
    Token a = next_token(L);
    Token g = next_token(L);
    Token k = next_token(L);
    if (!a.is(TokenKind::Number) || !g.is(TokenKind::Number) || !k.is_keyword("obj")) {
      los("corrupted-object", fmt::format("Object {} had a malformed object header and could not be recovered.", number),
          report_object(number));
      continue;
    }
    // One context serves all objects, so the damage flag of the previous object must be cleared
    // before the next parse.
    ctx.syntax_damaged = false;
    auto obj = parse_repair_object(L, ctx, 0);
    if (!obj) {
      los("corrupted-object", fmt::format("Object {} could not be parsed and was lost.", number), report_object(number));
      continue;
    }
    Token after = next_token(L);
    const bool closed = after.is_keyword("endobj");
    const bool clean = closed && !ctx.syntax_damaged;
    if (!obj->is_stream()) {
      if (clean) {
        set_object(doc, number, std::move(*obj));
      } else if (closed || L.position < n) {
        // Something still follows the object, so its value was not cut off by the end of the input
        // and is kept despite the damage.
        rep("object-syntax", fmt::format("Recovered object {} with minor syntax damage.", number), report_object(number));
        set_object(doc, number, std::move(*obj));
      } else {
        // With no "endobj" and no input left, the value may be incomplete even though it parsed,
        // so it is dropped rather than stored in part.
        los("truncated-object",
            fmt::format("Object {} at end of truncated file was incomplete and could not be recovered.", number),
            report_object(number));
        rep("truncated-object", fmt::format("Removed incomplete trailing object {}.", number), report_object(number));
      }
      continue;
    }
    Stream& stream = obj->as_stream_mut();
    bool decoded = false;
    std::optional<uint64_t> length;
    if (!clean) {
      // The search starts past the object's own header, which is a boundary itself. For an object
      // at 200 with the next boundary at 500, "endstream" is looked for in bytes 200 to 511.
      const uint64_t limit = next_boundary(&boundaries, add_saturating(o, kHeaderSkip), n);
      const uint64_t window_end = std::min<uint64_t>(add_saturating(limit, kEndstreamSlack), n);
      bool ok = false;
      if (o < window_end) ok = find_from(B.first(window_end), "endstream", o).has_value();
      // For a damaged stream, finding "endstream" is not enough; its data must decode as well. The
      // result is remembered below so that a good stream is not decoded twice.
      if (ok) ok = stream_decodes(stream, doc, length);
      if (!ok) {
        los("truncated-object",
            fmt::format("Stream object {} was truncated or unreadable and could not be recovered.", number),
            report_object(number));
        rep("truncated-object", fmt::format("Removed truncated stream object {}.", number), report_object(number));
        continue;
      }
      decoded = true;
    }
    const PdfObject* type = stream.dict.find("Type");
    // Its offsets describe the old file and mean nothing for the rebuilt document.
    if (type && type->is_name("XRef")) continue;
    // Held back until the direct objects are in place, because whether a member is stored depends
    // on what the document already has under its number. The stream is moved out, so obj must not
    // be used after this.
    if (type && type->is_name("ObjStm")) {
      object_streams.emplace(number, std::move(stream));
      object_stream_offsets[number] = o;
      continue;
    }
    // The syntax around this stream was fine, so this is the first time its data is tried.
    if (!decoded && !stream_decodes(stream, doc, length)) {
      los("corrupted-stream", fmt::format("Stream object {} had corrupted compressed data and could not be decoded.", number),
          report_object(number));
      rep("corrupted-stream", fmt::format("Removed unreadable stream object {}.", number), report_object(number));
      continue;
    }
    if (length) {
      const std::span<const uint8_t> raw = stream.data.bytes();
      // Address and size are stored with the length so that known_decoded_length can tell whether
      // a stream still has the same data.
      decoded_lengths[number] = KnownDecodedLength{raw.data(), raw.size(), *length};
    }
    set_object(doc, number, std::move(*obj));
  }
}

// Whether a reference still reachable from the trailer names a number above the limit (the
// structure recovery refuses the references it would have removed).
bool refers_above_limit(const Document& doc) {
  std::vector<uint32_t> reached;
  std::unordered_set<uint32_t> visited;
  // The trailer is wrapped as an object to serve as the starting point, so numbers that nothing
  // leads to from there do not cause a refusal.
  collect_reachable(doc, PdfObject::dict(clone_dict(doc.trailer)), reached, visited);
  for (uint32_t n : visited) {
    if (n > kMaxRepairObjectNumber) return true;
  }
  return false;
}

// Decodes each set-aside stream, reads its table of member numbers and offsets, and stores the
// members that the document lacks or that win over the stored copy. Damage is reported and the
// next stream is taken; no path in here returns an error.
tl::expected<void, EngineError> Repair::unpack_object_streams() {
  static const std::set<uint64_t> kNone;
  for (const auto& item : object_streams) {
    const uint32_t s = item.first;
    const Stream& stream = item.second;
    // Members are known in advance only when startxref led to a cross-reference stream. Otherwise
    // the list is empty and losses are reported from the stream's own table alone.
    auto mit = members.find(s);
    const std::set<uint64_t>& listed = mit == members.end() ? kNone : mit->second;
    // The range test comes first, because narrowing a larger number to 32 bits could hit an
    // unrelated object.
    auto has = [&](uint64_t m) { return m <= kMax32 && doc.objects.count(static_cast<uint32_t>(m)) != 0; };
    auto lost_listed = [&]() {
      for (uint64_t m : listed) {
        if (!has(m))
          los("lost-object-stream-member", fmt::format("Object {} in corrupted object stream {} was lost.", m, s),
              report_object(m));
      }
    };
    const uint64_t stream_position = object_stream_offsets[s];
    // Whether this stream's member takes the place of the object stored under its number: the
    // chain names this stream for it, or the chain does not decide and this stream stands
    // later in the file than where the stored object came from.
    auto member_wins = [&](uint32_t m, uint32_t stream_number) {
      auto src = sources.find(m);
      if (src == sources.end() || src->second.from_chain) return false;
      if (chain_names_member(m, stream_number)) return true;
      // With the chain silent, position in the file decides: against an object stored from 300, a
      // stream at 900 replaces it and a stream at 200 does not.
      return stream_position > src->second.position;
    };
    auto data = decode_stream_object(doc, stream);
    // A plain Flate stream damaged somewhere keeps what inflated before the damage: the
    // members that lie wholly inside it are read as usual.
    bool partial = false;
    if (!data && plain_flate(stream)) {
      Bytes prefix = flate_decode_prefix(stream.data.bytes());
      if (!prefix.empty()) {
        data = std::move(prefix);
        partial = true;
        rep("corrupted-object-stream",
            fmt::format("Object stream {} was damaged; kept the {} bytes that decompressed before the damage.", s,
                        data->size()),
            report_object(s));
        los("corrupted-object-stream",
            fmt::format("Object stream {} could not be fully decompressed; objects stored after the damage were lost.", s),
            report_object(s));
      }
    }
    if (!data) {
      rep("corrupted-object-stream", fmt::format("Object stream {} was corrupted and bypassed during recovery.", s),
          report_object(s));
      los("corrupted-object-stream",
          fmt::format("Object stream {} could not be decompressed; objects stored only inside it were lost.", s),
          report_object(s));
      lost_listed();
      continue;
    }
    const Bytes& d = *data;
    const double count = number_or_zero(dict_get(doc, stream.dict, "N"));
    const double first_value = number_or_zero(dict_get(doc, stream.dict, "First"));
    // Written as a negated positive test so that NaN, which fails any comparison, is refused too.
    if (!(count > 0 && first_value >= 0 && first_value <= static_cast<double>(d.size()))) {
      rep("corrupted-object-stream", fmt::format("Object stream {} had invalid /N or /First header entries and was bypassed.", s),
          report_object(s));
      los("corrupted-object-stream", fmt::format("Object stream {} header was damaged.", s), report_object(s));
      lost_listed();
      continue;
    }
    const uint64_t first = to_u64_saturating(first_value);
    const uint64_t wanted = to_u64_saturating(count);
    std::set<uint64_t> read;
    // A count such as 0.5 passes the check above but is cut to 0 here. No member is read then, and
    // the listed ones are reported as lost at the end.
    if (wanted > 0) {
      std::vector<std::pair<uint64_t, uint64_t>> pairs;
      Lexer L(d.data(), d.size());
      // The table ends where the first member begins, so reading stops there even if N promises
      // more pairs.
      while (L.position < first && pairs.size() < wanted) {
        Token a = next_token(L);
        Token b = next_token(L);
        if (!a.is(TokenKind::Number) || !b.is(TokenKind::Number) || b.number < 0 || std::isnan(b.number)) break;
        const uint64_t member = std::min(to_u64_saturating(a.number), kMax32);
        pairs.emplace_back(member, to_u64_saturating(b.number));
      }
      if (pairs.size() < wanted) {
        rep("corrupted-object-stream",
            fmt::format("Object stream {} had a damaged member offset table; recovered {} header entries.", s, pairs.size()),
            report_object(s));
        if (pairs.empty())
          los("corrupted-object-stream", fmt::format("Object stream {} had no readable member entries.", s), report_object(s));
      }
      for (size_t i = 0; i < pairs.size(); ++i) {
        const uint64_t m = pairs[i].first;
        // Numbers above the scan's limit are ignored like their headers, and not reported.
        if (m > kMaxRepairObjectNumber) continue;
        // Member offsets count from First. With First 11 and the table "10 0 11 25", object 10
        // spans bytes 11 to 35 and object 11 starts at 36.
        const uint64_t start = add_saturating(first, pairs[i].second);
        // The last member has no successor, so its end is unknown and is marked by the maximum. In
        // a partly inflated stream that counts as possibly cut off.
        const uint64_t next = i + 1 < pairs.size() ? add_saturating(first, pairs[i + 1].second) : UINT64_MAX;
        const uint64_t end = std::min<uint64_t>(next, d.size());
        // In a kept prefix a member whose end is not known to lie inside it may be cut off.
        if (partial && next > d.size()) {
          if (!has(m))
            los("lost-object-stream-member", fmt::format("Object {} in corrupted object stream {} was lost.", m, s),
                report_object(m));
          // Marks the member as dealt with, so the closing loop does not report it a second time.
          read.insert(m);
          continue;
        }
        // Offsets that do not increase end up in the else branch as well: 25 followed by 10 puts
        // the end before the start.
        if (start < end && start < d.size()) {
          // A number the document already holds is neither stored nor reported again, so its
          // member need not be parsed, unless the member replaces it.
          const bool replaces = has(m) && member_wins(static_cast<uint32_t>(m), s);
          if (has(m) && !replaces) {
            read.insert(m);
            continue;
          }
          // The parser sees the bytes of this member alone, so a damaged one cannot run on into
          // its neighbour.
          const std::span<const uint8_t> slice(d.data() + start, end - start);
          Lexer ML(slice);
          RepairParseContext ctx;
          ctx.bytes = slice;
          auto member = parse_repair_object(ML, ctx, 0);
          if (!member || member->is_null() || ctx.syntax_damaged) {
            if (!has(m)) {
              los("corrupted-object-stream-member", fmt::format("Object {} inside object stream {} was corrupted and lost.", m, s),
                  report_object(m));
              rep("corrupted-object-stream", fmt::format("Skipped corrupted member {} in object stream {}.", m, s),
                  report_object(s));
            }
            continue;
          }
          read.insert(m);
          if (has(m) && !replaces) continue;
          // Object 0 cannot be referred to.
          if (m == 0) continue;
          const auto number = static_cast<uint32_t>(m);
          set_object(doc, number, std::move(*member));
          // The new origin is recorded so that a stream handled later is compared with this copy
          // and not with the one it replaced.
          sources[number] = StoredSource{stream_position, chain_names_member(number, s)};
          // A length noted for the replaced object does not belong to the new one.
          decoded_lengths.erase(number);
        } else if (!has(m)) {
          los("corrupted-object-stream-member",
              fmt::format("Object {} in object stream {} had an out-of-range offset and was lost.", m, s), report_object(m));
          rep("corrupted-object-stream", fmt::format("Skipped out-of-range member {} in object stream {}.", m, s),
              report_object(s));
        }
      }
    }
    // Catches members that the cross-reference stream placed here but that were neither read from
    // this stream nor stored from elsewhere.
    for (uint64_t m : listed) {
      if (!read.count(m) && !has(m))
        los("lost-object-stream-member", fmt::format("Object {} in object stream {} was not recoverable.", m, s),
            report_object(m));
    }
  }
  return {};
}

// Source is null when the caller has a plain span; otherwise it must be the buffer that bytes
// views.
tl::expected<RepairOutcome, EngineError> repair_bytes(std::span<const uint8_t> bytes, SharedBytes source) {
  Repair r;
  r.B = bytes;
  r.source = std::move(source);
  const size_t n = bytes.size();

  // Header, then the object scan.
  std::optional<uint64_t> header;
  const std::span<const uint8_t> head = bytes.first(std::min(n, kRepairHeaderWindow));
  if (auto h = find_from(head, "%PDF-", 0)) header = *h;
  r.hits = find_keywords(bytes);
  r.scan = scan_headers(bytes, r.hits.obj);
  // The table is walked in ascending order, so each entry belongs at the end and the hint is
  // right.
  for (const auto& [number, entry] : r.scan.table) r.offsets.emplace_hint(r.offsets.end(), number, entry.offset);

  if (!header) {
    // A missing header alone is survivable. With no object header either there is nothing to
    // rebuild from.
    if (r.scan.table.empty())
      return tl::unexpected(repair_job_error("CORRUPT_PDF", kRepairCorruptMessage, ErrorCode::DAMAGED));
    r.rep("header", "Missing %PDF- header; recovered PDF objects by scanning.");
  } else if (*header > 0) {
    r.rep("header", fmt::format("PDF header was shifted to byte offset {}.", *header));
  }

  // End marker.
  {
    std::span<const uint8_t> tail = bytes.subspan(n - std::min(n, kRepairTailWindow));
    // Trailing white space is stripped first, so a marker followed by a line break still counts.
    size_t e = tail.size();
    while (e > 0 && is_white(tail[e - 1])) --e;
    if (e < 5 || as_text(tail.subspan(e - 5, 5)) != "%%EOF")
      r.rep("truncated-eof", "Missing %%EOF marker at the end of the file; scanned for surviving objects.");
  }

  // The order matters: read_chain needs the offset found here, and the search for a "trailer" word
  // is the fallback when this step yields no trailer.
  r.read_startxref();
  r.read_chain();
  if (!r.trailer) r.find_trailer();
  // Checked before any object is rebuilt. Nothing here decrypts, so the compressed streams of an
  // encrypted file would be taken for corrupted ones and removed.
  if (r.trailer && r.trailer->contains("Encrypt"))
    return tl::unexpected(repair_job_error("ENCRYPTED_PDF", kRepairEncryptedMessage, ErrorCode::UNSUPPORTED));

  // Where stream data must end at the latest.
  r.boundaries = r.scan.headers;
  bounded_hits(bytes, r.hits.endobj, 6, r.boundaries);
  bounded_hits(bytes, r.hits.xref, 4, r.boundaries);
  bounded_hits(bytes, r.hits.trailer, 7, r.boundaries);
  bounded_hits(bytes, r.hits.startxref, 9, r.boundaries);
  r.boundaries.insert(r.boundaries.end(), r.hits.eof.begin(), r.hits.eof.end());
  // The raw hits have served their purpose and can be numerous, so their memory is released before
  // the objects are built.
  r.hits = KeywordHits{};
  // The kinds were appended one after another, so the combined list is not yet in file order.
  std::sort(r.boundaries.begin(), r.boundaries.end());

  r.rebuild_objects();
  if (auto unpacked = r.unpack_object_streams(); !unpacked) return tl::unexpected(std::move(unpacked.error()));

  std::set<uint32_t> stream_numbers;
  for (const auto& [number, stream] : r.object_streams) stream_numbers.insert(number);
  int64_t counted_pages = -1;
  auto recovered =
      recover_document_structure(r.doc, r.trailer, stream_numbers, bytes, r.repaired, r.lost, &counted_pages);
  if (!recovered) {
    const RepairRefusal& f = recovered.error();
    return tl::unexpected(repair_job_error(f.reason, f.message, f.code));
  }

  // Numbers above the limit were ignored; a rebuilt document that still needs one of them has
  // really lost something, so it is refused rather than handed back smaller.
  if (refers_above_limit(r.doc))
    return tl::unexpected(repair_job_error("REPAIR_LIMIT", kRepairLimitMessage, ErrorCode::LIMIT_EXCEEDED));

  RepairOutcome out;
  out.input_needed_repair = !r.repaired.empty() || !r.lost.empty() || !r.xref_readable;
  out.document = std::move(r.doc);
  out.repaired = std::move(r.repaired);
  out.lost = std::move(r.lost);
  // These entries hold addresses of stream data, so they are useful only while the document next
  // to them keeps that data.
  out.decoded_lengths = std::move(r.decoded_lengths);
  out.counted_pages = counted_pages;
  return out;
}

}  // namespace

// Gives the length only if the stream still has the very buffer and size it was measured on.
// Replaced data or a changed filter yields nothing, and the caller has to measure for itself.
std::optional<uint64_t> known_decoded_length(const KnownDecodedLengths& known, uint32_t number, const Stream& stream) {
  auto it = known.find(number);
  if (it == known.end() || !plain_flate(stream)) return std::nullopt;
  const std::span<const uint8_t> raw = stream.data.bytes();
  if (raw.data() != it->second.data || raw.size() != it->second.size) return std::nullopt;
  return it->second.decoded;
}

// Carries lengths over to another document, whose numbers and buffers may differ, by matching the
// compressed bytes. The data behind the known entries is read here, so it must still be alive.
KnownDecodedLengths matching_decoded_lengths(const KnownDecodedLengths& known, const Document& other) {
  auto key = [](std::span<const uint8_t> raw) {
    return std::hash<std::string_view>{}(std::string_view(reinterpret_cast<const char*>(raw.data()), raw.size()));
  };
  // Different data can share a hash, so several entries per key are kept and the bytes are
  // compared in full before a length is taken over.
  std::unordered_multimap<size_t, const KnownDecodedLength*> by_content;
  by_content.reserve(known.size());
  for (const auto& [number, entry] : known) by_content.emplace(key({entry.data, entry.size}), &entry);
  KnownDecodedLengths out;
  if (by_content.empty()) return out;
  for (const auto& [number, entry] : other.objects) {
    const Stream* stream = entry.object.stream_if();
    if (!stream || !plain_flate(*stream)) continue;
    const std::span<const uint8_t> raw = stream->data.bytes();
    auto [from, to] = by_content.equal_range(key(raw));
    for (auto it = from; it != to; ++it) {
      const KnownDecodedLength& k = *it->second;
      if (k.size == raw.size() && std::equal(raw.begin(), raw.end(), k.data)) {
        // The new entry points at the other document's buffer, so known_decoded_length accepts it
        // for that document's streams. One match is enough, as equal bytes inflate to the same
        // length.
        out[number] = KnownDecodedLength{raw.data(), raw.size(), k.decoded};
        break;
      }
    }
  }
  return out;
}

tl::expected<RepairOutcome, EngineError> repair_document(std::span<const uint8_t> bytes) {
  return repair_bytes(bytes, nullptr);
}

tl::expected<RepairOutcome, EngineError> repair_document(const SharedBytes& input) {
  static const Bytes kEmpty;
  // A null input is handled like an empty one and ends in the corrupt-file error, since neither a
  // header nor an object can be found in it.
  if (!input) return repair_bytes(kEmpty, nullptr);
  return repair_bytes(*input, input);
}

}  // namespace tesk::pdf
