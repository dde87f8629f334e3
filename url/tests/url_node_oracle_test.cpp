// tesk-url beside Node's URL over a few thousand generated addresses. Node 20 predates some
// later corrections of the Standard; a difference is accepted only on a line that holds one
// of those forms (see node_predates_standard), never elsewhere.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

namespace fs = std::filesystem;

constexpr int kAddresses = 6000;
constexpr size_t kShownDifferences = 10;

std::vector<std::string> read_lines(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::vector<std::string> lines;
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  return lines;
}

// Forms where Node 20's parser and the current Standard (whose own test data we pass) part:
// '^' in a path is percent-encoded now; a space before '?' or '#' in an opaque path is written
// as %20; an empty query is kept when a relative address takes it from its base; a file path
// segment that only begins like a drive letter ("a:b") is removed by "..", and a final ".."
// of a non-special path leaves one empty segment.
bool node_predates_standard(const std::string& line) {
  static const std::regex special(R"(^\s*(https?|wss?|ftp|file):)", std::regex::icase);
  static const std::regex drive_like(R"(^\s*file:[/\\]*[a-z]:[^/\\?#])", std::regex::icase);
  static const std::regex last_dots(R"(/(\.|%2e){2}($|[?#]))", std::regex::icase);
  static const std::regex only_dots(R"((\.|%2e){2})", std::regex::icase);
  size_t tab = line.find('\t');
  std::vector<std::string> parts{line.substr(0, tab)};
  if (tab != std::string::npos) parts.push_back(line.substr(tab + 1));
  for (const auto& p : parts) {
    if (p.find('^') != std::string::npos) return true;
    if (p.find(" ?") != std::string::npos || p.find(" #") != std::string::npos) return true;
    if (p.find("?#") != std::string::npos || (!p.empty() && p.back() == '?')) return true;
    if (std::regex_search(p, drive_like)) return true;
    if (!std::regex_search(p, special) && std::regex_search(p, last_dots)) return true;
  }
  return parts.size() == 2 && !std::regex_search(parts[1], special) && std::regex_match(parts[0], only_dots);
}

TEST(UrlNodeOracleTest, SameComponentsAsNodeOnGeneratedAddresses) {
  if (std::system("node --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "node is not installed";
  const fs::path dir = fs::temp_directory_path() / ("tesk-url-oracle-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const std::string src = TESK_SOURCE_DIR;
  const std::string tool = std::string(TESK_BINARY_DIR) + "/tools/tesk-url";
  const std::string in = (dir / "in.txt").string(), ours = (dir / "ours.json").string(),
                    node = (dir / "node.json").string();
  ASSERT_EQ(std::system(("python3 '" + src + "/tools/url_mix.py' " + std::to_string(kAddresses) + " 11 > '" + in +
                         "'").c_str()),
            0);
  ASSERT_EQ(std::system(("'" + tool + "' < '" + in + "' > '" + ours + "'").c_str()), 0);
  ASSERT_EQ(std::system(("node '" + src + "/url/tests/node_url_lines.js' < '" + in + "' > '" + node + "'").c_str()),
            0);
  auto inputs = read_lines(in), a = read_lines(ours), b = read_lines(node);
  fs::remove_all(dir);
  ASSERT_EQ(a.size(), inputs.size());
  ASSERT_EQ(b.size(), inputs.size());
  size_t unexplained = 0, compared = 0;
  for (size_t i = 0; i < inputs.size(); ++i) {
    if (a[i] == b[i]) {
      ++compared;
      continue;
    }
    if (node_predates_standard(inputs[i])) continue;
    ++compared;
    if (++unexplained <= kShownDifferences) {
      ADD_FAILURE() << "input <" << inputs[i] << ">\n ours " << a[i] << "\n node " << b[i];
    }
  }
  EXPECT_EQ(unexplained, 0u);
  // The exemptions must stay exceptions, not swallow the comparison.
  EXPECT_GT(compared, inputs.size() * 9 / 10);
}

}  // namespace
