// The controls' calendar: dates as day numbers counted from 1 January 1600
// (day 0) and times as seconds since midnight.
//
// Valid dates lie in the years 1600 to 3999. A day number of -1 means "no
// date" and a time of -1 "no time"; every routine accepts them.
//
// The routines live in namespace OvcDate: the application's utility units
// offer the same calendar under the same names (framework/stdate.h). Both
// take the arithmetic from platform/rtl/daynumbers.h.
#pragma once

#include "platform/rtl/dateutils.h"
#include "platform/rtl/types.h"

namespace OvcDate {

// Day number 0 = 1 January 1600; -1 = no date.
using TOvcDate = Integer;
// Seconds since midnight, 0..86399; -1 = no time.
using TOvcTime = Integer;

inline constexpr TOvcDate BadDate = -1;
inline constexpr TOvcTime BadTime = -1;
inline constexpr TOvcDate MinDate = 0;       // 1 January 1600
inline constexpr TOvcDate MaxDate = 876581;  // 31 December 3999
inline constexpr Integer MinYear = 1600;
inline constexpr Integer MaxYear = 3999;
inline constexpr Integer SecondsInDay = 86400;

// The year and month of the day the program started; the date-text reader
// takes them for a year or month that a text leaves out.
extern Integer DefaultYear;
extern Byte DefaultMonth;

// Divisible by 4, not by 4000, and not by 100 unless by 400.
bool IsLeapYear(Integer year);

// A two-digit year (below 100 taken as an unsigned 16-bit value) is placed in
// the 100 years that start at `epoch`: with epoch 1950, 49 -> 2049 and
// 50 -> 1950. Other years, and every year with epoch 0, stay as they are.
Integer ResolveEpochYear(Integer year, Integer epoch);

// Days of the month; 0 when the resolved year is outside 1600..3999 or the
// month outside 1..12.
Integer DaysInMonth(Integer month, Integer year, Integer epoch);

bool ValidDate(Integer day, Integer month, Integer year, Integer epoch);

// The day number of a date, or BadDate when it is not valid.
TOvcDate DayNumberFromDMY(Integer day, Integer month, Integer year, Integer epoch);

// The date of a day number; 0, 0, 0 for BadDate (and any other negative
// number).
void DMYFromDayNumber(TOvcDate julian, Integer& day, Integer& month, Integer& year);

// The day number moved by whole months and years; a day that the target
// month does not have becomes its last day (31 January + 1 month = 28 or
// 29 February). BadDate when the result leaves 1600..3999 or `julian` is
// not a date.
TOvcDate AddMonthsClamped(TOvcDate julian, Integer months, Integer years);

// 0 = Sunday ... 6 = Saturday; 7 for no date.
Integer DayOfWeekOf(TOvcDate julian);
Integer DayOfWeekOfDMY(Integer day, Integer month, Integer year, Integer epoch);

// The day number of the value's date; BadDate outside 1600..3999.
TOvcDate DayNumberFromDateTime(TDateTime value);

// Hours, minutes and seconds of a time; all 0 for BadTime (and any other
// value outside 0..86399).
void SecondsToHMS(TOvcTime t, Byte& hours, Byte& minutes, Byte& seconds);
// ((hours mod 24) * 3600 + minutes * 60 + seconds) mod 86400.
TOvcTime HMSToSeconds(Byte hours, Byte minutes, Byte seconds);
// Hours 0..23, minutes and seconds 0..59.
bool ValidTime(Integer hours, Integer minutes, Integer seconds);

}  // namespace OvcDate
