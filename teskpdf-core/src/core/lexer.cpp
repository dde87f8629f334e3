// The object-syntax lexer: byte classes, comments, and one token at a time.
// Numbers are converted with std::from_chars only (locale-free).
#include "core/lexer.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

namespace tesk::pdf {
namespace {

enum : uint8_t { kWhite = 1, kDelim = 2 };

constexpr std::array<uint8_t, 256> make_classes() {
  std::array<uint8_t, 256> t{};
  for (uint8_t c : {0, 9, 10, 12, 13, 32}) t[c] = kWhite | kDelim;
  for (char c : {'%', '(', ')', '/', '<', '>', '[', ']', '{', '}'}) t[static_cast<uint8_t>(c)] = kDelim;
  return t;
}
constexpr std::array<uint8_t, 256> kClasses = make_classes();

inline bool white(uint8_t c) { return kClasses[c] & kWhite; }
inline bool delim(uint8_t c) { return kClasses[c] & kDelim; }

inline int hex_value(uint8_t c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Longest integer run converted exactly through int64 before the float conversion.
constexpr size_t kExactIntegerDigits = 18;

// Decimals with at most this many digits have an exact double mantissa (below 2^53) and an
// exact power of ten.
constexpr size_t kExactDecimalDigits = 15;
constexpr double kPowersOfTen[kExactDecimalDigits + 1] = {1e0, 1e1, 1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                                          1e8, 1e9, 1e10, 1e11, 1e12, 1e13, 1e14, 1e15};

// Number syntax: optional sign, then digits and at most one '.', at least one digit.
bool number_value(std::string_view s, double& value, bool& is_integer) {
  size_t i = 0;
  bool negative = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    negative = s[i] == '-';
    ++i;
  }
  size_t digits = 0, points = 0;
  bool nonzero_int_part = false;
  for (size_t j = i; j < s.size(); ++j) {
    char c = s[j];
    if (c >= '0' && c <= '9') {
      ++digits;
      if (points == 0 && c != '0') nonzero_int_part = true;
    } else if (c == '.') {
      if (++points > 1) return false;
    } else {
      return false;
    }
  }
  if (digits == 0) return false;
  is_integer = points == 0;
  std::string_view body = s.substr(i);
  if (is_integer && body.size() <= kExactIntegerDigits) {
    int64_t v = 0;
    for (char c : body) v = v * 10 + (c - '0');
    value = static_cast<double>(negative ? -v : v);
    return true;
  }
  // A decimal of few digits is its digits divided by a power of ten, both exact doubles, so
  // the one rounding of the division gives the nearest double, as from_chars does.
  if (!is_integer && digits <= kExactDecimalDigits) {
    uint64_t mantissa = 0;
    size_t scale = 0;
    bool after_point = false;
    for (char c : body) {
      if (c == '.') {
        after_point = true;
        continue;
      }
      mantissa = mantissa * 10 + static_cast<uint64_t>(c - '0');
      if (after_point) ++scale;
    }
    const double v = static_cast<double>(mantissa) / kPowersOfTen[scale];
    value = negative ? -v : v;
    return true;
  }
  double v = 0;
  auto r = std::from_chars(body.data(), body.data() + body.size(), v, std::chars_format::fixed);
  if (r.ec == std::errc::result_out_of_range) {
    // Overflow is not a number; underflow rounds to zero.
    if (nonzero_int_part) return false;
    v = 0;
  } else if (r.ec != std::errc() || r.ptr != body.data() + body.size()) {
    return false;
  }
  if (!std::isfinite(v)) return false;
  value = negative ? -v : v;
  return true;
}

// The bytes a literal string gives special meaning to: escapes, nesting and line ends.
constexpr std::array<bool, 256> make_string_special() {
  std::array<bool, 256> t{};
  for (char c : {'\\', '(', ')', '\r'}) t[static_cast<uint8_t>(c)] = true;
  return t;
}
constexpr std::array<bool, 256> kStringSpecial = make_string_special();

// False when the input ended before the closing parenthesis.
bool read_literal_string(Lexer& lx, std::string& out) {
  const uint8_t* d = lx.data;
  size_t n = lx.size;
  size_t p = lx.position;
  int depth = 1;
  bool closed = false;
  while (p < n) {
    // Plain bytes are copied a run at a time.
    size_t run = p;
    while (run < n && !kStringSpecial[d[run]]) ++run;
    if (run > p) {
      out.append(reinterpret_cast<const char*>(d + p), run - p);
      p = run;
      if (p >= n) break;
    }
    uint8_t c = d[p];
    if (c == '\\') {
      ++p;
      if (p >= n) break;
      uint8_t e = d[p];
      switch (e) {
        case 'n': out.push_back('\n'); ++p; break;
        case 'r': out.push_back('\r'); ++p; break;
        case 't': out.push_back('\t'); ++p; break;
        case 'b': out.push_back('\b'); ++p; break;
        case 'f': out.push_back('\f'); ++p; break;
        case '\n': ++p; break;
        case '\r':
          ++p;
          if (p < n && d[p] == '\n') ++p;
          break;
        default:
          if (e >= '0' && e <= '7') {
            unsigned v = 0;
            for (int k = 0; k < 3 && p < n && d[p] >= '0' && d[p] <= '7'; ++k, ++p) v = v * 8 + (d[p] - '0');
            out.push_back(static_cast<char>(v & 0xFF));
          } else {
            out.push_back(static_cast<char>(e));
            ++p;
          }
      }
      continue;
    }
    if (c == '(') {
      ++depth;
    } else if (c == ')') {
      if (--depth == 0) {
        ++p;
        closed = true;
        break;
      }
    } else if (c == '\r') {
      out.push_back('\n');
      ++p;
      if (p < n && d[p] == '\n') ++p;
      continue;
    }
    out.push_back(static_cast<char>(c));
    ++p;
  }
  lx.position = p;
  return closed;
}

// False when the input ended before the closing '>' or a byte other than a digit or white
// space was skipped.
bool read_hex_string(Lexer& lx, std::string& out) {
  const uint8_t* d = lx.data;
  size_t n = lx.size;
  size_t p = lx.position;
  int high = -1;
  bool closed = false;
  bool skipped = false;
  while (p < n) {
    uint8_t c = d[p++];
    if (c == '>') {
      closed = true;
      break;
    }
    int v = hex_value(c);
    if (v < 0) {
      skipped = skipped || !white(c);
      continue;
    }
    if (high < 0) {
      high = v;
    } else {
      out.push_back(static_cast<char>((high << 4) | v));
      high = -1;
    }
  }
  if (high >= 0) out.push_back(static_cast<char>(high << 4));
  lx.position = p;
  return closed && !skipped;
}

void read_name(Lexer& lx, std::string& out) {
  const uint8_t* d = lx.data;
  size_t n = lx.size;
  size_t p = lx.position;
  size_t run = p;
  while (run < n && !delim(d[run])) ++run;
  if (!std::memchr(d + p, '#', run - p)) {
    out.assign(reinterpret_cast<const char*>(d + p), run - p);
    lx.position = run;
    return;
  }
  out.reserve(run - p);
  while (p < run) {
    uint8_t c = d[p];
    if (c == '#' && p + 2 < run) {
      int h = hex_value(d[p + 1]);
      int l = hex_value(d[p + 2]);
      if (h >= 0 && l >= 0) {
        out.push_back(static_cast<char>((h << 4) | l));
        p += 3;
        continue;
      }
    }
    out.push_back(static_cast<char>(c));
    ++p;
  }
  lx.position = run;
}

}  // namespace

bool is_pdf_whitespace(uint8_t c) { return white(c); }

bool operator==(const Token& a, const Token& b) {
  if (a.kind != b.kind) return false;
  switch (a.kind) {
    case TokenKind::Number:
      return a.number == b.number && a.is_integer == b.is_integer && a.text == b.text;
    case TokenKind::Name:
    case TokenKind::LiteralString:
    case TokenKind::HexString:
      return a.bytes == b.bytes;
    case TokenKind::Keyword:
      return a.text == b.text;
    default:
      return true;
  }
}

namespace {

// The position of the first byte at or after p that is neither white space nor in a comment.
inline size_t skip_blank(const uint8_t* d, size_t n, size_t p) {
  while (p < n) {
    uint8_t c = d[p];
    if (white(c)) {
      ++p;
    } else if (c == '%') {
      while (p < n && d[p] != '\r' && d[p] != '\n') ++p;
    } else {
      break;
    }
  }
  return p;
}

}  // namespace

void skip_whitespace_and_comments(Lexer& lx) { lx.position = skip_blank(lx.data, lx.size, lx.position); }

Token next_token(Lexer& lx) {
  lx.position = skip_blank(lx.data, lx.size, lx.position);
  Token t;
  size_t n = lx.size;
  size_t p = lx.position;
  t.start = p;
  if (p >= n) {
    t.kind = TokenKind::End;
    t.end = n;
    return t;
  }
  const uint8_t* d = lx.data;
  uint8_t c = d[p];
  switch (c) {
    case '(':
      t.kind = TokenKind::LiteralString;
      lx.position = p + 1;
      t.exact = read_literal_string(lx, t.bytes);
      break;
    case '/':
      t.kind = TokenKind::Name;
      lx.position = p + 1;
      read_name(lx, t.bytes);
      break;
    case '<':
      if (p + 1 < n && d[p + 1] == '<') {
        t.kind = TokenKind::DictOpen;
        lx.position = p + 2;
      } else {
        t.kind = TokenKind::HexString;
        lx.position = p + 1;
        t.exact = read_hex_string(lx, t.bytes);
      }
      break;
    case '>':
      if (p + 1 < n && d[p + 1] == '>') {
        t.kind = TokenKind::DictClose;
        lx.position = p + 2;
      } else {
        t.kind = TokenKind::Keyword;
        t.text = std::string_view(reinterpret_cast<const char*>(d + p), 1);
        lx.position = p + 1;
      }
      break;
    case '[':
      t.kind = TokenKind::ArrayOpen;
      lx.position = p + 1;
      break;
    case ']':
      t.kind = TokenKind::ArrayClose;
      lx.position = p + 1;
      break;
    default:
      if (delim(c)) {
        t.kind = TokenKind::Keyword;
        t.text = std::string_view(reinterpret_cast<const char*>(d + p), 1);
        lx.position = p + 1;
      } else {
        // A plain unsigned integer (most tokens: object numbers, counts, coordinates) is read
        // in the one pass that finds its end.
        if (c >= '0' && c <= '9') {
          size_t q = p;
          int64_t v = 0;
          while (q < n && q - p < kExactIntegerDigits && d[q] >= '0' && d[q] <= '9') v = v * 10 + (d[q++] - '0');
          if (q >= n || delim(d[q])) {
            t.kind = TokenKind::Number;
            t.text = std::string_view(reinterpret_cast<const char*>(d + p), q - p);
            t.number = static_cast<double>(v);
            t.is_integer = true;
            lx.position = q;
            t.end = q;
            return t;
          }
        }
        size_t q = p;
        while (q < n && !delim(d[q])) ++q;
        t.text = std::string_view(reinterpret_cast<const char*>(d + p), q - p);
        uint8_t first = d[p];
        bool maybe_number = (first >= '0' && first <= '9') || first == '+' || first == '-' || first == '.';
        if (maybe_number && number_value(t.text, t.number, t.is_integer)) {
          t.kind = TokenKind::Number;
        } else {
          t.kind = TokenKind::Keyword;
          t.number = 0;
          t.is_integer = false;
        }
        lx.position = q;
      }
  }
  t.end = lx.position;
  return t;
}

int64_t token_integer(const Token& t) {
  double v = t.number;
  if (std::isnan(v)) return 0;
  if (v >= 9223372036854775808.0) return std::numeric_limits<int64_t>::max();
  if (v <= -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(v);
}

}  // namespace tesk::pdf
