// The detectFormFields job: text and check-box fields proposed from the page text of a paper
// form (underscore blanks, box glyphs and brackets, "Label:" lines), minus those over widgets.
#include "forms/form_detect.hpp"

#include <cmath>

#include "core/model_text.hpp"
#include "jobs/job_validation.hpp"
#include "jobs/planned.hpp"
#include "text/text_whitespace.hpp"

namespace tesk::pdf {

namespace {

// Tests each line of page text against three patterns in a fixed order and turns the first match
// into a proposed field with a name, type and rectangle. The job first gathers the names of
// existing fields into a set, and every proposal adds its own name to that set, so names stay
// unique across pages. Proposals that overlap existing widgets are removed afterwards, and the
// rest are appended to the fields already in the form. Rectangles are left, top, right, bottom
// with y growing downwards.
constexpr std::string_view kJob = "detectFormFields";
constexpr size_t kMaxLabelPrefix = 60;
constexpr double kDefaultLineX = 48;
constexpr double kDefaultLineY = 100;
constexpr double kMargin = 18;

// Length as JavaScript counts it: a character above U+FFFF, such as U+1F600, counts as two. The
// width estimates below depend on this count.
size_t utf16_units(std::u32string_view cps) {
  size_t n = 0;
  for (char32_t c : cps) n += c > 0xFFFF ? 2 : 1;
  return n;
}

std::u32string trim_cps(std::u32string_view s) {
  size_t a = 0, b = s.size();
  while (a < b && is_js_whitespace(s[a])) ++a;
  while (b > a && is_js_whitespace(s[b - 1])) --b;
  return std::u32string(s.substr(a, b - a));
}

std::string to_utf8(std::u32string_view cps) {
  std::string out;
  for (char32_t c : cps) append_utf8(out, c);
  return out;
}

// Halves round upwards, also below zero: -2.5 gives -2, where std::round would give -3.
double js_floor_half(double v) { return std::floor(v + 0.5); }

bool is_ascii_letter(char32_t c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_alnum(char32_t c) { return is_ascii_letter(c) || (c >= '0' && c <= '9'); }

struct LineMeasures {
  double x, y, p, lh, top, w, b;
};

// Building a proposal reserves its name in the set, so callers check the rectangle first;
// otherwise a discarded one would push later fields to a numbered name.
json::Value proposal(std::set<std::string>& names, const std::u32string& label, std::string_view type, uint64_t page,
                     double left, double top, double right, double bottom) {
  const std::string text = to_utf8(label);
  std::string name = proposal_field_name(names, text, page);
  json::Object p{{"name", json::Value(std::move(name))},
                 {"label", json::Value(text)},
                 {"type", json::Value(type)},
                 {"page", json::Value(page)},
                 {"rect", json::Value(json::Array{json_number(left), json_number(top), json_number(right),
                                                  json_number(bottom)})}};
  if (type == "checkbox") {
    p.set("defaultValue", false);
  } else {
    p.set("defaultValue", "");
  }
  return json::Value(std::move(p));
}

// A proposal that fillForm would refuse as leaving the page is of no use to anyone.
bool rect_fits_page(double left, double top, double right, double bottom, double w, double h) {
  // The strict comparisons also reject empty rectangles, and a NaN in any value makes the test
  // fail.
  return 0 <= left && left < right && right <= w && 0 <= top && top < bottom && bottom <= h;
}

// Once a pattern matches, its result is final: if the rectangle does not fit the page the line
// gives nothing, and later patterns are not tried.
std::optional<json::Value> line_proposal(std::set<std::string>& names, const FormTextLine& line,
                                         const FormPageLines& page) {
  const std::string_view trimmed = trim_js_whitespace(line.text);
  if (trimmed.empty()) return std::nullopt;
  const std::u32string t = utf8_to_code_points(trimmed);
  const size_t n = utf16_units(t);
  const double W = page.width, H = page.height;
  const double B = H - kMargin;
  const double X = line.x == 0 ? kDefaultLineX : line.x;
  const double Y = line.y == 0 ? kDefaultLineY : line.y;
  // A missing width is estimated at 6 points per UTF-16 unit up to 220: 10 units give 60, 50 units
  // give 220.
  const double P = line.width == 0 ? std::min(6.0 * static_cast<double>(n), 220.0) : line.width;
  const double Lh = line.height == 0 ? 16 : std::max(line.height, 14.0);
  // The vertical extent shared by the patterns, kept inside the margins. With Y = 100 and Lh = 16
  // a text field runs from 98 to 120.
  const double top = std::max(js_floor_half(Y - 2), kMargin);
  const double text_bottom = std::min(js_floor_half(Lh + Y + 4), B);
  auto make = [&](const std::u32string& label, std::string_view type, double left, double right,
                  double bottom) -> std::optional<json::Value> {
    if (!rect_fits_page(left, top, right, bottom, W, H)) return std::nullopt;
    return proposal(names, label, type, page.page_number, left, top, right, bottom);
  };

  // 1. A box glyph or an empty bracket pair before a label.
  {
    size_t after = std::u32string::npos;
    // Only whitespace may stand between the brackets, and the closing one must be of the same
    // kind. "[ ] Yes" matches, while "[x] Yes" goes on to the other patterns.
    if (t[0] == U'(' || t[0] == U'[') {
      const char32_t close = t[0] == U'(' ? U')' : U']';
      size_t i = 1;
      while (i < t.size() && is_js_whitespace(t[i])) ++i;
      if (i < t.size() && t[i] == close) after = i + 1;
    } else if (t[0] == U'\u2610' || t[0] == U'\u25A1') {
      after = 1;
    }
    if (after != std::u32string::npos) {
      size_t i = after;
      while (i < t.size() && is_js_whitespace(t[i])) ++i;
      const std::u32string_view rest(t.data() + i, t.size() - i);
      // A box without a label, or with a line break in the rest, is not taken as a check box and
      // falls through to the patterns below.
      if (!rest.empty() && rest.find(U'\n') == rest.npos && rest.find(U'\r') == rest.npos) {
        // The box is 16 by 16 points unless a margin cuts it: X = 48 and Y = 100 give 48, 98, 64,
        // 114.
        const double left = std::max(js_floor_half(X), kMargin);
        const double right = std::min(js_floor_half(X + 16), W - kMargin);
        const double bottom = std::min(js_floor_half(Y + 14), B);
        return make(trim_cps(rest), "checkbox", left, right, bottom);
      }
    }
  }

  // 2. A label followed by a blank of underscores.
  if (t.size() >= 2) {
    const size_t limit = std::min(t.size(), kMaxLabelPrefix);
    // Tries label lengths from two characters upwards and takes the shortest one followed by an
    // optional colon and at least three underscores. For "Name: ____" that is k = 4, with the
    // colon and space skipped.
    for (size_t k = 2; k <= limit; ++k) {
      // An underscore inside the prefix means the blank has already begun, so longer prefixes
      // cannot be labels.
      if (std::u32string_view(t.data(), k).find(U'_') != std::u32string_view::npos) break;
      size_t i = k;
      while (i < t.size() && is_js_whitespace(t[i])) ++i;
      if (i < t.size() && t[i] == U':') ++i;
      while (i < t.size() && is_js_whitespace(t[i])) ++i;
      size_t run = 0;
      while (i + run < t.size() && t[i + run] == U'_') ++run;
      if (run < 3) continue;
      std::u32string label = trim_cps(std::u32string_view(t.data(), k));
      // The prefix itself can end in the colon when the label is very short: "A: ___" matches at k
      // = 2 with "A:", which becomes "A".
      if (!label.empty() && label.back() == U':') label.pop_back();
      // Estimates where the label ends as a share of the line width. "Name: ________" has 14
      // units, so r = (4 + 2) / 14, about 0.43; with P = 200 and X = 48 the field starts at 134.
      const double r = (static_cast<double>(utf16_units(label)) + 2) / std::max(static_cast<double>(n), 12.0);
      const double left = std::min(js_floor_half(std::min(r, 0.65) * P + X), W - 120);
      // The field reaches the end of the line but is at least 120 wide, so the line above ending
      // at 248 gives a right edge of 254. The page limit is applied last and can make it narrower.
      const double right = std::min(std::max(js_floor_half(P + X), left + 120), W - 36);
      return make(label, "text", left, right, text_bottom);
    }
  }

  // 3. A short label ending with a colon.
  if (trimmed.back() == ':') {
    const std::u32string_view before(t.data(), t.size() - 1);
    // The size test guards before[0]. The label has 3 to 49 characters and starts with a letter,
    // and the loop admits only a few punctuation marks, so "Date (DD/MM):" passes and a text with
    // a second colon does not.
    bool ok = before.size() >= 3 && before.size() <= 49 && is_ascii_letter(before[0]);
    for (size_t i = 1; ok && i < before.size(); ++i) {
      const char32_t c = before[i];
      ok = is_ascii_alnum(c) || is_js_whitespace(c) || std::u32string_view(U"/().,'-").find(c) != std::u32string_view::npos;
    }
    if (ok) {
      // Starts 8 points after the text and is 180 wide where the page allows: P = 60 and X = 48 on
      // a 612-wide page give 116 to 296.
      const double left = std::min(js_floor_half(P + X + 8), W - 150);
      const double right = std::min(left + 180, W - 36);
      return make(trim_cps(before), "text", left, right, text_bottom);
    }
  }
  return std::nullopt;
}

}  // namespace

// Lower-cases the label and joins its ASCII letter and digit runs with single underscores: "Date
// of Birth (DD/MM)" becomes "date_of_birth_dd_mm". A separator is only noted as pending and
// written before the next kept character, so none appears at either end.
std::string proposal_field_name(std::set<std::string>& names, std::string_view label, uint64_t page) {
  std::string base;
  bool pending = false;
  auto keep = [&](char c) {
    if (pending && !base.empty()) base += '_';
    pending = false;
    base += c;
  };
  for (char32_t c : utf8_to_code_points(label)) {
    // Full lower-casing reaches ASCII from two characters only: U+0130 gives i and a
    // combining dot, the Kelvin sign gives k.
    if (c >= 'A' && c <= 'Z') c = c - 'A' + 'a';
    if (c == U'\u0130') {
      keep('i');
      pending = true;
      continue;
    }
    if (c == U'\u212A') c = 'k';
    if (is_ascii_alnum(c)) {
      keep(static_cast<char>(c));
    } else {
      pending = true;
    }
  }
  // The text is pure ASCII here, so the cut cannot split a character, but it can leave an
  // underscore at the end, which the next step trims.
  if (base.size() > kProposalNameMaxChars) base.resize(kProposalNameMaxChars);
  const size_t a = base.find_first_not_of('_');
  base = a == std::string::npos ? std::string() : base.substr(a, base.find_last_not_of('_') - a + 1);
  // Reached when the label has no usable character, for instance one in a non-Latin script: page 3
  // gives "page_3_field".
  if (base.empty()) base = "page_" + std::to_string(page) + "_field";
  std::string name = base;
  // The first duplicate gets "_2", the next "_3". The suffix is added after the cut, so the final
  // name can exceed kProposalNameMaxChars.
  for (uint64_t counter = 2; names.count(name); ++counter) name = base + "_" + std::to_string(counter);
  names.insert(name);
  return name;
}

json::Array detect_form_fields(const std::vector<FormPageLines>& pages, std::set<std::string>& names) {
  json::Array out;
  for (const FormPageLines& page : pages) {
    for (const FormTextLine& line : page.lines) {
      // A blank beside a label lies along the line, which a rectangle of the view only
      // follows when the line runs across it; text drawn turned gets no proposals.
      if (!line.across) continue;
      if (auto p = line_proposal(names, line, page)) out.push_back(std::move(*p));
    }
  }
  return out;
}

// Reads the first four elements and ignores further ones; a shorter array or a non-number among
// the four gives none.
std::optional<std::array<double, 4>> json_rect(const json::Value& value) {
  const json::Array* a = value.array_if();
  if (!a || a->size() < 4) return std::nullopt;
  std::array<double, 4> r{};
  for (size_t i = 0; i < 4; ++i) {
    auto v = a->at(i).number_if();
    if (!v) return std::nullopt;
    r[i] = *v;
  }
  return r;
}

json::Array drop_proposals_over_existing_fields(json::Array proposals, const json::Array& fields) {
  auto page_of = [](const json::Value* v) -> uint64_t { return v && v->is_uint() ? v->as_uint() : 0; };
  struct Box {
    uint64_t page;
    std::array<double, 4> rect;
  };
  std::vector<Box> widgets;
  for (const json::Value& field : fields.items()) {
    const json::Value* ws = field.get("widgets");
    if (!ws || !ws->is_array()) continue;
    for (const json::Value& w : ws->as_array().items()) {
      const json::Value* page = w.get("page");
      const json::Value* rect = w.get("rect");
      if (!page || !page->is_uint() || !rect) continue;
      if (auto r = json_rect(*rect)) widgets.push_back(Box{page->as_uint(), *r});
    }
  }
  json::Array kept;
  for (json::Value& p : proposals.items_mut()) {
    const uint64_t page = page_of(p.get("page"));
    const json::Value* rect = p.get("rect");
    auto r = rect ? json_rect(*rect) : std::nullopt;
    bool drop = false;
    // A proposal without a readable rectangle cannot be compared and is kept.
    if (r) {
      for (const Box& w : widgets) {
        if (w.page != page) continue;
        // The overlap on each axis is negative when the boxes are apart: 134 to 254 against 250 to
        // 400 gives 4. Both axes must pass the threshold, so boxes that only touch do not count as
        // the same field.
        const double dx = std::min((*r)[2], w.rect[2]) - std::max((*r)[0], w.rect[0]);
        const double dy = std::min((*r)[3], w.rect[3]) - std::max((*r)[1], w.rect[1]);
        if (dx > kProposalOverlapPoints && dy > kProposalOverlapPoints) {
          drop = true;
          break;
        }
      }
    }
    if (!drop) kept.push_back(std::move(p));
  }
  return kept;
}

tl::expected<JobOutcome, EngineError> detect_form_fields_job(const JobContext& c) {
  const JobErrors errors = c.errors();
  auto opened = open_for_job(c);
  if (!opened) return tl::unexpected(std::move(opened.error()));
  auto selection = read_page_range(c.options, opened->page_count, kJob);
  if (!selection) return tl::unexpected(std::move(selection.error()));
  auto refuse = [](std::string_view message) {
    return tl::unexpected(
        engine_error(ErrorCode::UNSUPPORTED, std::string(message), false, json::Object{{"job", json::Value(kJob)}}));
  };
  if (opened->encrypted) return refuse(kSmartFormsPasswordMessage);
  const Document& doc = opened->document;
  if (has_xfa(doc)) return refuse(kSmartFormsXfaMessage);
  auto pages = collect_job_pages(doc);
  if (!pages) return tl::unexpected(errors.report(pages.error()));
  auto form = read_form(doc, opened->page_count, *pages, *selection);
  if (!form) return tl::unexpected(errors.report(form.error()));
  // Names of fields already in the document are taken: fillForm refuses a proposal that
  // repeats one.
  std::set<std::string> names;
  // Covers all pages, not just the selected ones, because field names are shared by the whole
  // document.
  for (const JobPage& page : *pages) {
    for (const WidgetLocator& loc : collect_page_widgets(doc, *page.dictionary, page.object_number)) {
      if (auto w = widget_dict(doc, loc)) names.insert(field_full_name(doc, *w, loc.is_reference, loc.object_number));
    }
  }
  // Reads form->fields, so it has to come before the move on the next line.
  json::Array proposals = drop_proposals_over_existing_fields(detect_form_fields(form->pages, names), form->fields);
  json::Array fields = std::move(form->fields);
  for (json::Value& p : proposals.items_mut()) fields.push_back(std::move(p));
  json::Object result = job_result_head(kJob);
  result.set("fields", json::Value(std::move(fields)));
  return finish_result_job(c, std::move(result));
}

}  // namespace tesk::pdf
