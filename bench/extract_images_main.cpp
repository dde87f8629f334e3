// Whole-process extractImages for the peer comparison of extract_images_vs_peers.sh:
//   extract_images OUT_DIR FILE.pdf...
// runs the job over every page of each file (limits raised past the corpus's bitmap fonts) and
// writes each image to OUT_DIR as FILE-INDEX-fileName, as the peers write theirs. Prints the
// number of files, images and bytes written.
#include <algorithm>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "engine/run_job.hpp"

using namespace tesk;

namespace {
constexpr const char* kOptions = R"({"maxImages":100000,"maxOccurrences":1000000})";
}

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: extract_images OUT_DIR FILE.pdf...\n");
    return 2;
  }
  const std::string out_dir = argv[1];
  uint64_t images = 0, bytes_written = 0;
  int status = 0;
  for (int i = 2; i < argc; ++i) {
    // In one go, as the peers read their input.
    std::ifstream in(argv[i], std::ios::binary | std::ios::ate);
    std::vector<uint8_t> file(static_cast<size_t>(std::max<std::streamoff>(in.tellg(), 0)));
    in.seekg(0);
    in.read(reinterpret_cast<char*>(file.data()), static_cast<std::streamsize>(file.size()));
    auto data = std::make_shared<const std::vector<uint8_t>>(std::move(file));
    const json::Value reply = pdf::run_pdf_job("extractImages", std::move(data), kOptions);
    if (!reply.get("ok")->as_bool()) {
      std::fprintf(stderr, "%s: %s\n", argv[i], reply.get("message")->as_string().c_str());
      status = 1;
      continue;
    }
    const json::Array& list = reply.get("images")->as_array();
    for (size_t k = 0; k < list.size(); ++k) {
      const json::Value record = list.at(k);
      auto bytes = record.get("bytes")->get("$bytes")->as_array().as_bytes();
      if (!bytes) return 1;
      const std::string path = out_dir + "/" + std::to_string(i - 1) + "-" + record.get("fileName")->as_string();
      std::ofstream(path, std::ios::binary)
          .write(reinterpret_cast<const char*>((*bytes)->data()), static_cast<std::streamsize>((*bytes)->size()));
      ++images;
      bytes_written += (*bytes)->size();
    }
  }
  std::printf("%d files, %llu images, %llu bytes\n", argc - 2, static_cast<unsigned long long>(images),
              static_cast<unsigned long long>(bytes_written));
  return status;
}
