// What a job receives and answers: the request the dispatcher hands a job body, its outcome,
// and the result head every job's answer starts from.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tesk/json.hpp>

#include "core/model.hpp"

namespace tesk::pdf {

struct JobSource {
  std::string key;
  SharedBytes bytes;
};

struct JobRequest {
  std::string kind;
  SharedBytes input;
  std::vector<JobSource> sources;
  json::Value options;
};

struct JobOutcome {
  std::optional<Bytes> document;
  json::Value result;
};

// The result object the dispatcher's own jobs start from: "ok" true, "job" the kind.
inline json::Object job_result_head(std::string_view kind) {
  return json::Object{{"ok", true}, {"job", json::Value(kind)}};
}

}  // namespace tesk::pdf
