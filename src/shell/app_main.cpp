// The start sequence and the registration with the framework.
#include "shell/app_main.hpp"

#include <pthread.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <optional>

#include "shell/app_data.hpp"
#include "shell/app_events.hpp"
#include "shell/app_menu.hpp"
#include "shell/close_protocol.hpp"
#include "shell/migration.hpp"
#include "shell/nav_guard.hpp"
#include "shell/commands.hpp"
#include "shell/opened_files.hpp"
#include "shell/subsystem_commands.hpp"
#include "platform/webapp/assets.hpp"
#include "platform/webapp/headless.hpp"
#include "platform/webapp/gtk_backend.hpp"

namespace tesk::app {

namespace {

// Takes the program from its arguments to the running event loop. Informational flags are answered
// first, then the files are queued, so the paths are already waiting when the page asks for them.
// The configuration is built on a second thread and joined before its result is read. After that a
// backend is chosen, the shell's handlers are registered and the loop takes over the process. Each
// failure on the way prints a message and exits at once.
constexpr std::string_view kHeadlessFlag = "--headless-stdio";

constexpr std::string_view kUsage =
    "Usage: tesk [FILE.pdf...]\n"
    "Opens the PDF files in the Tesk window.\n"
    "\n"
    "  --help             this text\n"
    "  --version          the version\n"
    "  --headless-stdio   no window: the page's commands as JSON lines on stdin and stdout\n";

// --help and --version answer before anything needs a display; true when one was given.
bool answered_on_command_line(const std::vector<std::string>& args) {
  // Starts at 1 to skip the program name; the first match wins, so "--version --help" prints only
  // the version.
  for (size_t i = 1; i < args.size(); ++i) {
    if (args[i] == "--help" || args[i] == "-h") {
      std::fwrite(kUsage.data(), 1, kUsage.size(), stdout);
      return true;
    }
    if (args[i] == "--version") {
      // A string_view need not end in a null byte, so the length goes in as the precision.
      std::printf("tesk %.*s\n", static_cast<int>(kAppVersion.size()), kAppVersion.data());
      return true;
    }
  }
  return false;
}

// Lives on run_app()'s stack while the thread writes to it, so the join must come before the
// result is read or the function is left.
struct ConfigJob {
  tl::expected<webapp::AppConfig, std::string> result = tl::unexpected(std::string("not built"));
};

void* config_thread(void* arg) {
  static_cast<ConfigJob*>(arg)->result = build_config();
  return nullptr;
}

}  // namespace

tl::expected<webapp::AppConfig, std::string> build_config() {
  // Only the presence of the variable counts; setting it to an empty value also fails the build.
  if (std::getenv(kConfigFaultEnv)) return tl::unexpected(std::string("configuration fault injected"));
  webapp::AppConfig c;
  c.identifier = std::string(kAppIdentifier);
  c.product_name = std::string(kProductName);
  c.version = std::string(kAppVersion);
  c.windows.push_back(webapp::WindowConfig{std::string(kMainWindow), "Tesk", "index.html", 1340, 860, 900, 620});
  c.assets = webapp::embedded_assets();
  // Checks for the page named in the window entry above, so an asset table without it stops the
  // start here.
  if (!webapp::find_asset(c.assets, "index.html")) return tl::unexpected(std::string("the asset table has no index.html"));
  return c;
}

void run_app(int argc, char** argv, webapp::InvokeHandler invoke) {
  ::signal(SIGPIPE, SIG_IGN);
  std::vector<std::string> args(argv, argv + argc);
  if (answered_on_command_line(args)) {
    // _Exit does not flush stdio, so without this the text could be lost when stdout is a pipe.
    std::fflush(stdout);
    std::_Exit(0);
  }
  for (auto& p : command_line_paths(args)) {
    // A problem is only reported; the path is queued all the same. The check comes first because
    // the move below gives the string away.
    if (auto problem = start_path_problem(p)) std::fprintf(stderr, "tesk: %s\n", problem->c_str());
    queue_open_path(std::move(p));
  }

  ConfigJob job;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  // std::thread has no way to set a stack size, hence the pthread calls. The attribute must be set
  // before the thread is created.
  pthread_attr_setstacksize(&attr, kConfigThreadStack);
  pthread_t thread;
  if (pthread_create(&thread, &attr, config_thread, &job) != 0) {
    std::fputs("unable to create thread with 8MiB stack\n", stderr);
    std::_Exit(kConfigFailureExit);
  }
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attr);
  if (!job.result) {
    std::fprintf(stderr, "the generated configuration failed while it was being created: %s\n",
                 job.result.error().c_str());
    std::fflush(stderr);
    std::_Exit(kConfigFailureExit);
  }

  bool headless = false;
  for (size_t i = 1; i < args.size(); ++i) {
    if (args[i] == kHeadlessFlag) headless = true;
  }
  std::unique_ptr<webapp::Backend> backend;
  if (headless) backend = std::make_unique<webapp::HeadlessBackend>();
  else backend = webapp::make_gtk_backend(args);

  webapp::AppBuilder builder;
  builder.plugin(webapp::Plugin{"tesk-nav-guard", navigation_guard})
      .setup(migrate_data_files)
      .menu(build_app_menu)
      .on_menu_event(handle_menu_event)
      .on_window_event(handle_window_event)
      .invoke_handler(std::move(invoke))
      .on_download(files::save_download)
      .page_stand_in([](webapp::AppHandle& app, webapp::Window& window, const std::string& script) {
        minimal_page_stand_in(app, window, script);
      })
      .query_handler([](std::string_view what) -> json::Value {
        // Copies the queue into an array of strings for the caller; a name that is not handled
        // here gives a null value.
        if (what == "opened_files") {
          json::Array out;
          for (auto& p : opened_files().snapshot()) out.push_back(json::Value(std::move(p)));
          return json::Value(std::move(out));
        }
        if (what == "page_ready") return json::Value(page_ready().load());
        return json::Value();
      });
  auto built = builder.build(std::move(*job.result), *backend);
  if (!built) {
    std::fprintf(stderr, "error while building teskV2: %s\n", built.error().c_str());
    std::fflush(stderr);
    std::_Exit(1);
  }
  // Ownership is given up because the loop does not return: the backend has to live as long as the
  // process.
  backend.release()->run([](webapp::AppHandle& app, webapp::RunEvent& ev) { handle_run_event(app, ev); });
  std::abort();  // run never returns
}

}  // namespace tesk::app
