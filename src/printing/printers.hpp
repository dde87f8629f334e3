// The printer list: each CUPS destination as the page's printer record, its state and reasons
// mapped onto the status flags and the state word, and the tesk_print_printers body.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>
#include <tesk/json.hpp>

#include "platform/print_cups.hpp"

namespace tesk::app {

// The status flags the page knows (the spooler's values); CUPS fills those it has a reason for.
inline constexpr uint32_t kPrinterPaused = 0x1;
inline constexpr uint32_t kPrinterError = 0x2;
inline constexpr uint32_t kPrinterPaperJam = 0x8;
inline constexpr uint32_t kPrinterPaperOut = 0x10;
inline constexpr uint32_t kPrinterPaperProblem = 0x40;
inline constexpr uint32_t kPrinterOffline = 0x80;
inline constexpr uint32_t kPrinterPrinting = 0x400;
inline constexpr uint32_t kPrinterNoToner = 0x40000;
inline constexpr uint32_t kPrinterUserIntervention = 0x100000;
inline constexpr uint32_t kPrinterDoorOpen = 0x400000;
inline constexpr uint32_t kPrinterErrorMask = 0x54005A;
inline constexpr std::string_view kPrinterListError = "Couldn't load the printer list: ";

// The flags for an IPP printer-state and its printer-state-reasons keywords.
uint32_t printer_status(int cups_state, const std::vector<std::string>& reasons);
// "paused", "offline", "error" or "ready", decided in that order.
std::string_view printer_state_word(uint32_t status);
json::Value printer_info_json(const platform::CupsPrinter& printer);

// The array of printer records, or the rejection text.
tl::expected<json::Value, std::string> print_printers();

}  // namespace tesk::app
