// The file layer works on a folder's files only as regular files under
// their own names in that folder: a link planted under a table's name by
// someone who may write to the folder reaches nothing outside it, and a
// served folder that another folder replaced under its path is refused.
// A write a full disk refuses is told as a full disk, whatever the file.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <string>

#include "db/storage/fffile.h"
#include "platform/rtl/files.h"
#include "support/inode_flags.h"
#include "support/raw_file.h"
#include "support/small_disk.h"
#include "support/temp_root.h"

namespace {

class FileLayerFolderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = MakeTestFolder("qv_fffile_");
    served_ = root_ + "/served";
    outside_ = root_ + "/outside";
    ASSERT_TRUE(ForceDirectories(served_));
    ASSERT_TRUE(ForceDirectories(outside_));
    Put(outside_ + "/Secret.FF2", "secret rows");
  }
  void TearDown() override { std::filesystem::remove_all(root_); }

  static void Put(const std::string& file, const std::string& text) { std::ofstream(file) << text; }
  // Opens and closes at once; throws what the open throws.
  void OpenClose(const std::string& file, bool readWrite, bool create) {
    TffFileInfo fi;
    fi.fiName = file;
    fi.fiFS = &fs_;
    fi.fiHandle = fs_.Open(file.c_str(), readWrite, ffcShareAll, false, create);
    fs_.Close(&fi);
  }
  bool Refused(const std::function<void()>& step) {
    try {
      step();
    } catch (const EffServerException&) {
      return true;
    }
    return false;
  }

  TffPosixFileSystem fs_;
  std::string root_, served_, outside_;
};

TEST_F(FileLayerFolderTest, ALinkUnderATableNameIsNeverFollowed) {
  const std::string evil = served_ + "/Evil.FF2", dangling = served_ + "/Fresh.FF2";
  ASSERT_EQ(symlink((outside_ + "/Secret.FF2").c_str(), evil.c_str()), 0);
  ASSERT_EQ(symlink((outside_ + "/Made.FF2").c_str(), dangling.c_str()), 0);
  struct Step {
    const char* what;
    std::function<void()> run;
  };
  const Step steps[] = {
      {"read", [&] { OpenClose(evil, false, false); }},
      {"write", [&] { OpenClose(evil, true, false); }},
      {"create over a link", [&] { OpenClose(evil, true, true); }},
      {"create through a dangling link", [&] { OpenClose(dangling, true, true); }},
      {"open in another case", [&] { OpenClose(served_ + "/EVIL.ff2", false, false); }},
      {"delete", [&] { fs_.Delete(evil); }},
      {"rename", [&] { fs_.Rename(evil, served_ + "/Moved.FF2"); }},
  };
  for (const Step& s : steps) EXPECT_TRUE(Refused(s.run)) << s.what;
  // Nothing outside was read, cut, made or moved, and the links stay.
  EXPECT_EQ(RawFileBytes(outside_ + "/Secret.FF2"), "secret rows");
  EXPECT_FALSE(std::filesystem::exists(outside_ + "/Made.FF2"));
  EXPECT_TRUE(std::filesystem::is_symlink(evil));
  EXPECT_TRUE(std::filesystem::is_symlink(dangling));
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(served_ + "/Moved.FF2")));
}

TEST_F(FileLayerFolderTest, OnlyRegularFilesAreWorkedOn) {
  const std::string pipe = served_ + "/Pipe.FF2", folder = served_ + "/Folder.FF2", table = served_ + "/T.FF2";
  ASSERT_EQ(mkfifo(pipe.c_str(), 0600), 0);
  ASSERT_TRUE(CreateDir(folder));
  // A pipe with no writer would hold a blocking open for ever: a writer
  // comes after a while, so that such an open fails the test, not hangs it.
  auto reading = std::async(std::launch::async, [&] { return Refused([&] { OpenClose(pipe, false, false); }); });
  if (reading.wait_for(std::chrono::seconds(20)) == std::future_status::timeout) {
    ADD_FAILURE() << "the open of a pipe waited for a writer";
    const int writer = open(pipe.c_str(), O_WRONLY | O_NONBLOCK);
    if (writer >= 0) close(writer);
  }
  EXPECT_TRUE(reading.get());
  EXPECT_TRUE(Refused([&] { OpenClose(pipe, true, true); }));
  EXPECT_TRUE(Refused([&] { OpenClose(folder, false, false); }));
  EXPECT_TRUE(Refused([&] { fs_.Delete(pipe); }));
  EXPECT_TRUE(Refused([&] { fs_.Delete(folder); }));
  // A table file is made, opened, renamed and deleted as ever.
  OpenClose(table, true, true);
  OpenClose(served_ + "/t.ff2", true, false);
  fs_.Rename(table, served_ + "/U.FF2");
  fs_.Delete(served_ + "/U.FF2");
  EXPECT_FALSE(std::filesystem::exists(served_ + "/U.FF2"));
}

// Whether a file could be removed is told before anything is tried, as
// the removal would then find it: a file or folder made immutable or
// append-only (root too is refused), or a link under the name. The answer
// says why, with what takes it away, and changes nothing.
TEST_F(FileLayerFolderTest, WhetherAFileCouldBeRemovedIsToldAsTheRemovalWouldFindIt) {
  const std::string file = served_ + "/1.FF$", link = served_ + "/2.FF$";
  ASSERT_EQ(symlink((outside_ + "/Secret.FF2").c_str(), link.c_str()), 0);
  EXPECT_NE(fs_.WhyNotRemovable(link), "") << "a link";
  const struct {
    const char* what;
    std::string flagged;
    unsigned flag;
    const char* words;
  } cases[] = {{"an immutable file", file, FS_IMMUTABLE_FL, "chattr -i"},
               {"an append-only file", file, FS_APPEND_FL, "chattr -a"},
               {"an immutable folder", served_, FS_IMMUTABLE_FL, "chattr -i"},
               {"an append-only folder", served_, FS_APPEND_FL, "chattr -a"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Put(file, "journal");
    {
      ScopedInodeFlag flag(c.flagged, c.flag);
      if (!flag.Set()) continue;  // not root, or a file system without the flag
      const std::string why = fs_.WhyNotRemovable(file);
      EXPECT_NE(why.find(c.words), std::string::npos) << why;
      EXPECT_TRUE(Refused([&] { fs_.Delete(file); })) << "told as not removable, yet removed";
    }
    EXPECT_EQ(fs_.WhyNotRemovable(file), "");
    fs_.Delete(file);
  }
}

TEST_F(FileLayerFolderTest, AServedFolderThatAnotherTookThePlaceOfIsRefused) {
  Put(served_ + "/T.FF2", "table");
  {
    const TFolderHandle folder(served_, true);
    fs_.ServeFolder(served_, folder.Fd());
  }
  OpenClose(served_ + "/T.FF2", true, false);
  // The folder renamed and a link to another folder left under its name.
  ASSERT_EQ(rename(served_.c_str(), (served_ + ".old").c_str()), 0);
  ASSERT_EQ(symlink(outside_.c_str(), served_.c_str()), 0);
  const std::string secret = served_ + "/Secret.FF2";
  EXPECT_TRUE(Refused([&] { OpenClose(secret, false, false); }));
  EXPECT_TRUE(Refused([&] { OpenClose(served_ + "/New.FF2", true, true); }));
  EXPECT_TRUE(Refused([&] { fs_.Delete(secret); }));
  EXPECT_TRUE(Refused([&] { fs_.Rename(secret, served_ + "/Moved.FF2"); }));
  // Served again while the first use lasts: not as the other folder.
  EXPECT_TRUE(Refused([&] { fs_.ServeFolder(served_, TFolderHandle(served_, true).Fd()); }));
  EXPECT_EQ(RawFileBytes(outside_ + "/Secret.FF2"), "secret rows");
  EXPECT_FALSE(std::filesystem::exists(outside_ + "/New.FF2"));
  // Once no one serves it, the path is a folder like any other.
  fs_.StopServingFolder(served_);
  OpenClose(secret, false, false);
}

// A write the file system has no room for says so and names the folder to
// free room in, as the check before a commit does: not a bare "error 28"
// of whichever file met it (FFSTRAN.CFG is written whole beside the old).
TEST_F(FileLayerFolderTest, AWriteAFullDiskRefusesIsToldAsAFullDisk) {
  const SmallDisk disk(served_, "1m");
  if (!disk.Mounted()) GTEST_SKIP() << "no file system can be mounted here";
  FillDisk(served_ + "/filler");
  TffFileInfo fi;
  fi.fiName = served_ + "/FFSTRAN.CFG.new";
  fi.fiFS = &fs_;
  fi.fiHandle = fs_.Open(fi.fiName.c_str(), true, ffcShareAll, false, true);
  const std::string bytes(65536, 'x');
  try {
    fs_.Write(&fi, DWORD(bytes.size()), bytes.data());
    ADD_FAILURE() << "the write went through on a full disk";
  } catch (const EffDiskFull& e) {
    EXPECT_NE(e.Message().find("out of free space"), std::string::npos) << e.Message();
    EXPECT_NE(e.Message().find(served_), std::string::npos) << e.Message();
  }
  fs_.Close(&fi);
}

// A commit's question whether a folder has room is answered from an earlier
// reading only while that reading is fresh and, less every byte written
// since, leaves more than the margin beside what is asked; any other answer,
// and every "no", comes from a new reading.
TEST(RoomReadings, AnOldReadingAnswersOnlyWhereItCannotBeWrong) {
  using Clock = TffRoomReadings::Clock;
  constexpr Int64 kGB = 1024 * 1024;
  constexpr Int64 kMargin = TffRoomReadings::kMarginKB;
  static Int64 diskKB = 0;  // what the disk has free
  static int reads = 0;
  static bool gone = false;
  auto read = [](std::string_view) -> Int64 {
    ++reads;
    if (gone) throw Exception("the folder is no longer there");
    return diskKB;
  };
  const struct Step {
    const char* what;
    const char* folder;
    Int64 diskKB;        // free on the disk at this step
    Int64 askKB;
    UInt64 written;      // bytes written through the file system in all
    int afterMs;         // since the first step
    bool wantRead;
    bool wantRoom;
  } steps[] = {
      {"the first question reads", "/f", 10 * kGB, 8, 0, 0, true, true},
      {"a fresh reading with room to spare answers", "/f", 10 * kGB, 8, 4096, 10, false, true},
      {"another folder has its own reading", "/g", 10 * kGB, 8, 4096, 10, true, true},
      {"writes since count against the reading", "/f", 10 * kGB, 8, UInt64(10 * kGB - kMargin) * 1024, 20, true,
       true},
      {"a question past the reading reads: a no is always fresh", "/f", 20 * kGB, 15 * kGB, UInt64(10 * kGB - kMargin) * 1024,
       30, true, true},
      {"one that leaves less than the margin reads", "/f", 8, 20 * kGB - kMargin + 1, UInt64(10 * kGB - kMargin) * 1024,
       40, true, false},
      {"after a full disk every question reads", "/f", 10 * kGB, 1, UInt64(10 * kGB - kMargin) * 1024, 41, true, true},
      {"a reading older than the fresh time reads", "/f", 0, 1, UInt64(10 * kGB - kMargin) * 1024,
       41 + int(std::chrono::duration_cast<std::chrono::milliseconds>(TffRoomReadings::kFresh).count()), true, false},
  };
  TffRoomReadings room;
  const Clock::time_point start = Clock::now();
  for (const Step& s : steps) {
    diskKB = s.diskKB;
    reads = 0;
    const bool got = room.HasRoom(s.folder, s.askKB, s.written, start + std::chrono::milliseconds(s.afterMs), read);
    EXPECT_EQ(reads, s.wantRead ? 1 : 0) << s.what;
    EXPECT_EQ(got, s.wantRoom) << s.what;
  }
  // A reading that fails keeps nothing: the next question reads again.
  gone = true;
  EXPECT_THROW(room.HasRoom("/h", 1, 0, start, read), Exception);
  gone = false;
  diskKB = 10 * kGB;
  reads = 0;
  EXPECT_TRUE(room.HasRoom("/h", 1, 0, start, read));
  EXPECT_EQ(reads, 1);
}

}  // namespace
