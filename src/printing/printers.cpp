// Printer records from CUPS destinations.
#include "printing/printers.hpp"

#include <utility>

#include "shell/command_wrappers.hpp"
#include "shell/commands.hpp"

namespace tesk::app {

namespace {

// Turns the printers CUPS lists into JSON records. Each printer's numeric state and its reason
// keywords are folded into one set of status bits, and the state word is then read off those same
// bits, so the two always agree within a record. A failed listing becomes an error text with a
// fixed prefix. The command hands the listing to spawn_command as a blocking body.
struct ReasonFlag {
  std::string_view keyword;
  uint32_t flag;
};

// printer-state-reasons keywords (their severity suffix removed) and the flag each sets.
constexpr ReasonFlag kReasonFlags[] = {
    {"paused", kPrinterPaused},
    {"offline", kPrinterOffline},
    {"media-jam", kPrinterPaperJam},
    {"media-empty", kPrinterPaperOut},
    {"media-needed", kPrinterPaperOut},
    {"input-tray-missing", kPrinterPaperProblem},
    {"toner-empty", kPrinterNoToner},
    {"marker-supply-empty", kPrinterNoToner},
    {"door-open", kPrinterDoorOpen},
    {"cover-open", kPrinterDoorOpen},
    {"interlock-open", kPrinterDoorOpen},
    {"operator-intervention-required", kPrinterUserIntervention},
};

}  // namespace

// Reasons only ever add bits to those from the state. For example, "media-empty" sets
// kPrinterPaperOut, "media-empty-report" sets nothing, and "offline-report" still sets
// kPrinterOffline.
uint32_t printer_status(int cups_state, const std::vector<std::string>& reasons) {
  uint32_t status = 0;
  if (cups_state == platform::kCupsStateStopped) status |= kPrinterPaused;
  if (cups_state == platform::kCupsStateProcessing) status |= kPrinterPrinting;
  for (const std::string& reason : reasons) {
    // A view into the reason, so cutting the suffix only narrows it and leaves the caller's string
    // as it was.
    std::string_view word(reason);
    // A keyword without a suffix is an error; "-report" is only news, "-warning" not yet a fault.
    bool report = false, warning = false, error_suffix = false;
    if (word.ends_with("-report")) {
      report = true;
      word.remove_suffix(7);
    } else if (word.ends_with("-warning")) {
      warning = true;
      word.remove_suffix(8);
    } else if (word.ends_with("-error")) {
      error_suffix = true;
      word.remove_suffix(6);
    }
    bool known = false;
    for (const auto& [keyword, flag] : kReasonFlags) {
      if (word != keyword) continue;
      known = true;
      // A printer reports being offline as news ("offline-report").
      if (!warning && (!report || flag == kPrinterOffline)) status |= flag;
    }
    // An unknown keyword counts only with an explicit "-error" suffix; a bare one such as "none"
    // must not mark the printer as faulty.
    if (!known && error_suffix) status |= kPrinterError;
  }
  return status;
}

// The first match wins, so a printer both paused and out of paper is "paused". kPrinterPrinting is
// outside kPrinterErrorMask, so a busy printer still reads "ready".
std::string_view printer_state_word(uint32_t status) {
  if (status & kPrinterPaused) return "paused";
  if (status & kPrinterOffline) return "offline";
  if (status & kPrinterErrorMask) return "error";
  return "ready";
}

json::Value printer_info_json(const platform::CupsPrinter& p) {
  const uint32_t status = printer_status(p.state, p.reasons);
  return json::Object{{"name", json::Value(p.name)},
                      {"displayName", json::Value(p.name)},
                      {"isDefault", p.is_default},
                      {"status", json::Value(uint64_t{status})},
                      {"state", json::Value(std::string(printer_state_word(status)))},
                      {"supportsDuplex", p.duplex}};
}

// No printers at all gives an empty array, not an error.
tl::expected<json::Value, std::string> print_printers() {
  auto printers = platform::list_cups_printers();
  if (!printers) return tl::unexpected(std::string(kPrinterListError) + printers.error());
  json::Array out;
  for (const auto& p : *printers) out.push_back(printer_info_json(p));
  return json::Value(std::move(out));
}

void cmd_print_printers(webapp::CommandRequest& req) {
  spawn_command(req, [](const webapp::CommandRequest&) -> tl::expected<BlockingBody, std::string> {
    return BlockingBody([] {
      auto list = print_printers();
      return list ? CommandResult::json(std::move(*list)) : CommandResult::error(std::move(list.error()));
    });
  });
}

}  // namespace tesk::app
