// Page view space: the page as displayed (origin at the top left of the visible box after its
// rotation, x right, y down) and the matrices between it and the page's own space.
#pragma once

#include <array>
#include <optional>

#include "core/pages.hpp"

namespace tesk::pdf {

// [a b c d e f]: x' = a·x + c·y + e, y' = b·x + d·y + f (the same alias as the content code's).
using Matrix = std::array<double, 6>;

// Below this |determinant| a matrix counts as singular and inverts to the identity.
inline constexpr double kSingularDeterminant = 1e-18;

struct ViewPoint {
  double x = 0;
  double y = 0;
  friend bool operator==(const ViewPoint&, const ViewPoint&) = default;
};

// Page space to view space for the box and rotation (any rotation but 90, 180, 270 counts as 0).
Matrix page_view_matrix(const PageBox& box);
// The inverse; the identity when the determinant is not finite or below kSingularDeterminant.
// Negative zeros come out as 0.
Matrix invert_matrix(const Matrix& m);

ViewPoint map_point(const Matrix& m, double x, double y);

// Both directions and the view size of one page, built once per page.
struct PageView {
  Matrix to_view{1, 0, 0, 1, 0, 0};
  Matrix to_page{1, 0, 0, 1, 0, 0};
  double width = 0;   // x1 − x0, or y1 − y0 when the page is turned a quarter
  double height = 0;  // the other side
};

PageView page_view(const PageBox& box);

// A page-space rectangle as a view box (four corners, bounding box; llx, lly, urx, ury hold
// left, top, right, bottom), and a view box back to page space.
Rect view_rect(const PageView& view, const Rect& page_rect);
Rect page_rect(const PageView& view, const Rect& view_box);

}  // namespace tesk::pdf
