// Whole-process timing of the document-file work, for files_vs_coreutils.sh:
//   file_save version PATH        prints the file's version (one read, hashed on the way)
//   file_save save PATH           saves PATH's own bytes back in place through its handle and
//                                 prints the peak memory growth beyond the request body and the
//                                 wall time of the save itself (checks, temporary file, fsync, rename)
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "files/file_handles.hpp"
#include "files/save_commands.hpp"

namespace {

long peak_kib() {
  struct rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace tesk::files;
  if (argc != 3) {
    std::fputs("usage: file_save version|save PATH\n", stderr);
    return 2;
  }
  std::string mode = argv[1], path = argv[2];
  if (mode == "version") {
    auto v = file_version(path);
    if (!v) {
      std::fprintf(stderr, "%s\n", v.error().c_str());
      return 1;
    }
    std::printf("%s\n", v->c_str());
    return 0;
  }
  auto fin = final_path(path);
  if (!fin) return 1;
  auto id = register_file_handle(*fin);
  auto version = file_version(*fin);
  if (!id || !version) return 1;
  // Read to exactly its size, so the peak before the save is the body itself.
  std::ifstream in(*fin, std::ios::binary | std::ios::ate);
  std::vector<uint8_t> body(static_cast<size_t>(in.tellg()));
  in.seekg(0);
  in.read(reinterpret_cast<char*>(body.data()), static_cast<std::streamsize>(body.size()));
  long before = peak_kib();
  auto started = std::chrono::steady_clock::now();
  auto r = save_in_place(*id, *version, body);
  std::chrono::duration<double> took = std::chrono::steady_clock::now() - started;
  long after = peak_kib();
  if (!r) {
    std::fprintf(stderr, "%s\n", r.error().c_str());
    return 1;
  }
  std::printf("body_mib %.1f peak_growth_mib %.1f save_s %.3f\n", static_cast<double>(body.size()) / 1048576.0,
              static_cast<double>(after - before) / 1024.0, took.count());
  return 0;
}
