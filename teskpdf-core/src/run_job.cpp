// Placeholder body until the job dispatcher exists: every kind answers as unknown.
#include "run_job.hpp"

namespace tesk::pdf {

json::Value run_pdf_job(std::string_view kind, json::SharedBytes, std::string_view) {
  json::Object details{{"job", json::Value(std::string(kind))}};
  json::Object reply{{"ok", false},
                     {"code", "UNSUPPORTED"},
                     {"message", json::Value("Unsupported PDF job: " + std::string(kind) + ".")},
                     {"retryable", false},
                     {"details", json::Value(std::move(details))}};
  return json::Value(std::move(reply));
}

}  // namespace tesk::pdf
