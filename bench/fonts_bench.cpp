// Font costs: a 16 MiB CMap, reading DroidSansFallbackFull as an sfnt font (see
// fonts_vs_fonttools.sh for fontTools on the same font), a page setting one font 100,000 times
// through the content run's font hooks, and subsetting DroidSansFallbackFull to 200 glyphs
// (those of U+4E00 onwards; subset_vs_pyftsubset.sh times fontTools on the same glyphs).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <set>
#include <string>

#include "core/model.hpp"
#include "text/assets.hpp"
#include "text/content_interpreter.hpp"
#include "text/fonts.hpp"
#include "text/pdffont.hpp"

namespace {

using namespace tesk::pdf;

// Times CMap parsing, sfnt reading, repeated font setting and glyph subsetting, with inputs
// generated or loaded before the loops. The two benchmarks that need the installed font load it
// through read_all and skip themselves when it comes back empty. The font-setting benchmark
// instead builds a small document in memory and runs a content stream through the interpreter,
// with the font hooks attached and a sink that discards everything.
constexpr const char* kDroid = "/usr/share/fonts/truetype/droid/DroidSansFallbackFull.ttf";
constexpr size_t kSubsetGlyphs = 200;

// The mask keeps the output at four digits, so larger values wrap: 0xB200 + 0x4E00 gives "0000".
// big_cmap counts well past 0xFFFF and relies on this to stay within its four-digit codespace.
std::string hex4(unsigned v) {
  char b[8];
  std::snprintf(b, sizeof b, "%04X", v & 0xFFFF);
  return b;
}

// bfchar and bfrange sections up to 16 MiB, within the range limits.
std::string big_cmap() {
  std::string t = "/CIDInit /ProcSet findresource begin 12 dict begin begincmap\n"
                  "1 begincodespacerange <0000> <FFFF> endcodespacerange\n";
  unsigned code = 0;
  // A pass adds 1503 bytes, so stopping 4096 short leaves room for the last pass and the closing
  // endcmap below the size limit.
  while (t.size() < kMaxCmapBytes - 4096) {
    t += "100 beginbfchar\n";
    for (int i = 0; i < 100; ++i, ++code) t += "<" + hex4(code) + "> <" + hex4(code + 0x4E00) + ">\n";
    // The ranges start at code without advancing it, so the next bfchar section maps the same six
    // codes again. After the first pass code is 100: the ranges cover 0064 to 0069, and the next
    // section starts at 0064.
    t += "endbfchar\n2 beginbfrange\n<" + hex4(code) + "> <" + hex4(code + 3) + "> <0041>\n<" + hex4(code + 4) +
         "> <" + hex4(code + 5) + "> [<0061> <0062>]\nendbfrange\n";
  }
  return t + "endcmap\n";
}

void BM_ParseCmap16MiB(benchmark::State& state) {
  const std::string text = big_cmap();
  for (auto _ : state) {
    auto map = parse_cmap(std::string_view(text));
    if (!map) state.SkipWithError(map.error().c_str());
    benchmark::DoNotOptimize(map);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_ParseCmap16MiB)->Unit(benchmark::kMillisecond);

// A file that cannot be opened gives an empty result rather than an error; the callers take that
// as the font not being installed.
Bytes read_all(const char* path) {
  Bytes out;
  if (FILE* f = std::fopen(path, "rb")) {
    uint8_t buf[1 << 16];
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) out.insert(out.end(), buf, buf + n);
    std::fclose(f);
  }
  return out;
}

void BM_LoadSfntDroidFallback(benchmark::State& state) {
  const Bytes program = read_all(kDroid);
  if (program.empty()) {
    state.SkipWithError("fonts-droid-fallback not installed");
    return;
  }
  for (auto _ : state) {
    auto font = read_sfnt_font(program);
    benchmark::DoNotOptimize(font);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(program.size()));
}
BENCHMARK(BM_LoadSfntDroidFallback)->Unit(benchmark::kMillisecond);

// Despite the name it counts nothing. The callbacks are empty and is_hidden answers false, so the
// sink adds next to nothing to the timed run.
struct CountingSink : ContentSink {
  SinkResult draw_image(ImageDraw) override { return {}; }
  SinkResult draw_inline_image(ImageDraw) override { return {}; }
  void marked_content(const Document&, const ContentOperation&, const Dictionary*) override {}
  bool is_hidden(const Document&, const PdfObject&, const Dictionary*) override { return false; }
  void begin_text_show(int32_t, double, const std::optional<Rect>&, const Dictionary*) override {}
  void on_glyph(Glyph) override {}
};

void BM_SetFont100k(benchmark::State& state) {
  Document doc = new_document();
  std::string tounicode = "1 begincodespacerange <00> <FF> endcodespacerange\n100 beginbfchar\n";
  // substr(2) drops the two leading zeros, giving the one-byte codes that the codespace <00> to
  // <FF> calls for. For c = 5 the line is "<05> <0046>".
  for (int c = 0; c < 100; ++c) tounicode += "<" + hex4(c).substr(2) + "> <" + hex4(c + 0x41) + ">\n";
  tounicode += "endbfchar\n";
  set_object(doc, 10, PdfObject::stream(Dictionary{}, StreamData::owned(Bytes(tounicode.begin(), tounicode.end()))));
  // The font reaches the CMap through its reference to object 10, and the resources reach the font
  // as F1, the name the content stream has to use.
  set_object(doc, 11, PdfObject::dict(Dictionary{{"Subtype", name_object("TrueType")},
                                                 {"BaseFont", name_object("ABCDEF+Arial,Bold")},
                                                 {"Encoding", name_object("WinAnsiEncoding")},
                                                 {"ToUnicode", PdfObject::reference(10)}}));
  const Dictionary resources{{"Font", PdfObject::dict(Dictionary{{"F1", PdfObject::reference(11)}})}};
  std::string content = "BT\n";
  for (int i = 0; i < 100'000; ++i) content += "/F1 12 Tf\n";
  content += "ET\n";
  CountingSink sink;
  for (auto _ : state) {
    // A new context for every iteration keeps state held in it from carrying over, so each run
    // starts with a first use of the font, followed by 99,999 repeats.
    ContentContext ctx(doc);
    ctx.fonts = &pdf_font_hooks();
    auto r = run_content_stream(ctx, std::span(reinterpret_cast<const uint8_t*>(content.data()), content.size()),
                                &resources, kIdentityMatrix, sink);
    if (!r) state.SkipWithError(r.error().c_str());
  }
  // Counts Tf operators, so the reported rate is font settings per second.
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * 100'000);
}
BENCHMARK(BM_SetFont100k)->Unit(benchmark::kMillisecond);

std::set<uint16_t> cjk_glyphs(const Bytes& program) {
  std::set<uint16_t> out;
  const auto sfnt = read_sfnt_font(program);
  // Stops at 200 distinct glyphs or at the end of the code range. Codes that give glyph 0, the
  // missing glyph, are passed over, and the set merges codes sharing a glyph, so more than 200
  // codes may be tried. If the font cannot be read, the loop does not start and the set is empty.
  for (uint32_t c = 0x4E00; sfnt && out.size() < kSubsetGlyphs && c < 0xA000; ++c) {
    if (const uint32_t g = glyph_for_code(*sfnt, c)) out.insert(static_cast<uint16_t>(g));
  }
  return out;
}

void BM_SubsetDroidFallback200(benchmark::State& state) {
  const Bytes program = read_all(kDroid);
  if (program.empty()) {
    state.SkipWithError("fonts-droid-fallback not installed");
    return;
  }
  // Picking the glyphs parses the font once, so it is done ahead of the loop to keep that cost out
  // of the subsetting time.
  const auto used = cjk_glyphs(program);
  size_t out_size = 0;
  for (auto _ : state) {
    auto subset = subset_truetype(program, used);
    // A failed subset shows up as a subset_bytes counter of 0; the run itself goes on.
    out_size = subset ? subset->size() : 0;
    benchmark::DoNotOptimize(subset);
  }
  state.counters["subset_bytes"] = static_cast<double>(out_size);
}
BENCHMARK(BM_SubsetDroidFallback200)->Unit(benchmark::kMillisecond);

}  // namespace
