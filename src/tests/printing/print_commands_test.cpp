// The two print commands through the `tesk` executable's headless driver: the body and header
// checks before any printer is asked, and the printer list's failure sentence when the print
// service cannot be reached (a closed loopback port stands in for it).
#include <filesystem>

#include <gtest/gtest.h>

#include <tesk/json.hpp>

#include "platform/webapp/base64.hpp"
#include "tests/support/process_util.hpp"

namespace tesk::app {
namespace {

namespace fs = std::filesystem;

std::map<uint64_t, json::Value> replies_of(const std::string& out) {
  std::map<uint64_t, json::Value> replies;
  size_t start = 0;
  while (start < out.size()) {
    size_t end = out.find('\n', start);
    if (end == std::string::npos) end = out.size();
    auto v = json::parse(std::string_view(out).substr(start, end - start), 200);
    start = end + 1;
    if (!v || !v->get("type") || v->get("type")->as_string() != "reply") continue;
    replies[v->get("id")->as_uint()] = *v;
  }
  return replies;
}

TEST(PrintCommands, RefuseBadRequestsBeforeAnyPrinterIsAsked) {
  if (!fs::exists(testing::tesk_binary())) GTEST_SKIP() << "tesk is not built";
  fs::path dir = fs::temp_directory_path() / ("tesk-print-commands-" + std::to_string(::getpid()));
  fs::create_directories(dir / "home");
  const std::string pdf = webapp::base64_encode(std::vector<uint8_t>{'%', 'P', 'D', 'F', '-', '1', '.', '4'});
  std::string input =
      R"({"op":"invoke","id":1,"cmd":"tesk_print_pdf","body_b64":""})" "\n"
      R"({"op":"invoke","id":2,"cmd":"tesk_print_pdf","body_b64":")" + pdf +
      R"(","headers":{"x-tesk-options":"%7B%22copies%22%3A1%2C%22copies%22%3A2%7D"}})" "\n"
      R"({"op":"invoke","id":3,"cmd":"tesk_print_pdf","args":{"bytes":"no"}})" "\n"
      R"({"op":"invoke","id":4,"cmd":"tesk_print_printers"})" "\n";
  // Port 1 on the loopback interface: nothing listens, so no real print service is reached.
  auto r = testing::run_process({testing::tesk_binary().string(), "--headless-stdio"}, input,
                                {"APPDATA=" + (dir / "appdata").string(), "HOME=" + (dir / "home").string(),
                                 "CUPS_SERVER=127.0.0.1:1"});
  fs::remove_all(dir);
  ASSERT_FALSE(r.timed_out);
  auto replies = replies_of(r.out);
  ASSERT_EQ(replies.size(), 4u) << r.out;
  EXPECT_EQ(*replies[1].get("error"), json::Value("The print copy is empty."));
  EXPECT_EQ(*replies[2].get("error"), json::Value("Invalid printer settings: duplicate key \"copies\""));
  EXPECT_EQ(*replies[3].get("error"), json::Value("Expected file bytes."));
  ASSERT_FALSE(replies[4].get("ok")->as_bool()) << r.out;
  EXPECT_EQ(*replies[4].get("error"), json::Value("Couldn't load the printer list: The printing service is not running."))
      << r.out;
}

}  // namespace
}  // namespace tesk::app
