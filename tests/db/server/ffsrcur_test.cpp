/*
 * Drives server cursors through the engine's calls on a small keyed table: positioning by key,
 * range and bookmark, reading and modifying beside a second cursor, BLOBs, transactions, record
 * and table locks, index drops, sorting, copying and the statistics reply. Each test starts from
 * the CursorOps fixture, which builds table "T" from the fixture's dictionary and opens two
 * cursors, a_ and b_, on its index "ByK" holding keys 10, 20 and 30. The TableOps helpers Next,
 * Prior, Current and Count give a K value or a result code as a negative number, so one Integer
 * carries either answer. Tests check result codes, some of them as plain numbers.
 */
#include "db/server/ffsrcur.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>

#include "platform/rtl/clock.h"
#include "table_ops.h"

namespace {

class CursorOps : public TableOps {
 protected:
  // Both cursors are opened before any record exists, and a_ inserts all three keys, so b_ sees
  // only rows another cursor added.
  void SetUp() override {
    TableOps::SetUp();
    ASSERT_EQ(engine_->TableBuild(db_, false, "T", false, dict_), 0);
    a_ = Open("T", "ByK");
    b_ = Open("T", "ByK");
    for (Integer k : {10, 20, 30}) ASSERT_EQ(Insert(a_, k, std::to_string(k)), 0);
  }
  // Seeks cursor c to the key KKey builds from k, by exact match unless another action is given;
  // key stays alive until the call returns.
  TffResult SetToKey(TffCursorID c, Integer k, TffSearchKeyAction a = skaEqual) {
    const auto key = KKey(k);
    return engine_->CursorSetToKey(c, a, true, 0, 0, key.data());
  }
  // The two cursors the fixture opens, both on "ByK" of "T".
  TffCursorID a_ = 0, b_ = 0;
};

// The behaviours of one cursor beside another on keys 10, 20, 30 of a
// unique index, step by step: each step's answer (a K value, or a result
// code as a negative number).
TEST_F(CursorOps, CursorsOnAUniqueIndex) {
  // One step: a label for failures, the action, and the answer wanted as a K value or a negated
  // result code.
  struct Step {
    const char* what;
    std::function<Integer()> run;
    Integer want;
  };
  const auto key10 = KKey(10), key30 = KKey(30);
  // The steps run in order on the same two cursors, each starting where the one before left them;
  // a call's result code is negated, so 0 still means success and a failure reads as a negative
  // number, as with the helpers.
  const std::vector<Step> steps{
      {"A finds 20", [&] { return -SetToKey(a_, 20); }, 0},
      {"A's next is the key found", [&] { return Next(a_); }, 20},
      {"B finds and deletes 20",
       [&] {
         EXPECT_EQ(SetToKey(b_, 20), 0);
         EXPECT_EQ(Next(b_), 20);
         // b_ deletes key 20 while a_ still sits on it.
         return -engine_->RecordDelete(b_, nullptr);
       },
       0},
      {"A reads its deleted record", [&] { return Current(a_); }, -ffrcRecDeleted},
      {"A's next is the following key", [&] { return Next(a_); }, 30},
      {"A at the end", [&] { return Next(a_); }, -ffrcEOF},
      {"a key violation is refused", [&] { return -Insert(b_, 30, "x"); }, -ffrcKeyViol},
      {"a null required field is refused", [&] { return -Insert(b_, std::nullopt, "y"); }, -ffrcRequiredField},
      {"neither changed the count", [&] { return Count(b_); }, 2},
      {"more keys", [&] { return -(Insert(b_, 20, "b") + Insert(b_, 25, "c")); }, 0},
      {"an exclusive range 10..30",
       [&] { return -engine_->CursorSetRange(a_, true, 0, 0, key10.data(), false, 0, 0, key30.data(), false); }, 0},
      {"range: first", [&] { return Next(a_); }, 20},
      {"range: second", [&] { return Next(a_); }, 25},
      {"range: the exclusive end stops", [&] { return Next(a_); }, -ffrcEOF},
      {"range backwards from the end", [&] { return Prior(a_); }, 25},
      {"range backwards: second", [&] { return Prior(a_); }, 20},
      {"range backwards: the exclusive start stops", [&] { return Prior(a_); }, -ffrcBOF},
      {"the range counts its keys", [&] { return Count(a_); }, 2},
      {"an insert outside the range leaves A where it was",
       [&] {
         // a_ had stopped before the range's start, so Next reads 20 again; inserting 40, which
         // lies outside the range, must not move it.
         EXPECT_EQ(Next(a_), 20);
         EXPECT_EQ(Insert(a_, 40, "d"), 0);
         return Current(a_);
       },
       20},
      {"without the range", [&] { return -engine_->CursorResetRange(a_); }, 0},
      {"the whole table", [&] { return Count(a_); }, 5},
  };
  // Each failure names the step that failed.
  for (const Step& s : steps) EXPECT_EQ(s.run(), s.want) << s.what;
}

TEST_F(CursorOps, SetToKeyLeavesTheCursorOnTheCrackBeforeTheKey) {
  // skaGreaterEqual on 15 puts the cursor on the crack before 20, so there is no current record
  // until Next reads 20.
  EXPECT_EQ(SetToKey(a_, 15, skaGreaterEqual), 0);
  EXPECT_EQ(Current(a_), -ffrcNoCurrRec);
  EXPECT_EQ(Next(a_), 20);
  // skaGreater on 20 puts the cursor before 30.
  EXPECT_EQ(SetToKey(a_, 20, skaGreater), 0);
  EXPECT_EQ(Next(a_), 30);
  // An exact search that fails answers ffrcNotFound and sends the cursor to the beginning, so Next
  // gives the first key, 10.
  EXPECT_EQ(SetToKey(a_, 15), ffrcNotFound);
  EXPECT_EQ(Next(a_), 10) << "a failed exact search goes to the beginning";
}

TEST_F(CursorOps, BookmarksComeBackAndSurviveTheirRecord) {
  ASSERT_EQ(SetToKey(a_, 20), 0);
  ASSERT_EQ(Next(a_), 20);
  Integer size = 0;
  // The engine gives the bookmark size, and each buffer is made that large.
  ASSERT_EQ(engine_->CursorGetBookmarkSize(a_, size), 0);
  std::vector<Byte> bm(static_cast<size_t>(size)), end(static_cast<size_t>(size)), bad;
  ASSERT_EQ(engine_->CursorGetBookmark(a_, bm.data()), 0);
  ASSERT_EQ(engine_->CursorSetToEnd(a_), 0);
  ASSERT_EQ(engine_->CursorGetBookmark(a_, end.data()), 0);
  Integer cmp = 0;
  // The bookmark on 20 compares below the one taken at the end.
  EXPECT_EQ(engine_->CursorCompareBookmarks(a_, bm.data(), end.data(), cmp), 0);
  EXPECT_LT(cmp, 0);
  ASSERT_EQ(engine_->CursorSetToBookmark(a_, bm.data()), 0);
  EXPECT_EQ(Current(a_), 20);

  bad = bm;
  // One bit is flipped at byte 25, which the test treats as part of the key; the engine refuses
  // the changed bookmark with ffrcBookmarksDiffer.
  bad[25] ^= 1;  // a key byte
  EXPECT_EQ(engine_->CursorSetToBookmark(a_, bad.data()), ffrcBookmarksDiffer);

  // The bookmarked record goes: the bookmark leads to where it was.
  ASSERT_EQ(SetToKey(b_, 20), 0);
  ASSERT_EQ(Next(b_), 20);
  ASSERT_EQ(engine_->RecordDelete(b_, nullptr), 0);
  ASSERT_EQ(engine_->CursorSetToBookmark(a_, bm.data()), 0);
  EXPECT_EQ(Current(a_), -ffrcRecDeleted);
  EXPECT_EQ(Next(a_), 30);
}

TEST_F(CursorOps, ModifyMovesTheKeyAndSwitchingIndexesKeepsTheRecord) {
  ASSERT_EQ(SetToKey(a_, 10), 0);
  ASSERT_EQ(Next(a_), 10);
  KSRecord r(dict_);
  // Giving 10 the K value 35 moves the record from first to last in ByK; the cursor follows it, so
  // Next finds the end and Prior reads 35 and then 30.
  r.K(35).S("10");
  ASSERT_EQ(engine_->RecordModify(a_, r.data(), false), 0);
  EXPECT_EQ(Next(a_), -ffrcEOF);
  EXPECT_EQ(Prior(a_), 35);
  EXPECT_EQ(Prior(a_), 30);
  // With its last argument true, the switch keeps the current record, 30, as the cursor's place in
  // ByS.
  ASSERT_EQ(engine_->CursorSwitchToIndex(a_, "ByS", 0, true), 0);
  EXPECT_EQ(Current(a_), 30);
  EXPECT_EQ(Prior(a_), 20);
  EXPECT_EQ(Prior(a_), 35) << "its S \"10\" sorts first";
  EXPECT_EQ(engine_->CursorSwitchToIndex(a_, "none", 0, false), ffrcIndexNotExist);
  // Switching to the index already in use answers 0 and changes nothing.
  EXPECT_EQ(engine_->CursorSwitchToIndex(a_, "ByS", 0, false), 0) << "the index in use: nothing to do";
  ASSERT_EQ(Next(a_), 20);
  r.K(30).S("z");
  // K 30 already belongs to another record in the unique ByK, so the modify is refused.
  EXPECT_EQ(engine_->RecordModify(a_, r.data(), false), ffrcKeyViol);
  EXPECT_EQ(Current(a_), 20) << "a failed modify leaves the record and the cursor";
  // b_ still counts 3: the moved record was changed, not added.
  EXPECT_EQ(Count(b_), 3);
}

TEST_F(CursorOps, BLOBsWriteReadAndFree) {
  TffDataDictionary d(4096);
  d.AddField("K", "", fftInt32, 0, 0, true, nullptr);
  d.AddField("Text", "", fftBLOBMemo, 0, 0, false, nullptr);
  ASSERT_EQ(engine_->TableBuild(db_, false, "Memo", false, d), 0);
  const TffCursorID c = Open("Memo");
  TffInt64 nr;
  ASSERT_EQ(engine_->BLOBCreate(c, nr), 0);
  const std::string text(5000, 'q');
  // 5000 bytes are written from offset 0 and must read back whole.
  ASSERT_EQ(engine_->BLOBWrite(c, nr, 0, DWORD(text.size()), text.data()), 0);
  DWORD len = 0;
  ASSERT_EQ(engine_->BLOBGetLength(c, nr, len), 0);
  EXPECT_EQ(len, 5000u);
  std::string back(5000, '\0');
  DWORD got = 0;
  ASSERT_EQ(engine_->BLOBRead(c, nr, 0, 5000, back.data(), got), 0);
  EXPECT_EQ(got, 5000u);
  EXPECT_EQ(back, text);
  // Answers that need no cursor at all.
  EXPECT_EQ(engine_->BLOBWrite(0xDEAD, nr, 0, 0, nullptr), 0);
  EXPECT_EQ(engine_->BLOBFree(0xDEAD, nr, true), 0);
  bool locked = true;
  EXPECT_EQ(engine_->RecordIsLocked(0xDEAD, ffsltNone, locked), 0);
  EXPECT_FALSE(locked);
  // An empty BLOB freed is deleted, which the answer tells.
  TffInt64 empty;
  ASSERT_EQ(engine_->BLOBCreate(c, empty), 0);
  EXPECT_EQ(engine_->BLOBFree(c, empty, false), ffrcBLOBModified);
  // A file outside the database folder is refused when it is added, since
  // it could never be read; one inside, even one not there yet, is taken.
  TffInt64 fb;
  // An absolute path, and relative paths whose ".." parts lead above the database folder, are
  // refused with 15440 when added.
  EXPECT_EQ(engine_->FileBLOBAdd(c, "/etc/passwd", fb), 15440);
  EXPECT_EQ(engine_->FileBLOBAdd(c, "../x/../../etc/passwd", fb), 15440);
  EXPECT_EQ(engine_->FileBLOBAdd(c, "sub/../../outside.txt", fb), 15440);
  // "sub/../later.txt" stays inside the folder, so it is taken even though no such file exists
  // yet.
  ASSERT_EQ(engine_->FileBLOBAdd(c, "sub/../later.txt", fb), 0);
  // Reading that file BLOB now answers the same 15440, since the file is not there.
  EXPECT_EQ(engine_->BLOBRead(c, fb, 0, 100, back.data(), got), 15440);
}

// ---- Transactions ------------------------------------------------------------------

// BLOB space freed inside a transaction is reusable once it commits, and
// space a rolled-back transaction took is free again.
TEST_F(CursorOps, BLOBSpaceSettlesWhenTheTransactionEnds) {
  // A table with a required K and a memo BLOB field, built apart from "T".
  TffDataDictionary d(4096);
  d.AddField("K", "", fftInt32, 0, 0, true, nullptr);
  d.AddField("Text", "", fftBLOBMemo, 0, 0, false, nullptr);
  ASSERT_EQ(engine_->TableBuild(db_, false, "Memo", false, d), 0);
  const TffCursorID c = Open("Memo");
  // freeSpace returns the engine's free-space report as text.
  auto freeSpace = [&] {
    TMemoryStream s;
    EXPECT_EQ(engine_->CursorListBLOBFreeSpace(c, true, s), 0);
    return std::string(reinterpret_cast<const char*>(s.Memory()));
  };
  // available keeps only the part of the report before its "Transaction list" section, with line
  // ends trimmed, so the committed free space can be compared as text.
  auto available = [&] {
    std::string all = freeSpace();
    all.resize(all.find("Transaction list"));
    while (!all.empty() && (all.back() == '\r' || all.back() == '\n')) all.pop_back();
    return all;
  };
  const std::string text(5000, 'q');
  TffInt64 nr;
  ASSERT_EQ(engine_->BLOBCreate(c, nr), 0);
  ASSERT_EQ(engine_->BLOBWrite(c, nr, 0, DWORD(text.size()), text.data()), 0);
  const std::string before = available();

  ASSERT_EQ(engine_->TransactionStart(db_, false), 0);
  ASSERT_EQ(engine_->BLOBDelete(c, nr), 0);
  // Space a delete frees inside a transaction is not yet available.
  EXPECT_EQ(available(), before) << "freed space waits for the commit";
  ASSERT_EQ(engine_->TransactionCommit(db_), 0);
  const std::string freed = freeSpace();
  const std::string freedAvailable = available();
  // After the commit the report is longer, with an added entry and an empty transaction list.
  EXPECT_GT(freedAvailable.size(), before.size());
  EXPECT_NE(freed.find(", add"), std::string::npos) << freed;
  EXPECT_NE(freed.find("Transaction list: EMPTY"), std::string::npos) << freed;

  ASSERT_EQ(engine_->TransactionStart(db_, false), 0);
  TffInt64 again;
  ASSERT_EQ(engine_->BLOBCreate(c, again), 0);
  ASSERT_EQ(engine_->BLOBWrite(c, again, 0, DWORD(text.size()), text.data()), 0);
  EXPECT_LT(available().size(), freedAvailable.size()) << "the new BLOB took freed space";
  // The rollback brings the report back to exactly what it was after the commit, so the space the
  // new BLOB took is free again.
  ASSERT_EQ(engine_->TransactionRollback(db_), 0);
  EXPECT_EQ(freeSpace(), freed);

  // A commit without a journal makes the space final while the transaction
  // goes on.
  TffInt64 third;
  ASSERT_EQ(engine_->BLOBCreate(c, third), 0);
  ASSERT_EQ(engine_->BLOBWrite(c, third, 0, DWORD(text.size()), text.data()), 0);
  const std::string used = available();
  ASSERT_EQ(engine_->TransactionStart(db_, false), 0);
  ASSERT_EQ(engine_->BLOBDelete(c, third), 0);
  TffSrActive<TffSrDatabase> db;
  // seCheckDatabaseIDAndGet resolves the handle to the database object, which db keeps active
  // until Release.
  ASSERT_EQ(engine_->seCheckDatabaseIDAndGet(db_, db), 0);
  // A commit with no journal frees the space while the transaction object is still there.
  ASSERT_EQ(engine_->seTransactionCommitNoJournal(*db), 0);
  EXPECT_NE(db->Transaction(), nullptr);
  EXPECT_GT(available().size(), used.size());
  // db gives back its hold on the database before the engine commits through the handle.
  db.Release();
  EXPECT_EQ(engine_->TransactionCommit(db_), 0);
}

TEST_F(CursorOps, AFailedDeleteSpoilsTheTransactionUnlessTheRecordWasGone) {
  // A delete with no current record: the transaction can only roll back.
  ASSERT_EQ(engine_->TransactionStart(db_, false), 0);
  // At the beginning a_ has no current record, so the delete fails with ffrcNoCurrRec and spoils
  // the transaction: the commit answers 15443 and leaves no transaction behind for the rollback to
  // find.
  ASSERT_EQ(engine_->CursorSetToBegin(a_), 0);
  EXPECT_EQ(engine_->RecordDelete(a_, nullptr), ffrcNoCurrRec);
  EXPECT_EQ(engine_->TransactionCommit(db_), 15443);
  EXPECT_EQ(engine_->TransactionRollback(db_), ffrcNoTransaction);
  EXPECT_EQ(Count(a_), 3) << "nothing was committed";

  // Spoilt in a nested level, all of it goes: the outer level would
  // otherwise take the saves that follow, answered done, never kept. So does
  // a write, which does not run, and a start, which starts nothing.
  const std::function<TffResult()> next[] = {
      [&] { return engine_->TransactionCommit(db_); },
      [&] { return Insert(a_, 60, "f"); },
      [&] { return engine_->TransactionStart(db_, false); },
  };
  // For each follow-up call: an outer level inserts 50, a nested level fails a delete, the
  // follow-up answers 15443, and everything is gone, the 50 included, so the count is back to 3.
  for (size_t i = 0; i < std::size(next); ++i) {
    SCOPED_TRACE(i);
    ASSERT_EQ(engine_->TransactionStart(db_, false), 0);
    ASSERT_EQ(Insert(a_, 50, "e"), 0);
    ASSERT_EQ(engine_->TransactionStart(db_, false), 0);
    ASSERT_EQ(engine_->CursorSetToBegin(a_), 0);
    EXPECT_EQ(engine_->RecordDelete(a_, nullptr), ffrcNoCurrRec);
    EXPECT_EQ(next[i](), 15443);
    EXPECT_EQ(engine_->TransactionRollback(db_), ffrcNoTransaction);
    EXPECT_EQ(Count(a_), 3) << "nothing was committed";
  }

  // Meeting a record that another database deleted changes nothing.
  const TffDatabaseID other = Connect();
  // A second database with its own cursor c on "T".
  const TffCursorID c = Open("T", "ByK", other);
  ASSERT_EQ(SetToKey(a_, 20), 0);
  ASSERT_EQ(Next(a_), 20);
  ASSERT_EQ(SetToKey(c, 20), 0);
  ASSERT_EQ(Next(c), 20);
  ASSERT_EQ(engine_->RecordDelete(c, nullptr), 0);
  ASSERT_EQ(engine_->TransactionStart(db_, false), 0);
  // c has already deleted 20, so a_'s delete answers ffrcRecDeleted, yet the transaction stays
  // whole: its commit succeeds and a_ moves on to 30.
  EXPECT_EQ(engine_->RecordDelete(a_, nullptr), ffrcRecDeleted);
  EXPECT_EQ(engine_->TransactionCommit(db_), 0);
  EXPECT_EQ(Next(a_), 30);
}

TEST_F(CursorOps, StartWithLocksGivesUpAtTheDeadline) {
  // Another database holds the table's content inside its transaction.
  const TffDatabaseID other = Connect();
  // The other database inserts 50 inside a transaction it keeps open, so it holds the table.
  const TffCursorID c = Open("T", "ByK", other);
  ASSERT_EQ(engine_->TransactionStart(other, false), 0);
  ASSERT_EQ(Insert(c, 50, "e"), 0);

  // With a 300 ms timeout, starting a transaction that locks a_'s table gives up with 10241 after
  // at least that long, and no transaction is left.
  ASSERT_EQ(engine_->DatabaseSetTimeout(db_, 300), 0);
  const Int64 t0 = MonotonicMs();
  EXPECT_EQ(engine_->TransactionStartWith(db_, false, {a_}), 10241);
  EXPECT_GE(MonotonicMs() - t0, 300);
  EXPECT_EQ(engine_->TransactionCommit(db_), ffrcNoTransaction) << "no transaction is left";

  ASSERT_EQ(engine_->TransactionCommit(other), 0);
  // Nothing of the failed attempts stays behind to block the other side.
  ASSERT_EQ(engine_->TransactionStartWith(db_, false, {a_}), 0);
  ASSERT_EQ(engine_->TransactionCommit(db_), 0);
  ASSERT_EQ(engine_->TransactionStart(other, false), 0);
  EXPECT_EQ(Insert(c, 60, "f"), 0);
  EXPECT_EQ(engine_->TransactionCommit(other), 0);
}

// A record read for writing (lock request 2) outside any transaction stays
// locked for its client: another client waits for it until its deadline and
// is refused, whether it reads the record for writing or modifies it; once
// the lock is given back, by a release or by the holder's own modify, the
// other gets through.
TEST_F(CursorOps, ARecordReadForWritingShutsOutAnotherClientUntilItsRelease) {
  const TffLockType write = TffLockType(2);
  const TffCursorID c = Open("T", "ByK", Connect());
  // c waits at most 300 ms for a lock.
  ASSERT_EQ(engine_->CursorSetTimeout(c, 300), 0);
  KSRecord r(dict_);
  struct Release {
    const char* what;
    std::function<TffResult()> act;
  };
  // Two ways a_ gives its lock back; the loop runs the same scenario for each of them.
  const Release releases[] = {
      {"released", [&] { return engine_->RecordRelLock(a_, false); }},
      {"modified with release", [&] {
         KSRecord mine(dict_);
         mine.K(10).S("a's");
         return engine_->RecordModify(a_, mine.data(), true);
       }},
  };
  for (const Release& rel : releases) {
    SCOPED_TRACE(rel.what);
    ASSERT_EQ(engine_->CursorSetToBegin(a_), 0);
    // Reading 10 for writing locks it for a_'s client outside any transaction.
    ASSERT_EQ(engine_->RecordGetNext(a_, write, r.data()), 0);
    ASSERT_EQ(r.GetK(), 10);
    ASSERT_EQ(engine_->CursorSetToBegin(c), 0);
    ASSERT_EQ(Next(c), 10);
    const Int64 t0 = MonotonicMs();
    // c's read for writing waits and then answers 10241; the bounds of 250 and 4000 ms allow for
    // timer slack while showing that it waited and stopped at its own 300 ms.
    EXPECT_EQ(engine_->RecordGet(c, write, r.data()), 10241);
    EXPECT_GE(MonotonicMs() - t0, 250) << "it waited for the lock";
    EXPECT_LT(MonotonicMs() - t0, 4000) << "and gave up at its own deadline";
    r.K(10).S("c's");
    // c's modify and delete are refused in the same way.
    EXPECT_EQ(engine_->RecordModify(c, r.data(), true), 10241);
    EXPECT_EQ(engine_->RecordDelete(c, nullptr), 10241);
    EXPECT_EQ(Current(a_), 10) << "the holder reads on";

    ASSERT_EQ(rel.act(), 0);
    ASSERT_EQ(engine_->RecordGet(c, write, r.data()), 0);
    r.K(10).S("c's");
    // c's modify with release gives back the lock c took, so a_ takes the lock again at once.
    ASSERT_EQ(engine_->RecordModify(c, r.data(), true), 0);
    // Now the lock has gone from c as well: a takes it at once.
    const Int64 t1 = MonotonicMs();
    ASSERT_EQ(engine_->RecordGet(a_, write, r.data()), 0);
    EXPECT_LT(MonotonicMs() - t1, 250);
    // a_ gives the lock back, so the next round starts with the record free.
    EXPECT_EQ(engine_->RecordRelLock(a_, false), 0);
  }
  KSRecord back(dict_);
  // A read without a lock shows the record still has K 10 after both modifies.
  ASSERT_EQ(engine_->RecordGet(a_, ffsltNone, back.data()), 0);
  EXPECT_EQ(back.GetK(), 10);
}

// A client removed while its cursor holds a record read for writing gives
// the record up with it: the next writer takes it at once.
TEST_F(CursorOps, ARemovedClientGivesUpTheRecordItHeldForWriting) {
  const TffLockType write = TffLockType(2);
  const TffCursorID holder = Open("T", "ByK", Connect());
  // The holder's client is taken as the last entry of clients_.
  const TffClientID holderClient = clients_.back();
  KSRecord r(dict_);
  ASSERT_EQ(engine_->CursorSetToBegin(holder), 0);
  ASSERT_EQ(engine_->RecordGetNext(holder, write, r.data()), 0);
  ASSERT_EQ(engine_->ClientRemove(holderClient), 0);
  // Popped from clients_, so the list no longer names the removed client.
  clients_.pop_back();
  ASSERT_EQ(engine_->CursorSetTimeout(a_, 300), 0);
  ASSERT_EQ(engine_->CursorSetToBegin(a_), 0);
  ASSERT_EQ(Next(a_), 10);
  const Int64 t0 = MonotonicMs();
  // a_ gets the write lock well inside its timeout.
  EXPECT_EQ(engine_->RecordGet(a_, write, r.data()), 0);
  EXPECT_LT(MonotonicMs() - t0, 250) << "nothing held it any more";
  EXPECT_EQ(engine_->RecordRelLock(a_, false), 0);
}

// The lock a cursor takes on its table is the one it asks about and gives
// back; the table lock its open holds is not it. Lock requests: 1 read,
// 2 write.
TEST_F(CursorOps, TableLockAcquireIsLockedAndReleaseAgree) {
  const TffLockType read = TffLockType(1), write = TffLockType(2);
  // locked asks the engine whether cursor c holds a table lock of the given type; is starts true,
  // so an answer left unset would show as locked.
  auto locked = [&](TffCursorID c, TffLockType type) {
    bool is = true;
    EXPECT_EQ(engine_->TableIsLocked(c, type, is), 0);
    return is;
  };
  struct Step {
    const char* what;
    std::function<TffResult()> act;
    bool aRead, aWrite, bWrite;
  };
  // Read locks are counted: two acquires need two single releases, while a release with true drops
  // them all at once; b_ may take a write lock only after a_ has given its own back.
  const std::vector<Step> steps{
      {"only opened", [] { return TffResult(0); }, false, false, false},
      {"A takes a write lock", [&] { return engine_->TableLockAcquire(a_, write); }, false, true, false},
      {"A gives it back", [&] { return engine_->TableLockRelease(a_, false); }, false, false, false},
      {"B may take one now", [&] { return engine_->TableLockAcquire(b_, write); }, false, false, true},
      {"B gives it back", [&] { return engine_->TableLockRelease(b_, false); }, false, false, false},
      {"A reads twice",
       [&] { return engine_->TableLockAcquire(a_, read) + engine_->TableLockAcquire(a_, read); }, true, false, false},
      {"one goes", [&] { return engine_->TableLockRelease(a_, false); }, true, false, false},
      {"the other goes", [&] { return engine_->TableLockRelease(a_, false); }, false, false, false},
      {"A reads twice again",
       [&] { return engine_->TableLockAcquire(a_, read) + engine_->TableLockAcquire(a_, read); }, true, false, false},
      {"all go at once", [&] { return engine_->TableLockRelease(a_, true); }, false, false, false},
  };
  // After each step the three flags are checked against the step's row.
  for (const Step& s : steps) {
    EXPECT_EQ(s.act(), 0) << s.what;
    EXPECT_EQ(locked(a_, read), s.aRead) << s.what;
    EXPECT_EQ(locked(a_, write), s.aWrite) << s.what;
    EXPECT_EQ(locked(b_, write), s.bWrite) << s.what;
  }
  // ffsltNone is never reported as held, and acquiring it answers 0 without taking a read lock.
  EXPECT_FALSE(locked(a_, ffsltNone));
  EXPECT_EQ(engine_->TableLockAcquire(a_, ffsltNone), 0);
  EXPECT_FALSE(locked(a_, read));
}

TEST_F(CursorOps, EmptyInsideTheCallersTransactionLeavesItOpen) {
  ASSERT_EQ(engine_->TableBuild(db_, false, "U", false, dict_), 0);
  const TffCursorID u = Open("U", "ByK");
  TffCursorID x = 0;
  // a_ and b_ are closed so that x can open "T" exclusively.
  ASSERT_EQ(engine_->CursorClose(a_), 0);
  ASSERT_EQ(engine_->CursorClose(b_), 0);
  ASSERT_EQ(engine_->TableOpen(db_, "T", false, "ByK", 0, omReadWrite, smExclusive, 5000, x, nullptr), 0);
  ASSERT_EQ(engine_->TransactionStart(db_, false), 0);
  ASSERT_EQ(Insert(u, 1, "kept"), 0);
  // The empty runs inside the caller's transaction; the commit after it still finds the
  // transaction and keeps u's insert.
  ASSERT_EQ(engine_->TableEmpty(db_, x, "T"), 0);
  EXPECT_EQ(Count(x), 0);
  EXPECT_EQ(engine_->TransactionCommit(db_), 0) << "the caller's transaction is still there";
  EXPECT_EQ(Count(u), 1) << "with the caller's own work in it";
  EXPECT_EQ(Count(x), 0);
  // The empty is part of the transaction: a rollback brings the records back.
  ASSERT_EQ(Insert(x, 7, "seven"), 0);
  ASSERT_EQ(engine_->TransactionStart(db_, false), 0);
  ASSERT_EQ(engine_->TableEmpty(db_, x, "T"), 0);
  EXPECT_EQ(engine_->TransactionRollback(db_), 0);
  EXPECT_EQ(Count(x), 1);
  ASSERT_EQ(engine_->CursorSetToBegin(x), 0);
  EXPECT_EQ(Next(x), 7);
}

TEST_F(CursorOps, DroppingAnIndexKeepsTheHeaderCount) {
  // Both cursors are closed before the file is read and the index dropped.
  ASSERT_EQ(engine_->CursorClose(a_), 0);
  ASSERT_EQ(engine_->CursorClose(b_), 0);
  // headerCount reads the first 4096 bytes of T.FF2 and returns the 32-bit value at offset 100,
  // which goes from 3 to 2 when ByS is dropped.
  auto headerCount = [&] {
    std::string bytes;
    FILE* f = fopen((data_ + "/T.FF2").c_str(), "rb");
    bytes.resize(4096);
    EXPECT_EQ(fread(bytes.data(), 1, 4096, f), 4096u);
    fclose(f);
    return ffGetDW(reinterpret_cast<const Byte*>(bytes.data()), 100);
  };
  EXPECT_EQ(headerCount(), 3u);
  ASSERT_EQ(engine_->TableDropIndex(db_, 0, "T", "ByS", 0), 0);
  EXPECT_EQ(headerCount(), 2u);
  const TffCursorID c = Open("T", "ByK");
  EXPECT_EQ(Next(c), 10);
  // A new cursor cannot use the dropped ByS.
  EXPECT_EQ(engine_->CursorSwitchToIndex(c, "ByS", 0, false), ffrcIndexNotExist);
}

TEST_F(CursorOps, TableOperationsAnswerTheirCodes) {
  // Deleting a table that does not exist answers 0.
  EXPECT_EQ(engine_->TableDelete(db_, "Missing"), 0);
  // A new name that carries an extension is refused.
  EXPECT_EQ(engine_->TableRename(db_, "T", "T2.FF2"), ffrcInvalidTableName);
  // Delete and build of "T" both answer 10031 while a_ and b_ have it open.
  EXPECT_EQ(engine_->TableDelete(db_, "T"), 10031) << "open by the cursors";
  EXPECT_EQ(engine_->TableBuild(db_, false, "T", false, dict_), 10031);
  ASSERT_EQ(engine_->CursorClose(a_), 0);
  ASSERT_EQ(engine_->CursorClose(b_), 0);
  EXPECT_EQ(engine_->TableRename(db_, "T", "T2"), 0);
  bool exists = true;
  ASSERT_EQ(engine_->DatabaseTableExists(db_, "T", exists), 0);
  EXPECT_FALSE(exists);
  // Building over an existing table answers 13060.
  EXPECT_EQ(engine_->TableBuild(db_, false, "T2", false, dict_), 13060);
  Integer version = 0;
  EXPECT_EQ(engine_->TableGetVersion(db_, "T2", version), 0);
  // The table version is 21300, the same number the statistics report at offset 32.
  EXPECT_EQ(version, 21300);
  TMemoryStream dictStream;
  EXPECT_EQ(engine_->TableGetDictionary(db_, "T2", false, dictStream), 0);
  EXPECT_GT(dictStream.Size(), 0);
  EXPECT_EQ(engine_->TableGetDictionary(db_, "Nope", false, dictStream), 10024);
  TffSqlStmtID st = 0;
  clients_.push_back(Login());
  // SQLAlloc answers 15462 on this engine.
  EXPECT_EQ(engine_->SQLAlloc(clients_.back(), db_, 1000, st), 15462);
}

TEST_F(CursorOps, ServerStatisticsAtTheirOffsets) {
  std::vector<Byte> s;
  // The 328-byte reply holds a length-prefixed server name at 0, a 32-bit version at 32, a
  // length-prefixed state at 36 and 32-bit counts from offset 292.
  ASSERT_EQ(engine_->GetServerStatistics(s), 0);
  ASSERT_EQ(s.size(), 328u);
  EXPECT_EQ(ffGetDW(s.data(), 32), 21300u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(s.data()) + 37, s[36]), ffStateToString(ffesStarted));
  // The fixture's one client, database and open table, and its two cursors.
  EXPECT_EQ(ffGetDW(s.data(), 292), 1u) << "clients";
  EXPECT_EQ(ffGetDW(s.data(), 300), 1u) << "databases";
  EXPECT_EQ(ffGetDW(s.data(), 304), 1u) << "open tables";
  EXPECT_EQ(ffGetDW(s.data(), 308), 2u) << "cursors";
  EXPECT_EQ(ffGetDW(s.data(), 316), DWORD(engine_->BufferManager().GetMaxRAM()));
  const std::string name = engine_->Configuration().GeneralInfo().giServerName;
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(s.data()) + 1, s[0]), name);
  EXPECT_EQ(ffGetDW(s.data(), 296), DWORD(engine_->Handles().Count(TffSrKind::Session))) << "sessions";
  EXPECT_GE(ffGetDW(s.data(), 296), 1u);
  EXPECT_EQ(ffGetDW(s.data(), 312), DWORD(engine_->BufferManager().GetRAMUsed())) << "RAM in use";
  EXPECT_LT(ffGetDW(s.data(), 320), 600u) << "seconds since the start";
  EXPECT_EQ(ffGetDW(s.data(), 324), 0u) << "command handlers";
  Integer transports = 0;
  // With no command handlers, handler 0 and transport 0 both answer 8712.
  EXPECT_EQ(engine_->GetCmdHandlerStatistics(0, transports), 8712);
  std::vector<Byte> t;
  EXPECT_EQ(engine_->GetTransportStatistics(0, 0, t), 8712);
}

}  // namespace

namespace {

TEST_F(CursorOps, SortRewritesInPlaceOrAnswersTheFailureWithTheTableUnchanged) {
  ASSERT_EQ(engine_->CursorClose(a_), 0);
  ASSERT_EQ(engine_->CursorClose(b_), 0);
  TffCursorID x = 0;
  // An empty index name opens "T" exclusively in physical order.
  ASSERT_EQ(engine_->TableOpen(db_, "T", false, "", 0, omReadWrite, smExclusive, 5000, x, nullptr), 0);
  // The cursor object comes from the handle table, since SortRecords is called on it directly.
  std::shared_ptr<TffSrCursor> c = engine_->Handles().FindAs<TffSrCursor>(x, TffSrKind::Cursor);
  ASSERT_TRUE(c);
  // Rewriting the first slot with another record's values meets that
  // record's unique key before it is rewritten itself.
  EXPECT_EQ(c->SortRecords({{1, 1}}), ffrcKeyViol);
  // The failed sort leaves the records in the order they were inserted, as the walk below shows.
  std::vector<Integer> seq;
  for (;;) {
    const Integer k = Next(x);
    if (k < 0) break;
    seq.push_back(k);
  }
  EXPECT_EQ(seq, (std::vector<Integer>{10, 20, 30})) << "physical order as inserted, unchanged";

  // Without unique keys in the way the records come back sorted.
  TffDataDictionary d(4096);
  // A table with no unique key, filled with 3, 1, 2 in that order.
  d.AddField("K", "", fftInt32, 0, 0, false, nullptr);
  ASSERT_EQ(engine_->TableBuild(db_, false, "Plain", false, d), 0);
  TffCursorID p = 0;
  ASSERT_EQ(engine_->TableOpen(db_, "Plain", false, "", 0, omReadWrite, smExclusive, 5000, p, nullptr), 0);
  std::vector<Byte> rec(size_t(d.GetRecordLength()));
  for (Integer k : {3, 1, 2}) {
    d.InitRecord(rec.data());
    d.SetRecordField(0, rec.data(), &k);
    ASSERT_EQ(engine_->RecordInsert(p, ffsltNone, rec.data()), 0);
  }
  std::shared_ptr<TffSrCursor> pc = engine_->Handles().FindAs<TffSrCursor>(p, TffSrKind::Cursor);
  // Sorting on field 0 rewrites the records in place, so a walk in physical order reads 1, 2, 3.
  ASSERT_EQ(pc->SortRecords({{0, 0}}), 0);
  std::vector<Integer> sorted;
  while (engine_->RecordGetNext(p, ffsltNone, rec.data()) == 0) {
    Integer k = 0;
    d.GetRecordField(0, rec.data(), &k);
    sorted.push_back(k);
  }
  EXPECT_EQ(sorted, (std::vector<Integer>{1, 2, 3}));
}

}  // namespace

namespace {

TEST_F(CursorOps, CopyRecordsBetweenTablesButNeverOntoItself) {
  // a_ and b_ are on the same table, so the copy answers 15489 and the count stays at 3.
  EXPECT_EQ(engine_->CursorCopyRecords(a_, b_, true), 15489) << "the same table";
  EXPECT_EQ(Count(a_), 3);
  ASSERT_EQ(engine_->TableBuild(db_, false, "Copy", false, dict_), 0);
  const TffCursorID c = Open("Copy", "ByK");
  // Copied into "Copy", the three records read back in key order.
  ASSERT_EQ(engine_->CursorCopyRecords(a_, c, true), 0);
  EXPECT_EQ(Count(c), 3);
  EXPECT_EQ(Next(c), 10);
  EXPECT_EQ(Next(c), 20);
  EXPECT_EQ(Next(c), 30);
}

}  // namespace

namespace {

// Deleting while walking a tree of several levels, forwards and backwards:
// each move after a delete lands on the neighbour of the deleted entry.
TEST_F(CursorOps, DeletingWhileWalkingAManyLevelIndex) {
  // 2970 more keys in one transaction make ByK several levels deep.
  ASSERT_EQ(engine_->TransactionStart(db_, false), 0);
  for (Integer k = 31; k <= 3000; ++k) ASSERT_EQ(Insert(a_, k, "n" + std::to_string(k)), 0);
  ASSERT_EQ(engine_->TransactionCommit(db_), 0);
  for (bool forward : {true, false}) {
    SCOPED_TRACE(forward ? "forward" : "backward");
    ASSERT_EQ(forward ? engine_->CursorSetToBegin(a_) : engine_->CursorSetToEnd(a_), 0);
    std::vector<Integer> kept;
    ASSERT_EQ(engine_->TransactionStart(db_, false), 0);
    for (;;) {
      const Integer k = forward ? Next(a_) : Prior(a_);
      if (k < 0) {
        EXPECT_EQ(k, forward ? -ffrcEOF : -ffrcBOF);
        break;
      }
      // The forward pass deletes keys with remainder 1 by 3 and the backward pass those with
      // remainder 2, so only multiples of 3 are left: 30 and 33 to 3000, 991 keys; 10 goes
      // forwards and 20 backwards.
      if (k % 3 == (forward ? 1 : 2)) {
        ASSERT_EQ(engine_->RecordDelete(a_, nullptr), 0) << k;
      } else {
        kept.push_back(k);
      }
    }
    ASSERT_EQ(engine_->TransactionCommit(db_), 0);
    // b_ counts exactly the keys the pass kept.
    EXPECT_EQ(Integer(kept.size()), Count(b_));
  }
  EXPECT_EQ(Count(b_), 991) << "the multiples of 3: 30 and 33..3000";
}

}  // namespace

namespace {

TEST_F(CursorOps, OpenRepliesWithHandleDictionaryAndIndex) {
  TMemoryStream reply;
  TffCursorID c = 0;
  // The open writes its reply to reply.
  ASSERT_EQ(engine_->TableOpen(db_, "T", false, "ByS", 0, omReadOnly, smShared, 5000, c, &reply), 0);
  TMemoryStream dict;
  dict_.WriteToStream(dict);
  // The reply holds the cursor handle as 4 bytes, the dictionary stream, and 4 bytes for the
  // index, 8 bytes beyond the dictionary.
  ASSERT_EQ(reply.Size(), dict.Size() + 8);
  std::vector<Byte> bytes(size_t(reply.Size()));
  reply.SetPosition(0);
  reply.Read(bytes.data(), Integer(bytes.size()));
  EXPECT_EQ(ffGetDW(bytes.data(), 0), c);
  EXPECT_EQ(ffGetDW(bytes.data(), int(bytes.size()) - 4), 2u) << "the index opened";
  // Opening read-write on a read-only database is refused.
  const TffClientID cl = Login();
  clients_.push_back(cl);
  TffSessionID s = 0;
  ASSERT_EQ(engine_->SessionAdd(cl, 1000, s), 0);
  TffDatabaseID ro = 0;
  ASSERT_EQ(engine_->DatabaseOpenNoAlias(cl, data_, omReadOnly, smShared, 1000, ro), 0);
  TffCursorID x = 0;
  EXPECT_EQ(engine_->TableOpen(ro, "T", false, "", 0, omReadWrite, smShared, 1000, x, nullptr), 10501);
}

}  // namespace

namespace {

TEST_F(CursorOps, TableLocksFollowTheOpenAndSetToCursorCopiesThePlace) {
  auto cursor = [&](TffCursorID id) { return engine_->Handles().FindAs<TffSrCursor>(id, TffSrKind::Cursor); };
  TffCursorID ro = 0;
  ASSERT_EQ(engine_->TableOpen(db_, "T", false, "ByK", 0, omReadOnly, smShared, 5000, ro, nullptr), 0);
  // The read-only shared open holds a share lock on the table, while a_, opened by the fixture's
  // Open, holds an intent-share lock.
  EXPECT_TRUE(cursor(ro)->Table().HasTableLock(cursor(ro)->CursorOwner(), ffsltShare));
  EXPECT_TRUE(cursor(a_)->Table().HasTableLock(cursor(a_)->CursorOwner(), ffsltIntentS));
  EXPECT_FALSE(cursor(a_)->IsExclusive());
  auto lockedExclusive = [&](const char* name) {
    bool locked = true;
    EXPECT_EQ(engine_->DatabaseTableLockedExclusive(db_, name, locked), 0);
    return locked;
  };
  EXPECT_FALSE(lockedExclusive("T"));

  ASSERT_EQ(SetToKey(a_, 20), 0);
  ASSERT_EQ(Next(a_), 20);
  // CursorSetToCursor copies a_'s place into ro; ro then moves on to 30 while a_ stays on 20.
  ASSERT_EQ(engine_->CursorSetToCursor(ro, a_), 0);
  EXPECT_EQ(Current(ro), 20);
  EXPECT_EQ(Next(ro), 30);
  EXPECT_EQ(Current(a_), 20) << "the other cursor stays";

  // An exclusive open waits for the shared cursors to go.
  ASSERT_EQ(engine_->CursorClose(ro), 0);
  ASSERT_EQ(engine_->CursorClose(a_), 0);
  ASSERT_EQ(engine_->CursorClose(b_), 0);
  TffCursorID x = 0;
  ASSERT_EQ(engine_->TableOpen(db_, "T", false, "", 0, omReadWrite, smExclusive, 5000, x, nullptr), 0);
  EXPECT_TRUE(cursor(x)->IsExclusive());
  EXPECT_TRUE(cursor(x)->Table().HasTableLock(cursor(x)->CursorOwner(), ffsltExclusive));
  EXPECT_TRUE(lockedExclusive("T"));
  EXPECT_TRUE(lockedExclusive("t")) << "names ignore case";
  EXPECT_FALSE(lockedExclusive("Other"));
  // The exclusive owner recorded in the file info is the cursor's key.
  EXPECT_EQ(cursor(x)->Table().GetFileInfo(0)->fiExclOwner, intptr_t(cursor(x)->CursorKey()));
  ASSERT_EQ(engine_->CursorClose(x), 0);
  // Once x closes, the table is no longer locked exclusively.
  EXPECT_FALSE(lockedExclusive("T"));
}

}  // namespace

namespace {

TEST_F(CursorOps, ACloseInsideATransactionWaitsForItsEnd) {
  const Integer before = engine_->Handles().Count(TffSrKind::Cursor);
  ASSERT_EQ(engine_->TransactionStart(db_, false), 0);
  ASSERT_EQ(Insert(a_, 40, "d"), 0);
  // A cursor closed inside a transaction keeps its handle until the commit; its insert of 40 then
  // shows in b_'s count of 4.
  ASSERT_EQ(engine_->CursorClose(a_), 0);
  EXPECT_EQ(engine_->Handles().Count(TffSrKind::Cursor), before) << "kept while its transaction lasts";
  ASSERT_EQ(engine_->TransactionCommit(db_), 0);
  EXPECT_EQ(engine_->Handles().Count(TffSrKind::Cursor), before - 1) << "gone with the transaction";
  EXPECT_EQ(Count(b_), 4);
}

}  // namespace

namespace {

// The indexes above a dropped one move down a number; their trees must
// still read, on the cursor that dropped it and after the table reopens.
TEST_F(CursorOps, DroppingAnIndexBelowTheCursorsOwnKeepsItsIndexReadable) {
  // The fixture's cursors are closed so that c can open "T" exclusively.
  ASSERT_EQ(engine_->CursorClose(a_), 0);
  ASSERT_EQ(engine_->CursorClose(b_), 0);
  auto all = [&](TffCursorID c) {
    std::vector<Integer> ks;
    EXPECT_EQ(engine_->CursorSetToBegin(c), 0);
    for (Integer k; (k = Next(c)) >= 0;) ks.push_back(k);
    EXPECT_EQ(ks.size(), size_t(Count(c)));
    return ks;
  };
  const TffCursorID c = Open("T", "ByS", 0, smExclusive);
  // Dropping ByK through c moves ByS down a number.
  ASSERT_EQ(engine_->TableDropIndex(db_, c, "T", "ByK", 0), 0);
  EXPECT_EQ(all(c), (std::vector<Integer>{10, 20, 30}));
  // "99" sorts after "30" by S, but 5 would come first by K.
  ASSERT_EQ(Insert(c, 5, "99"), 0);
  // Key 5 with S "99" reads last, so the walk follows ByS's tree, not the dropped ByK's.
  EXPECT_EQ(all(c), (std::vector<Integer>{10, 20, 30, 5}));
  ASSERT_EQ(engine_->CursorClose(c), 0);
  // The closed table is dropped from the engine's list, so the next open reads the header again
  // from the file.
  engine_->TableList().RemoveUnusedTables();
  const TffCursorID d = Open("T", "ByS");
  EXPECT_EQ(all(d), (std::vector<Integer>{10, 20, 30, 5}));
  // ByK no longer exists after the reopen.
  EXPECT_EQ(engine_->CursorSwitchToIndex(d, "ByK", 0, false), ffrcIndexNotExist);
}

}  // namespace
