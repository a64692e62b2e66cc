#include "platform/rtl/sysutils.h"

#include <cerrno>

#include <gtest/gtest.h>

#include "platform/rtl/dateutils.h"
#include "support/test_locale.h"

TEST(SysUtilsExceptions, AbortIsSilentAndOsErrorCarriesErrno) {
  EXPECT_THROW(Abort(), EAbort);
  try {
    RaiseLastOSError(ENOENT);
    FAIL();
  } catch (const EOSError& e) {
    EXPECT_EQ(e.ErrorCode, ENOENT);
    EXPECT_NE(e.Message().find("No such file"), std::string::npos);
  }
}

TEST(LocaleFormatSettings, NamesComeFromTheLocaleOrStayUs) {
  const TFormatSettings us;
  // Unknown and plain locales keep the US names.
  for (const char* plain : {"C", "POSIX", "xx_NOWHERE.UTF-8"}) {
    const TFormatSettings fs = LocaleFormatSettings(plain);
    EXPECT_EQ(fs.LongMonthNames, us.LongMonthNames) << plain;
    EXPECT_EQ(fs.ShortDayNames, us.ShortDayNames) << plain;
  }
  if (!ProvideTestLocale("de_DE.UTF-8")) GTEST_SKIP() << "cannot build a German locale here";
  const TFormatSettings de = LocaleFormatSettings("de_DE.UTF-8");
  EXPECT_EQ(de.LongMonthNames[2], "M\xE4rz");  // Windows-1252, not UTF-8
  EXPECT_EQ(de.ShortMonthNames[11], "Dez");
  EXPECT_EQ(de.LongDayNames[0], "Sonntag");
  EXPECT_EQ(de.ShortDayNames[1], "Mo");
  // The separators and formats stay as they were: only the names move.
  EXPECT_EQ(de.ShortDateFormat, us.ShortDateFormat);
  EXPECT_EQ(FormatDateTime("dddd, d. mmmm yyyy", EncodeDate(2026, 3, 1), de), "Sonntag, 1. M\xE4rz 2026");

  // A Latin-1 locale gives its names in its own character set.
  if (ProvideTestLocale("de_DE.ISO-8859-1")) {
    const TFormatSettings latin = LocaleFormatSettings("de_DE.ISO-8859-1");
    EXPECT_EQ(latin.LongMonthNames, de.LongMonthNames);
    EXPECT_EQ(latin.LongDayNames, de.LongDayNames);
  }

  // Names Windows-1252 cannot hold keep the US set whole, never "?".
  if (ProvideTestLocale("ru_RU.UTF-8")) {
    const TFormatSettings ru = LocaleFormatSettings("ru_RU.UTF-8");
    EXPECT_EQ(ru.LongMonthNames, us.LongMonthNames);
    EXPECT_EQ(ru.LongDayNames, us.LongDayNames);
  }
}
