/*
 * Checks the day-number calendar routines against a civil calendar for every day from 1600 to
 * 3999. It then covers fixed points, invalid input, the two-digit year epoch, adding months with
 * clamping, and conversion to and from seconds of the day. Day numbers count from 1 January 1600
 * as 0, and BadDate and BadTime are the failure values.
 */
#include "controls/ovcdate.h"

#include <gtest/gtest.h>

#include "support/civil_days.h"

using namespace OvcDate;

TEST(OvcDateDayNumbers, EveryDayOf1600To3999MatchesTheCivilCalendar) {
  ForEachCivilDay([](const TCivilDay& c) {
    ASSERT_EQ(DayNumberFromDMY(c.day, c.month, c.year, 0), c.dayNumber) << c.year << "-" << c.month << "-" << c.day;
    Integer dd, mm, yy;
    DMYFromDayNumber(c.dayNumber, dd, mm, yy);
    // Packing day, month and year into one number lets a single assertion compare all three: 5
    // January 1996 packs to 5011996.
    ASSERT_EQ(dd * 1000000 + mm * 10000 + yy, c.day * 1000000 + c.month * 10000 + c.year) << c.dayNumber;
    ASSERT_EQ(DayOfWeekOf(c.dayNumber), c.weekday) << c.dayNumber;
  });
}

TEST(OvcDateDayNumbers, FixedPointsInvalidDatesAndEpochs) {
  EXPECT_EQ(DayNumberFromDMY(1, 1, 1600, 0), 0);
  // Day number 0 has weekday 6, while invalid input below gives 7.
  EXPECT_EQ(DayOfWeekOf(0), 6);
  // 1600 is a leap year, so 29 February is day 59 and 1 March day 60.
  EXPECT_EQ(DayNumberFromDMY(29, 2, 1600, 0), 59);
  EXPECT_EQ(DayNumberFromDMY(1, 3, 1600, 0), 60);
  EXPECT_EQ(DayNumberFromDMY(31, 12, 3999, 0), MaxDate);
  EXPECT_EQ(DayNumberFromDMY(1, 1, 4000, 0), BadDate);
  EXPECT_EQ(DayNumberFromDMY(29, 2, 1900, 0), BadDate);
  // With epoch 0 a two-digit year is not moved into any century, and year 99 lies before 1600.
  EXPECT_EQ(DayNumberFromDMY(1, 1, 99, 0), BadDate);  // epoch 0 keeps the year at 99
  EXPECT_EQ(DayOfWeekOfDMY(29, 2, 1900, 0), 7);
  EXPECT_EQ(DayOfWeekOf(BadDate), 7);
  for (Integer y : {1600, 2000}) EXPECT_TRUE(IsLeapYear(y));
  for (Integer y : {1700, 1800, 1900}) EXPECT_FALSE(IsLeapYear(y));
  // With epoch 1950, the years 50 to 99 land in 1950 to 1999 and 0 to 49 in 2000 to 2049, so 49
  // gives 2049.
  EXPECT_EQ(ResolveEpochYear(49, 1950), 2049);
  EXPECT_EQ(ResolveEpochYear(50, 1950), 1950);
  // Every two-digit year lands within the hundred years that start at the epoch.
  for (Integer y = 0; y < 100; ++y) {
    EXPECT_GE(ResolveEpochYear(y, 1900), 1900);
    EXPECT_LE(ResolveEpochYear(y, 1900), 1999);
  }
  EXPECT_EQ(DayNumberFromDMY(5, 1, 96, 1900), DayNumberFromDMY(5, 1, 1996, 0));
  EXPECT_EQ(DaysInMonth(2, 0, 2000), 29);
  // An invalid month has zero days.
  EXPECT_EQ(DaysInMonth(13, 2000, 0), 0);
  Integer d = 1, m = 1, y = 1;
  // Decoding BadDate sets all three parts to 0.
  DMYFromDayNumber(BadDate, d, m, y);
  EXPECT_EQ(d + m + y, 0);
  // From 1600 to 2000 is 400 Gregorian years, or 146097 days, so 1 January 2000 is day 146097.
  EXPECT_EQ(DayNumberFromDateTime(EncodeDate(2000, 1, 1)), 146097);
  EXPECT_EQ(DayNumberFromDateTime(EncodeDate(1599, 12, 31)), BadDate);
}

TEST(OvcDateDayNumbers, AddMonthsClampsToTheMonthsEnd) {
  struct Case {
    Integer d, m, y, months, years;
    Integer ed, em, ey;  // expected; ey 0 = BadDate
  };
  const Case cases[] = {
      {31, 1, 2003, 1, 0, 28, 2, 2003},     {31, 1, 2004, 1, 0, 29, 2, 2004},
      {31, 3, 2003, -1, 0, 28, 2, 2003},    {29, 2, 2000, 0, 1, 28, 2, 2001},
      {29, 2, 2000, 0, 4, 29, 2, 2004},     {15, 11, 2003, 3, 0, 15, 2, 2004},
      {31, 12, 2003, 14, 0, 28, 2, 2005},   {15, 1, 2003, -13, 0, 15, 12, 2001},
      {30, 4, 2003, 1, 0, 30, 5, 2003},     {31, 5, 2003, 1, 0, 30, 6, 2003},
      {31, 12, 3999, 1, 0, 0, 0, 0},        {1, 1, 1600, -1, 0, 0, 0, 0},
      {1, 1, 2000, 0, 2000, 0, 0, 0},       {31, 10, 2003, -12, -1, 31, 10, 2001},
  };
  for (const Case& c : cases) {
    // Adds months and years and, when the target month is shorter, clamps the day to that month's
    // last day: 31 January 2003 plus one month gives 28 February. A result past 3999 or before
    // 1600 is BadDate.
    const TOvcDate result = AddMonthsClamped(DayNumberFromDMY(c.d, c.m, c.y, 0), c.months, c.years);
    const TOvcDate expected = c.ey ? DayNumberFromDMY(c.ed, c.em, c.ey, 0) : BadDate;
    EXPECT_EQ(result, expected) << c.d << "." << c.m << "." << c.y << " + " << c.months << "m "
                                << c.years << "y";
  }
  EXPECT_EQ(AddMonthsClamped(BadDate, 1, 0), BadDate);
}

TEST(OvcDateTimes, SecondsAndParts) {
  // Hours wrap at 24, so 25 hours counts as 1, giving 3600 seconds.
  EXPECT_EQ(HMSToSeconds(25, 0, 0), 3600);
  EXPECT_EQ(HMSToSeconds(23, 59, 59), 86399);
  Byte h = 9, m = 9, s = 9;
  // 45296 is 12·3600 + 34·60 + 56, which packs to 123456.
  SecondsToHMS(45296, h, m, s);
  EXPECT_EQ(h * 10000 + m * 100 + s, 123456);
  SecondsToHMS(BadTime, h, m, s);
  EXPECT_EQ(h + m + s, 0);
  // A count beyond one day decodes to all zeros, as BadTime does.
  SecondsToHMS(86400 * 20, h, m, s);
  EXPECT_EQ(h + m + s, 0);
  EXPECT_TRUE(ValidTime(23, 59, 59));
  EXPECT_TRUE(ValidTime(0, 0, 0));
  EXPECT_FALSE(ValidTime(24, 0, 0));
  EXPECT_FALSE(ValidTime(0, 60, 0));
  EXPECT_FALSE(ValidTime(0, 0, 60));
  EXPECT_FALSE(ValidTime(-1, 0, 0));
}

TEST(OvcDateDefaults, DefaultYearAndMonthAreToday) {
  Word y, m, d;
  // DefaultYear and DefaultMonth match today's date.
  DecodeDate(Date(), y, m, d);
  EXPECT_EQ(DefaultYear, y);
  EXPECT_EQ(DefaultMonth, m);
}
