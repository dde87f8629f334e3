// Whole-process image decoding for the peer comparisons of images_vs_peers.sh:
//   image_decode jpeg FILE           decode_jpeg_pixels at the frame's size, as image decoding asks
//   image_decode check FILE          check_jpeg, as extraction checks a JPEG it passes through
//   image_decode g4 FILE COLUMNS ROWS [TIMES]  decode_ccitt of a raw G4 strip, TIMES times
// Prints the number of output bytes.
#include <charconv>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "images/ccitt.hpp"
#include "images/jpeg_decode.hpp"

using namespace tesk::pdf;

static uint64_t number(const char* s) {
  uint64_t v = 0;
  std::from_chars(s, s + std::strlen(s), v);
  return v;
}

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  // Read in one go, as the peers do: a byte-wise stream iterator costs more than some decodes.
  std::ifstream in(argv[2], std::ios::binary | std::ios::ate);
  if (!in) return 2;
  std::vector<uint8_t> data(static_cast<size_t>(in.tellg()));
  in.seekg(0);
  in.read(reinterpret_cast<char*>(data.data()), static_cast<std::streamsize>(data.size()));
  if (!in) return 2;
  const std::string mode = argv[1];
  size_t out = 0;
  if (mode == "jpeg") {
    auto decoded = decode_jpeg_pixels(data, {}, [](const JpegFrameInfo& f) {
      return std::optional<JpegPixelSpec>(JpegPixelSpec{f.width, f.height, f.component_count != 4});
    });
    if (!decoded || !decoded->pixels || !*decoded->pixels) return 1;
    out = (*decoded->pixels)->size();
  } else if (mode == "check") {
    auto info = check_jpeg(data);
    if (!info) return 1;
    out = info->width;
  } else if (mode == "g4" && argc >= 5) {
    CcittParams p;
    p.K = -1;
    p.Columns = number(argv[3]);
    const uint64_t times = argc >= 6 ? number(argv[5]) : 1;
    for (uint64_t i = 0; i < times; ++i) out += decode_ccitt(data, p, number(argv[4])).size();
  } else {
    return 2;
  }
  std::printf("%zu\n", out);
  return 0;
}
