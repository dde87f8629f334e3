// Text appearances as one job draws them: 2,000 single-line fields, and one multiline value
// of 256 KB to 1 MB (cost linear in the text), with the Liberation programs of Debian's
// fonts-liberation2 as assets and the fonts embedded at the end.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>
#include <vector>

#include "core/model_text.hpp"
#include "forms/appearance_fonts.hpp"
#include "forms/widget_text.hpp"

namespace {

using namespace tesk::pdf;

constexpr const char* kFontDir = "/usr/share/fonts/truetype/liberation2/";

// The map is keyed by the asset prefix plus the face's file name. One file that cannot be opened
// gives nullopt for the whole set, so a benchmark skips instead of timing a partial set of fonts.
std::optional<JobAssets> liberation_assets() {
  JobAssets assets;
  for (const StandardFace& f : standard_faces()) {
    const std::string path = kFontDir + std::string(f.asset_file);
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (!file) return std::nullopt;
    Bytes bytes;
    uint8_t buf[65536];
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, file)) > 0;) bytes.insert(bytes.end(), buf, buf + n);
    std::fclose(file);
    assets[std::string(kStandardFontAssetPrefix) + std::string(f.asset_file)] = std::move(bytes);
  }
  return assets;
}

// The files are read on the first call only; a failed load is kept too, so installing the fonts
// needs a new run.
const std::optional<JobAssets>& assets() {
  static const std::optional<JobAssets> a = liberation_assets();
  return a;
}

// Adds the form dictionary first, then `count` copies of `field`. The callers address the fields
// by number from 4 upwards, so another object added ahead of the loop would shift them.
Document form_with_fields(size_t count, const Dictionary& field) {
  Document doc = new_document();
  // A font size of 0 in DA means automatic sizing, and the fields have no DA of their own, so this
  // default applies to them.
  const uint32_t form = add_object(doc, PdfObject::dict({{"DA", PdfObject::string("/Helv 0 Tf 0 g")}})).number;
  set_object_entry(doc, 2, "AcroForm", PdfObject::reference(form));
  for (size_t i = 0; i < count; ++i) add_object(doc, PdfObject::dict(field));
  return doc;
}

void BM_SingleLineFields(benchmark::State& state) {
  if (!assets()) return state.SkipWithError("fonts-liberation2 not installed");
  const auto fields = static_cast<size_t>(state.range(0));
  const Dictionary field{{"FT", name_object("Tx")}, {"MK", PdfObject::dict({{"BC", PdfObject::array({PdfObject::integer(0)})}})}};
  for (auto _ : state) {
    // Building the document and copying the font files stay off the clock. Each iteration needs a
    // fresh context and document, since embedding finishes both.
    state.PauseTiming();
    Document doc = form_with_fields(fields, field);
    AppearanceContext ctx;
    ctx.errors.job = "fillForm";
    ctx.assets = *assets();
    state.ResumeTiming();
    for (uint32_t n = 4; n < 4 + fields; ++n) {
      auto out = build_text_appearance({doc, PdfObject::reference(n), n, 200, 20,
                                        "Field number " + std::to_string(n) + ", Grüße", ctx});
      if (!out) return state.SkipWithError(out.error().message.c_str());
    }
    // Runs once after the last field, inside the timed part, so its cost is spread over all fields
    // in per_field.
    embed_appearance_fonts(ctx, doc);
    benchmark::DoNotOptimize(doc.next_number);
  }
  // Inverting the rate gives time per field: 2,000 fields in 10 ms read as 5 us.
  state.counters["per_field"] =
      benchmark::Counter(static_cast<double>(fields), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_SingleLineFields)->Arg(2000)->Unit(benchmark::kMillisecond);

void BM_MultilineValue(benchmark::State& state) {
  if (!assets()) return state.SkipWithError("fonts-liberation2 not installed");
  const auto bytes = static_cast<size_t>(state.range(0));
  std::string value;
  const std::string words[] = {"appearance ", "stream ", "of ", "a ", "multiline ", "field\n", "with ", "Ünïcödé "};
  // The eight words repeat every 56 bytes with one newline among them. The last word is added
  // whole, so the value may exceed `bytes` by up to 11.
  for (size_t i = 0; value.size() < bytes; ++i) value += words[i % 8];
  const Dictionary field{{"FT", name_object("Tx")}, {"Ff", PdfObject::integer(kFieldMultiline)}};
  for (auto _ : state) {
    state.PauseTiming();
    Document doc = form_with_fields(1, field);
    AppearanceContext ctx;
    ctx.errors.job = "fillForm";
    ctx.assets = *assets();
    state.ResumeTiming();
    auto out = build_text_appearance({doc, PdfObject::reference(4), 4, 300, 1e6, value, ctx});
    if (!out) return state.SkipWithError(out.error().message.c_str());
    embed_appearance_fonts(ctx, doc);
    benchmark::DoNotOptimize(doc.next_number);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}
// Each size doubles the one before, so linear cost shows as doubling time and steady throughput.
BENCHMARK(BM_MultilineValue)->Arg(256 << 10)->Arg(512 << 10)->Arg(1 << 20)->Unit(benchmark::kMillisecond);

}  // namespace
