// Signature stamps: a signature's decoded PNG stored as an image (with a soft mask for
// transparency) and drawn upright over the annotation's rectangle.
#pragma once

#include <cstdint>

#include "core/model.hpp"
#include "core/pages.hpp"
#include "forms/stamp_png.hpp"

namespace tesk::pdf {

// Stores the image (and its soft mask) and a form that draws it over the rectangle, turned
// against the page's rotation; gives the form.
Reference add_stamp_form(Document& doc, const StampImage& image, const Rect& rect, int64_t rotation);

}  // namespace tesk::pdf
