// CUPS: the destinations with their state, state reasons and duplex support; one named
// destination's paper, printable area and resolution; and one job of a PDF document with IPP
// attributes. The server is the one libcups finds (CUPS_SERVER, client.conf, the local one).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <tl/expected.hpp>

namespace tesk::platform {

// The IPP printer-state values.
inline constexpr int kCupsStateIdle = 3;
inline constexpr int kCupsStateProcessing = 4;
inline constexpr int kCupsStateStopped = 5;

struct CupsPrinter {
  std::string name;
  bool is_default = false;
  int state = kCupsStateIdle;
  std::vector<std::string> reasons;  // printer-state-reasons keywords, "none" left out
  bool duplex = false;               // sides-supported offers a two-sided value
};

// The destinations in the server's order (instances left out). The error is libcups's own
// description.
tl::expected<std::vector<CupsPrinter>, std::string> list_cups_printers();

// What the job asks the printer for, as IPP keywords.
struct CupsJobAttributes {
  uint32_t copies = 1;
  bool collate = true;
  std::string sides = "one-sided";
  bool landscape = false;
  std::optional<std::string> media;  // a PWG media name; none keeps the printer's default
  bool color = true;
};

// A sheet in points: its size and the printable area's margins.
struct CupsSheet {
  double width = 0, height = 0;
  double left = 0, right = 0, top = 0, bottom = 0;
};

// The size of a PWG media name ("iso_a4_210x297mm"), without margins; none for a name libcups
// does not know.
std::optional<CupsSheet> media_sheet(const std::string& media);

// One named destination, connected for its details and jobs.
class CupsDestination {
 public:
  // The error says what failed ("Couldn't read the printer settings: …" style texts are the
  // caller's); it is libcups's description.
  static tl::expected<CupsDestination, std::string> open(const std::string& name);
  CupsDestination(CupsDestination&&) noexcept;
  CupsDestination& operator=(CupsDestination&&) noexcept;
  ~CupsDestination();

  // The sheet of the media (or of the default media), portrait.
  tl::expected<CupsSheet, std::string> sheet(const std::optional<std::string>& media) const;
  // printer-resolution-default in dots per inch, when the printer reports one.
  std::optional<std::pair<int, int>> resolution() const;
  // Creates the job, sends the PDF file as its one document and closes it; the job id.
  tl::expected<int, std::string> print_pdf_file(const std::string& path, const std::string& title,
                                                const CupsJobAttributes& attributes) const;

 private:
  CupsDestination() = default;
  struct Handles;
  std::unique_ptr<Handles> h_;
};

}  // namespace tesk::platform
