// The data form on real table files: a first start makes the tables, pages
// keep one record per date, pages are sealed with the key the password
// opens, and no page text is written anywhere in the clear.
#include "app/jrtable.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include "app/jrpagecrypt.h"
#include "app/jrsavedpages.h"
#include "app/jrsettings.h"
#include "app/jrstartrefusal.h"
#include "app/jrtablearchive.h"
#include "db/storage/fffile.h"
#include "db/storage/ffsrbase.h"
#include "db/storage/ffsrjrnl.h"
#include "framework/stdate.h"
#include "framework/ststrs.h"
#include "jrformtest.h"
#include "platform/rtl/clock.h"
#include "platform/rtl/files.h"
#include "platform/rtl/inifiles.h"
#include "platform/rtl/rtl_temp_dir.h"

namespace {

constexpr jr::TKdfLimits kQuick{1, 8192};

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
  // True when `text` names the day `d` ("9 July 2003", not inside "19 July
  // 2003").
  static bool NamesDay(const std::string& text, int32_t d) {
    const std::string name = jr::DayList({d});
    for (size_t at = text.find(name); at != std::string::npos; at = text.find(name, at + 1)) {
      if (at == 0 || !std::isdigit(static_cast<unsigned char>(text[at - 1]))) return true;
    }
    return false;
  }
  // What the engine's words carry and a person's must not: codes, account
  // numbers, modes, its word for a save, its prefix.
  static void ExpectPlainWords(const std::string& text) {
    for (const char* code : {"[$", "FF:", "uid", "mode 0", "commit", "LSN"})
      EXPECT_EQ(text.find(code), std::string::npos) << "\"" << code << "\" in: " << text;
  }
  // The window that shows `text` fits a screen of 800x600.
  static void ExpectFitsSmallScreen(const std::string& text, const std::string& caption) {
    std::unique_ptr<TMessageForm, TComponentDeleter> box(
        CreateMessageBox(text, caption, MB_OK | MB_ICONWARNING));
    EXPECT_LE(box->Width(), 800) << text;
    EXPECT_LE(box->Height(), 600) << text;
  }
  std::unique_ptr<TfmTables, TComponentDeleter> Start() {
    std::unique_ptr<TfmTables, TComponentDeleter> t(new TfmTables(Application, dir_.Path(), "TIMBU"));
    t->Start();
    return t;
  }
  static jr::TJournalPassword Password(TfmTables& t) {
    return jr::TJournalPassword(t.Passwords(), "KESTRO", kQuick);
  }
  // True when `word` appears in any file under `folder`, as it is or
  // scrambled with the page key from any position of the key.
  static bool FolderHolds(const std::string& folder, const std::string& word) {
    std::vector<std::string> forms{word};
    for (size_t phase = 0; phase < 5; ++phase)
      forms.push_back(ScrambleShortString(std::string(phase, '.') + word, "TIMBU").substr(phase));
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
      if (!entry.is_regular_file()) continue;
      // Read past the program's own share locks: open tables are looked at too.
      std::ifstream in(entry.path(), std::ios::binary);
      const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      for (const std::string& f : forms)
        if (bytes.find(f) != std::string::npos) return true;
    }
    return false;
  }
  bool FolderHolds(const std::string& word) { return FolderHolds(dir_.Path(), word); }
  // Moves the journal table to the record of `day`.
  static void Seek(TfmTables& t, int32_t day) {
    t.tblQuorvel->SetIndexName("DateIndex");
    ASSERT_TRUE(t.tblQuorvel->FindKey({TVariant::FromDateTime(StDate::DayNumberToDateTime(day))}));
  }
  static std::string StoredPage(TfmTables& t, int32_t day) {
    Seek(t, day);
    return t.tblQuorvel->FieldByName("Page")->AsString();
  }
  static void PutStoredPage(TfmTables& t, int32_t day, const std::string& stored) {
    Seek(t, day);
    t.tblQuorvel->Edit();
    t.tblQuorvel->FieldByName("Page")->SetAsString(stored);
    t.tblQuorvel->Post();
  }
  // A page as an older program stored it: scrambled with the page key.
  static void PutOlderPage(TfmTables& t, int32_t day, const std::string& text) {
    t.tblQuorvel->Append();
    t.tblQuorvel->FieldByName("Date")->SetAsDateTime(StDate::DayNumberToDateTime(day));
    t.tblQuorvel->FieldByName("Page")->SetAsString(ScrambleShortString(text, "TIMBU"));
    t.tblQuorvel->FieldByName("TextColor")->SetAsInteger(day % 7);
    t.tblQuorvel->Post();
  }
  // The backup component as the journal's dialogs set it up, its work
  // folder in the program folder, asking for no disks.
  std::unique_ptr<TSegLHA> NewSeg() {
    auto seg = std::make_unique<TSegLHA>(nullptr);
    seg->CompressionMethod = colh5;
    seg->SetSegBaseName("jrbackup");
    seg->SetTempArchivePath(dir_ / "temp");
    seg->OnSegPrompt = [](std::string&, const std::string&, Word) {};
    return seg;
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
};

const int32_t kDay = StDate::DayNumberFromDMY(9, 7, 2003, 1900);

TEST_F(DataFormTest, FirstStartMakesTablesAndPagesKeepOneRecordPerDate) {
  jr::PrepareProgramFolder(dir_.Path());
  const int32_t day = kDay;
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
    ASSERT_TRUE(jr::TJournalPassword(t->Passwords(), "KESTRO").Check("secret"));
    jr::TPageRecord back;
    std::string text;
    ASSERT_TRUE(t->FindPageByDate(day, back, text));
    EXPECT_EQ(text, "zebracorn second words");
    EXPECT_TRUE(back.Bold);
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
      auto seg = NewSeg();
      jr::TTableArchiver a(*seg, dir_.Path(), {"jrtbl102", "jrtbl101"});
      a.SetTablesActive = [&](bool on) { t->SetTablesActive(on); };
      a.Confirm = [](const std::string&) { return true; };
      ASSERT_TRUE(a.Backup(dir_ / "temp")) << a.LastError;
    }
    t->SetTablesActive(false);
    t->PackTables();
    t->SetTablesActive(true);
  }
  // Closing the tables forgot the key: the password opens the journal again.
  ASSERT_TRUE(Password(*t).Check("secret"));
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

// A pack whose job stops without ending (here its file layer holds the swap
// of the files) ends the wait with an error once the job has reported
// nothing for minutes, instead of holding the program for ever; let go, the
// job ends and every page is there.
TEST_F(DataFormTest, APackWhoseJobStopsEndsTheWaitWithAnError) {
  // Holds the job's renames while `hold` is set; meanwhile time runs fast.
  struct HeldSwap : TffFileSystemWrapper {
    HeldSwap() : TffFileSystemWrapper(ffDefaultFileSystem()) {}
    void Rename(std::string_view o, std::string_view n) override {
      if (std::this_thread::get_id() == test) return target_.Rename(o, n);
      {
        std::unique_lock lock(mutex);
        reached = true;
        while (hold) {
          if (clock) clock->Advance(60000);
          cv.wait_for(lock, std::chrono::milliseconds(5));
        }
      }
      target_.Rename(o, n);
    }
    void Release() {
      {
        std::lock_guard lock(mutex);
        hold = false;
      }
      cv.notify_all();
    }
    std::mutex mutex;
    std::condition_variable cv;
    bool hold = false, reached = false;
    TManualClock* clock = nullptr;
    const std::thread::id test = std::this_thread::get_id();
  };
  jr::PrepareProgramFolder(dir_.Path());
  const int32_t day = StDate::DayNumberFromDMY(9, 7, 2003, 1900);
  HeldSwap fs;
  {
    std::unique_ptr<TfmTables, TComponentDeleter> t(new TfmTables(Application, dir_.Path(), "TIMBU", &fs));
    t->Start();
    ASSERT_TRUE(Password(*t).Set("secret"));
    jr::TPageRecord page = jr::DefaultPage(day);
    t->SavePage(page, "kept through a stopped pack");
    t->SetTablesActive(false);
    {
      THangGuard guard("the wait for a stopped pack", std::chrono::seconds(120));
      TManualClock clock(1000);
      TClockSourceGuard installed(clock);
      {
        std::lock_guard lock(fs.mutex);
        fs.hold = true;
        fs.clock = &clock;
      }
      try {
        t->PackTables();
        ADD_FAILURE() << "the pack's wait did not end with an error";
      } catch (const Exception& e) {
        EXPECT_NE(std::string(e.what()).find("made no progress for 5 minutes"), std::string::npos) << e.what();
      }
      std::lock_guard lock(fs.mutex);
      EXPECT_TRUE(fs.reached);
      EXPECT_GE(clock.NowMs(), 1000 + 5 * 60 * 1000);
      fs.clock = nullptr;
    }
    fs.Release();
    // The job goes on; the engine's stop waits for it.
  }
  auto t = Start();
  ASSERT_TRUE(Password(*t).Check("secret"));
  jr::TPageRecord back;
  std::string text;
  ASSERT_TRUE(t->FindPageByDate(day, back, text));
  EXPECT_EQ(text, "kept through a stopped pack");
}

// A kill leaves the last saves in the journal's files (`*.FF$`). When the
// next start cannot bring them back (a file damaged, one missing, or handed
// to another account), the data form says so for the person in words of its
// own: which pages the saves were on (never a date the files do not hold),
// when the last was made, why, where the files are kept and what to do; the
// files are set aside, and a start after that finds them still. Where the
// words say the saves can be brought back (another account's file given
// back), doing what they say brings every page back.
TEST_F(DataFormTest, AStartSaysWhatItCouldNotBringBack) {
  const int32_t day = StDate::DayNumberFromDMY(9, 7, 2003, 1900);
  const std::string data = jr::DataFolder(dir_.Path());
  struct Case {
    const char* name;
    // Spoils the journal files the kill left (full paths, in name order).
    std::function<void(const std::vector<std::string>&)> spoil;
    std::vector<std::string> says;
    bool passwordKept;  // the tables still hold the password
    // Does what the words say brings the saves back; empty where nothing can.
    std::function<void()> bringBack;
  };
  const auto number = [](const std::string& path) { return std::atoi(ExtractFileName(path).c_str()); };
  // Read past the engine's share locks, as a copy is.
  const auto holdsCommits = [](const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    const std::vector<Byte> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const TffJournalFile f = ffParseJournalFile(bytes);
    return f.kind == TffJournalFile::Journals && f.journals.front().complete;
  };
  const std::vector<std::string> past = {"could not be brought back", "Your journal opens as it was before them",
                                         ".unrecovered", "the last made on", "cannot bring these saves back",
                                         "The files are kept in " + data + "."};
  const std::vector<Case> cases = {
      {"ADamagedJournal",
       [](const std::vector<std::string>& journals) {
         // Four bad bytes among the first file's saves.
         std::fstream f(journals.front(), std::ios::in | std::ios::out | std::ios::binary);
         f.seekg(0, std::ios::end);
         f.seekp(f.tellg() / 3);
         f.write("\xde\xad\xbe\xef", 4);
       },
       past, true, {}},
      {"ADamagedJournalAlone",
       [](const std::vector<std::string>& journals) {
         // The first file only, with four bad bytes among its saves.
         for (size_t i = 1; i < journals.size(); ++i) DeleteFile(journals[i]);
         std::fstream f(journals.front(), std::ios::in | std::ios::out | std::ios::binary);
         f.seekg(0, std::ios::end);
         f.seekp(f.tellg() / 3);
         f.write("\xde\xad\xbe\xef", 4);
       },
       {"could not be brought back: part of the file ", " is damaged, and the saves after the damage build on",
        "Your journal opens as it was before them", ".unrecovered", "The files are kept in " + data + "."},
       true, {}},
      {"AMissingJournal", [](const std::vector<std::string>& journals) { DeleteFile(journals.front()); },
       // The first file held the password too.
       past, false, {}},
      {"AnotherAccountsJournal",
       [](const std::vector<std::string>& journals) {
         for (const std::string& j : journals) ASSERT_EQ(::chown(j.c_str(), 65534, 65534), 0) << j;
       },
       {"belong to another account on this computer", "the last made on",
        "did not write those saves into your journal", "sudo chown -h", "and start Quorvel again",
        "The files are kept in " + data + "."},
       false,
       [&] {
         // As the words say: each file given back to the account, under
         // its old name.
         for (const std::string& n : DataFiles("*.foreign")) {
           const std::string aside = data + "/" + n;
           ASSERT_EQ(::chown(aside.c_str(), ::geteuid(), ::getegid()), 0) << aside;
           ASSERT_EQ(::rename(aside.c_str(), (data + "/" + n.substr(0, n.size() - 8)).c_str()), 0) << aside;
         }
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(data);
    jr::PrepareProgramFolder(dir_.Path());
    TTempDir crash;
    std::map<int32_t, std::string> last;  // each page's last text
    {
      auto t = Start();
      ASSERT_TRUE(Password(*t).Set("secret"));
      // Saves until their journals fill two files (complete ones: a file
      // marked done waits for reuse).
      const auto complete = [&] {
        int n = 0;
        for (const std::string& j : DataFiles("*.FF$")) n += holdsCommits(data + "/" + j);
        return n;
      };
      // A page a day, one record each.
      for (int i = 0; i < 40 || (complete() < 2 && i < 1000); ++i) {
        jr::TPageRecord page = jr::DefaultPage(day + i);
        last[page.DayNumber] = "page " + std::to_string(i);
        t->SavePage(page, last[page.DayNumber]);
      }
      // What a kill leaves on disk: the tables as the engine's cache let
      // them be, and the journals of the saves since.
      for (const auto& e : std::filesystem::directory_iterator(data))
        if (e.is_regular_file()) std::filesystem::copy_file(e.path(), crash.Path() + "/" + e.path().filename().string());
    }
    std::filesystem::remove_all(data);
    std::filesystem::copy(crash.Path(), data);
    std::vector<std::string> journals;
    for (const std::string& n : DataFiles("*.FF$"))
      if (holdsCommits(data + "/" + n)) journals.push_back(data + "/" + n);
    std::sort(journals.begin(), journals.end(), [&](const auto& a, const auto& b) { return number(a) < number(b); });
    ASSERT_GE(journals.size(), 2u);
    c.spoil(journals);
    if (HasFatalFailure()) return;
    std::string told;
    {
      auto t = Start();
      told = t->TakeOpenLoss();
      // Saves a step brings back keep the tables closed until the person
      // chooses to go on without them; then they are set aside.
      if (t->SavesWaitForAStep()) t->GoOnWithoutWaitingSaves();
      EXPECT_EQ(t->TakeOpenLoss(), "") << "told twice";
      for (const std::string& s : c.says) EXPECT_NE(told.find(s), std::string::npos) << s << " not in: " << told;
      int named = 0;
      for (int32_t d = day - 40; d < day + int32_t(last.size()) + 40; ++d) {
        if (!NamesDay(told, d)) continue;
        EXPECT_TRUE(last.count(d)) << jr::DayList({d}) << " holds no save, but is named: " << told;
        ++named;
      }
      EXPECT_GT(named, 0) << "no page named: " << told;
      ExpectPlainWords(told);
      ExpectFitsSmallScreen(told, jr::kOpenLossCaption);
      EXPECT_EQ(t->TakeOpenLoss(), "") << "told twice";
      EXPECT_FALSE(t->SetAsideFiles().empty());
      EXPECT_EQ(Password(*t).IsSet(), c.passwordKept);
    }
    // The next start has nothing new to tell, and finds the files still,
    // and the pages their saves were on.
    {
      auto t = Start();
      EXPECT_EQ(t->TakeOpenLoss(), "");
      EXPECT_FALSE(t->SetAsideFiles().empty());
      const std::string pages = t->SetAsidePages();
      EXPECT_NE(pages.find(" They were saves of the page"), std::string::npos) << pages;
      for (int32_t d = day - 40; d < day + int32_t(last.size()) + 40; ++d)
        EXPECT_TRUE(!NamesDay(pages, d) || last.count(d)) << pages;
    }
    if (!c.bringBack) continue;
    c.bringBack();
    if (HasFatalFailure()) return;
    auto t = Start();
    EXPECT_EQ(t->TakeOpenLoss(), "");
    ASSERT_TRUE(Password(*t).Check("secret"));
    for (const auto& [d, text] : last) {
      jr::TPageRecord back;
      std::string got;
      ASSERT_TRUE(t->FindPageByDate(d, back, got)) << jr::DayList({d});
      EXPECT_EQ(got, text) << jr::DayList({d});
    }
    EXPECT_TRUE(t->SetAsideFiles().empty());
  }
}

// A table the engine refuses for what its file holds (here every used block
// of the password table's file newer than its header, as a copy taken while
// it was written holds it) stops the start in the journal's words, which
// name the file, the table as a person knows it and what to put back; the
// engine's words, which say which block, go along as the details.
TEST_F(DataFormTest, ARefusedTableIsNamedInPlainWords) {
  jr::PrepareProgramFolder(dir_.Path());
  {
    auto t = Start();
    ASSERT_TRUE(Password(*t).Set("secret"));
    jr::TPageRecord page = jr::DefaultPage(StDate::DayNumberFromDMY(9, 7, 2003, 1900));
    t->SavePage(page, "a page");
  }
  const std::string file = ResolvePathCase(jr::TableFile(dir_.Path(), jr::kPasswordTable));
  {
    std::fstream f(file, std::ios::binary | std::ios::in | std::ios::out);
    Byte head[ffcHeaderRecordSize];
    ASSERT_TRUE(f.read(reinterpret_cast<char*>(head), sizeof head));
    ASSERT_EQ(ffGetDW(head, ffhdr::Encrypted), 0u);
    Byte lsn[4];
    ffPutDW(lsn, 0, ffGetDW(head, ffhdr::LSN) + 1);
    for (DWORD n = 1; n < ffGetDW(head, ffhdr::UsedBlocks); ++n) {
      f.seekp(std::streamoff(UInt64(n) * ffGetDW(head, ffhdr::BlockSize) + ffhdr::LSN));
      ASSERT_TRUE(f.write(reinterpret_cast<const char*>(lsn), 4));
    }
  }
  std::string said, details;
  try {
    auto t = Start();
    Password(*t).IsSet();
    ADD_FAILURE() << "the password was read from a refused table";
  } catch (const jr::EStartRefused& e) {
    said = e.Message();
    details = e.Details();
  }
  for (const std::string& piece :
       {"the file " + ExtractFileName(file) + " in " + jr::DataFolder(dir_.Path()),
        std::string("which holds the password of your journal"), std::string("does not hold together"),
        std::string("put back the files of jrtbl102")})
    EXPECT_NE(said.find(piece), std::string::npos) << piece << " not in: " << said;
  ExpectPlainWords(said);
  EXPECT_NE(details.find(file), std::string::npos) << details;
  EXPECT_NE(details.find("written after the state its header names"), std::string::npos) << details;
}

// A kill during ordinary writing leaves complete journals of committed saves
// and spare (incomplete) ones: the next start finishes the one and drops the
// other without asking anything.
TEST_F(DataFormTest, AStartAfterACrashRecoversWithoutAQuestion) {
  jr::PrepareProgramFolder(dir_.Path());
  const int32_t day = StDate::DayNumberFromDMY(9, 7, 2003, 1900);
  TTempDir crash;
  // Enough saves for a checkpoint, whose journals stay as spares; a multiple
  // of the four pages.
  constexpr int kSaves = int(ffcMaxSealedJournals) + 4;
  static_assert(kSaves % 4 == 0);
  {
    auto t = Start();
    ASSERT_TRUE(Password(*t).Set("secret"));
    std::vector<jr::TPageRecord> pages;
    for (int d = 0; d < 4; ++d) pages.push_back(jr::DefaultPage(day + d));
    for (int i = 0; i < kSaves; ++i)
      t->SavePage(pages[size_t(i % 4)], "page " + std::to_string(i % 4) + " save " + std::to_string(i));
    // The tables as the kill finds them, and then the journals, the last
    // save's among them: its blocks are not in the copied tables.
    CopyData("*.FF2", crash.Path());
    jr::TPageRecord last = jr::DefaultPage(day + 20);
    t->SavePage(last, "the last page");
    CopyData("*.FF$", crash.Path());
    // With the folder's configuration as it then was: its checkpoint mark
    // tells which journals the tables hold already.
    CopyData("FFSTRAN.CFG", crash.Path());
  }
  {
    // A spare as a checkpoint leaves one (marked done), in case the saves
    // since it took every spare: one journal file holds many saves.
    std::string journal;
    for (const auto& e : std::filesystem::directory_iterator(crash.Path()))
      if (e.path().extension() == ".FF$") journal = e.path().string();
    ASSERT_FALSE(journal.empty());
    std::filesystem::copy_file(journal, crash.Path() + "/99999.FF$");
    std::fstream f(crash.Path() + "/99999.FF$", std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(4);
    f.write("\0\0\0\0", 4);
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

  auto t = Start();
  // Every save came back: nothing to tell.
  EXPECT_EQ(t->TakeOpenLoss(), "");
  ASSERT_TRUE(Password(*t).Check("secret"));
  std::string text;
  jr::TPageRecord back;
  ASSERT_TRUE(t->FindPageByDate(day + 20, back, text));
  EXPECT_EQ(text, "the last page");
  for (int d = 0; d < 4; ++d) {
    ASSERT_TRUE(t->FindPageByDate(day + d, back, text)) << d;
    EXPECT_EQ(text, "page " + std::to_string(d) + " save " + std::to_string(kSaves - 4 + d));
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
  ASSERT_TRUE(Password(*t).Set("secret"));
  jr::TPageRecord page = jr::DefaultPage(day);
  t->SavePage(page, "the page as backed up");
  {
    auto seg = NewSeg();
    jr::TTableArchiver a(*seg, dir_.Path(), {"jrtbl102", "jrtbl101"});
    a.SetTablesActive = [&](bool on) { t->SetTablesActive(on); };
    ASSERT_TRUE(a.Backup(target.Path())) << a.LastError;
  }
  ASSERT_TRUE(Password(*t).Check("secret"));  // the backup closed the tables
  t->SavePage(page, "changed after the backup");
  CopyData("*.FF$", journals.Path());
  bool anyComplete = false;
  for (const auto& e : std::filesystem::directory_iterator(journals.Path()))
    anyComplete |= ffReadJournal(ffDefaultFileSystem(), e.path().string(), nullptr) == TffJournalState::Complete;
  ASSERT_TRUE(anyComplete) << "the save's journal is complete until a checkpoint";
  {
    auto seg = NewSeg();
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
  ASSERT_TRUE(Password(*t).Check("secret"));
  std::string text;
  jr::TPageRecord back;
  ASSERT_TRUE(t->FindPageByDate(day, back, text));
  EXPECT_EQ(text, "the page as backed up");
  t.reset();
  t = Start();
  ASSERT_TRUE(Password(*t).Check("secret"));
  ASSERT_TRUE(t->FindPageByDate(day, back, text));
  EXPECT_EQ(text, "the page as backed up");
}

// The journal table restored from an older file backup (a copy of the
// file) while journals of later saves wait: the start refuses in the
// person's words, naming the table, the pages the waiting saves are on and
// both ways on, and no file changes; with the table the journals were
// written for put back, every save is there.
TEST_F(DataFormTest, ATableRestoredFromAnOlderCopyStopsTheStartWithWordsThatNameIt) {
  jr::PrepareProgramFolder(dir_.Path());
  const int32_t day = StDate::DayNumberFromDMY(9, 7, 2003, 1900);
  TTempDir older, crash;
  const std::string table = std::string(jr::kJournalTable) + ".FF2";
  {
    auto t = Start();
    ASSERT_TRUE(Password(*t).Set("secret"));
    jr::TPageRecord page = jr::DefaultPage(day);
    t->SavePage(page, "saved before the copy");
  }
  CopyData(table, older.Path());
  {
    auto t = Start();
    ASSERT_TRUE(Password(*t).Check("secret"));
    jr::TPageRecord page = jr::DefaultPage(day + 1);
    t->SavePage(page, "saved after the copy");
  }
  {
    auto t = Start();
    ASSERT_TRUE(Password(*t).Check("secret"));
    jr::TPageRecord page = jr::DefaultPage(day + 2);
    t->SavePage(page, "saved before the stop");
    // As a kill leaves the folder: the tables as the last open found them,
    // the journal of the save beside them.
    for (const auto& e : std::filesystem::directory_iterator(jr::DataFolder(dir_.Path())))
      if (e.is_regular_file()) std::filesystem::copy_file(e.path(), crash.Path() + "/" + e.path().filename().string());
  }
  for (const auto& e : std::filesystem::directory_iterator(crash.Path()))
    std::filesystem::copy_file(e.path(), jr::DataFolder(dir_.Path()) + "/" + e.path().filename().string(),
                               std::filesystem::copy_options::overwrite_existing);
  ASSERT_FALSE(DataFiles("*.FF$").empty());
  std::filesystem::copy_file(older.Path() + "/" + table, jr::DataFolder(dir_.Path()) + "/" + table,
                             std::filesystem::copy_options::overwrite_existing);
  auto bytes = [&] {
    std::map<std::string, std::string> files;
    for (const auto& e : std::filesystem::directory_iterator(jr::DataFolder(dir_.Path()))) {
      std::ifstream in(e.path(), std::ios::binary);
      files[e.path().filename().string()] =
          std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }
    return files;
  };
  const auto restored = bytes();
  std::string said;
  try {
    auto t = Start();
    ADD_FAILURE() << "the start wrote the journals into an older table";
  } catch (const jr::EStartRefused& e) {
    said = e.Message();
    EXPECT_FALSE(e.Details().empty()) << "the engine's words are kept";
  }
  for (const std::string& piece :
       {table, std::string("which holds the pages of your journal, was put back from a backup"),
        std::string("Nothing was changed."), std::string("To bring every save back: put back the file ") + table,
        std::string("To keep the restored file instead: move")}) {
    EXPECT_NE(said.find(piece), std::string::npos) << piece << " not in: " << said;
  }
  EXPECT_TRUE(NamesDay(said, day + 2)) << "the waiting save's page: " << said;
  ExpectPlainWords(said);
  ExpectFitsSmallScreen(said, "Quorvel");
  EXPECT_TRUE(bytes() == restored) << "the refused start changed a file";
  std::filesystem::copy_file(crash.Path() + "/" + table, jr::DataFolder(dir_.Path()) + "/" + table,
                             std::filesystem::copy_options::overwrite_existing);
  auto t = Start();
  ASSERT_TRUE(Password(*t).Check("secret"));
  std::string text;
  jr::TPageRecord back;
  ASSERT_TRUE(t->FindPageByDate(day + 2, back, text));
  EXPECT_EQ(text, "saved before the stop");
}

// A file layer on which the named files cannot be opened, as for an
// account that may not read them; root is denied nothing by the system.
class DenyingLayer : public TffFileSystemWrapper {
 public:
  DenyingLayer() : TffFileSystemWrapper(ffDefaultFileSystem()) {}
  TffFileHandle Open(const char* name, bool readWrite, Byte share, bool writeThrough, bool create) override {
    if (denied.count(ExtractFileName(name)) != 0) {
      throw EffFileError(fferrOpenFailed, {std::string(name), EACCES, "Permission denied"}, EACCES);
    }
    return TffFileSystemWrapper::Open(name, readWrite, share, writeThrough, create);
  }
  std::set<std::string> denied;
};

// A waiting journal the person's account may not read stops the start with
// nothing changed: the words name the file and folder, say that which pages
// it holds cannot be told while the account may not read it, and how to bring every
// save back; once it can be read, every save is there.
TEST_F(DataFormTest, AnUnreadableJournalStopsTheStartWithStepsThatBringItBack) {
  jr::PrepareProgramFolder(dir_.Path());
  const int32_t day = StDate::DayNumberFromDMY(9, 7, 2003, 1900);
  const std::string data = jr::DataFolder(dir_.Path());
  TTempDir crash;
  {
    auto t = Start();
    ASSERT_TRUE(Password(*t).Set("secret"));
    jr::TPageRecord page = jr::DefaultPage(day);
    t->SavePage(page, "saved before the kill");
    for (const auto& e : std::filesystem::directory_iterator(data))
      if (e.is_regular_file()) std::filesystem::copy_file(e.path(), crash.Path() + "/" + e.path().filename().string());
  }
  std::filesystem::remove_all(data);
  std::filesystem::copy(crash.Path(), data);
  DenyingLayer layer;
  for (const std::string& n : DataFiles("*.FF$"))
    if (ffReadJournal(ffDefaultFileSystem(), data + "/" + n, nullptr) == TffJournalState::Complete)
      layer.denied.insert(n);
  ASSERT_EQ(layer.denied.size(), 1u);
  const std::string journal = *layer.denied.begin();
  std::string said;
  try {
    std::unique_ptr<TfmTables, TComponentDeleter> t(new TfmTables(Application, dir_.Path(), "TIMBU", &layer));
    t->Start();
    ADD_FAILURE() << "the start went on without a journal it could not read";
  } catch (const jr::EStartRefused& e) {
    said = e.Message();
    EXPECT_FALSE(e.Details().empty()) << "the engine's words are kept";
  }
  for (const std::string& piece :
       {"the file " + journal + " in " + data, std::string("your account has no right to read it"),
        std::string("Nothing was changed, and no save is lost yet."),
        std::string("Quorvel cannot tell which pages they were on while your account may not read it."),
        "chmod u+r \"" + data + "/" + journal + "\"", std::string("Only if you do not want those saves: move the file")}) {
    EXPECT_NE(said.find(piece), std::string::npos) << piece << " not in: " << said;
  }
  ExpectPlainWords(said);
  ExpectFitsSmallScreen(said, "Quorvel");
  // Read rights given back: every save comes back.
  layer.denied.clear();
  std::unique_ptr<TfmTables, TComponentDeleter> t(new TfmTables(Application, dir_.Path(), "TIMBU", &layer));
  t->Start();
  EXPECT_EQ(t->TakeOpenLoss(), "");
  ASSERT_TRUE(Password(*t).Check("secret"));
  jr::TPageRecord back;
  std::string text;
  ASSERT_TRUE(t->FindPageByDate(day, back, text));
  EXPECT_EQ(text, "saved before the kill");
}

// A table put back by hand from an older copy into a folder closed cleanly
// (or one whose waiting journals were moved away, as the refusal above
// says) is asked about before the tables open, naming it and its newest
// page. Kept, the journal opens with it and the next start asks nothing;
// stopped, the start ends in words that say what to put back, and no table
// file changes, so the next start asks again.
TEST_F(DataFormTest, ATableRestoredByHandIsKeptOrTheStartStops) {
  const int32_t day = StDate::DayNumberFromDMY(9, 7, 2003, 1900);
  const std::string data = jr::DataFolder(dir_.Path());
  const std::string table = std::string(jr::kJournalTable) + ".FF2";
  struct Case {
    const char* name;
    bool keep;
    bool journalsWait;  // a kill left saves, whose files the person moved away
  };
  for (const Case& c : {Case{"Kept", true, false}, Case{"Stopped", false, false},
                        Case{"KeptOnceTheJournalsAreMovedAway", true, true}}) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(data);
    jr::PrepareProgramFolder(dir_.Path());
    TTempDir older, moved;
    {
      auto t = Start();
      ASSERT_TRUE(Password(*t).Set("secret"));
      jr::TPageRecord page = jr::DefaultPage(day);
      t->SavePage(page, "saved before the copy");
    }
    CopyData(table, older.Path());
    {
      auto t = Start();
      ASSERT_TRUE(Password(*t).Check("secret"));
      jr::TPageRecord page = jr::DefaultPage(day + 1);
      t->SavePage(page, "saved after the copy");
    }
    if (c.journalsWait) {
      auto t = Start();
      ASSERT_TRUE(Password(*t).Check("secret"));
      jr::TPageRecord page = jr::DefaultPage(day + 2);
      t->SavePage(page, "saved before the kill");
      {
        TTempDir crash;
        for (const auto& e : std::filesystem::directory_iterator(data))
          if (e.is_regular_file())
            std::filesystem::copy_file(e.path(), crash.Path() + "/" + e.path().filename().string());
        t.reset();
        std::filesystem::remove_all(data);
        std::filesystem::copy(crash.Path(), data);
      }
    }
    for (const std::string& n : DataFiles("*.FF$")) std::filesystem::rename(data + "/" + n, moved.Path() + "/" + n);
    std::filesystem::copy_file(older.Path() + "/" + table, data + "/" + table,
                               std::filesystem::copy_options::overwrite_existing);
    const auto tableBytes = [&] {
      std::map<std::string, std::string> files;
      for (const std::string& n : DataFiles("jrtbl*")) {
        std::ifstream in(data + "/" + n, std::ios::binary);
        files[n] = std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      }
      return files;
    };
    const auto before = tableBytes();
    std::vector<std::string> asked;
    const auto startAnswering = [&](bool keep) {
      std::unique_ptr<TfmTables, TComponentDeleter> t(new TfmTables(Application, dir_.Path(), "TIMBU"));
      t->AskKeepRestored = [&asked, keep](const std::string& q) {
        asked.push_back(q);
        return keep;
      };
      t->Start();
      return t;
    };
    if (!c.keep) {
      std::string said;
      try {
        startAnswering(false);
        ADD_FAILURE() << "the start went on with a table put back by hand";
      } catch (const jr::EStartRefused& e) {
        said = e.Message();
      }
      for (const std::string& piece : {std::string("Quorvel stopped without changing anything."),
                                       "put back the file " + table + " in " + data, std::string("answer Yes")})
        EXPECT_NE(said.find(piece), std::string::npos) << piece << " not in: " << said;
      ExpectPlainWords(said);
      EXPECT_TRUE(tableBytes() == before) << "a stopped start changed a table file";
      ASSERT_EQ(asked.size(), 1u);
      EXPECT_THROW(startAnswering(false), jr::EStartRefused) << "the next start asks again";
      EXPECT_EQ(asked.size(), 2u);
      continue;
    }
    auto t = startAnswering(true);
    ASSERT_EQ(asked.size(), 1u);
    for (const std::string& piece :
         {"The file " + table + " in " + data + ", which holds the pages of your journal, was put back by hand",
          std::string("from an older backup"), std::string("Its newest page is that of 9 July 2003."),
          std::string("Keep the pages as put back?")})
      EXPECT_NE(asked[0].find(piece), std::string::npos) << piece << " not in: " << asked[0];
    EXPECT_FALSE(NamesDay(asked[0], day + 1)) << asked[0];
    ExpectPlainWords(asked[0]);
    ExpectFitsSmallScreen(asked[0], jr::kRestoredTableCaption);
    ASSERT_TRUE(Password(*t).Check("secret"));
    jr::TPageRecord back;
    std::string text;
    ASSERT_TRUE(t->FindPageByDate(day, back, text));
    EXPECT_EQ(text, "saved before the copy");
    EXPECT_FALSE(t->FindPageByDate(day + 1, back, text));
    t.reset();
    t = startAnswering(true);
    EXPECT_EQ(asked.size(), 1u) << "asked again after keeping";
    ASSERT_TRUE(Password(*t).Check("secret"));
    ASSERT_TRUE(t->FindPageByDate(day, back, text));
    EXPECT_EQ(text, "saved before the copy");
  }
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
    ASSERT_TRUE(Password(*t).Set("secret"));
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

// A program folder copied whole (a new disk, a restore from a file backup)
// works on its own tables: a password changed in the copy leaves the
// original's alone, and the copy still starts once the original is moved
// away.
TEST_F(DataFormTest, ACopiedOrMovedProgramFolderUsesItsOwnTables) {
  const std::string original = dir_ / "original";
  const std::string copy = dir_ / "copy";
  const int32_t day = StDate::DayNumberFromDMY(9, 7, 2003, 1900);
  auto open = [](const std::string& home) {
    ::setenv("QUORVEL_HOME", home.c_str(), 1);
    std::unique_ptr<TfmTables, TComponentDeleter> t(new TfmTables(Application, home, "TIMBU"));
    t->Start();
    return t;
  };
  jr::PrepareProgramFolder(original);
  {
    auto t = open(original);
    ASSERT_TRUE(Password(*t).Set("first"));
    jr::TPageRecord page = jr::DefaultPage(day);
    t->SavePage(page, "the original's page");
  }
  std::filesystem::copy(original, copy, std::filesystem::copy_options::recursive);
  {
    auto t = open(copy);
    EXPECT_EQ(Password(*t).Change("first", "second"), jr::TJournalPassword::TChange::Changed);
    jr::TPageRecord page;
    std::string text;
    ASSERT_TRUE(t->FindPageByDate(day, page, text));
    t->SavePage(page, "the copy's page");
  }
  {
    auto t = open(original);
    EXPECT_TRUE(Password(*t).Check("first")) << "the copy changed the original's password";
    jr::TPageRecord page;
    std::string text;
    ASSERT_TRUE(t->FindPageByDate(day, page, text));
    EXPECT_EQ(text, "the original's page");
  }
  std::filesystem::rename(original, dir_ / "moved away");
  {
    auto t = open(copy);
    EXPECT_TRUE(Password(*t).Check("second"));
    jr::TPageRecord page;
    std::string text;
    ASSERT_TRUE(t->FindPageByDate(day, page, text));
    EXPECT_EQ(text, "the copy's page");
  }
  ::setenv("QUORVEL_HOME", dir_.Path().c_str(), 1);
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

// An older journal (scrambled pages; its password scrambled or hashed) opens
// with its password, and by then every page is sealed and reads back byte
// for byte, with its formatting.
TEST_F(DataFormTest, AnOlderJournalIsSealedAtItsFirstGoodOpen) {
  std::string bytes;  // every byte an older table could keep
  for (int i = 1; i < 256; ++i) bytes += char(i);
  std::string longer;
  while (longer.size() < 70000) longer += "zebracorn older words " + std::to_string(longer.size()) + "\n";
  const std::pair<int32_t, std::string> pages[] = {{kDay, bytes}, {kDay + 1, longer}, {kDay + 2, ""}};
  struct Case {
    const char* what;
    std::string stored;  // the older password record
  };
  const Case cases[] = {
      {"scrambled password", ScrambleShortString("OLDWORD", "KESTRO")},
      {"hashed password", jr::HashPassword("oldword")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove_all(jr::DataFolder(dir_.Path()));
    jr::PrepareProgramFolder(dir_.Path());
    {
      auto t = Start();
      for (const auto& [day, text] : pages) PutOlderPage(*t, day, text);
      t->Passwords().Replace(c.stored);
    }
    {
      auto t = Start();
      jr::TPageRecord back;
      std::string text;
      EXPECT_FALSE(Password(*t).Check("newword"));
      EXPECT_EQ(t->Passwords().Stored(), c.stored) << "a wrong password leaves the table alone";
      EXPECT_THROW(t->FindPageByDate(kDay, back, text), Exception) << "no password, no page";
      ASSERT_TRUE(Password(*t).Check("OldWord"));
      ASSERT_TRUE(t->Passwords().Stored());
      const std::string stored = *t->Passwords().Stored();
      ASSERT_TRUE(jr::IsKeyEnvelope(stored));
      EXPECT_TRUE(jr::ParseKeyEnvelope(stored).PagesSealed);
      EXPECT_EQ(t->tblPassword_->RecordCount(), 1);
      for (const auto& [day, words] : pages) EXPECT_TRUE(jr::IsSealedPage(StoredPage(*t, day))) << day;
    }
    auto t = Start();
    ASSERT_TRUE(Password(*t).Check("oldword"));
    for (const auto& [day, words] : pages) {
      jr::TPageRecord back;
      std::string text;
      ASSERT_TRUE(t->FindPageByDate(day, back, text)) << day;
      EXPECT_TRUE(text == words) << day << ": " << text.size() << " bytes back of " << words.size();
      EXPECT_EQ(back.TextColorIndex, day % 7);
    }
    EXPECT_EQ(t->tblQuorvel->RecordCount(), 3);
    t.reset();
    EXPECT_FALSE(FolderHolds("OLDWORD"));
    EXPECT_FALSE(FolderHolds("zebracorn")) << "the scrambled texts are gone from the files";
  }
}

// Without the password's key no page is read or written; and a stored page
// that was altered, moved to another date, left scrambled or sealed with
// another journal's key is an error, never text.
TEST_F(DataFormTest, ALockedOrAlteredJournalGivesAnErrorNeverText) {
  jr::PrepareProgramFolder(dir_.Path());
  {
    auto t = Start();
    ASSERT_TRUE(Password(*t).Set("secret"));
    for (int32_t day : {kDay, kDay + 1}) {
      jr::TPageRecord page = jr::DefaultPage(day);
      t->SavePage(page, "zebracorn of day " + std::to_string(day));
    }
  }
  auto t = Start();
  jr::TPageRecord page = jr::DefaultPage(kDay);
  std::string text;
  auto refused = [&](const char* what, const std::string& message) {
    try {
      t->FindPageByDate(kDay, page, text);
      ADD_FAILURE() << what << ": gave \"" << text << "\"";
    } catch (const Exception& e) {
      EXPECT_EQ(e.Message(), message) << what;
    }
  };
  const std::string locked = "The journal is locked: its password has not been given";
  refused("no password yet", locked);
  EXPECT_FALSE(Password(*t).Check("wrong"));
  refused("a wrong password", locked);
  try {
    t->SavePage(page, "zebracorn saved while locked");
    ADD_FAILURE() << "saved without the key";
  } catch (const Exception& e) {
    EXPECT_EQ(e.Message(), locked);
  }
  ASSERT_TRUE(Password(*t).Check("secret"));
  ASSERT_TRUE(t->FindPageByDate(kDay, page, text));
  ASSERT_EQ(text, "zebracorn of day " + std::to_string(kDay));

  const std::string mine = StoredPage(*t, kDay), next = StoredPage(*t, kDay + 1);
  std::string altered = mine;
  altered[altered.size() / 2] = char(altered[altered.size() / 2] ^ 0x20);
  const std::string unreadable(jr::kPageUnreadable);
  struct Case {
    const char* what;
    std::string stored;
  };
  const Case cases[] = {
      {"a byte altered", altered},
      {"the next day's page", next},
      {"a scrambled page", ScrambleShortString("zebracorn slipped in", "TIMBU")},
  };
  for (const Case& c : cases) {
    PutStoredPage(*t, kDay, c.stored);
    refused(c.what, unreadable);
  }
  PutStoredPage(*t, kDay, mine);
  ASSERT_TRUE(t->FindPageByDate(kDay, page, text));

  // Another journal's key under the same password opens, and reads nothing.
  const std::string own = *t->Passwords().Stored();
  const jr::TDataKey other = jr::TDataKey::Random();
  t->Passwords().Replace(jr::FormatKeyEnvelope(jr::WrapDataKey(other, "SECRET", kQuick, true)));
  ASSERT_TRUE(Password(*t).Check("secret"));
  refused("another journal's key", unreadable);
  t->Passwords().Replace(own);
  ASSERT_TRUE(Password(*t).Check("secret"));
  EXPECT_TRUE(t->FindPageByDate(kDay, page, text));
}

// A backup carries the sealed tables: restored, they hold no page text in
// the clear and open with the password of their time.
TEST_F(DataFormTest, RestoreFromABackupBringsThePagesBack) {
  jr::PrepareProgramFolder(dir_.Path());
  ForceDirectories(dir_ / "temp");
  TTempDir target;
  const int32_t day = kDay;
  auto t = Start();
  ASSERT_TRUE(Password(*t).Set("before"));
  jr::TPageRecord page = jr::DefaultPage(day);
  t->SavePage(page, "zebracorn page as backed up");
  auto archiver = [&](TSegLHA& seg) {
    jr::TTableArchiver a(seg, dir_.Path(), {"jrtbl102", "jrtbl101"});
    a.SetTablesActive = [&](bool on) { t->SetTablesActive(on); };
    a.Confirm = [](const std::string&) { return true; };
    return a;
  };
  {
    auto seg = NewSeg();
    auto a = archiver(*seg);
    ASSERT_TRUE(a.Backup(target.Path())) << a.LastError;
  }
  EXPECT_FALSE(FolderHolds(target.Path(), "zebracorn"));
  ASSERT_TRUE(Password(*t).Check("before")) << "closing the tables for the backup dropped the key";
  ASSERT_EQ(Password(*t).Change("before", "after"), jr::TJournalPassword::TChange::Changed);
  t->SavePage(page, "changed after the backup");
  jr::TPageRecord later = jr::DefaultPage(day + 1);
  t->SavePage(later, "a page the backup never saw");
  {
    auto seg = NewSeg();
    auto a = archiver(*seg);
    ASSERT_EQ(a.Restore(target.Path()), jr::TTableArchiver::TRestore::Done) << a.LastError;
  }
  // The restored tables, as archived, hold no page text.
  EXPECT_FALSE(FolderHolds("zebracorn"));
  std::string text;
  jr::TPageRecord back;
  EXPECT_FALSE(Password(*t).Check("after"));
  ASSERT_TRUE(Password(*t).Check("before"));
  ASSERT_TRUE(t->FindPageByDate(day, back, text));
  EXPECT_EQ(text, "zebracorn page as backed up");
  EXPECT_FALSE(t->FindPageByDate(day + 1, back, text));
}

}  // namespace
