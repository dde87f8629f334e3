// Annotation dates: ISO-8601 texts of the records and PDF date strings of the dictionaries,
// as instants in UTC milliseconds on the proleptic Gregorian calendar (no clock, no local zone).
#include "forms/annotation_dates.hpp"

#include <array>
#include <charconv>

#include "jobs/jobopen.hpp"

namespace tesk::pdf {
namespace {

// Converts between UTC milliseconds and calendar fields in integer arithmetic, with the ISO and
// PDF spellings built on top. Parsing goes through the digit readers to utc_milliseconds;
// formatting goes back through split_instant and days_to_civil_date. Both directions count years
// from 1 March in 400-year eras and must share the same epoch shift. The ISO reader refuses
// malformed text, while the PDF reader falls back to defaults.
constexpr int64_t kDaysPerEra = 146'097;
constexpr int64_t kEpochShiftDays = 719'468;  // 0000-03-01 to 1970-01-01
constexpr int64_t kMaxZoneHours = 23;
constexpr int64_t kMaxZoneMinutes = 59;

// Division in C++ truncates toward zero, but instants before 1970 and negative years need rounding
// down: -1 / 12 is 0, floor_div(-1, 12) is -1.
int64_t floor_div(int64_t a, int64_t b) {
  int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Appends v as decimal, zero-padded to `width` characters (a minus sign counts as one).
void append_padded(std::string& out, int64_t v, int width) {
  std::array<char, 24> buf{};
  const bool negative = v < 0;
  // Negating as unsigned stays defined for the smallest int64_t, whose magnitude does not fit the
  // signed type.
  const uint64_t magnitude = negative ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
  auto [end, ec] = std::to_chars(buf.data(), buf.data() + buf.size(), magnitude);
  (void)ec;
  const int digits = static_cast<int>(end - buf.data());
  if (negative) out.push_back('-');
  for (int i = digits + (negative ? 1 : 0); i < width; ++i) out.push_back('0');
  out.append(buf.data(), end);
}

struct Split {
  CivilDate date;
  int64_t hour, minute, second, millisecond;
};

// Flooring keeps the remainder within one day before 1970 too: t = -1 gives day -1 and
// 23:59:59.999.
Split split_instant(int64_t t) {
  const int64_t days = floor_div(t, kMsPerDay);
  const int64_t r = t - kMsPerDay * days;
  return {days_to_civil_date(days), r / 3'600'000, (r / 60'000) % 60, (r / 1000) % 60, r % 1000};
}

}  // namespace

int64_t utc_milliseconds(int64_t year, int64_t month_index, int64_t day, int64_t hour, int64_t minute,
                         int64_t second, int64_t millisecond) {
  // Month indexes outside 0..11 carry into the year: 12 gives q = 1, g = 0, and -1 gives q = -1, g
  // = 11.
  const int64_t q = floor_div(month_index, 12);
  const int64_t g = month_index - 12 * q;
  int64_t y = year + q;
  // January and February count with the preceding March-based year, so a leap day comes last and
  // shifts no later month.
  if (g < 2) --y;
  const int64_t p = g >= 2 ? g - 2 : g + 10;
  const int64_t era = floor_div(y, 400);
  const int64_t yoe = y - 400 * era;
  // Five months from March span 153 days. For 29 February 2024, p = 11 gives doy = 337 + 28 = 365
  // and, further down, days = 19,782.
  const int64_t doy = (153 * p + 2) / 5 + day - 1;
  const int64_t doe = 365 * yoe + yoe / 4 - yoe / 100 + doy;
  const int64_t days = kDaysPerEra * era + doe - kEpochShiftDays;
  return millisecond + 1000 * second + 60'000 * (minute + 60 * (hour + 24 * days));
}

CivilDate days_to_civil_date(int64_t z) {
  z += kEpochShiftDays;
  const int64_t era = floor_div(z, kDaysPerEra);
  const int64_t doe = z - kDaysPerEra * era;
  // Removes the leap days before dividing by 365. The last term matters on the final day of an
  // era: doe 146,096 gives 145,999 / 365 = 399, and without it 400.
  const int64_t yoe = (doe - doe / 1460 + doe / 36'524 - doe / 146'096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Inverts the month formula of utc_milliseconds. For z = 0, doy is 306 and p is 10, which is
  // January, so the year goes up by one to 1970.
  const int64_t p = (5 * doy + 2) / 153;
  CivilDate out;
  out.day = doy - (153 * p + 2) / 5 + 1;
  out.month = p < 10 ? p + 3 : p - 9;
  out.year = yoe + 400 * era + (out.month <= 2 ? 1 : 0);
  return out;
}

std::optional<int64_t> read_fixed_digits(std::string_view text, size_t& pos, int n) {
  auto v = parse_digit_field(text, pos, n);
  // On failure pos stays where it was.
  if (v) pos += static_cast<size_t>(n);
  return v;
}

std::optional<int64_t> parse_digit_field(std::string_view bytes, size_t pos, int n) {
  // The first test keeps the unsigned subtraction from wrapping when pos lies past the end.
  if (pos > bytes.size() || bytes.size() - pos < static_cast<size_t>(n)) return std::nullopt;
  int64_t v = 0;
  for (int i = 0; i < n; ++i) {
    const char c = bytes[pos + static_cast<size_t>(i)];
    if (!is_digit(c)) return std::nullopt;
    v = v * 10 + (c - '0');
  }
  return v;
}

std::optional<int64_t> parse_iso_datetime(std::string_view raw) {
  const std::string_view s = trim_unicode_whitespace(raw);
  size_t pos = 0;
  auto at = [&](char c) { return pos < s.size() && s[pos] == c; };
  auto take = [&](char c) {
    if (!at(c)) return false;
    ++pos;
    return true;
  };

  std::optional<int64_t> year;
  if (at('+') || at('-')) {
    const bool negative = s[pos] == '-';
    ++pos;
    year = read_fixed_digits(s, pos, 6);
    if (year && negative) *year = -*year;
  } else {
    year = read_fixed_digits(s, pos, 4);
  }
  if (!year) return std::nullopt;

  int64_t month = 1, day = 1, hour = 0, minute = 0, second = 0, millisecond = 0, offset_minutes = 0;
  // A day needs a month before it, but a time may follow a bare year or year and month; missing
  // parts keep the defaults above.
  if (take('-')) {
    auto m = read_fixed_digits(s, pos, 2);
    if (!m) return std::nullopt;
    month = *m;
    if (take('-')) {
      auto d = read_fixed_digits(s, pos, 2);
      if (!d) return std::nullopt;
      day = *d;
    }
  }
  if (at('T') || at('t') || at(' ')) {
    ++pos;
    auto h = read_fixed_digits(s, pos, 2);
    if (!h || !take(':')) return std::nullopt;
    auto n = read_fixed_digits(s, pos, 2);
    if (!n) return std::nullopt;
    hour = *h;
    minute = *n;
    if (take(':')) {
      auto sec = read_fixed_digits(s, pos, 2);
      if (!sec) return std::nullopt;
      second = *sec;
      if (at('.') || at(',')) {
        ++pos;
        const size_t start = pos;
        while (pos < s.size() && is_digit(s[pos])) ++pos;
        if (pos == start) return std::nullopt;
        const std::string_view digits = s.substr(start, pos - start);
        // Further digits are cut off, not rounded, and missing ones count as zero: .5 gives 500,
        // .1239 gives 123.
        for (size_t i = 0; i < 3; ++i) millisecond = millisecond * 10 + (i < digits.size() ? digits[i] - '0' : 0);
      }
    }
    if (at('Z') || at('z')) {
      ++pos;
    } else if (at('+') || at('-')) {
      const bool negative = s[pos] == '-';
      ++pos;
      auto zh = read_fixed_digits(s, pos, 2);
      if (!zh) return std::nullopt;
      take(':');
      auto zm = read_fixed_digits(s, pos, 2);
      if (!zm) return std::nullopt;
      offset_minutes = (*zh * 60 + *zm) * (negative ? -1 : 1);
    }
  }
  // Trailing text fails the whole parse, so 20240102 is refused after its year.
  if (pos != s.size()) return std::nullopt;
  // Day 31 passes for every month and hour 24 passes too; utc_milliseconds carries them over, so
  // 2023-02-31 becomes 3 March.
  if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 24 || minute > 59 || second > 59) {
    return std::nullopt;
  }
  // The offset is subtracted because local time runs ahead of UTC by it: 10:00+02:00 is 08:00Z.
  // Six-digit years stay far below int64_t overflow, so the range test can follow the arithmetic.
  const int64_t instant =
      utc_milliseconds(*year, month - 1, day, hour, minute, second, millisecond) - offset_minutes * 60'000;
  if (instant > kMaxIsoInstantMs || instant < -kMaxIsoInstantMs) return std::nullopt;
  return instant;
}

std::string format_iso_datetime(int64_t instant) {
  const Split t = split_instant(instant);
  std::string out;
  out.reserve(32);
  if (t.date.year >= 0 && t.date.year <= 9999) {
    append_padded(out, t.date.year, 4);
  } else {
    // The sign is written apart from the number because append_padded would count it in the width;
    // year -1 becomes -000001.
    out.push_back(t.date.year < 0 ? '-' : '+');
    append_padded(out, t.date.year < 0 ? -t.date.year : t.date.year, 6);
  }
  out.push_back('-');
  append_padded(out, t.date.month, 2);
  out.push_back('-');
  append_padded(out, t.date.day, 2);
  out.push_back('T');
  append_padded(out, t.hour, 2);
  out.push_back(':');
  append_padded(out, t.minute, 2);
  out.push_back(':');
  append_padded(out, t.second, 2);
  out.push_back('.');
  append_padded(out, t.millisecond, 3);
  out.push_back('Z');
  return out;
}

std::string format_pdf_date(int64_t instant) {
  const Split t = split_instant(instant);
  std::string out = "D:";
  append_padded(out, t.date.year, 4);
  for (int64_t v : {t.date.month, t.date.day, t.hour, t.minute, t.second}) append_padded(out, v, 2);
  out.push_back('Z');
  return out;
}

int64_t parse_pdf_date(std::string_view bytes) {
  if (bytes.size() >= 2 && bytes.substr(0, 2) == "D:") bytes.remove_prefix(2);
  const auto year = parse_digit_field(bytes, 0, 4);
  // This result equals the epoch itself, so callers cannot tell the two apart.
  if (!year) return 0;
  // Fields sit at fixed offsets and are read independently, so an unreadable month does not stop
  // the day from being read.
  const int64_t month = parse_digit_field(bytes, 4, 2).value_or(1);
  const int64_t day = parse_digit_field(bytes, 6, 2).value_or(1);
  const int64_t hour = parse_digit_field(bytes, 8, 2).value_or(0);
  const int64_t minute = parse_digit_field(bytes, 10, 2).value_or(0);
  const int64_t second = parse_digit_field(bytes, 12, 2).value_or(0);
  int64_t offset_minutes = 0;
  // The zone stands right after the seconds: O is +, − or Z, then HH'mm' (the apostrophes and
  // the minutes optional). Dates of other programs name their local time this way.
  if (bytes.size() > 14 && (bytes[14] == '+' || bytes[14] == '-')) {
    size_t pos = 15;
    const auto zh = read_fixed_digits(bytes, pos, 2);
    if (zh && *zh <= kMaxZoneHours) {
      if (pos < bytes.size() && bytes[pos] == '\'') ++pos;
      const int64_t zm = parse_digit_field(bytes, pos, 2).value_or(0);
      // Out-of-range hours or minutes drop the whole offset. With +05'30' it is 330 minutes, so
      // 03:04 becomes 21:34 UTC on the day before.
      if (zm <= kMaxZoneMinutes) offset_minutes = (*zh * 60 + zm) * (bytes[14] == '-' ? -1 : 1);
    }
  }
  return utc_milliseconds(*year, month - 1, day, hour, minute, second, 0) - offset_minutes * 60'000;
}

}  // namespace tesk::pdf
