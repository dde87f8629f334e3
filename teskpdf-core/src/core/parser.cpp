// The object parser and the loader's low-level steps. Containers are read leniently (a broken one
// keeps what was read); only cleanly read objects keep their source bytes for reuse.
#include "core/parser.hpp"

#include <algorithm>
#include <cstring>
#include <limits>
#include <string_view>
#include <unordered_map>

#include "core/lib.hpp"


namespace tesk::pdf {
namespace {

// The end of the file that the startxref search looks at.
constexpr size_t kStartxrefSearchBytes = 4096;

constexpr std::string_view kEndstream = "endstream";

std::string_view as_view(std::span<const uint8_t> b) {
  return std::string_view(reinterpret_cast<const char*>(b.data()), b.size());
}


// A keyword token that no value starts with and that is not one of the words that end an
// object or a section.
bool is_stray_keyword(const Token& t) {
  if (t.kind != TokenKind::Keyword) return false;
  for (std::string_view w : {"true", "false", "null", "endobj", "obj", "stream", "endstream", "xref", "trailer",
                             "startxref"}) {
    if (t.text == w) return false;
  }
  return true;
}

uint16_t clamp_u16(double v) {
  if (!(v > 0)) return 0;
  if (v >= 65535.0) return 65535;
  return static_cast<uint16_t>(v);
}

uint64_t saturating_u64(double v) {
  if (!(v > 0)) return 0;
  if (v >= 18446744073709551616.0) return std::numeric_limits<uint64_t>::max();
  return static_cast<uint64_t>(v);
}

bool is_type(const Dictionary& d, std::string_view type) {
  const PdfObject* t = d.find("Type");
  return t && t->is_name(type);
}

// Elements and entries of the containers being read, shared by the nesting levels of one
// parse: each container is built at its final size instead of growing, which saves memory
// on files of many small objects. Kept per thread; a large one is released afterwards.
struct Scratch {
  std::vector<PdfObject> items;
  std::vector<DictEntry> entries;
};
constexpr size_t kScratchKeep = 4096;
// The job budget is charged for each element or entry twice while its container is built (the
// scratch slot and the final one), and the scratch part is given back once it is built, so the
// charge follows the peak.
thread_local Scratch t_scratch;

// Dictionaries up to this many entries are checked for a repeated key pair by pair; larger
// ones are built key by key.
constexpr size_t kPairwiseKeyCheck = 32;

// Whether some key appears twice; true also for a dictionary too large to check cheaply.
bool has_repeated_key(std::span<const DictEntry> entries) {
  if (entries.size() > kPairwiseKeyCheck) return true;
  for (size_t i = 1; i < entries.size(); ++i) {
    for (size_t j = 0; j < i; ++j) {
      if (entries[i].key == entries[j].key) return true;
    }
  }
  return false;
}

// What a name keeps on the heap beside its handle: nothing for a common (table) name.
uint64_t name_heap_bytes(const Name& n) { return n.interned() ? 0 : sizeof(std::string) + n.size(); }

struct Parser {
  Lexer& lx;
  const SharedBytes& buffer;
  const Document& doc;
  EndstreamMemo* memo;

  // Tokens read ahead and given back (a peek, the look-ahead for "n g R"): a token depends only
  // on the bytes and the position it is read from, so the next read from that position takes
  // it instead of reading it again.
  struct Ahead {
    size_t from = 0;
    bool valid = false;
    Token token;
  };
  Ahead ahead[2];
  int next_slot = 0;

  std::span<const uint8_t> bytes() const { return {lx.data, lx.size}; }

  // next_token(lx), or the token given back for this position.
  Token lex() {
    for (Ahead& a : ahead) {
      if (a.valid && a.from == lx.position) {
        a.valid = false;
        lx.position = a.token.end;
        return std::move(a.token);
      }
    }
    return next_token(lx);
  }

  // The token was read from `from`; the lexer goes back there.
  void give_back(size_t from, Token&& t) {
    Ahead& a = ahead[next_slot];
    next_slot ^= 1;
    a.from = from;
    a.valid = true;
    a.token = std::move(t);
    lx.position = from;
  }

  std::optional<ParsedObject> parse(int depth) {
    if (depth > kMaxParseDepth) return std::nullopt;
    Token t = lex();
    return from_token(t, depth);
  }

  // parse(depth) for a token already read from `from`.
  std::optional<ParsedObject> parse_read(Token& t, size_t from, int depth) {
    if (depth > kMaxParseDepth) {
      lx.position = from;
      return std::nullopt;
    }
    return from_token(t, depth);
  }

  // The value that starts with the token just read.
  std::optional<ParsedObject> from_token(Token& t, int depth) {
    switch (t.kind) {
      case TokenKind::End:
        return std::nullopt;
      case TokenKind::Number:
        return number(t);
      case TokenKind::Name: {
        Name n(std::move(t.bytes));
        if (!charge_model_bytes(name_heap_bytes(n))) return std::nullopt;
        return ParsedObject{PdfObject::name(std::move(n)), t.end, true};
      }
      case TokenKind::LiteralString:
        if (!charge_model_bytes(sizeof(PdfString) + t.bytes.size())) return std::nullopt;
        return ParsedObject{PdfObject::string(std::move(t.bytes), StringFormat::Literal), t.end, t.exact};
      case TokenKind::HexString:
        if (!charge_model_bytes(sizeof(PdfString) + t.bytes.size())) return std::nullopt;
        return ParsedObject{PdfObject::string(std::move(t.bytes), StringFormat::Hex), t.end, t.exact};
      case TokenKind::ArrayOpen:
        return array(t, depth);
      case TokenKind::DictOpen:
        return dictionary(t, depth);
      case TokenKind::Keyword:
        if (t.text == "true") return ParsedObject{PdfObject::boolean(true), t.end, true};
        if (t.text == "false") return ParsedObject{PdfObject::boolean(false), t.end, true};
        if (t.text == "null") return ParsedObject{PdfObject::null(), t.end, true};
        return std::nullopt;
      default:
        return std::nullopt;
    }
  }

  std::optional<ParsedObject> number(const Token& t) {
    if (t.is_unsigned_integer()) {
      size_t saved = lx.position;
      Token g = lex();
      if (g.is_unsigned_integer()) {
        const size_t after_g = lx.position;
        Token r = lex();
        if (r.is_keyword("R")) {
          return ParsedObject{PdfObject::reference(clamp_u32(t.number), clamp_u16(g.number)), r.end, true};
        }
        give_back(after_g, std::move(r));
      }
      give_back(saved, std::move(g));
    }
    if (t.is_integer) return ParsedObject{PdfObject::integer(token_integer(t)), t.end, true};
    return ParsedObject{PdfObject::real(t.number), t.end, true};
  }

  std::optional<ParsedObject> array(const Token& open, int depth) {
    std::vector<PdfObject>& stack = t_scratch.items;
    const size_t base = stack.size();
    uint64_t end = open.end;
    bool clean = true;
    for (;;) {
      size_t saved = lx.position;
      Token t = lex();
      if (t.kind == TokenKind::End) {
        clean = false;
        break;
      }
      if (t.kind == TokenKind::ArrayClose) {
        end = t.end;
        break;
      }
      if (t.is_keyword("endobj")) {
        give_back(saved, std::move(t));
        clean = false;
        break;
      }
      auto element = parse_read(t, saved, depth + 1);
      if (!element) {
        clean = false;
        break;
      }
      if (!charge_model_bytes(sizeof(PdfObject))) {
        // The job's object budget is spent: nothing more is built.
        stack.resize(base);
        return std::nullopt;
      }
      end = element->end;
      clean = clean && element->clean;
      stack.push_back(std::move(element->object));
    }
    const uint64_t scratch_bytes = (stack.size() - base) * sizeof(PdfObject);
    if (!charge_model_bytes(sizeof(Array)) || !charge_model_bytes(scratch_bytes)) {
      stack.resize(base);
      return std::nullopt;
    }
    Array items(std::make_move_iterator(stack.begin() + static_cast<std::ptrdiff_t>(base)),
                std::make_move_iterator(stack.end()));
    stack.resize(base);
    release_model_bytes(scratch_bytes);
    if (base == 0 && stack.capacity() > kScratchKeep) stack = {};
    return ParsedObject{PdfObject::array(std::move(items)), end, clean};
  }

  std::optional<ParsedObject> dictionary(const Token& open, int depth) {
    std::vector<DictEntry>& stack = t_scratch.entries;
    const size_t base = stack.size();
    uint64_t end = open.end;
    bool clean = true;
    for (;;) {
      size_t key_start = lx.position;
      Token key = lex();
      if (key.kind == TokenKind::End) {
        clean = false;
        break;
      }
      if (key.kind == TokenKind::DictClose) {
        end = key.end;
        break;
      }
      if (key.is_keyword("endobj")) {
        give_back(key_start, std::move(key));
        clean = false;
        break;
      }
      if (key.kind != TokenKind::Name) {
        clean = false;  // a stray token is skipped
        continue;
      }
      size_t saved = lx.position;
      Token peek = lex();
      if (peek.kind == TokenKind::End) {
        clean = false;
        break;
      }
      if (peek.kind == TokenKind::DictClose) {
        end = peek.end;
        clean = false;  // the key had no value
        break;
      }
      if (is_stray_keyword(peek)) {
        // A value no object starts with (1e300, a stray brace): the key is dropped and the
        // entries go on, so a /Length written that way still leaves its stream readable.
        clean = false;
        continue;
      }
      auto value = parse_read(peek, saved, depth + 1);
      if (!value) {
        clean = false;
        break;
      }
      Name key_name(std::move(key.bytes));
      if (!charge_model_bytes(sizeof(DictEntry) + name_heap_bytes(key_name))) {
        stack.resize(base);
        return std::nullopt;
      }
      end = value->end;
      clean = clean && value->clean;
      stack.push_back(DictEntry{std::move(key_name), std::move(value->object)});
    }
    // Entries are set in file order, so a repeated key keeps its first place and takes the
    // last value, and a null value removes the key. A repeated key means the bytes say
    // something else than the object: they are not reusable.
    const uint64_t scratch_bytes = (stack.size() - base) * sizeof(DictEntry);
    if (!charge_model_bytes(sizeof(Dictionary)) || !charge_model_bytes(scratch_bytes)) {
      stack.resize(base);
      return std::nullopt;
    }
    Dictionary dict;
    size_t count = 0;
    for (size_t i = base; i < stack.size(); ++i) count += !stack[i].value.is_null();
    dict.reserve(count);
    const std::span<const DictEntry> read(stack.data() + base, stack.size() - base);
    if (!has_repeated_key(read)) {
      // Without a repeated key setting each entry in turn only leaves out the null values.
      for (size_t i = base; i < stack.size(); ++i) {
        if (!stack[i].value.is_null()) dict.push_back(std::move(stack[i].key), std::move(stack[i].value));
      }
    } else {
      for (size_t i = base; i < stack.size(); ++i) {
        if (clean && dict.contains(stack[i].key)) clean = false;
        dict.set(std::move(stack[i].key), std::move(stack[i].value));
      }
    }
    stack.resize(base);
    release_model_bytes(scratch_bytes);
    if (base == 0 && stack.capacity() > kScratchKeep) stack = {};
    size_t after_dict = lx.position;
    Token t = lex();
    if (!t.is_keyword("stream")) {
      give_back(after_dict, std::move(t));
      return ParsedObject{PdfObject::dict(std::move(dict)), end, clean};
    }
    return stream(std::move(dict), t, clean);
  }

  std::optional<ParsedObject> stream(Dictionary dict, const Token& keyword, bool clean) {
    // Stream data is not tokenised: its extent is found in the whole buffer, also when the
    // lexer is bounded (the bound only guards against runaway strings and containers).
    std::span<const uint8_t> b = buffer && buffer->data() == lx.data && buffer->size() >= lx.size
                                     ? std::span<const uint8_t>(*buffer)
                                     : bytes();
    uint64_t start = keyword.end;
    if (start < b.size() && b[start] == '\r') ++start;
    if (start < b.size() && b[start] == '\n') ++start;
    auto length = resolve_stream_length(dict, doc, b);
    StreamEnd se = find_stream_end(b, start, length, memo);
    lx.position = se.after;
    clean = clean && se.length_confirmed;
    return ParsedObject{PdfObject::stream(std::move(dict), StreamData::shared(buffer, start, se.data_end)), se.after,
                        clean};
  }
};

// "N G obj" at the lexer's position; the header's two numbers.
struct Header {
  double number = 0;
  double generation = 0;
};
std::optional<Header> read_header(Lexer& lx) {
  Token n = next_token(lx);
  if (n.kind != TokenKind::Number || !n.is_integer) return std::nullopt;
  Token g = next_token(lx);
  if (g.kind != TokenKind::Number || !g.is_integer) return std::nullopt;
  Token o = next_token(lx);
  if (!o.is_keyword("obj")) return std::nullopt;
  return Header{n.number, g.number};
}

bool has_key(const Dictionary& d, std::string_view key) { return d.find(key) != nullptr; }


}  // namespace

std::optional<ParsedObject> parse_object(Lexer& lx, const SharedBytes& buffer, const Document& doc, int depth,
                                         EndstreamMemo* memo) {
  Parser p{lx, buffer, doc, memo, {}, 0};
  return p.parse(depth);
}

std::optional<uint64_t> resolve_stream_length(const Dictionary& dict, const Document& doc,
                                              std::span<const uint8_t> bytes) {
  const PdfObject* len = dict.find("Length");
  if (!len) return std::nullopt;
  if (len->is_integer()) {
    int64_t v = len->as_integer();
    if (v < 0) return std::nullopt;
    return static_cast<uint64_t>(v);
  }
  if (len->is_real()) {
    double v = len->as_real();
    if (!(v >= 0)) return std::nullopt;
    return saturating_u64(v);
  }
  if (const Reference* r = len->reference_if()) {
    auto it = doc.objects.find(r->number);
    if (it != doc.objects.end() && it->second.object.is_integer() && it->second.object.as_integer() >= 0) {
      return static_cast<uint64_t>(it->second.object.as_integer());
    }
    auto off = doc.offsets.find(r->number);
    if (off == doc.offsets.end()) return std::nullopt;
    Lexer lx(bytes, std::min<uint64_t>(off->second, bytes.size()));
    if (!read_header(lx)) return std::nullopt;
    Token v = next_token(lx);
    if (v.kind != TokenKind::Number || !(v.number >= 0)) return std::nullopt;
    return saturating_u64(v.number);
  }
  return std::nullopt;
}

StreamEnd find_stream_end(std::span<const uint8_t> bytes, uint64_t start, std::optional<uint64_t> length,
                          EndstreamMemo* memo) {
  const uint64_t s = bytes.size();
  if (length) {
    uint64_t candidate = saturating_add(start, *length);
    if (candidate <= s) {
      uint64_t p = candidate;
      while (p < s && is_pdf_whitespace(bytes[p])) ++p;
      if (s - p >= kEndstream.size() && std::memcmp(bytes.data() + p, kEndstream.data(), kEndstream.size()) == 0) {
        return StreamEnd{candidate, p + kEndstream.size(), true};
      }
    }
  }
  std::optional<uint64_t> e;
  bool answered = false;
  if (memo && memo->valid && memo->from <= start) {
    if (memo->found && start <= *memo->found) {
      // The first occurrence at or after start; it counts only when it ends within s.
      if (*memo->found + kEndstream.size() <= s) e = memo->found;
      answered = true;
    } else if (!memo->found && s <= memo->to) {
      answered = true;
    }
  }
  if (!answered) {
    e = find_bytes(bytes, kEndstream, start, s);
    if (memo) *memo = EndstreamMemo{true, start, s, e};
  }
  if (!e) return StreamEnd{s, s, false};
  uint64_t end = *e;
  if (end >= start + 2 && bytes[end - 2] == '\r' && bytes[end - 1] == '\n') {
    end -= 2;
  } else if (end >= start + 1 && (bytes[end - 1] == '\n' || bytes[end - 1] == '\r')) {
    end -= 1;
  }
  return StreamEnd{end, *e + kEndstream.size(), false};
}

std::optional<uint64_t> find_bytes(std::span<const uint8_t> bytes, std::string_view pattern, uint64_t from,
                                   uint64_t to) {
  uint64_t limit = std::min<uint64_t>(to, bytes.size());
  if (from >= limit || limit - from < pattern.size()) return std::nullopt;
  std::string_view hay = as_view(bytes).substr(from, limit - from);
  size_t i = hay.find(pattern);
  if (i == std::string_view::npos) return std::nullopt;
  return from + i;
}

std::optional<uint64_t> rfind_bytes(std::span<const uint8_t> bytes, uint64_t end, std::string_view pattern) {
  uint64_t limit = std::min<uint64_t>(end, bytes.size());
  if (limit < pattern.size()) return std::nullopt;
  if (pattern.empty()) return limit;
  // Candidates by their first byte (memrchr skips the rest), each checked whole.
  const uint8_t* base = bytes.data();
  const auto first = static_cast<unsigned char>(pattern[0]);
  size_t candidates = limit - pattern.size() + 1;  // starts in [0, candidates)
  while (candidates > 0) {
    const void* hit = memrchr(base, first, candidates);
    if (!hit) return std::nullopt;
    const size_t i = static_cast<size_t>(static_cast<const uint8_t*>(hit) - base);
    if (std::memcmp(base + i, pattern.data(), pattern.size()) == 0) return i;
    candidates = i;
  }
  return std::nullopt;
}

// ---- Loading helpers ----

constexpr std::string_view kTrailerKeys[] = {"Root", "Info", "ID", "Encrypt", "Size"};

void merge_trailer_keys(Document& doc, const Dictionary& dict, std::string_view skipped) {
  for (std::string_view key : kTrailerKeys) {
    if (key == skipped || has_key(doc.trailer, key)) continue;
    if (const PdfObject* v = dict.find(key)) doc.trailer.set(std::string(key), clone_object(*v));
  }
}

std::optional<uint64_t> find_startxref(std::span<const uint8_t> bytes) {
  const uint64_t s = bytes.size();
  uint64_t from = s > kStartxrefSearchBytes ? s - kStartxrefSearchBytes : 0;
  std::optional<uint64_t> result;
  constexpr std::string_view kWord = "startxref";
  while (auto at = find_bytes(bytes, kWord, from, s)) {
    from = *at + 1;
    uint64_t p = *at + kWord.size();
    if (p >= s || !is_pdf_whitespace(bytes[p])) continue;
    while (p < s && is_pdf_whitespace(bytes[p])) ++p;
    if (p >= s) continue;
    // The last occurrence with a token decides; a broken one is not passed over for an older one.
    result.reset();
    uint64_t value = 0;
    bool overflow = false;
    uint64_t digits = 0;
    while (p < s && bytes[p] >= '0' && bytes[p] <= '9') {
      uint64_t d = bytes[p] - '0';
      if (value > (std::numeric_limits<uint64_t>::max() - d) / 10) overflow = true;
      value = value * 10 + d;
      ++digits;
      ++p;
    }
    if (digits == 0 || overflow || p >= s || !is_pdf_whitespace(bytes[p])) continue;
    while (p < s && is_pdf_whitespace(bytes[p])) ++p;
    if (s - p < 5 || std::memcmp(bytes.data() + p, "%%EOF", 5) != 0) continue;
    result = value;
  }
  return result;
}

bool check_object_header_at(std::span<const uint8_t> bytes, uint64_t offset, std::optional<uint32_t> expected) {
  Lexer lx(bytes, std::min<uint64_t>(offset, bytes.size()));
  auto h = read_header(lx);
  if (!h) return false;
  return !expected || clamp_u32(h->number) == *expected;
}

// parse_object_at with the lexer bounded at limit; true when the object's syntax (not its
// stream data) ran past next_start, where the next known object begins.
bool parse_object_bounded(Document& doc, uint32_t number, uint64_t offset, EndstreamMemo* memo, uint64_t limit,
                          uint64_t next_start) {
  const SharedBytes source = doc.source;
  std::span<const uint8_t> b(*source);
  if (offset >= b.size()) return false;
  Lexer lx(b.data(), std::min<uint64_t>(limit, b.size()), offset);
  auto h = read_header(lx);
  if (!h) return false;
  if (!doc.recovered && clamp_u32(h->number) != number) return false;
  skip_whitespace_and_comments(lx);
  uint64_t value_start = lx.position;
  auto parsed = parse_object(lx, source, doc, 0, memo);
  if (!parsed) return false;
  bool runaway = parsed->end > next_start && !parsed->object.is_stream();
  if (const Stream* s = parsed->object.stream_if(); s && is_type(s->dict, "XRef")) {
    merge_trailer_keys(doc, s->dict);
    doc.xref_stream_numbers.insert(number);
    return runaway;
  }
  std::optional<ByteWindow> raw;
  if (parsed->clean && value_start <= parsed->end && parsed->end <= b.size()) {
    raw = ByteWindow(source, value_start, parsed->end);
  }
  insert_loaded_object(doc, number, clamp_u16(h->generation), std::move(parsed->object), std::move(raw));
  return runaway;
}

void parse_object_at(Document& doc, uint32_t number, uint64_t offset, EndstreamMemo* memo) {
  parse_object_bounded(doc, number, offset, memo, UINT64_MAX, UINT64_MAX);
}

}  // namespace tesk::pdf
