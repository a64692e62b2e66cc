// Exceptions, Format, number conversions, format settings and ASCII string
// routines of the run-time library. All texts are Windows-1252 bytes.
#pragma once

#include <array>
#include <cstddef>
#include <concepts>
#include <exception>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "platform/rtl/types.h"

class Exception : public std::exception {
 public:
  explicit Exception(std::string message, Integer helpContext = 0)
      : message_(std::move(message)), helpContext_(helpContext) {}
  ~Exception() override = default;

  const char* what() const noexcept override { return message_.c_str(); }
  const std::string& Message() const noexcept { return message_; }
  void SetMessage(std::string message) { message_ = std::move(message); }
  Integer HelpContext() const noexcept { return helpContext_; }

 private:
  std::string message_;
  Integer helpContext_;
};

// Raised when memory cannot be had.
class EOutOfMemory : public Exception {
 public:
  using Exception::Exception;
};

// A text that is not a valid number, date or time, or a value out of range.
class EConvertError : public Exception {
 public:
  using Exception::Exception;
};

// A file operation failed; ErrorCode is the errno value.
class EInOutError : public Exception {
 public:
  EInOutError(std::string message, Integer errorCode)
      : Exception(std::move(message)), ErrorCode(errorCode) {}
  Integer ErrorCode;
};

// An operating-system call failed; ErrorCode is the errno value and the
// message carries its text.
class EOSError : public Exception {
 public:
  EOSError(std::string message, Integer errorCode)
      : Exception(std::move(message)), ErrorCode(errorCode) {}
  Integer ErrorCode;
};

// The silent exception: unwinds without a message box.
class EAbort : public Exception {
 public:
  using Exception::Exception;
};

// A value outside the range a routine accepts (list index, argument).
class ERangeError : public Exception {
 public:
  using Exception::Exception;
};

// Raises EAbort with the text "Operation aborted".
[[noreturn]] void Abort();

// Raises EOSError for errno `err` with the system's text for it.
[[noreturn]] void RaiseLastOSError(int err);

// ---------------------------------------------------------------------------
// Format settings
// ---------------------------------------------------------------------------

// Separators, currency texts, date and time patterns and the day and month
// names that the conversions below use. All texts are Windows-1252 bytes.
// A separator of '\0' means "none" (no thousand grouping, no date separator).
struct TFormatSettings {
  char ThousandSeparator = ',';
  char DecimalSeparator = '.';
  char DateSeparator = '/';
  char TimeSeparator = ':';
  char ListSeparator = ',';
  std::string CurrencyString = "$";
  // Placement of the currency text for positive amounts: 0 "$1", 1 "1$",
  // 2 "$ 1", 3 "1 $".
  Byte CurrencyFormat = 0;
  // Form of negative amounts, 0..15, e.g. 0 "($1)", 1 "-$1", 5 "-1$",
  // 8 "-1 $" (the full list is in FormatCurrencyText in sysutils.cpp).
  Byte NegCurrFormat = 0;
  Byte CurrencyDecimals = 2;
  std::string ShortDateFormat = "M/d/yyyy";
  std::string LongDateFormat = "dddd, MMMM dd, yyyy";
  std::string ShortTimeFormat = "h:mm AMPM";
  std::string LongTimeFormat = "h:mm:ss AMPM";
  std::string TimeAMString = "AM";
  std::string TimePMString = "PM";
  // Index 0 is January / Sunday.
  std::array<std::string, 12> ShortMonthNames{"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                              "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::array<std::string, 12> LongMonthNames{"January", "February", "March",     "April",
                                             "May",     "June",     "July",      "August",
                                             "September", "October", "November", "December"};
  std::array<std::string, 7> ShortDayNames{"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  std::array<std::string, 7> LongDayNames{"Sunday",   "Monday", "Tuesday", "Wednesday",
                                          "Thursday", "Friday", "Saturday"};
  // Two-digit years read from text fall into the 100 years that end this
  // many years after the current year; 0 means the current century.
  Word TwoDigitYearCenturyWindow = 50;
};

// The process-wide settings, initially those of a US-English machine. Every
// routine below without a TFormatSettings argument reads this object. It is
// not guarded: change it at start-up, before other threads format.
// (An inline variable, so that it is initialised before the statics of any
// file that includes this header.)
inline TFormatSettings FormatSettings{};

// The US settings with the month and day names of the C library's locale
// `localeName` (empty: the one the environment chooses for LC_TIME). The "C"
// and "POSIX" locales, a locale that is not installed, and any name that
// Windows-1252 cannot hold keep the US names, so a text never shows "?".
TFormatSettings LocaleFormatSettings(const std::string& localeName = {});

// ---------------------------------------------------------------------------
// Format arguments
// ---------------------------------------------------------------------------

// One argument of Format: a tagged value built implicitly from the usual
// C++ types, so calls read Format("%s has %d", {name, count}).
// Signed integers up to 32 bits are vtInteger; unsigned 32-bit values and
// all 64-bit integers are vtInt64 (a uint64_t above INT64_MAX keeps its bit
// pattern, so %u and %x show it right); floating values are vtExtended;
// char is vtChar; strings (std::string, string literals, string_view) are
// vtString; UTF-16 strings are vtWideString; other pointers are vtPointer.
class TVarRec {
 public:
  enum Kind { vtInteger, vtInt64, vtExtended, vtString, vtChar, vtWideString, vtPointer, vtBoolean };

  template <std::integral T>
  TVarRec(T v) {  // NOLINT(google-explicit-constructor)
    if constexpr (std::same_as<T, bool>) {
      kind_ = vtBoolean;
      int_ = v ? 1 : 0;
    } else if constexpr (std::same_as<T, char>) {
      kind_ = vtChar;
      str_.assign(1, v);
    } else if constexpr (std::same_as<T, char16_t> || std::same_as<T, wchar_t> ||
                         std::same_as<T, char32_t>) {
      kind_ = vtWideString;
      wstr_.assign(1, static_cast<char16_t>(v));
    } else if constexpr (std::is_signed_v<T> && sizeof(T) <= 4) {
      kind_ = vtInteger;
      int_ = v;
    } else if constexpr (std::is_unsigned_v<T> && sizeof(T) < 4) {
      kind_ = vtInteger;
      int_ = v;
    } else {
      kind_ = vtInt64;
      int_ = static_cast<Int64>(v);
    }
  }
  TVarRec(double v) : kind_(vtExtended), float_(v) {}  // NOLINT
  TVarRec(float v) : kind_(vtExtended), float_(v) {}   // NOLINT
  TVarRec(long double v) : kind_(vtExtended), float_(static_cast<double>(v)) {}  // NOLINT
  TVarRec(const char* s) : kind_(vtString), str_(s ? s : "") {}                  // NOLINT
  TVarRec(std::string_view s) : kind_(vtString), str_(s) {}                      // NOLINT
  TVarRec(const std::string& s) : kind_(vtString), str_(s) {}                    // NOLINT
  TVarRec(const char16_t* s) : kind_(vtWideString), wstr_(s ? s : u"") {}        // NOLINT
  TVarRec(const std::u16string& s) : kind_(vtWideString), wstr_(s) {}            // NOLINT
  TVarRec(std::nullptr_t) : kind_(vtPointer) {}                                  // NOLINT
  template <typename T>
    requires(!std::same_as<std::remove_cv_t<T>, char> &&
             !std::same_as<std::remove_cv_t<T>, char16_t>)
  TVarRec(T* p) : kind_(vtPointer), ptr_(p) {}  // NOLINT

  Kind VType() const { return kind_; }
  Int64 AsInt64() const { return int_; }
  double AsExtended() const { return float_; }
  const std::string& AsString() const { return str_; }
  const std::u16string& AsWideString() const { return wstr_; }
  const void* AsPointer() const { return ptr_; }

 private:
  Kind kind_;
  Int64 int_ = 0;
  double float_ = 0;
  std::string str_;
  std::u16string wstr_;
  const void* ptr_ = nullptr;
};

// ---------------------------------------------------------------------------
// Format
// ---------------------------------------------------------------------------

// Formats `fmt` with `args`. A specifier is
//   % [index ":"] ["-"] [width] ["." precision] type
// where index, width and precision are decimal numbers or "*" (taken from the
// next argument, which must be an integer). An index sets the argument that
// the specifier takes; later specifiers without one go on from there. "-"
// pads on the right instead of the left; padding is always blanks. Types:
//   d  signed decimal (integers); precision = minimum digits, zero-filled
//   u  unsigned decimal (an Integer is taken as 32-bit unsigned)
//   x  hexadecimal with upper-case digits (X is the same); a negative
//      Integer shows its 32-bit pattern; precision = minimum digits
//   e  scientific "-d.ddd…E+ddd" (floats); precision = significant digits,
//      default 15; the exponent has at least 3 digits
//   f  fixed "-ddd.ddd"; precision = decimals, default 2
//   g  the shorter of fixed and scientific, as FloatToStr; precision =
//      significant digits, default 15
//   n  as f with thousand separators
//   m  money: as n with the currency text placed by CurrencyFormat and
//      NegCurrFormat; precision default CurrencyDecimals
//   p  pointer as 16 upper-case hex digits
//   s  string or char; precision = maximum characters
//   %% a single "%"
// Decimal numbers are rounded half away from zero. Unknown types, an
// argument of the wrong kind and a missing argument raise EConvertError
// naming the format text.
std::string Format(std::string_view fmt, const std::vector<TVarRec>& args = {});
std::string Format(std::string_view fmt, const std::vector<TVarRec>& args,
                   const TFormatSettings& settings);

// ---------------------------------------------------------------------------
// Integer conversions
// ---------------------------------------------------------------------------

std::string IntToStr(Int64 value);
// Upper-case hex digits, zero-filled to at least `digits`; a negative value
// shows its 64-bit pattern (cast to Cardinal first for the 32-bit one).
std::string IntToHex(Int64 value, Integer digits);

// Text to integer: optional blanks before, an optional sign, then decimal
// digits or a hex number written "$FF" / "0xFF". Nothing may follow. A text
// that is not such a number, or outside the Integer range, raises
// EConvertError "'<text>' is not a valid integer value".
Integer StrToInt(std::string_view text);
Int64 StrToInt64(std::string_view text);
Integer StrToIntDef(std::string_view text, Integer defaultValue);
Int64 StrToInt64Def(std::string_view text, Int64 defaultValue);
bool TryStrToInt(std::string_view text, Integer& value);
bool TryStrToInt64(std::string_view text, Int64& value);

// ---------------------------------------------------------------------------
// Float conversions
// ---------------------------------------------------------------------------

// The general form with 15 significant digits: fixed notation while the
// integer part has at most 15 digits and the value is at least 0.0001,
// else "1.5E20" / "1E-5"; no trailing zeros. NaN and infinities give "NAN",
// "INF", "-INF".
std::string FloatToStr(double value);
std::string FloatToStr(double value, const TFormatSettings& settings);

// Text to float: blanks around, an optional sign, digits with the settings'
// decimal separator, an optional exponent "E[+-]ddd". Anything else raises
// EConvertError "'<text>' is not a valid floating point value".
double StrToFloat(std::string_view text);
double StrToFloat(std::string_view text, const TFormatSettings& settings);
double StrToFloatDef(std::string_view text, double defaultValue);
bool TryStrToFloat(std::string_view text, double& value);
bool TryStrToFloat(std::string_view text, double& value, const TFormatSettings& settings);

// Formats by a picture: "0" a digit (zero when absent), "#" a digit when
// present, "." the decimal separator (first one counts), "," anywhere among
// the digit placeholders turns on thousand grouping, "E+" "E-" "e+" "e-"
// followed by "0"s scientific notation with at least that many exponent
// digits ("+" shows the sign always, "-" only for negatives), text in single
// or double quotes and any other character literal. Up to three sections
// separated by ";": positive;negative;zero. With a negative section no minus
// sign is added (write it in the section); an empty section takes the first.
// An empty picture gives FloatToStr. The value is rounded half away from
// zero to the decimals the picture shows.
std::string FormatFloat(std::string_view picture, double value);
std::string FormatFloat(std::string_view picture, double value, const TFormatSettings& settings);

// ---------------------------------------------------------------------------
// Strings (ASCII rules; see codepage.h for the Windows-1252 ones)
// ---------------------------------------------------------------------------

// Remove characters up to and including the blank (control characters and
// spaces) from both ends, the start or the end.
std::string Trim(std::string_view s);
std::string TrimLeft(std::string_view s);
std::string TrimRight(std::string_view s);
// Fold only a-z / A-Z.
std::string UpperCase(std::string_view s);
std::string LowerCase(std::string_view s);
// Byte-wise compares; the result is the difference of the first differing
// (for CompareText: ASCII-upper-cased) bytes as unsigned values, or of the
// lengths when one is a prefix of the other. 0 means equal.
Integer CompareStr(std::string_view a, std::string_view b);
Integer CompareText(std::string_view a, std::string_view b);
bool SameText(std::string_view a, std::string_view b);
// The text in single quotes with inner single quotes doubled.
std::string QuotedStr(std::string_view s);

enum TReplaceFlag : unsigned { rfReplaceAll = 1, rfIgnoreCase = 2 };
// Replaces the first (rfReplaceAll: every) occurrence of `oldPattern`;
// rfIgnoreCase matches with the fixed Windows-1252 case folding. An empty
// pattern replaces nothing.
std::string StringReplace(std::string_view s, std::string_view oldPattern,
                          std::string_view newPattern, unsigned flags = 0);
