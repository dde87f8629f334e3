// Every case of the URL Standard's shared test data: the components of each address that
// parses and the failure of each that does not.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "tesk/json.hpp"
#include "tesk/url.hpp"

namespace tesk::url {
namespace {

constexpr size_t kDataDepth = 16;

std::string field(const json::Object& o, std::string_view key) {
  const json::Value* v = o.find(key);
  return v && v->is_string() ? v->as_string() : std::string();
}

// The environment may point elsewhere (a checkout whose shared folder is not beside it).
std::string test_data_path() {
  const char* env = std::getenv("TESK_CORPUS_DIR");
  std::string dir = env && *env ? env : TESK_CORPUS_DIR;
  return dir + "/url/urltestdata.json";
}

TEST(UrlConformanceTest, EveryCaseOfTheSharedTestData) {
  const std::string path = test_data_path();
  if (!std::filesystem::exists(path)) GTEST_SKIP() << "no URL test data at " << path;
  std::ifstream in(path, std::ios::binary);
  ASSERT_TRUE(in) << "cannot read " << path;
  std::stringstream ss;
  ss << in.rdbuf();
  auto data = json::parse(ss.str(), kDataDepth);
  ASSERT_TRUE(data) << data.error();
  ASSERT_TRUE(data->is_array());

  size_t cases = 0;
  for (const json::Value& item : data->as_array().items()) {
    const json::Object* c = item.object_if();
    if (!c) continue;  // comment lines
    ++cases;
    const std::string input = field(*c, "input");
    const json::Value* base_v = c->find("base");
    const bool with_base = base_v && base_v->is_string();
    const json::Value* failure = c->find("failure");
    const bool must_fail = failure && failure->is_bool() && failure->as_bool();
    SCOPED_TRACE("input <" + input + "> base <" + (with_base ? base_v->as_string() : "null") + ">");

    auto parsed = with_base ? parse(input, base_v->as_string()) : parse(input);
    if (must_fail) {
      EXPECT_FALSE(parsed) << "parsed as " << parsed->href();
      continue;
    }
    if (!parsed) {
      ADD_FAILURE() << "failed: " << failure_text(parsed.error());
      continue;
    }
    EXPECT_EQ(parsed->href(), field(*c, "href"));
    EXPECT_EQ(parsed->protocol(), field(*c, "protocol"));
    EXPECT_EQ(parsed->username, field(*c, "username"));
    EXPECT_EQ(parsed->password, field(*c, "password"));
    EXPECT_EQ(parsed->host_text(), field(*c, "host"));
    EXPECT_EQ(parsed->hostname(), field(*c, "hostname"));
    EXPECT_EQ(parsed->port_text(), field(*c, "port"));
    EXPECT_EQ(parsed->pathname(), field(*c, "pathname"));
    EXPECT_EQ(parsed->search(), field(*c, "search"));
    EXPECT_EQ(parsed->hash(), field(*c, "hash"));
    // The serialization reads back to itself.
    auto again = parse(parsed->href());
    EXPECT_TRUE(again) << parsed->href();
    if (again) {
      EXPECT_EQ(again->href(), parsed->href());
    }
  }
  // A truncated or replaced data file would pass silently otherwise.
  EXPECT_GT(cases, 800u);
}

}  // namespace
}  // namespace tesk::url
