// The engine's own JPEG decoder: baseline, extended and progressive Huffman-coded data into
// per-component 8-bit samples, and resampling with the colour transform into interleaved pixels.
#include "images/jpeg_decode.hpp"

#include <algorithm>
#include <bit>
#include <array>
#include <cstring>
#include <memory>
#include <new>
#include <optional>

#include <tesk/memory_hint.hpp>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

#include "core/lib.hpp"
#include "images/jpeg_resample.hpp"

namespace tesk::pdf {

namespace {

// Huffman codes are looked up this many bits at a time before walking the tree bit by bit.
constexpr int kLutBits = 11;
// A check steps over several AC codes at once within this many bits (at least kLutBits), in
// scans of at least this many blocks (smaller ones do not repay building the table).
constexpr int kSkipBits = 12;
constexpr uint64_t kSkipMinBlocks = 2048;
// Bits the buffer must hold for the lookup path: the longest code (16) and value (16).
constexpr int kFastBits = 32;
// Guard against marker chains that do not move forward: at most this many segments per byte.
constexpr uint64_t kMaxSegmentsPerByte = 2;

// Set while a caller asks for the portable forms only (see JpegDecodeVariant).
thread_local bool t_portable = false;
struct PortableScope {
  bool saved;
  explicit PortableScope(bool on) : saved(t_portable) { t_portable = on || saved; }
  ~PortableScope() { t_portable = saved; }
  PortableScope(const PortableScope&) = delete;
  PortableScope& operator=(const PortableScope&) = delete;
};

// Room for n values in an empty v; large buffers get the huge-page hint before first use (a
// 24-megapixel picture's planes otherwise cost tens of thousands of page faults).
template <class Vector>
void reserve_advised(Vector& v, size_t n) {
  v.clear();
  v.reserve(n);
  json::advise_huge_pages(v.data(), n * sizeof(typename Vector::value_type));
}

using Fail = tl::unexpected<JpegError>;

Fail fail(JpegErrorKind kind, uint32_t value = 0) { return Fail(JpegError{kind, value}); }

inline int16_t wrap16(int64_t v) { return static_cast<int16_t>(static_cast<uint16_t>(static_cast<uint64_t>(v))); }
// 32-bit shift with the count taken modulo 32.
inline int64_t shl32(int32_t a, uint32_t s) {
  return static_cast<int32_t>(static_cast<uint32_t>(a) << (s & 31));
}

struct Input {
  std::span<const uint8_t> d;
  uint8_t at(uint64_t i) const { return i < d.size() ? d[i] : 0; }
  uint16_t u16(uint64_t i) const { return static_cast<uint16_t>(at(i) << 8 | at(i + 1)); }
  bool is_marker_at(uint64_t i) const {
    if (i + 1 >= d.size()) return false;
    const uint16_t v = u16(i);
    return v >= 0xFFC0 && v <= 0xFFFE;
  }
};

struct FoundMarker {
  uint16_t marker = 0;
  uint64_t offset = 0;
  bool invalid = false;
};

std::optional<FoundMarker> find_next_marker(const Input& in, uint64_t current, uint64_t start) {
  const uint64_t size = in.d.size();
  if (size == 0 || current >= size - 1) return std::nullopt;
  if (in.is_marker_at(current)) return FoundMarker{in.u16(current), current, false};
  for (uint64_t p = std::min(start, current); p + 1 < size; ++p) {
    if (in.is_marker_at(p)) return FoundMarker{in.u16(p), p, true};
  }
  return std::nullopt;
}

enum NodeType : uint8_t { kEmpty = 0, kLeaf = 1, kPair = 2 };
struct HuffNode {
  int32_t child[2] = {-1, -1};
  NodeType type = kEmpty;
  uint8_t symbol = 0;
};
enum LutKind : uint8_t { kLutLeaf = 0, kLutError = 1, kLutMore = 2 };
struct LutEntry {
  int32_t value = 0;  // the symbol, or the node to continue from
  uint8_t length = 0;
  LutKind kind = kLutError;
};
// A code and its value bits together within the lookup width: the extended value, the bits
// both take (0: not in the table), and the zero run before the value (AC). An AC end of band
// has run kFastEob; a run of sixteen zeros has run 15 and value 0 (a coded value is never 0).
constexpr uint8_t kFastEob = 64;
struct FastCode {
  int16_t value = 0;
  uint8_t total = 0;
  uint8_t run = 0;
};
// For a check, which needs only where each block ends: the AC codes with their value bits that
// follow one another wholly within kSkipBits, as the bits they take, the coefficients they step
// over and whether the last is an end of band (0 bits: the first does not fit).
struct SkipCodes {
  uint8_t total = 0;
  uint8_t advance = 0;
  uint8_t eob = 0;
  uint8_t unused = 0;  // four bytes an entry
};
struct HuffTable {
  std::vector<HuffNode> nodes;  // nodes[0] is the root
  std::vector<LutEntry> lut;    // 1 << kLutBits entries
  std::vector<FastCode> fast;   // likewise
  std::vector<SkipCodes> skip;  // 1 << kSkipBits entries, for checks only
};

// The skip table from the single-code steps of `fast`.
void build_skip(HuffTable& t) {
  t.skip.resize(size_t{1} << kSkipBits);
  for (uint32_t v = 0; v < t.skip.size(); ++v) {
    SkipCodes s;
    int used = 0;
    while (used < kSkipBits) {
      // The lookup-width window at `used` (zeros past the end; a code must end inside).
      const FastCode& f = t.fast[((v << used) & ((1u << kSkipBits) - 1)) >> (kSkipBits - kLutBits)];
      if (f.total == 0 || f.total > kSkipBits - used) break;
      used += f.total;
      if (f.run == kFastEob) {
        s.eob = 1;
        break;
      }
      s.advance = static_cast<uint8_t>(s.advance + f.run + 1);
    }
    s.total = static_cast<uint8_t>(used);
    t.skip[v] = s;
  }
}

int32_t extend_bits(int32_t bits, int size) {
  return bits < (int32_t{1} << (size - 1)) ? bits - (int32_t{1} << size) + 1 : bits;
}

HuffTable build_huffman(const uint8_t* counts, const Input& in, uint64_t symbols_at, bool ac) {
  HuffTable t;
  t.nodes.emplace_back();
  uint32_t code = 0;
  uint64_t k = 0;
  for (int len = 1; len <= 16; ++len) {
    for (uint32_t i = 0; i < counts[len - 1]; ++i) {
      const uint8_t sym = in.at(symbols_at + k++);
      int32_t n = 0;
      for (int b = len - 1; b >= 0; --b) {
        if (t.nodes[n].type != kPair) {
          const auto c0 = static_cast<int32_t>(t.nodes.size());
          t.nodes.emplace_back();
          t.nodes.emplace_back();
          t.nodes[n].child[0] = c0;
          t.nodes[n].child[1] = c0 + 1;
          t.nodes[n].type = kPair;
        }
        n = t.nodes[n].child[(code >> b) & 1];
      }
      t.nodes[n] = HuffNode{{-1, -1}, kLeaf, sym};
      ++code;
    }
    code <<= 1;
  }
  t.lut.resize(size_t{1} << kLutBits);
  t.fast.resize(size_t{1} << kLutBits);
  if (t.nodes[0].type == kPair) {
    // Depth first from the root: the walk of every entry whose bits start with a node's prefix
    // meets that node, so a leaf, an empty node or a node at the lookup depth covers all of them.
    struct At {
      int32_t node;
      int depth;
      uint32_t prefix;
    };
    std::array<At, 2 * kLutBits + 2> stack;
    size_t top = 0;
    stack[top++] = {0, 0, 0};
    while (top > 0) {
      const At at = stack[--top];
      const HuffNode& node = t.nodes[at.node];
      if (at.depth == 0 || (node.type == kPair && at.depth < kLutBits)) {
        stack[top++] = {node.child[1], at.depth + 1, at.prefix << 1 | 1};
        stack[top++] = {node.child[0], at.depth + 1, at.prefix << 1};
        continue;
      }
      const auto d = static_cast<uint8_t>(at.depth);
      const LutEntry e = node.type == kLeaf    ? LutEntry{node.symbol, d, kLutLeaf}
                         : node.type == kEmpty ? LutEntry{0, d, kLutError}
                                               : LutEntry{at.node, d, kLutMore};
      const uint32_t from = at.prefix << (kLutBits - at.depth);
      std::fill_n(t.lut.begin() + from, size_t{1} << (kLutBits - at.depth), e);
    }
    for (uint32_t v = 0; v < t.lut.size(); ++v) {
      const LutEntry& e = t.lut[v];
      if (e.kind != kLutLeaf) continue;
      // The value bits follow the code; sizes above 15 (DC only) stay on the careful path.
      const int size = ac ? (e.value & 15) : e.value;
      const int run = ac ? (e.value >> 4) : 0;
      if (size > 15 || e.length + size > kLutBits) continue;
      const int32_t bits = static_cast<int32_t>((v >> (kLutBits - e.length - size)) & ((1u << size) - 1));
      FastCode f;
      f.total = static_cast<uint8_t>(e.length + size);
      f.run = static_cast<uint8_t>(run);
      if (size != 0) f.value = static_cast<int16_t>(extend_bits(bits, size));
      else if (ac && run != 15) f.run = kFastEob;
      t.fast[v] = f;
    }
  }
  return t;
}

struct Component {
  uint8_t id = 0, h = 1, v = 1, tq = 0, dc = 0, ac = 0;
  int64_t pred = 0;
  uint64_t bpl = 0, bpc = 0;
  // The coefficients, when `store`: a check of a sequential frame keeps none, as nothing reads
  // them back. `size` is what the sample plane holds in the end (and the coefficients, when
  // kept whole); a whole buffer grows a block row at a time as the scan reaches it, so that its
  // zeroing is still in cache when the blocks are written.
  std::vector<int16_t> buf;
  uint64_t size = 0;
  bool store = false;
  // A check of a progressive frame keeps, instead of the coefficients, which of each block's
  // are non-zero (bit k for zigzag position k): that is all a refinement scan's bits depend on.
  std::vector<uint64_t> nonzero;
  bool masks = false;
  // Early inverse DCT of a sequential frame: `buf` then holds only the ring_rows block rows
  // from `flushed` on, and each finished row goes into `plane` as samples. Rows below
  // eager_rows were made with table eager_q while its slot was at version eager_version.
  SamplePlane plane;
  uint64_t plane_rows = 0;  // on the row path: the block rows `plane` keeps, as a ring (0: all)
  const uint16_t* eager_q = nullptr;
  bool ring = false;
  uint64_t ring_rows = 0;
  uint64_t flushed = 0;
  uint64_t eager_rows = 0;
  uint32_t eager_version = 0;
  bool scanned = false;
};

// The row path of decode_jpeg_pixels: the block rows a ring component finishes go into a ring
// of sample rows, and each output row whose sample rows are all in is converted at once.
struct RowPath {
  explicit RowPath(const JpegPixelRequest* r) : request(r) {}
  const JpegPixelRequest* request;
  std::optional<JpegPixelSpec> spec;  // the request's answer for the frame read
  std::optional<JpegPixelRows> rows;  // set while the path runs
  bool transform = false;             // the colour transform the rows are made with
  std::vector<uint8_t> out, line;
  uint64_t next_y = 0;
  bool lost = false;  // a sample row it needed had left its ring
  bool done = false;  // `out` holds every row
};

struct Frame {
  RowPath* rows = nullptr;  // while the row path runs
  bool progressive = false;
  uint8_t precision = 0;
  uint16_t lines = 0;
  uint16_t spl = 0;
  std::vector<Component> comps;
  uint8_t hmax = 0, vmax = 0;
  uint64_t mpl = 0, mpc = 0;
  std::array<int16_t, 256> idmap{};
};

enum class Mode : uint8_t { Baseline, DcFirst, DcRefine, AcFirst, AcRefine };

struct ScanContext {
  bool dnl_on = false;
};

// Bit reader with a prefetch buffer; the position it reports is the one a byte-at-a-time
// reader would have, so marker searches after a scan start where they should.
class ScanDecoder {
 public:
  ScanDecoder(const Input& in, uint64_t pos, Frame& frame, const std::array<std::optional<HuffTable>, 16>& dc,
              const std::array<std::optional<HuffTable>, 16>& ac, bool dnl_on)
      : in_(in), d_(in.d.data()), size_(in.d.size()), pos_(pos), frame_(frame), dc_(dc), ac_(ac), dnl_on_(dnl_on) {}

  bool failed() const { return failed_; }
  JpegError error() const { return error_; }
  uint64_t block_row = 0;

  uint64_t model_pos() const {
    uint64_t p = pos_;
    const int unfetched = count_ / 8;
    for (int i = 0; i < unfetched; ++i) p -= 1 + ((stuffed_ >> i) & 1);
    return p;
  }
  void reset_bits(uint64_t pos) {
    pos_ = pos;
    buf_ = 0;
    count_ = 0;
    stuffed_ = 0;
  }

  // A sequential block of a check, inline in the scan loop.
  [[gnu::always_inline]] void check_block(Component& c) { baseline<false>(c, nullptr); }

  void decode_block(Component& c, Mode mode, uint64_t offset, int ss, int se, int al) {
    if (!c.store) {
      if (c.masks) check_progressive_block(c, mode, c.nonzero[offset / 64], ss, se, al);
      else if (mode == Mode::Baseline) baseline<false>(c, nullptr);
      return;
    }
    int16_t* blk = c.buf.data() + offset;
    switch (mode) {
      case Mode::Baseline: baseline<true>(c, blk); break;
      case Mode::DcFirst: {
        const int t = symbol(dc_tree(c));
        if (failed_) return;
        int64_t diff = 0;
        if (t != 0) {
          diff = value(t);
          if (failed_) return;
          diff *= int64_t{1} << al;
        }
        c.pred += diff;
        blk[0] = wrap16(c.pred);
        break;
      }
      case Mode::DcRefine: {
        const int b = read_bit();
        if (failed_) return;
        blk[0] = wrap16(static_cast<int32_t>(blk[0]) | static_cast<int32_t>(static_cast<uint32_t>(b) << al));
        break;
      }
      case Mode::AcFirst: ac_first(c, blk, ss, se, al); break;
      case Mode::AcRefine: ac_refine(c, blk, ss, se, al); break;
    }
  }

  int64_t eobrun = 0;
  int sa_state = 0;
  int64_t sa_next = 0;
  int sa_skip = 0;

 private:
  const HuffTable* dc_tree(const Component& c) const { return dc_[c.dc & 15] ? &*dc_[c.dc & 15] : nullptr; }
  const HuffTable* ac_tree(const Component& c) const { return ac_[c.ac & 15] ? &*ac_[c.ac & 15] : nullptr; }

  void set_error(JpegErrorKind k, uint32_t v = 0) {
    if (!failed_) {
      failed_ = true;
      error_ = {k, v};
    }
  }

  // Whole bytes at once while none of them is FF (the common case, kept inline), else byte by
  // byte.
  [[gnu::always_inline]] void fill() {
    const int room = (64 - count_) >> 3;
    if (room > 0 && pos_ <= size_ && size_ - pos_ >= 8) {
      uint64_t w;
      std::memcpy(&w, d_ + pos_, 8);
      w = __builtin_bswap64(w);
      const uint64_t inv = ~w;  // FF bytes become 00
      const uint64_t ff = (inv - 0x0101010101010101ull) & ~inv & 0x8080808080808080ull;
      const uint64_t head = room == 8 ? ~uint64_t{0} : ~(~uint64_t{0} >> (8 * room));
      if ((ff & head) == 0) {
        buf_ = room == 8 ? w : (buf_ << (8 * room)) | (w >> (64 - 8 * room));
        count_ += 8 * room;
        pos_ += static_cast<uint64_t>(room);
        stuffed_ = room == 8 ? 0 : stuffed_ << room;
        return;
      }
    }
    fill_bytes();
  }

  [[gnu::noinline]] void fill_bytes() {
    while (count_ <= 56) {
      if (pos_ >= size_) return;
      const uint8_t b = d_[pos_];
      bool stuffed = false;
      if (b == 0xFF) {
        if (pos_ + 1 >= size_) {
          pos_ += 1;
        } else if (d_[pos_ + 1] == 0) {
          pos_ += 2;
          stuffed = true;
        } else {
          return;  // a marker: the slow path handles it when the bits run out
        }
      } else {
        pos_ += 1;
      }
      buf_ = (buf_ << 8) | b;
      count_ += 8;
      stuffed_ = (stuffed_ << 1) | (stuffed ? 1u : 0u);
    }
  }

  // A marker met inside the scan data at pos_ (FF and a non-zero byte).
  void marker_in_scan() {
    const uint8_t next = d_[pos_ + 1];
    if (next == 0xDC && dnl_on_) {
      const uint16_t lines = in_.u16(pos_ + 4);
      if (lines != 0 && lines != frame_.lines) return set_error(JpegErrorKind::DnlSignal, lines);
    } else if (next == 0xD9) {
      if (dnl_on_) {
        const uint64_t guess = 8 * block_row;
        if (frame_.precision == 8 && guess > 0) {
          const double ratio = static_cast<double>(frame_.lines) / static_cast<double>(guess) + 0.5;
          if (ratio >= 5.0) {
            return set_error(JpegErrorKind::DnlSignal, static_cast<uint32_t>(std::min<uint64_t>(guess, 65535)));
          }
        }
      }
      return set_error(JpegErrorKind::EoiSignal);
    }
    set_error(JpegErrorKind::UnexpectedMarker, 0xFF00u | next);
  }

  int read_bit() {
    if (failed_) return 0;
    if (count_ == 0) {
      fill();
      if (count_ == 0) {
        if (pos_ >= size_) set_error(JpegErrorKind::UnexpectedEnd);
        else marker_in_scan();
        return 0;
      }
    }
    --count_;
    return static_cast<int>((buf_ >> count_) & 1);
  }

  int32_t receive(int n) {
    if (n <= 0) return 0;
    if (n <= 25) {
      if (count_ < n) fill();
      if (count_ >= n) {
        count_ -= n;
        return static_cast<int32_t>((buf_ >> count_) & ((uint64_t{1} << n) - 1));
      }
    }
    uint32_t v = 0;
    for (int i = 0; i < n; ++i) {
      const int b = read_bit();
      if (failed_) return 0;
      v = (v << 1) | static_cast<uint32_t>(b);
    }
    return static_cast<int32_t>(v);
  }

  [[gnu::noinline]] int64_t extend(int n) {
    if (n == 1) {
      const int b = read_bit();
      return b ? 1 : -1;
    }
    const int64_t v = receive(n);
    if (v >= shl32(1, static_cast<uint32_t>(n - 1))) return v;
    return v + shl32(-1, static_cast<uint32_t>(n)) + 1;
  }

  [[gnu::noinline]] int huffman(const HuffTable* t) {
    if (failed_) return 0;
    if (!t || t->nodes[0].type != kPair) {
      set_error(JpegErrorKind::InvalidHuffman);
      return 0;
    }
    if (count_ < kLutBits) fill();
    int32_t node = 0;
    if (count_ >= kLutBits) {
      const LutEntry& e = t->lut[(buf_ >> (count_ - kLutBits)) & ((1u << kLutBits) - 1)];
      count_ -= e.length;
      if (e.kind == kLutLeaf) return e.value;
      if (e.kind == kLutError) {
        set_error(JpegErrorKind::InvalidHuffman);
        return 0;
      }
      node = e.value;
    }
    for (;;) {
      const int b = read_bit();
      if (failed_) return 0;
      node = t->nodes[node].child[b];
      const HuffNode& n = t->nodes[node];
      if (n.type == kLeaf) return n.symbol;
      if (n.type == kEmpty) {
        set_error(JpegErrorKind::InvalidHuffman);
        return 0;
      }
    }
  }

  // One Huffman symbol: straight from the lookup table while the buffer holds enough bits
  // for any code and its value, else through the careful path that meets markers and the end.
  [[gnu::always_inline]] int symbol(const HuffTable* t) {
    if (count_ < kFastBits) fill();
    if (t && count_ >= kFastBits) {
      const LutEntry& e = t->lut[(buf_ >> (count_ - kLutBits)) & ((1u << kLutBits) - 1)];
      if (e.kind == kLutLeaf) {
        count_ -= e.length;
        return e.value;
      }
    }
    return huffman(t);
  }
  // receive_and_extend of s >= 1 bits.
  [[gnu::always_inline]] int64_t value(int s) {
    if (s <= 16 && count_ >= s) {
      count_ -= s;
      const auto v = static_cast<int32_t>((buf_ >> count_) & ((uint64_t{1} << s) - 1));
      // Below half the range: v - 2^s + 1, without a branch on the sign.
      return int64_t{v} + (((v - (int32_t{1} << (s - 1))) >> 31) & (1 - (int32_t{1} << s)));
    }
    return extend(s);
  }

  // The next kLutBits bits; count_ >= kLutBits.
  uint32_t peek() const { return static_cast<uint32_t>(buf_ >> (count_ - kLutBits)) & ((1u << kLutBits) - 1); }

  // kStore false walks the same bits with the same refusals and writes nothing. Codes whose
  // value bits fit the lookup width take one table step; the rest go the careful way.
  template <bool kStore>
  [[gnu::always_inline]] void baseline(Component& c, int16_t* blk) {
    const HuffTable* dct = dc_tree(c);
    if (count_ < kFastBits) fill();
    int64_t diff = 0;
    const FastCode* fd = dct && fast_codes_ && count_ >= kLutBits ? &dct->fast[peek()] : nullptr;
    if (fd && fd->total != 0) {
      count_ -= fd->total;
      diff = fd->value;
    } else {
      const int t = symbol(dct);
      if (failed_) return;
      if (t != 0) {
        diff = value(t);
        if (failed_) return;
      }
    }
    c.pred += diff;
    if constexpr (kStore) blk[0] = wrap16(c.pred);
    const HuffTable* act = ac_tree(c);
    const FastCode* fast = act && fast_codes_ ? act->fast.data() : nullptr;
    const SkipCodes* skip = !kStore && fast && !act->skip.empty() ? act->skip.data() : nullptr;
    // The table steps keep the bit buffer in registers; the members are brought up to date
    // around every call that uses them.
    uint64_t buf = buf_;
    int count = count_;
    int k = 1;
    while (k < 64) {
      if (count < kFastBits) {
        count_ = count;
        fill();
        buf = buf_;
        count = count_;
      }
      if (skip && count >= kSkipBits) {
        // Several codes in one step while each lands at or before 63 (an end of band is read
        // only while k < 64); else the single-code steps below.
        const SkipCodes sk = skip[static_cast<uint32_t>(buf >> (count - kSkipBits)) & ((1u << kSkipBits) - 1)];
        if (sk.total != 0 && k + sk.advance + sk.eob <= 64) {
          count -= sk.total;
          k += sk.advance;
          if (sk.eob) break;
          continue;
        }
      }
      if (fast && count >= kLutBits) {
        const FastCode f = fast[static_cast<uint32_t>(buf >> (count - kLutBits)) & ((1u << kLutBits) - 1)];
        if (f.total != 0) {
          const int at = k + f.run;
          if (at <= 63) {
            count -= f.total;
            if constexpr (kStore) {
              if (f.value != 0) blk[kJpegZigzag[at]] = f.value;
            }
            k = at + 1;
            continue;
          }
          if (f.run == kFastEob) {
            count -= f.total;
            break;
          }
        }
      }
      count_ = count;
      const int rs = symbol(act);
      if (failed_) return;
      const int s = rs & 15, r = rs >> 4;
      if (s == 0) {
        if (r == 15) {
          k += 16;
          buf = buf_;
          count = count_;
          continue;
        }
        return;
      }
      if (k + r > 63) return;
      const int64_t v = value(s);
      if (failed_) return;
      if constexpr (kStore) blk[kJpegZigzag[k + r]] = wrap16(v);
      k += r + 1;
      buf = buf_;
      count = count_;
    }
    count_ = count;
  }

  void ac_first(Component& c, int16_t* blk, int ss, int se, int al) {
    ac_first_values(c, ss, se, al, [blk](int k, int16_t v) { blk[kJpegZigzag[k]] = v; });
  }

  // The values of a first AC scan, each handed to put(zigzag position, value) as the block
  // would store it.
  template <class Put>
  [[gnu::always_inline]] void ac_first_values(Component& c, int ss, int se, int al, Put put) {
    if (eobrun > 0) {
      --eobrun;
      return;
    }
    const HuffTable* act = ac_tree(c);
    const FastCode* fast = act && fast_codes_ ? act->fast.data() : nullptr;
    int k = ss;
    while (k <= se) {
      if (count_ < kFastBits) fill();
      if (fast && count_ >= kLutBits) {
        // Values and zero runs in one step; an end-of-band run takes the careful path.
        const FastCode f = fast[peek()];
        const int at = k + f.run;
        if (f.total != 0 && at <= 63) {
          count_ -= f.total;
          if (f.value != 0) put(at, wrap16(int64_t{f.value} * (int64_t{1} << al)));
          k = at + 1;
          continue;
        }
      }
      const int rs = symbol(act);
      if (failed_) return;
      const int s = rs & 15, r = rs >> 4;
      if (s == 0) {
        if (r < 15) {
          if (read_eob_run(r)) --eobrun;  // this block is the run's first
          return;
        }
        k += 16;
        continue;
      }
      if (k + r > 63) return;
      const int64_t v = value(s);
      if (failed_) return;
      put(k + r, wrap16(v * (int64_t{1} << al)));
      k += r + 1;
    }
  }

  // An end-of-band run of 2^r blocks plus the r bits that follow, this one included.
  [[gnu::always_inline]] bool read_eob_run(int r) {
    const int64_t bits = receive(r);
    if (failed_) return false;
    eobrun = bits + (int64_t{1} << r);
    return true;
  }

  void correct(int16_t& coef, int al) {
    const int b = read_bit();
    if (failed_) return;
    const int64_t sign = coef < 0 ? -1 : 1;
    coef = wrap16(coef + sign * (int64_t{b} << al));
  }

  // A refinement code (state 0): an end-of-band run (state 4), sixteen zeros to pass (1), or a
  // new coefficient after r zeros (2, or 3 at once), whose sign is kept in sa_next with kSign.
  template <bool kSign>
  [[gnu::always_inline]] void refine_code(const HuffTable* act) {
    const int rs = symbol(act);
    if (failed_) return;
    const int s = rs & 15, r = rs >> 4;
    if (s == 0) {
      if (r < 15) {
        if (!read_eob_run(r)) return;
        sa_state = 4;
      } else {
        sa_skip = 16;
        sa_state = 1;
      }
      return;
    }
    if (s != 1) return set_error(JpegErrorKind::InvalidAcn);
    if constexpr (kSign) sa_next = extend(1);
    else (void)read_bit();
    if (failed_) return;
    sa_skip = r;
    sa_state = r ? 2 : 3;
  }

  void ac_refine(Component& c, int16_t* blk, int ss, int se, int al) {
    const HuffTable* act = ac_tree(c);
    const int end = std::min(se, 63);
    int k = ss;
    while (k <= end) {
      int16_t& coef = blk[kJpegZigzag[k]];
      switch (sa_state) {
        case 0:
          refine_code<true>(act);
          if (failed_) return;
          continue;  // this coefficient again, in the new state
        case 1:
        case 2:
          if (coef != 0) {
            correct(coef, al);
            if (failed_) return;
          } else if (--sa_skip == 0) {
            sa_state = sa_state == 2 ? 3 : 0;
          }
          break;
        case 3:
          if (coef != 0) {
            correct(coef, al);
            if (failed_) return;
          } else {
            coef = wrap16(sa_next * (int64_t{1} << al));
            sa_state = 0;
          }
          break;
        default:  // 4: end-of-band run
          if (coef != 0) {
            correct(coef, al);
            if (failed_) return;
          }
          break;
      }
      ++k;
    }
    if (sa_state == 4) {
      --eobrun;
      if (eobrun <= 0) sa_state = 0;
    }
  }

  // The check's progressive block: the same bits read in the same order as decode_block reads
  // them, keeping only which coefficients are non-zero. A correction bit never changes that
  // (below point transform 15, which the caller leaves to the coefficient path), so runs of
  // corrections are counted and read at once.
  void check_progressive_block(Component& c, Mode mode, uint64_t& nz, int ss, int se, int al) {
    switch (mode) {
      case Mode::DcFirst: {
        const int t = symbol(dc_tree(c));
        if (failed_ || t == 0) return;
        (void)value(t);
        break;
      }
      case Mode::DcRefine: (void)read_bit(); break;
      case Mode::AcFirst: ac_first_check(c, nz, ss, se, al); break;
      case Mode::AcRefine: ac_refine_check(c, nz, ss, se); break;
      case Mode::Baseline: baseline<false>(c, nullptr); break;
    }
  }

  static void set_nonzero(uint64_t& nz, int k, int16_t v) {
    const uint64_t bit = uint64_t{1} << k;
    nz = v != 0 ? nz | bit : nz & ~bit;
  }

  void ac_first_check(Component& c, uint64_t& nz, int ss, int se, int al) {
    ac_first_values(c, ss, se, al, [&nz](int k, int16_t v) { set_nonzero(nz, k, v); });
  }

  // Set bits of a mask, without the library call a build for any x86-64 makes of std::popcount.
  static int bits_set(uint64_t x) {
    x -= (x >> 1) & 0x5555555555555555ull;
    x = (x & 0x3333333333333333ull) + ((x >> 2) & 0x3333333333333333ull);
    x = (x + (x >> 4)) & 0x0F0F0F0F0F0F0F0Full;
    return static_cast<int>((x * 0x0101010101010101ull) >> 56);
  }

  // n bits read and dropped, as n single reads would.
  void skip_bits(int n) {
    if (n <= count_) {
      count_ -= n;
      return;
    }
    while (n > 0 && !failed_) {
      const int m = std::min(n, 25);
      (void)receive(m);
      n -= m;
    }
  }

  // Zigzag positions from..to (to <= 63).
  static uint64_t band(int from, int to) {
    if (from > to) return 0;
    const uint64_t upto = to == 63 ? ~uint64_t{0} : (uint64_t{1} << (to + 1)) - 1;
    return upto & (~uint64_t{0} << from);
  }

  // ac_refine's states over the mask: 0 reads a code; 1 and 2 pass sa_skip zero coefficients
  // (then 2 goes on to 3); 3 makes the next zero coefficient non-zero; 4 is an end-of-band run.
  // Every non-zero coefficient passed takes a correction bit.
  void ac_refine_check(Component& c, uint64_t& nz, int ss, int se) {
    const HuffTable* act = ac_tree(c);
    const int end = std::min(se, 63);
    int k = ss;
    while (k <= end) {
      const uint64_t rest = band(k, end);
      switch (sa_state) {
        case 0:
          refine_code<false>(act);  // the check needs no sign: the coefficient is non-zero either way
          if (failed_) return;
          continue;
        case 1:
        case 2: {
          uint64_t zeros = ~nz & rest;
          if (bits_set(zeros) < sa_skip) {
            skip_bits(bits_set(nz & rest));
            if (failed_) return;
            sa_skip -= bits_set(zeros);
            k = end + 1;
            continue;
          }
          for (int i = 1; i < sa_skip; ++i) zeros &= zeros - 1;
          const int at = std::countr_zero(zeros);
          skip_bits(bits_set(nz & rest & band(0, at)));
          if (failed_) return;
          sa_skip = 0;
          sa_state = sa_state == 2 ? 3 : 0;
          k = at + 1;
          continue;
        }
        case 3: {
          const uint64_t zeros = ~nz & rest;
          const int at = zeros ? std::countr_zero(zeros) : end + 1;
          skip_bits(bits_set(nz & rest & band(0, at - 1)));
          if (failed_) return;
          if (zeros) {
            nz |= uint64_t{1} << at;
            sa_state = 0;
          }
          k = at + 1;
          continue;
        }
        default:
          skip_bits(bits_set(nz & rest));
          if (failed_) return;
          k = end + 1;
          continue;
      }
    }
    if (sa_state == 4) {
      --eobrun;
      if (eobrun <= 0) sa_state = 0;
    }
  }

  const Input& in_;
  const uint8_t* d_;
  uint64_t size_;
  uint64_t pos_;
  uint64_t buf_ = 0;
  int count_ = 0;
  uint64_t stuffed_ = 0;
  Frame& frame_;
  const std::array<std::optional<HuffTable>, 16>& dc_;
  const std::array<std::optional<HuffTable>, 16>& ac_;
  bool dnl_on_;
  bool fast_codes_ = !t_portable;  // the portable form decodes every code the careful way
  bool failed_ = false;
  JpegError error_{};
};

// A quantisation table, the same with rows and columns swapped for the wide inverse DCT (which
// would otherwise swap them for every block), and, as the block's 64-bit words, all ones at each
// AC position whose table value is not zero: a block meets none of them exactly when it is one
// flat value, which is then found without a branch per coefficient.
struct Dequant {
  const uint16_t* q;
  std::array<uint16_t, 64> columns{};
  std::array<uint64_t, 16> ac_used{};
  explicit Dequant(const uint16_t* table) : q(table) {
    if (!table) return;
    std::array<uint16_t, 64> used{};
    for (int r = 0; r < 8; ++r) {
      for (int c = 0; c < 8; ++c) {
        columns[8 * c + r] = table[8 * r + c];
        if (8 * r + c != 0 && table[8 * r + c] != 0) used[8 * r + c] = 0xFFFF;
      }
    }
    std::memcpy(ac_used.data(), used.data(), sizeof used);
  }
};

void idct_block(const int16_t* blk, const Dequant& d, uint8_t* out);

// A block no inverse DCT covers (padding): its values clamped to samples.
void clamp_block(const int16_t* blk, uint8_t* out) {
  for (int i = 0; i < 64; ++i) out[i] = static_cast<uint8_t>(std::clamp<int>(blk[i], 0, 255));
}

// The samples of a block at row r, column col of a component from its coefficients.
void block_samples(const Component& c, uint64_t r, uint64_t col, const int16_t* blk, const Dequant& d,
                   uint8_t* out) {
  if (r < c.bpc && col < c.bpl) idct_block(blk, d, out);
  else clamp_block(blk, out);
}

// The buffer of a kept component covers the block at `off` in block row r and the rest of
// that row (within the room reserved for it: off + 64 <= c.size).
void reach_block(Component& c, uint64_t off, uint64_t r) {
  const uint64_t end = std::min(c.size, std::max(off + 64, 64 * (c.bpl + 1) * (r + 1)));
  if (c.buf.size() < end) c.buf.resize(end);
}

// Moves the block rows of a ring component up to `upto` into its plane (rows past the ring
// window had no coefficients) and empties the ring for the rows that follow, each block as soon
// as it is made, while it is still in cache.
void flush_rows(Component& c, uint64_t upto, const uint16_t* q) {
  static constexpr int16_t kNone[64] = {};
  const Dequant d(q);
  const uint64_t stride = 64 * (c.bpl + 1);
  const uint64_t base = c.flushed;
  for (uint64_t r = base; r < upto; ++r) {
    const uint64_t slot = r - base;
    int16_t* src = slot < c.ring_rows ? c.buf.data() + stride * slot : nullptr;
    if (c.plane_rows == 0) c.plane.resize(stride * (r + 1));
    uint8_t* dst = c.plane.data() + stride * (c.plane_rows ? r % c.plane_rows : r);
    for (uint64_t col = 0; col <= c.bpl; ++col) {
      if (!src) {
        block_samples(c, r, col, kNone, d, dst + 64 * col);
        continue;
      }
      block_samples(c, r, col, src + 64 * col, d, dst + 64 * col);
      std::memset(src + 64 * col, 0, 64 * sizeof(int16_t));
    }
  }
  c.flushed = upto;
  c.eager_rows = std::min(upto, c.bpc);
}

// Once a sequential scan has filled a block row of a component that no other scan touches,
// its inverse DCT runs at once, while the row is still in cache.
void finish_rows(Component& c, uint64_t upto) {
  if (c.ring) flush_rows(c, upto, c.eager_q);
}

// On the row path: converts the output rows whose sample rows every component now holds.
void emit_rows(Frame& f) {
  RowPath& p = *f.rows;
  JpegPixelRows& rows = *p.rows;
  std::array<JpegSampleLine, kMaxJpegComponents> lines;
  while (!p.lost && p.next_y < rows.height()) {
    for (size_t i = 0; i < f.comps.size(); ++i) {
      const Component& c = f.comps[i];
      const uint64_t u = rows.source_row(i, p.next_y), b = u >> 3;
      if (b >= c.flushed) return;
      if (b + c.plane_rows < c.flushed) {
        p.lost = true;
        return;
      }
      const uint64_t stride = 64 * (c.bpl + 1), at = 8 * (u & 7);
      lines[i] = {c.plane.data() + stride * (b % c.plane_rows) + at, stride - at};
    }
    rows.make_row(p.next_y, lines, p.line.data());
    p.out.insert(p.out.end(), p.line.begin(), p.line.end());
    ++p.next_y;
  }
}

// Decodes one scan; the result is the marker that follows it, if any.
tl::expected<std::optional<FoundMarker>, JpegError> decode_scan(const Input& in, uint64_t pos, Frame& frame,
                                                                const std::vector<size_t>& scan, uint16_t restart,
                                                                Mode mode, int ss, int se, int al,
                                                                const std::array<std::optional<HuffTable>, 16>& dc,
                                                                const std::array<std::optional<HuffTable>, 16>& ac,
                                                                bool dnl_on) {
  ScanDecoder dec(in, pos, frame, dc, ac, dnl_on);
  uint64_t expected;
  if (scan.size() == 1) {
    const Component& c = frame.comps[scan[0]];
    expected = c.bpl * c.bpc;
  } else {
    expected = frame.mpl * frame.mpc;
  }
  const uint64_t mpl = frame.mpl == 0 ? 1 : frame.mpl;
  uint64_t mcu = 0;
  while (mcu <= expected) {
    const uint64_t n = restart ? std::min<uint64_t>(restart, expected - mcu) : expected - mcu;
    if (n > 0) {
      for (size_t i : scan) frame.comps[i].pred = 0;
      dec.eobrun = 0;
      // MCU (or block) row and column of `mcu`, stepped along instead of divided out.
      const uint64_t per_row = scan.size() == 1 ? std::max<uint64_t>(frame.comps[scan[0]].bpl, 1) : mpl;
      uint64_t mrow = mcu / per_row, mcol = mcu % per_row;
      for (uint64_t m = 0; m < n; ++m, ++mcu) {
        if (m != 0 && ++mcol == per_row) {
          mcol = 0;
          ++mrow;
        }
        if (scan.size() == 1) {
          Component& c = frame.comps[scan[0]];
          const uint64_t r = mrow, col = mcol;
          const uint64_t off = 64 * ((c.bpl + 1) * r + col);
          if (off + 64 > c.size) return fail(JpegErrorKind::BlockOffset);
          if (c.store && !c.ring && off + 64 > c.buf.size()) reach_block(c, off, r);
          dec.block_row = r;
          if (!c.store && mode == Mode::Baseline) dec.check_block(c);
          else dec.decode_block(c, mode, c.ring ? 64 * col : off, ss, se, al);
          if (dec.failed()) return tl::unexpected(dec.error());
          if (mcol + 1 == per_row) {
            finish_rows(c, r + 1);
            if (frame.rows) emit_rows(frame);
          }
        } else {
          for (size_t i : scan) {
            Component& c = frame.comps[i];
            for (uint64_t br = 0; br < c.v; ++br) {
              for (uint64_t bc = 0; bc < c.h; ++bc) {
                const uint64_t r = mrow * c.v + br, col = mcol * c.h + bc;
                const uint64_t off = 64 * ((c.bpl + 1) * r + col);
                if (off + 64 > c.size) return fail(JpegErrorKind::BlockOffset);
                if (c.store && !c.ring && off + 64 > c.buf.size()) reach_block(c, off, r);
                dec.block_row = r;
                if (!c.store && mode == Mode::Baseline) dec.check_block(c);
                else dec.decode_block(c, mode, c.ring ? 64 * ((c.bpl + 1) * br + col) : off, ss, se, al);
                if (dec.failed()) return tl::unexpected(dec.error());
              }
            }
          }
          if (mcol + 1 == per_row) {
            for (size_t i : scan) finish_rows(frame.comps[i], (mrow + 1) * frame.comps[i].v);
            if (frame.rows) emit_rows(frame);
          }
        }
      }
    }
    const uint64_t at = dec.model_pos();
    auto found = find_next_marker(in, at, at);
    if (!found) return std::optional<FoundMarker>{};
    if (found->marker >= 0xFFD0 && found->marker <= 0xFFD7) {
      dec.reset_bits(found->offset + 2);
      continue;
    }
    return std::optional<FoundMarker>{*found};
  }
  return std::optional<FoundMarker>{};
}

// The inverse DCT in 32-bit lanes. Row pass: the products and sums are taken modulo 2^32 and
// each shift sees the wrapped value, as the integer steps define them; dequantized inputs
// (16-bit coefficient times 16-bit table value) fit in 32 bits exactly. Column pass: its inputs
// are 16-bit, and no intermediate value there leaves 32 bits, so plain signed arithmetic is
// exact; it runs on four columns at a time.
using u32 = uint32_t;
inline u32 sh(u32 v, int s) { return static_cast<u32>(static_cast<int32_t>(v) >> s); }
inline int16_t lo16(u32 v) { return static_cast<int16_t>(static_cast<uint16_t>(v)); }

// The integer steps of the two passes, written once for any lane type: one scalar lane, or
// eight AVX2 lanes (the AVX2 pass inlines them, so they compile with AVX2). o[i] is output i in
// order (o[0] = w0 + w7 … o[7] = w0 - w7). U is the unsigned lane, S its signed twin: the row
// pass wraps modulo 2^32 and shifts the wrapped value arithmetically. (The shift is a macro, not
// a function: a function taking AVX2 vectors by value would change the ABI outside AVX2 code.)
#define TESK_IDCT_SAR(v, s) ((U)((S)(v) >> (s)))
template <class U, class S>
[[gnu::always_inline]] inline void idct_row_steps(const U* p, U* o) {
  U w0 = TESK_IDCT_SAR(5793u * p[0] + 128u, 8), w1 = TESK_IDCT_SAR(5793u * p[4] + 128u, 8), w2 = p[2], w3 = p[6];
  U w4 = TESK_IDCT_SAR(2896u * (p[1] - p[7]) + 128u, 8), w7 = TESK_IDCT_SAR(2896u * (p[1] + p[7]) + 128u, 8), w5 = p[3] * 16u,
    w6 = p[5] * 16u;
  w0 = TESK_IDCT_SAR(w0 + w1 + 1u, 1);
  w1 = w0 - w1;
  U t = TESK_IDCT_SAR(3784u * w2 + 1567u * w3 + 128u, 8);
  w2 = TESK_IDCT_SAR(1567u * w2 - 3784u * w3 + 128u, 8);
  w3 = t;
  w4 = TESK_IDCT_SAR(w4 + w6 + 1u, 1);
  w6 = w4 - w6;
  w7 = TESK_IDCT_SAR(w7 + w5 + 1u, 1);
  w5 = w7 - w5;
  w0 = TESK_IDCT_SAR(w0 + w3 + 1u, 1);
  w3 = w0 - w3;
  w1 = TESK_IDCT_SAR(w1 + w2 + 1u, 1);
  w2 = w1 - w2;
  t = TESK_IDCT_SAR(2276u * w4 + 3406u * w7 + 2048u, 12);
  w4 = TESK_IDCT_SAR(3406u * w4 - 2276u * w7 + 2048u, 12);
  w7 = t;
  t = TESK_IDCT_SAR(799u * w5 + 4017u * w6 + 2048u, 12);
  w5 = TESK_IDCT_SAR(4017u * w5 - 799u * w6 + 2048u, 12);
  w6 = t;
  o[0] = w0 + w7;
  o[1] = w1 + w6;
  o[2] = w2 + w5;
  o[3] = w3 + w4;
  o[4] = w3 - w4;
  o[5] = w2 - w5;
  o[6] = w1 - w6;
  o[7] = w0 - w7;
}
#undef TESK_IDCT_SAR

template <class I>
[[gnu::always_inline]] inline void idct_column_steps(const I* x, I* o) {
  I w0 = (5793 * x[0] + 2048) >> 12, w1 = (5793 * x[4] + 2048) >> 12, w2 = x[2], w3 = x[6];
  I w4 = (2896 * x[1] - 2896 * x[7] + 2048) >> 12, w7 = (2896 * x[1] + 2896 * x[7] + 2048) >> 12, w5 = x[3],
    w6 = x[5];
  w0 = ((w0 + w1 + 1) >> 1) + 4112;
  w1 = w0 - w1;
  I t = (3784 * w2 + 1567 * w3 + 2048) >> 12;
  w2 = (1567 * w2 - 3784 * w3 + 2048) >> 12;
  w3 = t;
  w4 = (w4 + w6 + 1) >> 1;
  w6 = w4 - w6;
  w7 = (w7 + w5 + 1) >> 1;
  w5 = w7 - w5;
  w0 = (w0 + w3 + 1) >> 1;
  w3 = w0 - w3;
  w1 = (w1 + w2 + 1) >> 1;
  w2 = w1 - w2;
  t = (2276 * w4 + 3406 * w7 + 2048) >> 12;
  w4 = (3406 * w4 - 2276 * w7 + 2048) >> 12;
  w7 = t;
  t = (799 * w5 + 4017 * w6 + 2048) >> 12;
  w5 = (4017 * w5 - 799 * w6 + 2048) >> 12;
  w6 = t;
  o[0] = w0 + w7;
  o[1] = w1 + w6;
  o[2] = w2 + w5;
  o[3] = w3 + w4;
  o[4] = w3 - w4;
  o[5] = w2 - w5;
  o[6] = w1 - w6;
  o[7] = w0 - w7;
}

void idct_rows(const int16_t* blk, const uint16_t* q, int16_t* out) {
  for (int row = 0; row < 8; ++row) {
    const int16_t* b = blk + row * 8;
    const uint16_t* qq = q + row * 8;
    int16_t* o = out + row * 8;
    uint64_t raw[2];
    std::memcpy(raw, b, sizeof raw);
    if (((raw[0] & ~uint64_t{0xFFFF}) | raw[1]) == 0) {
      const int16_t t = lo16(sh(5793u * static_cast<u32>(int32_t{b[0]} * int32_t{qq[0]}) + 512u, 10));
      for (int i = 0; i < 8; ++i) o[i] = t;
      continue;
    }
    int32_t e[8];
    for (int i = 0; i < 8; ++i) e[i] = int32_t{b[i]} * int32_t{qq[i]};
    if ((e[1] | e[2] | e[3] | e[4] | e[5] | e[6] | e[7]) == 0) {
      const int16_t t = lo16(sh(5793u * static_cast<u32>(e[0]) + 512u, 10));
      for (int i = 0; i < 8; ++i) o[i] = t;
      continue;
    }
    u32 p[8], r[8];
    #pragma GCC unroll 8
    for (int i = 0; i < 8; ++i) p[i] = static_cast<u32>(e[i]);
    idct_row_steps<u32, int32_t>(p, r);
    #pragma GCC unroll 8
    for (int i = 0; i < 8; ++i) o[i] = lo16(r[i]);
  }
}

// Written as plain loops over the eight columns with the DC-only case as a select, so the
// compiler can run the columns side by side in 16- and 32-bit lanes.
void idct_columns(const int16_t* __restrict p, uint8_t* __restrict blk) {
  for (int col = 0; col < 8; ++col) {
    int32_t x[8], u[8];
    #pragma GCC unroll 8
    for (int i = 0; i < 8; ++i) x[i] = p[col + 8 * i];
    idct_column_steps(x, u);
    // A column with only p0: (((5793 p0 + 8192) >> 14) + 2056) >> 4 clamped, the same bounds as
    // the general sample (r < 16 gives 0, r > 4079 gives 255).
    const bool dc_only = (x[1] | x[2] | x[3] | x[4] | x[5] | x[6] | x[7]) == 0;
    const int32_t dc = ((5793 * x[0] + 8192) >> 14) + 2056;
    auto sample = [dc_only, dc](int32_t r) {
      r = (dc_only ? dc : r) >> 4;
      return static_cast<uint8_t>(r < 0 ? 0 : r > 255 ? 255 : r);
    };
    #pragma GCC unroll 8
    for (int i = 0; i < 8; ++i) blk[col + 8 * i] = sample(u[i]);
  }
}

#if defined(__x86_64__) || defined(__i386__)
#define TESK_JPEG_WIDE_IDCT 1
// The same two passes eight lanes at a time with AVX2: the row pass with one row per lane (the
// block transposed on the way in), the column pass with one column per lane (the row results
// transposed back). Every lane does exactly the scalar steps, so the samples are the same.
typedef int16_t v8s __attribute__((vector_size(16)));
typedef int32_t v8i __attribute__((vector_size(32)));
typedef uint32_t v8u __attribute__((vector_size(32)));
typedef uint16_t v8us __attribute__((vector_size(16)));

#define TESK_WIDE [[gnu::target("avx2"), gnu::always_inline]] inline
TESK_WIDE v8u shr(v8u v, int s) { return (v8u)((v8i)v >> s); }
TESK_WIDE v8s pick_row(v8u flat, v8u dc, v8u v) { return __builtin_convertvector((flat & dc) | (~flat & v), v8s); }
TESK_WIDE v8i pick_sample(v8i only, v8i dc, v8i v) { return ((only & dc) | (~only & v)) >> 4; }
// Four rows of 32-bit samples as 32 bytes in order, clamped to 0..255 (the two saturating
// packs clamp to 16 bits, then to bytes).
TESK_WIDE void store_rows(v8i a, v8i b, v8i c, v8i d, uint8_t* out) {
  const __m256i ab = _mm256_packs_epi32((__m256i)a, (__m256i)b), cd = _mm256_packs_epi32((__m256i)c, (__m256i)d);
  const __m256i bytes = _mm256_packus_epi16(ab, cd);  // per half: 4 of each row in turn
  _mm256_storeu_si256((__m256i*)out, _mm256_permutevar8x32_epi32(bytes, _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7)));
}
#undef TESK_WIDE

[[gnu::always_inline]] inline void transpose8(v8s m[8]) {
  v8s a[8], b[8];
  #pragma GCC unroll 8
  for (int i = 0; i < 4; ++i) {
    a[2 * i] = __builtin_shufflevector(m[2 * i], m[2 * i + 1], 0, 8, 1, 9, 2, 10, 3, 11);
    a[2 * i + 1] = __builtin_shufflevector(m[2 * i], m[2 * i + 1], 4, 12, 5, 13, 6, 14, 7, 15);
  }
  // a[2i] holds pairs of rows 2i, 2i+1 for columns 0..3, a[2i+1] for columns 4..7.
  #pragma GCC unroll 8
  for (int h = 0; h < 2; ++h) {
    #pragma GCC unroll 8
    for (int i = 0; i < 2; ++i) {
      const v8s x = a[4 * i + h], y = a[4 * i + 2 + h];
      b[4 * i + 2 * h] = __builtin_shufflevector(x, y, 0, 1, 8, 9, 2, 3, 10, 11);
      b[4 * i + 2 * h + 1] = __builtin_shufflevector(x, y, 4, 5, 12, 13, 6, 7, 14, 15);
    }
  }
  // b[4i + c/2] holds rows 4i..4i+3 for columns c, c+1 (c = 0, 2, 4, 6).
  #pragma GCC unroll 8
  for (int c = 0; c < 4; ++c) {
    m[2 * c] = __builtin_shufflevector(b[c], b[4 + c], 0, 1, 2, 3, 8, 9, 10, 11);
    m[2 * c + 1] = __builtin_shufflevector(b[c], b[4 + c], 4, 5, 6, 7, 12, 13, 14, 15);
  }
}

// q_columns: the quantisation table with rows and columns swapped.
[[gnu::target("avx2")]] void idct_block_wide(const int16_t* blk, const uint16_t* q_columns, uint8_t* dst) {
  v8s c[8], k[8];
  #pragma GCC unroll 8
  for (int i = 0; i < 8; ++i) {
    std::memcpy(&c[i], blk + 8 * i, 16);
    std::memcpy(&k[i], q_columns + 8 * i, 16);
  }
  transpose8(c);
  // Row pass: lane r is row r; e[i] its dequantized coefficient i.
  v8u p[8];
  #pragma GCC unroll 8
  for (int i = 0; i < 8; ++i) {
    const v8i coef = __builtin_convertvector(c[i], v8i);
    const v8i qv = __builtin_convertvector((v8us)k[i], v8i);
    p[i] = (v8u)(coef * qv);
  }
  v8u o[8];
  idct_row_steps<v8u, v8i>(p, o);
  // A row whose coefficients 1..7 dequantize to zero is one flat value.
  const v8u flat = (v8u)((p[1] | p[2] | p[3] | p[4] | p[5] | p[6] | p[7]) == 0);
  const v8u dc = shr(5793u * p[0] + 512u, 10);
  v8s r[8];
  #pragma GCC unroll 8
  for (int i = 0; i < 8; ++i) r[i] = pick_row(flat, dc, o[i]);
  // Column pass: lane c is column c, r[k] row k of the row results.
  transpose8(r);
  v8i x[8];
  #pragma GCC unroll 8
  for (int i = 0; i < 8; ++i) x[i] = __builtin_convertvector(r[i], v8i);
  v8i u[8];
  idct_column_steps(x, u);
  const v8i only = (x[1] | x[2] | x[3] | x[4] | x[5] | x[6] | x[7]) == 0;
  const v8i dcc = ((5793 * x[0] + 8192) >> 14) + 2056;
  store_rows(pick_sample(only, dcc, u[0]), pick_sample(only, dcc, u[1]), pick_sample(only, dcc, u[2]),
             pick_sample(only, dcc, u[3]), dst);
  store_rows(pick_sample(only, dcc, u[4]), pick_sample(only, dcc, u[5]), pick_sample(only, dcc, u[6]),
             pick_sample(only, dcc, u[7]), dst + 32);
}

bool wide_idct_available() {
  static const bool available = __builtin_cpu_supports("avx2");
  return available && !t_portable;
}
#endif

void idct_block(const int16_t* blk, const Dequant& d, uint8_t* out) {
  const uint16_t* q = d.q;
  // A block whose AC coefficients all dequantize to zero is one flat value.
  typedef uint64_t Words __attribute__((vector_size(16)));
  Words any{};
  #pragma GCC unroll 8
  for (int i = 0; i < 8; ++i) {
    Words w, m;
    std::memcpy(&w, blk + 8 * i, sizeof w);
    std::memcpy(&m, d.ac_used.data() + 2 * i, sizeof m);
    any |= w & m;
  }
  if ((any[0] | any[1]) == 0) {
    const int32_t p0 = lo16(sh(5793u * static_cast<u32>(int32_t{blk[0]} * int32_t{q[0]}) + 512u, 10));
    const int32_t r = ((p0 * 5793 + 8192) >> 14) + 2056;
    std::memset(out, std::clamp(r >> 4, 0, 255), 64);
    return;
  }
#ifdef TESK_JPEG_WIDE_IDCT
  if (wide_idct_available()) return idct_block_wide(blk, d.columns.data(), out);
#endif
  int16_t rows[64];
  idct_rows(blk, q, rows);
  idct_columns(rows, out);
}

uint64_t sat_mul(uint64_t a, uint64_t b) {
  uint64_t r;
  return __builtin_mul_overflow(a, b, &r) ? UINT64_MAX : r;
}
uint64_t ceil_div(uint64_t a, uint64_t b) { return b == 0 ? 0 : a / b + (a % b != 0); }

// Sample rows the row path keeps, in MCU rows: the current one and the one before, which an
// output row whose source rows round across the boundary may still read.
constexpr uint64_t kSampleRingMcuRows = 2;
// Where the last sample line of a block starts.
constexpr uint64_t kLastBlockLine = 56;

// The image a frame makes, without samples; `markers` holds what the markers said of it.
JpegImage frame_image(const Frame& f, const JpegImage& markers) {
  JpegImage image;
  image.adobe = markers.adobe;
  image.adobe_transform = markers.adobe_transform;
  image.width = f.spl;
  image.height = f.lines;
  image.component_count = static_cast<uint32_t>(f.comps.size());
  for (const Component& c : f.comps) {
    JpegComponent out;
    out.scale_x = static_cast<double>(c.h) / f.hmax;
    out.scale_y = static_cast<double>(c.v) / f.vmax;
    out.blocks_per_line = c.bpl;
    out.identifier = c.id;
    image.components.push_back(std::move(out));
  }
  return image;
}

// Starts the row path on a frame whose components are all rings of its first scan, when every
// output row reads each component within one block row (so a ring of them serves).
bool start_row_path(Frame& f, const JpegImage& markers, RowPath& path) {
  const JpegPixelSpec& spec = *path.spec;
  const JpegImage meta = frame_image(f, markers);
  std::vector<JpegPlaneShape> shapes;
  for (size_t i = 0; i < f.comps.size(); ++i) {
    const JpegComponent& c = meta.components[i];
    shapes.push_back({c.scale_x, c.scale_y, 64 * (c.blocks_per_line + 1), f.comps[i].size});
  }
  try {
    const bool transform = jpeg_needs_colour_transform(meta);
    auto rows = JpegPixelRows::make(shapes, f.spl, f.lines, transform, spec.width, spec.height, spec.force_rgb,
                                    !t_portable);
    if (!rows || rows->total() == 0 || rows->total() > path.out.max_size()) return false;
    for (size_t i = 0; i < shapes.size(); ++i) {
      if (rows->reach(i) > shapes[i].row_stride - kLastBlockLine) return false;
    }
    reserve_advised(path.out, rows->total());
    path.line.resize(rows->row_bytes());
    for (Component& c : f.comps) {
      c.plane_rows = kSampleRingMcuRows * c.v;
      c.plane.resize(64 * (c.bpl + 1) * c.plane_rows);
    }
    path.transform = transform;
    path.rows = std::move(*rows);
  } catch (const std::bad_alloc&) {
    path.out = {};
    path.line = {};
    for (Component& c : f.comps) {
      c.plane_rows = 0;
      SamplePlane().swap(c.plane);
    }
    return false;
  }
  f.rows = &path;
  return true;
}

// `eager` lets sequential frames run the inverse DCT row by row during the scan; when a later
// table or scan would have changed those rows, the pass gives up and sets `redo`, and the
// caller decodes again without it. With `samples` false (and `eager` false) no samples are
// made and the checks that could fail still run; a progressive frame then keeps its
// coefficients, or with `masks` only which are non-zero (a scan that needs more sets `redo`).
// With `path`, its request is asked for pixels, and a frame of one eager scan makes them on
// the row path (which sets `redo` where its rows come out otherwise than the planes' would).
tl::expected<JpegImage, JpegError> decode_pass(std::span<const uint8_t> data, const JpegLimits& limits,
                                               bool second_pass, uint16_t dnl_lines, bool eager, bool masks, bool& redo,
                                               bool samples, RowPath* path = nullptr) {
  const Input in{data};
  if (data.size() < 2 || data[0] != 0xFF || data[1] != 0xD8) return fail(JpegErrorKind::SoiNotFound);

  JpegImage image;
  std::optional<Frame> frame;
  std::array<std::optional<HuffTable>, 16> dc, ac;
  std::array<std::optional<std::array<uint16_t, 64>>, 16> qt;
  std::array<uint32_t, 16> qt_version{};
  uint16_t restart = 0;
  uint32_t scans = 0;
  const uint64_t size = data.size();
  const uint64_t max_segments = size * kMaxSegmentsPerByte + 16;
  uint64_t segments = 0;

  uint64_t pos = 2;
  uint16_t marker = in.u16(pos);
  pos += 2;
  bool stop = marker == 0xFFD9;
  while (!stop) {
    if (++segments > max_segments) break;
    if ((marker >= 0xFFE0 && marker <= 0xFFEF) || marker == 0xFFFE) {
      const uint16_t len = in.u16(pos);
      uint64_t end = pos + std::max<uint64_t>(len, 2);
      if (auto m = find_next_marker(in, end, pos + 2); m && m->invalid) end = m->offset;
      const uint64_t from = std::min(pos + 2, size), to = std::min(std::max(end, pos + 2), size);
      if (marker == 0xFFEE && to > from && to - from > 11 && std::memcmp(data.data() + from, "Adobe", 5) == 0) {
        image.adobe = true;
        image.adobe_transform = data[from + 11];
      }
      pos = std::max(end, pos + 2);
    } else if (marker == 0xFFDB) {
      const uint16_t len = in.u16(pos);
      uint64_t p = pos + 2;
      while (p < pos + len) {
        if (p >= size) return fail(JpegErrorKind::DqtTruncated);
        const uint8_t spec = data[p++];
        std::array<uint16_t, 64> table{};
        if ((spec >> 4) == 0) {
          for (int i = 0; i < 64; ++i) table[kJpegZigzag[i]] = in.at(p + i);
          p += 64;
        } else if ((spec >> 4) == 1) {
          for (int i = 0; i < 64; ++i) table[kJpegZigzag[i]] = in.u16(p + 2 * i);
          p += 128;
        } else {
          return fail(JpegErrorKind::DqtInvalidSpec);
        }
        qt[spec & 15] = table;
        ++qt_version[spec & 15];
      }
      pos = std::max(p, pos + 2);
    } else if (marker >= 0xFFC0 && marker <= 0xFFC2) {
      if (frame) return fail(JpegErrorKind::MultipleFrames);
      Frame f;
      f.progressive = marker == 0xFFC2;
      f.precision = in.at(pos + 2);
      f.lines = in.u16(pos + 3);
      if (second_pass && dnl_lines != 0) f.lines = dnl_lines;
      f.spl = in.u16(pos + 5);
      const uint8_t n = in.at(pos + 7);
      f.idmap.fill(-1);
      for (uint32_t i = 0; i < n; ++i) {
        const uint64_t at = pos + 8 + 3 * i;
        Component c;
        c.id = in.at(at);
        const uint8_t sampling = at + 1 < size ? data[at + 1] : 0x11;
        c.h = sampling >> 4;
        c.v = sampling & 15;
        c.tq = in.at(at + 2);
        f.idmap[c.id] = static_cast<int16_t>(i);
        f.hmax = std::max(f.hmax, c.h);
        f.vmax = std::max(f.vmax, c.v);
        f.comps.push_back(std::move(c));
      }
      if (n == 0 || f.hmax == 0 || f.vmax == 0) return fail(JpegErrorKind::InvalidSamplingFactors);
      if (n > kMaxJpegComponents) return fail(JpegErrorKind::UnsupportedColourMode);
      if (limits.max_pixels && sat_mul(f.spl, f.lines) > limits.max_pixels) {
        return fail(JpegErrorKind::InvalidArrayLength);
      }
      f.mpl = ceil_div(ceil_div(f.spl, 8), f.hmax);
      f.mpc = ceil_div(ceil_div(f.lines, 8), f.vmax);
      uint64_t total = 0;
      for (Component& c : f.comps) {
        c.bpl = ceil_div(sat_mul(ceil_div(f.spl, 8), c.h), f.hmax);
        c.bpc = ceil_div(sat_mul(ceil_div(f.lines, 8), c.v), f.vmax);
        const uint64_t coefs = sat_mul(64, sat_mul(sat_mul(f.mpc, c.v), sat_mul(f.mpl, c.h) + 1));
        total = coefs > kMaxJpegCoefficients ? kMaxJpegCoefficients + 1 : total + coefs;
        if (total > kMaxJpegCoefficients) return fail(JpegErrorKind::InvalidArrayLength);
      }
      for (Component& c : f.comps) {
        c.size = 64 * (f.mpc * c.v) * (f.mpl * c.h + 1);
        c.store = samples || (f.progressive && !masks);
        c.masks = f.progressive && !c.store;
        if (c.masks) {
          c.nonzero.assign(c.size / 64, 0);
        } else if (f.progressive) {
          reserve_advised(c.buf, c.size);
          c.buf.resize(c.size);  // refinement scans revisit every block
        }
      }
      pos = pos + 8 + 3 * uint64_t{n};
      frame = std::move(f);
      if (path) {
        *path = RowPath(path->request);
        path->spec = (*path->request)(JpegFrameInfo{frame->spl, frame->lines, n});
      }
    } else if (marker == 0xFFC4) {
      const uint16_t len = in.u16(pos);
      if (len < 3) {
        pos += 2;
      } else {
        uint64_t p = pos + 2;
        uint64_t consumed = 2;
        while (consumed < len) {
          const uint8_t spec = in.at(p);
          uint8_t counts[16];
          uint64_t sum = 0;
          for (int i = 0; i < 16; ++i) {
            counts[i] = in.at(p + 1 + i);
            sum += counts[i];
          }
          HuffTable t = build_huffman(counts, in, p + 17, (spec >> 4) != 0);
          if ((spec >> 4) == 0) dc[spec & 15] = std::move(t);
          else ac[spec & 15] = std::move(t);
          p += 17 + sum;
          consumed += 17 + sum;
        }
        pos = p;
      }
    } else if (marker == 0xFFDA) {
      if (!frame) return fail(JpegErrorKind::SosBeforeSof);
      if (++scans > kMaxJpegScans) return fail(JpegErrorKind::TooManyScans);
      const uint8_t ns = in.at(pos + 2);
      std::vector<size_t> scan;
      for (uint32_t i = 0; i < ns; ++i) {
        const uint8_t id = in.at(pos + 3 + 2 * i);
        const uint8_t tables = in.at(pos + 4 + 2 * i);
        const int16_t idx = frame->idmap[id];
        if (idx < 0) return fail(JpegErrorKind::InvalidComponentSelector);
        frame->comps[idx].dc = tables >> 4;
        frame->comps[idx].ac = tables & 15;
        scan.push_back(static_cast<size_t>(idx));
      }
      const uint64_t p = pos + 3 + 2 * uint64_t{ns};
      const int ss = std::min<int>(in.at(p), 63);
      const int se = std::min<int>(p + 1 < size ? data[p + 1] : 63, 63);
      const uint8_t approx = in.at(p + 2);
      const int ah = approx >> 4, al = approx & 15;
      Mode mode = Mode::Baseline;
      if (frame->progressive) {
        if (ss == 0) mode = ah == 0 ? Mode::DcFirst : Mode::DcRefine;
        else mode = ah == 0 ? Mode::AcFirst : Mode::AcRefine;
      }
      // A correction at point transform 15 can turn a coefficient back to zero: only the
      // coefficients themselves can follow such a scan.
      if (mode == Mode::AcRefine && al == 15 && masks && !samples) {
        redo = true;
        return fail(JpegErrorKind::NoFrame);
      }
      const bool dnl_on = scans == 1 && !second_pass;
      std::vector<size_t> fresh_rings;
      for (size_t idx : scan) {
        Component& c = frame->comps[idx];
        if (c.scanned && c.ring) {
          redo = true;
          return fail(JpegErrorKind::NoFrame);
        }
        // A ring needs every block of a row inside that row (no block past the padding column).
        if (eager && !frame->progressive && !c.scanned && c.tq < 16 && qt[c.tq] &&
            (scan.size() == 1 || sat_mul(frame->mpl, c.h) <= c.bpl + 1)) {
          c.eager_q = qt[c.tq]->data();
          c.eager_version = qt_version[c.tq];
          c.ring = true;
          c.ring_rows = scan.size() == 1 ? 1 : c.v;
          c.buf.assign(64 * (c.bpl + 1) * c.ring_rows, 0);
          fresh_rings.push_back(idx);
        } else if (c.store && !c.ring && c.buf.capacity() == 0) {
          reserve_advised(c.buf, c.size);
        }
      }
      const bool all_rings =
          std::all_of(frame->comps.begin(), frame->comps.end(), [](const Component& c) { return c.ring; });
      if (!(path && path->spec && scans == 1 && all_rings && start_row_path(*frame, image, *path))) {
        for (size_t idx : fresh_rings) reserve_advised(frame->comps[idx].plane, frame->comps[idx].size);
      }
      for (size_t idx : scan) frame->comps[idx].scanned = true;
      // Every scan walks its blocks again (a progressive file may refine them a thousand
      // times): the job pays for each block of each scan.
      uint64_t blocks = 0;
      if (scan.size() == 1) {
        blocks = frame->comps[scan[0]].bpl * frame->comps[scan[0]].bpc;
      } else {
        for (size_t idx : scan) blocks += frame->comps[idx].h * frame->comps[idx].v;
        blocks *= frame->mpl * frame->mpc;
      }
      if (!charge_jpeg_scan_blocks(blocks)) return fail(JpegErrorKind::ScanBudgetSpent);
      if (!samples && !frame->progressive && !t_portable && blocks >= kSkipMinBlocks) {
        for (size_t idx : scan) {
          if (auto& t = ac[frame->comps[idx].ac & 15]; t && t->skip.empty()) build_skip(*t);
        }
      }
      auto r = decode_scan(in, p + 3, *frame, scan, restart, mode, ss, se, al, dc, ac, dnl_on);
      for (size_t idx : scan) frame->comps[idx].eager_q = nullptr;
      if (!r) {
        if (r.error().kind == JpegErrorKind::DnlSignal) {
          return decode_pass(data, limits, true, static_cast<uint16_t>(r.error().value), eager, masks, redo, samples,
                             path);
        }
        if (r.error().kind == JpegErrorKind::EoiSignal) break;
        return tl::unexpected(r.error());
      }
      if (!*r) break;
      pos = (*r)->offset;
    } else if (marker == 0xFFDC) {
      pos += 4;
    } else if (marker == 0xFFDD) {
      restart = in.u16(pos + 2);
      pos += 4;
    } else if (marker == 0xFFFF) {
      if (in.at(pos) != 0xFF) pos -= 1;
    } else {
      auto m = find_next_marker(in, pos - 2, pos - 3);
      if (m && m->invalid) {
        pos = m->offset;
        } else if (!m || pos >= size - 1) {
        break;
      } else {
        return fail(JpegErrorKind::UnknownMarker, marker);
      }
    }
    marker = pos + 1 < size ? in.u16(pos) : 0;
    pos += 2;
    if (marker == 0xFFD9) stop = true;
  }

  if (!frame) return fail(JpegErrorKind::NoFrame);
  Frame& f = *frame;
  for (Component& c : f.comps) {
    if (c.eager_rows > 0 && c.eager_version != qt_version[c.tq]) {
      redo = true;
      return fail(JpegErrorKind::NoFrame);
    }
  }
  std::array<const uint16_t*, kMaxJpegComponents> tables{};
  for (size_t i = 0; i < f.comps.size(); ++i) {
    Component& c = f.comps[i];
    const std::array<uint16_t, 64>* table = c.tq < 16 && qt[c.tq] ? &*qt[c.tq] : nullptr;
    // Every block of the rows still to do needs the table (they lie inside c.size).
    if (!table && c.bpl > 0 && c.bpc > c.eager_rows) return fail(JpegErrorKind::MissingQuantTable);
    if (!samples) continue;
    const uint16_t* q = table ? table->data() : nullptr;
    tables[i] = q;
    if (f.rows) continue;  // below, all components together
    if (c.ring) {
      flush_rows(c, f.mpc * c.v, q);  // the blocks no scan reached have no coefficients
      c.plane.resize(c.size, 0);  // past the last block row's padding column: never read, kept zero
    } else {
      c.buf.resize(c.size);  // the blocks no scan reached stay zero
      reserve_advised(c.plane, c.size);
      c.plane.resize(c.size);
      const Dequant d(q);
      uint64_t r = 0, col = 0;
      for (uint64_t off = 0; off + 64 <= c.size; off += 64) {
        block_samples(c, r, col, c.buf.data() + off, d, c.plane.data() + off);
        if (++col == c.bpl + 1) {
          col = 0;
          ++r;
        }
      }
    }
    std::vector<int16_t>().swap(c.buf);
  }
  JpegImage result = frame_image(f, image);
  if (f.rows) {
    // The block rows no scan reached (no coefficients), an MCU row at a time, as the output
    // rows need every component's.
    for (uint64_t m = 1; m <= f.mpc; ++m) {
      for (size_t i = 0; i < f.comps.size(); ++i) {
        Component& c = f.comps[i];
        if (m * c.v > c.flushed) flush_rows(c, m * c.v, tables[i]);
      }
      emit_rows(f);
    }
    RowPath& p = *f.rows;
    if (p.lost || p.next_y < p.rows->height() || p.transform != jpeg_needs_colour_transform(result)) {
      redo = true;
      return fail(JpegErrorKind::NoFrame);
    }
    p.done = true;
    return result;
  }
  for (size_t i = 0; i < f.comps.size(); ++i) result.components[i].output = std::move(f.comps[i].plane);
  return result;
}

std::string hex_lower(uint32_t v) {
  static const char* digits = "0123456789abcdef";
  std::string s;
  do {
    s.insert(s.begin(), digits[v & 15]);
    v >>= 4;
  } while (v);
  return s;
}

}  // namespace

tl::expected<JpegImage, JpegError> decode_jpeg(std::span<const uint8_t> data, const JpegLimits& limits) {
  try {
    bool redo = false;
    auto image = decode_pass(data, limits, false, 0, !t_portable, false, redo, true);
    if (!redo) return image;
    return decode_pass(data, limits, false, 0, false, false, redo, true);
  } catch (const std::bad_alloc&) {
    return fail(JpegErrorKind::InvalidArrayLength);
  }
}

tl::expected<JpegDecoded, JpegError> decode_jpeg_pixels(std::span<const uint8_t> data, const JpegLimits& limits,
                                                        const JpegPixelRequest& request) {
  try {
    bool redo = false;
    RowPath path(&request);
    auto image = decode_pass(data, limits, false, 0, !t_portable, false, redo, true, &path);
    if (redo) image = decode_pass(data, limits, false, 0, false, false, redo, true);
    if (!image) return tl::unexpected(image.error());
    JpegDecoded decoded;
    if (!redo && path.done) {
      decoded.pixels = std::move(path.out);
    } else if (auto spec = request(JpegFrameInfo{image->width, image->height, image->component_count})) {
      decoded.pixels = jpeg_pixels(*image, spec->width, spec->height, spec->force_rgb);
    }
    decoded.image = std::move(*image);
    return decoded;
  } catch (const std::bad_alloc&) {
    return fail(JpegErrorKind::InvalidArrayLength);
  }
}

tl::expected<JpegFrameInfo, JpegError> check_jpeg(std::span<const uint8_t> data, const JpegLimits& limits) {
  try {
    bool redo = false;
    auto image = decode_pass(data, limits, false, 0, false, true, redo, false);
    if (redo) image = decode_pass(data, limits, false, 0, false, false, redo, false);
    if (!image) return tl::unexpected(image.error());
    return JpegFrameInfo{image->width, image->height, image->component_count};
  } catch (const std::bad_alloc&) {
    return fail(JpegErrorKind::InvalidArrayLength);
  }
}

std::string jpeg_error_message(const JpegError& error) {
  switch (error.kind) {
    case JpegErrorKind::SoiNotFound: return "SOI not found";
    case JpegErrorKind::MultipleFrames: return "Only single frame JPEGs supported";
    case JpegErrorKind::InvalidSamplingFactors: return "invalid sampling factors";
    case JpegErrorKind::InvalidArrayLength: return "Invalid typed array length";
    case JpegErrorKind::DqtTruncated: return "DQT truncated";
    case JpegErrorKind::DqtInvalidSpec: return "DQT - invalid table spec";
    case JpegErrorKind::SosBeforeSof: return "SOS before SOF";
    case JpegErrorKind::InvalidComponentSelector: return "invalid component selector";
    case JpegErrorKind::UnknownMarker: return "JpegImage.parse - unknown marker: " + hex_lower(error.value);
    case JpegErrorKind::NoFrame: return "JpegImage.parse - no frame data found.";
    case JpegErrorKind::MissingQuantTable: return "missing required Quantization Table.";
    case JpegErrorKind::BlockOffset: return "block offset out of range";
    case JpegErrorKind::InvalidHuffman: return "invalid huffman sequence";
    case JpegErrorKind::InvalidAcn: return "invalid ACn encoding";
    case JpegErrorKind::UnexpectedEnd: return "unexpected end of JPEG data";
    case JpegErrorKind::UnexpectedMarker: return "unexpected marker " + hex_lower(error.value);
    case JpegErrorKind::UnsupportedColourMode: return "Unsupported color mode";
    case JpegErrorKind::TooManyScans: return "This JPEG image has too many scans.";
    case JpegErrorKind::ScanBudgetSpent: return "This PDF holds JPEG images that take more work to decode than one job may spend.";
    case JpegErrorKind::DnlSignal: return "Found DNL marker (0xFFDC) while parsing scan data";
    case JpegErrorKind::EoiSignal: return "Found EOI marker (0xFFD9) while parsing scan data";
  }
  return "JpegImage.parse - no frame data found.";
}

bool jpeg_needs_colour_transform(const JpegImage& image) {
  if (image.adobe) return image.adobe_transform != 0;
  if (image.component_count == 3) {
    if (image.colour_transform == 0) return false;
    if (image.components.size() == 3 && image.components[0].identifier == 'R' &&
        image.components[1].identifier == 'G' && image.components[2].identifier == 'B') {
      return false;
    }
    return true;
  }
  return image.colour_transform == 1;
}

tl::expected<std::vector<uint8_t>, std::string> jpeg_pixels(const JpegImage& image, uint64_t width,
                                                            uint64_t height, bool force_rgb) {
  std::vector<uint8_t> out;
  try {
    std::vector<JpegPlaneShape> shapes;
    for (const JpegComponent& c : image.components) {
      shapes.push_back({c.scale_x, c.scale_y, 64 * (c.blocks_per_line + 1), c.output.size()});
    }
    auto rows = JpegPixelRows::make(shapes, image.width, image.height, jpeg_needs_colour_transform(image), width,
                                    height, force_rgb, !t_portable);
    if (!rows) return tl::unexpected(rows.error());
    // Each line is made in a small buffer and appended: the output is written once, not
    // zeroed first.
    reserve_advised(out, rows->total());
    if (rows->total() == 0) return out;
    std::vector<uint8_t> line(rows->row_bytes());
    std::array<JpegSampleLine, kMaxJpegComponents> lines;
    for (uint64_t y = 0; y < height; ++y) {
      for (size_t i = 0; i < shapes.size(); ++i) {
        lines[i] = JpegPixelRows::plane_line(image.components[i].output.data(), shapes[i], rows->source_row(i, y));
      }
      rows->make_row(y, lines, line.data());
      out.insert(out.end(), line.begin(), line.end());
    }
  } catch (const std::bad_alloc&) {
    return tl::unexpected(std::string("Invalid typed array length"));
  }
  return out;
}

tl::expected<JpegImage, JpegError> decode_jpeg_variant(std::span<const uint8_t> data, const JpegLimits& limits,
                                                       JpegDecodeVariant variant) {
  const PortableScope scope(variant == JpegDecodeVariant::Portable);
  return decode_jpeg(data, limits);
}

tl::expected<std::vector<uint8_t>, std::string> jpeg_pixels_variant(const JpegImage& image, uint64_t width,
                                                                    uint64_t height, bool force_rgb,
                                                                    JpegDecodeVariant variant) {
  const PortableScope scope(variant == JpegDecodeVariant::Portable);
  return jpeg_pixels(image, width, height, force_rgb);
}

}  // namespace tesk::pdf
