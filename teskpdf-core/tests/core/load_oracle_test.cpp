// Loading checked against qpdf: cross-reference maps and decoded stream bytes.
#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>

#include "core/filters.hpp"
#include "core/parser.hpp"
#include "core/parser_load.hpp"
#include "test_support.hpp"

using namespace tesk::pdf;
using tesk::testing::run_command;

namespace {

// The two maps have the same types as the loaded document's offsets and compressed tables, so a
// whole table is compared with a single equality check.
struct XrefMaps {
  std::map<uint32_t, uint64_t> offsets;
  std::map<uint32_t, CompressedLocation> compressed;
};

// Parses `qpdf --show-xref`: "N/G: uncompressed; offset = X" and
// "N/G: compressed; stream = S, index = I".
XrefMaps qpdf_xref(const std::string& path, const std::string& password) {
  std::vector<std::string> argv = {"qpdf", "--show-xref", path};
  // The password option goes in front of --show-xref, giving for example qpdf --password=user
  // --show-xref path. With an empty password no option is passed.
  if (!password.empty()) argv.insert(argv.begin() + 1, "--password=" + password);
  auto r = run_command(argv);
  // A failed run is recorded without leaving the function, because it has to return a value. The
  // maps may then be incomplete.
  EXPECT_EQ(r.exit_code, 0) << path << r.err;
  XrefMaps maps;
  std::istringstream in(r.out);
  std::string line;
  while (std::getline(in, line)) {
    unsigned long long n = 0, a = 0, b = 0;
    unsigned g = 0;
    // The number of converted fields picks the line kind. "12/0: uncompressed; offset = 345"
    // converts three and stores offsets[12] = 345. A compressed line stops after two, at the word
    // itself, and goes on to the second pattern, which needs four.
    if (std::sscanf(line.c_str(), "%llu/%u: uncompressed; offset = %llu", &n, &g, &a) == 3) {
      maps.offsets[static_cast<uint32_t>(n)] = a;
    } else if (std::sscanf(line.c_str(), "%llu/%u: compressed; stream = %llu, index = %llu", &n, &g, &a, &b) == 4) {
      maps.compressed[static_cast<uint32_t>(n)] = CompressedLocation{static_cast<uint32_t>(a), b};
    }
  }
  return maps;
}

struct CleanFixture {
  const char* name;
  const char* password;
};
const CleanFixture kCleanFixtures[] = {
    {"base.pdf", ""},         {"objstm.pdf", ""},          {"linearized.pdf", ""},
    {"linearized_objstm.pdf", ""}, {"qdf.pdf", ""},        {"hybrid.pdf", ""},
    {"encrypted.pdf", "user"}, {"encrypted_objstm.pdf", "user"},
};

}  // namespace

TEST(LoadOracle, CrossReferenceMapsMatchQpdf) {
  if (!tesk::testing::tool_available("qpdf")) GTEST_SKIP() << "qpdf not installed";
  for (const CleanFixture& f : kCleanFixtures) {
    std::string path = tesk::testing::fixture_path(std::string("load/") + f.name);
    auto bytes = tesk::testing::read_file(path);
    auto doc = load_document(std::span<const uint8_t>(bytes));
    ASSERT_TRUE(doc) << f.name;
    EXPECT_FALSE(doc->recovered) << f.name;
    // Only qpdf gets the password. load_document runs without one, so the tables of encrypted
    // files are compared as well.
    XrefMaps q = qpdf_xref(path, f.password);
    // Two empty maps would compare equal, so this makes sure that qpdf's output was really parsed.
    EXPECT_FALSE(q.offsets.empty()) << f.name;
    EXPECT_EQ(doc->offsets, q.offsets) << f.name;
    EXPECT_EQ(doc->compressed, q.compressed) << f.name;
  }
}

TEST(LoadOracle, DecodedStreamsMatchQpdf) {
  if (!tesk::testing::tool_available("qpdf")) GTEST_SKIP() << "qpdf not installed";
  size_t compared = 0;
  for (const CleanFixture& f : kCleanFixtures) {
    if (*f.password) continue;  // still enciphered after loading
    std::string path = tesk::testing::fixture_path(std::string("load/") + f.name);
    auto bytes = tesk::testing::read_file(path);
    auto doc = load_document(std::span<const uint8_t>(bytes));
    ASSERT_TRUE(doc) << f.name;
    for (const auto& [n, entry] : doc->objects) {
      const Stream* s = entry.object.stream_if();
      if (!s) continue;
      auto ours = decode_stream_object(*doc, *s);
      ASSERT_TRUE(ours) << f.name << " " << n;
      auto r = run_command({"qpdf", "--show-object=" + std::to_string(n), "--filtered-stream-data", path});
      ASSERT_EQ(r.exit_code, 0) << f.name << " " << n << r.err;
      EXPECT_EQ(std::string(ours->begin(), ours->end()), r.out) << f.name << " object " << n;
      ++compared;
    }
  }
  // The total runs over all files without a password. It keeps the test from passing when no
  // streams were found to compare.
  EXPECT_GT(compared, 10u);
}
