// What every run-job fuzz target asks of a reply: an ok flag, and a failure that carries a code
// and a message. A broken promise aborts, naming the job.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string_view>

#include <tesk/json.hpp>

namespace tesk::pdf::fuzzing {

[[noreturn]] inline void fail(std::string_view kind, std::string_view why) {
  std::fprintf(stderr, "%.*s answered with %.*s\n", static_cast<int>(kind.size()), kind.data(),
               static_cast<int>(why.size()), why.data());
  std::abort();
}

// True for ok; false for a well-formed failure.
inline bool answered_ok(std::string_view kind, const tesk::json::Value& reply) {
  const tesk::json::Value* ok = reply.get("ok");
  if (!ok || !ok->is_bool()) fail(kind, "no ok flag");
  if (ok->as_bool()) return true;
  const tesk::json::Value* code = reply.get("code");
  const tesk::json::Value* message = reply.get("message");
  if (!code || !code->is_string() || !message || !message->is_string() || message->as_string().empty()) {
    fail(kind, "a failure without code or message");
  }
  return false;
}

}  // namespace tesk::pdf::fuzzing
