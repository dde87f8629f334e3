// Printing without a printer: page ranges, fitting a bitmap into the printable area, the
// printer settings header, and the printer state from CUPS states and reasons.
#include <gtest/gtest.h>

#include <cmath>

#include "printing/print_pdf.hpp"
#include "printing/printers.hpp"

namespace tesk::app {
namespace {

// A range is a first and last page, counted from 1 and inclusive. A reversed pair is swapped
// instead of refused, so {5, 4} comes back as {4, 5}, and a single page is a range whose ends are
// equal.
TEST(PrintRanges, OrderedCheckedAgainstThePageCount) {
  struct Case {
    PageRanges ranges;
    uint32_t pages;
    tl::expected<PageRanges, std::string> expected;
  };
  // Both ends are held to 1..pages: {1, 9} fails in a five-page document and so does {0, 2}. An
  // empty selection has its own message, and a document of zero pages gives that same message even
  // for {1, 1}, so the zero-page check must come before the bounds check.
  const Case cases[] = {
      {{{3, 1}}, 5, PageRanges{{1, 3}}},
      {{{2, 2}, {5, 4}}, 5, PageRanges{{2, 2}, {4, 5}}},
      {{{1, 9}}, 5, tl::unexpected(std::string("A chosen page is not in this document."))},
      {{{0, 2}}, 5, tl::unexpected(std::string("A chosen page is not in this document."))},
      {{}, 5, tl::unexpected(std::string("Choose the pages to print."))},
      {{{1, 1}}, 0, tl::unexpected(std::string("Choose the pages to print."))},
  };
  // The whole result is compared, so the wording of an error is pinned as well as the ranges.
  for (const auto& c : cases) EXPECT_EQ(check_print_ranges(c.ranges, c.pages), c.expected);
}

TEST(FitPageRect, KeepsProportionsCentresAndRefusesEmptyInputs) {
  struct Case {
    double bw, bh;
    // The printable area in device pixels, then its horizontal and vertical resolution in dots per
    // inch.
    int64_t pw, ph, dx, dy;
    std::optional<DeviceRect> expected;
  };
  // NaN compares false with everything, so a plain "<= 0" test would let it through; the NaN row
  // needs a check that catches it.
  const double nan = std::nan("");
  // The smaller of the two scales wins and the spare space is halved. In the first row 4800/2550
  // is about 1.882 and 6300/3300 about 1.909, so the width decides: 3300 * 1.882 rounds to 6212
  // rows, and (6300 - 6212) / 2 gives y = 44. An odd remainder rounds down, as in the landscape
  // row, where (3150 - 1855) / 2 = 647.5 becomes 647.
  const Case cases[] = {
      // Letter at 300 dpi into a 600 dpi Letter area with quarter-inch margins: fills the width.
      {2550, 3300, 4800, 6300, 600, 600, DeviceRect{0, 44, 4800, 6212}},
      // A landscape page on portrait paper is centred vertically.
      {3300, 2550, 2400, 3150, 300, 300, DeviceRect{0, 647, 2400, 1855}},
      // 600 x 300 dpi: the page keeps its physical proportions (half as many rows per inch).
      {2550, 3300, 4800, 3150, 600, 300, DeviceRect{0, 22, 4800, 3106}},
      // A very thin page keeps at least one pixel.
      {100000, 1, 1000, 1000, 300, 300, DeviceRect{0, 499, 1000, 1}},
      {0, 100, 1000, 1000, 300, 300, std::nullopt},
      {100, -1, 1000, 1000, 300, 300, std::nullopt},
      {nan, 100, 1000, 1000, 300, 300, std::nullopt},
      {100, 100, 0, 1000, 300, 300, std::nullopt},
      {100, 100, 1000, -5, 300, 300, std::nullopt},
      {100, 100, 1000, 1000, 0, 300, std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = fit_page_rect(c.bw, c.bh, c.pw, c.ph, c.dx, c.dy);
    // Must be an ASSERT: it leaves the test on a mismatch, so the code below never dereferences an
    // empty optional on either side.
    ASSERT_EQ(got.has_value(), c.expected.has_value()) << c.bw << "x" << c.bh;
    if (!got) continue;
    EXPECT_EQ(got->x, c.expected->x) << c.bw << "x" << c.bh;
    EXPECT_EQ(got->y, c.expected->y) << c.bw << "x" << c.bh;
    EXPECT_EQ(got->width, c.expected->width) << c.bw << "x" << c.bh;
    EXPECT_EQ(got->height, c.expected->height) << c.bw << "x" << c.bh;
  }
}

TEST(PrintJobOptionsHeader, DecodesDefaultsLimitsAndErrors) {
  struct Case {
    const char* text;
    std::optional<std::string> device;
    uint32_t copies;
    bool collate;
    const char* sides;
    bool landscape;
    std::optional<std::string> media;
    bool color;
  };
  // Each row states the full decoded result, so a setting that is absent or null is checked
  // against its default. Copies are clamped to 1..999: 0 becomes 1 and 5000 becomes 999.
  const Case cases[] = {
      {"{}", std::nullopt, 1, true, "one-sided", false, std::nullopt, true},
      {R"({"deviceName":"Office","copies":0})", "Office", 1, true, "one-sided", false, std::nullopt, true},
      {R"({"copies":5000,"collate":false})", std::nullopt, 999, false, "one-sided", false, std::nullopt, true},
      {R"({"copies":7,"duplexMode":"longEdge","landscape":true,"paper":"A4","color":false})", std::nullopt, 7, true,
       "two-sided-long-edge", true, "iso_a4_210x297mm", false},
      {R"({"duplexMode":"shortEdge","paper":"Legal"})", std::nullopt, 1, true, "two-sided-short-edge", false,
       "na_legal_8.5x14in", true},
      // An unknown paper (case counts) and an unknown duplex mode keep the defaults; other keys are ignored.
      {R"({"paper":"a4","duplexMode":"both","extra":[1,2]})", std::nullopt, 1, true, "one-sided", false, std::nullopt, true},
      {R"({"deviceName":null,"copies":null,"collate":null,"paper":null})", std::nullopt, 1, true, "one-sided", false,
       std::nullopt, true},
  };
  for (const auto& c : cases) {
    auto o = parse_print_job_options(c.text);
    ASSERT_TRUE(o.has_value()) << c.text << ": " << o.error();
    EXPECT_EQ(o->device_name, c.device) << c.text;
    EXPECT_EQ(o->copies, c.copies) << c.text;
    EXPECT_EQ(o->collate, c.collate) << c.text;
    EXPECT_EQ(o->sides, c.sides) << c.text;
    EXPECT_EQ(o->landscape, c.landscape) << c.text;
    EXPECT_EQ(o->media, c.media) << c.text;
    EXPECT_EQ(o->color, c.color) << c.text;
  }
  struct Bad {
    const char* text;
    const char* message;
  };
  const Bad bad[] = {
      {R"({"copies":1,"copies":2})", "Invalid printer settings: duplicate key \"copies\""},
      {R"({"a":{"copies":1},"cop\u0069es":2,"copies":3})", "Invalid printer settings: duplicate key \"copies\""},
      {R"({"copies":"2"})", "Invalid printer settings: \"copies\" must be a whole number from 0 to 4294967295 or null"},
      {R"({"copies":-1})", "Invalid printer settings: \"copies\" must be a whole number from 0 to 4294967295 or null"},
      {R"({"copies":4294967296})", "Invalid printer settings: \"copies\" must be a whole number from 0 to 4294967295 or null"},
      {R"({"landscape":"yes"})", "Invalid printer settings: \"landscape\" must be true or false or null"},
      {R"({"deviceName":5})", "Invalid printer settings: \"deviceName\" must be a text or null"},
      {R"([1])", "Invalid printer settings: the settings must be a JSON object"},
      {R"({"copies":)", "Invalid printer settings: "},
  };
  for (const auto& b : bad) {
    auto o = parse_print_job_options(b.text);
    ASSERT_FALSE(o.has_value()) << b.text;
    // rfind with position 0 can only match at the start, so this is a prefix test. The truncated
    // JSON row relies on it, since its expected text stops where the detail of the parse error
    // would begin.
    EXPECT_EQ(o.error().rfind(b.message, 0), 0u) << b.text << ": " << o.error();
  }
  // Keys that merely contain a duplicate deeper down are fine.
  EXPECT_TRUE(parse_print_job_options(R"({"extra":{"copies":1,"copies":2},"copies":3})").has_value());
}

// The state and the reasons are first combined into one bit mask, and the word is then derived
// from that mask alone.
TEST(PrinterState, CupsStatesAndReasonsMapOntoTheFlagsInOrder) {
  using platform::kCupsStateIdle;
  using platform::kCupsStateProcessing;
  using platform::kCupsStateStopped;
  struct Case {
    int state;
    std::vector<std::string> reasons;
    uint32_t status;
    const char* word;
  };
  // Bits add up: a stopped printer gets 0x1 from its state even without a "paused" reason, so with
  // "offline-report" (0x80) it becomes 0x81. The word takes the first match of paused, offline,
  // error; a jam (0x8) on an offline printer therefore reads "offline". Processing sets 0x400 but
  // still reads "ready". "offline-report" counts despite its suffix, whereas "media-jam-report"
  // does not, and reasons without a suffix such as "media-needed" count as faults.
  const Case cases[] = {
      {kCupsStateIdle, {}, 0, "ready"},
      {kCupsStateProcessing, {}, 0x400, "ready"},
      {kCupsStateStopped, {"paused"}, 0x1, "paused"},
      {kCupsStateStopped, {"offline-report"}, 0x81, "paused"},  // paused wins over offline
      {kCupsStateIdle, {"offline-report", "media-jam-error"}, 0x88, "offline"},
      {kCupsStateIdle, {"media-empty-error"}, 0x10, "error"},
      {kCupsStateIdle, {"media-needed"}, 0x10, "error"},
      {kCupsStateIdle, {"toner-empty-error", "door-open"}, 0x440000, "error"},
      {kCupsStateIdle, {"other-error"}, 0x2, "error"},
      {kCupsStateIdle, {"input-tray-missing-error"}, 0x40, "error"},
      // Warnings and news are not faults.
      {kCupsStateIdle, {"media-empty-warning", "toner-low-report", "cups-waiting-for-job-completed"}, 0, "ready"},
      {kCupsStateProcessing, {"media-jam-report"}, 0x400, "ready"},
  };
  for (const auto& c : cases) {
    uint32_t status = printer_status(c.state, c.reasons);
    EXPECT_EQ(status, c.status) << c.state << " " << (c.reasons.empty() ? "" : c.reasons[0]);
    EXPECT_EQ(printer_state_word(status), c.word) << c.state;
  }
  platform::CupsPrinter p{"Office", true, kCupsStateIdle, {"offline-report"}, true};
  // Comparing the compact text also fixes the key order. The status is written in decimal, so the
  // offline bit 0x80 appears as 128, and displayName repeats the queue name.
  EXPECT_EQ(json::write_compact(printer_info_json(p)),
            R"({"name":"Office","displayName":"Office","isDefault":true,"status":128,"state":"offline","supportsDuplex":true})");
}

}  // namespace
}  // namespace tesk::app
