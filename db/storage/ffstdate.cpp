/*
 * Converts between the engine's day and second counts, year/month/day and hour/minute/second
 * parts, and the class library's TDateTime, leaving the calendar arithmetic to the shared
 * day-number routines. Every call that takes a year runs it through ffResolveEpoch first, and the
 * TDateTime converters answer the bad value or 0.0 outside the valid ranges.
 */
#include "db/storage/ffstdate.h"

#include <cmath>

#include "platform/rtl/daynumbers.h"

bool ffIsLeapYear(Integer year) { return DayNumberLeapYear(year); }

Integer ffResolveEpoch(Integer year, Integer epoch) {
  // Only 0..99 is a two-digit year here; the shared rule reads the low 16
  // bits and would also take 65536 + n.
  if (year < 0 || year >= 100) return year;
  return DayNumberResolveEpoch(year, epoch);
}

Integer ffDaysInMonth(Integer month, Integer year, Integer epoch) {
  return DayNumberDaysInMonth(month, ffResolveEpoch(year, epoch));
}

bool ffValidDate(Integer day, Integer month, Integer year, Integer epoch) {
  return DayNumberValidDate(day, month, ffResolveEpoch(year, epoch));
}

TStDate ffDMYtoStDate(Integer day, Integer month, Integer year, Integer epoch) {
  return DayNumberFromYMD(day, month, ffResolveEpoch(year, epoch));
}

void ffStDateToDMY(TStDate julian, Integer& day, Integer& month, Integer& year) {
  // Any number past the last valid day becomes -1, so it takes the same path as "no date".
  if (julian > ffcMaxDate) julian = ffcBadDate;
  DayNumberToYMD(julian, day, month, year);
}

void ffStTimeToHMS(TStTime t, Byte& hours, Byte& minutes, Byte& seconds) {
  DaySecondsToHMS(t, hours, minutes, seconds);
}

TStTime ffHMStoStTime(Byte hours, Byte minutes, Byte seconds) {
  return DaySecondsFromHMS(hours, minutes, seconds);
}

TStDate ffDateTimeToStDate(TDateTime dt) {
  if (!std::isfinite(dt)) return ffcBadDate;
  // The class library's date part: whole days toward zero.
  const double days = std::trunc(dt);
  // Worked example: dt 0.0 gives 109571; dt -1.5 truncates to -1 and gives 109570.
  const double n = days + ffcDateTimeBase;
  if (n < ffcMinDate || n > ffcMaxDate) return ffcBadDate;
  return TStDate(n);
}

TStTime ffDateTimeToStTime(TDateTime dt) {
  if (!std::isfinite(dt)) return ffcBadTime;
  // The time of a negative date-time is its fraction's size: -1.25 gives 0.25, that is 06:00:00.
  double frac = std::fabs(dt - std::trunc(dt));
  // Milliseconds are dropped; rounding to whole milliseconds first keeps
  // 12:00:00 from reading as 11:59:59.999.
  Int64 ms = std::llround(frac * MSecsPerDay);
  // A fraction just under 1 can round up to a whole day; it is capped at 23:59:59.
  if (ms >= Int64(MSecsPerDay)) ms = Int64(MSecsPerDay) - 1;
  return TStTime(ms / 1000);
}

TDateTime ffStDateToDateTime(TStDate d) {
  if (d < ffcMinDate || d > ffcMaxDate) return 0.0;
  // Worked example: day 109571 gives 0.0, the class library's day 0.
  return double(d - ffcDateTimeBase);
}

TDateTime ffStTimeToDateTime(TStTime t) {
  if (t < 0 || t >= ffcSecondsInDay) return 0.0;
  return double(t) / SecsPerDay;
}
