// CCITT Group 3 (1-D and 2-D) and Group 4 fax decoding into packed 1-bit rows; never fails,
// damaged data ends early or is repaired row by row, rows not reached keep the white fill.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace tesk::pdf {

// Pixels per row when Columns is 0.
inline constexpr uint64_t kDefaultFaxColumns = 1728;

struct CcittParams {
  int64_t K = 0;
  uint64_t Columns = kDefaultFaxColumns;
  uint64_t Rows = 0;
  bool EndOfLine = false;
  bool EncodedByteAlign = false;
  bool EndOfBlock = true;
  bool BlackIs1 = false;
};

// rows x ceil(C / 8) bytes (C = Columns, 1728 when 0); 1 is white unless BlackIs1.
std::vector<uint8_t> decode_ccitt(std::span<const uint8_t> data, const CcittParams& params, uint64_t rows);

// The same decoding written straight into rows of out_row_bytes bytes: each row keeps its
// first min(out_row_bytes, ceil(C / 8)) bytes, the rest of the row is `fill`. Equal to
// fit_ccitt_rows over decode_ccitt without holding the full-width rows.
std::vector<uint8_t> decode_ccitt_fitted(std::span<const uint8_t> data, const CcittParams& params, uint64_t rows,
                                         uint64_t out_row_bytes, uint8_t fill);

}  // namespace tesk::pdf
