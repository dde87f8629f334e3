// Helpers shared by the image tests: synthetic pictures, PNM files, running the JPEG and fax
// tools, and picture comparisons.
#pragma once

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <zlib.h>

#include "core/model.hpp"
#include "test_support.hpp"

namespace tesk::testing {

// A smooth picture with some texture: what a photo looks like to a JPEG coder.
// The XObject resources of the (last) page object of a one-page fixture; null when there are none.
inline const pdf::Dictionary* page_xobjects(const pdf::Document& doc) {
  const pdf::Dictionary* xobjects = nullptr;
  for (const auto& [number, entry] : doc.objects) {
    const pdf::Dictionary* d = entry.object.dict_if();
    if (d && pdf::dict_get(doc, *d, "Type").is_name("Page")) {
      xobjects = pdf::dict_get(doc, pdf::dict_get(doc, *d, "Resources").as_dict(), "XObject").dict_if();
    }
  }
  return xobjects;
}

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

// ---- Hand-built JPEG files ----

using Bytes = std::vector<uint8_t>;


inline void put16(Bytes& b, uint32_t v) {
  b.push_back(static_cast<uint8_t>(v >> 8));
  b.push_back(static_cast<uint8_t>(v));
}

inline Bytes segment(uint8_t marker, const Bytes& body) {
  Bytes b = {0xFF, marker};
  put16(b, static_cast<uint32_t>(body.size() + 2));
  b.insert(b.end(), body.begin(), body.end());
  return b;
}

// Scan data from a bit string, padded with 1 bits, FF bytes stuffed.
inline Bytes scan_bits(const std::string& bits) {
  Bytes out;
  for (size_t i = 0; i < bits.size(); i += 8) {
    uint8_t v = 0;
    for (size_t k = 0; k < 8; ++k) v = static_cast<uint8_t>(v << 1 | (i + k < bits.size() ? bits[i + k] == '1' : 1));
    out.push_back(v);
    if (v == 0xFF) out.push_back(0);
  }
  return out;
}

struct Comp {
  uint8_t id;
  uint8_t sampling;
};

struct JpegBuilder {
  Bytes b;
  JpegBuilder() {
    b.push_back(0xFF);
    b.push_back(0xD8);
  }
  JpegBuilder& raw(const Bytes& x) {
    b.insert(b.end(), x.begin(), x.end());
    return *this;
  }
  // One table of all ones in slot 0.
  JpegBuilder& dqt() {
    Bytes body = {0x00};
    body.insert(body.end(), 64, 1);
    return raw(segment(0xDB, body));
  }
  JpegBuilder& sof(uint8_t marker, uint32_t w, uint32_t h, const std::vector<Comp>& comps) {
    Bytes body = {8};
    put16(body, h);
    put16(body, w);
    body.push_back(static_cast<uint8_t>(comps.size()));
    for (const Comp& c : comps) body.insert(body.end(), {c.id, c.sampling, 0});
    return raw(segment(marker, body));
  }
  // DC slot 0: symbol 0 is "0", symbol 8 is "10". AC slot 0: EOB is "0", 0x02 is "10".
  JpegBuilder& dht() {
    Bytes dc = {0x00, 1, 1};
    dc.insert(dc.end(), 14, 0);
    dc.insert(dc.end(), {0, 8});
    Bytes ac = {0x10, 1, 1};
    ac.insert(ac.end(), 14, 0);
    ac.insert(ac.end(), {0x00, 0x02});
    return raw(segment(0xC4, dc)).raw(segment(0xC4, ac));
  }
  JpegBuilder& sos(const std::vector<uint8_t>& ids, uint8_t ss, uint8_t se, uint8_t approx, const std::string& bits) {
    Bytes body = {static_cast<uint8_t>(ids.size())};
    for (uint8_t id : ids) body.insert(body.end(), {id, 0x00});
    body.insert(body.end(), {ss, se, approx});
    raw(segment(0xDA, body));
    return raw(scan_bits(bits));
  }
  JpegBuilder& app14(uint8_t transform) {
    Bytes body = {'A', 'd', 'o', 'b', 'e', 0, 100, 0, 0, 0, 0, transform};
    return raw(segment(0xEE, body));
  }
  JpegBuilder& eoi() { return raw({0xFF, 0xD9}); }
};

// A block whose DC difference is 255 (symbol 8, bits 11111111) and no AC: samples 160.
inline const std::string kBright = "1011111111" "0";
// DC difference 0 and no AC: samples 128.
inline const std::string kFlat = "0" "0";

inline std::string repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

inline Bytes three_component(const std::vector<uint8_t>& ids, bool adobe, uint8_t transform, int count = 3) {
  JpegBuilder j;
  if (adobe) j.app14(transform);
  std::vector<Comp> comps;
  for (int i = 0; i < count; ++i) comps.push_back({ids[i], 0x11});
  std::vector<uint8_t> scan_ids(ids.begin(), ids.begin() + count);
  std::string bits = kFlat + kBright + kFlat + (count == 4 ? kFlat : "");
  return j.dqt().sof(0xC0, 8, 8, comps).dht().sos(scan_ids, 0, 63, 0, bits).eoi().b;
}

// A progressive grey frame of flat blocks: a DC scan, then `refinements` AC refinement scans of
// bands 1..63 that each code one end-of-band run over every block (at most 32,767 blocks). The
// file stays small while every scan walks every block again.
inline Bytes refined_jpeg(uint32_t w, uint32_t h, int refinements) {
  JpegBuilder j;
  j.dqt().sof(0xC2, w, h, {{1, 0x11}}).dht();
  const uint64_t blocks = uint64_t{(w + 7) / 8} * ((h + 7) / 8);
  j.sos({1}, 0, 0, 0x00, std::string(blocks, '0'));
  int r = 0;
  while ((uint64_t{2} << r) <= blocks) ++r;
  // AC slot 0 again: EOB "0", the run of 2^r blocks and more "10".
  Bytes ac = {0x10, 1, 1};
  ac.insert(ac.end(), 14, 0);
  ac.insert(ac.end(), {0x00, static_cast<uint8_t>(r << 4)});
  j.raw(segment(0xC4, ac));
  std::string run = "10";
  for (int k = r - 1; k >= 0; --k) run += ((blocks - (uint64_t{1} << r)) >> k) & 1 ? '1' : '0';
  for (int i = 0; i < refinements; ++i) j.sos({1}, 1, 63, 0x10, run);
  return j.eoi().b;
}

// ---- PNG files read back ----

inline uint32_t png_be32(const Bytes& b, size_t i) {
  return uint32_t{b[i]} << 24 | uint32_t{b[i + 1]} << 16 | uint32_t{b[i + 2]} << 8 | b[i + 3];
}

struct Png {
  uint32_t width = 0, height = 0;
  uint8_t depth = 0, colour_type = 0;
  Bytes raw;  // inflated IDAT
  bool crcs_ok = true;
};

inline Png read_png(const Bytes& file) {
  Png png;
  EXPECT_EQ(Bytes(file.begin(), file.begin() + 8), Bytes({137, 80, 78, 71, 13, 10, 26, 10}));
  Bytes idat;
  for (size_t at = 8; at + 12 <= file.size();) {
    const uint32_t len = png_be32(file, at);
    const std::string type(file.begin() + static_cast<long>(at) + 4, file.begin() + static_cast<long>(at) + 8);
    const uint8_t* data = file.data() + at + 8;
    const uLong crc = crc32(crc32(0, file.data() + at + 4, 4), data, len);
    if (crc != png_be32(file, at + 8 + len)) png.crcs_ok = false;
    if (type == "IHDR") {
      png.width = png_be32(file, at + 8);
      png.height = png_be32(file, at + 12);
      png.depth = data[8];
      png.colour_type = data[9];
    } else if (type == "IDAT") {
      idat.insert(idat.end(), data, data + len);
    }
    at += 12 + len;
  }
  png.raw.resize(1 << 20);
  uLongf n = png.raw.size();
  EXPECT_EQ(uncompress(png.raw.data(), &n, idat.data(), idat.size()), Z_OK);
  png.raw.resize(n);
  return png;
}

// The samples of an unfiltered PNG (every row's filter byte 0): the rows without that byte.
inline Bytes png_samples(const Png& png) {
  const size_t channels = png.colour_type == 6 ? 4 : png.colour_type == 2 ? 3 : 1;
  const size_t row = size_t{png.width} * channels;
  Bytes out;
  for (size_t y = 0; y < png.height && (y + 1) * (row + 1) <= png.raw.size(); ++y) {
    EXPECT_EQ(png.raw[y * (row + 1)], 0) << "row " << y;
    out.insert(out.end(), png.raw.begin() + static_cast<long>(y * (row + 1) + 1),
               png.raw.begin() + static_cast<long>((y + 1) * (row + 1)));
  }
  return out;
}

}  // namespace tesk::testing
