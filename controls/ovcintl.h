// The user's regional settings as the controls need them, and the controls'
// picture language for dates and times.
//
// Picture letters:
//   m M  month number (date)     d D  day        y  year
//   n N  month name              w W  weekday name
//   h H  hours  m M minutes  s S  seconds (time pictures)
//   t    AM/PM text              /  date separator   :  time separator
//   f g h  the three literal texts of the long date format (date pictures)
// A lower-case number letter pads with "0", an upper-case one with blanks;
// N and W upper-case the name. A date field is the first run of its letter
// (either case) that starts at the first lower-case occurrence, else at the
// first upper-case one. A time field starts at the first occurrence of its
// letter in either case and its first letter sets the fill, so "Hh:mm"
// shows a two-digit, blank-padded hour.
#pragma once

#include <array>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "controls/ovcdate.h"
#include "platform/rtl/types.h"

// Where the settings come from: named values as the platform's international
// settings spell them ("sDecimal", "sShortDate", "iCurrDigits", ...).
class TOvcIntlSource {
 public:
  virtual ~TOvcIntlSource() = default;
  // The value of `name`, or nothing when the source has none.
  virtual std::optional<std::string> Read(std::string_view name) const = 0;
  // The class library's long time format; its ending in "M" (an AM/PM
  // marker) turns on the twelve-hour clock.
  virtual std::string LongTimeFormat() const = 0;
};

// A fixed set of values, for tests and for callers that know their settings.
class TOvcIntlValues : public TOvcIntlSource {
 public:
  std::map<std::string, std::string, std::less<>> Values;
  std::string LongTime = "h:mm:ss AMPM";

  std::optional<std::string> Read(std::string_view name) const override;
  std::string LongTimeFormat() const override { return LongTime; }
};

// The settings of the process's locale (LANG, LC_*), derived from the C
// library's locale data. The "C" and "POSIX" locales supply nothing, so
// every setting keeps its US default.
std::unique_ptr<TOvcIntlSource> MakeLocaleIntlSource();

class TOvcIntlSup {
 public:
  // Reads the settings from `source`; without one, from the locale.
  explicit TOvcIntlSup(const TOvcIntlSource* source = nullptr);
  TOvcIntlSup(const TOvcIntlSup&) = delete;
  TOvcIntlSup& operator=(const TOvcIntlSup&) = delete;

  // (Re)reads every setting.
  void ReadIntlSettings(const TOvcIntlSource& source);

  // --- dates ----------------------------------------------------------------
  // The date in `picture`; BadDate blanks every m, n, d, y and w.
  std::string DayNumberToDateText(std::string_view picture, OvcDate::TOvcDate julian,
                                  bool pack) const;
  std::string DMYToDateText(std::string_view picture, Integer epoch, bool pack, Integer day,
                            Integer month, Integer year) const;
  // Reads a date written under `picture` (same length); false when the text
  // is not a valid date. The year comes back resolved by `epoch`.
  bool DateTextToDMY(std::string_view picture, std::string_view text, Integer epoch,
                     Integer& day, Integer& month, Integer& year) const;
  OvcDate::TOvcDate DateTextToDayNumber(std::string_view picture, std::string_view text,
                                        Integer epoch) const;

  // --- times ----------------------------------------------------------------
  std::string SecondsToTimeText(std::string_view picture, OvcDate::TOvcTime t, bool pack) const;
  std::string SecondsToTimeText(std::string_view picture, OvcDate::TOvcTime t, bool pack,
                                std::string_view am, std::string_view pm) const;
  // Reads a time written under `picture` (same length); false when invalid.
  bool TimeTextToHMS(std::string_view picture, std::string_view text, Integer& hours,
                     Integer& minutes, Integer& seconds) const;
  OvcDate::TOvcTime TimeTextToSeconds(std::string_view picture, std::string_view text) const;

  // --- pictures -------------------------------------------------------------
  // The short date picture with day and month runs of at least 2 and a year
  // run of at least 2 (4 with `fourDigitYear`).
  std::string ShortDatePicture(bool fourDigitYear) const;
  std::string LongDatePicture(bool shortNames, bool omitWeekday) const;
  // "hh:mm:ss" or "hh:mm" ("H..." without TLZero), then " t..." for a
  // twelve-hour clock.
  std::string TimePicture(bool withSeconds) const;

  // The month (1..12) whose long name matches `text` over `width`
  // characters, ignoring case; 0 when none does.
  Integer MonthNameIndex(std::string_view text, Integer width) const;
  Integer MaxMonthNameLength() const;
  Integer MaxDayNameLength() const;

  // --- the settings ---------------------------------------------------------
  bool AutoUpdate = false;
  std::string CurrencyLtStr = "$";
  std::string CurrencyRtStr = "$";
  char DecimalChar = '.';
  char CommaChar = ',';
  Byte CurrencyDigits = 2;
  char ListChar = ',';
  char SlashChar = '/';
  char TrueChar = 'T';
  char FalseChar = 'F';
  char YesChar = 'Y';
  char NoChar = 'N';
  std::string LongDatePictureText = "dddd, MMMM dd, yyyy";
  Byte NegCurrFormat = 0;
  std::string ShortDatePictureText = "MM/dd/yy";
  bool TLZero = false;
  bool TwelveHour = true;
  std::string AMText = "AM";
  std::string PMText = "PM";
  char TimeSepChar = ':';
  std::string Country;
  Byte CurrencyFormat = 0;
  std::array<std::string, 3> Literals;

  // Keeps the text and the placeholders of the picture in step (used by the
  // entry fields as well).
  static std::string PackPictureText(std::string_view picture, std::string_view text);

 private:
  void MergeLiterals(std::string& result, std::string_view picture) const;
};

// The settings object of the whole program, read from the locale on first
// use.
TOvcIntlSup& IntlSup();
