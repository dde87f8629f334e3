// Throughput of the stream decoders on megabyte-sized inputs: Flate, LZW, RunLength, the PNG
// predictor, and the page walk over a wide tree.
#include <benchmark/benchmark.h>
#include <zlib.h>

#include "core/filters.hpp"
#include "core/pages.hpp"

namespace {

using tesk::pdf::Bytes;

// Times decoders and a page walk on inputs that are built in memory before each timing loop, so no
// sample files are needed. The generators use fixed seeds or plain arithmetic, which makes the
// input the same on every run. The Flate rate counts decoded bytes, while the predictor rate
// counts encoded bytes, filter bytes included, so the two are not directly comparable.
Bytes sample_text(size_t n) {
  Bytes b;
  b.reserve(n);
  uint32_t x = 12345;
  while (b.size() < n) {
    x = x * 1103515245u + 12345u;
    const char* words[] = {"BT ", "/F1 ", "12 ", "Tf ", "(hello) ", "Tj ", "ET\n", "0 0 m ", "re ", "f\n"};
    // The word is picked from bit 16 upwards because the low bits of such a generator repeat after
    // short periods. The size test inside the loop cuts the last word, so the result has exactly n
    // bytes.
    for (const char* c = words[(x >> 16) % 10]; *c && b.size() < n; ++c) b.push_back(static_cast<uint8_t>(*c));
  }
  return b;
}

void BM_FlateDecode(benchmark::State& state) {
  Bytes text = sample_text(static_cast<size_t>(state.range(0)));
  // compressBound gives the worst case to allocate; compress2 then overwrites n with the real
  // length, and the resize drops the unused tail.
  uLongf n = compressBound(static_cast<uLong>(text.size()));
  Bytes z(n);
  compress2(z.data(), &n, text.data(), static_cast<uLong>(text.size()), 6);
  z.resize(n);
  for (auto _ : state) benchmark::DoNotOptimize(tesk::pdf::flate_decode(z));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_FlateDecode)->Arg(1 << 20)->Arg(16 << 20);

void BM_LzwDecode(benchmark::State& state) {
  // Random-ish codes: every code a literal byte, with clears keeping the table small.
  Bytes in;
  uint64_t acc = 0;
  int nbits = 0, width = 9;
  size_t table = 258;
  bool prev = false;
  auto put = [&](uint32_t code) {
    // Bits already written are not masked off; they drift upwards and the byte cast discards them.
    // At most 7 bits wait between calls. For example, code 256 at width 9 emits 0x80 and leaves
    // one zero bit.
    acc = (acc << width) | code;
    nbits += width;
    while (nbits >= 8) {
      in.push_back(static_cast<uint8_t>(acc >> (nbits - 8)));
      nbits -= 8;
    }
  };
  for (int i = 0; i < (1 << 20); ++i) {
    if (table >= 4000) {
      // The clear code has to go out at the current width, before the width falls back to 9,
      // because the decoder resets only after reading it.
      put(256);
      table = 258;
      width = 9;
      prev = false;
      continue;
    }
    put(static_cast<uint32_t>((i * 7919) & 0xFF));
    // The first code after a clear has no predecessor to extend, so it adds no table entry.
    if (prev) ++table;
    // Widens one code early, as PDF's LZW does by default: to 10 bits when the table reaches 511,
    // not 512, then at 1023 and 2047.
    if (width < 12 && table >= (size_t{1} << width) - 1) ++width;
    prev = true;
  }
  for (auto _ : state) benchmark::DoNotOptimize(tesk::pdf::lzw_decode(in));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * (1 << 20));
}
BENCHMARK(BM_LzwDecode);

void BM_PngPredictor(benchmark::State& state) {
  const size_t columns = 1000, rows = 1000;
  Bytes in;
  for (size_t r = 0; r < rows; ++r) {
    // The leading byte of a row is its PNG filter type, so the rows cycle through None, Sub, Up,
    // Average and Paeth.
    in.push_back(static_cast<uint8_t>(r % 5));
    for (size_t c = 0; c < columns * 3; ++c) in.push_back(static_cast<uint8_t>(r * 31 + c));
  }
  // Predictor 15 leaves the filter choice to each row's leading byte. Three 8-bit colours over
  // 1000 columns make 3000 data bytes, which has to match the loop above.
  tesk::pdf::PredictorParams p{.predictor = 15, .colors = 3, .bits_per_component = 8,
                               .columns = static_cast<int64_t>(columns)};
  for (auto _ : state) benchmark::DoNotOptimize(tesk::pdf::undo_predictor_with(in, p));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(in.size()));
}
BENCHMARK(BM_PngPredictor);

void BM_StrictPageWalk10k(benchmark::State& state) {
  using namespace tesk::pdf;
  Document doc;
  // Object 1 is the catalog, 2 the page tree root and 3 to 10002 the pages. References may name
  // object 2 before it is set, which happens once its kids are gathered.
  set_object(doc, 1, PdfObject::dict(Dictionary{{"Type", name_object("Catalog")}, {"Pages", PdfObject::reference(2)}}));
  Array kids;
  for (uint32_t i = 0; i < 10000; ++i) {
    set_object(doc, 3 + i,
               PdfObject::dict(Dictionary{{"Type", name_object("Page")}, {"Parent", PdfObject::reference(2)}}));
    kids.push_back(PdfObject::reference(3 + i));
  }
  set_object(doc, 2, PdfObject::dict(Dictionary{{"Type", name_object("Pages")}, {"Kids", PdfObject::array(std::move(kids))},
                                                {"Count", PdfObject::integer(10000)}}));
  doc.trailer.set("Root", PdfObject::reference(1));
  for (auto _ : state) benchmark::DoNotOptimize(collect_pages_strict(doc));
}
BENCHMARK(BM_StrictPageWalk10k);

}  // namespace
