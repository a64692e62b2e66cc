/*
 * Holds the international settings that entry fields format and parse with. A source maps
 * Windows-style setting names such as "sShortDate" to texts, from a table or from the user's C
 * library locale. ReadIntlSettings copies these into fields with defaults, and rewrites the long
 * date picture so weekday names, month names and up to three quoted literals become runs of w, n
 * and f, g, h. The date and time converters write numbers and names into those letter runs and
 * read them back from text of the same length as the picture. IntlSup() returns one shared
 * instance.
 */
#include "controls/ovcintl.h"

#include <langinfo.h>
#include <locale.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "controls/ovcstrres.h"
#include "platform/rtl/codepage.h"
#include "platform/rtl/sysutils.h"

using namespace OvcDate;

namespace {

// Longest long date picture kept. The next three cap the short date picture, short texts such as
// AM/PM and currency, and each literal. NumberWidth is the padded width MergeNumber formats to.
constexpr size_t MaxLongPicture = 40;
constexpr size_t MaxShortPicture = 30;
constexpr size_t MaxShortText = 6;
constexpr size_t MaxLiteral = 6;
constexpr size_t NumberWidth = 40;

// A run of one picture letter in either case. upper selects blank padding for numbers and
// upper-casing for names.
struct Field {
  size_t start = 0;
  size_t length = 0;
  bool found = false;
  bool upper = false;  // the field's first letter is upper case
};

bool IsAsciiLower(char c) { return c >= 'a' && c <= 'z'; }
char AsciiUpper(char c) { return IsAsciiLower(c) ? static_cast<char>(c - 'a' + 'A') : c; }
bool SameLetter(char a, char b) { return AsciiUpper(a) == AsciiUpper(b); }

// The run extends over the letter in both cases from at. For example, "MM/dd/yy" with 'm' at 0
// gives start 0, length 2, upper. A missing start gives found false.
Field RunAt(std::string_view picture, size_t at, char letter) {
  Field f;
  if (at == std::string_view::npos) return f;
  size_t end = at;
  while (end < picture.size() && SameLetter(picture[end], letter)) ++end;
  f.start = at;
  f.length = end - at;
  f.found = true;
  f.upper = !IsAsciiLower(picture[at]);
  return f;
}

// A date field: the run that starts at the first lower-case letter, else at
// the first upper-case one.
Field DateField(std::string_view picture, char letter) {
  // For "MMMM d", no lower-case 'm' is found, so the search falls back to the 'M' run.
  size_t at = picture.find(letter);
  if (at == std::string_view::npos) at = picture.find(AsciiUpper(letter));
  return RunAt(picture, at, letter);
}

// A time field: the run that starts at the letter's first occurrence in
// either case.
Field TimeField(std::string_view picture, char letter) {
  // min picks whichever case comes first; a missing case gives npos, the largest value, so the
  // other case wins.
  const size_t lower = picture.find(letter);
  const size_t upper = picture.find(AsciiUpper(letter));
  return RunAt(picture, std::min(lower, upper), letter);
}

// Digits are copied right to left from the 40-wide, space-padded number, so a run keeps the lowest
// digits. 2024 in "yy" gives "24"; 5 gives "05" in "dd" and " 5" in "DD".
void MergeNumber(std::string& result, const Field& f, Integer value) {
  if (!f.found) return;
  char digits[NumberWidth + 16];
  std::snprintf(digits, sizeof digits, "%40d", value);
  const std::string_view text(digits);
  for (size_t k = 0; k < f.length; ++k) {
    char ch = k < text.size() ? text[text.size() - 1 - k] : ' ';
    if (ch == ' ' && !f.upper) ch = '0';
    result[f.start + f.length - 1 - k] = ch;
  }
}

// Left-aligned, cut or blank padded to the run: "January" gives "Jan" in "nnn" and "JAN" in "NNN".
void MergeName(std::string& result, const Field& f, std::string_view name) {
  if (!f.found) return;
  for (size_t k = 0; k < f.length; ++k) {
    char ch = k < name.size() ? name[k] : ' ';
    if (f.upper) ch = AnsiUpCaseChar(ch);
    result[f.start + k] = ch;
  }
}

// Letters are compared upper-cased, so "MNDYW" blanks date letters in both cases.
void BlankLetters(std::string& result, std::string_view letters) {
  for (char& ch : result)
    if (letters.find(AsciiUpper(ch)) != std::string_view::npos) ch = ' ';
}

void ReplaceChar(std::string& text, char from, char to) {
  for (char& ch : text)
    if (ch == from) ch = to;
}

std::string_view MonthName(Integer month) {
  // An out-of-range month gives an empty name, which MergeName turns into blanks; DayName does the
  // same for weekdays.
  if (month < 1 || month > 12) return {};
  return FormatSettings.LongMonthNames[static_cast<size_t>(month - 1)];
}

std::string_view DayName(Integer weekday) {
  if (weekday < 0 || weekday > 6) return {};
  return FormatSettings.LongDayNames[static_cast<size_t>(weekday)];
}

// The non-blank characters of `text` under the field.
std::string Collect(std::string_view text, const Field& f) {
  std::string out;
  for (size_t k = f.start; k < f.start + f.length; ++k)
    if (text[k] != ' ') out += text[k];
  return out;
}

// -1 for a field with nothing in it or no number.
Integer ReadNumber(std::string_view text, const Field& f) {
  // Blanks inside the run are skipped, so " 7" and "0 7" both read as 7. More than nine digits is
  // refused, which keeps the value within 32 bits.
  const std::string s = Collect(text, f);
  if (s.empty() || s.size() > 9) return -1;
  Integer value = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return -1;
    value = value * 10 + (c - '0');
  }
  return value;
}

// The run of `letter` (exact case) that starts at the first `count` of them
// in a row, or npos.
size_t FindRepeat(const std::string& text, char letter, size_t count) {
  // "dddd" with count 3 finds position 0; ReplaceRun then renames the whole run.
  return text.find(std::string(count, letter));
}

void ReplaceRun(std::string& text, size_t at, char from, char to) {
  // Exact case only; stops at the first character that is not `from`.
  for (size_t k = at; k < text.size() && text[k] == from; ++k) text[k] = to;
}

// Sets the field's run to `length` letters, inserting or deleting at its
// start.
void SetRunLength(std::string& picture, const Field& f, size_t length) {
  if (!f.found) return;
  // Inserted letters copy the run's first letter, so its case is kept: "M" lengthened to 2 gives
  // "MM".
  if (f.length < length)
    picture.insert(f.start, length - f.length, picture[f.start]);
  else if (f.length > length)
    picture.erase(f.start, f.length - length);
}

// Day and month runs: one lower-case letter becomes two upper-case ones
// (blank padded); exactly two upper-case letters become lower case (zero
// padded).
void ApplyCaseRule(std::string& picture, char letter, const Field& before) {
  // before is the run as it was before any length change. Its case and length decide the rule,
  // which is applied to the run where it now lies.
  if (!before.found) return;
  const Field now = DateField(picture, letter);
  if (before.length == 1 && !before.upper) {
    for (size_t k = now.start; k < now.start + now.length; ++k) picture[k] = AsciiUpper(letter);
  } else if (before.length == 2 && before.upper) {
    for (size_t k = now.start; k < now.start + now.length; ++k) picture[k] = letter;
  }
}

char FirstChar(const std::optional<std::string>& value, char fallback) {
  return value && !value->empty() ? (*value)[0] : fallback;
}

Byte ByteValue(const std::optional<std::string>& value, Byte fallback) {
  Integer n;
  // Non-numeric text, or a value outside 0..255, gives the fallback.
  if (!value || !TryStrToInt(*value, n) || n < 0 || n > 255) return fallback;
  return static_cast<Byte>(n);
}

}  // namespace

// ---------------------------------------------------------------------------
// Sources

std::optional<std::string> TOvcIntlValues::Read(std::string_view name) const {
  const auto it = Values.find(name);
  if (it == Values.end()) return std::nullopt;
  return it->second;
}

namespace {

// Values are read once, at construction, from the environment's locale. A C or POSIX locale, or
// one that cannot be made, leaves every value unset so the defaults of ReadIntlSettings apply.
class TLocaleIntlSource : public TOvcIntlSource {
 public:
  TLocaleIntlSource() {
    locale_t loc = newlocale(LC_ALL_MASK, "", static_cast<locale_t>(nullptr));
    if (!loc) return;
    // The locale name is checked in the C library's order: LC_ALL, then LC_TIME, then LANG.
    const char* lcTime = getenv("LC_ALL");
    if (!lcTime || !*lcTime) lcTime = getenv("LC_TIME");
    if (!lcTime || !*lcTime) lcTime = getenv("LANG");
    const std::string localeName = lcTime ? lcTime : "";
    if (localeName.empty() || localeName == "C" || localeName == "POSIX" ||
        localeName.rfind("C.", 0) == 0) {
      freelocale(loc);
      return;
    }
    // A text the code page cannot hold (a narrow no-break space as the
    // thousand separator, say) is left out rather than turned into "?".
    auto text = [&](nl_item item) {
      const char* utf8 = nl_langinfo_l(item, loc);
      return Utf8ToAnsiExact(utf8 ? utf8 : "").value_or(std::string());
    };
    Put("sDecimal", text(RADIXCHAR));
    Put("sThousand", text(THOUSEP));
    std::string currency = text(CRNCYSTR);
    // In the C library's currency string, the first character marks placement ('-' before, '+'
    // after, '.' in place of the radix) and is not part of the symbol.
    if (!currency.empty() && (currency[0] == '-' || currency[0] == '+' || currency[0] == '.'))
      currency.erase(0, 1);
    Put("sCurrency", currency);
    // Placement of the currency text: 0 "$1", 1 "1$", 2 "$ 1", 3 "1 $".
    const char* precedes = nl_langinfo_l(__P_CS_PRECEDES, loc);
    const char* separated = nl_langinfo_l(__P_SEP_BY_SPACE, loc);
    // For example, a symbol placed before and separated by a space gives 0 + 2 = 2, "$ 1"; placed
    // after and not separated gives 1.
    if (precedes && separated && *precedes >= 0 && *precedes <= 1 && *separated >= 0 &&
        *separated <= 2)
      values_.Values["iCurrency"] = std::to_string((*precedes ? 0 : 1) + (*separated ? 2 : 0));
    // A 24-hour locale has no AM/PM texts: keep them empty, not "AM"/"PM".
    values_.Values["s1159"] = text(AM_STR);
    values_.Values["s2359"] = text(PM_STR);
    const char* frac = nl_langinfo_l(__FRAC_DIGITS, loc);
    // A value above 10, including the C library's "not available" value, leaves the default of 2.
    if (frac && static_cast<unsigned char>(*frac) <= 10)
      values_.Values["iCurrDigits"] = std::to_string(static_cast<unsigned char>(*frac));

    // The short date picture and separators from the C library's formats.
    const std::string dateFormat = text(D_FMT);
    std::string picture;
    char dateSep = 0;
    // Known conversions become picture runs and other conversions are dropped; the first plain
    // character is the date separator. "%d.%m.%Y" gives "dd.MM.yyyy" with ".", and "%m/%d/%y"
    // gives "MM/dd/yy" with "/".
    for (size_t k = 0; k < dateFormat.size(); ++k) {
      if (dateFormat[k] == '%' && k + 1 < dateFormat.size()) {
        switch (dateFormat[++k]) {
          case 'd': picture += "dd"; break;
          case 'e': picture += "d"; break;
          case 'm': picture += "MM"; break;
          case 'y': picture += "yy"; break;
          case 'Y': picture += "yyyy"; break;
          default: break;
        }
      } else {
        if (!dateSep) dateSep = dateFormat[k];
        picture += dateFormat[k];
      }
    }
    if (!picture.empty()) values_.Values["sShortDate"] = picture;
    if (dateSep) values_.Values["sDate"] = std::string(1, dateSep);
    // The time format with its shorthands spelt out.
    std::string timeFormat = text(T_FMT);
    // A 12-hour format that itself contains %r is not used, since the loop would then find %r
    // again on every pass.
    for (size_t at; (at = timeFormat.find("%r")) != std::string::npos;)
      timeFormat.replace(at, 2, text(T_FMT_AMPM).find("%r") == std::string::npos
                                    ? text(T_FMT_AMPM) : std::string("%I:%M:%S %p"));
    for (size_t at; (at = timeFormat.find("%T")) != std::string::npos;)
      timeFormat.replace(at, 2, "%H:%M:%S");
    for (size_t at; (at = timeFormat.find("%R")) != std::string::npos;)
      timeFormat.replace(at, 2, "%H:%M");
    // The first character outside a conversion is the time separator: ":" for "%H:%M:%S".
    for (size_t k = 0; k < timeFormat.size(); ++k) {
      if (timeFormat[k] == '%') {
        ++k;
        continue;
      }
      values_.Values["sTime"] = std::string(1, timeFormat[k]);
      break;
    }
    const bool twelveHour = timeFormat.find("%p") != std::string::npos ||
                            timeFormat.find("%I") != std::string::npos ||
                            timeFormat.find("%l") != std::string::npos;
    // The 12-hour text ends in "M", which ReadIntlSettings tests to set TwelveHour.
    values_.LongTime = twelveHour ? "h:mm:ss AMPM" : "hh:mm:ss";
    // %H and %I write the hour with a leading zero, %k and %l without.
    const bool leadingZero = timeFormat.find("%H") != std::string::npos ||
                             timeFormat.find("%I") != std::string::npos;
    values_.Values["iTLZero"] = leadingZero ? "1" : "0";
    freelocale(loc);
  }

  std::optional<std::string> Read(std::string_view name) const override {
    return values_.Read(name);
  }
  std::string LongTimeFormat() const override { return values_.LongTimeFormat(); }

 private:
  void Put(const char* name, const std::string& value) {
    // Empty texts are not stored, so a missing value falls back to its default rather than to an
    // empty text.
    if (!value.empty()) values_.Values[name] = value;
  }
  TOvcIntlValues values_;
};

}  // namespace

std::unique_ptr<TOvcIntlSource> MakeLocaleIntlSource() {
  return std::make_unique<TLocaleIntlSource>();
}

// ---------------------------------------------------------------------------
// Settings

TOvcIntlSup::TOvcIntlSup(const TOvcIntlSource* source) {
  // With no source, a locale source is made, read and dropped within this call.
  if (source) {
    ReadIntlSettings(*source);
  } else {
    ReadIntlSettings(*MakeLocaleIntlSource());
  }
}

void TOvcIntlSup::ReadIntlSettings(const TOvcIntlSource& source) {
  auto read = [&](std::string_view name) { return source.Read(name); };
  // Texts such as the AM/PM markers and the currency are cut to six characters.
  auto shortText = [](std::optional<std::string> v, std::string_view fallback) {
    std::string s = v ? *v : std::string(fallback);
    if (s.size() > MaxShortText) s.resize(MaxShortText);
    return s;
  };
  // Only a one-character library string is used; anything else gives the fallback letter.
  auto libraryChar = [](Word id, char fallback) {
    const std::string s = GetLibraryString(id);
    return s.size() == 1 ? s[0] : fallback;
  };

  CurrencyLtStr = shortText(read("sCurrency"), "$");
  CurrencyRtStr = CurrencyLtStr;
  DecimalChar = FirstChar(read("sDecimal"), '.');
  CommaChar = FirstChar(read("sThousand"), ',');
  CurrencyDigits = ByteValue(read("iCurrDigits"), 2);
  ListChar = FirstChar(read("sList"), ',');
  SlashChar = FirstChar(read("sDate"), '/');
  TrueChar = libraryChar(scTrue, 'T');
  FalseChar = libraryChar(scFalse, 'F');
  YesChar = libraryChar(scYes, 'Y');
  NoChar = libraryChar(scNo, 'N');
  LongDatePictureText = read("sLongDate").value_or("dddd, MMMM dd, yyyy");
  if (LongDatePictureText.empty()) LongDatePictureText = "dddd, MMMM dd, yyyy";
  NegCurrFormat = ByteValue(read("iNegCurr"), 0);
  ShortDatePictureText = read("sShortDate").value_or("MM/dd/yy");
  if (ShortDatePictureText.empty()) ShortDatePictureText = "MM/dd/yy";
  if (ShortDatePictureText.size() > MaxShortPicture) ShortDatePictureText.resize(MaxShortPicture);
  TLZero = ByteValue(read("iTLZero"), 0) != 0;
  const std::string longTime = source.LongTimeFormat();
  // TwelveHour is true only when the source's long time format ends in "M".
  TwelveHour = !longTime.empty() && longTime.back() == 'M';
  AMText = shortText(read("s1159"), "AM");
  PMText = shortText(read("s2359"), "PM");
  TimeSepChar = FirstChar(read("sTime"), ':');
  Country = read("sCountry").value_or("");
  CurrencyFormat = ByteValue(read("iCurrency"), 0);

  // Equal decimal and thousand separators would make numbers ambiguous, so both go back to "." and
  // ",".
  if (CommaChar == DecimalChar) {
    DecimalChar = '.';
    CommaChar = ',';
  }
  // Format 2 puts a space after a leading symbol and format 3 a space before a trailing one: "$"
  // becomes "$ " or " $". Both are then cut to six characters.
  if (CurrencyFormat == 2) {
    CurrencyLtStr += ' ';
  } else if (CurrencyFormat == 3) {
    CurrencyRtStr.insert(CurrencyRtStr.begin(), ' ');
  }
  if (CurrencyLtStr.size() > MaxShortText) CurrencyLtStr.resize(MaxShortText);
  if (CurrencyRtStr.size() > MaxShortText) CurrencyRtStr.resize(MaxShortText);

  // The stored picture keeps "/" as its separator, and the converters swap in SlashChar only in
  // their output. So "dd.MM.yyyy" with "." is stored as "dd/MM/yyyy".
  ReplaceChar(ShortDatePictureText, SlashChar, '/');

  // Quoted literals of the long date picture become runs of "f", "g", "h".
  std::string& longPicture = LongDatePictureText;
  static constexpr char Slots[3] = {'f', 'g', 'h'};
  // Each pass takes the first remaining quote, so up to three literals are slotted, and an
  // unclosed quote runs to the end. "dddd 'de' MMMM" becomes "dddd ff MMMM" with "de" stored. A
  // literal longer than six characters keeps only its first six.
  for (size_t n = 0; n < 3; ++n) {
    Literals[n].clear();
    const size_t open = longPicture.find('\'');
    if (open == std::string::npos) continue;
    longPicture.erase(open, 1);
    size_t close = longPicture.find('\'', open);
    const bool closed = close != std::string::npos;
    if (!closed) close = longPicture.size();
    const size_t kept = std::min(close - open, MaxLiteral);
    Literals[n] = longPicture.substr(open, kept);
    longPicture.replace(open, close - open, kept, Slots[n]);
    if (closed) longPicture.erase(open + kept, 1);
  }

  // Only the first run of three or more is renamed: "dddd, MMMM dd, yyyy" becomes "wwww, nnnn dd,
  // yyyy". In the short picture only a month run is renamed.
  size_t at = FindRepeat(longPicture, 'd', 3);
  if (at != std::string::npos) ReplaceRun(longPicture, at, 'd', 'w');
  at = FindRepeat(longPicture, 'M', 3);
  if (at != std::string::npos) ReplaceRun(longPicture, at, 'M', 'n');
  at = FindRepeat(ShortDatePictureText, 'M', 3);
  if (at != std::string::npos) ReplaceRun(ShortDatePictureText, at, 'M', 'n');

  // Each "," or "." gets a following space unless it already has one. The inserted space is seen
  // on the next pass, so none is doubled: "d.M.yyyy" gives "d. M. yyyy".
  for (size_t k = 0; k < longPicture.size(); ++k) {
    if ((longPicture[k] == ',' || longPicture[k] == '.') &&
        (k + 1 >= longPicture.size() || longPicture[k + 1] != ' '))
      longPicture.insert(k + 1, 1, ' ');
  }
  if (longPicture.size() > MaxLongPicture) longPicture.resize(MaxLongPicture);
}

// ---------------------------------------------------------------------------
// Dates

void TOvcIntlSup::MergeLiterals(std::string& result, std::string_view picture) const {
  // Each slot run is filled by position from its stored literal, blank padded past the literal's
  // end.
  static constexpr char Slots[3] = {'f', 'g', 'h'};
  for (size_t n = 0; n < 3; ++n) {
    const size_t at = picture.find(Slots[n]);
    if (at == std::string_view::npos) continue;
    for (size_t k = at; k < picture.size() && picture[k] == Slots[n]; ++k) {
      const size_t i = k - at;
      result[k] = i < Literals[n].size() ? Literals[n][i] : ' ';
    }
  }
}

std::string TOvcIntlSup::DayNumberToDateText(std::string_view picture, TOvcDate julian,
                                             bool pack) const {
  // A negative day number gives the picture with its date letters blanked, leaving only separators
  // and literals: "MM/dd/yy" with "." gives "  .  .  ".
  if (julian < 0) {
    std::string result(picture);
    BlankLetters(result, "MNDYW");
    MergeLiterals(result, picture);
    ReplaceChar(result, '/', SlashChar);
    return result;
  }
  Integer day, month, year;
  DMYFromDayNumber(julian, day, month, year);
  return DMYToDateText(picture, 0, pack, day, month, year);
}

// Separators are swapped before literals are merged, so a "/" inside a literal stays as written.
// The weekday is computed from the year after ResolveEpochYear.
std::string TOvcIntlSup::DMYToDateText(std::string_view picture, Integer epoch, bool pack,
                                       Integer day, Integer month, Integer year) const {
  std::string result(picture);
  year = ResolveEpochYear(year, epoch);
  MergeNumber(result, DateField(picture, 'm'), month);
  MergeNumber(result, DateField(picture, 'd'), day);
  MergeNumber(result, DateField(picture, 'y'), year);
  MergeName(result, DateField(picture, 'n'), MonthName(month));
  MergeName(result, DateField(picture, 'w'), DayName(DayOfWeekOfDMY(day, month, year, 0)));
  ReplaceChar(result, '/', SlashChar);
  MergeLiterals(result, picture);
  return pack ? PackPictureText(picture, result) : result;
}

bool TOvcIntlSup::DateTextToDMY(std::string_view picture, std::string_view text, Integer epoch,
                                Integer& day, Integer& month, Integer& year) const {
  // The outputs stay zero when the text is refused.
  day = month = year = 0;
  if (picture.size() != text.size()) return false;
  const Field n = DateField(picture, 'n');
  Integer m = 0;
  // A month name field takes precedence. An empty or unknown name gives -1 and fails, so m is 0
  // only when the picture has no name field.
  if (n.found) {
    const std::string name = Collect(text, n);
    m = name.empty() ? -1 : MonthNameIndex(name, static_cast<Integer>(n.length));
    if (m == 0) m = -1;
  }
  if (m == 0) {
    const Field mf = DateField(picture, 'm');
    // Missing fields get defaults: DefaultMonth, day 1 and DefaultYear. "MM/dd/yy" with "07/04/24"
    // reads 7, 4 and 24 before ValidDate and ResolveEpochYear.
    m = mf.found ? ReadNumber(text, mf) : DefaultMonth;
  }
  const Field df = DateField(picture, 'd');
  const Integer d = df.found ? ReadNumber(text, df) : 1;
  const Field yf = DateField(picture, 'y');
  const Integer y = yf.found ? ReadNumber(text, yf) : DefaultYear;
  if (d < 0 || m < 0 || y < 0 || !ValidDate(d, m, y, epoch)) return false;
  day = d;
  month = m;
  year = ResolveEpochYear(y, epoch);
  return true;
}

TOvcDate TOvcIntlSup::DateTextToDayNumber(std::string_view picture, std::string_view text,
                                          Integer epoch) const {
  Integer d, m, y;
  // Any text that DateTextToDMY refuses gives BadDate.
  if (!DateTextToDMY(picture, text, epoch, d, m, y)) return BadDate;
  return DayNumberFromDMY(d, m, y, 0);
}

// ---------------------------------------------------------------------------
// Times

std::string TOvcIntlSup::SecondsToTimeText(std::string_view picture, TOvcTime t,
                                           bool pack) const {
  // Uses the settings' own AM and PM texts.
  return SecondsToTimeText(picture, t, pack, AMText, PMText);
}

std::string TOvcIntlSup::SecondsToTimeText(std::string_view picture, TOvcTime t, bool pack,
                                           std::string_view am, std::string_view pm) const {
  std::string result(picture);
  Byte h, m, s;
  SecondsToHMS(t, h, m, s);
  Integer hours = h;
  const Field tf = DateField(picture, 't');
  std::string_view ampm;
  // Hours fold to 12-hour form only when both texts are set: 0 becomes 12 and 13 becomes 1, so
  // 13:05 shows as 1:05 with the PM text.
  if (tf.found) {
    ampm = hours < 12 ? am : pm;
    if (!am.empty() && !pm.empty()) {
      if (hours == 0) hours = 12;
      else if (hours > 12) hours -= 12;
    }
  }
  const bool valid = t >= 0 && t < SecondsInDay;
  // A time below 0, or of a whole day or more, blanks the hour, minute and second runs.
  if (!valid) {
    for (char letter : {'h', 'm', 's'}) {
      const Field f = TimeField(picture, letter);
      for (size_t k = f.start; k < f.start + f.length; ++k) result[k] = ' ';
    }
  } else {
    MergeNumber(result, TimeField(picture, 'h'), hours);
    MergeNumber(result, TimeField(picture, 'm'), m);
    MergeNumber(result, TimeField(picture, 's'), s);
  }
  ReplaceChar(result, ':', TimeSepChar);
  if (tf.found) {
    // The marker run is blank when both texts are empty, or when the time is invalid and there is
    // no AM text.
    const bool blank = (am.empty() && pm.empty()) || (!valid && am.empty());
    for (size_t k = 0; k < tf.length; ++k) {
      // A text shorter than the run leaves blanks, never the picture's "t".
      result[tf.start + k] = !blank && k < ampm.size() ? ampm[k] : ' ';
    }
  }
  // Only a valid time is packed, so a blanked result keeps its full width.
  return pack && valid ? PackPictureText(picture, result) : result;
}

bool TOvcIntlSup::TimeTextToHMS(std::string_view picture, std::string_view text,
                                Integer& hours, Integer& minutes, Integer& seconds) const {
  hours = minutes = seconds = 0;
  if (picture.size() != text.size()) return false;
  // A field missing from the picture reads as 0; a field present but empty fails.
  auto read = [&](char letter) {
    const Field f = TimeField(picture, letter);
    return f.found ? ReadNumber(text, f) : 0;
  };
  Integer h = read('h');
  const Integer m = read('m');
  const Integer s = read('s');
  if (h < 0 || m < 0 || s < 0) return false;
  const Field tf = DateField(picture, 't');
  // Trailing blanks are trimmed and the marker is compared case-insensitively. PM adds 12 to 0..11
  // and keeps 12; AM turns 12 into 0 and keeps 1..11; any other hour or marker fails, and "12:30
  // AM" gives 0:30. Without both texts, the hour is read as 24-hour.
  if (tf.found && !AMText.empty() && !PMText.empty()) {
    std::string marker(text.substr(tf.start, tf.length));
    while (!marker.empty() && marker.back() == ' ') marker.pop_back();
    if (!marker.empty() && AnsiSameText(marker, PMText)) {
      if (h >= 0 && h <= 11) h += 12;
      else if (h != 12) return false;
    } else if (!marker.empty() && AnsiSameText(marker, AMText)) {
      if (h == 12) h = 0;
      else if (h < 1 || h > 11) return false;
    } else {
      return false;
    }
  }
  if (!ValidTime(h, m, s)) return false;
  hours = h;
  minutes = m;
  seconds = s;
  return true;
}

TOvcTime TOvcIntlSup::TimeTextToSeconds(std::string_view picture, std::string_view text) const {
  Integer h, m, s;
  // Any text that TimeTextToHMS refuses gives BadTime.
  if (!TimeTextToHMS(picture, text, h, m, s)) return BadTime;
  return HMSToSeconds(static_cast<Byte>(h), static_cast<Byte>(m), static_cast<Byte>(s));
}

// ---------------------------------------------------------------------------
// Pictures

std::string TOvcIntlSup::PackPictureText(std::string_view picture, std::string_view text) {
  // Blanks under blank-padded number runs and under name runs are dropped; lower-case d, m and y
  // are zero padded, so they are not listed. "DD/MM" with " 5/ 7" packs to "5/7". A blank marker
  // run is dropped together with one blank before it, so "hh:mm tt" with "01:05   " gives "01:05".
  static constexpr std::string_view Dropped = "DHMNSWnw";
  std::string packed;
  for (size_t k = 0; k < text.size() && k < picture.size(); ++k) {
    if (text[k] == ' ' && Dropped.find(picture[k]) != std::string_view::npos) continue;
    if (picture[k] == 't' && text[k] == ' ') {
      if (k > 0 && picture[k - 1] == ' ' && !packed.empty() && packed.back() == ' ')
        packed.pop_back();
      continue;
    }
    packed += text[k];
  }
  return packed;
}

// Runs are only lengthened, never shortened, and then ApplyCaseRule runs. "M/d/yy" becomes
// "MM/dd/yy", and the one-letter lower-case day turns to "DD", giving "MM/DD/yy".
std::string TOvcIntlSup::ShortDatePicture(bool fourDigitYear) const {
  std::string picture = ShortDatePictureText;
  const Field dayBefore = DateField(picture, 'd');
  const Field monthBefore = DateField(picture, 'm');
  for (char letter : {'d', 'm', 'y'}) {
    const Field f = DateField(picture, letter);
    const size_t wanted = letter == 'y' && fourDigitYear ? 4 : 2;
    if (f.found && f.length < wanted) SetRunLength(picture, f, wanted);
  }
  ApplyCaseRule(picture, 'd', dayBefore);
  ApplyCaseRule(picture, 'm', monthBefore);
  return picture;
}

std::string TOvcIntlSup::LongDatePicture(bool shortNames, bool omitWeekday) const {
  std::string picture = LongDatePictureText;
  const Field w = DateField(picture, 'w');
  // Omitting the weekday removes its run and everything after it up to the next day, month, name
  // or year letter: "wwww, nnnn dd, yyyy" gives "nnnn dd, yyyy".
  if (omitWeekday) {
    if (w.found) {
      size_t end = w.start + w.length;
      while (end < picture.size() &&
             std::string_view("dmnyDMNY").find(picture[end]) == std::string_view::npos)
        ++end;
      picture.erase(w.start, end - w.start);
    }
  } else if (w.found) {
    // Short names take three letters. A four-letter run is widened to the longest name, so long
    // names are never cut.
    if (shortNames) SetRunLength(picture, w, 3);
    else if (w.length == 4) SetRunLength(picture, w, static_cast<size_t>(MaxDayNameLength()));
  }
  const Field n = DateField(picture, 'n');
  if (n.found) {
    if (shortNames) SetRunLength(picture, n, 3);
    else if (n.length == 4) SetRunLength(picture, n, static_cast<size_t>(MaxMonthNameLength()));
  }
  const Field dayBefore = DateField(picture, 'd');
  const Field monthBefore = DateField(picture, 'm');
  // Day and month are set to exactly two letters and the year to four. The month is found again
  // after the day change because positions shift.
  SetRunLength(picture, dayBefore, 2);
  SetRunLength(picture, DateField(picture, 'm'), 2);
  SetRunLength(picture, DateField(picture, 'y'), 4);
  ApplyCaseRule(picture, 'd', dayBefore);
  ApplyCaseRule(picture, 'm', monthBefore);
  return picture;
}

std::string TOvcIntlSup::TimePicture(bool withSeconds) const {
  std::string picture = withSeconds ? "hh:mm:ss" : "hh:mm";
  // Only the first letter is upper case, which RunAt takes as the case of the whole run, so the
  // hour is blank padded.
  if (!TLZero) picture[0] = 'H';
  // The marker run is as wide as the longer text, e.g. "hh:mm:ss tt" for "AM" and "PM".
  if (TwelveHour) picture += ' ' + std::string(std::max(AMText.size(), PMText.size()), 't');
  return picture;
}

// Both sides are upper-cased and cut or blank padded to width, so with width 3 "jan" matches
// January. The result 0 means no match.
Integer TOvcIntlSup::MonthNameIndex(std::string_view text, Integer width) const {
  if (width < 0) width = 0;
  auto fit = [width](std::string s) {
    s.resize(static_cast<size_t>(width), ' ');
    return s;
  };
  const std::string wanted = fit(AnsiUpperCase(text));
  for (Integer m = 1; m <= 12; ++m)
    if (fit(AnsiUpperCase(MonthName(m))) == wanted) return m;
  return 0;
}

Integer TOvcIntlSup::MaxMonthNameLength() const {
  size_t longest = 0;
  for (const auto& name : FormatSettings.LongMonthNames) longest = std::max(longest, name.size());
  return static_cast<Integer>(longest);
}

Integer TOvcIntlSup::MaxDayNameLength() const {
  size_t longest = 0;
  for (const auto& name : FormatSettings.LongDayNames) longest = std::max(longest, name.size());
  return static_cast<Integer>(longest);
}

// Made once, on the first call, and shared by every caller.
TOvcIntlSup& IntlSup() {
  static TOvcIntlSup instance;
  return instance;
}
