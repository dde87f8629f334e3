// The job road's fixed costs on a 50 MB document: parsing the command arguments (the
// document as a JSON number array), handing the bytes to the engine, writing a reply that
// carries a 50 MB document back. Peak memory beyond the argument text is reported too.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>

#include <algorithm>
#include <random>

#include "engine/run_job.hpp"

namespace {

constexpr size_t kDocumentBytes = 50u << 20;

const std::vector<uint8_t>& document() {
  static const std::vector<uint8_t> doc = [] {
    std::vector<uint8_t> d(kDocumentBytes);
    std::mt19937 rng(7);
    for (auto& b : d) b = static_cast<uint8_t>(rng());
    return d;
  }();
  return doc;
}

const std::string& args_text() {
  static const std::string text = [] {
    tesk::json::Object args{{"job", "x"},
                            {"bytes", tesk::json::Value(tesk::json::Array::from_bytes(document()))},
                            {"optionsJson", "{}"}};
    return tesk::json::write_compact(tesk::json::Value(std::move(args)));
  }();
  return text;
}

// Resident memory now, from /proc (peak counters would still hold the text's own build).
double rss_mib() {
  long pages = 0, resident = 0;
  if (FILE* f = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(f);
  }
  return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

void BM_ParseArgumentsAndHandOver(benchmark::State& state) {
  const std::string& text = args_text();
  const double before = rss_mib();
  double held = 0;
  for (auto _ : state) {
    auto v = tesk::json::parse(text, tesk::json::kCommandMaxDepth);
    held = std::max(held, rss_mib() - before);
    auto bytes = v->get("bytes")->as_array().as_bytes();
    benchmark::DoNotOptimize(bytes);
    // The engine takes the same buffer: an unknown kind answers at once, so only the hand-over
    // and the reply shaping are measured here.
    auto reply = tesk::pdf::run_pdf_job("noop", *bytes, "{}");
    benchmark::DoNotOptimize(reply);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
  state.counters["resident_growth_MiB"] = held;
  state.counters["document_MiB"] = static_cast<double>(kDocumentBytes >> 20);
}
BENCHMARK(BM_ParseArgumentsAndHandOver)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_WriteReplyWithDocument(benchmark::State& state) {
  tesk::json::Object reply{{"ok", true}, {"job", "compress"}, {"originalSize", kDocumentBytes}};
  reply.set("bytes", tesk::json::Value(tesk::json::Array::from_bytes(document())));
  const tesk::json::Value value(std::move(reply));
  size_t written = 0;
  for (auto _ : state) {
    std::string text = tesk::json::write_compact(value);
    written = text.size();
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * written));
}
BENCHMARK(BM_WriteReplyWithDocument)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
