// CUPS through libcups on the calling thread's default connection.
#include "platform/print_cups.hpp"

#include <cups/cups.h>
#include <fcntl.h>
#include <unistd.h>

#include <charconv>
#include <string_view>
#include <vector>

#include "platform/process.hpp"

namespace tesk::platform {

namespace {

// libcups measures media in hundredths of a millimetre.
constexpr double kPointsPerHundredthMm = 72.0 / 2540.0;
constexpr double kCmPerInch = 2.54;
// The sheet of a printer that reports no paper of its own.
constexpr const char* kFallbackMedia = "na_letter_8.5x11in";
// The write size of one document chunk.
constexpr size_t kWriteChunk = size_t{1} << 20;

// libcups reports a scheduler it cannot reach as "service unavailable" with the text of the
// failed socket call ("Bad file descriptor"), which tells a user nothing.
constexpr const char* kServiceNotRunning = "The printing service is not running.";

std::string last_cups_error() {
  if (cupsLastError() == IPP_STATUS_ERROR_SERVICE_UNAVAILABLE) return kServiceNotRunning;
  const char* text = cupsLastErrorString();
  // The library's text can be null or empty, so a fixed sentence stands in and the user never sees
  // a blank error.
  return text && *text ? std::string(text) : std::string("the print service did not answer");
}

// Statuses up to this one are successes, among them those for ignored or conflicting options, so a
// job whose options were adjusted still counts as created.
bool failed(ipp_status_t status) { return status > IPP_STATUS_OK_CONFLICTING; }

// Splits at commas and drops empty words and "none": "media-low,none,toner-low" gives two reasons,
// while "none" or a null text gives an empty list.
std::vector<std::string> split_reasons(const char* text) {
  std::vector<std::string> out;
  if (!text) return out;
  std::string_view rest(text);
  while (!rest.empty()) {
    size_t comma = rest.find(',');
    std::string_view word = rest.substr(0, comma);
    if (!word.empty() && word != "none") out.emplace_back(word);
    if (comma == std::string_view::npos) break;
    rest = rest.substr(comma + 1);
  }
  return out;
}

// Converts a sheet and its margins to points: a width of 21590 hundredths of a millimetre times 72
// / 2540 is 612.
CupsSheet sheet_of(const cups_size_t& size) {
  return CupsSheet{size.width * kPointsPerHundredthMm, size.length * kPointsPerHundredthMm,
                   size.left * kPointsPerHundredthMm,  size.right * kPointsPerHundredthMm,
                   size.top * kPointsPerHundredthMm,   size.bottom * kPointsPerHundredthMm};
}

}  // namespace

tl::expected<std::vector<CupsPrinter>, std::string> list_cups_printers() {
  cups_dest_t* dests = nullptr;
  int count = cupsGetDests2(CUPS_HTTP_DEFAULT, &dests);
  // A count of 0 can mean no printers or a failed request; the last status tells them apart, and
  // an empty list is returned just for the first.
  if (count == 0 && failed(cupsLastError())) return tl::unexpected(last_cups_error());
  std::vector<CupsPrinter> out;
  for (int i = 0; i < count; ++i) {
    const cups_dest_t& d = dests[i];
    // An instance is a saved set of options for a queue that has its own plain entry, so listing
    // it would repeat the printer.
    if (!d.name || d.instance) continue;
    CupsPrinter p;
    p.name = d.name;
    p.is_default = d.is_default != 0;
    if (const char* state = cupsGetOption("printer-state", d.num_options, d.options)) {
      std::string_view s(state);
      int v = kCupsStateIdle;
      auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
      // The whole text must be a number; with anything left over, such as "3x", p.state keeps its
      // initial value.
      if (ec == std::errc() && end == s.data() + s.size()) p.state = v;
    }
    p.reasons = split_reasons(cupsGetOption("printer-state-reasons", d.num_options, d.options));
    // Duplex is a question to the printer; one that does not answer reports none.
    if (cups_dinfo_t* info = cupsCopyDestInfo(CUPS_HTTP_DEFAULT, &dests[i])) {
      // Two-sided along either the long or the short edge is enough to count as duplex.
      p.duplex = cupsCheckDestSupported(CUPS_HTTP_DEFAULT, &dests[i], info, CUPS_SIDES, CUPS_SIDES_TWO_SIDED_PORTRAIT) ||
                 cupsCheckDestSupported(CUPS_HTTP_DEFAULT, &dests[i], info, CUPS_SIDES, CUPS_SIDES_TWO_SIDED_LANDSCAPE);
      cupsFreeDestInfo(info);
    }
    out.push_back(std::move(p));
  }
  // Freed after the loop because d and the option texts point into this array.
  cupsFreeDests(count, dests);
  return out;
}

// Looks the name up in the library's own size tables without asking a printer, so the margins are
// 0. The returned entry belongs to libcups and is not freed here.
std::optional<CupsSheet> media_sheet(const std::string& media) {
  pwg_media_t* pwg = pwgMediaForPWG(media.c_str());
  if (!pwg) return std::nullopt;
  return CupsSheet{pwg->width * kPointsPerHundredthMm, pwg->length * kPointsPerHundredthMm, 0, 0, 0, 0};
}

struct CupsDestination::Handles {
  cups_dest_t* dest = nullptr;
  cups_dinfo_t* info = nullptr;
  // Either pointer may still be null, because open() can fail after creating this struct but
  // before filling it.
  ~Handles() {
    if (info) cupsFreeDestInfo(info);
    if (dest) cupsFreeDests(1, dest);
  }
};

tl::expected<CupsDestination, std::string> CupsDestination::open(const std::string& name) {
  CupsDestination d;
  // Set up first, so that each early return below releases what was already fetched.
  d.h_ = std::make_unique<Handles>();
  d.h_->dest = cupsGetNamedDest(CUPS_HTTP_DEFAULT, name.c_str(), nullptr);
  if (!d.h_->dest) {
    // A missing printer gets its own message; other failures, such as an unreachable scheduler,
    // keep the library's reason.
    if (failed(cupsLastError()) && cupsLastError() != IPP_STATUS_ERROR_NOT_FOUND) return tl::unexpected(last_cups_error());
    return tl::unexpected("There is no printer named " + name + ".");
  }
  d.h_->info = cupsCopyDestInfo(CUPS_HTTP_DEFAULT, d.h_->dest);
  if (!d.h_->info) return tl::unexpected(last_cups_error());
  return d;
}

// Defaulted here, where Handles is a complete type, since destroying the pointer to it needs its
// destructor. A moved-from object has no handles, and its methods must not be called.
CupsDestination::CupsDestination(CupsDestination&&) noexcept = default;
CupsDestination& CupsDestination::operator=(CupsDestination&&) noexcept = default;
CupsDestination::~CupsDestination() = default;

// With a name given, tries the printer's own list and then the general size table. Without one,
// tries the default sheet, then the name of the default media, then Letter. Margins are known just
// where the printer itself supplied the size.
tl::expected<CupsSheet, std::string> CupsDestination::sheet(const std::optional<std::string>& media) const {
  cups_size_t size{};
  if (media) {
    if (cupsGetDestMediaByName(CUPS_HTTP_DEFAULT, h_->dest, h_->info, media->c_str(), CUPS_MEDIA_FLAGS_DEFAULT, &size)) {
      return sheet_of(size);
    }
    // A printer that does not list the size still gets it, without margins.
    if (pwg_media_t* pwg = pwgMediaForPWG(media->c_str())) {
      return CupsSheet{pwg->width * kPointsPerHundredthMm, pwg->length * kPointsPerHundredthMm, 0, 0, 0, 0};
    }
    return tl::unexpected("the printer does not know the paper size " + *media);
  }
  if (cupsGetDestMediaDefault(CUPS_HTTP_DEFAULT, h_->dest, h_->info, CUPS_MEDIA_FLAGS_DEFAULT, &size)) {
    return sheet_of(size);
  }
  if (ipp_attribute_t* attr = cupsFindDestDefault(CUPS_HTTP_DEFAULT, h_->dest, h_->info, CUPS_MEDIA)) {
    if (const char* name = ippGetString(attr, 0, nullptr)) {
      if (pwg_media_t* pwg = pwgMediaForPWG(name)) {
        return CupsSheet{pwg->width * kPointsPerHundredthMm, pwg->length * kPointsPerHundredthMm, 0, 0, 0, 0};
      }
    }
  }
  // A queue without a driver (a raw one) knows no paper at all.
  if (pwg_media_t* pwg = pwgMediaForPWG(kFallbackMedia)) {
    return CupsSheet{pwg->width * kPointsPerHundredthMm, pwg->length * kPointsPerHundredthMm, 0, 0, 0, 0};
  }
  return tl::unexpected(std::string("the printer reports no paper size"));
}

std::optional<std::pair<int, int>> CupsDestination::resolution() const {
  ipp_attribute_t* attr = cupsFindDestDefault(CUPS_HTTP_DEFAULT, h_->dest, h_->info, "printer-resolution");
  // The attribute may be absent or of another type, and reading it as a resolution would then mean
  // nothing.
  if (!attr || ippGetValueTag(attr) != IPP_TAG_RESOLUTION) return std::nullopt;
  int y = 0;
  ipp_res_t units = IPP_RES_PER_INCH;
  int x = ippGetResolution(attr, 0, &y, &units);
  if (units == IPP_RES_PER_CM) {
    // Converts to dots per inch, and the cast drops the fraction: 120 per centimetre is 304.8 and
    // becomes 304.
    x = static_cast<int>(x * kCmPerInch);
    y = static_cast<int>(y * kCmPerInch);
  }
  if (x <= 0 || y <= 0) return std::nullopt;
  return std::make_pair(x, y);
}

// Creates the job, opens its document, streams the file in chunks and finishes it; the job number
// is returned once the finish succeeds. Failures after the creation go through cancel, so that an
// incomplete job is not left in the queue.
tl::expected<int, std::string> CupsDestination::print_pdf_file(const std::string& path, const std::string& title,
                                                               const CupsJobAttributes& a) const {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return tl::unexpected(os_error_text(errno));
  // Closes the descriptor on every way out of the function.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  int n = 0;
  cups_option_t* options = nullptr;
  n = cupsAddOption(CUPS_COPIES, std::to_string(a.copies).c_str(), n, &options);
  n = cupsAddOption("multiple-document-handling",
                    a.collate ? "separate-documents-collated-copies" : "separate-documents-uncollated-copies", n, &options);
  n = cupsAddOption(CUPS_SIDES, a.sides.c_str(), n, &options);
  n = cupsAddOption(CUPS_ORIENTATION, a.landscape ? CUPS_ORIENTATION_LANDSCAPE : CUPS_ORIENTATION_PORTRAIT, n, &options);
  if (a.media) n = cupsAddOption(CUPS_MEDIA, a.media->c_str(), n, &options);
  n = cupsAddOption("print-color-mode", a.color ? "color" : "monochrome", n, &options);
  int job = 0;
  ipp_status_t created = cupsCreateDestJob(CUPS_HTTP_DEFAULT, h_->dest, h_->info, &job, title.c_str(), n, options);
  // The options served the creation alone, so they are freed before its result is checked, which
  // covers both outcomes.
  cupsFreeOptions(n, options);
  if (failed(created) || job <= 0) return tl::unexpected(last_cups_error());
  auto cancel = [&](std::string why) -> tl::expected<int, std::string> {
    cupsCancelDestJob(CUPS_HTTP_DEFAULT, h_->dest, job);
    return tl::unexpected(std::move(why));
  };
  // The final 1 marks this as the last document, which tells the scheduler that the job is
  // complete after it.
  if (cupsStartDestDocument(CUPS_HTTP_DEFAULT, h_->dest, h_->info, job, title.c_str(), CUPS_FORMAT_PDF, 0, nullptr, 1) !=
      HTTP_STATUS_CONTINUE) {
    // The error text is built before cancel runs, so the cancel request cannot replace the reason.
    return cancel(last_cups_error());
  }
  std::vector<char> chunk(kWriteChunk);
  for (;;) {
    ssize_t len = ::read(fd, chunk.data(), chunk.size());
    if (len < 0 && errno == EINTR) continue;
    if (len < 0) {
      // Kept aside because the library calls that follow may change errno.
      const int err = errno;
      // The document request is still open and has to be finished before the connection can carry
      // the cancel request.
      cupsFinishDestDocument(CUPS_HTTP_DEFAULT, h_->dest, h_->info);
      return cancel(os_error_text(err));
    }
    if (len == 0) break;
    if (cupsWriteRequestData(CUPS_HTTP_DEFAULT, chunk.data(), static_cast<size_t>(len)) != HTTP_STATUS_CONTINUE) {
      cupsFinishDestDocument(CUPS_HTTP_DEFAULT, h_->dest, h_->info);
      return cancel(last_cups_error());
    }
  }
  // The answer to the whole upload arrives here, so a job can still be refused after each chunk
  // was accepted.
  if (failed(cupsFinishDestDocument(CUPS_HTTP_DEFAULT, h_->dest, h_->info))) return cancel(last_cups_error());
  return job;
}

}  // namespace tesk::platform
