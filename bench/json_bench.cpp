// Speed and memory of the JSON library on the argument text of a 50 MB document sent as a
// number array: parse, write, and the peak resident memory the parse adds.
#include <fstream>
#include <random>
#include <string>

#include <benchmark/benchmark.h>

#include "tesk/json.hpp"

namespace {

constexpr size_t kDocumentBytes = 50'000'000;

const std::string& argument_text() {
  static const std::string text = [] {
    std::vector<uint8_t> bytes(kDocumentBytes);
    std::mt19937_64 rng(42);
    for (auto& b : bytes) b = static_cast<uint8_t>(rng());
    tesk::json::Object args{{"job", "x"},
                            {"bytes", tesk::json::Value(tesk::json::Array::from_bytes(std::move(bytes)))},
                            {"optionsJson", "{}"}};
    return tesk::json::write_compact(tesk::json::Value(std::move(args)));
  }();
  return text;
}

// Resident and peak resident memory from /proc/self/status, in bytes.
size_t status_kib(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  std::string prefix = std::string(field) + ":";
  while (std::getline(in, line)) {
    if (line.compare(0, prefix.size(), prefix) == 0) {
      size_t kib = 0;
      for (char c : line.substr(prefix.size())) {
        if (c >= '0' && c <= '9') kib = kib * 10 + static_cast<size_t>(c - '0');
      }
      return kib * 1024;
    }
  }
  return 0;
}

// Resets the peak resident size so VmHWM measures from here (Linux 4.0 and later).
bool reset_peak() {
  std::ofstream out("/proc/self/clear_refs");
  out << "5";
  out.flush();
  return static_cast<bool>(out);
}

void BM_ParseByteArrayArgs(benchmark::State& state) {
  const std::string& text = argument_text();
  for (auto _ : state) {
    auto v = tesk::json::parse(text, tesk::json::kCommandMaxDepth);
    if (!v) state.SkipWithError("parse failed");
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ParseByteArrayArgs)->Unit(benchmark::kMillisecond);

void BM_WriteByteArrayArgs(benchmark::State& state) {
  const std::string& text = argument_text();
  auto v = tesk::json::parse(text, tesk::json::kCommandMaxDepth);
  if (!v) {
    state.SkipWithError("parse failed");
    return;
  }
  for (auto _ : state) {
    std::string out = tesk::json::write_compact(*v);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_WriteByteArrayArgs)->Unit(benchmark::kMillisecond);

// Peak memory the parse adds above what was resident before it, against the document size.
void BM_ParsePeakMemory(benchmark::State& state) {
  const std::string& text = argument_text();
  double added = 0;
  for (auto _ : state) {
    if (!reset_peak()) {
      state.SkipWithError("cannot reset the peak resident size");
      return;
    }
    size_t before = status_kib("VmRSS");
    auto v = tesk::json::parse(text, tesk::json::kCommandMaxDepth);
    size_t peak = status_kib("VmHWM");
    if (!v) state.SkipWithError("parse failed");
    benchmark::DoNotOptimize(v);
    added = static_cast<double>(peak - before);
  }
  state.counters["peak_added_MB"] = added / 1e6;
  state.counters["peak_per_doc_byte"] = added / static_cast<double>(kDocumentBytes);
}
BENCHMARK(BM_ParsePeakMemory)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
