// The data form on real table files: a first start makes the tables, pages
// keep one record per date, the password is a hash, and no page text is
// written anywhere in the clear.
#include "app/jrtable.h"

#include <sys/stat.h>

#include <condition_variable>
#include <filesystem>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <thread>

#include "app/jrsettings.h"
#include "app/jrtablearchive.h"
#include "db/storage/ffsrjrnl.h"
#include "framework/stdate.h"
#include "framework/ststrs.h"
#include "jrformtest.h"
#include "platform/rtl/files.h"
#include "platform/rtl/inifiles.h"
#include "platform/rtl/rtl_temp_dir.h"

namespace {

// Ends the test program when the work it guards outlasts `limit`: work that
// never ends (a pack waiting for a job that is gone) fails the run instead
// of holding it up.
class THangGuard {
 public:
  THangGuard(const char* what, std::chrono::seconds limit) : thread_([this, what, limit] {
      std::unique_lock lock(mutex_);
      if (!done_cv_.wait_for(lock, limit, [this] { return done_; })) {
        std::fprintf(stderr, "%s did not end within %lld s\n", what, static_cast<long long>(limit.count()));
        std::_Exit(3);
      }
    }) {}
  ~THangGuard() {
    {
      std::lock_guard lock(mutex_);
      done_ = true;
    }
    done_cv_.notify_all();
    thread_.join();
  }

 private:
  std::mutex mutex_;
  std::condition_variable done_cv_;
  bool done_ = false;
  std::thread thread_;
};

class DataFormTest : public JrProgramFolderFormTest {
 protected:
  std::unique_ptr<TfmTables, TComponentDeleter> Start() {
    std::unique_ptr<TfmTables, TComponentDeleter> t(new TfmTables(Application, dir_.Path(), "TIMBU"));
    t->Start();
    return t;
  }
  // The data form on the program folder with `decision` as the recovery's
  // question.
  std::unique_ptr<TfmTables, TComponentDeleter> Start(TffJournalDecision decision) {
    std::unique_ptr<TfmTables, TComponentDeleter> t(new TfmTables(Application, dir_.Path(), "TIMBU", decision));
    t->Start();
    return t;
  }
  // Copies the Data folder's files matching `pattern` into `to`.
  void CopyData(const std::string& pattern, const std::string& to) {
    for (const std::string& n : DataFiles(pattern))
      std::filesystem::copy_file(jr::DataFolder(dir_.Path()) + "/" + n, to + "/" + n,
                                 std::filesystem::copy_options::overwrite_existing);
  }
  // The names in the Data folder matching `pattern`.
  std::vector<std::string> DataFiles(const std::string& pattern) {
    std::vector<std::string> names;
    TSearchRec sr;
    if (FindFirst(jr::DataFolder(dir_.Path()) + "/" + pattern, faAnyFile, sr) == 0) {
      do names.push_back(sr.Name);
      while (FindNext(sr) == 0);
      FindClose(sr);
    }
    return names;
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

TEST_F(DataFormTest, APackAfterPagesWereEditedEndsAndKeepsEveryPage) {
  jr::PrepareProgramFolder(dir_.Path());
  const int32_t day = StDate::DayNumberFromDMY(9, 7, 2003, 1900);
  auto t = Start();
  ASSERT_TRUE(jr::TJournalPassword(t->Passwords(), "KESTRO").Set("secret"));
  for (int i = 0; i < 5; ++i) {
    jr::TPageRecord page = jr::DefaultPage(day + i);
    t->SavePage(page, "page " + std::to_string(i));
    t->SavePage(page, "page " + std::to_string(i) + " edited");
  }
  // As the pack dialog runs it, a backup first; twice: the second pack
  // meets the tables the first one swapped in.
  for (int round = 0; round < 2; ++round) {
    THangGuard guard("the pack", std::chrono::seconds(120));
    {
      ForceDirectories(dir_ / "temp");
      auto seg = std::make_unique<TSegLHA>(nullptr);
      seg->CompressionMethod = colh5;
      seg->SetSegBaseName("jrbackup");
      seg->SetTempArchivePath(dir_ / "temp");
      seg->OnSegPrompt = [](std::string&, const std::string&, Word) {};
      jr::TTableArchiver a(*seg, dir_.Path(), {"jrtbl102", "jrtbl101"});
      a.SetTablesActive = [&](bool on) { t->SetTablesActive(on); };
      a.Confirm = [](const std::string&) { return true; };
      ASSERT_TRUE(a.Backup(dir_ / "temp")) << a.LastError;
    }
    t->SetTablesActive(false);
    t->PackTables();
    t->SetTablesActive(true);
  }
  for (int i = 0; i < 5; ++i) {
    jr::TPageRecord back;
    std::string text;
    ASSERT_TRUE(t->FindPageByDate(day + i, back, text)) << i;
    EXPECT_EQ(text, "page " + std::to_string(i) + " edited");
  }
  EXPECT_TRUE(jr::TJournalPassword(t->Passwords(), "KESTRO").Check("secret"));
  EXPECT_EQ(DataFiles("_PACK*"), std::vector<std::string>{});
  t.reset();
  EXPECT_EQ(DataFiles("*.FF$"), std::vector<std::string>{}) << "a closed journal leaves no journal behind";
}

// A kill during ordinary writing leaves complete journals of committed saves
// and spare (incomplete) ones: the next start finishes the one and drops the
// other without asking anything.
TEST_F(DataFormTest, AStartAfterACrashRecoversWithoutAQuestion) {
  jr::PrepareProgramFolder(dir_.Path());
  const int32_t day = StDate::DayNumberFromDMY(9, 7, 2003, 1900);
  std::vector<TffJournalCase> asked;
  auto ask = [&](const TffJournalCase& c) {
    asked.push_back(c);
    return true;
  };
  TTempDir crash;
  {
    auto t = Start(ask);
    // Enough saves for a checkpoint: its journals stay as spares.
    std::vector<jr::TPageRecord> pages;
    for (int d = 0; d < 4; ++d) pages.push_back(jr::DefaultPage(day + d));
    for (int i = 0; i < 12; ++i)
      t->SavePage(pages[size_t(i % 4)], "page " + std::to_string(i % 4) + " save " + std::to_string(i));
    // The tables as the kill finds them, and then the journals, the last
    // save's among them: its blocks are not in the copied tables.
    CopyData("*.FF2", crash.Path());
    jr::TPageRecord last = jr::DefaultPage(day + 20);
    t->SavePage(last, "the last page");
    CopyData("*.FF$", crash.Path());
  }
  int complete = 0, incomplete = 0;
  for (const auto& e : std::filesystem::directory_iterator(crash.Path())) {
    if (e.path().extension() != ".FF$") continue;
    TffFileSystem& fs = ffDefaultFileSystem();
    const TffJournalState st = ffReadJournal(fs, e.path().string(), nullptr);
    complete += st == TffJournalState::Complete;
    incomplete += st == TffJournalState::Incomplete;
  }
  ASSERT_GT(complete, 0);
  ASSERT_GT(incomplete, 0);
  for (const auto& e : std::filesystem::directory_iterator(crash.Path()))
    std::filesystem::copy_file(e.path(), jr::DataFolder(dir_.Path()) + "/" + e.path().filename().string(),
                               std::filesystem::copy_options::overwrite_existing);

  auto t = Start(ask);
  EXPECT_TRUE(asked.empty()) << asked.size() << " questions, the first about " << asked.front().fileName;
  std::string text;
  jr::TPageRecord back;
  ASSERT_TRUE(t->FindPageByDate(day + 20, back, text));
  EXPECT_EQ(text, "the last page");
  for (int d = 0; d < 4; ++d) {
    ASSERT_TRUE(t->FindPageByDate(day + d, back, text)) << d;
    EXPECT_EQ(text, "page " + std::to_string(d) + " save " + std::to_string(8 + d));
  }
  t.reset();
  EXPECT_EQ(DataFiles("*.FF$"), std::vector<std::string>{});
}

// A restore replaces the tables; journals that a checkpoint which failed at
// the last close left complete were written for the old ones, and must not
// be replayed into the restored ones.
TEST_F(DataFormTest, ARestoreLeavesNoJournalThatWritesIntoTheRestoredTables) {
  jr::PrepareProgramFolder(dir_.Path());
  ForceDirectories(dir_ / "temp");
  TTempDir target, journals;
  const int32_t day = StDate::DayNumberFromDMY(9, 7, 2003, 1900);
  auto t = Start();
  jr::TPageRecord page = jr::DefaultPage(day);
  t->SavePage(page, "the page as backed up");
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
    jr::TTableArchiver a(*seg, dir_.Path(), {"jrtbl102", "jrtbl101"});
    a.SetTablesActive = [&](bool on) { t->SetTablesActive(on); };
    ASSERT_TRUE(a.Backup(target.Path())) << a.LastError;
  }
  t->SavePage(page, "changed after the backup");
  CopyData("*.FF$", journals.Path());
  bool anyComplete = false;
  for (const auto& e : std::filesystem::directory_iterator(journals.Path()))
    anyComplete |= ffReadJournal(ffDefaultFileSystem(), e.path().string(), nullptr) == TffJournalState::Complete;
  ASSERT_TRUE(anyComplete) << "the save's journal is complete until a checkpoint";
  {
    auto seg = newSeg();
    jr::TTableArchiver a(*seg, dir_.Path(), {"jrtbl102", "jrtbl101"});
    a.SetTablesActive = [&](bool on) {
      t->SetTablesActive(on);
      // The close's checkpoint failed: the journals stay complete.
      if (!on) {
        for (const auto& e : std::filesystem::directory_iterator(journals.Path()))
          std::filesystem::copy_file(e.path(), jr::DataFolder(dir_.Path()) + "/" + e.path().filename().string(),
                                     std::filesystem::copy_options::overwrite_existing);
      }
    };
    ASSERT_EQ(a.Restore(target.Path()), jr::TTableArchiver::TRestore::Done) << a.LastError;
  }
  std::string text;
  jr::TPageRecord back;
  ASSERT_TRUE(t->FindPageByDate(day, back, text));
  EXPECT_EQ(text, "the page as backed up");
  t.reset();
  t = Start();
  ASSERT_TRUE(t->FindPageByDate(day, back, text));
  EXPECT_EQ(text, "the page as backed up");
}

// The program folder holds a diary: what the program makes there is its
// user's alone, whatever the user's default for new files.
TEST_F(DataFormTest, TheProgramMakesItsFoldersAndFilesPrivate) {
  const mode_t old = ::umask(022);
  const std::string home = dir_ / "home";
  jr::PrepareProgramFolder(home);
  // The engine's and the client's settings live in the program folder too.
  ScopedEnv env("QUORVEL_HOME", home);
  {
    std::unique_ptr<TfmTables, TComponentDeleter> t(new TfmTables(Application, home, "TIMBU"));
    t->Start();
    jr::TPageRecord page = jr::DefaultPage(StDate::DayNumberFromDMY(9, 7, 2003, 1900));
    t->SavePage(page, "a private page");
    TIniFile ini(home + "/jrconfig.ini");
    ini.WriteString("Main", "Name", "someone");
    int files = 0;
    for (const auto& e : std::filesystem::recursive_directory_iterator(home)) {
      const auto perms = std::filesystem::status(e.path()).permissions();
      const bool open = (perms & (std::filesystem::perms::group_all | std::filesystem::perms::others_all)) !=
                        std::filesystem::perms::none;
      EXPECT_FALSE(open) << e.path() << " can be reached by others";
      files += e.is_regular_file();
    }
    EXPECT_GE(files, 4) << "both tables, a journal and the settings";
  }
  const auto perms = std::filesystem::status(home).permissions();
  EXPECT_EQ(perms & std::filesystem::perms::all, std::filesystem::perms::owner_all);
  ::umask(old);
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
