// Fax decoder cases on hand-coded bit strings: end-of-block patterns, tags, byte alignment,
// rows limits, damaged and truncated data, BlackIs1.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "images/ccitt.hpp"

using namespace tesk::pdf;

namespace {

using Bytes = std::vector<uint8_t>;

Bytes bits(const std::string& s) {
  Bytes out;
  int n = 0;
  for (char c : s) {
    if (c != '0' && c != '1') continue;
    if (n % 8 == 0) out.push_back(0);
    if (c == '1') out.back() |= static_cast<uint8_t>(0x80 >> (n % 8));
    ++n;
  }
  return out;
}

// 16 columns: white 2, black 3, white 6, black 5 gives the bytes C7 E0 (1 is white).
const std::string kEol = "000000000001 ";
const std::string kRow2d = "001 0111 10 001 1110 0011 ";  // two horizontal modes
const std::string kSame2d = "1 1 1 1 ";                     // four V0 under the same row
const std::string kRow1d = "0111 10 1110 0011 ";            // the four runs

TEST(Ccitt, RowsFromHandCodedData) {
  struct Case {
    const char* name;
    std::string data;
    CcittParams params;
    uint64_t rows;
    Bytes want;
  };
  const CcittParams g4{.K = -1, .Columns = 16};
  const std::vector<Case> cases = {
      {"G4 ending with EOFB", kRow2d + kSame2d + kEol + kEol, g4, 3, {0xC7, 0xE0, 0xC7, 0xE0, 0xFF, 0xFF}},
      // Kept whole although no EOFB follows the last row.
      {"G4 ending right after a row", kRow2d + kSame2d, g4, 3, {0xC7, 0xE0, 0xC7, 0xE0, 0xFF, 0xFF}},
      {"G4 cut inside the first row", "001 0111 10 001 1110", g4, 2, {0xC7, 0xFF, 0xFF, 0xFF}},
      {"BlackIs1", kRow2d + kSame2d + kEol + kEol, {.K = -1, .Columns = 16, .BlackIs1 = true}, 3,
       {0x38, 0x1F, 0x38, 0x1F, 0x00, 0x00}},
      {"rows limit without end of block", kRow2d + kSame2d + kSame2d,
       {.K = -1, .Columns = 16, .Rows = 2, .EndOfBlock = false}, 3, {0xC7, 0xE0, 0xC7, 0xE0, 0xFF, 0xFF}},
      {"G3 1-D with EOLs and RTC", kEol + kRow1d + kEol + kRow1d + kEol + kEol + kEol + kEol + kEol + kEol,
       {.K = 0, .Columns = 16, .EndOfLine = true}, 2, {0xC7, 0xE0, 0xC7, 0xE0}},
      {"G3 2-D tags pick the coding", kEol + "1 " + kRow1d + kEol + "0 " + kSame2d + kEol + "1 " + kEol + "1",
       {.K = 1, .Columns = 16, .EndOfLine = true}, 2, {0xC7, 0xE0, 0xC7, 0xE0}},
      // Each row's EOL ends on a byte boundary: fill bits in front of it.
      {"G3 1-D byte aligned", "0000" + kEol + kRow1d + "000000" + kEol + kRow1d,
       {.K = 0, .Columns = 16, .EndOfLine = true, .EncodedByteAlign = true}, 2, {0xC7, 0xE0, 0xC7, 0xE0}},
      {"G4 byte aligned rows", kRow2d + "0000 " + kSame2d + "0000",
       {.K = -1, .Columns = 16, .EncodedByteAlign = true}, 2, {0xC7, 0xE0, 0xC7, 0xE0}},
      // An EOL inside a 2-D row: the row is completed with white.
      {"EOL inside a row", "001 0111 10 " + kEol + kSame2d, g4, 1, {0xC7, 0xFF}},
      // An EOL inside a 1-D row ends it with white; the row after the EOL is read as it stands.
      {"G3 1-D EOL before a white run", kEol + "0111 10 " + kEol + kRow1d + kEol + kRow1d + kEol + kEol,
       {.K = 0, .Columns = 16, .EndOfLine = true}, 3, {0xC7, 0xFF, 0xC7, 0xE0, 0xC7, 0xE0}},
      {"G3 1-D EOL before a black run", kEol + "0111 " + kEol + kRow1d + kEol + kRow1d,
       {.K = 0, .Columns = 16, .EndOfLine = true}, 3, {0xFF, 0xFF, 0xC7, 0xE0, 0xC7, 0xE0}},
      // Runs past the row's end: the row is damaged, and the EOL found after it starts the next.
      {"G3 1-D damaged row resynchronised at the next EOL", kEol + "0111 10 110100 " + kEol + kRow1d + kEol + kRow1d,
       {.K = 0, .Columns = 16, .EndOfLine = true}, 3, {0xC7, 0xFF, 0xC7, 0xE0, 0xC7, 0xE0}},
      {"G3 1-D EOL in a row, no EndOfLine", "0111 10 " + kEol + kRow1d, {.K = 0, .Columns = 16}, 2,
       {0xC7, 0xFF, 0xC7, 0xE0}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(decode_ccitt(bits(c.data), c.params, c.rows), c.want) << c.name;
  }
}

TEST(Ccitt, ColumnsZeroMeansFaxWidth) {
  // One white row of 1728: make-up 1728 then terminating 0 (white), 1-D.
  const Bytes out = decode_ccitt(bits("010011011 00110101"), {.K = 0, .Columns = 0, .EndOfBlock = false}, 1);
  EXPECT_EQ(out, Bytes(216, 0xFF));
}

TEST(Ccitt, FittedRowsEqualTheFullDecodeCut) {
  const Bytes data = bits(kRow2d + kSame2d + kEol + kEol);
  const CcittParams g4{.K = -1, .Columns = 16};
  EXPECT_EQ(decode_ccitt_fitted(data, g4, 3, 1, 0xFF), Bytes({0xC7, 0xC7, 0xFF}));
  EXPECT_EQ(decode_ccitt_fitted(data, g4, 2, 3, 0xAA), Bytes({0xC7, 0xE0, 0xAA, 0xC7, 0xE0, 0xAA}));
}

TEST(Ccitt, GarbageEndsWithoutHanging) {
  Bytes noise(5000);
  uint32_t seed = 7;
  for (auto& b : noise) b = static_cast<uint8_t>((seed = seed * 1103515245u + 12345u) >> 24);
  for (int64_t k : {-1, 0, 1}) {
    for (bool eol : {false, true}) {
      const Bytes out = decode_ccitt(noise, {.K = k, .Columns = 2000, .EndOfLine = eol}, 300);
      EXPECT_EQ(out.size(), 250u * 300) << k;
    }
  }
}

}  // namespace
