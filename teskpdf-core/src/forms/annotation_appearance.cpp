// Appearance streams of the annotations the engine writes: highlight and strike-out fills,
// underlines, note icons, ink strokes, mark shapes, free text through the text appearance
// generator and signature stamps, each stored as the annotation's normal appearance.
#include "forms/annotation_appearance.hpp"

#include <algorithm>
#include <cmath>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "core/filters.hpp"
#include "core/model_text.hpp"
#include "core/pages.hpp"
#include "forms/annotation_records.hpp"
#include "forms/annotation_writer.hpp"
#include "forms/annotations.hpp"
#include "forms/appearance_streams.hpp"
#include "forms/form_flags.hpp"
#include "forms/signature_stamp.hpp"
#include "forms/widget_text.hpp"

namespace tesk::pdf {
namespace {

// Draws an annotation by writing PDF operators as text and storing them as a form stream that its
// AP entry points to. build_annotation_appearance first fills in missing Type, F and Rect entries,
// then takes a copy of the dictionary, reads colour, opacity and border from it, and branches on
// the subtype. The small helpers format numbers and build the form dictionaries, and store_form
// adds the stream and links it. Free text and stamps hand the drawing to other generators, and
// they are the branches that can return an error.
constexpr double kMinStrikeWidth = 0.5;
constexpr double kMinUnderlinePad = 0.5;
constexpr double kLineWidthDivisor = 16;
constexpr double kUnderlineRise = 7;  // the line sits 1/7 of the quad's height above its bottom
// Numbers in one quad, as four x and y pairs. The code takes the first two pairs as the top edge
// and the last two as the bottom edge, each in the same direction.
constexpr size_t kQuad = 8;

// Both icons are drawn with y pointing down: the matrix flips the axis and moves the origin to 4,
// 12. It stays in force to the end of the stream, so an icon has to come last.
constexpr std::string_view kLinedNote = "1 0 0 -1 4 12 cm\n0 g\n0 0 8 1 re\n0 2 8 1 re\n0 4 8 1 re\n0 6 8 1 re\nf\n";
constexpr std::string_view kSpeechBubble =
    "1 0 0 -1 4 12 cm\n0 g\n.09 0 m\n.03 0 0 .04 0 .09 c\n0 5.9 l\n0 5.95 .04 6 .09 6 c\n6 6 l\n8 8 l\n8 .08 l\n"
    "8 .02 7.96 -.01 7.91 -.01 c\n.1 -.01 l\nh\nf\n";

// The template with each "{}" replaced, in order, by the next number as a web page writes it.
std::string numbers(std::string_view tpl, std::initializer_list<double> values) {
  // Template and values have to match in number: a "{}" without a value stays in the output as it
  // is, and a surplus value is dropped.
  std::string out;
  auto next = values.begin();
  for (size_t i = 0; i < tpl.size(); ++i) {
    if (tpl[i] == '{' && i + 1 < tpl.size() && tpl[i + 1] == '}' && next != values.end()) {
      out += number_to_js_text(*next++);
      ++i;
    } else {
      out.push_back(tpl[i]);
    }
  }
  return out;
}

std::string join(const std::vector<std::string>& lines) {
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i) out.push_back('\n');
    out += lines[i];
  }
  return out;
}

// A value that is no number becomes 0 instead of being skipped, so the coordinates after it keep
// their places in the pairs. Anything but an array gives an empty list.
std::vector<double> number_list(const Document& doc, const PdfObject& value) {
  std::vector<double> out;
  const Array* items = resolve_reference(doc, value).array_if();
  if (!items) return out;
  out.reserve(items->size());
  for (const PdfObject& item : *items) {
    const PdfObject& v = resolve_reference(doc, item);
    out.push_back(v.is_number() ? v.as_number() : 0);
  }
  return out;
}

PdfObject rect_array(const Rect& r) {
  const double v[4] = {r.llx, r.lly, r.urx, r.ury};
  return PdfObject::array(number_array(v));
}

PdfObject identity_matrix() {
  const double m[6] = {1, 0, 0, 1, 0, 0};
  return PdfObject::array(number_array(m));
}

PdfObject empty_dict() { return PdfObject::dict(Dictionary{}); }

// Returns a whole Resources dictionary with one graphics state; the name has to equal the one the
// content selects with gs.
PdfObject ext_gstate(std::string_view name, Dictionary state) {
  return PdfObject::dict(Dictionary{
      {"ExtGState", PdfObject::dict(Dictionary{{std::string(name), PdfObject::dict(std::move(state))}})}});
}

// The NaN test is needed because NaN < 1 is false and would let the value through.
double at_least_one(double v) { return std::isnan(v) || v < 1 ? 1 : v; }

// Replaces the whole AP dictionary, so earlier rollover and down appearances go along with the old
// normal one.
void set_normal_appearance(Document& doc, uint32_t number, Reference form) {
  set_object_entry(doc, number, "AP", PdfObject::dict(Dictionary{{"N", PdfObject(form)}}));
}

void store_form(Document& doc, uint32_t number, const std::string& content, Dictionary dict) {
  const Reference form = add_raw_stream_object(doc, Bytes(content.begin(), content.end()), std::move(dict));
  set_normal_appearance(doc, number, form);
}

Dictionary form_dict(PdfObject bbox) {
  return Dictionary{{"Type", name_object("XObject")}, {"Subtype", name_object("Form")}, {"BBox", std::move(bbox)}};
}

EngineError appearance_error(const AppearanceContext& ctx, std::string_view message) {
  return ctx.errors.flagged(ErrorCode::UNSUPPORTED, message);
}

// Presents the annotation as a multiline text field, so that the generator for form fields can lay
// out its text. The field is a temporary value; the annotation's own number goes with the request.
tl::expected<void, EngineError> free_text(Document& doc, uint32_t number, const Dictionary& dict,
                                          const PdfObject* original_rect, int64_t rotation, AppearanceContext& ctx) {
  Dictionary field;
  if (original_rect) field.push_back("Rect", clone_object(*original_rect));
  field.push_back("FT", name_object("Tx"));
  field.push_back("Ff", PdfObject::integer(kFieldMultiline));
  field.push_back("V", text_string_object(annotation_contents(dict, doc)));
  if (const PdfObject* da = dict.find("DA")) field.push_back("DA", clone_object(*da));
  // An explicit zero border.
  const double border[3] = {0, 0, 0};
  field.push_back("Border", PdfObject::array(number_array(border)));
  field.push_back("MK", PdfObject::dict(Dictionary{{"R", PdfObject::integer(rotation)}}));
  const PdfObject holder = PdfObject::dict(std::move(field));
  const auto [w, h] = rect_size(doc, holder);
  std::string text = field_value_text(doc, holder);
  auto outcome = build_text_appearance(TextAppearanceRequest{doc, holder, number, w, h, std::move(text), ctx});
  if (!outcome) return tl::unexpected(std::move(outcome.error()));
  // The generator reports a missing glyph as an outcome, not an error; free text has to turn it
  // into a refusal here.
  if (*outcome == TextAppearanceOutcome::UnsupportedGlyph) return tl::unexpected(appearance_error(ctx, kFreeTextGlyphError));
  return {};
}

}  // namespace

tl::expected<void, EngineError> build_annotation_appearance(Document& doc, uint32_t number, int64_t rotation,
                                                            AppearanceContext& ctx) {
  const PdfObject self = PdfObject::reference(number);
  const Dictionary* before = resolve_reference(doc, self).dict_or_stream_dict();
  if (!before) return {};
  // Cloned before the defaults are written, because free text has to know the Rect the annotation
  // came with, or that it had none.
  const std::optional<PdfObject> original_rect =
      before->find("Rect") ? std::optional<PdfObject>(clone_object(*before->find("Rect"))) : std::nullopt;
  if (dict_get(doc, *before, "Type").is_null()) set_object_entry(doc, number, "Type", name_object("Annot"));
  // Flag value 4 is Print in PDF, so an annotation without flags still appears on paper. The
  // dictionary is looked up again because the step before may have changed the object.
  if (!resolve_reference(doc, self).dict_or_stream_dict()->find("F")) set_object_entry(doc, number, "F", PdfObject::integer(4));
  if (!resolve_reference(doc, self).dict_or_stream_dict()->find("Rect")) {
    const double r[4] = {0, 0, kNoteIconSize, kNoteIconSize};
    set_object_entry(doc, number, "Rect", PdfObject::array(number_array(r)));
  }
  // Copied: the drawing adds objects, which may move nothing but keeps the code simple to read.
  const Dictionary dict = clone_dict(*resolve_reference(doc, self).dict_or_stream_dict());

  const std::string subtype = annotation_subtype(dict, doc);
  const PdfObject* rect_value = dict.find("Rect");
  // A Rect that cannot be read falls back to the note icon's square at the origin for drawing.
  const Rect rect = (rect_value ? read_rect(doc, *rect_value) : std::nullopt).value_or(Rect{0, 0, kNoteIconSize, kNoteIconSize});
  const std::vector<double> c = annotation_colour_components(dict, doc);
  // Without a colour the annotation is drawn in 1 0.85 0.2, a yellow.
  const double r = c.size() > 0 ? c[0] : 1, g = c.size() > 1 ? c[1] : 0.85, b = c.size() > 2 ? c[2] : 0.2;
  const double opacity = annotation_opacity(dict, doc);
  const double bw = annotation_border_width(dict, doc);
  const std::string marker = decode_text_string(dict_get(doc, dict, kBrimelKind));
  const double W = at_least_one(rect.urx - rect.llx), H = at_least_one(rect.ury - rect.lly);
  // Read before anything is drawn; the fallback underline and the plain square keep an appearance
  // that already exists.
  const bool has_ap = !dict_get(doc, dict, "AP").is_null();

  if (subtype == "Highlight" || subtype == "StrikeOut") {
    const bool highlight = subtype == "Highlight";
    const std::vector<double> q = number_list(doc, dict_get(doc, dict, "QuadPoints"));
    std::vector<std::string> lines{numbers("q /GS0 gs {} {} {} rg {} {} {} RG", {r, g, b, r, g, b})};
    // Only whole quads are drawn: 12 numbers give one quad and the last 4 are ignored.
    for (size_t i = 0; i + kQuad <= q.size(); i += kQuad) {
      const double* p = &q[i];
      if (highlight) {
        // The third and fourth corners are swapped against their stored order. Taken as stored,
        // the path would cross itself and fill two triangles.
        lines.push_back(numbers("{} {} m {} {} l {} {} l {} {} l h f", {p[0], p[1], p[2], p[3], p[6], p[7], p[4], p[5]}));
      } else {
        const double w = std::max(std::hypot(p[0] - p[4], p[1] - p[5]) / kLineWidthDivisor, kMinStrikeWidth);
        lines.push_back(numbers("{} w {} {} m {} {} l S",
                                {w, (p[0] + p[4]) / 2, (p[1] + p[5]) / 2, (p[2] + p[6]) / 2, (p[3] + p[7]) / 2}));
      }
    }
    lines.push_back("Q");
    // BBox equals the annotation's Rect, so the page coordinates in the content land where they
    // are written.
    Dictionary form = form_dict(rect_array(rect));
    // Multiply lets the text under a highlight show through; a strike-out is painted normally on
    // top.
    form.push_back("Resources", ext_gstate("GS0", Dictionary{{"Type", name_object("ExtGState")},
                                                             {"ca", number_object(opacity)},
                                                             {"CA", number_object(opacity)},
                                                             {"BM", name_object(highlight ? "Multiply" : "Normal")}}));
    store_form(doc, number, join(lines), std::move(form));
    return {};
  }

  if (subtype == "Underline") {
    const std::vector<double> q = number_list(doc, dict_get(doc, dict, "QuadPoints"));
    // With no complete quad the code falls through to a plain line along the bottom of the Rect.
    if (q.size() >= kQuad) {
      std::vector<std::string> lines{numbers("{} {} {} RG", {r, g, b})};
      double min_x = INFINITY, min_y = INFINITY, max_x = -INFINITY, max_y = -INFINITY, pad = kMinUnderlinePad;
      for (size_t i = 0; i + kQuad <= q.size(); i += kQuad) {
        const double* p = &q[i];
        const double length = std::max(std::hypot(p[0] - p[4], p[1] - p[5]), 1.0);
        const double w = length / kLineWidthDivisor;
        // Each end moves a seventh of the way from the bottom corner to the top one, which also
        // works for slanted text. With the bottom at 100 and the top at 114 the line sits at 102
        // and is 0.875 wide.
        lines.push_back(numbers("{} w\n{} {} m\n{} {} l\nS",
                                {w, p[4] + (p[0] - p[4]) / kUnderlineRise, p[5] + (p[1] - p[5]) / kUnderlineRise,
                                 p[6] + (p[2] - p[6]) / kUnderlineRise, p[7] + (p[3] - p[7]) / kUnderlineRise}));
        for (size_t k = 0; k < kQuad; k += 2) {
          // NaN coordinates are left out of the bounds.
          if (!std::isnan(p[k])) min_x = std::min(min_x, p[k]), max_x = std::max(max_x, p[k]);
          if (!std::isnan(p[k + 1])) min_y = std::min(min_y, p[k + 1]), max_y = std::max(max_y, p[k + 1]);
        }
        pad = std::max(pad, w);
      }
      const Rect box{min_x - pad, min_y - pad, max_x + pad, max_y + pad};
      // Rect is rewritten to the bounds of the quads plus the widest line. Rect and BBox have to
      // stay equal, or a viewer would scale the drawing to fit.
      set_object_entry(doc, number, "Rect", rect_array(box));
      Dictionary form = form_dict(rect_array(box));
      form.push_back("Matrix", identity_matrix());
      store_form(doc, number, join(lines) + "\n", std::move(form));
      return {};
    }
    if (has_ap) return {};
    // Drawn in a box that starts at 0, 0; the viewer moves it to the Rect.
    store_form(doc, number, numbers("q {} {} {} RG 1 w 0 1 m {} 1 l S Q", {r, g, b, W}),
               form_dict(rect_array(Rect{0, 0, W, H})));
    return {};
  }

  if (subtype == "Text") {
    const PdfObject& name = dict_get(doc, dict, "Name");
    const std::string icon = name.is_null() ? std::string("Note") : decode_text_object(name);
    std::string content = numbers("{} {} {} rg\n1 w\n0.5 0.5 15 15 re\nb\n", {r, g, b});
    // Only the name "Comment" gives the speech bubble; every other name, and a missing one, gives
    // the lined note.
    content += icon == "Comment" ? kSpeechBubble : kLinedNote;
    Dictionary form = form_dict(rect_array(Rect{0, 0, kNoteIconSize, kNoteIconSize}));
    form.push_back("Matrix", identity_matrix());
    form.push_back("Resources", empty_dict());
    store_form(doc, number, content, std::move(form));
    return {};
  }

  // Squares are split by their marker: a "mark" is outlined here, and any other square reaches the
  // filled branch further down.
  const bool mark_square = subtype == "Square" && marker == "mark";
  if (subtype == "Ink" || subtype == "Line" || subtype == "Circle" || mark_square) {
    const bool ink = subtype == "Ink";
    std::vector<std::string> lines{std::string("q ") + (ink ? "/GSInk gs " : "") +
                                   numbers("{} {} {} RG {} {} {} rg {} w 1 J 1 j", {r, g, b, r, g, b, bw})};
    if (ink) {
      const Array* list = dict_get(doc, dict, "InkList").array_if();
      if (list && !list->empty()) {
        for (const PdfObject& element : *list) {
          const std::vector<double> n = number_list(doc, element);
          // The first pair starts the stroke and the others continue it; an odd number at the end
          // is dropped.
          for (size_t i = 0; i + 1 < n.size(); i += 2) {
            lines.push_back(numbers(i == 0 ? "{} {} m" : "{} {} l", {n[i], n[i + 1]}));
          }
          lines.push_back("S");
        }
      }
    } else if (mark_square) {
      // Moved inwards by half the line width so the stroke stays inside the Rect. A 100 by 50 Rect
      // at the origin with width 2 draws 1 1 98 48.
      const double half = bw / 2;
      lines.push_back(numbers("{} {} {} {} re S",
                              {rect.llx + half, rect.lly + half, (rect.urx - rect.llx) - bw, (rect.ury - rect.lly) - bw}));
    } else if (subtype == "Line") {
      std::vector<double> l = number_list(doc, dict_get(doc, dict, "L"));
      // Padded with zeros to four numbers, so a short or missing L cannot be read past its end.
      l.resize(std::max<size_t>(l.size(), 4), 0);
      lines.push_back(numbers("{} {} m {} {} l S", {l[0], l[1], l[2], l[3]}));
    } else {
      const double cx = (rect.llx + rect.urx) / 2, cy = (rect.lly + rect.ury) / 2;
      // The ellipse is four curves, starting at the right and passing top, left and bottom. The
      // handle factor sets how far the control points lie along the radii.
      const double rx = (rect.urx - rect.llx) / 2, ry = (rect.ury - rect.lly) / 2, k = kEllipseHandle;
      lines.push_back(numbers("{} {} m", {cx + rx, cy}));
      lines.push_back(numbers("{} {} {} {} {} {} c", {cx + rx, cy + k * ry, cx + k * rx, cy + ry, cx, cy + ry}));
      lines.push_back(numbers("{} {} {} {} {} {} c", {cx - k * rx, cy + ry, cx - rx, cy + k * ry, cx - rx, cy}));
      lines.push_back(numbers("{} {} {} {} {} {} c", {cx - rx, cy - k * ry, cx - k * rx, cy - ry, cx, cy - ry}));
      lines.push_back(numbers("{} {} {} {} {} {} c f", {cx + k * rx, cy - ry, cx + rx, cy - k * ry, cx + rx, cy}));
    }
    lines.push_back("Q");
    Dictionary form = form_dict(rect_array(rect));
    if (ink) {
      // The ink opacity is stored on the form as well as in its graphics state.
      form.push_back(std::string(kBrimelInkOpacity), number_object(opacity));
      form.push_back("Resources", ext_gstate("GSInk", Dictionary{{"Type", name_object("ExtGState")},
                                                                 {"CA", number_object(opacity)},
                                                                 {"ca", number_object(opacity)}}));
    } else {
      form.push_back("Resources", empty_dict());
    }
    store_form(doc, number, join(lines), std::move(form));
    return {};
  }

  if (subtype == "Square") {
    if (has_ap) return {};
    store_form(doc, number, numbers("q {} {} {} rg 0 0 {} {} re f Q", {r, g, b, W, H}),
               form_dict(rect_array(Rect{0, 0, W, H})));
    return {};
  }

  // Free text without this marker entry is left with the appearance it has.
  if (subtype == "FreeText" && !dict_get(doc, dict, kBrimelKind).is_null()) {
    return free_text(doc, number, dict, original_rect ? &*original_rect : nullptr, rotation, ctx);
  }

  if (subtype == "Stamp") {
    const Stream* image = dict_get(doc, dict, kBrimelImage).stream_if();
    // A stamp without an embedded image is no error; its appearance stays as it was.
    if (!image) return {};
    auto bytes = decode_stream_object(doc, *image);
    // A stream that cannot be decoded and one that is not a readable PNG give the same message.
    if (!bytes) return tl::unexpected(appearance_error(ctx, kSignatureNotPngError));
    auto png = read_stamp_png(*bytes);
    if (!png) return tl::unexpected(appearance_error(ctx, kSignatureNotPngError));
    set_normal_appearance(doc, number, add_stamp_form(doc, *png, rect, rotation));
  }
  // Other subtypes succeed without a new appearance, though the defaults for Type, F and Rect have
  // been written by now.
  return {};
}

}  // namespace tesk::pdf
