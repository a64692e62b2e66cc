// A save or a password change that meets a full or failing disk at any file
// operation, of the save itself or of the close after it: the failure is
// reported, the tables open again holding the old state or the new one, and
// once the disk is back the same save made again keeps the new one.
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "app/jrsettings.h"
#include "app/jrtable.h"
#include "jrformtest.h"
#include "platform/rtl/files.h"
#include "platform/rtl/rtl_temp_dir.h"
#include "tests/db/storage/storage_fixture.h"

namespace {

constexpr int32_t kDay = 150000;

// A person at the recovery question replays every complete journal.
bool Replay(const TffJournalCase&) { return true; }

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

class DataFormDiskFaultTest : public JrProgramFolderFormTest {
 protected:
  std::unique_ptr<TfmTables, TComponentDeleter> Start(const std::string& folder, TffFileSystem* fs) {
    std::unique_ptr<TfmTables, TComponentDeleter> t(new TfmTables(Application, folder, "TIMBU", Replay, fs));
    t->Start();
    return t;
  }
};

TEST_F(DataFormDiskFaultTest, AFailedSaveIsReportedAndLosesNothing) {
  struct Case {
    const char* what;
    bool password;     // a password change instead of a page save
    size_t from, to;   // text sizes of the old and the new version
    bool staysFull;    // every operation from the failing one on fails
  };
  // Pages past 64 KiB grow their text across many segments, written before
  // the journal; shrinking one frees them again.
  const Case cases[] = {
      {"small page edit", false, 300, 900, false},
      {"page grows past 64 KiB", false, 300, 90000, false},
      {"page shrinks from past 64 KiB", false, 90000, 300, false},
      {"password change", true, 60, 60, false},
      {"small page edit, disk stays full", false, 300, 900, true},
      {"page grows past 64 KiB, disk stays full", false, 300, 90000, true},
      {"password change, disk stays full", true, 60, 60, true},
  };
  int folders = 0;
  for (const Case& c : cases) {
    for (int at = 0;; ++at) {
      SCOPED_TRACE(std::string(c.what) + ", failing operation " + std::to_string(at));
      const std::string folder = dir_ / ("f" + std::to_string(folders++));
      jr::PrepareProgramFolder(folder);
      // The engine keeps the database's alias in the home folder's settings.
      ::setenv("QUORVEL_HOME", folder.c_str(), 1);
      jr::TPageRecord page = jr::DefaultPage(kDay);
      auto save = [&](jr::TJournalData& data, int version) {
        if (c.password) {
          data.Passwords().Replace(VersionText(version, c.from));
        } else {
          page.TextColorIndex = version;
          data.SavePage(page, VersionText(version, version == 1 ? c.from : c.to));
        }
      };
      bool saved = false, hit = false;
      {
        FaultyFileLayer fs;
        auto t = Start(folder, &fs);
        save(*t, 1);
        fs.Reset();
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
          ASSERT_TRUE(t->FindPageByDate(kDay, shown, text));
          EXPECT_EQ(VersionOf(text, c.from, c.to), 2);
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
      auto t = Start(folder, &again);
      if (c.password) {
        const std::optional<std::string> stored = t->Passwords().Stored();
        ASSERT_TRUE(stored);
        const int v = VersionOf(*stored, c.from, c.from);
        EXPECT_NE(v, -1) << "a whole password";
        if (saved) {
          EXPECT_EQ(v, 2) << "the change returned";
        }
        EXPECT_EQ(t->tblPassword_->RecordCount(), 1);
      } else {
        jr::TPageRecord back;
        std::string text;
        ASSERT_TRUE(t->FindPageByDate(kDay, back, text));
        const int v = VersionOf(text, c.from, c.to);
        ASSERT_NE(v, -1) << "a whole page, " << text.size() << " bytes";
        if (saved) {
          EXPECT_EQ(v, 2) << "the save returned";
        }
        EXPECT_EQ(back.TextColorIndex, v) << "text and formatting of one save";
        EXPECT_EQ(t->tblQuorvel->RecordCount(), 1);
      }
      t.reset();
      std::filesystem::remove_all(folder);
      if (!hit || HasFatalFailure()) break;  // past the last operation of the save and the close
    }
  }
}

}  // namespace
