/*
 * Tests the international settings object, which reads named values from a source and turns them
 * into separators, currency texts and pictures. A picture is made of letter runs such as mm, dd,
 * nnnn, hh and tt that the date and time routines fill or parse. An empty source gives US
 * defaults, and the other tests pin their settings with an in-memory source built by Values. They
 * check formatting and reading of dates, times and month names, the range exception messages, and
 * the locale-backed source under the C locale and under a compiled German locale. The German test
 * reads the locale in a child process and compares one text report sent back through a pipe.
 */
#include "controls/ovcintl.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <sys/wait.h>
#include <unistd.h>

#include "controls/ovcexcpt.h"

using namespace OvcDate;

namespace {

// Settings read from a pinned source, never from the machine's locale.
TOvcIntlValues Values(std::initializer_list<std::pair<const std::string, std::string>> values) {
  TOvcIntlValues source;
  source.Values = values;
  return source;
}

// Fixed days shared by the date tables below.
const TOvcDate kJan5th1996 = DayNumberFromDMY(5, 1, 1996, 0);
const TOvcDate kJul9th2003 = DayNumberFromDMY(9, 7, 2003, 0);

}  // namespace

TEST(OvcIntlSettings, EmptySourceGivesTheUsDefaults) {
  const TOvcIntlValues source;
  const TOvcIntlSup intl(&source);
  EXPECT_EQ(intl.CurrencyLtStr, "$");
  EXPECT_EQ(intl.CurrencyRtStr, "$");
  EXPECT_EQ(intl.DecimalChar, '.');
  EXPECT_EQ(intl.CommaChar, ',');
  EXPECT_EQ(intl.CurrencyDigits, 2);
  EXPECT_EQ(intl.ListChar, ',');
  EXPECT_EQ(intl.SlashChar, '/');
  EXPECT_EQ(std::string() + intl.TrueChar + intl.FalseChar + intl.YesChar + intl.NoChar, "TFYN");
  EXPECT_EQ(intl.LongDatePictureText, "wwww, nnnn dd, yyyy");
  EXPECT_EQ(intl.ShortDatePictureText, "MM/dd/yy");
  EXPECT_FALSE(intl.TLZero);
  EXPECT_TRUE(intl.TwelveHour);
  EXPECT_EQ(intl.AMText, "AM");
  EXPECT_EQ(intl.PMText, "PM");
  EXPECT_EQ(intl.TimeSepChar, ':');
  // In a picture, lowercase letters fill with zeros, and the true flag widens the year run to four
  // digits.
  EXPECT_EQ(intl.ShortDatePicture(false), "mm/dd/yy");
  EXPECT_EQ(intl.ShortDatePicture(true), "mm/dd/yyyy");
  // wwww and nnnn widen to nine letters, the length of the longest day and month names. The first
  // flag cuts them to three, and the second drops the day name and its comma.
  EXPECT_EQ(intl.LongDatePicture(false, false), "wwwwwwwww, nnnnnnnnn dd, yyyy");
  EXPECT_EQ(intl.LongDatePicture(true, false), "www, nnn dd, yyyy");
  EXPECT_EQ(intl.LongDatePicture(true, true), "nnn dd, yyyy");
  // The hour run Hh pads with a blank, and the true flag keeps the seconds.
  EXPECT_EQ(intl.TimePicture(true), "Hh:mm:ss tt");
  EXPECT_EQ(intl.TimePicture(false), "Hh:mm tt");
}

TEST(OvcIntlSettings, ValuesAreReadAndAdjusted) {
  TOvcIntlValues source = Values({{"sCurrency", "EURO12345"},
                                  {"sDecimal", ","},
                                  {"sThousand", ","},
                                  {"iCurrDigits", "3"},
                                  {"iCurrency", "3"},
                                  {"sDate", "."},
                                  {"sShortDate", "d.M.yyyy"},
                                  {"sLongDate", "dddd,d 'de' MMMM 'de' yyyy.'x"},
                                  {"iTLZero", "1"},
                                  {"s1159", ""},
                                  {"s2359", ""},
                                  {"sTime", "."}});
  source.LongTime = "HH:mm:ss";
  const TOvcIntlSup intl(&source);
  // The currency text is cut to six characters. With iCurrency 3 the symbol goes after the amount
  // with a blank, which takes one of the six.
  EXPECT_EQ(intl.CurrencyLtStr, "EURO12");
  EXPECT_EQ(intl.CurrencyRtStr, " EURO1");
  // A thousand separator equal to the decimal one falls back to both defaults.
  EXPECT_EQ(intl.DecimalChar, '.');
  EXPECT_EQ(intl.CommaChar, ',');
  EXPECT_EQ(intl.CurrencyDigits, 3);
  // The date separator of the setting becomes '/', the slash used in pictures. Single d and M
  // become the blank-filled runs DD and MM in the picture, and the four-digit year stays in both
  // forms.
  EXPECT_EQ(intl.ShortDatePictureText, "d/M/yyyy");
  EXPECT_EQ(intl.ShortDatePicture(true), "DD/MM/yyyy");
  EXPECT_EQ(intl.ShortDatePicture(false), "DD/MM/yyyy");
  // Quoted texts go into Literals in order, and an unclosed quote runs to the end of the picture.
  EXPECT_EQ(intl.Literals[0], "de");
  EXPECT_EQ(intl.Literals[1], "de");
  EXPECT_EQ(intl.Literals[2], "x");
  // In the picture text, each literal is replaced by a run of its own letter, f, g and h for
  // literals 0, 1 and 2, as long as the literal.
  EXPECT_EQ(intl.LongDatePictureText, "wwww, d ff nnnn gg yyyy. h");
  EXPECT_TRUE(intl.TLZero);
  // With the 24-hour long time and empty AM and PM texts, the clock is 24-hour and the time
  // picture has no tt run.
  EXPECT_FALSE(intl.TwelveHour);
  EXPECT_EQ(intl.TimePicture(true), "hh:mm:ss");
  // A four-letter w run gives the first four letters of the day name.
  EXPECT_EQ(intl.DayNumberToDateText(intl.LongDatePictureText, kJul9th2003, false),
            "Wedn, 9 de July de 2003. x");
  // The picture's slashes print as the set date separator "." and its colon as the set time
  // separator ".".
  EXPECT_EQ(intl.DayNumberToDateText("dd/mm/yyyy", kJul9th2003, false), "09.07.2003");
  EXPECT_EQ(intl.SecondsToTimeText("hh:mm", 9 * 3600 + 5 * 60, false), "09.05");
}

TEST(OvcIntlSettings, LongLiteralsAreCutToSixCharacters) {
  const TOvcIntlValues source = Values({{"sLongDate", "'abcdefgh' yyyy"}});
  const TOvcIntlSup intl(&source);
  EXPECT_EQ(intl.Literals[0], "abcdef");
  // The single literal, already cut to six letters, becomes a run of six f letters.
  EXPECT_EQ(intl.LongDatePictureText, "ffffff yyyy");
  EXPECT_EQ(intl.DayNumberToDateText(intl.LongDatePictureText, kJul9th2003, false),
            "abcdef 2003");
}

TEST(OvcIntlDates, FormatTable) {
  const TOvcIntlValues source;
  const TOvcIntlSup intl(&source);
  struct Case {
    std::string picture;
    TOvcDate day;
    bool pack;
    std::string expected;
  };
  // Lowercase runs fill with zeros and uppercase runs with blanks, and packing removes the blank
  // padding. Uppercase name runs print in capitals, padded to the run's length. BadDate blanks
  // every field but keeps the separators.
  const Case cases[] = {
      {"mm/dd/yy", kJan5th1996, false, "01/05/96"},
      {"MM/DD/yy", kJan5th1996, false, " 1/ 5/96"},
      {"MM/DD/yy", kJan5th1996, true, "1/5/96"},
      {"www, nnn dd, yyyy", kJul9th2003, false, "Wed, Jul 09, 2003"},
      {"WWWWWWWWWW|NNNNNNNNN|", kJul9th2003, false, "WEDNESDAY |JULY     |"},
      {"WWWWWWWWWW|NNNNNNNNN|", kJul9th2003, true, "WEDNESDAY|JULY|"},
      {"mm/dd/yyyy", BadDate, false, "  /  /    "},
      {"nnn dd", BadDate, false, "      "},
  };
  for (const Case& c : cases)
    EXPECT_EQ(intl.DayNumberToDateText(c.picture, c.day, c.pack), c.expected) << c.picture;
  // A two-digit year is placed by the epoch.
  EXPECT_EQ(intl.DMYToDateText("dd/mm/yyyy", 1950, false, 5, 1, 49), "05/01/2049");
}

TEST(OvcIntlDates, ReadTable) {
  const TOvcIntlValues source;
  const TOvcIntlSup intl(&source);
  struct Case {
    std::string picture, text;
    Integer epoch;
    TOvcDate expected;
  };
  // Blank-filled fields read back, and epoch 1900 maps 96 to 1996. Month names are read without
  // regard to case, and a full-name run matches a name padded with blanks. The text must be as
  // long as the picture.
  const Case cases[] = {
      {"mm/dd/yyyy", "07/09/2003", 0, kJul9th2003},
      {"MM/DD/yy", " 1/ 5/96", 1900, kJan5th1996},
      {"mm/dd/yy", "01/05/96", 0, BadDate},  // epoch 0 leaves the year at 96
      {"nnn dd, yyyy", "jul 09, 2003", 0, kJul9th2003},
      {"nnnnnnnnn dd yyyy", "July      09 2003", 0, kJul9th2003},
      {"mm/dd/yyyy", "07/45/2003", 0, BadDate},
      {"mm/dd/yyyy", "  /  /    ", 0, BadDate},
      {"mm/dd/yyyy", "07/0x/2003", 0, BadDate},
      {"nnn dd, yyyy", "Jux 09, 2003", 0, BadDate},
      {"mm/dd/yyyy", "07/09/200", 0, BadDate},  // lengths differ
      {"mm/dd/yyyy", "02/29/1900", 0, BadDate},
  };
  for (const Case& c : cases)
    EXPECT_EQ(intl.DateTextToDayNumber(c.picture, c.text, c.epoch), c.expected)
        << c.picture << " [" << c.text << "]";
  // Missing fields: day 1, and the start-up year and month.
  Integer d, m, y;
  ASSERT_TRUE(intl.DateTextToDMY("yyyy", "2003", 0, d, m, y));
  // With only a year in the picture, the day is 1 and the month is DefaultMonth, so the packed
  // value is 10000 plus the month times 100.
  EXPECT_EQ(d * 10000 + m * 100, 10000 + DefaultMonth * 100);
  ASSERT_TRUE(intl.DateTextToDMY("dd/mm", "01/02", 0, d, m, y));
  EXPECT_EQ(y, DefaultYear);
}

TEST(OvcIntlTimes, FormatTable) {
  const TOvcIntlValues source;
  const TOvcIntlSup intl(&source);
  struct Case {
    std::string picture;
    TOvcTime t;
    bool pack;
    std::string expected;
  };
  // 9:05:07 in seconds, used by the blank-filled hour cases.
  const TOvcTime nineOhFive = 9 * 3600 + 5 * 60 + 7;
  // On the 12-hour clock midnight shows as 12 AM and noon as 12 PM, and 13:05:09 as 01:05:09 PM.
  // BadTime blanks the fields but still prints the AM text, packed or not.
  const Case cases[] = {
      {"hh:mm:ss tt", 0, false, "12:00:00 AM"},
      {"hh:mm:ss tt", 12 * 3600, false, "12:00:00 PM"},
      {"hh:mm:ss tt", 13 * 3600 + 5 * 60 + 9, false, "01:05:09 PM"},
      // The first letter sets the fill, and the run covers both letters.
      {"Hh:mm:ss tt", nineOhFive, false, " 9:05:07 AM"},
      {"Hh:mm tt", nineOhFive, true, "9:05 AM"},
      {"hh:mm:ss", 23 * 3600, false, "23:00:00"},
      {"hh:mm:ss tt", BadTime, false, "  :  :   AM"},
      {"hh:mm:ss tt", BadTime, true, "  :  :   AM"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(intl.SecondsToTimeText(c.picture, c.t, c.pack), c.expected) << c.picture;
  // Without AM/PM texts the hour stays on the 24-hour clock and the t run is
  // blank; packing drops it with the blank before it.
  EXPECT_EQ(intl.SecondsToTimeText("hh:mm tt", 15 * 3600, false, "", ""), "15:00   ");
  EXPECT_EQ(intl.SecondsToTimeText("hh:mm tt", 15 * 3600, true, "", ""), "15:00");
  // A text shorter than its run leaves blanks.
  EXPECT_EQ(intl.SecondsToTimeText("hh:mm ttt", 1 * 3600, false, "a", "pm"), "01:00 a  ");
}

TEST(OvcIntlTimes, ReadTable) {
  const TOvcIntlValues source;
  const TOvcIntlSup intl(&source);
  struct Case {
    std::string picture, text;
    TOvcTime expected;
  };
  // Reading maps 12 AM to 0 and 12 PM to noon. An hour above 12 with a tt run, an unknown or blank
  // AM/PM text, a value out of range, or a text shorter than the picture gives BadTime.
  const Case cases[] = {
      {"hh:mm tt", "12:00 AM", 0},
      {"hh:mm tt", "12:00 PM", 12 * 3600},
      {"hh:mm tt", "01:30 pm", 13 * 3600 + 30 * 60},
      {"hh:mm tt", "11:59 AM", 11 * 3600 + 59 * 60},
      {"hh:mm tt", "13:00 PM", BadTime},
      {"hh:mm tt", "01:00 XM", BadTime},
      {"hh:mm tt", "01:00   ", BadTime},
      {"Hh:mm:ss", " 9:05:07", 9 * 3600 + 5 * 60 + 7},
      {"hh:mm:ss", "23:59:59", 86399},
      {"hh:mm:ss", "24:00:00", BadTime},
      {"hh:mm:ss", "12:60:00", BadTime},
      {"hh:mm:ss", "  :  :  ", BadTime},
      {"hh:mm:ss", "12:00", BadTime},
      {"hh", "07", 7 * 3600},
  };
  for (const Case& c : cases)
    EXPECT_EQ(intl.TimeTextToSeconds(c.picture, c.text), c.expected)
        << c.picture << " [" << c.text << "]";
}

TEST(OvcIntlNames, MonthNameIndexAndLengths) {
  const TOvcIntlValues source;
  const TOvcIntlSup intl(&source);
  // MonthNameIndex compares the given number of leading characters without regard to case and
  // returns the month counted from 1, or 0 when no month matches.
  EXPECT_EQ(intl.MonthNameIndex("jul", 3), 7);
  EXPECT_EQ(intl.MonthNameIndex("SEPTEMBER", 9), 9);
  EXPECT_EQ(intl.MonthNameIndex("ju", 2), 6);  // the first match wins
  EXPECT_EQ(intl.MonthNameIndex("xyz", 3), 0);
  // Both maxima are nine, the length of "September" and of "Wednesday".
  EXPECT_EQ(intl.MaxMonthNameLength(), 9);
  EXPECT_EQ(intl.MaxDayNameLength(), 9);
}

TEST(OvcIntlSettings, LocaleSourceOfTheCLocaleSuppliesNothing) {
  const char* saved = std::getenv("LC_ALL");
  const std::string savedValue = saved ? saved : "";
  // Forces the C locale for this process; the old value is restored after the checks.
  setenv("LC_ALL", "C", 1);
  const auto source = MakeLocaleIntlSource();
  EXPECT_FALSE(source->Read("sShortDate").has_value());
  EXPECT_FALSE(source->Read("sDecimal").has_value());
  if (saved) setenv("LC_ALL", savedValue.c_str(), 1); else unsetenv("LC_ALL");
}

TEST(OvcExceptions, RangeMessages) {
  // The bounds are the limits of each data type.
  EXPECT_STREQ(EInvalidRangeValue(dtWord).what(),
               "Invalid range. Enter a value between (0) and (65535)");
  EXPECT_STREQ(EInvalidRangeValue(dtLongInt).what(),
               "Invalid range. Enter a value between (-2147483648) and (2147483647)");
  EXPECT_STREQ(EInvalidRangeValue(dtShortInt).what(),
               "Invalid range. Enter a value between (-128) and (127)");
  EXPECT_STREQ(EInvalidRangeValue(dtDouble).what(),
               "Invalid range. Enter a value between (-1.7e+308) and (+1.7e+308)");
  // The date and time messages take their picture from the shared settings object.
  EXPECT_EQ(EInvalidRangeValue(dtDate).Message(),
            "Invalid date range. Enter a value using '" + IntlSup().ShortDatePicture(true) +
                "' as the format");
  EXPECT_EQ(EInvalidRangeValue(dtTime).Message(),
            "Invalid time range. Enter a value using '" + IntlSup().TimePicture(false) +
                "' as the format");
  EXPECT_STREQ(EInvalidRangeValue(dtString).what(), "Invalid range value");
  EXPECT_STREQ(EInvalidPictureMask("99-XX").what(), "Invalid picture mask: 99-XX");
  EXPECT_STREQ(ENoTimersAvailable().what(), "No Window's timers are available");
}

// A real locale, compiled into a private folder with the C library's own
// tool: the Linux derivation of the settings, 24-hour clock and all. The
// locale is read in a child process: with LOCPATH set the C library keeps a
// small allocation of its own for good, which the leak checker would blame
// on this test.
TEST(OvcIntlSettings, LocaleSourceDerivesAGermanLocale) {
  // The process id in the folder name keeps concurrent runs apart.
  const std::string dir = std::filesystem::temp_directory_path() /
                          ("ovcintl-locales-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  // Compiles the de_DE source with UTF-8 into the folder and discards the tool's output.
  const std::string command = "localedef -i de_DE -f UTF-8 " + dir + "/de_DE.UTF-8 >/dev/null 2>&1";
  if (std::system(command.c_str()) != 0 || !std::filesystem::exists(dir + "/de_DE.UTF-8")) {
    std::filesystem::remove_all(dir);
    GTEST_SKIP() << "cannot compile the de_DE locale here";
  }
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  // The child gets its own copy of the environment, so LOCPATH and LC_ALL set there never reach
  // the test process.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  // The child points LOCPATH and LC_ALL at the compiled locale, builds one report from the
  // settings, and leaves through _exit, which skips the exit handlers and buffered output it
  // copied from the test process.
  if (child == 0) {
    close(fds[0]);
    setenv("LOCPATH", dir.c_str(), 1);
    setenv("LC_ALL", "de_DE.UTF-8", 1);
    const auto source = MakeLocaleIntlSource();
    const TOvcIntlSup intl(source.get());
    const std::string report =
        std::string() + intl.DecimalChar + intl.CommaChar + "|" + intl.CurrencyLtStr + "|" +
        intl.CurrencyRtStr + "|" + std::to_string(intl.CurrencyFormat) + "|" + intl.SlashChar +
        "|" + intl.ShortDatePictureText + "|" +
        intl.DayNumberToDateText(intl.ShortDatePicture(true), kJul9th2003, false) + "|" +
        (intl.TwelveHour ? "12" : "24") + "|" + (intl.TLZero ? "0" : "-") + "|" + intl.AMText +
        "|" + intl.TimePicture(true) + "|" +
        intl.SecondsToTimeText(intl.TimePicture(true), 13 * 3600 + 5 * 60, false);
    const ssize_t written = write(fds[1], report.data(), report.size());
    // The child exits with 0 only if the whole report was written.
    _exit(written == ssize_t(report.size()) ? 0 : 1);
  }
  // The parent closes its write end so that read sees end of file once the child has closed its
  // end.
  close(fds[1]);
  std::string report;
  char buffer[256];
  // Reads until end of file, since the report may arrive in several pieces.
  for (ssize_t n; (n = read(fds[0], buffer, sizeof buffer)) > 0;) report.append(buffer, size_t(n));
  close(fds[0]);
  int status = 0;
  waitpid(child, &status, 0);
  // The folder is removed before the assertions, so a failed check does not leave it behind.
  std::filesystem::remove_all(dir);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  // Decimal ",", thousands "."; the euro sign (0x80 in the code page) after
  // the amount with a blank; "." between date fields; a 24-hour clock with
  // leading zeros and no AM/PM text.
  EXPECT_EQ(report,
            ",.|\x80| \x80|3|.|dd/MM/yyyy|09.07.2003|24|0||hh:mm:ss|13:05:00");
}
