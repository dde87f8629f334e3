// The engine's own deflate encoder and zlib_compress, which picks it or the platform codec.
// Parsing, block splitting and tree building follow the reference encoder step for step.
#include "core/zlib_deflate.hpp"

#include <zlib.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <memory>

namespace tesk::pdf {
namespace {

// Encoding limits: a match covers 3 to 258 bytes, so a length is kept as length - 3 and fits one
// byte (0 to 255).
constexpr unsigned kMinMatch = 3;
constexpr unsigned kMaxMatch = 258;
constexpr unsigned kWSize = 1u << 15;
constexpr unsigned kWMask = kWSize - 1;
// The window has two halves. When the current position is far into the upper half, fill_window
// copies that half down, so earlier data stays reachable without a ring buffer.
constexpr unsigned kWindowSize = 2 * kWSize;
constexpr unsigned kWindowPad = 64;  // word-wide compares may look a little past the window
constexpr unsigned kHashSize = 1u << 15;
constexpr unsigned kHashMask = kHashSize - 1;
constexpr unsigned kHashShift = 5;
// 258 + 3 + 1 = 262 bytes. With at least this much lookahead, a match can reach full length and
// the string after it can still be hashed. The parsers refill below this amount.
constexpr unsigned kMinLookahead = kMaxMatch + kMinMatch + 1;
// 32768 - 262 = 32506. Staying short of the full 32 KB keeps match sources inside the window after
// a slide and inside the entries prev_ still holds.
constexpr unsigned kMaxDist = kWSize - kMinLookahead;
constexpr unsigned kTooFar = 4096;  // a 3-byte match further back than this is not worth it
constexpr unsigned kLitBufSize = 1u << 14;
// The tally functions report a full block at 16383 symbols, so the parser must flush before it
// tallies again.
constexpr unsigned kMaxBlockSymbols = kLitBufSize - 1;
// Inputs up to this length get buffers sized to the input, and only the hash heads their
// strings can reach are cleared; longer ones get full-size buffers and a cleared head table.
constexpr size_t kSmallInput = 4096;

constexpr int kLengthCodes = 29;
constexpr int kLiterals = 256;
constexpr int kLCodes = kLiterals + 1 + kLengthCodes;
constexpr int kDCodes = 30;
constexpr int kBLCodes = 19;
// Node storage for the largest tree: 286 leaves need up to 285 inner nodes, and heap slot 0 stays
// unused because the heap counts from 1.
constexpr int kHeapSize = 2 * kLCodes + 1;
constexpr int kMaxBits = 15;
// Bit-length code lengths are sent as 3-bit numbers, so 7 is the longest that can be written.
constexpr int kMaxBLBits = 7;
constexpr int kEndBlock = 256;
constexpr int kRep3To6 = 16;
constexpr int kRepZero3To10 = 17;
constexpr int kRepZero11To138 = 18;
constexpr int kStoredBlock = 0;
constexpr int kStaticTrees = 1;
constexpr int kDynamicTrees = 2;

constexpr uint32_t kAdlerBase = 65521;
constexpr size_t kAdlerMaxRun = 5552;  // longest run before the sums could overflow 32 bits

// Largest piece handed to the platform codec at once (its counters are 32-bit).
constexpr size_t kPlatformChunk = size_t{1} << 30;
// Also the least free room given to a deflate call; the output doubles when less is left.
constexpr size_t kPlatformMinOut = 4096;

constexpr uint8_t kExtraLBits[kLengthCodes] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                               2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
constexpr uint8_t kExtraDBits[kDCodes] = {0, 0, 0, 0, 1, 1, 2, 2,  3,  3,  4,  4,  5,  5,  6,
                                          6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};
constexpr uint8_t kExtraBLBits[kBLCodes] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2, 3, 7};
// The order in which the bit-length code lengths are sent. Rarely used lengths come last, so
// build_bl_tree can drop a tail of zeros.
constexpr uint8_t kBLOrder[kBLCodes] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};

struct LevelConfig {
  uint16_t good;   // reduce the chain search when the previous match is this long
  uint16_t lazy;   // lazy parsing: no new search above this; fast parsing: insert limit
  uint16_t nice;   // stop searching at a match this long
  uint16_t chain;  // hash chain budget
  bool lazy_parsing;
};

// Indexed by level. Levels 1 to 3 take the first acceptable match (deflate_fast); levels 4 to 9
// look one byte further first (deflate_slow).
constexpr LevelConfig kLevels[10] = {
    {0, 0, 0, 0, false},          {4, 4, 8, 4, false},          {4, 5, 16, 8, false},
    {4, 6, 32, 32, false},        {4, 4, 16, 16, true},         {8, 16, 32, 32, true},
    {8, 16, 128, 128, true},      {8, 32, 128, 256, true},      {32, 128, 258, 1024, true},
    {32, 258, 258, 4096, true},
};

// Huffman codes are defined from their top bit, while the bit buffer is filled from its low end,
// so codes are stored reversed: 110 of length 3 becomes 011. The length must be at least 1, since
// the loop body runs before the test.
constexpr unsigned bit_reverse(unsigned code, int len) {
  unsigned res = 0;
  do {
    res |= code & 1;
    code >>= 1;
    res <<= 1;
  } while (--len > 0);
  return res >> 1;
}

struct StaticTables {
  uint8_t length_code[256]{};
  uint8_t dist_code[512]{};
  uint16_t base_length[kLengthCodes]{};
  uint16_t base_dist[kDCodes]{};
  uint16_t ltree_code[kLCodes + 2]{};
  uint16_t ltree_len[kLCodes + 2]{};
  uint16_t dtree_code[kDCodes]{};
  uint16_t dtree_len[kDCodes]{};
};

constexpr StaticTables make_static_tables() {
  StaticTables t{};
  int length = 0;
  // Codes 0 to 27 fill exactly 256 entries, so length ends at 256 and the line after the loop
  // changes entry 255, that is match length 258, to code 28, which has no extra bits.
  for (int code = 0; code < kLengthCodes - 1; code++) {
    t.base_length[code] = static_cast<uint16_t>(length);
    for (int n = 0; n < (1 << kExtraLBits[code]); n++) t.length_code[length++] = static_cast<uint8_t>(code);
  }
  // The longest match has a code of its own.
  t.length_code[length - 1] = kLengthCodes - 1;

  int dist = 0;
  int code = 0;
  for (; code < 16; code++) {
    t.base_dist[code] = static_cast<uint16_t>(dist);
    for (int n = 0; n < (1 << kExtraDBits[code]); n++) t.dist_code[dist++] = static_cast<uint8_t>(code);
  }
  // Codes 0 to 15 have filled the 256 short distances. From here one entry stands for 128
  // distances, so dist goes from 256 to 2 and filling resumes at entry 258. Entries 256 and 257
  // are never looked up.
  dist >>= 7;
  for (; code < kDCodes; code++) {
    t.base_dist[code] = static_cast<uint16_t>(dist << 7);
    for (int n = 0; n < (1 << (kExtraDBits[code] - 7)); n++) t.dist_code[256 + dist++] = static_cast<uint8_t>(code);
  }

  uint16_t bl_count[kMaxBits + 1]{};
  // Runs over 288 symbols, though only 286 are ever sent: the last two take part in the numbering
  // of the fixed code and must be counted for the others to come out right.
  for (int n = 0; n < kLCodes + 2; n++) {
    int len = n < 144 ? 8 : n < 256 ? 9 : n < 280 ? 7 : 8;
    t.ltree_len[n] = static_cast<uint16_t>(len);
    bl_count[len]++;
  }
  uint16_t next_code[kMaxBits + 1]{};
  unsigned c = 0;
  for (int bits = 1; bits <= kMaxBits; bits++) {
    // The first code of a length follows the last one of the shorter length, with a zero appended.
    // With 24 codes of 7 bits and 152 of 8, the 8-bit codes start at 48 and the 9-bit codes at (48
    // + 152) * 2 = 400.
    c = (c + bl_count[bits - 1]) << 1;
    next_code[bits] = static_cast<uint16_t>(c);
  }
  for (int n = 0; n < kLCodes + 2; n++) {
    int len = t.ltree_len[n];
    t.ltree_code[n] = static_cast<uint16_t>(bit_reverse(next_code[len]++, len));
  }
  for (int n = 0; n < kDCodes; n++) {
    t.dtree_len[n] = 5;
    t.dtree_code[n] = static_cast<uint16_t>(bit_reverse(static_cast<unsigned>(n), 5));
  }
  return t;
}

constexpr StaticTables kTables = make_static_tables();

// Takes the distance minus one. For 300 the index is 256 + (300 >> 7) = 258, which holds code 16,
// covering 256 to 383.
inline unsigned dist_code(unsigned dist) {
  return dist < 256 ? kTables.dist_code[dist] : kTables.dist_code[256 + (dist >> 7)];
}

// Goes through memcpy because window positions need not be aligned. The results are only compared
// for equality, so byte order does not matter here.
inline uint16_t load16(const uint8_t* p) {
  uint16_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

inline uint64_t load64(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// Index of the first byte from 3 on where the two strings differ, at most kMaxMatch. The
// first three bytes are known equal (two compared, the third implied by the hash).
inline unsigned match_length(const uint8_t* scan, const uint8_t* match) {
  unsigned i = 3;
  while (i < kMaxMatch) {
    uint64_t x = load64(scan + i) ^ load64(match + i);
    if (x != 0) {
      if constexpr (std::endian::native == std::endian::little) {
        // The lowest set bit of the difference lies in the first differing byte: bit 18 gives 18
        // >> 3 = byte 2. On big-endian machines the first byte is at the top, hence the count from
        // the other end.
        i += static_cast<unsigned>(std::countr_zero(x)) >> 3;
      } else {
        i += static_cast<unsigned>(std::countl_zero(x)) >> 3;
      }
      return std::min(i, kMaxMatch);
    }
    // The offsets run 3, 11, ... 251, so the last word reaches offset 258, one byte past the
    // longest match. The window padding has to cover such reads.
    i += 8;
  }
  return kMaxMatch;
}

// Ties one of the three Huffman trees to its arrays in Encoder, so that build_tree and gen_bitlen
// serve all of them. Leaves are numbered below elems and inner nodes from elems up, in the same
// arrays.
struct TreeDesc {
  uint32_t* freq;
  uint16_t* len;
  uint16_t* code;
  uint16_t* dad;
  const uint16_t* static_len;  // null for the code-length tree
  const uint8_t* extra;
  // First symbol that carries extra bits: 257 for the literal/length tree, where literals and the
  // end code have none.
  int extra_base;
  int elems;
  int max_length;
  // Highest symbol in use, set by build_tree. It tells leaves from inner nodes and fixes how many
  // code lengths are sent.
  int max_code = 0;
};

// Compresses one input into one zlib stream; run() may be called once, as it gives the output
// away. Input is copied into the window, where hash chains link earlier positions with the same
// three bytes. The parser turns the bytes into literals and matches in sym_ and counts them. When
// the buffer fills or the input ends, flush_trees writes the block in the cheapest of three forms
// through a shared bit buffer.
class Encoder {
 public:
  Encoder(std::span<const uint8_t> input, int level)
      : next_in_(input.data()), avail_in_(input.size()), level_(level), config_(kLevels[level]) {
    // Compares may look up to a match length past the data; beyond that the window is never read
    // before being written, so small inputs need not clear all of it. A small input never moves
    // the window, writes positions below its length only, and makes fewer symbols than bytes.
    const bool small = input.size() <= kSmallInput;
    const size_t window_len = small ? input.size() + kMaxMatch + kWindowPad : size_t{kWindowSize} + kWindowPad;
    // insert_string stores at the position itself while it is below 32768, so a small input needs
    // only one link per byte.
    const size_t prev_len = small ? input.size() + kMinMatch : size_t{kWSize};
    const size_t sym_len = small ? input.size() + 1 : size_t{kLitBufSize};
    // One block, widest elements first so that each part stays aligned.
    storage_.reset(new uint8_t[sym_len * sizeof(uint32_t) + (kHashSize + prev_len) * sizeof(uint16_t) + window_len]);
    sym_ = reinterpret_cast<uint32_t*>(storage_.get());
    head_ = reinterpret_cast<uint16_t*>(sym_ + sym_len);
    prev_ = head_ + kHashSize;
    window_ = reinterpret_cast<uint8_t*>(prev_ + prev_len);
    std::memset(window_, 0, std::min(window_len, input.size() + kMaxMatch + kWindowPad));
    if (small) {
      clear_reachable_heads(input);
    } else {
      std::memset(head_, 0, kHashSize * sizeof(uint16_t));
    }
    // Only a first guess; ensure() grows the buffer before a block is written.
    out_.resize(input.size() / 2 + 64);
    // The descriptors point into this object's own arrays, so an Encoder must stay where it was
    // built.
    l_desc_ = {lfreq_, llen_, lcode_, ldad_, kTables.ltree_len, kExtraLBits, kLiterals + 1, kLCodes, kMaxBits};
    d_desc_ = {dfreq_, dlen_, dcode_, ddad_, kTables.dtree_len, kExtraDBits, 0, kDCodes, kMaxBits};
    bl_desc_ = {blfreq_, bllen_, blcode_, bldad_, nullptr, kExtraBLBits, 0, kBLCodes, kMaxBLBits};
    init_block();
  }

  std::vector<uint8_t> run() {
    out_[out_pos_++] = 0x78;
    // The two header bytes, read as one big-endian number, must divide by 31: 0x789C is 30876 = 31
    // * 996. The top two bits hint at the level.
    out_[out_pos_++] = level_ < 2 ? 0x01 : level_ < 6 ? 0x5E : 0x9C;
    if (config_.lazy_parsing) {
      deflate_slow();
    } else {
      deflate_fast();
    }
    // The checksum of the uncompressed data goes out high byte first, unlike the low-first bit
    // stream. The last flush has already padded the output to a whole byte.
    ensure(4);
    out_[out_pos_++] = static_cast<uint8_t>(adler_b_ >> 8);
    out_[out_pos_++] = static_cast<uint8_t>(adler_b_);
    out_[out_pos_++] = static_cast<uint8_t>(adler_a_ >> 8);
    out_[out_pos_++] = static_cast<uint8_t>(adler_a_);
    out_.resize(out_pos_);
    return std::move(out_);
  }

 private:
  // ---- input and window ----

  unsigned read_buf(uint8_t* buf, unsigned size) {
    size_t len = std::min<size_t>(avail_in_, size);
    if (len == 0) return 0;
    std::memcpy(buf, next_in_, len);
    next_in_ += len;
    avail_in_ -= len;
    // The checksum is updated as bytes enter the window, which happens once per input byte, so it
    // is complete once the last read is done.
    adler_update(buf, len);
    return static_cast<unsigned>(len);
  }

  void adler_update(const uint8_t* p, size_t n) {
    uint32_t a = adler_a_;
    uint32_t b = adler_b_;
    while (n > 0) {
      size_t run = std::min(n, kAdlerMaxRun);
      n -= run;
      for (size_t i = 0; i < run; i++) {
        a += p[i];
        b += a;
      }
      p += run;
      a %= kAdlerBase;
      b %= kAdlerBase;
    }
    adler_a_ = a;
    adler_b_ = b;
  }

  // Rebases stored positions after the window moved down by 32768. 40000 becomes 7232; positions
  // that left the window become 0, which ends a chain.
  void slide_hash() {
    for (unsigned n = 0; n < kHashSize; n++) {
      unsigned m = head_[n];
      head_[n] = static_cast<uint16_t>(m >= kWSize ? m - kWSize : 0);
    }
    for (unsigned n = 0; n < kWSize; n++) {
      unsigned m = prev_[n];
      prev_[n] = static_cast<uint16_t>(m >= kWSize ? m - kWSize : 0);
    }
  }

  // Three shifts of 5 bits push a byte out of the 15-bit hash, so the value depends on the last
  // three bytes only and can be rolled forward one byte at a time.
  static unsigned update_hash(unsigned h, uint8_t c) { return ((h << kHashShift) ^ c) & kHashMask; }

  // Every head ever looked up is the hash of three consecutive window bytes, and the window holds
  // the input followed by zeros; the rest of the table is never read, so it may stay unset.
  void clear_reachable_heads(std::span<const uint8_t> input) {
    unsigned h = 0;
    head_[0] = 0;
    for (uint8_t c : input) {
      h = update_hash(h, c);
      head_[h] = 0;
    }
    // Strings that start in the last two bytes run into the zeros after the data, so their hashes
    // are cleared as well.
    for (unsigned i = 0; i < kMinMatch - 1; i++) {
      h = update_hash(h, 0);
      head_[h] = 0;
    }
  }

  // Expects ins_h_ to hold the two bytes at pos already and adds the third. Positions must
  // therefore be inserted one after another, or the hash seeded anew. Returns the previous
  // position with this hash; 0 means none, so position 0 is never used as a match source.
  unsigned insert_string(unsigned pos) {
    ins_h_ = update_hash(ins_h_, window_[pos + kMinMatch - 1]);
    unsigned head = head_[ins_h_];
    prev_[pos & kWMask] = static_cast<uint16_t>(head);
    head_[ins_h_] = static_cast<uint16_t>(pos);
    return head;
  }

  void fill_window() {
    do {
      // Free room behind the data already loaded.
      unsigned more = kWindowSize - lookahead_ - strstart_;
      if (strstart_ >= kWSize + kMaxDist) {
        // kWSize - more is exactly the filled part of the upper half, and the halves do not
        // overlap, so memcpy is allowed.
        std::memcpy(window_, window_ + kWSize, kWSize - more);
        match_start_ -= kWSize;
        strstart_ -= kWSize;
        // May turn negative when the block began in the half just dropped; flush_block then knows
        // its raw bytes are gone.
        block_start_ -= kWSize;
        if (insert_ > strstart_) insert_ = strstart_;
        slide_hash();
        more += kWSize;
      }
      if (avail_in_ == 0) break;
      lookahead_ += read_buf(window_ + strstart_ + lookahead_, more);
      if (lookahead_ + insert_ >= kMinMatch) {
        unsigned str = strstart_ - insert_;
        // Seeds the rolling hash with the two bytes at the current position, so that the next
        // insert_string only has to add the third.
        ins_h_ = window_[str];
        ins_h_ = update_hash(ins_h_, window_[str + 1]);
        while (insert_ != 0) {
          ins_h_ = update_hash(ins_h_, window_[str + kMinMatch - 1]);
          prev_[str & kWMask] = head_[ins_h_];
          head_[ins_h_] = static_cast<uint16_t>(str);
          str++;
          insert_--;
          if (lookahead_ + insert_ < kMinMatch) break;
        }
      }
    } while (lookahead_ < kMinLookahead && avail_in_ != 0);
  }

  // Walks the hash chain from cur_match for a match longer than prev_length_. match_start_ changes
  // only when one is found; otherwise the result is no more than prev_length_, and callers must
  // not take it for a new match.
  unsigned longest_match(unsigned cur_match) {
    unsigned chain_length = config_.chain;
    const uint8_t* scan = window_ + strstart_;
    unsigned best_len = prev_length_;
    unsigned nice = config_.nice;
    // Oldest position not to be used. Links further back may belong to overwritten prev_ entries,
    // and a limit of 0 also stops at the end-of-chain mark.
    unsigned limit = strstart_ > kMaxDist ? strstart_ - kMaxDist : 0;
    // The two bytes that end a match one longer than the best so far. A candidate that differs
    // there cannot improve on it and is dropped without a full compare.
    uint16_t scan_end = load16(scan + best_len - 1);
    const uint16_t scan_start = load16(scan);
    // A good match is already in hand from the previous position, so only a quarter of the chain
    // is searched.
    if (prev_length_ >= config_.good) chain_length >>= 2;
    if (nice > lookahead_) nice = lookahead_;
    do {
      const uint8_t* match = window_ + cur_match;
      // In a do-while loop, continue jumps to the condition, so a rejected candidate still moves
      // on to the next link and uses up budget.
      if (load16(match + best_len - 1) != scan_end || load16(match) != scan_start) continue;
      unsigned len = match_length(scan, match);
      if (len > best_len) {
        match_start_ = cur_match;
        best_len = len;
        if (len >= nice) break;
        scan_end = load16(scan + best_len - 1);
      }
    } while ((cur_match = prev_[cur_match & kWMask]) > limit && --chain_length != 0);
    // A compare may run on into bytes behind the input, so the length is cut to what is really
    // there.
    return best_len <= lookahead_ ? best_len : lookahead_;
  }

  // ---- parsing ----

  bool tally_lit(uint8_t c) {
    // A literal is stored with distance 0, which no match can have; compress_block tells the two
    // apart by that.
    sym_[sym_next_++] = c;
    lfreq_[c]++;
    return sym_next_ == kMaxBlockSymbols;
  }

  // Takes the true distance and the length minus 3. Distance 1 with length 3 is stored as 256 and
  // counted as length symbol 257 and distance code 0. Returns true when the block is full.
  bool tally_dist(unsigned dist, unsigned len) {
    sym_[sym_next_++] = (dist << 8) | len;
    dist--;
    lfreq_[kTables.length_code[len] + kLiterals + 1]++;
    dfreq_[dist_code(dist)]++;
    return sym_next_ == kMaxBlockSymbols;
  }

  // Ends the block at strstart_, so callers must call it while strstart_ is just behind the last
  // tallied byte. A null buffer rules out the stored form.
  void flush_block(bool last) {
    const uint8_t* buf = block_start_ >= 0 ? window_ + block_start_ : nullptr;
    uint64_t stored_len = static_cast<uint64_t>(static_cast<int64_t>(strstart_) - block_start_);
    flush_trees(buf, stored_len, last);
    block_start_ = strstart_;
  }

  // Greedy parsing: a match found at the current position is used at once. prev_length_ keeps its
  // initial 2 here, so longest_match reports matches from 3 bytes up.
  void deflate_fast() {
    for (;;) {
      if (lookahead_ < kMinLookahead) {
        fill_window();
        if (lookahead_ == 0) break;
      }
      unsigned hash_head = 0;
      if (lookahead_ >= kMinMatch) hash_head = insert_string(strstart_);
      if (hash_head != 0 && strstart_ - hash_head <= kMaxDist) match_length_ = longest_match(hash_head);
      bool bflush;
      if (match_length_ >= kMinMatch) {
        bflush = tally_dist(strstart_ - match_start_, match_length_ - kMinMatch);
        lookahead_ -= match_length_;
        // Only short matches have their inner positions added to the hash chains, and only while
        // three bytes follow. Longer ones are skipped for speed.
        if (match_length_ <= config_.lazy && lookahead_ >= kMinMatch) {
          // The first position of the match was inserted before the search.
          match_length_--;
          do {
            strstart_++;
            insert_string(strstart_);
          } while (--match_length_ != 0);
          strstart_++;
        } else {
          strstart_ += match_length_;
          match_length_ = 0;
          // The skipped positions broke the rolling hash, so it is seeded again with the next two
          // bytes.
          ins_h_ = window_[strstart_];
          ins_h_ = update_hash(ins_h_, window_[strstart_ + 1]);
        }
      } else {
        bflush = tally_lit(window_[strstart_]);
        lookahead_--;
        strstart_++;
      }
      if (bflush) flush_block(false);
    }
    insert_ = strstart_ < kMinMatch - 1 ? strstart_ : kMinMatch - 1;
    flush_block(true);
  }

  // Lazy parsing: the match found at one position is held back until the next has been searched,
  // and is used only if the next is not longer. Otherwise the held byte goes out as a literal and
  // the newer match is held instead.
  void deflate_slow() {
    for (;;) {
      if (lookahead_ < kMinLookahead) {
        fill_window();
        if (lookahead_ == 0) break;
      }
      unsigned hash_head = 0;
      if (lookahead_ >= kMinMatch) hash_head = insert_string(strstart_);
      prev_length_ = match_length_;
      prev_match_ = match_start_;
      match_length_ = kMinMatch - 1;
      // A previous match of at least the lazy limit is taken without a search; match_length_ then
      // stays at 2 and the test below picks the previous one.
      if (hash_head != 0 && prev_length_ < config_.lazy && strstart_ - hash_head <= kMaxDist) {
        match_length_ = longest_match(hash_head);
        if (match_length_ == kMinMatch && strstart_ - match_start_ > kTooFar) {
          match_length_ = kMinMatch - 1;
        }
      }
      if (prev_length_ >= kMinMatch && match_length_ <= prev_length_) {
        // Last position with three bytes of data behind it; later ones cannot be hashed.
        unsigned max_insert = strstart_ + lookahead_ - kMinMatch;
        bool bflush = tally_dist(strstart_ - 1 - prev_match_, prev_length_ - kMinMatch);
        lookahead_ -= prev_length_ - 1;
        // The match began at strstart_ - 1, and both that position and strstart_ are inserted
        // already. For 5 bytes from 100 with strstart_ at 101, the loop inserts 102 to 104 and the
        // step after it moves on to 105.
        prev_length_ -= 2;
        do {
          if (++strstart_ <= max_insert) insert_string(strstart_);
        } while (--prev_length_ != 0);
        match_available_ = false;
        match_length_ = kMinMatch - 1;
        strstart_++;
        if (bflush) flush_block(false);
      } else if (match_available_) {
        // The literal tallied is the byte before strstart_, so the flush must come before
        // strstart_ moves on, or the block would claim a byte it has not coded.
        if (tally_lit(window_[strstart_ - 1])) flush_block(false);
        strstart_++;
        lookahead_--;
      } else {
        match_available_ = true;
        strstart_++;
        lookahead_--;
      }
    }
    // The input ended while one byte was still held back; the final flush follows, so a full
    // buffer needs no check.
    if (match_available_) {
      tally_lit(window_[strstart_ - 1]);
      match_available_ = false;
    }
    insert_ = strstart_ < kMinMatch - 1 ? strstart_ : kMinMatch - 1;
    // Runs for empty input too: the block then holds just the end code, 3 + 7 = 10 bits in static
    // form.
    flush_block(true);
  }

  // ---- trees ----

  void init_block() {
    std::fill_n(lfreq_, kLCodes, 0u);
    std::fill_n(dfreq_, kDCodes, 0u);
    std::fill_n(blfreq_, kBLCodes, 0u);
    // The end code is sent once per block, so it is counted in advance.
    lfreq_[kEndBlock] = 1;
    opt_len_ = 0;
    static_len_ = 0;
    sym_next_ = 0;
  }

  // Equal frequencies are decided by the lower subtree, which keeps the tree shallow and the
  // lengths short.
  bool smaller(const uint32_t* freq, int n, int m) const {
    return freq[n] < freq[m] || (freq[n] == freq[m] && depth_[n] <= depth_[m]);
  }

  // Moves entry k down until neither child is smaller. The heap starts at 1, so the children of k
  // are 2k and 2k + 1.
  void pqdownheap(const uint32_t* freq, int k) {
    int v = heap_[k];
    int j = k << 1;
    while (j <= heap_len_) {
      if (j < heap_len_ && smaller(freq, heap_[j + 1], heap_[j])) j++;
      if (smaller(freq, v, heap_[j])) break;
      heap_[k] = heap_[j];
      k = j;
      j <<= 1;
    }
    heap_[k] = v;
  }

  // Sets the code lengths from the parent links and adds the block's cost to opt_len_ and
  // static_len_. From heap_max_ on, heap_ lists the root first and parents before their children,
  // so a parent's length is known when it is needed.
  void gen_bitlen(TreeDesc& desc) {
    uint16_t* len = desc.len;
    const uint32_t* freq = desc.freq;
    const int max_code = desc.max_code;
    const int max_length = desc.max_length;
    int overflow = 0;
    std::fill_n(bl_count_, kMaxBits + 1, uint16_t{0});

    len[heap_[heap_max_]] = 0;
    int h = heap_max_ + 1;
    for (; h < kHeapSize; h++) {
      int n = heap_[h];
      int bits = len[desc.dad[n]] + 1;
      if (bits > max_length) {
        bits = max_length;
        overflow++;
      }
      len[n] = static_cast<uint16_t>(bits);
      if (n > max_code) continue;  // not a leaf
      bl_count_[bits]++;
      int xbits = n >= desc.extra_base ? desc.extra[n - desc.extra_base] : 0;
      uint64_t f = freq[n];
      opt_len_ += f * static_cast<unsigned>(bits + xbits);
      if (desc.static_len) static_len_ += f * static_cast<unsigned>(desc.static_len[n] + xbits);
    }
    if (overflow == 0) return;

    // Move leaves down from the deepest levels below the limit until nothing is too deep.
    do {
      int bits = max_length - 1;
      while (bl_count_[bits] == 0) bits--;
      bl_count_[bits]--;
      // A leaf moves one level down and an overflowing leaf becomes its sibling: two more at the
      // lower level, one fewer at the limit. This settles two overflows per round and keeps the
      // code complete.
      bl_count_[bits + 1] = static_cast<uint16_t>(bl_count_[bits + 1] + 2);
      bl_count_[max_length]--;
      overflow -= 2;
    } while (overflow > 0);

    // Hands out the corrected lengths from the end of heap_, where the least frequent symbols
    // stand, so those get the longest codes.
    for (int bits = max_length; bits != 0; bits--) {
      int n = bl_count_[bits];
      while (n != 0) {
        int m = heap_[--h];
        if (m > max_code) continue;
        if (len[m] != bits) {
          // The difference can be negative; unsigned arithmetic wraps and the sum still comes out
          // right.
          opt_len_ += (static_cast<uint64_t>(bits) - len[m]) * freq[m];
          len[m] = static_cast<uint16_t>(bits);
        }
        n--;
      }
    }
  }

  // Numbers the codes by length, then by symbol, the order a decoder rebuilds from the lengths
  // alone. Lengths 2, 1, 2 give 10, 0, 11. Uses bl_count_ as gen_bitlen left it, so it must run
  // right after it for the same tree.
  void gen_codes(uint16_t* code, const uint16_t* len, int max_code) {
    uint16_t next_code[kMaxBits + 1];
    unsigned c = 0;
    for (int bits = 1; bits <= kMaxBits; bits++) {
      c = (c + bl_count_[bits - 1]) << 1;
      next_code[bits] = static_cast<uint16_t>(c);
    }
    for (int n = 0; n <= max_code; n++) {
      int l = len[n];
      if (l == 0) continue;
      code[n] = static_cast<uint16_t>(bit_reverse(next_code[l]++, l));
    }
  }

  void build_tree(TreeDesc& desc) {
    uint32_t* freq = desc.freq;
    uint16_t* len = desc.len;
    const int elems = desc.elems;
    int max_code = -1;
    heap_len_ = 0;
    // heap_ serves two purposes: the active heap shrinks at the front while finished nodes are
    // stacked down from the end.
    heap_max_ = kHeapSize;
    for (int n = 0; n < elems; n++) {
      if (freq[n] != 0) {
        heap_[++heap_len_] = max_code = n;
        depth_[n] = 0;
      } else {
        len[n] = 0;
      }
    }
    // Deflate needs at least two codes of non-zero length.
    while (heap_len_ < 2) {
      // Adds unused symbols until there are two. A block without matches gets distance codes 0 and
      // 1; a block whose only literal/length symbol is 256 gets symbol 0 as well.
      int node = heap_[++heap_len_] = (max_code < 2 ? ++max_code : 0);
      freq[node] = 1;
      depth_[node] = 0;
      // The added symbol is never sent. Its count of 1 will add its code length to both sums, so
      // that is taken off here; with only two leaves the dynamic length is 1.
      opt_len_--;
      if (desc.static_len) static_len_ -= desc.static_len[node];
    }
    desc.max_code = max_code;
    for (int n = heap_len_ / 2; n >= 1; n--) pqdownheap(freq, n);

    int node = elems;
    do {
      // Joins the two least frequent nodes under a new one that takes their place in the heap,
      // until only the root is left.
      int n = heap_[1];
      heap_[1] = heap_[heap_len_--];
      pqdownheap(freq, 1);
      int m = heap_[1];
      heap_[--heap_max_] = n;
      heap_[--heap_max_] = m;
      freq[node] = freq[n] + freq[m];
      depth_[node] = static_cast<uint8_t>(std::max(depth_[n], depth_[m]) + 1);
      desc.dad[n] = desc.dad[m] = static_cast<uint16_t>(node);
      heap_[1] = node++;
      pqdownheap(freq, 1);
    } while (heap_len_ >= 2);
    heap_[--heap_max_] = heap_[1];

    gen_bitlen(desc);
    gen_codes(desc.code, len, max_code);
  }

  // Walks code lengths 0..max_code as the runs the bit-length codes send: `run(curlen, count,
  // prevlen, min_count)` once per run, count its length so far. len[max_code + 1] is the guard.
  template <typename Run>
  static void for_each_length_run(const uint16_t* len, int max_code, Run run) {
    int prevlen = -1;
    int nextlen = len[0];
    int count = 0;
    // A new non-zero length is sent once and then repeated up to 6 times, so a run ends at 7;
    // zeros have codes for up to 138.
    int max_count = 7;
    int min_count = 4;
    if (nextlen == 0) {
      max_count = 138;
      min_count = 3;
    }
    for (int n = 0; n <= max_code; n++) {
      int curlen = nextlen;
      nextlen = len[n + 1];
      if (++count < max_count && curlen == nextlen) continue;
      run(curlen, count, prevlen, min_count);
      count = 0;
      prevlen = curlen;
      if (nextlen == 0) {
        max_count = 138;
        min_count = 3;
      } else if (curlen == nextlen) {
        // The length was just sent, so this run can be repeats alone, 3 to 6 of them. Nine fives
        // go out as 5, repeat 6, 5, 5.
        max_count = 6;
        min_count = 3;
      } else {
        max_count = 7;
        min_count = 4;
      }
    }
  }

  // Counts the bit-length codes that send_tree will write. Both must choose alike for a run, or a
  // code could be sent that has no length. The guard stays in place for send_tree, which walks the
  // same array.
  void scan_tree(uint16_t* len, int max_code) {
    len[max_code + 1] = 0xffff;  // guard
    for_each_length_run(len, max_code, [this](int curlen, int count, int prevlen, int min_count) {
      if (count < min_count) {
        blfreq_[curlen] += static_cast<uint32_t>(count);
      } else if (curlen != 0) {
        if (curlen != prevlen) blfreq_[curlen]++;
        blfreq_[kRep3To6]++;
      } else if (count <= 10) {
        blfreq_[kRepZero3To10]++;
      } else {
        blfreq_[kRepZero11To138]++;
      }
    });
  }

  void send_bl_code(int c) { send_bits(blcode_[c], bllen_[c]); }

  void send_tree(const uint16_t* len, int max_code) {
    for_each_length_run(len, max_code, [this](int curlen, int count, int prevlen, int min_count) {
      if (count < min_count) {
        do {
          send_bl_code(curlen);
        } while (--count != 0);
      } else if (curlen != 0) {
        if (curlen != prevlen) {
          send_bl_code(curlen);
          // The first of the run has been sent as a plain length, which leaves 3 to 6 for the
          // repeat code.
          count--;
        }
        send_bl_code(kRep3To6);
        send_bits(static_cast<uint32_t>(count - 3), 2);
      } else if (count <= 10) {
        send_bl_code(kRepZero3To10);
        send_bits(static_cast<uint32_t>(count - 3), 3);
      } else {
        send_bl_code(kRepZero11To138);
        send_bits(static_cast<uint32_t>(count - 11), 7);
      }
    });
  }

  // Needs the other two trees finished, since it codes their lengths. Returns the last index in
  // kBLOrder to send, at least 3 because the format always carries four lengths.
  int build_bl_tree() {
    scan_tree(llen_, l_desc_.max_code);
    scan_tree(dlen_, d_desc_.max_code);
    build_tree(bl_desc_);
    int max_blindex = kBLCodes - 1;
    for (; max_blindex >= 3; max_blindex--) {
      if (bllen_[kBLOrder[max_blindex]] != 0) break;
    }
    // Cost of the tree header: 3 bits per bit-length code sent, plus the three counts of 5, 5 and
    // 4 bits.
    opt_len_ += 3 * (static_cast<uint64_t>(max_blindex) + 1) + 5 + 5 + 4;
    return max_blindex;
  }

  void send_all_trees(int lcodes, int dcodes, int blcodes) {
    // The counts are sent less their smallest possible values: 257, 1 and 4.
    send_bits(static_cast<uint32_t>(lcodes - 257), 5);
    send_bits(static_cast<uint32_t>(dcodes - 1), 5);
    send_bits(static_cast<uint32_t>(blcodes - 4), 4);
    for (int rank = 0; rank < blcodes; rank++) send_bits(bllen_[kBLOrder[rank]], 3);
    send_tree(llen_, lcodes - 1);
    send_tree(dlen_, dcodes - 1);
  }

  // Builds the trees, compares the three block forms by size and writes the smallest, then resets
  // the counts. The order of the builds matters, as opt_len_ and static_len_ add up across them.
  void flush_trees(const uint8_t* buf, uint64_t stored_len, bool last) {
    build_tree(l_desc_);
    build_tree(d_desc_);
    int max_blindex = build_bl_tree();
    // Bits to whole bytes: 3 for the block header, 7 to round up.
    uint64_t opt_lenb = (opt_len_ + 3 + 7) >> 3;
    uint64_t static_lenb = (static_len_ + 3 + 7) >> 3;
    const uint64_t dynamic_lenb = opt_lenb;
    if (static_lenb <= opt_lenb) opt_lenb = static_lenb;

    // A stored block costs 4 more bytes for its length and the complement, and needs the raw bytes
    // still in the window.
    if (stored_len + 4 <= opt_lenb && buf != nullptr) {
      ensure(stored_len + 16);
      send_bits(static_cast<uint32_t>((kStoredBlock << 1) + last), 3);
      // The length fields of a stored block start on a byte boundary.
      windup();
      put_byte(static_cast<uint8_t>(stored_len));
      put_byte(static_cast<uint8_t>(stored_len >> 8));
      put_byte(static_cast<uint8_t>(~stored_len));
      put_byte(static_cast<uint8_t>(~stored_len >> 8));
      std::memcpy(out_.data() + out_pos_, buf, stored_len);
      out_pos_ += stored_len;
    } else if (static_lenb == opt_lenb) {
      // The bit writers do not check for room, so it is reserved first; the spare bytes take up
      // bits still pending from the previous block.
      ensure(static_lenb + 16);
      send_bits(static_cast<uint32_t>((kStaticTrees << 1) + last), 3);
      compress_block(kTables.ltree_code, kTables.ltree_len, kTables.dtree_code, kTables.dtree_len);
    } else {
      ensure(dynamic_lenb + 16);
      send_bits(static_cast<uint32_t>((kDynamicTrees << 1) + last), 3);
      send_all_trees(l_desc_.max_code + 1, d_desc_.max_code + 1, max_blindex + 1);
      compress_block(lcode_, llen_, dcode_, dlen_);
    }
    init_block();
    if (last) windup();
  }

  // Writes the buffered symbols with the given code tables, then the end code. It keeps the bit
  // buffer and output pointer in locals, so out_ must not be resized meanwhile and the members are
  // stored back at the end.
  void compress_block(const uint16_t* lcode, const uint16_t* llen, const uint16_t* dcode, const uint16_t* dlen) {
    uint64_t bitbuf = bitbuf_;
    unsigned bitcnt = bitcnt_;
    uint8_t* out = out_.data() + out_pos_;
    // At most 31 bits wait here and a call adds at most 15 + 13 = 28, so 64 bits are enough.
    auto put = [&](uint32_t value, unsigned n) {
      bitbuf |= static_cast<uint64_t>(value) << bitcnt;
      bitcnt += n;
      if (bitcnt >= 32) {
        store32(out, static_cast<uint32_t>(bitbuf));
        out += 4;
        bitbuf >>= 32;
        bitcnt -= 32;
      }
    };
    for (unsigned i = 0; i < sym_next_; i++) {
      uint32_t sym = sym_[i];
      unsigned dist = sym >> 8;
      unsigned lc = sym & 0xff;
      if (dist == 0) {
        put(lcode[lc], llen[lc]);
        continue;
      }
      unsigned code = kTables.length_code[lc];
      uint32_t value = lcode[code + kLiterals + 1];
      unsigned n = llen[code + kLiterals + 1];
      unsigned extra = kExtraLBits[code];
      if (extra != 0) {
        // The extra bits go above the code so that one put sends both. Length 20 is stored as 17,
        // has code 12 with base 16, and sends 1 in two extra bits.
        value |= (lc - kTables.base_length[code]) << n;
        n += extra;
      }
      put(value, n);
      // Distance codes count from zero. Distance 301 becomes 300, code 16 with base 256, and sends
      // 44 in seven extra bits.
      dist--;
      code = dist_code(dist);
      value = dcode[code];
      n = dlen[code];
      extra = kExtraDBits[code];
      if (extra != 0) {
        value |= (dist - kTables.base_dist[code]) << n;
        n += extra;
      }
      put(value, n);
    }
    put(lcode[kEndBlock], llen[kEndBlock]);
    bitbuf_ = bitbuf;
    bitcnt_ = bitcnt;
    out_pos_ = static_cast<size_t>(out - out_.data());
  }

  // ---- output ----

  static void store32(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
    p[2] = static_cast<uint8_t>(v >> 16);
    p[3] = static_cast<uint8_t>(v >> 24);
  }

  // Makes room for extra more bytes, at least doubling when it grows. Growing may move the buffer,
  // so pointers into out_ do not survive the call.
  void ensure(uint64_t extra) {
    if (out_.size() - out_pos_ < extra) out_.resize(std::max<size_t>(out_.size() * 2, out_pos_ + extra));
  }

  void put_byte(uint8_t b) { out_[out_pos_++] = b; }

  // Room must have been reserved. Fewer than 32 bits are pending between calls, and value must
  // have no bits set above n, or they would corrupt what follows.
  void send_bits(uint32_t value, unsigned n) {
    bitbuf_ |= static_cast<uint64_t>(value) << bitcnt_;
    bitcnt_ += n;
    if (bitcnt_ >= 32) {
      store32(out_.data() + out_pos_, static_cast<uint32_t>(bitbuf_));
      out_pos_ += 4;
      bitbuf_ >>= 32;
      bitcnt_ -= 32;
    }
  }

  // Writes out the pending bits and pads the last byte with zeros: 10 bits take two bytes.
  void windup() {
    while (bitcnt_ > 0) {
      put_byte(static_cast<uint8_t>(bitbuf_));
      bitbuf_ >>= 8;
      bitcnt_ = bitcnt_ > 8 ? bitcnt_ - 8 : 0;
    }
    bitbuf_ = 0;
  }

  // Window, chains and symbols, all parts of storage_.
  std::unique_ptr<uint8_t[]> storage_;
  uint8_t* window_ = nullptr;
  // For a position, masked to 15 bits, the previous position with the same hash; 0 ends the chain.
  uint16_t* prev_ = nullptr;
  uint16_t* head_ = nullptr;
  uint32_t* sym_ = nullptr;  // distance << 8 | (literal or length - 3); distance 0 for literals
  unsigned sym_next_ = 0;

  // Input.
  const uint8_t* next_in_;
  size_t avail_in_;
  uint32_t adler_a_ = 1;
  uint32_t adler_b_ = 0;

  // Parsing state.
  const int level_;
  const LevelConfig config_;
  unsigned strstart_ = 0;
  // Window position where the current block began; signed because a slide can push it below zero.
  int64_t block_start_ = 0;
  unsigned lookahead_ = 0;
  unsigned insert_ = 0;
  unsigned ins_h_ = 0;
  unsigned match_length_ = kMinMatch - 1;
  unsigned match_start_ = 0;
  // Length found at the previous position, and the length longest_match has to beat.
  unsigned prev_length_ = kMinMatch - 1;
  unsigned prev_match_ = 0;
  // The byte before strstart_ has not been coded yet.
  bool match_available_ = false;

  // Trees: literal/length, distance, code lengths; room for the inner nodes after the leaves.
  uint32_t lfreq_[kHeapSize];
  uint16_t llen_[kHeapSize];
  uint16_t lcode_[kHeapSize];
  uint16_t ldad_[kHeapSize];
  uint32_t dfreq_[2 * kDCodes + 1];
  uint16_t dlen_[2 * kDCodes + 1];
  uint16_t dcode_[2 * kDCodes + 1];
  uint16_t ddad_[2 * kDCodes + 1];
  uint32_t blfreq_[2 * kBLCodes + 1];
  uint16_t bllen_[2 * kBLCodes + 1];
  uint16_t blcode_[2 * kBLCodes + 1];
  uint16_t bldad_[2 * kBLCodes + 1];
  TreeDesc l_desc_{};
  TreeDesc d_desc_{};
  TreeDesc bl_desc_{};
  int heap_[kHeapSize];
  int heap_len_ = 0;
  int heap_max_ = 0;
  uint8_t depth_[kHeapSize];
  uint16_t bl_count_[kMaxBits + 1];
  uint64_t opt_len_ = 0;     // bits of the block with dynamic trees
  uint64_t static_len_ = 0;  // bits of the block with static trees

  // Output.
  std::vector<uint8_t> out_;
  size_t out_pos_ = 0;
  uint64_t bitbuf_ = 0;
  unsigned bitcnt_ = 0;
};

// Compresses with zlib, growing the output as needed. If zlib cannot start or reports an error,
// the whole input is done again by the own encoder, so partial output is dropped.
std::vector<uint8_t> platform_compress(std::span<const uint8_t> data) {
  z_stream zs{};
  if (deflateInit2(&zs, kPlatformDeflateLevel, Z_DEFLATED, 15, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    return deflate_compress(data, kPlatformDeflateLevel);
  }
  std::vector<uint8_t> out(std::max<size_t>(deflateBound(&zs, data.size()), kPlatformMinOut));
  const uint8_t* in = data.data();
  size_t in_left = data.size();
  size_t produced = 0;
  for (;;) {
    size_t give = std::min(in_left, kPlatformChunk);
    // The last piece, which for empty input is also the first, asks zlib to finish the stream.
    const int flush = give == in_left ? Z_FINISH : Z_NO_FLUSH;
    zs.next_in = const_cast<Bytef*>(in);
    zs.avail_in = static_cast<uInt>(give);
    int rc = Z_OK;
    do {
      if (out.size() - produced < kPlatformMinOut) out.resize(out.size() * 2);
      // Set again for each call, because the resize above may have moved the buffer.
      zs.next_out = out.data() + produced;
      zs.avail_out = static_cast<uInt>(std::min(out.size() - produced, kPlatformChunk));
      rc = deflate(&zs, flush);
      produced = static_cast<size_t>(zs.next_out - out.data());
      if (rc != Z_OK && rc != Z_STREAM_END) {
        deflateEnd(&zs);
        return deflate_compress(data, kPlatformDeflateLevel);
      }
    } while (zs.avail_in != 0 || (flush == Z_FINISH && rc != Z_STREAM_END));
    in += give;
    in_left -= give;
    if (flush == Z_FINISH) break;
  }
  deflateEnd(&zs);
  out.resize(produced);
  return out;
}

}  // namespace

std::vector<uint8_t> deflate_compress(std::span<const uint8_t> data, int level) {
  // Keeps the level inside the configuration table and off its unused row 0.
  level = std::clamp(level, 1, 9);
  // The object carries about 9 KB of tree arrays, which stay off the stack this way.
  std::unique_ptr<Encoder> encoder(new Encoder(data, level));
  return encoder->run();
}

// With own_deflate set, the input size picks the level, the limit itself still counting as small.
// Otherwise zlib does the work, with the own encoder as fallback.
std::vector<uint8_t> zlib_compress(std::span<const uint8_t> data) {
  if (own_deflate) {
    return deflate_compress(data, data.size() <= kOwnDeflateLevel6MaxInput ? kOwnDeflateSmallLevel
                                                                            : kOwnDeflateLargeLevel);
  }
  return platform_compress(data);
}

}  // namespace tesk::pdf
