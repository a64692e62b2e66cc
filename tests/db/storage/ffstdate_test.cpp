/*
 * Tests of engine day numbers, counted from 1 January 1600 as day 0 through 31 December 3999, and
 * of second-of-day times. Each day in that range is checked against the standard library's
 * Gregorian calendar, both ways. The tests also check that invalid or out-of-range dates give -1
 * or zeros, that two-digit years resolve through an epoch, and that values convert to and from the
 * class library's date-time.
 */
#include "db/storage/ffstdate.h"

#include <gtest/gtest.h>

#include <chrono>

namespace {

// Days from 1 January 1600 by the proleptic Gregorian calendar of the
// standard library (the same calendar as Python's datetime).
Integer CivilDays(int y, unsigned m, unsigned d) {
  using namespace std::chrono;
  // Subtracting two sys_days gives a day count. For example, 1 March 1600 gives 60, because 1600
  // is a leap year.
  return Integer((sys_days{year{y} / month{m} / day{d}} - sys_days{year{1600} / January / 1}).count());
}

TEST(EngineDayNumbers, KnownDates) {
  struct Case { Integer d, m, y; TStDate n; } cases[] = {
      {1, 1, 1600, 0},       {29, 2, 1600, 59},      {1, 3, 1600, 60},      {1, 1, 1900, 109573},
      {1, 1, 2000, 146097},  {31, 12, 3999, 876581}, {14, 9, 1752, 55774},  {29, 2, 2024, 154922},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ffDMYtoStDate(c.d, c.m, c.y, 0), c.n) << c.y << "-" << c.m << "-" << c.d;
    Integer d, m, y;
    ffStDateToDMY(c.n, d, m, y);
    EXPECT_EQ(d, c.d);
    EXPECT_EQ(m, c.m);
    EXPECT_EQ(y, c.y);
  }
}

// expected is incremented once per day, so it must equal both the engine's number and the chrono
// count for every date.
TEST(EngineDayNumbers, EveryDayFrom1600To3999MatchesTheCalendar) {
  TStDate expected = 0;
  for (int y = 1600; y <= 3999; ++y) {
    for (Integer m = 1; m <= 12; ++m) {
      const Integer days = ffDaysInMonth(m, y, 0);
      ASSERT_EQ(days, Integer(unsigned(std::chrono::year_month_day_last(
                                  std::chrono::year{y}, std::chrono::month_day_last{std::chrono::month{unsigned(m)}})
                                  .day())));
      for (Integer d = 1; d <= days; ++d, ++expected) {
        ASSERT_EQ(ffDMYtoStDate(d, m, y, 0), expected);
        ASSERT_EQ(expected, CivilDays(y, unsigned(m), unsigned(d)));
        Integer dd, mm, yy;
        ffStDateToDMY(expected, dd, mm, yy);
        ASSERT_TRUE(dd == d && mm == m && yy == y) << expected;
      }
    }
  }
  // The loop ends one past 31 December 3999, which is 876581, so ffcMaxDate is the last valid day.
  EXPECT_EQ(expected, ffcMaxDate + 1);
}

TEST(EngineDayNumbers, InvalidDatesAndRanges) {
  // 1900 and 2100 are not leap years, but 2000 is, as a multiple of 400.
  EXPECT_EQ(ffDMYtoStDate(29, 2, 1900, 0), -1);
  EXPECT_EQ(ffDMYtoStDate(29, 2, 2100, 0), -1);
  EXPECT_NE(ffDMYtoStDate(29, 2, 2000, 0), -1);
  EXPECT_EQ(ffDMYtoStDate(31, 12, 1599, 0), -1);
  EXPECT_EQ(ffDMYtoStDate(1, 1, 4000, 0), -1);
  EXPECT_EQ(ffDMYtoStDate(0, 1, 2000, 0), -1);
  EXPECT_EQ(ffDMYtoStDate(1, 13, 2000, 0), -1);
  EXPECT_EQ(ffDaysInMonth(0, 2000, 0), 0);
  EXPECT_EQ(ffDaysInMonth(2, 4000, 0), 0);
  // The outputs start at 9, so a sum of 0 shows that each one was set to zero.
  Integer d = 9, m = 9, y = 9;
  ffStDateToDMY(-1, d, m, y);
  EXPECT_EQ(d + m + y, 0);
  ffStDateToDMY(ffcMaxDate + 1, d, m, y);
  EXPECT_EQ(d + m + y, 0);
}

TEST(EngineDayNumbers, TwoDigitYearsFollowTheEpoch) {
  // With epoch 1950, two-digit years 50 to 99 fall in the 1900s and 0 to 49 in the 2000s. Years
  // above 99 pass through unchanged.
  EXPECT_EQ(ffResolveEpoch(99, 1950), 1999);
  EXPECT_EQ(ffResolveEpoch(49, 1950), 2049);
  EXPECT_EQ(ffResolveEpoch(50, 1950), 1950);
  EXPECT_EQ(ffResolveEpoch(1776, 1950), 1776);
  EXPECT_EQ(ffDMYtoStDate(1, 1, 99, 1950), ffDMYtoStDate(1, 1, 1999, 0));
  EXPECT_EQ(ffDMYtoStDate(1, 1, 49, 1950), ffDMYtoStDate(1, 1, 2049, 0));
}

TEST(EngineDayNumbers, Times) {
  // Hour 25 gives 90000 seconds, which wraps past 86400 to 3600.
  EXPECT_EQ(ffHMStoStTime(25, 0, 0), 3600);
  EXPECT_EQ(ffHMStoStTime(23, 59, 59), 86399);
  Byte h, m, s;
  ffStTimeToHMS(86399, h, m, s);
  EXPECT_EQ(h, 23);
  EXPECT_EQ(m, 59);
  EXPECT_EQ(s, 59);
  ffStTimeToHMS(-1, h, m, s);
  EXPECT_EQ(h + m + s, 0);
}

TEST(EngineDayNumbers, BridgesToTheClassLibraryDate) {
  // A negative, invalid day or time maps to date-time 0.0.
  EXPECT_EQ(ffStDateToDateTime(-1), 0.0);
  EXPECT_EQ(ffStTimeToDateTime(-1), 0.0);
  EXPECT_EQ(ffStDateToDateTime(146097), EncodeDate(2000, 1, 1));
  EXPECT_EQ(ffStDateToDateTime(0), EncodeDate(1600, 1, 1));
  // The fractional part (.75) is dropped, so only the day comes back.
  EXPECT_EQ(ffDateTimeToStDate(EncodeDate(2000, 1, 1) + 0.75), 146097);
  EXPECT_EQ(ffDateTimeToStDate(EncodeDate(1600, 1, 1)), 0);
  EXPECT_EQ(ffDateTimeToStTime(EncodeTime(12, 0, 0, 0)), 43200);
  // The 999 milliseconds are truncated, giving the last whole second, 86399.
  EXPECT_EQ(ffDateTimeToStTime(EncodeDate(2000, 1, 1) + EncodeTime(23, 59, 59, 999)), 86399);
  // 43200 seconds is half of 86400, so 0.5 of a day.
  EXPECT_DOUBLE_EQ(ffStTimeToDateTime(43200), 0.5);
}

}  // namespace
