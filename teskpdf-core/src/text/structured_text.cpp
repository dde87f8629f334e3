// Page text extraction: the page's base matrix and optional-content state, the content run
// with a TextCollector, and the glyph-by-glyph row building; rows keep content order.
#include "text/structured_text.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "core/model_text.hpp"
#include "core/pages.hpp"
#include "jobs/jobopen.hpp"
#include "text/content_interpreter.hpp"
#include "text/content_resources.hpp"
#include "text/fontdata.hpp"
#include "text/pdffont.hpp"
#include "text/presentation_forms.hpp"
#include "text/text.hpp"
#include "text/text_whitespace.hpp"

namespace tesk::pdf {
namespace {

// Row joining and gap thresholds, in units of the glyph's size on the page.
constexpr double kParallelTolerance = 0.01;
// A glyph continues the current row when its origin lies less than this share of its size along
// the row from the pen, forwards or backwards, and at most this share across it. At size 10 that
// is 8 units.
constexpr double kRowReach = 0.8;
// A forward gap wider than this gets a space item: at size 10, a gap of 2 units does and one of
// 1.5 does not.
constexpr double kGapSpace = 0.155;
// Two equal characters whose origins are this close count as one: half a unit at size 10.
constexpr double kDuplicateTolerance = 0.05;
constexpr double kDuplicateReplacementTolerance = 0.12;
// Rows whose item counts size a new row's room.
constexpr size_t kRowSizeLookBack = 4;
// Keeps the size used for thresholds above zero. With a size of 0 the strict row test could not
// hold, and each glyph would open a row of its own.
constexpr double kMinimumSize = 0.001;
// Extent given to a zero-advance glyph made only of combining marks.
constexpr double kCombiningMarkExtent = 0.3;
// Also stands in for glyph text that yields no code point, so such a glyph keeps a place in the
// row and is counted as unmapped.
constexpr char32_t kReplacement = 0xFFFD;

using Vec = std::array<double, 2>;

// Both ends belong to the range; a single character has low equal to high.
struct MarkRange {
  char32_t low, high;
};
constexpr MarkRange kNonspacingMarks[] = {
    {0x0300, 0x036F}, {0x0483, 0x0489}, {0x0591, 0x05BD}, {0x05BF, 0x05BF}, {0x05C1, 0x05C2}, {0x05C4, 0x05C5},
    {0x05C7, 0x05C7}, {0x0610, 0x061A}, {0x064B, 0x065F}, {0x0670, 0x0670}, {0x06D6, 0x06DC}, {0x06DF, 0x06E4},
    {0x06E7, 0x06E8}, {0x06EA, 0x06ED}, {0x0900, 0x0903}, {0x093A, 0x094F}, {0x0951, 0x0957}, {0x0962, 0x0963},
    {0x0E31, 0x0E31}, {0x0E34, 0x0E3A}, {0x0E47, 0x0E4E}, {0x1AB0, 0x1AFF}, {0x1DC0, 0x1DFF}, {0x20D0, 0x20F0},
    {0x302A, 0x302F}, {0x3099, 0x309A}, {0xFE00, 0xFE0F}, {0xFE20, 0xFE2F}, {0xE0100, 0xE01EF}};

bool is_nonspacing_mark(char32_t c) {
  for (const MarkRange& r : kNonspacingMarks) {
    if (c >= r.low && c <= r.high) return true;
  }
  return false;
}

// Tested on normalised characters, so most presentation forms arrive as base letters; the two
// upper ranges catch those that have no mapping. Digits inside the first block, such as U+0660,
// count as right-to-left too.
bool is_rtl_char(char32_t c) {
  return (c >= 0x0590 && c <= 0x08FF) || (c >= 0xFB1D && c <= 0xFDFF) || (c >= 0xFE70 && c <= 0xFEFF);
}

// Not empty and every character whitespace.
bool is_blank(std::string_view text) {
  // Empty text is not blank, so a hidden glyph with an empty string still raises the hidden count.
  if (text.empty()) return false;
  for (char32_t c : utf8_to_code_points(text)) {
    if (!is_js_whitespace(c)) return false;
  }
  return true;
}

bool is_single_wide_whitespace(const std::string& item) {
  // One UTF-8 character takes at most four bytes, so longer items are turned away before any
  // conversion.
  if (item.empty() || item.size() > 4) return false;
  std::u32string cps = utf8_to_code_points(item);
  return cps.size() == 1 && is_js_whitespace(cps[0]);
}

inline bool is_single_whitespace(const std::string& item) {
  // Items are whole characters, so one byte is an ASCII one.
  if (item.size() == 1) return is_js_whitespace(static_cast<unsigned char>(item[0]));
  return is_single_wide_whitespace(item);
}

// Ligatures split, spaces unified, presentation forms mapped to their letters.
std::u32string normalise_text(std::u32string_view in) {
  std::u32string out;
  // Only a starting size: a ligature grows the result, as U+FB03 turns one character into three.
  out.reserve(in.size());
  for (char32_t c : in) {
    switch (c) {
      case 0xFB00: out += U"ff"; continue;
      case 0xFB01: out += U"fi"; continue;
      case 0xFB02: out += U"fl"; continue;
      case 0xFB03: out += U"ffi"; continue;
      case 0xFB04: out += U"ffl"; continue;
      case 0xFB05:
      case 0xFB06: out += U"st"; continue;
      default: break;
    }
    if (c == '\t' || c == 0xA0 || (c >= 0x2000 && c <= 0x200A) || c == 0x202F || c == 0x3000) {
      out += U' ';
    } else if ((c >= 0xFB50 && c <= 0xFDFF) || (c >= 0xFE70 && c <= 0xFEFF)) {
      std::u32string_view mapped = presentation_form_mapping(c);
      // An empty mapping means there is none; the character is then kept, so normalising does not
      // make text disappear.
      if (mapped.empty()) {
        out += c;
      } else {
        out += mapped;
      }
    } else {
      out += c;
    }
  }
  return out;
}

// False for every code point normalise_text may replace.
bool kept_by_normalising(char32_t c) {
  // Must stay in step with normalise_text. A character replaced there but accepted here would take
  // the short path in on_glyph and reach the row unnormalised.
  return c != '\t' && c != 0xA0 && !(c >= 0x2000 && c <= 0x200A) && c != 0x202F && c != 0x3000 &&
         !(c >= 0xFB00 && c <= 0xFB06) && !(c >= 0xFB50 && c <= 0xFDFF) && !(c >= 0xFE70 && c <= 0xFEFF);
}

// True, with the code point, when text is exactly one well-formed character that normalising
// keeps: the common glyph, which then needs no code point string.
bool plain_single_code_point(std::string_view text, char32_t& cp) {
  if (text.empty() || text.size() > 4) return false;
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  if (text.size() == 1) {
    if (p[0] >= 0x80) return false;
    cp = p[0];
  } else {
    // The sequence has to fill the whole text, so two short characters in four bytes are refused
    // and go the long way round.
    if (p[0] < 0x80 || json::utf8_sequence(p, p + text.size(), nullptr) != text.size()) return false;
    // The mask strips the length bits of the lead byte, then each further byte adds six bits. For
    // C3 A9: C3 & 1F is 3, and 3 << 6 | 29 gives E9.
    cp = p[0] & (text.size() == 2 ? 0x1F : text.size() == 3 ? 0x0F : 0x07);
    for (size_t k = 1; k < text.size(); ++k) cp = cp << 6 | (p[k] & 0x3F);
  }
  return kept_by_normalising(cp);
}

// Leaves out the translation, which is right for axes and distances; positions go through
// map_point.
Vec map_vector(const Matrix& m, Vec v) { return {v[0] * m[0] + v[1] * m[2], v[0] * m[1] + v[1] * m[3]}; }
Vec map_point(const Matrix& m, Vec p) {
  Vec v = map_vector(m, p);
  return {v[0] + m[4], v[1] + m[5]};
}
// std::fmin and std::fmax without the library call (bounds are extended for every item):
// the smaller (larger) value, the other one when one is NaN, the second one when they are equal.
double min_of(double x, double y) { return x < y || std::isnan(y) ? x : y; }
// The order of the arguments matters: max_of(NaN, 0.001) is 0.001, and a NaN bound gives way to
// the next real number.
double max_of(double x, double y) { return x > y || std::isnan(y) ? x : y; }

// Whether two arrays of numbers hold the same bits, word by word (inlined, unlike memcmp).
template <size_t N>
bool same_bits(const std::array<double, N>& a, const std::array<double, N>& b) {
  // Differences are gathered and tested once at the end. Unlike ==, this tells 0.0 from -0.0 and
  // finds a NaN equal to itself when the bits match.
  uint64_t differ = 0;
  for (size_t i = 0; i < N; ++i) {
    uint64_t x = 0, y = 0;
    std::memcpy(&x, &a[i], sizeof x);
    std::memcpy(&y, &b[i], sizeof y);
    differ |= x ^ y;
  }
  return differ == 0;
}

Vec add(Vec a, Vec b) { return {a[0] + b[0], a[1] + b[1]}; }
Vec scale(Vec a, double k) { return {a[0] * k, a[1] * k}; }
double length(Vec a) { return std::sqrt(a[0] * a[0] + a[1] * a[1]); }

// A glyph's quad on the page: its upper and lower edges, each from the glyph's start to its end
// along the writing direction. It may be slanted, so it is not a box.
struct Corners {
  Vec ascent_start, ascent_end, descent_start, descent_end;
};

void extend_bounds(TextRow& row, const Corners& c) {
  for (const Vec& p : {c.ascent_start, c.ascent_end, c.descent_start, c.descent_end}) {
    // The first corner sets all four bounds; otherwise the row's initial values would be taken for
    // a real point.
    if (!row.has_bounds) {
      row.bounds = {p[0], p[1], p[0], p[1]};
      row.has_bounds = true;
      continue;
    }
    row.bounds[0] = min_of(row.bounds[0], p[0]);
    row.bounds[1] = min_of(row.bounds[1], p[1]);
    row.bounds[2] = max_of(row.bounds[2], p[0]);
    row.bounds[3] = max_of(row.bounds[3], p[1]);
  }
}

// Keeps the row's arrays in step: one item, one direction flag and, with geometry on, one block of
// kItemGeometrySize numbers. Without geometry the row gets no bounds either.
void push_item(TextRow& row, std::string&& text, Vec origin, const Corners& c, bool rtl, bool geometry) {
  row.items.push_back(std::move(text));
  row.item_rtl.push_back(rtl ? 1 : 0);
  if (rtl) row.has_rtl = true;
  if (!geometry) return;
  const size_t at = row.geometry.size();
  row.geometry.resize(at + kItemGeometrySize);
  double* g = row.geometry.data() + at;
  // Origin first, then the four corners. item_quad relies on this order and skips the first two
  // numbers.
  g[0] = origin[0];
  g[1] = origin[1];
  g[2] = c.ascent_start[0];
  g[3] = c.ascent_start[1];
  g[4] = c.ascent_end[0];
  g[5] = c.ascent_end[1];
  g[6] = c.descent_start[0];
  g[7] = c.descent_start[1];
  g[8] = c.descent_end[0];
  g[9] = c.descent_end[1];
  extend_bounds(row, c);
}

// Outside when the bounds only touch the box or miss it; comparisons with NaN are false.
bool outside(const std::array<double, 4>& g, double bx0, double by0, double bx1, double by1) {
  // g holds minimum x, minimum y, maximum x, maximum y. A glyph spanning 100 to 110 is outside a
  // box that ends at 100, since touching counts as missing.
  return g[2] <= bx0 || bx1 <= g[0] || g[3] <= by0 || by1 <= g[1];
}

// Inline ActualText bytes: UTF-16 with either mark, else the document's text encoding.
std::string decode_inline_actual_text(const std::string& bytes) {
  if (bytes.size() >= 2 && static_cast<uint8_t>(bytes[0]) == 0xFF && static_cast<uint8_t>(bytes[1]) == 0xFE) {
    return decode_bom_text(bytes);
  }
  return decode_pdf_text_bytes(bytes);
}

const Dictionary* resolved_dict(const Document& doc, const PdfObject* value) {
  // Takes a null pointer so that the result of a find can be passed straight in.
  if (!value) return nullptr;
  return resolve_reference(doc, *value).dict_or_stream_dict();
}

TextCollector::OptionalContent read_optional_content(const Document& doc) {
  TextCollector::OptionalContent oc;
  const Dictionary* catalog = catalog_dict(doc);
  if (!catalog) return oc;
  const Dictionary* props = resolved_dict(doc, catalog->find("OCProperties"));
  if (!props) return oc;
  const Dictionary* d = resolved_dict(doc, props->find("D"));
  if (!d) return oc;
  // Set only once the D dictionary is found. A document without one returns earlier, and
  // oc_visible shows all content while the flag is false.
  oc.configured = true;
  const PdfObject* base = d->find("BaseState");
  // Only the name OFF turns the base state off; a missing entry or another value leaves groups on.
  oc.base_on = !(base && base->is_name("OFF"));
  auto numbers = [&](std::string_view key, std::unordered_set<uint32_t>& into) {
    const PdfObject* v = d->find(key);
    if (!v) return;
    const Array* arr = resolve_reference(doc, *v).array_if();
    if (!arr) return;
    for (const PdfObject& e : *arr) {
      // Groups are known by object number alone, so a direct object in the list cannot be matched
      // later and is skipped.
      if (e.is_reference()) into.insert(e.as_reference().number);
    }
  };
  numbers("ON", oc.on);
  numbers("OFF", oc.off);
  return oc;
}

}  // namespace

TextCollector::TextCollector(const Document& doc, std::optional<Dictionary> page_resources, OptionalContent oc,
                             double page_width, double page_height, TextDetail detail)
    : doc_(doc), page_resources_(std::move(page_resources)), oc_(std::move(oc)), detail_(detail) {
  // The box starts at 0, 0 because the base matrix built in text_of_content moves the visible page
  // area there.
  page_box_ = {0, 0, page_width, page_height};
  // A zero, negative or NaN size switches the page test off, and glyphs are then judged by the
  // clip alone.
  page_box_valid_ = page_width > 0 && page_height > 0;
}

// Needs the unresolved value, because the reference's number is the key. A null value counts as
// on, and a direct object takes the base state.
bool TextCollector::ocg_state(const PdfObject& value) const {
  if (value.is_null()) return true;
  if (!value.is_reference()) return oc_.base_on;
  uint32_t n = value.as_reference().number;
  // OFF is looked up first, so a group named in both lists is off.
  if (oc_.off.count(n)) return false;
  if (oc_.on.count(n)) return true;
  return oc_.base_on;
}

bool TextCollector::oc_visible(const PdfObject* value) const {
  if (!value || !oc_.configured || value->is_null()) return true;
  const PdfObject& resolved = resolve_reference(doc_, *value);
  const Dictionary* d = resolved.dict_if();
  const PdfObject* type = d ? d->find("Type") : nullptr;
  // Anything but a membership dictionary is treated as a single group, and the original value is
  // passed on because the resolved one has lost its object number.
  if (!d || !type || !type->is_name("OCMD")) return ocg_state(*value);
  std::vector<const PdfObject*> members;
  if (const PdfObject* ocgs = d->find("OCGs")) {
    const PdfObject& r = resolve_reference(doc_, *ocgs);
    if (const Array* arr = r.array_if()) {
      // Members stay unresolved for the same reason: ocg_state looks them up by reference number.
      for (const PdfObject& e : *arr) members.push_back(&e);
    } else if (!r.is_null()) {
      members.push_back(ocgs);
    }
  }
  const PdfObject* p = d->find("P");
  // A missing policy is AnyOn, and an unknown name ends at the last return, which gives the same
  // answer.
  std::string_view policy = p && p->name_if() ? std::string_view(*p->name_if()) : std::string_view("AnyOn");
  auto any_on = [&] {
    for (const PdfObject* m : members) {
      if (ocg_state(*m)) return true;
    }
    return false;
  };
  auto any_off = [&] {
    for (const PdfObject* m : members) {
      if (!ocg_state(*m)) return true;
    }
    return false;
  };
  // Without members, AllOn and AnyOn show the content while AllOff and AnyOff hide it. With one
  // group on and one off, AnyOn and AnyOff show it, and AllOn and AllOff hide it.
  if (policy == "AllOn") return members.empty() || !any_off();
  if (policy == "AllOff") return !members.empty() && !any_on();
  if (policy == "AnyOff") return !members.empty() && any_off();
  return members.empty() || any_on();
}

// The unresolved entry under name in the Properties of the resources, else of the page's.
const PdfObject* TextCollector::properties_entry(const Dictionary* resources, std::string_view name) const {
  auto look = [&](const Dictionary* res) -> const PdfObject* {
    if (!res) return nullptr;
    const Dictionary* props = resolved_dict(doc_, res->find("Properties"));
    if (!props) return nullptr;
    const PdfObject* e = props->find(name);
    // An entry that resolves to null counts as missing, so the page's own resources still get
    // their turn.
    if (!e || resolve_reference(doc_, *e).is_null()) return nullptr;
    return e;
  };
  if (const PdfObject* e = look(resources)) return e;
  return look(page_resources_ ? &*page_resources_ : nullptr);
}

// Each BMC or BDC pushes one entry on both stacks and each EMC pops one from both, so nesting
// stays matched. hidden_depth_ is the number of open sequences that hide their content.
void TextCollector::marked_content(const Document&, const ContentOperation& operation, const Dictionary* resources) {
  const std::string_view op = operation.op;
  if (op == "EMC") {
    // An EMC without an open sequence finds the stacks empty and changes nothing.
    if (!visibility_stack_.empty()) {
      if (visibility_stack_.back() && hidden_depth_ > 0) --hidden_depth_;
      visibility_stack_.pop_back();
    }
    if (!marked_stack_.empty()) marked_stack_.pop_back();
    return;
  }
  if (op == "BMC") {
    // A BMC neither hides nor replaces text, but needs its entry: without it, its EMC would close
    // the sequence around it.
    visibility_stack_.push_back(false);
    marked_stack_.push_back({});
    return;
  }
  if (op != "BDC") return;
  const auto& a = operation.operands;
  bool hides = false;
  Marked marked;
  if (a.size() >= 2) {
    if (const std::string* name = a[1].name_if()) {
      if (const PdfObject* entry = properties_entry(resources, *name)) {
        if (const Dictionary* d = resolved_dict(doc_, entry)) {
          if (const PdfObject* at = d->find("ActualText")) {
            const PdfObject& text = resolve_reference(doc_, *at);
            if (!text.is_null()) marked.actual_text = decode_text_object(text);
          }
        }
        // Only the OC tag can hide content, whereas ActualText is taken from the properties
        // whatever the tag.
        if (a[0].is_name("OC") && oc_.configured) hides = !oc_visible(entry);
      }
    } else if (const ContentOperandDict* dict = a[1].dict_if()) {
      for (const ContentOperandEntry& e : *dict) {
        if (e.key != "ActualText") continue;
        if (const std::string* s = e.value.str_if()) marked.actual_text = decode_inline_actual_text(*s);
        break;
      }
    }
  }
  // Reached also by a BDC with too few or unusable operands, so that its EMC has something to pop.
  visibility_stack_.push_back(hides);
  if (hides) ++hidden_depth_;
  marked_stack_.push_back(std::move(marked));
}

// A form is hidden by the marked content around it or by its own OC entry, which goes to
// oc_visible unresolved.
bool TextCollector::is_hidden(const Document&, const PdfObject& form, const Dictionary*) {
  if (hidden_depth_ > 0) return true;
  const Dictionary* d = form.dict_or_stream_dict();
  const PdfObject* oc = d ? d->find("OC") : nullptr;
  if (!oc || resolve_reference(doc_, *oc).is_null()) return false;
  return !oc_visible(oc);
}

void TextCollector::begin_text_show(int32_t render_mode, double fill_alpha, const std::optional<Rect>& clip,
                                    const Dictionary*) {
  // Inside hidden content on_glyph returns before it reads these values, so they need no update.
  if (hidden_depth_ > 0) return;
  render_mode_ = render_mode;
  fill_alpha_ = fill_alpha;
  clip_ = clip;
}

// Remembers the mapped axes of the last glyph, as glyphs of one string tend to share them. The
// result refers to the member, which the next call may overwrite, so on_glyph copies what it
// needs.
const TextCollector::AxesOnPage& TextCollector::axes_on_page(const Glyph& glyph) {
  // Compared bit for bit: equal values of another sign of zero could map to another result.
  if (axes_.valid && same_bits(axes_.x_axis, glyph.x_axis) && same_bits(axes_.y_axis, glyph.y_axis) &&
      same_bits(axes_.ctm, glyph.ctm)) {
    return axes_;
  }
  axes_.x_axis = glyph.x_axis;
  axes_.y_axis = glyph.y_axis;
  axes_.ctm = glyph.ctm;
  axes_.d = map_vector(glyph.ctm, glyph.x_axis);
  axes_.d_length = length(axes_.d);
  axes_.v = map_vector(glyph.ctm, glyph.y_axis);
  axes_.v_length = length(axes_.v);
  axes_.valid = true;
  return axes_;
}

void TextCollector::on_glyph(Glyph glyph) {
  // The first failure stops all further collecting, and finish reports it.
  if (failure_) return;
  if (hidden_depth_ > 0) {
    if (glyph.text && !is_blank(*glyph.text)) ++hidden_count_;
    return;
  }
  // ActualText: the first glyph of the sequence carries it (also a glyph without text of its
  // own), every later one is dropped.
  for (auto it = marked_stack_.rbegin(); it != marked_stack_.rend(); ++it) {
    // The innermost open sequence that has ActualText decides; those further out are not looked
    // at.
    if (!it->actual_text) continue;
    if (it->used) return;
    // Marked as used before the empty test, so an empty ActualText drops the first glyph here and
    // the later ones by the line above.
    it->used = true;
    if (it->actual_text->empty()) return;
    if (glyph_text_too_long(*it->actual_text)) {
      failure_ = kTooMuchTextError;
      return;
    }
    glyph.text = *it->actual_text;
    break;
  }
  if (!glyph.text) return;
  if (glyph_text_too_long(*glyph.text)) {
    failure_ = kTooMuchTextError;
    return;
  }

  const Matrix& m = glyph.ctm;
  const AxesOnPage& axes = axes_on_page(glyph);
  const Vec d = axes.d;
  const double dlen = axes.d_length;
  // Written as a negation so that a NaN length leaves too; the next step divides by it.
  if (!(dlen > 0)) return;
  const Vec u = scale(d, 1 / dlen);
  const Vec v = axes.v;
  double s0 = axes.v_length;
  // When the vertical axis collapses to nothing, the font size serves as the measure for the row
  // and gap thresholds.
  if (s0 == 0) s0 = std::fabs(glyph.font_size);
  const Vec o = map_point(m, glyph.origin);
  // Both are multiples of the mapped vertical axis. With an axis 10 long and no font, the quad
  // reaches 8 units to one side of the origin and 2 to the other.
  const double ascent = glyph.font ? glyph.font->ascent : 0.8;
  const double descent = glyph.font ? glyph.font->descent : -0.2;
  const bool vertical_font = glyph.font && glyph.font->vertical;

  // norm: the glyph's characters normalised; norm_text: the same as UTF-8.
  char32_t plain = 0;
  std::u32string norm_storage;
  std::u32string_view norm;
  // A plain glyph's text is its own, which then moves into the row as it is.
  std::string normalised;
  std::string* norm_text = &normalised;
  double extent = glyph.advance;
  if (plain_single_code_point(*glyph.text, plain)) {
    // Affects only the quad's width. The pen further down moves by the real advance, so a
    // combining mark does not push the next glyph along.
    if (glyph.advance == 0) extent = is_nonspacing_mark(plain) ? kCombiningMarkExtent : 0;
    // A view into the local variable, or into norm_storage on the other path; both live until the
    // function ends.
    norm = std::u32string_view(&plain, 1);
    norm_text = &*glyph.text;
  } else {
    std::u32string raw = utf8_to_code_points(*glyph.text);
    if (glyph.advance == 0) {
      // all_of is true for an empty range, hence the separate test for emptiness.
      bool marks = !raw.empty() && std::all_of(raw.begin(), raw.end(), is_nonspacing_mark);
      extent = marks ? kCombiningMarkExtent : 0;
    }
    if (raw.empty()) raw.push_back(kReplacement);
    norm_storage = normalise_text(raw);
    norm = norm_storage;
    for (char32_t ch : norm) append_utf8(normalised, ch);
  }
  Corners c;
  c.ascent_start = add(o, scale(v, ascent));
  c.ascent_end = add(c.ascent_start, scale(d, extent));
  c.descent_start = add(o, scale(v, descent));
  c.descent_end = add(c.descent_start, scale(d, extent));

  const bool whitespace = norm.size() == 1 && is_js_whitespace(norm[0]);
  const bool has_replacement = norm.find(kReplacement) != std::u32string_view::npos;

  if (!vertical_font && (page_box_valid_ || clip_)) {
    // The corners' bounds, ascent start first and then the other three in turn. They are only
    // compared, so without a NaN among the corners (their sum is then a number) the plain
    // minimum and maximum, equal but for the sign of a zero, give the same answers.
    const double sum = c.ascent_start[0] + c.ascent_start[1] + c.ascent_end[0] + c.ascent_end[1] +
                       c.descent_start[0] + c.descent_start[1] + c.descent_end[0] + c.descent_end[1];
    const std::array<double, 4> g =
        sum == sum
            ? std::array<double, 4>{std::min({c.ascent_start[0], c.ascent_end[0], c.descent_start[0], c.descent_end[0]}),
                                    std::min({c.ascent_start[1], c.ascent_end[1], c.descent_start[1], c.descent_end[1]}),
                                    std::max({c.ascent_start[0], c.ascent_end[0], c.descent_start[0], c.descent_end[0]}),
                                    std::max({c.ascent_start[1], c.ascent_end[1], c.descent_start[1], c.descent_end[1]})}
            : std::array<double, 4>{
                  min_of(min_of(min_of(c.ascent_start[0], c.ascent_end[0]), c.descent_start[0]), c.descent_end[0]),
                  min_of(min_of(min_of(c.ascent_start[1], c.ascent_end[1]), c.descent_start[1]), c.descent_end[1]),
                  max_of(max_of(max_of(c.ascent_start[0], c.ascent_end[0]), c.descent_start[0]), c.descent_end[0]),
                  max_of(max_of(max_of(c.ascent_start[1], c.ascent_end[1]), c.descent_start[1]), c.descent_end[1])};
    // Either test is enough to drop the glyph. The corners are compared directly with the clip, so
    // the clip has to be in page coordinates, after the base matrix.
    bool out = (page_box_valid_ && outside(g, page_box_[0], page_box_[1], page_box_[2], page_box_[3])) ||
               (clip_ && outside(g, clip_->llx, clip_->lly, clip_->urx, clip_->ury));
    if (out) {
      if (!whitespace) ++hidden_count_;
      // The pen stays where it was, so the next kept glyph is measured from the last kept one.
      return;
    }
  }
  if (!whitespace) {
    // The mask matches render modes 3 and 7, the two that paint nothing. Such glyphs are counted
    // but still go into the rows.
    if ((render_mode_ & 3) == 3 || fill_alpha_ == 0) ++invisible_count_;
    if (has_replacement) ++unmapped_count_;
  }

  const bool geometry = detail_ == TextDetail::Full;
  auto push = [&](TextRow& into, std::string&& text, Vec origin, const Corners& corners, bool item_rtl) {
    // The slot comes from the item's index, so it must be worked out before push_item adds the
    // item. One ring serves all rows because only the newest row is ever added to.
    recent_origins_[into.items.size() % kDuplicateLookBack] = origin;
    push_item(into, std::move(text), origin, corners, item_rtl, geometry);
  };
  const double s = max_of(s0, kMinimumSize);  // as std::fmax: a NaN size gives the minimum
  const Vec next_pen = add(o, scale(d, glyph.advance));

  TextRow* row = nullptr;
  // A glyph of a vertical font skips this block and opens its own row, and a horizontal glyph
  // after it does not join that row.
  if (!vertical_font && current_row_ && !rows_[*current_row_].vertical) {
    TextRow& cur = rows_[*current_row_];
    const Vec dir = cur.direction;
    // Both directions have length 1, so the cross product is the sine of the angle between them:
    // 0.01 allows about 0.57 degrees. The positive dot product rules out text running the opposite
    // way.
    const bool parallel =
        std::fabs(u[0] * dir[1] - u[1] * dir[0]) < kParallelTolerance && u[0] * dir[0] + u[1] * dir[1] > 0;
    const Vec delta{o[0] - cur.pen[0], o[1] - cur.pen[1]};
    // Splits the step from the pen into a part along the row and a distance from its line, which
    // makes the test work for slanted text too.
    const double along = delta[0] * dir[0] + delta[1] * dir[1];
    const double across = std::fabs(delta[1] * dir[0] - delta[0] * dir[1]);
    // At size 10, a superscript 3 units along and 4 across stays in the row; a glyph 9 units along
    // starts a new one.
    if (parallel && -kRowReach * s < along && along < kRowReach * s && across <= kRowReach * s) {
      const double tolerance =
          (norm.size() == 1 && norm[0] == kReplacement) ? kDuplicateReplacementTolerance : kDuplicateTolerance;
      const size_t n = cur.items.size();
      const double reach = tolerance * s;
      // Goes from the newest item back. Limiting the count to the row's own items keeps origins
      // left by an earlier row out of the comparison.
      for (size_t k = 0; k < std::min(n, kDuplicateLookBack); ++k) {
        const size_t i = n - 1 - k;
        const Vec& g = recent_origins_[i % kDuplicateLookBack];
        const Vec apart{o[0] - g[0], o[1] - g[1]};
        // The length is at least either coordinate's size, so a far origin needs no closer
        // look (a NaN one still gets it, as before).
        if (std::fabs(apart[0]) > reach || std::fabs(apart[1]) > reach) continue;
        if (cur.items[i] != *norm_text) continue;
        if (length(apart) <= reach) {
          // The repeated character, as in bold imitated by drawing twice, adds no item, but the
          // pen moves on so that the next gap is measured correctly.
          cur.pen = next_pen;
          return;
        }
      }
      // No space is added next to whitespace that is already there. With size 10 and the pen at
      // 50, an origin at 52 gives a space (2 > 1.55) and one at 51 does not.
      if (!whitespace && n > 0 && !is_single_whitespace(cur.items.back()) && along > kGapSpace * s) {
        Corners gap;
        // The space's quad fills the gap from the pen to the start of the new glyph, so the quads
        // join up.
        gap.ascent_start = add(cur.pen, scale(v, ascent));
        gap.ascent_end = c.ascent_start;
        gap.descent_start = add(cur.pen, scale(v, descent));
        gap.descent_end = c.descent_start;
        push(cur, std::string(" "), cur.pen, gap, false);
        // The limit is tested further down, after the glyph's own characters are added, and covers
        // this space as well.
        ++item_count_;
      }
      row = &cur;
    }
  }
  if (!row) {
    // Rows of a page tend to be alike: room for as many items as the longest of the last
    // few rows got (a short row, a heading or a formula, often comes between long ones).
    size_t expected_items = 0;
    for (size_t k = 0; k < std::min(rows_.size(), kRowSizeLookBack); ++k) {
      expected_items = std::max(expected_items, rows_[rows_.size() - 1 - k].items.size());
    }
    rows_.emplace_back();
    // Taken after emplace_back, which may move the rows and leave older pointers and references
    // dangling.
    row = &rows_.back();
    row->items.reserve(expected_items);
    if (geometry) row->geometry.reserve(expected_items * kItemGeometrySize);
    row->item_rtl.reserve(expected_items);
    // The first glyph fixes the direction for the whole row. Later glyphs are compared with it and
    // not with their neighbour, so a slow turn cannot add up within a row.
    row->direction = u;
    row->pen = o;
    row->vertical = vertical_font;
    current_row_ = rows_.size() - 1;
  }
  if (vertical_font) row->vertical = true;
  // Counts characters, not glyphs: an ffi ligature adds three. The test comes before the push, so
  // these characters are not stored once the limit is passed.
  item_count_ += norm.size();
  if (item_count_ > kMaxPageTextItems) {
    failure_ = kTooMuchTextError;
    return;
  }
  const bool rtl = std::any_of(norm.begin(), norm.end(), is_rtl_char);
  if (norm.size() == 1) {
    // Moves the string out of the glyph or out of normalised; norm_text must not be read after
    // this.
    push(*row, std::move(*norm_text), o, c, rtl);
  } else {
    for (char32_t ch : norm) {
      std::string item;
      append_utf8(item, ch);
      // All characters of a split glyph share its origin and full quad: the f and the i of a
      // ligature both get the whole width.
      push(*row, std::move(item), o, c, rtl);
    }
  }
  row->pen = next_pen;
  // Kept as an index because a pointer would not survive the growth of rows_.
  current_row_ = static_cast<size_t>(row - rows_.data());
}

// Callable only on an expiring collector, since the rows are moved out of it. A stored failure
// discards everything collected.
tl::expected<PageText, std::string> TextCollector::finish() && {
  if (failure_) return tl::unexpected(std::string(*failure_));
  PageText text;
  text.rows.reserve(rows_.size());
  for (TextRow& row : rows_) {
    if (!row.items.empty()) text.rows.push_back(std::move(row));
  }
  // Holds until one item that is not blank turns up, so a page of spaces alone counts as having no
  // text.
  text.no_text = true;
  for (const TextRow& row : text.rows) {
    for (const std::string& item : row.items) {
      if (!is_blank(item)) {
        text.no_text = false;
        break;
      }
    }
    if (!text.no_text) break;
  }
  text.unmapped_characters = unmapped_count_ > 0;
  // Text dropped as hidden or off the page and text kept though invisible end up in the same flag.
  text.hidden_or_clipped_text = hidden_count_ + invisible_count_ > 0;
  return text;
}

namespace {

// The page's text from its content bytes as page_content_bytes gives them.
tl::expected<PageText, std::string> text_of_content(const Document& doc, const Dictionary& page,
                                                    std::span<const uint8_t> content, PageFontCache* fonts,
                                                    TextDetail detail) {
  const PageBox box = visible_page_box(doc, page);
  const double x0 = box.rect.llx, y0 = box.rect.lly, x1 = box.rect.urx, y1 = box.rect.ury;
  double width = x1 - x0, height = y1 - y0;
  // Moves the visible box to 0, 0 and turns y downwards. In a box of 0 0 612 792, the point 72,
  // 720 becomes 72, 72.
  Matrix base{1, 0, 0, -1, -x0, y1};
  switch (box.rotation) {
    case 90:
      // Swaps the axes, so the same point 72, 720 becomes 720, 72 on a page that is now 792 wide
      // and 612 high.
      base = {0, 1, 1, 0, -y0, -x0};
      std::swap(width, height);
      break;
    // Here the point 72, 720 becomes 540, 720; with a rotation of 270 it becomes 72, 540.
    case 180: base = {-1, 0, 0, 1, x1, -y0}; break;
    case 270:
      base = {0, -1, -1, 0, y1, x1};
      std::swap(width, height);
      break;
    // Any other rotation value is treated as upright.
    default: break;
  }
  std::optional<Dictionary> resources = merged_page_resources(doc, page);
  // The collector gets its own copy of the resources, as the content run below still reads this
  // one.
  TextCollector collector(doc, resources, read_optional_content(doc), width, height, detail);
  ContentContext ctx(doc);
  ctx.fonts = &text_font_hooks();
  ctx.run_soft_mask_groups = true;
  if (fonts) {
    // The cache is lent to the run by moving it, not by copying the fonts.
    ctx.font_cache = std::move(fonts->fonts);
    ctx.fallback_font = fonts->fallback;
  }
  auto run = run_content_stream(ctx, content, resources ? &*resources : nullptr, base, collector);
  if (fonts) {
    // Handed back before the run's result is checked, so a page that fails does not cost the
    // following pages their loaded fonts.
    fonts->fonts = std::move(ctx.font_cache);
    fonts->fallback = ctx.fallback_font;
  }
  // An error of the run comes before a failure noted by the collector.
  if (!run) return tl::unexpected(run.error());
  return std::move(collector).finish();
}

// The repair check's view of one document: the job page walk done once, fonts loaded once,
// and each page's content taken as the check already decoded it.
class JobPageTextSource final : public RepairPageSource {
 public:
  // Keeps only a reference, so the document must outlive this object.
  explicit JobPageTextSource(const Document& doc) : doc_(doc) {}

  Bytes content_bytes(uint32_t number) override { return page_content_bytes_by_number(doc_, number); }

  std::string page_text(uint64_t index, uint32_t number, const Bytes& content) override {
    // Done on the first call only. A failed walk is stored as well and is not tried again.
    if (!pages_) pages_ = collect_job_pages(doc_);
    if (!*pages_ || index >= (*pages_)->size()) return {};
    const JobPage& page = (**pages_)[index];
    // The decoded content belongs to this page only when the two walks name the same object.
    auto text = page.object_number != 0 && page.object_number == number
                    ? text_of_content(doc_, *page.dictionary, content, &fonts_, TextDetail::TextOnly)
                    : structured_page_text(doc_, *page.dictionary, &fonts_, TextDetail::TextOnly);
    return text ? join_text_rows(text->rows) : std::string();
  }

 private:
  const Document& doc_;
  std::optional<tl::expected<std::vector<JobPage>, std::string>> pages_;
  PageFontCache fonts_;
};

}  // namespace

// Without a font cache the fonts are loaded for this call alone; callers that read many pages
// should pass one.
tl::expected<PageText, std::string> structured_page_text(const Document& doc, const Dictionary& page,
                                                         PageFontCache* fonts, TextDetail detail) {
  auto content = page_content_bytes(doc, page);
  if (!content) return tl::unexpected(content.error());
  return text_of_content(doc, page, *content, fonts, detail);
}

std::unique_ptr<RepairPageSource> repair_page_source(const Document& doc) {
  return std::make_unique<JobPageTextSource>(doc);
}

// A page that cannot be read gives an empty string, the same as a page without text.
std::string page_plain_text(const Document& doc, const Dictionary& page) {
  auto text = structured_page_text(doc, page, nullptr, TextDetail::TextOnly);
  if (!text) return {};
  return std::string(trim_js_whitespace(join_text_rows(text->rows)));
}

// Walks all the job pages on each call and keeps the rows' line ends, whereas page_plain_text
// trims them. An index past the end gives an empty string.
std::string extract_page_text(const Document& doc, uint64_t index) {
  auto pages = collect_job_pages(doc);
  if (!pages || index >= pages->size()) return {};
  auto text = structured_page_text(doc, *(*pages)[index].dictionary, nullptr, TextDetail::TextOnly);
  if (!text) return {};
  return join_text_rows(text->rows);
}

// Returns item indices in reading order. A row with right-to-left items is read from its last item
// to its first, with runs of other characters turned back round. Two Hebrew letters, a space, 1
// and 2 as items 0 to 4 give 3, 4, 2, 1, 0.
std::vector<size_t> row_visual_order(const TextRow& row) {
  const size_t n = row.items.size();
  std::vector<size_t> order;
  order.reserve(n);
  if (!row.has_rtl) {
    for (size_t i = 0; i < n; ++i) order.push_back(i);
    return order;
  }
  std::vector<size_t> pending;
  auto release = [&] {
    for (auto it = pending.rbegin(); it != pending.rend(); ++it) order.push_back(*it);
    pending.clear();
  };
  // Tests before it decrements, so the unsigned counter stops after item 0, and an empty row does
  // not enter the loop.
  for (size_t k = n; k-- > 0;) {
    if (!row.item_rtl[k] && !is_single_whitespace(row.items[k])) {
      pending.push_back(k);  // collected from the last backwards: released in ascending order
      continue;
    }
    release();
    order.push_back(k);
  }
  // Releases a run that reaches the start of the row; without this those items would be lost.
  release();
  return order;
}

std::string join_text_rows(const std::vector<TextRow>& rows) {
  size_t bytes = 0;
  for (const TextRow& row : rows) {
    for (const std::string& item : row.items) bytes += item.size();
    // One more byte for the line end, which makes the reserved size exact.
    ++bytes;
  }
  std::string out;
  out.reserve(bytes);
  for (const TextRow& row : rows) {
    if (!row.has_rtl) {
      for (const std::string& item : row.items) out += item;
    } else {
      for (size_t i : row_visual_order(row)) out += row.items[i];
    }
    // The last row gets a line end too; no rows give an empty string.
    out += '\n';
  }
  return out;
}

std::array<double, 8> item_quad(const std::vector<double>& geometry, size_t index) {
  std::array<double, 8> q{};
  // The 2 skips the origin. The result is ascent start, ascent end, descent start and descent end,
  // each as x and y.
  const size_t at = index * kItemGeometrySize + 2;
  // Numbers beyond the end stay 0, so a row collected without geometry gives a quad of zeros.
  for (size_t i = 0; i < 8 && at + i < geometry.size(); ++i) q[i] = geometry[at + i];
  return q;
}

}  // namespace tesk::pdf
