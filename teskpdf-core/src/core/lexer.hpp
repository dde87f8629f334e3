// The object-syntax lexer: turns PDF bytes into tokens (numbers, names, strings, delimiters,
// keywords). Lenient by design: it never fails, unreadable bytes become keywords.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace tesk::pdf {

enum class TokenKind : uint8_t {
  Number,
  Name,
  LiteralString,
  HexString,
  DictOpen,
  DictClose,
  ArrayOpen,
  ArrayClose,
  Keyword,
  End,
};

struct Token {
  TokenKind kind = TokenKind::End;
  // Number: the value, whether it had no decimal point, and its source text (borrowed).
  double number = 0;
  bool is_integer = false;
  // LiteralString and HexString: false when the input ended before the closing delimiter, or a
  // hex string held a byte that is neither a digit nor white space. Its bytes then do not spell
  // the string on their own: copied elsewhere, they would read as something else.
  bool exact = true;
  // Number source text and Keyword bytes, borrowed from the input.
  std::string_view text;
  // Name, LiteralString and HexString payload (escapes decoded).
  std::string bytes;
  uint64_t start = 0;  // first byte
  uint64_t end = 0;    // after the last byte

  bool is(TokenKind k) const { return kind == k; }
  bool is_keyword(std::string_view word) const { return kind == TokenKind::Keyword && text == word; }
  // An integer-syntax number of 0 or more.
  bool is_unsigned_integer() const { return kind == TokenKind::Number && is_integer && number >= 0; }

  // Kinds equal and payloads equal (offsets are not compared).
  friend bool operator==(const Token& a, const Token& b);
};

// Bytes are borrowed: the lexer never owns its input.
struct Lexer {
  const uint8_t* data = nullptr;
  size_t size = 0;
  size_t position = 0;

  Lexer() = default;
  Lexer(const uint8_t* d, size_t n, size_t pos = 0) : data(d), size(n), position(pos < n ? pos : n) {}
  explicit Lexer(std::span<const uint8_t> s, size_t pos = 0) : Lexer(s.data(), s.size(), pos) {}
  explicit Lexer(std::string_view s, size_t pos = 0)
      : Lexer(reinterpret_cast<const uint8_t*>(s.data()), s.size(), pos) {}

  bool at_end() const { return position >= size; }
};

// Byte classes of the object syntax.
bool is_pdf_whitespace(uint8_t c);

void skip_whitespace_and_comments(Lexer& lx);
Token next_token(Lexer& lx);

// Reads a number token's value as an integer: truncated toward zero, saturated at the signed
// 64-bit bounds (NaN gives 0).
int64_t token_integer(const Token& t);

}  // namespace tesk::pdf
