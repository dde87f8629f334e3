// Annotation appearance streams: storing a new unfiltered stream, and the box size and shown
// text of a field-like dictionary that the appearance builders start from.
#include "forms/appearance_streams.hpp"

#include <cmath>

#include "core/model_text.hpp"
#include "core/pages.hpp"

namespace tesk::pdf {

namespace {

double at_least_one(double v) { return std::isnan(v) || v < 1 ? 1 : v; }

}  // namespace

Reference add_raw_stream_object(Document& doc, Bytes content, Dictionary dict) {
  dict.remove("Filter");
  dict.remove("DecodeParms");
  dict.set("Length", PdfObject::integer(static_cast<int64_t>(content.size())));
  return add_object(doc, PdfObject::stream(std::move(dict), StreamData::owned(std::move(content))));
}

std::pair<double, double> rect_size(const Document& doc, const PdfObject& holder) {
  const auto rect = read_rect(doc, dict_get_resolved(doc, holder, "Rect"));
  if (!rect) return {kDefaultBoxWidth, kDefaultBoxHeight};
  return {at_least_one(rect->urx - rect->llx), at_least_one(rect->ury - rect->lly)};
}

std::string field_value_text(const Document& doc, const PdfObject& holder) {
  const PdfObject* value = &resolve_reference(doc, get_inherited(doc, holder, "V"));
  if (value->is_null()) value = &dict_get_resolved(doc, holder, "AS");
  if (value->is_null()) return {};
  return decode_text_string(*value);
}

}  // namespace tesk::pdf
