#include "controls/ovcdate.h"

namespace OvcDate {

namespace {

struct YearMonth {
  Integer year;
  Byte month;
};

YearMonth Today() {
  Word y, m, d;
  DecodeDate(::Date(), y, m, d);
  return {y, static_cast<Byte>(m)};
}

// One reading of the clock for both values.
const YearMonth startDate = Today();

}  // namespace

Integer DefaultYear = startDate.year;
Byte DefaultMonth = startDate.month;

bool IsLeapYear(Integer year) {
  return year % 4 == 0 && year % 4000 != 0 && (year % 100 != 0 || year % 400 == 0);
}

Integer ResolveEpochYear(Integer year, Integer epoch) {
  if (static_cast<Word>(year) >= 100) return year;
  const Integer century = (epoch / 100) * 100;
  return year < epoch % 100 ? year + century + 100 : year + century;
}

Integer DaysInMonth(Integer month, Integer year, Integer epoch) {
  year = ResolveEpochYear(year, epoch);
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
  year = ResolveEpochYear(year, epoch);
  if (day < 1 || year < MinYear || year > MaxYear || month < 1 || month > 12) return false;
  return day <= DaysInMonth(month, year, 0);
}

TOvcDate DayNumberFromDMY(Integer day, Integer month, Integer year, Integer epoch) {
  year = ResolveEpochYear(year, epoch);
  if (!ValidDate(day, month, year, 0)) return BadDate;
  // The formula counts years from March so that the leap day ends a year;
  // January and February of 1600 lie before its first March.
  if (year == MinYear && month == 1) return day - 1;
  if (year == MinYear && month == 2) return day + 30;
  Integer y = year - MinYear;
  Integer m = month;
  if (month < 3) {
    y -= 1;
    m += 12;
  }
  return (y / 100) * 146097 / 4 + (y % 100) * 1461 / 4 + (153 * m - 457) / 5 + day + 59;
}

void DMYFromDayNumber(TOvcDate julian, Integer& day, Integer& month, Integer& year) {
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
  // 64-bit steps: 4 * n leaves 32 bits for large numbers.
  Int64 i = 4 * (static_cast<Int64>(julian) - 59) - 1;
  const Int64 j = 4 * ((i % 146097) / 4) + 3;
  Int64 y = 100 * (i / 146097) + j / 1461;
  i = 5 * (((j % 1461) + 4) / 4) - 3;
  Int64 m = i / 153;
  day = static_cast<Integer>(((i % 153) + 5) / 5);
  if (m < 10) {
    m += 3;
  } else {
    m -= 9;
    y += 1;
  }
  month = static_cast<Integer>(m);
  year = static_cast<Integer>(y + MinYear);
}

TOvcDate AddMonthsClamped(TOvcDate julian, Integer months, Integer years) {
  Integer day, month, year;
  DMYFromDayNumber(julian, day, month, year);
  if (julian < 0) return BadDate;
  Integer excess = 0;
  if (day > 28) {
    excess = day - 28;
    day = 28;
  }
  Int64 y = static_cast<Int64>(year) + years + months / 12;
  Int64 m = static_cast<Int64>(month) + months % 12;
  if (m <= 0) {
    m += 12;
    y -= 1;
  } else if (m > 12) {
    m -= 12;
    y += 1;
  }
  if (y < MinYear || y > MaxYear) return BadDate;
  const TOvcDate base =
      DayNumberFromDMY(day, static_cast<Integer>(m), static_cast<Integer>(y), 0);
  if (base == BadDate) return BadDate;
  const Integer d = DaysInMonth(static_cast<Integer>(m), static_cast<Integer>(y), 0);
  return d < day + excess ? base + d - day : base + excess;
}

Integer DayOfWeekOf(TOvcDate julian) {
  if (julian < 0) return 7;
  return static_cast<Integer>((static_cast<Int64>(julian) + 6) % 7);
}

Integer DayOfWeekOfDMY(Integer day, Integer month, Integer year, Integer epoch) {
  return DayOfWeekOf(DayNumberFromDMY(day, month, year, epoch));
}

TOvcDate DayNumberFromDateTime(TDateTime value) {
  Word y, m, d;
  DecodeDate(value, y, m, d);
  return DayNumberFromDMY(d, m, y, 0);
}

void SecondsToHMS(TOvcTime t, Byte& hours, Byte& minutes, Byte& seconds) {
  if (t < 0 || t >= SecondsInDay) {
    hours = minutes = seconds = 0;
    return;
  }
  hours = static_cast<Byte>(t / 3600);
  const Integer rest = t % 3600;
  minutes = static_cast<Byte>(rest / 60);
  seconds = static_cast<Byte>(rest % 60);
}

TOvcTime HMSToSeconds(Byte hours, Byte minutes, Byte seconds) {
  return ((hours % 24) * 3600 + minutes * 60 + seconds) % SecondsInDay;
}

bool ValidTime(Integer hours, Integer minutes, Integer seconds) {
  return hours >= 0 && hours <= 23 && minutes >= 0 && minutes <= 59 && seconds >= 0 &&
         seconds <= 59;
}

}  // namespace OvcDate
