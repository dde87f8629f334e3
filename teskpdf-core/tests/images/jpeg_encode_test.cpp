// JPEG encoder cases: input refusals and their order, the header segments byte by byte, quality
// scaling, density, edge repetition, entropy-coding bits and stuffing, and round trips through
// the engine's own decoder.
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "image_test_support.hpp"
#include "images/jpeg_decode.hpp"
#include "images/jpeg_encode.hpp"

using namespace tesk::pdf;
using namespace tesk::testing;

namespace {

struct Segment {
  uint8_t marker = 0;
  Bytes body;  // without marker and length
};

// The marker segments up to and including SOS, then the entropy-coded bytes before EOI.
struct Parsed {
  // In file order, which the whole-file test relies on to check the sequence of markers.
  std::vector<Segment> segments;
  Bytes scan;
  bool ends_with_eoi = false;
};

// Starts after the two SOI bytes and steps from one segment to the next by its big-endian length
// field. That length counts its own two bytes but not the marker: a DQT with one table has length
// 67, so its body is the 65 bytes from i + 4 and the next marker sits at i + 69.
Parsed parse(const Bytes& b) {
  Parsed p;
  EXPECT_GE(b.size(), 4u);
  EXPECT_EQ(b[0], 0xFF);
  EXPECT_EQ(b[1], 0xD8);
  size_t i = 2;
  while (i + 4 <= b.size()) {
    EXPECT_EQ(b[i], 0xFF);
    const uint8_t marker = b[i + 1];
    const size_t length = size_t{b[i + 2]} << 8 | b[i + 3];
    p.segments.push_back({marker, Bytes(b.begin() + static_cast<long>(i + 4), b.begin() + static_cast<long>(i + 2 + length))});
    i += 2 + length;
    // No length field covers the entropy-coded data after SOS, so the walk has to stop here; i
    // then points at the first scan byte.
    if (marker == 0xDA) break;
  }
  // EOI must be the file's last two bytes and must lie beyond the SOS segment. If it is missing,
  // scan stays empty and ends_with_eoi stays false.
  p.ends_with_eoi = b.size() >= i + 2 && b[b.size() - 2] == 0xFF && b.back() == 0xD9;
  if (p.ends_with_eoi) p.scan.assign(b.begin() + static_cast<long>(i), b.end() - 2);
  return p;
}

// Returns the first segment with this marker, as a reference into p, so p must outlive the result.
const Segment& find(const Parsed& p, uint8_t marker) {
  for (const Segment& s : p.segments) {
    if (s.marker == marker) return s;
  }
  // Static, so that the reference handed back after a failed lookup stays valid once the function
  // returns.
  static const Segment none;
  ADD_FAILURE() << "no segment " << int{marker};
  return none;
}

// Encodes with the given options, or the defaults, and unwraps the result. A refusal records a
// failure without stopping the test and yields empty bytes.
Bytes encode(uint64_t w, uint64_t h, uint32_t channels, const Bytes& px, JpegEncodeOptions o = {}) {
  auto r = encode_jpeg(w, h, channels, px, o);
  EXPECT_TRUE(r) << (r ? "" : r.error());
  return r ? *r : Bytes{};
}

// Entry k of kJpegZigzag is the natural-order index of the k-th zigzag coefficient, so reading
// through it in sequence gives the order in which a DQT segment stores its values.
Bytes zigzagged(const std::array<uint8_t, 64>& natural) {
  Bytes out;
  for (uint8_t z : kJpegZigzag) out.push_back(natural[z]);
  return out;
}

Bytes to_bytes(const std::array<uint8_t, 64>& a) { return Bytes(a.begin(), a.end()); }

TEST(JpegEncode, RefusalsInOrder) {
  const Bytes none;
  // Exactly enough for a 65535 x 1 grey frame, so the same buffer serves the size refusals and the
  // widest accepted frame below.
  const Bytes row(65535);
  struct Case {
    uint64_t w, h;
    uint32_t channels;
    Bytes px;
    std::string text;
  };
  // The limits are tested one step outside, at 0 and 65536. A width of 2^40 must appear in full in
  // the message, so it may not be narrowed to 32 bits first. 65535 x 65535 x 4294967295 comes just
  // below 2^64: the byte count fits in 64 bits, while narrower arithmetic would wrap and could let
  // the short buffer through.
  const std::vector<Case> cases = {
      {0, 1, 1, row, "Invalid JPEG dimensions: 0x1"},
      {1, 0, 1, row, "Invalid JPEG dimensions: 1x0"},
      {65536, 1, 1, row, "Invalid JPEG dimensions: 65536x1"},
      {1, 65536, 3, row, "Invalid JPEG dimensions: 1x65536"},
      {uint64_t{1} << 40, 0, 1, none, "Invalid JPEG dimensions: 1099511627776x0"},
      // The dimensions are checked before the data.
      {70000, 70000, 3, none, "Invalid JPEG dimensions: 70000x70000"},
      {65535, 1, 3, row, "Insufficient pixel data for JPEG encoding."},
      {2, 2, 1, Bytes(3), "Insufficient pixel data for JPEG encoding."},
      {65535, 65535, 4294967295u, row, "Insufficient pixel data for JPEG encoding."},
      // No channels still reads one byte per pixel, never past the data.
      {1, 1, 0, none, "Insufficient pixel data for JPEG encoding."},
  };
  for (const Case& c : cases) {
    auto r = encode_jpeg(c.w, c.h, c.channels, c.px, {});
    // Fatal, because error() may be read only when the call was refused.
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error(), c.text);
  }
  // The widest frame is encoded and read back at its size.
  const Bytes jpg = encode(65535, 1, 1, row);
  auto image = decode_jpeg(jpg);
  ASSERT_TRUE(image) << jpeg_error_message(image.error());
  EXPECT_EQ(image->width, 65535u);
  EXPECT_EQ(image->height, 1u);
}

TEST(JpegEncode, GreyOnePixelWholeFile) {
  // The options are subsampling, density and quality. Quality 50 leaves the base tables unscaled,
  // which keeps the expected bytes easy to work out by hand.
  const Bytes jpg = encode(1, 1, 1, {200}, {"4:2:0", 0, 50});
  const Parsed p = parse(jpg);
  ASSERT_EQ(p.segments.size(), 5u);
  // APP0, DQT, SOF0, DHT, SOS.
  const uint8_t order[] = {0xE0, 0xDB, 0xC0, 0xC4, 0xDA};
  for (size_t i = 0; i < 5; ++i) EXPECT_EQ(p.segments[i].marker, order[i]);
  // The zero-terminated identifier, version 1.1, units 0 with a 1:1 density, and a 0 x 0
  // thumbnail.
  EXPECT_EQ(p.segments[0].body, Bytes({'J', 'F', 'I', 'F', 0, 1, 1, 0, 0, 1, 0, 1, 0, 0}));
  // The leading byte holds precision and table number: 8-bit values, table 0.
  Bytes dqt = {0};
  const Bytes luma = zigzagged(jpeg_luminance_base_table());
  dqt.insert(dqt.end(), luma.begin(), luma.end());
  EXPECT_EQ(p.segments[1].body, dqt);
  // Precision 8, height 1, width 1, then one component: id 1, sampling 1x1, quantisation table 0.
  // The sampling stays 1x1 although the options ask for 4:2:0, as grey has no chrominance to
  // subsample.
  EXPECT_EQ(p.segments[2].body, Bytes({8, 0, 1, 0, 1, 1, 1, 0x11, 0}));
  // One DC and one AC table, each a class byte, 16 length counts and its symbols: (1 + 16 + 12) +
  // (1 + 16 + 162) = 208.
  EXPECT_EQ(p.segments[3].body.size(), 208u);
  EXPECT_EQ(p.segments[3].body[0], 0x00);
  // Offset 29 is the first byte after the DC table: class 1 (AC), table 0.
  EXPECT_EQ(p.segments[3].body[1 + 16 + 12], 0x10);
  // One component using DC and AC table 0, then the full spectral range 0 to 63 without successive
  // approximation.
  EXPECT_EQ(p.segments[4].body, Bytes({1, 1, 0x00, 0, 63, 0}));
  // DC 72 x 8 / 16 = 36: size-6 code 1110, bits 100100, EOB 1010, two padding ones.
  EXPECT_EQ(p.scan, Bytes({0xE9, 0x2B}));
  EXPECT_TRUE(p.ends_with_eoi);
}

TEST(JpegEncode, ColourOnePixelScanAndSegments) {
  const Bytes jpg = encode(1, 1, 3, {255, 0, 0}, {"4:4:4", 0, 50});
  const Parsed p = parse(jpg);
  // Two tables of 1 + 64 bytes each; the second one's number is therefore at offset 65.
  EXPECT_EQ(find(p, 0xDB).body.size(), 130u);
  EXPECT_EQ(find(p, 0xDB).body[65], 1);
  // Height and width of 1, then id, sampling and quantisation table for each of the three
  // components. Cb and Cr share table 1.
  EXPECT_EQ(find(p, 0xC0).body, Bytes({8, 0, 1, 0, 1, 3, 1, 0x11, 0, 2, 0x11, 1, 3, 0x11, 1}));
  const Bytes& dht = find(p, 0xC4).body;
  // Twice the 208 bytes of the grey file, in the order DC 0, AC 0, DC 1, AC 1. The sums below add
  // up the preceding tables, so the chrominance pair starts at 208 and 237.
  ASSERT_EQ(dht.size(), 416u);
  EXPECT_EQ(dht[0], 0x00);
  EXPECT_EQ(dht[29], 0x10);
  EXPECT_EQ(dht[29 + 17 + 162], 0x01);
  EXPECT_EQ(dht[29 + 17 + 162 + 29], 0x11);
  // Luminance is coded with the tables numbered 0, both chrominance components with those numbered
  // 1.
  EXPECT_EQ(find(p, 0xDA).body, Bytes({3, 1, 0x00, 2, 0x11, 3, 0x11, 0, 63, 0}));
  // Y -26 (110 00101, EOB 1010), Cb -20 (11110 01011, EOB 00), Cr 60 (111110 111100, EOB 00), 11.
  EXPECT_EQ(p.scan, Bytes({0xC5, 0xAF, 0x2C, 0xFB, 0xC3}));
  // The default is 4:2:0: luminance sampled 2x2.
  EXPECT_EQ(find(parse(encode(1, 1, 3, {1, 2, 3})), 0xC0).body[7], 0x22);
}

TEST(JpegEncode, QualityScalesTheTables) {
  const auto& luma = jpeg_luminance_base_table();
  const auto& chroma = jpeg_chrominance_base_table();
  // The base tables are in natural order while jpeg_quant_table returns zigzag order, so even the
  // unscaled result has to be compared through zigzagged.
  EXPECT_EQ(to_bytes(jpeg_quant_table(luma, 50)), zigzagged(luma));
  EXPECT_EQ(to_bytes(jpeg_quant_table(chroma, 50)), zigzagged(chroma));
  // At 100 the scale is 0 and every entry is raised to the minimum of 1, since a divisor of 0 is
  // not allowed. Higher qualities count as 100.
  for (int32_t q : {100, 101, std::numeric_limits<int32_t>::max()}) {
    EXPECT_EQ(to_bytes(jpeg_quant_table(luma, q)), Bytes(64, 1)) << q;
    EXPECT_EQ(to_bytes(jpeg_quant_table(chroma, q)), Bytes(64, 1)) << q;
  }
  // Quality 1 scales by 5000 percent, which pushes every entry past the 8-bit limit to 255. Zero
  // and negative values count as 1, which also keeps the division 5000 / quality away from zero.
  for (int32_t q : {1, 0, -7, std::numeric_limits<int32_t>::min()}) {
    EXPECT_EQ(to_bytes(jpeg_quant_table(luma, q)), Bytes(64, 255)) << q;
    EXPECT_EQ(to_bytes(jpeg_quant_table(chroma, q)), Bytes(64, 255)) << q;
  }
  // Scale 50 at 75, 90 at 55, 10 at 95, 5000 div 30 = 166 at 30, rounded half up.
  struct Case {
    int32_t q;
    uint8_t first, second, last;
  };
  // The base entries are 16, 11 and 99. At 75 they become 8, 5.5 and 49.5, giving 8, 6 and 50; at
  // 30 they become 26.56, 18.26 and 164.34, giving 27, 18 and 164.
  for (const Case& c : {Case{75, 8, 6, 50}, Case{55, 14, 10, 89}, Case{95, 2, 1, 10}, Case{30, 27, 18, 164}}) {
    const auto t = jpeg_quant_table(luma, c.q);
    EXPECT_EQ(t[0], c.first) << c.q;
    EXPECT_EQ(t[1], c.second) << c.q;
    EXPECT_EQ(t[63], c.last) << c.q;
  }
  // The file carries the same tables, luminance then chrominance.
  const Parsed p = parse(encode(8, 8, 3, Bytes(192, 90), {"4:2:0", 0, 75}));
  const Bytes& dqt = find(p, 0xDB).body;
  Bytes want = {0};
  // Already in zigzag order, so both tables go into the expected body unchanged behind their
  // number bytes.
  const auto l = jpeg_quant_table(luma, 75), c = jpeg_quant_table(chroma, 75);
  want.insert(want.end(), l.begin(), l.end());
  want.push_back(1);
  want.insert(want.end(), c.begin(), c.end());
  EXPECT_EQ(dqt, want);
}

TEST(JpegEncode, DensityInTheJfifHeader) {
  struct Case {
    double density;
    Bytes tail;  // units, X density, Y density
  };
  // A finite positive density is written as dots per inch, rounded half up and then held within 1
  // to 65535: 0.2 rounds to 0 and is raised to 1, 70000 becomes FF FF. Zero, negative, infinite
  // and NaN densities fall back to units 0 with a 1:1 ratio.
  const std::vector<Case> cases = {
      {0, {0, 0, 1, 0, 1}},
      {150, {1, 0, 150, 0, 150}},
      {70000, {1, 0xFF, 0xFF, 0xFF, 0xFF}},
      {149.5, {1, 0, 150, 0, 150}},
      {149.49, {1, 0, 149, 0, 149}},
      {0.2, {1, 0, 1, 0, 1}},
      {-3, {0, 0, 1, 0, 1}},
      {std::numeric_limits<double>::infinity(), {0, 0, 1, 0, 1}},
      {std::numeric_limits<double>::quiet_NaN(), {0, 0, 1, 0, 1}},
  };
  for (const Case& c : cases) {
    const Parsed p = parse(encode(2, 2, 1, Bytes(4, 7), {"4:4:4", c.density, 75}));
    const Bytes& app0 = find(p, 0xE0).body;
    ASSERT_EQ(app0.size(), 14u);
    // The first seven bytes are the identifier with its terminator and the two version bytes.
    EXPECT_EQ(Bytes(app0.begin() + 7, app0.begin() + 12), c.tail) << c.density;
    EXPECT_EQ(app0[12], 0);
    EXPECT_EQ(app0[13], 0);
  }
}

// Repeating the last column and row out to whole MCUs must not change the entropy-coded data.
TEST(JpegEncode, EdgesRepeatTheLastColumnAndRow) {
  struct Case {
    uint32_t w, h, channels;
    const char* subsampling;
    // Side of the MCU in pixels: 16 for colour at 4:2:0, otherwise 8, including grey under any
    // subsampling.
    uint32_t mcu;
  };
  for (const Case& c : {Case{17, 9, 3, "4:2:0", 16}, Case{17, 9, 3, "4:4:4", 8}, Case{1, 1, 1, "4:2:0", 8},
                        Case{13, 3, 1, "4:2:0", 8}, Case{1, 1, 3, "4:2:0", 16}}) {
    const Bytes px = smooth_picture(c.w, c.h, c.channels, 4);
    // Rounds up to whole MCUs: 17 x 9 becomes 32 x 16 with 16-pixel units and 24 x 16 with 8-pixel
    // ones.
    const uint32_t pw = (c.w + c.mcu - 1) / c.mcu * c.mcu, ph = (c.h + c.mcu - 1) / c.mcu * c.mcu;
    Bytes padded;
    for (uint32_t y = 0; y < ph; ++y) {
      for (uint32_t x = 0; x < pw; ++x) {
        // Clamping the source position does the repetition: in a 17-pixel-wide picture, columns 17
        // to 31 all read column 16.
        const size_t at = (size_t{std::min(y, c.h - 1)} * c.w + std::min(x, c.w - 1)) * c.channels;
        padded.insert(padded.end(), px.begin() + static_cast<long>(at), px.begin() + static_cast<long>(at + c.channels));
      }
    }
    const JpegEncodeOptions o{c.subsampling, 0, 80};
    const Parsed small = parse(encode(c.w, c.h, c.channels, px, o));
    const Parsed big = parse(encode(pw, ph, c.channels, padded, o));
    EXPECT_FALSE(small.scan.empty());
    // Only the scans can be equal, because the frame headers carry different sizes.
    EXPECT_EQ(small.scan, big.scan) << c.w << "x" << c.h << " " << c.subsampling;
    const Bytes& sof = find(small, 0xC0).body;
    // The header must give the real size, height before width, and not the padded one. All sizes
    // here are below 256, so the high bytes are 0.
    EXPECT_EQ(Bytes(sof.begin() + 1, sof.begin() + 5), Bytes({0, uint8_t(c.h), 0, uint8_t(c.w)}));
  }
}

TEST(JpegEncode, GreyReadsTheFirstByteOfWiderPixels) {
  const Bytes grey = smooth_picture(9, 7, 1, 2);
  Bytes wide;
  // The other three bytes differ from the grey value, so averaging the channels or stepping by the
  // wrong pixel size would change the output.
  for (uint8_t v : grey) wide.insert(wide.end(), {v, 0, 255, 13});
  EXPECT_EQ(encode(9, 7, 4, wide), encode(9, 7, 1, grey));
  // Extra trailing bytes are ignored.
  Bytes longer = grey;
  longer.push_back(1);
  EXPECT_EQ(encode(9, 7, 1, longer), encode(9, 7, 1, grey));
}

// Most significant bit first, the order in which the bit writer fills a byte.
std::string bits_of(const Bytes& b) {
  std::string s;
  for (uint8_t v : b) {
    for (int k = 7; k >= 0; --k) s += ((v >> k) & 1) ? '1' : '0';
  }
  return s;
}

TEST(JpegEncode, BlockBitsAndCanonicalCodes) {
  // Entry i counts the codes of length i + 1. Codes count upwards within a length and are shifted
  // left when moving to the next: value 0 gets 00, values 1 to 5 get 010 to 110, value 6 gets
  // 1110, and so on up to nine bits for value 11.
  const uint8_t dc_counts[16] = {0, 1, 5, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0};
  const uint8_t dc_values[12] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
  const HuffmanCodeTable dc = huffman_code_table(std::span<const uint8_t, 16>(dc_counts), dc_values);
  EXPECT_EQ(dc.length[0], 2);
  EXPECT_EQ(dc.code[0], 0b00);
  EXPECT_EQ(dc.length[2], 3);
  EXPECT_EQ(dc.code[2], 0b011);
  EXPECT_EQ(dc.length[6], 4);
  EXPECT_EQ(dc.code[6], 0b1110);
  EXPECT_EQ(dc.length[11], 9);
  EXPECT_EQ(dc.code[11], 0b111111110);
  // A length of 0 marks a symbol that has no code.
  EXPECT_EQ(dc.length[12], 0);
  // AC: EOB "0", ZRL "10", 0x32 "110", 0x01 "1110".
  const uint8_t ac_counts[16] = {1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  // The high half of an AC symbol is the run of zeros and the low half the size, so 0x32 means
  // three zeros and then a two-bit value.
  const uint8_t ac_values[4] = {0x00, 0xF0, 0x32, 0x01};
  const HuffmanCodeTable ac = huffman_code_table(std::span<const uint8_t, 16>(ac_counts), ac_values);

  struct Case {
    const char* name;
    std::vector<std::pair<int, int32_t>> coefficients;  // zigzag position, value
    int32_t predictor;
    std::string bits;
  };
  // A value v of size s is written as itself when positive and as v + 2^s - 1 when negative, so -3
  // gives 00 and -2 gives 01. DC codes the difference from the predictor: 5 against 2 is written
  // like 3. For -2 at position 20, the ZRL covers 16 of the 19 zeros and 0x32 covers the other
  // three.
  const std::vector<Case> cases = {
      {"dc -3 writes 00", {{0, -3}}, 0, "011" "00" "0"},
      {"dc +3 writes 11", {{0, 3}}, 0, "011" "11" "0"},
      {"dc against the predictor", {{0, 5}}, 2, "011" "11" "0"},
      {"dc difference 0", {{0, 9}}, 9, "00" "0"},
      {"ac -1 after no run", {{0, 0}, {1, -1}}, 0, "00" "1110" "0" "0"},
      {"run of 19 zeros: ZRL then run 3 size 2", {{20, -2}}, 0, "00" "10" "110" "01" "0"},
  };
  std::vector<std::pair<int, int32_t>> ones;
  for (int i = 1; i < 64; ++i) ones.push_back({i, 1});
  std::vector<Case> all = cases;
  // Each coefficient is symbol 0x01, code 1110, followed by the value bit 1. With the last
  // position filled there are no trailing zeros for an EOB to stand for.
  all.push_back({"ends on the last position: no EOB", ones, 0, "00" + repeat("11101", 63)});
  for (const Case& c : all) {
    std::array<int32_t, 64> zz{};
    for (auto [i, v] : c.coefficients) zz[i] = v;
    Bytes out;
    JpegBitWriter w(out);
    int32_t predictor = c.predictor;
    encode_block(w, zz, predictor, dc, ac);
    // Flushes the unfinished byte, padded with ones, so it must come before out is read.
    w.finish();
    std::string want = c.bits;
    while (want.size() % 8) want += '1';
    EXPECT_EQ(bits_of(out), want) << c.name;
    // encode_block leaves the block's own DC value behind as the predictor for the next block.
    EXPECT_EQ(predictor, zz[0]) << c.name;
  }
}

TEST(JpegEncode, BitWriterStuffsEveryFF) {
  Bytes out;
  JpegBitWriter w(out);
  w.put(0xFF, 8);
  w.put(0x3, 4);
  w.put(0xFFF, 12);  // 0011 1111 1111 1111 -> 3F FF
  // The stuffing must also cover the final byte, since padding alone can turn it into FF.
  w.put(0x1, 1);     // padded with ones: FF
  w.finish();
  EXPECT_EQ(out, Bytes({0xFF, 0x00, 0x3F, 0xFF, 0x00, 0xFF, 0x00}));
  Bytes empty;
  JpegBitWriter none(empty);
  // With no bits pending, finish must not add a padding byte.
  none.finish();
  EXPECT_TRUE(empty.empty());

  // Noise at quality 100 puts many 0xFF bytes in the scan; each is followed by 0x00.
  Bytes noise(64 * 48 * 3);
  uint32_t state = 12345;
  for (uint8_t& v : noise) {
    // A linear congruential generator with a fixed seed gives the same noise on each run. The byte
    // is taken from the upper bits because the low ones repeat with short periods.
    state = state * 1103515245u + 12345u;
    v = static_cast<uint8_t>(state >> 23);
  }
  const Parsed p = parse(encode(64, 48, 3, noise, {"4:4:4", 0, 100}));
  ASSERT_TRUE(p.ends_with_eoi);
  size_t ff = 0;
  for (size_t i = 0; i < p.scan.size(); ++i) {
    if (p.scan[i] != 0xFF) continue;
    ++ff;
    // An FF as the last scan byte would run into the EOI marker, so it needs its stuffed zero as
    // well.
    ASSERT_LT(i + 1, p.scan.size());
    EXPECT_EQ(p.scan[i + 1], 0x00) << i;
    // Steps over the stuffed zero just checked.
    ++i;
  }
  // Makes sure the loop above had stuffed bytes to check.
  EXPECT_GT(ff, 10u);
}

// Every instruction-set variant of the scan writes the portable variant's bytes.
TEST(JpegEncode, EveryScanVariantGivesTheSameBytes) {
  Bytes noise(70 * 45 * 3);
  uint32_t state = 99;
  for (uint8_t& v : noise) {
    state = state * 1664525u + 1013904223u;
    v = static_cast<uint8_t>(state >> 24);
  }
  struct Case {
    uint32_t w, h, channels;
    Bytes px;
    JpegEncodeOptions options;
  };
  // Neither 70 nor 45 is a multiple of 8, so each variant also has to handle partial blocks at the
  // right and bottom edges. The cases cover both subsamplings, grey, wider pixels, the two quality
  // extremes and a single pixel.
  const std::vector<Case> cases = {
      {70, 45, 3, smooth_picture(70, 45, 3, 5), {"4:2:0", 0, 75}}, {70, 45, 3, smooth_picture(70, 45, 3, 6), {"4:4:4", 0, 90}},
      {70, 45, 1, smooth_picture(70, 45, 1, 7), {"4:2:0", 0, 50}}, {70, 45, 3, noise, {"4:2:0", 0, 100}},
      {70, 45, 3, noise, {"4:4:4", 0, 1}},                          {35, 45, 4, noise, {"4:4:4", 0, 95}},
      {1, 1, 3, {9, 200, 31}, {"4:2:0", 0, 75}},
  };
  for (const Case& c : cases) {
    const auto portable = encode_jpeg_variant(c.w, c.h, c.channels, c.px, c.options, JpegScanVariant::Portable);
    ASSERT_TRUE(portable);
    // The ordinary entry point must agree with the portable bytes too, whichever variant it uses.
    EXPECT_EQ(encode_jpeg(c.w, c.h, c.channels, c.px, c.options).value(), *portable);
    for (JpegScanVariant v : {JpegScanVariant::Avx2, JpegScanVariant::Avx512}) {
      // Variants this machine cannot run are skipped, so how much is compared depends on the
      // processor.
      if (!jpeg_scan_variant_available(v)) continue;
      EXPECT_EQ(encode_jpeg_variant(c.w, c.h, c.channels, c.px, c.options, v).value(), *portable)
          << int(v) << " " << c.w << "x" << c.h << "x" << c.channels << " q" << c.options.quality;
    }
  }
}

TEST(JpegEncode, RoundTripsThroughTheDecoder) {
  struct Case {
    uint32_t w, h, channels;
    const char* subsampling;
    int32_t quality;
    double min_psnr;
  };
  // The PSNR floors are in decibels. They are lower where 4:2:0 discards chrominance detail or the
  // quality is low, and highest for 4:4:4 at quality 100.
  const std::vector<Case> cases = {
      {120, 80, 1, "4:2:0", 90, 38}, {120, 80, 3, "4:4:4", 90, 36}, {120, 80, 3, "4:2:0", 90, 30},
      {33, 17, 3, "4:2:0", 75, 26},  {31, 47, 1, "4:4:4", 20, 26},  {64, 64, 3, "4:4:4", 100, 44},
  };
  for (const Case& c : cases) {
    const Bytes px = smooth_picture(c.w, c.h, c.channels, 3);
    const Bytes jpg = encode(c.w, c.h, c.channels, px, {c.subsampling, 72, c.quality});
    auto image = decode_jpeg(jpg);
    ASSERT_TRUE(image) << jpeg_error_message(image.error());
    // The decoder must give back the size in the header, not the whole MCUs: 33 x 17 and not 48 x
    // 32.
    ASSERT_EQ(image->width, c.w);
    ASSERT_EQ(image->height, c.h);
    ASSERT_EQ(image->component_count, c.channels);
    auto back = jpeg_pixels(*image, c.w, c.h, c.channels == 3);
    ASSERT_TRUE(back);
    EXPECT_GE(compare_samples(px, *back).psnr, c.min_psnr) << c.w << "x" << c.h << " " << c.subsampling << " q" << c.quality;
  }
}

}  // namespace

// A flat photo-sized image compresses to a few kilobytes; the data handed back holds no more
// room than that (the encoder's worst-case reserve is many megabytes).
TEST(JpegEncode, OutputKeepsNoReserve) {
  // 2000 x 1500 x 3 is 9,000,000 bytes of input, all the same value, so nearly every block is a
  // few bits long.
  const uint64_t w = 2000, h = 1500;
  std::vector<uint8_t> pixels(w * h * 3, 0x80);
  JpegEncodeOptions options;
  auto jpeg = encode_jpeg(w, h, 3, pixels, options);
  ASSERT_TRUE(jpeg);
  EXPECT_LT(jpeg->size(), 200'000u);
  // Capacity is checked as well as size, since a vector keeps its reserve when it shrinks. The
  // 4096 bytes leave room for allocation rounding.
  EXPECT_LE(jpeg->capacity(), jpeg->size() + 4096);
}
