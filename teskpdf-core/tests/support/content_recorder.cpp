// The recording content sink and font hooks used by the content tests.
#include "content_recorder.hpp"

#include <map>
#include <memory>

namespace tesk::testing {

namespace {

using namespace tesk::pdf;

// Fonts are opaque to the interpreter: a name stands in for each, kept alive here.
struct FontNames {
  // Entries are added and never removed, so a pointer handed out by font() stays valid and unique
  // for the life of the process.
  std::map<std::string, std::shared_ptr<std::string>> by_name;
  // Gives the same handle each time for the same name, making the string on first use. Equal names
  // therefore give equal pointers, which is what name_of relies on.
  SharedFont font(const std::string& name) {
    auto& slot = by_name[name];
    if (!slot) slot = std::make_shared<std::string>(name);
    // Shares ownership of the string but points at its address as if it were a font. The pointer
    // serves only as an identity: no PdfFont lives there, so it must not be dereferenced.
    return SharedFont(slot, reinterpret_cast<const PdfFont*>(slot.get()));
  }
  // Finds the name by comparing addresses. A null font, or one these hooks did not make, gives "".
  std::string name_of(const PdfFont* f) const {
    for (const auto& [name, slot] : by_name) {
      if (reinterpret_cast<const PdfFont*>(slot.get()) == f) return name;
    }
    return "";
  }
};

FontNames& font_names() {
  static FontNames names;
  return names;
}

FontOutcome page_font(ContentContext&, const Dictionary*, std::string_view name) {
  return font_names().font(std::string(name));
}

// The font object is ignored, so all ExtGState fonts share one handle, and a Tf with the resource
// name "gs" would get that handle too.
std::optional<FontOutcome> state_font(ContentContext&, const PdfObject&) { return FontOutcome(font_names().font("gs")); }

// Stands in for real text showing: it copies the state and announces the show, but never advances
// tm and sends no glyphs to the sink.
SinkResult show(ContentContext&, std::span<const ContentOperand> items, const GraphicsState& gs, Matrix& tm,
                const Dictionary* resources, ContentSink& sink) {
  ShownText s;
  s.ctm = gs.ctm;
  s.tm = tm;
  s.clip = gs.clip;
  s.font = font_names().name_of(gs.font.get());
  s.font_size = gs.font_size;
  s.character_spacing = gs.character_spacing;
  s.word_spacing = gs.word_spacing;
  s.horizontal_scaling = gs.horizontal_scaling;
  s.leading = gs.leading;
  s.rise = gs.rise;
  s.render_mode = gs.render_mode;
  s.fill_alpha = gs.fill_alpha;
  s.fill_colour_space = gs.fill_colour_space;
  // Copies the component values themselves, so the record does not change when the graphics state
  // does.
  s.fill_components = *gs.fill_components;
  // The operands' texts are joined with no separator.
  for (const ContentOperand& item : items) s.items += operand_debug_text(item);
  shown_texts().push_back(std::move(s));
  sink.begin_text_show(gs.render_mode, gs.fill_alpha, gs.clip, resources);
  return {};
}

constexpr FontHooks kRecordingHooks{page_font, state_font, show};

std::string data_text(std::span<const uint8_t> data) { return std::string(data.begin(), data.end()); }

}  // namespace

SinkResult RecordingSink::draw_image(ImageDraw draw) {
  events.push_back("image " + std::get<XObjectImage>(draw.source).name);
  paints.push_back(std::move(draw.fill));
  image_ctms.push_back(draw.ctm);
  // The failure comes after the recording, so a failed draw still leaves its event, paint and CTM.
  // Paint k and CTM k thus belong to the k-th image event, XObject and inline images counted
  // together.
  if (fail_images) return tl::unexpected(*fail_images);
  return {};
}

SinkResult RecordingSink::draw_inline_image(ImageDraw draw) {
  const auto& img = std::get<InlineImage>(draw.source);
  events.push_back("inline " + operand_debug_text(ContentOperand::dict(*img.entries)) + " " + data_text(img.data));
  paints.push_back(std::move(draw.fill));
  image_ctms.push_back(draw.ctm);
  if (fail_images) return tl::unexpected(*fail_images);
  return {};
}

void RecordingSink::marked_content(const Document&, const ContentOperation& operation, const Dictionary*) {
  events.push_back("marked " + std::string(operation.op));
}

bool RecordingSink::is_hidden(const Document&, const PdfObject&, const Dictionary*) {
  events.push_back("hidden?");
  return hide_forms;
}

void RecordingSink::begin_text_show(int32_t, double, const std::optional<Rect>&, const Dictionary*) {
  events.push_back("text");
}

void RecordingSink::on_glyph(Glyph) { events.push_back("glyph"); }

const FontHooks& recording_font_hooks() { return kRecordingHooks; }

// One list for the whole process: results of an earlier run are gone once run_recorded is called
// again, so copy what must be kept.
std::vector<ShownText>& shown_texts() {
  static std::vector<ShownText> texts;
  return texts;
}

ContentResult run_recorded(const Document& doc, std::string_view content, const Dictionary* resources,
                           RecordingSink& sink, bool soft_masks) {
  shown_texts().clear();
  ContentContext ctx(doc);
  ctx.fonts = &recording_font_hooks();
  ctx.run_soft_mask_groups = soft_masks;
  // A view, not a copy: the content text has to stay alive until the run returns.
  const std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(content.data()), content.size());
  return run_content_stream(ctx, bytes, resources, kIdentityMatrix, sink);
}

}  // namespace tesk::testing
