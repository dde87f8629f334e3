// Heap bytes the object model of loaded PDF files takes, per object: each file is read, loaded,
// and the heap in use (malloc's own count) is taken before and after the load, the input buffer
// left out.
//   model_memory FILE.pdf...
#include <malloc.h>

#include <cstdio>
#include <fstream>
#include <memory>

#include "core/parser_load.hpp"

int main(int argc, char** argv) {
  using namespace tesk::pdf;
  if (argc < 2) {
    std::fprintf(stderr, "usage: model_memory FILE.pdf...\n");
    return 2;
  }
  std::printf("%-28s %10s %9s %12s %10s\n", "file", "input B", "objects", "model B", "B/object");
  for (int i = 1; i < argc; ++i) {
    auto bytes = std::make_shared<Bytes>();
    std::ifstream in(argv[i], std::ios::binary | std::ios::ate);
    if (!in) {
      std::fprintf(stderr, "cannot read %s\n", argv[i]);
      return 1;
    }
    bytes->resize(static_cast<size_t>(in.tellg()));
    in.seekg(0);
    in.read(reinterpret_cast<char*>(bytes->data()), static_cast<std::streamsize>(bytes->size()));
    const size_t input = bytes->size();
    const size_t before = mallinfo2().uordblks;
    auto doc = load_document(SharedBytes(std::move(bytes)));
    if (!doc) {
      std::fprintf(stderr, "load failed: %s\n", argv[i]);
      continue;
    }
    const size_t after = mallinfo2().uordblks;
    const size_t objects = doc->objects.size();
    const std::string path = argv[i];
    const std::string name = path.substr(path.find_last_of('/') + 1);
    std::printf("%-28s %10zu %9zu %12zu %10.0f\n", name.substr(0, 28).c_str(), input, objects, after - before,
                objects ? static_cast<double>(after - before) / static_cast<double>(objects) : 0.0);
  }
  return 0;
}
