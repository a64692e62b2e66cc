// Journals an open finds in a crashed folder that it cannot take as they
// are: moved out, set aside, given to another user, opened up to others by
// a mode bit, or given a second name. Nothing set aside comes back over the
// tables it no longer fits, a mode bit or a second name costs no commit, and
// the commits an open cannot bring back are counted exactly. Each case reads
// every record, index and BLOB of every table afterwards.
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "db/server/ffsrjour.h"
#include "db/storage/ffsrjrnl.h"
#include "support/hardlinks.h"
#include "support/modeless_fs.h"
#include "table_state_fixture.h"
#include "tests/db/storage/storage_fixture.h"

// The folder's FFSTRAN.CFG as a build from before chain starts and
// reserves left it (below).
void AsABuildBeforeChainStartsLeftIt(const std::string& folder, DWORD firstNumber);

namespace {

// A user and group no account has, which root may take on without one
// being made: another user of the machine, or a member of the folder's team.
constexpr uid_t kStrangerUid = 64919;
constexpr gid_t kStrangerGid = 64919;

// Runs `step` in a process of that user, in the team's group; what it
// answers (0, or an errno value), or -1 when that process did not end
// normally.
int AsStranger(const std::function<int()>& step) {
  const pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    // Only system calls from here on: the test's threads' locks were
    // copied in whatever state they were in.
    if (setgroups(0, nullptr) != 0 || setgid(kStrangerGid) != 0 || setuid(kStrangerUid) != 0) _exit(126);
    _exit(step());
  }
  int status = 0;
  if (!WaitForChild(pid, status) || !WIFEXITED(status) || WEXITSTATUS(status) == 126) return -1;
  return WEXITSTATUS(status);
}

class SetAsideJournalTest : public TableStateTest {
 protected:
  // A clean folder, then `commits` commits in a child process that ends
  // without closing anything: their journals wait, as after a kill.
  // Answers the newest generation acknowledged. The tables hold their
  // records and one commit at the clean close; `fromEmpty`, they are empty
  // then, and the first commit that waits inserts every record (generation
  // 0): the files grow by blocks the journals hold no image of. `last`, a
  // commit of the test's own after those, waits too.
  Integer CrashWithWaitingJournals(Integer commits, bool fromEmpty = false,
                                   const std::function<TffResult()>& last = {}) {
    engine_.reset();
    std::filesystem::remove_all(data_);
    ForceDirectories(data_);
    if (!fromEmpty) {
      MakeFolder(1);
      CommitAndDie(2, 1 + commits, false);
      return 1 + commits;
    }
    EXPECT_EQ(OpenFolder(data_), 0);
    for (int t = 0; t < kTables; ++t) EXPECT_EQ(engine_->TableBuild(db_, true, TableName(t), false, *Dict(t != 0)), 0);
    engine_.reset();
    CommitAndDie(1, commits - 1, true, last);
    return commits - 1;
  }

  // The folder made anew, with `gens` generations committed and closed.
  void MakeFreshFolder(Integer gens) {
    engine_.reset();
    std::filesystem::remove_all(data_);
    ForceDirectories(data_);
    MakeFolder(gens);
  }

  // Commits generations `from` to `to` (after inserting every record with
  // `insert`), then `last`, in a child process that then ends without
  // closing anything.
  void CommitAndDie(Integer from, Integer to, bool insert, const std::function<TffResult()>& last = {}) {
    CommitInAChildThatDies([&] {
      // Room for every commit's blocks: no checkpoint takes them, and all
      // of them wait in journals, as in a busy folder.
      engine_->SetMaxRAM(512);
      if (insert) {
        if (engine_->TransactionStart(db_, false) != 0) return 3;
        for (int t = 0; t < kTables; ++t) {
          for (Integer id = 1; id <= kRecords; ++id) {
            if (Write(t, id, 0, true) != 0) return 3;
          }
        }
        if (engine_->TransactionCommit(db_) != 0) return 3;
      }
      for (Integer g = from; g <= to; ++g) {
        if (Commit(g) != 0) return 3;
      }
      return last && last() != 0 ? 4 : 0;
    });
  }

  // One transaction over table `t` alone (record 1 takes generation
  // `gen`) in a child process that then ends without closing anything: its
  // journal waits, writing no other table.
  void CommitOneTableAndDie(int t, Integer gen) {
    CommitInAChildThatDies([&] { return RewriteFirstRecords({t}, gen) == 0 ? 0 : 3; });
  }

  // A fresh folder where a save to T2 alone (record 1 takes generation 5)
  // waits in its journal file, moved to `kept` while a second name of it
  // stays in the folder; `journal` is its name there.
  void MoveOutASecondNamedJournal(const std::string& kept, std::string& journal) {
    MakeFolder(1);
    CommitOneTableAndDie(2, 5);
    const std::vector<std::string> journals = WaitingJournals();
    ASSERT_EQ(journals.size(), 1u) << "the fixture's save did not wait in one journal file";
    journal = journals.front();
    std::filesystem::create_hard_link(journal, data_ + "/L" + ExtractFileName(journal));
    ASSERT_EQ(std::rename(journal.c_str(), kept.c_str()), 0);
  }

  // A fresh folder whose generations 2 to `last` of T0 and T1 all wait in
  // journals, left by a process that then ended without closing anything:
  // the journal files, as WaitingJournals lists them.
  std::vector<std::string> FreshFolderWithT0AndT1Waiting(Integer last) {
    MakeFreshFolder(1);
    CommitInAChildThatDies([&] {
      engine_->SetMaxRAM(512);  // every commit waits in its journal
      for (Integer g = 2; g <= last; ++g) {
        if (RewriteFirstRecords({0, 1}, g) != 0) return 3;
      }
      return 0;
    });
    return WaitingJournals();
  }

  // The folder open on `fs` as db_, with cursors on every table.
  TffResult OpenOn(TffFileSystem& fs) {
    cursors_.clear();
    engine_.reset();
    engine_ = std::make_unique<TffServerEngine>(nullptr, &fs);
    engine_->SetConfigDir(cfg_);
    engine_->Startup();
    mode_ = omReadWrite;
    client_ = Login();
    TffSessionID s = 0;
    EXPECT_EQ(engine_->SessionAdd(client_, 0, s), 0);
    if (TffResult r = engine_->DatabaseOpenNoAlias(client_, data_, mode_, smShared, 0, db_)) return r;
    return OpenCursors();
  }

  // The server's start-up check of the folder, as the alias "Data": its log.
  std::string ServerCheckLog() {
    WriteText(home_ + "/FFAlias.sc$", "Data;" + data_ + "\n");
    Make();
    TffRecoveryEngine check;
    check.CheckFolder(*engine_, "Data", data_);
    engine_.reset();
    return log_.All();
  }

  // Opens the folder and reads every table whole: the generation of record
  // 1 of each table; none when anything was refused or wrong (`what` says
  // which). The open's recovery report goes to `report` when it is given.
  std::optional<std::vector<Integer>> FirstRecords(std::string& what, TffRecoveryReport* report) {
    if (TffResult r = OpenFolder(data_)) {
      what = "folder open answered " + std::to_string(r) + ": " + ffTakeResultText(r);
      engine_.reset();
      return std::nullopt;
    }
    if (report != nullptr) {
      EXPECT_EQ(engine_->DatabaseRecovery(db_, *report), 0);
    }
    std::optional<std::vector<Integer>> gens;
    if (ReadAll(what) == Outcome::Exact) {
      gens.emplace();
      std::vector<Byte> rec(size_t(dict_->GetRecordLength()));
      for (int t = 0; t < kTables; ++t) {
        Integer id = 0, gen = -1;
        EXPECT_EQ(engine_->CursorSetToBegin(cursors_[size_t(t)]), 0);
        while (id != 1 && engine_->RecordGetNext(cursors_[size_t(t)], ffsltNone, rec.data()) == 0) {
          dict_->GetRecordField(0, rec.data(), &id);
          dict_->GetRecordField(1, rec.data(), &gen);
        }
        gens->push_back(gen);
      }
    }
    engine_.reset();
    return gens;
  }

  // A folder as an older build left it: T0's and T1's generations 2 to
  // `last` waited, the middle file of them was moved out, and the open set
  // the files past it aside with the file of the last journal it replayed
  // (which the tables hold); then three saves to table `saved`. Everything
  // set aside and moved out is put back under its journal name. Answers the
  // generation of record 1 of each table after those saves, and the
  // set-aside open's loss.
  struct OlderBuildPutBack {
    std::vector<Integer> aside;
    Integer lost = 0;
  };
  OlderBuildPutBack OlderBuildsPutBack(int saved, Integer last) {
    OlderBuildPutBack put;
    const std::vector<std::string> journals = FreshFolderWithT0AndT1Waiting(last);
    EXPECT_GE(journals.size(), 3u) << "the fixture leaves too few journal files";
    if (journals.size() < 3) return put;
    const size_t mid = journals.size() / 2;
    const std::string middle = journals[mid], kept = root_ + "/kept";
    const std::vector<Byte> replayed = FileBytes(journals[mid - 1]);
    EXPECT_EQ(std::rename(middle.c_str(), kept.c_str()), 0);
    TffRecoveryReport aside;
    std::string what;
    const std::optional<std::vector<Integer>> before = FirstRecords(what, &aside);
    EXPECT_TRUE(before) << what;
    if (!before) return put;
    EXPECT_LT((*before)[0], last) << "nothing was set aside";
    EXPECT_EQ(aside.lostCommits, last - (*before)[0]);
    put.lost = aside.lostCommits;
    // As the older build left the folder.
    EXPECT_FALSE(FileExists(journals[mid - 1])) << "the file of journals the tables hold was not removed";
    PutFileBytes(journals[mid - 1] + ffcUnrecoveredSuffix, replayed);
    const std::optional<TffCheckpointMark> mark = ffReadCheckpointMark(ffDefaultFileSystem(), data_);
    EXPECT_TRUE(mark && mark->chained);
    if (!mark || !mark->chained) return put;
    AsABuildBeforeChainStartsLeftIt(data_, mark->number + 1);
    EXPECT_EQ(OpenFolder(data_), 0);
    EXPECT_EQ(OpenCursors(), 0);
    for (Integer g = 100; g < 103; ++g) EXPECT_EQ(RewriteFirstRecords({saved}, g), 0);
    engine_.reset();
    put.aside = *before;
    put.aside[size_t(saved)] = 102;
    EXPECT_EQ(std::rename(kept.c_str(), middle.c_str()), 0);
    for (const std::string& f : SetAside(ffcUnrecoveredSuffix)) {
      EXPECT_EQ(std::rename(f.c_str(), f.substr(0, f.size() - std::strlen(ffcUnrecoveredSuffix)).c_str()), 0) << f;
    }
    return put;
  }

  // The first generation from `from` on whose BLOB for record 1 is longer
  // than `bytes`.
  static Integer GenerationLongerThan(size_t bytes, Integer from) {
    while (Body(1, from).size() <= bytes) ++from;
    return from;
  }
  // The folder as `saved` holds it, opened in a child process that is
  // killed right after its `k`th removal of a journal file.
  void OpenKilledAfterRemoval(const std::string& saved, int k);
  // `last` saves to T0 and T1 waiting; the middle journal file out while
  // an open sets the files past it aside and three saves write the first
  // record of `table` (the last value in `value`); then every file put back.
  void PutBackAfterSavesTo(Integer table, Integer last, Integer& value) {
    const std::vector<std::string> journals = FreshFolderWithT0AndT1Waiting(last);
    ASSERT_GE(journals.size(), 3u) << "the fixture leaves too few journal files";
    const std::string middle = journals[journals.size() / 2], kept = root_ + "/kept";
    ASSERT_EQ(std::rename(middle.c_str(), kept.c_str()), 0);
    std::string what;
    const std::optional<std::vector<Integer>> before = FirstRecords(what, nullptr);
    ASSERT_TRUE(before) << what;
    ASSERT_LT((*before)[0], last) << "nothing was set aside";
    ASSERT_EQ(OpenFolder(data_), 0);
    ASSERT_EQ(OpenCursors(), 0);
    for (value = 100; value < 103; ++value) ASSERT_EQ(RewriteFirstRecords({table}, value), 0);
    --value;
    engine_.reset();
    ASSERT_EQ(std::rename(kept.c_str(), middle.c_str()), 0);
    for (const std::string& aside : SetAside(ffcUnrecoveredSuffix)) {
      const std::string name = aside.substr(0, aside.size() - std::strlen(ffcUnrecoveredSuffix));
      ASSERT_EQ(std::rename(aside.c_str(), name.c_str()), 0) << aside;
    }
  }

  // Every file of the folder with its bytes.
  std::map<std::string, std::vector<Byte>> AllFiles() {
    std::map<std::string, std::vector<Byte>> files;
    for (const std::string& name : FilesIn(data_)) files[name] = FileBytes(data_ + "/" + name);
    return files;
  }
};

// How a journal leaves the folder's reach, and how a person puts it back.
struct JournalRemoval {
  const char* name;
  bool root;  // needs root to give the file away
  std::function<void(const std::string& journal)> take;
  std::function<void(const std::string& journal)> giveBack;
};

void PrintTo(const JournalRemoval& r, std::ostream* os) { *os << r.name; }

std::vector<JournalRemoval> JournalRemovals() {
  return {
      {"MovedOut", false,
       [](const std::string& j) { ASSERT_EQ(std::rename(j.c_str(), (j + ".out").c_str()), 0) << j; },
       [](const std::string& j) { ASSERT_EQ(std::rename((j + ".out").c_str(), j.c_str()), 0) << j; }},
      {"HandedToAnotherUser", true,
       [](const std::string& j) { ASSERT_EQ(chown(j.c_str(), kStrangerUid, kStrangerGid), 0) << j; },
       [](const std::string& j) {
         const std::string aside = j + ffcForeignSuffix;
         ASSERT_EQ(std::rename(aside.c_str(), j.c_str()), 0) << aside;
         ASSERT_EQ(chown(j.c_str(), geteuid(), getegid()), 0) << j;
       }},
  };
}

class SetAsideJournalPutBackTest : public SetAsideJournalTest, public ::testing::WithParamInterface<JournalRemoval> {
 protected:
  void SetUp() override {
    SetAsideJournalTest::SetUp();
    if (GetParam().root && geteuid() != 0) GTEST_SKIP() << "needs root to give a file to another user";
  }
  // Puts the files an open set aside as unrecovered back under their names.
  void PutBackUnrecovered() {
    for (const std::string& aside : SetAside(ffcUnrecoveredSuffix)) {
      const std::string name = aside.substr(0, aside.size() - std::strlen(ffcUnrecoveredSuffix));
      ASSERT_EQ(std::rename(aside.c_str(), name.c_str()), 0) << aside;
    }
  }
};

// Twenty commits wait in several journal files, the first of which
// inserted every record; the first file leaves the folder's reach, and an
// open sets the rest aside as past a break. Every file put back under its
// name, the next open serves every commit, exactly: the open that set them
// aside kept the blocks their commits added to the tables, and so did an
// open that ran while the set-aside files were out of the folder (those
// blocks carry LSNs past their files' headers). The same where the middle
// file of 28 commits left the folder's reach and the chain put back
// resumes past the open's checkpoint mark (all of it, or its first file
// alone). Before, an open that ran while the files were out cut the
// tables back to the blocks their headers count, and the journals put
// back were refused.
TEST_P(SetAsideJournalPutBackTest, NeverTearsTheTablesItWasCutFrom) {
  const struct {
    const char* what;
    bool awayForAnOpen;
    bool middle;  // the journal file in the middle of the chain leaves, not the first
    bool firstOnly;  // only the first set-aside file is put back
  } cases[] = {
      {"set-aside files kept in the folder", false, false, false},
      {"set-aside files out of the folder for an open", true, false, false},
      {"the middle file, set-aside files kept in the folder", false, true, false},
      {"the middle file, set-aside files out of the folder for an open", true, true, false},
      {"the middle file, set-aside files out for an open, the first of them put back", true, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Integer acknowledged = CrashWithWaitingJournals(c.middle ? 28 : 20, true);
    const std::vector<std::string> journals = WaitingJournals();
    ASSERT_GE(journals.size(), c.middle ? 3u : 2u) << "the fixture leaves too few journal files to set some aside";
    const std::string left = c.middle ? journals[journals.size() / 2] : journals.front();
    GetParam().take(left);
    std::string what;
    const std::optional<Integer> before = OpenAndHeld(what);
    if (c.middle) {
      ASSERT_TRUE(before && *before > 0 && *before < acknowledged) << what << ": nothing was set aside";
    } else {
      ASSERT_EQ(before, std::optional<Integer>(-1)) << what << ": the fixture's commits did not all wait";
    }
    ASSERT_FALSE(SetAside(ffcUnrecoveredSuffix).empty());
    if (c.awayForAnOpen) {
      std::vector<std::string> aside = SetAside(ffcUnrecoveredSuffix);
      for (const std::string& f : SetAside(ffcForeignSuffix)) aside.push_back(f);
      const std::string away = root_ + "/away";
      ForceDirectories(away);
      for (const std::string& f : aside) {
        ASSERT_EQ(std::rename(f.c_str(), (away + "/" + ExtractFileName(f)).c_str()), 0) << f;
      }
      EXPECT_EQ(OpenAndHeld(what), before) << what;
      for (const std::string& f : aside) {
        ASSERT_EQ(std::rename((away + "/" + ExtractFileName(f)).c_str(), f.c_str()), 0) << f;
      }
    }

    GetParam().giveBack(left);
    // The first set-aside file of the chain alone, or all of them.
    if (!c.firstOnly) PutBackUnrecovered();
    Outcome outcome = Outcome::Exact;
    const std::optional<Integer> held = OpenAndHeld(what, outcome);
    // A table that cannot be read once the folder opened is torn.
    ASSERT_EQ(outcome, Outcome::Exact) << what;
    if (c.firstOnly) {
      ASSERT_TRUE(held && before) << what;
      EXPECT_GT(*held, *before) << what;
      continue;
    }
    EXPECT_EQ(held, std::optional<Integer>(acknowledged)) << what;
    EXPECT_TRUE(SetAside(ffcUnrecoveredSuffix).empty());
  }
}

// Two commits wait; their journals leave the folder's reach, an open and a
// later save with a clean close go on without them, and the journals are
// put back under their names. The next open keeps the later save exactly:
// the journals are set aside again with their commits counted lost, or the
// open is refused changing nothing. Before, the later save took an LSN
// the old journals held, and their replay wrote over it silently.
TEST_P(SetAsideJournalPutBackTest, NeverWritesOverALaterSave) {
  CrashWithWaitingJournals(2);
  const std::vector<std::string> journals = WaitingJournals();
  ASSERT_FALSE(journals.empty());
  for (const std::string& j : journals) GetParam().take(j);
  std::string what;
  ASSERT_EQ(OpenAndHeld(what), std::optional<Integer>(1)) << what << ": the fixture's commits did not all wait";
  CommitOn(data_, 4, 4);
  for (const std::string& j : journals) GetParam().giveBack(j);
  PutBackUnrecovered();

  const auto files = AllFiles();
  const TffRecoveryReport report = ffRecoverFolder(ffDefaultFileSystem(), data_);
  if (!report.refused.empty()) {
    EXPECT_TRUE(AllFiles() == files) << "the refused recovery changed a file";
    EXPECT_NE(report.error.find(journals.front()), std::string::npos) << report.error;
    return;
  }
  EXPECT_EQ(report.lostCommits, 2) << report.error;
  EXPECT_TRUE(report.replayed.empty());
  EXPECT_FALSE(SetAside(ffcUnrecoveredSuffix).empty()) << "the journals put back were not set aside";
  EXPECT_EQ(OpenAndHeld(what), std::optional<Integer>(4)) << what;
}

// Three commits wait; their journals leave the folder's reach and an open
// goes on without them; three later commits wait in journals of a newer
// chain after a kill; the older journals are put back under their names.
// The open replays the newer chain, and sets the older journals aside
// again, counting their commits lost: kept, never removed unseen. Before,
// they were removed as if their commits were in the tables.
TEST_P(SetAsideJournalPutBackTest, KeepsAnOlderChainPutBackBesideANewerOne) {
  CrashWithWaitingJournals(3);
  const std::vector<std::string> older = WaitingJournals();
  ASSERT_FALSE(older.empty());
  for (const std::string& j : older) GetParam().take(j);
  std::string what;
  ASSERT_EQ(OpenAndHeld(what), std::optional<Integer>(1)) << what << ": the fixture's commits did not all wait";
  CommitAndDie(10, 12, false);
  ASSERT_FALSE(WaitingJournals().empty()) << "the newer commits did not wait";
  for (const std::string& j : older) GetParam().giveBack(j);
  PutBackUnrecovered();

  const TffRecoveryReport report = ffRecoverFolder(ffDefaultFileSystem(), data_);
  ASSERT_TRUE(report.refused.empty()) << report.error;
  EXPECT_EQ(report.lostCommits, 3);
  for (const std::string& j : older) {
    EXPECT_TRUE(FileExists(j + ffcUnrecoveredSuffix)) << j << " was not kept";
  }
  EXPECT_EQ(OpenAndHeld(what), std::optional<Integer>(12)) << what;
}

// One commit inserts every record of every table and waits in its
// journal: the tables grow by blocks the journal holds no image of. The
// journal leaves the folder before any open can tell that it is away:
// moved out, or damaged while an intact copy waits elsewhere (the open
// takes it for a commit a crash cut short and removes it). An open goes
// on without it, and the journal is put back: the next open serves its
// commit, every table read whole. Before, the open without it cut the
// tables back to the blocks their headers count, and the journal put back
// was refused for a block it added.
TEST_F(SetAsideJournalTest, AJournalAwayBeforeAnyOpenFindsItsBlocksWhenPutBack) {
  for (const bool damaged : {false, true}) {
    SCOPED_TRACE(damaged ? "damaged, an intact copy kept elsewhere" : "moved out");
    const Integer acknowledged = CrashWithWaitingJournals(1, true);
    const std::vector<std::string> journals = WaitingJournals();
    ASSERT_EQ(journals.size(), 1u) << "the fixture's commit did not wait in one journal file";
    const std::string journal = journals.front();
    const std::vector<Byte> intact = FileBytes(journal);
    if (damaged) {
      // A byte of the journal's first record, past its header.
      const TffJournalFile f = ffParseJournalFile(intact);
      ASSERT_FALSE(f.journals.empty());
      std::vector<Byte> bytes = intact;
      bytes[f.journals.front().recordsAt + 200] ^= 0x5A;
      PutFileBytes(journal, bytes);
    } else {
      std::filesystem::remove(journal);
    }
    std::string what;
    ASSERT_EQ(OpenAndHeld(what), std::optional<Integer>(-1)) << what << ": the journal was replayed";
    PutFileBytes(journal, intact);
    EXPECT_EQ(OpenAndHeld(what), std::optional<Integer>(acknowledged)) << what;
  }
}

// A save to T2 alone waits in its journal, which is moved out; opens go
// on without it, and the folder's FFSTRAN.CFG comes to record T1 behind
// its file (as a pack of T1 killed after its swap leaves it). Put back,
// the journal is replayed: it finds T2 exactly as it left it, so it is the
// folder's own, and a mark that no longer names it says nothing of the
// moment of FFSTRAN.CFG. Before, the open was refused, calling FFSTRAN.CFG
// behind its tables.
TEST_F(SetAsideJournalTest, AJournalPutBackBesideATableAheadOfTheRecordIsReplayed) {
  MakeFolder(1);
  CommitOneTableAndDie(2, 5);
  const std::vector<std::string> journals = WaitingJournals();
  ASSERT_EQ(journals.size(), 1u) << "the fixture's save did not wait in one journal file";
  const std::string journal = journals.front(), kept = root_ + "/kept";
  ASSERT_EQ(std::rename(journal.c_str(), kept.c_str()), 0);
  std::string what;
  // Each open writes a mark of its own: two, and none names the journal's chain.
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(FirstRecords(what, nullptr)) << what;
  const std::string cfg = data_ + "/" + ffcTransConfigName;
  const std::vector<Byte> recorded = FileBytes(cfg);
  CommitOneTable(data_, 1, 7);
  PutFileBytes(cfg, recorded);
  ASSERT_EQ(std::rename(kept.c_str(), journal.c_str()), 0);
  TffRecoveryReport report;
  EXPECT_EQ(FirstRecords(what, &report), (std::optional<std::vector<Integer>>{{0, 7, 5}})) << what;
  EXPECT_EQ(report.lostCommits, 0);
  EXPECT_TRUE(SetAside(ffcUnrecoveredSuffix).empty());
}

// A save to T2 waits in its journal, whose file is moved out while a
// second name of it stays: the next open replays it through that name, a
// save to T1 moves the mark on, a later save writes T2 over it, and
// FFSTRAN.CFG comes to record T2 behind its file (as a pack of T2 killed
// after its swap leaves it). Put back, the file holds a journal numbered
// before the chain the folder's mark started, so it was written before
// that FFSTRAN.CFG and says nothing of its moment: the open goes on, the
// later save in the tables (the put-back one told lost again at most, as
// the README says of such a copy). Before, the open was refused, calling
// FFSTRAN.CFG behind its tables.
TEST_F(SetAsideJournalTest, AJournalPutBackAfterItsSecondNameWasReplayedLeavesTheRecordAlone) {
  std::string journal;
  const std::string kept = root_ + "/kept";
  ASSERT_NO_FATAL_FAILURE(MoveOutASecondNamedJournal(kept, journal));
  std::string what;
  ASSERT_TRUE(FirstRecords(what, nullptr)) << what;
  // A save, whose checkpoint moves the mark past the one that covered it.
  CommitOneTable(data_, 1, 6);
  const std::string cfg = data_ + "/" + ffcTransConfigName;
  const std::vector<Byte> recorded = FileBytes(cfg);
  CommitOneTable(data_, 2, 7);
  PutFileBytes(cfg, recorded);
  ASSERT_EQ(std::rename(kept.c_str(), journal.c_str()), 0);
  TffRecoveryReport report;
  EXPECT_EQ(FirstRecords(what, &report), (std::optional<std::vector<Integer>>{{0, 6, 7}})) << what;
  EXPECT_LE(report.lostCommits, 1);
}

// Saves to T0 wait in several journal files, a save to T1 among them in a
// middle file, and a checkpoint a crash cut short had written that save's
// image of a T1 block into T1.FF2, not yet its header (which goes last).
// With that file moved out or damaged, the open cannot replay it: it is
// refused, naming T1.FF2 and the block, and changes no file; the file put
// back as it was, every save comes back. Before, the open replayed the
// files before it and set the rest aside, and T1 was served with a block
// newer than its header, refused at every read.
TEST_F(SetAsideJournalTest, AnOpenRefusesATableACutShortCheckpointWroteSavesOfAJournalItCannotReplay) {
  for (const bool damaged : {false, true}) {
    SCOPED_TRACE(damaged ? "the file damaged" : "the file moved out");
    MakeFreshFolder(1);
    CommitInAChildThatDies([&] {
      engine_->SetMaxRAM(512);  // every commit waits in its journal
      for (Integer g = 2; g <= 21; ++g) {
        if (RewriteFirstRecords({g == 11 ? 1 : 0}, g) != 0) return 3;
      }
      return 0;
    });
    const std::vector<std::string> journals = WaitingJournals();
    std::string middle;
    DWORD block = 0, lsn = 0;
    const std::string t1 = data_ + "/" + TableName(1) + ".FF2";
    for (const std::string& j : journals) {
      for (const TffJournalEntry& e : ffParseJournalFile(FileBytes(j)).journals) {
        for (const TffJournalRecord& rec : e.records) {
          if (ExtractFileName(rec.file) != ExtractFileName(t1) || rec.before || rec.block == 0) continue;
          middle = j;
          block = rec.block;
          lsn = e.LSN();
        }
      }
    }
    ASSERT_FALSE(middle.empty()) << "no journal writes a block of T1";
    ASSERT_NE(middle, journals.front()) << "the save to T1 is in the first journal file";
    ASSERT_NE(middle, journals.back()) << "the save to T1 is in the last journal file";
    // The checkpoint's write of that block: its LSN, the save's.
    std::vector<Byte> table = FileBytes(t1);
    ASSERT_EQ(ffGetDW(table.data(), ffhdr::Encrypted), 0u);
    const size_t at = size_t(block) * ffGetDW(table.data(), ffhdr::BlockSize);
    ASSERT_LT(at + ffhdr::LSN + 4, table.size());
    ASSERT_LT(ffGetDW(table.data(), ffhdr::LSN), lsn);
    ffPutDW(table.data() + at, ffhdr::LSN, lsn);
    PutFileBytes(t1, table);
    const std::vector<Byte> intact = FileBytes(middle);
    if (damaged) {
      std::vector<Byte> bytes = intact;
      bytes[bytes.size() / 2] ^= 0xFF;
      PutFileBytes(middle, bytes);
    } else {
      ASSERT_EQ(std::rename(middle.c_str(), (middle + ".out").c_str()), 0);
    }
    const std::map<std::string, std::vector<Byte>> before = AllFiles();
    std::string what;
    EXPECT_EQ(FirstRecords(what, nullptr), std::nullopt);
    EXPECT_NE(what.find(ExtractFileName(t1)), std::string::npos) << what;
    EXPECT_NE(what.find("block " + std::to_string(block)), std::string::npos) << what;
    EXPECT_TRUE(AllFiles() == before) << "the refused open changed the folder";
    if (damaged) {
      PutFileBytes(middle, intact);
    } else {
      ASSERT_EQ(std::rename((middle + ".out").c_str(), middle.c_str()), 0);
    }
    EXPECT_EQ(FirstRecords(what, nullptr), (std::optional<std::vector<Integer>>{{21, 11, 0}})) << what;
  }
}

INSTANTIATE_TEST_SUITE_P(Ways, SetAsideJournalPutBackTest, ::testing::ValuesIn(JournalRemovals()),
                         [](const ::testing::TestParamInfo<JournalRemoval>& p) { return std::string(p.param.name); });

// Twenty commits write T0 and T1 alone and wait in several journal files;
// the middle file is moved out and an open sets it and the files after it
// aside. Then saves write T2 alone: three of them, or a pack of T2. Put
// back as the README says, the set-aside commits come back, every one,
// beside the saves to T2, and none is counted lost: those saves wrote no
// table the journals write. Before, the put-back was set aside again and
// all its commits counted lost, as superseded.
TEST_F(SetAsideJournalTest, SavesToATableTheSetAsideJournalsDoNotWriteCostThemNothing) {
  for (const bool pack : {false, true}) {
    SCOPED_TRACE(pack ? "a pack of T2" : "three saves to T2");
    constexpr Integer kLast = 21;
    const std::vector<std::string> journals = FreshFolderWithT0AndT1Waiting(kLast);
    ASSERT_GE(journals.size(), 3u) << "the fixture leaves too few journal files";
    const std::string middle = journals[journals.size() / 2], kept = root_ + "/kept";
    ASSERT_EQ(std::rename(middle.c_str(), kept.c_str()), 0);
    std::string what;
    const std::optional<std::vector<Integer>> before = FirstRecords(what, nullptr);
    ASSERT_TRUE(before) << what;
    ASSERT_LT((*before)[0], kLast) << "nothing was set aside";
    ASSERT_FALSE(SetAside(ffcUnrecoveredSuffix).empty());

    ASSERT_EQ(OpenFolder(data_), 0);
    Integer t2 = (*before)[2];
    if (pack) {
      // With no cursor open: the pack takes the table for itself.
      TffRebuildID id = 0;
      ASSERT_EQ(engine_->TablePack(db_, TableName(2), id), 0);
      TffRebuildStatus st;
      bool present = true;
      const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(2);
      while (present && std::chrono::steady_clock::now() < until) {
        ASSERT_EQ(engine_->RebuildGetStatus(id, client_, present, st), 0);
        if (st.rsFinished) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      ASSERT_TRUE(!present || st.rsFinished) << "the pack did not finish within two minutes";
      ASSERT_EQ(st.rsErrorCode, 0);
    } else {
      ASSERT_EQ(OpenCursors(), 0);
      for (t2 = 100; t2 < 103; ++t2) ASSERT_EQ(RewriteFirstRecords({2}, t2), 0);
      --t2;
    }
    engine_.reset();

    ASSERT_EQ(std::rename(kept.c_str(), middle.c_str()), 0);
    for (const std::string& aside : SetAside(ffcUnrecoveredSuffix)) {
      const std::string name = aside.substr(0, aside.size() - std::strlen(ffcUnrecoveredSuffix));
      ASSERT_EQ(std::rename(aside.c_str(), name.c_str()), 0) << aside;
    }
    TffRecoveryReport report;
    const std::optional<std::vector<Integer>> after = FirstRecords(what, &report);
    ASSERT_TRUE(after) << what;
    EXPECT_EQ(*after, (std::vector<Integer>{kLast, kLast, t2}));
    EXPECT_EQ(report.lostCommits, 0);
    EXPECT_FALSE(report.keptAsideSuperseded);
    EXPECT_TRUE(SetAside(ffcUnrecoveredSuffix).empty());
  }
}

// Twenty commits write T0 and T1 and wait in several journal files; the
// middle file is moved out and an open sets it and the files after it
// aside; then three saves write T0. Put back, the chain is set aside again
// (later saves wrote its table), by an open whose reads are counted: the
// files it sets aside are read before they move, never after (the trim and
// the words of the loss take their tables from that read), and no block
// of a table twice. Before, each set-aside file was read twice more after
// its move.
TEST_F(SetAsideJournalTest, AnOpenSettingAsideAgainReadsNoFileAfterItMovesAndNoBlockTwice) {
  class CountingReads : public TffFileSystemWrapper {
   public:
    CountingReads() : TffFileSystemWrapper(ffDefaultFileSystem()) {}
    DWORD Read(PffFileInfo fi, DWORD n, void* buffer) override {
      const UInt64 at = target_.GetPos(fi).Value();
      const DWORD got = target_.Read(fi, n, buffer);
      const std::string name = ExtractFileName(fi->fiName);
      if (name.ends_with(ffcUnrecoveredSuffix)) asideBytes += got;
      if (name.ends_with(".FF2")) {
        // Every block read past the header block, of 4 KB.
        for (UInt64 b = std::max<UInt64>(at, 4096) / 4096; b * 4096 < at + got; ++b) ++blockReads[{name, b}];
      }
      return got;
    }
    UInt64 asideBytes = 0;
    std::map<std::pair<std::string, UInt64>, int> blockReads;
  } counting;
  constexpr Integer kLast = 21;
  Integer t0 = 0;
  ASSERT_NO_FATAL_FAILURE(PutBackAfterSavesTo(0, kLast, t0));
  // The folder's open alone, no table opened: its recovery's reads.
  engine_.reset();
  engine_ = std::make_unique<TffServerEngine>(nullptr, &counting);
  engine_->SetConfigDir(cfg_);
  engine_->Startup();
  client_ = Login();
  TffSessionID session = 0;
  ASSERT_EQ(engine_->SessionAdd(client_, 0, session), 0);
  ASSERT_EQ(engine_->DatabaseOpenNoAlias(client_, data_, omReadWrite, smShared, 0, db_), 0);
  TffRecoveryReport report;
  EXPECT_EQ(engine_->DatabaseRecovery(db_, report), 0);
  engine_.reset();
  ASSERT_FALSE(SetAside(ffcUnrecoveredSuffix).empty()) << "the put-back was not set aside again";
  EXPECT_TRUE(report.keptAsideSuperseded);
  EXPECT_EQ(counting.asideBytes, 0u) << "a file was read again after it was set aside";
  bool reachedT0 = false;
  for (const auto& [block, reads] : counting.blockReads) {
    EXPECT_EQ(reads, 1) << block.first << " block " << block.second;
    reachedT0 |= block.first == TableName(0) + ".FF2";
  }
  EXPECT_TRUE(reachedT0) << "the blocks the set-aside journals write were not looked at";
}

// As above (three saves to T2), but T0's header cannot be read (a disk's
// read error) when the journals are put back: whether their chain goes on
// from the tables rests on that header, so the open is refused with words
// naming the file, nothing written or set aside; read again, every commit
// comes back. Before, the chain was set aside on the unread header and its
// commits told lost.
TEST_F(SetAsideJournalTest, ATableHeaderThatCannotBeReadRefusesThePutBackChainsOpen) {
  class HeaderReadFails : public TffFileSystemWrapper {
   public:
    HeaderReadFails() : TffFileSystemWrapper(ffDefaultFileSystem()) {}
    DWORD Read(PffFileInfo fi, DWORD n, void* buffer) override {
      if (fi->fiName.ends_with("/T0.FF2") && target_.GetPos(fi).Value() < 4096) {
        throw EffFileError(fferrReadFailed, {fi->fiName, EIO, "Input/output error"}, EIO);
      }
      return target_.Read(fi, n, buffer);
    }
  } failing;
  constexpr Integer kLast = 21;
  Integer t2 = 0;
  ASSERT_NO_FATAL_FAILURE(PutBackAfterSavesTo(2, kLast, t2));
  std::string what;
  const std::vector<std::string> putBack = WaitingJournals();
  const TffResult refused = OpenOn(failing);
  EXPECT_NE(refused, 0) << "the open went on over an unread table header";
  if (refused != 0) {
    const std::string text = ffTakeResultText(refused);
    EXPECT_NE(text.find("T0.FF2"), std::string::npos) << text;
  }
  engine_.reset();
  EXPECT_TRUE(SetAside(ffcUnrecoveredSuffix).empty()) << "set aside on a read error";
  EXPECT_EQ(WaitingJournals(), putBack);
  TffRecoveryReport report;
  const std::optional<std::vector<Integer>> after = FirstRecords(what, &report);
  ASSERT_TRUE(after) << what;
  EXPECT_EQ(*after, (std::vector<Integer>{kLast, kLast, t2}));
  EXPECT_EQ(report.lostCommits, 0);
}

// As above (three saves to T2, the middle file and those past it put back),
// the open that replays the chain on the tables' word is stopped after any
// of its table writes (every later write fails, as after a kill). The
// chain's first journal present continues its tables' headers by change
// records (their whole images went with the journals replayed before), so
// its header images name no state id of their own; the next open finishes
// the replay all the same: every commit, none counted lost.
TEST_F(SetAsideJournalTest, AReplayCutShortOfAChainPutBackWithoutItsStartIsFinished) {
  class TableWritesFail : public TffFileSystemWrapper {
   public:
    explicit TableWritesFail(int from) : TffFileSystemWrapper(ffDefaultFileSystem()), from_(from) {}
    DWORD Write(PffFileInfo fi, DWORD n, const void* buffer) override {
      const std::string ext = ExtractFileExt(fi->fiName);
      if ((ext == ".FF2" || ext == ".IX2" || ext == ".BL2") && ++writes_ >= from_) {
        hit = true;
        throw EffFileError(fferrWriteFailed, {fi->fiName, EIO, "Input/output error"}, EIO);
      }
      return target_.Write(fi, n, buffer);
    }
    bool hit = false;

   private:
    int from_;
    int writes_ = 0;
  };
  constexpr Integer kLast = 21;
  Integer t2 = 0;
  ASSERT_NO_FATAL_FAILURE(PutBackAfterSavesTo(2, kLast, t2));
  std::string what;
  const std::string putBack = root_ + "/put-back";
  ASSERT_EQ(system(("rm -rf '" + putBack + "' && cp -a '" + data_ + "' '" + putBack + "'").c_str()), 0);
  bool cut = true;
  for (int from = 1; cut; from += 3) {
    SCOPED_TRACE("table writes fail from the " + std::to_string(from) + "th");
    ASSERT_EQ(system(("rm -rf '" + data_ + "' && cp -a '" + putBack + "' '" + data_ + "'").c_str()), 0);
    TableWritesFail failing(from);
    OpenOn(failing);
    engine_.reset();
    cut = failing.hit;
    TffRecoveryReport report;
    const std::optional<std::vector<Integer>> after = FirstRecords(what, &report);
    ASSERT_TRUE(after) << what;
    EXPECT_EQ(*after, (std::vector<Integer>{kLast, kLast, t2}));
    EXPECT_EQ(report.lostCommits, 0);
    if (HasFailure()) return;
  }
}

// Three saves to T0 and T1 wait in journals, which are moved out; an open
// goes on without them, and a save of a newer chain waits after a kill.
// The older journals put back, the next open replays both chains when the
// newer one writes only T2: every commit is in, none counted lost. When
// the newer one writes T1 too, it went on from the state the older chain
// continues, without it: the older chain is set aside and its commits
// counted. Before, the older chain was set aside in both cases.
TEST_F(SetAsideJournalTest, AnOlderChainPutBackBesideANewerOneOfOtherTablesIsReplayed) {
  const struct {
    const char* what;
    std::vector<int> newer;  // the tables the newer chain writes
    std::vector<Integer> held;
    Integer lost;
  } cases[] = {
      {"the newer chain writes T2 alone", {2}, {4, 4, 10}, 0},
      {"the newer chain writes T1 and T2", {1, 2}, {0, 10, 10}, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::vector<std::string> older = FreshFolderWithT0AndT1Waiting(4);
    ASSERT_FALSE(older.empty());
    const std::string kept = root_ + "/kept";
    std::filesystem::remove_all(kept);
    ForceDirectories(kept);
    for (const std::string& j : older) {
      ASSERT_EQ(std::rename(j.c_str(), (kept + "/" + ExtractFileName(j)).c_str()), 0) << j;
    }
    std::string what;
    ASSERT_EQ(FirstRecords(what, nullptr), (std::optional<std::vector<Integer>>{{0, 0, 0}})) << what;
    CommitInAChildThatDies([&] { return RewriteFirstRecords(c.newer, 10) == 0 ? 0 : 3; });
    ASSERT_FALSE(WaitingJournals().empty()) << "the newer save did not wait";
    for (const std::string& j : older) {
      ASSERT_EQ(std::rename((kept + "/" + ExtractFileName(j)).c_str(), j.c_str()), 0) << j;
    }
    TffRecoveryReport report;
    EXPECT_EQ(FirstRecords(what, &report), std::optional<std::vector<Integer>>(c.held)) << what;
    EXPECT_EQ(report.lostCommits, c.lost);
    EXPECT_EQ(SetAside(ffcUnrecoveredSuffix).empty(), c.lost == 0);
  }
}

// A save to T1 and T2, then one to T0, wait in one journal file whose last
// journal is damaged: the open replays the first, cannot the second, and
// removes the file (the crash may have cut that save short). A save to T2
// alone waits next, and the intact copy of the file is put back. The
// folder's mark covers the file's first journal, which the tables hold;
// the save to T0 past it writes a table no save wrote since, and comes
// back with nothing lost. Before, the open followed the put-back chain
// from its first journal, met the later save to T2 there, and set the save
// to T0 aside again, counted lost.
TEST_F(SetAsideJournalTest, AnIntactCopyPutBackBesideASaveToATableItsCoveredJournalWroteIsReplayed) {
  MakeFolder(1);
  CommitInAChildThatDies([&] {
    engine_->SetMaxRAM(512);  // both saves wait in their journals
    return RewriteFirstRecords({1, 2}, 5) == 0 && RewriteFirstRecords({0}, 6) == 0 ? 0 : 3;
  });
  const std::vector<std::string> journals = WaitingJournals();
  ASSERT_EQ(journals.size(), 1u) << "the fixture's saves did not wait in one journal file";
  const std::string file = journals.front();
  const std::vector<Byte> intact = FileBytes(file);
  const TffJournalFile parsed = ffParseJournalFile(intact);
  ASSERT_EQ(parsed.journals.size(), 2u) << "the fixture's saves did not follow each other in one file";
  std::vector<Byte> damaged = intact;
  damaged[parsed.journals.back().recordsAt + 200] ^= 0x5A;
  PutFileBytes(file, damaged);
  std::string what;
  TffRecoveryReport report;
  ASSERT_EQ(FirstRecords(what, &report), (std::optional<std::vector<Integer>>{{0, 5, 5}})) << what;
  ASSERT_EQ(report.lostCommits, 0);
  ASSERT_FALSE(FileExists(file));
  CommitOneTableAndDie(2, 10);
  ASSERT_EQ(WaitingJournals().size(), 1u) << "the save to T2 did not wait";
  PutFileBytes(file, intact);
  EXPECT_EQ(FirstRecords(what, &report), (std::optional<std::vector<Integer>>{{6, 5, 10}})) << what;
  EXPECT_EQ(report.lostCommits, 0);
  EXPECT_TRUE(SetAside(ffcUnrecoveredSuffix).empty());
  EXPECT_FALSE(FileExists(file));
}

// Saves wait in three journal files or more; the second file is damaged
// (an intact copy kept elsewhere), and an open sets it and the files after
// it aside. The intact copy put back is replayed. Then a save is replayed
// after a kill, a save of a newer chain waits after another, and every
// set-aside file is put back: the
// damaged copy of saves the tables hold already, and the saves after it.
// The open sets them aside again as superseded and counts the saves after
// the damaged copy alone. Before, it counted the damaged copy's too.
TEST_F(SetAsideJournalTest, ADamagedCopyOfSavesReplayedBeforeIsNotCountedAgain) {
  MakeFolder(1);
  CommitAndDie(2, 7, false);
  const std::vector<std::string> journals = WaitingJournals();
  ASSERT_GE(journals.size(), 3u) << "the fixture leaves too few journal files";
  Integer after = 0;  // the saves in the files after the damaged one
  for (size_t i = 2; i < journals.size(); ++i) after += Integer(ffParseJournalFile(FileBytes(journals[i])).journals.size());
  const std::string damaged = journals[1];
  const std::vector<Byte> intact = FileBytes(damaged);
  std::vector<Byte> bytes = intact;
  bytes[ffParseJournalFile(intact).journals.front().recordsAt + 200] ^= 0x5A;
  PutFileBytes(damaged, bytes);
  std::string what;
  ASSERT_TRUE(FirstRecords(what, nullptr)) << what;
  const std::string aside = damaged + ffcUnrecoveredSuffix;
  ASSERT_TRUE(FileExists(aside)) << "the damaged file was not set aside";
  PutFileBytes(damaged, intact);
  TffRecoveryReport report;
  ASSERT_TRUE(FirstRecords(what, &report)) << what;
  ASSERT_EQ(report.lostCommits, 0) << "the intact copy was not replayed";
  ASSERT_FALSE(FileExists(damaged));
  // A save replayed by the next open: the folder's mark no longer names
  // the chain of the set-aside files.
  CommitAndDie(10, 10, false);
  ASSERT_TRUE(FirstRecords(what, nullptr)) << what;
  CommitAndDie(20, 20, false);
  for (const std::string& f : SetAside(ffcUnrecoveredSuffix)) {
    ASSERT_EQ(std::rename(f.c_str(), f.substr(0, f.size() - std::strlen(ffcUnrecoveredSuffix)).c_str()), 0) << f;
  }
  ASSERT_TRUE(FirstRecords(what, &report)) << what;
  EXPECT_TRUE(report.keptAsideSuperseded);
  EXPECT_EQ(report.lostCommits, after);
}

// Once armed, breaks the save's journal (the first write into a journal
// file larger than the headers a new journal file starts with), after any
// new blocks the save writes before it: raises as a disk error does, or
// ends the process there, as a kill does.
class JournalWriteBreaker : public TffFileSystemWrapper {
 public:
  enum Mode { Off, Fail, Kill } mode = Off;
  JournalWriteBreaker() : TffFileSystemWrapper(ffDefaultFileSystem()) {}
  DWORD Write(PffFileInfo fi, DWORD n, const void* buf) override {
    if (mode != Off && n > 64 && ExtractFileExt(fi->fiName) == std::string(".") + ffcJournalExt) {
      if (mode == Kill) _exit(0);
      mode = Off;
      ffRaiseServer(fferrWriteFailed, {fi->fiName, 5, "Input/output error"});
    }
    return target_.Write(fi, n, buf);
  }
};

// Why a journal of the chain left the folder's reach, where it stood in
// the chain, and what happened before a person put it back as the README
// says.
enum class Cause { MovedOut, AnotherUsers, DamagedIntactCopyPutBack };
enum class Place { First, Middle, Last };
enum class Between {
  Nothing,
  LaterSaveCompletes,
  LaterSaveFails,
  LaterSaveKilled,
  KilledDuringPutBack,
  PowerCutDuringPutBack,
  LaterSaveCompletesThenKilled,
};
struct PutBackCase {
  Cause cause;
  Place place;
  Between between;
  // The table files were changed well after FFSTRAN.CFG before the later
  // save's open (a long session between two checkpoints, files copied
  // back): that open takes the file as stale and makes it again.
  bool staleConfig = false;
};

std::string CaseName(const PutBackCase& c) {
  const char* cause[] = {"MovedOut", "AnotherUsers", "DamagedIntactCopyPutBack"};
  const char* place[] = {"First", "Middle", "Last"};
  const char* between[] = {"NothingBetween",  "LaterSaveCompletes", "LaterSaveFails",
                           "LaterSaveKilled", "KilledDuringPutBack", "PowerCutDuringPutBack",
                           "LaterSaveCompletesThenKilled"};
  return std::string(cause[int(c.cause)]) + "_" + place[int(c.place)] + "_" + between[int(c.between)] +
         (c.staleConfig ? "_StaleConfig" : "");
}
void PrintTo(const PutBackCase& c, std::ostream* os) { *os << CaseName(c); }

std::vector<PutBackCase> PutBackCases() {
  std::vector<PutBackCase> cases;
  for (Cause c : {Cause::MovedOut, Cause::AnotherUsers, Cause::DamagedIntactCopyPutBack}) {
    for (Place p : {Place::First, Place::Middle, Place::Last}) {
      for (Between b : {Between::Nothing, Between::LaterSaveCompletes, Between::LaterSaveFails,
                        Between::LaterSaveKilled, Between::KilledDuringPutBack, Between::PowerCutDuringPutBack}) {
        cases.push_back({c, p, b});
      }
    }
  }
  for (Between b : {Between::LaterSaveFails, Between::LaterSaveKilled}) {
    cases.push_back({Cause::MovedOut, Place::First, b, true});
  }
  for (Cause c : {Cause::MovedOut, Cause::AnotherUsers, Cause::DamagedIntactCopyPutBack}) {
    for (Place p : {Place::Middle, Place::Last}) cases.push_back({c, p, Between::LaterSaveCompletesThenKilled});
  }
  return cases;
}

class PutBackTest : public SetAsideJournalTest, public ::testing::WithParamInterface<PutBackCase> {
 protected:
  static constexpr Integer kLater = 100;  // the generation of the later save

  void SetUp() override {
    SetAsideJournalTest::SetUp();
    if (GetParam().cause == Cause::AnotherUsers && geteuid() != 0) {
      GTEST_SKIP() << "needs root to give a file to another user";
    }
  }

  // A save of generation kLater over the tables holding `held` (-1: empty,
  // then it inserts every record).
  TffResult SaveOver(Integer held) {
    if (held >= 0) return Commit(kLater);
    if (TffResult r = engine_->TransactionStart(db_, false)) return r;
    for (int t = 0; t < kTables; ++t) {
      for (Integer id = 1; id <= kRecords; ++id) {
        if (TffResult r = Write(t, id, kLater, true)) {
          engine_->TransactionRollback(db_);
          return r;
        }
      }
    }
    return engine_->TransactionCommit(db_);
  }

  void LaterSave(Between b, Integer held) {
    if (b == Between::LaterSaveCompletes) {
      ASSERT_EQ(OpenOn(ffDefaultFileSystem()), 0);
      ASSERT_EQ(SaveOver(held), 0);
      engine_.reset();
    } else if (b == Between::LaterSaveFails) {
      JournalWriteBreaker breaker;
      ASSERT_EQ(OpenOn(breaker), 0);
      breaker.mode = JournalWriteBreaker::Fail;
      EXPECT_NE(SaveOver(held), 0) << "the injected write error did not fail the save";
      engine_.reset();
    } else if (b == Between::LaterSaveKilled || b == Between::LaterSaveCompletesThenKilled) {
      // Killed at its journal's write, or once it is acknowledged, its
      // journal waiting.
      const bool completes = b == Between::LaterSaveCompletesThenKilled;
      const pid_t child = fork();
      ASSERT_GE(child, 0);
      if (child == 0) {
        cfg_ = root_ + "/cfg-later";
        ForceDirectories(cfg_);
        JournalWriteBreaker breaker;
        if (OpenOn(breaker) != 0) _exit(2);
        if (!completes) breaker.mode = JournalWriteBreaker::Kill;
        const TffResult r = SaveOver(held);
        _exit(completes && r == 0 ? 0 : 3);  // 3: the save failed, or never reached its journal
      }
      int status = 0;
      ASSERT_TRUE(WaitForChild(child, status));
      ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
  }

  // Every file of the folder as `files` holds them, and no other.
  void PutFiles(const std::map<std::string, std::vector<Byte>>& files) {
    for (const std::string& name : FilesIn(data_)) {
      if (files.count(name) == 0) std::filesystem::remove(data_ + "/" + name);
    }
    for (const auto& [name, bytes] : files) PutFileBytes(data_ + "/" + name, bytes);
  }
};

// Twenty commits wait in several journal files; one of them leaves the
// folder's reach (moved out, given to another user, or damaged with an
// intact copy kept), first, in the middle or last of the chain; an open
// sets aside what it cannot use; a person puts every file back as the
// README says. With nothing in between, every commit comes back exactly
// and none is counted lost; a kill or a power cut during that open changes
// nothing of it. After a later save that completed, that save stays and
// the put-back commits are set aside again or refused, counted exactly,
// also where the later save's process was killed with its journal still
// waiting (before, its replay removed the put-back files and counted none
// of their commits); after one that failed or was killed, nothing is
// served mixed: every commit, or those held before with the rest counted
// exactly, or a refusal that changes no file, also where the later save's
// open found FFSTRAN.CFG older than the tables and made it again (before,
// that cut the reserve of LSNs with it, and the save stamped the LSN of
// the journal moved out). Before, only the first place came back: the mark
// the setting-aside open wrote covered the journals it set aside ("ahead
// of the tables"), and a later save that failed or was killed stamped its
// blocks with an LSN the put-back chain held, which its replay took for
// its own.
TEST_P(PutBackTest, BringsBackEverySaveNoLaterSaveWrote) {
  const PutBackCase c = GetParam();
  const Integer acknowledged = CrashWithWaitingJournals(20, true);
  const std::vector<std::string> journals = WaitingJournals();
  ASSERT_GE(journals.size(), 3u) << "the fixture leaves too few journal files";
  const std::string j = c.place == Place::First ? journals.front()
                        : c.place == Place::Last ? journals.back()
                                                 : journals[journals.size() / 2];
  const std::string kept = root_ + "/kept";
  switch (c.cause) {
    case Cause::MovedOut: ASSERT_EQ(std::rename(j.c_str(), kept.c_str()), 0); break;
    case Cause::AnotherUsers: ASSERT_EQ(chown(j.c_str(), kStrangerUid, kStrangerGid), 0); break;
    case Cause::DamagedIntactCopyPutBack: {
      std::vector<Byte> bytes = FileBytes(j);
      PutFileBytes(kept, bytes);
      ASSERT_GT(bytes.size(), 1000u);
      bytes[bytes.size() / 2] ^= 0x5A;
      PutFileBytes(j, bytes);
      break;
    }
  }
  std::string what;
  const std::optional<Integer> before = OpenAndHeld(what);
  ASSERT_TRUE(before) << what;
  ASSERT_LT(*before, acknowledged) << "nothing was set aside";
  if (c.staleConfig) {
    const auto later = std::filesystem::last_write_time(data_ + "/" + ffcTransConfigName) + std::chrono::hours(2);
    for (const std::string& name : FilesIn(data_)) {
      if (ExtractFileExt(name) == ".FF2") std::filesystem::last_write_time(data_ + "/" + name, later);
    }
  }
  ASSERT_NO_FATAL_FAILURE(LaterSave(c.between, *before));

  // Put back as the README says.
  for (const std::string& aside : SetAside(ffcUnrecoveredSuffix)) {
    const std::string name = aside.substr(0, aside.size() - std::strlen(ffcUnrecoveredSuffix));
    ASSERT_EQ(std::rename(aside.c_str(), name.c_str()), 0) << aside;
  }
  switch (c.cause) {
    case Cause::MovedOut:
    case Cause::DamagedIntactCopyPutBack: ASSERT_EQ(std::rename(kept.c_str(), j.c_str()), 0); break;
    case Cause::AnotherUsers:
      ASSERT_EQ(std::rename((j + ffcForeignSuffix).c_str(), j.c_str()), 0);
      ASSERT_EQ(chown(j.c_str(), geteuid(), getegid()), 0);
      ASSERT_EQ(chmod(j.c_str(), 0644), 0);
      break;
  }
  const auto files = AllFiles();

  if (c.between == Between::KilledDuringPutBack || c.between == Between::PowerCutDuringPutBack) {
    FaultyFileLayer faulty;
    faulty.allOps = true;
    ASSERT_TRUE(ffRecoverFolder(faulty, data_).refused.empty());
    const int ops = faulty.ops;
    ASSERT_GT(ops, 3);
    for (int at : {0, ops / 3, 2 * ops / 3, ops - 1}) {
      SCOPED_TRACE("dying at operation " + std::to_string(at) + " of " + std::to_string(ops));
      PutFiles(files);
      faulty.Reset();
      faulty.allOps = true;
      faulty.mode = FaultyFileLayer::Crash;
      faulty.loseUnflushed = c.between == Between::PowerCutDuringPutBack;
      faulty.failAt = at;
      ffRecoverFolder(faulty, data_);
      EXPECT_EQ(OpenAndHeld(what), std::optional<Integer>(acknowledged)) << what;
      EXPECT_TRUE(SetAside(ffcUnrecoveredSuffix).empty());
    }
    return;
  }

  const TffRecoveryReport report = ffRecoverFolder(ffDefaultFileSystem(), data_);
  if (!report.refused.empty()) {
    // Refused: nothing written, and the words name a journal.
    EXPECT_NE(c.between, Between::Nothing) << report.error;
    EXPECT_TRUE(AllFiles() == files) << "the refused recovery changed a file";
    EXPECT_NE(report.error.find(".FF$"), std::string::npos) << report.error;
    return;
  }
  Outcome outcome = Outcome::Exact;
  const std::optional<Integer> held = OpenAndHeld(what, outcome);
  ASSERT_EQ(outcome, Outcome::Exact) << what;
  ASSERT_TRUE(held);
  switch (c.between) {
    case Between::Nothing:
      EXPECT_EQ(*held, acknowledged);
      EXPECT_EQ(report.lostCommits, 0) << report.error;
      EXPECT_TRUE(SetAside(ffcUnrecoveredSuffix).empty());
      EXPECT_TRUE(SetAside(ffcForeignSuffix).empty());
      break;
    case Between::LaterSaveCompletes:
    case Between::LaterSaveCompletesThenKilled:
      EXPECT_EQ(*held, kLater) << "the later save was written over";
      EXPECT_EQ(report.lostCommits, acknowledged - *before);
      break;
    default:
      // Every commit back, or those held before with the rest counted.
      if (*held == acknowledged) {
        EXPECT_EQ(report.lostCommits, 0);
      } else {
        EXPECT_EQ(*held, *before);
        EXPECT_EQ(report.lostCommits, acknowledged - *before);
      }
      break;
  }
}

INSTANTIATE_TEST_SUITE_P(Table, PutBackTest, ::testing::ValuesIn(PutBackCases()),
                         [](const ::testing::TestParamInfo<PutBackCase>& p) { return CaseName(p.param); });

// A table closed cleanly; a session saves C1 (record 1 of every table
// takes a BLOB of over 100,000 bytes, in blocks it adds to the files
// without images), C2 and C3, and is killed. Its journals leave the
// folder's reach: moved out, or given to another user, also with
// FFSTRAN.CFG moved out beside them. The next session's first save D1
// writes a larger BLOB into record 1, over every block C1 had added,
// and fails or is killed at its journal's write. The journals put back as
// the README says, the open brings C1 to C3 back exactly, or keeps the
// tables as they were with the three commits counted lost, or is refused
// naming a journal and changing no file: record 1 never shows D1's bytes
// under C1's. Before, D1 stamped its blocks with C1's LSN, and the chain
// put back took them for C1's.
struct DeadSaveCase {
  const char* name;
  Cause cause;          // MovedOut or AnotherUsers
  bool killed;          // D1 is killed at its journal's write; else the write fails
  bool configMovedOut;  // FFSTRAN.CFG leaves with the journals, and stays out
};
void PrintTo(const DeadSaveCase& c, std::ostream* os) { *os << c.name; }

class DeadSaveAfterSetAsideTest : public SetAsideJournalTest, public ::testing::WithParamInterface<DeadSaveCase> {
 protected:
  void SetUp() override {
    SetAsideJournalTest::SetUp();
    if (GetParam().cause == Cause::AnotherUsers && geteuid() != 0) {
      GTEST_SKIP() << "needs root to give a file to another user";
    }
  }

  // Record 1 of every table takes generation `gen`, in one transaction.
  TffResult RewriteFirstRecord(Integer gen) { return RewriteFirstRecords({0, 1, 2}, gen); }

  // Opens the folder and reads every table whole: the generation of each
  // record, the same in every table; none when anything was refused or
  // wrong (`what` says which).
  std::optional<std::map<Integer, Integer>> OpenAndGenerations(std::string& what) {
    if (TffResult r = OpenFolder(data_)) {
      what = "folder open answered " + std::to_string(r) + ": " + ffTakeResultText(r);
      engine_.reset();
      return std::nullopt;
    }
    std::optional<std::map<Integer, Integer>> gens;
    if (ReadAll(what) == Outcome::Exact) {
      std::vector<Byte> rec(size_t(dict_->GetRecordLength()));
      for (int t = 0; t < kTables; ++t) {
        const TffCursorID c = cursors_[size_t(t)];
        std::map<Integer, Integer> held;
        EXPECT_EQ(engine_->CursorSetToBegin(c), 0);
        while (engine_->RecordGetNext(c, ffsltNone, rec.data()) == 0) {
          Integer id = 0, gen = 0;
          dict_->GetRecordField(0, rec.data(), &id);
          dict_->GetRecordField(1, rec.data(), &gen);
          held[id] = gen;
        }
        if (t == 0) {
          gens = held;
        } else if (held != *gens) {
          what = TableName(t) + " holds other generations than " + TableName(0);
          gens.reset();
          break;
        }
      }
    }
    engine_.reset();
    return gens;
  }

  // Whether a table file of the folder is longer than its header counts:
  // blocks a commit added that no header on disk counts yet.
  bool BlocksPastAHeader() {
    for (const std::string& path : TableFilePaths(data_)) {
      const std::vector<Byte> bytes = FileBytes(path);
      const UInt64 used = ffGetDW(bytes.data(), ffhdr::UsedBlocks), size = ffGetDW(bytes.data(), ffhdr::BlockSize);
      if (bytes.size() > used * size) return true;
    }
    return false;
  }
};

TEST_P(DeadSaveAfterSetAsideTest, LendsNoNumberToTheChainPutBack) {
  const DeadSaveCase c = GetParam();
  // D1's BLOB longer than C1's: it covers every block C1 added.
  const Integer c1 = GenerationLongerThan(100000, 1000), d1 = GenerationLongerThan(Body(1, c1).size(), c1 + 1);
  MakeFreshFolder(1);
  std::string what;
  const std::optional<std::map<Integer, Integer>> clean = OpenAndGenerations(what);
  ASSERT_TRUE(clean) << what;

  // C1, C2 and C3, then the process ends without closing anything.
  const pid_t saver = fork();
  ASSERT_GE(saver, 0);
  if (saver == 0) {
    cfg_ = root_ + "/cfg-saver";
    ForceDirectories(cfg_);
    if (OpenFolder(data_) != 0 || OpenCursors() != 0) _exit(2);
    engine_->SetMaxRAM(512);  // every commit waits in its journal
    if (RewriteFirstRecord(c1) != 0 || Commit(2) != 0 || Commit(3) != 0) _exit(3);
    _exit(0);
  }
  int status = 0;
  ASSERT_TRUE(WaitForChild(saver, status));
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  std::map<Integer, Integer> saved = *clean;
  saved[1] = c1;
  for (Integer g : {2, 3}) {
    for (Integer half : {0, 1}) saved[(g + half * kRecords / 2) % kRecords + 1] = g;
  }
  const std::vector<std::string> journals = WaitingJournals();
  ASSERT_FALSE(journals.empty()) << "the saves did not wait in journals";
  ASSERT_TRUE(BlocksPastAHeader()) << "C1 added no blocks to the tables";

  const std::string cfg = data_ + "/" + ffcTransConfigName;
  for (const std::string& j : journals) {
    if (c.cause == Cause::MovedOut) {
      ASSERT_EQ(std::rename(j.c_str(), (root_ + "/" + ExtractFileName(j)).c_str()), 0) << j;
    } else {
      ASSERT_EQ(chown(j.c_str(), kStrangerUid, kStrangerGid), 0) << j;
    }
  }
  if (c.configMovedOut) {
    ASSERT_EQ(std::rename(cfg.c_str(), (root_ + "/" + ffcTransConfigName).c_str()), 0);
  }

  // D1, the next session's first save, dies at its journal's write.
  if (c.killed) {
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      cfg_ = root_ + "/cfg-later";
      ForceDirectories(cfg_);
      JournalWriteBreaker breaker;
      if (OpenOn(breaker) != 0) _exit(2);
      breaker.mode = JournalWriteBreaker::Kill;
      RewriteFirstRecord(d1);
      _exit(3);  // the save never reached its journal
    }
    ASSERT_TRUE(WaitForChild(child, status));
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  } else {
    JournalWriteBreaker breaker;
    ASSERT_EQ(OpenOn(breaker), 0);
    breaker.mode = JournalWriteBreaker::Fail;
    EXPECT_NE(RewriteFirstRecord(d1), 0) << "the injected write error did not fail the save";
    engine_.reset();
  }

  // Put back as the README says.
  for (const std::string& j : journals) {
    if (c.cause == Cause::MovedOut) {
      ASSERT_EQ(std::rename((root_ + "/" + ExtractFileName(j)).c_str(), j.c_str()), 0) << j;
    } else {
      ASSERT_EQ(std::rename((j + ffcForeignSuffix).c_str(), j.c_str()), 0) << j;
      ASSERT_EQ(chown(j.c_str(), geteuid(), getegid()), 0) << j;
      ASSERT_EQ(chmod(j.c_str(), 0644), 0) << j;
    }
  }
  const auto files = AllFiles();
  const TffRecoveryReport report = ffRecoverFolder(ffDefaultFileSystem(), data_);
  if (!report.refused.empty()) {
    EXPECT_TRUE(AllFiles() == files) << "the refused recovery changed a file";
    EXPECT_NE(report.error.find(journals.front()), std::string::npos) << report.error;
    return;
  }
  const std::optional<std::map<Integer, Integer>> held = OpenAndGenerations(what);
  ASSERT_TRUE(held) << what << " (recovery replayed " << report.replayed.size() << " file(s), lost "
                    << report.lostCommits << ")";
  if (*held == saved) {
    EXPECT_EQ(report.lostCommits, 0);
  } else {
    EXPECT_TRUE(*held == *clean) << "neither every save nor the tables as they were";
    EXPECT_EQ(report.lostCommits, 3);
    EXPECT_FALSE(SetAside(ffcUnrecoveredSuffix).empty()) << "the journals were not kept";
  }
}

INSTANTIATE_TEST_SUITE_P(Ways, DeadSaveAfterSetAsideTest,
                         ::testing::Values(DeadSaveCase{"MovedOut_Fails", Cause::MovedOut, false, false},
                                           DeadSaveCase{"MovedOut_Killed", Cause::MovedOut, true, false},
                                           DeadSaveCase{"AnotherUsers_Fails", Cause::AnotherUsers, false, false},
                                           DeadSaveCase{"AnotherUsers_Killed", Cause::AnotherUsers, true, false},
                                           DeadSaveCase{"MovedOutWithConfig_Fails", Cause::MovedOut, false, true},
                                           DeadSaveCase{"MovedOutWithConfig_Killed", Cause::MovedOut, true, true},
                                           DeadSaveCase{"AnotherUsersConfigOut_Fails", Cause::AnotherUsers, false, true},
                                           DeadSaveCase{"AnotherUsersConfigOut_Killed", Cause::AnotherUsers, true, true}),
                         [](const ::testing::TestParamInfo<DeadSaveCase>& p) { return std::string(p.param.name); });

// Commits wait in a chain of several journal files; one file leaves the
// folder's reach (moved out by hand, given to another user, or damaged
// in its middle), first, in the middle or last of the chain, in a folder
// closed cleanly before or one whose last crash an open recovered. The
// open counts as lost exactly the commits the tables do not hold: by the
// chain's numbers where a file it cannot read held them, from where the
// mark says the chain started when its first file is gone. Before, the
// commits of a first file moved out were not counted. What no open can
// tell: the last file moved out or damaged is, to the folder, the commit a
// crash cut short, never acknowledged; its commits are not counted.
struct LostCountCase {
  Cause cause;
  Place place;
  bool afterRecovery;  // the folder's open before the session recovered a crash
};
std::string CaseName(const LostCountCase& c) {
  const char* cause[] = {"MovedOut", "AnotherUsers", "Damaged"};
  const char* place[] = {"First", "Middle", "Last"};
  return std::string(cause[int(c.cause)]) + "_" + place[int(c.place)] +
         (c.afterRecovery ? "_AfterARecoveredCrash" : "_AfterACleanClose");
}
void PrintTo(const LostCountCase& c, std::ostream* os) { *os << CaseName(c); }

std::vector<LostCountCase> LostCountCases() {
  std::vector<LostCountCase> cases;
  for (Cause c : {Cause::MovedOut, Cause::AnotherUsers, Cause::DamagedIntactCopyPutBack}) {
    for (Place p : {Place::First, Place::Middle, Place::Last}) {
      for (bool after : {false, true}) cases.push_back({c, p, after});
    }
  }
  return cases;
}

class LostCountTest : public SetAsideJournalTest, public ::testing::WithParamInterface<LostCountCase> {
 protected:
  void SetUp() override {
    SetAsideJournalTest::SetUp();
    if (GetParam().cause == Cause::AnotherUsers && geteuid() != 0) {
      GTEST_SKIP() << "needs root to give a file to another user";
    }
  }
};

TEST_P(LostCountTest, CountsEveryCommitTheTablesLack) {
  const LostCountCase c = GetParam();
  Integer acknowledged = 0;
  if (c.afterRecovery) {
    CrashWithWaitingJournals(3);
    std::string what;
    ASSERT_EQ(OpenAndHeld(what), std::optional<Integer>(4)) << what;
    CommitAndDie(5, 24, false);
    acknowledged = 24;
  } else {
    acknowledged = CrashWithWaitingJournals(20);
  }
  const std::vector<std::string> journals = WaitingJournals();
  ASSERT_GE(journals.size(), 3u) << "the fixture leaves too few journal files";
  const std::string j = c.place == Place::First ? journals.front()
                        : c.place == Place::Last ? journals.back()
                                                 : journals[journals.size() / 2];
  Integer unknowable = 0;  // commits of a last file that looks cut short
  if (c.place == Place::Last && c.cause != Cause::AnotherUsers) {
    for (const TffJournalEntry& e : ffParseJournalFile(FileBytes(j)).journals) unknowable += e.complete ? 1 : 0;
  }
  switch (c.cause) {
    case Cause::MovedOut: ASSERT_EQ(std::rename(j.c_str(), (root_ + "/out").c_str()), 0); break;
    case Cause::AnotherUsers: ASSERT_EQ(chown(j.c_str(), kStrangerUid, kStrangerGid), 0); break;
    case Cause::DamagedIntactCopyPutBack: {
      std::vector<Byte> bytes = FileBytes(j);
      ASSERT_GT(bytes.size(), 1000u);
      bytes[bytes.size() / 2] ^= 0x5A;
      PutFileBytes(j, bytes);
      break;
    }
  }
  const TffRecoveryReport report = ffRecoverFolder(ffDefaultFileSystem(), data_);
  ASSERT_TRUE(report.refused.empty()) << report.error;
  std::string what;
  const std::optional<Integer> held = OpenAndHeld(what);
  ASSERT_TRUE(held) << what;
  EXPECT_LT(*held, acknowledged) << "nothing was lost";
  EXPECT_EQ(report.lostCommits, acknowledged - *held - unknowable);
}

INSTANTIATE_TEST_SUITE_P(Table, LostCountTest, ::testing::ValuesIn(LostCountCases()),
                         [](const ::testing::TestParamInfo<LostCountCase>& p) { return CaseName(p.param); });


// A write bit for group or others on one waiting journal of the engine's
// own: the open is refused, naming the file and the chmod that mends it,
// and changes no file; after the chmod every commit is served. Before, the
// journal was set aside unread with every commit after it.
TEST_F(SetAsideJournalTest, AWriteBitOnAWaitingJournalCostsNoCommit) {
  const struct {
    const char* what;
    bool first;
    mode_t bit;
  } cases[] = {
      {"the group's, on the first journal", true, S_IWGRP},
      {"everyone's, on the last journal", false, S_IWOTH},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Integer acknowledged = CrashWithWaitingJournals(20);
    const std::vector<std::string> journals = WaitingJournals();
    ASSERT_GE(journals.size(), 2u);
    const std::string& j = c.first ? journals.front() : journals.back();
    ASSERT_EQ(chmod(j.c_str(), 0644 | c.bit), 0);
    const auto files = AllFiles();
    std::string what;
    Outcome outcome = Outcome::Exact;
    OpenAndHeld(what, outcome);
    EXPECT_EQ(outcome, Outcome::Refused) << what;
    EXPECT_NE(what.find("chmod go-w " + j), std::string::npos) << what;
    EXPECT_TRUE(AllFiles() == files) << "the refused open changed a file";
    ASSERT_EQ(chmod(j.c_str(), 0644), 0);
    EXPECT_EQ(OpenAndHeld(what), std::optional<Integer>(acknowledged)) << what;
    EXPECT_TRUE(SetAside(ffcForeignSuffix).empty());
    EXPECT_TRUE(SetAside(ffcUnrecoveredSuffix).empty());
  }
}

// A table from a later backup put into a crashed folder whose waiting
// journal writes another table that the backup's commits wrote with it:
// once the journal is in, that other table is behind a commit the restored
// one says wrote both. The open refuses before it writes anything, in the
// words a table's open uses, and changes no file; also where the journal
// is one the checkpoint mark covers (its mark of done lost), which the
// open would only remove. Before, it replayed the journal and removed it,
// and only the table's open refused; a covered journal went with no check
// at all, and FFSTRAN.CFG took the restored table as the folder's state.
TEST_F(SetAsideJournalTest, ATableFromALaterBackupInACrashedFolderIsRefusedBeforeAnyWrite) {
  for (const bool covered : {false, true}) {
    SCOPED_TRACE(covered ? "a journal the checkpoint mark covers" : "a journal waiting");
    MakeFreshFolder(3);
    CommitOneTableAndDie(0, 4);
    ASSERT_FALSE(WaitingJournals().empty());
    if (covered) {
      // Replayed and removed by an open; put back, the mark covers it.
      std::map<std::string, std::vector<Byte>> journals;
      for (const std::string& j : WaitingJournals()) journals[j] = FileBytes(j);
      std::string what;
      ASSERT_EQ(OpenAndRead(data_, what), Outcome::Exact) << what;
      for (const auto& [name, bytes] : journals) PutFileBytes(name, bytes);
      const TffFolderRecovery plan = ffPlanFolderRecovery(ffDefaultFileSystem(), data_, {true, {}});
      ASSERT_TRUE(plan.report.refused.empty()) << plan.report.error;
      ASSERT_TRUE(plan.plan.replay.empty() && plan.plan.keepAside.empty() && !plan.plan.remove.empty())
          << "the journal put back is not one the mark covers";
    }
    const std::string crashed = root_ + "/crashed";
    std::filesystem::remove_all(crashed);
    ASSERT_EQ(system(("cp -a '" + data_ + "' '" + crashed + "'").c_str()), 0);
    // The folder goes on from the crash, every table saved together, and a
    // backup of T1 is taken.
    CommitOn(data_, 5, 6);
    std::map<std::string, std::vector<Byte>> backup;
    for (const char* ext : kExts) {
      if (FileExists(TableFile(data_, 1, ext))) backup[ExtractFileName(TableFile(data_, 1, ext))] = FileBytes(TableFile(data_, 1, ext));
    }
    ASSERT_FALSE(backup.empty());
    std::filesystem::remove_all(data_);
    std::filesystem::rename(crashed, data_);
    std::map<std::string, std::vector<Byte>> crashedT1;
    for (const auto& [name, bytes] : backup) {
      crashedT1[name] = FileBytes(data_ + "/" + name);
      PutFileBytes(data_ + "/" + name, bytes);
    }

    const auto files = AllFiles();
    std::string what;
    Outcome outcome = Outcome::Exact;
    OpenAndHeld(what, outcome);
    EXPECT_EQ(outcome, Outcome::Refused) << what;
    EXPECT_EQ(what.rfind("folder open answered", 0), 0u) << what;
    EXPECT_NE(what.find("Table T0 does not belong with table T1, which the same commit wrote"), std::string::npos)
        << what;
    // The table put in is named first, with the way back.
    EXPECT_LT(what.find("The table file " + TableFile(data_, 1, "FF2") + " holds LSN"),
              what.find("Table T0 does not belong")) << what;
    EXPECT_NE(what.find("Put back the files of table T1 the folder last held"), std::string::npos) << what;
    EXPECT_TRUE(AllFiles() == files) << "the refused open changed a file";
    // Putting back what was replaced gives the folder as it was.
    for (const auto& [name, bytes] : crashedT1) PutFileBytes(data_ + "/" + name, bytes);
    EXPECT_EQ(OpenAndRead(data_, what), Outcome::Exact) << what;
  }
}

// A table from a later backup put into a folder closed cleanly: a commit
// it holds wrote T0 too, so T0's open is refused. The folder's open
// records no state of the table put in, so putting back the files it
// replaced gives the folder as it was. Before, that open recorded the
// restored table as the folder's state, and the files put back were then
// refused as behind it: following the words looped.
TEST_F(SetAsideJournalTest, ATableFromALaterBackupIsNeverRecordedAsTheFolders) {
  MakeFreshFolder(3);
  const std::string closed = root_ + "/closed";
  std::filesystem::remove_all(closed);
  ASSERT_EQ(system(("cp -a '" + data_ + "' '" + closed + "'").c_str()), 0);
  CommitOn(data_, 4, 5);
  std::map<std::string, std::vector<Byte>> backup, replaced;
  for (const char* ext : kExts) {
    const std::string file = TableFile(data_, 1, ext);
    if (FileExists(file)) backup[ExtractFileName(file)] = FileBytes(file);
  }
  ASSERT_FALSE(backup.empty());
  std::filesystem::remove_all(data_);
  std::filesystem::rename(closed, data_);
  for (const auto& [name, bytes] : backup) {
    replaced[name] = FileBytes(data_ + "/" + name);
    PutFileBytes(data_ + "/" + name, bytes);
  }
  std::string what;
  EXPECT_EQ(OpenAndRead(data_, what), Outcome::Refused) << what;
  for (const auto& [name, bytes] : replaced) PutFileBytes(data_ + "/" + name, bytes);
  EXPECT_EQ(OpenAndRead(data_, what), Outcome::Exact) << what;
}

// A folder on a file system that keeps no modes: twenty commits wait after
// a kill, each journal showing 0777 as every file there does. The folder's
// open, or the server's check at its start, brings every commit back,
// sets nothing aside, and says once, in words, that the file system keeps
// no modes; so do the clean opens after it, none of which sets
// FFSTRAN.CFG aside. Before, every such open was refused with a chmod
// that changes nothing there, and every clean open set FFSTRAN.CFG aside.
TEST_F(SetAsideJournalTest, AFolderOnAFileSystemWithoutModesLosesNoCommitToAKill) {
  const std::string words = "keeps no file modes of its own";
  const struct {
    const char* what;
    bool serverCheck;
  } cases[] = {{"found by the folder's open", false}, {"found by the server's check", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ModelessFileSystem modeless;
    engineFS_ = &modeless;
    const Integer acknowledged = CrashWithWaitingJournals(20);
    ASSERT_GE(WaitingJournals().size(), 2u) << "the fixture's commits did not wait";
    if (c.serverCheck) {
      const std::string log = ServerCheckLog();
      EXPECT_EQ(Count(log, words), 1u) << log;
      EXPECT_EQ(log.find("chmod"), std::string::npos) << log;
      EXPECT_EQ(log.find("not recovered"), std::string::npos) << log;
      EXPECT_TRUE(WaitingJournals().empty()) << "the check left journals waiting";
    }
    for (int open = 0; open < 3; ++open) {
      SCOPED_TRACE(open == 0 ? "the first open" : "a clean open");
      std::string what;
      EXPECT_EQ(OpenAndHeld(what), std::optional<Integer>(acknowledged)) << what;
      const std::string log = log_.All();
      EXPECT_EQ(Count(log, words), 1u) << log;
      EXPECT_TRUE(SetAside(ffcForeignSuffix).empty());
      EXPECT_TRUE(SetAside(ffcUnrecoveredSuffix).empty());
    }
    const std::vector<std::string> left = FilesIn(data_);
    EXPECT_TRUE(std::none_of(left.begin(), left.end(), [](const std::string& f) { return f.find(".TMP") != std::string::npos; }))
        << "the open left its own file behind";
    engineFS_ = nullptr;
  }
}

// A second name of a waiting journal: made by a member of a team folder
// (3770, the kernel letting him link files he may not write), or in the
// engine's own folder; found by a folder's open or by the server's check at
// its start. Every commit is served once, both names are gone, and nothing
// is set aside or counted lost. Before, in the team folder the journal was
// set aside unread with every commit after it, and the server's check took
// the two names for two files of the chain.
TEST_F(SetAsideJournalTest, ASecondNameOfAWaitingJournalCostsNoCommit) {
  const struct {
    const char* what;
    bool team;
    bool serverCheck;
  } cases[] = {
      {"a team mate's, in a team folder", true, false},
      {"in the engine's own folder", false, false},
      {"a team mate's, found by the server's check", true, true},
      {"in the engine's own folder, found by the server's check", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ProtectedHardlinks hardlinks;
    if (c.team && (geteuid() != 0 || !hardlinks.Usable())) {
      std::fprintf(stderr, "%s: skipped, needs root and fs.protected_hardlinks\n", c.what);
      continue;
    }
    const Integer acknowledged = CrashWithWaitingJournals(20);
    const std::vector<std::string> journals = WaitingJournals();
    ASSERT_GE(journals.size(), 2u);
    const std::string& j = journals.front();
    // A name no journal of the engine's takes (theirs are numbers).
    const std::string second = data_ + "/second." + ffcJournalExt;
    if (c.team) {
      ASSERT_EQ(chmod(root_.c_str(), 0711), 0);
      ASSERT_EQ(chown(data_.c_str(), geteuid(), kStrangerGid), 0);
      ASSERT_EQ(chmod(data_.c_str(), 03770), 0);
      ASSERT_TRUE(hardlinks.Off());
      EXPECT_EQ(AsStranger([&] { return ::link(j.c_str(), second.c_str()) == 0 ? 0 : errno; }), 0);
      ASSERT_TRUE(hardlinks.Back());
    } else {
      ASSERT_EQ(::link(j.c_str(), second.c_str()), 0);
    }
    if (c.serverCheck) {
      const std::string log = ServerCheckLog();
      EXPECT_EQ(log.find("not recovered"), std::string::npos) << log;
      EXPECT_EQ(log.find("Cannot recover"), std::string::npos) << log;
      EXPECT_TRUE(SetAside(ffcUnrecoveredSuffix).empty()) << log;
      // The second name is told as what it is, not as a journal of its own.
      EXPECT_EQ(log.find("File: second." + std::string(ffcJournalExt) + "\n  Decision: removed"), std::string::npos) << log;
      EXPECT_NE(log.find("Second name of a journal file found!"), std::string::npos) << log;
    } else {
      const TffRecoveryReport report = ffRecoverFolder(ffDefaultFileSystem(), data_);
      EXPECT_TRUE(report.refused.empty()) << report.error;
      EXPECT_EQ(report.lostCommits, 0);
      EXPECT_TRUE(report.foreign.empty());
      EXPECT_TRUE(report.keptAside.empty());
    }
    EXPECT_FALSE(FileExists(j));
    EXPECT_FALSE(FileExists(second));
    std::string what;
    EXPECT_EQ(OpenAndHeld(what), std::optional<Integer>(acknowledged)) << what;
    EXPECT_TRUE(SetAside(ffcForeignSuffix).empty());
    ASSERT_EQ(chmod(data_.c_str(), 0755), 0);
  }
}

// Commits an open cannot bring back are counted once each: those of
// another user's journal it could not trust (also when others may write
// it), and those past the break it leaves; by a folder's open and by the
// server's check at its start alike. Before, a journal it did not read
// counted none of its commits, a foreign journal within the chain counted
// its commits twice, and the server's check counted no foreign commit.
TEST_F(SetAsideJournalTest, CommitsNotBroughtBackAreCountedExactly) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give a journal to another user";
  const struct {
    const char* what;
    bool first;
    mode_t mode;
    bool serverCheck;
  } cases[] = {
      {"the first journal, another user's that others may write", true, 0666, false},
      {"a journal within the chain, another user's", false, 0644, false},
      {"the first journal, another user's, found by the server's check", true, 0644, true},
      {"a journal within the chain, another user's, found by the server's check", false, 0644, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Integer acknowledged = CrashWithWaitingJournals(30);
    const std::vector<std::string> journals = WaitingJournals();
    ASSERT_GE(journals.size(), c.first ? 2u : 3u);
    const std::string& j = c.first ? journals.front() : journals[1];
    ASSERT_EQ(chown(j.c_str(), kStrangerUid, kStrangerGid), 0);
    ASSERT_EQ(chmod(j.c_str(), c.mode), 0);
    Integer lost = 0;
    if (c.serverCheck) {
      const std::string log = ServerCheckLog();
      const std::string said = " commit(s) could not be recovered";
      const size_t at = log.find(said);
      ASSERT_NE(at, std::string::npos) << log;
      const size_t from = log.find_last_not_of("0123456789", at - 1) + 1;
      lost = std::stoi(log.substr(from, at - from));
      EXPECT_EQ(log.find(said, at + 1), std::string::npos) << "told once: " << log;
    } else {
      const TffRecoveryReport report = ffRecoverFolder(ffDefaultFileSystem(), data_);
      ASSERT_TRUE(report.refused.empty()) << report.error;
      ASSERT_EQ(report.foreign.size(), 1u);
      lost = report.lostCommits;
    }
    EXPECT_EQ(SetAside(ffcForeignSuffix).size(), 1u);
    std::string what;
    const std::optional<Integer> held = OpenAndHeld(what);
    ASSERT_TRUE(held) << what;
    EXPECT_EQ(lost, acknowledged - *held);
  }
}


// A team folder (3770) where FFSTRAN.CFG has a second name, a journal's:
// the open sets it aside as another user's, and it can hold no decision.
// A journal file of the waiting chain is moved out (the first, or one in
// the middle): the open counts every commit the tables lack, as it does
// with FFSTRAN.CFG alone; so does the next open where that open was killed
// at any of its file operations. Before, the commits of a first file moved
// out were counted by neither.
TEST_F(SetAsideJournalTest, AMarkWithAJournalsNameCountsEveryCommitLost) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to make a team folder";
  const struct {
    const char* what;
    bool team;
    bool first;
    bool kills;  // the open killed at each of its file operations
  } cases[] = {
      {"the first journal moved out, FFSTRAN.CFG linked in a team folder", true, true, true},
      {"a middle journal moved out, FFSTRAN.CFG linked in a team folder", true, false, false},
      {"the first journal moved out, FFSTRAN.CFG linked in the engine's folder", false, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    MakeFreshFolder(8);
    CommitAndDie(9, 28, false);
    const Integer acknowledged = 28;
    const std::vector<std::string> journals = WaitingJournals();
    ASSERT_GE(journals.size(), 3u) << "the fixture leaves too few journal files";
    const std::string& j = c.first ? journals.front() : journals[journals.size() / 2];
    ASSERT_EQ(std::rename(j.c_str(), (root_ + "/out").c_str()), 0);
    if (c.team) {
      ASSERT_EQ(chmod(root_.c_str(), 0711), 0);
      ASSERT_EQ(chown(data_.c_str(), geteuid(), kStrangerGid), 0);
      ASSERT_EQ(chmod(data_.c_str(), 03770), 0);
    }
    ASSERT_EQ(::link((data_ + "/" + ffcTransConfigName).c_str(), (data_ + "/113." + ffcJournalExt).c_str()), 0);
    const std::string crashed = root_ + "/crashed";
    std::filesystem::remove_all(crashed);
    ASSERT_EQ(system(("cp -a '" + data_ + "' '" + crashed + "'").c_str()), 0);  // keeps the link
    FaultyFileLayer faulty;
    int operations = 0;
    if (c.kills) {
      faulty.allOps = true;
      ASSERT_EQ(OpenOn(faulty), 0);
      engine_.reset();
      operations = faulty.ops;
      EXPECT_GT(operations, 5) << "the open wrote too little to kill it anywhere";
    }
    for (int k = c.kills ? 0 : -1; k < operations; ++k) {
      SCOPED_TRACE(k < 0 ? "the open run whole" : "the open killed at operation " + std::to_string(k));
      std::filesystem::remove_all(data_);
      ASSERT_EQ(system(("cp -a '" + crashed + "' '" + data_ + "'").c_str()), 0);
      if (k >= 0) {
        faulty.Reset();
        faulty.allOps = true;
        faulty.mode = FaultyFileLayer::Crash;
        faulty.failAt = k;
        OpenOn(faulty);
        engine_.reset();
      }
      std::string what;
      Outcome outcome = Outcome::Exact;
      TffRecoveryReport report;
      const std::optional<Integer> held = OpenAndHeld(what, outcome, &report);
      ASSERT_TRUE(held) << what;
      EXPECT_LT(*held, acknowledged) << "nothing was lost";
      EXPECT_EQ(report.lostCommits, acknowledged - *held);
    }
    ASSERT_EQ(chmod(data_.c_str(), 0755), 0);
    std::filesystem::remove(root_ + "/out");
  }
}


// The server's check at its start sets aside the journals past a moved-out
// one: while the administrator is asked about the loss, the decision that
// names those files is still in FFSTRAN.CFG (a stop there leaves the loss
// to the next start or open), and once asked it is gone: the folder's next
// open tells nothing again. Before, the decision went before the question.
TEST_F(SetAsideJournalTest, TheServersCheckKeepsTheLossUntilItHasAskedAboutIt) {
  CrashWithWaitingJournals(20);
  const std::vector<std::string> journals = WaitingJournals();
  ASSERT_GE(journals.size(), 2u);
  ASSERT_EQ(std::rename(journals.front().c_str(), (root_ + "/moved-out.FF$").c_str()), 0);
  WriteText(home_ + "/FFAlias.sc$", "Data;" + data_ + "\n");
  Make();
  std::optional<TffSetAsideDecision> whileAsked;
  int asked = 0;
  engine_->OnJournalDialog = [&](const TffJournalCase& c) {
    if (c.kind == jkUnrecovered) {
      ++asked;
      whileAsked = ffReadSetAsideDecision(ffDefaultFileSystem(), data_);
    }
    return true;
  };
  TffRecoveryEngine check;
  check.CheckFolder(*engine_, "Data", data_);
  engine_.reset();
  ASSERT_EQ(asked, 1);
  ASSERT_FALSE(SetAside(ffcUnrecoveredSuffix).empty());
  ASSERT_TRUE(whileAsked.has_value()) << "the loss was asked about with its decision gone: a stop then told nobody";
  EXPECT_GT(whileAsked->lostCommits, 0);
  EXPECT_FALSE(ffReadSetAsideDecision(ffDefaultFileSystem(), data_).has_value()) << "asked, the loss stays to be told";
  std::string what;
  TffRecoveryReport report;
  Outcome outcome{};
  ASSERT_TRUE(OpenAndHeld(what, outcome, &report)) << what;
  EXPECT_EQ(report.lostCommits, 0);
}

// The server's check, with no event log and no notice, asks about the loss
// through the journal dialog alone: a dialog closed unanswered (or that
// never showed) told nobody, and the decision stays for the next start or
// open to tell; one answered clears it. Before, any dialog hook counted as
// told, whatever it answered.
TEST_F(SetAsideJournalTest, AHeadlessCheckClearsTheLossOnlyWhenTheDialogTookItIn) {
  for (const bool answered : {false, true}) {
    SCOPED_TRACE(answered ? "answered" : "closed unanswered");
    CrashWithWaitingJournals(20);
    const std::vector<std::string> journals = WaitingJournals();
    ASSERT_GE(journals.size(), 2u);
    ASSERT_EQ(std::rename(journals.front().c_str(), (root_ + "/moved-out.FF$").c_str()), 0);
    WriteText(home_ + "/FFAlias.sc$", "Data;" + data_ + "\n");
    Make(false, false);
    ASSERT_FALSE(engine_->LoggingEnabled());
    int asked = 0;
    engine_->OnJournalDialog = [&](const TffJournalCase& c) {
      if (c.kind != jkUnrecovered) return true;
      ++asked;
      return answered;
    };
    TffRecoveryEngine check;
    check.CheckFolder(*engine_, "Data", data_);
    engine_.reset();
    ASSERT_EQ(asked, 1);
    ASSERT_FALSE(SetAside(ffcUnrecoveredSuffix).empty());
    EXPECT_EQ(ffReadSetAsideDecision(ffDefaultFileSystem(), data_).has_value(), !answered)
        << "the loss told to nobody was cleared, or one taken in stays";
    std::filesystem::remove(root_ + "/moved-out.FF$");
    for (const std::string& f : SetAside(ffcUnrecoveredSuffix)) std::filesystem::remove(f);
  }
}

// Two commits wait: the first inserts every record of every table (the
// files grow by blocks its journal holds no image of), the second rewrites
// a record of the first table alone. The first one's journal file is
// damaged, and an open sets both aside; a person puts back an intact copy
// and the file set aside beside it, as the README says, and both commits
// come back, wherever the damage lay: in a block's bytes, or in the header
// of a record that names a table. While the files were set aside, every
// open kept the blocks their commits added to the tables, including those
// of tables that only records after the damage name.
TEST_F(SetAsideJournalTest, AnIntactCopyOfADamagedJournalPutBackBringsBackEveryCommit) {
  // The first record of a file's first journal (after the file's header
  // and the journal's link) and the bytes of its block.
  constexpr size_t kFirstRecord = size_t(ffcJournalHeader + ffcJournalChainLinkHeader);
  const struct {
    const char* where;
    size_t at;
  } cases[] = {
      {"in a block's bytes", kFirstRecord + size_t(ffcJournalRecordHeader) + 100},
      {"in a record's header", kFirstRecord},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.where);
    CrashWithWaitingJournals(1, true, [&]() -> TffResult {
      std::vector<Byte> rec(size_t(dict_->GetRecordLength()));
      if (TffResult r = engine_->TransactionStart(db_, false)) return r;
      if (TffResult r = engine_->CursorSetToBegin(cursors_[0])) return r;
      if (TffResult r = engine_->RecordGetNext(cursors_[0], ffsltNone, rec.data())) return r;
      Integer id = 0;
      dict_->GetRecordField(0, rec.data(), &id);
      if (TffResult r = Write(0, id, 1, false)) return r;
      return engine_->TransactionCommit(db_);
    });
    const std::vector<std::string> journals = WaitingJournals();
    // Both in one file, the second after the first.
    ASSERT_EQ(journals.size(), 1u);
    const std::string& j = journals.front();
    std::vector<Byte> bytes = FileBytes(j);
    ASSERT_EQ(ffParseJournalFile(bytes).journals.size(), 2u);
    ASSERT_EQ(ffGetDW(bytes.data(), int(ffcJournalHeader)), ffc_SigJournalChainLink) << j;
    ASSERT_GT(bytes.size(), c.at);
    const std::vector<Byte> intact = bytes;
    bytes[c.at] ^= 0x5A;
    PutFileBytes(j, bytes);
    const TffRecoveryReport aside = ffRecoverFolder(ffDefaultFileSystem(), data_);
    ASSERT_TRUE(aside.refused.empty()) << aside.error;
    ASSERT_EQ(aside.lostCommits, 2) << aside.error;
    // Another open while they are aside.
    ASSERT_EQ(OpenFolder(data_), 0);
    engine_.reset();

    for (const std::string& name : SetAside(ffcUnrecoveredSuffix)) {
      const std::string back = name.substr(0, name.size() - std::strlen(ffcUnrecoveredSuffix));
      ASSERT_EQ(std::rename(name.c_str(), back.c_str()), 0) << name;
    }
    PutFileBytes(j, intact);
    const TffRecoveryReport report = ffRecoverFolder(ffDefaultFileSystem(), data_);
    EXPECT_TRUE(report.refused.empty()) << report.error;
    EXPECT_EQ(report.lostCommits, 0) << report.error;
    ASSERT_EQ(OpenFolder(data_), 0);
    std::string what;
    EXPECT_EQ(ReadAll(what), Outcome::Exact) << what;
    // Every record of every table, and the first table's rewritten one.
    std::vector<Byte> rec(size_t(dict_->GetRecordLength()));
    for (int t = 0; t < kTables; ++t) {
      SCOPED_TRACE(TableName(t));
      Integer count = 0, newest = -1;
      ASSERT_EQ(engine_->CursorSetToBegin(cursors_[size_t(t)]), 0);
      while (engine_->RecordGetNext(cursors_[size_t(t)], ffsltNone, rec.data()) == 0) {
        Integer gen = 0;
        dict_->GetRecordField(1, rec.data(), &gen);
        newest = std::max(newest, gen);
        ++count;
      }
      EXPECT_EQ(count, kRecords);
      EXPECT_EQ(newest, t == 0 ? 1 : 0);
    }
    engine_.reset();
  }
}

// 20 commits wait, the third journal file is moved out and an open sets
// the files past it aside; then a later session of 15 saves to T2 is left
// waiting. Its journals take no name a set-aside file came from, so the
// README's put-back (mv, here even without its -n) writes over none of
// them: every save of that session stays. Before, the later session's
// journals took such names, and the put-back overwrote them.
TEST_F(SetAsideJournalTest, ALaterSessionsJournalsTakeNoNameAPutBackGivesBack) {
  CrashWithWaitingJournals(20);
  const std::vector<std::string> journals = WaitingJournals();
  ASSERT_GE(journals.size(), 3u);
  const std::string kept = root_ + "/kept";
  ASSERT_EQ(std::rename(journals[2].c_str(), kept.c_str()), 0);
  std::string what;
  TffRecoveryReport aside;
  ASSERT_TRUE(FirstRecords(what, &aside)) << what;
  ASSERT_GT(aside.lostCommits, 0);
  const std::vector<std::string> setAside = SetAside(ffcUnrecoveredSuffix);
  ASSERT_FALSE(setAside.empty());
  CommitInAChildThatDies([&] {
    engine_->SetMaxRAM(512);  // every save waits in its journal
    for (Integer g = 100; g < 115; ++g) {
      if (RewriteFirstRecords({2}, g) != 0) return 3;
    }
    return 0;
  });
  std::set<std::string> names;
  for (const std::string& f : FilesIn(data_)) names.insert(f);
  for (const std::string& f : setAside) {
    const std::string from = f.substr(0, f.size() - std::strlen(ffcUnrecoveredSuffix));
    EXPECT_EQ(names.count(ExtractFileName(from)), 0u) << "a later journal took the name " << from;
    ASSERT_EQ(std::rename(f.c_str(), from.c_str()), 0) << f;
  }
  ASSERT_EQ(std::rename(kept.c_str(), journals[2].c_str()), 0);
  const std::optional<std::vector<Integer>> held = FirstRecords(what, nullptr);
  ASSERT_TRUE(held) << what;
  EXPECT_EQ((*held)[2], 114) << "saves of the later session were lost";
}

// Another user's file that the engine's user may not read (mode 0600): every
// open of it is refused so, whatever the engine's user may do elsewhere.
class KeptFromTheEngine : public TffFileSystemWrapper {
 public:
  KeptFromTheEngine() : TffFileSystemWrapper(ffDefaultFileSystem()) {}
  std::set<std::string> files;  // full paths, following renames

  TffFileHandle Open(const char* name, bool readWrite, Byte shareMode, bool writeThrough, bool create) override {
    Refuse(name);
    return target_.Open(name, readWrite, shareMode, writeThrough, create);
  }
  TffFileHandle OpenToRead(const char* name) override {
    Refuse(name);
    return target_.OpenToRead(name);
  }
  TffFileOwnership Ownership(PffFileInfo fi) override {
    TffFileOwnership o = target_.Ownership(fi);
    if (files.count(fi->fiName) != 0) o.owner = kStrangerUid, o.mode = (o.mode & ~DWORD(07777)) | 0600;
    return o;
  }
  void Rename(std::string_view from, std::string_view to) override {
    target_.Rename(from, to);
    if (files.erase(std::string(from)) != 0) files.insert(std::string(to));
  }

 private:
  void Refuse(const char* name) {
    if (files.count(name) != 0) throw EffFileError(fferrOpenFailed, {std::string(name), EACCES, "Permission denied"}, EACCES);
  }
};

// A server killed with 20 commits waiting; the newest journal file is
// another user's, mode 0600. The start-up check, whose words reach nobody
// (no event log, no notice, a dialog closed unanswered), sets it aside and
// tells it as commits that could not be counted, naming its owner and the
// commands that give it back; the decision stays in FFSTRAN.CFG. The next
// start tells it again; or, the file given back as the words say before
// it, every commit comes back and nothing is told. Before,
// the check said nothing of a loss (no count), cleared the decision, and
// every later open was silent.
TEST_F(SetAsideJournalTest, AnUnreadableNewestJournalIsToldAsSavesNotCountedUntilSomeoneHears) {
  for (const bool givenBack : {false, true}) {
    SCOPED_TRACE(givenBack ? "given back before any open" : "opened");
    const Integer acknowledged = CrashWithWaitingJournals(20);
    const std::vector<std::string> journals = WaitingJournals();
    ASSERT_GE(journals.size(), 2u);
    KeptFromTheEngine layer;
    layer.files.insert(journals.back());
    engineFS_ = &layer;
    WriteText(home_ + "/FFAlias.sc$", "Data;" + data_ + "\n");
    Make(false, false);
    std::string words;
    engine_->OnJournalDialog = [&](const TffJournalCase& c) {
      if (c.kind == jkUnrecovered) words = c.exceptionText;
      return c.kind == jkComplete;  // closed unanswered
    };
    TffRecoveryEngine check;
    check.CheckFolder(*engine_, "Data", data_);
    engine_.reset();
    const std::vector<std::string> foreign = SetAside(ffcForeignSuffix);
    ASSERT_EQ(foreign.size(), 1u);
    const std::string aside = ExtractFileName(foreign.front());
    for (const std::string& word :
         {std::string("could not be counted"), std::string("uid ") + std::to_string(kStrangerUid),
          std::string("mode 0600"), std::string("sudo chown -h"), "chmod go-w '" + aside + "'",
          "mv -n '" + aside + "' '" + ExtractFileName(journals.back()) + "'"}) {
      EXPECT_NE(words.find(word), std::string::npos) << word << " not in: " << words;
    }
    ASSERT_TRUE(ffReadSetAsideDecision(layer, data_)) << "a loss told to nobody was cleared";
    if (givenBack) {
      layer.files.clear();
      ASSERT_FALSE(FileExists(journals.back()));
      ASSERT_EQ(std::rename(foreign.front().c_str(), journals.back().c_str()), 0);
    }
    // The next start, with an event log: its check, then the folder's open.
    Start();
    client_ = Login();
    TffSessionID session = 0;
    ASSERT_EQ(engine_->SessionAdd(client_, 0, session), 0);
    ASSERT_EQ(engine_->DatabaseOpenNoAlias(client_, data_, omReadWrite, smShared, 0, db_), 0);
    engine_.reset();
    const bool told = log_.All().find("could not be counted") != std::string::npos;
    EXPECT_EQ(told, !givenBack) << log_.All();
    engineFS_ = nullptr;
    std::string what;
    const std::optional<Integer> held = OpenAndHeld(what);
    ASSERT_TRUE(held) << what;
    EXPECT_EQ(*held == acknowledged, givenBack) << *held;
  }
}

// The server's start-up check, whose words reach nobody, sets aside another
// user's middle journal and the files past it; they are put back as the
// README says (given back to the server's user, mv -n) before any open:
// every commit comes back, as after a check that told. Before, the check
// left its decision unmarked, and the open took the files put back for ones
// a kill left, setting them aside again (5 of 20 held, 15 counted).
TEST_F(SetAsideJournalTest, FilesPutBackAfterACheckThatToldNobodyBringBackEveryCommit) {
  const Integer acknowledged = CrashWithWaitingJournals(20);
  const std::vector<std::string> journals = WaitingJournals();
  ASSERT_GE(journals.size(), 3u);
  const std::string& middle = journals[journals.size() / 2];
  ASSERT_EQ(chown(middle.c_str(), kStrangerUid, kStrangerGid), 0);
  WriteText(home_ + "/FFAlias.sc$", "Data;" + data_ + "\n");
  Make(false, false);
  int asked = 0;
  engine_->OnJournalDialog = [&](const TffJournalCase& c) {
    asked += c.kind == jkUnrecovered ? 1 : 0;
    return c.kind == jkComplete;  // closed unanswered
  };
  TffRecoveryEngine check;
  check.CheckFolder(*engine_, "Data", data_);
  engine_.reset();
  ASSERT_EQ(asked, 1);
  ASSERT_TRUE(ffReadSetAsideDecision(ffDefaultFileSystem(), data_)) << "a loss told to nobody was cleared";
  for (const char* suffix : {ffcForeignSuffix, ffcUnrecoveredSuffix}) {
    for (const std::string& f : SetAside(suffix)) {
      const std::string name = f.substr(0, f.rfind(suffix));
      ASSERT_EQ(chown(f.c_str(), 0, 0), 0);
      ASSERT_FALSE(FileExists(name)) << name;
      ASSERT_EQ(std::rename(f.c_str(), name.c_str()), 0);
    }
  }
  std::string what;
  Outcome outcome{};
  TffRecoveryReport report;
  const std::optional<Integer> held = OpenAndHeld(what, outcome, &report);
  ASSERT_TRUE(held) << what;
  EXPECT_EQ(*held, acknowledged) << "the put-back was set aside again, " << report.lostCommits << " counted";
  EXPECT_EQ(report.lostCommits, 0);
}

}  // namespace

// The folder's FFSTRAN.CFG as a build from before chain starts and
// reserves left it: its mark names the number just before the chain's
// first journal (such a build's chain after a mark took the next number),
// and the bytes of both read as padding.
void AsABuildBeforeChainStartsLeftIt(const std::string& folder, DWORD firstNumber) {
  const std::string cfg = folder + "/" + ffcTransConfigName;
  std::vector<Byte> bytes = FileBytes(cfg);
  ASSERT_GE(bytes.size(), size_t(ffcFolderRecordAt));
  const Byte* m = bytes.data() + ffcChainMarkAt;
  const TffCheckpointMark mark{firstNumber - 1, true, ffGetDW(m, 0), ffGetDW(m, 4)};
  ASSERT_NE(mark.id, 0u) << "the folder holds no mark of chain ids";
  const std::vector<Byte> markBytes = ffChainMarkBytes(mark);
  std::copy(markBytes.begin(), markBytes.end(), bytes.begin() + ffcCheckpointMarkAt);
  std::fill(bytes.begin() + ffcReserveAt, bytes.begin() + ffcFolderRecordAt, Byte(0));
  PutFileBytes(cfg, bytes);
}

// Commits wait in several journal files and an open counts those its
// tables do not get: exactly, once each, and never one the tables hold,
// whatever names, copies, owners or builds the files come with; the
// words agree with the count. Before, a chain left by a build from before
// chain starts whose first file was gone was counted from its oldest file
// present (17 of 20), and a damaged copy of a journal the tables hold, put
// back alone after the folder's saves went on, was counted from its record
// headers.
TEST_F(SetAsideJournalTest, CountsEachLossOnceAndNoneTheTablesHold) {
  enum class Case { OlderBuildFirstGone, HeldBackUnderAnotherOwner, HeldBackTwiceUnderAnotherOwner, ForeignWithSecondName, CopiedFromADriveWithoutModes, DamagedBackAfterIntactCopy };
  const struct {
    const char* what;
    Case c;
    bool root;  // needs root to give a file to another user
  } cases[] = {
      {"a chain of a build from before chain starts, its first file gone", Case::OlderBuildFirstGone, false},
      {"a journal the tables hold, back under another owner", Case::HeldBackUnderAnotherOwner, true},
      {"two copies of a journal the tables hold, under another owner", Case::HeldBackTwiceUnderAnotherOwner, true},
      {"another user's journal with a second name", Case::ForeignWithSecondName, true},
      {"a folder copied with its modes from a drive without modes", Case::CopiedFromADriveWithoutModes, false},
      {"a damaged journal set aside, back after its intact copy was and a save went on",
       Case::DamagedBackAfterIntactCopy, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.root && geteuid() != 0) {
      std::fprintf(stderr, "%s: skipped, needs root\n", c.what);
      continue;
    }
    Integer acknowledged = CrashWithWaitingJournals(20);
    std::vector<std::string> journals = WaitingJournals();
    ASSERT_GE(journals.size(), 3u) << "the fixture leaves too few journal files";
    // Journals the tables hold, and how many files of them come back.
    std::vector<Byte> held;
    int heldCopies = 0;
    // A damaged copy of a journal the tables hold, and its name.
    std::vector<Byte> damaged;
    std::string damagedName;
    switch (c.c) {
      case Case::OlderBuildFirstGone: {
        DWORD first = 0;
        for (const TffJournalEntry& e : ffParseJournalFile(FileBytes(journals.front())).journals) {
          if (e.linkValid && (first == 0 || Integer(e.number - first) < 0)) first = e.number;
        }
        ASSERT_NE(first, 0u);
        ASSERT_NO_FATAL_FAILURE(AsABuildBeforeChainStartsLeftIt(data_, first));
        ASSERT_EQ(std::rename(journals.front().c_str(), (root_ + "/out").c_str()), 0);
        break;
      }
      case Case::HeldBackUnderAnotherOwner:
      case Case::HeldBackTwiceUnderAnotherOwner: {
        held = FileBytes(journals.front());
        std::string what;
        ASSERT_EQ(OpenAndHeld(what), std::optional<Integer>(acknowledged)) << what;
        engine_.reset();
        heldCopies = c.c == Case::HeldBackUnderAnotherOwner ? 1 : 2;
        break;
      }
      case Case::ForeignWithSecondName: {
        const std::string& j = journals[journals.size() / 2];
        ASSERT_EQ(chown(j.c_str(), kStrangerUid, kStrangerGid), 0);
        ASSERT_EQ(::link(j.c_str(), (data_ + "/second." + ffcJournalExt).c_str()), 0);
        break;
      }
      case Case::CopiedFromADriveWithoutModes:
        // Every file 0777 as the drive showed it; the journals' write bits
        // taken away as the open that refused them said.
        for (const std::string& name : FilesIn(data_)) {
          const bool journal = ExtractFileExt(name) == std::string(".") + ffcJournalExt;
          ASSERT_EQ(chmod((data_ + "/" + name).c_str(), journal ? 0755 : 0777), 0) << name;
        }
        break;
      case Case::DamagedBackAfterIntactCopy: {
        // Set aside damaged; brought back by its intact copy and those
        // after it; then a save starts a chain of its own and the folder
        // closes: the tables hold every commit.
        damagedName = journals[journals.size() / 2];
        const std::vector<Byte> intact = FileBytes(damagedName);
        damaged = intact;
        damaged[damaged.size() / 2] ^= 0x5A;
        PutFileBytes(damagedName, damaged);
        const TffRecoveryReport aside = ffRecoverFolder(ffDefaultFileSystem(), data_);
        ASSERT_TRUE(aside.refused.empty()) << aside.error;
        ASSERT_GT(aside.lostCommits, 0);
        for (const std::string& name : SetAside(ffcUnrecoveredSuffix)) {
          ASSERT_EQ(std::rename(name.c_str(), name.substr(0, name.size() - std::strlen(ffcUnrecoveredSuffix)).c_str()), 0);
        }
        PutFileBytes(damagedName, intact);
        const TffRecoveryReport back = ffRecoverFolder(ffDefaultFileSystem(), data_);
        ASSERT_TRUE(back.refused.empty()) << back.error;
        ASSERT_EQ(back.lostCommits, 0);
        ASSERT_EQ(OpenFolder(data_), 0);
        ASSERT_EQ(OpenCursors(), 0);
        ASSERT_EQ(RewriteFirstRecords({0, 1, 2}, ++acknowledged), 0);
        engine_.reset();
        break;
      }
    }
    for (bool serverCheck : {false, true}) {
      SCOPED_TRACE(serverCheck ? "found by the server's check" : "found by the folder's open");
      if (serverCheck && heldCopies == 0) continue;
      if (heldCopies > 0) {
        for (int k = 0; k < heldCopies; ++k) {
          const std::string name = k == 0 ? journals.front() : data_ + "/copy." + ffcJournalExt;
          PutFileBytes(name, held);
          ASSERT_EQ(chown(name.c_str(), kStrangerUid, kStrangerGid), 0);
        }
      }
      if (!damaged.empty()) PutFileBytes(damagedName, damaged);
      Integer lost = 0;
      std::string words;
      if (serverCheck) {
        words = ServerCheckLog();
        EXPECT_EQ(words.find("could not be recovered"), std::string::npos) << words;
      } else {
        const TffRecoveryReport report = ffRecoverFolder(ffDefaultFileSystem(), data_);
        ASSERT_TRUE(report.refused.empty()) << report.error;
        lost = report.lostCommits;
        for (const TffForeignFile& f : report.foreign) words += f.owner + "\n";
      }
      std::string what;
      const std::optional<Integer> served = OpenAndHeld(what);
      ASSERT_TRUE(served) << what;
      engine_.reset();
      if (heldCopies > 0) {
        EXPECT_EQ(*served, acknowledged);
      }
      if (!serverCheck) {
        EXPECT_EQ(lost, acknowledged - *served);
      }
      // The words of the files another user may have written tell a loss
      // only where there is one.
      if (c.root) {
        EXPECT_EQ(words.find("not recovered") != std::string::npos, lost > 0) << words;
      }
    }
  }
}

// Commits wait in a chain of journal files, one file in its middle out of
// the open's reach (damaged, or moved out), in a folder as this build or a
// build from before chain starts and reserves leaves it, and a table file
// from an older backup is put in: the open is refused, and its words count
// the commits that moving the journal files out loses as an open that sets
// such files aside counts them: every commit of the chain the tables lack,
// the one out of reach among them. Before, the words counted only the
// complete journals the files hold, one fewer (19 of 20), and listed the
// damaged file first.
TEST_F(SetAsideJournalTest, ARefusalCountsTheCommitsMovingTheJournalsOutLosesAsASetAsideOpenDoes) {
  enum class Gap { Damaged, MovedOut };
  const struct {
    const char* what;
    Gap gap;
    bool olderBuild;
  } cases[] = {
      {"a damaged file", Gap::Damaged, false},
      {"a file moved out", Gap::MovedOut, false},
      {"a damaged file, FFSTRAN.CFG of a build from before chain starts", Gap::Damaged, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    MakeFreshFolder(1);
    const std::string t0 = TableFile(data_, 0, "FF2");
    const std::vector<Byte> older = FileBytes(t0);
    CommitOn(data_, 2, 2);  // the tables hold generations 1 and 2
    CommitAndDie(3, 22, false);
    const Integer lacked = 20;  // the commits the tables lack
    const std::vector<std::string> journals = WaitingJournals();
    ASSERT_GE(journals.size(), 3u) << "the fixture leaves too few journal files";
    if (c.olderBuild) {
      DWORD first = 0;
      for (const TffJournalEntry& e : ffParseJournalFile(FileBytes(journals.front())).journals) {
        if (e.linkValid && (first == 0 || Integer(e.number - first) < 0)) first = e.number;
      }
      ASSERT_NE(first, 0u);
      ASSERT_NO_FATAL_FAILURE(AsABuildBeforeChainStartsLeftIt(data_, first));
    }
    const std::string& j = journals[journals.size() / 2];
    if (c.gap == Gap::Damaged) {
      std::vector<Byte> bytes = FileBytes(j);
      bytes[bytes.size() / 2] ^= 0x5A;
      PutFileBytes(j, bytes);
    } else {
      ASSERT_EQ(std::rename(j.c_str(), (root_ + "/out").c_str()), 0);
    }
    // What an open with the tables as they are counts: the commits past
    // the break, set aside, and those it replays.
    const std::string copy = root_ + "/copy";
    std::filesystem::remove_all(copy);
    ASSERT_EQ(system(("cp -a '" + data_ + "' '" + copy + "'").c_str()), 0);
    const TffRecoveryReport aside = ffRecoverFolder(ffDefaultFileSystem(), copy);
    ASSERT_TRUE(aside.refused.empty()) << aside.error;
    ASSERT_GT(aside.lostCommits, 0);
    ASSERT_LT(aside.lostCommits, lacked);

    PutFileBytes(t0, older);
    const auto files = AllFiles();
    const TffRecoveryReport report = ffRecoverFolder(ffDefaultFileSystem(), data_);
    ASSERT_FALSE(report.refused.empty()) << "the table from an older backup was not refused";
    EXPECT_TRUE(AllFiles() == files) << "the refused open changed a file";
    const std::string loses = "that loses all ";
    const size_t at = report.error.find(loses);
    ASSERT_NE(at, std::string::npos) << report.error;
    EXPECT_EQ(std::stoll(report.error.substr(at + loses.size())), lacked) << report.error;
    // The files present, in commit order, a damaged one among them.
    size_t listed = 0;
    for (const std::string& name : journals) {
      if (!FileExists(name)) continue;
      const size_t where = report.error.find(" " + ExtractFileName(name) + (name == journals.back() ? " " : ","));
      ASSERT_NE(where, std::string::npos) << name << " is not listed: " << report.error;
      EXPECT_GT(where, listed) << name << " is not listed in commit order: " << report.error;
      listed = where;
    }
  }
}

// Twenty commits write T0 and T1 alone and wait in several journal files;
// the middle file is moved out and an open sets it and the files after it
// aside, as a build from before chain starts and reserves did: that build
// set aside the file of the last journal it replayed too, and left its
// FFSTRAN.CFG. This build then opens the folder and saves: to T2 alone,
// which the journals do not write, or to T0. Put back as the README says,
// the journals the tables hold already cost nothing and are not counted:
// after saves to T2 every set-aside commit comes back beside them, and
// after saves to T0 the journals are set aside again and the open counts
// the commits the set-aside open counted. Before, the file of journals the
// tables hold headed the chain put back: it was set aside again in both
// cases and its journals counted lost with the others.
TEST_F(SetAsideJournalTest, AnOlderBuildsSetAsideFilesPutBackCountNoJournalTheTablesHold) {
  const struct {
    const char* what;
    int saved;  // the table saved after the set-aside open
    bool back;  // the set-aside commits come back
  } cases[] = {
      {"saves to a table the journals do not write", 2, true},
      {"saves to a table the journals write", 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    constexpr Integer kLast = 21;
    const OlderBuildPutBack put = OlderBuildsPutBack(c.saved, kLast);
    if (HasFailure()) return;
    std::vector<Integer> expected = put.aside;
    std::string what;
    TffRecoveryReport report;
    const std::optional<std::vector<Integer>> after = FirstRecords(what, &report);
    ASSERT_TRUE(after) << what;
    if (c.back) {
      expected[0] = expected[1] = kLast;
      EXPECT_EQ(report.lostCommits, 0);
      EXPECT_TRUE(SetAside(ffcUnrecoveredSuffix).empty());
    } else {
      EXPECT_TRUE(report.keptAsideSuperseded);
      EXPECT_EQ(report.lostCommits, put.lost);
    }
    EXPECT_EQ(*after, expected);
  }
}

// How a chain comes back whose put-back open is killed part way (below).
enum class PutBackShape { UnderADeadSave, OlderChainOfChanges };
struct PutBackKillCase {
  const char* name;
  PutBackShape shape;
  bool powerCut;  // else a kill: what was written reaches the disk
};
void PrintTo(const PutBackKillCase& c, std::ostream* os) { *os << c.name; }

class PutBackOpenKillTest : public SetAsideJournalTest, public ::testing::WithParamInterface<PutBackKillCase> {
 protected:
  // Two saves of record 1 of T0 wait in journals that are moved out
  // before any open; a save that then dies at its journal's write, its
  // longer BLOB's new blocks written past T0's header, over those the chain
  // added; the chain put back. Answers record 1's generations with every
  // save.
  std::vector<Integer> ChainPutBackOverADeadSave() {
    MakeFolder(1);
    // BLOBs of about 30 KB: the chain's new blocks go through its journals.
    std::vector<Integer> saves;
    for (Integer gen = 1000; saves.size() < 2; ++gen) {
      if (Body(1, gen).size() > 30000 && Body(1, gen).size() < 40000) saves.push_back(gen);
    }
    const Integer dead = GenerationLongerThan(100000, saves.back() + 1);
    CommitInAChildThatDies([&] {
      engine_->SetMaxRAM(512);  // every save waits in its journal
      for (Integer g : saves) {
        if (RewriteFirstRecords({0}, g) != 0) return 3;
      }
      return 0;
    });
    const std::vector<std::string> journals = WaitingJournals();
    EXPECT_FALSE(journals.empty()) << "the saves did not wait in journals";
    const std::string kept = root_ + "/kept";
    ForceDirectories(kept);
    for (const std::string& j : journals) {
      EXPECT_EQ(std::rename(j.c_str(), (kept + "/" + ExtractFileName(j)).c_str()), 0);
    }
    const pid_t child = fork();
    if (child == 0) {
      cfg_ = root_ + "/cfg-dead";
      ForceDirectories(cfg_);
      JournalWriteBreaker breaker;
      if (OpenOn(breaker) != 0) _exit(2);
      breaker.mode = JournalWriteBreaker::Kill;
      RewriteFirstRecords({0}, dead);
      _exit(3);  // the save never reached its journal
    }
    int status = 0;
    EXPECT_TRUE(child > 0 && WaitForChild(child, status) && WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    // Under names of their own: the dead save's journal may have taken one.
    for (const std::string& j : journals) {
      EXPECT_EQ(std::rename((kept + "/" + ExtractFileName(j)).c_str(), (data_ + "/P" + ExtractFileName(j)).c_str()), 0);
    }
    return {saves.back(), 0, 0};
  }

  // Saves of T0 and T1 wait in journal files; the last file is moved out,
  // and an open replays the others: the images of the tables' headers in
  // the last are changes to images the chain no longer holds. A save of T2
  // alone waits in a newer chain, and the file is put back.
  std::vector<Integer> OlderChainOfChangesBesideANewer() {
    constexpr Integer kLast = 4, kNewer = 100;
    const std::vector<std::string> journals = FreshFolderWithT0AndT1Waiting(kLast);
    EXPECT_GE(journals.size(), 2u) << "the fixture leaves too few journal files";
    const std::string kept = root_ + "/kept";
    ForceDirectories(kept);
    const std::string last = ExtractFileName(journals.back());
    EXPECT_EQ(std::rename(journals.back().c_str(), (kept + "/" + last).c_str()), 0);
    std::string what;
    const std::optional<std::vector<Integer>> first = FirstRecords(what, nullptr);
    EXPECT_TRUE(first && (*first)[0] < kLast) << what;
    CommitInAChildThatDies([&] { return RewriteFirstRecords({2}, kNewer) == 0 ? 0 : 3; });
    // Under a name of its own: the newer save's journal may have taken its name.
    EXPECT_EQ(std::rename((kept + "/" + last).c_str(), (data_ + "/P" + last).c_str()), 0);
    return {kLast, kLast, kNewer};
  }

  // Opens the folder and reads record 1 of each table with its BLOB whole
  // (what the chain's saves write), then every used block of each table
  // file, none of which may be newer than the file's header (rule 24 of
  // the commit protocol): the generation of record 1 in each table; none
  // when anything was refused or torn (`what` says which).
  std::optional<std::vector<Integer>> FirstRecordsWhole(std::string& what, TffRecoveryReport& report) {
    if (TffResult r = OpenFolder(data_)) {
      what = "folder open answered " + std::to_string(r) + ": " + ffTakeResultText(r);
      engine_.reset();
      return std::nullopt;
    }
    EXPECT_EQ(engine_->DatabaseRecovery(db_, report), 0);
    std::vector<Integer> gens;
    std::vector<Byte> rec(size_t(dict_->GetRecordLength()));
    TffResult r = OpenCursors();
    for (int t = 0; t < kTables && r == 0; ++t) {
      const TffCursorID c = cursors_[size_t(t)];
      r = engine_->CursorSetToBegin(c);
      if (r == 0) r = engine_->RecordGetNext(c, ffsltNone, rec.data());
      if (r != 0) break;
      Integer gen = 0;
      TffInt64 nr{};
      dict_->GetRecordField(1, rec.data(), &gen);
      dict_->GetRecordField(4, rec.data(), &nr);
      const std::string want = Body(1, gen);
      std::string body(want.size(), '\0');
      DWORD got = 0;
      r = engine_->BLOBRead(c, nr, 0, DWORD(body.size()), body.data(), got);
      if (r == 0 && (got != DWORD(want.size()) || body != want)) {
        what = TableName(t) + ": the BLOB of record 1 is of another state";
        engine_.reset();
        return std::nullopt;
      }
      gens.push_back(gen);
    }
    engine_.reset();
    if (r != 0) {
      what = "a read of record 1 answered " + std::to_string(r) + ": " + ffTakeResultText(r);
      return std::nullopt;
    }
    for (const std::string& path : TableFilePaths(data_)) {
      const std::vector<Byte> bytes = FileBytes(path);
      const DWORD lsn = ffGetDW(bytes.data(), ffhdr::LSN), size = ffGetDW(bytes.data(), ffhdr::BlockSize);
      for (UInt64 n = 1; n < ffGetDW(bytes.data(), ffhdr::UsedBlocks) && (n + 1) * size <= bytes.size(); ++n) {
        if (ffGetDW(bytes.data() + n * size, ffhdr::LSN) <= lsn) continue;
        what = path + " holds block " + std::to_string(n) + " written after the state its header names";
        return std::nullopt;
      }
    }
    return gens;
  }

  // Opens the folder on a file system that dies at its `at`th changing
  // operation (losing what was not flushed, with a power cut); false when
  // the open and its close made fewer.
  bool OpenDyingAt(int at, bool powerCut) {
    FaultyFileLayer fs;
    fs.allOps = true;
    fs.mode = FaultyFileLayer::Crash;
    fs.loseUnflushed = powerCut;
    fs.failAt = at;
    engineFS_ = &fs;
    OpenFolder(data_);
    engine_.reset();
    engineFS_ = nullptr;
    return fs.crashed;
  }
};

// A put-back open killed, or its power cut, at each of its file operations
// in turn: the next open serves whole tables with every save, finishing
// the replay the killed one began (rule 33 of the commit protocol). Two
// put-backs a simulation found served torn (long-run seeds 5900093,
// 6100291, 5200009; 5500021):
//  - over a dead save's blocks: once an earlier journal's header counted
//    a block the dead save wrote over, the chain's later image of it was
//    kept out by the dead save's newer LSN, and T0 was served with a block
//    past its header, with no kill at all;
//  - an older chain of change records: a kill left T0 in a state of the
//    chain that no whole header image named by id, and the next open set
//    the chain aside, serving T0 with the chain's blocks past its header.
// (Both rule 34 of the commit protocol.)
TEST_P(PutBackOpenKillTest, TheNextOpenServesWholeTablesWithEverySave) {
  const PutBackKillCase c = GetParam();
  const std::vector<Integer> expected = c.shape == PutBackShape::UnderADeadSave ? ChainPutBackOverADeadSave()
                                                                               : OlderChainOfChangesBesideANewer();
  if (HasFailure()) return;
  const std::string saved = root_ + "/putback";
  std::filesystem::copy(data_, saved);
  bool died = true;
  for (int at = 0; died; ++at) {
    SCOPED_TRACE("the open died at operation " + std::to_string(at));
    std::filesystem::remove_all(data_);
    std::filesystem::copy(saved, data_);
    died = OpenDyingAt(at, c.powerCut);
    std::string what;
    TffRecoveryReport report;
    const std::optional<std::vector<Integer>> after = FirstRecordsWhole(what, report);
    ASSERT_TRUE(after) << what;
    EXPECT_EQ(*after, expected);
    EXPECT_EQ(report.lostCommits, 0);
    if (HasFailure()) return;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Shapes, PutBackOpenKillTest,
    ::testing::Values(PutBackKillCase{"UnderADeadSave_Killed", PutBackShape::UnderADeadSave, false},
                      PutBackKillCase{"UnderADeadSave_PowerCut", PutBackShape::UnderADeadSave, true},
                      PutBackKillCase{"OlderChainOfChanges_Killed", PutBackShape::OlderChainOfChanges, false},
                      PutBackKillCase{"OlderChainOfChanges_PowerCut", PutBackShape::OlderChainOfChanges, true}),
    [](const ::testing::TestParamInfo<PutBackKillCase>& p) { return std::string(p.param.name); });

// Saves of T0 and T1 wait in journal files that are moved out before any
// open; a later session saves T2 alone and dies inside its close, at each
// of the close's file operations in turn (a kill: what was written reaches
// the disk); the files are put back. The next open brings them back,
// serves every save of both, tells no loss and sets nothing aside. Before,
// a death after the close's checkpoint wrote its mark, before the files of
// the journals it covers had all gone, left those journals beside the
// chain put back, which the mark never knew: the mark was taken to fit
// neither, every journal number from the chain's end to the newest of the
// session's was told lost (959 here, where none was), and its journals were
// set aside with the chain.
TEST_F(SetAsideJournalTest, ASessionDeadInItsCloseLeavesNothingToCountBesideAChainPutBack) {
  constexpr Integer kLast = 4, kSaves = 10;
  const std::vector<std::string> journals = FreshFolderWithT0AndT1Waiting(kLast);
  ASSERT_GE(journals.size(), 2u) << "the fixture leaves too few journal files";
  const std::string kept = root_ + "/kept", base = root_ + "/base";
  ForceDirectories(kept);
  for (const std::string& j : journals) {
    ASSERT_EQ(std::rename(j.c_str(), (kept + "/P" + ExtractFileName(j)).c_str()), 0);
  }
  std::filesystem::copy(data_, base);
  // The later session on a file system that dies at its `at`th changing
  // operation: the operations it made before its close, and in all.
  auto session = [&](int at, int* beforeClose) {
    std::filesystem::remove_all(data_);
    std::filesystem::copy(base, data_);
    FaultyFileLayer fs;
    fs.allOps = true;
    fs.mode = FaultyFileLayer::Crash;
    fs.failAt = at;
    engineFS_ = &fs;
    EXPECT_EQ(OpenFolder(data_), 0);
    EXPECT_EQ(OpenCursors(), 0);
    engine_->SetMaxRAM(512);  // every save waits in its journal until the close
    for (Integer g = 100; g < 100 + kSaves; ++g) EXPECT_EQ(RewriteFirstRecords({2}, g), 0);
    if (beforeClose) *beforeClose = fs.ops;
    engine_.reset();
    engineFS_ = nullptr;
    return fs.ops;
  };
  int first = 0;
  const int all = session(-1, &first);
  ASSERT_GT(all, first) << "the close made no file operation";
  for (int at = first; at < all; ++at) {
    SCOPED_TRACE("the session died at operation " + std::to_string(at));
    session(at, nullptr);
    if (HasFailure()) return;
    std::filesystem::copy(kept, data_);
    std::string what;
    TffRecoveryReport report;
    EXPECT_EQ(FirstRecords(what, &report), (std::optional<std::vector<Integer>>{{kLast, kLast, 99 + kSaves}})) << what;
    EXPECT_EQ(report.lostCommits, 0);
    EXPECT_TRUE(SetAside(ffcUnrecoveredSuffix).empty());
    if (HasFailure()) return;
  }
}

// Kills the process at the `k`th removal of a journal file.
class JournalDeleteKiller : public TffFileSystemWrapper {
 public:
  explicit JournalDeleteKiller(int k) : TffFileSystemWrapper(ffDefaultFileSystem()), left_(k) {}
  void Delete(std::string_view name) override {
    target_.Delete(name);
    if (ExtractFileExt(std::string(name)) == std::string(".") + ffcJournalExt && --left_ == 0) _exit(0);
  }

 private:
  int left_;
};

void SetAsideJournalTest::OpenKilledAfterRemoval(const std::string& saved, int k) {
  std::filesystem::remove_all(data_);
  std::filesystem::copy(saved, data_);
  engine_.reset();
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    cfg_ = root_ + "/cfg-child";
    ForceDirectories(cfg_);
    JournalDeleteKiller killer(k);
    OpenOn(killer);
    _exit(5);  // the open removed fewer files
  }
  int status = 0;
  ASSERT_TRUE(WaitForChild(child, status));
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the open did not remove " << k << " files";
}

// The same put-back with FFSTRAN.CFG moved out, so that no mark covers the
// journals the open replays, and the open killed after any of its removals
// of journal files: the next open serves every save and tells no loss. The
// journal the tables held already (the head of the chain put back) goes
// first, as replayed ones do (rule 30 of the commit protocol). Before, it
// went last: a kill among the removals left it with holes after it, and
// the next open told 11 lost and set the rest of the chain aside.
TEST_F(SetAsideJournalTest, AKillAmongTheRemovalsOfAPutBackChainWhoseHeadTheTablesHoldLosesNothing) {
  constexpr Integer kLast = 21;
  const OlderBuildPutBack put = OlderBuildsPutBack(2, kLast);
  if (HasFailure()) return;
  std::vector<Integer> expected = put.aside;
  expected[0] = expected[1] = kLast;
  ASSERT_EQ(std::remove((data_ + "/" + ffcTransConfigName).c_str()), 0);
  const std::string saved = root_ + "/putback";
  std::filesystem::remove_all(saved);
  std::filesystem::copy(data_, saved);
  const size_t files = WaitingJournals().size();
  ASSERT_GE(files, 4u);
  for (int k = 1; k < int(files); ++k) {
    SCOPED_TRACE("killed after removal " + std::to_string(k));
    ASSERT_NO_FATAL_FAILURE(OpenKilledAfterRemoval(saved, k));
    std::string what;
    TffRecoveryReport report;
    const std::optional<std::vector<Integer>> after = FirstRecords(what, &report);
    ASSERT_TRUE(after) << what;
    EXPECT_EQ(*after, expected);
    EXPECT_EQ(report.lostCommits, 0);
    EXPECT_TRUE(SetAside(ffcUnrecoveredSuffix).empty());
    if (HasFailure()) return;
  }
}

// A save to T2 waits in its journal, whose file is moved out while a
// second name of it stays; a process opens the folder (replaying it
// through that name) and dies with saves to T0 waiting in several files.
// Put back, the file holds a journal the folder's mark covers, beside the
// chain that mark started. The open killed after any of its removals of
// journal files: the next open serves both saves and tells no loss.
// Before, the covered file went after the mark the recovery writes, which
// names the chain replayed alone (rule 19h of the commit protocol): a kill
// in between left it beside a mark it no longer fitted, and the next open
// counted the chain the tables hold lost and set its files aside.
TEST_F(SetAsideJournalTest, AKillAmongTheRemovalsLeavesNoJournalTheNewMarkDoesNotCover) {
  std::string journal;
  const std::string kept = root_ + "/kept";
  ASSERT_NO_FATAL_FAILURE(MoveOutASecondNamedJournal(kept, journal));
  constexpr Integer kLast = 21;
  CommitInAChildThatDies([&] {
    engine_->SetMaxRAM(512);  // every commit waits in its journal
    for (Integer g = 2; g <= kLast; ++g) {
      if (RewriteFirstRecords({0}, g) != 0) return 3;
    }
    return 0;
  });
  ASSERT_EQ(std::rename(kept.c_str(), journal.c_str()), 0);
  const std::string saved = root_ + "/putback";
  std::filesystem::remove_all(saved);
  std::filesystem::copy(data_, saved);
  ASSERT_GE(WaitingJournals().size(), 2u) << "the saves to T0 did not wait in several journal files";
  const auto all = FilesIn(data_);
  const auto files = std::count_if(all.begin(), all.end(), [](const std::string& name) {
    return ExtractFileExt(name) == std::string(".") + ffcJournalExt;
  });
  for (int k = 1; k <= files; ++k) {
    SCOPED_TRACE("killed after removal " + std::to_string(k));
    ASSERT_NO_FATAL_FAILURE(OpenKilledAfterRemoval(saved, k));
    std::string what;
    TffRecoveryReport report;
    EXPECT_EQ(FirstRecords(what, &report), (std::optional<std::vector<Integer>>{{kLast, 0, 5}})) << what;
    EXPECT_EQ(report.lostCommits, 0);
    EXPECT_TRUE(SetAside(ffcUnrecoveredSuffix).empty());
    if (HasFailure()) return;
  }
}

// A file under a journal's name whose full path is longer than a file
// record takes, left in an alias's folder by anyone who may write there:
// the server starts, its start-up check passes over the file (or sets it
// aside), and the folder's commits are served.
TEST_F(SetAsideJournalTest, AFileUnderAJournalsNameWithALongPathStopsNoServerStart) {
  const Integer acknowledged = CrashWithWaitingJournals(3);
  const std::string planted =
      data_ + "/" + std::string(250 - 1 - std::strlen(ffcJournalExt), 'p') + "." + ffcJournalExt;
  ASSERT_GT(planted.size(), 255u);
  std::ofstream(planted).put('x');
  ASSERT_TRUE(std::filesystem::exists(planted));
  WriteText(home_ + "/FFAlias.sc$", "Data;" + data_ + "\n");
  Make();
  try {
    engine_->Startup();
  } catch (const std::exception& e) {
    ADD_FAILURE() << "the server did not start: " << e.what();
  }
  engine_.reset();
  std::string what;
  EXPECT_EQ(OpenAndHeld(what), std::optional<Integer>(acknowledged)) << what;
}


// How a journal in a chain of waiting ones leaves the recovery's reach.
struct ChainBreak {
  const char* name;
  bool root;  // needs root to give the file away
  bool middle;  // the file in the middle of the chain, not the first
  std::function<void(const std::string& journal, const std::string& out)> take;
};

void PrintTo(const ChainBreak& b, std::ostream* os) { *os << b.name; }

std::vector<ChainBreak> ChainBreaks() {
  return {
      {"FirstMovedOut", false, false,
       [](const std::string& j, const std::string& out) { ASSERT_EQ(std::rename(j.c_str(), out.c_str()), 0) << j; }},
      {"MiddleHandedToAnotherUser", true, true,
       [](const std::string& j, const std::string&) { ASSERT_EQ(chown(j.c_str(), kStrangerUid, kStrangerGid), 0) << j; }},
      {"MiddleDamaged", false, true,
       [](const std::string& j, const std::string&) {
         const TffJournalFile f = ffParseJournalFile(FileBytes(j));
         ASSERT_FALSE(f.journals.empty());
         std::vector<Byte> bytes = FileBytes(j);
         // A byte of the first record's block, past its header.
         bytes[f.journals.front().recordsAt + size_t(ffcJournalRecordHeader) + 100] ^= 0x5A;
         PutFileBytes(j, bytes);
       }},
  };
}

// Twenty commits wait and one journal file of them leaves the recovery's
// reach; the folder as it is then is kept in `saved_`.
class ServerStartLossTest : public SetAsideJournalTest, public ::testing::WithParamInterface<ChainBreak> {
 protected:
  void SetUp() override {
    SetAsideJournalTest::SetUp();
    if (GetParam().root && geteuid() != 0) GTEST_SKIP() << "needs root to give a file to another user";
    CrashWithWaitingJournals(20);
    const std::vector<std::string> journals = WaitingJournals();
    ASSERT_GE(journals.size(), 3u) << "the fixture leaves too few journal files to set some aside";
    GetParam().take(GetParam().middle ? journals[journals.size() / 2] : journals.front(), root_ + "/out.FF$");
    saved_ = root_ + "/saved";
    ASSERT_EQ(system(("cp -a '" + data_ + "' '" + saved_ + "'").c_str()), 0);
  }
  void Restore() {
    ASSERT_EQ(system(("rm -rf '" + data_ + "' && cp -a '" + saved_ + "' '" + data_ + "'").c_str()), 0);
  }

  // The loss the folder's open reports and the words its log tells it in.
  struct Told {
    Integer lost = 0;
    std::string words;
  };
  Told OpenTells() {
    std::filesystem::remove(home_ + "/FFAlias.sc$");  // no start-up check before the open
    std::string what;
    TffRecoveryReport report;
    Outcome outcome{};
    EXPECT_TRUE(OpenAndHeld(what, outcome, &report)) << what;
    const std::string log = log_.All();
    const size_t at = log.find("  " + std::to_string(report.lostCommits) + " commit(s) could not be recovered");
    Told told{report.lostCommits, {}};
    if (at != std::string::npos) told.words = log.substr(at + 2, log.find('\n', at) - at - 2);
    return told;
  }

  // The server's start-up check of the folder as the alias "Data", as the
  // server program runs it: no event log, each notice a line of its
  // output (`notices`); `dies`, the process ends at the first notice that
  // tells a loss, as a kill there. Runs in a child process.
  void ServerStarts(bool notices, bool dies) {
    WriteText(home_ + "/FFAlias.sc$", "Data;" + data_ + "\n");
    engine_.reset();
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      Make(false, false);
      const std::string out = root_ + "/notices";
      if (notices) {
        engine_->OnNotice = [&](const std::string& line) {
          std::ofstream(out, std::ios::app) << line << "\n";
          if (dies && line.find("could not be recovered") != std::string::npos) _exit(0);
        };
      }
      TffRecoveryEngine check;
      check.CheckFolder(*engine_, "Data", data_);
      engine_.reset();
      _exit(dies ? 3 : 0);
    }
    int status = 0;
    ASSERT_TRUE(WaitForChild(child, status));
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the check did not end where the test ends it";
  }
  // The lines the server's checks noticed, taken.
  std::string TakeNotices() {
    const std::string path = root_ + "/notices";
    std::ifstream in(path);
    std::string text((std::istreambuf_iterator<char>(in)), {});
    std::filesystem::remove(path);
    return text;
  }

  std::string saved_;
};

// The server's start finds the folder of an alias as its open would: it
// tells the administrator, on its output with no event log, the loss in
// the open's own words (commits, files, tables, the way back), and the
// folder's next open has nothing left to tell. Before, a start without an
// event log told nothing of the files set aside past the break, or only
// the commits of another user's journal, and cleared its decision: the
// next open counted 0 for a loss nobody heard.
TEST_P(ServerStartLossTest, TellsTheLossTheFoldersOpenTells) {
  const Told open = OpenTells();
  ASSERT_GT(open.lost, 0);
  ASSERT_FALSE(open.words.empty()) << log_.All();
  Restore();
  ServerStarts(true, false);
  const std::string notices = TakeNotices();
  EXPECT_EQ(Count(notices, "could not be recovered"), 1u) << notices;
  EXPECT_NE(notices.find("alias \"Data\": " + open.words + "\n"), std::string::npos)
      << "told: " << notices << "\nthe open tells: " << open.words;
  EXPECT_EQ(OpenTells().lost, 0) << "told once, the loss is told again";
}

// A start that told the loss to nobody (no event log and no one to notice)
// or was killed as it told it: the folder's next open, or the next start,
// tells the loss the open would have told at first. Before, the check
// cleared its decision whatever became of the words.
TEST_P(ServerStartLossTest, LeavesALossNobodyHeardToTheNext) {
  const Told open = OpenTells();
  ASSERT_GT(open.lost, 0);
  const struct {
    const char* what;
    bool notices;
    bool dies;
    bool nextIsStart;
  } cases[] = {
      {"told nobody, then an open", false, false, false},
      {"killed as it told, then an open", true, true, false},
      {"told nobody, then a start", false, false, true},
      {"killed as it told, then a start", true, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Restore();
    ServerStarts(c.notices, c.dies);
    TakeNotices();
    if (c.nextIsStart) {
      ServerStarts(true, false);
      const std::string notices = TakeNotices();
      EXPECT_NE(notices.find(" " + std::to_string(open.lost) + " commit(s) could not be recovered"), std::string::npos)
          << notices;
    } else {
      EXPECT_EQ(OpenTells().lost, open.lost);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Breaks, ServerStartLossTest, ::testing::ValuesIn(ChainBreaks()),
                         [](const auto& info) { return std::string(info.param.name); });
