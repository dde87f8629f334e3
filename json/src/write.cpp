// The compact JSON writer: escaped UTF-8 strings, shortest round-trip floats, and byte
// arrays written from a table of precomputed element texts into a buffer sized ahead.
#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>

#include "tesk/json.hpp"
#include "tesk/memory_hint.hpp"
#include "utf8.hpp"

namespace tesk::json {

namespace {

// "0,".."255," padded to four bytes, so each element is one fixed-size copy.
struct ByteTexts {
  char text[256][4] = {};
  uint8_t len[256] = {};
  constexpr ByteTexts() {
    for (int b = 0; b < 256; ++b) {
      int n = 0;
      if (b >= 100) text[b][n++] = static_cast<char>('0' + b / 100);
      if (b >= 10) text[b][n++] = static_cast<char>('0' + (b / 10) % 10);
      text[b][n++] = static_cast<char>('0' + b % 10);
      text[b][n++] = ',';
      len[b] = static_cast<uint8_t>(n);
    }
  }
};
constexpr ByteTexts kByteTexts;

// Where the writer's text goes: the caller's string, or, with a sink, a buffer handed on in
// pieces of about kPieceBytes (long texts already written are handed on whole, uncopied).
constexpr size_t kPieceBytes = size_t{64} << 10;

// Reserved beyond the size estimate: 1/16 more.
constexpr size_t kEstimateMarginDivisor = 16;

struct Out {
  std::string& text;
  const TextSink* sink = nullptr;
  bool ok = true;

  // Hands the buffer on once it holds a piece.
  void at_boundary() {
    if (sink && text.size() >= kPieceBytes) flush();
  }
  void flush() {
    if (ok && !text.empty()) ok = (*sink)(text);
    text.clear();
  }
  // Text that is already written, appended or handed on as it stands.
  void append_written(const std::string& w) {
    if (!sink || w.size() < kPieceBytes) {
      text += w;
      at_boundary();
      return;
    }
    flush();
    if (ok) ok = (*sink)(w);
  }
};

// Decimal notation for shortest-digit exponents in [kMinFixedExponent, kMaxFixedExponent].
constexpr int kMinFixedExponent = -5;
constexpr int kMaxFixedExponent = 15;

void write_byte_slice(const uint8_t* bytes, size_t count, bool first, bool last, std::string& out) {
  size_t text_len = first ? 1 : 0;  // '[' plus every element with its comma; the last comma becomes ']'
  for (size_t i = 0; i < count; ++i) text_len += kByteTexts.len[bytes[i]];
  size_t start = out.size();
  // Room for the 4-byte copy of the last element.
  out.resize(start + text_len + 3);
  char* w = out.data() + start;
  if (first) *w++ = '[';
  for (size_t i = 0; i < count; ++i) {
    std::memcpy(w, kByteTexts.text[bytes[i]], 4);
    w += kByteTexts.len[bytes[i]];
  }
  if (last) w[-1] = ']';
  out.resize(start + text_len);
}

// With a sink, a large byte array goes out a piece at a time.
void write_bytes(const std::vector<uint8_t>& bytes, Out& out) {
  if (bytes.empty()) {
    out.text += "[]";
    return;
  }
  if (!out.sink || bytes.size() <= kPieceBytes / 4) {
    write_byte_slice(bytes.data(), bytes.size(), true, true, out.text);
    out.at_boundary();
    return;
  }
  constexpr size_t kSlice = kPieceBytes / 4;
  for (size_t at = 0; at < bytes.size() && out.ok; at += kSlice) {
    const size_t n = std::min(kSlice, bytes.size() - at);
    write_byte_slice(bytes.data() + at, n, at == 0, at + n == bytes.size(), out.text);
    out.flush();
  }
}

// The characters of a string without its quotes.
void write_string_body(std::string_view s, std::string& out) {
  static constexpr char kHex[] = "0123456789abcdef";
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const auto* end = p + s.size();
  while (p < end) {
    const unsigned char* run = p;
    while (p < end && *p >= 0x20 && *p < 0x80 && *p != '"' && *p != '\\') ++p;
    out.append(reinterpret_cast<const char*>(run), static_cast<size_t>(p - run));
    if (p >= end) break;
    unsigned char c = *p;
    if (c >= 0x80) {
      size_t bad = 0;
      size_t n = detail::utf8_sequence(p, end, &bad);
      if (n) {
        out.append(reinterpret_cast<const char*>(p), n);
        p += n;
      } else {
        out += "\xEF\xBF\xBD";
        p += bad;
      }
      continue;
    }
    ++p;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      default: {
        char esc[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 15]};
        out.append(esc, 6);
      }
    }
  }
}

void write_string(std::string_view s, std::string& out) {
  out.push_back('"');
  write_string_body(s, out);
  out.push_back('"');
}

// With a sink, a long string goes out a piece at a time, cut before ASCII bytes only (which
// never sit inside a character or an ill-formed sequence).
void write_string(std::string_view s, Out& out) {
  if (!out.sink || s.size() < kPieceBytes) {
    write_string(s, out.text);
    out.at_boundary();
    return;
  }
  out.text.push_back('"');
  size_t at = 0;
  while (at < s.size() && out.ok) {
    size_t cut = std::min(s.size(), at + kPieceBytes);
    while (cut < s.size() && static_cast<unsigned char>(s[cut]) >= 0x80) ++cut;
    write_string_body(s.substr(at, cut - at), out.text);
    at = cut;
    out.flush();
  }
  out.text.push_back('"');
  out.at_boundary();
}

void write_float(double d, std::string& out) {
  if (!std::isfinite(d)) {
    out += "null";
    return;
  }
  // Shortest round-trip digits in scientific form: [-]d[.ddd]e[+-]XX.
  char sci[32];
  auto r = std::to_chars(sci, sci + sizeof sci, d, std::chars_format::scientific);
  const char* p = sci;
  const char* end = r.ptr;
  if (*p == '-') {
    out.push_back('-');
    ++p;
  }
  char digits[20];
  int nd = 0;
  while (p < end && *p != 'e') {
    if (*p != '.') digits[nd++] = *p;
    ++p;
  }
  int exp = 0;
  std::from_chars(p + 1 + (p[1] == '+'), end, exp);
  if (exp >= kMinFixedExponent && exp <= kMaxFixedExponent) {
    if (exp < 0) {
      out += "0.";
      out.append(static_cast<size_t>(-exp - 1), '0');
      out.append(digits, static_cast<size_t>(nd));
    } else if (nd <= exp + 1) {
      out.append(digits, static_cast<size_t>(nd));
      out.append(static_cast<size_t>(exp + 1 - nd), '0');
      out += ".0";
    } else {
      out.append(digits, static_cast<size_t>(exp + 1));
      out.push_back('.');
      out.append(digits + exp + 1, static_cast<size_t>(nd - exp - 1));
    }
    return;
  }
  out.push_back(digits[0]);
  if (nd > 1) {
    out.push_back('.');
    out.append(digits + 1, static_cast<size_t>(nd - 1));
  }
  out.push_back('e');
  char eb[8];
  auto er = std::to_chars(eb, eb + sizeof eb, exp);
  out.append(eb, er.ptr);
}

template <typename I>
void write_integer(I v, std::string& out) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

// A size estimate for reserving the output ahead: exact for packed arrays, which dominate
// large documents, and close for the rest. Walks with an explicit stack.
size_t estimate(const Value& root) {
  size_t n = 0;
  std::vector<const Value*> pending{&root};
  while (!pending.empty()) {
    const Value& v = *pending.back();
    pending.pop_back();
    switch (v.kind()) {
      case Kind::Null: case Kind::Bool: n += 5; break;
      case Kind::UInt: case Kind::NegInt: case Kind::Float: n += 24; break;
      case Kind::String: n += v.as_string().size() + 2; break;
      case Kind::Array: {
        const Array& a = v.as_array();
        if (a.is_packed()) {
          n += 4 * a.size() + 2;
          break;
        }
        if (const std::string* w = a.written()) {
          n += w->size();
          break;
        }
        n += 2 + a.size();
        for (const Value& item : a.items()) pending.push_back(&item);
        break;
      }
      case Kind::Object:
        n += 2;
        for (const auto& [key, item] : v.as_object()) {
          n += key.size() + 4;
          pending.push_back(&item);
        }
        break;
    }
  }
  return n;
}

// Writes with an explicit stack of open containers, so nesting depth costs no call depth.
void write_value(const Value& root, Out& o) {
  std::string& out = o.text;
  struct Open {
    const std::vector<Value>* items;  // an array's elements, or null for an object
    const std::vector<Object::Entry>* entries;
    size_t next;
  };
  std::vector<Open> open;
  const Value* v = &root;
  for (;;) {
    switch (v->kind()) {
      case Kind::Null: out += "null"; break;
      case Kind::Bool: out += v->as_bool() ? "true" : "false"; break;
      case Kind::UInt: write_integer(v->as_uint(), out); break;
      case Kind::NegInt: write_integer(v->as_negint(), out); break;
      case Kind::Float: write_float(v->as_float(), out); break;
      case Kind::String: write_string(v->as_string(), o); break;
      case Kind::Array: {
        const Array& a = v->as_array();
        if (a.is_packed()) {
          write_bytes(*a.packed(), o);
        } else if (const std::string* w = a.written()) {
          o.append_written(*w);
        } else {
          out.push_back('[');
          open.push_back({&a.items(), nullptr, 0});
        }
        break;
      }
      case Kind::Object:
        out.push_back('{');
        open.push_back({nullptr, &v->as_object().entries(), 0});
        break;
    }
    // The next value to write, closing finished containers on the way.
    for (;;) {
      if (open.empty() || !o.ok) return;
      Open& top = open.back();
      if (top.items) {
        if (top.next == top.items->size()) {
          out.push_back(']');
          open.pop_back();
          continue;
        }
        if (top.next) out.push_back(',');
        o.at_boundary();
        v = &(*top.items)[top.next++];
        break;
      }
      if (top.next == top.entries->size()) {
        out.push_back('}');
        open.pop_back();
        continue;
      }
      if (top.next) out.push_back(',');
      o.at_boundary();
      const Object::Entry& e = (*top.entries)[top.next++];
      write_string(e.first, out);
      out.push_back(':');
      v = &e.second;
      break;
    }
  }
}

}  // namespace

void write_compact_string(std::string_view s, std::string& out) { write_string(s, out); }

void write_compact_float(double d, std::string& out) { write_float(d, out); }

std::string write_compact(const Value& v) {
  std::string out;
  write_compact(v, out);
  return out;
}

void write_compact(const Value& v, std::string& out) {
  size_t before = out.size();
  // Escapes can make the text longer than the estimate: a little more room, which costs no
  // memory until it is written, keeps a long text from being copied into twice its size.
  size_t room = estimate(v);
  room += room / kEstimateMarginDivisor;
  if (out.capacity() - before < room) {
    out.reserve(before + room);
    advise_huge_pages(out.data() + before, out.capacity() - before);
  }
  Out o{out};
  write_value(v, o);
}

bool write_compact(const Value& v, const TextSink& sink) {
  std::string buffer;
  buffer.reserve(2 * kPieceBytes);
  Out o{buffer, &sink};
  write_value(v, o);
  o.flush();
  return o.ok;
}

}  // namespace tesk::json
