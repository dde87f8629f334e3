// Helpers shared by the image tests: synthetic pictures, PNM files, running the JPEG and fax
// tools, and picture comparisons.
#pragma once

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "test_support.hpp"

namespace tesk::testing {

// A smooth picture with some texture: what a photo looks like to a JPEG coder.
inline std::vector<uint8_t> smooth_picture(uint32_t w, uint32_t h, uint32_t channels, uint32_t seed = 1) {
  std::vector<uint8_t> px(static_cast<size_t>(w) * h * channels);
  for (uint32_t y = 0; y < h; ++y) {
    for (uint32_t x = 0; x < w; ++x) {
      for (uint32_t c = 0; c < channels; ++c) {
        const double v = 128 + 80 * std::sin((x + 3.0 * c + seed) / 9.0) * std::cos((y + 5.0 * c) / 13.0) +
                         30 * std::sin((x * 0.7 + y * 1.3 + c) / 3.0);
        px[(static_cast<size_t>(y) * w + x) * channels + c] = static_cast<uint8_t>(std::clamp(v, 0.0, 255.0));
      }
    }
  }
  return px;
}

inline std::vector<uint8_t> pnm_bytes(uint32_t w, uint32_t h, uint32_t channels, const std::vector<uint8_t>& px) {
  const std::string head = std::string(channels == 1 ? "P5" : "P6") + "\n" + std::to_string(w) + " " +
                           std::to_string(h) + "\n255\n";
  std::vector<uint8_t> out(head.begin(), head.end());
  out.insert(out.end(), px.begin(), px.end());
  return out;
}

struct Pnm {
  uint32_t w = 0, h = 0, channels = 0;
  std::vector<uint8_t> px;  // P4 is unpacked to one byte per pixel, 1 = black
};

// Reads P4, P5 and P6 files with a plain header (no comments).
inline Pnm parse_pnm(const std::vector<uint8_t>& b) {
  Pnm p;
  size_t i = 0;
  auto token = [&]() {
    while (i < b.size() && std::isspace(b[i])) ++i;
    std::string t;
    while (i < b.size() && !std::isspace(b[i])) t += static_cast<char>(b[i++]);
    return t;
  };
  const std::string magic = token();
  p.w = static_cast<uint32_t>(std::stoul(token()));
  p.h = static_cast<uint32_t>(std::stoul(token()));
  if (magic != "P4") token();
  ++i;
  if (magic == "P4") {
    p.channels = 1;
    const size_t row = (p.w + 7) / 8;
    for (uint32_t y = 0; y < p.h; ++y) {
      for (uint32_t x = 0; x < p.w; ++x) p.px.push_back((b[i + y * row + x / 8] >> (7 - x % 8)) & 1);
    }
    return p;
  }
  p.channels = magic == "P5" ? 1 : 3;
  p.px.assign(b.begin() + static_cast<long>(i), b.end());
  return p;
}

struct Difference {
  double psnr = 0;
  int max_delta = 0;
};

inline Difference compare_samples(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
  Difference d;
  if (a.size() != b.size() || a.empty()) return d;
  double sq = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    const int delta = std::abs(int{a[i]} - int{b[i]});
    d.max_delta = std::max(d.max_delta, delta);
    sq += double(delta) * delta;
  }
  d.psnr = sq == 0 ? 99 : 10 * std::log10(255.0 * 255.0 * a.size() / sq);
  return d;
}

// Runs a tool over a file written to a temporary path; the tool's output bytes.
inline std::vector<uint8_t> run_tool(std::vector<std::string> argv, const std::vector<uint8_t>& input,
                                     const std::string& suffix) {
  const std::string in = temp_path(suffix);
  const std::string out = temp_path(".out");
  write_file(in, input);
  argv.push_back("-outfile");
  argv.push_back(out);
  argv.push_back(in);
  const CommandResult r = run_command(argv);
  EXPECT_EQ(r.exit_code, 0) << argv[0] << ": " << r.err;
  return r.exit_code == 0 ? read_file(out) : std::vector<uint8_t>{};
}

}  // namespace tesk::testing
