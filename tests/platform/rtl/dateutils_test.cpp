/*
 * Tests the date and time library against fixed day numbers, where day 0 is 30 December 1899 and
 * the fraction of a day is the time. Encoding and decoding are checked in both directions,
 * including the rule that dates before day 0 count their time forward from that day's midnight.
 * The tests also cover calendar rules, month arithmetic and the local clock. Formatting is checked
 * against a table of patterns, with custom settings and self-referring settings. Parsing with
 * StrToDate and StrToTime is checked for good input and for the exact error text on bad input.
 */
#include <cmath>
#include <ctime>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/rtl/dateutils.h"

namespace {

TEST(DateEncoding, KnownDayNumbers) {
  // These encodings pin the epoch: 30 December 1899 is day 0, and each calendar day adds or
  // subtracts exactly 1.
  EXPECT_EQ(EncodeDate(1899, 12, 30), 0.0);
  EXPECT_EQ(EncodeDate(1899, 12, 31), 1.0);
  EXPECT_EQ(EncodeDate(1899, 12, 29), -1.0);
  EXPECT_EQ(EncodeDate(2000, 1, 1), 36526.0);
  EXPECT_EQ(EncodeDate(2003, 7, 9), 37811.0);
  EXPECT_EQ(EncodeDate(1, 1, 1), -693593.0);
  EXPECT_EQ(EncodeDate(9999, 12, 31), 2958465.0);
  // Time is a fraction of 86400000 milliseconds, so 6:00 is a quarter of a day.
  EXPECT_EQ(EncodeTime(6, 0, 0, 0), 0.25);
  EXPECT_EQ(EncodeTime(18, 0, 0, 0), 0.75);
  EXPECT_DOUBLE_EQ(EncodeTime(23, 59, 59, 999), 86399999.0 / 86400000.0);
}

TEST(DateEncoding, NegativeDatesCountTheTimeForward) {
  // Day -1 plus a quarter day forward is written as -1 - 0.25, because the fraction takes the sign
  // of the day part.
  EXPECT_EQ(EncodeDateTime(1899, 12, 29, 6, 0, 0, 0), -1.25);
  EXPECT_EQ(EncodeDateTime(1899, 12, 30, 12, 0, 0, 0), 0.5);
  Word y, m, d, h, n, s, ms;
  // Going the other way, -1.75 has day part -1 (29 December) and a 0.75 fraction, which is 18:00.
  DecodeDateTime(-1.75, y, m, d, h, n, s, ms);
  EXPECT_EQ((std::vector<Word>{y, m, d, h, n, s, ms}), (std::vector<Word>{1899, 12, 29, 18, 0, 0, 0}));
  DecodeDateTime(-0.5, y, m, d, h, n, s, ms);  // day 0 counted from either side
  EXPECT_EQ((std::vector<Word>{y, m, d, h}), (std::vector<Word>{1899, 12, 30, 12}));
}

TEST(DateEncoding, RejectsInvalidArguments) {
  // Each entry is out of range for the year, month or day, or names a day the month lacks; 1900 is
  // not a leap year.
  const Word badDates[][3] = {{0, 1, 1},     {10000, 1, 1}, {2003, 0, 1},  {2003, 13, 1},
                              {2003, 1, 0},  {2003, 2, 29}, {1900, 2, 29}, {2003, 4, 31}};
  for (const auto& b : badDates) {
    try {
      EncodeDate(b[0], b[1], b[2]);
      ADD_FAILURE() << b[0] << "-" << b[1] << "-" << b[2];
    } catch (const EConvertError& e) {
      EXPECT_EQ(e.Message(), "Invalid argument to date encode");
    }
    // The value is preset so the check below can prove that a failed TryEncodeDate leaves its
    // output untouched.
    TDateTime unused = 123;
    EXPECT_FALSE(TryEncodeDate(b[0], b[1], b[2], unused));
    EXPECT_EQ(unused, 123);
  }
  // Each time is one past the largest allowed hour, minute, second or millisecond.
  const Word badTimes[][4] = {{24, 0, 0, 0}, {0, 60, 0, 0}, {0, 0, 60, 0}, {0, 0, 0, 1000}};
  for (const auto& b : badTimes) {
    try {
      EncodeTime(b[0], b[1], b[2], b[3]);
      ADD_FAILURE() << b[0] << ":" << b[1] << ":" << b[2] << "." << b[3];
    } catch (const EConvertError& e) {
      EXPECT_EQ(e.Message(), "Invalid argument to time encode");
    }
  }
}

TEST(DateEncoding, CalendarRules) {
  EXPECT_FALSE(IsLeapYear(1900));
  EXPECT_TRUE(IsLeapYear(2000));
  EXPECT_TRUE(IsLeapYear(2004));
  EXPECT_FALSE(IsLeapYear(2003));
  EXPECT_EQ(DaysInMonth(2000, 2), 29);
  EXPECT_EQ(DaysInMonth(1900, 2), 28);
  EXPECT_EQ(DaysInMonth(2003, 4), 30);
  EXPECT_EQ(DaysInMonth(2003, 12), 31);
  EXPECT_EQ(DaysInMonth(2003, 13), 0);
  // DayOfWeek counts from 1 for Sunday, so Wednesday is 4 and Saturday is 7.
  EXPECT_EQ(DayOfWeek(EncodeDate(2003, 7, 9)), 4);  // Wednesday
  EXPECT_EQ(DayOfWeek(0), 7);                        // Saturday
  EXPECT_EQ(DayOfWeek(-1), 6);
  EXPECT_EQ(DayOfWeek(EncodeDate(1, 1, 1)), 2);      // Monday
}

TEST(DateEncoding, EveryDayRoundTripsAndWeekdaysCycle) {
  const TDateTime first = EncodeDate(1, 1, 1);
  const TDateTime last = EncodeDate(9999, 12, 31);
  // Starts from the weekday before the first day, wrapping Sunday (1) back to Saturday (7), so the
  // first step of the loop also passes the cycle check.
  Word prevDow = static_cast<Word>(DayOfWeek(first) == 1 ? 7 : DayOfWeek(first) - 1);
  for (TDateTime day = first; day <= last; day += 1) {
    Word y, m, d;
    // Adding 0.75 away from zero keeps the integer part on the same day for negative values too,
    // so rounding cannot move the decoded date to a neighbouring day.
    DecodeDate(day >= 0 ? day + 0.75 : day - 0.75, y, m, d);  // 18:00 that day
    TDateTime back;
    ASSERT_TRUE(TryEncodeDate(y, m, d, back)) << day;
    ASSERT_EQ(back, day);
    Word dow = DayOfWeek(day);
    // The weekday must advance by one and wrap, so 7 is followed by 1.
    ASSERT_EQ(dow, prevDow % 7 + 1) << day;
    prevDow = dow;
  }
}

TEST(DateEncoding, DecodingRoundsToTheMillisecond) {
  Word y, m, d, h, n, s, ms;
  // Decoding rounds to whole milliseconds, so 1e-10 before day 1 rounds up to 31 December at
  // 00:00:00.000 instead of 23:59:59.999.
  DecodeDateTime(1.0 - 1e-10, y, m, d, h, n, s, ms);  // a hair before midnight
  EXPECT_EQ((std::vector<Word>{y, m, d, h, n, s, ms}), (std::vector<Word>{1899, 12, 31, 0, 0, 0, 0}));
  const TDateTime t = EncodeDateTime(2003, 7, 9, 14, 5, 7, 45);
  DecodeDateTime(t, y, m, d, h, n, s, ms);
  EXPECT_EQ((std::vector<Word>{y, m, d, h, n, s, ms}), (std::vector<Word>{2003, 7, 9, 14, 5, 7, 45}));
  // A value past the last valid day decodes to all zeros rather than to a wrapped date.
  DecodeDate(1e12, y, m, d);  // beyond year 9999
  EXPECT_EQ((std::vector<Word>{y, m, d}), (std::vector<Word>{0, 0, 0}));
}

TEST(DateEncoding, IncMonthClipsTheDayAndKeepsTheTime) {
  struct Case {
    TDateTime from;
    Integer months;
    TDateTime to;
  };
  // A day past the end of the target month is clipped: 31 January plus one month is 29 February in
  // the leap year 2004 but 28 February in 2005. Minus 25 months from January 2003 is two years and
  // one month back, which gives December 2000.
  const Case cases[] = {
      {EncodeDate(2004, 1, 31), 1, EncodeDate(2004, 2, 29)},
      {EncodeDate(2004, 1, 31), 13, EncodeDate(2005, 2, 28)},
      {EncodeDate(2003, 3, 31), -1, EncodeDate(2003, 2, 28)},
      {EncodeDate(2003, 12, 15), 1, EncodeDate(2004, 1, 15)},
      {EncodeDate(2003, 1, 15), -1, EncodeDate(2002, 12, 15)},
      {EncodeDate(2003, 1, 15), -25, EncodeDate(2000, 12, 15)},
      {EncodeDateTime(2003, 1, 15, 6, 0, 0, 0), 2, EncodeDateTime(2003, 3, 15, 6, 0, 0, 0)},
      {EncodeDateTime(1899, 12, 29, 6, 0, 0, 0), -1, EncodeDateTime(1899, 11, 29, 6, 0, 0, 0)},
  };
  for (const Case& c : cases) EXPECT_EQ(IncMonth(c.from, c.months), c.to) << c.from << " + " << c.months;
  // Moving past 31 December 9999 raises instead of wrapping.
  EXPECT_THROW(IncMonth(EncodeDate(9999, 12, 1), 1), EConvertError);
}

TEST(DateEncoding, NowIsLocalWallClockTime) {
  std::time_t before = std::time(nullptr);
  TDateTime now = Now();
  std::tm tm{};
  localtime_r(&before, &tm);
  // The expected value has no milliseconds and is taken before Now, so Now can only be equal or
  // later.
  TDateTime expected = EncodeDateTime(static_cast<Word>(tm.tm_year + 1900), static_cast<Word>(tm.tm_mon + 1),
                                      static_cast<Word>(tm.tm_mday), static_cast<Word>(tm.tm_hour),
                                      static_cast<Word>(tm.tm_min), static_cast<Word>(tm.tm_sec), 0);
  EXPECT_GE(now, expected);
  // A gap of up to five seconds allows for slow test machines.
  EXPECT_LT(now - expected, 5.0 / SecsPerDay);
  // Date must have no fractional part, and Time must lie in [0, 1).
  EXPECT_EQ(Date(), std::floor(Date()));
  EXPECT_GE(Time(), 0.0);
  EXPECT_LT(Time(), 1.0);
}

struct DateFormatCase {
  const char* pattern;
  const char* expected;
};

// Each parameter is one pattern and the text it must produce for the same fixed moment.
class FormatDateTimeTable : public ::testing::TestWithParam<DateFormatCase> {};

// Wednesday 9 July 2003, 14:05:07.045.
TEST_P(FormatDateTimeTable, AfternoonValue) {
  const TDateTime t = EncodeDateTime(2003, 7, 9, 14, 5, 7, 45);
  EXPECT_EQ(FormatDateTime(GetParam().pattern, t), GetParam().expected) << GetParam().pattern;
}

// Repeated letters pick wider forms, such as mm versus m and dddd versus ddd. Both c and the empty
// pattern give the short date and long time. am/pm keeps the case written in the pattern, while
// ampm uses the settings' strings. Quoted text is copied as written and does not break the rule
// that mm after h means minutes. A d in between does break it, so mm after d is the month.
// Characters the formatter does not know, such as # and Q, are copied unchanged.
INSTANTIATE_TEST_SUITE_P(
    Patterns, FormatDateTimeTable,
    ::testing::Values(DateFormatCase{"yyyy-mm-dd hh:nn:ss.zzz", "2003-07-09 14:05:07.045"},
                      DateFormatCase{"d/m/yy", "9/7/03"}, DateFormatCase{"ddd, mmm d", "Wed, Jul 9"},
                      DateFormatCase{"dddd mmmm", "Wednesday July"}, DateFormatCase{"ddddd", "7/9/2003"},
                      DateFormatCase{"dddddd", "Wednesday, July 09, 2003"},
                      DateFormatCase{"c", "7/9/2003 2:05:07 PM"}, DateFormatCase{"", "7/9/2003 2:05:07 PM"},
                      DateFormatCase{"h:mm am/pm", "2:05 pm"}, DateFormatCase{"hh:mm AM/PM", "02:05 PM"},
                      DateFormatCase{"h A/P", "2 P"}, DateFormatCase{"h:nn ampm", "2:05 PM"},
                      DateFormatCase{"hh:mm", "14:05"}, DateFormatCase{"HH:MM:SS", "14:05:07"},
                      DateFormatCase{"h:m:s z", "14:5:7 45"}, DateFormatCase{"t|tt", "2:05 PM|2:05:07 PM"},
                      DateFormatCase{"hh:mm:ss am/pm", "02:05:07 pm"}, DateFormatCase{"mmmm yyyy", "July 2003"},
                      DateFormatCase{"'Today is' dddd", "Today is Wednesday"},
                      DateFormatCase{"\"h\" h 'mm' mm", "h 14 mm 05"},  // quotes do not end "minutes after h"
                      DateFormatCase{"h d mm", "14 9 07"}, DateFormatCase{"yyyy#Q", "2003#Q"},
                      DateFormatCase{"y|yyy", "03|2003"}, DateFormatCase{"aaa aaaa", "Wed Wednesday"},
                      DateFormatCase{"h 'am/pm' hh", "14 am/pm 14"}));

TEST(FormatDateTime, MidnightNoonAndDateOnlyValues) {
  // Midnight shows as 12 am and noon as 12 pm in 12-hour form.
  EXPECT_EQ(FormatDateTime("hh:mm:ss am/pm", EncodeTime(0, 0, 0, 0)), "12:00:00 am");
  EXPECT_EQ(FormatDateTime("hh:mm:ss am/pm", EncodeTime(12, 0, 0, 0)), "12:00:00 pm");
  EXPECT_EQ(FormatDateTime("h:mm a/p", EncodeTime(23, 59, 0, 0)), "11:59 p");
  EXPECT_EQ(DateTimeToStr(EncodeDate(2003, 7, 9)), "7/9/2003");
  EXPECT_EQ(DateToStr(EncodeDateTime(2003, 7, 9, 10, 0, 0, 0)), "7/9/2003");
  EXPECT_EQ(TimeToStr(EncodeTime(9, 3, 4, 0)), "9:03:04 AM");
  // The negative value formats as 29 December at 06:00, following the forward-counting time rule.
  EXPECT_EQ(FormatDateTime("yyyy-mm-dd hh:nn", -1.25), "1899-12-29 06:00");
}

TEST(FormatDateTime, UsesTheSettingsNamesAndSeparators) {
  TFormatSettings fr;
  fr.DateSeparator = '.';
  fr.TimeSeparator = 'h';
  fr.ShortDateFormat = "dd/mm/yyyy";
  // Name arrays are zero-based, so Wednesday (DayOfWeek 4) is index 3 and July is index 6.
  fr.LongDayNames[3] = "mercredi";
  fr.LongMonthNames[6] = "juillet";
  fr.TimeAMString = "matin";
  fr.TimePMString = "soir";
  const TDateTime t = EncodeDateTime(2003, 7, 9, 14, 5, 7, 0);
  // The slash and the colon in a pattern stand for the settings' date and time separators, so they
  // are replaced rather than copied.
  EXPECT_EQ(FormatDateTime("mm/dd/yyyy", t, fr), "07.09.2003");
  EXPECT_EQ(FormatDateTime("ddddd", t, fr), "09.07.2003");
  EXPECT_EQ(FormatDateTime("dddd d mmmm", t, fr), "mercredi 9 juillet");
  EXPECT_EQ(FormatDateTime("hh:nn ampm", t, fr), "02h05 soir");
  // Settings that refer to themselves stop instead of recursing for ever.
  fr.ShortDateFormat = "ddddd";
  // With a short format that names itself, the result is empty and the call returns instead of
  // recursing.
  EXPECT_EQ(FormatDateTime("ddddd", t, fr), "");
}

TEST(StrToDate, ReadsInTheShortFormatsOrder) {
  EXPECT_EQ(StrToDate("7/9/2003"), EncodeDate(2003, 7, 9));
  EXPECT_EQ(StrToDate(" 12/31/1999 "), EncodeDate(1999, 12, 31));
  TFormatSettings de;
  de.DateSeparator = '.';
  de.ShortDateFormat = "dd.MM.yyyy";
  // The field order comes from the short format, so day comes first here even though the input has
  // one-digit fields.
  EXPECT_EQ(StrToDate("9.7.2003", de), EncodeDate(2003, 7, 9));
  TFormatSettings iso;
  iso.DateSeparator = '-';
  iso.ShortDateFormat = "yyyy-mm-dd";
  EXPECT_EQ(StrToDate("2003-07-09", iso), EncodeDate(2003, 7, 9));

  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  Word year = static_cast<Word>(tm.tm_year + 1900);
  // A date with no year takes the current local year.
  EXPECT_EQ(StrToDate("2/3"), EncodeDate(year, 2, 3));
  TFormatSettings thisCentury;
  thisCentury.TwoDigitYearCenturyWindow = 0;
  // A window of 0 puts two-digit years in the current century.
  EXPECT_EQ(StrToDate("7/9/03", thisCentury), EncodeDate(static_cast<Word>(year / 100 * 100 + 3), 7, 9));
  // A window of 50: two-digit years fall into the 100 years ending 50 years from now.
  const Word pivot = static_cast<Word>(year - 50);
  // For example, in 2025 the pivot is 1975, whose century is 1900, so 99 reads as 1999.
  const Word expected = static_cast<Word>(pivot / 100 * 100 + 99 < pivot ? pivot / 100 * 100 + 199 : pivot / 100 * 100 + 99);
  EXPECT_EQ(StrToDate("1/1/99"), EncodeDate(expected, 1, 1));
  EXPECT_EQ(StrToDate("1/1/0099"), EncodeDate(99, 1, 1));  // four digits are taken as written

  // Rejected: empty or non-numeric text, an invalid month or day, trailing text, the wrong
  // separator, and a missing or empty field after a separator. Each message quotes the input
  // unchanged.
  for (const char* bad : {"", "abc", "13/1/2003", "2/30/2003", "7/9/2003x", "7-9-2003", "7/", "7/9/"}) {
    try {
      StrToDate(bad);
      ADD_FAILURE() << bad;
    } catch (const EConvertError& e) {
      EXPECT_EQ(e.Message(), "'" + std::string(bad) + "' is not a valid date");
    }
  }
}

TEST(StrToTime, ReadsHoursMinutesSecondsAndHalfDays) {
  struct Case {
    const char* text;
    Word h, m, s;
  };
  // A 12-hour suffix maps 12 AM to hour 0 and 12 PM to 12. An hour on its own is accepted, and
  // surrounding spaces are ignored.
  const Case good[] = {{"14:05", 14, 5, 0},   {"2:05:07 PM", 14, 5, 7}, {"12:00 AM", 0, 0, 0},
                       {"12:30 pm", 12, 30, 0}, {"9", 9, 0, 0},         {"9 pm", 21, 0, 0},
                       {" 0:00:59 ", 0, 0, 59}};
  for (const Case& c : good) EXPECT_EQ(StrToTime(c.text), EncodeTime(c.h, c.m, c.s, 0)) << c.text;
  // Rejected: an hour out of range for its form (13 PM, 0 AM), minutes of 60, an empty trailing
  // field, more than three fields, and non-numbers.
  for (const char* bad : {"", "25:00", "13:00 PM", "0 AM", "10:60", "10:", "1:2:3:4", "x"}) {
    try {
      StrToTime(bad);
      ADD_FAILURE() << bad;
    } catch (const EConvertError& e) {
      EXPECT_EQ(e.Message(), "'" + std::string(bad) + "' is not a valid time");
    }
  }
}

}  // namespace
