// The annotation reader: a page's annotations as records in page view space, replies threaded
// under their parents, the field readers the appearance code shares, and the readAnnotations job.
#include "forms/annotations.hpp"

#include <cmath>
#include <unordered_map>
#include <utility>

#include "core/filters.hpp"
#include "core/model_text.hpp"
#include "forms/annotation_dates.hpp"
#include "forms/annotation_records.hpp"
#include "jobs/job_validation.hpp"
#include "jobs/planned.hpp"

namespace tesk::pdf {
namespace {

// Four corners with an x and a y each.
constexpr size_t kQuadNumbers = 8;

// The message with its one "{}" replaced by the text.
std::string fill(std::string_view message, std::string_view text) {
  std::string out(message);
  if (const size_t at = out.find("{}"); at != std::string::npos) out.replace(at, 2, text);
  return out;
}

// A key whose reference resolves to null counts as absent, the same as a key that is not there.
bool present(const Dictionary& dict, const Document& doc, std::string_view key) {
  return !dict_entry_resolved(dict, doc, key).is_null();
}

// Callers treat an empty result as absent, so where empty text has a meaning of its own they ask
// present() first.
std::string decoded(const Dictionary& dict, const Document& doc, std::string_view key) {
  return decode_text_string(dict_entry_resolved(dict, doc, key));
}

// An Integer or Real after following references; anything else 0.
double number_or_zero(const Document& doc, const PdfObject& value) {
  const PdfObject& v = resolve_reference(doc, value);
  return v.is_number() ? v.as_number() : 0;
}

std::vector<double> number_list(const Document& doc, const Array& items) {
  std::vector<double> out;
  out.reserve(items.size());
  // A bad item becomes 0 and is not dropped, so the later numbers keep their places in their
  // pairs.
  for (const PdfObject& item : items) out.push_back(number_or_zero(doc, item));
  return out;
}

json::Value view_point_json(const PageView& view, double x, double y) {
  // The reverse of the writer, which maps with to_page.
  const ViewPoint p = map_point(view.to_view, x, y);
  return json::Array{json_number(p.x), json_number(p.y)};
}

json::Value box_json(const Rect& r) {
  return json::Array{json_number(r.llx), json_number(r.lly), json_number(r.urx), json_number(r.ury)};
}

// Rounds down, also for times before the epoch: -1500 gives -2, -2000 gives -2 and 1999 gives 1.
// Plain division rounds towards zero and would put -500 and 500 into the same second.
int64_t whole_second(int64_t instant) { return instant >= 0 || instant % 1000 == 0 ? instant / 1000 : instant / 1000 - 1; }

// createdAt / modifiedAt: the private ISO text when it names the same whole second as the PDF
// date, else the PDF date in ISO form, else nothing.
std::optional<std::string> record_date(const Dictionary& dict, const Document& doc, std::string_view pdf_key,
                                       std::string_view private_key) {
  const PdfObject& pdf_value = dict_entry_resolved(dict, doc, pdf_key);
  // The PDF date decides whether there is a date at all; private text alone is not reported.
  if (pdf_value.is_null()) return std::nullopt;
  const int64_t pdf_instant = parse_pdf_date(decode_text_string(pdf_value));
  std::string own = decoded(dict, doc, private_key);
  if (!own.empty()) {
    // If another program changed the PDF date, the private text is stale and is passed over.
    // Instants 5250 and 5000 both fall in second 5, so the private text wins and keeps its
    // fraction.
    if (auto instant = parse_iso_datetime(own); instant && whole_second(*instant) == whole_second(pdf_instant)) {
      return own;
    }
  }
  return format_iso_datetime(pdf_instant);
}

json::Value ink_paths(const Dictionary& dict, const Document& doc, const PageView& view) {
  std::vector<json::Value> paths;
  const PdfObject& list = dict_entry_resolved(dict, doc, "InkList");
  const Array* items = list.array_if();
  if (!items) return json::Array{};
  for (const PdfObject& item : *items) {
    const Array* path = resolve_reference(doc, item).array_if();
    // An item that is not an array is skipped, while an empty array still yields an empty path.
    if (!path) continue;
    std::vector<json::Value> points;
    points.reserve(path->size() / 2);
    // Takes whole pairs, so a trailing x without a y is dropped.
    for (size_t i = 0; i + 1 < path->size(); i += 2) {
      points.push_back(view_point_json(view, number_or_zero(doc, (*path)[i]), number_or_zero(doc, (*path)[i + 1])));
    }
    paths.push_back(json::Array(std::move(points)));
  }
  return json::Array(std::move(paths));
}

json::Value markup_quads(const Dictionary& dict, const Document& doc, const PageView& view) {
  std::vector<json::Value> quads;
  const Array* items = dict_entry_resolved(dict, doc, "QuadPoints").array_if();
  if (!items || items->size() < kQuadNumbers) return json::Array{};
  const std::vector<double> n = number_list(doc, *items);
  quads.reserve(n.size() / kQuadNumbers);
  // Only complete groups count: 20 numbers give two quads and the last four are ignored.
  for (size_t q = 0; q + kQuadNumbers <= n.size(); q += kQuadNumbers) {
    std::vector<json::Value> quad;
    quad.reserve(kQuadNumbers);
    for (size_t i = q; i < q + kQuadNumbers; i += 2) {
      const ViewPoint p = map_point(view.to_view, n[i], n[i + 1]);
      quad.push_back(json_number(p.x));
      quad.push_back(json_number(p.y));
    }
    quads.push_back(json::Array(std::move(quad)));
  }
  return json::Array(std::move(quads));
}

json::Value signature_image(const Stream& stream, const Document& doc) {
  auto data = decode_stream_object(doc, stream);
  // A stream that cannot be decoded gives an empty byte list and not an error, so one damaged
  // image does not stop the whole read.
  if (!data) return json::Object{{"$bytes", json::Array{}}};
  return json::Object{{"$bytes", json::Array::from_bytes(std::move(*data))}};
}

json::Object reply_record(const Document& doc, const PageAnnotation& annotation) {
  const Dictionary& dict = *annotation.dict;
  json::Object reply{{"id", annotation_id(annotation, doc)}, {"text", annotation_contents(dict, doc)}};
  if (present(dict, doc, "T")) reply.set("author", decoded(dict, doc, "T"));
  // The private text wins here whenever it is present, without the comparison to the PDF date that
  // record_date makes. With neither date the reply has no createdAt.
  if (std::string own = decoded(dict, doc, kBrimelCreatedAt); !own.empty()) {
    reply.set("createdAt", std::move(own));
  } else if (const PdfObject& date = dict_entry_resolved(dict, doc, "CreationDate"); !date.is_null()) {
    reply.set("createdAt", format_iso_datetime(parse_pdf_date(decode_text_string(date))));
  }
  return reply;
}

bool is_space(char32_t c) { return is_unicode_whitespace(static_cast<uint32_t>(c)); }

}  // namespace

const PdfObject& dict_entry_resolved(const Dictionary& dict, const Document& doc, std::string_view key) {
  return dict_get(doc, dict, key);
}

// Returns pointers into the document's own dictionaries, so the document must stay alive and
// unchanged while the list is in use. The order of the Annots array is kept.
std::vector<PageAnnotation> collect_page_annotations(const Document& doc, uint32_t page_number) {
  std::vector<PageAnnotation> out;
  const PdfObject& annots = dict_get_resolved(doc, PdfObject::reference(page_number), "Annots");
  const Array* items = annots.array_if();
  if (!items) return out;
  out.reserve(items->size());
  for (const PdfObject& item : *items) {
    const Dictionary* dict = resolve_reference(doc, item).dict_or_stream_dict();
    if (!dict) continue;
    if (auto subtype = dict_get_name(doc, *dict, "Subtype"); subtype && is_passed_over_subtype(*subtype)) continue;
    const Reference* ref = item.reference_if();
    // 0 marks an annotation written directly inside the array. PDF keeps object number 0 out of
    // use, so it cannot clash with a real object.
    out.push_back(PageAnnotation{dict, ref ? ref->number : 0});
  }
  return out;
}

// Both the records and the reply lookup take ids from here, and they must agree for a reply to
// find its parent.
std::string annotation_id(const PageAnnotation& annotation, const Document& doc) {
  std::string nm = decoded(*annotation.dict, doc, "NM");
  if (!nm.empty()) return nm;
  return object_annotation_id(annotation.object_number);
}

std::string annotation_contents(const Dictionary& dict, const Document& doc) { return decoded(dict, doc, "Contents"); }

std::string annotation_subtype(const Dictionary& dict, const Document& doc) {
  const std::string* name = dict_entry_resolved(dict, doc, "Subtype").name_if();
  // A missing or empty Subtype is read as a plain text note, so the annotation is still reported.
  if (!name || name->empty()) return "Text";
  // PDF names are raw bytes and need not be valid UTF-8, so they are converted before going into
  // records and messages.
  return utf8_lossy(*name);
}

// The count is left as stored, because in PDF it selects the colour space: one number for gray,
// three for RGB, four for CMYK. An absent C gives an empty list.
std::vector<double> annotation_colour_components(const Dictionary& dict, const Document& doc) {
  const Array* items = dict_entry_resolved(dict, doc, "C").array_if();
  if (!items) return {};
  return number_list(doc, *items);
}

double annotation_opacity(const Dictionary& dict, const Document& doc) {
  const PdfObject& ca = dict_entry_resolved(dict, doc, "CA");
  // Absent means fully opaque, whereas a value that is not a number counts as 0.
  if (ca.is_null()) return 1;
  return ca.is_number() ? ca.as_number() : 0;
}

double annotation_border_width(const Dictionary& dict, const Document& doc) {
  // Border wins over BS when it has its third entry, so 0, 0, 3 gives width 3. A shorter array
  // falls through to BS, and with no width there either the result is 1.
  if (const Array* border = dict_entry_resolved(dict, doc, "Border").array_if(); border && border->size() > 2) {
    return number_or_zero(doc, (*border)[2]);
  }
  const PdfObject& width = dict_get_resolved(doc, dict_entry_resolved(dict, doc, "BS"), "W");
  if (width.is_null()) return 1;
  return width.is_number() ? width.as_number() : 0;
}

Rect annotation_box_in_view(const Dictionary& dict, const Document& doc, const PageView& view) {
  const PdfObject* rect = dict.find("Rect");
  // An absent or unreadable Rect becomes an empty box at the page space origin, so callers always
  // get a box.
  const Rect r = rect ? read_rect(doc, *rect).value_or(Rect{0, 0, 0, 0}) : Rect{0, 0, 0, 0};
  return view_rect(view, r);
}

// Searches for a name, a number and Tf separated by whitespace, and returns the number of the
// first full match: "0 g /Helv 12 Tf" gives 12. Nothing is returned if no such run exists, which
// includes a size with a minus sign.
std::optional<double> default_appearance_font_size(std::string_view da) {
  const std::u32string s = utf8_to_code_points(da);
  const size_t n = s.size();
  for (size_t i = 0; i < n; ++i) {
    // The slash must open a token, so one in the middle of other text does not start a match.
    if (s[i] != U'/' || (i > 0 && !is_space(s[i - 1]))) continue;
    size_t j = i + 1;
    // Moves j past the accepted characters and tells whether there was at least one. Each failed
    // step continues the outer loop from the next character, since j is set afresh for every
    // slash.
    const auto run = [&](auto&& accept) {
      const size_t start = j;
      while (j < n && accept(s[j])) ++j;
      return j > start;
    };
    if (!run([](char32_t c) { return !is_space(c); })) continue;
    if (!run(is_space)) continue;
    const size_t size_start = j;
    if (!run([](char32_t c) { return (c >= U'0' && c <= U'9') || c == U'.'; })) continue;
    const size_t size_end = j;
    if (!run(is_space)) continue;
    if (j + 1 >= n || s[j] != U'T' || s[j + 1] != U'f') continue;
    std::string digits;
    // The narrowing cast loses nothing, because the scan above let through only digits and dots.
    for (size_t k = size_start; k < size_end; ++k) digits.push_back(static_cast<char>(s[k]));
    // The scan accepts several dots, so the run may still not be a number. NaN then tells the
    // caller that a size was found but could not be read, unlike the empty result for no match.
    return parse_decimal_number(digits).value_or(std::nan(""));
  }
  return std::nullopt;
}

// Sets the common fields first, then those of the kind, and last the corrections for free text and
// review state, which must overwrite values set earlier.
tl::expected<json::Object, EngineError> annotation_record(const Document& doc, const PageAnnotation& annotation,
                                                          const PageView& view, uint64_t page_number,
                                                          std::string_view job, bool pp) {
  const JobErrors errors{job, pp};
  const Dictionary& dict = *annotation.dict;
  const std::string subtype = annotation_subtype(dict, doc);
  // The private kind goes before the subtype because several kinds share one: the writer stores a
  // cross mark as Ink, and by subtype alone it would not be known as a mark. Only annotations
  // without the private key can be refused here for their subtype.
  std::string kind_text = decoded(dict, doc, kBrimelKind);
  if (kind_text.empty()) {
    const std::optional<AnnotationKind> by_subtype = kind_for_subtype(subtype);
    if (!by_subtype) {
      return tl::unexpected(errors.flagged(ErrorCode::UNSUPPORTED, fill(kUnreadableSubtypeError, subtype)));
    }
    kind_text = annotation_kind_name(*by_subtype);
  }
  // A private kind that does not parse is no error: the record then carries its text and the
  // common fields, but no geometry.
  const std::optional<AnnotationKind> kind = parse_annotation_kind(kind_text);

  json::Object record;
  record.set("id", annotation_id(annotation, doc));
  record.set("pageNumber", page_number);
  record.set("colour", annotation_colour_text(annotation_colour_components(dict, doc)));
  record.set("kind", kind_text);
  if (present(dict, doc, "T")) record.set("author", decoded(dict, doc, "T"));
  // Presence is tested, not emptiness, so an empty Contents still gives an empty note.
  if (present(dict, doc, "Contents")) record.set("note", annotation_contents(dict, doc));
  if (present(dict, doc, kBrimelStatus)) record.set("status", decoded(dict, doc, kBrimelStatus));
  if (auto date = record_date(dict, doc, "CreationDate", kBrimelCreatedAt)) record.set("createdAt", std::move(*date));
  if (auto date = record_date(dict, doc, "M", kBrimelModifiedAt)) record.set("modifiedAt", std::move(*date));

  if (kind) {
    switch (*kind) {
      case AnnotationKind::Ink: {
        record.set("paths", ink_paths(dict, doc, view));
        record.set("width", json_number(annotation_border_width(dict, doc)));
        record.set("opacity", json_number(annotation_opacity(dict, doc)));
        break;
      }
      case AnnotationKind::Mark: {
        record.set("box", box_json(annotation_box_in_view(dict, doc, view)));
        std::string mark = decoded(dict, doc, kBrimelMark);
        // Marks without the private key are named after their subtype; if that gives nothing
        // either, the record has no mark field.
        if (mark.empty()) {
          if (auto by_subtype = mark_for_subtype(subtype)) mark = annotation_mark_name(*by_subtype);
        }
        if (!mark.empty()) record.set("mark", std::move(mark));
        if (subtype == "FreeText") {
          record.set("text", annotation_contents(dict, doc));
        } else if (present(dict, doc, kBrimelText)) {
          record.set("text", decoded(dict, doc, kBrimelText));
        }
        break;
      }
      case AnnotationKind::Comment: {
        const Rect box = annotation_box_in_view(dict, doc, view);
        // The top left corner of the view box is the point the writer built its icon square from.
        record.set("at", json::Array{json_number(box.llx), json_number(box.lly)});
        break;
      }
      case AnnotationKind::FreeText: {
        const std::optional<double> size = default_appearance_font_size(decoded(dict, doc, "DA"));
        // A free text needs a font size in its record, so a DA without a readable size and Tf
        // fails the read and no default is assumed.
        if (!size) return tl::unexpected(errors.flagged(ErrorCode::UNSUPPORTED, kFreeTextSizeError));
        record.set("box", box_json(annotation_box_in_view(dict, doc, view)));
        record.set("text", annotation_contents(dict, doc));
        record.set("fontSize", json_number(*size));
        break;
      }
      case AnnotationKind::Highlight:
      case AnnotationKind::Underline:
      case AnnotationKind::Strikeout: {
        record.set("quads", markup_quads(dict, doc, view));
        record.set("quotedText", decoded(dict, doc, kBrimelQuotedText));
        record.set("opacity", json_number(annotation_opacity(dict, doc)));
        break;
      }
      case AnnotationKind::Signature: {
        // The image comes from the private key alone, so a signature whose key does not lead to a
        // stream is refused.
        const Stream* image = dict_entry_resolved(dict, doc, kBrimelImage).stream_if();
        if (!image) return tl::unexpected(errors.flagged(ErrorCode::UNSUPPORTED, kSignatureImageError));
        record.set("box", box_json(annotation_box_in_view(dict, doc, view)));
        record.set("image", signature_image(*image, doc));
        record.set("imageType", "png");
        break;
      }
    }
  }

  // Tests the subtype and not the kind, because text marks are also stored as FreeText and have
  // their text in Contents.
  if (subtype == "FreeText") {
    // /Contents of a free text is its text; its note lives only in the private key.
    record.remove("note");
    if (present(dict, doc, kBrimelNote)) record.set("note", decoded(dict, doc, kBrimelNote));
  }
  // Comes after the private status so that a state set by another program wins. States other than
  // None and Completed leave the status as it was.
  if (decoded(dict, doc, "StateModel") == "Review") {
    const std::string state = decoded(dict, doc, "State");
    if (state == "None") record.set("status", "open");
    if (state == "Completed") record.set("status", "resolved");
  }
  return record;
}

// Takes each page in two passes: the first builds the records and sets replies aside, the second
// attaches them. A reply may stand before its parent in Annots, so one pass would not do. The
// first error ends the read and no partial list is returned.
tl::expected<json::Array, EngineError> read_annotations(const Document& doc, std::span<const uint64_t> pages,
                                                        std::string_view job, bool pp) {
  const JobErrors errors{job, pp};
  std::vector<json::Value> result;
  PageListCache page_list;
  // Holds positions in the result rather than pointers, since growing the vector moves the
  // records. Both maps are emptied for each page, so ids need to be unique only within a page and
  // a parent must be on the same page as its reply.
  std::unordered_map<std::string, size_t> id_index;
  std::unordered_map<uint32_t, size_t> first_with_number;
  for (uint64_t page : pages) {
    // Pages count from 1 and the page list from 0, so a page number of 0 must not reach this
    // point.
    auto number = page_list.page_object_number(doc, page - 1);
    if (!number) return tl::unexpected(errors.classify(number.error()));
    const PageView view = page_view(read_page_box(doc, *number).box);
    const std::vector<PageAnnotation> annotations = collect_page_annotations(doc, *number);
    id_index.clear();
    first_with_number.clear();

    std::vector<const PageAnnotation*> replies;
    for (size_t i = 0; i < annotations.size(); ++i) {
      const PageAnnotation& annotation = annotations[i];
      // Replies are entered too, and the first annotation keeps the number when several share one,
      // as those written directly in the array do with 0.
      first_with_number.try_emplace(annotation.object_number, i);
      if (!dict_entry_resolved(*annotation.dict, doc, "IRT").is_null()) {
        replies.push_back(&annotation);
        continue;
      }
      auto record = annotation_record(doc, annotation, view, page, job, pp);
      if (!record) return tl::unexpected(std::move(record.error()));
      std::string id = record->find("id")->as_string();
      if (id_index.contains(id)) {
        return tl::unexpected(errors.flagged(ErrorCode::UNSUPPORTED, fill(kDuplicateAnnotationIdError, id)));
      }
      // Must run before the record is appended, because the present size is the position the
      // record is about to take.
      id_index.emplace(std::move(id), result.size());
      result.emplace_back(std::move(*record));
    }

    for (const PageAnnotation* reply : replies) {
      // The raw entry is read without following it, because the target's object number is what
      // identifies the parent.
      const Reference* irt = reply->dict->find("IRT") ? reply->dict->find("IRT")->reference_if() : nullptr;
      const auto parent = first_with_number.find(irt ? irt->number : 0);
      if (parent == first_with_number.end()) {
        return tl::unexpected(errors.flagged(ErrorCode::UNSUPPORTED, kOrphanReplyError));
      }
      const auto slot = id_index.find(annotation_id(annotations[parent->second], doc));
      // A parent that is itself a reply is found by number but has no record of its own, so a
      // reply to a reply is refused here like one without a parent.
      if (slot == id_index.end()) return tl::unexpected(errors.flagged(ErrorCode::UNSUPPORTED, kOrphanReplyError));
      // The reference stays valid because nothing is appended to the result during this pass.
      json::Object& parent_record = result[slot->second].as_object_mut();
      // The list is created with the first reply, so a record without replies has no such field.
      // It is looked up again after being set, as the earlier pointer was null.
      json::Value* list = parent_record.find_mut("replies");
      if (!list) {
        parent_record.set("replies", json::Array{});
        list = parent_record.find_mut("replies");
      }
      list->as_array_mut().push_back(reply_record(doc, *reply));
    }
  }
  return json::Array(std::move(result));
}

tl::expected<JobOutcome, EngineError> read_annotations_job(const JobContext& c) {
  const std::string_view job = kReadAnnotationsJob;
  auto opened = open_for_job(c);
  if (!opened) return tl::unexpected(std::move(opened.error()));
  auto selection = read_selected_pages(c.options, opened->page_count, job);
  // Needs the page count of the opened document, so the selection can only be read after opening.
  if (!selection) return tl::unexpected(std::move(selection.error()));
  auto records = read_annotations(opened->document, *selection, job, c.password_provided);
  if (!records) return tl::unexpected(std::move(records.error()));
  json::Object result = job_result_head(job);
  result.set("annotations", std::move(*records));
  return finish_result_job(c, std::move(result));
}

}  // namespace tesk::pdf
