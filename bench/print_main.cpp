// One direct print of a PDF file on a named CUPS destination, the way tesk_print_pdf does it
// with printer settings; timed beside pdftoppm by print_vs_pdftoppm.sh.
#include <cstdio>
#include <fstream>
#include <iterator>
#include <vector>

#include "printing/print_pdf.hpp"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fputs("usage: print_main FILE.pdf PRINTER\n", stderr);
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  std::vector<uint8_t> pdf((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  tesk::app::PrintJobOptions options;
  options.device_name = argv[2];
  auto printed = tesk::app::print_pdf(pdf, options, {});
  if (!printed) {
    std::fprintf(stderr, "%s\n", printed.error().c_str());
    return 1;
  }
  return 0;
}
