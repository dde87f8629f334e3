// The run-job body: options text to a value, one dispatch, the reply object.
#include "engine/run_job.hpp"

#include <algorithm>
#include <new>
#include <semaphore>
#include <thread>

#include "engine/dispatch.hpp"
#include "jobs/jobopen.hpp"

namespace tesk::pdf {

namespace {

// Engine jobs hold whole documents in memory; running more at once than there are cores
// only multiplies peak memory.
class JobSlots {
 public:
  JobSlots() : slots_(std::max<ptrdiff_t>(1, static_cast<ptrdiff_t>(std::thread::hardware_concurrency()))) {}
  void acquire() { slots_.acquire(); }
  void release() { slots_.release(); }

 private:
  std::counting_semaphore<4096> slots_;
};

JobSlots& job_slots() {
  static JobSlots slots;
  return slots;
}

struct SlotHold {
  SlotHold() { job_slots().acquire(); }
  ~SlotHold() { job_slots().release(); }
};

json::Value failure_reply(const EngineError& e) {
  json::Object reply{{"ok", false},
                     {"code", json::Value(error_code_name(e.code))},
                     {"message", json::Value(e.message)},
                     {"retryable", e.retryable},
                     {"details", json::Value(e.details)}};
  if (e.extra) {
    for (const auto& [k, v] : *e.extra) reply.set(k, v);
  }
  return json::Value(std::move(reply));
}

}  // namespace

json::Value run_pdf_job(std::string_view kind, json::SharedBytes bytes, std::string_view options_json,
                        std::vector<JobSource> sources) {
  if (!bytes) bytes = std::make_shared<const std::vector<uint8_t>>();
  json::Value options = json::parse(options_json, json::kCommandMaxDepth).value_or(json::Value(json::Object{}));
  const bool password_provided = has_password_option(options);
  SlotHold hold;
  try {
    // Every decode, parsed object and JPEG scan of the job counts against its budget (the
    // decoding part grows with the pages the job reads); a job that spent a part fails as a
    // whole, whatever it made of the streams and objects it could not read. Sized from every
    // input the job may parse, the extra sources included.
    uint64_t input_size = bytes->size();
    for (const JobSource& s : sources) {
      const uint64_t n = s.bytes ? s.bytes->size() : 0;
      input_size = n > UINT64_MAX - input_size ? UINT64_MAX : input_size + n;
    }
    JobBudget budget = job_budget_for(input_size);
    JobBudgetScope scope(budget);
    auto outcome =
        dispatch_job(JobRequest{std::string(kind), std::move(bytes), std::move(sources), std::move(options)});
    if (auto e = job_budget_error(budget, kind, password_provided)) return failure_reply(*e);
    if (!outcome) return failure_reply(outcome.error());
    json::Value result = std::move(outcome->result);
    if (outcome->document) {
      json::Object* obj = result.object_if_mut();
      if (obj) obj->set("bytes", json::Value(json::Array::from_bytes(std::move(*outcome->document))));
    }
    return result;
  } catch (const std::bad_alloc&) {
    return failure_reply(classify_engine_error(kind, "The PDF job ran out of memory.", password_provided));
  }
}

}  // namespace tesk::pdf
