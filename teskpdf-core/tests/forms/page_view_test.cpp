// Page view space: the mapping per rotation on a page whose visible box does not start at the
// origin, the inverse, and the box read from a page's MediaBox, CropBox and Rotate.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "core/model.hpp"
#include "core/pages.hpp"
#include "forms/page_view.hpp"

namespace tesk::pdf {
namespace {

// Visible box 100..400 × 50..250 (an offset crop box): 300 wide, 200 high.
constexpr Rect kBox{100, 50, 400, 250};

struct RotationCase {
  int64_t rotation;
  double width, height;
  // Where the page's bottom-left (x0, y0) and top-right (x1, y1) corners land, and a point
  // 10 right of and 20 above the bottom-left corner.
  ViewPoint bottom_left, top_right, inner;
};

const RotationCase kRotations[] = {
    {0, 300, 200, {0, 200}, {300, 0}, {10, 180}},
    {90, 200, 300, {0, 0}, {200, 300}, {20, 10}},
    {180, 300, 200, {300, 0}, {0, 200}, {290, 20}},
    {270, 200, 300, {200, 300}, {0, 0}, {180, 290}},
    // Not a quarter turn: read as unrotated.
    {45, 300, 200, {0, 200}, {300, 0}, {10, 180}},
};

TEST(PageView, MapsCornersForEachRotation) {
  for (const RotationCase& c : kRotations) {
    SCOPED_TRACE(c.rotation);
    const PageView view = page_view(PageBox{kBox, c.rotation});
    EXPECT_EQ(view.width, c.width);
    EXPECT_EQ(view.height, c.height);
    EXPECT_EQ(map_point(view.to_view, 100, 50), c.bottom_left);
    EXPECT_EQ(map_point(view.to_view, 400, 250), c.top_right);
    EXPECT_EQ(map_point(view.to_view, 110, 70), c.inner);
    EXPECT_EQ(view.to_view, page_view_matrix(PageBox{kBox, c.rotation}));
    // The visible box fills the view exactly.
    EXPECT_EQ(view_rect(view, kBox), (Rect{0, 0, c.width, c.height}));
    // And back: every point and the box return where they started.
    const ViewPoint back = map_point(view.to_page, c.inner.x, c.inner.y);
    EXPECT_EQ(back, (ViewPoint{110, 70}));
    const Rect inner{110, 70, 130, 90};
    EXPECT_EQ(page_rect(view, view_rect(view, inner)), inner);
    for (double v : view.to_page) EXPECT_FALSE(v == 0 && std::signbit(v)) << "negative zero";
  }
}

TEST(PageView, InvertsGeneralAndSingularMatrices) {
  const Matrix m{2, 0, 0, 4, 10, -8};
  EXPECT_EQ(invert_matrix(m), (Matrix{0.5, 0, 0, 0.25, -5, 2}));
  const Matrix identity{1, 0, 0, 1, 0, 0};
  EXPECT_EQ(invert_matrix(Matrix{1, 2, 2, 4, 5, 6}), identity);  // determinant 0
  EXPECT_EQ(invert_matrix(Matrix{1e-10, 0, 0, 1e-9, 0, 0}), identity);
  EXPECT_EQ(invert_matrix(Matrix{std::numeric_limits<double>::infinity(), 0, 0, 1, 0, 0}), identity);
  EXPECT_EQ(invert_matrix(Matrix{std::nan(""), 0, 0, 1, 0, 0}), identity);
}

TEST(PageView, UsesTheBoxReadFromThePage) {
  Document doc;
  set_object(doc, 1, PdfObject::dict(Dictionary{{"Type", name_object("Catalog")}, {"Pages", PdfObject::reference(2)}}));
  Array media{PdfObject::integer(50), PdfObject::integer(20), PdfObject::integer(650), PdfObject::integer(820)};
  Array crop{PdfObject::integer(100), PdfObject::integer(50), PdfObject::integer(400), PdfObject::integer(250)};
  set_object(doc, 2,
             PdfObject::dict(Dictionary{{"Type", name_object("Pages")},
                                        {"Kids", PdfObject::array({PdfObject::reference(3)})},
                                        {"Count", PdfObject::integer(1)},
                                        {"Rotate", PdfObject::integer(-90)}}));
  set_object(doc, 3,
             PdfObject::dict(Dictionary{{"Type", name_object("Page")},
                                        {"Parent", PdfObject::reference(2)},
                                        {"MediaBox", PdfObject::array(std::move(media))},
                                        {"CropBox", PdfObject::array(std::move(crop))}}));
  doc.trailer.set("Root", PdfObject::reference(1));
  const PageView view = page_view(read_page_box(doc, 3).box);  // Rotate −90 is 270
  EXPECT_EQ(view.width, 200);
  EXPECT_EQ(view.height, 300);
  EXPECT_EQ(map_point(view.to_view, 110, 70), (ViewPoint{180, 290}));
}

}  // namespace
}  // namespace tesk::pdf
