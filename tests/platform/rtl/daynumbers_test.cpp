#include "platform/rtl/daynumbers.h"

#include <gtest/gtest.h>

#include "support/civil_days.h"

TEST(DayNumbers, EveryDayRoundTripsWithItsWeekday) {
  ForEachCivilDay([](const TCivilDay& c) {
    ASSERT_EQ(DayNumberFromYMD(c.day, c.month, c.year), c.dayNumber) << c.year << "-" << c.month << "-" << c.day;
    Integer d, m, y;
    DayNumberToYMD(c.dayNumber, d, m, y);
    ASSERT_TRUE(d == c.day && m == c.month && y == c.year) << c.dayNumber;
    ASSERT_EQ(DayNumberWeekday(c.dayNumber), c.weekday) << c.dayNumber;
  });
}

TEST(DayNumbers, EdgesOfTheRangeAndOfTheInput) {
  EXPECT_EQ(DayNumberFromYMD(31, 12, 3999), DayNumberMax);
  EXPECT_EQ(DayNumberFromYMD(30, 12, 1899), DayNumberOfDateTimeZero);
  EXPECT_EQ(DayNumberFromYMD(31, 12, 1599), -1);
  EXPECT_EQ(DayNumberFromYMD(1, 1, 4000), -1);
  EXPECT_EQ(DayNumberFromYMD(29, 2, 1900), -1);
  EXPECT_EQ(DayNumberFromYMD(29, 2, 2000), 146156);
  EXPECT_FALSE(DayNumberLeapYear(4000));  // past the range; the rule still holds
  // Past the last day the arithmetic goes on; callers that stop there check.
  Integer d, m, y;
  DayNumberToYMD(DayNumberMax + 1, d, m, y);
  EXPECT_TRUE(d == 1 && m == 1 && y == 4000);
  DayNumberToYMD(-1, d, m, y);
  EXPECT_TRUE(d == 0 && m == 0 && y == 0);
  EXPECT_EQ(DayNumberWeekday(-1), 7);
  // Two-digit years are read from the low 16 bits.
  EXPECT_EQ(DayNumberResolveEpoch(49, 1950), 2049);
  EXPECT_EQ(DayNumberResolveEpoch(50, 1950), 1950);
  // (the comparison with the epoch's year then takes the whole number).
  EXPECT_EQ(DayNumberResolveEpoch(65536 + 5, 1950), 65536 + 5 + 1900);
  EXPECT_EQ(DayNumberResolveEpoch(-1, 1950), -1);
  EXPECT_EQ(DayNumberResolveEpoch(49, 0), 49);
  // Times of day.
  EXPECT_EQ(DaySecondsFromHMS(25, 0, 1), 3601);
  Byte h, n, s;
  DaySecondsToHMS(86399, h, n, s);
  EXPECT_TRUE(h == 23 && n == 59 && s == 59);
  DaySecondsToHMS(86400, h, n, s);
  EXPECT_TRUE(h == 0 && n == 0 && s == 0);
}
