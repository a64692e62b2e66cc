// Every day from 1 January 1600 to 31 December 3999 by the standard
// library's proleptic Gregorian calendar, for checking the day-number units
// against something other than their own arithmetic.
#pragma once

#include <gtest/gtest.h>

#include <chrono>

#include "platform/rtl/types.h"

struct TCivilDay {
  Integer year, month, day;
  Integer dayNumber;  // days since 1 January 1600
  Integer weekday;    // 0 = Sunday ... 6 = Saturday
};

// Calls `check` for each day in order, and stops at the first fatal failure
// it reports.
template <typename Check>
void ForEachCivilDay(Check&& check) {
  using namespace std::chrono;
  const sys_days base = sys_days(year{1600} / January / 1);
  for (sys_days day = base; day <= sys_days(year{3999} / December / 31); day += days{1}) {
    const year_month_day ymd(day);
    check(TCivilDay{int(ymd.year()), Integer(unsigned(ymd.month())), Integer(unsigned(ymd.day())),
                    Integer((day - base).count()), Integer(weekday(day).c_encoding())});
    if (::testing::Test::HasFatalFailure()) return;
  }
}
