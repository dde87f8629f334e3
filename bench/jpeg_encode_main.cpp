// Whole-process JPEG encoding for jpeg_encode_vs_peers.sh, beside `cjpeg -baseline`:
//   jpeg_encode FILE.ppm|FILE.pgm QUALITY 4:2:0|4:4:4 OUT.jpg
// reads a plain-header binary PNM, encodes it and writes the file; prints the output size.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <span>
#include <string>

#include "images/jpeg_encode.hpp"

using namespace tesk::pdf;

namespace {

// P5 or P6 with maxval 255 and no comments: the header's four tokens, then the samples.
bool parse_pnm(std::span<const uint8_t> b, uint64_t& w, uint64_t& h, uint32_t& channels, size_t& at) {
  size_t i = 0;
  auto token = [&](uint64_t& v) {
    while (i < b.size() && (b[i] == ' ' || b[i] == '\n' || b[i] == '\r' || b[i] == '\t')) ++i;
    const auto r = std::from_chars(reinterpret_cast<const char*>(b.data() + i), reinterpret_cast<const char*>(b.data() + b.size()), v);
    if (r.ec != std::errc()) return false;
    i = static_cast<size_t>(reinterpret_cast<const uint8_t*>(r.ptr) - b.data());
    return true;
  };
  if (b.size() < 3 || b[0] != 'P' || (b[1] != '5' && b[1] != '6')) return false;
  channels = b[1] == '5' ? 1 : 3;
  i = 2;
  uint64_t maxval = 0;
  if (!token(w) || !token(h) || !token(maxval) || maxval != 255) return false;
  at = i + 1;
  return at <= b.size();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) return 2;
  // The picture is mapped, not copied, as cjpeg reads its rows straight from the file.
  const int fd = ::open(argv[1], O_RDONLY);
  struct stat st {};
  if (fd < 0 || ::fstat(fd, &st) != 0 || st.st_size <= 0) return 2;
  void* map = ::mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
  if (map == MAP_FAILED) return 2;
  const std::span<const uint8_t> data(static_cast<const uint8_t*>(map), static_cast<size_t>(st.st_size));
  uint64_t w = 0, h = 0;
  uint32_t channels = 0;
  size_t at = 0;
  if (!parse_pnm(data, w, h, channels, at)) return 2;
  JpegEncodeOptions options;
  std::from_chars(argv[2], argv[2] + std::strlen(argv[2]), options.quality);
  options.subsampling = argv[3];
  auto jpg = encode_jpeg(w, h, channels, data.subspan(at), options);
  if (!jpg) {
    std::fprintf(stderr, "%s\n", jpg.error().c_str());
    return 1;
  }
  std::ofstream out(argv[4], std::ios::binary);
  out.write(reinterpret_cast<const char*>(jpg->data()), static_cast<std::streamsize>(jpg->size()));
  std::printf("%zu\n", jpg->size());
  return out ? 0 : 1;
}
