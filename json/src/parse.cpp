// The JSON parser: one value per text, an explicit container stack bounded by the depth
// limit, and a fast path that scans arrays of small integers straight into one byte buffer.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "tesk/json.hpp"
#include "tesk/memory_hint.hpp"
#include "utf8.hpp"

namespace tesk::json {

namespace {

using detail::append_utf8;
using detail::utf8_sequence;

constexpr uint32_t kReplacementChar = 0xFFFD;

// Character classes for the byte-array scanner's counting pass.
enum : uint8_t { kOther = 0, kDigitOrSpace = 1, kComma = 2 };
struct ByteArrayClasses {
  uint8_t cls[256] = {};
  constexpr ByteArrayClasses() {
    for (int c = '0'; c <= '9'; ++c) cls[c] = kDigitOrSpace;
    cls[static_cast<unsigned char>(' ')] = kDigitOrSpace;
    cls[static_cast<unsigned char>('\t')] = kDigitOrSpace;
    cls[static_cast<unsigned char>('\n')] = kDigitOrSpace;
    cls[static_cast<unsigned char>('\r')] = kDigitOrSpace;
    cls[static_cast<unsigned char>(',')] = kComma;
  }
};
constexpr ByteArrayClasses kByteArrayClasses;

inline bool is_ws(unsigned char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }
inline bool is_digit(unsigned char c) { return static_cast<unsigned>(c - '0') < 10; }

int hex_value(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

class Parser {
 public:
  Parser(std::string_view text, size_t max_depth, TextInPlace* in_place = nullptr)
      : begin_(reinterpret_cast<const unsigned char*>(text.data())),
        p_(begin_),
        end_(begin_ + text.size()),
        max_depth_(std::min(max_depth, kMaxDepthCeiling)),
        in_place_(in_place) {}

  tl::expected<Value, std::string> run();

 private:
  struct Frame {
    bool is_object = false;
    std::vector<Value> items;
    Object object;
    std::string key;
  };

  tl::expected<Value, std::string> fail(const char* what) const { return fail_at(what, p_); }
  tl::expected<Value, std::string> fail_at(const char* what, const unsigned char* at) const {
    char digits[24];
    auto r = std::to_chars(digits, digits + sizeof digits, static_cast<uint64_t>(at - begin_));
    std::string msg(what);
    msg += " at offset ";
    msg.append(digits, r.ptr);
    return tl::make_unexpected(std::move(msg));
  }

  void skip_ws() {
    while (p_ < end_ && is_ws(*p_)) ++p_;
  }

  bool parse_string(std::string& out, const char** error);
  // After the opening quote: the text up to the closing quote when it has no escapes and is
  // valid, else false with p_ unchanged (parse_string then reads it or tells what is wrong).
  bool scan_unescaped_string(std::string_view& out);
  bool parse_number(Value& out, const char** error);
  bool parse_literal(const char* word, size_t len) {
    if (static_cast<size_t>(end_ - p_) < len || std::char_traits<char>::compare(
            reinterpret_cast<const char*>(p_), word, len) != 0) {
      return false;
    }
    p_ += len;
    return true;
  }

  // After '[' with a first element present: scans integers 0..255 into one buffer. Returns
  // true with `out` set to the finished packed array, or false with `items` holding the
  // elements read so far and p_ at the first element that is not a byte (or with *error set).
  __attribute__((noinline)) bool scan_byte_array(Value& out, std::vector<Value>& items,
                                                 const char** error);

  const unsigned char* begin_;
  const unsigned char* p_;
  const unsigned char* end_;
  size_t max_depth_;
  TextInPlace* in_place_;
};

// Skips the plain run of string text at p, sixteen bytes at a time: it stops at a quote, a
// backslash, a control character or a byte of a multi-byte UTF-8 sequence, which the caller's
// byte loop then deals with (it also finishes the last few bytes).
const unsigned char* skip_plain_text(const unsigned char* p, const unsigned char* end) {
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i space = _mm_set1_epi8(0x20);  // read as signed, control and non-ASCII bytes are below
  while (end - p >= 16) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i stop = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(x, quote), _mm_cmpeq_epi8(x, backslash)),
                                      _mm_cmplt_epi8(x, space));
    const int mask = _mm_movemask_epi8(stop);
    if (mask != 0) return p + __builtin_ctz(static_cast<unsigned>(mask));
    p += 16;
  }
#else
  (void)end;
#endif
  return p;
}

bool Parser::parse_string(std::string& out, const char** error) {
  // p_ is just past the opening quote.
  out.clear();
  for (;;) {
    const unsigned char* run = p_;
    p_ = skip_plain_text(p_, end_);
    while (p_ < end_) {
      unsigned char c = *p_;
      if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
      ++p_;
    }
    const size_t run_size = static_cast<size_t>(p_ - run);
    if (out.empty() && run_size >= kHugePageHintMin) {
      // A long text (a document's body in base64, say): its fresh pages are filled just below.
      out.reserve(run_size);
      advise_huge_pages(out.data(), out.capacity());
    }
    out.append(reinterpret_cast<const char*>(run), run_size);
    if (p_ >= end_) {
      *error = "unterminated string";
      return false;
    }
    unsigned char c = *p_;
    if (c == '"') {
      ++p_;
      return true;
    }
    if (c < 0x20) {
      *error = "control character in string";
      return false;
    }
    if (c >= 0x80) {
      size_t n = utf8_sequence(p_, end_, nullptr);
      if (n == 0) {
        *error = "invalid UTF-8 in string";
        return false;
      }
      out.append(reinterpret_cast<const char*>(p_), n);
      p_ += n;
      continue;
    }
    // Escape.
    if (end_ - p_ < 2) {
      *error = "unterminated string";
      return false;
    }
    unsigned char e = p_[1];
    p_ += 2;
    switch (e) {
      case '"': out.push_back('"'); break;
      case '\\': out.push_back('\\'); break;
      case '/': out.push_back('/'); break;
      case 'b': out.push_back('\b'); break;
      case 'f': out.push_back('\f'); break;
      case 'n': out.push_back('\n'); break;
      case 'r': out.push_back('\r'); break;
      case 't': out.push_back('\t'); break;
      case 'u': {
        auto read_hex4 = [&](const unsigned char* at, uint32_t& v) {
          if (end_ - at < 4) return false;
          v = 0;
          for (int i = 0; i < 4; ++i) {
            int h = hex_value(at[i]);
            if (h < 0) return false;
            v = v * 16 + static_cast<uint32_t>(h);
          }
          return true;
        };
        uint32_t cp;
        if (!read_hex4(p_, cp)) {
          p_ -= 2;
          *error = "invalid \\u escape";
          return false;
        }
        p_ += 4;
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          uint32_t low;
          if (end_ - p_ >= 6 && p_[0] == '\\' && p_[1] == 'u' && read_hex4(p_ + 2, low) &&
              low >= 0xDC00 && low <= 0xDFFF) {
            p_ += 6;
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
          } else {
            cp = kReplacementChar;  // a lone high surrogate
          }
        } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
          cp = kReplacementChar;  // a lone low surrogate
        }
        append_utf8(out, cp);
        break;
      }
      default:
        p_ -= 2;
        *error = "invalid escape in string";
        return false;
    }
  }
}

bool Parser::scan_unescaped_string(std::string_view& out) {
  const unsigned char* start = p_;
  const unsigned char* p = p_;
  for (;;) {
    p = skip_plain_text(p, end_);
    while (p < end_ && *p != '"' && *p != '\\' && *p >= 0x20 && *p < 0x80) ++p;
    if (p >= end_ || *p == '\\' || *p < 0x20) return false;  // parse_string tells what is wrong
    if (*p == '"') break;
    size_t n = utf8_sequence(p, end_, nullptr);
    if (n == 0) return false;
    p += n;
  }
  out = std::string_view(reinterpret_cast<const char*>(start), static_cast<size_t>(p - start));
  p_ = p + 1;
  return true;
}

// The decimal magnitude (position of the leading digit) of a number whose value overflowed
// or underflowed f64: positive means too large.
int64_t decimal_magnitude(const unsigned char* start, const unsigned char* end) {
  const unsigned char* p = start;
  if (*p == '-') ++p;
  int64_t lead = 0;  // exponent of the first non-zero digit, before the explicit exponent
  bool found = false;
  int64_t int_digits = 0;
  while (p < end && is_digit(*p)) {
    if (!found && *p != '0') {
      found = true;
      lead = 0;
    }
    if (found) ++int_digits;
    ++p;
  }
  if (found) lead = int_digits - 1;
  if (p < end && *p == '.') {
    ++p;
    int64_t pos = 0;
    while (p < end && is_digit(*p)) {
      --pos;
      if (!found && *p != '0') {
        found = true;
        lead = pos;
      }
      ++p;
    }
  }
  int64_t exp = 0;
  if (p < end && (*p == 'e' || *p == 'E')) {
    ++p;
    bool neg = false;
    if (p < end && (*p == '+' || *p == '-')) neg = *p++ == '-';
    constexpr int64_t kSaturate = int64_t{1} << 40;
    while (p < end && is_digit(*p)) {
      if (exp < kSaturate) exp = exp * 10 + (*p - '0');
      ++p;
    }
    if (neg) exp = -exp;
  }
  return found ? lead + exp : std::numeric_limits<int64_t>::min();
}

bool Parser::parse_number(Value& out, const char** error) {
  const unsigned char* start = p_;
  bool neg = false;
  if (*p_ == '-') {
    neg = true;
    ++p_;
  }
  if (p_ >= end_ || !is_digit(*p_)) {
    *error = "invalid number";
    return false;
  }
  const unsigned char* int_start = p_;
  if (*p_ == '0') {
    ++p_;
  } else {
    while (p_ < end_ && is_digit(*p_)) ++p_;
  }
  const unsigned char* int_end = p_;
  bool integral = true;
  if (p_ < end_ && *p_ == '.') {
    ++p_;
    if (p_ >= end_ || !is_digit(*p_)) {
      *error = "invalid number";
      return false;
    }
    while (p_ < end_ && is_digit(*p_)) ++p_;
    integral = false;
  }
  if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
    ++p_;
    if (p_ < end_ && (*p_ == '+' || *p_ == '-')) ++p_;
    if (p_ >= end_ || !is_digit(*p_)) {
      *error = "invalid number";
      return false;
    }
    while (p_ < end_ && is_digit(*p_)) ++p_;
    integral = false;
  }
  if (integral) {
    uint64_t mag = 0;
    auto r = std::from_chars(reinterpret_cast<const char*>(int_start),
                             reinterpret_cast<const char*>(int_end), mag);
    if (r.ec == std::errc()) {
      if (!neg) {
        out = Value(mag);
        return true;
      }
      constexpr uint64_t kMinMagnitude = uint64_t{1} << 63;
      if (mag != 0 && mag <= kMinMagnitude) {
        out = Value(mag == kMinMagnitude ? std::numeric_limits<int64_t>::min()
                                         : -static_cast<int64_t>(mag));
        return true;
      }
      // -0 and integers below -2^63 fall through to Float.
    }
  }
  double d = 0;
  auto r = std::from_chars(reinterpret_cast<const char*>(start), reinterpret_cast<const char*>(p_), d);
  if (r.ec == std::errc::result_out_of_range) {
    bool too_large = decimal_magnitude(start, p_) > 0;
    d = too_large ? std::numeric_limits<double>::infinity() : 0.0;
    if (neg) d = -d;
  } else if (r.ec != std::errc() || r.ptr != reinterpret_cast<const char*>(p_)) {
    *error = "invalid number";
    return false;
  }
  out = Value(d);
  return true;
}

// Counts the commas in the run of digits, commas and white space that starts at p: one less
// than an upper bound on the elements a byte array can hold there.
size_t count_byte_array_commas(const unsigned char* p, const unsigned char* end) {
  size_t commas = 0;
  for (;;) {
#if defined(__SSE2__)
    const __m128i comma = _mm_set1_epi8(',');
    const __m128i zero = _mm_set1_epi8('0');
    const __m128i nine = _mm_set1_epi8(9);
    // Per-byte comma tallies, folded into the total before any byte lane can overflow.
    __m128i tally = _mm_setzero_si128();
    int lanes_used = 0;
    while (end - p >= 16) {
      __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
      __m128i is_comma = _mm_cmpeq_epi8(x, comma);
      __m128i t = _mm_sub_epi8(x, zero);
      __m128i is_digit = _mm_cmpeq_epi8(_mm_min_epu8(t, nine), t);
      if (_mm_movemask_epi8(_mm_or_si128(is_comma, is_digit)) != 0xFFFF) break;
      tally = _mm_sub_epi8(tally, is_comma);
      if (++lanes_used == 255) {
        __m128i sums = _mm_sad_epu8(tally, _mm_setzero_si128());
        commas += static_cast<size_t>(_mm_cvtsi128_si32(sums)) +
                  static_cast<size_t>(_mm_extract_epi16(sums, 4));
        tally = _mm_setzero_si128();
        lanes_used = 0;
      }
      p += 16;
    }
    __m128i sums = _mm_sad_epu8(tally, _mm_setzero_si128());
    commas += static_cast<size_t>(_mm_cvtsi128_si32(sums)) +
              static_cast<size_t>(_mm_extract_epi16(sums, 4));
#endif
    // A block with white space or the end of the run: byte by byte.
    const unsigned char* stop = end - p > 16 ? p + 16 : end;
    for (; p < stop; ++p) {
      uint8_t k = kByteArrayClasses.cls[*p];
      if (k == kOther) return commas;
      commas += (k == kComma);
    }
    if (p >= end) return commas;
  }
}

bool Parser::scan_byte_array(Value& out, std::vector<Value>& items, const char** error) {
  // Sized by a counting pass first, so the buffer is allocated once and never grows.
  std::vector<uint8_t> buf;
  size_t capacity = count_byte_array_commas(p_, end_) + 1;
  buf.reserve(capacity);
  advise_huge_pages(buf.data(), capacity);
  buf.resize(capacity);
  uint8_t* w = buf.data();
  const unsigned char* p = p_;
  const unsigned char* end = end_;
  for (;;) {
#if defined(__SSE2__)
    // Sixteen bytes at a time. In a run of digits and commas, the value of every element is
    // computed for all sixteen positions at once (each digit plus ten times the one before
    // plus a hundred times the one before that, within the element), the checks likewise, and
    // the commas pick out the element ends. The byte before p is never a digit (p follows
    // '[', white space or a comma), so shifting in zeros at the front is exact.
    if (end - p >= 16) {
      const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
      const __m128i t = _mm_sub_epi8(x, _mm_set1_epi8('0'));
      const __m128i is_digit = _mm_cmpeq_epi8(_mm_min_epu8(t, _mm_set1_epi8(9)), t);
      uint32_t commas = static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(x, _mm_set1_epi8(','))));
      uint32_t plain = commas | static_cast<uint32_t>(_mm_movemask_epi8(is_digit));
      // Only commas before the first byte that is neither digit nor comma count.
      commas &= (1u << __builtin_ctz(~plain | 0x10000u)) - 1;
      if (commas) {
        const __m128i zero = _mm_setzero_si128();
        const __m128i d = _mm_and_si128(t, is_digit);
        const __m128i digit1 = _mm_slli_si128(is_digit, 1);
        const __m128i digit2 = _mm_slli_si128(is_digit, 2);
        const __m128i digit3 = _mm_slli_si128(is_digit, 3);
        const __m128i d1 = _mm_slli_si128(d, 1);
        const __m128i d2 = _mm_and_si128(_mm_slli_si128(d, 2), digit1);
        const __m128i ten = _mm_set1_epi16(10), hundred = _mm_set1_epi16(100);
        const __m128i lo = _mm_add_epi16(
            _mm_unpacklo_epi8(d, zero),
            _mm_add_epi16(_mm_mullo_epi16(_mm_unpacklo_epi8(d1, zero), ten),
                          _mm_mullo_epi16(_mm_unpacklo_epi8(d2, zero), hundred)));
        const __m128i hi = _mm_add_epi16(
            _mm_unpackhi_epi8(d, zero),
            _mm_add_epi16(_mm_mullo_epi16(_mm_unpackhi_epi8(d1, zero), ten),
                          _mm_mullo_epi16(_mm_unpackhi_epi8(d2, zero), hundred)));
        const __m128i max_byte = _mm_set1_epi16(255);
        const __m128i too_big =
            _mm_packs_epi16(_mm_cmpgt_epi16(lo, max_byte), _mm_cmpgt_epi16(hi, max_byte));
        const __m128i char0 = _mm_set1_epi8('0');
        const __m128i lead_zero = _mm_or_si128(
            _mm_andnot_si128(digit2, _mm_and_si128(digit1, _mm_cmpeq_epi8(_mm_slli_si128(x, 1), char0))),
            _mm_and_si128(_mm_and_si128(digit1, digit2), _mm_cmpeq_epi8(_mm_slli_si128(x, 2), char0)));
        // At an element's last position: not a digit (an empty element), four digits in a
        // row, a leading zero, or a value above 255.
        const __m128i bad = _mm_or_si128(
            _mm_or_si128(_mm_andnot_si128(is_digit, _mm_set1_epi8(-1)),
                         _mm_and_si128(_mm_and_si128(digit1, digit2), digit3)),
            _mm_or_si128(lead_zero, too_big));
        uint32_t bad_ends = static_cast<uint32_t>(_mm_movemask_epi8(bad));
        uint32_t bad_commas = ((bad_ends << 1) | 1u) & commas;
        if (bad_commas) commas &= (1u << __builtin_ctz(bad_commas)) - 1;
        if (commas) {
          alignas(16) uint8_t values[16];
          _mm_store_si128(reinterpret_cast<__m128i*>(values), _mm_packus_epi16(lo, hi));
          uint32_t last = 0;
          do {
            last = static_cast<uint32_t>(__builtin_ctz(commas));
            commas &= commas - 1;
            *w++ = values[last - 1];
          } while (commas);
          p += last + 1;
          continue;
        }
      }
    }
#endif
    while (p < end && is_ws(*p)) ++p;
    const unsigned char* elem = p;
    if (p >= end || !is_digit(*p)) goto convert;
    {
      unsigned v = static_cast<unsigned>(*p++ - '0');
      if (v != 0) {
        if (p < end && is_digit(*p)) {
          v = v * 10 + static_cast<unsigned>(*p++ - '0');
          if (p < end && is_digit(*p)) v = v * 10 + static_cast<unsigned>(*p++ - '0');
        }
      }
      if (p < end) {
        unsigned char c = *p;
        if (v > 255 || is_digit(c) || c == '.' || c == 'e' || c == 'E') {
          p = elem;
          goto convert;
        }
      }
      *w++ = static_cast<uint8_t>(v);
    }
    while (p < end && is_ws(*p)) ++p;
    if (p < end && *p == ',') {
      ++p;
      continue;
    }
    if (p < end && *p == ']') {
      ++p;
      p_ = p;
      buf.resize(static_cast<size_t>(w - buf.data()));
      out = Value(Array::from_bytes(std::move(buf)));
      return true;
    }
    p_ = p;
    *error = p < end ? "expected ',' or ']'" : "unterminated array";
    return false;
  convert:
    p_ = elem;
    size_t n = static_cast<size_t>(w - buf.data());
    items.reserve(n + 1);
    for (size_t i = 0; i < n; ++i) items.emplace_back(static_cast<uint64_t>(buf[i]));
    return false;
  }
}

tl::expected<Value, std::string> Parser::run() {
  std::vector<Frame> stack;
  Value value;
  const char* error = nullptr;
  skip_ws();

parse_value:
  skip_ws();
  if (p_ >= end_) return fail("expected a value");
  switch (*p_) {
    case '{': {
      if (stack.size() + 1 > max_depth_) return fail("nesting too deep");
      ++p_;
      skip_ws();
      if (p_ < end_ && *p_ == '}') {
        ++p_;
        value = Value(Object());
        goto got_value;
      }
      Frame f;
      f.is_object = true;
      stack.push_back(std::move(f));
      goto parse_key;
    }
    case '[': {
      if (stack.size() + 1 > max_depth_) return fail("nesting too deep");
      ++p_;
      skip_ws();
      if (p_ < end_ && *p_ == ']') {
        ++p_;
        value = Value(Array());
        goto got_value;
      }
      Frame f;
      if (scan_byte_array(value, f.items, &error)) goto got_value;
      if (error) return fail(error);
      stack.push_back(std::move(f));
      goto parse_value;
    }
    case '"': {
      ++p_;
      if (in_place_ && stack.size() == 1 && stack.back().is_object && stack.back().key == in_place_->key) {
        std::string_view view;
        if (scan_unescaped_string(view)) {
          stack.back().object.set(std::move(stack.back().key), Value(std::string()));
          in_place_->text = view;
          goto item_added;
        }
      }
      std::string s;
      if (!parse_string(s, &error)) return fail(error);
      value = Value(std::move(s));
      goto got_value;
    }
    case 't':
      if (!parse_literal("true", 4)) return fail("invalid literal");
      value = Value(true);
      goto got_value;
    case 'f':
      if (!parse_literal("false", 5)) return fail("invalid literal");
      value = Value(false);
      goto got_value;
    case 'n':
      if (!parse_literal("null", 4)) return fail("invalid literal");
      value = Value();
      goto got_value;
    default:
      if (*p_ == '-' || is_digit(*p_)) {
        if (!parse_number(value, &error)) return fail(error);
        goto got_value;
      }
      return fail("unexpected character");
  }

parse_key:
  // Inside an object, after '{' or ','.
  skip_ws();
  if (p_ >= end_ || *p_ != '"') return fail("expected a string key");
  ++p_;
  if (!parse_string(stack.back().key, &error)) return fail(error);
  skip_ws();
  if (p_ >= end_ || *p_ != ':') return fail("expected ':'");
  ++p_;
  goto parse_value;

got_value:
  if (stack.empty()) {
    skip_ws();
    if (p_ != end_) return fail("unexpected text after the value");
    return value;
  }
  if (Frame& top = stack.back(); top.is_object) {
    // A later value of the member left in place takes its place, as with any repeated key.
    if (in_place_ && stack.size() == 1 && top.key == in_place_->key) in_place_->text = {};
    top.object.set(std::move(top.key), std::move(value));
  } else {
    top.items.push_back(std::move(value));
  }

item_added:
  {
    Frame& top = stack.back();
    skip_ws();
    if (top.is_object) {
      if (p_ < end_ && *p_ == ',') {
        ++p_;
        goto parse_key;
      }
      if (p_ < end_ && *p_ == '}') {
        ++p_;
        value = Value(std::move(top.object));
        stack.pop_back();
        goto got_value;
      }
      return fail(p_ < end_ ? "expected ',' or '}'" : "unterminated object");
    }
    if (p_ < end_ && *p_ == ',') {
      ++p_;
      goto parse_value;
    }
    if (p_ < end_ && *p_ == ']') {
      ++p_;
      value = Value(Array(std::move(top.items)));
      stack.pop_back();
      goto got_value;
    }
    return fail(p_ < end_ ? "expected ',' or ']'" : "unterminated array");
  }
}

}  // namespace

tl::expected<Value, std::string> parse(std::string_view text, size_t max_depth) {
  return Parser(text, max_depth).run();
}

tl::expected<Value, std::string> parse(std::string_view text, size_t max_depth, TextInPlace& in_place) {
  in_place.text = {};
  auto parsed = Parser(text, max_depth, &in_place).run();
  if (!parsed) in_place.text = {};
  return parsed;
}

}  // namespace tesk::json
