// Content-stream tokens: the operand values (numbers, names, strings, arrays, dictionaries)
// and operator words of page, form and pattern content, with their size and nesting limits.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <tl/expected.hpp>

#include "core/model.hpp"

namespace tesk::pdf {

inline constexpr size_t kMaxContentStringBytes = 2'000'000;
inline constexpr size_t kMaxContentWordBytes = 2'000'000;
// Names and keywords keep at most this many bytes; a longer word is a keyword with no text.
inline constexpr size_t kMaxContentNameBytes = 256;
// `[` or `<<` read at a depth above this fails: 65 nested levels in all.
inline constexpr int kMaxContentNestingDepth = 64;
inline constexpr size_t kMaxContentArrayElements = 100'000;

inline constexpr std::string_view kContentStringTooLongError = "This page has too much text to process safely.";
inline constexpr std::string_view kContentWordTooLongError = "This page has an invalid content operator.";
inline constexpr std::string_view kContentNestingError = "This PDF has content nested too deeply.";
inline constexpr std::string_view kContentArrayTooLongError = "This PDF has an oversized content array.";

enum class OperandKind : uint8_t { Null, Bool, Num, Name, Str, Array, Dict };

class ContentOperand;
struct ContentOperandEntry;
using ContentOperandList = std::vector<ContentOperand>;
using ContentOperandDict = std::vector<ContentOperandEntry>;

// One operand value. Names hold their bytes after # escapes (each byte is one character
// U+0000..U+00FF of the name's text; name_text gives that text as UTF-8). Copies are deep.
class ContentOperand {
 public:
  // Defined below, once the entry type is complete.
  ContentOperand() noexcept;
  ~ContentOperand();
  ContentOperand(const ContentOperand& other);
  ContentOperand(ContentOperand&& other) noexcept;
  ContentOperand& operator=(const ContentOperand& other);
  ContentOperand& operator=(ContentOperand&& other) noexcept;
  static ContentOperand boolean(bool b);
  static ContentOperand number(double x);
  static ContentOperand name(std::string bytes);
  static ContentOperand string(std::string bytes);
  static ContentOperand array(ContentOperandList items);
  static ContentOperand dict(ContentOperandDict entries);

  OperandKind kind() const { return static_cast<OperandKind>(v_.index()); }
  bool is_null() const { return v_.index() == 0; }
  bool is_bool() const { return v_.index() == 1; }
  bool is_num() const { return v_.index() == 2; }
  bool is_name() const { return v_.index() == 3; }
  bool is_name(std::string_view bytes) const { return is_name() && std::get<3>(v_) == bytes; }
  bool is_str() const { return v_.index() == 4; }
  bool is_array() const { return v_.index() == 5; }
  bool is_dict() const { return v_.index() == 6; }

  bool as_bool() const { return std::get<1>(v_); }
  double as_num() const { return std::get<2>(v_); }
  const std::string& name_bytes() const { return std::get<3>(v_); }
  const std::string& str_bytes() const { return std::get<4>(v_); }
  const ContentOperandList& as_array() const { return std::get<5>(v_); }
  ContentOperandList& as_array_mut() { return std::get<5>(v_); }
  const ContentOperandDict& as_dict() const { return std::get<6>(v_); }
  ContentOperandDict& as_dict_mut() { return std::get<6>(v_); }

  const double* num_if() const { return std::get_if<2>(&v_); }
  const std::string* name_if() const { return std::get_if<3>(&v_); }
  const std::string* str_if() const { return std::get_if<4>(&v_); }
  const ContentOperandList* array_if() const { return std::get_if<5>(&v_); }
  const ContentOperandDict* dict_if() const { return std::get_if<6>(&v_); }

  friend bool operator==(const ContentOperand& a, const ContentOperand& b);

  // The value of alternative I built in place (2 a number, 3 name bytes, 4 string bytes,
  // 5 an array): what the named constructors above give, without a temporary to move.
  template <size_t I, typename... A>
  explicit ContentOperand(std::in_place_index_t<I> tag, A&&... args) : v_(tag, std::forward<A>(args)...) {}

 private:
  std::variant<std::monostate, bool, double, std::string, std::string, ContentOperandList, ContentOperandDict> v_;
};

// Keys are name bytes, unique within one dictionary, in first-seen order.
struct ContentOperandEntry {
  std::string key;
  ContentOperand value;
  friend bool operator==(const ContentOperandEntry&, const ContentOperandEntry&) = default;
};

inline ContentOperand::ContentOperand() noexcept = default;
inline ContentOperand::~ContentOperand() = default;
inline ContentOperand::ContentOperand(const ContentOperand& other) = default;
inline ContentOperand::ContentOperand(ContentOperand&& other) noexcept = default;
inline ContentOperand& ContentOperand::operator=(const ContentOperand& other) = default;
inline ContentOperand& ContentOperand::operator=(ContentOperand&& other) noexcept = default;
inline ContentOperand ContentOperand::boolean(bool b) { return ContentOperand(std::in_place_index<1>, b); }
inline ContentOperand ContentOperand::number(double x) { return ContentOperand(std::in_place_index<2>, x); }
inline ContentOperand ContentOperand::name(std::string bytes) { return ContentOperand(std::in_place_index<3>, std::move(bytes)); }
inline ContentOperand ContentOperand::string(std::string bytes) { return ContentOperand(std::in_place_index<4>, std::move(bytes)); }
inline ContentOperand ContentOperand::array(ContentOperandList items) {
  return ContentOperand(std::in_place_index<5>, std::move(items));
}
inline ContentOperand ContentOperand::dict(ContentOperandDict entries) {
  return ContentOperand(std::in_place_index<6>, std::move(entries));
}

enum class ContentTokenKind : uint8_t { Operand, Keyword, ArrayEnd, DictEnd, End };

// One lexer result. A keyword's bytes (empty for a word over 256 bytes) point into the
// content the cursor reads.
struct ContentToken {
  ContentTokenKind kind = ContentTokenKind::End;
  ContentOperand operand;
  std::string_view keyword;
};

using ContentTokenResult = tl::expected<ContentToken, std::string>;

// The bytes being read (borrowed) and the position, which only moves forward.
struct ContentCursor {
  std::span<const uint8_t> data;
  size_t pos = 0;
  bool at_end() const { return pos >= data.size(); }
};

bool is_content_delimiter(uint8_t byte);
// Skips whitespace bytes and % comments.
void skip_content_whitespace(ContentCursor& cursor);
// depth is 0 for tokens read by the interpreter, one more per enclosing array or dictionary.
ContentTokenResult next_content_token(ContentCursor& cursor, int depth);

// What a token stands for when its value is not kept: the kind, and for a keyword its bytes.
struct ContentTokenShape {
  ContentTokenKind kind = ContentTokenKind::End;
  std::string_view keyword;
};
// Reads the same token next_content_token would, with the same failures, keeping no value.
tl::expected<ContentTokenShape, std::string> skip_content_token(ContentCursor& cursor, int depth);
// Reads the same token next_content_token would, with the same failures; an operand is
// appended to `operands` (nothing is appended on a failure).
tl::expected<ContentTokenShape, std::string> next_content_token_into(ContentCursor& cursor, int depth,
                                                                     ContentOperandList& operands);

// The number a word spells, digit by digit: "1.2.3" is 1.2, "--5" is -5, "1e5" is none.
std::optional<double> parse_content_number(std::span<const uint8_t> data, size_t start, size_t end);
std::optional<double> parse_content_number(std::string_view word);
// Whether parse_content_number would give a number, without computing it.
bool is_content_number(std::span<const uint8_t> data, size_t start, size_t end);

// An operand as an object. Numbers without a fraction below 1e15 in size become Integers;
// dictionary keys become the UTF-8 bytes of their text, and a Null value is not stored.
PdfObject operand_to_object(const ContentOperand& operand);

// The name bytes as text: each byte one character U+0000..U+00FF, in UTF-8.
std::string name_text(std::string_view bytes);
// The debug form: Num(1), Name(A), Array([Num(1), Null]), Dict([(W, Num(2))]).
std::string operand_debug_text(const ContentOperand& operand);

// The first entry with the key; null when absent.
const ContentOperand* operand_dict_find(const ContentOperandDict& entries, std::string_view key);

}  // namespace tesk::pdf
