// Date pictures: a day number merged into a picture such as
// "www, nnn dd, yyyy" or "mm/dd/yyyy".
//
// Picture letters (each field is the first run of its letter, lower case
// preferred; later runs stay as they are):
//   m M  month number        d D  day of the month      y Y  year
//   n N  month name          w W  weekday name
//   /    the date separator  f g h  the three literal texts
// Numbers are right-aligned in their run, keep only their last digits when
// too long, and fill leading positions with "0" under a lower-case letter and
// a blank under an upper-case one. Names are left-aligned, blank-padded or
// cut to the run, and upper-cased under an upper-case letter. Every other
// character is copied.
#pragma once

#include <array>
#include <string>
#include <string_view>

#include "framework/stdate.h"
#include "platform/rtl/sysutils.h"

// The system's date settings as the picture unit captured them.
struct TDatePictureSettings {
  char DateSeparator = '/';
  // The first three quoted literals of the long date format, at most 6
  // characters each; they fill the runs of "f", "g" and "h".
  std::array<std::string, 3> Literals;
};

// Captured from FormatSettings when the program starts.
TDatePictureSettings& DatePictureSettings();

// Takes the separator and the literals of the long date format from
// `settings` (what start-up does with the system's settings).
void CaptureDatePictureSettings(const TFormatSettings& settings);

// `picture` with the date of `julian` merged in; for BadDate every date
// letter becomes a blank. With `pack`, blanks under D, H, M, N, S, W, n, w
// and t are dropped.
std::string FormatDayNumber(std::string_view picture, StDate::TStDate julian, bool pack);
