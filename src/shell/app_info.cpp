// What the page learns about the program and the computer: version, platform, executable path,
// the memory figure, and the default-reader status (this program never becomes the default).
#include "shell/app_info.hpp"

#include <system_error>
#include <filesystem>

#include "shell/app_data.hpp"
#include "shell/command_wrappers.hpp"
#include "shell/request_helpers.hpp"

namespace tesk::app {

// Builds the small JSON answers about the program from fixed values plus the executable path, and
// hands them to the page's commands.
std::string executable_location() {
  std::error_code ec;
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  // A failed read, for example with /proc not mounted, gives an empty string, which app_info()
  // passes on as "location".
  if (ec) return {};
  return utf8_lossy(path.native());
}

json::Value app_info() {
  json::Object o;
  o.set("version", json::Value(app_version()));
  o.set("platform", json::Value(kReportedPlatform));
  o.set("arch", json::Value(kReportedArch));
  o.set("location", json::Value(executable_location()));
  return json::Value(std::move(o));
}

json::Value default_reader_status() {
  json::Object o;
  o.set("supported", json::Value(false));
  o.set("isDefault", json::Value(false));
  o.set("platform", json::Value(kReportedPlatform));
  return json::Value(std::move(o));
}

void cmd_app_info(webapp::CommandRequest& req) { req.responder.resolve(app_info()); }

void cmd_system_memory_gb(webapp::CommandRequest& req) { req.responder.resolve(json::Value(kReportedMemoryGb)); }

namespace {

// Serves both default-reader commands, so asking to become the default changes nothing and returns
// the same status as the query. The body captures nothing, since spawn_command() destroys the
// request before the body runs.
void answer_default_reader(webapp::CommandRequest& req) {
  spawn_command(req, [](const webapp::CommandRequest&) -> tl::expected<BlockingBody, std::string> {
    return BlockingBody([] { return CommandResult::json(default_reader_status()); });
  });
}

}  // namespace

void cmd_default_reader_status(webapp::CommandRequest& req) { answer_default_reader(req); }
void cmd_make_default_reader(webapp::CommandRequest& req) { answer_default_reader(req); }

}  // namespace tesk::app
