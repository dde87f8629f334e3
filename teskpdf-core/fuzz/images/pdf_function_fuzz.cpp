// Fuzz target for PDF functions: the input is a calculator program (type 4) evaluated on a
// few inputs, and also the body of a type 0 table whose first bytes pick its shape.
#include <cstddef>
#include <cstdint>
#include <string>

#include "core/model.hpp"
#include "images/pdf_function.hpp"

using namespace tesk::pdf;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Three bytes are needed because data[2] is read below, both as the table's size byte and as the
  // first byte after the skipped two.
  if (size < 3) return 0;
  Document doc = new_document();
  // Gives one 0 to 1 interval per input or output, so range(2) is [0 1 0 1].
  auto range = [](size_t pairs) {
    Array a;
    for (size_t i = 0; i < pairs; ++i) {
      a.push_back(PdfObject::integer(0));
      a.push_back(PdfObject::integer(1));
    }
    return PdfObject::array(std::move(a));
  };
  const size_t inputs = 1 + data[0] % 4, outputs = 1 + data[1] % 4;
  const uint32_t calc = add_stream_object(doc, Bytes(data + 2, data + size),
                                          {{"FunctionType", PdfObject::integer(4)},
                                           {"Domain", range(inputs)},
                                           {"Range", range(outputs)}});
  Array sizes;
  // Each dimension gets the same 1 to 7 samples; a byte of 9 with two inputs gives [3 3].
  for (size_t i = 0; i < inputs; ++i) sizes.push_back(PdfObject::integer(1 + data[2] % 7));
  const int bits[] = {1, 2, 4, 8, 12, 16, 24, 32};
  // data[1] also set the output count: 5 means 2 outputs of 16 bits.
  const uint32_t table = add_stream_object(doc, Bytes(data + 2, data + size),
                                           {{"FunctionType", PdfObject::integer(0)},
                                            {"Domain", range(inputs)},
                                            {"Range", range(outputs)},
                                            {"Size", PdfObject::array(std::move(sizes))},
                                            {"BitsPerSample", PdfObject::integer(bits[data[1] % 8])}});
  size_t answered = 0;
  for (uint32_t n : {calc, table}) {
    auto f = read_pdf_function(doc, PdfObject::reference(n));
    // A body refused as one type is still tried as the other.
    if (!f) continue;
    // Every input gets the same x: both domain ends, then 0.37, which with 4 samples falls at
    // 1.11, between two of them.
    for (double x : {0.0, 0.37, 1.0}) answered += f->evaluate(std::vector<double>(inputs, x)).size();
  }
  return answered == SIZE_MAX ? 1 : 0;
}
