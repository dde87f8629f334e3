// Document loading speed: load plus a walk over every object, side by side with `qpdf --check`
// on the same files. The files come from bench/load_vs_qpdf.sh (TESK_LOAD_BENCH_DIR).
//   load_bench                       Google Benchmark over every *.pdf of the folder
//   load_bench --once FILE           one load and walk (for whole-process time and peak memory)
#include <benchmark/benchmark.h>

#include <spawn.h>
#include <sys/wait.h>

#include <fcntl.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <unordered_set>
#include <vector>

#include "core/parser.hpp"
#include "core/parser_load.hpp"

// posix_spawnp takes the child's environment as an argument, and POSIX leaves it to the program to
// declare this variable.
extern char** environ;

namespace {

using namespace tesk::pdf;

// Opening at the end lets tellg give the size, so the buffer is allocated once before the read. A
// file that cannot be opened gives an empty buffer, not a null pointer, so callers may dereference
// the result.
SharedBytes read_all(const std::string& path) {
  auto bytes = std::make_shared<Bytes>();
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (!in) return bytes;
  bytes->resize(static_cast<size_t>(in.tellg()));
  in.seekg(0);
  in.read(reinterpret_cast<char*>(bytes->data()), static_cast<std::streamsize>(bytes->size()));
  return bytes;
}

// Load, then visit every object of the table and everything reachable from the trailer.
size_t load_and_walk(const SharedBytes& bytes) {
  // A failed load counts as 0, which the --once mode turns into exit code 1.
  auto doc = load_document(bytes);
  if (!doc) return 0;
  std::vector<uint32_t> list;
  std::unordered_set<uint32_t> visited;
  collect_reachable(*doc, PdfObject::dict(doc->trailer), list, visited);
  size_t entries = 0;
  // Only the direct items of each object are counted: a dictionary with three keys adds 3,
  // whatever its values hold. The sum makes the result depend on the whole visit, so the work
  // cannot be dropped as unused.
  for (const auto& [n, e] : doc->objects) {
    if (const Dictionary* d = e.object.dict_or_stream_dict()) entries += d->size();
    if (const Array* a = e.object.array_if()) entries += a->size();
  }
  return list.size() + entries + doc->objects.size();
}

// Gives qpdf's exit code, or -1 when it could not be started or was ended by a signal. Its output
// goes to /dev/null, so printing to a terminal does not enter the timing.
int run_qpdf_check(const std::string& path) {
  std::string devnull = "/dev/null";
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, devnull.c_str(), O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, devnull.c_str(), O_WRONLY, 0);
  // argv points into these strings, so the list must be complete before the pointers are taken and
  // must outlive the spawn call. The null pointer at the end marks the end of the arguments.
  std::vector<std::string> args = {"qpdf", "--check", path};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, "qpdf", &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return -1;
  int status = 0;
  // Waiting here puts the child's whole run inside the timed iteration and reaps it.
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The file is read before the loop, so the timing covers parsing and walking but not disk access.
// In BM_QpdfCheck, qpdf starts up and reads the file itself inside the timing.
void BM_LoadAndWalk(benchmark::State& state, std::string path) {
  SharedBytes bytes = read_all(path);
  size_t n = 0;
  for (auto _ : state) {
    n = load_and_walk(bytes);
    benchmark::DoNotOptimize(n);
  }
  state.counters["objects+entries"] = static_cast<double>(n);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(bytes->size()));
}

void BM_QpdfCheck(benchmark::State& state, std::string path) {
  for (auto _ : state) {
    int rc = run_qpdf_check(path);
    // Exit code 3 means qpdf finished with warnings only, so the timing still stands for a full
    // check.
    if (rc != 0 && rc != 3) state.SkipWithError("qpdf --check failed");
  }
}

}  // namespace

int main(int argc, char** argv) {
  // Handled before the benchmark library is initialised, so the process does little beyond one
  // read, load and walk.
  if (argc == 3 && std::strcmp(argv[1], "--once") == 0) {
    SharedBytes bytes = read_all(argv[2]);
    size_t n = load_and_walk(bytes);
    std::printf("%zu\n", n);
    return n ? 0 : 1;
  }
  const char* dir = std::getenv("TESK_LOAD_BENCH_DIR");
  if (dir && std::filesystem::is_directory(dir)) {
    std::vector<std::string> files;
    for (const auto& e : std::filesystem::directory_iterator(dir)) {
      if (e.path().extension() == ".pdf") files.push_back(e.path().string());
    }
    // directory_iterator gives no fixed order; sorting keeps the report in the same order between
    // runs.
    std::sort(files.begin(), files.end());
    for (const std::string& f : files) {
      std::string name = std::filesystem::path(f).filename().string();
      benchmark::RegisterBenchmark(("load_and_walk/" + name).c_str(), BM_LoadAndWalk, f)
          ->Unit(benchmark::kMillisecond)
          ->MinTime(2.0);
      // The work happens in a child process, whose CPU time the library does not count for this
      // one, so wall time is used.
      benchmark::RegisterBenchmark(("qpdf_check/" + name).c_str(), BM_QpdfCheck, f)
          ->Unit(benchmark::kMillisecond)
          ->UseRealTime()
          ->Iterations(1);
    }
  } else {
    std::fprintf(stderr, "TESK_LOAD_BENCH_DIR is not set: run bench/load_vs_qpdf.sh to make the files\n");
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
