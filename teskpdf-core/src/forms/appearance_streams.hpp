// Annotation appearance streams: storing a new unfiltered stream, and the box size and shown
// text of a field-like dictionary that the appearance builders start from.
#pragma once

#include <string>
#include <utility>

#include "core/model.hpp"

namespace tesk::pdf {

// Used when a dictionary has no readable /Rect.
inline constexpr double kDefaultBoxWidth = 100;
inline constexpr double kDefaultBoxHeight = 20;

// A new stream object holding the bytes unfiltered: Filter and DecodeParms removed from the
// dictionary, Length set to the byte count.
Reference add_raw_stream_object(Document& doc, Bytes content, Dictionary dict);

// (width, height) of /Rect, each at least 1 (NaN gives 1); 100 by 20 without a readable /Rect.
// The holder is a dictionary, a stream or a reference to one.
std::pair<double, double> rect_size(const Document& doc, const PdfObject& holder);
// The inherited /V, else /AS, decoded as text; empty when both are missing.
std::string field_value_text(const Document& doc, const PdfObject& holder);

}  // namespace tesk::pdf
