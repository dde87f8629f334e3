// Fuzz target for a whole content run: the input is the page content and also the content of
// the form, tiling pattern and soft-mask group its resources name, so nesting is exercised.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <variant>

#include "core/model.hpp"
#include "text/content_interpreter.hpp"
#include "text/content_sink.hpp"

using namespace tesk::pdf;

namespace {

// Builds a small document around the input, runs it through run_content_stream and aborts when a
// result breaks what the sink or the caller relies on. The sink adds up what it is handed, and
// that same counter decides which content it reports as hidden. The entry point adds the streams
// first, because the resource dictionary refers to them by object number, and then gives each
// nested stream its own clone of that dictionary.
class CountingSink : public ContentSink {
 public:
  SinkResult draw_image(ImageDraw draw) override {
    if (!draw.fill.components) std::abort();
    ++calls;
    return {};
  }
  SinkResult draw_inline_image(ImageDraw draw) override {
    // std::get throws if the draw holds any other source, so a wrong variant does not pass
    // quietly.
    const auto& img = std::get<InlineImage>(draw.source);
    if (!img.entries) std::abort();
    // The extra 1 lets an image with no data still move the counter.
    calls += img.data.size() + 1;
    return {};
  }
  void marked_content(const Document&, const ContentOperation& op, const Dictionary*) override { calls += op.operands.size(); }
  // Hides one call in eight by count: a counter at 7 becomes 8, and 8 & 7 is 0.
  bool is_hidden(const Document&, const PdfObject&, const Dictionary*) override { return (++calls & 7) == 0; }
  void begin_text_show(int32_t, double, const std::optional<Rect>&, const Dictionary*) override { ++calls; }
  void on_glyph(Glyph) override { ++calls; }
  size_t calls = 0;
};

PdfObject name(std::string_view n) { return name_object(n); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const Bytes content(data, data + size);
  Document doc = new_document();
  const uint32_t image = add_stream_object(doc, {}, {{"Subtype", name("Image")}});
  const uint32_t fm = add_stream_object(doc, content, {{"Subtype", name("Form")}, {"BBox", PdfObject::array({
      PdfObject::integer(0), PdfObject::integer(0), PdfObject::integer(10), PdfObject::integer(10)})}});
  const uint32_t cell = add_stream_object(doc, content, {{"PatternType", PdfObject::integer(1)}});
  const uint32_t group = add_stream_object(doc, content, {{"Subtype", name("Form")}});
  // The profile stream is empty yet declares four components, so CS0 has a count but no profile
  // data.
  const uint32_t icc = add_stream_object(doc, {}, {{"N", PdfObject::integer(4)}});
  Dictionary resources{
      {"XObject", PdfObject::dict(Dictionary{{"Fm", PdfObject::reference(fm)}, {"Im", PdfObject::reference(image)}})},
      {"Pattern", PdfObject::dict(Dictionary{{"P0", PdfObject::reference(cell)}})},
      {"ColorSpace", PdfObject::dict(Dictionary{{"CS0", PdfObject::array({name("ICCBased"), PdfObject::reference(icc)})}})},
      {"ExtGState", PdfObject::dict(Dictionary{{"GS0", PdfObject::dict(Dictionary{
          {"ca", PdfObject::real(0.5)},
          {"SMask", PdfObject::dict(Dictionary{{"G", PdfObject::reference(group)}})}})}})},
  };
  // The nested streams use the page's resources, so each can start the others again.
  for (uint32_t n : {fm, cell, group}) set_object_entry(doc, n, "Resources", PdfObject::dict(clone_dict(resources)));
  ContentContext ctx(doc);
  ctx.run_soft_mask_groups = true;
  CountingSink sink;
  auto r = run_content_stream(ctx, content, &resources, kIdentityMatrix, sink);
  // Damaged content may fail, but a failure must come with a message.
  if (!r && r.error().empty()) std::abort();
  return 0;
}
