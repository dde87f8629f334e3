// Where repairDocument spends its time on a set of files, in one process: the engine alone
// (rebuild and write) and the whole job, with the time its checks spend in page text.
//   repair_phases FILE...   (prints totals; bench/repair_texlive.sh runs it on the texlive set)
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>

#include "core/writer.hpp"
#include "jobs/jobopen.hpp"
#include "jobs/repair_job.hpp"
#include "repair/repair.hpp"
#include "text/structured_text.hpp"

namespace {

using namespace tesk::pdf;
using Clock = std::chrono::steady_clock;

// steady_clock never goes backwards, so a change of the system time cannot spoil a measurement.
double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Totals over the whole run: the same object collects from all files and is never reset between
// them.
struct TextTime {
  double content = 0;  // decoding page content
  double text = 0;     // reading page text
  uint64_t pages = 0;
};

// The text layer's page source, timed.
class TimedSource final : public RepairPageSource {
 public:
  // Takes ownership of the wrapped source but only refers to the totals, so time must outlive this
  // object. In main the totals are declared outside the file loop for that reason.
  TimedSource(std::unique_ptr<RepairPageSource> inner, TextTime& time) : inner_(std::move(inner)), time_(time) {}
  Bytes content_bytes(uint32_t number) override {
    const auto start = Clock::now();
    Bytes b = inner_->content_bytes(number);
    time_.content += seconds_since(start);
    return b;
  }
  std::string page_text(uint64_t index, uint32_t number, const Bytes& content) override {
    const auto start = Clock::now();
    std::string t = inner_->page_text(index, number, content);
    time_.text += seconds_since(start);
    // Counts calls, not distinct pages: a page whose text is read twice adds 2.
    ++time_.pages;
    return t;
  }

 private:
  std::unique_ptr<RepairPageSource> inner_;
  TextTime& time_;
};

// Returns null when the file cannot be opened. The caller skips null and empty inputs, so they
// enter neither the file count nor the times.
SharedBytes read_file(const char* path) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (!in) return nullptr;
  auto bytes = std::make_shared<Bytes>(static_cast<size_t>(in.tellg()));
  in.seekg(0);
  in.read(reinterpret_cast<char*>(bytes->data()), static_cast<std::streamsize>(bytes->size()));
  return bytes;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: repair_phases FILE...\n");
    return 2;
  }
  double engine = 0, job = 0;
  TextTime text;
  int files = 0, answered = 0;
  // Each call wraps a new page source for the given document, yet all of them add to the same text
  // totals through the captured reference.
  const RepairPageReader reader = [&text](const Document& doc) -> std::unique_ptr<RepairPageSource> {
    return std::make_unique<TimedSource>(repair_page_source(doc), text);
  };
  for (int i = 1; i < argc; ++i) {
    SharedBytes input = read_file(argv[i]);
    if (!input || input->empty()) continue;
    ++files;
    {
      // The rebuild and the job each get their own budget and scope, and the braces end the first
      // before the second starts, so neither run draws on the other's allowance.
      JobBudget budget = job_budget_for(input->size());
      JobBudgetScope scope(budget);
      const auto start = Clock::now();
      if (auto out = repair_document(input)) {
        Bytes written = write_document(out->document, WriteOptions{true, true, true, std::nullopt}, WriteNone{});
        if (written.empty()) std::fprintf(stderr, "%s: empty rewrite\n", argv[i]);
      }
      // Added whether or not the repair succeeded. The repaired document and the written bytes
      // have already been freed here, so their release is counted too.
      engine += seconds_since(start);
    }
    {
      JobBudget budget = job_budget_for(input->size());
      JobBudgetScope scope(budget);
      const auto start = Clock::now();
      auto out = repair_pdf_document(input, tesk::json::Object{}, JobLimits{}, reader);
      // Taken while out is still alive, so freeing the job's answer is not counted.
      job += seconds_since(start);
      answered += out.has_value();
    }
  }
  // An estimate by subtraction: the engine time comes from the separate run above and stands in
  // for the rebuild inside the job. With a job of 10 s, engine 4 s, content 1 s and text 2 s, the
  // rest is 3 s. Variation between the two runs goes into this figure, which can even fall below
  // zero.
  const double rest = job - engine - text.content - text.text;
  std::printf("%d files, %d answered\n", files, answered);
  std::printf("  engine (rebuild, write)   %8.3f s\n", engine);
  std::printf("  whole job                 %8.3f s\n", job);
  std::printf("  page content decoded      %8.3f s\n", text.content);
  std::printf("  page text read            %8.3f s  (%llu page readings)\n", text.text,
              static_cast<unsigned long long>(text.pages));
  std::printf("  rest of the verification  %8.3f s  (pre-check, graph walks, reloads)\n", rest);
  return 0;
}
