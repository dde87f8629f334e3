// Text showing and glyph emission: codes split by the font's encoding, each code's CID, text,
// width and vertical metrics found once (cached in the font), one Glyph per code.
#include "text/text.hpp"

#include <algorithm>
#include <cmath>

#include "core/model_text.hpp"
#include "text/fontdata.hpp"
#include "text/fonts.hpp"

namespace tesk::pdf {
namespace {

// Both defaults are in glyph units and serve emit_glyph when the font is vertical but the code
// carries no vertical metrics. The negative advance moves the pen backwards along the text
// matrix's y axis, which is down an upright page.
constexpr double kDefaultVerticalOriginY = 880;
constexpr double kDefaultVerticalAdvance = -1000;

// Zero and the surrogate range are refused, so char_text returns an empty string for them, which
// composite_code_data reads as "no text yet".
bool is_scalar_value(uint64_t cp) { return cp != 0 && cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF); }

std::string char_text(uint64_t cp) {
  std::string s;
  if (is_scalar_value(cp)) append_utf8(s, static_cast<char32_t>(cp));
  return s;
}

// The code point of the first character of UTF-8 text (0 when empty).
char32_t first_code_point(const std::string& text) {
  if (text.empty()) return 0;
  std::u32string cps = utf8_to_code_points(text);
  return cps.empty() ? 0 : cps.front();
}

// ---- simple fonts ----

double simple_width(const PdfFont& font, uint8_t code, const std::string& text) {
  // The reference stays bound to the font's slot, so the assignment at the end fills the cache.
  // The slot is chosen by code alone: text must be the same for a given code on every call, as it
  // is when it comes from code_text.
  std::optional<double>& cached = font.width_cache[code];
  if (cached) return *cached;
  double width = font.missing_width;
  bool found = false;
  // NaN marks a code that has no width of its own, so a stored 0 still counts as a real width.
  if (!std::isnan(font.widths[code])) {
    width = font.widths[code];
    found = true;
  } else if (font.has_widths_array) {
    // A font with a widths array is never measured from its program or the standard metrics: a
    // code missing from the array keeps missing_width.
    found = true;
  } else if (const SfntFont* sfnt = load_sfnt_font(font); sfnt && !sfnt->advances.empty()) {
    // The byte itself is looked up as a Mac code when the program's cmap is the (1,0) one.
    const uint32_t candidates[3] = {glyph_for_code(*sfnt, 0xF000u + code), glyph_for_byte_code(*sfnt, code),
                                    text.empty() ? 0 : glyph_for_code(*sfnt, first_code_point(text))};
    // The first nonzero glyph wins, in the order 0xF000 plus the code (0x41 is tried as 0xF041),
    // the byte code, then the text's first code point. Glyph 0 is the missing glyph and is
    // skipped.
    for (int i = 0; i < 3 && !found; ++i) {
      uint32_t gid = candidates[i];
      if (gid == 0) continue;
      // A glyph past the end of the advance table takes the last advance. The non-empty test above
      // keeps size() - 1 from wrapping.
      size_t index = std::min<size_t>(gid, sfnt->advances.size() - 1);
      // The fallback to 1000 avoids a division by zero. An advance of 1024 at 2048 units per em
      // becomes a width of 500.
      double upem = sfnt->units_per_em == 0 ? 1000 : sfnt->units_per_em;
      width = sfnt->advances[index] * 1000.0 / upem;
      found = true;
    }
  }
  if (!found) {
    // Standard metrics go before fallback metrics. A code without a glyph name gets the width of a
    // space only with standard metrics; with fallback metrics alone it keeps missing_width.
    const StandardFontMetrics* metrics = font.standard_metrics ? font.standard_metrics : font.fallback_metrics;
    if (metrics) {
      const std::string& name = font.encoding[code];
      if (!name.empty()) {
        width = standard_width(metrics->glyph_widths, name).value_or(font.missing_width);
      } else if (font.standard_metrics) {
        width = standard_width(font.standard_metrics->glyph_widths, "space").value_or(250);
      }
    }
  }
  cached = width;
  return width;
}

// ---- composite fonts ----

struct SplitCode {
  uint32_t code = 0;
  // The length is part of a code's identity: the byte 0x20 and the two bytes 0x0020 have the same
  // value but may map differently.
  uint8_t length = 0;
};

// Bytes past the end read as zero, so a lone final byte 0x41 read with n = 2 gives 0x4100 instead
// of reading outside the string.
uint64_t big_endian(std::string_view bytes, size_t pos, size_t n) {
  uint64_t v = 0;
  for (size_t i = 0; i < n; ++i) {
    v = v << 8 | (pos + i < bytes.size() ? static_cast<uint8_t>(bytes[pos + i]) : 0);
  }
  return v;
}

SplitCode split_code(const PdfFont& font, std::string_view bytes, size_t pos) {
  const CharacterMap* cmap = font.encoding_cmap ? &*font.encoding_cmap : nullptr;
  if (font.identity_encoding || !cmap || cmap->codespace_ranges.empty()) {
    return {static_cast<uint32_t>(big_endian(bytes, pos, 2)), 2};
  }
  const size_t left = bytes.size() - pos;
  // Shorter codes are tried first, so a one-byte range wins over a longer one starting with the
  // same byte. The bound on left keeps zero padding from taking part in a match.
  for (size_t n = 1; n <= 4 && n <= left; ++n) {
    uint64_t value = big_endian(bytes, pos, n);
    for (const CodespaceRange& r : cmap->codespace_ranges) {
      if (r.byte_count == n && r.low <= value && value <= r.high) {
        return {static_cast<uint32_t>(value), static_cast<uint8_t>(n)};
      }
    }
  }
  // With no match, the shortest length among the ranges is consumed, held between 1 and 4. The
  // minimum of 1 matters: show_string advances by this length and would loop forever on 0.
  uint8_t m = 4;
  for (const CodespaceRange& r : cmap->codespace_ranges) m = std::min(m, r.byte_count);
  m = std::max<uint8_t>(m, 1);
  return {static_cast<uint32_t>(big_endian(bytes, pos, m)), m};
}

// Names of CIDs 226 to 257 of a font without a program under Identity encoding.
constexpr std::string_view kIdentityExtraNames[] = {
    "Lslash",      "lslash",     "Scaron",        "scaron",      "Zcaron",       "zcaron",    "brokenbar",
    "Eth",         "eth",        "Yacute",        "yacute",      "Thorn",        "thorn",     "minus",
    "multiply",    "onesuperior", "twosuperior",  "threesuperior", "onehalf",    "onequarter", "threequarters",
    "franc",       "Gbreve",     "gbreve",        "Idotaccent",  "Scedilla",     "scedilla",  "Cacute",
    "cacute",      "Ccaron",     "ccaron",        "dcroat"};

// CID 3 gives a space (32), CID 36 gives "A" (65) and CID 97 gives "~" (126). CIDs 98 to 225 index
// the Mac table at 128 to 255, and others outside the three spans give empty text.
std::string programless_identity_text(uint32_t cid) {
  if (cid >= 3 && cid <= 97) return std::string(1, static_cast<char>(cid + 29));
  if (cid >= 98 && cid <= 225) return glyph_name_to_unicode(font_tables::kMacRomanEncoding[cid + 30]);
  if (cid >= 226 && cid <= 257) return glyph_name_to_unicode(kIdentityExtraNames[cid - 226]);
  return {};
}

// The reverse map is built on first use and kept in the font. The caller must have checked that
// sfnt.cmap exists, since it is dereferenced here. Glyph 0 is left out, so a missing glyph never
// gains text.
const std::unordered_map<uint32_t, char32_t>& gid_to_unicode(const PdfFont& font, const SfntFont& sfnt) {
  if (!font.gid_to_unicode) {
    std::unordered_map<uint32_t, char32_t> map;
    for (const auto& [code, gid] : sfnt.cmap->entries()) {
      if (gid != 0) map.emplace(gid, static_cast<char32_t>(code));  // ascending codes: the lowest wins
    }
    font.gid_to_unicode = std::move(map);
  }
  return *font.gid_to_unicode;
}

// The steps depend on each other: the CID comes first because text, width and vertical metrics are
// found through it, and the width comes before the default vertical origin. A failed character map
// lookup is returned as an error, so composite_code caches nothing for it.
tl::expected<CodeGlyphData, std::string> composite_code_data(const PdfFont& font, SplitCode split) {
  CodeGlyphData data;
  const uint32_t code = split.code;
  // CID
  if (font.identity_encoding) {
    data.cid = code;
  } else if (!font.encoding_cmap) {
    data.cid = 0;
  } else {
    const CharacterMap& cmap = *font.encoding_cmap;
    // A single mapping wins over any range, and both must match the code's byte length as well as
    // its value.
    if (auto it = cmap.cid_chars.find({split.length, code}); it != cmap.cid_chars.end()) {
      data.cid = it->second;
    } else {
      bool in_range = false;
      for (const CidRange& r : cmap.cid_ranges) {
        if (r.byte_count == split.length && r.low <= code && code <= r.high) {
          // In a range starting at 0x20 with first_cid 1, code 0x41 gives CID 0x41 - 0x20 + 1 =
          // 34.
          data.cid = static_cast<uint32_t>(code - r.low + r.first_cid);
          in_range = true;
          break;
        }
      }
      if (!in_range) {
        // As a last resort the encoding map's own Unicode mapping is asked, and its first code
        // point serves as the CID. Nothing found gives CID 0.
        auto looked = lookup_to_unicode(cmap, code);
        if (!looked) return tl::unexpected(looked.error());
        data.cid = *looked && !(*looked)->empty() ? first_code_point(**looked) : 0;
      }
    }
  }
  // Text
  std::string text;
  if (font.to_unicode_identity) {
    // Here the code is itself the code point. An empty result stays empty, because the fallbacks
    // below belong to the other branch.
    text = char_text(code);
    replace_noncharacters(text);
  } else {
    if (font.to_unicode) {
      auto looked = lookup_to_unicode(*font.to_unicode, code);
      if (!looked) return tl::unexpected(looked.error());
      if (*looked) text = std::move(**looked);
      replace_noncharacters(text);
    }
    if (text.empty()) {
      if (const SfntFont* sfnt = load_sfnt_font(font); sfnt && sfnt->cmap) {
        uint32_t gid = data.cid;
        if (font.cid_to_gid) {
          const Bytes& map = *font.cid_to_gid;
          // Each CID owns two bytes, high byte first: CID 5 reads bytes 10 and 11. The 64-bit
          // product cannot overflow, and a CID past the map's end gives glyph 0, which has no
          // text.
          uint64_t at = 2ull * data.cid;
          uint32_t hi = at < map.size() ? map[at] : 0;
          uint32_t lo = at + 1 < map.size() ? map[at + 1] : 0;
          gid = hi << 8 | lo;
        }
        const auto& reverse = gid_to_unicode(font, *sfnt);
        if (auto it = reverse.find(gid); it != reverse.end()) text = char_text(it->second);
      }
    }
    if (text.empty() && font.program_kind == FontProgramKind::None && font.identity_encoding) {
      text = programless_identity_text(data.cid);
    }
  }
  // The compared bytes are U+FFFD, the replacement character. Identity encoding and code 0 never
  // count as unmapped. An unmapped code gets zero width and its text is left unset, which differs
  // from text that is merely empty.
  data.unmapped = data.cid == 0 && !font.identity_encoding && code != 0 && (text.empty() || text == "\xEF\xBF\xBD");
  if (data.unmapped) {
    data.width = 0;
  } else {
    data.text = std::move(text);
    auto w = font.cid_widths.find(data.cid);
    data.width = w != font.cid_widths.end() ? w->second : font.default_width;
  }
  if (font.vertical) {
    if (auto v = font.cid_vertical.find(data.cid); v != font.cid_vertical.end()) {
      data.vx = v->second.vx;
      data.vy = v->second.vy;
      data.w1y = v->second.w1y;
    } else {
      // By default the vertical origin sits at the middle of the glyph's width: a width of 1000
      // gives vx 500.
      data.vx = data.width * 0.5;
      data.vy = font.default_vertical[0];
      data.w1y = font.default_vertical[1];
    }
  }
  return data;
}

tl::expected<ShownCode, std::string> composite_code(const PdfFont& font, SplitCode split) {
  // Lengths run from 1 to 4 and fit below the factor 8, so no two codes share a key: code 32 gives
  // 257 with one byte and 258 with two. The 64-bit type leaves room for any 32-bit code.
  const uint64_t key = static_cast<uint64_t>(split.code) * 8 + split.length;
  const CodeGlyphData* data = nullptr;
  CodeGlyphData computed;
  if (auto it = font.code_cache.find(key); it != font.code_cache.end()) {
    data = &it->second;
  } else {
    auto made = composite_code_data(font, split);
    if (!made) return tl::unexpected(made.error());
    computed = std::move(*made);
    data = &computed;
    // Once the cache is full, data keeps pointing at the local result, which lives until the
    // fields are copied below. Later codes are then computed anew on each use.
    if (font.code_cache.size() < kMaxCodeCacheEntries) data = &font.code_cache.emplace(key, computed).first->second;
  }
  ShownCode shown;
  shown.has_vertical_metrics = font.vertical;
  shown.vx = data->vx;
  shown.vy = data->vy;
  shown.w1y = data->w1y;
  // The text is copied, since the cached entry must stay whole for the next use of the code.
  shown.text = data->text;
  shown.width = data->width;
  shown.code = split.code;
  shown.cid = data->cid;
  // Word spacing goes to a single-byte 32 only; a two-byte 0x0020 gets none.
  shown.word_space = split.code == 32 && split.length == 1;
  shown.code_length = split.length;
  return shown;
}

// ---- emission ----

struct ShowParams {
  const PdfFont* font;
  double scale;
  double size;
  double th;
  double tc;
  double tw;
  double rise;
  // The matrix is held by reference and must not change during a string. show_string moves
  // separate x and y values, and show_text writes them back to it.
  const Matrix& tm;
  const Matrix& ctm;
};

// What placing a glyph and moving the pen need of its code.
struct CodeMetrics {
  double width = 0;  // glyph units
  bool word_space = false;
  bool has_vertical_metrics = false;
  double vx = 0;
  double vy = 0;
  double w1y = 0;
};

// The glyph is built where the sink's parameter lives, its text taken from `text` (a
// font's cached text, copied, or a composite code's own, moved).
template <typename Text>
void emit_glyph(Text&& text, const CodeMetrics& shown, const ShowParams& p, double& x, double& y, ContentSink& sink) {
  const double a = p.tm[0], b = p.tm[1], c = p.tm[2], d = p.tm[3];
  const double w0 = shown.width;
  std::array<double, 2> origin;
  if (!p.font->vertical) {
    // The rise shifts the glyph along the text matrix's y axis without moving the pen.
    origin = {x + c * p.rise, y + d * p.rise};
  } else {
    double vx = shown.has_vertical_metrics ? shown.vx : 0.5 * w0;
    double vy = shown.has_vertical_metrics ? shown.vy : kDefaultVerticalOriginY;
    // The pen marks the vertical origin, so the glyph's own origin is offset from it. With vx 500,
    // vy 880, scale 0.001, size 10, th 1 and no rise, dx is -5 and dy is -8.8.
    double dx = -vx * p.scale * p.size * p.th;
    double dy = p.rise - vy * p.scale * p.size;
    origin = {x + a * dx + c * dy, y + b * dx + d * dy};
  }
  // The glyph must go out before x and y move, as its origin is the pen position before the
  // advance.
  sink.on_glyph(Glyph{std::forward<Text>(text),
                      p.font,
                      w0 * p.scale,
                      {a * p.size * p.th, b * p.size * p.th},
                      {c * p.size, d * p.size},
                      origin,
                      p.size,
                      p.ctm});
  const double spacing = p.tc + (shown.word_space ? p.tw : 0);
  if (!p.font->vertical) {
    // Horizontal scaling applies to the spacing too: width 500 at scale 0.001 and size 12 with tc
    // 1 gives 7, or 3.5 when th is 0.5.
    double tx = (w0 * p.scale * p.size + spacing) * p.th;
    x += tx * a;
    y += tx * b;
  } else {
    double w1y = shown.has_vertical_metrics ? shown.w1y : kDefaultVerticalAdvance;
    // Vertical moves ignore horizontal scaling. With w1y -1000, scale 0.001, size 10 and tc 1 the
    // move is -9.
    double ty = w1y * p.scale * p.size + spacing;
    x += ty * c;
    y += ty * d;
  }
}

// The run ends once the sink can take no more.
SinkResult after_glyph(const ContentSink& sink) {
  if (auto stop = sink.glyph_limit()) return tl::unexpected(std::string(*stop));
  return {};
}

SinkResult show_string(const PdfFont& font, std::string_view bytes, const ShowParams& p, double& x, double& y,
                       ContentSink& sink) {
  if (!font.is_type0) {
    // A simple font has one code per byte, so no splitting is needed and no character map lookup
    // can fail here.
    for (char ch : bytes) {
      const uint8_t code = static_cast<uint8_t>(ch);
      const std::string& text = code_text(font, code);
      CodeMetrics metrics;
      metrics.width = simple_width(font, code, text);
      metrics.word_space = code == 32;
      // The run ends at a glyph whose text is too long.
      if (glyph_text_too_long(text)) return tl::unexpected(std::string(kTooMuchTextError));
      emit_glyph(text, metrics, p, x, y, sink);
      if (auto r = after_glyph(sink); !r) return r;
    }
    return {};
  }
  size_t pos = 0;
  while (pos < bytes.size()) {
    SplitCode split = split_code(font, bytes, pos);
    auto shown = composite_code(font, split);
    if (!shown) return tl::unexpected(shown.error());
    if (shown->text && glyph_text_too_long(*shown->text)) return tl::unexpected(std::string(kTooMuchTextError));
    const CodeMetrics metrics{shown->width, shown->word_space, shown->has_vertical_metrics,
                              shown->vx,    shown->vy,         shown->w1y};
    // The metrics were copied out above, so the text can be moved into the glyph; shown->text must
    // not be read afterwards.
    emit_glyph(std::move(shown->text), metrics, p, x, y, sink);
    if (auto r = after_glyph(sink); !r) return r;
    pos += split.length;
  }
  return {};
}

}  // namespace

// A UTF-8 continuation byte has the top bits 10, so counting the other bytes counts characters:
// the two bytes C3 A9 count as one.
size_t utf8_character_count(std::string_view text) {
  size_t n = 0;
  for (char c : text) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return n;
}

bool glyph_text_too_long(std::string_view text) {
  // Text never has more characters than bytes, so the cheap size test spares short text the count.
  return text.size() > kMaxGlyphTextCharacters && utf8_character_count(text) > kMaxGlyphTextCharacters;
}

SinkResult show_text(ContentContext& ctx, std::span<const ContentOperand> items, const GraphicsState& state,
                     Matrix& tm, const Dictionary* resources, ContentSink& sink) {
  // Without a font the call succeeds, but the sink hears nothing and the pen stays where it is.
  if (!state.font) return {};
  const PdfFont& font = *state.font;
  const double scale = font.is_type3 ? font.font_matrix[0] : 0.001;
  // The sink must learn the render mode, alpha and clip before the first glyph, because on_glyph
  // does not carry them.
  sink.begin_text_show(state.render_mode, state.fill_alpha, state.clip, resources);
  const ShowParams params{&font,
                          scale,
                          state.font_size,
                          state.horizontal_scaling,
                          state.character_spacing,
                          state.word_spacing,
                          state.rise,
                          tm,
                          state.ctm};
  for (const ContentOperand& item : items) {
    if (const double* n = item.num_if()) {
      if (!font.vertical) {
        // A positive number pulls the pen back: 120 at size 10 with scaling 1 moves it by -1.2.
        // The move follows the matrix's x axis, so rotated text shifts along its own line.
        double tx = -*n / 1000 * state.font_size * state.horizontal_scaling;
        tm[4] += tx * tm[0];
        tm[5] += tx * tm[1];
      } else {
        double ty = -*n / 1000 * state.font_size;
        tm[4] += ty * tm[2];
        tm[5] += ty * tm[3];
      }
    } else if (const std::string* s = item.str_if()) {
      // The total lives in the context and so adds up across calls. It is raised before the test,
      // so a string that would pass the limit emits none of its glyphs; exactly the limit is still
      // accepted.
      ctx.shown_text_bytes += s->size();
      if (ctx.shown_text_bytes > kMaxShownTextBytes) return tl::unexpected(std::string(kTooMuchTextError));
      double x = tm[4], y = tm[5];
      auto shown = show_string(font, *s, params, x, y, sink);
      // The pen is written back even on failure, so tm reflects the glyphs already emitted. The
      // next number or string in items starts from here.
      tm[4] = x;
      tm[5] = y;
      if (!shown) return shown;
    }
  }
  return {};
}

const FontHooks& text_font_hooks() {
  // The table is built once, on first call, and shared afterwards. It takes both font loaders from
  // pdf_font_hooks and adds show_text as the text step.
  static const FontHooks kHooks{pdf_font_hooks().load_page_font, pdf_font_hooks().font_for_state_entry, show_text};
  return kHooks;
}

}  // namespace tesk::pdf
