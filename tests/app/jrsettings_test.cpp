/*
 * Checks the journal settings helpers: how link addresses get a scheme, that colour indexes match
 * the colour picker's list with a fallback for bad indexes, and that a missing ini file reads as
 * defaults while start-up writes the folder paths back into it.
 */
#include "app/jrsettings.h"

#include <gtest/gtest.h>

#include "controls/ovcclrcb.h"
#include "platform/gui/classlibtest.h"
#include "platform/rtl/files.h"
#include "platform/rtl/rtl_temp_dir.h"

namespace {

TEST(JournalSettings, LinkAddressPrefixesOnlyWithoutAScheme) {
  struct Case {
    const char* web;
    const char* address;
  };
  const Case cases[] = {
      {"www.example.org", "http://www.example.org"},
      {"http://x.org", "http://x.org"},
      {"https://x.org", "https://x.org"},
      {"ftp://x.org/a", "ftp://x.org/a"},
      {"", "http://"},
  };
  for (const Case& c : cases) EXPECT_EQ(jr::LinkAddress(c.web), c.address) << c.web;
}

using ColorTableTest = ClassLibTest;

// The main window and the pickers must agree on every stored index.
TEST_F(ColorTableTest, WindowColoursAreThePickersColours) {
  TOvcColorComboBox picker(nullptr);
  // The counts must match, or the loop below would compare indexes that the picker cannot select.
  ASSERT_EQ(picker.Items()->Count(), jr::kColorCount);
  for (int i = 0; i < jr::kColorCount; ++i) {
    picker.SetItemIndex(i);
    EXPECT_EQ(jr::ColorFromIndex(i), picker.SelectedColor()) << "index " << i;
  }
  // Indexes outside the colour table, here -1 and 22, give back the fallback argument.
  EXPECT_EQ(jr::ColorFromIndex(-1, clGreen), clGreen);
  EXPECT_EQ(jr::ColorFromIndex(22, clGreen), clGreen);
  // The defaults: blue clock and panels, white text.
  EXPECT_EQ(jr::ColorFromIndex(jr::kDefaultClockColor), clBlue);
  EXPECT_EQ(jr::ColorFromIndex(jr::kDefaultPanelColor), clBlue);
  EXPECT_EQ(jr::ColorFromIndex(jr::kDefaultTextColor), clWhite);
}

TEST(JournalSettings, MissingKeysGiveTheDefaultsAndStartUpRecordsThePaths) {
  TTempDir dir;
  jr::PrepareProgramFolder(dir.Path());
  EXPECT_TRUE(DirectoryExists(dir / "Data"));
  EXPECT_TRUE(DirectoryExists(dir / "ClockFace"));
  TIniFile ini(dir / "jrconfig.ini");
  // The ini file does not exist yet, so every key reads as its default.
  const jr::TMainSettings s = jr::ReadMainSettings(ini, dir.Path());
  EXPECT_TRUE(s.Sound);
  EXPECT_TRUE(s.Clock);
  EXPECT_EQ(s.Name, "My Name is");
  EXPECT_EQ(s.ClockColor, 12);
  EXPECT_EQ(s.PanelColor, 12);
  EXPECT_EQ(s.PageKey, "TIMBU");
  EXPECT_EQ(s.SoundFile, dir / "Alienshp.wav");
  jr::WriteStartupPaths(ini, dir.Path());
  // Opening the file a second time checks that the paths reached the file itself.
  TIniFile again(dir / "jrconfig.ini");
  // The exe and clock paths end in a slash; the data path does not.
  EXPECT_EQ(again.ReadString("Main", "Exe Path", ""), dir.Path() + "/");
  EXPECT_EQ(again.ReadString("Main", "Data Path", ""), dir / "Data");
  EXPECT_EQ(again.ReadString("Main", "ClockFilePath", ""), dir / "ClockFace/");
  EXPECT_EQ(jr::TableFile(dir.Path(), jr::kJournalTable), dir / "Data/jrtbl101.FF2");
}

}  // namespace
