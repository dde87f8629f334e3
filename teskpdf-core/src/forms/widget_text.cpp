// The text appearance generator: lays a value out in a text field, combo box, list box or
// free-text box in the font its /DA names, with background, border and comb cells, and
// attaches the drawing as the annotation's normal appearance.
#include "forms/widget_text.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <set>
#include <unordered_map>
#include <utility>

#include "core/model_text.hpp"
#include "core/pages.hpp"
#include "core/parser_checks.hpp"
#include "forms/appearance_streams.hpp"
#include "jobs/jobopen.hpp"
#include "text/assets.hpp"

namespace tesk::pdf {

namespace {

// Layout constants, in user units or as fractions of the font size.
constexpr double kPadding = 2;              // inset of text from the box edge
constexpr double kFitPadding = 4;           // width lost to both insets when fitting text
constexpr double kLineHeight = 1.15;        // line and list row step, times the size
// A fraction of the font size, like the baseline lift below: with a box 60 high and size 10 the
// first baseline sits at 60 - 2 - 9.5 = 48.5.
constexpr double kFirstLineDrop = 0.95;     // multiline first baseline below the inset top
constexpr double kCentreBaseline = 0.22;    // single-line baseline above the centred box
constexpr double kMaxAutoSize = 12;
// Share of the box height taken by an automatic single-line size: a box 14 high gives 9.8, and
// from about 17.2 upwards kMaxAutoSize takes over.
constexpr double kAutoHeightRatio = 0.7;
constexpr double kMinAutoSize = 4;
constexpr double kListOrMultilineSize = 10;
constexpr double kMinTextWidth = 0.001;     // em, so that fitting never divides by zero
constexpr std::string_view kHighlightColour = "0.6 0.75 0.95 rg";
constexpr std::string_view kDash = "[3] 0 d ";
// Magnitudes from here on print with an exponent, which content streams cannot hold.
constexpr double kPlainNumberLimit = 1e21;
// Below this, a script's number text switches to an exponent as well (1e-7), so unrounded values
// need a check at both ends of the range.
constexpr double kSmallestPlainFraction = 1e-6;
// Lower bounds on the bytes of repeated pieces, for the size check before building.
constexpr double kMinTextOperationBytes = 21;  // "1 0 0 1 0 0 Tm <> Tj" and a separator
constexpr double kGlyphHexBytes = 4;
constexpr double kMinDividerBytes = 12;        // "0 0 m 0 0 l" and a separator
constexpr double kMinHighlightBytes = 11;      // "1 0 0 0 re" and a separator

// Number texts written so far were all plain (finite, no exponent).
struct NumberCheck {
  // Starts true and is only ever cleared, so one flag can be handed through all the number writers
  // and tested once, when the content is complete.
  bool plain = true;
};

bool is_da_space(char c) { return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' '; }
bool is_digit_or_point(char c) { return (c >= '0' && c <= '9') || c == '.'; }

// The value printed with three decimals (exact decimal rounding, ties away from zero, as a
// script's toFixed(3)) and read back.
double round_thousandths(double x) {
  // Values that cannot be written plainly pass through unchanged, so that put_number still sees
  // them and clears the flag.
  if (!std::isfinite(x) || std::fabs(x) >= kPlainNumberLimit) return x;
  const double magnitude = std::fabs(x);
  // Large enough for any value that gets here: under 1e21 there are at most 21 integer digits, a
  // point and four decimals.
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, magnitude, std::chars_format::fixed, 3);
  std::string text(buf, r.ptr);
  // Exact ties are the odd multiples of 1/16; to_chars breaks them to even.
  const double sixteenths = magnitude * 16;
  // A tie at the third decimal is an odd multiple of 1/2000, and a double can hold that exactly
  // only when it is also an odd multiple of 1/16. 0.0625 is one (0.0625 * 16 = 1): plain to_chars
  // would give 0.062, this branch gives 0.063.
  if (sixteenths == std::floor(sixteenths) && std::fmod(sixteenths, 2) == 1) {
    r = std::to_chars(buf, buf + sizeof buf, magnitude, std::chars_format::fixed, 4);
    // Four decimals write such a tie exactly, so 0.0625 loses its final 5 to become 0.062, and the
    // loop below raises the last digit to 0.063.
    text.assign(buf, r.ptr - 1);  // exact: drop the final 5, then round up
    size_t i = text.size();
    for (;;) {
      if (i == 0) {
        text.insert(text.begin(), '1');
        break;
      }
      --i;
      if (text[i] == '.') continue;
      if (text[i] != '9') {
        ++text[i];
        break;
      }
      text[i] = '0';
    }
  }
  // Reading the text back gives the double nearest to the decimal, which then prints with no more
  // than the three decimals kept.
  double value = 0;
  std::from_chars(text.data(), text.data() + text.size(), value);
  return x < 0 ? -value : value;
}

// Rounding comes first, so a tiny value becomes 0 and the smallest other magnitude is 0.001. That
// is why only the upper limit is tested here, unlike in js_text_is_plain.
void put_number(std::string& out, double x, NumberCheck& check) {
  const double rounded = round_thousandths(x);
  if (!std::isfinite(rounded) || std::fabs(rounded) >= kPlainNumberLimit) check.plain = false;
  out += number_to_js_text(rounded);
}

// For numbers written without rounding, such as colour components. Zero is let through separately
// because it lies below the smallest plain fraction.
bool js_text_is_plain(double x) {
  const double m = std::fabs(x);
  return std::isfinite(x) && (m == 0 || (m >= kSmallestPlainFraction && m < kPlainNumberLimit));
}

// The element count picks the colour space: one is grey, three RGB, four CMYK, in the upper-case
// operator for strokes and the lower-case one for fills. [0 0 1] as a fill gives "0 0 1 rg". An
// empty array or another count gives nothing, and the caller then leaves out that background or
// border.
std::optional<std::string> colour_operator(const Document& doc, const PdfObject& value, bool stroke,
                                           NumberCheck& check) {
  const Array* arr = resolve_reference(doc, value).array_if();
  if (!arr) return std::nullopt;
  std::string_view op;
  switch (arr->size()) {
    case 1:
      op = stroke ? "G" : "g";
      break;
    case 3:
      op = stroke ? "RG" : "rg";
      break;
    case 4:
      op = stroke ? "K" : "k";
      break;
    default:
      return std::nullopt;
  }
  std::string out;
  for (const PdfObject& el : *arr) {
    const PdfObject& v = resolve_reference(doc, el);
    // A component that is not a number counts as 0, so the operator still gets the operand count
    // it needs.
    const double n = v.is_number() ? v.as_number() : 0;
    if (!js_text_is_plain(n)) check.plain = false;
    out += number_to_js_text(n);
    out += ' ';
  }
  out += op;
  return out;
}

double number_or(const PdfObject& v, double fallback) { return v.is_number() ? v.as_number() : fallback; }

std::string string_text(const PdfObject& v) { return v.is_string() ? decode_text_string(v) : std::string(); }

struct ChoiceOption {
  std::string export_text;
  std::string display_text;
  bool from_pair = false;  // an array of more than one element
};

std::vector<ChoiceOption> read_options(const Document& doc, const PdfObject& opt) {
  std::vector<ChoiceOption> out;
  const Array* arr = resolve_reference(doc, opt).array_if();
  if (!arr) return out;
  out.reserve(arr->size());
  for (const PdfObject& el : *arr) {
    const PdfObject& v = resolve_reference(doc, el);
    if (const Array* pair = v.array_if(); pair && pair->size() > 1) {
      // Elements after the second are ignored. The flag lets the caller swap an export value for
      // its display text only where the two were given separately.
      out.push_back({string_text(resolve_reference(doc, (*pair)[0])), string_text(resolve_reference(doc, (*pair)[1])), true});
    } else {
      // An element that is neither a pair nor a string still adds an option with empty text, so
      // positions in the result stay equal to positions in /Opt, which /I and /TI refer to.
      std::string text = string_text(v);
      out.push_back({text, text, false});
    }
  }
  return out;
}

// The selected option indices of a list box, in option order (or /I order).
std::vector<size_t> list_selection(const Document& doc, const PdfObject& field, const std::vector<ChoiceOption>& options,
                                   const std::string& text) {
  // Pools the text being shown with the field's stored /V. An option is selected if either its
  // export or its display text is in the pool, so options with the same text are selected
  // together.
  std::set<std::string> values;
  if (!text.empty()) values.insert(text);
  const PdfObject& v = resolve_reference(doc, get_inherited(doc, field, "V"));
  if (const Array* arr = v.array_if()) {
    for (const PdfObject& el : *arr) values.insert(decode_text_string(resolve_reference(doc, el)));
  } else if (!v.is_null()) {
    // An empty value is left out, as it would otherwise select every option whose text is empty.
    if (std::string t = decode_text_string(v); !t.empty()) values.insert(std::move(t));
  }
  std::vector<size_t> selected;
  for (size_t i = 0; i < options.size(); ++i) {
    if (values.count(options[i].export_text) || values.count(options[i].display_text)) selected.push_back(i);
  }
  // A match by text wins; the /I indices are a fallback for when no option matched.
  if (!selected.empty()) return selected;
  if (const Array* indices = resolve_reference(doc, get_inherited(doc, field, "I")).array_if()) {
    for (const PdfObject& el : *indices) {
      const double n = number_or(resolve_reference(doc, el), 0);
      // Negative, fractional and too large indices are dropped, and NaN fails the first
      // comparison, so the cast is in range and each result can index the options.
      if (n >= 0 && n == std::floor(n) && n < static_cast<double>(options.size())) selected.push_back(static_cast<size_t>(n));
    }
  }
  return selected;
}

// Every maximal white-space run holding a CR or LF becomes one space.
std::u32string fold_line_breaks(std::u32string_view text) {
  std::u32string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    if (!is_unicode_whitespace(text[i])) {
      out.push_back(text[i++]);
      continue;
    }
    const size_t start = i;
    bool has_break = false;
    while (i < text.size() && is_unicode_whitespace(text[i])) {
      if (text[i] == U'\n' || text[i] == U'\r') has_break = true;
      ++i;
    }
    // "a \r\n b" becomes "a b", while the two spaces in "a  b" have no break among them and are
    // copied as they are.
    if (has_break) {
      out.push_back(U' ');
    } else {
      out.append(text.substr(start, i - start));
    }
  }
  return out;
}

// The glyph and advance of every character of one call, from its char-to-glyph map: a table
// for the first code points and a hash map for the rest, so layout does no tree lookups.
class Measure {
 public:
  // Copies all it needs from the map and the metrics, so neither is consulted again once the
  // object is built.
  Measure(const CharGlyphMap& map, const GlyphMetrics& metrics) {
    for (const auto& [c, g] : map) {
      const Slot slot{g, glyph_advance_width(metrics, g)};
      if (c < kDirect) {
        direct_[c] = slot;
      } else {
        other_.emplace(c, slot);
      }
    }
  }
  double of(char32_t c) const { return slot(c).width; }
  // Summed left to right from 0, as text_advance_width sums.
  double of(std::u32string_view text) const {
    double total = 0;
    for (char32_t c : text) total += of(c);
    return total;
  }
  // "<", four hexadecimal digits per glyph, ">"; characters without a glyph are skipped.
  void append_hex(std::string& out, std::u32string_view text) const {
    // High digit first: glyph 0x1a3 is written as 01a3.
    static constexpr char kHex[] = "0123456789abcdef";
    out += '<';
    for (char32_t c : text) {
      const Slot s = slot(c);
      if (!s.mapped()) continue;
      for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(s.glyph >> shift) & 0xF];
    }
    out += '>';
  }

 private:
  static constexpr uint32_t kDirect = 0x250;  // Latin scripts; others hashed
  // The default slot stands for a character without a glyph: it has no width and append_hex writes
  // nothing for it, so measured and drawn text agree.
  struct Slot {
    uint32_t glyph = kNone;
    double width = 0;
    bool mapped() const { return glyph != kNone; }
  };
  // One more than four hexadecimal digits can hold, so it cannot be mistaken for a glyph that
  // append_hex is able to write.
  static constexpr uint32_t kNone = 0x10000;
  Slot slot(char32_t c) const {
    if (c < kDirect) return direct_[c];
    auto it = other_.find(static_cast<uint32_t>(c));
    return it == other_.end() ? Slot{} : it->second;
  }
  std::array<Slot, kDirect> direct_{};
  std::unordered_map<uint32_t, Slot> other_;
};

// Word wrapping of one logical line to `limit` em, appending the lines. The buffer's width is
// kept as it grows, so the cost is linear in the line.
void wrap_logical_line(std::u32string_view line, double limit, const Measure& measure, std::vector<std::u32string>& out) {
  // With a limit of 5 and characters 1 em wide, "aaa bbb" first fills the buffer with "aaa "
  // (width 4); adding "bbb" would make 7, so "aaa" is flushed and "bbb" starts the next line.
  std::u32string buffer;
  double buffer_width = 0;  // sum over the whole buffer, left to right
  size_t core_length = 0;   // the buffer up to its last character that is not white space
  // All growth of the buffer goes through here, which keeps buffer_width and core_length in step
  // with its contents.
  auto append = [&](char32_t c) {
    buffer.push_back(c);
    buffer_width += measure.of(c);
    if (!is_unicode_whitespace(c)) core_length = buffer.size();
  };
  // At a word boundary the trailing white space is cut, so that it does not shift centred or
  // right-aligned lines. A break inside a word keeps the buffer whole.
  auto flush = [&](bool keep_trailing_space) {
    out.push_back(keep_trailing_space ? buffer : buffer.substr(0, core_length));
    buffer.clear();
    buffer_width = 0;
    core_length = 0;
  };
  size_t start = 0;
  while (start <= line.size()) {
    size_t end = start;
    while (end < line.size() && !is_unicode_whitespace(line[end])) ++end;
    const std::u32string_view core = line.substr(start, end - start);
    // A word carries at most one following white-space character. In a run of spaces the further
    // ones become words with an empty core, so none is lost while the line is being filled.
    const size_t word_end = end < line.size() ? end + 1 : end;
    const std::u32string_view word = line.substr(start, word_end - start);
    if (!buffer.empty()) {
      // Tests the word without its trailing space, so a space may hang over the limit without
      // pushing the word to the next line.
      double joined = buffer_width;
      for (char32_t c : core) joined += measure.of(c);
      if (joined > limit) flush(false);
    }
    // A word too wide for any line is cut between characters. Since its core alone passes the
    // limit, the test above has already flushed whatever stood before it.
    if (measure.of(core) > limit) {
      for (char32_t c : word) {
        // The check for an empty buffer guarantees progress: a character wider than the limit gets
        // a line to itself, even when a very narrow box makes the limit zero or negative.
        if (!buffer.empty() && buffer_width + measure.of(c) > limit) flush(true);
        append(c);
      }
    } else {
      for (char32_t c : word) append(c);
    }
    // Stops only when no white space followed the last word. A line ending in a space goes round
    // once more with an empty core and stops then.
    if (word_end == line.size() && end == line.size()) break;
    start = word_end;
  }
  // Runs for an empty logical line too and adds an empty entry, which keeps the blank line's place
  // in the layout.
  flush(false);
}

std::vector<std::u32string> split_multiline(std::u32string_view text, double limit, const Measure& measure) {
  std::vector<std::u32string> lines;
  size_t start = 0;
  // Runs one step past the end so that the last line is wrapped as well; text ending in a break
  // therefore yields a final empty line. CR LF counts as one break, so "a\r\nb" gives two lines.
  for (size_t i = 0; i <= text.size(); ++i) {
    if (i < text.size() && text[i] != U'\n' && text[i] != U'\r') continue;
    wrap_logical_line(text.substr(start, i - start), limit, measure, lines);
    if (i < text.size() && text[i] == U'\r' && i + 1 < text.size() && text[i + 1] == U'\n') ++i;
    start = i + 1;
  }
  return lines;
}

// In a box 100 wide, text of 4 em at size 10 starts at 2 (left), 30 (centred) or 58 (right). Any
// quadding other than 1 or 2 aligns left, and text wider than the box can give a negative x.
double aligned_x(int64_t quadding, double bw, double width_em, double size) {
  if (quadding == 1) return (bw - width_em * size) * 0.5;
  if (quadding == 2) return (bw - kPadding) - width_em * size;
  return kPadding;
}

// Each operation sets the whole text matrix with Tm, so a position does not depend on the
// operations before it.
void put_text_operation(std::string& ops, double x, double y, std::u32string_view text, const Measure& measure,
                        NumberCheck& check) {
  if (!ops.empty()) ops += ' ';
  ops += "1 0 0 1 ";
  put_number(ops, x, check);
  ops += ' ';
  put_number(ops, y, check);
  ops += " Tm ";
  measure.append_hex(ops, text);
  ops += " Tj";
}

// Removes /AP and asks viewers to draw the field themselves.
TextAppearanceOutcome leave_to_viewer(Document& doc, uint32_t object_number) {
  // An absent object is tolerated here; the form flag below is still set where the document has an
  // AcroForm.
  if (doc.objects.count(object_number)) remove_object_entry(doc, object_number, "AP");
  const auto root = root_object_number(doc.trailer);
  if (!root) return TextAppearanceOutcome::UnsupportedGlyph;
  auto it = doc.objects.find(*root);
  if (it == doc.objects.end()) return TextAppearanceOutcome::UnsupportedGlyph;
  const Dictionary* catalog = it->second.object.dict_or_stream_dict();
  const PdfObject* form = catalog ? catalog->find("AcroForm") : nullptr;
  if (!form) return TextAppearanceOutcome::UnsupportedGlyph;
  // The AcroForm may be an object of its own or sit directly in the catalog. In the first case
  // that object is changed, in the second the catalog is, and the entry is looked up again through
  // the writable dictionary.
  if (const Reference* ref = form->reference_if()) {
    set_object_dict_key(doc, ref->number, "NeedAppearances", PdfObject::boolean(true));
  } else if (form->is_dict()) {
    Dictionary* writable = object_for_update(doc, *root)->object.dict_or_stream_dict_mut();
    if (PdfObject* inner = writable->find_mut("AcroForm"); inner && inner->is_dict()) {
      inner->as_dict_mut().set("NeedAppearances", PdfObject::boolean(true));
    }
  }
  return TextAppearanceOutcome::UnsupportedGlyph;
}

EngineError appearance_limit_error(const AppearanceContext& ctx) {
  return ctx.errors.limit(ErrorCode::LIMIT_EXCEEDED, kAppearanceLimitMessage, kAppearanceLimitMessage,
                          "maxOutputBytes");
}

}  // namespace

// Works in two passes: find and cut out the first "/Name size Tf", then take the first fill colour
// operator from what remains. "/Helv 12 Tf 0 0 1 rg" gives Helv, 12 and "0 0 1 rg"; a part that is
// not found keeps the default of its struct member.
DefaultAppearance parse_default_appearance(std::string_view da) {
  DefaultAppearance out;
  const size_t n = da.size();
  size_t slash = std::string_view::npos;
  size_t name_end = 0;
  size_t number_start = 0;
  size_t number_end = 0;
  size_t tf_end = 0;
  // The first "/" that qualifies: all slashes of one token share what follows the token, so
  // each token is tried once and the scan stays linear.
  for (size_t i = 0; i < n && slash == std::string_view::npos;) {
    while (i < n && is_da_space(da[i])) ++i;
    const size_t token = i;
    while (i < n && !is_da_space(da[i])) ++i;
    const size_t token_end = i;
    size_t candidate = std::string_view::npos;
    // At least one character must follow the slash, so a bare "/" is not taken as a font name.
    for (size_t k = token; k + 1 < token_end; ++k) {
      if (da[k] == '/') {
        candidate = k;
        break;
      }
    }
    if (candidate == std::string_view::npos) continue;
    size_t j = token_end;
    if (j >= n) break;
    while (j < n && is_da_space(da[j])) ++j;
    const size_t num = j;
    if (j < n && da[j] == '-') ++j;
    const size_t digits = j;
    while (j < n && is_digit_or_point(da[j])) ++j;
    // Needs at least one digit or point and white space after it. On failure the scan goes on from
    // the end of the name token, not from j, so the tokens looked at here can still be candidates
    // themselves.
    if (j == digits || j >= n || !is_da_space(da[j])) continue;
    const size_t num_end = j;
    while (j < n && is_da_space(da[j])) ++j;
    if (j + 2 > n || da[j] != 'T' || da[j + 1] != 'f') continue;
    slash = candidate;
    name_end = token_end;
    number_start = num;
    number_end = num_end;
    tf_end = j + 2;
  }
  std::string rest;
  if (slash != std::string_view::npos) {
    out.font_name = std::string(da.substr(slash + 1, name_end - slash - 1));
    double size = 0;
    const char* first = da.data() + number_start;
    const char* last = da.data() + number_end;
    auto r = std::from_chars(first, last, size);
    // The whole number text must parse. "1.2.3", zero and negative sizes all become 0, which asks
    // the generator for an automatic size.
    out.size = (r.ec == std::errc() && r.ptr == last && size > 0) ? size : 0;
    rest.reserve(n);
    // The space keeps the words on either side of the cut apart, and dropping the font operation
    // keeps its size from being read as a colour operand.
    rest.append(da.substr(0, slash));
    rest += ' ';
    rest.append(da.substr(tf_end));
  } else {
    rest = std::string(da);
  }

  std::vector<std::string_view> words;
  const std::string_view r(rest);
  for (size_t i = 0; i < r.size();) {
    while (i < r.size() && is_da_space(r[i])) ++i;
    const size_t start = i;
    while (i < r.size() && !is_da_space(r[i])) ++i;
    if (i > start) words.push_back(r.substr(start, i - start));
  }
  // Looks at characters only: leading minus signs, then at least one digit or point and nothing
  // else.
  auto numeric = [](std::string_view w) {
    size_t k = 0;
    while (k < w.size() && w[k] == '-') ++k;
    if (k == w.size()) return false;
    for (; k < w.size(); ++k) {
      if (!is_digit_or_point(w[k])) return false;
    }
    return true;
  };
  constexpr size_t kMaxColourOperands = 4;
  // Starts at 1 because an operator needs an operand before it. The first fill operator with a
  // numeric word in front wins, and stroke operators are passed over.
  for (size_t i = 1; i < words.size(); ++i) {
    if (words[i] != "rg" && words[i] != "g" && words[i] != "k") continue;
    if (!numeric(words[i - 1])) continue;
    // Walks back over the operands: in "0 0 1 rg" the operator is word 3 and first moves from 3 to
    // 0. The walk stops at a non-numeric word or after four operands.
    size_t first = i;
    while (first > 0 && i - first < kMaxColourOperands && numeric(words[first - 1])) --first;
    std::string colour;
    for (size_t k = first; k < i; ++k) {
      colour.append(words[k]);
      colour += ' ';
    }
    colour.append(words[i]);
    out.colour = std::move(colour);
    break;
  }
  return out;
}

// The flag is thrown away, so a caller gets no sign that a value was not finite or was too large
// to print plainly.
void coordinate_text(std::string& out, double value) {
  NumberCheck ignored;
  put_number(out, value, ignored);
}

std::optional<std::string> colour_array_operator(const Document& doc, const PdfObject& value, bool stroke) {
  NumberCheck ignored;
  return colour_operator(doc, value, stroke, ignored);
}

// The result can be shorter than the text, so its positions do not match character positions once
// a glyph is missing.
std::vector<uint16_t> text_glyph_ids(std::u32string_view text, const CharGlyphMap& char_to_glyph) {
  std::vector<uint16_t> out;
  out.reserve(text.size());
  for (char32_t c : text) {
    if (auto it = char_to_glyph.find(static_cast<uint32_t>(c)); it != char_to_glyph.end()) out.push_back(it->second);
  }
  return out;
}

std::string hex_glyph_string(std::span<const uint16_t> glyphs) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 + 4 * glyphs.size());
  out += '<';
  for (uint16_t g : glyphs) {
    for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(g >> shift) & 0xF];
  }
  out += '>';
  return out;
}

void set_object_dict_key(Document& doc, uint32_t number, std::string_view key, PdfObject value) {
  set_object_entry(doc, number, key, std::move(value));
}

int appearance_rotation(const Document& doc, const PdfObject& mk) {
  const PdfObject& r = dict_get_resolved(doc, mk, "R");
  if (!r.is_number()) return 0;
  // The second fmod brings negative turns into range: -90 becomes 270, and 450 becomes 90. An
  // infinite R makes fmod return NaN, which must not reach the integer cast.
  const double turned = std::fmod(std::fmod(r.as_number(), 360) + 360, 360);
  return std::isnan(turned) ? 0 : static_cast<int>(turned);
}

std::optional<std::array<double, 6>> appearance_matrix(int rotation, double W, double H) {
  // Maps (x, y) to (W - y, x). For W 100 and H 20 the drawing is 20 wide and 100 high; its corner
  // (0, 0) lands on (100, 0) and (20, 100) on (0, 20), which fills the rectangle.
  if (rotation == 90) return std::array<double, 6>{0, 1, -1, 0, W, 0};
  if (rotation == 180) return std::array<double, 6>{-1, 0, 0, -1, W, H};
  if (rotation == 270) return std::array<double, 6>{0, -1, 1, 0, 0, H};
  return std::nullopt;
}

// Reads the field's attributes, settles font and size, then builds the content as strings. The
// form XObject is added only after every number has proved plain; a missing glyph or a number that
// is not plain goes to leave_to_viewer instead.
tl::expected<TextAppearanceOutcome, EngineError> build_text_appearance(const TextAppearanceRequest& rq) {
  Document& doc = rq.document;
  AppearanceContext& ctx = rq.context;
  const PdfObject& field = rq.dictionary;
  const double W = rq.box_width;
  const double H = rq.box_height;

  // 1. Rotation, the form's own size and the field's flags.
  const PdfObject& mk = dict_get_resolved(doc, field, "MK");
  const int rotation = appearance_rotation(doc, mk);
  const bool sideways = rotation == 90 || rotation == 270;
  // Everything below is laid out upright in bw by bh, with the sides swapped for a quarter turn. W
  // and H return only for the matrix at the end.
  const double bw = sideways ? H : W;
  const double bh = sideways ? W : H;
  auto inherited = [&](std::string_view key) -> const PdfObject& {
    return resolve_reference(doc, get_inherited(doc, field, key));
  };
  const PdfObject& ff_value = inherited("Ff");
  const int64_t ff = ff_value.is_number() ? saturating_i64(ff_value.as_number()) : 0;
  const std::string* ft = inherited("FT").name_if();
  const bool choice = ft && *ft == "Ch";
  // Anything that is not a choice, button or signature counts as text, including a dictionary with
  // no /FT at all, such as a free-text box.
  const bool text_field = !choice && !(ft && (*ft == "Btn" || *ft == "Sig"));
  const bool list_box = choice && !(ff & kFieldCombo);
  const bool multiline = text_field && (ff & kFieldMultiline);
  const bool password = text_field && (ff & kFieldPassword);
  const double max_len = number_or(inherited("MaxLen"), 0);
  const bool comb = text_field && max_len > 0 && (ff & kFieldComb) && !(ff & kFieldMultiline);

  // 2. List box selection; 3. display text of a choice.
  std::vector<ChoiceOption> options;
  if (choice) options = read_options(doc, get_inherited(doc, field, "Opt"));
  std::vector<size_t> selected;
  if (list_box) selected = list_selection(doc, field, options, rq.text);
  std::string shown = rq.text;
  if (choice) {
    for (const ChoiceOption& o : options) {
      // Only the first matching pair is used. Text that matches no export value is shown as given.
      if (o.from_pair && o.export_text == shown) {
        shown = o.display_text;
        break;
      }
    }
  }
  // Counting in code points matters from here on: a two-byte character gets one password star, one
  // comb cell and one width. The stars replace the text before coverage and fitting, which
  // therefore deal with the stars.
  std::u32string text = utf8_to_code_points(shown);
  // 4. Password; 5. line breaks of single-line fields.
  if (password) text.assign(text.size(), U'*');
  if (!multiline) text = fold_line_breaks(text);

  // 6, 7. The default appearance.
  const PdfObject* form = &shared_null();
  if (const Dictionary* catalog = catalog_dict(doc)) form = &dict_get(doc, *catalog, "AcroForm");
  std::string da_bytes;
  const PdfObject* da = &inherited("DA");
  // The field's own or inherited /DA goes before the form's. With neither, an empty string is
  // parsed and gives the defaults: Helv, automatic size, black.
  if (da->is_null()) da = &dict_get_resolved(doc, *form, "DA");
  if (const PdfString* s = da->string_if()) da_bytes = s->bytes;
  const DefaultAppearance appearance = parse_default_appearance(da_bytes);

  // 8. Font; 9. coverage.
  auto font_index = resolve_appearance_font(ctx, doc, *form, appearance.font_name);
  if (!font_index) return tl::unexpected(std::move(font_index.error()));
  AppearanceFont& font = ctx.fonts[*font_index];
  // A list box without options falls through to the single-line branch and shows the request's
  // text.
  const bool list_rows = list_box && !options.empty();
  std::u32string drawn;
  if (list_rows) {
    // Covers every option, also those scrolled out of view, so one missing glyph anywhere leaves
    // the whole list to the viewer.
    for (const ChoiceOption& o : options) drawn += utf8_to_code_points(o.display_text);
    drawn += text;
  }
  auto covered = cover_text_glyphs(font, list_rows ? std::u32string_view(drawn) : std::u32string_view(text));
  if (!std::holds_alternative<CharGlyphMap>(covered)) return leave_to_viewer(doc, rq.object_number);
  const CharGlyphMap& glyphs = std::get<CharGlyphMap>(covered);
  const Measure measure(glyphs, font.metrics);

  // 10. Font size.
  double size = appearance.size;
  if (size <= 0) {
    if (list_box || multiline) {
      size = kListOrMultilineSize;
    } else {
      // A box 104 by 20 with text 12.5 em wide: the height allows 14, the cap 12, the width (104 -
      // 4) / 12.5 = 8, so the size is 8. Comb text skips the width test because each character has
      // its own cell.
      size = std::min(kAutoHeightRatio * bh, kMaxAutoSize);
      if (!comb && !text.empty()) {
        const double fit = (bw - kFitPadding) / std::max(measure.of(text), kMinTextWidth);
        if (!std::isnan(fit)) size = std::min(size, fit);
      }
      // Applied last, so it beats the width fit; text that is still too long runs on and is cut by
      // the clip.
      size = std::max(size, kMinAutoSize);
    }
  }
  const double step = kLineHeight * size;

  // 15. Border and colours (read first: the size check needs them).
  NumberCheck check;
  const PdfObject& bs = dict_get_resolved(doc, field, "BS");
  double border_width = 1;
  // /BS /W comes first, then the third element of /Border ([0 0 2] gives 2), and with neither the
  // width is 1.
  if (const PdfObject& w = dict_get_resolved(doc, bs, "W"); w.is_number()) {
    border_width = w.as_number();
  } else if (const Array* border = dict_get_resolved(doc, field, "Border").array_if(); border && border->size() > 2) {
    border_width = number_or(resolve_reference(doc, (*border)[2]), 0);
  }
  const std::string* style_name = dict_get_resolved(doc, bs, "S").name_if();
  const std::string style = style_name ? *style_name : "S";
  const std::string_view dash = style == "D" ? kDash : std::string_view();
  const auto background = colour_operator(doc, dict_get_resolved(doc, mk, "BG"), false, check);
  const auto border_colour = colour_operator(doc, dict_get_resolved(doc, mk, "BC"), true, check);
  const bool dividers = comb && border_colour && border_width > 0 && max_len > 1;

  // List rows: the top index and the options drawn.
  std::set<size_t> selected_set(selected.begin(), selected.end());
  size_t top = 0;
  size_t row_end = 0;
  if (list_rows) {
    // At size 10 a box 60 high gives 58 / 11.5, so 5 whole rows; a box too low for one still
    // counts as one.
    double rows = std::floor((bh - kPadding) / step);
    if (std::isnan(rows)) rows = 0;
    rows = std::max(rows, 1.0);
    const PdfObject& ti = inherited("TI");
    double top_index = ti.is_number() ? std::trunc(ti.as_number()) : 0;
    if (std::isnan(top_index) || top_index < 0) top_index = 0;
    // Scrolls the first selected option to the top if /TI would leave it out of view: with /TI 0
    // and 5 rows, option 7 makes the list start at 7.
    if (!selected_set.empty()) {
      const double m = static_cast<double>(*selected_set.begin());
      if (!(top_index <= m && m < top_index + rows)) top_index = m;
    }
    const double count = static_cast<double>(options.size());
    // One row more than fits is included, so that a partly visible last row is drawn and cut by
    // the clip.
    const double end = std::min(top_index + rows + 1, count);
    // A top index past the last option leaves the range empty and no row is drawn; the test also
    // keeps the casts in range.
    if (top_index < count) {
      top = static_cast<size_t>(top_index);
      row_end = static_cast<size_t>(end);
    }
  }

  // Comb cells and list rows can be crafted to repeat without end: refuse before building.
  if (comb || list_rows) {
    // For 10 comb characters and a /MaxLen of 10 this comes to 10 * 25 + 9 * 12 = 358 bytes.
    // /MaxLen alone drives the divider loop, so a huge value has to be refused here, before that
    // loop runs.
    double estimate = 0;
    if (comb) estimate += static_cast<double>(text.size()) * (kMinTextOperationBytes + kGlyphHexBytes);
    if (dividers) estimate += (std::ceil(max_len) - 1) * kMinDividerBytes;
    for (size_t i = top; i < row_end; ++i) {
      if (selected_set.count(i)) estimate += kMinHighlightBytes;
      if (!options[i].display_text.empty()) {
        estimate += kMinTextOperationBytes + kGlyphHexBytes * static_cast<double>(options[i].display_text.size());
      }
    }
    // Written as a negation so that a NaN estimate is refused too.
    if (!(estimate <= static_cast<double>(ctx.max_output_bytes))) return tl::unexpected(appearance_limit_error(ctx));
  }

  // 11 to 13. Text operations and the list highlight.
  const PdfObject& q_value = inherited("Q");
  const int64_t quadding = q_value.is_number() ? saturating_i64(q_value.as_number()) : 0;
  std::string ops;
  std::string highlight;
  if (list_rows) {
    std::string rects;
    for (size_t i = top; i < row_end; ++i) {
      // Counted from the top row, and from the index rather than from the rows written, so an
      // option with empty text still takes up its row.
      const double r = static_cast<double>(i - top);
      if (selected_set.count(i)) {
        const double t = (bh - kPadding) - r * step;
        // The bottom edge is held at 1, the lower edge of the clip rectangle. At size 10 in a box
        // 60 high the first bar runs from 58 down to 46.5.
        const double b = std::max(t - step, 1.0);
        if (!rects.empty()) rects += ' ';
        rects += "1 ";
        put_number(rects, b, check);
        rects += ' ';
        put_number(rects, std::max(bw - kPadding, 0.0), check);
        rects += ' ';
        put_number(rects, t - b, check);
        rects += " re";
      }
      const std::u32string display = utf8_to_code_points(options[i].display_text);
      if (!display.empty()) {
        const double y = (bh - kPadding) - kFirstLineDrop * size - r * step;
        put_text_operation(ops, aligned_x(quadding, bw, measure.of(display), size), y, display, measure, check);
      }
    }
    // Its own q and Q keep the highlight colour from reaching the text, which is painted after it.
    if (!rects.empty()) highlight = "q " + std::string(kHighlightColour) + " " + rects + " f Q ";
  } else if (comb) {
    const double cell = bw / max_len;
    const double y = (bh - size) * 0.5 + kCentreBaseline * size;
    for (size_t i = 0; i < text.size(); ++i) {
      // Centres the character in its cell: with 10 cells in a width of 100, the third has its
      // middle at 25, and a glyph 0.5 em wide at size 12 starts at 22. Characters past the last
      // cell land outside the box and are clipped.
      const double x = (static_cast<double>(i) + 0.5) * cell - measure.of(text[i]) * size * 0.5;
      put_text_operation(ops, x, y, std::u32string_view(text).substr(i, 1), measure, check);
    }
  } else {
    std::vector<std::u32string> lines;
    if (multiline) {
      // Measure works in em, so the usable width is divided by the size: (104 - 4) / 10 gives a
      // limit of 10.
      lines = split_multiline(text, (bw - kFitPadding) / size, measure);
    } else {
      lines.push_back(text);
    }
    // A single line of size 12 in a box 20 high gets the baseline 4 + 2.64 = 6.64.
    const double first = multiline ? (bh - kPadding) - kFirstLineDrop * size : (bh - size) * 0.5 + kCentreBaseline * size;
    for (size_t k = 0; k < lines.size(); ++k) {
      // A blank line writes nothing, but k still counts it, so the lines after it keep their
      // distance.
      if (lines[k].empty()) continue;
      const double y = first - static_cast<double>(k) * step;
      put_text_operation(ops, aligned_x(quadding, bw, measure.of(lines[k]), size), y, lines[k], measure, check);
    }
  }

  // 14. The text block.
  std::string text_block;
  // Without text there is no BT and ET pair, but background, border and dividers are still
  // written.
  if (!ops.empty()) {
    text_block = "BT /F0 ";
    put_number(text_block, size, check);
    text_block += " Tf " + appearance.colour + " " + ops + " ET";
  }

  // 16. Decorations.
  std::string decorations;
  if (background) {
    decorations += "q " + *background + " 0 0 ";
    put_number(decorations, bw, check);
    decorations += ' ';
    put_number(decorations, bh, check);
    decorations += " re f Q ";
  }
  if (border_colour && border_width > 0) {
    decorations += "q " + *border_colour + " ";
    put_number(decorations, border_width, check);
    decorations += " w ";
    if (style == "U") {
      // The underline runs half its width above the bottom edge, so the whole stroke lies inside
      // the box.
      decorations += "0 ";
      put_number(decorations, border_width / 2, check);
      decorations += " m ";
      put_number(decorations, bw, check);
      decorations += ' ';
      put_number(decorations, border_width / 2, check);
      decorations += " l S Q ";
    } else {
      decorations.append(dash);
      // A stroke is centred on its path, so the rectangle is inset by half the width: a border of
      // 2 in a box 100 wide starts at 1 and is 98 wide, and its outer edge meets the box.
      put_number(decorations, border_width / 2, check);
      decorations += ' ';
      put_number(decorations, border_width / 2, check);
      decorations += ' ';
      put_number(decorations, std::max(bw - border_width, 0.0), check);
      decorations += ' ';
      put_number(decorations, std::max(bh - border_width, 0.0), check);
      decorations += " re S Q ";
    }
  }
  std::string comb_lines;
  if (dividers) {
    comb_lines = "q " + *border_colour + " ";
    put_number(comb_lines, border_width, check);
    comb_lines += " w ";
    comb_lines.append(dash);
    // Draws inner boundaries only, as the border covers the outer ones. All of them form one path
    // that is stroked once at the end.
    for (double q = 1; q < max_len; ++q) {
      const double x = bw / max_len * q;
      if (q > 1) comb_lines += ' ';
      put_number(comb_lines, x, check);
      comb_lines += " 0 m ";
      put_number(comb_lines, x, check);
      comb_lines += ' ';
      put_number(comb_lines, bh, check);
      comb_lines += " l";
    }
    comb_lines += " S Q ";
  }

  // 17. The form XObject and /AP.
  std::string content = decorations + "/Tx BMC q 1 1 ";
  // The clip lies one unit inside each edge. The decorations come before it and outside the marked
  // content, so the border is not cut and a viewer that replaces the text between BMC and EMC
  // keeps them.
  put_number(content, std::max(bw - kPadding, 0.0), check);
  content += ' ';
  put_number(content, std::max(bh - kPadding, 0.0), check);
  // Painting order matters: highlight first, then comb dividers, with the text on top.
  content += " re W n " + highlight + comb_lines + text_block + " Q EMC";
  // A box whose numbers cannot be written plainly cannot be drawn; leave it to the viewer.
  if (!check.plain || !std::isfinite(bw) || !std::isfinite(bh)) return leave_to_viewer(doc, rq.object_number);

  Dictionary dict;
  dict.set("Type", name_object("XObject"));
  dict.set("Subtype", name_object("Form"));
  // The box is the upright one from before the turn; the matrix set below carries it onto the W by
  // H rectangle.
  const std::array<double, 4> bbox = {0, 0, bw, bh};
  dict.set("BBox", PdfObject::array(number_array(bbox)));
  if (auto m = appearance_matrix(rotation, W, H)) dict.set("Matrix", PdfObject::array(number_array(*m)));
  // The name F0 has to match the one the text block selects with Tf.
  dict.set("Resources",
           PdfObject::dict(Dictionary{{"Font", PdfObject::dict(Dictionary{{"F0", PdfObject::reference(font.font_object)}})}}));
  const Reference form_ref = add_raw_stream_object(doc, Bytes(content.begin(), content.end()), std::move(dict));
  // The new /AP holds nothing but /N, so any rollover or down appearance in an earlier /AP goes
  // with it.
  set_object_dict_key(doc, rq.object_number, "AP", PdfObject::dict(Dictionary{{"N", PdfObject::reference(form_ref.number)}}));
  return TextAppearanceOutcome::Written;
}

}  // namespace tesk::pdf
