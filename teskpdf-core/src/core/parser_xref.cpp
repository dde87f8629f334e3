// Cross-reference chains (newest section first, with a visited set and the free set), object
// stream expansion under a buffer budget, and the raw scan for "N G obj" headers.
#include "core/parser_xref.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <unordered_set>

#include "core/filters.hpp"
#include "core/lexer.hpp"
#include "core/parser.hpp"

namespace tesk::pdf {
namespace {


bool is_type(const Dictionary& d, std::string_view type) {
  const PdfObject* t = d.find("Type");
  return t && t->is_name(type);
}

// Flate expands data at most about this much; a failed decode is charged what it could
// have inflated before failing.
constexpr uint64_t kMaxFlateExpansion = 1032;

// Decoding of cross-reference and object streams under a total: every stream is capped by
// the filters, but a file can hold thousands of streams that each inflate to the cap.
struct DecodeBudget {
  uint64_t left;

  std::optional<Bytes> decode(const Stream& stream, const Document& doc) {
    if (left == 0) return std::nullopt;
    auto raw = stream.data.bytes();
    auto result = decode_stream(raw, stream.dict, doc);
    uint64_t cost = result ? result->size()
                           : std::min<uint64_t>(kMaxDecodedStreamBytes,
                                                std::max<uint64_t>(raw.size(), 1) * kMaxFlateExpansion);
    if (cost > left) {
      left = 0;
      return std::nullopt;
    }
    left -= cost;
    if (!result) return std::nullopt;
    return std::move(*result);
  }
};

// "N G obj" with numbers of any form (cross-reference stream sections); the first number.
std::optional<double> read_loose_header(Lexer& lx) {
  Token n = next_token(lx);
  if (n.kind != TokenKind::Number) return std::nullopt;
  Token g = next_token(lx);
  if (g.kind != TokenKind::Number) return std::nullopt;
  Token o = next_token(lx);
  if (!o.is_keyword("obj")) return std::nullopt;
  return n.number;
}

// An integer-or-truncated-real value of 0 or more, as u64; else 0.
uint64_t nonnegative_value(const PdfObject* o) {
  auto v = integer_value(o);
  return v && *v > 0 ? static_cast<uint64_t>(*v) : 0;
}

// The sections of a sound chain do not overlap, so reading them touches each byte of the file
// about once. A chain whose sections keep re-reading the same bytes (overlapping tables, or
// trailers with unclosed strings running over the rest of the file) is unusable past this
// many times the file size; the loader then scans the file instead.
constexpr uint64_t kChainWorkPerByte = 4;
constexpr uint64_t kChainWorkSlack = 65536;

struct ChainReader {
  std::span<const uint8_t> bytes;
  uint64_t shift;
  Document& doc;
  std::unordered_set<uint64_t> visited;
  FreeSet free_set;
  uint64_t work = 0;  // bytes of section syntax read so far (stream data excluded)
  DecodeBudget decoder{kXrefStreamDecodeBudget};

  void count_work(uint64_t from, uint64_t to) { work += to > from ? to - from : 0; }
  bool over_budget() const { return work / kChainWorkPerByte > size() + kChainWorkSlack; }

  uint64_t size() const { return bytes.size(); }

  // Reads the stream at c as a cross-reference stream; none when it is not one.
  std::optional<Stream> stream_object_at(uint64_t c, bool& header_ok) {
    Lexer lx(bytes, c);
    auto first = read_loose_header(lx);
    header_ok = first.has_value();
    if (!first) return std::nullopt;
    doc.xref_stream_numbers.insert(clamp_u32(*first));
    auto parsed = parse_object(lx, doc.source, doc, 0);
    if (!parsed) return std::nullopt;
    const Stream* st = parsed->object.stream_if();
    const ByteWindow* w = st ? st->data.shared_window() : nullptr;
    count_work(c, w ? w->start : parsed->end);
    if (!st) return std::nullopt;
    return std::move(parsed->object.as_stream_mut());
  }

  void hybrid_stream(const Dictionary& trailer) {
    auto xs = integer_value(trailer.find("XRefStm"));
    if (!xs || *xs <= 0) return;
    uint64_t at = saturating_add(static_cast<uint64_t>(*xs), shift);
    if (at >= size() || visited.count(at)) return;
    visited.insert(at);
    bool header_ok = false;
    auto stream = stream_object_at(at, header_ok);
    if (!stream) return;
    auto decoded = decoder.decode(*stream, doc);
    if (!decoded) return;
    read_xref_stream(*decoded, stream->dict, doc, shift, free_set);
  }

  // A classic section after "xref"; the next section's offset (0 ends the chain) or none.
  std::optional<uint64_t> classic(Lexer& lx) {
    const uint64_t section_start = lx.position;
    std::vector<uint32_t> section_free;
    for (;;) {
      skip_whitespace_and_comments(lx);
      Token t = next_token(lx);
      if (t.is_keyword("trailer")) break;
      if (t.kind != TokenKind::Number || !t.is_integer) return std::nullopt;
      uint32_t first = clamp_u32(t.number);
      Token c = next_token(lx);
      if (c.kind != TokenKind::Number || !c.is_integer) return std::nullopt;
      uint32_t count = clamp_u32(c.number);
      for (uint32_t i = 0; i < count; ++i) {
        Token off = next_token(lx);
        Token gen = next_token(lx);
        Token kind = next_token(lx);
        if (off.kind != TokenKind::Number || gen.kind != TokenKind::Number || kind.kind != TokenKind::Keyword ||
            (kind.text != "f" && kind.text != "n")) {
          return std::nullopt;
        }
        if (i == 0 && first == 1 && off.number == 0 && gen.number == 65535 && kind.text == "f") first = 0;
        uint32_t number = first + i;
        if (kind.text == "f") {
          section_free.push_back(number);
          continue;
        }
        int64_t offset = token_integer(off);
        if (offset <= 0) continue;
        uint64_t at = saturating_add(static_cast<uint64_t>(offset), shift);
        if (at >= size()) return std::nullopt;
        if (doc.compressed.count(number) || free_set.count(number)) continue;
        doc.offsets.emplace(number, at);
      }
    }
    auto trailer = parse_object(lx, doc.source, doc, 0);
    count_work(section_start, trailer ? trailer->end : lx.position);
    if (!trailer || !trailer->object.is_dict()) return std::nullopt;
    const Dictionary& dict = trailer->object.as_dict();
    hybrid_stream(dict);
    for (uint32_t n : section_free) {
      if (!doc.offsets.count(n) && !doc.compressed.count(n)) free_set.insert(n);
    }
    merge_trailer_keys(doc, dict);
    auto prev = integer_value(dict.find("Prev"));
    if (prev && *prev > 0) return saturating_add(static_cast<uint64_t>(*prev), shift);
    return 0;
  }

  // A cross-reference stream section at c.
  std::optional<uint64_t> stream_section(uint64_t c) {
    bool header_ok = false;
    auto stream = stream_object_at(c, header_ok);
    if (!stream || !is_type(stream->dict, "XRef")) return std::nullopt;
    merge_trailer_keys(doc, stream->dict);
    auto decoded = decoder.decode(*stream, doc);
    if (!decoded) return std::nullopt;
    read_xref_stream(*decoded, stream->dict, doc, shift, free_set);
    auto prev = integer_value(stream->dict.find("Prev"));
    if (prev && *prev >= 1) return saturating_add(static_cast<uint64_t>(*prev), shift);
    return 0;
  }

  bool run(uint64_t start) {
    uint64_t c = saturating_add(start, shift);
    if (c == 0 || c >= size()) return false;
    while (c != 0 && c < size() && !visited.count(c)) {
      visited.insert(c);
      Lexer lx(bytes, c);
      size_t before = lx.position;
      Token t = next_token(lx);
      if (t.kind == TokenKind::End) return false;
      std::optional<uint64_t> next;
      if (t.is_keyword("xref")) {
        next = classic(lx);
      } else {
        lx.position = before;
        next = stream_section(c);
      }
      if (!next || over_budget()) return false;
      c = *next;
    }
    for (uint32_t n : free_set) {
      doc.offsets.erase(n);
      doc.compressed.erase(n);
      uint32_t above = n == std::numeric_limits<uint32_t>::max() ? n : n + 1;
      if (doc.next_number < above) doc.next_number = above;
    }
    doc.xref_free_numbers = std::move(free_set);
    return true;
  }
};

}  // namespace

std::optional<int64_t> integer_value(const PdfObject* object) {
  if (!object) return std::nullopt;
  if (object->is_integer()) return object->as_integer();
  if (object->is_real()) return saturating_i64(object->as_real());
  return std::nullopt;
}

bool read_xref_chain(std::span<const uint8_t> bytes, uint64_t start, uint64_t shift, Document& doc) {
  ChainReader reader{bytes, shift, doc, {}, {}};
  return reader.run(start);
}

std::optional<XrefStreamLayout> read_xref_stream_layout(const Dictionary& dict) {
  const PdfObject* w = dict.find("W");
  if (!w || !w->is_array() || w->as_array().size() < 3) return std::nullopt;
  XrefStreamLayout layout;
  for (size_t i = 0; i < 3; ++i) layout.widths[i] = nonnegative_value(&w->as_array()[i]);
  layout.row_size = saturating_add(saturating_add(layout.widths[0], layout.widths[1]), layout.widths[2]);
  if (layout.row_size == 0) return std::nullopt;
  const PdfObject* index = dict.find("Index");
  if (index && index->is_array() && index->as_array().size() >= 2) {
    const Array& a = index->as_array();
    for (size_t i = 0; i + 1 < a.size(); i += 2) {
      layout.ranges.push_back({nonnegative_value(&a[i]), nonnegative_value(&a[i + 1])});
    }
  } else {
    layout.ranges.push_back({0, nonnegative_value(dict.find("Size"))});
  }
  return layout;
}

void read_xref_stream(std::span<const uint8_t> data, const Dictionary& dict, Document& doc, uint64_t shift,
                      FreeSet& free_set) {
  auto layout = read_xref_stream_layout(dict);
  if (!layout) return;
  // The loader takes the range values as unsigned 32-bit numbers.
  for (XrefStreamLayout::Range& r : layout->ranges) {
    r.first = static_cast<uint32_t>(r.first);
    r.count = static_cast<uint32_t>(r.count);
  }
  const uint64_t source_size = doc.source ? doc.source->size() : 0;
  for_each_xref_stream_row(data, *layout, [&](const XrefStreamRow& row) {
    const auto number = static_cast<uint32_t>(row.first + row.index);
    switch (row.type) {
      case 0:
        if (!doc.offsets.count(number) && !doc.compressed.count(number)) free_set.insert(number);
        break;
      case 1:
        if (row.field2 == 0) break;
        if (uint64_t at = saturating_add(row.field2, shift);
            at < source_size && !doc.compressed.count(number) && !free_set.count(number)) {
          doc.offsets.emplace(number, at);
        }
        break;
      case 2:
        if (row.field2 == 0) break;
        if (!doc.offsets.count(number) && !free_set.count(number)) {
          doc.compressed.emplace(number, CompressedLocation{static_cast<uint32_t>(row.field2), row.field3});
        }
        break;
      default:
        break;
    }
  });
}

std::vector<ObjectHeader> scan_object_headers(std::span<const uint8_t> bytes) {
  std::vector<ObjectHeader> out;
  const uint8_t* d = bytes.data();
  const size_t n = bytes.size();
  auto digit = [&](size_t i) { return d[i] >= '0' && d[i] <= '9'; };
  auto blank = [&](size_t i) { return d[i] == ' ' || d[i] == '\t'; };
  size_t p = 0;
  while (p < n) {
    if (!digit(p) || (p > 0 && !is_pdf_whitespace(d[p - 1]))) {
      ++p;
      continue;
    }
    size_t start = p;
    uint64_t number = 0;
    bool too_big = false;
    while (p < n && digit(p)) {
      number = number * 10 + (d[p] - '0');
      if (number > std::numeric_limits<uint32_t>::max()) {
        too_big = true;
        number = std::numeric_limits<uint32_t>::max() + uint64_t{1};
      }
      ++p;
    }
    if (p >= n) break;
    if (!blank(p)) continue;
    while (p < n && blank(p)) ++p;
    if (p >= n) break;
    if (!digit(p)) continue;
    while (p < n && digit(p)) ++p;
    if (p >= n) break;
    if (!blank(p)) continue;
    while (p < n && blank(p)) ++p;
    if (n - p < 3 || d[p] != 'o' || d[p + 1] != 'b' || d[p + 2] != 'j') continue;
    p += 3;
    if (p < n) {
      uint8_t c = d[p];
      if (!is_pdf_whitespace(c) && c != '%' && c != '(' && c != '/' && c != '<' && c != '[') continue;
    }
    if (!too_big) out.push_back({static_cast<uint32_t>(number), start});
  }
  return out;
}

void expand_object_streams(Document& doc, uint64_t buffer_budget) {
  std::set<uint32_t> streams;
  for (const auto& [num, loc] : doc.compressed) streams.insert(loc.stream_number);
  if (streams.empty() && doc.recovered) {
    for (const auto& [num, entry] : doc.objects) {
      if (const Stream* s = entry.object.stream_if(); s && is_type(s->dict, "ObjStm")) streams.insert(num);
    }
  }
  // Members keep windows into the decoded bytes; past the budget a stream counts as broken.
  DecodeBudget decoder{buffer_budget};
  for (uint32_t sn : streams) {
    if (!doc.objects.count(sn)) {
      auto off = doc.offsets.find(sn);
      if (off != doc.offsets.end()) parse_object_at(doc, sn, off->second);
    }
    auto it = doc.objects.find(sn);
    if (it == doc.objects.end()) {
      doc.xref_stream_numbers.insert(sn);
      continue;
    }
    // A damaged row may name a page or a content stream as the holder: only an object stream
    // stays out of the written table.
    const Stream* s = it->second.object.stream_if();
    if (!s || !is_type(s->dict, "ObjStm")) continue;
    doc.xref_stream_numbers.insert(sn);
    auto n_value = dict_get_integer(doc, s->dict, "N");
    auto first_value = dict_get_integer(doc, s->dict, "First");
    auto decoded = decoder.decode(*s, doc);
    if (!decoded) continue;
    uint64_t first = first_value && *first_value > 0 ? static_cast<uint64_t>(*first_value) : 0;
    if (decoded->size() < first) continue;
    SharedBytes buffer = std::make_shared<const Bytes>(std::move(*decoded));
    std::span<const uint8_t> b(*buffer);

    struct Member {
      uint32_t number;
      uint64_t offset;
    };
    std::vector<Member> members;
    Lexer lx(b);
    int64_t pairs = n_value && *n_value >= 1 ? *n_value : 0;
    for (int64_t i = 0; i < pairs; ++i) {
      Token a = next_token(lx);
      if (a.kind != TokenKind::Number) break;
      Token o = next_token(lx);
      if (o.kind != TokenKind::Number) break;
      if (a.number >= 0 && o.number >= 0) {
        double off = std::trunc(o.number);
        uint64_t offset = off >= 18446744073709551616.0 ? std::numeric_limits<uint64_t>::max()
                                                        : static_cast<uint64_t>(off);
        members.push_back({clamp_u32(a.number), offset});
      }
    }
    // Each member is read from its offset to wherever its value ends, even into the next
    // member's bytes. A hostile header can point many members into one long value; once the
    // parses together have read more than a few times the buffer, the remaining members are read
    // only within their own extent (up to the next member's offset), each extent once.
    std::vector<uint64_t> starts;
    starts.reserve(members.size());
    for (const Member& m : members) starts.push_back(saturating_add(first, m.offset));
    std::sort(starts.begin(), starts.end());
    const uint64_t work_budget = std::max<uint64_t>(kObjectStreamMinParseWork,
                                                    static_cast<uint64_t>(b.size()) * kObjectStreamParseWorkFactor);
    uint64_t work = 0;
    std::set<uint64_t> bounded_starts;
    // Members usually hold consecutive numbers: each is looked for right after the one before.
    ObjectTable::iterator place = doc.objects.end();
    for (size_t i = 0; i < members.size(); ++i) {
      const Member& m = members[i];
      auto c = doc.compressed.find(m.number);
      if (c != doc.compressed.end()) {
        if (c->second.stream_number != sn || c->second.index != i) continue;
      } else if (doc.objects.count(m.number)) {
        continue;
      }
      uint64_t at = saturating_add(first, m.offset);
      if (at >= b.size()) continue;
      uint64_t limit = b.size();
      if (work >= work_budget) {
        if (!bounded_starts.insert(at).second) continue;
        auto next = std::upper_bound(starts.begin(), starts.end(), at);
        if (next != starts.end()) limit = std::min<uint64_t>(*next, b.size());
      }
      Lexer ml(b.data(), limit, at);
      skip_whitespace_and_comments(ml);
      uint64_t value_start = ml.position;
      auto parsed = parse_object(ml, buffer, doc, 0);
      work = saturating_add(work, std::max<uint64_t>(parsed ? parsed->end : ml.position, at) - at);
      if (!parsed) continue;
      std::optional<ByteWindow> raw;
      if (parsed->clean && value_start <= parsed->end && parsed->end <= b.size()) {
        raw = ByteWindow(buffer, value_start, parsed->end);
      }
      place = insert_loaded_object(doc, place, m.number, 0, std::move(parsed->object), std::move(raw));
      if (place != doc.objects.end()) ++place;
    }
  }
}

}  // namespace tesk::pdf
