// PDF functions (sampled, exponential, stitching and PostScript calculator) read once from
// their objects and evaluated many times, with bounded nesting, program size and stack.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/model.hpp"

namespace tesk::pdf {

// Stitching and arrays of functions nest at most this deep; a calculator program holds at
// most this many operations and its stack this many values; a sampled table at most this
// many samples.
inline constexpr uint32_t kMaxFunctionDepth = 8;
inline constexpr size_t kMaxCalculatorOps = 10'000;
inline constexpr size_t kMaxCalculatorStack = 100;
inline constexpr uint64_t kMaxFunctionSamples = 1'048'576;
// Inputs of a sampled table interpolated together (more are taken at the nearest sample).
inline constexpr size_t kMaxInterpolatedInputs = 4;

class PdfFunction {
 public:
  virtual ~PdfFunction() = default;
  // Outputs for the inputs; inputs and outputs are clipped to Domain and Range.
  virtual std::vector<double> evaluate(const std::vector<double>& in) const = 0;
};

// A function object (a Type 0, 2, 3 or 4 dictionary or stream) or an array of one-output
// functions taken together; none when it cannot be read.
std::shared_ptr<const PdfFunction> read_pdf_function(const Document& doc, const PdfObject& object,
                                                     uint32_t depth = 0);

}  // namespace tesk::pdf
