// Annotation dates: ISO-8601 texts of the records and PDF date strings of the dictionaries,
// as instants in UTC milliseconds on the proleptic Gregorian calendar (no clock, no local zone).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tesk::pdf {

// The largest instant magnitude an ISO text may name (±100,000,000 days).
inline constexpr int64_t kMaxIsoInstantMs = 8'640'000'000'000'000;
inline constexpr int64_t kMsPerDay = 86'400'000;

struct CivilDate {
  int64_t year = 1970;  // astronomical: 0 is 1 BC
  int64_t month = 1;    // 1..12
  int64_t day = 1;      // 1..31
  friend bool operator==(const CivilDate&, const CivilDate&) = default;
};

// Fields are not checked: a 0-based month index of 12 is January of the next year, day 31 of a
// 30-day month runs into the next one, hour 24 into the next day.
int64_t utc_milliseconds(int64_t year, int64_t month_index, int64_t day, int64_t hour, int64_t minute,
                         int64_t second, int64_t millisecond);
CivilDate days_to_civil_date(int64_t days);

// Exactly n ASCII digits at pos as a decimal number; the text-reading form advances pos.
std::optional<int64_t> read_fixed_digits(std::string_view text, size_t& pos, int n);
std::optional<int64_t> parse_digit_field(std::string_view bytes, size_t pos, int n);

// YYYY or ±YYYYYY, then -MM, -DD, Thh:mm, :ss, .fff, Z or ±hh[:]mm; white space trimmed.
std::optional<int64_t> parse_iso_datetime(std::string_view text);
// 2024-01-02T03:04:05.000Z; years outside 0..9999 as ±YYYYYY.
std::string format_iso_datetime(int64_t instant);
// D:YYYYMMDDhhmmssZ, always UTC, milliseconds dropped.
std::string format_pdf_date(int64_t instant);
// A PDF date (D: optional). An unreadable year gives 0; later fields missing or unreadable take
// their defaults. A zone of Z, or ± with two digits of hours and optionally minutes (apostrophes
// allowed), is applied; anything else after the seconds is ignored and read as UTC.
int64_t parse_pdf_date(std::string_view bytes);

}  // namespace tesk::pdf
