// The print body: the copy's pages from the renderer, each chosen page rendered at the
// printer's resolution (capped) no larger than the printable area, the bitmaps drawn into one
// PDF, and that document sent to the CUPS destination as one job, or, for the dialog's file
// printer, written as a PDF or PostScript file where the user chose.
#include "printing/print_pdf.hpp"

#include <algorithm>
#include <cmath>
#include <set>
#include <tuple>

#include <fmt/format.h>

#include <tesk/json.hpp>

#include "platform/file_system.hpp"
#include "platform/print_cups.hpp"
#include "shell/app_data.hpp"
#include "shell/command_wrappers.hpp"
#include "shell/commands.hpp"
#include "shell/request_helpers.hpp"

namespace tesk::app {

namespace {

// A request without this header has no settings, and then the system print dialog is asked
// instead.
constexpr std::string_view kOptionsHeader = "x-tesk-options";
constexpr std::string_view kChooseAPrinter = "Choose a printer first.";
constexpr std::string_view kChooseThePages = "Choose the pages to print.";
constexpr std::string_view kPageNotInDocument = "A chosen page is not in this document.";
constexpr std::string_view kNoPrintableArea = "The printer has no printable area.";
constexpr std::string_view kPrintFileFailed = "Couldn't print to the file: ";
constexpr std::string_view kPrintFileFormats = "Tesk prints to PDF and PostScript files only.";
constexpr std::string_view kPrintFileName = "Choose a file name.";
// The file printer's pages when the dialog names no paper.
constexpr std::string_view kFilePaper = "na_letter_8.5x11in";
constexpr std::string_view kPrintFileTempPrefix = ".tesk-print-";
// Two hex digits per byte, so the temporary name ends in 24 random digits.
constexpr size_t kPrintFileTempRandomBytes = 12;
// A new file as any program makes it: the umask decides.
constexpr uint32_t kPrintFileMode = 0666;

// Pairs the paper name used in the settings with the media name passed on to the print job.
struct PaperName {
  std::string_view option;
  std::string_view media;
};
constexpr PaperName kPapers[] = {{"Letter", "na_letter_8.5x11in"},
                                 {"Legal", "na_legal_8.5x14in"},
                                 {"A3", "iso_a3_297x420mm"},
                                 {"A4", "iso_a4_210x297mm"},
                                 {"A5", "iso_a5_148x210mm"}};

// The decoded names of the object's own keys, in order (the text is a valid JSON object).
std::vector<std::string> top_level_keys(std::string_view text) {
  // Walks the raw text with a depth counter instead of parsing it into an object, so a repeated
  // name is returned as often as it is written. For {"a":"b","c":{"d":1}} the result is a, c: "b"
  // comes when no key is expected, and "d" sits at depth 2.
  std::vector<std::string> keys;
  int depth = 0;
  bool expect_key = false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '"') {
      // Strings are stepped over whole, so braces and commas inside them don't disturb the depth.
      // A backslash skips two characters, which keeps an escaped quote from ending the string;
      // afterwards i rests on the closing quote and the outer loop moves past it.
      size_t start = i++;
      while (i < text.size() && text[i] != '"') i += text[i] == '\\' ? 2 : 1;
      if (depth == 1 && expect_key) {
        // The slice keeps both quotes and is therefore a JSON text of its own; parsing it resolves
        // escapes, so two spellings of one name compare equal.
        auto key = json::parse(text.substr(start, i - start + 1), 1);
        if (key && key->is_string()) keys.push_back(key->as_string());
        expect_key = false;
      }
    } else if (c == '{' || c == '[') {
      ++depth;
      expect_key = c == '{' && depth == 1;
    } else if (c == '}' || c == ']') {
      --depth;
    } else if (c == ',' && depth == 1) {
      // A comma at depth 1 ends a member, so the next string there is a key again.
      expect_key = true;
    }
  }
  return keys;
}

std::string invalid(std::string why) { return std::string(kInvalidPrinterSettings) + why; }

}  // namespace

// Null counts as not given and leaves the default, and unknown keys are ignored. A value of the
// wrong type fails the whole parse, as does a key written twice.
tl::expected<PrintJobOptions, std::string> parse_print_job_options(std::string_view text) {
  auto parsed = json::parse(text, json::kCommandMaxDepth);
  if (!parsed) return tl::unexpected(invalid(parsed.error()));
  const json::Object* obj = parsed->object_if();
  if (!obj) return tl::unexpected(invalid("the settings must be a JSON object"));
  std::set<std::string> seen;
  // Duplicates are looked for in the text itself, before any value is used, so no setting depends
  // on which of two equal keys would win.
  for (auto& key : top_level_keys(text)) {
    if (!seen.insert(key).second) return tl::unexpected(invalid("duplicate key \"" + key + "\""));
  }
  PrintJobOptions o;
  auto type_error = [](std::string_view key, std::string_view wanted) {
    return tl::unexpected(invalid("\"" + std::string(key) + "\" must be " + std::string(wanted) + " or null"));
  };
  for (const auto& [key, v] : *obj) {
    if (v.is_null()) continue;
    if (key == "deviceName") {
      if (!v.is_string()) return type_error(key, "a text");
      o.device_name = v.as_string();
    } else if (key == "copies") {
      // The upper bound has to be checked before the cast to 32 bits: 4294967297 would otherwise
      // wrap to 1 and pass as a valid count.
      if (!v.is_uint() || v.as_uint() > UINT32_MAX) return type_error(key, "a whole number from 0 to 4294967295");
      // Zero is accepted and becomes one copy; counts above kMaxCopies are lowered to it rather
      // than refused.
      o.copies = std::clamp<uint32_t>(static_cast<uint32_t>(v.as_uint()), 1, kMaxCopies);
    } else if (key == "collate" || key == "landscape" || key == "color") {
      if (!v.is_bool()) return type_error(key, "true or false");
      (key == "collate" ? o.collate : key == "landscape" ? o.landscape : o.color) = v.as_bool();
    } else if (key == "duplexMode") {
      if (!v.is_string()) return type_error(key, "a text");
      const std::string& mode = v.as_string();
      // Any text other than the two duplex names means one-sided, without an error.
      o.sides = mode == "longEdge" ? "two-sided-long-edge" : mode == "shortEdge" ? "two-sided-short-edge" : "one-sided";
    } else if (key == "paper") {
      if (!v.is_string()) return type_error(key, "a text");
      // A name missing from the table leaves media as it was, so an unknown paper is not an error
      // either.
      for (const auto& [option, media] : kPapers) {
        if (v.as_string() == option) o.media = std::string(media);
      }
    }
  }
  return o;
}

// Pages count from 1 and both ends are included. Reversed ends are swapped, so 5-3 of a ten-page
// document becomes 3-5, while one end outside the document refuses the whole choice. Overlapping
// ranges are kept as given: rendering only asks whether a page lies in some range, so it still
// prints once.
tl::expected<PageRanges, std::string> check_print_ranges(const PageRanges& ranges, uint32_t page_count) {
  if (ranges.empty() || page_count == 0) return tl::unexpected(std::string(kChooseThePages));
  PageRanges out;
  for (auto [a, b] : ranges) {
    if (a == 0 || b == 0 || a > page_count || b > page_count) return tl::unexpected(std::string(kPageNotInDocument));
    out.emplace_back(std::min(a, b), std::max(a, b));
  }
  return out;
}

// Finds the largest centred rectangle, in device pixels, that holds a page of bw by bh within pw
// by ph. Small pages are enlarged as well: at equal resolutions, 100 x 100 in 4800 x 6300 gives
// 4800 x 4800 at x 0, y 750. Sizes or resolutions that are not positive give no rectangle.
std::optional<DeviceRect> fit_page_rect(double bw, double bh, int64_t pw, int64_t ph, int64_t dpi_x, int64_t dpi_y) {
  if (!(std::isfinite(bw) && bw > 0 && std::isfinite(bh) && bh > 0)) return std::nullopt;
  if (pw <= 0 || ph <= 0 || dpi_x <= 0 || dpi_y <= 0) return std::nullopt;
  // Weighting the sides by resolution keeps the shape on paper when device pixels aren't square. A
  // 1000 x 500 page at 600 x 1200 dpi weighs 600000 both ways, so it fills 6000 x 6000 pixels,
  // which is 10 by 5 inches.
  const double wx = bw * static_cast<double>(dpi_x), hy = bh * static_cast<double>(dpi_y);
  const double scale = std::min(static_cast<double>(pw) / wx, static_cast<double>(ph) / hy);
  auto side = [](double v, int64_t limit) {
    // Comparing with the limit first means only values below it are cast to an integer. Rounding
    // can neither push a side past the printable area nor reduce a very thin page to zero pixels.
    double r = std::round(v);
    return std::min<int64_t>(std::max<int64_t>(r >= static_cast<double>(limit) ? limit : static_cast<int64_t>(r), 1), limit);
  };
  DeviceRect r;
  r.width = side(wx * scale, pw);
  r.height = side(hy * scale, ph);
  // Integer division leaves an odd spare pixel on the right, and likewise at the bottom.
  r.x = (pw - r.width) / 2;
  r.y = (ph - r.height) / 2;
  return r;
}

namespace {

struct Job {
  std::string printer;
  platform::CupsJobAttributes attributes;
  PageRanges ranges;
};

// The raster document is built beside the print copy, in its private folder.
constexpr std::string_view kRasterDocumentName = "print-document.pdf";

std::string rejected(std::string why) { return std::string(kPrinterRejected) + why; }

// The sheet the pages go on (turned for landscape) and the device resolution.
struct Layout {
  platform::CupsSheet sheet;
  int dpi_x = kFallbackResolution, dpi_y = kFallbackResolution;
};

// Renders the chosen pages onto the layout's sheets into the document; the error names the page
// ("Page 3: …").
tl::expected<void, std::string> render_chosen_pages(const platform::PrintCopy& copy,
                                                    const std::vector<platform::PageSize>& pages,
                                                    const PageRanges& ranges, const Layout& layout,
                                                    platform::RasterDocument& document,
                                                    const platform::RenderPrograms& programs) {
  const platform::CupsSheet& s = layout.sheet;
  const int dpi_x = layout.dpi_x, dpi_y = layout.dpi_y;
  // One resolution serves both directions because the bitmap's pixels are square: the lower of the
  // two, held between 1 and the cap. A 600 x 1200 dpi printer gives at most 600.
  const int r = std::clamp(std::min(dpi_x, dpi_y) < 2 ? 1 : std::min(dpi_x, dpi_y), 1, kMaxRenderResolution);
  const double pts = platform::kPointsPerInch;
  // Printable size in device pixels, with fractions dropped. A sheet 612 points wide with 18-point
  // margins at 600 dpi has 576 * 600 / 72 = 4800. Margins that use up the sheet give zero or less,
  // which fit_page_rect turns down.
  const auto printable_w = static_cast<int64_t>((s.width - s.left - s.right) * dpi_x / pts);
  const auto printable_h = static_cast<int64_t>((s.height - s.top - s.bottom) * dpi_y / pts);

  auto page_error = [](uint32_t number, std::string why) {
    return tl::unexpected("Page " + std::to_string(number) + ": " + why);
  };
  // Consecutive chosen pages of one pixel size are rendered together; a page's own error comes
  // only after the pages before it were rendered, as page by page.
  struct Planned {
    uint32_t number;
    platform::PlacedRect where;
  };
  // Holds an unbroken run of page numbers that share batch_w, batch_h and batch_turned; those
  // three mean nothing while it is empty.
  std::vector<Planned> batch;
  uint32_t batch_w = 0, batch_h = 0;
  bool batch_turned = false;
  auto flush = [&]() -> tl::expected<void, std::string> {
    // With nothing waiting this succeeds at once, so callers can flush without checking first.
    if (batch.empty()) return {};
    // The renderer is given only the first and last number, so a gap in the batch would bring in
    // pages nobody chose and shift the bitmaps against their places.
    auto bitmaps = platform::render_pages(copy, batch.front().number, batch.back().number, batch_w, batch_h, programs,
                                          batch_turned);
    if (!bitmaps) return page_error(bitmaps.error().page, std::move(bitmaps.error().text));
    for (size_t i = 0; i < batch.size(); ++i) {
      if (auto added = document.add_page(s.width, s.height, std::move((*bitmaps)[i]), batch[i].where); !added) {
        return page_error(batch[i].number, added.error());
      }
    }
    batch.clear();
    return {};
  };
  // Goes through the document in page order, so the order in which the ranges were given has no
  // effect on the output.
  for (uint32_t number = 1; number <= pages.size(); ++number) {
    bool chosen = std::any_of(ranges.begin(), ranges.end(),
                              [number](auto range) { return range.first <= number && number <= range.second; });
    if (!chosen) continue;
    const platform::PageSize size = pages[number - 1];
    // The page's size in pixels at r, as the renderer would draw it.
    const double natural_w = std::max(std::ceil(size.width * r / pts), 1.0);
    const double natural_h = std::max(std::ceil(size.height * r / pts), 1.0);
    // The limit applies to the size at r, before any shrinking to the printable area, so a huge
    // page is refused even if its final bitmap would be small.
    if (natural_w * natural_h > static_cast<double>(kMaxPagePixels)) {
      // The pages still waiting come before this one, so a failure among them has to be reported
      // first.
      if (auto done = flush(); !done) return done;
      return page_error(number, "The page is too large to print (" +
                                    std::to_string(static_cast<uint64_t>(natural_w * natural_h / 1e6)) +
                                    " megapixels at " + std::to_string(r) + " dpi; the limit is " +
                                    std::to_string(kMaxPagePixels / 1'000'000) + ").");
    }
    auto fitted = fit_page_rect(natural_w, natural_h, printable_w, printable_h, dpi_x, dpi_y);
    if (!fitted) {
      if (auto done = flush(); !done) return done;
      return page_error(number, std::string(kNoPrintableArea));
    }
    // Pixels beyond the printable area's own would only be scaled away.
    double shrink = std::min({1.0, static_cast<double>(fitted->width) / natural_w,
                              static_cast<double>(fitted->height) / natural_h});
    // Both sides shrink by one factor and never grow; enlarging is left to the placement on the
    // sheet. With r at 300, a 2550 x 3300 page fitted into 2400 x 3150 gets a rectangle of 2400 x
    // 3106 and is rendered at just that size, while a larger rectangle would leave it at 2550 x
    // 3300.
    auto render_w = static_cast<uint32_t>(std::max(std::round(natural_w * shrink), 1.0));
    auto render_h = static_cast<uint32_t>(std::max(std::round(natural_h * shrink), 1.0));
    // A page joins only if it directly follows the last one and needs the same bitmap size and
    // turn, since one render call has a single value for each. The batch length is capped too,
    // which bounds how many bitmaps are held at once.
    const bool joins = !batch.empty() && batch.back().number + 1 == number && render_w == batch_w &&
                       render_h == batch_h && size.quarter_turned == batch_turned &&
                       batch.size() < platform::kPagesPerRender;
    if (!joins) {
      // The old batch must be rendered before the shared size changes, or its pages would be drawn
      // at the new page's size.
      if (auto done = flush(); !done) return done;
      batch_w = render_w;
      batch_h = render_h;
      batch_turned = size.quarter_turned;
    }
    // The rectangle goes from device pixels back to points, each direction by its own resolution,
    // and is moved in by the left and top margins because fit_page_rect knows only the printable
    // area.
    batch.push_back(Planned{number, platform::PlacedRect{s.left + static_cast<double>(fitted->x) * pts / dpi_x,
                                                         s.top + static_cast<double>(fitted->y) * pts / dpi_y,
                                                         static_cast<double>(fitted->width) * pts / dpi_x,
                                                         static_cast<double>(fitted->height) * pts / dpi_y}});
  }
  // The last batch has no following page to push it out; without this flush its pages would be
  // missing from the document.
  return flush();
}

// For landscape the margins travel with their edges as width and height swap. The values are given
// by position, so they depend on the field order of CupsSheet.
platform::CupsSheet turned(platform::CupsSheet s, bool landscape) {
  return landscape ? platform::CupsSheet{s.height, s.width, s.bottom, s.top, s.left, s.right} : s;
}

// Renders the chosen pages into the raster document and sends it; the error is the rejection.
tl::expected<void, std::string> print_pages(const platform::PrintCopy& copy, const std::vector<platform::PageSize>& pages,
                                            const Job& job, const platform::RenderPrograms& programs) {
  // The destination is opened and its sheet read before any page is rendered, so an unusable
  // printer fails early. An unreadable sheet stops the job, whereas an unknown resolution only
  // falls back to the default.
  auto dest = platform::CupsDestination::open(job.printer);
  if (!dest) return tl::unexpected(rejected(dest.error()));
  auto sheet = dest->sheet(job.attributes.media);
  if (!sheet) return tl::unexpected(rejected("Couldn't read the printer settings: " + sheet.error()));
  Layout layout;
  layout.sheet = turned(*sheet, job.attributes.landscape);
  std::tie(layout.dpi_x, layout.dpi_y) =
      dest->resolution().value_or(std::make_pair(kFallbackResolution, kFallbackResolution));
  platform::RasterDocument document(copy.folder() + "/" + std::string(kRasterDocumentName));
  if (auto rendered = render_chosen_pages(copy, pages, job.ranges, layout, document, programs); !rendered) {
    return tl::unexpected(rejected(std::move(rendered.error())));
  }
  // The document has to be finished before its path is handed to the destination; the path is the
  // one it was created with above.
  auto finished = document.finish();
  if (!finished) return tl::unexpected(rejected("Couldn't finish printing: " + finished.error()));
  auto sent = dest->print_pdf_file(copy.folder() + "/" + std::string(kRasterDocumentName),
                                   std::string(kPrintDocumentName), job.attributes);
  if (!sent) return tl::unexpected(rejected("Couldn't start printing: " + sent.error()));
  return {};
}

std::string file_failed(std::string why) { return std::string(kPrintFileFailed) + why; }

// The file printer's choice: the chosen pages rendered as for a printer without margins, once,
// into a temporary file beside the chosen one that then takes its place (the dialog has asked
// before an existing file is replaced).
tl::expected<void, std::string> print_to_file(const platform::PrintCopy& copy,
                                              const std::vector<platform::PageSize>& pages,
                                              const webapp::PrintDialogChoice& choice, const PageRanges& ranges,
                                              const platform::RenderPrograms& programs) {
  // The caller must have checked that a file was chosen; there is no test here.
  const webapp::PrintDialogChoice::File& file = *choice.file;
  platform::RasterFormat format = platform::RasterFormat::Pdf;
  if (file.format == "ps") {
    format = platform::RasterFormat::PostScript;
  } else if (file.format != "pdf") {
    return tl::unexpected(file_failed(std::string(kPrintFileFormats)));
  }
  if (file.path.empty() || file.path.back() == '/') return tl::unexpected(file_failed(std::string(kPrintFileName)));
  std::optional<platform::CupsSheet> paper;
  // An explicit paper size wins over a media name, and a name that gives no sheet ends at the same
  // default paper as no name at all. A size counts only if both sides are positive.
  if (choice.paper_width > 0 && choice.paper_height > 0) {
    paper = platform::CupsSheet{choice.paper_width, choice.paper_height, 0, 0, 0, 0};
  } else if (choice.media) {
    paper = platform::media_sheet(*choice.media);
  }
  if (!paper) paper = platform::media_sheet(std::string(kFilePaper));
  if (!paper) return tl::unexpected(file_failed("the paper size is unknown"));
  Layout layout;
  layout.sheet = turned(*paper, choice.landscape);
  // With no device to ask, both directions use the cap, so pages are rendered at the highest
  // resolution this code allows.
  layout.dpi_x = layout.dpi_y = kMaxRenderResolution;
  std::string folder = platform::parent_folder(file.path);
  // An empty parent is taken as the root, which also keeps folder.back() below from reading an
  // empty string.
  if (folder.empty()) folder = "/";
  std::string temp = folder + (folder.back() == '/' ? "" : "/") + std::string(kPrintFileTempPrefix);
  for (uint8_t b : random_bytes(kPrintFileTempRandomBytes)) temp += fmt::format("{:02x}", b);
  platform::RasterDocument document(temp, format, kPrintFileMode);
  if (auto rendered = render_chosen_pages(copy, pages, ranges, layout, document, programs); !rendered) {
    return tl::unexpected(file_failed(std::move(rendered.error())));
  }
  if (auto finished = document.finish(); !finished) return tl::unexpected(file_failed(std::move(finished.error())));
  // The chosen path is first touched here, after rendering and finishing have succeeded, so an
  // earlier failure leaves an existing file there as it was.
  if (auto kept = document.keep_as(file.path); !kept) return tl::unexpected(file_failed(std::move(kept.error())));
  return {};
}

}  // namespace

// Given options, prints all pages to the named printer without asking; otherwise the dialog
// supplies printer or file, pages and attributes. The result is true once the job was sent or the
// file written, and false if the dialog returned no choice, which is not an error.
tl::expected<bool, std::string> print_pdf(std::span<const uint8_t> pdf, const std::optional<PrintJobOptions>& options,
                                          const PrintDialog& dialog, const platform::RenderPrograms& programs) {
  auto copy = platform::PrintCopy::create(pdf);
  if (!copy) return tl::unexpected("Couldn't read the print copy: " + copy.error());
  auto pages = platform::read_page_sizes(*copy, programs);
  // The password text is passed on unchanged, without the prefix other read errors get, so a
  // caller can still compare it with the constant.
  if (!pages && pages.error() == platform::kCopyNeedsPasswordText) return tl::unexpected(std::move(pages.error()));
  if (!pages) return tl::unexpected("Couldn't read the print copy: " + pages.error());
  if (pages->empty()) return tl::unexpected(std::string("The print copy has no pages."));
  const auto count = static_cast<uint32_t>(std::min<size_t>(pages->size(), UINT32_MAX));

  Job job;
  std::optional<webapp::PrintDialogChoice> file_choice;
  if (options) {
    if (!options->device_name || options->device_name->empty()) return tl::unexpected(rejected(std::string(kChooseAPrinter)));
    job.printer = *options->device_name;
    // The copy count is taken as it stands, since parse_print_job_options has already limited it;
    // the dialog's count is limited further down.
    job.attributes = platform::CupsJobAttributes{options->copies, options->collate, options->sides,
                                                 options->landscape, options->media, options->color};
    job.ranges = {{1, count}};
  } else {
    const std::string no_dialog = "Couldn't open the system print dialog: " + std::string(webapp::kNoPrintDialogText);
    if (!dialog) return tl::unexpected(no_dialog);
    auto chosen = dialog(count);
    if (!chosen) return tl::unexpected(chosen.error() == webapp::kNoPrintDialogText ? no_dialog : std::move(chosen.error()));
    if (!*chosen) return false;
    const webapp::PrintDialogChoice& c = **chosen;
    // Copied because the dialog's answer goes out of scope with this branch, while the file is
    // written after the page check.
    if (c.file) file_choice = c;
    if (c.printer.empty() && !c.file) return tl::unexpected(rejected(std::string(kChooseAPrinter)));
    job.printer = c.printer;
    job.attributes = platform::CupsJobAttributes{std::clamp<uint32_t>(c.copies, 1, kMaxCopies), c.collate, c.sides,
                                                 c.landscape, c.media, c.color};
    job.ranges = c.ranges;
  }
  // Both ways meet here, so the dialog's ranges are checked against the real page count before
  // anything is rendered.
  auto ranges = check_print_ranges(job.ranges, count);
  if (!ranges) return tl::unexpected(options ? rejected(ranges.error()) : ranges.error());
  job.ranges = std::move(*ranges);
  // A file choice returns before print_pages, so no CUPS destination is opened for it and an empty
  // printer name does no harm.
  if (file_choice) {
    if (auto written = print_to_file(*copy, *pages, *file_choice, job.ranges, programs); !written) {
      return tl::unexpected(written.error());
    }
    return true;
  }
  if (auto printed = print_pages(*copy, *pages, job, programs); !printed) return tl::unexpected(printed.error());
  return true;
}

// Settings, body and window are checked while the request is at hand; the slow work goes into the
// returned body. Bad settings are reported ahead of an empty print copy.
void cmd_print_pdf(webapp::CommandRequest& req) {
  spawn_command(req, [](const webapp::CommandRequest& r) -> tl::expected<BlockingBody, std::string> {
    auto body = request_body_bytes(r.payload);
    if (!body) return tl::unexpected(std::move(body.error()));
    std::optional<PrintJobOptions> options;
    if (auto header = request_header_text(r.headers, kOptionsHeader)) {
      auto parsed = parse_print_job_options(*header);
      if (!parsed) return tl::unexpected(std::move(parsed.error()));
      options = std::move(*parsed);
    }
    if (!*body || (*body)->empty()) return tl::unexpected(std::string("The print copy is empty."));
    // Only the dialog needs a window, so a request with settings can print without one.
    if (!options && !r.window) return tl::unexpected(std::string(kWindowGoneText));
    webapp::AppHandle* app = r.app;
    webapp::WindowRef window = r.window;
    // The body owns the bytes and options and keeps its own app pointer and window reference, so
    // it doesn't refer to the request.
    return BlockingBody([body = std::move(*body), options = std::move(options), app, window] {
      PrintDialog dialog;
      // Without an app the dialog stays empty, and print_pdf then answers that no dialog could be
      // opened, unless options were given.
      if (app) dialog = [app, window](uint32_t pages) { return app->print_dialog(window, pages); };
      auto printed = print_pdf(*body, options, dialog);
      if (!printed) return CommandResult::error(std::move(printed.error()));
      return CommandResult::json(json::Object{{"printed", *printed}});
    });
  });
}

}  // namespace tesk::app
