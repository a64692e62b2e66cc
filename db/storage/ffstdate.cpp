#include "db/storage/ffstdate.h"

#include <cmath>

bool ffIsLeapYear(Integer year) {
  return (year % 4 == 0) && (year % 4000 != 0) && ((year % 100 != 0) || (year % 400 == 0));
}

Integer ffResolveEpoch(Integer year, Integer epoch) {
  if (year < 0 || year >= 100) return year;
  const Integer century = (epoch / 100) * 100;
  return year >= epoch % 100 ? year + century : year + century + 100;
}

Integer ffDaysInMonth(Integer month, Integer year, Integer epoch) {
  year = ffResolveEpoch(year, epoch);
  if (year < ffcMinYear || year > ffcMaxYear || month < 1 || month > 12) return 0;
  static constexpr Integer kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month == 2 && ffIsLeapYear(year)) return 29;
  return kDays[month - 1];
}

bool ffValidDate(Integer day, Integer month, Integer year, Integer epoch) {
  year = ffResolveEpoch(year, epoch);
  if (year < ffcMinYear || year > ffcMaxYear || month < 1 || month > 12) return false;
  return day >= 1 && day <= ffDaysInMonth(month, year, 0);
}

TStDate ffDMYtoStDate(Integer day, Integer month, Integer year, Integer epoch) {
  year = ffResolveEpoch(year, epoch);
  if (!ffValidDate(day, month, year, 0)) return ffcBadDate;
  if (year == ffcMinYear && month < 3) return month == 1 ? day - 1 : day + 30;
  Integer m;
  if (month > 2) {
    m = month - 3;
  } else {
    m = month + 9;
    --year;
  }
  const Integer y = year - ffcMinYear;
  return ((y / 100) * 146097) / 4 + ((y % 100) * 1461) / 4 + (153 * m + 2) / 5 + day + 59;
}

void ffStDateToDMY(TStDate julian, Integer& day, Integer& month, Integer& year) {
  day = month = year = 0;
  if (julian < ffcMinDate || julian > ffcMaxDate) return;
  if (julian <= 59) {
    year = ffcMinYear;
    if (julian <= 30) {
      month = 1;
      day = julian + 1;
    } else {
      month = 2;
      day = julian - 30;
    }
    return;
  }
  // Days since 1 March 1600, then 400-year, 4-year and March-based month steps.
  Integer t = julian - 60;
  const Integer c = (4 * t + 3) / 146097;
  t -= (146097 * c) / 4;
  const Integer yy = (4 * t + 3) / 1461;
  t -= (1461 * yy) / 4;
  const Integer mm = (5 * t + 2) / 153;
  day = t - (153 * mm + 2) / 5 + 1;
  year = ffcMinYear + 100 * c + yy;
  if (mm < 10) {
    month = mm + 3;
  } else {
    month = mm - 9;
    ++year;
  }
}

void ffStTimeToHMS(TStTime t, Byte& hours, Byte& minutes, Byte& seconds) {
  if (t < 0 || t >= ffcSecondsInDay) {
    hours = minutes = seconds = 0;
    return;
  }
  hours = Byte(t / 3600);
  minutes = Byte((t - 3600 * hours) / 60);
  seconds = Byte(t % 60);
}

TStTime ffHMStoStTime(Byte hours, Byte minutes, Byte seconds) {
  return ((Integer(hours % 24) * 3600) + Integer(minutes) * 60 + Integer(seconds)) % ffcSecondsInDay;
}

TStDate ffDateTimeToStDate(TDateTime dt) {
  if (!std::isfinite(dt)) return ffcBadDate;
  // The class library's date part: whole days toward zero.
  const double days = std::trunc(dt);
  const double n = days + ffcDateTimeBase;
  if (n < ffcMinDate || n > ffcMaxDate) return ffcBadDate;
  return TStDate(n);
}

TStTime ffDateTimeToStTime(TDateTime dt) {
  if (!std::isfinite(dt)) return ffcBadTime;
  double frac = std::fabs(dt - std::trunc(dt));
  // Milliseconds are dropped; rounding to whole milliseconds first keeps
  // 12:00:00 from reading as 11:59:59.999.
  Int64 ms = std::llround(frac * MSecsPerDay);
  if (ms >= Int64(MSecsPerDay)) ms = Int64(MSecsPerDay) - 1;
  return TStTime(ms / 1000);
}

TDateTime ffStDateToDateTime(TStDate d) {
  if (d < ffcMinDate || d > ffcMaxDate) return 0.0;
  return double(d - ffcDateTimeBase);
}

TDateTime ffStTimeToDateTime(TStTime t) {
  if (t < 0 || t >= ffcSecondsInDay) return 0.0;
  return double(t) / SecsPerDay;
}
