// tesk_run_pdf_job: arguments read in the order job, bytes, optionsJson, then the optional
// sources; the engine runs on the blocking pool; the reply travels as compact JSON text. The
// document bytes are shared from the parsed arguments into the engine, never copied.
#include "shell/run_job_command.hpp"

#include <string>
#include <vector>

#include "shell/command_wrappers.hpp"
#include "engine/run_job.hpp"

namespace tesk::app {

namespace {

constexpr std::string_view kSourcesKey = "sources";

// The extra documents of organisePages: absent or null means none; otherwise an array of
// {"key": text, "bytes": [0..255, ...]} objects, in the order given.
tl::expected<std::vector<pdf::JobSource>, std::string> read_sources(const webapp::CommandRequest& r) {
  std::vector<pdf::JobSource> out;
  const json::Value* payload = std::get_if<json::Value>(&r.payload);
  const json::Value* value = payload ? payload->get(kSourcesKey) : nullptr;
  if (!value || value->is_null()) return out;
  auto bad = [&](const std::string& why) { return tl::unexpected(invalid_arg_error(r.name, kSourcesKey, why)); };
  const json::Array* items = value->array_if();
  if (!items) return bad("expected a sequence of objects with a key and bytes");
  out.reserve(items->size());
  for (size_t i = 0; i < items->size(); ++i) {
    const std::string where = "element " + std::to_string(i);
    const json::Value item = items->at(i);
    const json::Value* key = item.get("key");
    if (!key || !key->is_string()) return bad(where + " needs a string key");
    const json::Value* bytes = item.get("bytes");
    const json::Array* array = bytes ? bytes->array_if() : nullptr;
    auto shared = array ? array->as_bytes() : tl::expected<json::SharedBytes, size_t>(tl::unexpected(size_t{0}));
    if (!shared) return bad(where + " needs bytes as a sequence of integers 0 to 255");
    out.push_back(pdf::JobSource{key->as_string(), std::move(*shared)});
  }
  return out;
}

}  // namespace

void cmd_run_pdf_job(webapp::CommandRequest& req) {
  spawn_command(req, [](const webapp::CommandRequest& r) -> tl::expected<BlockingBody, std::string> {
    Args args(r);
    auto job = args.text("job");
    if (!job) return tl::unexpected(std::move(job.error()));
    auto bytes = args.bytes("bytes");
    if (!bytes) return tl::unexpected(std::move(bytes.error()));
    auto options = args.text("optionsJson");
    if (!options) return tl::unexpected(std::move(options.error()));
    auto sources = read_sources(r);
    if (!sources) return tl::unexpected(std::move(sources.error()));
    return BlockingBody([job = std::move(*job), bytes = std::move(*bytes), options = std::move(*options),
                         sources = std::move(*sources)]() mutable {
      json::Value reply = pdf::run_pdf_job(job, std::move(bytes), options, std::move(sources));
      return CommandResult::json(json::Value(json::write_compact(reply)));
    });
  });
}

}  // namespace tesk::app
