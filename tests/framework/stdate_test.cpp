/*
 * Tests the StDate routines. Day numbers count from 0 at 1600-01-01 to MaxDate at 3999-12-31.
 * Every out-of-range or invalid date gives BadDate, and the day of week is then 7. An epoch
 * argument places two-digit years. Times are seconds of the day, and both dates and times convert
 * to and from the class library's date-time values. The first test walks every civil day from
 * ForEachCivilDay, checking round trips and a running checksum against a fixed constant.
 */
#include "framework/stdate.h"

#include <gtest/gtest.h>

#include "platform/rtl/dateutils.h"
#include "support/civil_days.h"

using namespace StDate;

namespace {

// Checksum over every day 1600-01-01 .. 3999-12-31 of
// (day number, year, month, day), as Python's datetime computes it:
//   h = (h * 31 + dn * 1000003 + y * 10000 + m * 100 + d) mod (2^61 - 1)
// with dn = date(y, m, d).toordinal() - date(1600, 1, 1).toordinal().
constexpr UInt64 kPythonChecksum = 1194947599279091216ull;
// The checksum modulus. checksum * 31 can exceed 64 bits, so the step below uses a 128-bit
// intermediate before reducing.
constexpr UInt64 kChecksumModulus = (1ull << 61) - 1;

}  // namespace

TEST(StDateDayNumbers, EveryDayOf1600To3999MatchesTheCivilCalendar) {
  UInt64 checksum = 0;
  Integer count = 0;
  ForEachCivilDay([&](const TCivilDay& c) {
    // An ASSERT inside the lambda returns only from the lambda, so a failure skips the rest of
    // that day's checks while the walk goes on.
    ASSERT_EQ(DayNumberFromDMY(c.day, c.month, c.year, 0), c.dayNumber) << c.year << "-" << c.month << "-" << c.day;
    Integer dd, mm, yy;
    DMYFromDayNumber(c.dayNumber, dd, mm, yy);
    // Packing all three parts into one number compares them at once. For 9 July 2003 it gives
    // 9*1000000 + 7*10000 + 2003 = 9072003.
    ASSERT_EQ(dd * 1000000 + mm * 10000 + yy, c.day * 1000000 + c.month * 10000 + c.year) << c.dayNumber;
    ASSERT_EQ(DayOfWeek(c.dayNumber), c.weekday) << c.dayNumber;
    ASSERT_EQ(DayNumberFromDateTime(DayNumberToDateTime(c.dayNumber)), c.dayNumber);
    const unsigned __int128 next = static_cast<unsigned __int128>(checksum) * 31 + UInt64(c.dayNumber) * 1000003 +
                                   UInt64(c.year) * 10000 + UInt64(c.month) * 100 + UInt64(c.day);
    checksum = static_cast<UInt64>(next % kChecksumModulus);
    ++count;
  });
  // Day numbers run from 0 to MaxDate inclusive, hence MaxDate + 1 days.
  EXPECT_EQ(count, MaxDate + 1);
  EXPECT_EQ(checksum, kPythonChecksum);
}

TEST(StDateDayNumbers, FixedPointsAndInvalidDates) {
  EXPECT_EQ(DayNumberFromDMY(1, 1, 1600, 0), 0);
  // With day 0 a Saturday at 6 and 9 July 2003 a Wednesday at 3, weekdays count from 0 for Sunday.
  EXPECT_EQ(DayOfWeek(0), 6);  // a Saturday
  // 1600 is a leap year: January's 31 days plus 28 put 29 February at 59 and 1 March at 60.
  EXPECT_EQ(DayNumberFromDMY(29, 2, 1600, 0), 59);
  EXPECT_EQ(DayNumberFromDMY(1, 3, 1600, 0), 60);
  EXPECT_EQ(DayNumberFromDMY(31, 12, 3999, 0), MaxDate);
  EXPECT_EQ(DayNumberFromDMY(9, 7, 2003, 0), 147382);
  EXPECT_EQ(DayOfWeekDMY(9, 7, 2003, 0), 3);  // Wednesday

  struct Bad { Integer d, m, y; };
  // Cases cover years on both sides of the range, 29 February in 1900 (not a leap year), day and
  // month bounds, 31 April, and year 99, which epoch 0 leaves below 1600.
  for (const Bad& b : {Bad{1, 1, 4000}, Bad{29, 2, 1900}, Bad{31, 12, 1599}, Bad{0, 1, 2000},
                       Bad{32, 1, 2000}, Bad{1, 0, 2000}, Bad{1, 13, 2000}, Bad{31, 4, 2000},
                       Bad{1, 1, 99}}) {
    EXPECT_EQ(DayNumberFromDMY(b.d, b.m, b.y, 0), BadDate) << b.d << "." << b.m << "." << b.y;
    EXPECT_EQ(DayOfWeekDMY(b.d, b.m, b.y, 0), 7);
  }
  Integer d = 9, m = 9, y = 9;
  DMYFromDayNumber(BadDate, d, m, y);
  EXPECT_EQ(d + m + y, 0);
  DMYFromDayNumber(-500, d, m, y);
  EXPECT_EQ(d + m + y, 0);
  EXPECT_EQ(DayOfWeek(BadDate), 7);
}

TEST(StDateDayNumbers, LeapYearsAndMonthLengths) {
  for (Integer y : {1600, 2000, 2004, 2400, 3996}) EXPECT_TRUE(IsLeapYear(y)) << y;
  // 4000 and 8000 report false although divisible by 400, so IsLeapYear also keeps to the
  // supported years.
  for (Integer y : {1700, 1800, 1900, 2100, 2001, 4000, 8000}) EXPECT_FALSE(IsLeapYear(y)) << y;
  EXPECT_EQ(DaysInMonth(2, 2000, 0), 29);
  EXPECT_EQ(DaysInMonth(2, 1900, 0), 28);
  EXPECT_EQ(DaysInMonth(4, 2000, 0), 30);
  EXPECT_EQ(DaysInMonth(12, 3999, 0), 31);
  EXPECT_EQ(DaysInMonth(0, 2000, 0), 0);
  EXPECT_EQ(DaysInMonth(13, 2000, 0), 0);
  EXPECT_EQ(DaysInMonth(1, 4000, 0), 0);
  EXPECT_EQ(DaysInMonth(1, 1599, 0), 0);
}

TEST(StDateDayNumbers, EpochPlacesTwoDigitYears) {
  // With epoch 1950, two-digit years below 50 go to the next century and 50 and above stay in
  // 1950's. Epoch 0 leaves the year as given, and four-digit years pass unchanged.
  EXPECT_EQ(ResolveEpoch(49, 1950), 2049);
  EXPECT_EQ(ResolveEpoch(50, 1950), 1950);
  EXPECT_EQ(ResolveEpoch(99, 1900), 1999);
  EXPECT_EQ(ResolveEpoch(0, 1900), 1900);
  EXPECT_EQ(ResolveEpoch(99, 0), 99);
  EXPECT_EQ(ResolveEpoch(2003, 1950), 2003);
  // Year 0 with epoch 2000 resolves to 2000, and 400 Gregorian years hold 146097 days.
  EXPECT_EQ(DayNumberFromDMY(1, 1, 0, 2000), 146097);
  EXPECT_TRUE(ValidDate(29, 2, 0, 2000));
  EXPECT_FALSE(ValidDate(29, 2, 0, 1900));
}

TEST(StDateTimes, SecondsAndParts) {
  // Totals wrap modulo 86400: 25 hours is 90000 seconds, which becomes 3600, and 23:59:60 reaches
  // exactly 86400, which becomes 0.
  EXPECT_EQ(SecondsFromHMS(25, 0, 0), 3600);
  EXPECT_EQ(SecondsFromHMS(23, 59, 59), 86399);
  EXPECT_EQ(SecondsFromHMS(23, 59, 60), 0);
  EXPECT_EQ(SecondsFromHMS(255, 255, 255), (15 * 3600 + 255 * 60 + 255) % 86400);
  Integer h = 1, m = 1, s = 1;
  HMSFromSeconds(45296, h, m, s);
  // 45296 = 12*3600 + 34*60 + 56, packed here as 123456.
  EXPECT_EQ(h * 10000 + m * 100 + s, 123456);
  HMSFromSeconds(BadTime, h, m, s);
  EXPECT_EQ(h + m + s, 0);
}

TEST(StDateDateTimes, BridgesToTheClassLibrary) {
  EXPECT_EQ(DayNumberToDateTime(BadDate), 0.0);
  EXPECT_EQ(TimeSecondsToDateTime(BadTime), 0.0);
  EXPECT_EQ(DayNumberToDateTime(146097), EncodeDate(2000, 1, 1));
  // The date-time value 0.0 falls on 30 December 1899.
  EXPECT_EQ(DayNumberFromDateTime(0.0), DayNumberFromDMY(30, 12, 1899, 0));
  // The time of day is dropped, so 23:59 on the first day is still day 0.
  EXPECT_EQ(DayNumberFromDateTime(EncodeDateTime(1600, 1, 1, 23, 59, 0, 0)), 0);
  EXPECT_EQ(DayNumberFromDateTime(EncodeDate(1599, 12, 31)), BadDate);
  EXPECT_EQ(DayNumberFromDateTime(EncodeDate(4000, 1, 1)), BadDate);
  // The 789 milliseconds are truncated, not rounded.
  EXPECT_EQ(TimeSecondsFromDateTime(EncodeDateTime(2003, 7, 9, 12, 34, 56, 789)), 45296);
  EXPECT_DOUBLE_EQ(TimeSecondsToDateTime(45296), EncodeTime(12, 34, 56, 0));
  // 86400 is past the last second, and unlike BadTime it raises EConvertError instead of giving 0.
  EXPECT_THROW(TimeSecondsToDateTime(86400), EConvertError);
}

TEST(StDateDateTimes, CurrentValuesComeFromTheSystemClock) {
  const TStDate before = DayNumberFromDateTime(Date());
  const TStDate today = CurrentDayNumber();
  const TStDate after = DayNumberFromDateTime(Date());
  // Either reading may match in case midnight passes between the calls.
  EXPECT_TRUE(today == before || today == after);
  const TStTime now = CurrentTimeSeconds();
  EXPECT_GE(now, 0);
  EXPECT_LT(now, 86400);
}
