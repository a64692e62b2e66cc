// The segment component's own prompt on the headless display: with a drive
// in SegDir it asks for each disk in turn before the segment is written.
#include <gtest/gtest.h>

#include <filesystem>

#include "archive/seglha.h"
#include "lha_support.h"
#include "platform/gui/classlibtest.h"
#include "platform/gui/dialogs.h"

class SegLHAPromptTest : public ClassLibTest {};

TEST_F(SegLHAPromptTest, DiskMediaAskForEachDiskInTurn) {
  lhatest::TTempDir dir;
  lhatest::WriteFileBytes(dir.File("home/JOURNAL.FF2"), lhatest::RandomBytes(20000, 4));
  std::filesystem::create_directories(dir.File("floppy"));
  std::filesystem::create_directories(dir.File("tmp"));
  TSegLHA seg(nullptr);
  seg.SetSegBaseName("jrbackup");
  seg.SetSegSize(8192);
  seg.SetSegDir("A:\\");
  seg.MediaFolder = dir.File("floppy");
  seg.SetTempArchivePath(dir.File("tmp"));
  seg.FilesToProcess().Add(dir.File("home/JOURNAL.FF2"));
  std::vector<std::string> asked;
  std::vector<std::function<void()>> steps(60, [&asked] {
    for (Integer i = 0; i < Screen->FormCount(); ++i)
      if (auto* f = dynamic_cast<TInputForm*>(Screen->Forms(i)); f && f->Modal()) {
        asked.push_back(f->Caption() + " | " + f->Prompt()->Caption() + " | " + f->Edit()->Text());
        f->SetModalResult(mrOk);
        return;
      }
  });
  Script(steps);
  seg.Compress();
  ASSERT_EQ(asked.size(), 3u);
  EXPECT_EQ(asked[0], "Mount Segment # 1 | Insert disk 1. Segment directory: | A:\\");
  EXPECT_EQ(asked[2], "Mount Segment # 3 | Insert disk 3. Segment directory: | A:\\");
  EXPECT_TRUE(std::filesystem::exists(dir.File("floppy/jrbackup.003")));

  // Cancel at the first disk ends the operation as cancelled.
  Script({[] {
    for (Integer i = 0; i < Screen->FormCount(); ++i)
      if (auto* f = dynamic_cast<TInputForm*>(Screen->Forms(i)); f && f->Modal()) f->SetModalResult(mrCancel);
  }});
  seg.SetTargetPath(dir.File("x"));
  EXPECT_THROW(seg.Expand(), ECompLHAOperationAborted);
  EXPECT_TRUE(std::filesystem::is_empty(dir.File("tmp")));
}
