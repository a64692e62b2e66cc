// The server's start-up check answered Rollback over the journals of
// fail-safe commits that a process left waiting: every table goes back to
// exactly the state before those commits (records, both indexes, BLOBs),
// and the next open serves it; where that cannot be, the check refuses
// and writes nothing.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "db/server/ffsrjour.h"
#include "table_state_fixture.h"

namespace {

// A file layer on which journal files cannot be removed, as when a
// person made them undeletable.
class UndeletableJournals : public TffFileSystemWrapper {
 public:
  UndeletableJournals() : TffFileSystemWrapper(ffDefaultFileSystem()) {}
  void Delete(std::string_view name) override {
    if (ExtractFileExt(std::string(name)) == std::string(".") + ffcJournalExt) {
      ffRaiseServer(fferrWriteFailed, {std::string(name), 1, "Operation not permitted"});
    }
    TffFileSystemWrapper::Delete(name);
  }
};

// The generation of every record of every table.
using Generations = std::vector<std::map<Integer, Integer>>;

class RollbackTest : public TableStateTest {
 protected:
  // Opens the folder and reads every table whole: the generations, or
  // none (`what` says why) when anything was refused or wrong.
  std::optional<Generations> Held(std::string& what) {
    if (TffResult r = OpenFolder(data_)) {
      what = "folder open answered " + std::to_string(r) + ": " + ffTakeResultText(r);
      engine_.reset();
      return std::nullopt;
    }
    if (ReadAll(what) != Outcome::Exact) {
      engine_.reset();
      return std::nullopt;
    }
    Generations held(kTables);
    std::vector<Byte> rec(size_t(dict_->GetRecordLength()));
    for (int t = 0; t < kTables; ++t) {
      const TffCursorID c = cursors_[size_t(t)];
      EXPECT_EQ(engine_->CursorSwitchToIndex(c, "ByID", 0, false), 0);
      EXPECT_EQ(engine_->CursorSetToBegin(c), 0);
      while (engine_->RecordGetNext(c, ffsltNone, rec.data()) == 0) {
        Integer id = 0, gen = 0;
        dict_->GetRecordField(0, rec.data(), &id);
        dict_->GetRecordField(1, rec.data(), &gen);
        held[size_t(t)][id] = gen;
      }
    }
    engine_.reset();
    return held;
  }

  // `journals` fail-safe transactions (the i-th over `span` tables from
  // table i % `tables` on, two records of each and their BLOBs
  // rewritten), then `ordinary` commits that are not fail-safe, over every
  // table, in a process that then ends: every one of them waits in its
  // journal.
  void FailSafeCommitsAndDie(int journals, int tables, int span, int ordinary = 0) {
    CommitInAChildThatDies([&] {
      engine_->SetMaxRAM(512);  // no checkpoint: the commits wait
      for (int i = 0; i < journals; ++i) {
        if (engine_->TransactionStart(db_, true) != 0) return 3;
        for (int k = 0; k < span; ++k) {
          const int t = (i + k) % tables;
          for (Integer id : {Integer(i * 5 % kRecords + 1), Integer((i * 5 + 3) % kRecords + 1)}) {
            if (RewriteRecord(t, id, 100 + i) != 0) return 3;
          }
        }
        if (engine_->TransactionCommit(db_) != 0) return 3;
      }
      for (int i = 0; i < ordinary; ++i) {
        if (Commit(200 + i) != 0) return 4;
      }
      return 0;
    });
  }

  // The server's start (the folder as its alias "Data"), every question
  // of a complete journal answered `commit`: the texts of the refusals it
  // logged.
  std::vector<std::string> StartAnswering(bool commit) {
    WriteText(home_ + "/FFAlias.sc$", "Data;" + data_ + "\n");
    Make();
    std::vector<std::string> refusals;
    engine_->OnJournalDialog = [&](const TffJournalCase& c) {
      if (c.kind == jkUnprocessable || c.kind == jkReplayFailed) refusals.push_back(c.exceptionText);
      return c.kind == jkComplete ? commit : true;
    };
    engine_->Startup();
    engine_.reset();
    return refusals;
  }
};

TEST_F(RollbackTest, ARollbackGivesExactlyTheStateBeforeTheCommitsItUndoes) {
  // Transactions of one table each and of two: a table's headers name the
  // other tables its commit wrote, which a half undone one no longer fits.
  const struct {
    int journals;
    int tables;
    int span;  // the tables each transaction writes
  } cases[] = {{2, 1, 1}, {3, 1, 1}, {4, 2, 1}, {6, 3, 1}, {6, 3, 2}};
  // Each case from one folder of 8 commits closed cleanly.
  MakeFolder(8);
  const std::string clean = root_ + "/clean";
  std::filesystem::copy(data_, clean);
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.journals) + " journals over " + std::to_string(c.tables) + " table(s), " +
                 std::to_string(c.span) + " a transaction");
    engine_.reset();
    std::filesystem::remove_all(data_);
    std::filesystem::copy(clean, data_);
    std::string what;
    const std::optional<Generations> before = Held(what);
    ASSERT_TRUE(before) << what;
    FailSafeCommitsAndDie(c.journals, c.tables, c.span);
    ASSERT_EQ(WaitingJournals().size(), size_t(c.journals));
    const std::vector<std::string> refusals = StartAnswering(false);
    EXPECT_TRUE(refusals.empty()) << refusals.front();
    const std::optional<Generations> after = Held(what);
    if (!after) {
      ADD_FAILURE() << what;
      continue;
    }
    EXPECT_EQ(*after, *before) << "a state no history wrote";
    EXPECT_TRUE(WaitingJournals().empty());
    // The folder goes on from there: a save and a clean close, then an
    // open that serves every table.
    CommitOn(data_, 9, 9);
    ASSERT_TRUE(Held(what)) << what;
  }
}

// An ordinary commit waits after the fail-safe ones: it holds no before
// images, and its after images may be built on theirs, so they cannot be
// undone beneath it. The Rollback is refused with words, no byte of the
// folder written, and the journals wait for an answer that can be kept.
TEST_F(RollbackTest, ARollbackBeneathAnOrdinaryCommitIsRefusedWritingNothing) {
  MakeFolder(8);
  FailSafeCommitsAndDie(2, 2, 1, 1);
  std::map<std::string, std::vector<Byte>> files;
  for (const std::string& name : FilesIn(data_)) files[name] = FileBytes(data_ + "/" + name);
  const std::vector<std::string> refusals = StartAnswering(false);
  ASSERT_EQ(refusals.size(), 1u);
  EXPECT_NE(refusals.front().find("cannot be rolled back"), std::string::npos) << refusals.front();
  EXPECT_EQ(refusals.front().find("backup"), std::string::npos) << refusals.front();
  for (const std::string& name : FilesIn(data_)) {
    if (name == "FFMODES.TMP") continue;
    EXPECT_TRUE(files.count(name) != 0 && files[name] == FileBytes(data_ + "/" + name)) << name << " written";
  }
  EXPECT_EQ(files.size(), FilesIn(data_).size());
  // Answered Commit, every commit is kept.
  EXPECT_TRUE(StartAnswering(true).empty());
  std::string what;
  const std::optional<Generations> held = Held(what);
  ASSERT_TRUE(held) << what;
  EXPECT_EQ((*held)[0].at(1 + 200 % kRecords), 200);
}

// The journals rolled back stay behind, complete, where they cannot be
// removed (or a stop came first): the mark the rollback wrote covers them,
// and the next open serves the tables as the rollback left them, which the
// folder's record names, rather than take FFSTRAN.CFG for one from another
// moment.
TEST_F(RollbackTest, RolledBackJournalsLeftBehindDoNotRefuseTheNextOpen) {
  MakeFolder(8);
  std::string what;
  const std::optional<Generations> before = Held(what);
  ASSERT_TRUE(before) << what;
  FailSafeCommitsAndDie(3, 2, 1);
  const size_t waiting = WaitingJournals().size();
  ASSERT_EQ(waiting, 3u);
  UndeletableJournals undeletable;
  engineFS_ = &undeletable;
  EXPECT_TRUE(StartAnswering(false).empty());
  engineFS_ = nullptr;
  size_t left = 0;
  for (const std::string& name : FilesIn(data_)) left += ExtractFileExt(name) == std::string(".") + ffcJournalExt;
  ASSERT_GE(left, waiting) << "the journals were removed: nothing is left to meet";
  const std::optional<Generations> after = Held(what);
  ASSERT_TRUE(after) << what;
  EXPECT_EQ(*after, *before);
}

}  // namespace
