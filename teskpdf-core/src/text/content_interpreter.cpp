// Content interpreter: each stream lexed once into operations that run once it lexed whole;
// graphics state, paths and clips, text state, colour, gs, forms, patterns, BI.
#include "text/content_interpreter.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <utility>

#include "core/filters.hpp"

namespace tesk::pdf {

namespace {

// Runs PDF content streams against a sink. run_content_stream resets the context and calls
// interpret_content, which lexes operations into LexedAhead and then feeds them to an Interpreter.
// That object keeps graphics state, path and text matrices, sends images and marked content to the
// sink and hands text to the context's fonts. Forms, tiling patterns and soft masks come back
// through run_form_xobject with a greater depth and their own Interpreter. The ContentContext is
// shared by these levels: it carries budgets, caches, recursion guards and the inherited state,
// which must be set before a nested Interpreter is built. Failures travel up as messages.
ContentResult fail(std::string_view message) { return tl::unexpected(std::string(message)); }

// ---- operators ----

enum class Op : uint8_t {
  // The starred forms have their own values, but execute treats each like its plain form, because
  // the fill rule is not tracked.
  Unknown, q, Q, cm, gs, m, l, c, v, y, h, re,
  S, s, f, F, f_star, B, B_star, b, b_star, n, W, W_star,
  BT, ET, Tc, Tw, TL, Ts, Tz, Tr, Tf, Td, TD, Tm, T_star, Tj, TJ, quote, dquote,
  g, G, rg, RG, k, K, cs, CS, sc, SC, scn, SCN, Do, BI, BDC, BMC, EMC, MP, DP,
};

// The casts to uint8_t stop a negative char from spreading its sign bits. The pair c, m gives
// 0x636D, and being constexpr it can serve as a case label.
constexpr uint32_t key2(char a, char b) { return static_cast<uint32_t>(static_cast<uint8_t>(a)) << 8 | static_cast<uint8_t>(b); }

// Matching is exact and case matters. Words not listed, such as a stray EI, become Unknown, which
// execute passes over without failing.
Op classify(std::string_view w) {
  switch (w.size()) {
    case 1:
      switch (w[0]) {
        case 'q': return Op::q;
        case 'Q': return Op::Q;
        case 'm': return Op::m;
        case 'l': return Op::l;
        case 'c': return Op::c;
        case 'v': return Op::v;
        case 'y': return Op::y;
        case 'h': return Op::h;
        case 'S': return Op::S;
        case 's': return Op::s;
        case 'f': return Op::f;
        case 'F': return Op::F;
        case 'B': return Op::B;
        case 'b': return Op::b;
        case 'n': return Op::n;
        case 'W': return Op::W;
        case '\'': return Op::quote;
        case '"': return Op::dquote;
        case 'g': return Op::g;
        case 'G': return Op::G;
        case 'k': return Op::k;
        case 'K': return Op::K;
        default: return Op::Unknown;
      }
    case 2:
      switch (key2(w[0], w[1])) {
        case key2('c', 'm'): return Op::cm;
        case key2('g', 's'): return Op::gs;
        case key2('r', 'e'): return Op::re;
        case key2('f', '*'): return Op::f_star;
        case key2('B', '*'): return Op::B_star;
        case key2('b', '*'): return Op::b_star;
        case key2('W', '*'): return Op::W_star;
        case key2('B', 'T'): return Op::BT;
        case key2('E', 'T'): return Op::ET;
        case key2('T', 'c'): return Op::Tc;
        case key2('T', 'w'): return Op::Tw;
        case key2('T', 'L'): return Op::TL;
        case key2('T', 's'): return Op::Ts;
        case key2('T', 'z'): return Op::Tz;
        case key2('T', 'r'): return Op::Tr;
        case key2('T', 'f'): return Op::Tf;
        case key2('T', 'd'): return Op::Td;
        case key2('T', 'D'): return Op::TD;
        case key2('T', 'm'): return Op::Tm;
        case key2('T', '*'): return Op::T_star;
        case key2('T', 'j'): return Op::Tj;
        case key2('T', 'J'): return Op::TJ;
        case key2('r', 'g'): return Op::rg;
        case key2('R', 'G'): return Op::RG;
        case key2('c', 's'): return Op::cs;
        case key2('C', 'S'): return Op::CS;
        case key2('s', 'c'): return Op::sc;
        case key2('S', 'C'): return Op::SC;
        case key2('D', 'o'): return Op::Do;
        case key2('B', 'I'): return Op::BI;
        case key2('M', 'P'): return Op::MP;
        case key2('D', 'P'): return Op::DP;
        default: return Op::Unknown;
      }
    case 3:
      if (w == "scn") return Op::scn;
      if (w == "SCN") return Op::SCN;
      if (w == "BDC") return Op::BDC;
      if (w == "BMC") return Op::BMC;
      if (w == "EMC") return Op::EMC;
      return Op::Unknown;
    default: return Op::Unknown;
  }
}

// Operand counts of the operators that take a fixed number; -1 for the others (sc, scn and
// their stroking forms take as many as the colour space needs, BI has its own dictionary).
constexpr int fixed_operand_count(Op op) {
  switch (op) {
    case Op::cm: case Op::c: case Op::Tm: return 6;
    case Op::v: case Op::y: case Op::re: case Op::k: case Op::K: return 4;
    case Op::rg: case Op::RG: case Op::dquote: return 3;
    case Op::m: case Op::l: case Op::Tf: case Op::Td: case Op::TD: case Op::BDC: case Op::DP: return 2;
    case Op::gs: case Op::Tc: case Op::Tw: case Op::TL: case Op::Ts: case Op::Tz: case Op::Tr: case Op::Tj:
    case Op::TJ: case Op::quote: case Op::g: case Op::G: case Op::cs: case Op::CS: case Op::Do: case Op::BMC:
    case Op::MP: return 1;
    case Op::Unknown: case Op::sc: case Op::SC: case Op::scn: case Op::SCN: case Op::BI: return -1;
    // This covers q, Q, h, path painting, clipping, BT, ET, T* and EMC. For these, execute drops
    // whatever operands stood before them.
    default: return 0;
  }
}

// An absent or non-numeric operand counts as 0, so Td with the single operand 100 moves by (100,
// 0).
double num(std::span<const ContentOperand> ops, size_t i) {
  if (i >= ops.size()) return 0.0;
  const double* x = ops[i].num_if();
  return x ? *x : 0.0;
}

// Points are row vectors: under {2, 0, 0, 3, 10, 20} the point (1, 1) goes to (12, 23).
std::array<double, 2> apply(const Matrix& m, double x, double y) {
  return {m[0] * x + m[2] * y + m[4], m[1] * x + m[3] * y + m[5]};
}

// The larger x0/y0 and the smaller x1/y1; a NaN on either side gives the other value.
Rect intersect_clip(const Rect& old_box, const Rect& new_box) {
  // Boxes that do not meet give an inverted result: 0..10 with 20..30 becomes 20..10. It is not
  // normalised, so an empty clip stays recognisable and later intersections keep it empty.
  return Rect{std::fmax(old_box.llx, new_box.llx), std::fmax(old_box.lly, new_box.lly),
              std::fmin(old_box.urx, new_box.urx), std::fmin(old_box.ury, new_box.ury)};
}

SharedNumbers zeros(size_t n) { return std::make_shared<const NumberList>(n, 0.0); }

// One immutable list serves every state that has no components yet, which spares an allocation for
// each Interpreter.
const SharedNumbers& initial_components() {
  static const SharedNumbers one_zero = zeros(1);
  return one_zero;
}

// Truncates and wraps to 32 bits with sign, so 2.7 gives 2, 4294967298 gives 2 and -1 stays -1.
// The wrapping keeps the final cast within range.
int32_t render_mode_of(double x) {
  if (!std::isfinite(x)) return 0;
  constexpr double kTwo32 = 4294967296.0;
  double m = std::fmod(std::trunc(x), kTwo32);
  if (m < 0) m += kTwo32;
  if (m >= 2147483648.0) m -= kTwo32;
  return static_cast<int32_t>(m);
}

// Six (or four) entries of an array, Integer or Real else 0; none when shorter or not finite.
template <size_t N>
std::optional<std::array<double, N>> read_numbers(const Document& doc, const PdfObject& value) {
  const Array* arr = resolve_reference(doc, value).array_if();
  if (!arr || arr->size() < N) return std::nullopt;
  // Entries beyond the first N are ignored.
  std::array<double, N> out{};
  for (size_t i = 0; i < N; ++i) {
    const PdfObject& el = resolve_reference(doc, (*arr)[i]);
    out[i] = el.is_number() ? el.as_number() : 0.0;
    if (!std::isfinite(out[i])) return std::nullopt;
  }
  return out;
}

uint32_t fnv1a_pattern_identity(std::string_view name) {
  uint32_t h = 2166136261u;
  for (char c : name) {
    h ^= static_cast<uint8_t>(c);
    h *= 16777619u;
  }
  // The top bit keeps identities made from names at 2^31 or above, apart from lower object
  // numbers, which share the same set in paint_tiling_pattern.
  return h | 0x80000000u;
}

// ---- nested content ----

struct NestedBytes {
  // Keeps decoded bytes alive while they run, even if the cache did not take them. It is empty for
  // an unfiltered stream, whose bytes belong to the document.
  std::shared_ptr<const Bytes> owner;
  std::span<const uint8_t> bytes;
};

// A stream's decoded content, once per stream and run, charged against the run's budget at
// every use. A decoding failure gives empty content.
tl::expected<NestedBytes, std::string> nested_content(ContentContext& ctx, const PdfObject& object) {
  NestedBytes out;
  const Stream& stream = object.as_stream();
  if (dict_get(*ctx.doc, stream.dict, "Filter").is_null()) {
    out.bytes = stream.data.bytes();
  } else if (auto it = ctx.decoded_content.find(&object); it != ctx.decoded_content.end()) {
    out.owner = it->second;
    out.bytes = *out.owner;
  } else {
    auto decoded = decode_stream_object(*ctx.doc, stream);
    // A failed decode is stored as empty content too, so the stream is not decoded again at its
    // next use.
    out.owner = std::make_shared<const Bytes>(decoded ? std::move(*decoded) : Bytes{});
    out.bytes = *out.owner;
    // A stream that would overfill the cache is still returned, but the next use has to decode it
    // again.
    if (ctx.cached_content_bytes + out.owner->size() <= kMaxCachedContentBytes) {
      ctx.cached_content_bytes += out.owner->size();
      ctx.decoded_content.emplace(&object, out.owner);
    }
  }
  // Charged on cache hits as well, because the cost lies in interpreting: a form of 1 MB drawn 50
  // times uses 50 MB of the budget.
  ctx.nested_content_bytes += out.bytes.size();
  if (ctx.nested_content_bytes > ctx.nested_content_budget) return tl::unexpected(std::string(kRunContentTooLargeError));
  return out;
}

// ---- inline images ----

bool is_image_white(uint8_t b) { return b == 0 || b == 9 || b == 10 || b == 12 || b == 13 || b == 32; }

// Printable ASCII and white space. searched_image_end uses it to tell following content from image
// data that happens to contain EI.
bool is_text_like(uint8_t b) { return b < 0x80 && (b >= 0x20 || b == 0 || b == 9 || b == 10 || b == 12 || b == 13); }

void put_image_entry(ContentOperandDict& entries, std::string key, ContentOperand value) {
  for (auto& e : entries) {
    if (e.key == key) {
      // A repeated key takes the later value but keeps its first place in the list.
      e.value = std::move(value);
      return;
    }
  }
  entries.push_back({std::move(key), std::move(value)});
}

const ContentOperand* entry_of(const ContentOperandDict& entries, std::string_view short_key, std::string_view long_key) {
  // The short key wins when both are present, even if its value has the wrong type.
  if (const ContentOperand* v = operand_dict_find(entries, short_key)) return v;
  return operand_dict_find(entries, long_key);
}

// Where unfiltered data of the declared size ends, when `EI` follows it.
std::optional<size_t> direct_image_end(const ContentOperandDict& entries, std::span<const uint8_t> data, size_t start) {
  const auto w = operand_dict_number(entries, "W", "Width");
  const auto h = operand_dict_number(entries, "H", "Height");
  // Fractional or absent dimensions give no length, and the caller then searches for EI.
  if (!w || !h || std::trunc(*w) != *w || std::trunc(*h) != *h) return std::nullopt;
  double bits = 8;
  // Zero means that the component count is not known yet.
  double comps = 0;
  const ContentOperand* mask = entry_of(entries, "IM", "ImageMask");
  if (mask && mask->is_bool() && mask->as_bool()) {
    // A stencil mask has one bit per pixel, whatever the other entries say.
    bits = 1;
    comps = 1;
  } else {
    if (const ContentOperand* bpc = entry_of(entries, "BPC", "BitsPerComponent"); bpc && bpc->is_num()) bits = bpc->as_num();
    if (const ContentOperand* cs = entry_of(entries, "CS", "ColorSpace")) {
      if (cs->is_array()) {
        // An array, as in an Indexed space, is counted as one component per pixel.
        comps = 1;
      } else if (const std::string* n = cs->name_if()) {
        if (*n == "G" || *n == "I" || *n == "DeviceGray" || *n == "Indexed") comps = 1;
        else if (*n == "RGB" || *n == "DeviceRGB") comps = 3;
        else if (*n == "CMYK" || *n == "DeviceCMYK") comps = 4;
      }
    }
  }
  // A name not listed above may stand for a resource, which cannot be looked up here.
  if (comps == 0) return std::nullopt;
  // Rows are padded to whole bytes. A mask 10 wide and 5 high takes ceil(1.25) = 2 bytes a row, 10
  // in all.
  const double length = std::ceil(*w * comps * bits / 8.0) * *h;
  if (!std::isfinite(length) || length < 0) return std::nullopt;
  // Needs start to be at most data.size(); read_inline_image clamps it so that this subtraction
  // cannot wrap.
  const double remaining = static_cast<double>(data.size() - start);
  // Data reaching the end would leave no room for EI. The test also bounds the cast below.
  if (length >= remaining) return std::nullopt;
  const size_t end = start + static_cast<size_t>(length);
  size_t i = end;
  while (i < data.size() && is_image_white(data[i])) ++i;
  // White space before EI is stepped over for the test but is not part of the image, so the end
  // returned is the computed one.
  if (i + 1 < data.size() && data[i] == 'E' && data[i + 1] == 'I') return end;
  return std::nullopt;
}

std::optional<size_t> searched_image_end(std::span<const uint8_t> data, size_t start) {
  const size_t n = data.size();
  if (n - start < 2) return std::nullopt;
  for (size_t p = start; p + 1 < n; ++p) {
    // Jumps to the next E. The last byte is left out of the search so that data[p + 1] can be
    // read.
    const void* hit = std::memchr(data.data() + p, 'E', n - 1 - p);
    if (!hit) return std::nullopt;
    p = static_cast<size_t>(static_cast<const uint8_t*>(hit) - data.data());
    if (data[p + 1] != 'I') continue;
    // EI must follow white space, unless the image has no data at all.
    if (p != start && !is_image_white(data[p - 1])) continue;
    if (p + 2 != n) {
      const uint8_t after = data[p + 2];
      if (!is_image_white(after) && !is_content_delimiter(after)) continue;
      bool text = true;
      // Looks at up to ten bytes after EI. One binary byte among them means that this EI belongs
      // to the image data.
      for (size_t i = p + 2; i <= p + 11 && i < n; ++i) {
        if (!is_text_like(data[i])) {
          text = false;
          break;
        }
      }
      if (!text) continue;
    }
    // The single white byte before EI is a separator and is not counted as image data.
    return (p > start && is_image_white(data[p - 1])) ? p - 1 : p;
  }
  return std::nullopt;
}

// ---- lexing ----

// Where a stream's lexing stands, with the counts its limits are checked against.
struct LexPosition {
  // A plain value: interpret_content copies it to check the rest of a stream while the first
  // position stays put.
  ContentCursor cursor;
  // Operands read since the last operator. Kept here so that the limit holds across a pause.
  size_t pending = 0;
  uint64_t operators = 0;
};

enum class LexMode : uint8_t { Check, Keep };

// Reads operations from the position on, with the stream's limits. Check keeps no values and
// only reports the failure the rest of the stream ends with. Keep appends each operand to
// `operands` and hands each operation to on_op(keyword, operands, first, image), its
// operands being those from `first` on; on_op gives false to pause at that operation's end.
// Gives true at the end of the stream, false when paused.
template <LexMode Mode, typename OnOp>
tl::expected<bool, std::string> lex_operations(LexPosition& at, std::vector<ContentOperand>& operands, OnOp&& on_op) {
  ContentCursor& cursor = at.cursor;
  // Where the current operation's operands begin. Earlier operations may still have theirs in the
  // same list.
  size_t first = operands.size();
  for (;;) {
    skip_content_whitespace(cursor);
    ContentTokenKind kind;
    std::string_view keyword;
    if constexpr (Mode == LexMode::Keep) {
      // An operand is appended as it is read; past the limit the stream fails anyway.
      auto t = next_content_token_into(cursor, 0, operands);
      if (!t) return tl::unexpected(std::move(t.error()));
      kind = t->kind;
      keyword = t->keyword;
      if (kind == ContentTokenKind::Operand) {
        // Tested before counting, so exactly kMaxOperandsPerOperation operands are accepted and
        // the next one fails.
        if (at.pending == kMaxOperandsPerOperation) return tl::unexpected(std::string(kOperationTooLargeError));
        ++at.pending;
        continue;
      }
    } else {
      auto t = skip_content_token(cursor, 0);
      if (!t) return tl::unexpected(std::move(t.error()));
      kind = t->kind;
      keyword = t->keyword;
      if (kind == ContentTokenKind::Operand) {
        if (at.pending == kMaxOperandsPerOperation) return tl::unexpected(std::string(kOperationTooLargeError));
        ++at.pending;
        continue;
      }
    }
    // Operands left without an operator at the end form no operation and are not reported.
    if (kind == ContentTokenKind::End) return true;
    if (kind != ContentTokenKind::Keyword) continue;
    if (++at.operators > kMaxOperatorsPerStream) return tl::unexpected(std::string(kPageContentTooLargeError));
    at.pending = 0;
    InlineImageData* image = nullptr;
    tl::expected<InlineImageData, std::string> read;
    if (keyword == "BI") {
      // Consumes everything up to and including EI, so image bytes are never lexed as operators,
      // in either mode.
      read = read_inline_image(cursor);
      if (!read) return tl::unexpected(std::move(read.error()));
      image = &*read;
    }
    if constexpr (Mode == LexMode::Keep) {
      // Operands before BI are dropped, because the image brings its own dictionary.
      if (image) operands.erase(operands.begin() + static_cast<std::ptrdiff_t>(first), operands.end());
      tl::expected<bool, std::string> go = on_op(keyword, operands, first, image);
      if (!go) return tl::unexpected(std::move(go.error()));
      // Read from the list again because on_op may have cleared it, as the streaming pass does.
      first = operands.size();
      // The operation is complete and the cursor stands behind it, so a later call resumes with
      // the next one.
      if (!*go) return false;
    }
  }
}

// The heap an operand holds beyond its own size, roughly (strings past the inline buffer).
// Nesting is bounded by the lexer's depth limit.
uint64_t operand_heap_bytes(const ContentOperand& operand) {
  constexpr size_t kInlineString = 15;
  switch (operand.kind()) {
    case OperandKind::Name: return operand.name_bytes().size() > kInlineString ? operand.name_bytes().size() + 1 : 0;
    case OperandKind::Str: return operand.str_bytes().size() > kInlineString ? operand.str_bytes().size() + 1 : 0;
    case OperandKind::Array: {
      // Capacity is charged, not size, since unused slots occupy memory too.
      uint64_t n = operand.as_array().capacity() * sizeof(ContentOperand);
      for (const ContentOperand& e : operand.as_array()) n += operand_heap_bytes(e);
      return n;
    }
    case OperandKind::Dict: {
      uint64_t n = operand.as_dict().capacity() * sizeof(ContentOperandEntry);
      for (const ContentOperandEntry& e : operand.as_dict()) {
        n += (e.key.size() > kInlineString ? e.key.size() + 1 : 0) + operand_heap_bytes(e.value);
      }
      return n;
    }
    default: return 0;
  }
}

// One kept operation: its keyword and its operands' place in the operand list.
struct KeptOperation {
  // A view, so the text it points to must stay alive until the operation has run.
  std::string_view keyword;
  // An index, because pointers would dangle when the operand list grows.
  size_t first;
  size_t count;
  size_t image;
};

// The lists of kept operations. Finished streams leave theirs, emptied, for the next stream
// (the next page's, or a nested form's) to fill again: their memory is already in use, so
// lexing a page does not fault in and zero fresh pages for lists it has had before.
struct LexedAheadLists {
  std::vector<ContentOperand> operands;
  std::vector<KeptOperation> ops;
  std::vector<InlineImageData> images;

  // Counts the lists' own storage. Heap data inside the elements is already gone when this is
  // asked after clearing.
  size_t capacity_bytes() const {
    return operands.capacity() * sizeof(ContentOperand) + ops.capacity() * sizeof(KeptOperation) +
           images.capacity() * sizeof(InlineImageData);
  }
};
// Emptied lists kept for reuse: at most this many (a page and a few levels of nested forms)
// and at most this much room each, so a huge stream's lists are freed, not kept.
constexpr size_t kMaxSpareLexedAheadLists = 4;
constexpr size_t kMaxSpareLexedAheadBytes = size_t{4} << 20;
// One pool per thread, so taking and returning lists needs no lock.
thread_local std::vector<LexedAheadLists> t_spare_lexed_ahead;

LexedAheadLists take_spare_lists() {
  if (t_spare_lexed_ahead.empty()) return {};
  // The lists returned last are taken first.
  LexedAheadLists lists = std::move(t_spare_lexed_ahead.back());
  t_spare_lexed_ahead.pop_back();
  return lists;
}

void give_back_lists(LexedAheadLists&& lists) {
  // clear destroys the elements but keeps the capacity, which is what makes the lists worth
  // reusing.
  lists.operands.clear();
  lists.ops.clear();
  lists.images.clear();
  const size_t room = lists.capacity_bytes();
  // Lists without room are turned away, so releasing twice does not fill the pool with empty
  // entries.
  if (room == 0 || room > kMaxSpareLexedAheadBytes || t_spare_lexed_ahead.size() >= kMaxSpareLexedAheadLists) {
    return;
  }
  t_spare_lexed_ahead.push_back(std::move(lists));
}

// Operations lexed ahead of running them: a stream is lexed once and runs only when it lexes
// without failure, as far as the run's budget for them reaches.
class LexedAhead {
 public:
  explicit LexedAhead(ContentContext& ctx) : lists_(take_spare_lists()), ctx_(ctx) {}
  // A copy would give the same bytes back to the context's budget twice.
  LexedAhead(const LexedAhead&) = delete;
  LexedAhead& operator=(const LexedAhead&) = delete;
  // Returns the budget on early exits too, such as a lexing failure.
  ~LexedAhead() { release(); }

  // Keeps the operation whose operands are operands[first..]; false once over the budget.
  bool keep(std::string_view keyword, size_t first, InlineImageData* image) {
    const std::vector<ContentOperand>& operands = lists_.operands;
    KeptOperation op{keyword, first, operands.size() - first, kNoImage};
    uint64_t cost = sizeof(KeptOperation);
    cost += (operands.size() - first) * sizeof(ContentOperand);
    for (size_t i = first; i < operands.size(); ++i) {
      // Depends on the order of OperandKind: a kind with heap data placed at or before Num would
      // go uncharged.
      if (operands[i].kind() > OperandKind::Num) cost += operand_heap_bytes(operands[i]);
    }
    if (image) {
      // Taken before the push, so it is the index the image is about to get.
      op.image = lists_.images.size();
      cost += sizeof(InlineImageData) + image->entries.capacity() * sizeof(ContentOperandEntry);
      for (const ContentOperandEntry& e : image->entries) cost += e.key.size() + operand_heap_bytes(e.value);
      lists_.images.push_back(std::move(*image));
    }
    // Kept even when it crosses the budget. A false result therefore means stop after this
    // operation, not that it was refused.
    lists_.ops.push_back(op);
    bytes_ += cost;
    // The total is shared with enclosing streams, whose kept operations stay in memory while a
    // nested one is lexed.
    ctx_.lexed_ahead_bytes += cost;
    return ctx_.lexed_ahead_bytes <= kMaxLexedAheadBytes;
  }

  template <typename Run>
  ContentResult run_all(Run&& run) const {
    // Runs in stream order and stops at the first failure. The lists must not change meanwhile, as
    // each operation holds views into them.
    for (const KeptOperation& k : lists_.ops) {
      const ContentOperation op{k.keyword, std::span<const ContentOperand>(lists_.operands).subspan(k.first, k.count),
                                k.image == kNoImage ? nullptr : &lists_.images[k.image].entries,
                                k.image == kNoImage ? std::span<const uint8_t>() : lists_.images[k.image].data};
      if (auto r = run(op); !r) return r;
    }
    return {};
  }

  std::vector<ContentOperand>& operands() { return lists_.operands; }

  // Frees what was kept and gives its budget back; the emptied lists go back for reuse.
  void release() {
    ctx_.lexed_ahead_bytes -= bytes_;
    bytes_ = 0;
    give_back_lists(std::move(lists_));
    // give_back_lists leaves lists it refuses where they are; this assignment frees their memory.
    lists_ = LexedAheadLists{};
  }

 private:
  static constexpr size_t kNoImage = static_cast<size_t>(-1);
  LexedAheadLists lists_;
  ContentContext& ctx_;
  // This stream's share of the context's total, which is the amount release gives back.
  uint64_t bytes_ = 0;
};

// ---- execution ----

struct PathPoint {
  // In user space. The matrix is applied when the path is painted, not when the point is added.
  double x;
  double y;
};

// Executes the operations of one stream. Each nested stream gets a new instance, so an unmatched Q
// in a form cannot pop its caller's states and an unfinished path does not leak out.
class Interpreter {
 public:
  Interpreter(ContentContext& ctx, const Dictionary* resources, const Matrix& ctm, ContentSink& sink, int depth)
      : ctx_(ctx), doc_(*ctx.doc), resources_(resources), sink_(sink), depth_(depth) {
    gs_.ctm = ctm;
    gs_.fill_components = initial_components();
    // Clip, fill paint, alpha and font come from the caller. Fields not copied here, such as
    // spacing, leading and stroke pattern, start at their defaults.
    if (const auto& in = ctx.inherited) {
      gs_.clip = in->clip;
      gs_.fill_colour_space = in->fill_colour_space;
      gs_.fill_components = in->fill_components ? in->fill_components : initial_components();
      gs_.fill_pattern_components = in->fill_pattern_components;
      gs_.fill_pattern_name = in->fill_pattern_name;
      gs_.fill_colour_space_object = in->fill_colour_space_object;
      gs_.fill_alpha = in->fill_alpha;
      gs_.font = in->font;
      gs_.font_size = in->font_size;
      gs_.fill_is_pattern = in->fill_is_pattern;
    }
  }

  ContentResult execute(const ContentOperation& op) {
    // The count lives in the context, so nested streams draw on the same limit as the page.
    if (++ctx_.operations > kMaxOperationsPerRun) return fail(kRunContentTooLargeError);
    const Op kind = classify(op.op);
    std::span<const ContentOperand> a = op.operands;
    // Operands a producer left before an operator with a fixed count are not its own: like
    // an operand stack, the operator takes the last ones.
    if (const int want = fixed_operand_count(kind); want >= 0 && a.size() > static_cast<size_t>(want)) {
      // With 9 1 0 0 before rg, the colour is 1 0 0. Too few operands are left as they are, and
      // each case deals with that.
      a = a.last(static_cast<size_t>(want));
    }
    switch (kind) {
      case Op::Unknown: return {};
      case Op::q:
        // Each saved state is a full copy, so the limit also bounds memory.
        if (saved_.size() >= kMaxSavedStates) return fail(kStateNestingError);
        saved_.push_back(gs_);
        return {};
      case Op::Q:
        // An unmatched Q is ignored.
        if (!saved_.empty()) {
          gs_ = std::move(saved_.back());
          saved_.pop_back();
        }
        return {};
      case Op::cm:
        // The new matrix applies before the old one: a move by 10 under a scale of 2 takes x = 1
        // to (1 + 10) * 2 = 22. Fewer than six operands change nothing, since zeros would collapse
        // the matrix.
        if (a.size() >= 6) gs_.ctm = concat_matrix(six(a), gs_.ctm);
        return {};
      case Op::gs: return set_graphics_state(a);
      case Op::m: move_to(num(a, 0), num(a, 1)); return {};
      case Op::l: line_to(num(a, 0), num(a, 1)); return {};
      case Op::c: curve(num(a, 0), num(a, 1), num(a, 2), num(a, 3), num(a, 4), num(a, 5)); return {};
      // The current point doubles as the first control point.
      case Op::v: curve(current_.x, current_.y, num(a, 0), num(a, 1), num(a, 2), num(a, 3)); return {};
      // The end point doubles as the second control point.
      case Op::y: curve(num(a, 0), num(a, 1), num(a, 2), num(a, 3), num(a, 2), num(a, 3)); return {};
      case Op::h: close_path(); return {};
      case Op::re: {
        const double x = num(a, 0), y = num(a, 1), w = num(a, 2), h = num(a, 3);
        // Negative widths and heights need no care, because the clip box takes minimum and
        // maximum. The current point ends at (x, y).
        move_to(x, y);
        line_to(x + w, y);
        line_to(x + w, y + h);
        line_to(x, y + h);
        close_path();
        return {};
      }
      case Op::S: return paint(false, true);
      case Op::s: close_path(); return paint(false, true);
      case Op::f:
      case Op::F:
      case Op::f_star: return paint(true, false);
      case Op::B:
      case Op::B_star: return paint(true, true);
      case Op::b:
      case Op::b_star: close_path(); return paint(true, true);
      // Paints nothing but still applies a pending clip and clears the path.
      case Op::n: return paint(false, false);
      case Op::W:
      // Takes effect at the next painting operator, so the path is first painted under the old
      // clip.
      case Op::W_star: pending_clip_ = true; return {};
      // ET leaves both matrices alone; the reset happens at the start of the next text object.
      case Op::BT: tm_ = tlm_ = kIdentityMatrix; return {};
      case Op::ET: return {};
      case Op::Tc: gs_.character_spacing = num(a, 0); return {};
      case Op::Tw: gs_.word_spacing = num(a, 0); return {};
      case Op::TL: gs_.leading = num(a, 0); return {};
      case Op::Ts: gs_.rise = num(a, 0); return {};
      // The operand is a percentage: 100 is stored as 1.0.
      case Op::Tz: gs_.horizontal_scaling = num(a, 0) / 100.0; return {};
      case Op::Tr: gs_.render_mode = render_mode_of(num(a, 0)); return {};
      case Op::Tf:
        // Without a name the old font stays, but the size below is still set.
        if (!a.empty() && a[0].is_name()) {
          auto font = ctx_.fonts->load_page_font(ctx_, resources_, a[0].name_bytes());
          if (!font) return tl::unexpected(std::move(font.error()));
          gs_.font = std::move(*font);
        }
        gs_.font_size = num(a, 1);
        return {};
      case Op::Td: text_move(num(a, 0), num(a, 1)); return {};
      case Op::TD: {
        const double ty = num(a, 1);
        // After 0 -14 TD the leading is 14, so T* goes down by the same distance.
        gs_.leading = -ty;
        text_move(num(a, 0), ty);
        return {};
      }
      case Op::Tm:
        if (a.size() >= 6) tm_ = tlm_ = six(a);
        return {};
      case Op::T_star: next_line(); return {};
      case Op::Tj:
        // Passed as a list of one item, so a single string and a TJ array are shown by the same
        // code.
        if (!a.empty() && a[0].is_str()) return show(a.subspan(0, 1));
        return {};
      case Op::TJ:
        if (!a.empty() && a[0].is_array()) return show(a[0].as_array());
        return {};
      case Op::quote:
        // The line advances even when the operand is not a string.
        next_line();
        if (!a.empty() && a[0].is_str()) return show(a.subspan(0, 1));
        return {};
      case Op::dquote:
        // Both spacings are set before the text is shown and stay in force afterwards.
        gs_.word_spacing = num(a, 0);
        gs_.character_spacing = num(a, 1);
        next_line();
        if (a.size() >= 3 && a[2].is_str()) return show(a.subspan(2, 1));
        return {};
      case Op::g: device_fill("DeviceGray", a, 1); return {};
      case Op::rg: device_fill("DeviceRGB", a, 3); return {};
      case Op::k: device_fill("DeviceCMYK", a, 4); return {};
      case Op::G:
      case Op::RG:
      case Op::K:
        // Stroke colour values are not kept. What matters is that a stroke pattern no longer
        // applies.
        gs_.stroke_is_pattern = false;
        gs_.stroke_pattern_name.reset();
        return {};
      case Op::cs: set_colour_space(a, true); return {};
      case Op::CS: set_colour_space(a, false); return {};
      case Op::sc:
      case Op::scn: set_colour(a, true); return {};
      case Op::SC:
      case Op::SCN: set_colour(a, false); return {};
      case Op::Do: return do_xobject(a);
      case Op::BI: {
        if (!op.image_entries) return {};
        // The entries belong to the operation being run, so the sink must not hold on to that
        // pointer after the call.
        ImageDraw draw{fill_paint_snapshot(gs_), InlineImage{op.image_entries, op.image_data}, resources_, gs_.ctm};
        return sink_.draw_inline_image(std::move(draw));
      }
      case Op::BDC:
      case Op::BMC:
      case Op::EMC:
      case Op::MP:
      case Op::DP: {
        ContentOperation own = op;
        // The sink receives the trimmed operands, not the leftovers before them.
        own.operands = a;
        sink_.marked_content(doc_, own, resources_);
        return {};
      }
    }
    return {};
  }

 private:
  static Matrix six(std::span<const ContentOperand> a) {
    return {num(a, 0), num(a, 1), num(a, 2), num(a, 3), num(a, 4), num(a, 5)};
  }

  void move_to(double x, double y) {
    path_.push_back({x, y});
    // close_path returns to this start point.
    current_ = start_ = {x, y};
    has_point_ = true;
  }
  void line_to(double x, double y) {
    path_.push_back({x, y});
    current_ = {x, y};
    has_point_ = true;
  }
  void curve(double x1, double y1, double x2, double y2, double x3, double y3) {
    // Control points go into the path as well. The curve lies within their hull, so the box
    // encloses it but may be larger than needed.
    path_.push_back({x1, y1});
    path_.push_back({x2, y2});
    path_.push_back({x3, y3});
    current_ = {x3, y3};
    has_point_ = true;
  }
  void close_path() {
    // Adds no point, since the start is already among the path's points.
    current_ = start_;
    has_point_ = true;
  }

  ContentResult paint(bool fills, bool strokes) {
    // Without a path there is nothing to paint or to clip with, and only the flags are reset.
    if (has_point_) {
      if (fills && gs_.fill_is_pattern) {
        // Patterns run before the clip below is applied, because a clip affects later painting and
        // not its own path.
        if (auto r = paint_tiling_pattern(gs_.fill_pattern_name); !r) return r;
      }
      if (strokes && gs_.stroke_is_pattern) {
        if (auto r = paint_tiling_pattern(gs_.stroke_pattern_name); !r) return r;
      }
      if (pending_clip_) {
        constexpr double inf = std::numeric_limits<double>::infinity();
        // Starts inverted so that the first point sets all four sides; fmin and fmax pass over
        // NaN.
        Rect box{inf, inf, -inf, -inf};
        for (const PathPoint& p : path_) {
          // Under a scale of 2, the rectangle 0 0 100 50 gives the clip box 0 0 200 100.
          const auto d = apply(gs_.ctm, p.x, p.y);
          box.llx = std::fmin(box.llx, d[0]);
          box.urx = std::fmax(box.urx, d[0]);
          box.lly = std::fmin(box.lly, d[1]);
          box.ury = std::fmax(box.ury, d[1]);
        }
        gs_.clip = gs_.clip ? intersect_clip(*gs_.clip, box) : box;
      }
    }
    // Done even when nothing was painted, so no points carry over into the next path.
    path_.clear();
    has_point_ = false;
    pending_clip_ = false;
    return {};
  }

  void text_move(double tx, double ty) {
    // Moves are relative to the start of the line, not to where the last text ended; the text
    // matrix restarts from there.
    tlm_ = concat_matrix({1, 0, 0, 1, tx, ty}, tlm_);
    tm_ = tlm_;
  }
  void next_line() { text_move(0, -gs_.leading); }

  ContentResult show(std::span<const ContentOperand> items) {
    return ctx_.fonts->show_text(ctx_, items, gs_, tm_, resources_, sink_);
  }

  // ---- colour ----

  void device_fill(const char* space, std::span<const ContentOperand> a, size_t count) {
    gs_.fill_colour_space = space;
    // A new list is made instead of changing the old one, which saved states may still share.
    auto comps = std::make_shared<NumberList>(count);
    for (size_t i = 0; i < count; ++i) (*comps)[i] = num(a, i);
    gs_.fill_components = std::move(comps);
    // The pattern fields must be cleared as well, or the next fill would still run the old
    // pattern.
    gs_.fill_is_pattern = false;
    gs_.fill_pattern_name.reset();
    gs_.fill_colour_space_object.reset();
    gs_.fill_pattern_components.reset();
  }

  void set_colour_space(std::span<const ContentOperand> a, bool fill) {
    // Without a name operand the space falls back to DeviceGray.
    std::string name_bytes = (!a.empty() && a[0].is_name()) ? a[0].name_bytes() : std::string("DeviceGray");
    std::string space;
    int64_t count = 1;
    std::shared_ptr<const PdfObject> object;
    // Device names are settled first, so a resource of the same name is not consulted.
    if (auto known = device_colour_components(name_bytes)) {
      space = name_text(name_bytes);
      count = *known;
    } else {
      const PdfObject& res = find_resource(doc_, resources_, "ColorSpace", name_bytes);
      const Array* arr = res.array_if();
      if (arr && !arr->empty()) {
        const PdfObject& first = resolve_reference(doc_, (*arr)[0]);
        const std::string family = first.is_name() ? first.as_name() : std::string();
        space = name_text(family);
        // Cloned into shared ownership, so states and paint snapshots can hold it without
        // referring to the resource dictionary.
        object = std::make_shared<const PdfObject>(clone_object(res));
        count = family_components(family, *arr);
      } else if (const std::string* n = res.name_if()) {
        // The resource is just another name for a space, so no object is kept.
        space = name_text(*n);
        count = device_colour_components(*n).value_or(1);
      } else {
        // With no usable resource the name itself becomes the space. A plain Pattern arrives here.
        space = name_text(name_bytes);
        count = name_bytes == "Pattern" ? 0 : 1;
      }
    }
    const bool pattern_space = space == "Pattern";
    if (!fill) {
      gs_.stroke_is_pattern = pattern_space;
      gs_.stroke_pattern_name.reset();
      return;
    }
    if (space == "DeviceCMYK") {
      // Black in CMYK is 0 0 0 1; four zeros would be white.
      gs_.fill_components = std::make_shared<const NumberList>(NumberList{0, 0, 0, 1});
    } else {
      // Pattern has a count of 0 but still gets one zero, so the list is never empty.
      gs_.fill_components = zeros(static_cast<size_t>(std::max<int64_t>(count, 1)));
    }
    gs_.fill_colour_space = std::move(space);
    gs_.fill_is_pattern = pattern_space;
    gs_.fill_colour_space_object = std::move(object);
    // Until scn names a pattern, fills in a Pattern space run none.
    gs_.fill_pattern_name.reset();
    gs_.fill_pattern_components.reset();
  }

  int64_t family_components(const std::string& family, const Array& arr) const {
    if (family == "I" || family == "Indexed" || family == "Separation") return 1;
    if (family == "DeviceN") {
      if (arr.size() >= 2) {
        const Array* names = resolve_reference(doc_, arr[1]).array_if();
        // DeviceN has one component for each colorant name.
        if (names && !names->empty()) return static_cast<int64_t>(names->size());
      }
      return 1;
    }
    if (family == "ICCBased") {
      const Dictionary* profile = arr.size() >= 2 ? resolve_reference(doc_, arr[1]).dict_or_stream_dict() : nullptr;
      const std::optional<double> n = icc_stream_components(doc_, profile);
      // An absent or zero N is taken as RGB's three components.
      if (!n || *n == 0) return 3;
      if (std::isnan(*n) || *n < 0) return 0;
      // Capped before it becomes an integer, so a huge N cannot cause a huge allocation.
      return std::min<double>(std::trunc(*n), static_cast<double>(kMaxColourComponents));
    }
    if (family == "Pattern") return 0;
    if (auto known = device_colour_components(family)) return *known;
    return 1;
  }

  void set_colour(std::span<const ContentOperand> a, bool fill) {
    std::optional<std::string> pattern;
    // A trailing name selects a pattern, and numbers before it are its tint: 0.5 /P1 scn gives the
    // tint 0.5 and the pattern P1.
    if (!a.empty() && a.back().is_name()) pattern = a.back().name_bytes();
    if (!fill) {
      gs_.stroke_is_pattern = pattern.has_value();
      gs_.stroke_pattern_name = std::move(pattern);
      return;
    }
    auto numbers = std::make_shared<NumberList>();
    for (const ContentOperand& o : a) {
      if (const double* x = o.num_if()) numbers->push_back(*x);
    }
    SharedNumbers shared = std::move(numbers);
    // With a pattern name alone the earlier components stay, while the pattern components become
    // an empty list.
    if (!shared->empty()) gs_.fill_components = shared;
    gs_.fill_pattern_components = std::move(shared);
    gs_.fill_is_pattern = pattern.has_value();
    gs_.fill_pattern_name = std::move(pattern);
  }

  // ---- gs ----

  ContentResult set_graphics_state(std::span<const ContentOperand> a) {
    if (a.empty() || !a[0].is_name()) return {};
    const Dictionary* params = find_resource(doc_, resources_, "ExtGState", a[0].name_bytes()).dict_or_stream_dict();
    if (!params) return {};
    // Entries apply in dictionary order, so a soft mask group runs with whatever the entries
    // before it have set.
    for (const DictEntry& e : params->entries()) {
      const PdfObject& value = resolve_reference(doc_, e.value);
      if (e.key == "ca") {
        gs_.fill_alpha = value.is_number() ? value.as_number() : 0.0;
      } else if (e.key == "SMask") {
        if (auto r = run_soft_mask(value); !r) return r;
      } else if (e.key == "Font") {
        const Array* arr = value.array_if();
        if (!arr || arr->empty()) continue;
        // No result leaves the current font in place, though the size is still updated; a result
        // that failed ends the run.
        if (auto font = ctx_.fonts->font_for_state_entry(ctx_, value)) {
          if (!*font) return tl::unexpected(std::move(font->error()));
          gs_.font = std::move(**font);
        }
        const PdfObject& size = arr->size() >= 2 ? resolve_reference(doc_, (*arr)[1]) : shared_null();
        gs_.font_size = size.is_number() ? size.as_number() : 0.0;
      }
    }
    return {};
  }

  ContentResult run_soft_mask(const PdfObject& value) {
    const Dictionary* mask = value.dict_or_stream_dict();
    // A name such as None is not a dictionary, so there is no group to run.
    if (!mask) return {};
    const PdfObject& group = dict_get(doc_, *mask, "G");
    if (!ctx_.run_soft_mask_groups || !group.is_stream()) return {};
    // A group that sets itself again would only recurse until the depth limit.
    if (!ctx_.active_soft_masks.insert(&group).second) return {};
    // The lambda gathers success and failure into one result, so the guard is removed on both
    // paths.
    ContentResult result = [&]() -> ContentResult {
      auto content = nested_content(ctx_, group);
      if (!content) return tl::unexpected(std::move(content.error()));
      // Uses the matrix in force when gs ran. The last argument makes the group start with full
      // alpha.
      return run_form_xobject(ctx_, group, content->bytes, gs_.ctm, sink_, depth_ + 1, gs_, resources_, true);
    }();
    ctx_.active_soft_masks.erase(&group);
    return result;
  }

  // ---- patterns ----

  ContentResult paint_tiling_pattern(const std::optional<std::string>& name) {
    if (!name) return {};
    const PdfObject& pattern = find_resource(doc_, resources_, "Pattern", *name);
    if (!pattern.is_stream()) return {};
    const PdfObject& type = dict_get(doc_, pattern.as_stream().dict, "PatternType");
    // Tiling patterns alone have content to run; other types are passed over.
    if (!type.is_number() || type.as_number() != 1) return {};
    uint32_t identity = fnv1a_pattern_identity(*name);
    if (resources_) {
      if (const Dictionary* cat = dict_get(doc_, *resources_, "Pattern").dict_or_stream_dict()) {
        // An indirect pattern is known by its object number, so two names for one object count as
        // the same pattern.
        if (const PdfObject* entry = cat->find(*name); entry && entry->is_reference()) identity = entry->as_reference().number;
      }
    }
    // Entries are not removed after use, so a pattern runs once per run however often it fills.
    // This also stops a pattern that paints with itself.
    if (!ctx_.used_tiling_patterns.insert(identity).second) return {};
    auto content = nested_content(ctx_, pattern);
    if (!content) return tl::unexpected(std::move(content.error()));
    // Pattern space is tied to the run's base matrix, so cm operators before the fill do not move
    // the pattern.
    return run_form_xobject(ctx_, pattern, content->bytes, ctx_.base_matrix, sink_, depth_ + 1, gs_, resources_, false);
  }

  // ---- XObjects ----

  ContentResult do_xobject(std::span<const ContentOperand> a) {
    if (a.empty() || !a[0].is_name()) return {};
    const std::string& name = a[0].name_bytes();
    const PdfObject& object = find_resource(doc_, resources_, "XObject", name);
    // Zero means that the entry is not a reference, and the form is then not tracked as active.
    const uint32_t number = xobject_object_number(doc_, resources_, name).value_or(0);
    if (!object.is_stream()) return {};
    const auto subtype = dict_get_name(doc_, object.as_stream().dict, "Subtype");
    if (subtype == "Image") {
      XObjectImage source{number ? std::optional<uint32_t>(number) : std::nullopt, name_text(name), &object};
      return sink_.draw_image(ImageDraw{fill_paint_snapshot(gs_), std::move(source), resources_, gs_.ctm});
    }
    if (subtype != "Form") return {};
    // Counted before the checks below, so skipped invocations also use up the limit.
    if (++ctx_.form_invocations > kMaxFormInvocations) return fail(kRunContentTooLargeError);
    // A form that draws itself, directly or through others, is skipped and does not fail the run.
    if (number != 0 && ctx_.active_forms.count(number)) return {};
    // A hidden form is left out with everything in it, and its content is not even decoded.
    if (sink_.is_hidden(doc_, object, resources_)) return {};
    if (number != 0) ctx_.active_forms.insert(number);
    ContentResult result = [&]() -> ContentResult {
      auto content = nested_content(ctx_, object);
      if (!content) return tl::unexpected(std::move(content.error()));
      return run_form_xobject(ctx_, object, content->bytes, gs_.ctm, sink_, depth_ + 1, gs_, resources_, false);
    }();
    // Removed afterwards, so the same form can be drawn again later in the stream.
    if (number != 0) ctx_.active_forms.erase(number);
    return result;
  }

  ContentContext& ctx_;
  const Document& doc_;
  const Dictionary* resources_;
  ContentSink& sink_;
  int depth_;
  GraphicsState gs_;
  std::vector<GraphicsState> saved_;
  // The text matrices and the path lie outside the graphics state, so q and Q do not affect them.
  Matrix tm_ = kIdentityMatrix;
  Matrix tlm_ = kIdentityMatrix;
  std::vector<PathPoint> path_;
  PathPoint current_{0, 0};
  PathPoint start_{0, 0};
  // Kept apart from path_, because h sets it without adding a point.
  bool has_point_ = false;
  bool pending_clip_ = false;
};

}  // namespace

// The result applies m1 first and then m2. Moving by 10 and then doubling gives {2, 0, 0, 2, 20,
// 0}, whereas the other order would give a move of 10.
Matrix concat_matrix(const Matrix& m1, const Matrix& m2) {
  return {m1[0] * m2[0] + m1[1] * m2[2],
          m1[0] * m2[1] + m1[1] * m2[3],
          m1[2] * m2[0] + m1[3] * m2[2],
          m1[2] * m2[1] + m1[3] * m2[3],
          m1[4] * m2[0] + m1[5] * m2[2] + m2[4],
          m1[4] * m2[1] + m1[5] * m2[3] + m2[5]};
}

Rect transformed_bounds(const Rect& rect, const Matrix& m) { return transform_rect(rect, m); }

// The result refers into the document or to the shared null, so callers can test its type without
// a null check but must not outlive the document with it.
const PdfObject& find_resource(const Document& doc, const Dictionary* resources, std::string_view category,
                               std::string_view name) {
  if (!resources) return shared_null();
  const Dictionary* cat = dict_get(doc, *resources, category).dict_or_stream_dict();
  if (!cat) return shared_null();
  const PdfObject* entry = cat->find(name);
  return entry ? resolve_reference(doc, *entry) : shared_null();
}

PdfObject lookup_resource(const Document& doc, const Dictionary* resources, std::string_view category,
                          std::string_view name) {
  // An owned copy, for callers that cannot keep a reference into the document.
  return clone_object(find_resource(doc, resources, category, name));
}

std::optional<uint32_t> xobject_object_number(const Document& doc, const Dictionary* resources, std::string_view name) {
  if (!resources) return std::nullopt;
  const Dictionary* cat = dict_get(doc, *resources, "XObject").dict_or_stream_dict();
  if (!cat) return std::nullopt;
  const PdfObject* entry = cat->find(name);
  // A direct entry has no number of its own, and callers must cope with none.
  if (!entry || !entry->is_reference()) return std::nullopt;
  return entry->as_reference().number;
}

std::optional<int64_t> device_colour_components(std::string_view name) {
  // Includes the short names that inline images use. Pattern, Indexed and other families are not
  // here, so set_colour_space handles them separately.
  if (name == "DeviceGray" || name == "CalGray" || name == "G") return 1;
  if (name == "DeviceRGB" || name == "CalRGB" || name == "RGB" || name == "Lab") return 3;
  if (name == "DeviceCMYK" || name == "CMYK") return 4;
  return std::nullopt;
}

std::optional<double> icc_stream_components(const Document& doc, const Dictionary* dict) {
  if (!dict) return std::nullopt;
  return dict_get_number(doc, *dict, "N");
}

FillPaint fill_paint_snapshot(const GraphicsState& state) {
  // Shares the component lists with the state. Colour operators replace lists and never edit them,
  // so the snapshot keeps its values.
  return FillPaint{state.fill_colour_space, state.fill_components ? state.fill_components : initial_components(),
                   state.fill_pattern_components, state.fill_colour_space_object, state.fill_alpha};
}

std::optional<double> operand_dict_number(const ContentOperandDict& entries, std::string_view short_key,
                                          std::string_view long_key) {
  const ContentOperand* v = entry_of(entries, short_key, long_key);
  if (!v || !v->is_num()) return std::nullopt;
  return v->as_num();
}

// Starts with the cursor just after BI and leaves it just after EI. The data returned is a view of
// the content, not a copy.
tl::expected<InlineImageData, std::string> read_inline_image(ContentCursor& cursor) {
  InlineImageData image;
  for (;;) {
    auto t = next_content_token(cursor, 0);
    if (!t) return tl::unexpected(std::move(t.error()));
    if (t->kind == ContentTokenKind::End) return tl::unexpected(std::string(kInlineImageError));
    if (t->kind == ContentTokenKind::Keyword) {
      if (t->keyword == "ID") break;
      continue;
    }
    // Something other than a name where a key belongs is skipped, so one bad entry does not lose
    // the image.
    if (t->kind != ContentTokenKind::Operand || !t->operand.is_name()) continue;
    std::string key = t->operand.name_bytes();
    auto v = next_content_token(cursor, 0);
    if (!v) return tl::unexpected(std::move(v.error()));
    if (v->kind == ContentTokenKind::End) return tl::unexpected(std::string(kInlineImageError));
    put_image_entry(image.entries, std::move(key),
                    v->kind == ContentTokenKind::Operand ? std::move(v->operand) : ContentOperand());
  }
  const std::span<const uint8_t> data = cursor.data;
  size_t start = cursor.pos;
  // One white byte after ID is a separator, with CR LF counted as one. Further white bytes already
  // belong to the image.
  if (start < data.size()) {
    const uint8_t b = data[start];
    if (b == 0 || b == 9 || b == 10 || b == 12 || b == 32) {
      ++start;
    } else if (b == 13) {
      ++start;
      if (start < data.size() && data[start] == 10) ++start;
    }
  }
  start = std::min(start, data.size());
  const ContentOperand* filter = entry_of(image.entries, "F", "Filter");
  // Dimensions give the data's length only when it is not encoded.
  const bool unfiltered = !filter || filter->is_null() || (filter->is_array() && filter->as_array().empty());
  std::optional<size_t> end;
  if (unfiltered) end = direct_image_end(image.entries, data, start);
  // The search also serves unfiltered images whose declared size does not lead to EI.
  if (!end) end = searched_image_end(data, start);
  if (!end) return tl::unexpected(std::string(kInlineImageError));
  cursor.pos = *end;
  skip_content_whitespace(cursor);
  // Both ways of finding the end may stop before white space, so EI is confirmed at the place the
  // cursor reached.
  if (cursor.pos + 1 >= data.size() || data[cursor.pos] != 'E' || data[cursor.pos + 1] != 'I') {
    return tl::unexpected(std::string(kInlineImageError));
  }
  cursor.pos += 2;
  image.data = data.subspan(start, *end - start);
  return image;
}

ContentResult interpret_content(ContentContext& ctx, std::span<const uint8_t> content, const Dictionary* resources,
                                const Matrix& ctm, ContentSink& sink, int depth) {
  // Bounds the recursion of forms, patterns and masks before anything is lexed.
  if (depth > kMaxFormDepth) return fail(kFormDepthError);
  Interpreter run(ctx, resources, ctm, sink, depth);
  auto execute = [&](const ContentOperation& op) { return run.execute(op); };
  // Content that fails to lex reaches no sink: the operations are kept until the end of the
  // stream, or, past the budget for kept operations, the rest is checked before any runs.
  LexPosition at{ContentCursor{content, 0}};
  LexedAhead ahead(ctx);
  // Content has an operand every few bytes; room for them up front saves growing the list.
  constexpr size_t kBytesPerOperand = 8;
  // The comparison keeps the unsigned subtraction from wrapping when enclosing streams have used
  // up the budget.
  const uint64_t room = kMaxLexedAheadBytes > ctx.lexed_ahead_bytes ? kMaxLexedAheadBytes - ctx.lexed_ahead_bytes : 0;
  // A stream of 8000 bytes gets room for 1000 operands. At most half the remaining budget is
  // reserved, which limits what one huge stream takes up front.
  ahead.operands().reserve(std::min<uint64_t>(content.size() / kBytesPerOperand, room / 2 / sizeof(ContentOperand)));
  auto lexed = lex_operations<LexMode::Keep>(
      at, ahead.operands(),
      [&](std::string_view keyword, std::vector<ContentOperand>&, size_t first,
          InlineImageData* image) -> tl::expected<bool, std::string> { return ahead.keep(keyword, first, image); });
  if (!lexed) return tl::unexpected(std::move(lexed.error()));
  const bool whole = *lexed;
  if (!whole) {
    // Checked on a copy: at must stay at the pause, where the last pass resumes.
    LexPosition rest = at;
    std::vector<ContentOperand> none;
    // Check mode never calls this function; it is there to satisfy the signature.
    auto checked = lex_operations<LexMode::Check>(rest, none, [](auto&&...) { return tl::expected<bool, std::string>(true); });
    if (!checked) return tl::unexpected(std::move(checked.error()));
  }
  if (auto r = ahead.run_all(execute); !r) return r;
  // Gives the budget back before the remainder runs, so forms drawn from there can be kept ahead
  // as well.
  ahead.release();
  if (whole) return {};
  // The rest is lexed again, each operation run as it is read.
  std::vector<ContentOperand> operands;
  auto ran = lex_operations<LexMode::Keep>(
      at, operands,
      [&](std::string_view keyword, std::vector<ContentOperand>& ops, size_t first,
          InlineImageData* image) -> tl::expected<bool, std::string> {
        const ContentOperation op{keyword, std::span<const ContentOperand>(ops).subspan(first),
                                  image ? &image->entries : nullptr,
                                  image ? image->data : std::span<const uint8_t>()};
        auto r = execute(op);
        // Emptied after each operation, so memory does not grow with the length of the remainder.
        ops.clear();
        if (!r) return tl::unexpected(std::move(r.error()));
        return true;
      });
  if (!ran) return tl::unexpected(std::move(ran.error()));
  return {};
}

ContentResult run_form_xobject(ContentContext& ctx, const PdfObject& form, std::span<const uint8_t> content,
                               const Matrix& ctm, ContentSink& sink, int depth, const GraphicsState& caller,
                               const Dictionary* caller_resources, bool soft_mask_group) {
  const Document& doc = *ctx.doc;
  const Dictionary* dict = form.dict_or_stream_dict();
  static const Dictionary kEmpty;
  if (!dict) dict = &kEmpty;
  Matrix matrix = kIdentityMatrix;
  if (const PdfObject* m = dict->find("Matrix")) {
    // An unusable Matrix leaves the identity, and the form is still drawn.
    if (auto six = read_numbers<6>(doc, *m)) matrix = *six;
  }
  // The form's own matrix applies first, then that of the caller.
  const Matrix nested_ctm = concat_matrix(matrix, ctm);

  const Dictionary* resources = caller_resources;
  if (const PdfObject* r = dict->find("Resources")) {
    const PdfObject& value = resolve_reference(doc, *r);
    // A form's own resources replace the caller's and are not merged with them. A value that is
    // not a dictionary gives none, so lookups yield null.
    if (!value.is_null()) resources = value.dict_or_stream_dict();
  }

  std::optional<Rect> clip = caller.clip;
  if (const PdfObject* b = dict->find("BBox")) {
    if (auto four = read_numbers<4>(doc, *b)) {
      // Under a rotation this is the upright box around the turned BBox, so the clip may be larger
      // than the true shape.
      const Rect box = transformed_bounds(Rect{(*four)[0], (*four)[1], (*four)[2], (*four)[3]}, nested_ctm);
      clip = caller.clip ? intersect_clip(*caller.clip, box) : box;
    }
  }

  InheritedState state{clip,
                       caller.fill_colour_space,
                       caller.fill_components,
                       caller.fill_pattern_components,
                       caller.fill_pattern_name,
                       caller.fill_colour_space_object,
                       soft_mask_group ? 1.0 : caller.fill_alpha,
                       caller.font,
                       caller.font_size,
                       caller.fill_is_pattern};
  // The Interpreter reads ctx.inherited when it is built, so it is replaced before the call. The
  // old value comes back afterwards, on failure too.
  std::optional<InheritedState> saved = std::move(ctx.inherited);
  ctx.inherited = std::move(state);
  ContentResult result = interpret_content(ctx, content, resources, nested_ctm, sink, depth);
  ctx.inherited = std::move(saved);
  return result;
}

ContentResult run_content_stream(ContentContext& ctx, std::span<const uint8_t> content, const Dictionary* resources,
                                 const Matrix& base_matrix, ContentSink& sink) {
  ctx.shown_text_bytes = 0;
  ctx.form_invocations = 0;
  ctx.active_forms.clear();
  // Emptied for each run, so a pattern painted in the last run is painted again in this one.
  ctx.used_tiling_patterns.clear();
  ctx.active_soft_masks.clear();
  // Must be emptied between runs: the keys are addresses, and an address reused by another object
  // would return the wrong content.
  ctx.decoded_content.clear();
  ctx.cached_content_bytes = 0;
  ctx.nested_content_bytes = 0;
  // Kept for tiling patterns, which are placed by this matrix at any depth.
  ctx.base_matrix = base_matrix;
  return interpret_content(ctx, content, resources, base_matrix, sink, 0);
}

}  // namespace tesk::pdf
