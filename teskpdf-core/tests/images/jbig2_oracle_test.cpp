// JBIG2 embedded streams (page information, MMR generic regions from libtiff's G4 coder,
// end of page) decoded beside jbig2dec: the pages must be bit-identical.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "image_test_support.hpp"
#include "images/codec_images.hpp"

using namespace tesk::pdf;
using namespace tesk::testing;

namespace {

void put32(Bytes& b, uint32_t v) {
  put16(b, v >> 16);
  put16(b, v & 0xFFFF);
}

// The segment belongs to page 1 and refers to no other segment. The types used here (38, 48 and
// 49) are below 64, so the flag bits above the type stay clear and the page number takes one byte.
Bytes segment(uint32_t number, uint8_t type, const Bytes& data) {
  Bytes s;
  put32(s, number);
  s.insert(s.end(), {type, 0x00, 0x01});
  put32(s, static_cast<uint32_t>(data.size()));
  s.insert(s.end(), data.begin(), data.end());
  return s;
}

// Raw G4 data of a noise-and-shapes bitmap of w x h, through pnmtotiff and tiffcp.
Bytes g4_of(uint32_t w, uint32_t h, uint32_t seed) {
  std::string pbm = "P1\n" + std::to_string(w) + " " + std::to_string(h) + "\n";
  for (uint32_t y = 0; y < h; ++y) {
    for (uint32_t x = 0; x < w; ++x) {
      seed = seed * 1103515245u + 12345u;
      // Diagonal steps of 5 x 3 cells, one in four black, plus about one pixel in eight as noise.
      // The noise takes bits 16 to 18 because the low bits of this generator repeat after a few
      // steps.
      const bool on = (x / 5 + y / 3) % 4 == 0 || ((seed >> 16) & 7) == 0;
      pbm += on ? "1 " : "0 ";
    }
    pbm += "\n";
  }
  const std::string in = temp_path(".pbm"), plain = temp_path(".tif"), coded = temp_path(".tif");
  write_file(in, Bytes(pbm.begin(), pbm.end()));
  const CommandResult t = run_command({"pnmtotiff", in});
  write_file(plain, Bytes(t.out.begin(), t.out.end()));
  // Asking for more rows per strip than the picture has keeps it in one strip, so a single offset
  // and count cover all the coded data.
  EXPECT_EQ(run_command({"tiffcp", "-c", "g4", "-r", "100000", plain, coded}).exit_code, 0);
  const Bytes tif = read_file(coded);
  // The strip: tags 273 and 279 of the first directory (little-endian from libtiff).
  auto u16 = [&](size_t i) { return uint32_t(tif[i]) | uint32_t(tif[i + 1]) << 8; };
  auto u32 = [&](size_t i) { return u16(i) | u16(i + 2) << 16; };
  uint32_t offset = 0, count = 0;
  // Bytes 4 to 7 of a TIFF hold the directory's offset. The directory is a two-byte entry count,
  // then 12 bytes per entry: tag, type, count, value.
  const size_t ifd = u32(4);
  for (size_t i = 0; i < u16(ifd); ++i) {
    const size_t e = ifd + 2 + 12 * i;
    const uint32_t value = u16(e + 2) == 3 ? u16(e + 8) : u32(e + 8);
    if (u16(e) == 273) offset = value;
    if (u16(e) == 279) count = value;
  }
  return Bytes(tif.begin() + offset, tif.begin() + offset + count);
}

struct Region {
  uint32_t w, h, x, y;
  // Combination operator as the region header codes it: 0 OR, 1 AND, 2 XOR, 3 XNOR, 4 REPLACE.
  uint8_t op;
};

TEST(Jbig2AgainstJbig2dec, PagesAreBitIdentical) {
  for (const char* tool : {"jbig2dec", "tiffcp", "pnmtotiff"}) {
    if (!tool_available(tool)) GTEST_SKIP() << tool << " missing";
  }
  struct Case {
    const char* name;
    uint32_t w, h;
    // Bit 2 is the default pixel, so 4 starts the page black.
    uint8_t page_flags;
    std::vector<Region> regions;
  };
  // The last case puts a 40 x 25 region at (30, 20) on a 50 x 30 page, so only its first 20
  // columns and 10 rows land.
  const std::vector<Case> cases = {
      {"one region over the page", 64, 40, 0, {{64, 40, 0, 0, 0}}},
      {"offset region, default black", 100, 50, 4, {{33, 20, 10, 7, 4}}},
      {"OR then XOR", 80, 30, 0, {{80, 30, 0, 0, 0}, {40, 20, 20, 5, 2}}},
      {"AND and XNOR", 70, 30, 4, {{50, 30, 0, 0, 1}, {30, 10, 5, 15, 3}}},
      {"region crossing the page edge", 50, 30, 0, {{40, 25, 30, 20, 4}}},
  };
  uint32_t seed = 1;
  for (const Case& c : cases) {
    Bytes page_info;
    for (uint32_t v : {c.w, c.h, 0u, 0u}) put32(page_info, v);
    page_info.insert(page_info.end(), {c.page_flags, 0, 0});
    Bytes stream = segment(0, 48, page_info);
    uint32_t number = 1;
    for (const Region& r : c.regions) {
      Bytes d;
      for (uint32_t v : {r.w, r.h, r.x, r.y}) put32(d, v);
      // The low flag bit selects MMR coding, so the coded data follows at once, without adaptive
      // template pixels.
      d.insert(d.end(), {r.op, 0x01});
      const Bytes g4 = g4_of(r.w, r.h, seed++);
      d.insert(d.end(), g4.begin(), g4.end());
      const Bytes s = segment(number++, 38, d);
      stream.insert(stream.end(), s.begin(), s.end());
    }
    const Bytes end = segment(number, 49, {});
    stream.insert(stream.end(), end.begin(), end.end());

    const std::string in = temp_path(".jb2"), out = temp_path(".pbm");
    write_file(in, stream);
    // -e makes jbig2dec accept a stream without a file header.
    const CommandResult r = run_command({"jbig2dec", "-q", "-e", "-t", "pbm", "-o", out, in});
    ASSERT_EQ(r.exit_code, 0) << c.name << ": " << r.err;
    const Pnm want = parse_pnm(read_file(out));
    ASSERT_EQ(want.w, c.w) << c.name;
    auto got = decode_jbig2(stream, {}, c.w, c.h);
    ASSERT_TRUE(got) << c.name;
    const size_t row = (c.w + 7) / 8;
    size_t wrong = 0;
    for (uint32_t y = 0; y < c.h; ++y) {
      for (uint32_t x = 0; x < c.w; ++x) {
        const bool white = ((*got)[y * row + x / 8] >> (7 - x % 8)) & 1;
        // The polarities are opposite: a set bit in the decoder's output is white, a non-zero PBM
        // sample is black. Equal values therefore count as a mismatch.
        if (white == (want.px[static_cast<size_t>(y) * c.w + x] != 0)) ++wrong;
      }
    }
    EXPECT_EQ(wrong, 0u) << c.name;
  }
}

}  // namespace
