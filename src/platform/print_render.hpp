// Pages for printing: the print copy in a private temporary file, its page sizes and one page
// as a bitmap from poppler's programs run as children, and the raster document (a cairo PDF
// with one page bitmap per page) that goes to the printer.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

namespace tesk::platform {

inline constexpr std::chrono::milliseconds kPageInfoTimeLimit = std::chrono::minutes(2);
inline constexpr std::chrono::milliseconds kPageRenderTimeLimit = std::chrono::minutes(5);
// What pdfinfo may print; a page list is a few lines per page.
inline constexpr size_t kPageInfoOutputLimit = size_t{64} * 1024 * 1024;
inline constexpr double kPointsPerInch = 72.0;

// The outside programs, replaceable for tests.
struct RenderPrograms {
  std::string pdfinfo = "pdfinfo";
  std::string pdftoppm = "pdftoppm";
};

// The bytes in a 0600 file of a 0700 folder of its own, both removed with the object.
class PrintCopy {
 public:
  static tl::expected<PrintCopy, std::string> create(std::span<const uint8_t> bytes);
  PrintCopy(PrintCopy&&) noexcept;
  PrintCopy& operator=(PrintCopy&&) noexcept;
  ~PrintCopy();
  const std::string& path() const { return path_; }
  // The private folder the copy lives in; renderings go there too.
  const std::string& folder() const { return dir_; }

 private:
  PrintCopy() = default;
  std::string dir_, path_;
};

// A page's displayed size in points (its crop box, turned by its rotation), and whether that
// rotation is a quarter or three quarters of a turn (the renderer then draws it on its side).
struct PageSize {
  double width = 0, height = 0;
  bool quarter_turned = false;
};

// The whole error of read_page_sizes for a copy the renderer cannot open without a password
// (print copies carry none to give it).
inline constexpr std::string_view kCopyNeedsPasswordText =
    "This PDF needs a password to open, so it can't be printed. Remove its password first, then print it.";

// Every page of the copy, in order. The error is the renderer's own description, or
// kCopyNeedsPasswordText.
tl::expected<std::vector<PageSize>, std::string> read_page_sizes(const PrintCopy& copy,
                                                                 const RenderPrograms& programs = {});

// One rendered page: its size in pixels and its pixels as a JPEG file (the raster document
// embeds the JPEG as it is, so a page is never held decoded).
struct PageBitmap {
  uint32_t width = 0, height = 0;
  std::vector<uint8_t> jpeg;
};
inline constexpr int kPageJpegQuality = 95;
// A JPEG of a page is far smaller than this many bytes per pixel.
inline constexpr size_t kPageJpegBytesPerPixel = 4;

// Pages rendered by one renderer run: starting it and reading the document again costs about as
// much as drawing a page of text, and the batch's bitmaps are held together until printed.
inline constexpr uint32_t kPagesPerRender = 16;

// A failed rendering: the page it concerns (the batch's first when the run itself failed).
struct RenderError {
  uint32_t page = 0;
  std::string text;
};

// Pages first..last (1-based, at most kPagesPerRender of them) each rendered to exactly
// width x height pixels as displayed, in order. `quarter_turned` says that every page of the
// batch is turned by 90 or 270 degrees: the renderer scales before it turns, so it is asked for
// the size in the unturned order.
tl::expected<std::vector<PageBitmap>, RenderError> render_pages(const PrintCopy& copy, uint32_t first, uint32_t last,
                                                               uint32_t width, uint32_t height,
                                                               const RenderPrograms& programs = {},
                                                               bool quarter_turned = false);

// The frame size of a baseline or progressive JPEG, from its first start-of-frame marker.
std::optional<std::pair<uint32_t, uint32_t>> jpeg_size(std::span<const uint8_t> jpeg);

// Where a bitmap goes on a page, in points from the page's top-left corner.
struct PlacedRect {
  double x = 0, y = 0, width = 0, height = 0;
};

enum class RasterFormat { Pdf, PostScript };

// A PDF (or PostScript) document written into a new file as it is built (never held whole), one
// page per bitmap. The file is 0600 unless another creation mode is given (the umask applies).
class RasterDocument {
 public:
  explicit RasterDocument(const std::string& path, RasterFormat format = RasterFormat::Pdf,
                          uint32_t create_mode = 0600);
  ~RasterDocument();
  RasterDocument(const RasterDocument&) = delete;
  RasterDocument& operator=(const RasterDocument&) = delete;
  // A page of the given size in points with the bitmap drawn into the rectangle.
  tl::expected<void, std::string> add_page(double page_width, double page_height, PageBitmap bitmap,
                                           const PlacedRect& where);
  // Ends the document; the file is complete when this succeeds and removed with the object.
  tl::expected<void, std::string> finish();
  // After finish: the file takes the place of `destination` (replacing what is there) and is no
  // longer removed with the object. Both must be in one file system.
  tl::expected<void, std::string> keep_as(const std::string& destination);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace tesk::platform
