/*
 * Converts between TDateTime values, which count days from 1899-12-30 with the time of day as the
 * fraction, and calendar fields, and formats and parses them as text. Encoding adds kUnixDelta to
 * a proleptic Gregorian day count. Decoding goes through Split, which rounds to the millisecond
 * and checks the range, so every decoder rounds alike and rejects the same values. FormatDateTime
 * decodes once into Parts and then AppendFormat walks the pattern, expanding the named formats of
 * TFormatSettings. The parsers read text with Scanner, using the settings' separators, field order
 * and am/pm strings, and finish through the encoders.
 */
#include "platform/rtl/dateutils.h"

#include <cmath>
#include <ctime>

#include "platform/rtl/codepage.h"

namespace {

constexpr Int64 kMsPerDay = 86400000;
// TDateTime of 0001-01-01 and of the day after 9999-12-31.
constexpr double kMinDate = -693593;
constexpr double kMaxDateExclusive = 2958466;
// Days between 1899-12-30 and 1970-01-01.
constexpr Int64 kUnixDelta = 25569;

// Days since 1970-01-01 of a proleptic Gregorian date.
Int64 DaysFromCivil(Int64 y, unsigned m, unsigned d) {
  // Counts years from March so that the leap day falls at the end of the year; era is floor(y/400)
  // for negative y too. Example: 1970-01-01 becomes y 1969, era 4, yoe 369, doy 306 and doe
  // 135080, and 4*146097+135080-719468 is 0.
  y -= m <= 2;
  const Int64 era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<Int64>(doe) - 719468;
}

void CivilFromDays(Int64 z, Int64& y, unsigned& m, unsigned& d) {
  // Inverse of DaysFromCivil. It shifts to a March-based day count, finds the 400-year era and the
  // year of era, derives the month from the day of the year, and moves January and February into
  // the following civil year.
  z += 719468;
  const Int64 era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  y = static_cast<Int64>(yoe) + era * 400 + (m <= 2);
}

// Splits a value into whole days and milliseconds of the day, rounding to
// the millisecond first. False when the value lies outside years 1..9999.
bool Split(TDateTime value, Int64& days, Int64& msOfDay) {
  // The coarse check, with one day of slack on each side, keeps llround in range before the exact
  // day check below. Example: -1.25 rounds to -108000000 ms, giving days -1 and msOfDay 21600000
  // (06:00), so the fraction of a negative value still reads as a time of day. -0.5 lands on day 0
  // at 12:00, the same as 0.5.
  if (!(value > kMinDate - 1 && value < kMaxDateExclusive + 1)) return false;
  Int64 total = std::llround(value * static_cast<double>(kMsPerDay));
  days = total / kMsPerDay;  // truncates toward zero: the negative-date rule
  msOfDay = total % kMsPerDay;
  if (msOfDay < 0) msOfDay = -msOfDay;
  return days >= static_cast<Int64>(kMinDate) && days < static_cast<Int64>(kMaxDateExclusive);
}

// Produces the form that Split decodes: for dates before day 0 the time is subtracted, so -1 with
// 0.25 gives -1.25, whose fraction still reads as 06:00.
TDateTime Combine(TDateTime date, TDateTime time) { return date >= 0 ? date + time : date - time; }

[[noreturn]] void DateEncodeError() { throw EConvertError("Invalid argument to date encode"); }
[[noreturn]] void TimeEncodeError() { throw EConvertError("Invalid argument to time encode"); }

}  // namespace

bool IsLeapYear(Word year) { return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0); }

Word DaysInMonth(Word year, Word month) {
  static const Word kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // Returns 0 for a month outside 1-12, which makes TryEncodeDate's day check fail for every day.
  if (month < 1 || month > 12) return 0;
  return static_cast<Word>(kDays[month - 1] + (month == 2 && IsLeapYear(year) ? 1 : 0));
}

bool TryEncodeDate(Word year, Word month, Word day, TDateTime& date) {
  if (year < 1 || year > 9999 || month < 1 || month > 12 || day < 1 || day > DaysInMonth(year, month))
    return false;
  // Example: 1970-01-01 gives day count 0, plus kUnixDelta, which is 25569.
  date = static_cast<double>(DaysFromCivil(year, month, day) + kUnixDelta);
  return true;
}

TDateTime EncodeDate(Word year, Word month, Word day) {
  TDateTime d;
  if (!TryEncodeDate(year, month, day, d)) DateEncodeError();
  return d;
}

bool TryEncodeTime(Word hour, Word min, Word sec, Word msec, TDateTime& time) {
  if (hour > 23 || min > 59 || sec > 59 || msec > 999) return false;
  // Example: 12:00:00.000 is 43200000 ms, which is 0.5 of a day.
  Int64 ms = ((static_cast<Int64>(hour) * 60 + min) * 60 + sec) * 1000 + msec;
  time = static_cast<double>(ms) / static_cast<double>(kMsPerDay);
  return true;
}

TDateTime EncodeTime(Word hour, Word min, Word sec, Word msec) {
  TDateTime t;
  if (!TryEncodeTime(hour, min, sec, msec, t)) TimeEncodeError();
  return t;
}

TDateTime EncodeDateTime(Word year, Word month, Word day, Word hour, Word min, Word sec, Word msec) {
  return Combine(EncodeDate(year, month, day), EncodeTime(hour, min, sec, msec));
}

void DecodeDate(TDateTime date, Word& year, Word& month, Word& day) {
  Int64 days;
  Int64 ms;
  // An out-of-range value decodes to all zeros instead of throwing; IncMonth detects this through
  // year 0.
  if (!Split(date, days, ms)) {
    year = month = day = 0;
    return;
  }
  Int64 y;
  unsigned m;
  unsigned d;
  CivilFromDays(days - kUnixDelta, y, m, d);
  year = static_cast<Word>(y);
  month = static_cast<Word>(m);
  day = static_cast<Word>(d);
}

void DecodeTime(TDateTime time, Word& hour, Word& min, Word& sec, Word& msec) {
  Int64 days;
  Int64 ms;
  if (!Split(time, days, ms)) {
    hour = min = sec = msec = 0;
    return;
  }
  // ms is the rounded, non-negative millisecond of the day from Split. Example: 0.75 gives
  // 64800000 ms, which decodes to 18:00:00.000.
  msec = static_cast<Word>(ms % 1000);
  ms /= 1000;
  sec = static_cast<Word>(ms % 60);
  ms /= 60;
  min = static_cast<Word>(ms % 60);
  hour = static_cast<Word>(ms / 60);
}

void DecodeDateTime(TDateTime value, Word& year, Word& month, Word& day, Word& hour, Word& min, Word& sec,
                    Word& msec) {
  DecodeDate(value, year, month, day);
  DecodeTime(value, hour, min, sec, msec);
}

// Returns 0 when Split rejects the value, otherwise 1 for Sunday through 7 for Saturday. The +7
// lifts a negative remainder: day 0 gives (0+13)%7+1 = 7, and day -1 gives (-1+13)%7+1 = 6.
Word DayOfWeek(TDateTime date) {
  Int64 days;
  Int64 ms;
  if (!Split(date, days, ms)) return 0;
  // Day 0, 1899-12-30, was a Saturday.
  return static_cast<Word>(((days % 7) + 7 + 6) % 7 + 1);
}

// Truncation toward zero matches Split's day rule. TimeOf takes the absolute fraction, so negative
// values still give a positive time of day; neither function rounds to the millisecond.
TDateTime DateOf(TDateTime value) { return std::trunc(value); }
TDateTime TimeOf(TDateTime value) { return std::fabs(value - std::trunc(value)); }

TDateTime Now() {
  timespec ts{};
  // Uses local wall-clock time. A leap second (tm_sec 60) is clamped to 59 because EncodeTime
  // rejects larger seconds, and nanoseconds are cut to whole milliseconds.
  clock_gettime(CLOCK_REALTIME, &ts);
  std::tm tm{};
  localtime_r(&ts.tv_sec, &tm);
  return EncodeDateTime(static_cast<Word>(tm.tm_year + 1900), static_cast<Word>(tm.tm_mon + 1),
                        static_cast<Word>(tm.tm_mday), static_cast<Word>(tm.tm_hour),
                        static_cast<Word>(tm.tm_min), static_cast<Word>(tm.tm_sec > 59 ? 59 : tm.tm_sec),
                        static_cast<Word>(ts.tv_nsec / 1000000));
}

TDateTime Date() { return DateOf(Now()); }
TDateTime Time() { return TimeOf(Now()); }

TDateTime IncMonth(TDateTime date, Integer months) {
  Word y;
  Word m;
  Word d;
  DecodeDate(date, y, m, d);
  if (y == 0) DateEncodeError();
  // Counting months from year 0 turns adding and carrying into one integer step; a negative index
  // is forced to year -1 and rejected. Example: 2024-01-31 plus 1 gives index 24289, year 2024 and
  // month 2, and day 31 is clamped to 29. The time of day is kept.
  Int64 index = static_cast<Int64>(y) * 12 + (m - 1) + months;
  Int64 ny = index >= 0 ? index / 12 : -1;
  if (ny < 1 || ny > 9999) DateEncodeError();
  Word nm = static_cast<Word>(index % 12 + 1);
  Word nd = d;
  Word last = DaysInMonth(static_cast<Word>(ny), nm);
  if (nd > last) nd = last;
  return Combine(EncodeDate(static_cast<Word>(ny), nm, nd), TimeOf(date));
}

// ---------------------------------------------------------------------------
// FormatDateTime
// ---------------------------------------------------------------------------

namespace {

// The fields of one value, decoded once. Every field, dow included, is 0 for an out-of-range
// value, and hasTime decides whether 'c' prints a time.
struct Parts {
  Word year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0, msec = 0, dow = 0;
  bool hasTime = false;
};

char Up(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

// Only s is upper-cased, so what must already be upper case.
bool StartsWithNoCase(std::string_view s, size_t pos, std::string_view what) {
  if (pos + what.size() > s.size()) return false;
  for (size_t k = 0; k < what.size(); ++k)
    if (Up(s[pos + k]) != what[k]) return false;
  return true;
}

// Pads with zeros to at least digits but never truncates: 7 with 2 gives "07", and 12345 with 4
// stays "12345".
void AppendNumber(std::string& out, unsigned value, int digits) {
  std::string s = std::to_string(value);
  if (static_cast<int>(s.size()) < digits) s.insert(0, static_cast<size_t>(digits) - s.size(), '0');
  out += s;
}

// level counts nested named formats. A named format reached from inside another one (level 2)
// emits nothing, which also ends recursion through settings that name themselves.
void AppendFormat(std::string& out, std::string_view fmt, const Parts& p, const TFormatSettings& fs, int level) {
  if (level >= 2) return;
  char lastToken = ' ';
  size_t i = 0;
  while (i < fmt.size()) {
    const char starter = fmt[i];
    char token = Up(starter);
    if (token >= 'A' && token <= 'Z') {
      // An m right after an h token reads as minutes. lastToken changes only on letters, so in
      // "hh:mm" the colon does not break the link.
      if (token == 'M' && lastToken == 'H') token = 'N';
      lastToken = token;
    }
    ++i;
    // Consumes the rest of a run of the same letter, in either case, and returns the run length
    // including the starter; "yyyy" gives 4.
    auto count = [&]() {
      int c = 1;
      while (i < fmt.size() && Up(fmt[i]) == Up(starter)) {
        ++c;
        ++i;
      }
      return c;
    };
    switch (token) {
      case 'Y': {
        int c = count();
        if (c <= 2) AppendNumber(out, p.year % 100u, 2);
        else AppendNumber(out, p.year, 4);
        break;
      }
      case 'M': {
        int c = count();
        // m and mm print the month number, mmm the short name and four or more the long name.
        // Month 0 prints nothing for names.
        if (c <= 2) AppendNumber(out, p.month, c);
        else if (p.month >= 1 && p.month <= 12)
          out += (c == 3 ? fs.ShortMonthNames : fs.LongMonthNames)[p.month - 1u];
        break;
      }
      case 'D': {
        int c = count();
        // d and dd print the day, ddd and dddd the day name, ddddd the short date format, and six
        // or more the long date format.
        if (c <= 2) AppendNumber(out, p.day, c);
        else if (c <= 4) {
          if (p.dow >= 1) out += (c == 3 ? fs.ShortDayNames : fs.LongDayNames)[p.dow - 1u];
        } else if (c == 5) {
          AppendFormat(out, fs.ShortDateFormat, p, fs, level + 1);
        } else {
          AppendFormat(out, fs.LongDateFormat, p, fs, level + 1);
        }
        break;
      }
      case 'H': {
        int c = count();
        // Twelve-hour clock when an am/pm marker comes before the next hour.
        bool twelve = false;
        // The scan skips quoted text and stops at the first a or h, and only a full am/pm marker
        // there switches to 12 hours. Example: "h:nn am/pm" with hour 15 prints 3.
        char quote = 0;
        for (size_t k = i; k < fmt.size(); ++k) {
          char ch = fmt[k];
          if (quote) {
            if (ch == quote) quote = 0;
            continue;
          }
          if (ch == '"' || ch == '\'') {
            quote = ch;
          } else if (ch == 'a' || ch == 'A') {
            twelve = StartsWithNoCase(fmt, k, "AM/PM") || StartsWithNoCase(fmt, k, "A/P") ||
                     StartsWithNoCase(fmt, k, "AMPM");
            break;
          } else if (ch == 'h' || ch == 'H') {
            break;
          }
        }
        unsigned h = p.hour;
        if (twelve) {
          h %= 12;
          if (h == 0) h = 12;
        }
        AppendNumber(out, h, c >= 2 ? 2 : 1);
        break;
      }
      case 'N': {
        int c = count();
        AppendNumber(out, p.minute, c >= 2 ? 2 : 1);
        break;
      }
      case 'S': {
        int c = count();
        AppendNumber(out, p.second, c >= 2 ? 2 : 1);
        break;
      }
      case 'Z': {
        int c = count();
        // z prints milliseconds unpadded; zzz and longer pad to three digits.
        AppendNumber(out, p.msec, c >= 3 ? 3 : 1);
        break;
      }
      case 'T': {
        int c = count();
        AppendFormat(out, c == 1 ? fs.ShortTimeFormat : fs.LongTimeFormat, p, fs, level + 1);
        break;
      }
      case 'C': {
        count();
        AppendFormat(out, fs.ShortDateFormat, p, fs, level + 1);
        // The long time is added only when the value has a nonzero time, so a bare date prints
        // without a time.
        if (p.hasTime) {
          out.push_back(' ');
          AppendFormat(out, fs.LongTimeFormat, p, fs, level + 1);
        }
        break;
      }
      case 'A': {
        // at is the position of the a just consumed. AM/PM and A/P copy the matching half from the
        // pattern itself, keeping its case, so "am/pm" at 15:00 prints "pm"; AMPM uses the
        // settings strings. AAAA is tested before AAA, and an a that starts none of these prints
        // as written.
        size_t at = i - 1;
        bool pm = p.hour >= 12;
        if (StartsWithNoCase(fmt, at, "AM/PM")) {
          out.append(fmt.substr(at + (pm ? 3 : 0), 2));
          i = at + 5;
        } else if (StartsWithNoCase(fmt, at, "A/P")) {
          out.append(fmt.substr(at + (pm ? 2 : 0), 1));
          i = at + 3;
        } else if (StartsWithNoCase(fmt, at, "AMPM")) {
          out += pm ? fs.TimePMString : fs.TimeAMString;
          i = at + 4;
        } else if (StartsWithNoCase(fmt, at, "AAAA")) {
          if (p.dow >= 1) out += fs.LongDayNames[p.dow - 1u];
          i = at + 4;
        } else if (StartsWithNoCase(fmt, at, "AAA")) {
          if (p.dow >= 1) out += fs.ShortDayNames[p.dow - 1u];
          i = at + 3;
        } else {
          out.push_back(starter);
        }
        break;
      }
      case '/':
        // A NUL separator in the settings omits the character.
        if (fs.DateSeparator != '\0') out.push_back(fs.DateSeparator);
        break;
      case ':':
        if (fs.TimeSeparator != '\0') out.push_back(fs.TimeSeparator);
        break;
      case '\'':
      case '"': {
        while (i < fmt.size() && fmt[i] != starter) out.push_back(fmt[i++]);
        // Text between matching quotes is copied literally, and an unclosed quote runs to the end
        // of the pattern.
        if (i < fmt.size()) ++i;
        break;
      }
      default:
        // Any other character, including letters with no meaning here, is copied as is.
        out.push_back(starter);
        break;
    }
  }
}

}  // namespace

std::string FormatDateTime(std::string_view pattern, TDateTime value) {
  return FormatDateTime(pattern, value, FormatSettings);
}

std::string FormatDateTime(std::string_view pattern, TDateTime value, const TFormatSettings& settings) {
  Parts p;
  DecodeDateTime(value, p.year, p.month, p.day, p.hour, p.minute, p.second, p.msec);
  p.dow = DayOfWeek(value);
  p.hasTime = p.hour != 0 || p.minute != 0 || p.second != 0 || p.msec != 0;
  std::string out;
  // An empty pattern is treated as "c".
  AppendFormat(out, pattern.empty() ? std::string_view("c") : pattern, p, settings, 0);
  return out;
}

std::string DateToStr(TDateTime date) { return FormatDateTime("ddddd", date); }
std::string TimeToStr(TDateTime time) { return FormatDateTime("tt", time); }
std::string DateTimeToStr(TDateTime value) { return FormatDateTime("c", value); }

// ---------------------------------------------------------------------------
// Reading dates and times
// ---------------------------------------------------------------------------

namespace {

// Reads text from left to right, and each reader first skips spaces, so blanks may surround every
// field and separator.
struct Scanner {
  std::string_view s;
  size_t pos = 0;

  void Blanks() {
    while (pos < s.size() && s[pos] == ' ') ++pos;
  }
  // Reads at most five digits and fails above 65535. digits reports how many were read, so callers
  // can tell whether a year was typed with two digits.
  bool Number(Word& value, int& digits) {
    Blanks();
    size_t start = pos;
    unsigned v = 0;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9' && pos - start < 5) v = v * 10 + static_cast<unsigned>(s[pos++] - '0');
    digits = static_cast<int>(pos - start);
    if (digits == 0 || v > 65535) return false;
    value = static_cast<Word>(v);
    return true;
  }
  bool Char(char c) {
    Blanks();
    // A NUL separator never matches, so settings without a separator cannot parse text with more
    // than one field.
    if (c != '\0' && pos < s.size() && s[pos] == c) {
      ++pos;
      return true;
    }
    return false;
  }
  bool AtEnd() {
    Blanks();
    return pos == s.size();
  }
  bool Word_(std::string_view w) {
    Blanks();
    if (w.empty() || pos + w.size() > s.size()) return false;
    // AnsiSameText ignores case but not accents. An empty w never matches, so empty am/pm strings
    // in the settings are passed over.
    if (!AnsiSameText(s.substr(pos, w.size()), w)) return false;
    pos += w.size();
    return true;
  }
};

}  // namespace

bool TryStrToDate(std::string_view text, TDateTime& date, const TFormatSettings& fs) {
  // Field order from the first day, month or year letter of the short format.
  char order = 'M';
  // Falls back to month first when the short format contains none of d, m or y.
  for (char c : fs.ShortDateFormat) {
    char u = Up(c);
    if (u == 'D' || u == 'M' || u == 'Y') {
      order = u;
      break;
    }
  }
  Scanner sc{text};
  Word n1 = 0;
  Word n2 = 0;
  Word n3 = 0;
  int l1 = 0;
  int l2 = 0;
  int l3 = 0;
  if (!sc.Number(n1, l1) || !sc.Char(fs.DateSeparator) || !sc.Number(n2, l2)) return false;
  // The third number is optional; without it, the year is the current local year.
  bool three = sc.Char(fs.DateSeparator);
  if (three && !sc.Number(n3, l3)) return false;
  if (!sc.AtEnd()) return false;

  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  const int currentYear = tm.tm_year + 1900;

  int y;
  int m;
  int d;
  int yearDigits;
  // With two fields, D order gives day then month, and every other order gives month then day.
  if (!three) {
    y = currentYear;
    yearDigits = 4;
    if (order == 'D') {
      d = n1;
      m = n2;
    } else {
      m = n1;
      d = n2;
    }
  } else if (order == 'D') {
    d = n1, m = n2, y = n3, yearDigits = l3;
  } else if (order == 'Y') {
    y = n1, m = n2, d = n3, yearDigits = l1;
  } else {
    m = n1, d = n2, y = n3, yearDigits = l3;
  }
  // A year typed with one or two digits is placed in the hundred years starting at currentYear
  // minus the window. Example: with current year 2030 and window 50 the pivot is 1980; 75 becomes
  // 1975, which is below the pivot, so 2075, while 85 stays 1985. With window 0, the century of
  // the current year is used.
  if (y <= 99 && yearDigits <= 2) {
    int pivot = currentYear - fs.TwoDigitYearCenturyWindow;
    y += pivot / 100 * 100;
    if (fs.TwoDigitYearCenturyWindow > 0 && y < pivot) y += 100;
  }
  if (y < 1 || y > 9999) return false;
  // TryEncodeDate checks the month and day ranges.
  return TryEncodeDate(static_cast<Word>(y), static_cast<Word>(m), static_cast<Word>(d), date);
}

TDateTime StrToDate(std::string_view text) { return StrToDate(text, FormatSettings); }

TDateTime StrToDate(std::string_view text, const TFormatSettings& settings) {
  TDateTime d;
  if (!TryStrToDate(text, d, settings)) throw EConvertError("'" + std::string(text) + "' is not a valid date");
  return d;
}

bool TryStrToTime(std::string_view text, TDateTime& time, const TFormatSettings& fs) {
  Scanner sc{text};
  Word h = 0;
  Word m = 0;
  Word s = 0;
  int digits = 0;
  if (!sc.Number(h, digits)) return false;
  // Minutes and seconds are optional, and each must follow a separator; milliseconds are always 0.
  if (sc.Char(fs.TimeSeparator)) {
    if (!sc.Number(m, digits)) return false;
    if (sc.Char(fs.TimeSeparator) && !sc.Number(s, digits)) return false;
  }
  int half = 0;  // 1 am, 2 pm
  // The settings strings are tried first, then the literal AM and PM in any case.
  if (sc.Word_(fs.TimeAMString) || sc.Word_("AM")) half = 1;
  else if (sc.Word_(fs.TimePMString) || sc.Word_("PM")) half = 2;
  if (!sc.AtEnd()) return false;
  if (half != 0) {
    // With a marker, the hour must be 1-12: 12 AM becomes 0, 1-11 PM gain 12, and 12 PM stays 12.
    // Without a marker, TryEncodeTime limits the hour to 0-23.
    if (h > 12 || h == 0) return false;
    if (half == 1 && h == 12) h = 0;
    else if (half == 2 && h < 12) h = static_cast<Word>(h + 12);
  }
  return TryEncodeTime(h, m, s, 0, time);
}

TDateTime StrToTime(std::string_view text) { return StrToTime(text, FormatSettings); }

TDateTime StrToTime(std::string_view text, const TFormatSettings& settings) {
  TDateTime t;
  if (!TryStrToTime(text, t, settings)) throw EConvertError("'" + std::string(text) + "' is not a valid time");
  return t;
}
