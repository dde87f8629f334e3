// Host forms the link checks depend on, inputs outside the shared test data (invalid UTF-8,
// numbers past every limit), and relative resolution through the string-based path.
#include <gtest/gtest.h>

#include "tesk/url.hpp"

namespace tesk::url {
namespace {

// Checks parsing and serialization against fixed tables of addresses, then the separate components
// of a few parsed ones. Each table row goes through check, which parses the input, against a base
// if given, and compares the href. The bases are parsed first and asserted, because the rows
// borrow them by pointer. An empty href can stand for failure because a successful parse writes at
// least a scheme and a colon.
struct Case {
  std::string input;
  std::string href;  // empty: must fail
};

// The fatal assertion returns from this function only, so the remaining rows of a table still run
// after a mismatch.
void check(const Case& c, const Url* base = nullptr) {
  auto u = parse(c.input, base);
  if (c.href.empty()) {
    // The message is built only when the expectation fails, which is when u holds a value, so
    // u->href() is valid there.
    EXPECT_FALSE(u) << c.input << " -> " << u->href();
    return;
  }
  ASSERT_TRUE(u) << c.input << ": " << failure_text(u.error());
  EXPECT_EQ(u->href(), c.href) << c.input;
}

TEST(UrlTest, NumericAndBracketedHosts) {
  // A last number fills all the bytes that are left: in "1.2.65535" it covers two, 255 * 256 +
  // 255, and 65536 no longer fits. A leading 0 means octal, so "0177" is 127 and "09" fails. In
  // IPv6 the longest run of zeros is shortened, and the first one if two are equally long.
  const Case cases[] = {
      {"http://2130706433/", "http://127.0.0.1/"},
      {"http://0x7f.1/", "http://127.0.0.1/"},
      {"http://0177.0.0.1/", "http://127.0.0.1/"},
      {"http://127.1/", "http://127.0.0.1/"},
      {"http://0x7F000001./", "http://127.0.0.1/"},
      {"http://4294967295/", "http://255.255.255.255/"},
      {"http://4294967296/", ""},
      {"http://99999999999999999999999999/", ""},
      {"http://0x100000000/", ""},
      {"http://1.2.3.256/", ""},
      {"http://1.2.65536/", ""},
      {"http://1.2.65535/", "http://1.2.255.255/"},
      {"http://1.2.3.4.5/", ""},
      {"http://09.1/", ""},
      {"http://0x/", "http://0.0.0.0/"},
      {"http://1.2.3.x/", "http://1.2.3.x/"},  // the last part is not a number: a name
      {"http://x.0x1/", ""},                   // it is, and the rest is not
      {"http://[::1]/", "http://[::1]/"},
      {"http://[0:0:0:0:0:0:0:1]/", "http://[::1]/"},
      {"http://[::ffff:192.168.1.1]/", "http://[::ffff:c0a8:101]/"},
      {"http://[::FFFF:C0A8:101]/", "http://[::ffff:c0a8:101]/"},
      {"http://[64:ff9b::7f00:1]/", "http://[64:ff9b::7f00:1]/"},
      {"http://[1:0:0:2:0:0:0:3]/", "http://[1:0:0:2::3]/"},
      {"http://[1:0:0:1:0:0:1:0]/", "http://[1::1:0:0:1:0]/"},
      {"http://[::1.2.3]/", ""},
      {"http://[::1.2.3.4.5]/", ""},
      {"http://[1::2::3]/", ""},
      {"http://[1:2:3:4:5:6:7:8:9]/", ""},
      {"http://[::1]x/", ""},
      {"http://[::1/", ""},
      {"http://LocalHost./", "http://localhost./"},
      {"http://%6C%6F%63%61%6C%68%6F%73%74/", "http://localhost/"},
      {"http://loc%00alhost/", ""},
      {"http://a%25b/", ""},
      {"http://B\xC3\xBC" "cher.DE/", "http://xn--bcher-kva.de/"},
      {"http://fa\xC3\x9F.de/", "http://xn--fa-hia.de/"},  // non-transitional: the sharp s stays
      {"http://\xEF\xBD\x85\xEF\xBD\x98.com/", "http://ex.com/"},  // full-width letters map
      {"http://xn--zz/", ""},                                   // not valid punycode
      {"http://\xE2\x80\x8D.com/", ""},                          // a joiner out of context
      {"http://\xFF.com/", ""},                                  // undecodable byte
      {"foo://\xFF.com/", "foo://%EF%BF%BD.com/"},               // opaque hosts encode it
      {"http://exa mple/", ""},
      {"http://a:0000000000000000000080/", "http://a/"},
      {"http://a:65536/", ""},
      {"http://a:99999999999999999999999/", ""},
      {"http://user@/", ""},
      {"http://@a/", "http://a/"},
  };
  for (const auto& c : cases) check(c);
}

TEST(UrlTest, PathsQueriesAndRelativeAddresses) {
  auto base = parse("http://h/a/b/c?q#f");
  // Must be fatal, since the rows below dereference base.
  ASSERT_TRUE(base);
  // The last segment "c" goes before the reference is applied, so ".." leads from "/a/b/c" to
  // "/a/", and surplus ".." stop at the root. The empty reference loses only the fragment.
  const Case relative[] = {
      {"../../../../x", "http://h/x"},
      {"./", "http://h/a/b/"},
      {"..", "http://h/a/"},
      {"%2E%2e/y", "http://h/a/y"},
      {"?z", "http://h/a/b/c?z"},
      {"#g", "http://h/a/b/c?q#g"},
      {"", "http://h/a/b/c?q"},
      {"//other", "http://other/"},
      {"\\\\other\\x", "http://other/x"},
      {"mailto:x", "mailto:x"},
      {"/\xC3\xA9 \xFF", "http://h/%C3%A9%20%EF%BF%BD"},
  };
  for (const auto& c : relative) check(c, &*base);

  auto file = parse("file:///C:/dir/f");
  ASSERT_TRUE(file);
  // These rows cover the three ways a drive is treated: kept by "..", inherited by a rooted path
  // and replaced by a reference that names its own.
  const Case file_relative[] = {
      {"..", "file:///C:/"},
      {"../../..", "file:///C:/"},  // the drive letter is never removed
      {"/x", "file:///C:/x"},
      {"D|/y", "file:///D:/y"},
  };
  for (const auto& c : file_relative) check(c, &*file);

  // No base is passed, so the empty input and the one without a scheme must fail. The trailing
  // space of the first data address is trimmed with the input, while a space before '#' is inside
  // it and gets encoded.
  const Case absolute[] = {
      {"HTTP://h/a b?c d'#e f", "http://h/a%20b?c%20d%27#e%20f"},
      {"foo://h/a?c'd", "foo://h/a?c'd"},  // the apostrophe is kept outside special schemes
      {"web+x:/.//p", "web+x:/.//p"},
      {"web+x:/a/..//p", "web+x:/.//p"},
      {"data:text/plain,a b ", "data:text/plain,a b"},
      {"data:a #x", "data:a%20#x"},
      {" \t\nhttp://h/\r\n ", "http://h/"},
      {"http://h/\x01\x7F", "http://h/%01%7F"},
      {"", ""},
      {"no scheme", ""},
  };
  for (const auto& c : absolute) check(c);
}

TEST(UrlTest, ComponentsOfOneAddress) {
  // Scheme and host are lowered, while the escape in the user name stays as written. Port 8443 is
  // not the default for https, so it is kept.
  auto u = parse("HTTPS://u%20s:p@Example.COM:8443/p/q?x=1#top");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->protocol(), "https:");
  EXPECT_EQ(u->username, "u%20s");
  EXPECT_EQ(u->password, "p");
  EXPECT_EQ(u->host_text(), "example.com:8443");
  EXPECT_EQ(u->hostname(), "example.com");
  EXPECT_EQ(u->port_text(), "8443");
  EXPECT_EQ(u->pathname(), "/p/q");
  EXPECT_EQ(u->search(), "?x=1");
  EXPECT_EQ(u->hash(), "#top");
  ASSERT_TRUE(u->host);
  EXPECT_EQ(u->host->kind, HostKind::Domain);
  auto v4 = parse("http://10.0.0.1:80/");
  ASSERT_TRUE(v4 && v4->host);
  EXPECT_EQ(v4->host->kind, HostKind::IPv4);
  // The first part is the highest byte: 10 is 0x0A and the final 1 is the lowest byte.
  EXPECT_EQ(v4->host->ipv4, 0x0A000001u);
  EXPECT_FALSE(v4->port);  // the default port is dropped
  auto v6 = parse("http://[fe80::1]/");
  ASSERT_TRUE(v6 && v6->host);
  EXPECT_EQ(v6->host->kind, HostKind::IPv6);
  // The address is held as eight 16-bit pieces in reading order, so "fe80" is piece 0 and the "1"
  // after the gap is piece 7.
  EXPECT_EQ(v6->host->ipv6[0], 0xfe80);
  EXPECT_EQ(v6->host->ipv6[7], 1);
  auto opaque = parse("mailto:a@b");
  ASSERT_TRUE(opaque);
  EXPECT_TRUE(opaque->opaque_path);
  // The '@' in an opaque path is plain text, so it produces no host.
  EXPECT_FALSE(opaque->host);
}

}  // namespace
}  // namespace tesk::url
