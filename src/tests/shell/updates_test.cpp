// The update check against a loopback release server, version comparison, allowed download
// addresses, and what install opens.
#include <map>
#include <mutex>

#include <gtest/gtest.h>

#include "shell/updates.hpp"
#include "tests/support/loopback_server.hpp"
#include "tests/support/shell_sandbox.hpp"

namespace tesk::app {
namespace {

using testing::call_command;
using testing::json_args;

TEST(CompareVersions, FirstThreeNumericPieces) {
  struct Case {
    const char *a, *b;
    // 1 when a is newer than b, -1 when it is older, 0 when the two count as the same release.
    int want;
  } cases[] = {
      {"2.1.18", "2.1.17", 1}, {"2.2", "2.1.17", 1},    {"2.1.17.9", "2.1.17", 0}, {"v3.0.0", "2.1.17", -1},
      {"2.1.17", "2.1.17", 0}, {"+3", "2.9.9", 1},      {"2..1", "2.0.1", 0},      {"", "0.0.0", 0},
      {"10.0", "9.99", 1},     {"1.x.5", "1.0.5", 0},   {"99999999999999999999", "0", 0},
      {"2.1.16", "2.1.17", -1}, {"3", "3.0.0.1", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(compare_versions(c.a, c.b), c.want) << c.a << " vs " << c.b;
}

// The order of the two lists matters: the ReleaseServer tests expect the /pdf path to be asked
// first and the other one only after it fails. Both hang off the given origin, so one loopback
// server can play both addresses.
UpdateSettings test_settings(const std::string& origin) {
  UpdateSettings s;
  s.release_lists = {origin + "/pdf/api/desktop/releases.json", origin + "/api/desktop/releases.json"};
  s.download_page = "https://www.tesk.test/pdf/download/";
  s.download_hosts = {"dl.tesk.test", "www.tesk.test"};
  return s;
}

// The host must match a listed one as a whole, ignoring letter case and port: "DL.Tesk.TEST:8443"
// passes, "dl.tesk.test.evil.test" does not. Any user or password part refuses the address, even
// with an empty user name. The backslash and %2F cases put an allowed name where a careless parser
// would take it for the host. Spaces around the address are tolerated.
TEST(AllowedDownload, HttpsOnTheMakersHostsWithoutCredentials) {
  UpdateSettings s = test_settings("https://127.0.0.1:1");
  struct Case {
    const char* url;
    bool ok;
  } cases[] = {
      {"https://dl.tesk.test/Tesk-2.1.18.exe", true}, {"https://DL.Tesk.TEST:8443/x", true},
      {"https://www.tesk.test", true},                {"http://dl.tesk.test/x", false},
      {"https://user@dl.tesk.test/x", false},         {"https://:pw@dl.tesk.test/x", false},
      {"https://evil.test/x", false},                 {"https://dl.tesk.test.evil.test/x", false},
      {"https://evil.test\\@dl.tesk.test/", false},   {"not a url", false},
      {"", false},                                    {" https://dl.tesk.test/x ", true},
      {"https://dl.tesk.test%2Fx@evil.test/", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_allowed_download_url(c.url, s), c.ok) << c.url;
}

// Members are built in the order they are declared, and that order is needed: the certificates are
// written under the sandbox's root, and the server is built from the certificates.
class ReleaseServer : public ::testing::Test {
 protected:
  testing::ShellSandbox box;
  testing::TestCa ca = testing::TestCa::make(box.root / "ca");
  testing::LoopbackServer server{ca};
  // The handler runs on the server's own threads and holds this while it appends to asked and
  // looks into routes.
  std::mutex m;
  // Path to status and body. A path that is not listed answers 404, so a test makes an address
  // fail just by leaving it out.
  std::map<std::string, std::pair<int, std::string>> routes;
  // The paths requested, in order and with repeats.
  std::vector<std::string> asked;

  void SetUp() override {
    // settings() hands out the https origin, whose certificate comes from this test's own CA, so
    // the trust has to be in place before the first check.
    ca.trust_in_curl();
    server.http().Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(m);
      // Noted before the lookup, so requests that end in 404 are listed too.
      asked.push_back(req.path);
      auto it = routes.find(req.path);
      if (it == routes.end()) {
        res.status = 404;
        return;
      }
      res.status = it->second.first;
      res.set_content(it->second.second, "application/json");
    });
    // Started last, so that no request can arrive before the handler is registered.
    server.start();
  }
  UpdateSettings settings() { return test_settings(server.origin("https")); }
  // Replaces the answer of the first address only. The second stays as routes has it, which is 404
  // unless a test set it.
  void serve_first(std::string body) { routes["/pdf/api/desktop/releases.json"] = {200, std::move(body)}; }
};

// The installed version here is 2.1.17, as the "current" answers show. In the long mixed list 9.0,
// 9.1 and 9.2 drop out although they are higher, "Win32" because the platform name is matched with
// its letter case, which leaves 2.4 and 2.5. A list of the wrong shape, such as a bare array or an
// object under releases, counts as no releases and not as a failure.
TEST_F(ReleaseServer, ChoosesTheNewestCountingRelease) {
  struct Case {
    const char* list;
    const char* want;  // the answer without checkedAt
  } cases[] = {
      {R"({"releases":[{"platform":"win32","version":"2.1.18"}]})",
       R"({"state":"available","version":"2.1.18","notes":"","downloadUrl":"https://www.tesk.test/pdf/download/","releaseNotesUrl":"https://www.tesk.test/pdf/download/","enabled":true})"},
      {R"({"releases":[{"platform":"win32","version":"2.2","arch":"x64","notes":"N","downloadUrl":"https://dl.tesk.test/a.exe"}]})",
       R"({"state":"available","version":"2.2","notes":"N","downloadUrl":"https://dl.tesk.test/a.exe","releaseNotesUrl":"https://www.tesk.test/pdf/download/","enabled":true})"},
      {R"({"releases":[{"platform":"win32","version":"2.1.17.9"}]})",
       R"({"state":"current","version":"2.1.17","enabled":true})"},
      {R"({"releases":[{"platform":"win32","version":"v3.0.0"}]})",
       R"({"state":"current","version":"2.1.17","enabled":true})"},
      // Equal versions keep the first entry.
      {R"({"releases":[{"platform":"win32","version":"2.3","notes":"first","downloadUrl":"https://dl.tesk.test/1"},{"platform":"win32","version":"2.3.0","notes":"second","downloadUrl":"https://dl.tesk.test/2"},{"platform":"win32","version":"2.2.9"}]})",
       R"({"state":"available","version":"2.3","notes":"first","downloadUrl":"https://dl.tesk.test/1","releaseNotesUrl":"https://www.tesk.test/pdf/download/","enabled":true})"},
      // Other processors and platforms are skipped; an empty or non-text arch counts.
      {R"({"releases":[{"platform":"win32","version":"9.0","arch":"arm64"},{"platform":"darwin","version":"9.1"},{"platform":"Win32","version":"9.2"},{"platform":"win32","version":"2.4","arch":""},{"platform":"win32","version":"2.5","arch":7},"junk",{"platform":"win32","version":""},{"platform":"win32","version":5}]})",
       R"({"state":"available","version":"2.5","notes":"","downloadUrl":"https://www.tesk.test/pdf/download/","releaseNotesUrl":"https://www.tesk.test/pdf/download/","enabled":true})"},
      // Disallowed download addresses become the download page.
      {R"({"releases":[{"platform":"win32","version":"3","downloadUrl":"http://dl.tesk.test/a.exe"}]})",
       R"({"state":"available","version":"3","notes":"","downloadUrl":"https://www.tesk.test/pdf/download/","releaseNotesUrl":"https://www.tesk.test/pdf/download/","enabled":true})"},
      {R"({"releases":[{"platform":"win32","version":"3","downloadUrl":"https://me@dl.tesk.test/a.exe","notes":7}]})",
       R"({"state":"available","version":"3","notes":"","downloadUrl":"https://www.tesk.test/pdf/download/","releaseNotesUrl":"https://www.tesk.test/pdf/download/","enabled":true})"},
      {R"([{"platform":"win32","version":"9"}])", R"({"state":"current","version":"2.1.17","enabled":true})"},
      {R"({"releases":[]})", R"({"state":"current","version":"2.1.17","enabled":true})"},
      {R"({"releases":{"platform":"win32","version":"9"}})", R"({"state":"current","version":"2.1.17","enabled":true})"},
  };
  for (const auto& c : cases) {
    serve_first(c.list);
    // Taken before the call, so it is a lower bound for checkedAt and also shows that the field is
    // in milliseconds.
    const uint64_t before = now_unix_ms();
    json::Value got = check_updates(settings());
    ASSERT_TRUE(got.get("checkedAt") && got.get("checkedAt")->is_uint()) << c.list;
    EXPECT_GE(got.get("checkedAt")->as_uint(), before);
    // The key has to be third, after state and version. This is checked while the object is still
    // whole, since the removal below disturbs the order.
    EXPECT_EQ(got.as_object().entries().at(2).first, "checkedAt");
    // The time differs on each run, so it is taken out before the comparison with the fixed text.
    got.as_object_mut().remove("checkedAt");
    // remove() moves the last key into the slot; compare as objects, then the order separately.
    EXPECT_EQ(got, *json::parse(c.want, 16)) << c.list;
  }
}

// Both an HTTP error and a 200 whose body is not JSON send the check on to the second address.
TEST_F(ReleaseServer, SecondAddressAfterAFailureAndTheErrorShape) {
  routes["/pdf/api/desktop/releases.json"] = {404, "{}"};
  routes["/api/desktop/releases.json"] = {200, R"({"releases":[{"platform":"win32","version":"2.1.20"}]})"};
  EXPECT_EQ(*check_updates(settings()).get("version"), json::Value("2.1.20"));
  routes["/pdf/api/desktop/releases.json"] = {200, "not json"};
  EXPECT_EQ(*check_updates(settings()).get("version"), json::Value("2.1.20"));
  // Two checks, two requests each: the second check starts at the first address again, although
  // that one had failed before.
  EXPECT_EQ(asked, (std::vector<std::string>{"/pdf/api/desktop/releases.json", "/api/desktop/releases.json",
                                             "/pdf/api/desktop/releases.json", "/api/desktop/releases.json"}));
  // An empty list is still a valid answer, so the check stops there. The log is cleared first to
  // count this check alone.
  serve_first(R"({"releases":[]})");
  asked.clear();
  check_updates(settings());
  EXPECT_EQ(asked.size(), 1u) << "the second address is not asked after a list";

  // Nothing listens on this port, so both addresses fail to connect.
  UpdateSettings nowhere = test_settings("https://127.0.0.1:" + std::to_string(testing::unused_port()));
  json::Value err = check_updates(nowhere);
  // The time can't be known beforehand, so it is read back and put into the expected text.
  // Comparing the written text also fixes the order of the keys.
  uint64_t at = err.get("checkedAt")->as_uint();
  EXPECT_EQ(json::write_compact(err),
            R"({"state":"error","version":"2.1.17","checkedAt":)" + std::to_string(at) +
                R"(,"message":"Couldn't check for updates. Check your internet connection and try again.","enabled":true})");
  // With no routes both addresses answer 404, which ends in the same error state as having no
  // connection.
  routes.clear();
  EXPECT_EQ(*check_updates(settings()).get("state"), json::Value("error"));
}

TEST_F(ReleaseServer, CommandsAnswerTextsAndInstallOpensOnlyAllowedAddresses) {
  serve_first(R"({"releases":[{"platform":"win32","version":"2.1.18"}]})");
  // The commands get no settings as an argument, so the test's own are placed where they read
  // them.
  update_settings() = settings();
  auto check = call_command("tesk_check_updates", json_args("{}"));
  ASSERT_TRUE(check.value.is_string());
  // The command answers a string that holds JSON, not an object, so it has to be parsed once more.
  EXPECT_EQ(*json::parse(check.value.as_string(), 16)->get("state"), json::Value("available"));
  EXPECT_EQ(call_command("tesk_apply_update", json_args(R"({"url":"https://x"})")).value,
            json::Value(R"({"ok":false,"state":"available"})"));

  // A missing or null url opens the download page, and so does a refused one (wrong host, or
  // http). The space in the allowed address is opened as %20.
  for (const char* args : {"{}", R"({"url":null})", R"({"url":"https://dl.tesk.test/Tesk Setup.exe"})",
                           R"({"url":"https://evil.test/a.exe"})", R"({"url":"http://dl.tesk.test/a.exe"})"}) {
    // The answer is true even when the download page was opened in place of the address asked for.
    auto r = call_command("tesk_install_update", json_args(args));
    EXPECT_EQ(r.value, json::Value(true)) << args;
  }
  // One entry for each call above, in the same order.
  EXPECT_EQ(box.opened(), (std::vector<std::string>{
                              "https://www.tesk.test/pdf/download/", "https://www.tesk.test/pdf/download/",
                              "https://dl.tesk.test/Tesk%20Setup.exe", "https://www.tesk.test/pdf/download/",
                              "https://www.tesk.test/pdf/download/"}));
  // A url of the wrong type is rejected as a bad argument; it does not fall back to the download
  // page as null does.
  EXPECT_EQ(call_command("tesk_install_update", json_args(R"({"url":5})")).kind, webapp::Reply::Kind::Reject);
}

}  // namespace
}  // namespace tesk::app
