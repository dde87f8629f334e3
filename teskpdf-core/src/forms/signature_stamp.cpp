// Signature stamps: a signature's decoded PNG stored as an image (with a soft mask for
// transparency) and drawn upright over the annotation's rectangle.
#include "forms/signature_stamp.hpp"

#include <algorithm>
#include <array>
#include <string_view>
#include <utility>

#include "core/model_text.hpp"
#include "core/zlib_deflate.hpp"
#include "forms/appearance_streams.hpp"

namespace tesk::pdf {
namespace {

// Turns a decoded stamp image into PDF objects: one or two image XObjects and the Form XObject
// that paints them. add_stamp_form stores the alpha plane first, when there is one, because the
// colour image's dictionary has to name that object as its /SMask. The colour image then becomes
// the form's single resource, /Im0, which the content stream stretches over the form's box.
PdfObject integer(uint64_t v) { return PdfObject::integer(static_cast<int64_t>(v)); }

uint32_t add_image_object(Document& doc, uint32_t width, uint32_t height, std::string_view colour_space,
                          const Bytes& samples, std::optional<Reference> smask) {
  // Compressed before the dictionary is built, since /Length is the compressed size and the buffer
  // is moved away afterwards.
  Bytes data = zlib_compress(samples);
  Dictionary dict{{"Type", name_object("XObject")},
                  {"Subtype", name_object("Image")},
                  {"Width", integer(width)},
                  {"Height", integer(height)},
                  {"ColorSpace", name_object(colour_space)},
                  {"BitsPerComponent", PdfObject::integer(8)},
                  {"Filter", name_object("FlateDecode")},
                  {"Length", integer(data.size())}};
  if (smask) dict.push_back("SMask", PdfObject(*smask));
  return add_object(doc, PdfObject::stream(std::move(dict), StreamData::owned(std::move(data)))).number;
}

}  // namespace

Reference add_stamp_form(Document& doc, const StampImage& image, const Rect& rect, int64_t rotation) {
  std::optional<Reference> smask;
  if (image.alpha) {
    smask = Reference{add_image_object(doc, image.width, image.height, "DeviceGray", *image.alpha, std::nullopt), 0};
  }
  const uint32_t im = add_image_object(doc, image.width, image.height,
                                       image.colour_channels == 3 ? "DeviceRGB" : "DeviceGray", image.colour, smask);
  // Only the size of the rectangle is used; the form's own space starts at 0, 0.
  const double w = rect.urx - rect.llx;
  const double h = rect.ury - rect.lly;
  const bool quarter = rotation == 90 || rotation == 270;
  const double bw = quarter ? h : w;
  const double bh = quarter ? w : h;
  const double bbox[4] = {0, 0, bw, bh};
  Dictionary dict{{"Type", name_object("XObject")},
                  {"Subtype", name_object("Form")},
                  {"BBox", PdfObject::array(number_array(bbox))}};
  std::optional<std::array<double, 6>> matrix;
  // Each matrix turns the box and shifts it back to start at 0, 0. With w = 200, h = 50 and
  // rotation 90 the box is 50 × 200; its corner (0, 0) maps to (200, 0) and (50, 200) to (0, 50),
  // so it fills 200 × 50.
  if (rotation == 90) matrix = std::array<double, 6>{0, 1, -1, 0, w, 0};
  if (rotation == 180) matrix = std::array<double, 6>{-1, 0, 0, -1, w, h};
  if (rotation == 270) matrix = std::array<double, 6>{0, -1, 1, 0, 0, h};
  if (matrix) dict.push_back("Matrix", PdfObject::array(number_array(*matrix)));
  dict.push_back("Resources",
                 PdfObject::dict(Dictionary{{"XObject", PdfObject::dict(Dictionary{{"Im0", PdfObject::reference(im)}})}}));
  const std::string content = "q " + number_to_js_text(bw) + " 0 0 " + number_to_js_text(bh) + " 0 0 cm /Im0 Do Q";
  return add_raw_stream_object(doc, Bytes(content.begin(), content.end()), std::move(dict));
}

}  // namespace tesk::pdf
