#include "framework/stdatest.h"

#include <gtest/gtest.h>

using namespace StDate;

namespace {

// Puts the picture settings of a test in place and restores them after.
class DatePictures : public ::testing::Test {
 protected:
  void SetUp() override { saved_ = DatePictureSettings(); }
  void TearDown() override { DatePictureSettings() = saved_; }
  void Use(char separator, std::string f = "", std::string g = "", std::string h = "") {
    DatePictureSettings().DateSeparator = separator;
    DatePictureSettings().Literals = {f, g, h};
  }
  TDatePictureSettings saved_;
};

const TStDate kJuly9th2003 = 147382;  // a Wednesday

}  // namespace

TEST_F(DatePictures, Table) {
  Use('/');
  struct Case {
    std::string picture;
    TStDate day;
    std::string expected;
  };
  const TStDate jan5th1996 = DayNumberFromDMY(5, 1, 1996, 0);
  const Case cases[] = {
      {"www, nnn dd, yyyy", kJuly9th2003, "Wed, Jul 09, 2003"},
      {"WWW, NNN dd, yyyy", kJuly9th2003, "WED, JUL 09, 2003"},
      {"mm/dd/yyyy", kJuly9th2003, "07/09/2003"},
      {"mm/dd/yy", jan5th1996, "01/05/96"},
      {"MM/DD/yy", jan5th1996, " 1/ 5/96"},
      {"d", kJuly9th2003, "9"},
      {"dd", kJuly9th2003, "09"},
      {"DD", kJuly9th2003, " 9"},
      {"yy", kJuly9th2003, "03"},
      {"yyyyyy", kJuly9th2003, "002003"},
      {"wwwwwwwwwwww|", kJuly9th2003, "Wednesday   |"},
      {"nnnnnnnnnnnnn", DayNumberFromDMY(1, 9, 2003, 0), "September    "},
      // Mixed case in one run: each position keeps its own case rule.
      {"nNn wWW", kJuly9th2003, "JUl WED"},
      // The run starts at the first lower-case letter: the "N" before it stays.
      {"Nnn", kJuly9th2003, "NJu"},
      // Only the first run of a letter is filled.
      {"dd-dd", kJuly9th2003, "09-dd"},
      // The upper-case letter is used when no lower-case one exists.
      {"DD yyyy mm", kJuly9th2003, " 9 2003 07"},
      // A picture without a month leaves it out; other characters stay.
      {"dd.yyyy xz", kJuly9th2003, "09.2003 xz"},
      {"ddd", 0, "001"},
      {"mm/dd/yyyy", MaxDate, "12/31/3999"},
      // No date: every date letter becomes a blank, separators stay.
      {"mm/dd/yyyy", BadDate, "  /  /    "},
      {"WWW, nnn DD", BadDate, "   ,       "},
  };
  for (const auto& c : cases)
    EXPECT_EQ(FormatDayNumber(c.picture, c.day, false), c.expected) << c.picture;
}

TEST_F(DatePictures, SeparatorAndLiterals) {
  Use('.', "de", "seven!x");
  EXPECT_EQ(FormatDayNumber("mm/dd/yyyy", kJuly9th2003, false), "07.09.2003");
  EXPECT_EQ(FormatDayNumber("dd fff nnn ggggggg yyyy", kJuly9th2003, false),
            "09 de  Jul seven!x 2003");
  EXPECT_EQ(FormatDayNumber("f/g", BadDate, false), "d.s");

  TFormatSettings settings;
  settings.DateSeparator = '-';
  settings.LongDateFormat = "dddd', 'd' de 'MMMM' de 'yyyy'xyzwvut'";
  CaptureDatePictureSettings(settings);
  EXPECT_EQ(DatePictureSettings().DateSeparator, '-');
  EXPECT_EQ(DatePictureSettings().Literals[0], ", ");
  EXPECT_EQ(DatePictureSettings().Literals[1], " de ");
  EXPECT_EQ(DatePictureSettings().Literals[2], " de ");
  settings.LongDateFormat = "dddd, MMMM dd, yyyy";
  CaptureDatePictureSettings(settings);
  EXPECT_EQ(DatePictureSettings().Literals[0], "");
}

TEST_F(DatePictures, PackDropsBlanksUnderPackableLetters) {
  Use('/');
  EXPECT_EQ(FormatDayNumber("MM/DD/yyyy", kJuly9th2003, true), "7/9/2003");
  EXPECT_EQ(FormatDayNumber("WWWWWWWWWWWW!", DayNumberFromDMY(8, 7, 2003, 0), true), "TUESDAY!");
  // Lower-case number letters are zero-filled and so never packed.
  EXPECT_EQ(FormatDayNumber("mm/dd/yyyy", kJuly9th2003, true), "07/09/2003");
  EXPECT_EQ(FormatDayNumber("MM/DD/yyyy", BadDate, true), "//    ");
}
