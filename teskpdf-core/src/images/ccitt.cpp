// CCITT Group 3 (1-D and 2-D) and Group 4 fax decoding into packed 1-bit rows; never fails,
// damaged data ends early or is repaired row by row, rows not reached keep the white fill.
#include "images/ccitt.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <string_view>

namespace tesk::pdf {

namespace {

// A table entry that is no code.
constexpr uint8_t kNoCode = 255;
constexpr int32_t kEolValue = -2;
// Codes a row may use beyond four per column before it counts as damaged.
constexpr uint64_t kExtraCodesPerRow = 64;
constexpr uint64_t kCodesPerColumn = 4;

struct Code {
  uint8_t length = kNoCode;
  int32_t value = -1;
};

struct CodeText {
  std::string_view bits;
  int32_t value;
};

enum Mode : int32_t { kPass = 0, kHoriz, kV0, kVR1, kVR2, kVR3, kVL1, kVL2, kVL3 };

constexpr CodeText kWhiteCodes[] = {
    {"00110101", 0},     {"000111", 1},       {"0111", 2},         {"1000", 3},         {"1011", 4},
    {"1100", 5},         {"1110", 6},         {"1111", 7},         {"10011", 8},        {"10100", 9},
    {"00111", 10},       {"01000", 11},       {"001000", 12},      {"000011", 13},      {"110100", 14},
    {"110101", 15},      {"101010", 16},      {"101011", 17},      {"0100111", 18},     {"0001100", 19},
    {"0001000", 20},     {"0010111", 21},     {"0000011", 22},     {"0000100", 23},     {"0101000", 24},
    {"0101011", 25},     {"0010011", 26},     {"0100100", 27},     {"0011000", 28},     {"00000010", 29},
    {"00000011", 30},    {"00011010", 31},    {"00011011", 32},    {"00010010", 33},    {"00010011", 34},
    {"00010100", 35},    {"00010101", 36},    {"00010110", 37},    {"00010111", 38},    {"00101000", 39},
    {"00101001", 40},    {"00101010", 41},    {"00101011", 42},    {"00101100", 43},    {"00101101", 44},
    {"00000100", 45},    {"00000101", 46},    {"00001010", 47},    {"00001011", 48},    {"01010010", 49},
    {"01010011", 50},    {"01010100", 51},    {"01010101", 52},    {"00100100", 53},    {"00100101", 54},
    {"01011000", 55},    {"01011001", 56},    {"01011010", 57},    {"01011011", 58},    {"01001010", 59},
    {"01001011", 60},    {"00110010", 61},    {"00110011", 62},    {"00110100", 63},    {"11011", 64},
    {"10010", 128},      {"010111", 192},     {"0110111", 256},    {"00110110", 320},   {"00110111", 384},
    {"01100100", 448},   {"01100101", 512},   {"01101000", 576},   {"01100111", 640},   {"011001100", 704},
    {"011001101", 768},  {"011010010", 832},  {"011010011", 896},  {"011010100", 960},  {"011010101", 1024},
    {"011010110", 1088}, {"011010111", 1152}, {"011011000", 1216}, {"011011001", 1280}, {"011011010", 1344},
    {"011011011", 1408}, {"010011000", 1472}, {"010011001", 1536}, {"010011010", 1600}, {"011000", 1664},
    {"010011011", 1728},
};

constexpr CodeText kBlackCodes[] = {
    {"0000110111", 0},     {"010", 1},            {"11", 2},             {"10", 3},
    {"011", 4},            {"0011", 5},           {"0010", 6},           {"00011", 7},
    {"000101", 8},         {"000100", 9},         {"0000100", 10},       {"0000101", 11},
    {"0000111", 12},       {"00000100", 13},      {"00000111", 14},      {"000011000", 15},
    {"0000010111", 16},    {"0000011000", 17},    {"0000001000", 18},    {"00001100111", 19},
    {"00001101000", 20},   {"00001101100", 21},   {"00000110111", 22},   {"00000101000", 23},
    {"00000010111", 24},   {"00000011000", 25},   {"000011001010", 26},  {"000011001011", 27},
    {"000011001100", 28},  {"000011001101", 29},  {"000001101000", 30},  {"000001101001", 31},
    {"000001101010", 32},  {"000001101011", 33},  {"000011010010", 34},  {"000011010011", 35},
    {"000011010100", 36},  {"000011010101", 37},  {"000011010110", 38},  {"000011010111", 39},
    {"000001101100", 40},  {"000001101101", 41},  {"000011011010", 42},  {"000011011011", 43},
    {"000001010100", 44},  {"000001010101", 45},  {"000001010110", 46},  {"000001010111", 47},
    {"000001100100", 48},  {"000001100101", 49},  {"000001010010", 50},  {"000001010011", 51},
    {"000000100100", 52},  {"000000110111", 53},  {"000000111000", 54},  {"000000100111", 55},
    {"000000101000", 56},  {"000001011000", 57},  {"000001011001", 58},  {"000000101011", 59},
    {"000000101100", 60},  {"000001011010", 61},  {"000001100110", 62},  {"000001100111", 63},
    {"0000001111", 64},    {"000011001000", 128}, {"000011001001", 192}, {"000001011011", 256},
    {"000000110011", 320}, {"000000110100", 384}, {"000000110101", 448}, {"0000001101100", 512},
    {"0000001101101", 576},  {"0000001001010", 640},  {"0000001001011", 704},  {"0000001001100", 768},
    {"0000001001101", 832},  {"0000001110010", 896},  {"0000001110011", 960},  {"0000001110100", 1024},
    {"0000001110101", 1088}, {"0000001110110", 1152}, {"0000001110111", 1216}, {"0000001010010", 1280},
    {"0000001010011", 1344}, {"0000001010100", 1408}, {"0000001010101", 1472}, {"0000001011010", 1536},
    {"0000001011011", 1600}, {"0000001100100", 1664}, {"0000001100101", 1728},
};

// Make-up codes for long runs, shared by both colours.
constexpr CodeText kExtendedCodes[] = {
    {"00000001000", 1792},  {"00000001100", 1856},  {"00000001101", 1920},  {"000000010010", 1984},
    {"000000010011", 2048}, {"000000010100", 2112}, {"000000010101", 2176}, {"000000010110", 2240},
    {"000000010111", 2304}, {"000000011100", 2368}, {"000000011101", 2432}, {"000000011110", 2496},
    {"000000011111", 2560},
};

constexpr CodeText kModeCodes[] = {
    {"0001", kPass}, {"001", kHoriz}, {"1", kV0},         {"011", kVR1},      {"000011", kVR2},
    {"0000011", kVR3}, {"010", kVL1}, {"000010", kVL2}, {"0000010", kVL3},
};

uint32_t bits_value(std::string_view bits) {
  uint32_t v = 0;
  for (char c : bits) v = (v << 1) | (c == '1' ? 1u : 0u);
  return v;
}

// Places a code into a table indexed by the first `width` bits less `offset`; codes that do
// not fall inside the table are left out.
template <size_t N>
void place(std::array<Code, N>& table, int width, uint32_t offset, std::string_view bits, int32_t value) {
  const int len = static_cast<int>(bits.size());
  if (len > width) return;
  const uint32_t first = bits_value(bits) << (width - len);
  const uint32_t count = 1u << (width - len);
  for (uint32_t i = 0; i < count; ++i) {
    const uint32_t index = first + i;
    if (index < offset || index - offset >= N) continue;
    table[index - offset] = Code{static_cast<uint8_t>(len), value};
  }
}

struct Tables {
  std::array<Code, 512> white9{};     // first 9 bits, codes up to 9 bits
  std::array<Code, 32> white12{};     // first 12 bits, codes beginning with seven zeros
  std::array<Code, 64> black6{};      // first 6 bits, codes of 2 to 6 bits
  std::array<Code, 192> black12{};    // first 12 bits less 64
  std::array<Code, 128> black13{};    // first 13 bits, codes beginning with six zeros
  std::array<Code, 128> mode7{};      // first 7 bits

  Tables() {
    for (const auto& c : kWhiteCodes) place(white9, 9, 0, c.bits, c.value);
    for (const auto& c : kExtendedCodes) place(white12, 12, 0, c.bits, c.value);
    place(white12, 12, 0, "000000000001", kEolValue);
    for (const auto& c : kBlackCodes) {
      const uint32_t lead6 = c.bits.size() >= 6 ? bits_value(c.bits.substr(0, 6)) : 63;
      if (c.bits.size() <= 6) place(black6, 6, 0, c.bits, c.value);
      else if (lead6 >= 1 && lead6 <= 3) place(black12, 12, 64, c.bits, c.value);
      else if (lead6 == 0) place(black13, 13, 0, c.bits, c.value);
    }
    for (const auto& c : kExtendedCodes) place(black13, 13, 0, c.bits, c.value);
    for (const auto& c : kModeCodes) place(mode7, 7, 0, c.bits, c.value);
  }
};

const Tables& tables() {
  static const Tables t;
  return t;
}

constexpr int32_t kEnd = -1;  // no bit left

class FaxDecoder {
 public:
  FaxDecoder(std::span<const uint8_t> data, const CcittParams& p)
      : d_(data), p_(p), t_(tables()) {
    columns_ = p.Columns == 0 ? kDefaultFaxColumns : p.Columns;
    C_ = static_cast<uint32_t>(std::min<uint64_t>(columns_, UINT32_MAX - 2));
    // The lines grow with the changes a row really has (at most C + 1 and C + 2 entries).
    coding_.assign(1, C_);
    ref_.assign(2, C_);
    code_limit_ = kCodesPerColumn * C_ + kExtraCodesPerRow;
  }

  uint32_t columns() const { return C_; }

  void start() {
    coding_[0] = C_;
    next_2d_ = p_.K < 0;
    while (peek(12) == 0) eat(1);
    if (peek(12) == 1) eat(12);
    if (p_.K > 0) {
      next_2d_ = peek(1) == 0;
      eat(1);
    }
  }

  enum class RowResult { Whole, FirstByte, Nothing };

  // Decodes the next row into the coding line and tells how much of it goes out.
  RowResult decode_row() {
    damaged_ = false;
    overrun_ = false;
    bool end_in_row = false;
    uint64_t codes = 0;
    if (next_2d_) {
      size_t changes = 0;
      while (changes < coding_.size() && coding_[changes] < C_) ++changes;
      ref_.resize(changes + 2);
      std::copy(coding_.begin(), coding_.begin() + static_cast<std::ptrdiff_t>(changes), ref_.begin());
      ref_[changes] = C_;
      ref_[changes + 1] = C_;
      coding_[0] = 0;
      pos_ = 0;
      colour_ = 0;
      size_t b1 = 0;
      while (cur() < C_) {
        if (++codes > code_limit_) {
          add(C_, 0);
          damaged_ = true;
          break;
        }
        const int32_t code = mode_code();
        switch (code) {
          case kPass:
            add(ref(b1 + 1), colour_);
            if (ref(b1 + 1) < C_) b1 += 2;
            break;
          case kHoriz: {
            const int64_t r1 = run(colour_);
            const int64_t r2 = run(colour_ ^ 1);
            add(int64_t{cur()} + r1, colour_);
            if (cur() < C_) add(int64_t{cur()} + r2, colour_ ^ 1);
            while (ref(b1) <= cur() && ref(b1) < C_) b1 += 2;
            break;
          }
          case kV0:
          case kVR1:
          case kVR2:
          case kVR3:
            add(int64_t{ref(b1)} + (code - kV0), colour_);
            colour_ ^= 1;
            if (cur() < C_) {
              ++b1;
              while (ref(b1) <= cur() && ref(b1) < C_) b1 += 2;
            }
            break;
          case kVL1:
          case kVL2:
          case kVL3:
            add_neg(int64_t{ref(b1)} - (code - kVL1 + 1), colour_);
            colour_ ^= 1;
            if (cur() < C_) {
              if (b1 > 0) --b1;
              else ++b1;
              while (ref(b1) <= cur() && ref(b1) < C_) b1 += 2;
            }
            break;
          case kEnd:
            add(C_, 0);
            eof_ = true;
            end_in_row = true;
            break;
          default:
            add(C_, 0);
            damaged_ = true;
            break;
        }
      }
    } else {
      coding_[0] = 0;
      pos_ = 0;
      colour_ = 0;
      while (cur() < C_) {
        if (++codes > code_limit_) {
          add(C_, 0);
          damaged_ = true;
          break;
        }
        // An EOL inside a row ends it (as a damaged 2-D row ends): read as a run it would
        // shift every later run of the row by one colour. It is left for the search below,
        // which finds it at once, so the next row is not skipped.
        if (peek(12) == 1) {
          add(C_, 0);
          break;
        }
        const int64_t r = run(colour_);
        add(int64_t{cur()} + r, colour_);
        colour_ ^= 1;
      }
    }
    const bool row_sound = !damaged_ && !overrun_ && !end_in_row;

    // Rows start on a byte boundary. When EOL codes separate rows, the fill sits in front of
    // the EOL (so that either the EOL or the row after it starts on the boundary) and the EOL
    // search below skips it; dropping bits here would cut into an EOL that ends on the boundary.
    if (p_.EncodedByteAlign && !(p_.EndOfLine && p_.K >= 0)) count_ &= ~7;
    bool got_eol = false;
    if (!p_.EndOfBlock && p_.Rows != 0 && row_ == p_.Rows - 1) {
      rows_done_ = true;
    } else {
      int32_t c = peek(12);
      if (p_.EndOfLine) {
        while (c != kEnd && c != 1) {
          eat(1);
          c = peek(12);
        }
      } else {
        while (c == 0) {
          eat(1);
          c = peek(12);
        }
      }
      if (c == 1) {
        eat(12);
        got_eol = true;
      } else if (c == kEnd) {
        eof_ = true;
      }
    }
    if (!eof_ && p_.K > 0 && !rows_done_) {
      next_2d_ = peek(1) == 0;
      eat(1);
    }
    if (p_.EndOfBlock && got_eol && p_.EncodedByteAlign) {
      if (peek(12) == 1) {
        eat(12);
        if (p_.K > 0) eat(1);
        if (p_.K >= 0) {
          for (int i = 0; i < 4; ++i) {
            eat(12);
            if (p_.K > 0) eat(1);
          }
        }
        eof_ = true;
      }
    } else if (damaged_ && p_.EndOfLine && !got_eol) {
      // A damaged row resynchronises at the next EOL; when the search above already met one,
      // the row after it starts there (searching again would drop that row and move every
      // later row up by one).
      int32_t c;
      for (;;) {
        c = peek(13);
        if (c == kEnd) {
          eof_ = true;
          ++row_;
          return RowResult::Nothing;
        }
        if ((c >> 1) == 1) break;
        eat(1);
      }
      eat(12);
      if (p_.K > 0) {
        eat(1);
        next_2d_ = (c & 1) == 0;
      }
    }
    ++row_;
    if (!eof_) return RowResult::Whole;
    // A row that was complete and sound before the data ended is kept whole.
    return row_sound ? RowResult::Whole : RowResult::FirstByte;
  }

  bool eof() const { return eof_; }
  bool rows_done() const { return rows_done_; }

  // Writes the first `bytes` bytes of the decoded row (1 white, padding 0), before BlackIs1.
  void write_row(uint8_t* out, uint64_t bytes) const {
    std::memset(out, 0, bytes);
    const uint64_t limit_bits = std::min<uint64_t>(bytes * 8, C_);
    uint64_t start = 0;
    for (size_t i = 0; i < coding_.size(); ++i) {
      const uint64_t end = std::min<uint64_t>(coding_[i], C_);
      if ((i & 1) == 0) set_bits(out, start, std::min(end, limit_bits));
      if (coding_[i] >= C_ || end >= limit_bits) break;
      start = std::max(start, end);
    }
  }

 private:
  // Sets bits from..to-1 (most significant bit first): masks for the end bytes, whole bytes between.
  static void set_bits(uint8_t* out, uint64_t from, uint64_t to) {
    if (to <= from) return;
    const uint64_t first = from >> 3, last = (to - 1) >> 3;
    const auto head = static_cast<uint8_t>(0xFFu >> (from & 7));
    const auto tail = static_cast<uint8_t>(0xFFu << (7 - ((to - 1) & 7)));
    if (first == last) {
      out[first] |= head & tail;
      return;
    }
    out[first] |= head;
    const uint64_t whole = last - first - 1;
    if (whole >= 16) {
      std::memset(out + first + 1, 0xFF, whole);
    } else {
      for (uint64_t i = 1; i <= whole; ++i) out[first + i] = 0xFF;
    }
    out[last] |= tail;
  }

  uint32_t cur() const { return pos_ < coding_.size() ? coding_[pos_] : C_; }
  uint32_t ref(size_t i) const { return i < ref_.size() ? ref_[i] : C_; }
  void set_cur(uint32_t v) {
    if (pos_ > C_) return;
    if (pos_ >= coding_.size()) coding_.resize(pos_ + 1, C_);
    coding_[pos_] = v;
  }

  void add(int64_t a1, int c) {
    if (a1 > int64_t{cur()}) {
      if (a1 > int64_t{C_}) {
        damaged_ = true;
        a1 = C_;
      }
      if (static_cast<int>(pos_ & 1) != c) ++pos_;
      set_cur(static_cast<uint32_t>(a1));
    }
  }

  void add_neg(int64_t a1, int c) {
    if (a1 > int64_t{cur()}) {
      add(a1, c);
    } else if (a1 < int64_t{cur()}) {
      if (a1 < 0) {
        damaged_ = true;
        a1 = 0;
      }
      while (pos_ > 0 && pos_ - 1 < coding_.size() && a1 < int64_t{coding_[pos_ - 1]}) --pos_;
      set_cur(static_cast<uint32_t>(a1));
    }
  }

  // Bits above count_ in buf_ are stale; every read masks them off.
  int32_t peek(int n) {
    if (count_ < n) {
      // Whole bytes: the bits left over in a partly read byte stay count_ % 8 as before.
      while (count_ <= 56 && at_ < d_.size()) {
        buf_ = (buf_ << 8) | d_[at_++];
        count_ += 8;
      }
      if (count_ < n) {
        if (count_ == 0) return kEnd;
        return static_cast<int32_t>((buf_ << (n - count_)) & ((1u << n) - 1));
      }
    }
    return static_cast<int32_t>((buf_ >> (count_ - n)) & ((1u << n) - 1));
  }

  void eat(int n) {
    if (n > count_) {
      overrun_ = true;
      count_ = 0;
    } else {
      count_ -= n;
    }
  }

  Code lookup_table_white_eob(int32_t v) const {
    return (v >> 5) == 0 ? t_.white12[static_cast<size_t>(v)] : t_.white9[static_cast<size_t>(v >> 3)];
  }
  Code lookup_table_black_eob(int32_t v) const {
    if ((v >> 7) == 0) return t_.black13[static_cast<size_t>(v)];
    const int32_t v12 = v >> 1;
    if (v12 >= 64 && v12 < 256) return t_.black12[static_cast<size_t>(v12 - 64)];
    return t_.black6[static_cast<size_t>(v >> 7)];
  }

  // Tries code lengths first..last in a table indexed by `width` bits less `offset`.
  template <size_t N>
  bool find_code(int first, int last, int width, const std::array<Code, N>& table, uint32_t offset, int32_t& value,
                 bool& ended) {
    for (int len = first; len <= last; ++len) {
      const int32_t bits = peek(len);
      if (bits == kEnd) {
        ended = true;
        return false;
      }
      const uint32_t index = static_cast<uint32_t>(bits) << (width - len);
      if (index < offset || index - offset >= N) continue;
      const Code& c = table[index - offset];
      if (c.length == len) {
        eat(len);
        value = c.value;
        return true;
      }
    }
    return false;
  }

  int32_t run_code(int colour) {
    int32_t value = 0;
    bool ended = false;
    if (p_.EndOfBlock) {
      const int32_t v = peek(colour ? 13 : 12);
      if (v == kEnd) {
        overrun_ = true;
        return 1;
      }
      const Code c = colour ? lookup_table_black_eob(v) : lookup_table_white_eob(v);
      if (c.length != kNoCode) {
        eat(c.length);
        return c.value;
      }
    } else if (colour == 0) {
      if (find_code(1, 9, 9, t_.white9, 0, value, ended)) return value;
      if (!ended && find_code(11, 12, 12, t_.white12, 0, value, ended)) return value;
      if (ended) {
        overrun_ = true;
        return 1;
      }
    } else {
      if (find_code(2, 6, 6, t_.black6, 0, value, ended)) return value;
      if (!ended && find_code(7, 12, 12, t_.black12, 64, value, ended)) return value;
      if (!ended && find_code(10, 13, 13, t_.black13, 0, value, ended)) return value;
      if (ended) {
        overrun_ = true;
        return 1;
      }
    }
    eat(1);
    return 1;
  }

  int64_t run(int colour) {
    int64_t sum = 0;
    int32_t code;
    do {
      code = run_code(colour);
      sum = std::min<int64_t>(sum + code, UINT32_MAX);
    } while (code >= 64);
    return sum < 1 ? 0 : sum;
  }

  int32_t mode_code() {
    if (p_.EndOfBlock) {
      const int32_t v = peek(7);
      if (v == kEnd) return kEnd;
      const Code c = t_.mode7[static_cast<size_t>(v)];
      if (c.length != kNoCode) {
        eat(c.length);
        return c.value;
      }
      return kEnd;
    }
    int32_t value = 0;
    bool ended = false;
    if (find_code(1, 7, 7, t_.mode7, 0, value, ended)) return value;
    return kEnd;
  }

  std::span<const uint8_t> d_;
  const CcittParams& p_;
  const Tables& t_;
  uint64_t columns_ = kDefaultFaxColumns;
  uint32_t C_ = 0;
  std::vector<uint32_t> coding_, ref_;
  uint64_t code_limit_ = 0;
  size_t at_ = 0;
  uint64_t buf_ = 0;
  int count_ = 0;
  size_t pos_ = 0;
  int colour_ = 0;
  bool eof_ = false, damaged_ = false, overrun_ = false, next_2d_ = false, rows_done_ = false;
  uint64_t row_ = 0;
};

uint64_t ceil8(uint64_t v) { return v / 8 + (v % 8 != 0); }

}  // namespace

std::vector<uint8_t> decode_ccitt_fitted(std::span<const uint8_t> data, const CcittParams& params, uint64_t rows,
                                         uint64_t out_row_bytes, uint8_t fill) {
  const uint8_t white = params.BlackIs1 ? 0x00 : 0xFF;
  std::vector<uint8_t> out(out_row_bytes * rows, fill);
  FaxDecoder dec(data, params);
  const uint64_t n = ceil8(dec.columns());
  const uint64_t keep = std::min(n, out_row_bytes);
  for (uint64_t r = 0; r < rows && keep > 0; ++r) std::memset(out.data() + r * out_row_bytes, white, keep);
  if (keep == 0) return out;
  dec.start();
  for (uint64_t r = 0; r < rows; ++r) {
    if (dec.eof() || dec.rows_done()) break;
    const auto result = dec.decode_row();
    if (result == FaxDecoder::RowResult::Nothing) break;
    uint8_t* row = out.data() + r * out_row_bytes;
    const uint64_t bytes = result == FaxDecoder::RowResult::Whole ? keep : 1;
    dec.write_row(row, bytes);
    if (params.BlackIs1) {
      for (uint64_t i = 0; i < bytes; ++i) row[i] = static_cast<uint8_t>(~row[i]);
    }
    if (dec.eof()) break;
  }
  return out;
}

std::vector<uint8_t> decode_ccitt(std::span<const uint8_t> data, const CcittParams& params, uint64_t rows) {
  const uint64_t columns = params.Columns == 0 ? kDefaultFaxColumns : params.Columns;
  const uint64_t n = ceil8(columns);
  return decode_ccitt_fitted(data, params, rows, n, params.BlackIs1 ? 0x00 : 0xFF);
}

}  // namespace tesk::pdf
