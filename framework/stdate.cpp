/*
 * Most date routines first place a two-digit year by the epoch and then hand the work to the
 * shared day-number arithmetic. The time routines split and build seconds since midnight. The
 * bridges move between day numbers or seconds and TDateTime through DecodeDate, DecodeTime and
 * EncodeTime. A negative day number or time becomes zeros, or a zero TDateTime, instead of being
 * converted.
 */
#include "framework/stdate.h"

#include <cmath>

#include "platform/rtl/daynumbers.h"

namespace StDate {

bool IsLeapYear(Integer year) { return DayNumberLeapYear(year); }

Integer ResolveEpoch(Integer year, Integer epoch) { return DayNumberResolveEpoch(year, epoch); }

Integer DaysInMonth(Integer month, Integer year, Integer epoch) {
  // The epoch is applied before the lookup, so year 49 with epoch 1950 is checked as 2049.
  return DayNumberDaysInMonth(month, ResolveEpoch(year, epoch));
}

bool ValidDate(Integer day, Integer month, Integer year, Integer epoch) {
  return DayNumberValidDate(day, month, ResolveEpoch(year, epoch));
}

TStDate DayNumberFromDMY(Integer day, Integer month, Integer year, Integer epoch) {
  return DayNumberFromYMD(day, month, ResolveEpoch(year, epoch));
}

void DMYFromDayNumber(TStDate julian, Integer& day, Integer& month, Integer& year) {
  DayNumberToYMD(julian, day, month, year);
}

Integer DayOfWeek(TStDate julian) { return DayNumberWeekday(julian); }

Integer DayOfWeekDMY(Integer day, Integer month, Integer year, Integer epoch) {
  return DayOfWeek(DayNumberFromDMY(day, month, year, epoch));
}

TStTime SecondsFromHMS(Byte hours, Byte minutes, Byte seconds) {
  return DaySecondsFromHMS(hours, minutes, seconds);
}

void HMSFromSeconds(TStTime t, Integer& hours, Integer& minutes, Integer& seconds) {
  if (t < 0) {
    hours = minutes = seconds = 0;
    return;
  }
  // Hours are not reduced mod 24: 45296 gives 12, 34, 56, and 90000 gives 25, 0, 0.
  hours = t / 3600;
  minutes = (t - hours * 3600) / 60;
  seconds = t - hours * 3600 - minutes * 60;
}

TStDate CurrentDayNumber() {
  Word y, m, d;
  DecodeDate(::Date(), y, m, d);
  // The system year has four digits, so epoch 0 leaves it as it is.
  return DayNumberFromDMY(d, m, y, 0);
}

TStTime CurrentTimeSeconds() {
  // Flooring the day fraction times SecsPerDay gives whole seconds; the clamps below keep the
  // result in 0..86399.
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
  // Subtracting that offset turns a count from 1 January 1600 into TDateTime's day count, at
  // midnight.
  return static_cast<TDateTime>(julian - DayNumberOfDateTimeZero);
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
