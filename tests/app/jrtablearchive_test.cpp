// Backing the two tables up into the segmented archive and restoring them:
// what a user would lose if a step went wrong (the tables' bytes), and what a
// hostile or damaged backup must not do to the live journal.
#include "app/jrtablearchive.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/jrsettings.h"
#include "file_bytes.h"
#include "platform/rtl/files.h"
#include "platform/rtl/rtl_temp_dir.h"
#include "platform/rtl/streams.h"

namespace {

// Each byte mixes its index with the seed, and the i >> 5 term shifts the sequence every 32 bytes;
// for seed 1, byte 0 is 7 and byte 32 is (992 + 7 + 1) & 0xFF = 232, so the two tables never share
// content.
std::string Pattern(size_t n, unsigned seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 31 + seed * 7 + (i >> 5)) & 0xFF);
  return s;
}

// Every test starts with a prepared program folder, its temp folder, an empty backup folder, a
// 70000-byte journal (jrtbl101) and a 4096-byte password table (jrtbl102) with different seeds, so
// a restore that mixed them up would show.
class TableArchiveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    jr::PrepareProgramFolder(program_.Path());
    ForceDirectories(program_ / "temp");
    ForceDirectories(backup_.Path());
    journal_ = jr::TableFile(program_.Path(), "jrtbl101");
    password_ = jr::TableFile(program_.Path(), "jrtbl102");
    WriteAll(journal_, Pattern(70000, 1));
    WriteAll(password_, Pattern(4096, 2));
  }

  // A fresh archive component as the progress form sets it up.
  std::unique_ptr<TSegLHA> NewSeg() {
    auto seg = std::make_unique<TSegLHA>(nullptr);
    seg->CompressionMethod = colh5;
    seg->SetSegBaseName("jrbackup");
    // Work files go to the program's own temp folder, as in the other archive tests.
    seg->SetTempArchivePath(program_ / "temp");
    seg->OnSegPrompt = [](std::string&, const std::string&, Word) {};
    return seg;
  }
  // The archiver gets the tables in the order jrtbl102, jrtbl101, and each SetTablesActive call is
  // logged in activity_, so tests can check that the tables were closed (false) and reopened
  // (true), in that order.
  jr::TTableArchiver Archiver(TSegLHA& seg) {
    jr::TTableArchiver a(seg, program_.Path(), {"jrtbl102", "jrtbl101"});
    a.SetTablesActive = [this](bool on) { activity_.push_back(on); };
    return a;
  }

  TTempDir program_;
  TTempDir backup_;
  std::string journal_, password_;
  // The SetTablesActive calls in the order they came; cleared before each step whose calls a test
  // checks.
  std::vector<bool> activity_;
};

TEST_F(TableArchiveTest, BackupThenRestoreBringsBothTablesBack) {
  const std::string j = ReadAll(journal_), p = ReadAll(password_);
  {
    auto seg = NewSeg();
    auto a = Archiver(*seg);
    ASSERT_TRUE(a.Backup(backup_.Path())) << a.LastError;
    EXPECT_TRUE(FileExists(backup_ / "jrbackup.001"));
    // One backup closes the tables once and reopens them once.
    EXPECT_EQ(activity_, (std::vector<bool>{false, true}));
  }
  // The journal is changed and the password table deleted, so the restore must rewrite one table
  // and recreate the other.
  WriteAll(journal_, "changed after the backup");
  DeleteFile(password_);
  activity_.clear();
  {
    auto seg = NewSeg();
    auto a = Archiver(*seg);
    ASSERT_EQ(a.Restore(backup_.Path()), jr::TTableArchiver::TRestore::Done) << a.LastError;
  }
  EXPECT_EQ(ReadAll(journal_), j);
  EXPECT_EQ(ReadAll(password_), p);
  EXPECT_EQ(activity_, (std::vector<bool>{false, true}));
  // After a successful restore the staging folder is gone.
  EXPECT_FALSE(DirectoryExists(program_ / "Data/restore.staging"));
}

TEST_F(TableArchiveTest, DeclinedOverwriteWritesNothingAndReopensTheTables) {
  WriteAll(backup_ / "jrbackup.001", "an older backup");
  auto seg = NewSeg();
  auto a = Archiver(*seg);
  // The question is checked word for word, then declined.
  a.Confirm = [](const std::string& q) {
    EXPECT_EQ(q, "Backup file already exists.  Do you want to overwrite it?");
    return false;
  };
  EXPECT_FALSE(a.Backup(backup_.Path()));
  EXPECT_EQ(ReadAll(backup_ / "jrbackup.001"), "an older backup");
  // Even a declined overwrite closes the tables and then reopens them.
  EXPECT_EQ(activity_, (std::vector<bool>{false, true}));
}

TEST_F(TableArchiveTest, BackupWithATableMissingIsNoSuccess) {
  DeleteFile(password_);
  auto seg = NewSeg();
  auto a = Archiver(*seg);
  // A missing table makes the backup fail and leaves a reason in LastError.
  EXPECT_FALSE(a.Backup(backup_.Path()));
  EXPECT_FALSE(a.LastError.empty());
}

TEST_F(TableArchiveTest, DeclinedRestoreChangesNothing) {
  auto seg = NewSeg();
  auto a = Archiver(*seg);
  ASSERT_TRUE(a.Backup(backup_.Path()));
  WriteAll(journal_, "newer");
  activity_.clear();
  a.Confirm = [](const std::string&) { return false; };
  // Declining a restore returns Declined before the tables are ever closed, so activity_ stays
  // empty and the journal keeps its newer text.
  EXPECT_EQ(a.Restore(backup_.Path()), jr::TTableArchiver::TRestore::Declined);
  EXPECT_EQ(ReadAll(journal_), "newer");
  EXPECT_TRUE(activity_.empty());
}

// Archives that are not a backup of the two tables restore nothing, and the
// live tables are never closed for them.
TEST_F(TableArchiveTest, ForeignOrHostileBackupRestoresNothing) {
  WriteAll(program_ / "evil.txt", "x");
  WriteAll(program_ / "jrtbl101.FF2", "a table beside the data folder");
  // Each case packs the listed files into a backup of its own; storePath keeps folder names in the
  // entries, relative to the program folder.
  struct Case {
    const char* name;
    std::vector<std::string> files;
    bool storePath;
  };
  const std::vector<Case> cases = {
      {"one table only", {journal_}, false},
      {"a third file", {password_, journal_, program_ / "evil.txt"}, false},
      {"entries in a folder", {password_, journal_}, true},
      {"a table twice", {password_, journal_, program_ / "jrtbl101.FF2"}, false},
  };
  for (const Case& c : cases) {
    TTempDir hostile;
    {
      auto seg = NewSeg();
      seg->SetSegDir(hostile.Path() + "/");
      seg->ArchiveName = hostile / "jrbackup.001";
      seg->StorePath = c.storePath;
      // Duplicates are allowed so that the "a table twice" case can hold two entries named
      // jrtbl101.
      seg->AllowDuplicates = true;
      if (c.storePath) seg->SetTargetPath(program_.Path());
      for (const std::string& f : c.files) seg->FilesToProcess().Add(f);
      seg->Compress();
    }
    // The journal gets fresh text before each restore, so any write to it would show.
    WriteAll(journal_, "live page text");
    activity_.clear();
    auto seg = NewSeg();
    auto a = Archiver(*seg);
    EXPECT_EQ(a.Restore(hostile.Path()), jr::TTableArchiver::TRestore::Failed) << c.name;
    EXPECT_EQ(ReadAll(journal_), "live page text") << c.name;
    EXPECT_TRUE(activity_.empty()) << c.name;
    // Nothing from a rejected backup may reach the staging folder either.
    EXPECT_FALSE(FileExists(program_ / "Data/restore.staging/jrtbl101.FF2")) << c.name;
  }
}

TEST(TableArchive, FolderIsKeptAsTypedWithoutTrailingSlash) {
  struct Case {
    const char* typed;
    const char* kept;
  };
  const Case cases[] = {
      {"/x/y/bk1", "/x/y/bk1"}, {"/x/y/bk1/", "/x/y/bk1"}, {"/x/y//", "/x/y"},
      {"/", "/"},               {"", ""},                  {"/media/a;b", "/media/a;b"},
      {"A:\\", "A:\\"},
  };
  // Trailing slashes are removed, but the root "/" and the empty string stay as they are, and
  // other characters, such as ";" or a drive path with a backslash, are kept.
  for (const Case& c : cases) EXPECT_EQ(jr::NormalizeFolder(c.typed), c.kept) << c.typed;
}

}  // namespace
