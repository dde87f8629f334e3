// Command-line file rules and the queue's filter (Linux paths: "\" is a name character).
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "shell/app_data.hpp"
#include "shell/opened_files.hpp"

namespace tesk::app {
namespace {

namespace fs = std::filesystem;

// Follows a file name from the command line to the queue of files to open. command_line_paths
// works on text alone: it skips the program name, drops options and strips the file prefix. The
// path rules then decide what counts as a PDF name and when two spellings mean the same path.
// OpenedFilesQueue is tested on real files, since it also looks at what is on disk before it
// accepts a path.
TEST(CommandLinePaths, PrefixAndDashRules) {
  struct Case {
    std::string arg;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {"file://file:///docs/a.pdf", {"/docs/a.pdf"}},
      {"file:///C:/Docs/a.pdf", {"/C:/Docs/a.pdf"}},
      {"file://C:\\Docs\\a.pdf", {"C:\\Docs\\a.pdf"}},
      {"-x.pdf", {}},
      {"--headless-stdio", {}},
      {"file://-x.pdf", {"-x.pdf"}},
      {"file://", {""}},
      {"", {""}},
      {"file:/a.pdf", {"file:/a.pdf"}},
      {"plain.pdf", {"plain.pdf"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args{"tesk", c.arg};
    EXPECT_EQ(command_line_paths(args), c.expected) << "arg: " << c.arg;
  }
  std::vector<std::string> only_program{"tesk"};
  EXPECT_TRUE(command_line_paths(only_program).empty());
}

TEST(PathRules, ExtensionAndComponents) {
  EXPECT_TRUE(has_pdf_extension("/a/REPORT.PDF"));
  EXPECT_TRUE(has_pdf_extension("report.Pdf"));
  // The last dot splits "..pdf" into the stem "." and the extension "pdf"; in ".pdf" the leading
  // dot belongs to the stem, so there is no extension.
  EXPECT_TRUE(has_pdf_extension("..pdf"));
  EXPECT_FALSE(has_pdf_extension(".pdf"));
  EXPECT_FALSE(has_pdf_extension("/a/.."));
  EXPECT_FALSE(has_pdf_extension("a.pdfx"));
  EXPECT_FALSE(has_pdf_extension("a.txt"));
  EXPECT_TRUE(has_pdf_extension("a.pdf/"));  // a trailing separator does not count; stat decides
  EXPECT_TRUE(same_path_components("/a/b.pdf", "/a//./b.pdf"));
  EXPECT_TRUE(same_path_components("/a/b.pdf", "/a/b.pdf/"));
  EXPECT_FALSE(same_path_components("/a/b.pdf", "a/b.pdf"));
  EXPECT_FALSE(same_path_components("/a/B.pdf", "/a/b.pdf"));
  EXPECT_FALSE(same_path_components("/a\\b.pdf", "/a/b.pdf"));
}

TEST(OpenedFilesQueueTest, QueuesExistingPdfFilesOnce) {
  fs::path dir = fs::temp_directory_path() / ("tesk-queue-" + unique_id());
  fs::create_directories(dir / "folder.pdf");
  for (const char* name : {"REPORT.PDF", "report.Pdf", "notes.txt", ".pdf", "back\\slash.pdf"}) {
    std::ofstream(dir / name) << "%PDF-1.7\n";
  }
  fs::create_symlink(dir / "REPORT.PDF", dir / "link.pdf");
  OpenedFilesQueue q;
  const std::string d = dir.string();
  for (const std::string& p : {d + "/REPORT.PDF", d + "/report.Pdf", d + "/notes.txt", d + "/.pdf", d + "/folder.pdf",
                               d + "/missing.pdf", std::string(), d + "//./REPORT.PDF", d + "/REPORT.PDF",
                               d + "/link.pdf", d + "/back\\slash.pdf"}) {
    q.queue_open_path(p);
  }
  // Order of arrival is kept. The second and third spellings of REPORT.PDF are dropped as the same
  // path, but link.pdf stays although it points to that file, because paths are compared and not
  // their destinations.
  std::vector<std::string> expected{d + "/REPORT.PDF", d + "/report.Pdf", d + "/link.pdf", d + "/back\\slash.pdf"};
  EXPECT_EQ(q.snapshot(), expected);
  std::vector<std::string> taken;
  q.drain([&](std::vector<std::string> paths) { taken = std::move(paths); });
  EXPECT_EQ(taken, expected);
  EXPECT_EQ(q.size(), 0u);
  fs::remove_all(dir);
}

}  // namespace
}  // namespace tesk::app
