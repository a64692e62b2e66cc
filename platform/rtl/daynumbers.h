// Day numbers: days counted from 1 January 1600 (day 0) to 31 December 3999
// (day 876581), the calendar that the table storage, the controls and the
// application's date units all keep. Each of those units has its own names
// and its own rules for input outside the range; the arithmetic lives here.
//
// A year is leap when divisible by 4, not by 4000, and not by 100 unless by
// 400 (the 4000 rule is what sets it apart from IsLeapYear in dateutils.h).
#pragma once

#include "platform/rtl/types.h"

inline constexpr Integer DayNumberMinYear = 1600;
inline constexpr Integer DayNumberMaxYear = 3999;
inline constexpr Integer DayNumberMax = 876581;  // 31 December 3999
// The day number of TDateTime's day 0, 30 December 1899.
inline constexpr Integer DayNumberOfDateTimeZero = 109571;

bool DayNumberLeapYear(Integer year);

// A year whose low 16 bits, read unsigned, are below 100 is placed in the
// 100 years that start at `epoch` (epoch 1950: 49 -> 2049, 50 -> 1950);
// every other year is returned unchanged, and epoch 0 changes none.
Integer DayNumberResolveEpoch(Integer year, Integer epoch);

// Days of the month (years as they stand, no epoch); 0 when the year is
// outside 1600..3999 or the month outside 1..12.
Integer DayNumberDaysInMonth(Integer month, Integer year);
bool DayNumberValidDate(Integer day, Integer month, Integer year);

// The day number of a date, or -1 when it is not a valid date.
Integer DayNumberFromYMD(Integer day, Integer month, Integer year);

// The date of a day number 0 or above (numbers past 876581 give years past
// 3999); 0, 0, 0 for a negative number.
void DayNumberToYMD(Integer dayNumber, Integer& day, Integer& month, Integer& year);

// 0 = Sunday ... 6 = Saturday; 7 for a negative number.
Integer DayNumberWeekday(Integer dayNumber);

// ((hours mod 24) * 3600 + minutes * 60 + seconds) mod 86400.
Integer DaySecondsFromHMS(Byte hours, Byte minutes, Byte seconds);
// Hours, minutes and seconds of 0..86399; all 0 for anything else.
void DaySecondsToHMS(Integer t, Byte& hours, Byte& minutes, Byte& seconds);
