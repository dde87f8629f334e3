// Repair throughput: read a damaged file, rebuild it and write it the way the repair job
// does. TESK_REPAIR_BENCH_INPUT names the file (bench/repair_bench.sh makes big ones and
// compares with other tools); without it a truncated synthetic file is built in memory.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/writer.hpp"
#include "engine/dispatch.hpp"
#include "jobs/jobopen.hpp"
#include "repair/repair.hpp"

namespace {

using namespace tesk::pdf;

constexpr size_t kSyntheticPages = 200;
constexpr size_t kSyntheticStreamBytes = 64 * 1024;

// The input mapped read-only, as a file-reading tool would see it; unmapped on destruction.
struct MappedFile {
  const uint8_t* data = nullptr;
  size_t size = 0;
  explicit MappedFile(const char* path) {
    int fd = ::open(path, O_RDONLY);
    if (fd < 0) return;
    struct stat st {};
    if (::fstat(fd, &st) == 0 && st.st_size > 0) {
      void* p = ::mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ, MAP_PRIVATE | MAP_POPULATE, fd, 0);
      if (p != MAP_FAILED) {
        data = static_cast<const uint8_t*>(p);
        size = static_cast<size_t>(st.st_size);
      }
    }
    ::close(fd);
  }
  ~MappedFile() {
    if (data) ::munmap(const_cast<uint8_t*>(data), size);
  }
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;
};

// Pages with one uncompressed image each, cut off before the table.
Bytes synthetic_truncated() {
  std::string s = "%PDF-1.7\n1 0 obj\n<< /Type /Catalog /Pages 2 0 R >>\nendobj\n";
  std::string kids;
  const std::string data(kSyntheticStreamBytes, 'x');
  for (size_t i = 0; i < kSyntheticPages; ++i) {
    const size_t page = 3 + 2 * i, image = page + 1;
    kids += std::to_string(page) + " 0 R ";
    s += std::to_string(page) + " 0 obj\n<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << /XObject << /I " +
         std::to_string(image) + " 0 R >> >> >>\nendobj\n";
    s += std::to_string(image) + " 0 obj\n<< /Type /XObject /Subtype /Image /Width 256 /Height 256 /BitsPerComponent 8" +
         " /ColorSpace /DeviceGray /Length " + std::to_string(data.size()) + " >>\nstream\n" + data + "\nendstream\nendobj\n";
  }
  s += "2 0 obj\n<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(kSyntheticPages) + " >>\nendobj\n";
  return Bytes(s.begin(), s.begin() + static_cast<std::ptrdiff_t>(s.size() * 9 / 10));
}

void BM_RepairAndWrite(benchmark::State& state) {
  const char* input = std::getenv("TESK_REPAIR_BENCH_INPUT");
  const char* output = std::getenv("TESK_REPAIR_BENCH_OUTPUT");
  const Bytes synthetic = input ? Bytes() : synthetic_truncated();
  size_t bytes = 0;
  for (auto _ : state) {
    std::optional<MappedFile> mapped;
    std::span<const uint8_t> data(synthetic);
    if (input) {
      mapped.emplace(input);
      data = std::span<const uint8_t>(mapped->data, mapped->size);
    }
    bytes += data.size();
    auto out = repair_document(data);
    if (!out) {
      state.SkipWithError(out.error().message.c_str());
      return;
    }
    Bytes written = write_document(out->document, WriteOptions{true, true, true, std::nullopt}, WriteNone{});
    if (output) {
      if (FILE* f = std::fopen(output, "wb")) {
        std::fwrite(written.data(), 1, written.size(), f);
        std::fclose(f);
      }
    }
    benchmark::DoNotOptimize(written.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(BM_RepairAndWrite)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// The whole repairDocument job as the run-job body runs it (its decode budget included):
// the file read into memory, the job, the answered document written out.
void BM_RepairJob(benchmark::State& state) {
  const char* input = std::getenv("TESK_REPAIR_BENCH_INPUT");
  const char* output = std::getenv("TESK_REPAIR_BENCH_OUTPUT");
  const Bytes synthetic = input ? Bytes() : synthetic_truncated();
  size_t bytes = 0;
  for (auto _ : state) {
    auto data = std::make_shared<Bytes>(synthetic);
    if (input) {
      MappedFile mapped(input);
      data->assign(mapped.data, mapped.data + mapped.size);
    }
    bytes += data->size();
    JobBudget budget = job_budget_for(data->size());
    JobBudgetScope scope(budget);
    auto out = dispatch_job(JobRequest{"repairDocument", std::move(data), {}, tesk::json::Object{}});
    if (!out || !out->document) {
      state.SkipWithError(out ? "no document" : out.error().message.c_str());
      return;
    }
    if (output) {
      if (FILE* f = std::fopen(output, "wb")) {
        std::fwrite(out->document->data(), 1, out->document->size(), f);
        std::fclose(f);
      }
    }
    benchmark::DoNotOptimize(out->document->data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(BM_RepairJob)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace
