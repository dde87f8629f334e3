// Nearest-neighbour resampling of a JPEG's component samples with the colour transform, one
// output row at a time, for the whole-plane conversion and for the decoder's row path alike.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include <tl/expected.hpp>

#include "images/jpeg_decode.hpp"

namespace tesk::pdf {

struct JpegColourTables;

// A component's sample plane as resampling sees it: samples in block layout, row_stride bytes
// a block row, size bytes in all.
struct JpegPlaneShape {
  double scale_x = 1;
  double scale_y = 1;
  uint64_t row_stride = 0;
  uint64_t size = 0;
};

// One sample row of a component: sample x at line[64 * (x >> 3) + (x & 7)], `room` bytes
// readable from `line` on; what lies past them reads as zero.
struct JpegSampleLine {
  const uint8_t* line = nullptr;
  uint64_t room = 0;
};

class JpegPixelRows {
 public:
  // Rows of width x height pixels from planes of a frame_width x frame_height frame, channels
  // as jpeg_pixels gives them; its refusals with its texts. With `wide` the AVX2 forms may run.
  // May throw std::bad_alloc.
  static tl::expected<JpegPixelRows, std::string> make(std::span<const JpegPlaneShape> planes, uint32_t frame_width,
                                                       uint32_t frame_height, bool transform, uint64_t width,
                                                       uint64_t height, bool force_rgb, bool wide);

  uint64_t height() const { return height_; }
  uint64_t row_bytes() const { return row_bytes_; }
  uint64_t total() const { return row_bytes_ * height_; }
  // The sample row of component i that output row y reads.
  uint64_t source_row(size_t i, uint64_t y) const;
  // The bytes a row of component i reads from its line's start, at most.
  uint64_t reach(size_t i) const;
  // The line of sample row u in a whole plane of the given shape.
  static JpegSampleLine plane_line(const uint8_t* plane, const JpegPlaneShape& shape, uint64_t u);

  // Output row y (row_bytes() bytes) from each component's line of source_row(i, y). Lines
  // that do not hold reach(i) bytes are read sample by sample.
  void make_row(uint64_t y, const std::array<JpegSampleLine, kMaxJpegComponents>& lines, uint8_t* dst);

 private:
  struct Component {
    JpegPlaneShape shape;
    double sx = 1, sy = 1;
    std::shared_ptr<const std::vector<uint64_t>> xoff;
    std::vector<uint8_t> samples;
    uint64_t filled_row = UINT64_MAX;
    void fill(uint64_t u, const JpegSampleLine& line, uint64_t width);
  };
  void make_line(uint8_t* dst) const;

  std::array<Component, kMaxJpegComponents> rows_{};
  uint64_t n_ = 0;
  uint64_t width_ = 0, height_ = 0, row_bytes_ = 0;
  bool triple_ = false;
  bool wide_ycc_ = false;
  // The wide path's chroma offsets for the chroma rows last read (chroma at half scale across).
  std::vector<int16_t> chroma_offsets_;
  std::array<uint64_t, 2> chroma_rows_ = {UINT64_MAX, UINT64_MAX};
  uint64_t chroma_groups_ = 0;
  const JpegColourTables* tables_ = nullptr;
};

}  // namespace tesk::pdf
