// Text string decoding and encoding for PDF objects, and the engine's number formatters.
// Everything goes through std::to_chars: no locale can change the output.
#include "core/model_text.hpp"

#include <array>
#include <charconv>
#include <cmath>

namespace tesk::pdf {

namespace {

// Converts PDF string bytes to UTF-8 and back, and turns doubles into text, JSON values or PDF
// number objects. Decoding picks UTF-16BE, UTF-8 or the single-byte table from the leading bytes,
// while encoding first expands UTF-8 to code points and then picks one or two bytes per unit. The
// number formatters share one digit extractor and differ in how they lay the digits out, so they
// deal with NaN, infinity and zero before calling it. No state is kept between calls.
constexpr char32_t kReplacement = 0xFFFD;

// Code points of the bytes 0x80..0x9F of single-byte text.
constexpr std::array<char32_t, 32> kHighControlTable = {
    0x2022, 0x2020, 0x2021, 0x2026, 0x2014, 0x2013, 0x0192, 0x2044,  // 80-87
    0x2039, 0x203A, 0x2212, 0x2030, 0x201E, 0x201C, 0x201D, 0x2018,  // 88-8F
    0x2019, 0x201A, 0x2122, 0xFB01, 0xFB02, 0x0141, 0x0152, 0x0160,  // 90-97
    0x0178, 0x017D, 0x0131, 0x0142, 0x0153, 0x0161, 0x017E, 0xFFFD,  // 98-9F
};

// The default range fits any continuation byte; next_utf8 narrows it for the second byte of some
// sequences.
bool is_cont(uint8_t b, uint8_t lo = 0x80, uint8_t hi = 0xBF) { return b >= lo && b <= hi; }

// Decodes one UTF-8 sequence at s[i]; advances i past it (or past the maximal invalid
// subpart) and returns the code point or U+FFFD.
char32_t next_utf8(std::string_view s, size_t& i) {
  // The caller must ensure i < s.size(). Every path below advances i by at least one byte, which
  // is what makes the callers' loops end.
  const auto b0 = static_cast<uint8_t>(s[i]);
  if (b0 < 0x80) {
    ++i;
    return b0;
  }
  size_t need;
  uint8_t lo = 0x80, hi = 0xBF;
  char32_t cp;
  // C0 and C1 are left out because they could only start overlong forms of ASCII. They fall to the
  // last branch with stray continuation bytes and F5..FF, and cost one byte each.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    cp = b0 & 0x0F;
    // E0 80 80 would be an overlong U+0000, and ED A0 80 would be the surrogate U+D800, so the
    // second byte's range is cut to exclude both.
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    cp = b0 & 0x07;
    // F0 must reach at least U+10000, hence 90; F4 8F BF BF is U+10FFFF, the last code point,
    // hence 8F.
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    ++i;
    return kReplacement;
  }
  ++i;
  for (size_t k = 0; k < need; ++k) {
    if (i >= s.size()) return kReplacement;
    const auto b = static_cast<uint8_t>(s[i]);
    // The byte that does not fit is not consumed, so the next call starts on it: E2 82 41 gives
    // U+FFFD and then "A".
    if (k == 0 ? !is_cont(b, lo, hi) : !is_cont(b)) return kReplacement;
    // For E2 82 AC, cp goes 0x2, 0x82, 0x20AC.
    cp = (cp << 6) | (b & 0x3F);
    ++i;
  }
  return cp;
}


// Shortest round-trip digits of a finite, non-zero |x| and the decimal exponent of the
// first digit (x = d.ddd * 10^exp).
struct ShortestDigits {
  std::string digits;
  int exp = 0;
};

// Prints in scientific form and takes the text apart: 1234.5 prints as 1.2345e+03, giving digits
// "12345" and exp 3. The sign of x is dropped here, so the callers write it.
ShortestDigits shortest_digits(double x) {
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, std::fabs(x), std::chars_format::scientific);
  std::string_view text(buf, static_cast<size_t>(r.ptr - buf));
  const size_t e = text.find('e');
  ShortestDigits out;
  for (char c : text.substr(0, e)) {
    if (c != '.') out.digits.push_back(c);
  }
  std::string_view ex = text.substr(e + 1);
  bool neg = false;
  // std::from_chars does not accept a leading "+", so the sign is taken off and applied by hand.
  if (!ex.empty() && (ex[0] == '+' || ex[0] == '-')) {
    neg = ex[0] == '-';
    ex.remove_prefix(1);
  }
  int v = 0;
  std::from_chars(ex.data(), ex.data() + ex.size(), v);
  out.exp = neg ? -v : v;
  return out;
}

// Shortest digits laid out without an exponent, padded with zeros as needed.
std::string plain_from_digits(double x) {
  // With k digits and n places before the point, 1500 is "15" with n = 4 and gains two zeros; 12.5
  // is "125" with n = 2 and is split; 0.0025 is "25" with n = -2 and becomes "0." + "00" + "25".
  const ShortestDigits sd = shortest_digits(x);
  std::string out;
  if (std::signbit(x)) out.push_back('-');
  const int k = static_cast<int>(sd.digits.size());
  const int n = sd.exp + 1;  // digits before the decimal point
  if (k <= n) {
    out += sd.digits;
    out.append(static_cast<size_t>(n - k), '0');
  } else if (n > 0) {
    out.append(sd.digits, 0, static_cast<size_t>(n));
    out.push_back('.');
    out.append(sd.digits, static_cast<size_t>(n));
  } else {
    out += "0.";
    out.append(static_cast<size_t>(-n), '0');
    out += sd.digits;
  }
  return out;
}

// The exponent is written anew because to_chars pads it to two digits: 1.5e-07 has to come out as
// 1.5e-7.
std::string scientific_from_digits(double x) {
  const ShortestDigits sd = shortest_digits(x);
  std::string out;
  if (std::signbit(x)) out.push_back('-');
  out.push_back(sd.digits[0]);
  if (sd.digits.size() > 1) {
    out.push_back('.');
    out.append(sd.digits, 1);
  }
  out.push_back('e');
  out.push_back(sd.exp < 0 ? '-' : '+');
  char buf[16];
  auto r = std::to_chars(buf, buf + sizeof buf, sd.exp < 0 ? -sd.exp : sd.exp);
  out.append(buf, r.ptr);
  return out;
}

bool is_integral(double x) { return std::isfinite(x) && std::trunc(x) == x; }

}  // namespace

void append_utf8(std::string& out, char32_t cp) {
  if ((cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) cp = kReplacement;
  json::append_utf8(out, static_cast<uint32_t>(cp));
}

std::u32string utf8_to_code_points(std::string_view utf8) {
  std::u32string out;
  // A code point uses up at least one byte, so the byte count is an upper bound.
  out.reserve(utf8.size());
  size_t i = 0;
  while (i < utf8.size()) out.push_back(next_utf8(utf8, i));
  return out;
}

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  size_t i = 0;
  while (i < bytes.size()) {
    const size_t start = i;
    if (next_utf8(bytes, i) == kReplacement) {
      append_utf8(out, kReplacement);  // an invalid sequence, or U+FFFD itself
    } else {
      // Valid sequences are copied as they stand, without being encoded again.
      out.append(bytes.substr(start, i - start));
    }
  }
  return out;
}

// Only 0x80..0x9F go through the table: 0x84 is index 4, U+2014. Other bytes keep their own value.
char32_t single_byte_code_point(uint8_t byte) {
  if (byte >= 0x80 && byte <= 0x9F) return kHighControlTable[byte - 0x80];
  return byte;
}

std::string decode_pdf_text_bytes(std::string_view bytes) {
  if (bytes.size() >= 2 && static_cast<uint8_t>(bytes[0]) == 0xFE && static_cast<uint8_t>(bytes[1]) == 0xFF) {
    return decode_utf16be(bytes.substr(2));
  }
  if (bytes.size() >= 3 && bytes.substr(0, 3) == "\xEF\xBB\xBF") return utf8_lossy(bytes.substr(3));
  std::string out;
  out.reserve(bytes.size());
  for (char c : bytes) append_utf8(out, single_byte_code_point(static_cast<uint8_t>(c)));
  return out;
}

std::string decode_text_object(const PdfObject& object) {
  if (const auto* s = object.string_if()) return decode_pdf_text_bytes(s->bytes);
  // This is the one difference from decode_text_string: a Name holding the lone byte E9 reads as
  // U+00E9 here and as U+FFFD there.
  if (const auto* n = object.name_if()) return latin1_to_utf8(*n);
  return {};
}

std::string decode_text_string(const PdfObject& object) {
  if (const auto* s = object.string_if()) return decode_pdf_text_bytes(s->bytes);
  if (const auto* n = object.name_if()) return utf8_lossy(*n);
  return {};
}

namespace {

// The stored bytes and whether they are UTF-16.
std::pair<std::string, bool> encode_text(std::string_view utf8) {
  const std::u32string cps = utf8_to_code_points(utf8);
  bool wide = false;
  // One character above U+00FF makes the whole text UTF-16. Invalid input does so too, since it
  // has already become U+FFFD.
  for (char32_t c : cps) {
    if (c > 0xFF) {
      wide = true;
      break;
    }
  }
  std::string out;
  if (!wide) {
    out.reserve(cps.size());
    for (char32_t c : cps) out.push_back(static_cast<char>(c));
    return {std::move(out), false};
  }
  out.reserve(2 + cps.size() * 2);
  out.push_back(static_cast<char>(0xFE));
  out.push_back(static_cast<char>(0xFF));
  auto unit = [&](uint32_t u) {
    out.push_back(static_cast<char>((u >> 8) & 0xFF));
    out.push_back(static_cast<char>(u & 0xFF));
  };
  for (char32_t c : cps) {
    if (c > 0xFFFF) {
      // U+1F600 leaves v = 0xF600, so the units are D800 + 3D = D83D and DC00 + 200 = DE00.
      const uint32_t v = c - 0x10000;
      unit(0xD800 + (v >> 10));
      unit(0xDC00 + (v & 0x3FF));
    } else {
      unit(c);
    }
  }
  return {std::move(out), true};
}

}  // namespace

PdfObject text_string_object(std::string_view utf8) {
  auto [bytes, wide] = encode_text(utf8);
  return PdfObject::string(std::move(bytes), wide ? StringFormat::Hex : StringFormat::Literal);
}

PdfObject literal_text_string_object(std::string_view utf8) {
  return PdfObject::string(encode_text(utf8).first, StringFormat::Literal);
}

std::string number_to_js_text(double x) {
  if (std::isnan(x)) return "NaN";
  if (std::isinf(x)) return x > 0 ? "Infinity" : "-Infinity";
  // Also catches -0, which would otherwise gain a sign, and keeps zero away from the digit code.
  if (x == 0) return "0";
  const double a = std::fabs(x);
  if (a >= 1e-6 && a < 1e21) return plain_from_digits(x);
  return scientific_from_digits(x);
}

std::string format_number_text(double x) {
  if (std::isnan(x)) return "NaN";
  if (std::isinf(x)) return x > 0 ? "inf" : "-inf";
  if (x == 0) return "0";
  // Fixed format with precision 0 prints the exact integer, where the shortest digits would pad
  // with zeros: 2^69 is 590295810358705651712 here but 590295810358705700000 by plain_from_digits.
  // At most 21 digits and a sign fit the buffer.
  if (std::fabs(x) < 1e21 && std::trunc(x) == x) {
    char buf[32];
    auto r = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::fixed, 0);
    return std::string(buf, r.ptr);
  }
  return plain_from_digits(x);
}

std::string content_number_text(double x) {
  if (!std::isfinite(x)) return "0";
  std::string text = format_number_text(x);
  // Doubles this large have no fraction, so the text has no point yet and ".0" cannot follow one.
  if (std::fabs(x) >= kContentIntegerLimit) text += ".0";
  return text;
}

json::Value json_number(double x) {
  if (!std::isfinite(x)) return json::Value(nullptr);
  // The limit also keeps the cast within int64_t. A -0 becomes the integer 0.
  if (is_integral(x) && std::fabs(x) < kIntegralNumberLimit) return json::Value(static_cast<int64_t>(x));
  return json::Value(x);
}

void append_json_number(double x, std::string& out) {
  if (!std::isfinite(x)) {
    out += "null";
  } else if (is_integral(x) && std::fabs(x) < kIntegralNumberLimit) {
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, static_cast<int64_t>(x));
    out.append(buf, r.ptr);
  } else {
    json::write_compact_float(x, out);
  }
}

PdfObject number_object(double value) {
  if (is_integral(value) && std::fabs(value) < kIntegralNumberLimit) {
    return PdfObject::integer(static_cast<int64_t>(value));
  }
  return PdfObject::real(value);
}

std::vector<PdfObject> number_array(std::span<const double> values) {
  std::vector<PdfObject> out;
  out.reserve(values.size());
  for (double v : values) out.push_back(number_object(v));
  return out;
}

std::u16string utf8_to_utf16(std::string_view utf8) {
  std::u16string out;
  out.reserve(utf8.size());
  for (char32_t c : utf8_to_code_points(utf8)) {
    if (c >= 0x10000) {
      c -= 0x10000;
      out += static_cast<char16_t>(0xD800 + (c >> 10));
      out += static_cast<char16_t>(0xDC00 + (c & 0x3FF));
    } else {
      out += static_cast<char16_t>(c);
    }
  }
  return out;
}

std::string utf16_to_utf8(std::u16string_view units) {
  std::string out;
  out.reserve(units.size() * 2);
  const size_t n = units.size();
  for (size_t k = 0; k < n; ++k) {
    const char16_t u = units[k];
    if (u >= 0xD800 && u <= 0xDBFF) {
      if (k + 1 < n) {
        const char16_t v = units[k + 1];
        if (v >= 0xDC00 && v <= 0xDFFF) {
          // D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
          append_utf8(out, 0x10000 + ((static_cast<char32_t>(u) - 0xD800) << 10) + (v - 0xDC00));
          ++k;
          continue;
        }
      }
      // Only the high surrogate is used up; the unit after it is read on its own in the next
      // round.
      append_utf8(out, kReplacement);
    } else if (u >= 0xDC00 && u <= 0xDFFF) {
      append_utf8(out, kReplacement);
    } else {
      append_utf8(out, u);
    }
  }
  return out;
}

std::string decode_utf16be(std::string_view units_bytes) {
  std::u16string units(units_bytes.size() / 2, u'\0');
  for (size_t k = 0; k < units.size(); ++k) {
    // The casts to uint8_t stop a byte of 0x80 or more from being sign-extended over the other
    // half of the unit.
    units[k] = static_cast<char16_t>((static_cast<uint8_t>(units_bytes[2 * k]) << 8) |
                                     static_cast<uint8_t>(units_bytes[2 * k + 1]));
  }
  return utf16_to_utf8(units);
}

std::string latin1_to_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (char c : bytes) append_utf8(out, static_cast<uint8_t>(c));
  return out;
}

}  // namespace tesk::pdf
