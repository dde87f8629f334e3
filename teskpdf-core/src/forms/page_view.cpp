// Page view space: the page as displayed (origin at the top left of the visible box after its
// rotation, x right, y down) and the matrices between it and the page's own space.
#include "forms/page_view.hpp"

#include <cmath>

namespace tesk::pdf {

Matrix page_view_matrix(const PageBox& box) {
  const Rect& r = box.rect;
  switch (box.rotation) {
    case 90:  // view x = y − y0, view y = x − x0
      return {0, 1, 1, 0, -r.lly, -r.llx};
    case 180:  // view x = x1 − x, view y = y − y0
      return {-1, 0, 0, 1, r.urx, -r.lly};
    case 270:  // view x = y1 − y, view y = x1 − x
      return {0, -1, -1, 0, r.ury, r.urx};
    default:  // view x = x − x0, view y = y1 − y
      return {1, 0, 0, -1, -r.llx, r.ury};
  }
}

Matrix invert_matrix(const Matrix& m) {
  const auto [a, b, c, d, e, f] = m;
  const double det = a * d - b * c;
  if (!std::isfinite(det) || std::fabs(det) < kSingularDeterminant) return {1, 0, 0, 1, 0, 0};
  Matrix out{d / det, -b / det, -c / det, a / det, (c * f - d * e) / det, (b * e - a * f) / det};
  for (double& v : out) {
    if (v == 0) v = 0;  // drops the sign of −0
  }
  return out;
}

ViewPoint map_point(const Matrix& m, double x, double y) {
  return {m[0] * x + m[2] * y + m[4], m[1] * x + m[3] * y + m[5]};
}

PageView page_view(const PageBox& box) {
  PageView view;
  view.to_view = page_view_matrix(box);
  view.to_page = invert_matrix(view.to_view);
  const double w = box.rect.urx - box.rect.llx;
  const double h = box.rect.ury - box.rect.lly;
  const bool quarter = box.rotation == 90 || box.rotation == 270;
  view.width = quarter ? h : w;
  view.height = quarter ? w : h;
  return view;
}

Rect view_rect(const PageView& view, const Rect& page_rect) { return transform_rect(page_rect, view.to_view); }

Rect page_rect(const PageView& view, const Rect& view_box) { return transform_rect(view_box, view.to_page); }

}  // namespace tesk::pdf
