#include "framework/stdate.h"

#include <cmath>

namespace StDate {

namespace {

// TDateTime counts days from 30 December 1899, which is day number 109571.
constexpr Integer DateTimeOffset = 109571;

}  // namespace

bool IsLeapYear(Integer year) {
  return year % 4 == 0 && year % 4000 != 0 && (year % 100 != 0 || year % 400 == 0);
}

Integer ResolveEpoch(Integer year, Integer epoch) {
  const Word asWord = static_cast<Word>(year);
  if (asWord >= 100) return year;
  Integer result = year + 100 * (epoch / 100);
  if (year < epoch % 100) result += 100;
  return result;
}

Integer DaysInMonth(Integer month, Integer year, Integer epoch) {
  year = ResolveEpoch(year, epoch);
  if (year < MinYear || year > MaxYear) return 0;
  switch (month) {
    case 1: case 3: case 5: case 7: case 8: case 10: case 12:
      return 31;
    case 4: case 6: case 9: case 11:
      return 30;
    case 2:
      return IsLeapYear(year) ? 29 : 28;
    default:
      return 0;
  }
}

bool ValidDate(Integer day, Integer month, Integer year, Integer epoch) {
  if (day < 1 || month < 1 || month > 12) return false;
  year = ResolveEpoch(year, epoch);
  if (year < MinYear || year > MaxYear) return false;
  return day <= DaysInMonth(month, year, 0);
}

TStDate DayNumberFromDMY(Integer day, Integer month, Integer year, Integer epoch) {
  year = ResolveEpoch(year, epoch);
  if (!ValidDate(day, month, year, 0)) return BadDate;
  // The formula counts years from March, so that the leap day ends a year;
  // January and February of the first year fall before its start.
  if (year == MinYear && month < 3) return month == 1 ? day - 1 : day + 30;
  if (month < 3) {
    year -= 1;
    month += 9;
  } else {
    month -= 3;
  }
  const Integer c = (year - MinYear) / 100;
  const Integer y = (year - MinYear) % 100;
  return (c * 146097) / 4 + (y * 1461) / 4 + (153 * month + 2) / 5 + day + 59;
}

void DMYFromDayNumber(TStDate julian, Integer& day, Integer& month, Integer& year) {
  if (julian < 0) {
    day = month = year = 0;
    return;
  }
  if (julian <= 59) {
    year = MinYear;
    if (julian <= 30) {
      month = 1;
      day = julian + 1;
    } else {
      month = 2;
      day = julian - 30;
    }
    return;
  }
  // 64-bit steps: 4 * n overflows 32 bits long before n stops being a number.
  Int64 i = 4 * (static_cast<Int64>(julian) - 59) - 1;
  const Int64 j = 4 * ((i % 146097) / 4) + 3;
  Int64 y = 100 * (i / 146097) + j / 1461;
  i = (((j % 1461) + 4) / 4) * 5 - 3;
  day = static_cast<Integer>(((i % 153) + 5) / 5);
  Int64 m = i / 153;
  if (m < 10) {
    m += 3;
  } else {
    m -= 9;
    y += 1;
  }
  month = static_cast<Integer>(m);
  year = static_cast<Integer>(y + MinYear);
}

Integer DayOfWeek(TStDate julian) {
  if (julian < 0) return 7;
  return static_cast<Integer>((static_cast<Int64>(julian) + 6) % 7);
}

Integer DayOfWeekDMY(Integer day, Integer month, Integer year, Integer epoch) {
  return DayOfWeek(DayNumberFromDMY(day, month, year, epoch));
}

TStTime SecondsFromHMS(Byte hours, Byte minutes, Byte seconds) {
  return ((hours % 24) * 3600 + minutes * 60 + seconds) % SecondsInDay;
}

void HMSFromSeconds(TStTime t, Integer& hours, Integer& minutes, Integer& seconds) {
  if (t < 0) {
    hours = minutes = seconds = 0;
    return;
  }
  hours = t / 3600;
  minutes = (t - hours * 3600) / 60;
  seconds = t - hours * 3600 - minutes * 60;
}

TStDate CurrentDayNumber() {
  Word y, m, d;
  DecodeDate(::Date(), y, m, d);
  return DayNumberFromDMY(d, m, y, 0);
}

TStTime CurrentTimeSeconds() {
  const double seconds = std::floor(::Time() * SecsPerDay);
  if (seconds < 0) return 0;
  if (seconds >= SecondsInDay) return SecondsInDay - 1;
  return static_cast<TStTime>(seconds);
}

TStDate DayNumberFromDateTime(TDateTime value) {
  Word y, m, d;
  DecodeDate(value, y, m, d);
  return DayNumberFromDMY(d, m, y, 0);
}

TStTime TimeSecondsFromDateTime(TDateTime value) {
  Word h, n, s, ms;
  DecodeTime(value, h, n, s, ms);
  return SecondsFromHMS(static_cast<Byte>(h), static_cast<Byte>(n), static_cast<Byte>(s));
}

TDateTime DayNumberToDateTime(TStDate julian) {
  if (julian < 0) return 0;
  return static_cast<TDateTime>(julian - DateTimeOffset);
}

TDateTime TimeSecondsToDateTime(TStTime t) {
  if (t < 0) return 0;
  Integer h, n, s;
  HMSFromSeconds(t, h, n, s);
  // A time past the day's end is refused by EncodeTime; keep the hour from
  // wrapping into a valid one on its way there.
  return EncodeTime(static_cast<Word>(h > 0xFFFF ? 0xFFFF : h), static_cast<Word>(n),
                    static_cast<Word>(s), 0);
}

}  // namespace StDate
