// Glyphs of the font fixtures against `mutool trace`: every glyph's origin, advance, axes and
// transform agree, aligned by text. mutool computes and prints in single precision, so values
// agree within 1e-6 of their magnitude (at least 1e-6 absolute), not to the last bit.
#include <gtest/gtest.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <iostream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "core/model_text.hpp"
#include "jobs/jobopen.hpp"
#include "jobs/planned.hpp"
#include "test_support.hpp"
#include "text/content_interpreter.hpp"
#include "text/content_resources.hpp"
#include "text/text.hpp"

namespace tesk::pdf {
namespace {

constexpr double kRelativeTolerance = 1e-6;

struct TraceGlyph {
  std::string text;
  std::string font;  // the span's font name
  int wmode = 0;
  double x = 0, y = 0, adv = 0;
  std::array<double, 4> trm{};
  Matrix transform{};
  Matrix page_flip{};  // user space to mutool's device space: y down from the media box top
};

// The attribute's value on one line of trace output, XML entities decoded.
std::optional<std::string> attribute(const std::string& line, std::string_view name) {
  const std::string key = " " + std::string(name) + "=\"";
  const size_t at = line.find(key);
  if (at == std::string::npos) return std::nullopt;
  const size_t start = at + key.size();
  const size_t end = line.find('"', start);
  if (end == std::string::npos) return std::nullopt;
  std::string raw = line.substr(start, end - start), out;
  for (size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] != '&') {
      out += raw[i];
      continue;
    }
    const size_t semi = raw.find(';', i);
    if (semi == std::string::npos) {
      out += raw[i];
      continue;
    }
    const std::string entity = raw.substr(i + 1, semi - i - 1);
    if (entity == "lt") out += '<';
    else if (entity == "gt") out += '>';
    else if (entity == "amp") out += '&';
    else if (entity == "quot") out += '"';
    else if (entity == "apos") out += '\'';
    else if (entity.size() > 2 && entity[0] == '#' && entity[1] == 'x') {
      uint32_t cp = 0;
      std::from_chars(entity.data() + 2, entity.data() + entity.size(), cp, 16);
      append_utf8(out, static_cast<char32_t>(cp));
    } else if (entity.size() > 1 && entity[0] == '#') {
      uint32_t cp = 0;
      std::from_chars(entity.data() + 1, entity.data() + entity.size(), cp);
      append_utf8(out, static_cast<char32_t>(cp));
    }
    i = semi;
  }
  return out;
}

std::vector<double> numbers(const std::string& text) {
  std::vector<double> out;
  const char* p = text.data();
  const char* end = p + text.size();
  while (p < end) {
    while (p < end && *p == ' ') ++p;
    if (p == end) break;
    double v = 0;
    auto r = std::from_chars(p, end, v);
    if (r.ec != std::errc()) break;
    out.push_back(v);
    p = r.ptr;
  }
  return out;
}

double number(const std::string& line, std::string_view name) {
  auto v = attribute(line, name);
  auto n = v ? numbers(*v) : std::vector<double>{};
  return n.empty() ? std::nan("") : n[0];
}

// Every glyph of page 1 as mutool traces it (fill, stroke, clip and invisible text alike).
std::vector<TraceGlyph> mutool_glyphs(const std::string& path) {
  auto r = testing::run_command({"mutool", "trace", path});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  std::vector<TraceGlyph> out;
  std::istringstream in(r.out);
  Matrix transform = kIdentityMatrix;
  TraceGlyph span;
  Matrix flip = kIdentityMatrix;
  for (std::string line; std::getline(in, line);) {
    if (line.find("<page ") != std::string::npos) {
      auto box = numbers(attribute(line, "mediabox").value_or(""));
      if (box.size() == 4) flip = {1, 0, 0, -1, -box[0], box[3]};
    } else if (line.find("<fill_text") != std::string::npos || line.find("<stroke_text") != std::string::npos ||
        line.find("<clip_text") != std::string::npos || line.find("<clip_stroke_text") != std::string::npos ||
        line.find("<ignore_text") != std::string::npos) {
      auto t = numbers(attribute(line, "transform").value_or(""));
      if (t.size() == 6) std::copy(t.begin(), t.end(), transform.begin());
    } else if (line.find("<span ") != std::string::npos) {
      span.font = attribute(line, "font").value_or("");
      span.wmode = static_cast<int>(number(line, "wmode"));
      auto t = numbers(attribute(line, "trm").value_or(""));
      if (t.size() == 4) std::copy(t.begin(), t.end(), span.trm.begin());
    } else if (line.find("<g ") != std::string::npos) {
      TraceGlyph g = span;
      g.text = attribute(line, "unicode").value_or("");
      g.x = number(line, "x");
      g.y = number(line, "y");
      g.adv = number(line, "adv");
      g.transform = transform;
      g.page_flip = flip;
      out.push_back(std::move(g));
    }
  }
  return out;
}

struct OurGlyph {
  std::string text;
  Glyph glyph;  // its font pointer dies with the run
  bool vertical = false;
};

class GlyphSink : public ContentSink {
 public:
  SinkResult draw_image(ImageDraw) override { return {}; }
  SinkResult draw_inline_image(ImageDraw) override { return {}; }
  void marked_content(const Document&, const ContentOperation&, const Dictionary*) override {}
  bool is_hidden(const Document&, const PdfObject&, const Dictionary*) override { return false; }
  void begin_text_show(int32_t, double, const std::optional<Rect>&, const Dictionary*) override {}
  void on_glyph(Glyph g) override {
    std::string text = g.text ? *g.text : std::string("\xEF\xBF\xBD");
    const bool vertical = g.font && g.font->vertical;
    g.font = nullptr;
    glyphs.push_back({std::move(text), std::move(g), vertical});
  }
  std::vector<OurGlyph> glyphs;
};

std::vector<OurGlyph> our_glyphs(const std::string& path) {
  auto input = std::make_shared<const Bytes>(testing::read_file(path));
  auto doc = open_job_document(input, std::nullopt, "extractText", 1ull << 30, 100'000, false);
  EXPECT_TRUE(doc.has_value());
  if (!doc) return {};
  auto pages = collect_job_pages(doc->document);
  EXPECT_TRUE(pages.has_value() && !pages->empty());
  if (!pages || pages->empty()) return {};
  const Dictionary& page = *pages->front().dictionary;
  auto content = page_content_bytes(doc->document, page);
  EXPECT_TRUE(content.has_value());
  if (!content) return {};
  std::optional<Dictionary> resources = merged_page_resources(doc->document, page);
  ContentContext ctx(doc->document);
  ctx.fonts = &text_font_hooks();
  GlyphSink sink;
  auto run = run_content_stream(ctx, *content, resources ? &*resources : nullptr, kIdentityMatrix, sink);
  EXPECT_TRUE(run.has_value());
  return std::move(sink.glyphs);
}

// Pairs (ours, theirs): index by index when both traces have as many glyphs (both emit one
// per code), else the longest common subsequence of the texts.
std::vector<std::pair<size_t, size_t>> align(const std::vector<OurGlyph>& ours, const std::vector<TraceGlyph>& theirs) {
  std::vector<std::pair<size_t, size_t>> pairs;
  if (ours.size() == theirs.size()) {
    for (size_t i = 0; i < ours.size(); ++i) pairs.emplace_back(i, i);
    return pairs;
  }
  const size_t n = ours.size(), m = theirs.size();
  std::vector<std::vector<uint32_t>> lcs(n + 1, std::vector<uint32_t>(m + 1, 0));
  for (size_t i = n; i-- > 0;) {
    for (size_t j = m; j-- > 0;) {
      lcs[i][j] = ours[i].text == theirs[j].text ? lcs[i + 1][j + 1] + 1 : std::max(lcs[i + 1][j], lcs[i][j + 1]);
    }
  }
  for (size_t i = 0, j = 0; i < n && j < m;) {
    if (ours[i].text == theirs[j].text) {
      pairs.emplace_back(i++, j++);
    } else if (lcs[i + 1][j] >= lcs[i][j + 1]) {
      ++i;
    } else {
      ++j;
    }
  }
  return pairs;
}

bool close(double ours, double theirs) {
  return std::fabs(ours - theirs) <= kRelativeTolerance * std::max(1.0, std::fabs(ours));
}

Matrix multiply(const Matrix& m1, const Matrix& m2) {  // m1 first, then m2
  return {m1[0] * m2[0] + m1[1] * m2[2],        m1[0] * m2[1] + m1[1] * m2[3],
          m1[2] * m2[0] + m1[3] * m2[2],        m1[2] * m2[1] + m1[3] * m2[3],
          m1[4] * m2[0] + m1[5] * m2[2] + m2[4], m1[4] * m2[1] + m1[5] * m2[3] + m2[5]};
}

struct Fixture {
  const char* file;
  // Glyphs whose texts are expected to differ from mutool's (each a class of difference).
  size_t text_differences;
  // mutool span fonts whose glyphs are not compared, with the reason in the table below.
  std::set<std::string> skipped_fonts;
  // Positions may differ by this much (0: the default relative tolerance).
  double position_tolerance = 0;
};

// cidtype2_no_tounicode: without ToUnicode our text comes from the program's cmap read
//   backwards; mutool gives U+FFFD.
// type3: mutool keeps a Type 3 width times the FontMatrix as whole thousandths computed in single
//   precision, so C's 60 x 0.01 advances by 0.599 of the size instead of 0.6; the glyphs after it
//   sit 0.012 further left per such glyph.
// predefined_cmap: we carry no predefined CMap but the identity ones, so the font falls back to
//   Helvetica and its bytes are read as single codes; mutool reads the UniJIS map.
const Fixture kFixtures[] = {
    {"standard_nowidths.pdf", 0, {}},
    {"truetype.pdf", 0, {}},
    {"type1.pdf", 0, {}},
    {"type1c.pdf", 0, {}},
    {"cid_type0c.pdf", 0, {}},
    {"cidtype2_no_tounicode.pdf", 14, {}},
    {"type3.pdf", 0, {}, 0.05},
    {"identity_v.pdf", 0, {}},
    {"predefined_cmap.pdf", 0, {"Ryumin-Light"}},
};

TEST(GlyphTraceOracle, FixtureGlyphsAgreeWithMutool) {
  if (!testing::tool_available("mutool")) GTEST_SKIP() << "mutool not installed";
  for (const Fixture& f : kFixtures) {
    SCOPED_TRACE(f.file);
    const std::string path = testing::fixture_path(std::string("text/") + f.file);
    const std::vector<OurGlyph> ours = our_glyphs(path);
    const std::vector<TraceGlyph> theirs = mutool_glyphs(path);
    ASSERT_FALSE(theirs.empty());
    size_t compared = 0, text_differences = 0;
    double worst = 0;
    for (auto [i, j] : align(ours, theirs)) {
      const Glyph& g = ours[i].glyph;
      const TraceGlyph& t = theirs[j];
      if (f.skipped_fonts.count(t.font)) continue;
      SCOPED_TRACE("glyph " + std::to_string(i) + " '" + t.text + "'");
      if (ours[i].text != t.text) ++text_differences;
      const double pairs[][2] = {{g.origin[0], t.x},    {g.origin[1], t.y},    {g.advance, t.adv},
                                 {g.x_axis[0], t.trm[0]}, {g.x_axis[1], t.trm[1]}, {g.y_axis[0], t.trm[2]},
                                 {g.y_axis[1], t.trm[3]}};
      for (const auto& p : pairs) {
        const bool position = &p == &pairs[0] || &p == &pairs[1];
        if (position && f.position_tolerance > 0) {
          EXPECT_NEAR(p[0], p[1], f.position_tolerance);
        } else {
          EXPECT_TRUE(close(p[0], p[1])) << p[0] << " vs mutool " << p[1];
        }
        worst = std::max(worst, std::fabs(p[0] - p[1]));
      }
      const Matrix device = multiply(g.ctm, t.page_flip);
      for (int k = 0; k < 6; ++k) EXPECT_TRUE(close(device[k], t.transform[k])) << "transform " << k;
      EXPECT_EQ(ours[i].vertical, t.wmode == 1);
      ++compared;
    }
    size_t expected_compared = 0;
    for (const TraceGlyph& t : theirs) expected_compared += f.skipped_fonts.count(t.font) ? 0 : 1;
    EXPECT_EQ(compared, expected_compared) << "every mutool glyph of a compared font has a partner";
    EXPECT_EQ(text_differences, f.text_differences);
    std::cout << f.file << ": " << compared << " glyphs, largest difference " << worst << "\n";
  }
}

}  // namespace
}  // namespace tesk::pdf
