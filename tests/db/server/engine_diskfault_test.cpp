// An engine on a disk that fills up or starts failing: what a commit answers
// is what the next start shows, and a full disk still lets pages be deleted.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "table_ops.h"

namespace {

class EngineDiskFaultTest : public FaultyTableOps {
 protected:
  // The K values through the "ByK" index.
  std::vector<Integer> Keys() {
    const TffCursorID c = Open("P", "ByK");
    std::vector<Integer> ks;
    for (Integer k = Next(c); k >= 0; k = Next(c)) ks.push_back(k);
    EXPECT_EQ(Count(c), Integer(ks.size()));
    EXPECT_EQ(engine_->CursorClose(c), 0);
    return ks;
  }
};

// Every file operation fails from operation N on, for every N of a commit
// and of the shutdown after it: after the next start the record is there
// exactly when the commit answered done. A journal that reached its file
// whole is replayed by that start unless it was taken back, so a commit
// whose journal nothing could take back has to answer done.
TEST_F(EngineDiskFaultTest, ACommitIsThereAfterTheRestartExactlyWhenItAnsweredDone) {
  ASSERT_EQ(engine_->TableBuild(db_, true, "P", false, dict_), 0);
  {
    const TffCursorID c = Open("P", "ByK");
    for (Integer k = 1; k <= 3; ++k) ASSERT_EQ(Insert(c, k, "s" + std::to_string(k)), 0);
    ASSERT_EQ(engine_->CursorClose(c), 0);
  }
  struct Case {
    const char* what;
    bool failSafe;  // a journal with before images, taken at the start
  };
  const Case cases[] = {{"commit", false}, {"fail-safe commit", true}};
  Integer key = 100;
  int answeredDone = 0, answeredFailed = 0;
  for (const Case& cs : cases) {
    for (int at = 0;; ++at, ++key) {
      SCOPED_TRACE(std::string(cs.what) + ", every operation failing from " + std::to_string(at));
      Restart();
      const std::vector<Integer> before = Keys();
      const TffCursorID c = Open("P", "ByK");
      faulty_.Reset();
      faulty_.allOps = true;
      faulty_.mode = FaultyFileLayer::Fail;
      faulty_.failAll = true;
      faulty_.failAt = at;
      bool done = false;
      if (engine_->TransactionStart(db_, cs.failSafe) == 0) {
        if (Insert(c, key, "k" + std::to_string(key)) == 0) {
          done = engine_->TransactionCommit(db_) == 0;
        } else {
          engine_->TransactionRollback(db_);
        }
      }
      (done ? answeredDone : answeredFailed)++;
      engine_->CursorClose(c);
      Shutdown();  // on the failing disk too
      const bool hit = faulty_.failed;
      faulty_.Reset();
      Restart();
      std::vector<Integer> want = before;
      if (done) want.push_back(key);
      ASSERT_EQ(Keys(), want) << (done ? "the commit answered done" : "the commit answered a failure");
      if (!hit) break;  // past the last operation of the commit and the shutdown
    }
  }
  EXPECT_GT(answeredDone, 0);
  EXPECT_GT(answeredFailed, 0);
}

// One file operation of a transaction fails, at every N in turn, and the
// client, told so, rolls back and saves again on a disk that works again;
// then the process dies. After the next start each save is there exactly
// when it answered done: an error leaves nothing behind (a transaction level
// that outlives its rollback) in which a later save could be answered done
// without reaching the disk.
TEST_F(EngineDiskFaultTest, ASaveAfterAFailedOneIsKeptExactlyWhenItAnsweredDone) {
  ASSERT_EQ(engine_->TableBuild(db_, true, "P", false, dict_), 0);
  {
    const TffCursorID c = Open("P", "ByK");
    for (Integer k = 1; k <= 3; ++k) ASSERT_EQ(Insert(c, k, "s" + std::to_string(k)), 0);
    ASSERT_EQ(engine_->CursorClose(c), 0);
  }
  Integer key = 100;
  int secondDone = 0;
  for (int at = 0;; ++at, key += 2) {
    SCOPED_TRACE("operation " + std::to_string(at) + " failing");
    Restart();
    const std::vector<Integer> before = Keys();
    const TffCursorID c = Open("P", "ByK");
    faulty_.Reset();
    faulty_.allOps = true;
    faulty_.mode = FaultyFileLayer::Fail;
    faulty_.failAt = at;
    const auto save = [&](Integer k) {
      if (engine_->TransactionStart(db_, false) != 0) return false;
      if (Insert(c, k, "k" + std::to_string(k)) == 0 && engine_->TransactionCommit(db_) == 0) return true;
      engine_->TransactionRollback(db_);
      return false;
    };
    const bool first = save(key);
    const bool hit = faulty_.failed;
    const bool second = save(key + 1);
    secondDone += second ? 1 : 0;
    // Killed here: nothing more reaches the disk.
    faulty_.mode = FaultyFileLayer::Crash;
    faulty_.failAt = faulty_.ops;
    engine_->CursorClose(c);
    Shutdown();
    faulty_.Reset();
    Restart();
    std::vector<Integer> want = before;
    if (first) want.push_back(key);
    if (second) want.push_back(key + 1);
    ASSERT_EQ(Keys(), want) << "first save " << (first ? "done" : "failed") << ", second "
                            << (second ? "done" : "failed");
    if (!hit) break;
  }
  EXPECT_GT(secondDone, 0);
}

// Pages of many sizes, saved while the disk had room, are all deleted once it
// has none left, each in a commit of its own, and stay deleted: the journals
// and checkpoints of a delete must need no new room on the disk.
TEST_F(EngineDiskFaultTest, EveryPageIsDeletedOnAFullDisk) {
  TffDataDictionary d(4096);
  ASSERT_NO_FATAL_FAILURE(BuildKeyAndBLOB(d, "Pages"));
  const TffCursorID c = Open("Pages", "ByK");
  const size_t sizes[] = {200, 70000, 900, 30000, 5000, 90000, 100, 12000, 50000, 3000, 90000, 400, 150000, 70000};
  std::vector<Byte> rec(size_t(d.GetRecordLength()));
  for (size_t i = 0; i < std::size(sizes); ++i) {
    const std::string text(sizes[i], char('a' + i));
    TffInt64 blob;
    ASSERT_EQ(engine_->BLOBCreate(c, blob), 0);
    ASSERT_EQ(engine_->BLOBWrite(c, blob, 0, DWORD(text.size()), text.data()), 0);
    d.InitRecord(rec.data());
    const Integer k = Integer(i);
    d.SetRecordField(0, rec.data(), &k);
    d.SetRecordField(1, rec.data(), &blob);
    ASSERT_EQ(engine_->RecordInsert(c, ffsltNone, rec.data()), 0);
  }
  faulty_.Reset();
  faulty_.diskFull = true;
  {
    // What a save adds needs new room: refused, 9475 "Insufficient disk space."
    const std::string big(100000, 'z');
    TffInt64 blob;
    ASSERT_EQ(engine_->TransactionStart(db_, false), 0);
    ASSERT_EQ(engine_->BLOBCreate(c, blob), 0);
    ASSERT_EQ(engine_->BLOBWrite(c, blob, 0, DWORD(big.size()), big.data()), 0);
    EXPECT_EQ(engine_->TransactionCommit(db_), 9475);
    engine_->TransactionRollback(db_);
  }
  ASSERT_EQ(engine_->CursorSetToBegin(c), 0);
  for (size_t i = 0; i < std::size(sizes); ++i) {
    SCOPED_TRACE("page " + std::to_string(i) + " of " + std::to_string(sizes[i]) + " bytes");
    ASSERT_EQ(engine_->RecordGetNext(c, ffsltNone, rec.data()), 0);
    ASSERT_EQ(engine_->RecordDelete(c, nullptr), 0);
  }
  EXPECT_EQ(Count(c), 0);
  ASSERT_EQ(engine_->CursorClose(c), 0);
  Shutdown();  // the folder closes on the full disk: its checkpoint needs no room
  faulty_.Reset();
  Restart();
  const TffCursorID again = Open("Pages", "ByK");
  EXPECT_EQ(Count(again), 0);
}

// Outside a transaction each BLOB operation commits on its own. On a full
// disk a commit that needs new room fails: the operation answers that
// failure (9475), not done, and the BLOB stays as it was.
TEST_F(EngineDiskFaultTest, ABLOBOperationOnAFullDiskAnswersItsFailedCommit) {
  TffDataDictionary d(4096);
  ASSERT_NO_FATAL_FAILURE(BuildKeyAndBLOB(d, "Pages"));
  const TffCursorID c = Open("Pages", "ByK");
  const std::string small(100, 's');
  TffInt64 blob;
  ASSERT_EQ(engine_->BLOBCreate(c, blob), 0);
  ASSERT_EQ(engine_->BLOBWrite(c, blob, 0, DWORD(small.size()), small.data()), 0);
  faulty_.Reset();
  faulty_.diskFull = true;
  const std::string big(100000, 'b');
  EXPECT_EQ(engine_->BLOBWrite(c, blob, 0, DWORD(big.size()), big.data()), 9475);
  EXPECT_EQ(engine_->BLOBWrite(c, blob, DWORD(small.size()), DWORD(big.size()), big.data()), 9475);
  faulty_.Reset();
  DWORD length = 0;
  ASSERT_EQ(engine_->BLOBGetLength(c, blob, length), 0);
  EXPECT_EQ(length, DWORD(small.size()));
  std::string back(small.size(), '\0');
  DWORD got = 0;
  ASSERT_EQ(engine_->BLOBRead(c, blob, 0, DWORD(back.size()), back.data(), got), 0);
  EXPECT_EQ(back, small);
  ASSERT_EQ(engine_->CursorClose(c), 0);
}

// Users of a server that checks log-ins, writing through an alias while
// its disk is full: the commit's refusal names no folder of the server to
// a user who may not administer it (an administrator may see them); and
// every request that then meets the spoilt transaction is told why, not
// only the code.
TEST_F(EngineDiskFaultTest, AFullDisksRefusalNamesNoFolderAndWhatFollowsItSaysWhy) {
  Shutdown();
  engine_ = std::make_unique<TffServerEngine>(nullptr, &faulty_);
  engine_->SetConfigDir(cfg_);
  WriteText(home_ + "/server.sc", "UseLogin=yes\n");
  engine_->SetScriptFile(home_ + "/server.sc");
  engine_->Startup();
  ASSERT_EQ(engine_->SetUserPassword(TffServerEngine::AdminUserID(), "a-pass"), 0);
  ASSERT_EQ(engine_->AddUser("writer", "", "", "w-pass", ffurRead | ffurInsert | ffurUpdate | ffurDelete), 0);
  const TffClientID admin = Login(TffServerEngine::AdminUserID(), "a-pass");
  const TffClientID writer = Login("writer", "w-pass");
  clients_ = {admin, writer};
  ASSERT_EQ(engine_->DatabaseAddAlias("Data", data_, false, admin), 0);
  TffDataDictionary d(4096);
  TffDatabaseID adminDb = 0;
  ASSERT_EQ(engine_->DatabaseOpen(admin, "Data", omReadWrite, smShared, 5000, adminDb), 0);
  db_ = adminDb;
  ASSERT_NO_FATAL_FAILURE(BuildKeyAndBLOB(d, "Pages"));
  const struct {
    const char* user;
    TffClientID client;
    bool mayLearnFolders;
  } users[] = {{"writer", writer, false}, {"Admin", admin, true}};
  for (const auto& u : users) {
    SCOPED_TRACE(u.user);
    TffDatabaseID db = 0;
    ASSERT_EQ(engine_->DatabaseOpen(u.client, "Data", omReadWrite, smShared, 5000, db), 0);
    const TffCursorID c = Open("Pages", "ByK", db);
    const std::string big(100000, 'z');
    TffInt64 blob;
    // What the client may do next in the transaction a failed commit left:
    // each is refused, with words.
    const struct {
      const char* what;
      std::function<TffResult()> run;
    } next[] = {
        {"a commit", [&] { return engine_->TransactionCommit(db); }},
        {"a write", [&] { return engine_->BLOBCreate(c, blob); }},
        {"a start", [&] { return engine_->TransactionStart(db, false); }},
    };
    for (const auto& n : next) {
      SCOPED_TRACE(n.what);
      ASSERT_EQ(engine_->TransactionStart(db, false), 0);
      ASSERT_EQ(engine_->BLOBCreate(c, blob), 0);
      ASSERT_EQ(engine_->BLOBWrite(c, blob, 0, DWORD(big.size()), big.data()), 0);
      faulty_.diskFull = true;
      ASSERT_EQ(engine_->TransactionCommit(db), 9475);
      faulty_.Reset();
      const std::string said = ffTakeResultText(9475);
      EXPECT_NE(said, "");
      if (!u.mayLearnFolders) {
        EXPECT_EQ(said.find(data_), std::string::npos) << said;
        EXPECT_EQ(said.find('/'), std::string::npos) << said;
        EXPECT_NE(said.find("Data"), std::string::npos) << said;
      }
      EXPECT_EQ(n.run(), 15443);
      EXPECT_NE(ffTakeResultText(15443), "");
      EXPECT_EQ(engine_->TransactionRollback(db), ffrcNoTransaction);
    }
    ASSERT_EQ(engine_->CursorClose(c), 0);
  }
}

}  // namespace
