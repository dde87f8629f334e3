// tesk_run_pdf_job: arguments read in the order job, bytes, optionsJson; the engine runs on the
// blocking pool; the reply travels as compact JSON text. The document bytes are shared from
// the parsed arguments into the engine, never copied.
#include "shell/run_job_command.hpp"

#include "shell/command_wrappers.hpp"
#include "engine/run_job.hpp"

namespace tesk::app {

void cmd_run_pdf_job(webapp::CommandRequest& req) {
  spawn_command(req, [](const webapp::CommandRequest& r) -> tl::expected<BlockingBody, std::string> {
    Args args(r);
    auto job = args.text("job");
    if (!job) return tl::unexpected(std::move(job.error()));
    auto bytes = args.bytes("bytes");
    if (!bytes) return tl::unexpected(std::move(bytes.error()));
    auto options = args.text("optionsJson");
    if (!options) return tl::unexpected(std::move(options.error()));
    return BlockingBody([job = std::move(*job), bytes = std::move(*bytes), options = std::move(*options)]() mutable {
      json::Value reply = pdf::run_pdf_job(job, std::move(bytes), options);
      return CommandResult::json(json::Value(json::write_compact(reply)));
    });
  });
}

}  // namespace tesk::app
