// The navigation guard: the app's own content passes, everything else is cancelled, and only
// web and mail addresses reach the opener.
#include <gtest/gtest.h>

#include "nav_guard.hpp"

namespace tesk::app {
namespace {

// The flags allow three outcomes: kept in the window, cancelled and handed to the opener, or
// cancelled and dropped. No case has both flags set.
struct Case {
  std::string url;
  bool allowed;
  bool opened;
};

TEST(NavGuardTest, AllowsOwnContentCancelsAndOpensTheRest) {
  const Case cases[] = {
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
      {"http://example.com", false, true},
      {"HTTPS://Example.com/A", false, true},
      {"mailto:someone@example.com", false, true},
      {"https://tesk.localhost.example.com/", false, true},
      {"https://tesk.localhost@evil.example/", false, true},
      {"file:///etc/passwd", false, false},
      {"javascript:alert(1)", false, false},
      {"ftp://example.com/", false, false},
      {"sms:123", false, false},
      {"not a url", false, false},
      {"", false, false},
  };
  for (const auto& c : cases) {
    std::vector<std::string> opened;
    bool allowed = guard_navigation(c.url, [&](const std::string& u) { opened.push_back(u); });
    EXPECT_EQ(allowed, c.allowed) << c.url;
    EXPECT_EQ(opened.size(), c.opened ? 1u : 0u) << c.url;
    // The size check above does not stop the test, so the list is tested again before its first
    // entry is read. The address must reach the opener unchanged, capitals included.
    if (c.opened && !opened.empty()) {
      EXPECT_EQ(opened[0], c.url);
    }
  }
}

TEST(NavGuardTest, UrlParts) {
  struct P {
    std::string url, scheme, host;
  };
  // Scheme and host come back in lower case without user info, port or path. Backslashes count as
  // slashes, surrounding blanks and inner line breaks are dropped, and a scheme that does not
  // start with a letter leaves both parts empty.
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

}  // namespace
}  // namespace tesk::app
