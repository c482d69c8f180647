// TDateTime encoding, decoding, formatting and UTC conversion (tests run with TZ=America/Sao_Paulo).
#include "platform/DateTime.h"

#include <gtest/gtest.h>

#include <limits>

TEST(DateTime, EncodesKnownDays) {
  // Serials count whole days from day 0, with the time as the fraction of a day, so noon is 0.5.
  EXPECT_EQ(EncodeDate(1899, 12, 30), 0);
  EXPECT_EQ(EncodeDate(1900, 1, 1), 2);
  EXPECT_EQ(EncodeDate(1970, 1, 1), 25569);
  EXPECT_EQ(EncodeDate(2024, 2, 29), 45351);
  EXPECT_DOUBLE_EQ(EncodeTime(12, 0, 0), 0.5);
}

TEST(DateTime, RejectsInvalidCalendarValues) {
  // d starts at 7 so that the final check proves failed TryEncode calls leave their output
  // untouched.
  TDateTime d = 7;
  EXPECT_FALSE(TryEncodeDate(2023, 2, 29, d));
  EXPECT_FALSE(TryEncodeDate(2023, 13, 1, d));
  EXPECT_FALSE(TryEncodeDate(2023, 0, 1, d));
  EXPECT_FALSE(TryEncodeTime(24, 0, 0, 0, d));
  EXPECT_FALSE(TryEncodeTime(0, 60, 0, 0, d));
  EXPECT_EQ(d, 7);
  EXPECT_THROW(EncodeDate(2023, 2, 30), std::invalid_argument);
}

TEST(DateTime, DecodeRoundTripsToTheMillisecond) {
  // 23:59:59.999 checks that the day fraction decodes back without rounding into the next second
  // or day.
  const DateTimeFields f{2026, 12, 31, 23, 59, 59, 999};
  const DateTimeFields g = DecodeDateTime(EncodeDateTime(f));
  EXPECT_EQ(g.year, 2026); EXPECT_EQ(g.month, 12); EXPECT_EQ(g.day, 31);
  EXPECT_EQ(g.hour, 23); EXPECT_EQ(g.minute, 59); EXPECT_EQ(g.second, 59); EXPECT_EQ(g.millisecond, 999);
  // DayOfWeek runs from 1 to 7, and Saturday is 7.
  EXPECT_EQ(DayOfWeek(EncodeDate(2026, 12, 12)), 7);  // a Saturday
}

TEST(DateTime, FormatsWithRegionalNamesAndSeparators) {
  const TDateTime t = EncodeDateTime({2026, 3, 5, 7, 8, 9, 45});
  // mm right after hh is minutes, as nn is; elsewhere mm is the month. zzz pads milliseconds to
  // three digits, one-letter codes drop the leading zero, quoted text is copied as written, and
  // mmm, mmmmm and dddd give regional names.
  EXPECT_EQ(FormatDateTime("dd/mm/yyyy hh:mm:ss", t), "05/03/2026 07:08:09");
  EXPECT_EQ(FormatDateTime("dd/mm hh:nn:ss:zzz", t), "05/03 07:08:09:045");
  EXPECT_EQ(FormatDateTime("mmmmm-yyyy", t), "março-2026");
  EXPECT_EQ(FormatDateTime("mm-yyyy", t), "03-2026");
  EXPECT_EQ(FormatDateTime("d/m/yy 'às' h", t), "5/3/26 às 7");
  EXPECT_EQ(FormatDateTime("dddd, mmm", t), "quinta-feira, mar");
}

TEST(DateTime, LocalToUtcUsesTheZoneRulesOfThatMoment) {
  // Sao Paulo is UTC-3 today; in January 2018 it kept daylight saving time (UTC-2).
  const DateTimeFields now = DecodeDateTime(LocalToUtc(EncodeDateTime({2026, 12, 12, 22, 30, 0, 250})));
  // Three hours ahead crosses midnight, so the day changes while the minutes and milliseconds
  // stay.
  EXPECT_EQ(now.day, 13); EXPECT_EQ(now.hour, 1); EXPECT_EQ(now.minute, 30); EXPECT_EQ(now.millisecond, 250);
  const DateTimeFields dst = DecodeDateTime(LocalToUtc(EncodeDateTime({2018, 1, 10, 12, 0, 0, 0})));
  // Noon under a two-hour offset is 14:00 UTC.
  EXPECT_EQ(dst.hour, 14);
}

TEST(DateTime, NowFollowsThePinnedClock) {
  Clock::SetNowForTests(std::chrono::system_clock::from_time_t(1765574400));  // 2025-12-12 21:20 UTC
  // Now is read before the clock is unpinned and the checks run afterwards, so the pin cannot
  // outlive this test.
  const DateTimeFields f = DecodeDateTime(Now());
  Clock::SetNowForTests(std::nullopt);
  EXPECT_EQ(f.year, 2025); EXPECT_EQ(f.month, 12); EXPECT_EQ(f.day, 12);
  EXPECT_EQ(f.hour, 18); EXPECT_EQ(f.minute, 20);
}

TEST(DateTime, ValuesOutsideTheCalendarDecodeAsDayZero) {
  struct Case {
    double value;
    const char* text;
  } cases[] = {
      {-693593.0, "01/01/0001 00:00:00.000"},
      {-693593.5, "01/01/0001 12:00:00.000"},
      {2958465.5, "31/12/9999 12:00:00.000"},
      {-693594.0, "30/12/1899 00:00:00.000"},
      {2958466.0, "30/12/1899 00:00:00.000"},
      {1e19, "30/12/1899 00:00:00.000"},  // beyond any 64-bit integer
      {-1e300, "30/12/1899 00:00:00.000"},
      {std::numeric_limits<double>::infinity(), "30/12/1899 00:00:00.000"},
      {std::numeric_limits<double>::quiet_NaN(), "30/12/1899 00:00:00.000"},
  };
  // The valid span runs from -693593 to just below 2958466. Within it, a negative value's fraction
  // still counts forward, so -693593.5 is noon. Anything outside, including infinity and NaN,
  // reads as day 0 at midnight and still gets a weekday in range.
  for (const Case& c : cases) {
    EXPECT_EQ(FormatDateTime("dd/mm/yyyy hh:nn:ss.zzz", c.value), c.text) << c.value;
    EXPECT_GE(DayOfWeek(c.value), 1);
    EXPECT_LE(DayOfWeek(c.value), 7);
  }
  // 1e19 is not truncated into some other day; it takes day 0's weekday.
  EXPECT_EQ(DayOfWeek(1e19), DayOfWeek(0));
}
