// JPEG decoding against libjpeg-turbo's djpeg (fast upsampling) over files made by cjpeg, and
// every decoder error text from files patched byte by byte.
#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "image_test_support.hpp"
#include "images/jpeg_decode.hpp"

using namespace tesk::pdf;
using namespace tesk::testing;

namespace {

struct Mode {
  const char* name;
  std::vector<std::string> args;
};

// The arguments come by value, so putting the tool name in front leaves the caller's list as it
// was.
std::vector<uint8_t> cjpeg(const std::vector<uint8_t>& pnm, std::vector<std::string> args) {
  args.insert(args.begin(), "cjpeg");
  return run_tool(args, pnm, ".pnm");
}

// Each line of the script is one scan, listing component indexes. A grey file has component 0
// only, so its script must not name 1 or 2.
std::string scans_file(bool grey) {
  const std::string path = temp_path(".scans");
  const std::string text = grey ? "0;\n" : "0;\n1;\n2;\n";
  write_file(path, std::vector<uint8_t>(text.begin(), text.end()));
  return path;
}

class JpegAgainstDjpeg : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip raised in SetUp keeps the test body from running.
    if (!tool_available("cjpeg") || !tool_available("djpeg")) GTEST_SKIP() << "libjpeg-turbo tools missing";
  }
};

TEST_F(JpegAgainstDjpeg, CaseTableMatchesWithinTolerance) {
  const int qualities[] = {10, 50, 75, 95, 100};
  const std::vector<std::string> samplings[] = {
      {"-sample", "1x1"}, {"-sample", "2x1"}, {"-sample", "1x2"}, {"-sample", "2x2"}, {"-sample", "4x1"}, {"-grayscale"}};
  const std::pair<uint32_t, uint32_t> sizes[] = {{1, 1}, {7, 5}, {17, 9}, {280, 184}, {1001, 3}};
  // Quality 3 scales the standard tables by 5000 / 3 = 1666 percent: an entry of 16 becomes 267,
  // which no longer fits in one byte. The scan script depends on the sampling, so the loop adds it
  // by mode name.
  std::vector<Mode> modes = {
      {"baseline", {}},
      {"progressive", {"-progressive"}},
      {"restart 1", {"-restart", "1"}},
      {"restart 5B", {"-restart", "5B"}},
      {"optimize", {"-optimize"}},
      {"one component per scan", {}},
      {"rgb ids", {"-rgb"}},
      {"16-bit tables", {"-quality", "3"}},
  };
  int index = 0;
  for (const auto& sampling : samplings) {
    const bool grey = sampling[0] == "-grayscale";
    for (const Mode& mode : modes) {
      // -rgb asks for three components and would contradict -grayscale.
      if (grey && std::string(mode.name) == "rgb ids") continue;
      for (const auto& [w, h] : sizes) {
        // Five sizes run per mode, so the index is a multiple of 5 whenever the size loop starts:
        // 1x1 gets quality 10, 7x5 gets 50, and 1001x3 gets 100. Changing the number of sizes
        // shifts this pairing.
        const int q = qualities[index++ % 5];
        std::vector<std::string> args = sampling;
        if (std::string(mode.name) != "16-bit tables") args.insert(args.end(), {"-quality", std::to_string(q)});
        args.insert(args.end(), mode.args.begin(), mode.args.end());
        if (std::string(mode.name) == "one component per scan") args.insert(args.end(), {"-scans", scans_file(grey)});
        const std::string label = std::string(mode.name) + " " + sampling.back() + " q" + std::to_string(q) + " " +
                                  std::to_string(w) + "x" + std::to_string(h);
        const uint32_t channels = grey ? 1 : 3;
        // The index has already moved on, so each file gets its own picture argument. The source
        // has three channels even for grey, where cjpeg does the reduction.
        const auto jpg = cjpeg(pnm_bytes(w, h, 3, smooth_picture(w, h, 3, index)), args);
        ASSERT_FALSE(jpg.empty()) << label;
        // -nosmooth repeats chroma samples instead of interpolating them; smoothed chroma would
        // differ from this decoder's by more than rounding.
        const Pnm want = parse_pnm(run_tool({"djpeg", "-nosmooth", "-pnm"}, jpg, ".jpg"));
        auto image = decode_jpeg(jpg);
        ASSERT_TRUE(image) << label << ": " << jpeg_error_message(image.error());
        ASSERT_EQ(image->width, w) << label;
        ASSERT_EQ(image->height, h) << label;
        auto px = jpeg_pixels(*image, w, h, !grey);
        ASSERT_TRUE(px) << label;
        ASSERT_EQ(want.channels, channels) << label;
        const Difference d = compare_samples(*px, want.px);
        // Grey skips the colour conversion, whose rounding adds to that of the inverse DCT, so its
        // limits are tighter.
        if (grey) {
          EXPECT_GE(d.psnr, 55) << label;
          EXPECT_LE(d.max_delta, 2) << label;
        } else {
          EXPECT_GE(d.psnr, 50) << label;
          EXPECT_LE(d.max_delta, 4) << label;
        }
      }
    }
  }
}

// Offsets of the first marker `code` (FF code) from the start of the file.
size_t find_marker(const std::vector<uint8_t>& b, uint8_t code) {
  // Starts after the two SOI bytes and compares bytes without following segment lengths. Entropy
  // data does not match by chance, because an FF there is followed by a stuffed 00.
  for (size_t i = 2; i + 1 < b.size(); ++i) {
    if (b[i] == 0xFF && b[i + 1] == code) return i;
  }
  return std::string::npos;
}
// The big-endian length counts its own two bytes but not the marker: a length of 67 ends the
// segment at + 69. The four bytes from at must exist.
size_t segment_end(const std::vector<uint8_t>& b, size_t at) { return at + 2 + (b[at + 2] << 8 | b[at + 3]); }

std::vector<uint8_t> erase_segments(std::vector<uint8_t> b, uint8_t code) {
  // Each erase shifts what follows, so the search starts again until no such segment is left.
  for (size_t at; (at = find_marker(b, code)) != std::string::npos;) {
    b.erase(b.begin() + static_cast<long>(at), b.begin() + static_cast<long>(segment_end(b, at)));
  }
  return b;
}

TEST_F(JpegAgainstDjpeg, PatchedFilesGiveEveryErrorText) {
  const auto base = cjpeg(pnm_bytes(40, 24, 3, smooth_picture(40, 24, 3)), {"-quality", "80"});
  ASSERT_FALSE(base.empty());
  const size_t sof = find_marker(base, 0xC0), sos = find_marker(base, 0xDA), dqt = find_marker(base, 0xDB);
  ASSERT_NE(sof, std::string::npos);
  ASSERT_NE(sos, std::string::npos);
  const size_t scan_data = segment_end(base, sos);

  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    const char* text;
  };
  std::vector<Case> cases;
  // Each patch works on a fresh copy of base, so patches do not add up and the offsets found above
  // stay valid.
  auto patched = [&](auto f) {
    auto b = base;
    f(b);
    return b;
  };
  cases.push_back({"not a JPEG", {0x89, 0x50}, "SOI not found"});
  cases.push_back({"SOI alone", {0xFF, 0xD8}, "JpegImage.parse - no frame data found."});
  cases.push_back({"SOI and EOI", {0xFF, 0xD8, 0xFF, 0xD9}, "JpegImage.parse - no frame data found."});
  cases.push_back({"lossless frame", patched([&](auto& b) { b[sof + 1] = 0xC3; }), "JpegImage.parse - unknown marker: ffc3"});
  cases.push_back({"arithmetic coding", cjpeg(pnm_bytes(16, 16, 3, smooth_picture(16, 16, 3)), {"-arithmetic"}),
                   "JpegImage.parse - unknown marker: ffc9"});
  cases.push_back({"no quantization tables", erase_segments(base, 0xDB), "missing required Quantization Table."});
  // Byte 4 of the segment holds the precision in its high nibble, where only 0 and 1 are defined,
  // and the table slot in the low one.
  cases.push_back({"16-bit precision nibble 2", patched([&](auto& b) { b[dqt + 4] = 0x20; }), "DQT - invalid table spec"});
  cases.push_back({"second frame header", patched([&](auto& b) {
                     // The header is copied out first, since a vector must not insert a range of
                     // its own elements.
                     const std::vector<uint8_t> copy(b.begin() + static_cast<long>(sof),
                                                     b.begin() + static_cast<long>(segment_end(b, sof)));
                     b.insert(b.begin() + static_cast<long>(sof), copy.begin(), copy.end());
                   }),
                   "Only single frame JPEGs supported"});
  cases.push_back({"scan before frame", {0xFF, 0xD8, 0xFF, 0xDA, 0x00, 0x08, 0x01, 0x01, 0x00, 0x00, 0x3F, 0x00},
                   "SOS before SOF"});
  // Byte 5 of the scan header is the first component selector, after marker, length and component
  // count.
  cases.push_back({"selector id 9", patched([&](auto& b) { b[sos + 5] = 9; }), "invalid component selector"});
  // Component entries start at byte 10 of the frame header and take three bytes each (identifier,
  // sampling, table), which puts the sampling bytes at 11, 14 and 17.
  cases.push_back({"zero sampling", patched([&](auto& b) { b[sof + 11] = 0x00; b[sof + 14] = 0x00; b[sof + 17] = 0x00; }),
                   "invalid sampling factors"});
  cases.push_back({"no Huffman tables", erase_segments(base, 0xC4), "invalid huffman sequence"});
  cases.push_back({"cut in the scan", std::vector<uint8_t>(base.begin(), base.begin() + static_cast<long>(scan_data + 20)),
                   "unexpected end of JPEG data"});
  cases.push_back({"marker inside the scan", patched([&](auto& b) {
                     // Steps past a preceding FF, which would otherwise pair with the FF written
                     // here and change how the marker is read.
                     size_t at = scan_data + 10;
                     while (b[at - 1] == 0xFF) ++at;
                     b[at] = 0xFF;
                     b[at + 1] = 0xC4;
                   }),
                   "unexpected marker ffc4"});
  // Bytes 5 to 8 are height and width, so the frame claims 65535 x 65535 pixels.
  cases.push_back({"huge frame", patched([&](auto& b) { b[sof + 5] = b[sof + 6] = b[sof + 7] = b[sof + 8] = 0xFF; }),
                   "Invalid typed array length"});
  // The length 0x43 promises 65 more bytes, but the file ends right after it.
  cases.push_back({"DQT cut short", {0xFF, 0xD8, 0xFF, 0xDB, 0x00, 0x43}, "DQT truncated"});
  for (const Case& c : cases) {
    auto r = decode_jpeg(c.bytes);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(jpeg_error_message(r.error()), c.text) << c.name;
  }
}

TEST_F(JpegAgainstDjpeg, ToleratedDamageDecodesLikeTheWholeFile) {
  const auto base = cjpeg(pnm_bytes(64, 48, 3, smooth_picture(64, 48, 3)), {"-quality", "85"});
  auto whole = decode_jpeg(base);
  ASSERT_TRUE(whole);
  const auto want = jpeg_pixels(*whole, 64, 48, true).value();
  const size_t sof = find_marker(base, 0xC0), eoi = base.size() - 2;

  std::vector<std::pair<const char*, std::vector<uint8_t>>> cases;
  cases.push_back({"no EOI", std::vector<uint8_t>(base.begin(), base.end() - 2)});
  {
    // The frame announces more lines; a DNL marker after the scan gives the real count.
    auto b = base;
    // The height becomes 0x0100, 256 lines, while the scan still holds data for 48.
    b[sof + 5] = 0x01;
    b[sof + 6] = 0x00;
    const std::vector<uint8_t> dnl = {0xFF, 0xDC, 0x00, 0x04, 0x00, 48};
    // Inserting at the old EOI position puts the DNL directly after the entropy data, where the
    // format expects it.
    b.insert(b.begin() + static_cast<long>(eoi), dnl.begin(), dnl.end());
    cases.push_back({"DNL line count", b});
  }
  {
    // Junk and fill bytes between segments.
    auto b = base;
    // The first two bytes belong to no marker. The two FF bytes run into the FF of the frame
    // marker as fill, so the reader must reach C0 through all of them.
    const std::vector<uint8_t> junk = {0x12, 0x34, 0xFF, 0xFF};
    b.insert(b.begin() + static_cast<long>(sof), junk.begin(), junk.end());
    cases.push_back({"junk before the frame", b});
  }
  for (const auto& [name, bytes] : cases) {
    auto r = decode_jpeg(bytes);
    ASSERT_TRUE(r) << name << ": " << jpeg_error_message(r.error());
    EXPECT_EQ(r->height, 48u) << name;
    // Both sides come from the same decoder, so the pixels must be equal, with no tolerance.
    EXPECT_EQ(jpeg_pixels(*r, 64, 48, true).value(), want) << name;
  }
}

}  // namespace
