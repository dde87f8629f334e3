// Content-stream lexer: byte classes, literal and hexadecimal strings, names, words and
// numbers, arrays and dictionaries within their limits; operands back to PDF objects.
#include "text/content_lexer.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <unordered_map>

#include "core/model_text.hpp"

namespace tesk::pdf {

namespace {

// Turns content-stream bytes into tokens by classing each byte as regular, white or delimiter and
// reading the token that its first byte selects. The lexer works on the caller's cursor and
// advances it, so successive calls continue where the last one stopped. The same templated code
// either builds operand values or only checks them, while arrays and dictionaries call back into
// the token reader one depth deeper. Elements of open arrays sit on a stack shared per thread,
// each array remembering where its own part begins. Number parsing, conversion to PDF objects and
// debug text work on the words and operands this reading produces.
enum ByteClass : uint8_t { kRegular = 0, kWhite = 1, kDelim = 2 };

// Bytes not listed here keep the zero fill, which is kRegular, so bytes from 0x80 up are ordinary
// name and word characters.
constexpr std::array<uint8_t, 256> make_classes() {
  std::array<uint8_t, 256> t{};
  for (uint8_t c : {0x00, 0x09, 0x0A, 0x0C, 0x0D, 0x20}) t[c] = kWhite;
  for (char c : {'%', '(', ')', '/', '<', '>', '[', ']', '{', '}'}) t[static_cast<uint8_t>(c)] = kDelim;
  return t;
}
constexpr std::array<uint8_t, 256> kClass = make_classes();

// Dictionaries past this many entries find repeated keys through a hash index.
constexpr size_t kLinearKeySearchEntries = 16;

// Gives 0 to 15, or -1 for a byte that is no hexadecimal digit; callers test the sign, so the
// failure value must stay negative.
int hex_value(uint8_t c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

bool is_digit(uint8_t c) { return c >= '0' && c <= '9'; }

// Past whitespace and comments from i; inline, as the token loop calls it before every token.
inline size_t past_whitespace(const uint8_t* d, size_t i, size_t n) {
  // A comment ends on its line-break byte, which the next round skips as whitespace. From "% a\n
  // /B" the index comes to rest on the slash; with nothing left it comes to rest on n.
  while (i < n) {
    const uint8_t b = d[i];
    if (kClass[b] == kWhite) {
      ++i;
    } else if (b == '%') {
      while (i < n && d[i] != '\n' && d[i] != '\r') ++i;
    } else {
      break;
    }
  }
  return i;
}

std::string error(std::string_view message) { return std::string(message); }

// Elements the shared array stack keeps room for between arrays; a larger one is freed.
constexpr size_t kKeptArrayScratch = 4096;
// The elements of the arrays being read, innermost last.
thread_local ContentOperandList t_array_elements;

// Keep = false reads exactly the same tokens and fails exactly the same way, but stores no
// value: the interpreter's validating pass over a whole stream costs no memory.
template <bool Keep>
class Lexer {
 public:
  // The pointer and length are taken once, so the cursor's data must not be replaced while a lexer
  // is reading it; the position is not copied and stays in the cursor.
  explicit Lexer(ContentCursor& c) : c_(c), d_(c.data.data()), n_(c.data.size()) {}

  // Loops because some delimiters give no token: a lone >, a stray ), { or } is stepped over and
  // reading goes on. Each branch moves past at least one byte, so the loop ends. Bytes reaching
  // the default case are regular, since whitespace and comments are already gone, which means
  // word() has a first byte to look at.
  ContentTokenResult next(int depth) {
    for (;;) {
      skip_white();
      // A default token has kind End, so running out of input is a normal result and not an error.
      if (c_.pos >= n_) return ContentToken{};
      const uint8_t b = d_[c_.pos];
      switch (b) {
        case '(':
          ++c_.pos;
          return operand_or_error(literal_string());
        case '<':
          // The two-byte opener has to be tested first, or << would be read as a hexadecimal
          // string.
          if (c_.pos + 1 < n_ && d_[c_.pos + 1] == '<') {
            c_.pos += 2;
            return dictionary(depth);
          }
          ++c_.pos;
          return operand_or_error(hex_string());
        case '>':
          if (c_.pos + 1 < n_ && d_[c_.pos + 1] == '>') {
            c_.pos += 2;
            return ContentToken{ContentTokenKind::DictEnd, {}, {}};
          }
          ++c_.pos;
          continue;
        case '[':
          ++c_.pos;
          return array(depth);
        case ']':
          ++c_.pos;
          return ContentToken{ContentTokenKind::ArrayEnd, {}, {}};
        case '/':
          ++c_.pos;
          return ContentToken{ContentTokenKind::Operand, name(), {}};
        case ')':
        case '{':
        case '}':
          ++c_.pos;
          continue;
        default:
          return word();
      }
    }
  }

  // Reads what next(depth) reads, appending an operand to `out` instead of returning it:
  // numbers, names and literal strings, the common operands, are built in place.
  tl::expected<ContentTokenShape, std::string> next_into(int depth, ContentOperandList& out) {
    skip_white();
    if (c_.pos < n_) {
      const uint8_t b = d_[c_.pos];
      if (b == '/') {
        ++c_.pos;
        // plain_name() leaves the position alone when it meets a #, so name() can start again from
        // the same byte and decode the escapes.
        if (std::optional<std::string> plain = plain_name()) {
          out.emplace_back(std::in_place_index<3>, std::move(*plain));
        } else {
          out.push_back(name());
        }
        return ContentTokenShape{ContentTokenKind::Operand, {}};
      }
      if (b == '[') {
        ++c_.pos;
        // Passing `out` lets the array be appended directly. While an outer array is being read,
        // `out` is the shared element stack itself.
        auto t = array(depth, &out);
        if (!t) return tl::unexpected(std::move(t.error()));
        return ContentTokenShape{ContentTokenKind::Operand, {}};
      }
      if (b == '(') {
        ++c_.pos;
        auto s = literal_string();
        if (!s) return tl::unexpected(std::move(s.error()));
        out.push_back(std::move(*s));
        return ContentTokenShape{ContentTokenKind::Operand, {}};
      }
      if (is_digit(b) || b == '+' || b == '-' || b == '.') {
        size_t end = c_.pos;
        while (end < n_ && kClass[d_[end]] == kRegular) ++end;
        // A longer word, or one such as "-x" that spells no number, falls through with the
        // position unmoved. next() then reads it again from its start and decides between a
        // keyword and the length error.
        if (end - c_.pos <= kMaxContentNameBytes) {
          if (auto x = parse_content_number(c_.data, c_.pos, end)) {
            c_.pos = end;
            out.emplace_back(std::in_place_index<2>, *x);
            return ContentTokenShape{ContentTokenKind::Operand, {}};
          }
        }
      }
      if (auto keyword = plain_keyword()) return *keyword;
    }
    auto t = next(depth);
    if (!t) return tl::unexpected(std::move(t.error()));
    // Closing brackets, keywords and the end of input leave `out` untouched; the caller learns of
    // them from the returned kind.
    if (t->kind == ContentTokenKind::Operand) out.push_back(std::move(t->operand));
    return ContentTokenShape{t->kind, t->keyword};
  }

  // What next() gives for a word that cannot be a number (an operator, mostly), without
  // building a token; none for anything else, which then goes through next().
  std::optional<ContentTokenShape> plain_keyword() {
    const size_t start = c_.pos;
    const uint8_t b = d_[start];
    // Each rejection in this method happens before the position moves, which is what allows the
    // caller to hand the same bytes to next().
    if (kClass[b] != kRegular || is_digit(b) || b == '+' || b == '-' || b == '.') return std::nullopt;
    size_t end = start + 1;
    while (end < n_ && kClass[d_[end]] == kRegular) ++end;
    const size_t len = end - start;
    if (len > kMaxContentNameBytes) return std::nullopt;
    const std::string_view text(reinterpret_cast<const char*>(d_ + start), len);
    // These three words are operands and not keywords, so next() has to build their values.
    if (text == "true" || text == "false" || text == "null") return std::nullopt;
    c_.pos = end;
    return ContentTokenShape{ContentTokenKind::Keyword, text};
  }

 private:
  void skip_white() { c_.pos = past_whitespace(d_, c_.pos, n_); }

  static ContentTokenResult operand_or_error(tl::expected<ContentOperand, std::string> r) {
    if (!r) return tl::unexpected(std::move(r.error()));
    return ContentToken{ContentTokenKind::Operand, std::move(*r), {}};
  }

  // Starts just after the opening parenthesis. A string with no backslash or inner parenthesis is
  // copied in one piece; otherwise the slower loop starts over from the same place. Input that
  // ends before the closing parenthesis still gives a string of what was there.
  tl::expected<ContentOperand, std::string> literal_string() {
    const size_t start = c_.pos;
    // One scan for the first byte that is not plain string content.
    size_t p = start;
    while (p < n_ && d_[p] != ')' && d_[p] != '(' && d_[p] != '\\') ++p;
    if (p >= n_ || d_[p] == ')') {
      if (p - start > kMaxContentStringBytes) return tl::unexpected(error(kContentStringTooLongError));
      c_.pos = p < n_ ? p + 1 : n_;
      if constexpr (Keep) return ContentOperand::string(std::string(reinterpret_cast<const char*>(d_ + start), p - start));
      return ContentOperand();
    }
    std::string out;
    // Counts decoded bytes in both modes, so the validating pass meets the length limit at the
    // same point although it stores nothing.
    size_t length = 0;
    auto put_run = [&](size_t from, size_t to) {
      length += to - from;
      if constexpr (Keep) {
        if (length <= kMaxContentStringBytes) out.append(reinterpret_cast<const char*>(d_ + from), to - from);
      }
    };
    auto put = [&](uint8_t byte) {
      ++length;
      if constexpr (Keep) {
        if (length <= kMaxContentStringBytes) out.push_back(static_cast<char>(byte));
      }
    };
    // Counts open parentheses, the opening one included. For (a(b)\)c) it goes 1, 2, 1, 0: the
    // inner pair is kept, the escaped parenthesis does not count, and the result is a(b))c.
    int nesting = 1;
    size_t i = start;
    while (i < n_) {
      size_t run = i;
      while (run < n_ && d_[run] != ')' && d_[run] != '(' && d_[run] != '\\') ++run;
      put_run(i, run);
      if (length > kMaxContentStringBytes) return tl::unexpected(error(kContentStringTooLongError));
      i = run;
      if (i >= n_) break;
      const uint8_t b = d_[i++];
      if (b == '(') {
        ++nesting;
        put(b);
      } else if (b == ')') {
        // The parenthesis that brings the count to zero ends the string and is not part of it, so
        // this test comes before the byte is stored.
        if (--nesting == 0) break;
        put(b);
      } else {  // backslash
        // A backslash as the last byte of the content has nothing to escape and is dropped.
        if (i >= n_) break;
        const uint8_t e = d_[i++];
        switch (e) {
          case 'n': put('\n'); break;
          case 'r': put('\r'); break;
          case 't': put('\t'); break;
          case 'b': put(0x08); break;
          case 'f': put(0x0C); break;
          // A backslash before a line break joins the two lines, so neither byte is stored. A
          // carriage return and line feed pair counts as one break, or the line feed would end up
          // in the string.
          case '\n': break;
          case '\r':
            if (i < n_ && d_[i] == '\n') ++i;
            break;
          default:
            if (e >= '0' && e <= '7') {
              unsigned value = e - '0';
              // Takes at most two more octal digits, so \1234 is the byte 0123 followed by the
              // character 4. Three digits can exceed a byte: \777 is 511, and the mask keeps 255.
              for (int k = 0; k < 2 && i < n_ && d_[i] >= '0' && d_[i] <= '7'; ++k) value = value * 8 + (d_[i++] - '0');
              put(static_cast<uint8_t>(value & 0xFF));
            } else {
              put(e);
            }
        }
      }
      if (length > kMaxContentStringBytes) return tl::unexpected(error(kContentStringTooLongError));
    }
    c_.pos = i;
    if constexpr (Keep) return ContentOperand::string(std::move(out));
    return ContentOperand();
  }

  // Pairs digits into bytes and ignores whatever is not a hexadecimal digit, so <4 1 4> gives 0x41
  // and 0x40. The end of input closes the string just as > does.
  tl::expected<ContentOperand, std::string> hex_string() {
    std::string out;
    size_t length = 0;
    // Holds the first digit of a pair, or -1 when none is waiting; zero cannot mark the empty
    // state because it is a valid digit.
    int high = -1;
    size_t i = c_.pos;
    for (; i < n_; ++i) {
      const uint8_t b = d_[i];
      if (b == '>') {
        ++i;
        break;
      }
      const int v = hex_value(b);
      if (v < 0) continue;
      if (high < 0) {
        high = v;
        continue;
      }
      if (++length > kMaxContentStringBytes) return tl::unexpected(error(kContentStringTooLongError));
      if constexpr (Keep) out.push_back(static_cast<char>(high << 4 | v));
      high = -1;
    }
    // An unpaired last digit counts as the high half with a low half of zero, and it still has to
    // pass the length limit.
    if (high >= 0) {
      if (++length > kMaxContentStringBytes) return tl::unexpected(error(kContentStringTooLongError));
      if constexpr (Keep) out.push_back(static_cast<char>(high << 4));
    }
    c_.pos = i;
    if constexpr (Keep) return ContentOperand::string(std::move(out));
    return ContentOperand();
  }

  // A name without # escapes read as name() reads it, as its bytes; none (nothing read) for
  // one with escapes.
  std::optional<std::string> plain_name() {
    const size_t i = c_.pos;
    size_t end = i;
    while (end < n_ && kClass[d_[end]] == kRegular) {
      if (d_[end] == '#') return std::nullopt;
      ++end;
    }
    c_.pos = end;
    return std::string(reinterpret_cast<const char*>(d_ + i), std::min(end - i, kMaxContentNameBytes));
  }

  // Starts after the slash and may give an empty name. A name that is too long is cut and not
  // refused.
  ContentOperand name() {
    size_t i = c_.pos;
    size_t end = i;
    bool escaped = false;
    while (end < n_ && kClass[d_[end]] == kRegular) {
      escaped |= d_[end] == '#';
      ++end;
    }
    // The position passes the whole name even if its value is cut, so the leftover bytes are not
    // read as a separate word. A name cannot fail, so the validating pass needs no more than this.
    c_.pos = end;
    if constexpr (!Keep) return ContentOperand();
    if (!escaped) {
      const size_t kept = std::min(end - i, kMaxContentNameBytes);
      return ContentOperand::name(std::string(reinterpret_cast<const char*>(d_ + i), kept));
    }
    std::string out;
    while (i < end) {
      uint8_t b = d_[i];
      int h1 = -1;
      int h2 = -1;
      // A # counts as an escape only with two hexadecimal digits inside the name: A#42 gives AB,
      // while A#4 and A#GG keep the # as it is. Each digit is decoded only if the test before it
      // passed.
      if (b == '#' && i + 2 < end && (h1 = hex_value(d_[i + 1])) >= 0 && (h2 = hex_value(d_[i + 2])) >= 0) {
        b = static_cast<uint8_t>(h1 << 4 | h2);
        i += 3;
      } else {
        ++i;
      }
      // The limit applies to decoded bytes here, so an escape of three source bytes uses up one.
      if (out.size() < kMaxContentNameBytes) out.push_back(static_cast<char>(b));
    }
    return ContentOperand::name(std::move(out));
  }

  // Sorts a run of regular bytes by length first, then tries a number, then the three literal
  // words; what remains is a keyword. A word that starts like a number but does not parse, such as
  // 1e5, therefore ends up as a keyword.
  ContentTokenResult word() {
    const size_t start = c_.pos;
    size_t end = start;
    while (end < n_ && kClass[d_[end]] == kRegular) ++end;
    c_.pos = end;
    const size_t len = end - start;
    // The larger limit is tested first: above it the read fails, while a word between the two
    // limits is accepted as a keyword without text.
    if (len > kMaxContentWordBytes) return tl::unexpected(error(kContentWordTooLongError));
    if (len > kMaxContentNameBytes) return ContentToken{ContentTokenKind::Keyword, {}, {}};
    const uint8_t b = d_[start];
    if (is_digit(b) || b == '+' || b == '-' || b == '.') {
      if constexpr (Keep) {
        if (auto x = parse_content_number(c_.data, start, end)) {
          return ContentToken{ContentTokenKind::Operand, ContentOperand::number(*x), {}};
        }
      } else {
        if (is_content_number(c_.data, start, end)) return ContentToken{ContentTokenKind::Operand, {}, {}};
      }
    }
    const std::string_view text(reinterpret_cast<const char*>(d_ + start), len);
    if (text == "true") return ContentToken{ContentTokenKind::Operand, ContentOperand::boolean(true), {}};
    if (text == "false") return ContentToken{ContentTokenKind::Operand, ContentOperand::boolean(false), {}};
    if (text == "null") return ContentToken{ContentTokenKind::Operand, ContentOperand(), {}};
    return ContentToken{ContentTokenKind::Keyword, {}, text};
  }

  // With `into`, the array is appended there and the token returned holds no value.
  ContentTokenResult array(int depth, ContentOperandList* into = nullptr) {
    if (depth > kMaxContentNestingDepth) return tl::unexpected(error(kContentNestingError));
    // Elements gather on a stack shared by every level, so each array is allocated once at
    // its final size instead of growing (TJ arrays are short and many).
    ContentOperandList& stack = t_array_elements;
    // Kept as an index and not an iterator, since reading nested elements can grow the stack and
    // move its storage.
    const size_t base = stack.size();
    // Removes this array's elements on each way out, errors included, so a failed read leaves
    // nothing behind for the enclosing array or the next call on this thread.
    struct Truncate {
      ContentOperandList& stack;
      size_t base;
      // After now() the finished array may be appended at `base` on this same stack. Without the
      // flag the destructor would erase from `base` again and lose it.
      bool armed = true;
      // Takes this array's elements off the stack (once).
      void now() {
        if (!armed) return;
        armed = false;
        if constexpr (Keep) {
          stack.erase(stack.begin() + static_cast<std::ptrdiff_t>(base), stack.end());
          // Only the outermost array may give the storage back, because enclosing arrays still
          // have elements in it.
          if (base == 0 && stack.capacity() > kKeptArrayScratch) ContentOperandList().swap(stack);
        }
      }
      ~Truncate() { now(); }
    } truncate{stack, base};
    size_t count = 0;
    for (;;) {
      ContentTokenKind kind;
      if constexpr (Keep) {
        // The element is on the stack already; past the limit the whole array fails anyway.
        auto t = next_into(depth + 1, stack);
        if (!t) return tl::unexpected(std::move(t.error()));
        kind = t->kind;
      } else {
        auto t = next(depth + 1);
        if (!t) return t;
        kind = t->kind;
      }
      // Keywords and a stray >> between elements are ignored. The end of input closes the array
      // like ] does, so an unterminated array keeps what it has.
      if (kind == ContentTokenKind::Operand) {
        // Tested before counting, so an array of exactly the limit is accepted and the next
        // element fails.
        if (count == kMaxContentArrayElements) return tl::unexpected(error(kContentArrayTooLongError));
        ++count;
      } else if (kind == ContentTokenKind::ArrayEnd || kind == ContentTokenKind::End) {
        break;
      }
    }
    if constexpr (Keep) {
      // For [1 [2 3] 4] the inner array has base 1, moves 2 and 3 into its own list, cuts the
      // stack back to the 1 and appends itself at index 1. The 4 then follows at index 2, so the
      // outer array sees three elements.
      ContentOperandList items(std::make_move_iterator(stack.begin() + static_cast<std::ptrdiff_t>(base)),
                               std::make_move_iterator(stack.end()));
      if (into) {
        // `into` may be the stack itself (an array inside an array): off it first.
        truncate.now();
        into->emplace_back(std::in_place_index<5>, std::move(items));
        return ContentToken{ContentTokenKind::Operand, {}, {}};
      }
      return ContentToken{ContentTokenKind::Operand, ContentOperand::array(std::move(items)), {}};
    }
    return ContentToken{ContentTokenKind::Operand, {}, {}};
  }

  // Reads names and values in turn until >> or the end of input. In <</A 1 2 /B 3>> the 2 stands
  // where a key is due and is skipped alone, leaving A as 1 and B as 3.
  ContentTokenResult dictionary(int depth) {
    if (depth > kMaxContentNestingDepth) return tl::unexpected(error(kContentNestingError));
    ContentOperandDict entries;
    // Stays empty until the entry count reaches kLinearKeySearchEntries, so small dictionaries pay
    // for no hashing.
    std::unordered_map<std::string, size_t> index;
    for (;;) {
      auto k = next(depth + 1);
      if (!k) return k;
      if (k->kind == ContentTokenKind::DictEnd || k->kind == ContentTokenKind::End) break;
      // Keys and values are read alike, so the validating pass need not pair them.
      if constexpr (!Keep) continue;
      if (k->kind != ContentTokenKind::Operand || !k->operand.is_name()) continue;
      auto v = next(depth + 1);
      if (!v) return v;
      // A key followed directly by the end of the dictionary has no value and is dropped.
      if (v->kind == ContentTokenKind::DictEnd || v->kind == ContentTokenKind::End) break;
      if constexpr (Keep) {
        // A keyword or a stray ] in the value's place is stored as Null, which keeps the following
        // keys and values paired correctly.
        ContentOperand value = v->kind == ContentTokenKind::Operand ? std::move(v->operand) : ContentOperand();
        std::string key = k->operand.name_bytes();
        put_entry(entries, index, std::move(key), std::move(value));
      }
    }
    if constexpr (Keep) return ContentToken{ContentTokenKind::Operand, ContentOperand::dict(std::move(entries)), {}};
    return ContentToken{ContentTokenKind::Operand, {}, {}};
  }

  // A repeated key takes the newest value but keeps its first place: A 1, B 2, A 3 gives A 3, B 2.
  // Entries are only added, so their positions in the index stay valid.
  static void put_entry(ContentOperandDict& entries, std::unordered_map<std::string, size_t>& index, std::string key,
                        ContentOperand value) {
    if (entries.size() < kLinearKeySearchEntries) {
      for (auto& e : entries) {
        if (e.key == key) {
          e.value = std::move(value);
          return;
        }
      }
      entries.push_back({std::move(key), std::move(value)});
      // The index is filled once, at the moment the threshold is reached; from then on lookups
      // rely on it holding each key.
      if (entries.size() == kLinearKeySearchEntries) {
        for (size_t i = 0; i < entries.size(); ++i) index.emplace(entries[i].key, i);
      }
      return;
    }
    // The position offered is the one push_back will use for a new key. For a known key emplace
    // changes nothing and returns the existing position.
    auto [it, fresh] = index.emplace(key, entries.size());
    if (!fresh) {
      entries[it->second].value = std::move(value);
      return;
    }
    entries.push_back({std::move(key), std::move(value)});
  }

  ContentCursor& c_;
  const uint8_t* d_;
  size_t n_;
};

}  // namespace

// The variants compare their alternative before their value, so the name A and the string A are
// unequal although both hold the same text.
bool operator==(const ContentOperand& a, const ContentOperand& b) { return a.v_ == b.v_; }

bool is_content_delimiter(uint8_t byte) { return kClass[byte] == kDelim; }

void skip_content_whitespace(ContentCursor& cursor) {
  cursor.pos = past_whitespace(cursor.data.data(), cursor.pos, cursor.data.size());
}

// A lexer made for each call is enough, because the progress between calls lives in the cursor.
ContentTokenResult next_content_token(ContentCursor& cursor, int depth) { return Lexer<true>(cursor).next(depth); }

tl::expected<ContentTokenShape, std::string> next_content_token_into(ContentCursor& cursor, int depth,
                                                                     ContentOperandList& operands) {
  return Lexer<true>(cursor).next_into(depth, operands);
}

tl::expected<ContentTokenShape, std::string> skip_content_token(ContentCursor& cursor, int depth) {
  auto t = Lexer<false>(cursor).next(depth);
  if (!t) return tl::unexpected(std::move(t.error()));
  return ContentTokenShape{t->kind, t->keyword};
}

namespace {

// The fraction weights 0.1, 0.1 / 10, 0.1 / 10 / 10, ... as the digit loop would compute them.
constexpr size_t kFractionWeights = 40;
// Fifteen decimal digits stay below 2^53.
constexpr size_t kExactIntegerDigits = 15;
// Divides step by step because rounded results depend on the order of operations. The digit loop
// continues from the last entry by the same division, so the sequence has no break where the table
// ends.
constexpr std::array<double, kFractionWeights> make_fraction_weights() {
  std::array<double, kFractionWeights> f{};
  double w = 0.1;
  for (double& x : f) {
    x = w;
    w /= 10.0;
  }
  return f;
}
constexpr std::array<double, kFractionWeights> kWeights = make_fraction_weights();

// Where the number syntax stops: the digits, a fraction, and the stopping rules, without the
// arithmetic. End is the word's end; none when the word is no number.
bool spells_number(const uint8_t* d, size_t i, size_t end) {
  if (i < end && d[i] == '+') {
    ++i;
  } else if (i < end && d[i] == '-') {
    while (i < end && d[i] == '-') ++i;
  }
  if (i >= end) return false;
  bool digits = false;
  while (i < end && is_digit(d[i])) {
    digits = true;
    ++i;
  }
  // The word was not empty after its sign, so reaching the end here means at least one digit was
  // read.
  if (i == end) return true;
  if (d[i] == '.') {
    ++i;
    while (i < end && is_digit(d[i])) {
      digits = true;
      ++i;
    }
  }
  if (!digits) return false;
  // A later minus sign or second point ends the number and the rest is ignored; another byte there
  // means the word is no number. These rules must match parse_content_number, or validating and
  // reading would disagree about a word.
  return i >= end || d[i] == '-' || d[i] == '.';
}

}  // namespace

bool is_content_number(std::span<const uint8_t> data, size_t start, size_t end) {
  return spells_number(data.data(), start, std::min(end, data.size()));
}

// Traced on --12.5-7: the run of minus signs gives one negative sign, the digits give 12, the
// fraction adds 5 times 0.1, and the next minus stops the reading, for -12.5. A plus sign is
// accepted once, so +-5 is no number.
std::optional<double> parse_content_number(std::span<const uint8_t> data, size_t start, size_t end) {
  end = std::min(end, data.size());
  size_t i = start;
  double sign = 1.0;
  if (i < end && data[i] == '+') {
    ++i;
  } else if (i < end && data[i] == '-') {
    sign = -1.0;
    while (i < end && data[i] == '-') ++i;
  }
  if (i >= end) return std::nullopt;
  // Below 2^53 the floating-point steps are exact, so the first digits can be summed as an
  // integer with the same result.
  uint64_t whole = 0;
  // Leading zeros count too, which can only move digits to the floating-point loop earlier.
  // Fifteen digits also fit the 64-bit sum without overflow.
  size_t exact_digits = 0;
  bool digits = false;
  while (i < end && exact_digits < kExactIntegerDigits && is_digit(data[i])) {
    whole = whole * 10 + (data[i] - '0');
    ++exact_digits;
    digits = true;
    ++i;
  }
  double value = static_cast<double>(whole);
  while (i < end && is_digit(data[i])) {
    value = value * 10.0 + static_cast<double>(data[i] - '0');
    ++i;
  }
  if (i == end) return sign * value;
  if (data[i] == '.') {
    ++i;
    size_t k = 0;
    double f = 0.1;
    while (i < end && is_digit(data[i])) {
      // Past the table, f still holds the previous weight, so one more division gives the next.
      f = k < kFractionWeights ? kWeights[k] : f / 10.0;
      value += static_cast<double>(data[i] - '0') * f;
      ++k;
      digits = true;
      ++i;
    }
  }
  // A sign or point without digits is refused, while "5." and ".5" both pass because one side is
  // enough.
  if (!digits) return std::nullopt;
  if (i < end && data[i] != '-' && data[i] != '.') return std::nullopt;
  return sign * value;
}

std::optional<double> parse_content_number(std::string_view word) {
  const std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(word.data()), word.size());
  return parse_content_number(bytes, 0, bytes.size());
}

std::string name_text(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  // The cast keeps bytes above 0x7F in the range 0x80 to 0xFF; where char is signed they would
  // otherwise arrive as negative values.
  for (char c : bytes) append_utf8(out, static_cast<uint8_t>(c));
  return out;
}

PdfObject operand_to_object(const ContentOperand& operand) {
  switch (operand.kind()) {
    case OperandKind::Null: return PdfObject();
    case OperandKind::Bool: return PdfObject::boolean(operand.as_bool());
    case OperandKind::Num: {
      const double x = operand.as_num();
      // The bound keeps the cast within the 64-bit range and sends infinity, which a very long
      // digit run can produce, to the real branch. So 2.0 becomes the integer 2, while 2.5 and
      // 1e15 stay real.
      if (std::trunc(x) == x && std::fabs(x) < 1e15) return PdfObject::integer(static_cast<int64_t>(x));
      return PdfObject::real(x);
    }
    case OperandKind::Name: return PdfObject::name(operand.name_bytes());
    case OperandKind::Str: return PdfObject::string(operand.str_bytes(), StringFormat::Literal);
    case OperandKind::Array: {
      Array items;
      items.reserve(operand.as_array().size());
      // Recurses once per nesting level, so for operands read by this lexer the depth is bounded
      // by its nesting limit.
      for (const ContentOperand& el : operand.as_array()) items.push_back(operand_to_object(el));
      return PdfObject::array(std::move(items));
    }
    case OperandKind::Dict: {
      Dictionary dict;
      // Keys are converted to UTF-8 text here, whereas a name used as a value passes its raw bytes
      // on.
      for (const ContentOperandEntry& e : operand.as_dict()) dict_set(dict, name_text(e.key), operand_to_object(e.value));
      return PdfObject::dict(std::move(dict));
    }
  }
  return PdfObject();
}

std::string operand_debug_text(const ContentOperand& operand) {
  switch (operand.kind()) {
    case OperandKind::Null: return "Null";
    case OperandKind::Bool: return operand.as_bool() ? "Bool(true)" : "Bool(false)";
    case OperandKind::Num: {
      char buf[64];
      // Without a format argument, to_chars writes the shortest text that reads back as the same
      // double, so 1.0 prints as 1. Such text fits easily in 64 characters, and as it has no
      // terminating zero the string is built up to r.ptr.
      auto r = std::to_chars(buf, buf + sizeof buf, operand.as_num());
      return "Num(" + std::string(buf, r.ptr) + ")";
    }
    case OperandKind::Name: return "Name(" + name_text(operand.name_bytes()) + ")";
    case OperandKind::Str: {
      std::string out = "Str([";
      bool first = true;
      for (char c : operand.str_bytes()) {
        if (!first) out += ", ";
        first = false;
        // Bytes are printed as unsigned decimal numbers, so the string AB shows as Str([65, 66])
        // and unprintable content stays readable.
        out += std::to_string(static_cast<uint8_t>(c));
      }
      return out + "])";
    }
    case OperandKind::Array: {
      std::string out = "Array([";
      bool first = true;
      for (const ContentOperand& el : operand.as_array()) {
        if (!first) out += ", ";
        first = false;
        out += operand_debug_text(el);
      }
      return out + "])";
    }
    case OperandKind::Dict: {
      std::string out = "Dict([";
      bool first = true;
      for (const ContentOperandEntry& e : operand.as_dict()) {
        if (!first) out += ", ";
        first = false;
        out += "(" + name_text(e.key) + ", " + operand_debug_text(e.value) + ")";
      }
      return out + "])";
    }
  }
  return "Null";
}

// Searches in order and compares raw name bytes, not UTF-8 text. The returned pointer refers into
// `entries` and is valid only while that list is neither changed nor destroyed.
const ContentOperand* operand_dict_find(const ContentOperandDict& entries, std::string_view key) {
  for (const ContentOperandEntry& e : entries) {
    if (e.key == key) return &e.value;
  }
  return nullptr;
}

}  // namespace tesk::pdf
