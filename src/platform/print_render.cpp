// Print rendering: poppler's pdfinfo and pdftoppm as children through the process layer (an
// argument vector, a time limit, an output cap), and cairo for the raster document.
#include "platform/print_render.hpp"

#include <cairo-pdf.h>
#include <cairo-ps.h>
#include <cairo.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string_view>
#include <utility>

#include "platform/process.hpp"

namespace tesk::platform {

namespace {

// Turns the bytes of a PDF into page sizes, page bitmaps and a print document. PrintCopy puts the
// bytes into a private folder, and read_page_sizes and render_pages point child programs at that
// path, so the copy must outlive both calls. Renderings land in the same folder and are read back
// and deleted before render_pages returns, so the folder is empty again when the PrintCopy
// destructor removes it. RasterDocument does not depend on the copy: it takes JPEG bitmaps one
// page at a time, and its file survives only after add_page, finish and keep_as, in that order.
constexpr std::string_view kCopyName = "/print-copy.pdf";

// An empty TMPDIR counts as unset; otherwise the print folder would be created directly under "/".
std::string temp_root() {
  const char* t = std::getenv("TMPDIR");
  return t && *t ? std::string(t) : std::string("/tmp");
}

// The last non-empty line a program wrote to its error stream.
std::string last_line(const std::vector<uint8_t>& bytes) {
  // Scans backwards and drops one line per round, so trailing blank lines are passed over: "a\nb
  // \r\n" first yields an empty line, then "b" once the space and the carriage return are cut.
  std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  while (!text.empty()) {
    size_t nl = text.find_last_of('\n');
    std::string_view line = nl == std::string_view::npos ? text : text.substr(nl + 1);
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.remove_suffix(1);
    if (!line.empty()) return std::string(line);
    if (nl == std::string_view::npos) break;
    text = text.substr(0, nl);
  }
  return {};
}

// Only a child that exited by itself gets its own words quoted. After a time-out, an overflow or a
// signal the error stream may be cut off or unrelated, so the text is fixed.
std::string failure_text(const ProcessResult& r, std::string_view program) {
  switch (r.end) {
    case ProcessResult::End::TimedOut: return std::string(program) + " took too long";
    case ProcessResult::End::OutputTooLarge: return std::string(program) + " wrote more than expected";
    case ProcessResult::End::Signalled: return std::string(program) + " stopped unexpectedly";
    case ProcessResult::End::Exited: break;
  }
  std::string line = last_line(r.err);
  return line.empty() ? std::string(program) + " failed" : line;
}

bool parse_number(std::string_view text, double& out) {
  // The whole text must be a number, so "612pts" is refused. from_chars ignores the locale, and
  // since it also accepts "inf" and "nan", the finite check keeps those out of page sizes.
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size() && std::isfinite(out);
}

// Returns a view into the same storage, so the result lives no longer than the text it was cut
// from.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// "Page    3 size: 612 x 792 pts (letter)" or "Page    3 rot:  90": the page number, the key
// and the rest; false for other lines.
bool page_line(std::string_view line, uint32_t& page, std::string_view& key, std::string_view& rest) {
  // The space in the prefix keeps out the "Pages:" summary line. A line such as "Page size: …"
  // passes here but fails below, where a number is required.
  if (!line.starts_with("Page ")) return false;
  line = trim(line.substr(5));
  size_t space = line.find(' ');
  if (space == std::string_view::npos) return false;
  auto [end, ec] = std::from_chars(line.data(), line.data() + space, page);
  if (ec != std::errc() || end != line.data() + space || page == 0) return false;
  line = trim(line.substr(space));
  size_t colon = line.find(':');
  if (colon == std::string_view::npos) return false;
  // Both outputs are views into the caller's line. They are set only on success, whereas page may
  // already have been written when false is returned.
  key = line.substr(0, colon);
  rest = trim(line.substr(colon + 1));
  return true;
}

}  // namespace

tl::expected<PrintCopy, std::string> PrintCopy::create(std::span<const uint8_t> bytes) {
  // mkdtemp replaces the X characters inside this string, so dir holds the real folder name
  // afterwards. The folder is created with mode 0700.
  std::string dir = temp_root() + "/tesk-print-XXXXXX";
  if (!::mkdtemp(dir.data())) return tl::unexpected(os_error_text(errno));
  // The object takes over the folder before the file is opened, so each early return below removes
  // what exists so far through the destructor.
  PrintCopy copy;
  copy.dir_ = dir;
  copy.path_ = dir + std::string(kCopyName);
  // O_EXCL and O_NOFOLLOW make the open fail rather than write into an existing file or through a
  // link.
  int fd = ::open(copy.path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return tl::unexpected(os_error_text(errno));
  const uint8_t* p = bytes.data();
  size_t left = bytes.size();
  // write may accept fewer bytes than asked, so the loop advances by what was taken. An
  // interrupted call is simply repeated.
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved first, because close may overwrite errno.
      int err = errno;
      ::close(fd);
      return tl::unexpected(os_error_text(err));
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  // Some file systems report a failed write only at close, so the copy counts as complete only
  // when this succeeds.
  if (::close(fd) != 0) return tl::unexpected(os_error_text(errno));
  return copy;
}

// The source must end up with empty names: its destructor would otherwise delete the files that
// now belong to the new object.
PrintCopy::PrintCopy(PrintCopy&& o) noexcept : dir_(std::exchange(o.dir_, {})), path_(std::exchange(o.path_, {})) {}

PrintCopy& PrintCopy::operator=(PrintCopy&& o) noexcept {
  // The old files move into the source object and are removed when that one is destroyed, not at
  // the assignment.
  std::swap(dir_, o.dir_);
  std::swap(path_, o.path_);
  return *this;
}

PrintCopy::~PrintCopy() {
  // The file goes first, since rmdir refuses a folder that is not empty. Empty names mark a
  // moved-from object or a step never reached, and are skipped.
  if (!path_.empty()) ::unlink(path_.c_str());
  if (!dir_.empty()) ::rmdir(dir_.c_str());
}

namespace {

// pdfinfo's complaint about a document without pages (it refuses the page range 1 to 0).
constexpr std::string_view kNoPagesComplaint = "the last page (0)";
// Its complaint about a document whose user password is not the empty one.
constexpr std::string_view kPasswordComplaint = "Incorrect password";

// The output; none when the document has no pages.
tl::expected<std::optional<std::vector<uint8_t>>, std::string> run_pdfinfo(std::vector<std::string> argv) {
  ProcessSpec spec;
  spec.argv = std::move(argv);
  spec.wait_limit = kPageInfoTimeLimit;
  spec.output_limit = kPageInfoOutputLimit;
  auto r = run_process(spec);
  if (!r) return tl::unexpected(r.error());
  if (!r->exited_ok()) {
    std::string_view err(reinterpret_cast<const char*>(r->err.data()), r->err.size());
    // Only a normal exit makes the complaint meaningful. An empty optional inside a successful
    // result means "no pages", which callers must tell apart from an error.
    if (r->end == ProcessResult::End::Exited && err.find(kNoPagesComplaint) != std::string_view::npos) {
      return std::optional<std::vector<uint8_t>>();
    }
    if (r->end == ProcessResult::End::Exited && err.find(kPasswordComplaint) != std::string_view::npos) {
      return tl::unexpected(std::string(kCopyNeedsPasswordText));
    }
    return tl::unexpected(failure_text(*r, "pdfinfo"));
  }
  return std::optional<std::vector<uint8_t>>(std::move(r->out));
}

// The "Pages:" line of pdfinfo's summary.
std::optional<uint32_t> page_count_of(std::string_view text) {
  // The leading newline ties the match to the start of a line, so a title containing "Pages:"
  // cannot be taken for the count. The caller puts a newline before the text so that a first line
  // matches too.
  size_t at = text.find("\nPages:");
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view rest = text.substr(at + 7);
  rest = trim(rest.substr(0, rest.find('\n')));
  uint32_t n = 0;
  auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), n);
  // Anything but a plain number gives no count, which the caller reports as an error rather than
  // as zero pages.
  if (ec != std::errc() || end != rest.data() + rest.size()) return std::nullopt;
  return n;
}

}  // namespace

tl::expected<std::vector<PageSize>, std::string> read_page_sizes(const PrintCopy& copy, const RenderPrograms& programs) {
  // The page count first: a page range over no pages is an error of its own to pdfinfo.
  auto summary = run_pdfinfo({programs.pdfinfo, "--", copy.path()});
  if (!summary) return tl::unexpected(summary.error());
  if (!*summary) return std::vector<PageSize>{};
  std::string_view summary_text(reinterpret_cast<const char*>((*summary)->data()), (*summary)->size());
  auto count = page_count_of("\n" + std::string(summary_text));
  if (!count) return tl::unexpected(std::string("pdfinfo gave no page count"));
  if (*count == 0) return std::vector<PageSize>{};
  auto listed = run_pdfinfo({programs.pdfinfo, "-f", "1", "-l", std::to_string(*count), "--", copy.path()});
  if (!listed) return tl::unexpected(listed.error());
  if (!*listed) return std::vector<PageSize>{};
  std::vector<PageSize> pages;
  // Rotations are collected beside the sizes and applied after the loop, because a page's rotation
  // line follows its size line.
  std::vector<int> turns;
  std::string_view text(reinterpret_cast<const char*>((*listed)->data()), (*listed)->size());
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    // The text shrinks by one line per round. A last line without a newline is still handled, and
    // the empty view then ends the loop.
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    uint32_t page = 0;
    std::string_view key, rest;
    if (!page_line(line, page, key, rest)) continue;
    // Pages come in order, each with its size line first.
    if (key == "size" && page == pages.size() + 1) {
      // For "612 x 792 pts (letter)", " x " is found at 3 and " pts" at 9, so the width is the
      // first three characters and the height is the 9 - 3 - 3 = 3 characters from position 6.
      size_t x = rest.find(" x ");
      size_t pts = rest.find(" pts");
      double w = 0, h = 0;
      if (x == std::string_view::npos || pts == std::string_view::npos || pts < x ||
          !parse_number(trim(rest.substr(0, x)), w) || !parse_number(trim(rest.substr(x + 3, pts - x - 3)), h)) {
        return tl::unexpected("the size of page " + std::to_string(page) + " is unreadable");
      }
      // Both vectors grow together, so turns.back() belongs to the latest page and the indexes
      // match below.
      pages.push_back(PageSize{w, h});
      turns.push_back(0);
    } else if (key == "rot" && page == pages.size()) {
      int degrees = 0;
      auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), degrees);
      // A rotation that does not parse leaves the page at 0 degrees instead of failing the whole
      // list.
      if (ec == std::errc() && end == rest.data() + rest.size()) turns.back() = degrees;
    }
  }
  for (size_t i = 0; i < pages.size(); ++i) {
    // Brings negative and large angles into 0 to 359: -90 % 360 is -90, plus 360 is 270. A 612 x
    // 792 page turned by 90 or 270 degrees is then reported as 792 x 612.
    int quarter = ((turns[i] % 360) + 360) % 360;
    pages[i].quarter_turned = quarter == 90 || quarter == 270;
    if (pages[i].quarter_turned) std::swap(pages[i].width, pages[i].height);
  }
  return pages;
}

namespace {

constexpr std::string_view kRenderPrefix = "page";

// "page-0042.jpg" (the renderer pads the number to the width of the last page's): 42.
std::optional<uint32_t> rendered_page_number(std::string_view name) {
  // The PDF copy in the same folder does not start with this prefix, so the sweep of renderings
  // leaves it alone.
  if (!name.starts_with(kRenderPrefix) || !name.ends_with(".jpg")) return std::nullopt;
  name.remove_prefix(kRenderPrefix.size());
  name.remove_suffix(4);
  if (name.size() < 2 || name.front() != '-') return std::nullopt;
  name.remove_prefix(1);
  uint32_t n = 0;
  // Leading zeros are harmless here, while a sign or any other character after the dash makes the
  // name foreign.
  auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), n);
  if (ec != std::errc() || end != name.data() + name.size()) return std::nullopt;
  return n;
}

// Every rendering in the folder, removed; what each held (read up to limit + 1 bytes) by page.
std::vector<std::pair<uint32_t, std::vector<uint8_t>>> take_renderings(const std::string& folder, size_t limit) {
  // Entries come in directory order, not page order; render_pages sorts them by number. A file
  // that cannot be opened is still listed, with no bytes.
  std::vector<std::pair<uint32_t, std::vector<uint8_t>>> found;
  DIR* dir = ::opendir(folder.c_str());
  if (!dir) return found;
  while (dirent* e = ::readdir(dir)) {
    auto page = rendered_page_number(e->d_name);
    if (!page) continue;
    const std::string path = folder + "/" + e->d_name;
    std::vector<uint8_t> bytes;
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd >= 0) {
      uint8_t buffer[65536];
      while (bytes.size() <= limit) {
        // Reads at most one byte beyond the limit. With a limit of 100 the vector stops at 101
        // bytes, enough for the caller to see the excess without loading the entire file.
        ssize_t n = ::read(fd, buffer, std::min(sizeof buffer, limit + 1 - bytes.size()));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        bytes.insert(bytes.end(), buffer, buffer + n);
      }
      ::close(fd);
    }
    ::unlink(path.c_str());
    found.emplace_back(*page, std::move(bytes));
  }
  ::closedir(dir);
  return found;
}

}  // namespace

tl::expected<std::vector<PageBitmap>, RenderError> render_pages(const PrintCopy& copy, uint32_t first, uint32_t last,
                                                               uint32_t width, uint32_t height,
                                                               const RenderPrograms& programs, bool quarter_turned) {
  auto failed = [](uint32_t page, std::string text) { return tl::unexpected(RenderError{page, std::move(text)}); };
  if (width == 0 || height == 0) return failed(first, "the page has no pixels");
  // Checking last < first before subtracting keeps the unsigned difference from wrapping. Pages 1
  // to 16 differ by 15 and pass; 1 to 17 differ by 16 and are refused.
  if (first == 0 || last < first || last - first >= kPagesPerRender) return failed(first, "the page batch is out of range");
  // The size_t factor comes first so the product is not computed in 32 bits. A page of 2480 x 3508
  // pixels gets 34,799,360 bytes.
  const size_t limit = size_t{width} * height * kPageJpegBytesPerPixel;
  // The renderer fits the unturned page to the size, then turns the bitmap.
  const uint32_t scale_x = quarter_turned ? height : width, scale_y = quarter_turned ? width : height;
  ProcessSpec spec;
  spec.argv = {programs.pdftoppm, "-f", std::to_string(first), "-l", std::to_string(last), "-cropbox",
               "-scale-to-x", std::to_string(scale_x), "-scale-to-y", std::to_string(scale_y), "-jpeg", "-jpegopt",
               "quality=" + std::to_string(kPageJpegQuality), "--", copy.path(),
               copy.folder() + "/" + std::string(kRenderPrefix)};
  spec.wait_limit = kPageRenderTimeLimit;
  spec.output_limit = kPageInfoOutputLimit;
  auto r = run_process(spec);
  // Whatever was written is taken away, also when the run failed.
  auto renderings = take_renderings(copy.folder(), limit);
  if (!r) return failed(first, r.error());
  if (!r->exited_ok()) return failed(first, failure_text(*r, "pdftoppm"));
  // One slot per page, indexed by page - first, which restores page order. A slot left empty means
  // that page is missing.
  std::vector<PageBitmap> bitmaps(last - first + 1);
  for (auto& [page, bytes] : renderings) {
    if (page < first || page > last) continue;
    if (bytes.size() > limit) return failed(page, "pdftoppm wrote more than expected");
    auto size = jpeg_size(bytes);
    // A file that is no readable JPEG leaves its slot empty, so the last loop reports it against
    // its page.
    if (!size) continue;
    // The caller's exact size is checked in displayed order, after the turn, so a wrongly swapped
    // scale would show up here.
    if (size->first != width || size->second != height) return failed(page, "pdftoppm gave a bitmap of another size");
    bitmaps[page - first] = PageBitmap{width, height, std::move(bytes)};
  }
  for (uint32_t i = 0; i < bitmaps.size(); ++i) {
    if (bitmaps[i].jpeg.empty()) return failed(first + i, "pdftoppm gave no bitmap");
  }
  return bitmaps;
}

std::optional<std::pair<uint32_t, uint32_t>> jpeg_size(std::span<const uint8_t> j) {
  // Walks the marker segments from the start-of-image marker without decoding anything. Truncated
  // or malformed input gives none.
  if (j.size() < 4 || j[0] != 0xFF || j[1] != 0xD8) return std::nullopt;
  size_t p = 2;
  while (p + 4 <= j.size()) {
    if (j[p] != 0xFF) return std::nullopt;
    const uint8_t marker = j[p + 1];
    if (marker == 0xFF) {  // fill byte
      ++p;
      continue;
    }
    // The length is big-endian and counts its own two bytes but not the marker, hence the step of
    // 2 + length to the next segment.
    const size_t length = (size_t{j[p + 2]} << 8) | j[p + 3];
    // SOF0..SOF15 except DHT (C4), JPG (C8) and DAC (CC).
    if (marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC) {
      if (length < 7 || p + 9 > j.size()) return std::nullopt;
      // The byte at p + 4 is the sample precision; height comes before width. Bytes 03 18 02 64
      // from p + 5 give height 792 and width 612, returned as (612, 792).
      uint32_t h = (uint32_t{j[p + 5]} << 8) | j[p + 6];
      uint32_t w = (uint32_t{j[p + 7]} << 8) | j[p + 8];
      return std::make_pair(w, h);
    }
    // At the end of the image or the start of scan data no frame header has been seen, so the
    // search stops. A length below 2 cannot cover its own field.
    if (marker == 0xD9 || marker == 0xDA || length < 2) return std::nullopt;
    p += 2 + length;
  }
  return std::nullopt;
}

// Lives on the heap at a fixed address because cairo keeps a pointer to it for the write callback.
struct RasterDocument::State {
  std::string path;
  RasterFormat format = RasterFormat::Pdf;
  bool finished = false;
  int fd = -1;
  // The errno of a failed open or write, 0 while all is well. It is kept because cairo itself
  // reports only a general write error.
  int write_error = 0;
  cairo_surface_t* surface = nullptr;
  cairo_t* cr = nullptr;
};

RasterDocument::RasterDocument(const std::string& path, RasterFormat format, uint32_t create_mode)
    : state_(std::make_unique<State>()) {
  state_->format = format;
  state_->fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, static_cast<mode_t>(create_mode));
  if (state_->fd < 0) {
    // A constructor returns no result, so the failure is stored and comes back from the next
    // add_page or finish.
    state_->write_error = errno;
    return;
  }
  // Set only once the file has been created here. If the open failed because the path was taken,
  // the destructor must not delete that existing file.
  state_->path = path;
  // Captures nothing, so it converts to the plain function pointer cairo wants; the state arrives
  // as the closure.
  auto write = [](void* closure, const unsigned char* data, unsigned int length) -> cairo_status_t {
    auto* st = static_cast<State*>(closure);
    while (length > 0) {
      ssize_t n = ::write(st->fd, data, length);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        st->write_error = n < 0 ? errno : EIO;
        return CAIRO_STATUS_WRITE_ERROR;
      }
      data += n;
      length -= static_cast<unsigned int>(n);
    }
    return CAIRO_STATUS_SUCCESS;
  };
  // The size is set again for every page.
  state_->surface = format == RasterFormat::PostScript
                       ? cairo_ps_surface_create_for_stream(write, state_.get(), 612, 792)
                       : cairo_pdf_surface_create_for_stream(write, state_.get(), 612, 792);
  state_->cr = cairo_create(state_->surface);
}

RasterDocument::~RasterDocument() {
  // The surface goes before the descriptor, since destroying an unfinished surface can still write
  // through the callback. The path is still set unless keep_as cleared it, so an abandoned
  // document leaves no file.
  if (state_->cr) cairo_destroy(state_->cr);
  if (state_->surface) cairo_surface_destroy(state_->surface);
  if (state_->fd >= 0) ::close(state_->fd);
  if (!state_->path.empty()) ::unlink(state_->path.c_str());
}

tl::expected<void, std::string> RasterDocument::add_page(double page_width, double page_height,
                                                         PageBitmap bitmap, const PlacedRect& where) {
  cairo_t* cr = state_->cr;
  if (state_->write_error) return tl::unexpected(os_error_text(state_->write_error));
  if (!cr || cairo_status(cr) != CAIRO_STATUS_SUCCESS) return tl::unexpected(std::string("the print document failed"));
  // The stated size must match the JPEG's own header. An unreadable JPEG gives none, which
  // compares unequal to any pair.
  if (bitmap.width == 0 || bitmap.height == 0 || jpeg_size(bitmap.jpeg) != std::make_pair(bitmap.width, bitmap.height)) {
    return tl::unexpected(std::string("the page bitmap is incomplete"));
  }
  // The PDF takes the JPEG attached to the surface and never its pixels, so one pixel stands for
  // the page: a full-size surface would be copied whole when destroyed before the document ends.
  cairo_surface_t* image = cairo_image_surface_create(CAIRO_FORMAT_RGB24, 1, 1);
  if (cairo_surface_status(image) != CAIRO_STATUS_SUCCESS) {
    cairo_surface_destroy(image);
    return tl::unexpected(std::string(cairo_status_to_string(CAIRO_STATUS_NO_MEMORY)));
  }
  // On the heap because cairo needs the bytes after this call. Once attached, the vector is freed
  // by the callback; if attaching fails, ownership stays here and it is deleted by hand.
  auto* held = new std::vector<uint8_t>(std::move(bitmap.jpeg));
  if (cairo_surface_set_mime_data(image, CAIRO_MIME_TYPE_JPEG, held->data(), held->size(),
                                  [](void* p) { delete static_cast<std::vector<uint8_t>*>(p); }, held) !=
      CAIRO_STATUS_SUCCESS) {
    delete held;
    cairo_surface_destroy(image);
    return tl::unexpected(std::string(cairo_status_to_string(CAIRO_STATUS_NO_MEMORY)));
  }
  // The size applies to the page about to be drawn, so it must be set before anything is painted
  // on it.
  if (state_->format == RasterFormat::PostScript) {
    cairo_ps_surface_set_size(state_->surface, page_width, page_height);
  } else {
    cairo_pdf_surface_set_size(state_->surface, page_width, page_height);
  }
  cairo_save(cr);
  cairo_translate(cr, where.x, where.y);
  // The source is one unit wide and high, so scaling by the rectangle makes it fill it: width 540
  // at x 36 covers 36 to 576. Save and restore keep this transform from reaching the next page.
  cairo_scale(cr, where.width, where.height);
  cairo_set_source_surface(cr, image, 0, 0);
  cairo_paint(cr);
  cairo_restore(cr);
  cairo_show_page(cr);
  cairo_surface_destroy(image);
  if (cairo_status(cr) != CAIRO_STATUS_SUCCESS) return tl::unexpected(std::string(cairo_status_to_string(cairo_status(cr))));
  return {};
}

tl::expected<void, std::string> RasterDocument::finish() {
  if (!state_->surface) return tl::unexpected(os_error_text(state_->write_error));
  // The context is released first, then finish writes the document's remaining parts through the
  // callback. Errors are therefore read only afterwards, and the status before the surface is
  // destroyed.
  cairo_destroy(state_->cr);
  state_->cr = nullptr;
  cairo_surface_finish(state_->surface);
  cairo_status_t status = cairo_surface_status(state_->surface);
  cairo_surface_destroy(state_->surface);
  state_->surface = nullptr;
  // Checked ahead of cairo's status because the stored errno says more precisely why the write
  // failed.
  if (state_->write_error) return tl::unexpected(os_error_text(state_->write_error));
  if (status != CAIRO_STATUS_SUCCESS) return tl::unexpected(std::string(cairo_status_to_string(status)));
  // The descriptor is cleared before close runs, so the destructor cannot close it a second time,
  // even when this close fails.
  if (::close(std::exchange(state_->fd, -1)) != 0) return tl::unexpected(os_error_text(errno));
  state_->finished = true;
  return {};
}

tl::expected<void, std::string> RasterDocument::keep_as(const std::string& destination) {
  if (!state_->finished || state_->path.empty()) return tl::unexpected(std::string("the print document is not finished"));
  // A failed rename leaves the path set, so the document is still removed with the object.
  if (::rename(state_->path.c_str(), destination.c_str()) != 0) return tl::unexpected(os_error_text(errno));
  state_->path.clear();
  return {};
}

}  // namespace tesk::platform
