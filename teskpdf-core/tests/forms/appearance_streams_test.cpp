// New unfiltered streams, the box size of a field-like dictionary and its shown value.
#include "forms/appearance_streams.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "core/model_text.hpp"

namespace tesk::pdf {
namespace {

PdfObject N(std::string_view n) { return name_object(n); }
PdfObject I(int64_t v) { return PdfObject::integer(v); }
PdfObject D(double v) { return PdfObject::real(v); }
PdfObject A(Array a) { return PdfObject::array(std::move(a)); }

TEST(AppearanceStreams, RawStreamIsUnfiltered) {
  Document doc = new_document();
  // The caller's dictionary is wrong on purpose: Length does not fit the three bytes, and Filter
  // and DecodeParms describe an encoding that the data does not have. Length must be recomputed
  // and the other two dropped, or a reader would try to inflate plain bytes. Unrelated keys such
  // as Type stay.
  const Reference r = add_raw_stream_object(
      doc, Bytes{'a', 'b', 'c'},
      Dictionary{{"Length", I(99)}, {"Filter", N("FlateDecode")}, {"Type", N("XObject")}, {"DecodeParms", PdfObject::dict()}});
  EXPECT_EQ(r.generation, 0);
  const Stream& s = doc.objects.at(r.number).object.as_stream();
  EXPECT_EQ(s.dict, (Dictionary{{"Length", I(3)}, {"Type", N("XObject")}}));
  EXPECT_EQ(s.data.to_bytes(), (Bytes{'a', 'b', 'c'}));
  // The new object must also be marked as modified.
  EXPECT_TRUE(doc.objects.at(r.number).modified);
}

TEST(AppearanceStreams, RectSize) {
  Document doc = new_document();
  // An indirect array with mixed integers and reals: 60.5 - 10 gives 50.5 and 30 - 10 gives 20.
  const uint32_t arr = add_object(doc, A({I(10), I(10), D(60.5), I(30)})).number;
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* name;
    Dictionary dict;
    std::pair<double, double> size;
  };
  // Corner order does not matter, and a side below 1 is raised to 1. A missing, short or
  // non-numeric Rect gives 100 by 20. Finite corners can still overflow: 1e308 - (-1e308) exceeds
  // the range of double, and the infinite width is returned as it is.
  const std::vector<Case> cases = {
      {"plain", {{"Rect", A({I(0), I(0), I(100), I(20)})}}, {100, 20}},
      {"reversed corners", {{"Rect", A({I(100), I(20), I(0), I(0)})}}, {100, 20}},
      {"thin", {{"Rect", A({I(0), I(0), D(0.5), I(0)})}}, {1, 1}},
      {"through a reference", {{"Rect", PdfObject::reference(arr)}}, {50.5, 20}},
      {"missing", {}, {100, 20}},
      {"a non-number", {{"Rect", A({I(0), I(0), N("x"), I(20)})}}, {100, 20}},
      {"too short", {{"Rect", A({I(0), I(0), I(5)})}}, {100, 20}},
      {"finite corners, infinite width", {{"Rect", A({D(-1e308), I(0), D(1e308), I(10)})}}, {inf, 10}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(rect_size(doc, PdfObject::dict(c.dict)), c.size) << c.name;
  }
  // The dictionary itself may also be passed as a reference.
  const uint32_t held = add_object(doc, PdfObject::dict({{"Rect", A({I(0), I(0), I(7), I(8)})}})).number;
  EXPECT_EQ(rect_size(doc, PdfObject::reference(held)), (std::pair<double, double>{7, 8}));
}

TEST(AppearanceStreams, FieldValueText) {
  Document doc = new_document();
  // The check mark is outside PDFDocEncoding, so this value also tests the decoding of Unicode
  // text strings.
  const uint32_t parent = add_object(doc, PdfObject::dict({{"V", text_string_object("Grüße ✓")}})).number;
  const uint32_t v_ref = add_object(doc, PdfObject::string("by reference")).number;
  struct Case {
    const char* name;
    Dictionary dict;
    std::string text;
  };
  // The field's own V comes first, then one inherited through Parent, and AS counts when neither
  // exists. A V of an unsuited type, such as a number, reads as empty text.
  const std::vector<Case> cases = {
      {"own value", {{"V", PdfObject::string("abc")}, {"AS", N("On")}}, "abc"},
      {"inherited", {{"Parent", PdfObject::reference(parent)}, {"AS", N("On")}}, "Grüße ✓"},
      {"a reference", {{"V", PdfObject::reference(v_ref)}}, "by reference"},
      {"appearance state", {{"AS", N("Yes")}}, "Yes"},
      {"a name value", {{"V", N("Off")}}, "Off"},
      {"a number reads empty", {{"V", I(5)}}, ""},
      {"neither", {}, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(field_value_text(doc, PdfObject::dict(c.dict)), c.text) << c.name;
}

}  // namespace
}  // namespace tesk::pdf
