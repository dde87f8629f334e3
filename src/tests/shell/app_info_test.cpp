// Program information, the memory figure and the default-reader commands through the table.
#include <gtest/gtest.h>

#include "shell/app_info.hpp"
#include "tests/support/shell_sandbox.hpp"

namespace tesk::app {
namespace {

using testing::call_command;
using testing::json_args;

// Calls the information and default-reader commands through the command table and compares compact
// JSON text, so member names, their order and the value types are all fixed.
TEST(AppInfo, FixedValuesInOrderAndTheRunningExecutable) {
  auto reply = call_command("tesk_app_info", json_args("{}"));
  ASSERT_EQ(reply.kind, webapp::Reply::Kind::Json);
  // The location is the running binary, here the test program itself, so it is read at run time.
  std::string exe = std::filesystem::read_symlink("/proc/self/exe").string();
  EXPECT_EQ(json::write_compact(reply.value),
            R"({"version":"2.1.17","platform":"win32","arch":"x64","location":")" + exe + "\"}");
  EXPECT_EQ(json::write_compact(call_command("tesk_system_memory_gb", json_args("{}")).value), "16");
}

TEST(DefaultReader, BothCommandsAnswerTheSameUnsupportedStatus) {
  const std::string expected = R"({"supported":false,"isDefault":false,"platform":"win32"})";
  // The make command runs before and after the status query to show that it changes nothing.
  for (const char* name : {"tesk_make_default_reader", "tesk_default_reader_status", "tesk_make_default_reader"}) {
    auto reply = call_command(name, json_args("{}"));
    EXPECT_EQ(reply.kind, webapp::Reply::Kind::Json) << name;
    EXPECT_EQ(json::write_compact(reply.value), expected) << name;
  }
}

}  // namespace
}  // namespace tesk::app
