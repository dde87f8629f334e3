// Whole-process appearance drawing, timed beside `qpdf --generate-appearances` by
// widget_text_vs_qpdf.sh: loads IN, draws every text widget of every page with its own value
// through one appearance context (the Liberation programs of FONT_DIR), embeds the fonts and
// writes OUT. Prints the number of fields drawn.
//   widget_text IN.pdf OUT.pdf FONT_DIR
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

#include "core/pages.hpp"
#include "core/parser_load.hpp"
#include "core/writer.hpp"
#include "forms/appearance_fonts.hpp"
#include "forms/appearance_streams.hpp"
#include "forms/widget_text.hpp"

using namespace tesk::pdf;

namespace {

Bytes read_all(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fputs("usage: widget_text IN.pdf OUT.pdf FONT_DIR\n", stderr);
    return 2;
  }
  auto loaded = load_document(std::make_shared<const Bytes>(read_all(argv[1])));
  if (!loaded) {
    std::fputs("cannot load the input\n", stderr);
    return 1;
  }
  Document& doc = *loaded;
  AppearanceContext ctx;
  ctx.errors.job = "fillForm";
  for (const StandardFace& f : standard_faces()) {
    ctx.assets[std::string(kStandardFontAssetPrefix) + std::string(f.asset_file)] =
        read_all(std::string(argv[3]) + "/" + std::string(f.asset_file));
  }
  size_t drawn = 0;
  for (uint32_t page : collect_pages(doc)) {
    const Array* annots = dict_get_resolved(doc, PdfObject::reference(page), "Annots").array_if();
    if (!annots) continue;
    const Array widgets = *annots;
    for (const PdfObject& w : widgets) {
      const Reference* ref = w.reference_if();
      if (!ref || !dict_get_resolved(doc, w, "Subtype").is_name("Widget")) continue;
      const auto [width, height] = rect_size(doc, w);
      auto out = build_text_appearance({doc, w, ref->number, width, height, field_value_text(doc, w), ctx});
      if (!out) {
        std::fprintf(stderr, "%s\n", out.error().message.c_str());
        return 1;
      }
      ++drawn;
    }
  }
  embed_appearance_fonts(ctx, doc);
  const Bytes bytes = write_document_bytes(doc, std::nullopt);
  std::ofstream(argv[2], std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                 static_cast<std::streamsize>(bytes.size()));
  std::printf("%zu\n", drawn);
  return 0;
}
