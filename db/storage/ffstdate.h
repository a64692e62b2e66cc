// The engine's own date and time numbers for fftStDate and fftStTime fields:
// a date is a signed 32-bit count of days from 1 January 1600 (the last valid
// day, 31 December 3999, is 876581), a time a count of seconds since
// midnight. -1 means "no date" / "no time" in both and is what the
// converters give for invalid input.
#pragma once

#include "platform/rtl/dateutils.h"
#include "platform/rtl/types.h"

using TStDate = Integer;
using TStTime = Integer;

inline constexpr TStDate ffcBadDate = -1;
inline constexpr TStTime ffcBadTime = -1;
inline constexpr TStDate ffcMinDate = 0;        // 1 January 1600
inline constexpr TStDate ffcMaxDate = 876581;   // 31 December 3999
inline constexpr Integer ffcMinYear = 1600;
inline constexpr Integer ffcMaxYear = 3999;
inline constexpr TStTime ffcSecondsInDay = 86400;
// Day number of the class library's day 0 (30 December 1899).
inline constexpr Integer ffcDateTimeBase = 109571;

bool ffIsLeapYear(Integer year);
// A year below 100 placed in the century window that `epoch` opens; other
// years unchanged.
Integer ffResolveEpoch(Integer year, Integer epoch);
// 28..31, or 0 for a month outside 1..12 or a year outside 1600..3999.
Integer ffDaysInMonth(Integer month, Integer year, Integer epoch);
bool ffValidDate(Integer day, Integer month, Integer year, Integer epoch);
// -1 when not a valid date.
TStDate ffDMYtoStDate(Integer day, Integer month, Integer year, Integer epoch);
// -1 (or any number outside 0..876581) gives 0, 0, 0.
void ffStDateToDMY(TStDate julian, Integer& day, Integer& month, Integer& year);
// -1 (or any number outside 0..86399) gives 0, 0, 0.
void ffStTimeToHMS(TStTime t, Byte& hours, Byte& minutes, Byte& seconds);
TStTime ffHMStoStTime(Byte hours, Byte minutes, Byte seconds);
// -1 when the date-time lies outside the day-number range.
TStDate ffDateTimeToStDate(TDateTime dt);
TStTime ffDateTimeToStTime(TDateTime dt);
// -1 (and other invalid numbers) give 0.0.
TDateTime ffStDateToDateTime(TStDate d);
TDateTime ffStTimeToDateTime(TStTime t);
