// The pack dialog: a backup into the program's "temp" folder first, and no
// pack when that backup does not happen.
#include "app/jrpacktables.h"

#include <memory>

#include "app/jrsettings.h"
#include "jrformtest.h"
#include "platform/rtl/files.h"
#include "platform/rtl/rtl_temp_dir.h"
#include "platform/rtl/streams.h"

namespace {

// Records each call in order in calls: "+" or "-" when the tables are switched on or off, "P" for
// a pack. Its page search finds nothing and its password store holds nothing.
struct CountingJournal : jr::TJournalData {
  struct Store : jr::TPasswordStore {
    std::optional<std::string> Stored() override { return {}; }
    void Replace(const std::string&) override {}
  } store;
  void SetTablesActive(bool on) override { calls += on ? "+" : "-"; }
  bool FindPageByDate(int32_t, jr::TPageRecord&, std::string&) override { return false; }
  void SavePage(jr::TPageRecord&, const std::string&) override {}
  void PackTables() override { calls += "P"; }
  jr::TPasswordStore& Passwords() override { return store; }
  std::string calls;
};

class PackTest : public JrFormTest {
 protected:
  void SetUp() override {
    JrFormTest::SetUp();
    jr::PrepareProgramFolder(dir_.Path());
    // Two five-byte table files, so the backup has something to copy.
    for (const char* t : {"jrtbl101", "jrtbl102"}) {
      TFileStream f(jr::TableFile(dir_.Path(), t), fmCreate);
      f.WriteBuffer("table", 5);
    }
  }
  // Ask returns answerOverwrite for every question, and Say collects every message shown.
  void RunPack(bool answerOverwrite) {
    std::unique_ptr<TfmPackTables, TComponentDeleter> d(new TfmPackTables(Application, dir_.Path(), journal_));
    d->Say = [this](const std::string& t) { said_.push_back(t); };
    d->Ask = [answerOverwrite](const std::string&) { return answerOverwrite; };
    Script({[&] { ClickAt(d->btnPack, POINT{5, 5}); }, [&] { ClickAt(d->btnClose, POINT{5, 5}); }});
    d->ShowModal();
    Application->OnIdle = nullptr;
  }
  TTempDir dir_;
  CountingJournal journal_;
  std::vector<std::string> said_;
};

// The first run backs up into temp/jrbackup.001, then packs, giving "-+-P+". That backup is left
// in place, so the second run's overwrite question is declined: it reports the failure and only
// closes and reopens the tables.
TEST_F(PackTest, BacksUpIntoTempThenPacksAndADeclinedOverwritePacksNothing) {
  RunPack(true);
  EXPECT_TRUE(FileExists(dir_ / "temp/jrbackup.001"));
  EXPECT_EQ(journal_.calls, "-+-P+") << "closed for the backup, then closed for the pack";
  EXPECT_TRUE(said_.empty());
  journal_.calls.clear();
  RunPack(false);
  EXPECT_EQ(said_, std::vector<std::string>{"Problem Backing Up Tables"});
  EXPECT_EQ(journal_.calls, "-+") << "no pack without its backup";
}

}  // namespace
