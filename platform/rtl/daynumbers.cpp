/*
 * Converts between dates and day numbers counted from 1 January 1600, and gives weekdays and
 * seconds of the day. Both date conversions count years from March, so each leap day falls at the
 * end of a year; January and February 1600 lie before the first March and are handled on their
 * own.
 */
#include "platform/rtl/daynumbers.h"

bool DayNumberLeapYear(Integer year) {
  return year % 4 == 0 && year % 4000 != 0 && (year % 100 != 0 || year % 400 == 0);
}

Integer DayNumberResolveEpoch(Integer year, Integer epoch) {
  if (static_cast<Word>(year) >= 100) return year;
  const Integer century = (epoch / 100) * 100;
  return year < epoch % 100 ? year + century + 100 : year + century;
}

Integer DayNumberDaysInMonth(Integer month, Integer year) {
  if (year < DayNumberMinYear || year > DayNumberMaxYear) return 0;
  switch (month) {
    case 1: case 3: case 5: case 7: case 8: case 10: case 12:
      return 31;
    case 4: case 6: case 9: case 11:
      return 30;
    case 2:
      return DayNumberLeapYear(year) ? 29 : 28;
    default:
      return 0;
  }
}

bool DayNumberValidDate(Integer day, Integer month, Integer year) {
  return day >= 1 && day <= DayNumberDaysInMonth(month, year);
}

Integer DayNumberFromYMD(Integer day, Integer month, Integer year) {
  if (!DayNumberValidDate(day, month, year)) return -1;
  // The formula counts years from March so that the leap day ends a year;
  // January and February of 1600 lie before its first March.
  if (year == DayNumberMinYear && month < 3) return month == 1 ? day - 1 : day + 30;
  Integer m;
  if (month > 2) {
    m = month - 3;
  } else {
    m = month + 9;
    --year;
  }
  const Integer y = year - DayNumberMinYear;
  // Example, 1 January 1601: month 1 becomes m 10 of year 1600, so y is 0 and (153 * 10 + 2) / 5 =
  // 306, plus day 1 and 59 gives 366, the day after the 366 days (0..365) of 1600.
  return ((y / 100) * 146097) / 4 + ((y % 100) * 1461) / 4 + (153 * m + 2) / 5 + day + 59;
}

void DayNumberToYMD(Integer dayNumber, Integer& day, Integer& month, Integer& year) {
  if (dayNumber < 0) {
    day = month = year = 0;
    return;
  }
  if (dayNumber <= 59) {
    year = DayNumberMinYear;
    if (dayNumber <= 30) {
      month = 1;
      day = dayNumber + 1;
    } else {
      month = 2;
      day = dayNumber - 30;
    }
    return;
  }
  // From 1 March 1600 in 400-year, 4-year and March-based month steps, in
  // 64 bits: 4 * n leaves 32 bits long before n stops being a number.
  Int64 i = 4 * (static_cast<Int64>(dayNumber) - 59) - 1;
  const Int64 j = 4 * ((i % 146097) / 4) + 3;
  Int64 y = 100 * (i / 146097) + j / 1461;
  i = 5 * (((j % 1461) + 4) / 4) - 3;
  Int64 m = i / 153;
  day = static_cast<Integer>(((i % 153) + 5) / 5);
  // m counts months from March, so 10 and 11 are January and February of the following year.
  if (m < 10) {
    m += 3;
  } else {
    m -= 9;
    y += 1;
  }
  month = static_cast<Integer>(m);
  year = static_cast<Integer>(y + DayNumberMinYear);
}

Integer DayNumberWeekday(Integer dayNumber) {
  if (dayNumber < 0) return 7;
  // Day 0, 1 January 1600, was a Saturday, hence the offset 6.
  return static_cast<Integer>((static_cast<Int64>(dayNumber) + 6) % 7);
}

Integer DaySecondsFromHMS(Byte hours, Byte minutes, Byte seconds) {
  // The outer mod wraps an overflow from minutes or seconds, so 23:59:60 gives 0.
  return ((hours % 24) * 3600 + minutes * 60 + seconds) % 86400;
}

void DaySecondsToHMS(Integer t, Byte& hours, Byte& minutes, Byte& seconds) {
  if (t < 0 || t >= 86400) {
    hours = minutes = seconds = 0;
    return;
  }
  hours = static_cast<Byte>(t / 3600);
  const Integer rest = t % 3600;
  minutes = static_cast<Byte>(rest / 60);
  seconds = static_cast<Byte>(rest % 60);
}
