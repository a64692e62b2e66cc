// Dates and times as TDateTime: days since 1899-12-30 00:00 in the integer
// part, the time of day as a fraction of a day.
//
// Dates before 1899-12-30 have a negative integer part while the fraction
// still counts forward from midnight: -1.25 is 1899-12-29 06:00 (not 18:00).
// Decoding rounds to the nearest millisecond first, so a value a hair short
// of midnight decodes as the next day, 00:00:00.000.
//
// Texts use the names, separators and patterns of FormatSettings
// (sysutils.h) unless a TFormatSettings is passed.
#pragma once

#include <string>
#include <string_view>

#include "platform/rtl/sysutils.h"
#include "platform/rtl/types.h"

using TDateTime = double;

constexpr double HoursPerDay = 24;
constexpr double MinsPerDay = 24 * 60;
constexpr double SecsPerDay = 24 * 60 * 60;
constexpr double MSecsPerDay = 24 * 60 * 60 * 1000.0;

bool IsLeapYear(Word year);
// 0 for a month outside 1..12.
Word DaysInMonth(Word year, Word month);

// Year 1..9999, month 1..12, day 1..DaysInMonth. Otherwise EConvertError
// "Invalid argument to date encode" (TryEncodeDate returns false).
TDateTime EncodeDate(Word year, Word month, Word day);
bool TryEncodeDate(Word year, Word month, Word day, TDateTime& date);
// Hour 0..23, minute and second 0..59, millisecond 0..999. Otherwise
// EConvertError "Invalid argument to time encode".
TDateTime EncodeTime(Word hour, Word min, Word sec, Word msec);
bool TryEncodeTime(Word hour, Word min, Word sec, Word msec, TDateTime& time);
// Date plus time, honouring the negative-date rule above.
TDateTime EncodeDateTime(Word year, Word month, Word day, Word hour, Word min, Word sec, Word msec);

// Values outside years 1..9999 decode as 0 for every field.
void DecodeDate(TDateTime date, Word& year, Word& month, Word& day);
void DecodeTime(TDateTime time, Word& hour, Word& min, Word& sec, Word& msec);
void DecodeDateTime(TDateTime value, Word& year, Word& month, Word& day, Word& hour, Word& min,
                    Word& sec, Word& msec);

// 1 = Sunday ... 7 = Saturday.
Word DayOfWeek(TDateTime date);

// The date part (midnight) and the time part (0 <= t < 1) of a value.
TDateTime DateOf(TDateTime value);
TDateTime TimeOf(TDateTime value);

// Local wall-clock time, with milliseconds.
TDateTime Now();
// Today at midnight, local time.
TDateTime Date();
// The time of day now, local time.
TDateTime Time();

// Adds whole months, keeping the time of day; a day past the end of the
// target month becomes its last day (Jan 31 + 1 month = Feb 28/29).
TDateTime IncMonth(TDateTime date, Integer months = 1);

// Formats by a pattern (letters in any case):
//   c       ShortDateFormat, then " " and LongTimeFormat unless the time is 0
//   d dd    day without / with leading zero
//   ddd     short day name     dddd   long day name
//   ddddd   ShortDateFormat    dddddd LongDateFormat
//   m mm    month without / with leading zero (minutes right after h or hh)
//   mmm     short month name   mmmm   long month name
//   yy      two-digit year     yyyy   four-digit year (y = yy, yyy = yyyy)
//   h hh    hour; 12-hour when an am/pm, a/p or ampm follows later in the
//           pattern
//   n nn    minute             s ss   second
//   z zzz   millisecond without / with leading zeros
//   t       ShortTimeFormat    tt     LongTimeFormat
//   am/pm   "am" or "pm" in the case written (AM/PM -> "AM", Am/Pm -> "Am")
//   a/p     "a" or "p" in the case written
//   ampm    TimeAMString or TimePMString
//   /       DateSeparator      :      TimeSeparator
//   "x" 'x' literal text; any other character is copied.
// An empty pattern means "c". Patterns nested through the settings
// (ddddd, c, t...) are expanded at most two levels deep.
std::string FormatDateTime(std::string_view pattern, TDateTime value);
std::string FormatDateTime(std::string_view pattern, TDateTime value, const TFormatSettings& settings);

std::string DateToStr(TDateTime date);      // "ddddd"
std::string TimeToStr(TDateTime time);      // "tt"
std::string DateTimeToStr(TDateTime value); // "c"

// Reads a date written in the order of ShortDateFormat's day, month and year
// fields, separated by DateSeparator: two or three numbers; a missing year is
// the current one; a year of one or two digits is placed by
// TwoDigitYearCenturyWindow. Otherwise EConvertError
// "'<text>' is not a valid date".
TDateTime StrToDate(std::string_view text);
TDateTime StrToDate(std::string_view text, const TFormatSettings& settings);
bool TryStrToDate(std::string_view text, TDateTime& date, const TFormatSettings& settings);

// Reads "h[:m[:s]]" with TimeSeparator, optionally followed by the AM/PM
// texts (or "AM"/"PM") in any case. Otherwise EConvertError
// "'<text>' is not a valid time".
TDateTime StrToTime(std::string_view text);
TDateTime StrToTime(std::string_view text, const TFormatSettings& settings);
bool TryStrToTime(std::string_view text, TDateTime& time, const TFormatSettings& settings);
