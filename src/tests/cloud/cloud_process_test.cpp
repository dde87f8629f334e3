// The cloud-folder commands through `tesk --headless-stdio` with a temporary home: argument
// and provider checks, status, connect, choose, reveal and disconnect answers.
#include <map>

#include <gtest/gtest.h>

#include <tesk/json.hpp>

#include "tests/support/files_fixture.hpp"
#include "tests/support/process_util.hpp"

namespace tesk::cloud {
namespace {

namespace fs = std::filesystem;

// The test writes several JSON requests, one per line, to a single child process and matches the
// reply lines to them by id, so the order of the answers does not matter. The temporary home is
// both input and evidence: the child looks for the Dropbox folder there, and the test looks there
// afterwards for what connecting created.
class CloudProcess : public testing::FilesTest {};

TEST_F(CloudProcess, Commands) {
  if (!fs::exists(testing::tesk_binary())) GTEST_SKIP() << "tesk is not built";
  fs::path home = dir_ / "home";
  fs::create_directories(home / "Dropbox");
  // The child takes the first HOME of its environment: the one set here.
  std::optional<std::string> old_home = std::getenv("HOME") ? std::optional<std::string>(std::getenv("HOME")) : std::nullopt;
  ::setenv("HOME", home.c_str(), 1);
  // Requests 1 and 3 differ in the case of the provider: "Dropbox" is unknown while "dropbox"
  // connects, so names match case-sensitively. A null folder in request 3 leaves the command to
  // find the folder itself.
  std::string input =
      "{\"op\":\"invoke\",\"id\":1,\"cmd\":\"tesk_cloud_status\",\"args\":{\"provider\":\"Dropbox\"}}\n"
      "{\"op\":\"invoke\",\"id\":2,\"cmd\":\"tesk_cloud_status\",\"args\":{}}\n"
      "{\"op\":\"invoke\",\"id\":3,\"cmd\":\"tesk_cloud_connect\",\"args\":{\"provider\":\"dropbox\",\"folder\":null}}\n"
      "{\"op\":\"invoke\",\"id\":4,\"cmd\":\"tesk_cloud_choose_folder\",\"args\":{\"provider\":\"box\"}}\n"
      "{\"op\":\"invoke\",\"id\":5,\"cmd\":\"tesk_cloud_reveal_folder\",\"args\":{\"provider\":\"box\"}}\n";
  auto r = testing::run_process({testing::tesk_binary().string(), "--headless-stdio"}, input,
                                {"APPDATA=" + (dir_ / "appdata").string()});
  // HOME goes back before the first ASSERT, because a failed ASSERT leaves the test at once and
  // later tests would inherit the temporary home.
  if (old_home) ::setenv("HOME", old_home->c_str(), 1);
  ASSERT_FALSE(r.timed_out);
  std::map<uint64_t, json::Value> replies;
  size_t start = 0;
  while (start < r.out.size()) {
    size_t end = r.out.find('\n', start);
    // A last line without a newline still counts: for "a\nb" the second pass finds no newline,
    // takes end = 3, and start = 4 ends the loop.
    if (end == std::string::npos) end = r.out.size();
    auto v = json::parse(std::string_view(r.out).substr(start, end - start), 64);
    start = end + 1;
    if (v && v->get("type") && v->get("type")->as_string() == "reply") replies[v->get("id")->as_uint()] = *v;
  }
  // This has to stop the test: operator[] on the map would quietly insert an empty value for an
  // absent id.
  ASSERT_EQ(replies.size(), 5u) << r.out;
  EXPECT_EQ(*replies[1].get("error"), json::Value("Unknown cloud provider."));
  EXPECT_EQ(*replies[2].get("error"),
            json::Value("invalid args `provider` for command `tesk_cloud_status`: command tesk_cloud_status missing "
                        "required key provider"));
  // The reply's value is a string that itself holds JSON, hence the second parse.
  auto connected = json::parse(replies[3].get("value")->as_string(), 64).value();
  EXPECT_TRUE(connected.get("ok")->as_bool());
  EXPECT_EQ(connected.get("status")->get("rootFolder")->as_string(), (home / "Dropbox").string());
  EXPECT_EQ(*replies[4].get("value"), json::Value("{\"ok\":false,\"error\":\"Folder selection was cancelled.\"}"));
  EXPECT_EQ(*replies[5].get("value"), json::Value(false));
  EXPECT_TRUE(fs::is_directory(home / "Dropbox" / "Tesk"));
}

}  // namespace
}  // namespace tesk::cloud
