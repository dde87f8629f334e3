// Every page of the given PDF files through the content interpreter with a counting sink, as
// one whole process, to set beside `mutool trace` (bench/content_vs_mutool.sh). Prints the
// pages, content bytes, lexing speed, run time and the largest decoded content stream.
// With --fonts, Tf and ExtGState fonts are loaded by the font code; with --glyphs, text is shown
// too and every glyph is printed as mutool trace's <g> lines have it (page, text, origin in user
// space, advance, the x and y axes), for comparing the two side by side.
//   content_trace [--fonts|--glyphs] FILE...
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string_view>

#include "jobs/jobopen.hpp"
#include "content_recorder.hpp"
#include "jobs/planned.hpp"
#include "text/content_interpreter.hpp"
#include "text/content_lexer.hpp"
#include "text/content_resources.hpp"
#include "text/pdffont.hpp"
#include "text/text.hpp"

using namespace tesk::pdf;

namespace {

using tesk::testing::CountingSink;

using Clock = std::chrono::steady_clock;
double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

}  // namespace

int main(int argc, char** argv) {
  int first = 1;
  const bool fonts = argc > 1 && std::string_view(argv[1]) == "--fonts";
  const bool glyphs = argc > 1 && std::string_view(argv[1]) == "--glyphs";
  if (fonts || glyphs) ++first;
  if (argc <= first) {
    std::fprintf(stderr, "usage: content_trace [--fonts|--glyphs] FILE...\n");
    return 2;
  }
  uint64_t pages = 0, failures = 0, content_bytes = 0, tokens = 0, largest = 0;
  double lex_seconds = 0, run_seconds = 0;
  CountingSink sink;
  uint64_t page_number = 0;
  if (glyphs) {
    sink.on_each_glyph = [&page_number](const Glyph& g) {
      const std::string text = g.text ? *g.text : std::string("\xEF\xBF\xBD");
      std::printf("g %llu \"%s\" %.9g %.9g %.9g %.9g %.9g %.9g %.9g\n", static_cast<unsigned long long>(page_number),
                  text.c_str(), g.origin[0], g.origin[1], g.advance, g.x_axis[0], g.x_axis[1], g.y_axis[0], g.y_axis[1]);
    };
  }
  for (int i = first; i < argc; ++i) {
    auto bytes = std::make_shared<Bytes>();
    std::ifstream in(argv[i], std::ios::binary | std::ios::ate);
    if (!in) continue;
    bytes->resize(static_cast<size_t>(in.tellg()));
    in.seekg(0);
    in.read(reinterpret_cast<char*>(bytes->data()), static_cast<std::streamsize>(bytes->size()));
    auto doc = open_job_document(SharedBytes(std::move(bytes)), std::nullopt, "extractText", 1ull << 31, 100'000, false);
    if (!doc) continue;
    auto list = collect_job_pages(doc->document);
    if (!list) continue;
    for (const JobPage& page : *list) {
      ++pages;
      page_number = pages;
      const Document& d = doc->document;
      auto content = page_content_bytes(d, *page.dictionary);
      if (!content) {
        ++failures;
        continue;
      }
      content_bytes += content->size();
      largest = std::max<uint64_t>(largest, content->size());
      const auto lex_start = Clock::now();
      ContentCursor cursor{*content, 0};
      for (;;) {
        auto t = next_content_token(cursor, 0);
        if (!t || t->kind == ContentTokenKind::End) break;
        ++tokens;
      }
      lex_seconds += seconds_since(lex_start);
      const auto run_start = Clock::now();
      std::optional<Dictionary> resources = merged_page_resources(d, *page.dictionary);
      ContentContext ctx(d);
      ctx.run_soft_mask_groups = true;
      if (fonts) ctx.fonts = &pdf_font_hooks();
      if (glyphs) ctx.fonts = &text_font_hooks();
      if (!run_content_stream(ctx, *content, resources ? &*resources : nullptr, kIdentityMatrix, sink)) ++failures;
      run_seconds += seconds_since(run_start);
    }
  }
  std::printf("pages %llu failed %llu content_bytes %llu tokens %llu largest_content %llu sink_calls %llu\n",
              static_cast<unsigned long long>(pages), static_cast<unsigned long long>(failures),
              static_cast<unsigned long long>(content_bytes), static_cast<unsigned long long>(tokens),
              static_cast<unsigned long long>(largest), static_cast<unsigned long long>(sink.calls));
  std::printf("lex_MB_per_s %.1f run_s %.3f\n", lex_seconds > 0 ? content_bytes / lex_seconds / 1e6 : 0.0, run_seconds);
  return 0;
}
