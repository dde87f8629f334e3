// Annotation dates: ISO texts and PDF dates in both directions, the calendar arithmetic under
// them and the bounds of the instant range.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "forms/annotation_dates.hpp"

namespace tesk::pdf {
namespace {

// One ISO text and the normal form expected after parsing and formatting. For example, 10:00 with
// zone -01:30 is 11:30 UTC, and 31 February 2024 runs two days past the 29th to 2 March.
struct IsoCase {
  const char* text;
  std::optional<const char*> formatted;  // none: invalid
};

// Each valid text is checked by formatting its instant back.
const IsoCase kIsoCases[] = {
    {"2024", "2024-01-01T00:00:00.000Z"},
    {"2024-05", "2024-05-01T00:00:00.000Z"},
    {"2024-05-01T10", std::nullopt},  // minutes are required
    {"2024-05-01T10:00", "2024-05-01T10:00:00.000Z"},
    {"2024-05-01t10:00:07", "2024-05-01T10:00:07.000Z"},
    {"2024-05-01 10:00:07.5", "2024-05-01T10:00:07.500Z"},
    {"2024-05-01T10:00:07.123456Z", "2024-05-01T10:00:07.123Z"},
    {"2024-05-01Z", std::nullopt},  // a zone needs a time
    {"2024-05-01T10:00Z", "2024-05-01T10:00:00.000Z"},
    {"2024-05-01T10:00:00,5+0200", "2024-05-01T08:00:00.500Z"},
    {"2024-05-01T10:00:00-01:30", "2024-05-01T11:30:00.000Z"},
    {"2024-02-31", "2024-03-02T00:00:00.000Z"},
    {"2023-02-29", "2023-03-01T00:00:00.000Z"},
    {"2024-12-31T24:00", "2025-01-01T00:00:00.000Z"},
    {"2024-13-01", std::nullopt},
    {"2024-00-01", std::nullopt},
    {"2024-01-32", std::nullopt},
    {"2024-01-01T25:00", std::nullopt},
    {"2024-01-01T10:60", std::nullopt},
    {"2024-01-01T10:00:60", std::nullopt},
    {"2024-5-1", std::nullopt},
    {"  2024-05-01\u00a0 ", "2024-05-01T00:00:00.000Z"},
    {"2024-05-01T10:00:00.", std::nullopt},
    {"2024-05-01x", std::nullopt},
    {"24-05-01", std::nullopt},
    {"", std::nullopt},
    {"+010000-01-01", "+010000-01-01T00:00:00.000Z"},
    {"-000001-01-01", "-000001-01-01T00:00:00.000Z"},
    {"0000-01-01", "0000-01-01T00:00:00.000Z"},
    {"+2024-01-01", std::nullopt},  // a signed year takes six digits
    // The instant bounds: ±8.64e15 ms is 275760-09-13 and -271821-04-20, midnight.
    {"+275760-09-13T00:00:00.000Z", "+275760-09-13T00:00:00.000Z"},
    {"+275760-09-13T00:00:00.001Z", std::nullopt},
    {"-271821-04-20T00:00:00.000Z", "-271821-04-20T00:00:00.000Z"},
    {"-271821-04-19T23:59:59.999Z", std::nullopt},
    {"-271821-04-20T00:00:00.000+00:01", std::nullopt},
};

TEST(AnnotationDates, ParsesIsoTexts) {
  for (const IsoCase& c : kIsoCases) {
    SCOPED_TRACE(c.text);
    const std::optional<int64_t> instant = parse_iso_datetime(c.text);
    // Fatal on purpose: past this line both optionals are filled or both are empty, which the
    // dereference of c.formatted below relies on.
    ASSERT_EQ(instant.has_value(), c.formatted.has_value());
    if (instant) {
      EXPECT_EQ(format_iso_datetime(*instant), *c.formatted);
    }
  }
  // The table goes through the parser and the formatter together, so an equal shift in both would
  // cancel out. These two lines tie the parser to absolute values, the upper bound and the epoch.
  EXPECT_EQ(parse_iso_datetime("+275760-09-13T00:00:00.000Z"), kMaxIsoInstantMs);
  EXPECT_EQ(parse_iso_datetime("1970-01-01T00:00:00Z"), 0);
}

// Here the expected text is not optional, because parse_pdf_date gives an instant for every input:
// a text without a readable four-digit year, such as "D:99", falls back to the epoch, instant 0.
struct PdfCase {
  const char* text;
  const char* iso;
};

// The offset is subtracted to reach UTC: 03:04:05 at +05'00' is 22:04:05 on the day before, and at
// -08'30' it is 11:34:05. Month numbers out of range carry into the neighbouring year, while a
// month that cannot be read, as in "D:20240" with its single digit, counts as January.
const PdfCase kPdfCases[] = {
    {"D:2024", "2024-01-01T00:00:00.000Z"},
    {"2024", "2024-01-01T00:00:00.000Z"},
    {"D:20240102030405", "2024-01-02T03:04:05.000Z"},
    {"20240102030405", "2024-01-02T03:04:05.000Z"},
    {"D:20240102030405Z", "2024-01-02T03:04:05.000Z"},
    {"D:20240102030405Z00'00'", "2024-01-02T03:04:05.000Z"},
    // Other programs write their local time with its offset from UTC.
    {"D:20240102030405+05'00'", "2024-01-01T22:04:05.000Z"},
    {"D:20240102030405-08'30'", "2024-01-02T11:34:05.000Z"},
    {"D:20240102030405+0530", "2024-01-01T21:34:05.000Z"},
    {"D:20240102030405+05", "2024-01-01T22:04:05.000Z"},
    {"D:20240102030405+99'00'", "2024-01-02T03:04:05.000Z"},  // not a zone: read as UTC
    {"D:20241301", "2025-01-01T00:00:00.000Z"},              // month 13
    {"D:20240001", "2023-12-01T00:00:00.000Z"},              // month 00
    {"D:2024xx15", "2024-01-15T00:00:00.000Z"},              // a bad month, the day still read
    {"D:202406", "2024-06-01T00:00:00.000Z"},
    {"D:20240", "2024-01-01T00:00:00.000Z"},
    {"D:", "1970-01-01T00:00:00.000Z"},
    {"", "1970-01-01T00:00:00.000Z"},
    {"D:99", "1970-01-01T00:00:00.000Z"},
    {"yesterday", "1970-01-01T00:00:00.000Z"},
};

TEST(AnnotationDates, ParsesPdfDates) {
  for (const PdfCase& c : kPdfCases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(format_iso_datetime(parse_pdf_date(c.text)), c.iso);
  }
}

TEST(AnnotationDates, FormatsInstants) {
  EXPECT_EQ(format_iso_datetime(0), "1970-01-01T00:00:00.000Z");
  // Instants before 1970 must be split by rounding down. Cutting towards zero would put -1 ms on
  // day 0 instead of the last millisecond of 31 December 1969.
  EXPECT_EQ(format_iso_datetime(-1), "1969-12-31T23:59:59.999Z");
  // Exactly one day before the epoch: code that takes off a further day for every negative instant
  // would answer 30 December.
  EXPECT_EQ(format_iso_datetime(-86'400'000), "1969-12-31T00:00:00.000Z");
  EXPECT_EQ(format_pdf_date(-1), "D:19691231235959Z");
  // The zone is applied first, 10:00 less two hours being 08:00, and the 999 ms are then cut off,
  // not rounded up to second 08.
  EXPECT_EQ(format_pdf_date(*parse_iso_datetime("2024-05-01T10:00:07.999+02:00")), "D:20240501080007Z");
  EXPECT_EQ(format_pdf_date(*parse_iso_datetime("0042-01-02")), "D:00420102000000Z");
  // The sign counts towards the four places of the year: -1 is written "-001", followed by "0101"
  // for the month and day. Year 10000 below simply takes five digits.
  EXPECT_EQ(format_pdf_date(*parse_iso_datetime("-000001-01-01")), "D:-0010101000000Z");
  EXPECT_EQ(format_pdf_date(*parse_iso_datetime("+010000-01-01")), "D:100000101000000Z");
  // A written date reads back to the same second.
  const int64_t t = *parse_iso_datetime("2031-07-04T12:34:56.789Z");
  // A PDF date holds whole seconds, so the 789 ms are lost on the way out and back.
  EXPECT_EQ(parse_pdf_date(format_pdf_date(t)), t - 789);
}

TEST(AnnotationDates, CalendarArithmetic) {
  // utc_milliseconds counts months from 0, while the day of the month starts at 1.
  EXPECT_EQ(utc_milliseconds(1970, 0, 1, 0, 0, 0, 0), 0);
  // Months outside 0 to 11 carry into the year: month 12 of 1970 is January 1971, and -1 is
  // December 1969.
  EXPECT_EQ(utc_milliseconds(1970, 12, 1, 0, 0, 0, 0), utc_milliseconds(1971, 0, 1, 0, 0, 0, 0));
  EXPECT_EQ(utc_milliseconds(1970, -1, 1, 0, 0, 0, 0), utc_milliseconds(1969, 11, 1, 0, 0, 0, 0));
  // Day 0 is the last day of the month before, so day 0 of March 2000 is 29 February.
  EXPECT_EQ(utc_milliseconds(2000, 1, 29, 0, 0, 0, 0), utc_milliseconds(2000, 2, 0, 0, 0, 0, 0));
  EXPECT_EQ(days_to_civil_date(0), (CivilDate{1970, 1, 1}));
  EXPECT_EQ(days_to_civil_date(-1), (CivilDate{1969, 12, 31}));
  // 1 January 2000 is day 10,957 (30 × 365 plus 7 leap days); 59 days later is 29 February, day
  // 11,016.
  EXPECT_EQ(days_to_civil_date(11'016), (CivilDate{2000, 2, 29}));
  EXPECT_EQ(days_to_civil_date(-719'528), (CivilDate{0, 1, 1}));
  // Every day of four centuries (one whole era) round-trips.
  for (int64_t day = -146'097; day <= 146'097; ++day) {
    const CivilDate d = days_to_civil_date(day);
    // CivilDate counts months from 1 and utc_milliseconds from 0, hence the subtraction. The
    // assertion is fatal, so a broken conversion stops at its first bad day instead of reporting
    // thousands.
    ASSERT_EQ(utc_milliseconds(d.year, d.month - 1, d.day, 0, 0, 0, 0), day * kMsPerDay) << day;
  }
}

TEST(AnnotationDates, ReadsFixedDigitFields) {
  // Reading starts after the "x". A successful read moves pos past its digits, from 1 to 5; a
  // failed one at the "y" must leave pos where it was, so that a caller can try something else
  // there.
  size_t pos = 1;
  EXPECT_EQ(read_fixed_digits("x2024y", pos, 4), 2024);
  EXPECT_EQ(pos, 5u);
  EXPECT_EQ(read_fixed_digits("x2024y", pos, 1), std::nullopt);
  EXPECT_EQ(pos, 5u);
  // A field that runs past the end, starts beyond it or contains a character other than a digit
  // gives nothing, never a shorter number.
  EXPECT_EQ(parse_digit_field("12", 1, 2), std::nullopt);
  EXPECT_EQ(parse_digit_field("12", 3, 1), std::nullopt);
  EXPECT_EQ(parse_digit_field("1-2", 0, 3), std::nullopt);
}

}  // namespace
}  // namespace tesk::pdf
