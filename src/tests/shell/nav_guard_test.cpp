// The navigation guard: the app's own content passes, everything else is cancelled, and only
// web and mail addresses reach the opener.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "shell/app_data.hpp"
#include "shell/nav_guard.hpp"

namespace tesk::app {
namespace {

// Checks from one table of addresses which navigations pass and which are cancelled and handed to
// an opener. The table is used twice: with guard_navigation and a callback that collects addresses
// in memory, and with navigation_guard, which starts the xdg-open found on PATH. For the second
// use the fixture puts a recording script first on PATH and restores the old value afterwards. The
// open command runs against the same script, and url_parts is tested separately on scheme and
// host.
struct Case {
  std::string url;
  bool allowed;
  bool opened;
  // Left empty when the opener should get the url unchanged; it is read only for cases with opened
  // set.
  std::string opened_as = {};  // when it differs from the url: the parser's serialization
};

const Case kCases[] = {
      {"tesk://localhost/index.html", true, false},
      {"TESK://localhost/x", true, false},
      {"about:blank", true, false},
      {"blob:tesk://localhost/1234", true, false},
      {"data:text/html,hi", true, false},
      {"asset://localhost/a.png", true, false},
      {"http://tesk.localhost/index.html", true, false},
      {"https://IPC.localhost/cmd", true, false},
      {"http://asset.localhost:8080/x", true, false},
      {"http://user@tesk.localhost/", true, false},
      {"https://example.com/page", false, true},
      {"http://example.com", false, true, "http://example.com/"},
      {"HTTPS://Example.com/A", false, true, "https://example.com/A"},
      {"HTTPS://Example.COM", false, true, "https://example.com/"},
      {" https://example.com/a b?c d ", false, true, "https://example.com/a%20b?c%20d"},
      {"https://0x7f.1/", false, true, "https://127.0.0.1/"},
      {"https://tesk%2elocalhost/", true, false},
      {"http://[::1/", false, false},
      {"mailto:someone@example.com", false, true},
      {"https://tesk.localhost.example.com/", false, true},
      {"https://tesk.localhost@evil.example/", false, true},
      {"file:///etc/passwd", false, false},
      {"javascript:alert(1)", false, false},
      {"ftp://example.com/", false, false},
      {"sms:123", false, false},
      {"not a url", false, false},
      {"", false, false},
      {"about:srcdoc", true, false},
      {"http://localhost:8080/", false, true},
      {"https://ipc.localhost.evil.com/", false, true},
      {"no-scheme", false, false},
};

TEST(NavGuardTest, AllowsOwnContentCancelsAndOpensTheRest) {
  for (const auto& c : kCases) {
    std::vector<std::string> opened;
    // The vector is read right after the call, so the callback has to run before guard_navigation
    // returns.
    bool allowed = guard_navigation(c.url, [&](const std::string& u) { opened.push_back(u); });
    EXPECT_EQ(allowed, c.allowed) << c.url;
    EXPECT_EQ(opened.size(), c.opened ? 1u : 0u) << c.url;
    // A failed size expectation does not end the test, so the empty check keeps opened[0] from
    // reading past the end.
    if (c.opened && !opened.empty()) {
      EXPECT_EQ(opened[0], c.opened_as.empty() ? c.url : c.opened_as) << c.url;
    }
  }
}

TEST(NavGuardTest, UrlParts) {
  struct P {
    std::string url, scheme, host;
  };
  const P cases[] = {
      {"HTTP://User:Pw@Host.Example:80/p?q#f", "http", "host.example"},
      {"https://[::1]:8080/", "https", "[::1]"},
      {"http:\\\\tesk.localhost\\x", "http", "tesk.localhost"},
      {" \thttps://a.b/ ", "https", "a.b"},
      {"ht\ntps://a.b/", "https", "a.b"},
      {"mailto:x@y", "mailto", ""},
      {"1http://a/", "", ""},
      {"://a", "", ""},
  };
  for (const auto& c : cases) {
    auto p = url_parts(c.url);
    EXPECT_EQ(p.scheme, c.scheme) << c.url;
    EXPECT_EQ(p.host, c.host) << c.url;
  }
}

namespace fs = std::filesystem;

// A fake xdg-open first on PATH that appends its arguments to a record.
class OpenerOnPath : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("tesk-nav-" + unique_id());
    fs::create_directories(dir_);
    fs::path opener = dir_ / "xdg-open";
    std::ofstream(opener) << "#!/bin/sh\nprintf '%s|%s\\n' \"$#\" \"$*\" >> '" << (dir_ / "record").string()
                          << "'\ncase \"$1\" in *fail*) exit 1;; esac\n";
    fs::permissions(opener, fs::perms::owner_all);
    const char* old = std::getenv("PATH");
    // Copied into a string because the setenv below may invalidate the pointer from getenv.
    saved_path_ = old ? old : "";
    ::setenv("PATH", (dir_.string() + ":" + saved_path_).c_str(), 1);
  }
  void TearDown() override {
    ::setenv("PATH", saved_path_.c_str(), 1);
    fs::remove_all(dir_);
  }
  // Gives an empty string while no opener has written yet, since the file then does not exist.
  std::string record() {
    std::ifstream in(dir_ / "record");
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  webapp::Reply call(json::Value args) {
    webapp::Reply out;
    webapp::CommandRequest req;
    req.name = "tesk_open_external";
    req.payload = std::move(args);
    // The responder writes to a local by reference, so the command has to answer before
    // cmd_open_external returns.
    req.responder = webapp::Responder([&out](webapp::Reply r) { out = std::move(r); });
    cmd_open_external(req);
    return out;
  }
  fs::path dir_;
  std::string saved_path_;
};

TEST_F(OpenerOnPath, OpenExternalCommandAnswers) {
  auto ok = call(json::Object{{"url", " https://example.com/a b "}});
  EXPECT_EQ(ok.kind, webapp::Reply::Kind::Json);
  EXPECT_EQ(ok.value, json::Value(true));
  // An opener that exits with an error gives a normal reply of false; Reject is kept for a bad
  // scheme or a missing key.
  auto failed = call(json::Object{{"url", "https://example.com/fail"}});
  EXPECT_EQ(failed.value, json::Value(false));
  auto refused = call(json::Object{{"url", "file:///etc/passwd"}});
  EXPECT_EQ(refused.kind, webapp::Reply::Kind::Reject);
  EXPECT_EQ(refused.value, json::Value("Unsupported URL scheme"));
  auto missing = call(json::Object{});
  EXPECT_EQ(missing.kind, webapp::Reply::Kind::Reject);
  EXPECT_EQ(missing.value,
            json::Value("invalid args `url` for command `tesk_open_external`: command tesk_open_external missing "
                        "required key url"));
  // Exactly two lines: the refused and the incomplete request never started the opener.
  EXPECT_EQ(record(), "1|https://example.com/a%20b\n1|https://example.com/fail\n");
}

// The hook the plugin registers: the same answers, and every cancelled web or mail address
// reaches the system opener once, in its serialized form.
TEST_F(OpenerOnPath, GuardOpensCancelledWebLinksWithTheSystemOpener) {
  // A multiset keeps duplicates, so an address opened twice would show up as a difference.
  std::multiset<std::string> want;
  for (const auto& c : kCases) {
    EXPECT_EQ(navigation_guard(c.url), c.allowed) << c.url;
    if (c.opened) want.insert("1|" + (c.opened_as.empty() ? c.url : c.opened_as));
  }
  // The openers run off the calling thread, in any order; wait, bounded, for all of them.
  auto lines = [&] {
    std::multiset<std::string> got;
    std::istringstream in(record());
    for (std::string line; std::getline(in, line);) got.insert(line);
    return got;
  };
  // The deadline only limits a failing run; the loop ends as soon as enough lines have arrived,
  // and the comparison below reports what is absent.
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (lines().size() < want.size() && std::chrono::steady_clock::now() < end) std::this_thread::yield();
  EXPECT_EQ(lines(), want);
}

}  // namespace
}  // namespace tesk::app
