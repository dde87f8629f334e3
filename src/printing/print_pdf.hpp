// Printing a PDF: the printer settings of the x-tesk-options header, the page ranges check, the
// fitting of a page bitmap into the printable area, and the print body for the direct and the
// dialog path.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <tl/expected.hpp>

#include "platform/print_render.hpp"
#include "platform/webapp/model.hpp"

namespace tesk::app {

inline constexpr uint32_t kMaxCopies = 999;
inline constexpr int kMaxRenderResolution = 300;
// Used when the printer reports no resolution of its own.
inline constexpr int kFallbackResolution = 300;
// A page asking for more pixels than this at the render resolution is refused.
inline constexpr uint64_t kMaxPagePixels = 200'000'000;
inline constexpr std::string_view kPrintDocumentName = "Tesk";
inline constexpr std::string_view kPrinterRejected = "The printer didn't accept the job: ";
inline constexpr std::string_view kInvalidPrinterSettings = "Invalid printer settings: ";

using PageRanges = std::vector<std::pair<uint32_t, uint32_t>>;

// The decoded header: the printer and the job's settings as IPP keywords.
struct PrintJobOptions {
  std::optional<std::string> device_name;
  uint32_t copies = 1;
  bool collate = true;
  std::string sides = "one-sided";
  bool landscape = false;
  std::optional<std::string> media;
  bool color = true;
};

// The header text as JSON; the error is the whole rejection text.
tl::expected<PrintJobOptions, std::string> parse_print_job_options(std::string_view text);

tl::expected<PageRanges, std::string> check_print_ranges(const PageRanges& ranges, uint32_t page_count);

struct DeviceRect {
  int64_t x = 0, y = 0, width = 0, height = 0;
};
std::optional<DeviceRect> fit_page_rect(double bitmap_width, double bitmap_height, int64_t printable_width,
                                        int64_t printable_height, int64_t dpi_x, int64_t dpi_y);

// Asks the user for the printer, settings and pages of a document of n pages.
using PrintDialog = std::function<webapp::PrintDialogResult(uint32_t page_count)>;

// True when the job went to the printer, false when the dialog was cancelled; the error is the
// rejection text. Without options the dialog decides.
tl::expected<bool, std::string> print_pdf(std::span<const uint8_t> pdf, const std::optional<PrintJobOptions>& options,
                                          const PrintDialog& dialog,
                                          const platform::RenderPrograms& programs = {});

}  // namespace tesk::app
