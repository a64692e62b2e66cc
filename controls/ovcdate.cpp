/*
 * Implements the OvcDate calendar as thin wrappers over the day-number routines, putting each
 * two-digit year into its epoch's century before the call. DefaultYear and DefaultMonth are set
 * once, while the program's static data is initialised, from one reading of today's date.
 * AddMonthsClamped is the only routine that does its own arithmetic.
 */
#include "controls/ovcdate.h"

#include "platform/rtl/daynumbers.h"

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

bool IsLeapYear(Integer year) { return DayNumberLeapYear(year); }

Integer ResolveEpochYear(Integer year, Integer epoch) { return DayNumberResolveEpoch(year, epoch); }

Integer DaysInMonth(Integer month, Integer year, Integer epoch) {
  return DayNumberDaysInMonth(month, ResolveEpochYear(year, epoch));
}

bool ValidDate(Integer day, Integer month, Integer year, Integer epoch) {
  return DayNumberValidDate(day, month, ResolveEpochYear(year, epoch));
}

TOvcDate DayNumberFromDMY(Integer day, Integer month, Integer year, Integer epoch) {
  return DayNumberFromYMD(day, month, ResolveEpochYear(year, epoch));
}

void DMYFromDayNumber(TOvcDate julian, Integer& day, Integer& month, Integer& year) {
  DayNumberToYMD(julian, day, month, year);
}

// The day is held at 28, which every month has, so the base date is valid; the days cut off are
// added back at the end, up to the target month's length.
TOvcDate AddMonthsClamped(TOvcDate julian, Integer months, Integer years) {
  Integer day, month, year;
  DMYFromDayNumber(julian, day, month, year);
  // A negative day number is rejected here; decoding it first is harmless, because
  // DMYFromDayNumber gives zeros for it.
  if (julian < 0) return BadDate;
  Integer excess = 0;
  if (day > 28) {
    excess = day - 28;
    day = 28;
  }
  // months / 12 and months % 12 both truncate toward zero. So -1 month gives m = month - 1, which
  // wraps from 0 to December of the year before. Int64 keeps large counts from overflowing before
  // the year check.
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
  // Worked example: 31 January 2024 + 1 month gives day 28 and excess 3. February 2024 has d = 29,
  // and 29 < 31, so the answer is base (28 February) + 29 - 28 = 29 February. For the 15th the
  // excess is 0 and the answer is base.
  return d < day + excess ? base + d - day : base + excess;
}

Integer DayOfWeekOf(TOvcDate julian) { return DayNumberWeekday(julian); }

Integer DayOfWeekOfDMY(Integer day, Integer month, Integer year, Integer epoch) {
  return DayOfWeekOf(DayNumberFromDMY(day, month, year, epoch));
}

TOvcDate DayNumberFromDateTime(TDateTime value) {
  Word y, m, d;
  DecodeDate(value, y, m, d);
  return DayNumberFromDMY(d, m, y, 0);
}

void SecondsToHMS(TOvcTime t, Byte& hours, Byte& minutes, Byte& seconds) {
  DaySecondsToHMS(t, hours, minutes, seconds);
}

TOvcTime HMSToSeconds(Byte hours, Byte minutes, Byte seconds) {
  return DaySecondsFromHMS(hours, minutes, seconds);
}

bool ValidTime(Integer hours, Integer minutes, Integer seconds) {
  return hours >= 0 && hours <= 23 && minutes >= 0 && minutes <= 59 && seconds >= 0 &&
         seconds <= 59;
}

}  // namespace OvcDate
