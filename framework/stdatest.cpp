/*
 * Builds a date picture by copying the picture and overwriting letter runs in the copy. Fields are
 * always looked up in the original picture, so text already merged never shifts or hides a later
 * field. MergeNumber and MergeName find their run with FindField, MergeLiterals fills the f, g and
 * h runs, ReplaceSlashes puts in the separator, and Pack optionally drops blanks. The separator
 * and literals come from a function-local static, filled from FormatSettings on first use and
 * replaced whole by CaptureDatePictureSettings. Month and weekday names are read from
 * FormatSettings at each call.
 */
#include "framework/stdatest.h"

#include <cstdio>

#include "framework/stbase.h"
#include "platform/rtl/codepage.h"

namespace {

constexpr size_t MaxLiteral = 6;
constexpr size_t NumberWidth = 40;
constexpr size_t MaxName = 40;

bool IsLower(char c) { return c >= 'a' && c <= 'z'; }
char Upper(char c) { return IsLower(c) ? static_cast<char>(c - 'a' + 'A') : c; }
bool SameLetter(char a, char b) { return Upper(a) == Upper(b); }

// The first run of `letter` in `picture` (either case), starting at the first
// lower-case occurrence, else at the first upper-case one.
bool FindField(std::string_view picture, char letter, size_t& start, size_t& length) {
  // Lower case wins across the whole picture: in "Ddd" the field is the run at 1 of length 2, and
  // the leading D is copied.
  size_t at = picture.find(letter);
  if (at == std::string_view::npos) at = picture.find(Upper(letter));
  if (at == std::string_view::npos) return false;
  size_t end = at;
  while (end < picture.size() && SameLetter(picture[end], letter)) ++end;
  start = at;
  length = end - at;
  return true;
}

void MergeNumber(std::string& result, std::string_view picture, char letter, Integer value) {
  size_t start, length;
  if (!FindField(picture, letter, start, length)) return;
  char digits[NumberWidth + 16];
  // Right-aligned in 40 columns, the value's last digit is always the text's last character; month
  // 3 under "mm" gives "03", year 2024 under "yy" gives "24".
  std::snprintf(digits, sizeof digits, "%40d", value);
  std::string_view text(digits);
  // The run takes the number's last characters, right to left.
  for (size_t k = 0; k < length; ++k) {
    const size_t pos = start + length - 1 - k;
    char ch = k < text.size() ? text[text.size() - 1 - k] : ' ';
    if (ch == ' ' && IsLower(picture[pos])) ch = '0';
    result[pos] = ch;
  }
}

void MergeName(std::string& result, std::string_view picture, char letter, std::string_view name) {
  size_t start, length;
  if (!FindField(picture, letter, start, length)) return;
  name = name.substr(0, MaxName);
  for (size_t k = 0; k < length; ++k) {
    char ch = k < name.size() ? name[k] : ' ';
    // Case is decided per position, so January under "nnN" gives "JaN".
    if (!IsLower(picture[start + k])) ch = UpCaseChar(ch);
    result[start + k] = ch;
  }
}

void MergeLiterals(std::string& result, std::string_view picture) {
  const auto& literals = DatePictureSettings().Literals;
  static constexpr char Slots[3] = {'f', 'g', 'h'};
  for (size_t n = 0; n < 3; ++n) {
    const size_t at = picture.find(Slots[n]);
    if (at == std::string_view::npos) continue;
    // Slots match only their lower-case letter, and only the first run of each is filled,
    // blank-padded past the literal.
    for (size_t k = at; k < picture.size() && picture[k] == Slots[n]; ++k) {
      const size_t i = k - at;
      result[k] = i < literals[n].size() ? literals[n][i] : ' ';
    }
  }
}

void ReplaceSlashes(std::string& result) {
  const char sep = DatePictureSettings().DateSeparator;
  for (char& ch : result)
    if (ch == '/') ch = sep;
}

std::string Pack(std::string_view picture, const std::string& text) {
  static constexpr std::string_view Dropped = "DHMNSWnwt";
  std::string packed;
  for (size_t k = 0; k < text.size(); ++k) {
    // FormatDayNumber only overwrites positions of the picture copy, so text and picture have
    // equal length and text[k] lies under picture[k].
    if (text[k] == ' ' && Dropped.find(picture[k]) != std::string_view::npos) continue;
    packed += text[k];
  }
  return packed;
}

TDatePictureSettings CaptureFrom(const TFormatSettings& settings) {
  TDatePictureSettings captured;
  captured.DateSeparator = settings.DateSeparator;
  const std::string& format = settings.LongDateFormat;
  size_t pos = 0;
  for (size_t n = 0; n < 3; ++n) {
    // Each pass takes the text between the next pair of quotes, at most 6 characters; an unclosed
    // quote takes the rest of the format, and slots with no quote left stay empty.
    const size_t open = format.find('\'', pos);
    if (open == std::string::npos) break;
    size_t close = format.find('\'', open + 1);
    if (close == std::string::npos) close = format.size();
    captured.Literals[n] = format.substr(open + 1, std::min(close - open - 1, MaxLiteral));
    pos = close + 1;
    if (pos >= format.size()) break;
  }
  return captured;
}

}  // namespace

TDatePictureSettings& DatePictureSettings() {
  static TDatePictureSettings settings = CaptureFrom(FormatSettings);
  return settings;
}

void CaptureDatePictureSettings(const TFormatSettings& settings) {
  // Assigning into the function's static means every later FormatDayNumber call uses the new
  // separator and literals.
  DatePictureSettings() = CaptureFrom(settings);
}

std::string FormatDayNumber(std::string_view picture, StDate::TStDate julian, bool pack) {
  std::string result(picture);
  if (julian < 0) {
    static constexpr std::string_view DateLetters = "mndywMNDYW";
    for (char& ch : result)
      if (DateLetters.find(ch) != std::string_view::npos) ch = ' ';
    // Here literals go in before slashes are replaced, so a slash inside a literal becomes the
    // separator.
    MergeLiterals(result, picture);
    ReplaceSlashes(result);
  } else {
    Integer day, month, year;
    StDate::DMYFromDayNumber(julian, day, month, year);
    const Integer weekday = StDate::DayOfWeek(julian);
    MergeNumber(result, picture, 'm', month);
    MergeNumber(result, picture, 'd', day);
    MergeNumber(result, picture, 'y', year);
    MergeName(result, picture, 'n',
              month >= 1 && month <= 12 ? std::string_view(FormatSettings.LongMonthNames[month - 1])
                                        : std::string_view());
    // A weekday above 6 gives an empty name and so a run of blanks.
    MergeName(result, picture, 'w',
              weekday <= 6 ? std::string_view(FormatSettings.LongDayNames[weekday])
                           : std::string_view());
    // Slashes are replaced before the literals go in, so a slash inside a literal text stays a
    // slash.
    ReplaceSlashes(result);
    MergeLiterals(result, picture);
  }
  return pack ? Pack(picture, result) : result;
}
