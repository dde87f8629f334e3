// readAnnotations against an independent walk with pikepdf (annotations_walk.py beside this
// file) over every corpus file with annotations and the fixtures: the same ids, kinds, pages and geometry, and
// a refusal exactly where the walk predicts one.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "core/model.hpp"
#include "engine/run_job.hpp"
#include "test_support.hpp"

namespace tesk::pdf {
namespace {

// The availability probe and the walk must use the same interpreter, otherwise the probe could
// find a pikepdf that the walk does not have.
constexpr const char* kPython = "/usr/bin/python3";
constexpr double kTolerance = 1e-9;

std::string walk_script() { return std::string(TESK_SOURCE_DIR) + "/teskpdf-core/tests/forms/annotations_walk.py"; }

// Tries the import itself, so a missing interpreter or a module that fails to load also leads to a
// skip.
bool pikepdf_available() { return testing::run_command({kPython, "-c", "import pikepdf"}).exit_code == 0; }

// Equal numbers, arrays of them, nested to any depth.
bool close(const json::Value& a, const json::Value& b) {
  if (a.is_array() && b.is_array()) {
    const auto& x = a.as_array().items();
    const auto& y = b.as_array().items();
    // Lengths are compared first, because the loop indexes both arrays by the size of one.
    if (x.size() != y.size()) return false;
    for (size_t i = 0; i < x.size(); ++i) {
      if (!close(x[i], y[i])) return false;
    }
    return true;
  }
  auto p = a.number_if();
  auto q = b.number_if();
  // The tolerance is relative for values above 1 and absolute below: at 500 a difference of 5e-7
  // passes, at 0.1 only 1e-9.
  return p && q && std::fabs(*p - *q) <= kTolerance * std::max(1.0, std::fabs(*q));
}

// One run of the walk covers all files and prints a JSON object per line. Each line then drives
// one readAnnotations job, whose reply is held against the walk's status: refused with a reason,
// or answered with records.
TEST(ReadAnnotationsOracle, MatchesAPikepdfWalkOverTheCorpus) {
  auto corpus = testing::corpus_dir();
  if (!corpus) GTEST_SKIP() << "no corpus beside the checkout";
  if (!pikepdf_available()) GTEST_SKIP() << "pikepdf is missing";
  std::vector<std::string> argv{kPython, walk_script()};
  for (const auto& entry : std::filesystem::directory_iterator(*corpus + "/qpdf")) {
    if (entry.path().extension() == ".pdf") argv.push_back(entry.path().string());
  }
  // Directory order is unspecified, so the files are sorted for a repeatable run. The first two
  // arguments, interpreter and script, must keep their places; the fixtures are appended
  // afterwards and stay last.
  std::sort(argv.begin() + 2, argv.end());
  for (const char* name : {"readable.pdf", "private.pdf", "rotations.pdf", "cases.pdf"}) {
    argv.push_back(testing::fixture_path(std::string("annotations/") + name));
  }
  const testing::CommandResult walk = testing::run_command(argv);
  ASSERT_EQ(walk.exit_code, 0) << walk.err;

  int compared = 0, refused = 0, records = 0;
  std::istringstream lines(walk.out);
  std::string line;
  while (std::getline(lines, line)) {
    auto parsed = json::parse(line, 64);
    ASSERT_TRUE(parsed) << line;
    const json::Value& expected = *parsed;
    const std::string status = expected.get("status")->as_string();
    // Neither status predicts a reply to check, so the job is not run and the file is not counted.
    if (status == "skip" || status == "none") continue;
    const std::string file = expected.get("file")->as_string();
    SCOPED_TRACE(file);
    const json::Value reply = run_pdf_job("readAnnotations",
                                          std::make_shared<const Bytes>(testing::read_file(file)), "{}");
    const bool ok = reply.get("ok")->as_bool();
    ++compared;
    if (status == "refused") {
      ++refused;
      ASSERT_FALSE(ok) << "the walk predicts: " << expected.get("reason")->as_string();
      EXPECT_EQ(reply.get("code")->as_string(), "UNSUPPORTED");
      const std::string reason = expected.get("reason")->as_string();
      const std::string message = reply.get("message")->as_string();
      // "shape" is only a label: the reply names the index of the offending record, so just the
      // start of its message is checked. Any other reason is the expected message itself, word for
      // word.
      if (reason == "shape") {
        EXPECT_EQ(message.rfind("output.annotations[", 0), 0u) << message;
      } else {
        EXPECT_EQ(message, reason);
      }
      continue;
    }
    ASSERT_TRUE(ok) << json::write_compact(reply);
    const auto& ours = reply.get("annotations")->as_array().items();
    const auto& theirs = expected.get("records")->as_array().items();
    // Records are paired by position, so order counts as well as number, and unequal lists must
    // stop the test before the loop indexes them.
    ASSERT_EQ(ours.size(), theirs.size());
    for (size_t i = 0; i < ours.size(); ++i) {
      ++records;
      const json::Value& a = ours[i];
      const json::Value& b = theirs[i];
      EXPECT_EQ(*a.get("id"), *b.get("id"));
      EXPECT_EQ(*a.get("kind"), *b.get("kind"));
      EXPECT_EQ(*a.get("pageNumber"), *b.get("pageNumber"));
      for (const char* key : {"box", "at", "quads", "paths"}) {
        const json::Value* want = b.get(key);
        const json::Value* got = a.get(key);
        // Which geometry keys exist depends on the kind, so a key must be present on both sides or
        // on neither. After this fatal check, testing want alone is enough to dereference got too.
        ASSERT_EQ(got != nullptr, want != nullptr) << key << " of " << b.get("id")->as_string();
        if (want) {
          // Coordinates are computed separately on each side and may differ in their last bits, so
          // they go through close, while ids, kinds and page numbers above must be equal.
          EXPECT_TRUE(close(*got, *want)) << key << " of " << b.get("id")->as_string() << ": "
                                          << json::write_compact(*got) << " vs " << json::write_compact(*want);
        }
      }
    }
  }
  // If the walk skipped every file, the loop would check nothing and the test would pass without
  // this.
  EXPECT_GT(compared, 0);
  std::cout << "compared " << compared << " files with annotations (" << refused << " refused), " << records
            << " records\n";
}

}  // namespace
}  // namespace tesk::pdf
