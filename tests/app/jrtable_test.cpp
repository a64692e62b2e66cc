// The data form on real table files: a first start makes the tables, pages
// keep one record per date, the password is a hash, and no page text is
// written anywhere in the clear.
#include "app/jrtable.h"

#include <cstdlib>
#include <memory>

#include "app/jrsettings.h"
#include "app/jrtablearchive.h"
#include "framework/stdate.h"
#include "framework/ststrs.h"
#include "jrformtest.h"
#include "platform/rtl/files.h"
#include "platform/rtl/rtl_temp_dir.h"

namespace {

class DataFormTest : public JrProgramFolderFormTest {
 protected:
  std::unique_ptr<TfmTables, TComponentDeleter> Start() {
    std::unique_ptr<TfmTables, TComponentDeleter> t(new TfmTables(Application, dir_.Path(), "TIMBU"));
    t->Start();
    return t;
  }
  // True when `word` appears in any file under the program folder.
  bool FolderHolds(const std::string& word) {
    return std::system(("grep -rqa '" + word + "' '" + dir_.Path() + "'").c_str()) == 0;
  }
};

TEST_F(DataFormTest, FirstStartMakesTablesAndPagesKeepOneRecordPerDate) {
  jr::PrepareProgramFolder(dir_.Path());
  const int32_t day = StDate::DayNumberFromDMY(9, 7, 2003, 1900);
  {
    auto t = Start();
    EXPECT_TRUE(FileExists(jr::TableFile(dir_.Path(), "jrtbl101")));
    EXPECT_TRUE(FileExists(jr::TableFile(dir_.Path(), "jrtbl102")));
    jr::TPageRecord none;
    std::string text;
    EXPECT_FALSE(t->FindPageByDate(day, none, text));

    jr::TJournalPassword pw(t->Passwords(), "KESTRO");
    EXPECT_FALSE(pw.IsSet());
    ASSERT_TRUE(pw.Set("secret"));
    EXPECT_TRUE(pw.Check("SeCrEt"));

    jr::TPageRecord page = jr::DefaultPage(day);
    page.Bold = true;
    t->SavePage(page, "zebracorn first words");
    EXPECT_GE(page.Id, 0) << "the id is known after the first save";
    t->SavePage(page, "zebracorn second words");
    jr::TPageRecord other = jr::DefaultPage(day + 1);
    t->SavePage(other, "another day");
    EXPECT_NE(other.Id, page.Id);
    EXPECT_EQ(t->tblQuorvel->RecordCount(), 2) << "one record per date";
  }
  {
    auto t = Start();
    jr::TPageRecord back;
    std::string text;
    ASSERT_TRUE(t->FindPageByDate(day, back, text));
    EXPECT_EQ(text, "zebracorn second words");
    EXPECT_TRUE(back.Bold);
    EXPECT_TRUE(jr::TJournalPassword(t->Passwords(), "KESTRO").Check("secret"));
  }
  EXPECT_FALSE(FolderHolds("zebracorn"));
  EXPECT_FALSE(FolderHolds("SECRET"));
}

TEST_F(DataFormTest, OneMissingTableIsReportedAndNothingIsRemade) {
  jr::PrepareProgramFolder(dir_.Path());
  { Start(); }
  DeleteFile(ResolvePathCase(jr::TableFile(dir_.Path(), "jrtbl101")));
  std::unique_ptr<TfmTables, TComponentDeleter> t(new TfmTables(Application, dir_.Path(), "TIMBU"));
  try {
    t->Start();
    ADD_FAILURE() << "a missing journal table must be reported";
  } catch (const Exception& e) {
    EXPECT_EQ(e.Message(), "Quorvel Table Not Found");
  }
  EXPECT_FALSE(FileExists(jr::TableFile(dir_.Path(), "jrtbl101")));
}

TEST_F(DataFormTest, ScrambledPasswordOfAnOlderTableBecomesAHashAtTheFirstGoodOpen) {
  jr::PrepareProgramFolder(dir_.Path());
  const std::string legacy = ScrambleShortString("OLDWORD", "KESTRO");
  {
    auto t = Start();
    t->Passwords().Replace(legacy);  // as an older program stored it
  }
  auto t = Start();
  jr::TJournalPassword pw(t->Passwords(), "KESTRO");
  EXPECT_FALSE(pw.Check("newword"));
  EXPECT_EQ(t->Passwords().Stored(), legacy) << "a wrong password leaves the table alone";
  EXPECT_TRUE(pw.Check("OldWord"));
  ASSERT_TRUE(t->Passwords().Stored());
  EXPECT_TRUE(jr::IsPasswordHash(*t->Passwords().Stored()));
  EXPECT_EQ(t->tblPassword_->RecordCount(), 1);
  EXPECT_TRUE(pw.Check("oldword"));
  t.reset();
  EXPECT_FALSE(FolderHolds("OLDWORD"));
}

TEST_F(DataFormTest, RestoreFromABackupBringsThePagesBack) {
  jr::PrepareProgramFolder(dir_.Path());
  ForceDirectories(dir_ / "temp");
  TTempDir target;
  const int32_t day = StDate::DayNumberFromDMY(9, 7, 2003, 1900);
  auto t = Start();
  jr::TPageRecord page = jr::DefaultPage(day);
  t->SavePage(page, "the page as backed up");
  auto archiver = [&](TSegLHA& seg) {
    jr::TTableArchiver a(seg, dir_.Path(), {"jrtbl102", "jrtbl101"});
    a.SetTablesActive = [&](bool on) { t->SetTablesActive(on); };
    a.Confirm = [](const std::string&) { return true; };
    return a;
  };
  auto newSeg = [&] {
    auto seg = std::make_unique<TSegLHA>(nullptr);
    seg->CompressionMethod = colh5;
    seg->SetSegBaseName("jrbackup");
    seg->SetTempArchivePath(dir_ / "temp");
    seg->OnSegPrompt = [](std::string&, const std::string&, Word) {};
    return seg;
  };
  {
    auto seg = newSeg();
    auto a = archiver(*seg);
    ASSERT_TRUE(a.Backup(target.Path())) << a.LastError;
  }
  t->SavePage(page, "changed after the backup");
  jr::TPageRecord later = jr::DefaultPage(day + 1);
  t->SavePage(later, "a page the backup never saw");
  {
    auto seg = newSeg();
    auto a = archiver(*seg);
    ASSERT_EQ(a.Restore(target.Path()), jr::TTableArchiver::TRestore::Done) << a.LastError;
  }
  std::string text;
  jr::TPageRecord back;
  ASSERT_TRUE(t->FindPageByDate(day, back, text));
  EXPECT_EQ(text, "the page as backed up");
  EXPECT_FALSE(t->FindPageByDate(day + 1, back, text));
}

}  // namespace
