// Fax decoding against libtiff (tiffcp G4, G3 1-D and 2-D, with and without fill) and netpbm's
// pbmtog3: decoded bitmaps must equal the encoders' sources exactly.
#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "image_test_support.hpp"
#include "images/ccitt.hpp"

using namespace tesk::pdf;
using namespace tesk::testing;

namespace {

// Pixels are stored row by row without padding, so pixel (x, y) is black[y * w + x] and the vector
// holds exactly w * h entries. Packed forms pad each row to a whole byte instead.
struct Bitmap {
  uint32_t w = 0, h = 0;
  std::vector<uint8_t> black;  // one byte per pixel, 1 = black
};

// A shape name without a branch, such as "white", leaves the pixels at 0. The noise generator
// starts from a fixed seed, so a failing case comes out the same on every run; it takes bit 16
// because the low bits of such a generator repeat after short periods.
Bitmap make_bitmap(const std::string& shape, uint32_t w, uint32_t h) {
  // The cast makes the product size_t before multiplying, so large dimensions cannot wrap in 32
  // bits.
  Bitmap b{w, h, std::vector<uint8_t>(static_cast<size_t>(w) * h)};
  uint32_t seed = 12345;
  for (uint32_t y = 0; y < h; ++y) {
    for (uint32_t x = 0; x < w; ++x) {
      uint8_t v = 0;
      if (shape == "black") v = 1;
      else if (shape == "noise") v = ((seed = seed * 1103515245u + 12345u) >> 16) & 1;
      else if (shape == "shapes") v = ((x / 7 + y / 5) % 3 == 0) || (x * x + y * y) % 97 < 20;
      else if (shape == "edges") v = x == 0 || x + 1 == w || y % 9 == 4;
      b.black[static_cast<size_t>(y) * w + x] = v;
    }
  }
  return b;
}

// Raw PBM stores 1 for black, most significant bit first, with each row padded to a byte. For w =
// 13 a row takes (13 + 7) / 8 = 2 bytes, and pixel x = 9 sets 0x80 >> 1 = 0x40 in the second one.
std::vector<uint8_t> to_pbm(const Bitmap& b) {
  const std::string head = "P4\n" + std::to_string(b.w) + " " + std::to_string(b.h) + "\n";
  std::vector<uint8_t> out(head.begin(), head.end());
  const size_t row = (b.w + 7) / 8;
  std::vector<uint8_t> packed(row * b.h);
  for (uint32_t y = 0; y < b.h; ++y) {
    for (uint32_t x = 0; x < b.w; ++x) {
      if (b.black[static_cast<size_t>(y) * b.w + x]) packed[y * row + x / 8] |= 0x80 >> (x % 8);
    }
  }
  out.insert(out.end(), packed.begin(), packed.end());
  return out;
}

// The single strip of a TIFF file (tags 273 and 279), little- or big-endian.
std::vector<uint8_t> tiff_strip(const std::vector<uint8_t>& t) {
  // Reads go through at(), so a truncated header or directory throws instead of reading past the
  // end.
  const bool le = t.at(0) == 'I';
  auto u16 = [&](size_t i) { return le ? t.at(i) | t.at(i + 1) << 8 : t.at(i) << 8 | t.at(i + 1); };
  auto u32 = [&](size_t i) {
    return le ? uint32_t(u16(i)) | uint32_t(u16(i + 2)) << 16 : uint32_t(u16(i)) << 16 | uint32_t(u16(i + 2));
  };
  const size_t ifd = u32(4);
  uint32_t offset = 0, count = 0;
  for (size_t i = 0, n = u16(ifd); i < n; ++i) {
    // The directory starts with a 2-byte entry count; each 12-byte entry holds the tag at 0, the
    // type at 2 and the value at 8.
    const size_t e = ifd + 2 + 12 * i;
    const uint32_t type = u16(e + 2);
    // A 16-bit value (type 3) sits at the front of the 4-byte field. In a big-endian file the
    // bytes 00 21 00 00 mean 33, while a 32-bit read would give 33 << 16.
    const uint32_t value = type == 3 ? uint32_t(u16(e + 8)) : u32(e + 8);
    if (u16(e) == 273) offset = value;
    if (u16(e) == 279) count = value;
  }
  // The value is used directly as an offset, which holds for one strip; with several strips the
  // field would point to an array. The encoding calls pass tiffcp a huge -r for this reason.
  return std::vector<uint8_t>(t.begin() + offset, t.begin() + offset + count);
}

std::vector<uint8_t> run_stdout(const std::vector<std::string>& argv) {
  const CommandResult r = run_command(argv);
  // A failed command is recorded but does not stop the caller, which goes on with whatever output
  // there was.
  EXPECT_EQ(r.exit_code, 0) << argv[0] << ": " << r.err;
  return std::vector<uint8_t>(r.out.begin(), r.out.end());
}

// Our rows against the bitmap: a set bit is white (BlackIs1 false) or black (true).
void expect_rows(const std::vector<uint8_t>& got, const Bitmap& b, bool black_is_1, const std::string& label) {
  const size_t row = (b.w + 7) / 8;
  // The size check keeps the indexing below in bounds. A fatal assertion leaves just this
  // function, so the caller continues with its next case.
  ASSERT_EQ(got.size(), row * b.h) << label;
  size_t wrong = 0, first = SIZE_MAX;
  for (uint32_t y = 0; y < b.h; ++y) {
    // The loop stops at b.w, so padding bits at the end of a row are not compared.
    for (uint32_t x = 0; x < b.w; ++x) {
      const bool set = (got[y * row + x / 8] >> (7 - x % 8)) & 1;
      const bool black = b.black[static_cast<size_t>(y) * b.w + x];
      if (set != (black_is_1 ? black : !black)) {
        // Mismatches are counted and reported once per image, with the first bad row to show where
        // decoding went astray.
        ++wrong;
        first = std::min<size_t>(first, y);
      }
    }
  }
  EXPECT_EQ(wrong, 0u) << label << ", first wrong row " << first;
}

// One encoder setting paired with the decoder parameters that describe its output. Columns is
// filled in for each bitmap size.
struct Coding {
  const char* tiffcp;  // tiffcp -c value, or null for pbmtog3
  std::vector<std::string> pbmtog3_args;
  CcittParams params;
};

class FaxAgainstLibtiff : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* tool : {"tiffcp", "pnmtotiff", "pbmtog3"}) {
      // Skipping in SetUp also keeps the test body from running.
      if (!tool_available(tool)) GTEST_SKIP() << tool << " missing";
    }
  }
};

TEST_F(FaxAgainstLibtiff, EncodedBitmapsDecodeExactly) {
  const std::vector<Coding> codings = {
      {"g4", {}, {.K = -1}},
      {"g3", {}, {.K = 0, .EndOfLine = true}},
      {"g3:2d", {}, {.K = 1, .EndOfLine = true}},
      {"g3:fill", {}, {.K = 0, .EndOfLine = true, .EncodedByteAlign = true}},
      {"g3:2d:fill", {}, {.K = 1, .EndOfLine = true, .EncodedByteAlign = true}},
      {nullptr, {}, {.K = 0, .EndOfLine = true}},
      {nullptr, {"-align8"}, {.K = 0, .EndOfLine = true, .EncodedByteAlign = true}},
  };
  const char* shapes[] = {"white", "black", "noise", "shapes", "edges"};
  // The widths cover partial last bytes (13, 1727, 300) and the ways to code long runs. An
  // all-white row of 1727 is make-up 1664 plus 63, 1728 is a make-up code plus a terminating 0,
  // and 2000 needs the extended make-up 1984 plus 16.
  const std::pair<uint32_t, uint32_t> sizes[] = {{13, 7}, {1727, 20}, {1728, 33}, {2000, 9}, {300, 1}};
  for (const Coding& coding : codings) {
    for (const char* shape : shapes) {
      for (const auto& [w, h] : sizes) {
        const Bitmap bitmap = make_bitmap(shape, w, h);
        const std::string label = std::string(coding.tiffcp ? coding.tiffcp : "pbmtog3") +
                                  (coding.pbmtog3_args.empty() ? "" : " -align8") + " " + shape + " " +
                                  std::to_string(w) + "x" + std::to_string(h);
        const std::string pbm = temp_path(".pbm");
        write_file(pbm, to_pbm(bitmap));
        std::vector<uint8_t> data;
        if (coding.tiffcp) {
          const std::string plain = temp_path(".tif"), coded = temp_path(".tif");
          write_file(plain, run_stdout({"pnmtotiff", pbm}));
          // -r exceeds every height used here, so all rows land in the one strip that tiff_strip
          // reads.
          ASSERT_EQ(run_command({"tiffcp", "-c", coding.tiffcp, "-r", "100000", plain, coded}).exit_code, 0) << label;
          data = tiff_strip(read_file(coded));
        } else {
          // Without -nofixedwidth pbmtog3 would fit the rows to 1728 columns, and Columns = w
          // below would not match the data.
          std::vector<std::string> argv = {"pbmtog3", "-nofixedwidth"};
          argv.insert(argv.end(), coding.pbmtog3_args.begin(), coding.pbmtog3_args.end());
          argv.push_back(pbm);
          data = run_stdout(argv);
        }
        CcittParams params = coding.params;
        params.Columns = w;
        // pnmtotiff writes min-is-black TIFFs, so its fax "white" is the bitmap's black.
        const bool inverted = coding.tiffcp != nullptr;
        // For a TIFF with BlackIs1 false, a set bit is fax white, which is bitmap black, so the
        // rows are compared as black-is-1. Setting BlackIs1 flips the output and so the
        // expectation.
        expect_rows(decode_ccitt(data, params, h), bitmap, inverted, label);
        params.BlackIs1 = true;
        expect_rows(decode_ccitt(data, params, h), bitmap, !inverted, label + " BlackIs1");
      }
    }
  }
}

}  // namespace

namespace {

// Counts rows that match at the same position; a lost or extra row shifts all that follow. A
// trailing partial row is ignored, and row must not be 0 or the loop would never advance.
size_t equal_rows(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b, size_t row) {
  size_t same = 0;
  for (size_t i = 0; i + row <= a.size() && i + row <= b.size(); i += row) {
    same += std::equal(a.begin() + i, a.begin() + i + row, b.begin() + i);
  }
  return same;
}

TEST_F(FaxAgainstLibtiff, DamagedOneDimensionalRowsResynchroniseAtTheNextEol) {
  // One flipped byte in G3 1-D data with EOLs: libtiff loses the damaged row only; so may we.
  const uint32_t w = 1728, h = 300;
  const Bitmap bitmap = make_bitmap("shapes", w, h);
  const std::string pbm = temp_path(".pbm"), plain = temp_path(".tif"), coded = temp_path(".tif");
  write_file(pbm, to_pbm(bitmap));
  write_file(plain, run_stdout({"pnmtotiff", pbm}));
  ASSERT_EQ(run_command({"tiffcp", "-c", "g3", "-r", "100000", plain, coded}).exit_code, 0);
  std::vector<uint8_t> file = read_file(coded);
  const std::vector<uint8_t> data = tiff_strip(file);
  // tiff_strip returns a copy, so the strip's place in the file is found by searching for its
  // bytes. If they are not found, at equals the file size and the next assertion fails.
  const auto at = static_cast<size_t>(std::search(file.begin(), file.end(), data.begin(), data.end()) - file.begin());
  ASSERT_LT(at, file.size());
  std::vector<uint8_t> damaged_file = file;
  // The flip changes four bits in the middle of the strip and leaves the length and tags alone, so
  // tiff_strip still finds the same range in the damaged file.
  damaged_file[at + data.size() / 2] ^= 0x5A;
  const std::string damaged = temp_path(".tif"), theirs = temp_path(".tif"), clean = temp_path(".tif");
  write_file(damaged, damaged_file);
  // The exit code is not asserted here, as the damaged data may make tiffcp report an error; the
  // rows it wrote are judged below.
  run_command({"tiffcp", "-c", "none", damaged, theirs});
  ASSERT_EQ(run_command({"tiffcp", "-c", "none", coded, clean}).exit_code, 0);
  const size_t row = (w + 7) / 8;
  // Each decoder is compared with its own clean output, so the opposite polarity of the two does
  // not affect the counts.
  const size_t libtiff_kept = equal_rows(tiff_strip(read_file(theirs)), tiff_strip(read_file(clean)), row);

  CcittParams params{.K = 0, .Columns = w, .EndOfLine = true};
  const std::vector<uint8_t> ours_clean = decode_ccitt(data, params, h);
  const std::vector<uint8_t> ours_damaged = decode_ccitt(tiff_strip(damaged_file), params, h);
  const size_t ours_kept = equal_rows(ours_damaged, ours_clean, row);
  // At least 298 of the 300 rows must survive in libtiff, so that the comparison after it sets a
  // meaningful bar.
  EXPECT_GE(libtiff_kept, h - 2) << "libtiff";
  EXPECT_GE(ours_kept, libtiff_kept) << "ours " << ours_kept << ", libtiff " << libtiff_kept;
}

}  // namespace
