// Program start: command-line files into the queue, the fixed configuration built on a large
// stack, the application registered with the framework and its event loop run.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "platform/webapp/model.hpp"

namespace tesk::app {

inline constexpr size_t kConfigThreadStack = 8 * 1024 * 1024;
inline constexpr int kConfigFailureExit = 101;
// Test seam: when set, building the configuration fails (exercises the exit path).
inline constexpr const char* kConfigFaultEnv = "TESK_TEST_CONFIG_FAULT";

tl::expected<webapp::AppConfig, std::string> build_config();

// `invoke` is the command handler; test builds wrap the real one.
[[noreturn]] void run_app(int argc, char** argv, webapp::InvokeHandler invoke);

}  // namespace tesk::app
