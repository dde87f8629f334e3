// Pixel preparation before JPEG re-encoding: whether a one-channel image may stay grey, and
// downsampling 8-bit interleaved pixels by exact area averaging.
#include "images/pixel_prep.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

namespace tesk::pdf {

namespace {

bool is_gray_name(std::string_view name) { return name == "DeviceGray" || name == "G" || name == "CalGray"; }

// The source lines one target line covers, with their weights (zero weights left out).
struct Span {
  uint64_t first = 0;
  std::vector<double> weights;  // weights[i] belongs to line first + i
};

std::vector<Span> covering_spans(uint64_t source, uint64_t target) {
  const double scale = static_cast<double>(source) / static_cast<double>(target);
  const double limit = static_cast<double>(source);
  std::vector<Span> spans(target);
  for (uint64_t i = 0; i < target; ++i) {
    const double a = static_cast<double>(i) * scale;
    const double b = std::min(static_cast<double>(i + 1) * scale, limit);
    const uint64_t first = static_cast<uint64_t>(std::floor(a));
    const double ceil_b = std::ceil(b);
    const uint64_t last = std::min(ceil_b >= 1 ? static_cast<uint64_t>(ceil_b) - 1 : 0, source - 1);
    Span& s = spans[i];
    s.first = first;
    for (uint64_t k = first; k <= last; ++k) {
      const double w = std::min(static_cast<double>(k + 1), b) - std::max(a, static_cast<double>(k));
      // A zero weight is kept as 0 so indices stay aligned; it adds nothing below.
      s.weights.push_back(w > 0 ? w : 0);
    }
  }
  return spans;
}

struct Grid {
  const uint8_t* src;
  uint64_t width;
  uint32_t channels;
  const std::vector<Span>& rows;
  const std::vector<Span>& cols;
};

// N is the channel count, fixed at compile time for the common layouts (0: read from the grid),
// whose sums live in registers. Each target pixel sums its covered source pixels row by
// row, left to right.
template <uint32_t N>
void average_area(const Grid& g, uint8_t* o) {
  const uint32_t channels = N == 0 ? g.channels : N;
  static_assert(N == 0 || N == 1 || N == 3);
  std::vector<double> dynamic(N == 0 ? channels : 0);
  const uint64_t stride = g.width * channels;
  for (const Span& rs : g.rows) {
    const double* wys = rs.weights.data();
    const size_t ny = rs.weights.size();
    for (const Span& cs : g.cols) {
      const double* wxs = cs.weights.data();
      const size_t nx = cs.weights.size();
      double s0 = 0, s1 = 0, s2 = 0;  // the sums of N = 1 and N = 3, held in registers
      if constexpr (N == 0) std::fill(dynamic.begin(), dynamic.end(), 0.0);
      double total = 0;
      for (size_t ky = 0; ky < ny; ++ky) {
        const double wy = wys[ky];
        if (wy <= 0) continue;
        const uint8_t* px = g.src + (rs.first + ky) * stride + cs.first * channels;
        for (size_t kx = 0; kx < nx; ++kx, px += channels) {
          const double wx = wxs[kx];
          if (wx <= 0) continue;
          const double w = wx * wy;
          total += w;
          if constexpr (N == 0) {
            for (uint32_t c = 0; c < channels; ++c) dynamic[c] += static_cast<double>(px[c]) * w;
          } else {
            s0 += static_cast<double>(px[0]) * w;
            if constexpr (N == 3) {
              s1 += static_cast<double>(px[1]) * w;
              s2 += static_cast<double>(px[2]) * w;
            }
          }
        }
      }
      // floor(sum / total + 0.5) by truncation: the value is never negative, and at most 255.5
      // and a little.
      for (uint32_t c = 0; c < channels; ++c) {
        double s = c == 0 ? s0 : c == 1 ? s1 : s2;
        if constexpr (N == 0) s = dynamic[c];
        const auto v = total > 0 ? static_cast<int64_t>(s / total + 0.5) : 0;
        *o++ = static_cast<uint8_t>(std::min<int64_t>(v, 255));
      }
    }
  }
}

}  // namespace

bool is_gray_colour_space(const Document& doc, const PdfObject& colour_space) {
  if (const std::string* name = colour_space.name_if()) return is_gray_name(*name);
  const Array* list = colour_space.array_if();
  if (!list || list->empty()) return false;
  const std::string* family = resolve_reference(doc, (*list)[0]).name_if();
  if (!family) return false;
  if (is_gray_name(*family)) return true;
  if (*family != "ICCBased" || list->size() < 2) return false;
  const Dictionary* profile = resolve_reference(doc, (*list)[1]).dict_or_stream_dict();
  if (!profile) return false;
  const auto n = dict_get_number(doc, *profile, "N");
  return n && *n == 1;
}

Bytes downsample_pixels(std::span<const uint8_t> pixels, uint64_t width, uint64_t height, uint32_t channels,
                        uint64_t target_width, uint64_t target_height) {
  if (width == 0 || height == 0 || target_width == 0 || target_height == 0 || channels == 0) return {};
  const std::vector<Span> rows = covering_spans(height, target_height);
  const std::vector<Span> cols = covering_spans(width, target_width);
  Bytes out(target_width * target_height * channels);
  const Grid grid{pixels.data(), width, channels, rows, cols};
  switch (channels) {
    case 1: average_area<1>(grid, out.data()); break;
    case 3: average_area<3>(grid, out.data()); break;
    default: average_area<0>(grid, out.data()); break;
  }
  return out;
}

}  // namespace tesk::pdf
