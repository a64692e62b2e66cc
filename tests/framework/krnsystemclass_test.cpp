/*
 * Tests the system page: KRNSystemStartup opens it on one date only, and KRNOpenSystemPage writes
 * it from built-in resources into KRN_SYSTEM under the given folder and hands it to xdg-open. When
 * that folder cannot be made, a private folder outside it is used instead. The fixture swaps in a
 * runner that records each command, checks for Detach mode and reports success without starting
 * anything.
 */
#include "framework/krnsystemclass.h"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/gui/shellopen.h"
#include "platform/rtl/files.h"
#include "platform/rtl/resources.h"
#include "platform/rtl/rtl_temp_dir.h"

namespace {

// Whole file as bytes; empty when the file is missing.
std::string Read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

class SystemPageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Nothing is started; started set to true lets the caller count the hand-off as done.
    old_ = SetProgramRunner([this](const std::vector<std::string>& argv, TRunMode mode) {
      runs.push_back(argv);
      EXPECT_EQ(mode, TRunMode::Detach);
      TRunResult r;
      r.started = true;
      return r;
    });
  }
  // Restores the runner before this fixture and its runs vector go.
  void TearDown() override { SetProgramRunner(old_); }

  TTempDir dir;
  std::vector<std::vector<std::string>> runs;

 private:
  TProgramRunner old_;
};

TEST_F(SystemPageTest, ThePageOpensOnItsDayOnly) {
  struct Case {
    Word year, month, day;
    bool opens;
  } cases[] = {{1980, 7, 7, true}, {1980, 7, 8, false}, {1981, 7, 7, false}, {2026, 7, 7, false},
               {1980, 6, 7, false}};
  for (const Case& c : cases) {
    runs.clear();
    // The return value and the run count both show that only the date 1980-07-07 opens; a one-unit
    // change in day, month or year does not.
    EXPECT_EQ(KRNSystemStartup(c.year, c.month, c.day, dir.Path()), c.opens) << c.year << c.month << c.day;
    EXPECT_EQ(runs.size(), c.opens ? 1u : 0u);
  }
}

TEST_F(SystemPageTest, ThePageComesFromTheProgramAndIsHandedToTheOpener) {
  const std::string page = dir / "KRN_SYSTEM/index.html";
  // A file the installation put there is kept.
  ForceDirectories(dir / "KRN_SYSTEM");
  // A file already in the folder must not be overwritten by the page's own copy.
  std::ofstream(dir / "KRN_SYSTEM/ostrel.css") << "body{}";
  ASSERT_TRUE(KRNOpenSystemPage(dir.Path()));
  ASSERT_EQ(runs, (std::vector<std::vector<std::string>>{{"xdg-open", page}}));
  const TResource* index = FindResource("KRN_SYSTEM", "SYS_INDEX");
  const TResource* logo = FindResource("KRN_SYSTEM", "SYS_LOGO_GIF");
  ASSERT_NE(index, nullptr);
  ASSERT_NE(logo, nullptr);
  ASSERT_NE(FindResource("KRN_SYSTEM", "SYS_OSTREL_CSS"), nullptr);
  // The page is the SYS_INDEX resource byte for byte.
  EXPECT_EQ(Read(page), std::string(reinterpret_cast<const char*>(index->Data.data()), index->Data.size()));
  EXPECT_NE(Read(page).find("logo.gif"), std::string::npos);
  EXPECT_NE(Read(page).find("ostrel.css"), std::string::npos);
  // The logo is written as a real GIF, checked by its signature.
  EXPECT_EQ(Read(dir / "KRN_SYSTEM/logo.gif").substr(0, 6), "GIF89a");
  EXPECT_EQ(Read(dir / "KRN_SYSTEM/ostrel.css"), "body{}");
}

TEST_F(SystemPageTest, AProgramFolderThatCannotTakeThePageUsesAPrivateOne) {
  // A file where the page's folder would be: no permissions needed to fail.
  std::ofstream(dir / "KRN_SYSTEM") << "x";
  ASSERT_TRUE(KRNOpenSystemPage(dir.Path()));
  ASSERT_EQ(runs.size(), 1u);
  const std::string page = runs[0][1];
  // The page handed to the opener lies outside the program folder.
  EXPECT_EQ(page.find(dir.Path()), std::string::npos);
  EXPECT_NE(Read(page).find("ostrel.css"), std::string::npos);
  // The private folder lies outside the test's temporary folder, so it is removed here.
  std::filesystem::remove_all(ExtractFilePath(page));
}

}  // namespace
