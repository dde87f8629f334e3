// What `make run` starts: the application gets a fresh copy of the sample in the build folder,
// so a Save in the window never rewrites the tracked samples/sample.pdf.
#include <filesystem>
#include <fstream>
#include <iterator>

#include <gtest/gtest.h>

#include "shell/app_data.hpp"
#include "tests/support/process_util.hpp"
#include "tests/support/shell_sandbox.hpp"

namespace tesk::app {
namespace {

namespace fs = std::filesystem;


TEST(RunSample, TheApplicationSavesOverACopyInTheBuildFolder) {
  const fs::path root = fs::temp_directory_path() / ("tesk-run-sample-" + unique_id());
  // The script and the sample copied into a tree of their own: a failing run must not write
  // over the real tracked file.
  const fs::path source = root / "source";
  const fs::path sample = source / "samples" / "sample.pdf";
  fs::create_directories(source / "scripts");
  fs::create_directories(source / "samples");
  fs::copy_file(fs::path(TESK_SOURCE_DIR) / "scripts" / "run-sample", source / "scripts" / "run-sample");
  fs::copy_file(fs::path(TESK_SOURCE_DIR) / "samples" / "sample.pdf", sample);
  const std::string shipped = testing::slurp(sample);
  ASSERT_FALSE(shipped.empty());
  const fs::path build = root / "build";
  fs::create_directories(build / "src");
  // A stand-in for the application: records its arguments, then saves over the file it opened.
  const fs::path fake = build / "src" / "tesk";
  std::ofstream(fake) << "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"" << (build / "args").string() << "\"\n"
                      << "for last; do :; done\nprintf 'saved' > \"$last\"\n";
  fs::permissions(fake, fs::perms::owner_all);

  for (const char* display : {"", ":99"}) {
    auto r = testing::run_process({"/bin/sh", "-c", "cd \"$0\" && exec bash scripts/run-sample \"$1\"",
                                   source.string(), build.string()},
                                  "", {std::string("DISPLAY=") + display, "WAYLAND_DISPLAY="});
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    const std::string args = testing::slurp(build / "args");
    const std::string copy = (build / "sample.pdf").string();
    EXPECT_EQ(args, std::string(*display ? "" : "--headless-stdio\n") + copy + "\n") << display;
    EXPECT_EQ(testing::slurp(copy), "saved");
    EXPECT_EQ(testing::slurp(sample), shipped) << "the tracked sample was written";
  }
  fs::remove_all(root);
}

}  // namespace
}  // namespace tesk::app
