// The application's calendar arithmetic: dates as day numbers counted from
// 1 January 1600 (day 0) and times as seconds since midnight, with bridges to
// the class library's TDateTime.
//
// Valid dates lie in the years 1600 to 3999. A day number of -1 means "no
// date" and a time of -1 "no time"; every routine accepts them.
//
// The routines live in namespace StDate: the controls offer the same
// calendar under the same names (controls/ovcdate.h), and the run-time
// library has an IsLeapYear and DaysInMonth of its own. The arithmetic is
// shared with the controls, in platform/rtl/daynumbers.h.
#pragma once

#include "platform/rtl/dateutils.h"
#include "platform/rtl/types.h"

namespace StDate {

// Day number 0 = 1 January 1600; -1 = no date.
using TStDate = Integer;
// Seconds since midnight, 0..86399; -1 = no time.
using TStTime = Integer;

inline constexpr TStDate BadDate = -1;
inline constexpr TStTime BadTime = -1;
// The first and last valid day numbers: 1 January 1600 and 31 December 3999.
inline constexpr TStDate MinDate = 0;
inline constexpr TStDate MaxDate = 876581;
inline constexpr Integer MinYear = 1600;
inline constexpr Integer MaxYear = 3999;
inline constexpr Integer SecondsInDay = 86400;

// Divisible by 4, not by 4000, and not by 100 unless by 400.
bool IsLeapYear(Integer year);

// A two-digit year (the year taken as an unsigned 16-bit value is below 100)
// is placed in the 100 years that start at `epoch`; other years are returned
// unchanged. With epoch 1950: 49 -> 2049, 50 -> 1950. Epoch 0 changes nothing.
Integer ResolveEpoch(Integer year, Integer epoch);

// Days of the month, or 0 when the resolved year is outside 1600..3999 or the
// month outside 1..12.
Integer DaysInMonth(Integer month, Integer year, Integer epoch);

bool ValidDate(Integer day, Integer month, Integer year, Integer epoch);

// The day number of a date, or BadDate when it is not a valid date.
TStDate DayNumberFromDMY(Integer day, Integer month, Integer year, Integer epoch);

// The date of a day number; 0, 0, 0 for BadDate (and any other negative
// number, none of which is a date).
void DMYFromDayNumber(TStDate julian, Integer& day, Integer& month, Integer& year);

// 0 = Sunday ... 6 = Saturday; 7 for a negative day number.
Integer DayOfWeek(TStDate julian);
Integer DayOfWeekDMY(Integer day, Integer month, Integer year, Integer epoch);

// ((hours mod 24) * 3600 + minutes * 60 + seconds) mod 86400.
TStTime SecondsFromHMS(Byte hours, Byte minutes, Byte seconds);
// Hours, minutes and seconds of a time; all 0 for BadTime (and any other
// negative value).
void HMSFromSeconds(TStTime t, Integer& hours, Integer& minutes, Integer& seconds);

// Today's date and the current time of day, from the system clock.
TStDate CurrentDayNumber();
TStTime CurrentTimeSeconds();

// The day number of the value's date (BadDate when the date is outside
// 1600..3999) and the seconds of its time of day (milliseconds dropped).
TStDate DayNumberFromDateTime(TDateTime value);
TStTime TimeSecondsFromDateTime(TDateTime value);

// Midnight of that date; 0 for BadDate.
TDateTime DayNumberToDateTime(TStDate julian);
// That time of day; 0 for BadTime. A value of 86400 or more raises
// EConvertError as EncodeTime does.
TDateTime TimeSecondsToDateTime(TStTime t);

}  // namespace StDate
