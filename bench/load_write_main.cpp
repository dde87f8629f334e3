// One load and one unchanged write of a PDF file, as a whole process, so that its wall time
// and peak memory can be set beside `qpdf IN OUT` (bench/load_write_vs_qpdf.sh).
//   load_write IN OUT
#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>

#include "core/parser.hpp"
#include "core/parser_load.hpp"
#include "core/writer.hpp"

int main(int argc, char** argv) {
  using namespace tesk::pdf;
  if (argc != 3) {
    std::fprintf(stderr, "usage: load_write IN OUT\n");
    return 2;
  }
  auto bytes = std::make_shared<Bytes>();
  {
    std::ifstream in(argv[1], std::ios::binary | std::ios::ate);
    if (!in) {
      std::fprintf(stderr, "cannot read %s\n", argv[1]);
      return 1;
    }
    bytes->resize(static_cast<size_t>(in.tellg()));
    in.seekg(0);
    in.read(reinterpret_cast<char*>(bytes->data()), static_cast<std::streamsize>(bytes->size()));
  }
  auto doc = load_document(SharedBytes(std::move(bytes)));
  if (!doc) {
    std::fprintf(stderr, "load failed\n");
    return 1;
  }
  const WriteOptions options{.all_objects = true, .compress_streams = false, .reuse_source_bytes = true,
                             .compress_image_streams = std::nullopt};
  const Bytes out = write_document(*doc, options, WriteNone{});
  std::FILE* f = std::fopen(argv[2], "wb");
  if (!f || std::fwrite(out.data(), 1, out.size(), f) != out.size() || std::fclose(f) != 0) {
    std::fprintf(stderr, "cannot write %s\n", argv[2]);
    return 1;
  }
  return 0;
}
