// A save or a password change that meets a full or failing disk at any file
// operation, of the save itself or of the close after it: the failure is
// reported, the tables open again holding the old state or the new one, and
// once the disk is back the same save made again keeps the new one; on a
// disk that stays broken the next start shows what the save answered. The
// same for the sealing of an older journal's pages at its first open and a
// password change: the journal opens with the old password or the new one
// and reads every page.
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "app/jrpasswordcheck.h"
#include "app/jrsettings.h"
#include "app/jrtable.h"
#include "framework/stdate.h"
#include "framework/ststrs.h"
#include "jrformtest.h"
#include "platform/rtl/files.h"
#include "platform/rtl/rtl_temp_dir.h"
#include "tests/db/storage/storage_fixture.h"

namespace {

constexpr int32_t kDay = 150000;
const std::string kPassword = "the password";

// The password of the journal, with the lowest key derivation limits.
jr::TJournalPassword Password(TfmTables& t) {
  return jr::TJournalPassword(t.Passwords(), "KESTRO", jr::TKdfLimits{1, 8192});
}

// The text of one version of the page, `size` bytes long.
std::string VersionText(int version, size_t size) {
  std::string s = "version " + std::to_string(version) + " ";
  while (s.size() < size) s += std::to_string(s.size() * 7919 % 10007) + " ";
  s.resize(size);
  return s;
}

// The version a stored text is, -1 when it is none of them whole.
int VersionOf(const std::string& text, size_t size1, size_t size2) {
  if (text == VersionText(1, size1)) return 1;
  if (text == VersionText(2, size2)) return 2;
  return -1;
}

// The fault layer where a program that died makes no new files either.
struct DeadAfterCrash : FaultyFileLayer {
  TffFileHandle Open(const char* name, bool readWrite, Byte shareMode, bool writeThrough, bool create) override {
    if (create && crashed) ffRaiseServer(fferrWriteFailed, {std::string(name), 5, "the program is gone"});
    return FaultyFileLayer::Open(name, readWrite, shareMode, writeThrough, create);
  }
};

// The ways a run of file operations is cut at one of them.
struct Cut {
  const char* what;
  FaultyFileLayer::Mode mode;
  bool loseUnflushed;
};
const Cut kCuts[] = {
    {"killed", FaultyFileLayer::Crash, false},
    {"power lost", FaultyFileLayer::Crash, true},
    {"one operation fails", FaultyFileLayer::Fail, false},
};

class DataFormDiskFaultTest : public JrFormTest {
 protected:
  void SetUp() override {
    JrFormTest::SetUp();
    if (const char* old = std::getenv("QUORVEL_HOME")) saved_ = old, hadHome_ = true;
    ::setenv("QUORVEL_HOME", dir_.Path().c_str(), 1);
  }
  void TearDown() override {
    JrFormTest::TearDown();
    if (hadHome_) ::setenv("QUORVEL_HOME", saved_.c_str(), 1);
    else ::unsetenv("QUORVEL_HOME");
  }
  std::unique_ptr<TfmTables, TComponentDeleter> Start(TffFileSystem& fs) {
    std::unique_ptr<TfmTables, TComponentDeleter> t(new TfmTables(Application, folder_, "TIMBU", &fs));
    t->Start();
    return t;
  }
  // Makes the program folder with `fill` and keeps a copy for Reset, which
  // puts it back faster than making it again. The copy goes back to the same
  // place: the engine's settings and journals name it.
  void Prepare(const std::function<void(TfmTables&)>& fill) {
    std::filesystem::remove_all(folder_);
    jr::PrepareProgramFolder(folder_);
    // The engine keeps the database's alias in the home folder's settings.
    ::setenv("QUORVEL_HOME", folder_.c_str(), 1);
    {
      FaultyFileLayer fs;
      auto t = Start(fs);
      fill(*t);
    }
    std::filesystem::remove_all(kept_);
    std::filesystem::copy(folder_, kept_, std::filesystem::copy_options::recursive);
  }
  void Reset() {
    std::filesystem::remove_all(folder_);
    std::filesystem::copy(kept_, folder_, std::filesystem::copy_options::recursive);
  }
  TTempDir dir_;
  const std::string folder_ = dir_ / "program", kept_ = dir_ / "kept";
  std::string saved_;
  bool hadHome_ = false;
};

TEST_F(DataFormDiskFaultTest, AFailedSaveIsReportedAndLosesNothing) {
  struct Case {
    const char* what;
    bool password;     // a password change instead of a page save
    size_t from, to;   // text sizes of the old and the new version (0: no old page)
    bool staysFull;    // every operation from the failing one on fails
  };
  // Pages past 64 KiB grow their text across many segments, written before
  // the journal; shrinking one frees them again.
  const Case cases[] = {
      {"new page", false, 0, 900, false},
      {"small page edit", false, 300, 900, false},
      {"page grows past 64 KiB", false, 300, 90000, false},
      {"page shrinks from past 64 KiB", false, 90000, 300, false},
      {"password change", true, 60, 60, false},
      {"small page edit, disk stays full", false, 300, 900, true},
      {"page grows past 64 KiB, disk stays full", false, 300, 90000, true},
      {"password change, disk stays full", true, 60, 60, true},
  };
  for (const Case& c : cases) {
    jr::TPageRecord page = jr::DefaultPage(kDay);
    auto save = [&](TfmTables& data, int version) {
      if (c.password) {
        const std::string from = version == 1 ? std::string() : VersionText(1, c.from);
        if (version == 1) {
          ASSERT_TRUE(Password(data).Set(VersionText(1, c.from)));
        } else if (Password(data).Change(from, VersionText(version, c.from)) !=
                   jr::TJournalPassword::TChange::Changed) {
          throw Exception("the change was refused");
        }
      } else {
        page.TextColorIndex = version;
        data.SavePage(page, VersionText(version, version == 1 ? c.from : c.to));
      }
    };
    Prepare([&](TfmTables& t) {
      if (!c.password) {
        ASSERT_TRUE(Password(t).Set(kPassword));
      }
      if (c.password || c.from > 0) save(t, 1);
    });
    for (int at = 0;; ++at) {
      SCOPED_TRACE(std::string(c.what) + ", failing operation " + std::to_string(at));
      Reset();
      bool saved = false, hit = false;
      {
        FaultyFileLayer fs;
        auto t = Start(fs);
        ASSERT_TRUE(Password(*t).Check(c.password ? VersionText(1, c.from) : kPassword));
        fs.allOps = true;
        fs.mode = FaultyFileLayer::Fail;
        fs.failAt = at;
        fs.failAll = c.staysFull;
        try {
          save(*t, 2);
          saved = true;
        } catch (const Exception&) {
          // The editor still holds the page: the next switch saves it again.
          if (!c.staysFull) {
            fs.mode = FaultyFileLayer::Record;
            ASSERT_NO_THROW(save(*t, 2)) << "the disk is back";
            saved = true;
          }
        }
        if (saved && !c.password) {
          jr::TPageRecord shown;
          std::string text;
          try {
            ASSERT_TRUE(t->FindPageByDate(kDay, shown, text));
            EXPECT_EQ(VersionOf(text, c.from, c.to), 2);
          } catch (const Exception&) {
            // Done through its journal alone on a disk that stays broken:
            // its tables are refused until the next start finishes it.
            EXPECT_TRUE(c.staysFull) << "a save that returned cannot be read";
          }
        }
        // Closing flushes the tables: the failure may meet that instead.
        try {
          t->SetTablesActive(false);
        } catch (const Exception&) {
        }
        t.reset();
        hit = fs.failed;
      }
      // Flushes are modelled, not made: a test machine keeps its power.
      FaultyFileLayer again;
      auto t = Start(again);
      if (c.password) {
        const bool second = Password(*t).Check(VersionText(2, c.from));
        const int v = second ? 2 : Password(*t).Check(VersionText(1, c.from)) ? 1 : -1;
        EXPECT_NE(v, -1) << "a whole password";
        if (saved) {
          EXPECT_EQ(v, 2) << "the change returned";
        } else if (c.staysFull) {
          EXPECT_EQ(v, 1) << "a change that failed came back";
        }
        EXPECT_EQ(t->tblPassword_->RecordCount(), 1);
      } else {
        ASSERT_TRUE(Password(*t).Check(kPassword));
        jr::TPageRecord back;
        std::string text;
        if (c.from == 0 && !t->FindPageByDate(kDay, back, text)) {
          EXPECT_FALSE(saved) << "the save returned";
          EXPECT_EQ(t->tblQuorvel->RecordCount(), 0);
        } else {
          ASSERT_TRUE(t->FindPageByDate(kDay, back, text));
          const int v = VersionOf(text, c.from, c.to);
          ASSERT_NE(v, -1) << "a whole page, " << text.size() << " bytes";
          if (saved) {
            EXPECT_EQ(v, 2) << "the save returned";
          } else if (c.staysFull) {
            EXPECT_EQ(v, 1) << "a save that failed came back";
          }
          EXPECT_EQ(back.TextColorIndex, v) << "text and formatting of one save";
          EXPECT_EQ(t->tblQuorvel->RecordCount(), 1) << "one record per date";
        }
      }
      t.reset();
      if (!hit || HasFatalFailure()) break;  // past the last operation of the save and the close
    }
  }
}

// Packing rewrites both tables and swaps the new files in by renames: cut by
// a kill, a power loss or a failing disk at any file operation, it leaves
// tables that open, with every page and the password.
TEST_F(DataFormDiskFaultTest, APackCutAtAnyFileOperationKeepsEverything) {
  const std::string small = VersionText(1, 300), large = VersionText(2, 20000);
  auto holdsEverything = [&](TfmTables& t) {
    // The tables were closed, and the key with them.
    ASSERT_TRUE(Password(t).Check(kPassword));
    for (const auto& [day, text] : {std::pair{kDay, small}, std::pair{kDay + 1, large}}) {
      jr::TPageRecord page;
      std::string stored;
      ASSERT_TRUE(t.FindPageByDate(day, page, stored)) << "day " << day;
      EXPECT_EQ(stored, text) << "day " << day;
      EXPECT_EQ(page.TextColorIndex, day - kDay + 3) << "day " << day;
    }
    EXPECT_EQ(t.tblQuorvel->RecordCount(), 2);
    EXPECT_EQ(t.tblPassword_->RecordCount(), 1);
  };
  Prepare([&](TfmTables& t) {
    ASSERT_TRUE(Password(t).Set(kPassword));
    for (const auto& [day, text] : {std::pair{kDay, small}, std::pair{kDay + 1, large}}) {
      jr::TPageRecord page = jr::DefaultPage(day);
      page.TextColorIndex = day - kDay + 3;
      t.SavePage(page, text);
    }
  });
  for (const Cut& c : kCuts) {
    for (int at = 0;; ++at) {
      SCOPED_TRACE(std::string(c.what) + " at operation " + std::to_string(at));
      Reset();
      bool hit = false;
      {
        DeadAfterCrash fs;
        auto t = Start(fs);
        fs.allOps = true;
        fs.mode = c.mode;
        fs.loseUnflushed = c.loseUnflushed;
        fs.failAt = at;
        // As the pack dialog runs it: the tables are opened again whatever
        // the pack's outcome.
        try {
          t->SetTablesActive(false);
          t->PackTables();
        } catch (const Exception&) {
        }
        hit = fs.crashed || fs.failed;
        if (c.mode == FaultyFileLayer::Fail) {
          ASSERT_NO_THROW(t->SetTablesActive(true));
          holdsEverything(*t);
        } else {
          try {
            t->SetTablesActive(true);
          } catch (const Exception&) {
          }
        }
        t.reset();
      }
      FaultyFileLayer again;
      std::unique_ptr<TfmTables, TComponentDeleter> t;
      ASSERT_NO_THROW(t = Start(again));
      holdsEverything(*t);
      for (const auto& e : std::filesystem::directory_iterator(jr::DataFolder(folder_))) {
        EXPECT_NE(e.path().filename().string().rfind("_PACK", 0), 0u)
            << e.path() << ": the next open removes what the pack left";
      }
      t.reset();
      if (!hit || HasFailure()) break;  // past the last operation of the pack
    }
  }
}

// The first start makes both tables: cut by a kill, a power loss or a
// failing disk at any file operation, the next start makes them and opens
// them.
TEST_F(DataFormDiskFaultTest, AFirstStartCutAtAnyFileOperationStartsAgain) {
  auto fresh = [&] {
    std::filesystem::remove_all(folder_);
    jr::PrepareProgramFolder(folder_);
    ::setenv("QUORVEL_HOME", folder_.c_str(), 1);
  };
  // The engine makes its own settings tables first; the cuts start where
  // the journal's tables are made.
  int first = 0;
  {
    fresh();
    FaultyFileLayer fs;
    fs.allOps = true;
    Start(fs);
    while (first < int(fs.opLog.size()) && fs.opLog[size_t(first)].find(jr::DataFolder(folder_)) == std::string::npos) {
      ++first;
    }
    ASSERT_LT(first, int(fs.opLog.size()));
  }
  for (const Cut& c : kCuts) {
    for (int at = first;; ++at) {
      SCOPED_TRACE(std::string(c.what) + " at operation " + std::to_string(at));
      fresh();
      bool hit = false;
      {
        DeadAfterCrash fs;
        fs.allOps = true;
        fs.mode = c.mode;
        fs.loseUnflushed = c.loseUnflushed;
        fs.failAt = at;
        try {
          Start(fs);
        } catch (const Exception&) {
        }
        hit = fs.crashed || fs.failed;
      }
      FaultyFileLayer again;
      std::unique_ptr<TfmTables, TComponentDeleter> t;
      ASSERT_NO_THROW(t = Start(again));
      EXPECT_EQ(t->tblQuorvel->RecordCount(), 0);
      EXPECT_FALSE(t->Passwords().Stored());
      ASSERT_TRUE(Password(*t).Set(kPassword));
      jr::TPageRecord page = jr::DefaultPage(kDay);
      ASSERT_NO_THROW(t->SavePage(page, "the first page"));
      t.reset();
      if (!hit || HasFailure()) break;  // past the last operation of the start
    }
  }
}

// Sealing the pages of an older journal at its first open, and a password
// change: cut by a kill, a power loss or a failing disk at any file
// operation, the journal opens with the old password or the new one (for
// the sealing, the one password) and reads every page, byte for byte.
TEST_F(DataFormDiskFaultTest, SealingOrAPasswordChangeCutAtAnyFileOperationKeepsEveryPage) {
  const std::pair<int32_t, std::string> pages[] = {
      {kDay, VersionText(1, 300)}, {kDay + 1, VersionText(2, 70000)}, {kDay + 2, VersionText(3, 5)}};
  struct Case {
    const char* what;
    bool older;  // an older journal sealed at its first open; else a change
  };
  for (const Case& c : {Case{"sealing an older journal", true}, Case{"password change", false}}) {
    Prepare([&](TfmTables& t) {
      if (c.older) {
        // As an older program stored them: scrambled pages and password.
        for (const auto& [day, text] : pages) {
          t.tblQuorvel->Append();
          t.tblQuorvel->FieldByName("Date")->SetAsDateTime(StDate::DayNumberToDateTime(day));
          t.tblQuorvel->FieldByName("Page")->SetAsString(ScrambleShortString(text, "TIMBU"));
          t.tblQuorvel->Post();
        }
        t.Passwords().Replace(ScrambleShortString("BEFORE", "KESTRO"));
      } else {
        ASSERT_TRUE(Password(t).Set("before"));
        for (const auto& [day, text] : pages) {
          jr::TPageRecord page = jr::DefaultPage(day);
          t.SavePage(page, text);
        }
      }
    });
    for (const Cut& cut : kCuts) {
      for (int at = 0;; ++at) {
        SCOPED_TRACE(std::string(c.what) + ", " + cut.what + " at operation " + std::to_string(at));
        Reset();
        bool hit = false, done = false, crashed = false;
        {
          DeadAfterCrash fs;
          auto t = Start(fs);
          fs.allOps = true;
          fs.mode = cut.mode;
          fs.loseUnflushed = cut.loseUnflushed;
          fs.failAt = at;
          try {
            done = c.older ? Password(*t).Check("before")
                           : Password(*t).Change("before", "after") == jr::TJournalPassword::TChange::Changed;
          } catch (const Exception&) {
          }
          hit = fs.crashed || fs.failed;
          crashed = fs.crashed;
          try {
            t->SetTablesActive(false);
          } catch (const Exception&) {
          }
          t.reset();
        }
        FaultyFileLayer again;
        std::unique_ptr<TfmTables, TComponentDeleter> t;
        ASSERT_NO_THROW(t = Start(again));
        const bool before = Password(*t).Check("before");
        const bool after = !c.older && Password(*t).Check("after");
        EXPECT_NE(before, after) << "one password opens the journal";
        // A program that crashed is gone: what returned after that never
        // reached its user.
        if (done && !crashed) {
          EXPECT_EQ(after, !c.older) << "the change returned";
        }
        for (const auto& [day, text] : pages) {
          jr::TPageRecord back;
          std::string stored;
          ASSERT_TRUE(t->FindPageByDate(day, back, stored)) << "day " << day;
          EXPECT_TRUE(stored == text) << "day " << day << ": " << stored.size() << " bytes";
        }
        EXPECT_EQ(t->tblPassword_->RecordCount(), 1);
        t.reset();
        if (!hit || HasFailure()) break;  // past the last operation
      }
    }
  }
}

}  // namespace
