// PDF fonts as text extraction sees them: PdfFont, loading a font dictionary (simple,
// composite, Type 3), the per-run font cache behind Tf and gs, and the text of a byte code.
#include "text/pdffont.hpp"

#include <algorithm>
#include <cmath>

#include "core/filters.hpp"
#include "core/model_text.hpp"

namespace tesk::pdf {

namespace {

// Both texts are searched for inside error messages. The first contains the second, so an
// oversized map passes the test in load_font and is then recognised again in load_page_font, where
// it is not replaced by the fallback font.
constexpr std::string_view kOversizedMarker = "oversized character map";
constexpr std::string_view kCmapMarker = "character map";
constexpr uint32_t kMaxCid = std::numeric_limits<uint32_t>::max();

// Heuristic bounds for descriptor Ascent and Descent (glyph units).
constexpr double kMinAscent = 400;
constexpr double kMaxAscent = 1500;
// The descent bounds are magnitudes; read_ascent_descent applies them to negative and to positive
// Descent entries.
constexpr double kMinDescent = 50;
constexpr double kMaxDescent = 700;
constexpr double kMaxBBoxDescent = 50;
constexpr double kBBoxDescentTolerance = 5;

// One static object, so load_composite can point at it when there is no usable descendant and keep
// a valid pointer.
const Dictionary& empty_dict() {
  static const Dictionary kEmpty;
  return kEmpty;
}

double number_or_zero(const Document& doc, const PdfObject& value) {
  const PdfObject& v = resolve_reference(doc, value);
  return v.is_number() ? v.as_number() : 0;
}

// Toward zero, saturating at the i64 range; NaN and infinities 0.
int64_t code_number(double v) {
  if (!std::isfinite(v)) return 0;
  return saturating_i64(v);
}

// Drops the fraction. Negative, NaN, infinite and too large values all give kMaxCid, so such codes
// share one map key instead of reaching an undefined cast.
uint32_t to_cid(double v) {
  if (!(v >= 0) || !std::isfinite(v) || v > static_cast<double>(kMaxCid)) return kMaxCid;
  return static_cast<uint32_t>(v);
}

const Dictionary* dict_of(const PdfObject& resolved) { return resolved.dict_or_stream_dict(); }

// The decoding error is dropped here; callers see only that there are no bytes.
std::optional<Bytes> decoded_bytes(const Document& doc, const Stream& stream) {
  auto decoded = decode_stream_object(doc, stream);
  if (!decoded) return std::nullopt;
  return std::move(*decoded);
}

// FontFile2, FontFile3, FontFile: the first that is a stream gives the program.
void read_font_program(const Document& doc, const Dictionary* descriptor, PdfFont& font) {
  if (!descriptor) return;
  static constexpr std::pair<std::string_view, FontProgramKind> kEntries[] = {
      {"FontFile2", FontProgramKind::TrueType},
      {"FontFile3", FontProgramKind::Compact},
      {"FontFile", FontProgramKind::Type1},
  };
  for (const auto& [key, kind] : kEntries) {
    const PdfObject& v = dict_get(doc, *descriptor, key);
    if (const Stream* s = v.stream_if()) {
      // The kind is set even when decoding fails. The program is then present but empty, and the
      // later entries are not tried.
      font.program_kind = kind;
      font.font_program = decoded_bytes(doc, *s).value_or(Bytes{});
      return;
    }
  }
}

// Parses a CMap stream; a failure is passed on as it is.
tl::expected<CharacterMap, std::string> parse_cmap_stream(const Document& doc, const Stream& stream) {
  const Bytes bytes = decoded_bytes(doc, stream).value_or(Bytes{});
  return parse_cmap(std::span<const uint8_t>(bytes));
}

// Walks /W (vertical false) or /W2 (true).
tl::expected<void, std::string> read_cid_metrics(const Document& doc, const Array& arr, bool vertical_form,
                                                 PdfFont& font) {
  // Two entry forms may be mixed: a start code with a list, or a first and last code with shared
  // values. For /W [10 [500 600] 20 22 700], codes 10 and 11 get 500 and 600, codes 20 to 22 get
  // 700, and i goes 0, 2, 5. A later entry overwrites an earlier one for the same code.
  const size_t n = arr.size();
  double total = 0;
  size_t i = 0;
  // Reads past the end give 0, so a truncated last entry needs no separate bounds check.
  auto num = [&](size_t k) { return k < n ? number_or_zero(doc, arr[k]) : 0.0; };
  while (i < n) {
    const double c = num(i);
    if (i + 1 < n) {
      if (const Array* list = resolve_reference(doc, arr[i + 1]).array_if()) {
        if (!vertical_form) {
          for (size_t k = 0; k < list->size(); ++k) {
            font.cid_widths[to_cid(c + static_cast<double>(k))] = number_or_zero(doc, (*list)[k]);
          }
        } else {
          // Vertical lists come in triples: advance, then the two origin coordinates. The advance
          // is stored last, hence the index order 1, 2, 0. An incomplete triple at the end is
          // ignored.
          for (size_t k = 0; 3 * k + 2 < list->size(); ++k) {
            font.cid_vertical[to_cid(c + static_cast<double>(k))] =
                CidVertical{number_or_zero(doc, (*list)[3 * k + 1]), number_or_zero(doc, (*list)[3 * k + 2]),
                            number_or_zero(doc, (*list)[3 * k])};
          }
        }
        i += 2;
        continue;
      }
    }
    const double last = num(i + 1);
    // The limits are tested before any code is stored: one for a single range, one for the sum
    // over the array. Without them a few numbers in the file could demand a huge map. Exceeding
    // either fails the whole font.
    const double span = last - c;
    if (span > kMaxWidthRangeSpan) return tl::unexpected(std::string(kUnsupportedWidthTableMessage));
    if (c <= last) {
      total += span;
      if (total > kMaxWidthRangeTotal) return tl::unexpected(std::string(kUnsupportedWidthTableMessage));
    }
    if (std::isfinite(c) && c <= last) {
      // Counted steps: adding 1 to a huge float would never reach the end.
      const auto steps = static_cast<uint32_t>(std::floor(span));
      if (!vertical_form) {
        const double w = num(i + 2);
        for (uint32_t k = 0; k <= steps; ++k) font.cid_widths[to_cid(c + k)] = w;
      } else {
        const CidVertical v{num(i + 3), num(i + 4), num(i + 2)};
        for (uint32_t k = 0; k <= steps; ++k) font.cid_vertical[to_cid(c + k)] = v;
      }
    }
    // A range takes three elements in /W (first, last, width) and five in /W2 (first, last,
    // advance and two origin coordinates). A reversed range stores nothing but is still stepped
    // over.
    i += vertical_form ? 5 : 3;
  }
  return {};
}

tl::expected<void, std::string> load_composite(const Document& doc, const Dictionary& dict, PdfFont& font,
                                               const Dictionary*& descriptor) {
  // Only the first descendant is used. If it is absent or not a dictionary, the lookups below run
  // on an empty one and the defaults stay.
  const Dictionary* descendant = &empty_dict();
  if (const Array* list = dict_get(doc, dict, "DescendantFonts").array_if(); list && !list->empty()) {
    if (const Dictionary* d = dict_of(resolve_reference(doc, list->front()))) descendant = d;
  }
  // Handed back to load_font, which needs it later for ascent and descent.
  descriptor = dict_of(dict_get(doc, *descendant, "FontDescriptor"));
  read_font_program(doc, descriptor, font);

  const PdfObject& encoding = dict_get(doc, dict, "Encoding");
  if (const std::string* name = encoding.name_if()) {
    // For a named encoding the name's ending alone decides the writing direction, so this covers
    // Identity-V as well as the predefined maps.
    font.vertical = name->size() >= 2 && name->ends_with("-V");
    if (*name == "Identity-H" || *name == "Identity-V") {
      font.identity_encoding = true;
    } else {
      auto cmap = predefined_cmap(latin1_to_utf8(*name));
      if (!cmap) return tl::unexpected(std::move(cmap.error()));
      font.encoding_cmap = std::move(*cmap);
    }
  } else if (const Stream* s = encoding.stream_if()) {
    auto cmap = parse_cmap_stream(doc, *s);
    if (!cmap) return tl::unexpected(std::move(cmap.error()));
    // Must be read before the map is moved on the next line.
    font.vertical = cmap->writing_mode == 1;
    font.encoding_cmap = std::move(*cmap);
  } else {
    return tl::unexpected(std::string(kCompositeWithoutCmapMessage));
  }

  // A missing DW keeps the default already in the font; one that is present but not a number
  // counts as 0.
  const PdfObject& dw = dict_get(doc, *descendant, "DW");
  if (dw.is_number()) {
    font.default_width = dw.as_number();
  } else if (!dw.is_null()) {
    font.default_width = 0;
  }
  if (const Array* w = dict_get(doc, *descendant, "W").array_if()) {
    if (auto r = read_cid_metrics(doc, *w, false, font); !r) return r;
  }
  if (const Array* dw2 = dict_get(doc, *descendant, "DW2").array_if(); dw2 && dw2->size() >= 2) {
    font.default_vertical = {number_or_zero(doc, (*dw2)[0]), number_or_zero(doc, (*dw2)[1])};
  }
  if (const Array* w2 = dict_get(doc, *descendant, "W2").array_if()) {
    if (auto r = read_cid_metrics(doc, *w2, true, font); !r) return r;
  }
  // A CIDToGIDMap given as a name is not stored, so cid_to_gid stays unset, as it does when the
  // stream cannot be decoded.
  if (const Stream* s = dict_get(doc, *descendant, "CIDToGIDMap").stream_if()) font.cid_to_gid = decoded_bytes(doc, *s);
  return {};
}

std::optional<EncodingTable> base_encoding_of(const Document& doc, const PdfObject& encoding) {
  if (const std::string* name = encoding.name_if()) return named_simple_encoding(*name);
  if (const Dictionary* d = dict_of(encoding)) {
    if (auto base = dict_get_name(doc, *d, "BaseEncoding")) return named_simple_encoding(*base);
  }
  return std::nullopt;
}

// Used when the font dictionary names no base encoding. With an embedded program the answer is the
// reader's alone, even if it finds none; the standard font names at the end count only when no
// program was found.
std::optional<EncodingTable> program_encoding(const PdfFont& font) {
  const std::span<const uint8_t> program = font.font_program ? std::span<const uint8_t>(*font.font_program)
                                                             : std::span<const uint8_t>();
  switch (font.program_kind) {
    case FontProgramKind::Type1: return read_type1_encoding(program);
    case FontProgramKind::TrueType: return read_truetype_encoding(load_sfnt_font(font));
    case FontProgramKind::Compact: return read_compact_encoding(program);
    case FontProgramKind::None: break;
  }
  if (font.standard_name == "Symbol") return symbol_encoding();
  if (font.standard_name == "ZapfDingbats") return dingbats_encoding();
  return std::nullopt;
}

void read_simple_encoding(const Document& doc, const Dictionary& dict, PdfFont& font) {
  const PdfObject& encoding = dict_get(doc, dict, "Encoding");
  // The base table is chosen in order: the one named in the dictionary, the program's own, then
  // StandardEncoding. Differences are laid over it afterwards, so they win over any of the three.
  std::optional<EncodingTable> table = base_encoding_of(doc, encoding);
  if (!table) table = program_encoding(font);
  font.encoding = table ? std::move(*table) : standard_encoding();
  const Dictionary* enc_dict = dict_of(encoding);
  if (!enc_dict) return;
  const Array* diffs = dict_get(doc, *enc_dict, "Differences").array_if();
  if (!diffs) return;
  // A number sets the current code and each name takes it and moves on by one: [65 /A /B 97 /a]
  // sets 65, 66 and 97. Other objects are skipped without changing the code.
  int64_t code = 0;
  for (const PdfObject& item : *diffs) {
    const PdfObject& v = resolve_reference(doc, item);
    if (v.is_number()) {
      code = code_number(v.as_number());
    } else if (const std::string* name = v.name_if()) {
      // Codes outside the table are counted but not stored, so after -1 the first name is dropped
      // and the second lands on code 0.
      if (code >= 0 && code <= 255) font.encoding[static_cast<size_t>(code)] = *name;
      // code_number can return the largest i64, and adding 1 to that would overflow.
      if (code < std::numeric_limits<int64_t>::max()) ++code;
    }
  }
}

void load_simple(const Document& doc, const Dictionary& dict, PdfFont& font, const Dictionary*& descriptor) {
  descriptor = dict_of(dict_get(doc, dict, "FontDescriptor"));
  read_font_program(doc, descriptor, font);
  // Relies on base_font, which load_font sets before calling this function.
  font.standard_name = standard_font_name(font.base_font);
  font.standard_metrics = font.standard_name ? standard_font_metrics(*font.standard_name) : nullptr;
  const auto first_char = dict_get_number(doc, dict, "FirstChar");
  const int64_t first = first_char ? code_number(*first_char) : 0;
  if (const Array* widths = dict_get(doc, dict, "Widths").array_if()) {
    font.has_widths_array = true;
    // Stops at code 255 however long the array is: with FirstChar 250 at most six widths are read.
    // Entries below code 0 or that are not numbers are passed over but keep their place, so later
    // widths stay aligned.
    for (size_t k = 0; k < widths->size() && first < 256 && static_cast<int64_t>(k) < 256 - first; ++k) {
      const int64_t code = first + static_cast<int64_t>(k);
      const PdfObject& w = resolve_reference(doc, (*widths)[k]);
      if (code >= 0 && w.is_number()) font.widths[static_cast<size_t>(code)] = w.as_number();
    }
  }
  if (descriptor) font.missing_width = dict_get_number(doc, *descriptor, "MissingWidth").value_or(0);
  // Helvetica metrics stand in only when there are neither standard metrics nor a Widths array;
  // even an empty array prevents this.
  if (!font.standard_metrics && !font.has_widths_array) font.fallback_metrics = standard_font_metrics("Helvetica");
  // Comes last because the choice of encoding depends on the program and the standard name set
  // above.
  read_simple_encoding(doc, dict, font);
}

void read_ascent_descent(const Document& doc, const Dictionary* descriptor, PdfFont& font) {
  if (descriptor) {
    const double ascent = dict_get_number(doc, *descriptor, "Ascent").value_or(0);
    const auto descent_entry = dict_get_number(doc, *descriptor, "Descent");
    const double descent = descent_entry.value_or(0);
    // Values outside the bounds are ignored and the font keeps its default ascent.
    const bool ascent_taken = ascent >= kMinAscent && ascent <= kMaxAscent;
    if (ascent_taken) font.ascent = ascent / 1000;
    // Descent is stored negative whichever sign the file uses: -200 and 200 both become -0.2.
    if (descent >= -kMaxDescent && descent <= -kMinDescent) {
      font.descent = descent / 1000;
    } else if (descent >= kMinDescent && descent <= kMaxDescent) {
      font.descent = -descent / 1000;
    } else if (ascent_taken && descent_entry) {
      // A descent too small for the bounds is accepted only if the ascent was plausible and the
      // bottom of FontBBox agrees with it. Descent -30 with a bottom of -32 differs by 2, within
      // the tolerance, and gives -0.03.
      const Array* bbox = dict_get(doc, *descriptor, "FontBBox").array_if();
      if (bbox && bbox->size() == 4) {
        const double b = number_or_zero(doc, (*bbox)[1]);
        if (b >= -kMaxBBoxDescent && b <= 0 && std::fabs(b + std::fabs(descent)) <= kBBoxDescentTolerance) {
          font.descent = -std::fabs(descent) / 1000;
        }
      }
    }
    // With a descriptor the standard metrics are not consulted, even when its values were
    // rejected.
    return;
  }
  if (const StandardFontMetrics* m = font.standard_metrics) {
    // Takes the wider extent of the bounding box and the ascender or descender; a zero leaves the
    // default in place.
    const double top = std::max(m->bounding_box[3], m->ascender);
    const double bottom = std::min(m->bounding_box[1], m->descender);
    if (top != 0) font.ascent = top / 1000;
    if (bottom != 0) font.descent = bottom / 1000;
  }
}

void read_type3_geometry(const Document& doc, const Dictionary& dict, PdfFont& font) {
  // The matrix has to be read before the box, which is scaled by its vertical factor, element 3.
  // With 0.001 there, a box from -200 to 800 gives descent -0.2 and ascent 0.8. Taking minimum and
  // maximum also covers a negative factor, and a box without height changes nothing.
  if (const Array* m = dict_get(doc, dict, "FontMatrix").array_if(); m && m->size() == 6) {
    for (size_t k = 0; k < 6; ++k) font.font_matrix[k] = number_or_zero(doc, (*m)[k]);
  }
  if (const Array* bbox = dict_get(doc, dict, "FontBBox").array_if(); bbox && bbox->size() == 4) {
    const double y0 = number_or_zero(doc, (*bbox)[1]) * font.font_matrix[3];
    const double y1 = number_or_zero(doc, (*bbox)[3]) * font.font_matrix[3];
    if (std::min(y0, y1) < std::max(y0, y1)) {
      font.ascent = std::max(y0, y1);
      font.descent = std::min(y0, y1);
    }
  }
}

// The outcome for a font object, loaded at most once per run.
FontOutcome load_shared(const Document& doc, const Dictionary& dict);

FontOutcome cached_load(ContentContext& ctx, uint32_t number, const Dictionary& dict) {
  if (auto it = ctx.font_cache.find(number); it != ctx.font_cache.end()) return it->second;
  FontOutcome outcome = load_shared(*ctx.doc, dict);
  // Failures are stored too, so a broken font is not parsed again at its next use.
  ctx.font_cache.emplace(number, outcome);
  return outcome;
}

FontOutcome load_shared(const Document& doc, const Dictionary& dict) {
  auto loaded = load_font(doc, dict);
  if (!loaded) return tl::unexpected(std::move(loaded.error()));
  return std::make_shared<const PdfFont>(std::move(*loaded));
}

// The font of a value that may be a reference: cached by object number when it is one, by
// the dictionary's identity otherwise (a direct font is not loaded again at every Tf).
FontOutcome font_of(ContentContext& ctx, const PdfObject& value, const Dictionary& dict) {
  if (const Reference* r = value.reference_if()) return cached_load(ctx, r->number, dict);
  // The key is the dictionary's address, so the dictionary must stay in place for as long as the
  // cache is used.
  if (auto it = ctx.direct_font_cache.find(&dict); it != ctx.direct_font_cache.end()) return it->second;
  FontOutcome outcome = load_shared(*ctx.doc, dict);
  ctx.direct_font_cache.emplace(&dict, outcome);
  return outcome;
}

FontOutcome page_font_hook(ContentContext& ctx, const Dictionary* resources, std::string_view name) {
  return load_page_font(ctx, resources, name);
}

std::optional<FontOutcome> state_font_hook(ContentContext& ctx, const PdfObject& entry) {
  return font_for_state_entry(ctx, entry);
}

}  // namespace

tl::expected<PdfFont, std::string> load_font(const Document& doc, const Dictionary& dict) {
  PdfFont font;
  if (auto subtype = dict_get_name(doc, dict, "Subtype"); subtype && !subtype->empty()) {
    font.subtype = latin1_to_utf8(*subtype);
  }
  font.is_type0 = font.subtype == "Type0";
  font.is_type3 = font.subtype == "Type3";
  // Name is the substitute when BaseFont is missing or empty.
  if (auto base = dict_get_name(doc, dict, "BaseFont"); base && !base->empty()) {
    font.base_font = latin1_to_utf8(*base);
  } else if (auto name = dict_get_name(doc, dict, "Name"); name && !name->empty()) {
    font.base_font = latin1_to_utf8(*name);
  }
  const PdfObject& to_unicode = dict_get(doc, dict, "ToUnicode");
  if (const Stream* s = to_unicode.stream_if()) {
    // An unreadable ToUnicode map normally just leaves the font without one, and code_text then
    // works from glyph names. Only an error that mentions a character map fails the font.
    auto cmap = parse_cmap_stream(doc, *s);
    if (cmap) {
      font.to_unicode = std::move(*cmap);
    } else if (cmap.error().find(kCmapMarker) != std::string::npos) {
      return tl::unexpected(std::move(cmap.error()));
    }
  } else if (to_unicode.is_name("Identity-H") || to_unicode.is_name("Identity-V")) {
    font.to_unicode_identity = true;
  }

  const Dictionary* descriptor = nullptr;
  if (font.is_type0) {
    if (auto r = load_composite(doc, dict, font, descriptor); !r) return tl::unexpected(std::move(r.error()));
  } else {
    load_simple(doc, dict, font, descriptor);
  }
  // Needs the descriptor and standard metrics from the loading step above. The Type 3 geometry
  // follows because its box, where usable, replaces these values.
  read_ascent_descent(doc, descriptor, font);
  if (font.is_type3) read_type3_geometry(doc, dict, font);
  // After loading, the program's bytes are only read for its sfnt tables. A job keeps the fonts
  // of all its pages, so Type 1 and compact programs (sfnt only when wrapped in OpenType) have
  // those tables read now and their bytes let go.
  if (font.program_kind == FontProgramKind::Type1 || font.program_kind == FontProgramKind::Compact) {
    // Must run before the reset: it stores its result, including "not an sfnt", so later calls no
    // longer need the bytes.
    load_sfnt_font(font);
    font.font_program.reset();
  }
  return font;
}

// Built once per context from an empty document, which suffices because the dictionary holds no
// references. If even that load fails, a default PdfFont is used, so callers get a font in any
// case.
SharedFont fallback_font(ContentContext& ctx) {
  if (!ctx.fallback_font) {
    const Document empty = new_document();
    const Dictionary dict{{"Subtype", name_object("Type1")}, {"BaseFont", name_object("Helvetica")}};
    auto loaded = load_font(empty, dict);
    ctx.fallback_font = std::make_shared<const PdfFont>(loaded ? std::move(*loaded) : PdfFont{});
  }
  return ctx.fallback_font;
}

FontOutcome load_page_font(ContentContext& ctx, const Dictionary* resources, std::string_view name) {
  const Document& doc = *ctx.doc;
  // A gap at any step of the lookup, from the resources to the font dictionary, gives the fallback
  // font rather than an error.
  if (!resources) return fallback_font(ctx);
  const Dictionary* category = dict_of(dict_get(doc, *resources, "Font"));
  if (!category) return fallback_font(ctx);
  const PdfObject* entry = dict_find(*category, name);
  if (!entry) return fallback_font(ctx);
  const Dictionary* font_dict = dict_of(resolve_reference(doc, *entry));
  if (!font_dict) return fallback_font(ctx);
  FontOutcome outcome = font_of(ctx, *entry, *font_dict);
  if (outcome) return outcome;
  // An oversized character map is reported to the caller; other load failures are replaced by the
  // fallback font.
  if (outcome.error().find(kOversizedMarker) != std::string::npos) return outcome;
  return fallback_font(ctx);
}

// None means the entry names no font dictionary. Unlike load_page_font, a load failure is returned
// as it is, without a fallback.
std::optional<FontOutcome> font_for_state_entry(ContentContext& ctx, const PdfObject& entry) {
  const Array* arr = resolve_reference(*ctx.doc, entry).array_if();
  if (!arr || arr->empty()) return std::nullopt;
  const PdfObject& first = arr->front();
  const Dictionary* font_dict = dict_of(resolve_reference(*ctx.doc, first));
  if (!font_dict) return std::nullopt;
  return font_of(ctx, first, *font_dict);
}

const FontHooks& pdf_font_hooks() {
  // Text showing is not here yet: strings show no glyphs.
  static const FontHooks kHooks{page_font_hook, state_font_hook, no_font_hooks().show_text};
  return kHooks;
}

const SfntFont* load_sfnt_font(const PdfFont& font) {
  // The outer optional records that reading was tried, the inner one whether it gave a font. A
  // program that is not sfnt is therefore examined once. The returned pointer refers to storage
  // inside the font object.
  if (!font.sfnt_font) {
    font.sfnt_font.emplace(font.font_program ? read_sfnt_font(*font.font_program) : std::nullopt);
  }
  return *font.sfnt_font ? &**font.sfnt_font : nullptr;
}

void replace_noncharacters(std::string& text) {
  // In UTF-8 a noncharacter is EF B7 90..AF, EF BF BE..BF, or four bytes whose last three
  // are xF BF BE..BF; only those byte patterns need a closer look.
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = text.size();
  size_t i = 0;
  // Looks for the first suspicious position so that ordinary text is left untouched without a
  // copy. Texts under three bytes cannot hold a noncharacter and return at once.
  for (; i + 2 < n; ++i) {
    if ((p[i + 1] == 0xB7 || p[i + 1] == 0xBF || p[i + 2] == 0xBF) && (p[i] == 0xEF || p[i] >= 0xF0)) break;
  }
  if (i + 2 >= n) return;
  // The scan stops on a byte that starts a sequence, so the loop below begins on a character
  // boundary.
  std::string out(text, 0, i);
  while (i < n) {
    size_t len = 1;
    const unsigned char c = p[i];
    // The length follows from the first byte but is taken only if that many bytes remain, which
    // keeps the reads below within a truncated text.
    if (c >= 0xF0 && i + 3 < n) len = 4;
    else if (c >= 0xE0 && i + 2 < n) len = 3;
    else if (c >= 0xC0 && i + 1 < n) len = 2;
    bool non = false;
    if (len == 3 && c == 0xEF) {
      non = (p[i + 1] == 0xB7 && p[i + 2] >= 0x90 && p[i + 2] <= 0xAF) || (p[i + 1] == 0xBF && p[i + 2] >= 0xBE);
    } else if (len == 4) {
      // U+1FFFE is F0 9F BF BE: the low half of the second byte is F, and the last two bytes
      // match.
      non = (p[i + 1] & 0x0F) == 0x0F && p[i + 2] == 0xBF && p[i + 3] >= 0xBE;
    }
    if (non) {
      // This is U+FFFD. Its last byte, BD, lies just below the tested range, so a second pass
      // would leave it alone.
      out += "\xEF\xBF\xBD";
    } else {
      out.append(text, i, len);
    }
    i += len;
  }
  text = std::move(out);
}

const std::string& code_text(const PdfFont& font, uint8_t code) {
  // The cache is filled even though the font is const. A filled entry is not written again here,
  // so the returned reference stays good while the font lives in place.
  std::optional<std::string>& cached = font.text_cache[code];
  if (cached) return *cached;
  std::string text;
  if (font.to_unicode) {
    auto mapped = lookup_to_unicode(*font.to_unicode, code);
    // A missing or empty mapping leaves the text empty and lets the glyph name decide.
    if (mapped && *mapped) text = std::move(**mapped);
    replace_noncharacters(text);
  }
  if (text.empty()) {
    text = font.standard_name == "ZapfDingbats" ? dingbats_glyph_name_to_unicode(font.encoding[code])
                                                : glyph_name_to_unicode(font.encoding[code]);
  }
  // Last resort: a printable ASCII code stands for itself, for example 65 for "A". Symbol and
  // ZapfDingbats are left out because their codes do not follow ASCII. Otherwise the empty text is
  // cached as the answer.
  if (text.empty() && font.standard_name != "Symbol" && font.standard_name != "ZapfDingbats" && code >= 32 &&
      code <= 126) {
    text.assign(1, static_cast<char>(code));
  }
  cached = std::move(text);
  return *cached;
}

}  // namespace tesk::pdf
