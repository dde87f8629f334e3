// Address checks as a table, and the opener receiving the address as one argument.
#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "shell/app_data.hpp"
#include "platform/open_external.hpp"

namespace tesk::platform {
namespace {

namespace fs = std::filesystem;

struct Case {
  std::string input;
  std::string expect;  // the prepared address, or the refusal text
};

TEST(OpenExternalTest, AddressChecks) {
  const std::string scheme(kUnsupportedSchemeText), chars(kUnsupportedCharactersText);
  std::string at_limit = "https://a/" + std::string(kMaxExternalAddressBytes - 10, 'x');
  const Case cases[] = {
      {"https://example.com/a b c", "https://example.com/a%20b%20c"},
      {" \n\thttps://example.com/x \r\n", "https://example.com/x"},
      {"\u3000\u00a0http://example.com/\u2028", "http://example.com/"},
      {"mailto:", "mailto:"},
      {"sms:", "sms:"},
      {"mailto:a@b.c?subject=Hi&body=1#x'%41", "mailto:a@b.c?subject=Hi&body=1#x'%41"},
      {"https://example.com/caf\u00e9", "https://example.com/caf\u00e9"},
      {"ms-settings:printers  ", std::string(kPrinterSettingsAddress)},
      {"x-apple.systempreferences:com.apple.Print-Scanner-Settings.extension", std::string(kPrinterSettingsAddress)},
      {"ms-settings:printersx", scheme},
      {"HTTPS://example.com", scheme},
      {"file:///etc/passwd", scheme},
      {"javascript:alert(1)", scheme},
      {"example.com", scheme},
      {"-https://x", scheme},
      {"", scheme},
      {"https://a/\tb", chars},
      {"https://a/\u00a0b", chars},
      {"https://a/|", chars},
      {"https://a/<", chars},
      {"https://a/>", chars},
      {"https://a/^", chars},
      {"https://a/\\", chars},
      {"https://a/`", chars},
      {"https://a/\"", chars},
      {"https://a/\x7f", chars},
      {"https://a/\xc2\x85" "b", chars},
      {"https://a/\xc2\x85", "https://a/"},
      {"https://a/\xff", chars},
      {"https://a/\xc0\xaf", chars},
      {at_limit, at_limit},
      {at_limit + "y", chars},
  };
  for (const auto& c : cases) {
    auto r = prepare_external_address(c.input);
    std::string got = r ? *r : r.error();
    EXPECT_EQ(got, c.expect) << "input: " << c.input.substr(0, 60);
  }
}

class FakeOpener : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("tesk-opener-" + app::unique_id());
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  // A script that records its argument count and arguments, then exits with the code.
  std::string script(int code, const std::string& extra = "") {
    fs::path p = dir_ / "opener";
    std::ofstream(p) << "#!/bin/sh\n" << extra << "printf '%s\\n' \"$#\" \"$@\" > '" << (dir_ / "args").string()
                     << "'\nexit " << code << "\n";
    fs::permissions(p, fs::perms::owner_all);
    return p.string();
  }
  std::string recorded() {
    std::ifstream in(dir_ / "args");
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  fs::path dir_;
};

TEST_F(FakeOpener, AddressArrivesAsOneArgument) {
  Opener o{script(0), std::chrono::seconds(20)};
  auto r = open_external("  https://example.com/a b?q=1&r=$(id);x  ", o);
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(*r);
  EXPECT_EQ(recorded(), "1\nhttps://example.com/a%20b?q=1&r=$(id);x\n");
}

TEST_F(FakeOpener, ExitCodeRefusalAndStartFailure) {
  Opener failing{script(4), std::chrono::seconds(20)};
  auto r = open_external("https://example.com", failing);
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);

  auto refused = open_external("file:///etc/passwd", failing);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), kUnsupportedSchemeText);

  Opener missing{(dir_ / "missing").string(), std::chrono::seconds(20)};
  auto m = open_external("https://example.com", missing);
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error(), "No such file or directory (os error 2)");
}

TEST_F(FakeOpener, RefusedAddressRunsNothing) {
  Opener o{script(0), std::chrono::seconds(20)};
  EXPECT_FALSE(open_external("https://a/|b", o));
  EXPECT_FALSE(fs::exists(dir_ / "args"));
}

TEST_F(FakeOpener, OpenerThatStaysRunningHasHandedOver) {
  Opener o{script(0, "exec sleep 1\n"), std::chrono::milliseconds(100)};
  auto r = open_external("https://example.com", o);
  ASSERT_TRUE(r);
  EXPECT_TRUE(*r);
}

}  // namespace
}  // namespace tesk::platform
