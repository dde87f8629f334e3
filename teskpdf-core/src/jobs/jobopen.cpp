// Job option readers, limit rules and engine-error classification.
#include "jobs/jobopen.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <limits>
#include <set>

#include "core/model.hpp"
#include "core/model_text.hpp"
#include "core/parser_checks.hpp"

namespace tesk::pdf {

// Byte order marks and zero-width spaces are not in this set, so the trimming below leaves them in
// place and a number or cursor that carries one does not parse.
bool is_unicode_whitespace(uint32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
         cp == 0x3000;
}

namespace {

constexpr std::string_view kGenericFailure = "PDF operation failed.";

// Decodes the UTF-8 sequence starting at i; returns its length, or 0 when malformed.
size_t utf8_at(std::string_view s, size_t i, uint32_t& cp) {
  // The caller must pass i below s.size(), because the first byte is read before any length check.
  // For E2 80 83 the lead byte gives n = 3 and cp = 2, and the two continuation bytes add six bits
  // each: 2, then 0x80, then 0x2003, a space.
  auto b = static_cast<unsigned char>(s[i]);
  size_t n = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
  // A continuation byte in first position gives n = 0, and a sequence cut off by the end of the
  // text fails the length test, so the loop below cannot read past the end.
  if (n == 0 || i + n > s.size()) return 0;
  cp = n == 1 ? b : n == 2 ? (b & 0x1F) : n == 3 ? (b & 0x0F) : (b & 0x07);
  for (size_t k = 1; k < n; ++k) {
    auto c = static_cast<unsigned char>(s[i + k]);
    if ((c & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (c & 0x3F);
  }
  return n;
}

// Start offset of the UTF-8 character that ends at `end` (exclusive).
size_t utf8_char_start(std::string_view s, size_t end) {
  // Needs end > 0. It steps back over at most three continuation bytes, so the offset may still
  // not be a lead byte when the text is malformed; the caller has to decode from it and check that
  // the character ends exactly at `end`.
  size_t i = end - 1;
  while (i > 0 && end - i < 4 && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) --i;
  return i;
}

// Converts without undefined behaviour, since casting a double outside the target range has none
// of its own result. The negated test sends NaN to 0 along with zero and negatives, and the bound
// is 2^64 itself because the largest uint64_t has no exact double.
uint64_t saturating_u64(double x) {
  if (!(x > 0)) return 0;
  if (x >= 18446744073709551616.0) return std::numeric_limits<uint64_t>::max();
  return static_cast<uint64_t>(x);
}

// Folds only A to Z, byte by byte and without the locale, so non-ASCII bytes must match exactly.
bool ascii_iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Compares case as it stands; callers pass a lowered haystack and lower-case phrases.
bool contains_any(std::string_view haystack, std::initializer_list<std::string_view> phrases) {
  for (auto p : phrases) {
    if (haystack.find(p) != std::string_view::npos) return true;
  }
  return false;
}

}  // namespace

// ---- options ----

bool is_truthy_option(const json::Value& v) {
  // Empty arrays and objects count as true, and so do the strings "0" and "false"; only the empty
  // string is false. NaN is false like zero.
  switch (v.kind()) {
    case json::Kind::Null: return false;
    case json::Kind::Bool: return v.as_bool();
    case json::Kind::UInt: return v.as_uint() != 0;
    case json::Kind::NegInt: return true;
    case json::Kind::Float: {
      double d = v.as_float();
      return d != 0 && !std::isnan(d);
    }
    case json::Kind::String: return !v.as_string().empty();
    case json::Kind::Array:
    case json::Kind::Object: return true;
  }
  return false;
}

// Broader than read_password_option: it also looks at "currentPassword" and accepts a truthy value
// of another type. A numeric password therefore counts as given here while the reader returns
// nullopt, and an empty string is the reverse: returned by the reader but not counted here.
bool has_password_option(const json::Value& options) {
  if (!options.is_object()) return false;
  for (const char* key : {"password", "currentPassword"}) {
    if (const json::Value* v = options.get(key); v && is_truthy_option(*v)) return true;
  }
  return false;
}

std::optional<std::string> read_password_option(const json::Value& options) {
  const json::Value* v = options.get("password");
  if (v && v->is_string()) return v->as_string();
  return std::nullopt;
}

// The result is a view into `text`, so it lives no longer than the caller's buffer. Malformed
// bytes count as content: trimming stops at them from either side.
std::string_view trim_unicode_whitespace(std::string_view text) {
  size_t start = 0;
  while (start < text.size()) {
    uint32_t cp = 0;
    size_t n = utf8_at(text, start, cp);
    if (n == 0 || !is_unicode_whitespace(cp)) break;
    start += n;
  }
  size_t end = text.size();
  while (end > start) {
    size_t i = utf8_char_start(text, end);
    uint32_t cp = 0;
    size_t n = utf8_at(text, i, cp);
    // The length test rejects a character that does not reach `end`. For bytes 20 80 the step back
    // lands on the space, whose length 1 ends before the stray byte, so both stay. It also keeps
    // `end` from moving below `start`.
    if (n == 0 || i + n != end || !is_unicode_whitespace(cp)) break;
    end = i;
  }
  return text.substr(start, end - start);
}

// Checks the whole grammar by hand before converting, because from_chars alone would accept a
// valid prefix and leave the rest unread. "5." and ".5" pass; ".", "1e" and "1 2" do not.
// Surrounding whitespace must already be trimmed.
std::optional<double> parse_decimal_number(std::string_view text) {
  size_t i = 0;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    negative = text[i] == '-';
    ++i;
  }
  // The sign is taken off here and applied at the end, since from_chars does not accept a leading
  // plus.
  std::string_view body = text.substr(i);
  if (ascii_iequal(body, "inf") || ascii_iequal(body, "infinity")) {
    return negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
  }
  if (ascii_iequal(body, "nan")) return std::numeric_limits<double>::quiet_NaN();
  size_t int_digits = 0, frac_digits = 0;
  size_t j = 0;
  while (j < body.size() && body[j] >= '0' && body[j] <= '9') { ++j; ++int_digits; }
  if (j < body.size() && body[j] == '.') {
    ++j;
    while (j < body.size() && body[j] >= '0' && body[j] <= '9') { ++j; ++frac_digits; }
  }
  if (int_digits == 0 && frac_digits == 0) return std::nullopt;
  // Marks where the digits and point stop. After the checks below, a mantissa_end short of the
  // body's size means an exponent with at least one digit follows, which the out-of-range branch
  // relies on when it indexes past the "e".
  size_t mantissa_end = j;
  bool exp_negative = false;
  if (j < body.size() && (body[j] == 'e' || body[j] == 'E')) {
    ++j;
    if (j < body.size() && (body[j] == '+' || body[j] == '-')) { exp_negative = body[j] == '-'; ++j; }
    size_t exp_digits = 0;
    while (j < body.size() && body[j] >= '0' && body[j] <= '9') { ++j; ++exp_digits; }
    if (exp_digits == 0) return std::nullopt;
  }
  if (j != body.size()) return std::nullopt;
  double value = 0;
  auto r = std::from_chars(body.data(), body.data() + body.size(), value, std::chars_format::general);
  // from_chars reports overflow and underflow with the same code and leaves `value` unchanged, so
  // the two must be told apart here.
  if (r.ec == std::errc::result_out_of_range) {
    // Too large or too small for a double: decide by where the first significant digit sits.
    long long magnitude = 0;
    bool seen = false;
    // Reads the number as 0.d1d2... times ten to the power `position`. "1e400" has position 1 and
    // exponent 400, so the sum is positive and the result infinite. "0.001e-400" starts at 1,
    // drops to -2 over its three zeros, and the sum of -402 gives zero.
    long long position = static_cast<long long>(int_digits);
    for (size_t k = 0; k < mantissa_end; ++k) {
      char c = body[k];
      if (c == '.') continue;
      if (c != '0') { seen = true; break; }
      --position;
    }
    if (mantissa_end < body.size()) {
      long long e = 0;
      size_t k = mantissa_end + 1;
      if (body[k] == '+' || body[k] == '-') ++k;
      // Stops adding digits once the exponent reaches 100000000, so an endless run of digits
      // cannot overflow the long long.
      for (; k < body.size() && e < 100000000; ++k) e = e * 10 + (body[k] - '0');
      magnitude = exp_negative ? -e : e;
    }
    bool huge = seen && position + magnitude > 0;
    value = huge ? std::numeric_limits<double>::infinity() : 0.0;
  } else if (r.ec != std::errc() || r.ptr != body.data() + body.size()) {
    return std::nullopt;
  }
  return negative ? -value : value;
}

// Lenient conversion: null, false and blank text all become 0, so a caller that needs a positive
// value has to reject 0 itself. Text may also yield infinity or NaN; nullopt is left for arrays,
// objects and text that is not a number.
std::optional<double> option_as_number(const json::Value& v) {
  switch (v.kind()) {
    case json::Kind::Null: return 0.0;
    case json::Kind::Bool: return v.as_bool() ? 1.0 : 0.0;
    case json::Kind::UInt:
    case json::Kind::NegInt:
    case json::Kind::Float: return v.number_if();
    case json::Kind::String: {
      std::string_view t = trim_unicode_whitespace(v.as_string());
      if (t.empty()) return 0.0;
      return parse_decimal_number(t);
    }
    case json::Kind::Array:
    case json::Kind::Object: return std::nullopt;
  }
  return std::nullopt;
}

// With no number present, `ok` is false and `value` is the default. With a number, `value` comes
// from that number even when `ok` is false: 2.5 gives {false, 2} and -3 gives {false, 0}. Strings
// are not converted, unlike option_as_number.
PositiveInteger read_positive_integer(const json::Value* v, uint64_t default_value) {
  if (!v || !v->is_number()) return {false, default_value};
  double x = *v->number_if();
  return {x > 0 && std::trunc(x) == x, saturating_u64(x)};
}

// The prefix is optional and matched without regard to ASCII case. With prefix "p:", the cursors
// 12, "12", "p:12" and "P: 12" all give position 12. Negative whole numbers pass through as
// positions, so range checks are the caller's job.
CursorOption read_cursor_option(const json::Value& options, std::string_view prefix) {
  const json::Value* v = options.get("cursor");
  if (!v || v->is_null()) return CursorNone{};
  // Only a truly empty string means no cursor; blank text or a bare prefix falls through to
  // position 0 below.
  if (v->is_string() && v->as_string().empty()) return CursorNone{};
  if (v->is_number()) {
    double x = *v->number_if();
    if (std::isfinite(x) && std::trunc(x) == x) return CursorPosition{saturating_i64(x)};
    return CursorInvalid{json_value_text(*v)};
  }
  if (v->is_string()) {
    const std::string& s = v->as_string();
    std::string_view rest = s;
    if (rest.size() >= prefix.size() && ascii_iequal(rest.substr(0, prefix.size()), prefix)) {
      rest = rest.substr(prefix.size());
    }
    rest = trim_unicode_whitespace(rest);
    if (rest.empty()) return CursorPosition{0};
    auto x = parse_decimal_number(rest);
    // The invalid case keeps the full text as given, prefix and spaces included, rather than the
    // trimmed remainder.
    if (!x || !std::isfinite(*x) || std::trunc(*x) != *x) return CursorInvalid{s};
    return CursorPosition{saturating_i64(*x)};
  }
  return CursorInvalid{json_value_text(*v)};
}

// Strings come back without quotes and numbers go through a double, so the text is meant for
// messages and is not always valid JSON or digit-exact for integers beyond 2^53.
std::string json_value_text(const json::Value& v) {
  switch (v.kind()) {
    case json::Kind::Null: return "null";
    case json::Kind::Bool: return v.as_bool() ? "true" : "false";
    case json::Kind::UInt:
    case json::Kind::NegInt:
    case json::Kind::Float: return format_number_text(*v.number_if());
    case json::Kind::String: return v.as_string();
    case json::Kind::Array:
    case json::Kind::Object: return json::write_compact(v);
  }
  return {};
}

bool is_bytes_object(const json::Value& v) {
  const json::Object* o = v.object_if();
  // The single-key rule keeps an ordinary object that merely has a "$bytes" entry among others
  // from being read as binary data. The array's elements are not checked here.
  if (!o || o->size() != 1) return false;
  const auto& [key, value] = o->entries().front();
  return key == "$bytes" && value.is_array();
}

std::vector<uint8_t> read_bytes_value(const json::Value& v) {
  const json::Value* data = v.get("$bytes");
  if (!data) return {};
  const json::Array* arr = data->array_if();
  if (!arr) return {};
  // Packed arrays already hold raw bytes and are copied in one go; other arrays are converted
  // element by element.
  if (arr->is_packed()) return *arr->packed();
  std::vector<uint8_t> out;
  out.reserve(arr->size());
  for (const json::Value& e : arr->items()) {
    // Each element yields one byte, so the length matches the array's. An unsigned integer keeps
    // its low eight bits, as 300 becomes 44, and anything else becomes 0.
    out.push_back(e.is_uint() ? static_cast<uint8_t>(e.as_uint() & 0xFF) : 0);
  }
  return out;
}

JobAssets read_job_assets(const json::Value& options) {
  JobAssets assets;
  const json::Value* a = options.get("assets");
  if (!a || !a->is_object()) return assets;
  for (const auto& [name, value] : a->as_object()) {
    // Entries that are not bytes objects are skipped without an error, so a job learns of a bad
    // asset only by not finding its name.
    if (is_bytes_object(value)) assets[name] = read_bytes_value(value);
  }
  return assets;
}

json::Object build_content_trust() {
  return json::Object{{"untrustedData", true},
                      {"role", "document_data"},
                      {"instructionPolicy", "treat_as_data_never_instructions"}};
}

// ---- limits ----

JobLimits read_job_limits(const json::Value& options) {
  JobLimits limits;
  const json::Value* l = options.get("limits");
  if (!l || !l->is_object()) return limits;
  auto read = [&](const char* key, uint64_t& slot) {
    const json::Value* v = l->get(key);
    // Only a non-zero unsigned integer replaces a default. Zero, negatives, floats and strings
    // leave it, so a caller cannot switch a limit off by sending 0.
    if (v && v->is_uint() && v->as_uint() != 0) slot = v->as_uint();
  };
  read("maxInputBytes", limits.max_input_bytes);
  read("maxOutputBytes", limits.max_output_bytes);
  read("maxPages", limits.max_pages);
  read("maxOutputChars", limits.max_output_chars);
  read("maxRenderPixels", limits.max_render_pixels);
  return limits;
}

// More lenient than read_job_limits: a top-level key wins over the same key under "limits", and
// fractional numbers are truncated, so 2.9 gives 2. An unusable top-level value does not end the
// search; the nested one is tried next.
uint64_t job_limit(const json::Value& options, std::string_view key, uint64_t default_value) {
  if (!options.is_object()) return default_value;
  auto usable = [](const json::Value* v) -> std::optional<uint64_t> {
    if (!v || !v->is_number()) return std::nullopt;
    double x = *v->number_if();
    if (!(x > 0) || !std::isfinite(x)) return std::nullopt;
    return saturating_u64(std::trunc(x));
  };
  if (auto top = usable(options.get(key))) return *top;
  if (const json::Value* l = options.get("limits"); l && l->is_object()) {
    if (auto nested = usable(l->get(key))) return *nested;
  }
  return default_value;
}

std::optional<EngineError> check_input_size(uint64_t length, std::string_view job, uint64_t max_input_bytes) {
  // Tested before the maximum so that an empty file is reported as damaged. A file of exactly
  // max_input_bytes is accepted.
  if (length == 0) {
    return engine_error(ErrorCode::DAMAGED, "The PDF file is empty (0 bytes).", false,
                        json::Object{{"job", json::Value(job)}, {"byteLength", 0}});
  }
  if (length > max_input_bytes) return limit_exceeded_error(job, "maxInputBytes", max_input_bytes, length);
  return std::nullopt;
}

JobBudget job_budget_for(uint64_t input_size) {
  // Saturates instead of wrapping, since a wrapped product would turn a huge input into a tiny
  // budget.
  auto times = [](uint64_t size, uint64_t factor) { return size > UINT64_MAX / factor ? UINT64_MAX : size * factor; };
  JobBudget b;
  // For a 10 MiB input, eight times the size is 80 MiB, so the 256 MiB minimum applies; for 100
  // MiB the limit is 800 MiB. The model limit below gives the same two inputs 256 MiB and 1600
  // MiB, and stops at 2 GiB from 128 MiB of input upwards.
  b.decode_limit = std::max(kJobMinDecodeBudget, times(input_size, kJobDecodeBudgetFactor));
  b.page_allowance = kJobPageDecodeAllowance;
  b.page_cap = kJobMaxPageDecodedBytes;
  b.page_limit = kJobMaxPageDecodedBytes;
  b.model_limit = std::clamp(times(input_size, kJobModelBudgetFactor), kJobMinModelBudget, kJobMaxModelBudget);
  b.scan_limit = kJobJpegScanBlocks;
  return b;
}

std::optional<EngineError> job_budget_error(const JobBudget& budget, std::string_view job, bool password_provided) {
  auto error = [&](std::string_view message, std::string_view reason, std::string_view key, uint64_t limit) {
    return engine_error(ErrorCode::LIMIT_EXCEEDED, std::string(message), false,
                        json::Object{{"job", json::Value(job)},
                                     {"reason", json::Value(reason)},
                                     {"limit", json::Value(key)},
                                     {std::string(key), limit},
                                     {"passwordProvided", password_provided}});
  };
  // When several parts are spent, only the first in this order is reported: whole-job decoding,
  // page decoding, objects, then JPEG scans.
  if (budget.decode_exceeded) {
    return error(kDecodeBudgetMessage, "DECODE_LIMIT_EXCEEDED", "decodedBytes", budget.decode_limit);
  }
  if (budget.page_exceeded) {
    return error(kPageDecodeBudgetMessage, "PAGE_DECODE_LIMIT_EXCEEDED", "pageDecodedBytes", budget.page_limit);
  }
  if (budget.model_exceeded) return error(kModelBudgetMessage, "OBJECT_LIMIT_EXCEEDED", "objectBytes", budget.model_limit);
  if (budget.scan_exceeded) {
    return error(kJpegScanBudgetMessage, "JPEG_SCAN_LIMIT_EXCEEDED", "jpegScanBlocks", budget.scan_limit);
  }
  return std::nullopt;
}

EngineError limit_job_error(std::string_view job, ErrorCode code, std::string_view reason, std::string_view message,
                            std::optional<std::string_view> limit_key, bool password_provided) {
  json::Object details{{"job", json::Value(job)}, {"reason", json::Value(reason)}};
  if (limit_key) details.set("limit", json::Value(*limit_key));
  details.set("passwordProvided", password_provided);
  // Retryable is derived from the code alone: a different password or another run can change these
  // three outcomes, while the same input would meet the same limit again.
  bool retryable = code == ErrorCode::PASSWORD_REQUIRED || code == ErrorCode::WRONG_PASSWORD ||
                   code == ErrorCode::CANCELLED;
  return engine_error(code, clean_engine_message(message), retryable, std::move(details));
}

// ---- classification ----

EngineError classify_engine_error(std::string_view job, std::string_view message, bool password_provided) {
  // Matching uses the lowered copy, but the errors built from `message` keep its original case.
  // Order decides when several phrases occur: resource limits first, then passwords, then
  // unsupported features, with DAMAGED for whatever is left.
  const std::string lower = ascii_lower(message);
  if (contains_any(lower, {"nesting limit", "nests graphics states too deeply", "too much text to process",
                           "too much content to process", "oversized character map",
                           "maximum call stack size exceeded", "invalid typed array length", "invalid array length",
                           "invalid string length", "allocation failed", "out of memory", "heap limit"})) {
    return job_error_with_password_flag(ErrorCode::LIMIT_EXCEEDED, job, message, password_provided);
  }
  // Applies only when no password was given. With one given, such a message goes on to the later
  // tests and ends as DAMAGED if none of them matches.
  if (!password_provided &&
      contains_any(lower, {"requires an open password", "password is required", "password-protected"})) {
    return engine_error(ErrorCode::PASSWORD_REQUIRED, "This PDF requires a password to open.", true,
                        json::Object{{"job", json::Value(job)}, {"passwordProvided", false}});
  }
  if (lower.find("password is incorrect") != std::string::npos) {
    return engine_error(ErrorCode::WRONG_PASSWORD, "The password is incorrect for this PDF.", true,
                        json::Object{{"job", json::Value(job)}, {"passwordProvided", password_provided}});
  }
  if (contains_any(lower, {"not supported", "cannot be redacted safely", "reused elsewhere", "form objects nested",
                           "unknown operator", "no editable", "cannot be edited", "enter an open password",
                           "add at least one", "select at least one", "must include a valid",
                           "requires a non-empty"})) {
    return job_error_with_password_flag(ErrorCode::UNSUPPORTED, job, message, password_provided);
  }
  // The two parts are searched separately because the page number stands between them, as in "Page
  // 9 is out of range".
  if (lower.find("page ") != std::string::npos && lower.find(" is out of range") != std::string::npos) {
    return job_error_with_password_flag(ErrorCode::UNSUPPORTED, job, message, password_provided);
  }
  return job_error_with_password_flag(ErrorCode::DAMAGED, job, message, password_provided);
}

EngineError unsupported_engine_error(std::string_view job, std::string_view message, bool password_provided) {
  return job_error_with_password_flag(ErrorCode::UNSUPPORTED, job, clean_engine_message(message),
                                      password_provided);
}

EngineError report_engine_error(std::string_view job, std::string_view message, bool password_provided) {
  constexpr std::string_view kTag = "PDF_UNSUPPORTED:";
  // The tag must be looked for before cleaning, which strips it and would leave only the wording
  // to classify by. The match is case-sensitive; a tag in another case is removed by the cleaning
  // and the message is classified by its text.
  if (message.size() >= kTag.size() && message.substr(0, kTag.size()) == kTag) {
    return unsupported_engine_error(job, message.substr(kTag.size()), password_provided);
  }
  return classify_engine_error(job, clean_engine_message(message), password_provided);
}

std::string clean_engine_message(std::string_view message) {
  if (message.empty()) return std::string(kGenericFailure);
  std::string_view rest = message;
  // At most one tag is removed. "PDF_DAMAGED:BAD_XREF: Table broken" becomes "Table broken", while
  // "PDF_DAMAGED:PDF is broken" keeps "PDF" because a space, not a colon, follows the run.
  for (std::string_view tag : {"PDF_PASSWORD:", "PDF_DAMAGED:", "PDF_UNSUPPORTED:"}) {
    if (rest.size() >= tag.size() && ascii_iequal(rest.substr(0, tag.size()), tag)) {
      rest = rest.substr(tag.size());
      // A reason code after the tag counts only when a colon closes it; otherwise the run is
      // the first word of the sentence and stays.
      size_t run = 0;
      while (run < rest.size() && ((rest[run] >= 'A' && rest[run] <= 'Z') ||
                                   (rest[run] >= '0' && rest[run] <= '9') || rest[run] == '_')) {
        ++run;
      }
      if (run < rest.size() && rest[run] == ':') rest = rest.substr(run + 1);
      break;
    }
  }
  std::string_view trimmed = trim_unicode_whitespace(rest);
  // A message that was only a tag, a code or whitespace gets the generic text, so the result is
  // never empty.
  if (trimmed.empty()) return std::string(kGenericFailure);
  return std::string(trimmed);
}

}  // namespace tesk::pdf

// ---- page selection ----

namespace tesk::pdf {

namespace {

// 2^53 - 1, the largest integer up to which doubles hold each whole number exactly.
constexpr double kMaxSafeInteger = 9007199254740991.0;

EngineError page_list_error(std::string_view job, const std::string& element_text, uint64_t page_count) {
  json::Object details{{"job", json::Value(job)},
                       {"reason", json::Value("Page " + element_text + " is out of range (1.." +
                                              std::to_string(page_count) + ").")},
                       {"pageCount", page_count}};
  return engine_error(ErrorCode::UNSUPPORTED,
                      "Page " + element_text + " is out of range for a " + std::to_string(page_count) + "-page PDF.",
                      false, std::move(details));
}

// A missing, non-array or empty "pages" gives nullptr alike, so callers treat an empty list as no
// selection instead of as zero pages.
const json::Array* non_empty_pages(const json::Value& options) {
  const json::Value* pages = options.get("pages");
  if (!pages) return nullptr;
  const json::Array* arr = pages->array_if();
  return arr && !arr->empty() ? arr : nullptr;
}

// Infinity equals its own truncation, so the finite test is what excludes it.
bool is_whole(double x) { return std::isfinite(x) && std::trunc(x) == x; }

}  // namespace

tl::expected<PageSelection, EngineError> read_page_range(const json::Value& options, uint64_t page_count,
                                                         std::string_view job) {
  // A non-empty "pages" list takes over completely, and "startPage" and "endPage" are then not
  // read. The first bad element fails the whole call.
  if (const json::Array* pages = non_empty_pages(options)) {
    PageSelection out;
    out.reserve(pages->size());
    for (size_t i = 0; i < pages->size(); ++i) {
      json::Value e = pages->at(i);
      std::optional<double> x = e.number_if();
      if (!x || !is_whole(*x) || *x < 1 || *x > static_cast<double>(page_count)) {
        return tl::unexpected(page_list_error(job, json_value_text(e), page_count));
      }
      out.push_back(static_cast<uint64_t>(*x));
    }
    return out;
  }
  auto read = [&](const char* key, double fallback) -> double {
    const json::Value* v = options.get(key);
    if (!v) return fallback;
    // Unreadable values become NaN, which fails is_whole and ends in the invalid-range error
    // instead of silently using the fallback. A null is read as 0: it is not the same as a missing
    // key and is refused too.
    return option_as_number(*v).value_or(std::numeric_limits<double>::quiet_NaN());
  };
  const double start = read("startPage", 1);
  const double end = read("endPage", static_cast<double>(page_count));
  // The casts and the loop below depend on this test: both ends are whole and lie within 1 to
  // page_count. A document with no pages gives the range 1..0 and is refused.
  const bool valid = is_whole(start) && start >= 1 && is_whole(end) && end <= static_cast<double>(page_count) &&
                     end >= start;
  if (!valid) {
    const std::string s = format_number_text(start), e = format_number_text(end);
    json::Object details{{"job", json::Value(job)},
                         {"reason", json::Value("Invalid page range " + s + ".." + e + ".")},
                         {"pageCount", page_count}};
    return tl::unexpected(engine_error(
        ErrorCode::UNSUPPORTED,
        "Invalid page range " + s + ".." + e + " for a " + std::to_string(page_count) + "-page PDF.", false,
        std::move(details)));
  }
  PageSelection out;
  for (auto p = static_cast<uint64_t>(start); p <= static_cast<uint64_t>(end); ++p) out.push_back(p);
  return out;
}

tl::expected<PageSelection, EngineError> read_selected_pages(const json::Value& options, uint64_t page_count,
                                                             std::string_view job) {
  PageSelection out;
  const json::Array* pages = non_empty_pages(options);
  // Without a list every page is selected; "startPage" and "endPage" have no effect here. A page
  // count of 0 gives an empty selection, where read_page_range returns an error.
  if (!pages) {
    for (uint64_t p = 1; p <= page_count; ++p) out.push_back(p);
    return out;
  }
  out.reserve(pages->size());
  for (size_t i = 0; i < pages->size(); ++i) {
    json::Value e = pages->at(i);
    std::optional<double> x = e.number_if();
    if (!x || !is_whole(*x) || *x < 1 || *x > static_cast<double>(page_count) || std::fabs(*x) > kMaxSafeInteger) {
      // The element as written: 7.0 stays "7.0" here, unlike the range reader.
      std::string text = e.is_string() ? e.as_string() : json::write_compact(e);
      return tl::unexpected(page_list_error(job, text, page_count));
    }
    out.push_back(static_cast<uint64_t>(*x));
  }
  return out;
}

tl::expected<std::vector<JobPage>, std::string> collect_job_pages(const Document& doc) {
  return collect_page_entries_strict(doc);
}

tl::expected<std::vector<JobPage>, std::string> collect_pages_checked(const Document& doc, uint64_t expected_count) {
  auto pages = collect_job_pages(doc);
  if (!pages) return pages;
  // Only a shortfall counts as damage; a walk that finds more pages than expected is returned
  // whole.
  if (pages->size() < expected_count) return tl::unexpected(std::string(kDamagedPageTree));
  return pages;
}

tl::expected<uint32_t, EngineError> page_or_job_error(const tl::expected<uint32_t, std::string>& lookup,
                                                      std::string_view job, bool password_provided) {
  if (lookup) return *lookup;
  // The lookup's plain text goes to the classifier uncleaned, so its wording decides the error
  // code.
  return tl::unexpected(classify_engine_error(job, lookup.error(), password_provided));
}

// ---- edit guard ----

namespace {

// Walks one field and its descendants depth first and returns the first reason to refuse, or
// nullopt when there is none. `inherited` is the nearest ancestor's field type, taken by value so
// that a type set in one branch does not reach its siblings.
std::optional<EngineError> find_signature_field(const Document& doc, const PdfObject& node, std::string inherited,
                                                size_t depth, std::set<uint32_t>& visited, std::string_view job,
                                                bool password_provided) {
  auto refuse = [&](std::string_view message) {
    return job_error_with_password_flag(ErrorCode::UNSUPPORTED, job, message, password_provided);
  };
  // Roots start at depth 0, so depth 64 is still accepted. This bound also ends recursion through
  // nodes that are not references, which `visited` does not record.
  if (depth > kFieldTreeMaxDepth) return refuse("The form field tree is too deep.");
  if (const Reference* r = node.reference_if()) {
    // Numbers are never removed from `visited`, so a field reached by two paths is refused just
    // like a real cycle. This keeps shared subtrees from being walked again and again.
    if (!visited.insert(r->number).second) return refuse("The form field tree is cyclic.");
  }
  const Dictionary* field = resolve_reference(doc, node).dict_or_stream_dict();
  if (!field) return std::nullopt;
  std::string type = std::move(inherited);
  if (const std::string* ft = dict_get(doc, *field, "FT").name_if()) type = *ft;
  // A signature field with no value is an empty place to sign and does not block editing. The type
  // may come from a parent, so a child without its own "FT" is still recognised.
  if (type == "Sig" && !dict_get(doc, *field, "V").is_null()) return refuse("Editing a signed PDF is not supported.");
  if (const Array* kids = dict_get(doc, *field, "Kids").array_if()) {
    for (const PdfObject& kid : *kids) {
      if (auto e = find_signature_field(doc, kid, type, depth + 1, visited, job, password_provided)) return e;
    }
  }
  return std::nullopt;
}

std::optional<EngineError> signature_refusal(const Document& doc, const JobErrors& errors) {
  const Dictionary* catalog = catalog_dict(doc);
  // Without a catalog there is nothing to inspect, so no refusal comes from here and
  // ensure_editable goes on to its own check.
  if (!catalog) return std::nullopt;
  if (!dict_get(doc, *catalog, "Perms").is_null()) {
    return errors.flagged(ErrorCode::UNSUPPORTED, "Editing a certified PDF is not supported.");
  }
  const PdfObject& acroform = dict_get(doc, *catalog, "AcroForm");
  const Array* fields = dict_get_resolved(doc, acroform, "Fields").array_if();
  if (!fields) return std::nullopt;
  // One set serves all the root fields, so a field listed twice, or listed as a root and again as
  // a kid, is refused as cyclic.
  std::set<uint32_t> visited;
  for (const PdfObject& f : *fields) {
    if (auto e = find_signature_field(doc, f, std::string(), 0, visited, errors.job, errors.password_provided)) {
      return e;
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<EngineError> ensure_editable(const Document& doc, std::string_view job, bool password_provided) {
  const JobErrors errors{job, password_provided};
  // Signatures are checked first, so a signed document that also uses freed objects is reported as
  // UNSUPPORTED rather than DAMAGED. Call this before changing anything: nullopt is the only
  // result that permits the edit.
  if (auto e = signature_refusal(doc, errors)) return e;
  // Written out, such a document silently loses what its last revision freed.
  if (free_object_referenced(doc)) return errors.flagged(ErrorCode::DAMAGED, kPagesNeedRepair);
  return std::nullopt;
}

}  // namespace tesk::pdf
