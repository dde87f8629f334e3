// Hands an address to the desktop's opener (xdg-open) after checking its scheme and
// characters, as one argument of an argument vector.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

namespace tesk::platform {

inline constexpr std::string_view kOpenerProgram = "xdg-open";
inline constexpr size_t kMaxExternalAddressBytes = 16384;
// An opener still running after this has handed over (a browser that stays in front); it
// is left to run and the answer is yes.
inline constexpr std::chrono::milliseconds kOpenerWaitLimit{5000};
inline constexpr std::string_view kUnsupportedSchemeText = "Unsupported URL scheme";
inline constexpr std::string_view kUnsupportedCharactersText = "Unsupported characters in URL";
// Where this platform shows printer settings (the CUPS web interface).
inline constexpr std::string_view kPrinterSettingsAddress = "http://localhost:631/printers/";

struct Opener {
  std::string program = std::string(kOpenerProgram);
  std::chrono::milliseconds wait_limit = kOpenerWaitLimit;
};

// The text without Unicode white space at either end.
std::string_view trim_white_space(std::string_view s);

// The address as it will be opened (trimmed, spaces as %20, printer settings mapped), or the
// refusal text.
tl::expected<std::string, std::string> prepare_external_address(std::string_view text);

// Whether the opener ended with code 0; the error is a refusal text or the system's
// description of a failure to start the opener.
tl::expected<bool, std::string> open_external(std::string_view text, const Opener& opener = Opener{});

}  // namespace tesk::platform
