// The curl runner's output split and command line, with a fake curl (no network, no curl).
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "shell/app_data.hpp"
#include "platform/curl_runner.hpp"

namespace tesk::platform {
namespace {

namespace fs = std::filesystem;

std::vector<uint8_t> bytes(std::string_view s) { return std::vector<uint8_t>(s.begin(), s.end()); }

TEST(CurlRunnerTest, SplitsAtTheLastLineFeed) {
  struct Case {
    std::string out;
    uint16_t status;
    std::string body;
  };
  // Blanks, a carriage return and a plus sign around the number are tolerated. Anything else that
  // does not fit 0 to 65535 gives status 0, but the body is still split off. Without a line feed
  // the whole output is the status: "404" gives 404 and an empty body.
  const Case cases[] = {
      {"{\"a\":1}\n200", 200, "{\"a\":1}"},
      {"line\n\n200", 200, "line\n"},
      {"404", 404, ""},
      {"x\n000", 0, "x"},
      {"x\n  204\r\n", 0, "x\n  204\r"},  // the status is after the last line feed: empty
      {"x\n 204 \r", 204, "x"},
      {"x\n+201", 201, "x"},
      {"x\n65535", 65535, "x"},
      {"x\n65536", 0, "x"},
      {"x\n-1", 0, "x"},
      {"x\n2 0", 0, "x"},
      {"", 0, ""},
  };
  for (const auto& c : cases) {
    auto r = split_curl_output(bytes(c.out));
    EXPECT_EQ(r.status, c.status) << c.out;
    EXPECT_EQ(std::string(r.body.begin(), r.body.end()), c.body) << c.out;
  }
}

TEST(CurlRunnerTest, CallerOptionsComeFirstThenTheWriteOutAndTheUrl) {
  CurlRequest req;
  req.args = {"-sS", "--max-time", "5"};
  // A URL that looks like an option. The "--" before it makes curl take it as an address and not
  // read a configuration file.
  req.url = "-K/etc/passwd";
  // curl honours -q only as its first argument, so it has to stay ahead of the caller's options.
  EXPECT_EQ(curl_command_line(req), (std::vector<std::string>{"curl", "-q", "-sS", "--max-time", "5", "-w",
                                                              "\n%{http_code}", "--", "-K/etc/passwd"}));
  EXPECT_EQ(curl_transfer_command_line(req),
            (std::vector<std::string>{"curl", "-q", "-sS", "--max-time", "5", "-w", std::string(kTransferWriteOut), "--",
                                      "-K/etc/passwd"}));
}

class FakeCurl : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("tesk-fake-curl-" + app::unique_id());
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string script(const std::string& body) {
    fs::path p = dir_ / "curl";
    std::ofstream(p) << "#!/bin/sh\n" << body << "\n";
    // The script is started as a program, so it needs the execute bit, which a newly written file
    // lacks.
    fs::permissions(p, fs::perms::owner_all);
    return p.string();
  }
  fs::path dir_;
};

TEST_F(FakeCurl, StatusBodyInputAndFailures) {
  CurlRequest req;
  req.url = "https://example.invalid/";
  // Echoes its input as the body, the status on the last line, noise on stderr.
  req.program = script("cat; echo noise >&2; printf '\\n201'");
  // The input ends in a line feed of its own, and the script adds another before 201. Only the
  // last one separates the status, so the body must equal the input exactly.
  req.input = bytes("{\"q\":\"\xff\"}\n");
  auto r = run_curl(req);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->status, 201);
  EXPECT_EQ(r->body, req.input);

  req.input.clear();
  req.program = script("printf 'partial\\n000'; exit 7");
  auto failed = run_curl(req);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), kCurlFailureText);

  // A non-zero exit is a failure even though a good status was printed, as when a transfer breaks
  // off half way.
  req.program = script("printf 'x\\n200'; exit 28");
  EXPECT_EQ(run_curl(req).error(), kCurlFailureText);

  // The opposite case: curl exits with 0, but a status of 000 means no HTTP reply arrived.
  req.program = script("printf 'x\\n000'");
  EXPECT_EQ(run_curl(req).error(), kCurlFailureText);

  // A program that cannot be started gives the system's own error and not the general curl
  // sentence.
  req.program = (dir_ / "no-curl").string();
  EXPECT_EQ(run_curl(req).error(), "No such file or directory (os error 2)");
}

}  // namespace
}  // namespace tesk::platform
