// The annotation dictionary writer: one checked record stored into an annotation object (the
// geometry check, the keys it owns, geometry mapped back into page space, the private keys)
// and the object-table helpers the annotation editor uses around it.
#include "forms/annotation_writer.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <utility>

#include "core/model_text.hpp"
#include "forms/annotation_appearance.hpp"
#include "forms/annotation_dates.hpp"
#include "forms/annotation_records.hpp"
#include "forms/appearance_streams.hpp"
#include "jobs/jobopen.hpp"

namespace tesk::pdf {
namespace {

// NaN stands for a coordinate that is missing or not a number. Since inside() demands finite
// values, such a coordinate is refused by the geometry check and needs no separate error path.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// A fraction of the mark box's shorter side: a 20 by 10 box keeps its strokes 1 unit away from the
// edges.
constexpr double kMarkInset = 0.1;
constexpr double kAutoSizeFactor = 0.7;
constexpr double kMaxAutoSize = 12;
constexpr uint8_t kPngSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};

// The keys a record owns, cleared before it is written.
constexpr std::string_view kClearedKeys[] = {
    "AP", "QuadPoints", "InkList", "L", "DA", kBrimelKind, kBrimelMark, kBrimelText, kBrimelImage,
    kBrimelNote, kBrimelStatus, kBrimelCreatedAt, kBrimelModifiedAt, kBrimelQuotedText, "CreationDate", "M", "T",
    "Contents"};

// Replaces the first "{}" and no later one. A message without a placeholder comes back unchanged.
std::string fill(std::string_view message, std::string_view text) {
  std::string out(message);
  if (const size_t at = out.find("{}"); at != std::string::npos) out.replace(at, 2, text);
  return out;
}

// Null covers both an absent key and a value that is not a string, so callers handle the two
// alike. The text belongs to the record and must not outlive it.
const std::string* text_field(const json::Value& record, std::string_view key) {
  const json::Value* v = record.get(key);
  return v ? v->string_if() : nullptr;
}

std::optional<double> number_field(const json::Value& record, std::string_view key) {
  const json::Value* v = record.get(key);
  return v ? v->number_if() : std::nullopt;
}

// Works in view units with the edges included, so a point exactly on the page border passes. NaN
// and infinity fail.
bool inside(const PageView& view, double x, double y) {
  return std::isfinite(x) && std::isfinite(y) && x >= 0 && x <= view.width && y >= 0 && y <= view.height;
}

// The two readers differ in what a missing number becomes. NaN makes the check refuse it, while
// the zero form lets the writing code go on with a plain coordinate.
double at_or_nan(const std::vector<double>& n, size_t i) { return i < n.size() ? n[i] : kNaN; }
double at_or_zero(const std::vector<double>& n, size_t i) { return i < n.size() ? n[i] : 0; }

// Runs in view space before the object is touched, so a refusal here leaves the document as it
// was. Only fields the record has are looked at; absent geometry passes, and so does a box with
// fewer than four numbers, which set_annotation_rect later ignores.
tl::expected<void, EngineError> check_geometry(const json::Value& record, const PageView& view,
                                               const RecordContext& ctx) {
  const auto refuse = [&](std::string_view message) {
    return tl::unexpected(ctx.errors.flagged(ErrorCode::UNSUPPORTED, message));
  };
  if (const json::Value* box = record.get("box")) {
    const std::vector<double> n = json_number_list(*box);
    if (n.size() >= 4) {
      // Written as a negated "less than" so that NaN is refused too, because comparisons with NaN
      // are false. A box of 10, 10, 10, 30 has no width and is refused.
      if (!(n[0] < n[2] && n[1] < n[3])) return refuse(kBoxDimensionsError);
      // Two opposite corners are enough, since the box is parallel to the page edges.
      if (!inside(view, n[0], n[1]) || !inside(view, n[2], n[3])) return refuse(kOutsidePageError);
    }
  }
  if (const json::Value* at = record.get("at")) {
    const std::vector<double> n = json_number_list(*at);
    if (!inside(view, at_or_nan(n, 0), at_or_nan(n, 1))) return refuse(kOutsidePageError);
  }
  if (const json::Value* quads = record.get("quads"); quads && quads->is_array()) {
    for (const json::Value& quad : quads->as_array().items()) {
      const std::vector<double> n = json_number_list(quad);
      for (size_t i = 0; i < n.size(); i += 2) {
        // With an odd count the last x is paired with NaN, so the quad is refused instead of
        // losing a number.
        if (!inside(view, n[i], at_or_nan(n, i + 1))) return refuse(kOutsidePageError);
      }
    }
  }
  if (const json::Value* paths = record.get("paths"); paths && paths->is_array()) {
    for (const json::Value& path : paths->as_array().items()) {
      if (!path.is_array()) continue;
      for (const json::Value& point : path.as_array().items()) {
        const std::vector<double> n = json_number_list(point);
        // A point that is not an array gives an empty list, hence NaN twice, and is refused.
        // Contrast the path level above, where a non-array is skipped.
        if (!inside(view, at_or_nan(n, 0), at_or_nan(n, 1))) return refuse(kOutsidePageError);
      }
    }
  }
  return {};
}

// The kind decides first, and the mark is consulted only when the kind matches none of the names
// above it. Cross and check become Ink because they are drawn as strokes, so the subtype alone
// does not tell them from freehand ink; the private kind and mark keys do.
std::optional<std::string_view> subtype_of(std::string_view kind, const std::string* mark) {
  if (kind == "ink") return "Ink";
  if (kind == "comment") return "Text";
  if (kind == "freeText") return "FreeText";
  if (kind == "highlight") return "Highlight";
  if (kind == "underline") return "Underline";
  if (kind == "strikeout") return "StrikeOut";
  if (kind == "signature") return "Stamp";
  if (!mark) return std::nullopt;
  if (*mark == "dot") return "Circle";
  if (*mark == "box") return "Square";
  if (*mark == "cross" || *mark == "check") return "Ink";
  if (*mark == "text") return "FreeText";
  if (*mark == "line") return "Line";
  return std::nullopt;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The channel at positions i, i+1 of "#rrggbb"; 0 when it cannot be read.
double colour_channel(std::string_view colour, size_t i) {
  // Keeps the two reads below within the text, so a short colour gives 0 for the channels it
  // lacks.
  if (colour.size() < i + 2) return 0;
  const int hi = hex_value(colour[i]);
  const int lo = hex_value(colour[i + 1]);
  if (hi < 0 || lo < 0) return 0;
  // Scales 0 to 255 onto the 0 to 1 range of PDF colours: in "#80ff00" the digits at 1 and 2 give
  // 8 * 16 + 0 = 128, about 0.502.
  return (hi * 16 + lo) / 255.0;
}

// The caller must make sure that four bytes exist from the given position. Each byte is widened to
// unsigned before the shift, so a high first byte cannot run into a sign bit. Bytes 0, 0, 1, 44
// give 300.
uint32_t read_be_u32(std::span<const uint8_t> b, size_t at) {
  return (uint32_t{b[at]} << 24) | (uint32_t{b[at + 1]} << 16) | (uint32_t{b[at + 2]} << 8) | uint32_t{b[at + 3]};
}

}  // namespace

WriterPage writer_page(const NumberedPageBox& page) { return WriterPage{page.number, page.box, page_view(page.box)}; }

std::vector<double> json_number_list(const json::Value& value) {
  std::vector<double> out;
  const json::Array* items = value.array_if();
  if (!items) return out;
  out.reserve(items->size());
  // A bad element keeps its place as NaN. Dropping it would shift the later numbers and pair an x
  // with the wrong y.
  for (const json::Value& v : items->items()) out.push_back(v.number_if().value_or(kNaN));
  return out;
}

// Elements after the second are ignored, and a non-numeric element becomes NaN rather than making
// the pair fail.
std::optional<ViewPoint> json_number_pair(const json::Value& value) {
  const json::Array* items = value.array_if();
  if (!items || items->size() < 2) return std::nullopt;
  return ViewPoint{items->at(0).number_if().value_or(kNaN), items->at(1).number_if().value_or(kNaN)};
}

std::vector<std::vector<ViewPoint>> json_paths_to_points(const json::Value& paths) {
  std::vector<std::vector<ViewPoint>> out;
  const json::Array* items = paths.array_if();
  if (!items) return out;
  out.reserve(items->size());
  for (const json::Value& path : items->items()) {
    std::vector<ViewPoint> points;
    if (const json::Array* list = path.array_if()) {
      points.reserve(list->size());
      for (const json::Value& point : list->items()) {
        // Entries that are not pairs are left out, but the path itself is still added below even
        // when empty, so the result has one path for each input path.
        if (auto p = json_number_pair(point)) points.push_back(*p);
      }
    }
    out.push_back(std::move(points));
  }
  return out;
}

void set_annotation_rect(Document& doc, uint32_t number, const PageView& view, std::span<const double> box) {
  if (box.size() < 4) return;
  // The box is left, top, right, bottom in view space. page_rect turns it into page space, so
  // callers never have to think about the page's rotation or origin.
  const Rect r = page_rect(view, Rect{box[0], box[1], box[2], box[3]});
  const double values[4] = {r.llx, r.lly, r.urx, r.ury};
  set_object_entry(doc, number, "Rect", PdfObject::array(number_array(values)));
}

void set_ink_list(Document& doc, uint32_t number, const PageView& view,
                  const std::vector<std::vector<ViewPoint>>& paths) {
  Array list;
  list.reserve(paths.size());
  // The bounds start inverted so that the first finite coordinate replaces them. They are gathered
  // after mapping to page space, which keeps them right on rotated pages.
  double min_x = INFINITY, min_y = INFINITY, max_x = -INFINITY, max_y = -INFINITY;
  bool any = false;
  for (const std::vector<ViewPoint>& path : paths) {
    std::vector<double> coords;
    coords.reserve(path.size() * 2);
    for (const ViewPoint& p : path) {
      const ViewPoint q = map_point(view.to_page, p.x, p.y);
      coords.push_back(q.x);
      coords.push_back(q.y);
      if (std::isfinite(q.x)) {
        min_x = std::min(min_x, q.x);
        max_x = std::max(max_x, q.x);
        any = true;
      }
      if (std::isfinite(q.y)) {
        min_y = std::min(min_y, q.y);
        max_y = std::max(max_y, q.y);
        any = true;
      }
    }
    list.push_back(PdfObject::array(number_array(coords)));
  }
  set_object_entry(doc, number, "InkList", PdfObject::array(std::move(list)));
  // Without a finite coordinate there are no bounds to write, so the object's present Rect stays.
  if (!any) return;
  // Strokes spanning x 10 to 50 and y 20 to 30 give 8, 18, 52, 32, leaving room for line thickness
  // beyond the points.
  const double rect[4] = {min_x - kInkRectMargin, min_y - kInkRectMargin, max_x + kInkRectMargin,
                          max_y + kInkRectMargin};
  set_object_entry(doc, number, "Rect", PdfObject::array(number_array(rect)));
}

void store_page_annots(Document& doc, uint32_t page, const PdfObject& stored_annots, Array annots) {
  if (const Reference* ref = stored_annots.reference_if()) {
    auto it = doc.objects.find(ref->number);
    // Only one step is followed. If the reference leads to anything but an array, such as another
    // reference or a missing object, the page gets its own direct array in its place.
    if (it != doc.objects.end() && it->second.object.is_array()) {
      if (ObjectEntry* entry = object_for_update(doc, ref->number)) entry->object = PdfObject::array(std::move(annots));
      return;
    }
  }
  set_object_entry(doc, page, "Annots", PdfObject::array(std::move(annots)));
}

// Geometry is checked first, then old keys are cleared, common keys set, the kind's own geometry
// written, and the appearance built last. Refusals after the geometry check return with the object
// already partly rewritten.
tl::expected<void, EngineError> annotation_record_dict(Document& doc, const WriterPage& page, const json::Value& record,
                                                       uint32_t n, const RecordContext& ctx,
                                                       AppearanceContext& appearance) {
  const auto failure = [&](ErrorCode code, std::string_view message) {
    return tl::unexpected(ctx.errors.flagged(code, message));
  };
  const PageView& view = page.view;
  if (auto checked = check_geometry(record, view, ctx); !checked) return checked;

  // Many of these keys are set only for some kinds or when a field is present. Clearing them first
  // stops a rewritten annotation from keeping, for example, the QuadPoints of its former kind or
  // an outdated appearance.
  for (std::string_view key : kClearedKeys) remove_object_entry(doc, n, key);

  const std::string* kind_text = text_field(record, "kind");
  const std::string kind = kind_text ? *kind_text : std::string();
  const std::string* mark = text_field(record, "mark");
  const std::optional<std::string_view> subtype = subtype_of(kind, mark);
  if (!subtype) return failure(ErrorCode::UNSUPPORTED, fill(kUnwritableKindError, kind));
  set_object_entry(doc, n, "Subtype", name_object(*subtype));
  set_object_entry(doc, n, "P", PdfObject::reference(page.number));
  // 4 is the Print flag alone. The whole value is replaced, so flags the object had before do not
  // survive.
  set_object_entry(doc, n, "F", PdfObject::integer(4));
  const std::string* id = text_field(record, "id");
  // A missing id is stored as empty text, which the reader's annotation_id treats as no name and
  // replaces with an id based on the object number.
  set_object_entry(doc, n, "NM", text_string_object(id ? *id : std::string_view()));

  const std::string* colour_text = text_field(record, "colour");
  const std::string_view colour = colour_text ? std::string_view(*colour_text) : std::string_view("#000000");
  // The offsets step over the "#" and take two digits per channel.
  const double rgb[3] = {colour_channel(colour, 1), colour_channel(colour, 3), colour_channel(colour, 5)};
  set_object_entry(doc, n, "C", PdfObject::array(number_array(rgb)));
  set_object_entry(doc, n, kBrimelKind, text_string_object(kind));

  const std::string* note = text_field(record, "note");
  // Stored either way, so that an empty note can be told from no note at all.
  set_object_entry(doc, n, kBrimelNotePresent, PdfObject::boolean(note != nullptr));
  if (note) {
    set_object_entry(doc, n, "Contents", text_string_object(*note));
    set_object_entry(doc, n, kBrimelNote, text_string_object(*note));
    // RC is the rich text form of Contents; left in place it would still carry the old wording.
    remove_object_entry(doc, n, "RC");
  }
  if (const std::string* author = text_field(record, "author")) set_object_entry(doc, n, "T", text_string_object(*author));
  if (const std::string* status = text_field(record, "status")) {
    set_object_entry(doc, n, kBrimelStatus, text_string_object(*status));
    set_object_entry(doc, n, "StateModel", text_string_object("Review"));
    // The reader turns Completed back into resolved and None into open, and lets these override
    // the private status.
    set_object_entry(doc, n, "State", text_string_object(*status == "resolved" ? "Completed" : "None"));
  }
  struct DateKey {
    std::string_view json, pdf, own;
  };
  // Each date is kept twice: as a PDF date for other programs, and as the record's own text,
  // because the PDF form holds whole seconds and may not give the same text back.
  for (const DateKey& d : {DateKey{"createdAt", "CreationDate", kBrimelCreatedAt},
                           DateKey{"modifiedAt", "M", kBrimelModifiedAt}}) {
    const std::string* text = text_field(record, d.json);
    // An absent date writes neither key, and since both were cleared above, no earlier date
    // remains.
    if (!text) continue;
    const std::optional<int64_t> instant = parse_iso_datetime(*text);
    if (!instant) return failure(ErrorCode::UNSUPPORTED, fill(kInvalidRecordFieldError, d.json));
    set_object_entry(doc, n, d.pdf, text_string_object(format_pdf_date(*instant)));
    set_object_entry(doc, n, d.own, text_string_object(*text));
  }

  // Depends on the field, not on the kind. The quads are flattened into one list of mapped
  // corners, and their exact bounds become the Rect, without the margin that ink gets.
  if (const json::Value* quads = record.get("quads"); quads && quads->is_array()) {
    std::vector<double> coords;
    double min_x = INFINITY, min_y = INFINITY, max_x = -INFINITY, max_y = -INFINITY;
    bool any_x = false;
    for (const json::Value& quad : quads->as_array().items()) {
      const std::vector<double> q = json_number_list(quad);
      for (size_t i = 0; i + 1 < q.size(); i += 2) {
        const ViewPoint p = map_point(view.to_page, q[i], q[i + 1]);
        coords.push_back(p.x);
        coords.push_back(p.y);
        if (std::isfinite(p.x)) {
          any_x = true;
          min_x = std::min(min_x, p.x);
          max_x = std::max(max_x, p.x);
        }
        if (std::isfinite(p.y)) {
          min_y = std::min(min_y, p.y);
          max_y = std::max(max_y, p.y);
        }
      }
    }
    set_object_entry(doc, n, "QuadPoints", PdfObject::array(number_array(coords)));
    if (any_x) {
      const double rect[4] = {min_x, min_y, max_x, max_y};
      set_object_entry(doc, n, "Rect", PdfObject::array(number_array(rect)));
    }
    if (auto opacity = number_field(record, "opacity")) set_object_entry(doc, n, "CA", number_object(*opacity));
    const std::string* quoted = text_field(record, "quotedText");
    set_object_entry(doc, n, kBrimelQuotedText, text_string_object(quoted ? *quoted : std::string_view()));
  }

  const std::vector<double> box = record.get("box") ? json_number_list(*record.get("box")) : std::vector<double>{};
  if (kind == "ink") {
    const json::Value* paths = record.get("paths");
    set_ink_list(doc, n, view, paths ? json_paths_to_points(*paths) : std::vector<std::vector<ViewPoint>>{});
    // The third Border entry is the line width, which annotation_border_width reads back.
    const double border[3] = {0, 0, number_field(record, "width").value_or(1)};
    set_object_entry(doc, n, "Border", PdfObject::array(number_array(border)));
    set_object_entry(doc, n, "CA", number_object(number_field(record, "opacity").value_or(1)));
  } else if (kind == "comment") {
    const std::vector<double> at = record.get("at") ? json_number_list(*record.get("at")) : std::vector<double>{};
    const double x = at_or_zero(at, 0), y = at_or_zero(at, 1);
    // The point is the icon's top left corner in view space: 100, 50 gives the box 100, 50, 116,
    // 66. The reader recovers the point from that corner.
    const double icon[4] = {x, y, x + kCommentIconSize, y + kCommentIconSize};
    set_annotation_rect(doc, n, view, icon);
    set_object_entry(doc, n, "Name", name_object("Comment"));
  }
  // A text mark shares the free text path, so both get the text, the font size and the DA string.
  const bool text_mark = kind == "mark" && mark && *mark == "text";
  if (kind == "freeText" || text_mark) {
    const std::string* text = text_field(record, "text");
    const std::string_view value = text ? std::string_view(*text) : std::string_view();
    set_object_entry(doc, n, kBrimelText, text_string_object(value));
    // Must follow the note handling above, because it replaces a note stored in Contents. The note
    // then survives only in its private key, where the reader looks for it on FreeText.
    set_object_entry(doc, n, "Contents", text_string_object(value));
    remove_object_entry(doc, n, "RC");
    double size = 0;
    if (auto given = number_field(record, "fontSize")) {
      size = *given;
    } else if (box.size() >= 2) {
      // Without a given size the box height decides: height 10 gives 7, while height 40 gives 28
      // and is cut to 12. With no usable box the size stays 0.
      size = std::min(kAutoSizeFactor * (at_or_zero(box, 3) - box[1]), kMaxAutoSize);
    }
    // Size 12 with "#ff0000" gives "/Helv 12 Tf 1 0 0 rg". The reader's
    // default_appearance_font_size relies on this name, size, Tf order.
    std::string da = "/Helv " + number_to_js_text(size) + " Tf";
    for (double c : rgb) da += " " + number_to_js_text(c);
    da += " rg";
    set_object_entry(doc, n, "DA", text_string_object(da));
  }
  if (kind == "mark" && mark) {
    set_object_entry(doc, n, kBrimelMark, text_string_object(*mark));
    if (const std::string* text = text_field(record, "text")) set_object_entry(doc, n, kBrimelText, text_string_object(*text));
    const double border[3] = {0, 0, 1};
    set_object_entry(doc, n, "Border", PdfObject::array(number_array(border)));
    const double left = at_or_zero(box, 0), top = at_or_zero(box, 1), right = at_or_zero(box, 2),
                 bottom = at_or_zero(box, 3);
    const double w = right - left, h = bottom - top;
    // For a box of 0, 0, 20, 10 the inset is 1. The line then runs from 1, 5 to 19, 5, and the
    // check goes through 1, 5, then 8, 9, then 19, 1, all in view units with y growing downwards.
    const double inset = kMarkInset * (std::isnan(h) ? w : std::min(w, h));
    if (*mark == "line") {
      const ViewPoint a = map_point(view.to_page, left + inset, (top + bottom) / 2);
      const ViewPoint b = map_point(view.to_page, right - inset, (top + bottom) / 2);
      const double line[4] = {a.x, a.y, b.x, b.y};
      set_object_entry(doc, n, "L", PdfObject::array(number_array(line)));
    } else if (*mark == "cross") {
      set_ink_list(doc, n, view,
                   {{{left + inset, top + inset}, {right - inset, bottom - inset}},
                    {{left + inset, bottom - inset}, {right - inset, top + inset}}});
    } else if (*mark == "check") {
      set_ink_list(doc, n, view,
                   {{{left + inset, top + h / 2}, {left + 0.4 * w, bottom - inset}, {right - inset, top + inset}}});
    }
  }
  // Must come after the stroke drawing, because set_ink_list sets a Rect around the inset strokes.
  // Writing the box last makes the reader return the mark's full box instead of a smaller one.
  if (record.get("box")) set_annotation_rect(doc, n, view, box);

  if (kind == "signature") {
    const json::Value* image = record.get("image");
    if (!image || !is_bytes_object(*image)) return failure(ErrorCode::UNSUPPORTED, kSignatureNotPngError);
    Bytes png = read_bytes_value(*image);
    // The length test comes first because it guards both the signature comparison and the reads at
    // 16 and 20, which need 24 bytes.
    if (png.size() < kMinPngBytes || !std::equal(std::begin(kPngSignature), std::end(kPngSignature), png.begin())) {
      return failure(ErrorCode::UNSUPPORTED, kSignatureNotPngError);
    }
    // A PNG header holds its width at byte 16 and its height at byte 20. They are held in 64 bits
    // so that the product of two 32-bit values cannot wrap around and slip under the limit.
    const uint64_t width = read_be_u32(png, 16);
    const uint64_t height = read_be_u32(png, 20);
    if (width == 0 || height == 0 || width * height > ctx.max_render_pixels) {
      return failure(ErrorCode::LIMIT_EXCEEDED, kSignaturePixelsError);
    }
    // The bytes are moved away here, so anything read from them has to come earlier.
    const Reference image_ref = add_raw_stream_object(doc, std::move(png), Dictionary{});
    set_object_entry(doc, n, kBrimelImage, PdfObject(image_ref));
  }
  // Has to be last: it receives the object number and not the record, so what it knows of this
  // annotation comes from the entries written above.
  return build_annotation_appearance(doc, n, page.box.rotation, appearance);
}

}  // namespace tesk::pdf
