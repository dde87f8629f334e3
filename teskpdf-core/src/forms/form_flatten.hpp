// Flattening a form: each widget's current appearance drawn into its page's content, then the
// widgets and the interactive form removed.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "core/model.hpp"

namespace tesk::pdf {

inline constexpr std::string_view kFlattenNoAppearance = "A form widget has no appearance that can be flattened safely.";

// The appearance a widget shows now (the value as stored, usually a reference to a stream) and
// the matrix [sx 0 0 sy tx ty] that puts its bounding box, after its own /Matrix, on the /Rect.
struct WidgetAppearance {
  PdfObject stream;
  std::array<double, 6> matrix{1, 0, 0, 1, 0, 0};
};

std::optional<WidgetAppearance> read_widget_appearance(const Document& doc, const Dictionary& widget);

// Whether the widget shows something that would be lost without an appearance: a text, or a
// button in an on state.
bool widget_shows_value(const Document& doc, const Dictionary& widget, bool is_reference, uint32_t number);

// Draws every visible widget with an appearance into its page (the old content wrapped in
// q ... Q), removes the widgets from the pages and the form from the catalog. Fails, before
// anything changed, when a widget that shows a value has no appearance to draw.
tl::expected<void, std::string> flatten_form(Document& doc);

}  // namespace tesk::pdf
