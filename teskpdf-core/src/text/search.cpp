// Search: page segments (lower-cased items with raised quads, a separator after each row), a
// plain UTF-16 scan for the query, match rectangles, snippets from the display text.
#include "text/search.hpp"

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>

#include <unicode/ustring.h>

#include "core/model_text.hpp"
#include "jobs/planned.hpp"
#include "jobs/job_types.hpp"
#include "jobs/job_validation.hpp"
#include "text/extract_text.hpp"
#include "text/structured_text.hpp"
#include "text/text_whitespace.hpp"

namespace tesk::pdf {
namespace {

constexpr std::string_view kJob = "search";
// The number after the prefix is the zero-based index, over all matches of the selected pages, of
// the first match to return.
constexpr std::string_view kCursorPrefix = "match:";
constexpr std::string_view kInvalidCursor = "Invalid search cursor: ";

// Segments follow each other without gaps, so they are sorted by start and by end, which the
// binary search in page_matches relies on. Lengths are those of the lower-cased text.
struct Segment {
  size_t start = 0;  // in the page's units
  size_t length = 0;
  std::array<double, 8> quad{};
  bool separator = false;
};

// bbox is smallest x, smallest y, largest x, largest y.
struct Match {
  uint64_t page = 0;
  std::array<double, 4> bbox{};
};

// Moves the two ascent corners along the line from the matching descent corner, which also works
// for rotated text. The descent corners stay put, so the order of the updates does not matter.
std::array<double, 8> raised_quad(std::array<double, 8> q) {
  // ascent-start (0,1) away from descent-start (4,5); ascent-end (2,3) away from descent-end (6,7)
  for (int k : {0, 1}) q[k] += kQuadRaise * (q[k] - q[k + 4]);
  for (int k : {2, 3}) q[k] += kQuadRaise * (q[k] - q[k + 4]);
  return q;
}

// The reason in the details is a copy made before message is moved into the error.
EngineError unsupported(std::string message) {
  json::Object details{{"job", json::Value(kJob)}, {"reason", json::Value(message)}};
  return engine_error(ErrorCode::UNSUPPORTED, std::move(message), false, std::move(details));
}

void page_matches(const PageText& text, uint64_t page_number, const std::u16string& query, std::vector<Match>& out,
                  bool& any) {
  std::u16string units;
  std::vector<Segment> segments;
  for (const TextRow& row : text.rows) {
    if (row.items.empty()) continue;
    std::array<double, 8> last{};
    for (size_t i : row_visual_order(row)) {
      // Each item is lowered on its own and measured afterwards, because lower-casing can change
      // the length: U+0130 becomes two units. Taking lengths before lowering would shift the
      // segments after it against units.
      std::u16string lowered = lower_case_utf16(utf8_to_utf16(row.items[i]));
      last = raised_quad(item_quad(row.geometry, i));
      segments.push_back({units.size(), lowered.size(), last, false});
      units += lowered;
    }
    // The space lets a query with a space match across the end of a row, and keeps a query without
    // one from joining two rows.
    segments.push_back({units.size(), 1, last, true});
    units += u' ';
  }
  any = false;
  // An empty query has to stop here: its hit would have no length, p would not advance and the
  // loop below would not end.
  if (query.empty() || query.size() > units.size()) return;
  // Built once for the page and used for each hit. It keeps iterators into query, which must stay
  // alive and unchanged.
  const std::boyer_moore_horspool_searcher searcher(query.begin(), query.end());
  size_t p = 0;
  while (p + query.size() <= units.size()) {
    auto hit = std::search(units.begin() + static_cast<ptrdiff_t>(p), units.end(), searcher);
    if (hit == units.end()) break;
    const size_t i = static_cast<size_t>(hit - units.begin());
    const size_t end = i + query.size();
    // The first segment ending after i.
    auto seg = std::upper_bound(segments.begin(), segments.end(), i,
                                [](size_t pos, const Segment& s) { return pos < s.start + s.length; });
    // Stays false when the hit touches nothing but separators and empty items. Such a hit has no
    // rectangle and is not counted.
    bool found = false;
    std::array<double, 4> box{};
    // Visits the segments that overlap [i, end). With items "foo" at 0..3 and "bar" at 3..6, the
    // query "ob" hits at 2..4 and touches both, and the box covers both items whole.
    for (; seg != segments.end() && seg->start < end; ++seg) {
      if (seg->separator || seg->length == 0) continue;
      for (int k = 0; k < 8; k += 2) {
        const double x = seg->quad[k], y = seg->quad[k + 1];
        if (!found) {
          box = {x, y, x, y};
          found = true;
        } else {
          // fmin and fmax return the other operand when one is NaN, so a NaN coordinate does not
          // spread through the box.
          box[0] = std::fmin(box[0], x);
          box[1] = std::fmin(box[1], y);
          box[2] = std::fmax(box[2], x);
          box[3] = std::fmax(box[3], y);
        }
      }
    }
    if (found) {
      out.push_back({page_number, box});
      any = true;
    }
    // Matches do not overlap: "aa" is found twice in "aaaa", not three times.
    p = end;
  }
}

// The display text: whitespace runs as one space, trimmed.
std::u16string display_text(const PageText& text) {
  const std::u32string cps = utf8_to_code_points(join_text_rows(text.rows));
  std::u32string collapsed;
  bool in_space = false;
  for (char32_t c : cps) {
    if (is_js_whitespace(c)) {
      in_space = true;
      continue;
    }
    // A space is written only when another character follows, which is what trims both ends.
    if (in_space && !collapsed.empty()) collapsed += U' ';
    in_space = false;
    collapsed += c;
  }
  std::string utf8;
  for (char32_t c : collapsed) append_utf8(utf8, c);
  return utf8_to_utf16(utf8);
}

// Snippets for the page's matches, in order. Once the query is not found at or after the
// search position, it is not found for any later match of the page either.
void page_snippets(const PageText& text, const std::u16string& display_query, const std::string& query,
                   size_t query_units, size_t count, std::vector<std::string>& out) {
  // Pairs the page's matches with occurrences in the display text by order, not by position: the
  // first match takes the first occurrence, and so on. Callers must therefore ask from the page's
  // first match even when they need just the later ones.
  const std::u16string shown = display_text(text);
  const std::u16string lowered = lower_case_utf16(std::u16string_view(shown));
  size_t c = 0;
  bool exhausted = false;
  for (size_t m = 0; m < count; ++m) {
    size_t k = std::u16string::npos;
    if (!exhausted) {
      k = lowered.find(display_query, c);
      if (k == std::u16string::npos) exhausted = true;
    }
    if (k == std::u16string::npos) {
      // With no occurrence left to pair, the query itself stands in, so out still gets one entry
      // per match.
      out.push_back(query);
      continue;
    }
    // k is an index into lowered but is applied to shown, and the two can differ in length. Both
    // ends are therefore clamped to shown, as substr throws when its start lies past the end.
    const size_t from = k > kSnippetContext ? k - kSnippetContext : 0;
    const size_t to = std::min(shown.size(), k + query_units + kSnippetContext);
    out.push_back(utf16_to_utf8(std::u16string_view(shown).substr(std::min(from, shown.size()),
                                                                  to > from ? to - from : 0)));
    c = k + std::max<size_t>(query_units, 1);
  }
}

json::Value bbox_json(const std::array<double, 4>& b) {
  json::Array a;
  for (double v : b) a.push_back(json_number(v));
  return a;
}

json::Value match_record(const Match& m, std::string snippet) {
  const auto& b = m.bbox;
  // One axis-aligned quad from the box, its corners ordered row by row: both at the smaller y,
  // then both at the larger y, not around the outline.
  json::Array quad{json_number(b[0]), json_number(b[1]), json_number(b[2]), json_number(b[1]),
                   json_number(b[0]), json_number(b[3]), json_number(b[2]), json_number(b[3])};
  return json::Object{{"page", json::Value(m.page)},
                      {"bbox", bbox_json(b)},
                      {"quads", json::Array{json::Value(std::move(quad))}},
                      {"snippet", json::Value(std::move(snippet))},
                      {"untrustedData", true},
                      {"dataRole", "document_data"}};
}

EngineError reply_too_large(uint64_t limit) {
  json::Object details{{"job", json::Value(kJob)},
                       {"limit", "maxOutputBytes"},
                       {"maxOutputBytes", json::Value(limit)},
                       {"hint", "Ask for fewer matches at a time with maxMatches and continue from nextCursor with cursor."}};
  return engine_error(ErrorCode::LIMIT_EXCEEDED, "Job output exceeds its data limit.", false, std::move(details));
}

}  // namespace

std::u16string lower_case_utf16(std::u16string_view text) {
  if (text.empty()) return {};
  std::u16string out(text.size() + text.size() / 2 + 4, u'\0');
  // On overflow ICU reports the length it needs, so the second attempt has room. That buffer
  // leaves no place for a terminating zero, which ICU reports as a warning and not as a failure.
  // The empty locale is the root locale, so the result does not depend on the system's language.
  for (int attempt = 0; attempt < 2; ++attempt) {
    UErrorCode status = U_ZERO_ERROR;
    int32_t n = u_strToLower(reinterpret_cast<UChar*>(out.data()), static_cast<int32_t>(out.size()),
                             reinterpret_cast<const UChar*>(text.data()), static_cast<int32_t>(text.size()), "",
                             &status);
    if (status == U_BUFFER_OVERFLOW_ERROR) {
      out.assign(static_cast<size_t>(n), u'\0');
      continue;
    }
    // For any other failure the text comes back unchanged.
    if (U_FAILURE(status)) return std::u16string(text);
    out.resize(static_cast<size_t>(n));
    return out;
  }
  return std::u16string(text);
}

// Without its neighbours a character lowers the same way everywhere. A capital sigma at the end of
// a Greek word becomes the final form in whole-text lowering but the ordinary form here, just as
// in the items of page_matches.
std::u16string lower_case_each_utf16(std::u16string_view text) {
  std::u16string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    // A surrogate pair is lowered as one character; a lone surrogate goes through by itself.
    size_t n = (text[i] >= 0xD800 && text[i] <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
                text[i + 1] <= 0xDFFF)
                   ? 2
                   : 1;
    out += lower_case_utf16(text.substr(i, n));
    i += n - 1;
  }
  return out;
}

tl::expected<json::Object, EngineError> search_document(const SharedBytes& input, const json::Value& options,
                                                       const JobLimits& limits) {
  const JobErrors errors{kJob, has_password_option(options)};
  if (auto e = check_input_size(input ? input->size() : 0, kJob, limits.max_input_bytes)) return tl::unexpected(*e);
  const json::Value* query_value = options.get("query");
  // A missing query or one that is not a string counts as empty and fails as blank just below.
  // Trimming serves that test alone: the search uses the query with its outer spaces.
  const std::string query = query_value && query_value->string_if() ? *query_value->string_if() : std::string();
  if (trim_js_whitespace(query).empty()) return tl::unexpected(unsupported(std::string(kBlankQueryError)));

  auto opened = open_job_document(input, read_password_option(options), kJob, limits.max_input_bytes,
                                  limits.max_pages, errors.password_provided);
  if (!opened) return tl::unexpected(opened.error());
  auto selection = read_page_range(options, opened->page_count, kJob);
  if (!selection) return tl::unexpected(selection.error());
  auto pages = collect_job_pages(opened->document);
  if (!pages) return tl::unexpected(errors.report(pages.error()));

  const std::u16string as_given = utf8_to_utf16(query);
  // Items are lower-cased one character at a time, so the query is matched the same way;
  // snippets search the whole-text form in the whole-text lower-cased display text.
  const std::u16string match_query = lower_case_each_utf16(as_given);
  const std::u16string display_query = lower_case_utf16(as_given);
  const size_t query_units = as_given.size();

  // The slice is known before the pages are read (an invalid cursor still fails only after
  // they all were): matches outside it are counted, not kept, and only the slice's records
  // are built, as text, measured against the output limit as they are made.
  uint64_t cursor = 0;
  CursorOption c = read_cursor_option(options, kCursorPrefix);
  bool invalid = std::holds_alternative<CursorInvalid>(c);
  if (auto* pos = std::get_if<CursorPosition>(&c)) {
    if (pos->position < 0) {
      invalid = true;
    } else {
      cursor = static_cast<uint64_t>(pos->position);
    }
  }
  const PositiveInteger max = read_positive_integer(options.get("maxMatches"), 0);
  const uint64_t limit = max.ok ? max.value : std::numeric_limits<uint64_t>::max();
  // Saturates instead of wrapping. Cursor 20 with maxMatches 10 gives the slice 20 up to but not
  // including 30; without a valid maxMatches, end is the largest value and the slice is open.
  const uint64_t end = cursor > std::numeric_limits<uint64_t>::max() - limit ? std::numeric_limits<uint64_t>::max()
                                                                             : cursor + limit;
  uint64_t total = 0;
  // Starts with the query, because the result repeats it.
  uint64_t reply_bytes = measure_json(json::Value(query)).bytes;
  json::ArrayWriter slice;
  // Loaded fonts are kept from page to page and freed once no page soon after names them.
  PageFontCache fonts;
  const std::vector<std::vector<uint32_t>> fonts_done = fonts_done_after(opened->document, *pages, *selection, 0);
  std::vector<Match> page_hits;
  std::vector<std::string> snippets;
  for (size_t index = 0; index < selection->size(); ++index) {
    const uint64_t number = (*selection)[index];
    // Page numbers start at 1. The selection was made from page_count, while pages holds what was
    // collected from the page tree, so the two can disagree.
    if (number == 0 || number > pages->size()) {
      return tl::unexpected(errors.report(kDamagedPageTree));
    }
    auto text = structured_page_text(opened->document, *(*pages)[number - 1].dictionary, &fonts);
    if (!text) return tl::unexpected(errors.report(text.error()));
    for (uint32_t font : fonts_done[index]) fonts.fonts.erase(font);
    page_hits.clear();
    bool any = false;
    page_matches(*text, number, match_query, page_hits, any);
    // The page's matches have the overall indexes first up to but not including total, and
    // page_hits[i - first] is match i.
    const uint64_t first = total;
    total += page_hits.size();
    // Later pages are still read after the slice is full, since totalMatches counts them all.
    if (invalid || !any || total <= cursor || first >= end) continue;
    const uint64_t from = std::max(cursor, first);
    const uint64_t to = std::min(end, total);
    snippets.clear();
    // With slice 20 to 30 and a page holding matches 18 to 24, first is 18, from 20 and to 25.
    // Seven snippets are made so that the pairing stays in step, and the records for 20 to 24 use
    // the last five.
    page_snippets(*text, display_query, query, query_units, static_cast<size_t>(to - first), snippets);
    for (uint64_t i = from; i < to; ++i) {
      const json::Value record = match_record(page_hits[i - first], std::move(snippets[i - first]));
      const uint64_t bytes = measure_json(record).bytes;
      reply_bytes = bytes > std::numeric_limits<uint64_t>::max() - reply_bytes ? std::numeric_limits<uint64_t>::max()
                                                                                : reply_bytes + bytes;
      // Tested before the record is stored, so the slice does not grow past the limit.
      if (reply_bytes > limits.max_output_bytes) return tl::unexpected(reply_too_large(limits.max_output_bytes));
      slice.push_back(record);
    }
  }

  if (invalid) {
    const json::Value* raw = options.get("cursor");
    return tl::unexpected(unsupported(std::string(kInvalidCursor) + json_value_text(raw ? *raw : json::Value())));
  }
  json::Value next = nullptr;
  // A match at index end exists, so the next call starts there. With an open slice this is false
  // and nextCursor stays null.
  if (end < total) next = json::Value(std::string(kCursorPrefix) + std::to_string(end));
  json::Object result = job_result_head(kJob);
  result.set("query", json::Value(query));
  result.set("totalMatches", json::Value(total));
  result.set("matches", std::move(slice).finish());
  // Must come before next is moved into the result on the following line.
  result.set("hasMore", !next.is_null());
  result.set("nextCursor", std::move(next));
  result.set("contentTrust", build_content_trust());
  return result;
}

}  // namespace tesk::pdf
