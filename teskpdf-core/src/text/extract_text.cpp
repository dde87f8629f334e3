// extractText: the selected pages walked from the cursor, each page's text, lines and words,
// the soft character stop and the hard output limit, the untrusted-data markers.
#include "text/extract_text.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <unordered_map>
#include <unordered_set>

#include "core/model_text.hpp"
#include "core/pages.hpp"
#include "jobs/job_types.hpp"
#include "jobs/job_validation.hpp"
#include "jobs/planned.hpp"
#include "jobs/schema_validator.hpp"
#include "text/content_interpreter.hpp"
#include "text/content_resources.hpp"
#include "text/structured_text.hpp"
#include "text/text_whitespace.hpp"

namespace tesk::pdf {
namespace {

constexpr std::string_view kJob = "extractText";
constexpr std::string_view kCursorPrefix = "offset:";
constexpr std::string_view kInvalidCursor = "Invalid pagination cursor: ";

// Writes lists of numbers as the compact text of JSON arrays of json_number values, each
// distinct value formatted once per writer: a word's quad repeats its box's coordinates.
class NumberLists {
 public:
  explicit NumberLists(std::string& out) : out_(out) {}

  // Gives how many of the values are finite (the others are written as null).
  uint64_t write(std::span<const double> values) {
    uint64_t finite = 0;
    out_.push_back('[');
    for (size_t i = 0; i < values.size(); ++i) {
      if (i > 0) out_.push_back(',');
      number(values[i]);
      finite += std::isfinite(values[i]) ? 1 : 0;
    }
    out_.push_back(']');
    return finite;
  }

 private:
  static constexpr size_t kRemembered = 12;
  static constexpr size_t kLongestText = 32;
  struct Written {
    uint64_t bits;
    uint8_t length;
    char text[kLongestText];
  };

  void number(double x) {
    uint64_t bits = 0;
    std::memcpy(&bits, &x, sizeof bits);
    for (size_t i = 0; i < count_; ++i) {
      if (seen_[i].bits == bits) {
        out_.append(seen_[i].text, seen_[i].length);
        return;
      }
    }
    const size_t before = out_.size();
    append_json_number(x, out_);
    const size_t length = out_.size() - before;
    if (count_ < kRemembered && length <= kLongestText) {
      Written& w = seen_[count_++];
      w.bits = bits;
      w.length = static_cast<uint8_t>(length);
      std::memcpy(w.text, out_.data() + before, length);
    }
  }

  std::string& out_;
  std::array<Written, kRemembered> seen_;
  size_t count_ = 0;
};

uint64_t append_number_list(std::span<const double> values, std::string& out) { return NumberLists(out).write(values); }

bool whitespace_item(const std::string& text) {
  if (text.empty()) return false;
  bool ascii = true;
  for (char c : text) ascii = ascii && static_cast<uint8_t>(c) < 0x80;
  if (ascii) {
    for (char c : text) {
      if (!is_js_whitespace(static_cast<uint8_t>(c))) return false;
    }
    return true;
  }
  for (char32_t c : utf8_to_code_points(text)) {
    if (!is_js_whitespace(c)) return false;
  }
  return true;
}

// Appends one word record's compact text ({"text", "bbox", "quad"}) and gives its size as
// measure_json counts it.
uint64_t append_word_record(const TextRow& row, const std::vector<size_t>& items, std::string& out) {
  std::string text;
  double box[4] = {std::numeric_limits<double>::infinity(), std::numeric_limits<double>::infinity(),
                   -std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity()};
  for (size_t i : items) {
    text += row.items[i];
    const auto q = item_quad(row.geometry, i);
    for (int k = 0; k < 8; k += 2) {
      if (!std::isnan(q[k])) {
        box[0] = std::fmin(box[0], q[k]);
        box[2] = std::fmax(box[2], q[k]);
      }
      if (!std::isnan(q[k + 1])) {
        box[1] = std::fmin(box[1], q[k + 1]);
        box[3] = std::fmax(box[3], q[k + 1]);
      }
    }
  }
  std::array<double, 4> bbox{box[0], box[1], box[2], box[3]};
  if (!std::isfinite(box[0])) bbox = {0, 0, 0, 0};
  const auto first = item_quad(row.geometry, items.front());
  const auto last = item_quad(row.geometry, items.back());
  const double quad[8] = {first[0], first[1], last[2], last[3], first[4], first[5], last[6], last[7]};
  out += "{\"text\":";
  json::write_compact_string(text, out);
  NumberLists numbers_out(out);
  out += ",\"bbox\":";
  uint64_t numbers = numbers_out.write(bbox);
  out += ",\"quad\":";
  numbers += numbers_out.write(quad);
  out.push_back('}');
  return text.size() + numbers * kMeasuredNumberBytes;
}

// The reply's size as the output gate measures it, counted while the reply is built so that
// a reply too large fails before its memory is spent.
class ReplySize {
 public:
  explicit ReplySize(uint64_t limit) : limit_(limit) {}
  // False once the reply is over the limit.
  bool add(uint64_t bytes) {
    total_ = bytes > std::numeric_limits<uint64_t>::max() - total_ ? std::numeric_limits<uint64_t>::max() : total_ + bytes;
    return total_ <= limit_;
  }
  bool add(const json::Value& v) { return add(measure_json(v).bytes); }

 private:
  uint64_t limit_;
  uint64_t total_ = 0;
};

EngineError reply_too_large(uint64_t limit) {
  json::Object details{{"job", json::Value(kJob)},
                       {"limit", "maxOutputBytes"},
                       {"maxOutputBytes", json::Value(limit)},
                       {"hint", "Ask for fewer pages at a time with chunkSize and continue from nextCursor with cursor."}};
  return engine_error(ErrorCode::LIMIT_EXCEEDED, "Job output exceeds its data limit.", false, std::move(details));
}

// Appends the pending word (when there is one) to the page's words and to the line record
// being written (`line`, its word count in `line_words`), and empties the pending list; false
// when the reply grew past its limit.
bool flush_word(const TextRow& row, std::vector<size_t>& pending, std::string& line, size_t& line_words,
                json::ArrayWriter& page_words, ReplySize& size, std::string& scratch) {
  if (pending.empty()) return true;
  scratch.clear();
  const uint64_t measured = append_word_record(row, pending, scratch);
  pending.clear();
  if (!size.add(measured * 2)) return false;
  line.push_back(line_words++ == 0 ? '[' : ',');
  line += scratch;
  page_words.push_written(scratch);
  return true;
}

EngineError invalid_cursor(const json::Value& options) {
  const json::Value* raw = options.get("cursor");
  std::string message = std::string(kInvalidCursor) + json_value_text(raw ? *raw : json::Value());
  json::Object details{{"job", json::Value(kJob)}, {"reason", json::Value(message)}};
  return engine_error(ErrorCode::UNSUPPORTED, std::move(message), false, std::move(details));
}

json::Object flags_object(bool no_text, bool unmapped, bool hidden) {
  return json::Object{{"noText", no_text}, {"unmappedCharacters", unmapped}, {"hiddenOrClippedText", hidden}};
}

}  // namespace

std::vector<std::vector<uint32_t>> fonts_released_after(const std::vector<std::vector<uint32_t>>& named,
                                                        size_t window) {
  std::vector<std::vector<uint32_t>> released(named.size());
  // The last position that named each font so far.
  std::unordered_map<uint32_t, size_t> last;
  for (size_t index = 0; index < named.size(); ++index) {
    for (uint32_t font : named[index]) {
      auto [it, first] = last.try_emplace(font, index);
      if (first || it->second == index) continue;
      if (index - it->second > window) released[it->second].push_back(font);
      it->second = index;
    }
  }
  for (const auto& [font, index] : last) released[index].push_back(font);
  return released;
}

// The font objects a page names: in its resources, or in those of the forms it draws,
// followed to the form nesting limit.
std::vector<std::vector<uint32_t>> fonts_done_after(const Document& doc, const std::vector<JobPage>& pages,
                                                    const std::vector<uint64_t>& selection, size_t start) {
  std::vector<std::vector<uint32_t>> named(selection.size());
  std::vector<std::pair<const Dictionary*, int>> stack;
  std::unordered_set<uint32_t> forms;
  for (size_t index = start; index < selection.size(); ++index) {
    const uint64_t number = selection[index];
    if (number == 0 || number > pages.size()) break;
    const std::optional<Dictionary> page_resources = merged_page_resources(doc, *pages[number - 1].dictionary);
    if (!page_resources) continue;
    std::vector<uint32_t>& fonts_named = named[index];
    forms.clear();
    stack.assign(1, {&*page_resources, 0});
    while (!stack.empty()) {
      const auto [resources, depth] = stack.back();
      stack.pop_back();
      if (const Dictionary* fonts = resolve_reference(doc, dict_get(doc, *resources, "Font")).dict_if()) {
        for (const auto& entry : *fonts) {
          if (const Reference* r = entry.value.reference_if()) fonts_named.push_back(r->number);
        }
      }
      if (depth >= kMaxFormDepth) continue;
      const Dictionary* xobjects = resolve_reference(doc, dict_get(doc, *resources, "XObject")).dict_if();
      if (!xobjects) continue;
      for (const auto& entry : *xobjects) {
        const Reference* r = entry.value.reference_if();
        if (!r || !forms.insert(r->number).second) continue;
        const Dictionary* form = resolve_reference(doc, entry.value).dict_or_stream_dict();
        if (!form) continue;
        const Dictionary* form_resources = resolve_reference(doc, dict_get(doc, *form, "Resources")).dict_if();
        if (form_resources) stack.push_back({form_resources, depth + 1});
      }
    }
  }
  return fonts_released_after(named, kFontKeepAheadPages);
}

tl::expected<json::Object, EngineError> extract_text(const SharedBytes& input, const json::Value& options,
                                                    const JobLimits& limits) {
  const JobErrors errors{kJob, has_password_option(options)};
  const json::Value* include_value = options.get("includeWords");
  const bool include_words = !(include_value && include_value->is_bool() && !include_value->as_bool());
  auto opened = open_job_document(input, read_password_option(options), kJob, limits.max_input_bytes,
                                  limits.max_pages, errors.password_provided);
  if (!opened) return tl::unexpected(opened.error());
  auto selection = read_page_range(options, opened->page_count, kJob);
  if (!selection) return tl::unexpected(selection.error());

  size_t start = 0;
  CursorOption cursor = read_cursor_option(options, kCursorPrefix);
  if (std::holds_alternative<CursorInvalid>(cursor)) return tl::unexpected(invalid_cursor(options));
  if (auto* pos = std::get_if<CursorPosition>(&cursor)) {
    if (pos->position < 0 || static_cast<uint64_t>(pos->position) >= selection->size()) {
      return tl::unexpected(invalid_cursor(options));
    }
    start = static_cast<size_t>(pos->position);
  }
  const PositiveInteger chunk = read_positive_integer(options.get("chunkSize"), 0);
  const PositiveInteger max_chars = read_positive_integer(options.get("maxChars"), 0);
  auto pages = collect_job_pages(opened->document);
  if (!pages) return tl::unexpected(errors.report(pages.error()));

  json::Array records;
  std::string joined;
  ReplySize size(limits.max_output_bytes);
  bool any_no_text = false, any_unmapped = false, any_hidden = false;
  uint64_t total = 0;
  uint64_t held = 0;
  // Loaded fonts are kept from page to page and freed once no page soon after names them.
  PageFontCache fonts;
  const std::vector<std::vector<uint32_t>> fonts_done = fonts_done_after(opened->document, *pages, *selection, start);
  std::optional<size_t> next;
  for (size_t index = start; index < selection->size(); ++index) {
    if (chunk.ok && held >= chunk.value) {
      next = index;
      break;
    }
    const uint64_t number = (*selection)[index];
    if (number == 0 || number > pages->size()) {
      return tl::unexpected(errors.report(kDamagedPageTree));
    }
    const Dictionary& page = *(*pages)[number - 1].dictionary;
    const PageBox box = visible_page_box(opened->document, page);
    double width = box.rect.urx - box.rect.llx;
    double height = box.rect.ury - box.rect.lly;
    if (box.rotation == 90 || box.rotation == 270) std::swap(width, height);
    // Without words the reply holds only text, so the items' geometry is not kept.
    auto text = structured_page_text(opened->document, page, &fonts,
                                     include_words ? TextDetail::Full : TextDetail::TextOnly);
    if (!text) return tl::unexpected(errors.report(text.error()));
    for (uint32_t font : fonts_done[index]) fonts.fonts.erase(font);
    std::string raw = join_text_rows(text->rows);
    std::string trimmed(trim_js_whitespace(raw));
    total += utf16_length(trimmed);

    // A chunk holds at least one page; past the soft stop the page waits for the next chunk.
    if (max_chars.ok && held > 0 && total > max_chars.value) {
      next = index;
      break;
    }
    if (total > limits.max_output_chars) {
      const uint64_t n = limits.max_output_chars;
      json::Object details{{"job", json::Value(kJob)}, {"limit", "maxOutputChars"}, {"maxOutputChars", json::Value(n)}};
      return tl::unexpected(engine_error(ErrorCode::LIMIT_EXCEEDED,
                                         "Extracted text length exceeds the limit of " + std::to_string(n) +
                                             " characters.",
                                         false, std::move(details)));
    }

    // Words and lines are only written, so they are kept as their text.
    json::ArrayWriter page_words;
    json::ArrayWriter lines;
    if (include_words) {
      std::string scratch;
      std::string line_text;
      std::vector<size_t> pending;
      for (const TextRow& row : text->rows) {
        const std::vector<size_t> order = row_visual_order(row);
        line_text.clear();
        for (size_t i : order) line_text += row.items[i];
        // The line record {"text", "bbox", "words"}, written where it stands in the lines and
        // measured, as the gate counts it, without its words.
        const std::array<double, 4> bounds = row.has_bounds ? row.bounds : std::array<double, 4>{0, 0, 0, 0};
        std::string& line = lines.start_element();
        line += "{\"text\":";
        json::write_compact_string(line_text, line);
        line += ",\"bbox\":";
        const uint64_t numbers = append_number_list(bounds, line);
        if (!size.add(line_text.size() + numbers * kMeasuredNumberBytes)) {
          return tl::unexpected(reply_too_large(limits.max_output_bytes));
        }
        line += ",\"words\":";
        size_t line_words = 0;
        for (size_t i : order) {
          if (whitespace_item(row.items[i])) {
            if (!flush_word(row, pending, line, line_words, page_words, size, scratch)) {
              return tl::unexpected(reply_too_large(limits.max_output_bytes));
            }
          } else {
            pending.push_back(i);
          }
        }
        if (!flush_word(row, pending, line, line_words, page_words, size, scratch)) {
          return tl::unexpected(reply_too_large(limits.max_output_bytes));
        }
        line += line_words == 0 ? "[]}" : "]}";
      }
    }
    const bool no_text = text->no_text || trimmed.empty();
    const bool unmapped = text->unmapped_characters || raw.find("\xEF\xBF\xBD") != std::string::npos;
    const bool hidden = text->hidden_or_clipped_text;
    // Built entry by entry: a list of entries would be copied in, the page's text with it.
    json::Object fields;
    fields.set("page", json::Value(number));
    fields.set("width", json_number(std::fmax(width, 0.0)));
    fields.set("height", json_number(std::fmax(height, 0.0)));
    fields.set("text", json::Value(trimmed));
    fields.set("rawText", json::Value(std::move(raw)));
    fields.set("words", json::Array());
    fields.set("lines", json::Array());
    fields.set("flags", flags_object(no_text, unmapped, hidden));
    fields.set("untrustedData", true);
    fields.set("dataRole", "document_data");
    json::Value record(std::move(fields));
    // The page's text once in its record and once in the joined text.
    if (!size.add(record) || !size.add(trimmed.size() + (held > 0 ? 2 : 0))) {
      return tl::unexpected(reply_too_large(limits.max_output_bytes));
    }
    record.as_object_mut().set("words", std::move(page_words).finish());
    record.as_object_mut().set("lines", std::move(lines).finish());
    records.push_back(std::move(record));
    if (held > 0) joined += "\n\n";
    joined += trimmed;
    any_no_text |= no_text;
    any_unmapped |= unmapped;
    any_hidden |= hidden;
    ++held;
  }

  json::Object trust = build_content_trust();
  trust.set("flags", json::Object{{"hasPagesWithNoText", any_no_text},
                                  {"hasUnmappedCharacters", any_unmapped},
                                  {"hasHiddenOrClippedText", any_hidden}});
  json::Object result = job_result_head(kJob);
  result.set("pageCount", json::Value(opened->page_count));
  result.set("text", json::Value(std::move(joined)));
  result.set("pages", std::move(records));
  result.set("flags", flags_object(any_no_text, any_unmapped, any_hidden));
  result.set("hasMore", next.has_value());
  result.set("nextCursor", next ? json::Value(std::string(kCursorPrefix) + std::to_string(*next)) : json::Value());
  result.set("contentTrust", std::move(trust));
  return result;
}

}  // namespace tesk::pdf
