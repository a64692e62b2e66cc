/*
 * Tests of the server table, working directly on TffSrTable rather than through the engine. Tables
 * are built from the two-field KSDict dictionary by the fixture, changed by inserts, modifications
 * and deletions inside transactions, and then checked by reading index key counts, record counts
 * and key order back from the table's first file. The tests cover the header layout, undoing
 * partial index updates after a key violation, partial keys, user-keyed indexes supplied by a
 * resolver, content and table locks with deadlines and deadlock victims, emptying files, and the
 * table list. Each helper below runs its read or write under a transaction of its own.
 */
#include "db/server/ffsrtbl.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "db/storage/fftbdata.h"
#include "db/storage/fftbindx.h"
#include "table_env.h"

namespace {

// Adds readers that go straight to the table's first file, where every KSDict index lives, so
// results don't depend on a cursor.
class TableTest : public TableEnv {
 protected:
  // Reads the stored key count from the slot of `index` in file 0; index 0 is the sequential
  // index, so its count follows the record count.
  DWORD KeyCount(TffSrTable& t, Integer index) {
    TffTransaction tr = Begin();
    TffTransInfo ti = t.TransInfo(tr.get());
    return ffGetIndexSlot(t.GetFileInfo(0), &ti, index).KeyCount;
  }
  // The record count comes from file 0's record info, not from walking any index.
  Integer RecordCount(TffSrTable& t) {
    TffTransaction tr = Begin();
    TffTransInfo ti = t.TransInfo(tr.get());
    TffRecordInfo info;
    ffGetRecordInfo(t.GetFileInfo(0), &ti, info);
    return info.riRecCount;
  }
  // The K values in the order of `index`.
  std::vector<Integer> KeysInOrder(TffSrTable& t, Integer index) {
    // Walks `index` from BOF, filling `key` and `ref` as the path advances. The loop stops at the
    // first nonzero return, whether that is EOF or another failure, so an error shows up as a
    // short list.
    TffTransaction tr = Begin();
    TffKeyIndexData kid;
    t.FillIndexInfo(index, kid);
    TffKeyPath path;
    ffInitKeyPath(path);
    ffSetKeyPathToBOF(path);
    std::vector<Byte> key(size_t(t.GetDictionary().GetIndexKeyBufferLength(index)));
    TffInt64 ref{};
    KSRecord r(t.GetDictionary());
    std::vector<Integer> out;
    while (t.GetNextRecordByKey(tr.get(), kid, path, key.data(), ref, r.data()) == 0) out.push_back(r.GetK());
    return out;
  }
  // Client 1, no record lock. The transaction is committed only when the insert returns 0; on
  // failure it is left uncommitted as it goes out of scope, and `refOut` still receives whatever
  // `ref` holds.
  Integer Insert(TffSrTable& t, KSRecord& r, TffInt64* refOut = nullptr) {
    TffTransaction tr = Begin();
    TffInt64 ref{};
    const Integer rc = t.InsertRecord(tr.get(), nullptr, 1, ref, ffsltNone, r.data());
    if (rc == 0) tr.Commit();
    if (refOut) *refOut = ref;
    return rc;
  }
};

TEST_F(TableTest, BuildWritesTheHeaderAndReopens) {
  auto d = KSDict();
  {
    auto t = Build("Pages", *d);
    EXPECT_EQ(t->GetFileCount(), 1);
  }
  // The table was built as "Pages", so this open only finds it because names are matched without
  // regard to case.
  auto t = Open("pages");  // names are matched case-insensitively on disk
  EXPECT_EQ(t->GetDictionary().IndexCount(), 3);
  EXPECT_EQ(t->GetDictionary().GetIndexName(2), "ByS");
  std::vector<Byte> h = [&] {
    TffTransaction tr = Begin();
    TffTransInfo ti = t->TransInfo(tr.get());
    TffReleaseMethod rel;
    PffBlock b = bm_->GetBlock(t->GetFileInfo(0), 0, &ti, false, rel);
    std::vector<Byte> v(b, b + 4096);
    rel(b);
    return v;
  }();
  EXPECT_EQ(ffGetDW(h.data(), 0), 0x48024646u);
  EXPECT_EQ(ffGetDW(h.data(), 24), 12u);
  EXPECT_EQ(ffGetDW(h.data(), 56), DWORD(d->GetRecordLength()));
  // Records per block: the block size minus 32 header bytes, divided by the record length plus
  // one.
  EXPECT_EQ(ffGetDW(h.data(), 64), (4096u - 32) / (DWORD(d->GetRecordLength()) + 1));
  // This field holds 3, the same as the dictionary's index count checked above.
  EXPECT_EQ(ffGetDW(h.data(), 100), 3u);
  EXPECT_EQ(ffGetDW(h.data(), 112), 2u);
  EXPECT_EQ(ffGetDW(h.data(), 120), 21300u);
}

TEST_F(TableTest, UnlistedBlockSizeRecordsLog2Of16) {
  auto d = KSDict(65536);
  auto t = Build("Big", *d);
  // 65536 is 2^16, so the stored log2 is 16 even though this size is not among the listed ones.
  EXPECT_EQ(t->GetFileInfo(0)->fiLog2BlockSize, 16u);
}

TEST_F(TableTest, InsertKeepsEveryIndexInStepAndRefusesDuplicates) {
  auto d = KSDict();
  auto t = Build("T", *d);
  // The rows go in out of key order (30, 10, 20), so the sorted result below comes from the index
  // and not from insertion order.
  const std::vector<std::pair<Integer, std::string>> rows{{30, "c"}, {10, "a"}, {20, "b"}};
  for (auto& [k, s] : rows) {
    KSRecord r(t->GetDictionary());
    r.K(k).S(s);
    ASSERT_EQ(Insert(*t, r), 0);
  }
  EXPECT_EQ(KeysInOrder(*t, 1), (std::vector<Integer>{10, 20, 30}));

  // The second index refuses "b": the first index's key, the sequential key
  // and the record itself must all be gone again.
  KSRecord dup(t->GetDictionary());
  // K 40 is free in ByK, but S "b" already exists in ByS, so the violation comes from the second
  // user index after the earlier keys have been added.
  dup.K(40).S("b");
  {
    TffTransaction tr = Begin();
    TffInt64 ref{};
    EXPECT_EQ(t->InsertRecord(tr.get(), nullptr, 1, ref, ffsltNone, dup.data()), ffrcKeyViol);
    // Committing after the failure shows that InsertRecord undid its own partial work; the
    // transaction is not rolled back here.
    tr.Commit();
  }
  EXPECT_EQ(RecordCount(*t), 3);
  // All three indexes (sequential, ByK and ByS) must still hold exactly the three earlier keys.
  for (Integer i = 0; i < 3; ++i) EXPECT_EQ(KeyCount(*t, i), 3u) << "index " << i;
  EXPECT_EQ(KeysInOrder(*t, 1), (std::vector<Integer>{10, 20, 30}));

  KSRecord noK(t->GetDictionary());
  // K is a required field, so a record with only S set is refused and nothing is stored.
  noK.S("z");
  EXPECT_EQ(Insert(*t, noK), ffrcRequiredField);
  EXPECT_EQ(RecordCount(*t), 3);
}

TEST_F(TableTest, ModifyRestoresIndexesOnAKeyViolation) {
  auto d = KSDict();
  auto t = Build("T", *d);
  TffInt64 ref10{};
  for (auto [k, s] : std::vector<std::pair<Integer, std::string>>{{10, "a"}, {20, "b"}}) {
    KSRecord r(t->GetDictionary());
    r.K(k).S(s);
    // Only the reference of the K=10 record is kept; it is rewritten and then deleted below.
    ASSERT_EQ(Insert(*t, r, k == 10 ? &ref10 : nullptr), 0);
  }
  // K changes to a free value but S collides: the K index must be put back.
  KSRecord r(t->GetDictionary());
  r.K(15).S("b");
  {
    TffTransaction tr = Begin();
    bool changed = false;
    EXPECT_EQ(t->PutRecord(tr.get(), nullptr, 1, 1, changed, r.data(), ref10), ffrcKeyViol);
    tr.Commit();
  }
  // ByS orders by S, and "a" then "b" belong to K 10 and 20, so both indexes still read 10, 20.
  EXPECT_EQ(KeysInOrder(*t, 1), (std::vector<Integer>{10, 20}));
  EXPECT_EQ(KeysInOrder(*t, 2), (std::vector<Integer>{10, 20}));

  r.K(25).S("c");
  {
    TffTransaction tr = Begin();
    bool changed = false;
    // K 25 and S "c" are both free, so the rewrite succeeds and the K=10 record becomes K=25.
    EXPECT_EQ(t->PutRecord(tr.get(), nullptr, 1, 1, changed, r.data(), ref10), 0);
    EXPECT_TRUE(changed);
    tr.Commit();
  }
  EXPECT_EQ(KeysInOrder(*t, 1), (std::vector<Integer>{20, 25}));

  {
    TffTransaction tr = Begin();
    bool changed = false;
    // Deletes the rewritten record (now K 25, S "c"), leaving only K 20 with S "b".
    EXPECT_EQ(t->DeleteRecord(tr.get(), nullptr, 1, changed, true, ref10), 0);
    tr.Commit();
  }
  EXPECT_EQ(KeysInOrder(*t, 2), (std::vector<Integer>{20}));
  EXPECT_EQ(RecordCount(*t), 1);
  for (Integer i = 0; i < 3; ++i) EXPECT_EQ(KeyCount(*t, i), 1u) << "index " << i;
}

TEST_F(TableTest, PartialKeys) {
  auto d = KSDict();
  TffFieldList f{};
  TffFieldIHList h{};
  f[0] = 1;
  f[1] = 0;
  // Adds index 3, "SK", over two fields: S first, then K.
  d->AddIndex("SK", "", 0, 2, f, h, true, true, false);
  auto t = Build("T", *d);
  KSRecord r(t->GetDictionary());
  r.K(7).S("hello");
  const Integer kl = t->GetDictionary().GetIndexKeyLength(1);
  std::vector<Byte> key(size_t(kl) + 24);
  // Index 1 is on the Int32 field K, and a partial key of a numeric field is refused.
  EXPECT_EQ(t->BuildKeyForRecord(1, r.data(), 2, 0, key.data()), ffrcInvalidFieldType) << "numeric field";
  const Integer kl3 = t->GetDictionary().GetIndexKeyLength(3);
  // The buffer is prefilled with 0xAA so that only the bytes actually written carry other values.
  std::vector<Byte> k3(size_t(kl3) + 24, 0xAA);
  ASSERT_EQ(t->BuildKeyForRecord(3, r.data(), 2, 0, k3.data()), 0);
  // S "hello" is cut to two characters: a length byte of 2 followed by 'h' and 'e'. The K field of
  // the key stays marked null.
  EXPECT_EQ(k3[0], 2);
  EXPECT_EQ(k3[1], 'h');
  EXPECT_EQ(k3[2], 'e');
  EXPECT_FALSE(ffIsKeyFieldNull(k3.data(), kl3, 2, 0));
  EXPECT_TRUE(ffIsKeyFieldNull(k3.data(), kl3, 2, 1));
}

TEST_F(TableTest, SequentialIndexComparesWholeReferences) {
  auto d = KSDict();
  auto t = Build("T", *d);
  TffKeyIndexData kid;
  t->FillIndexInfo(0, kid);
  // Low words alone would order these the other way round.
  Byte a[8], b[8];
  // a has a low word of 0xFFFFF000 and a high word of 0, while b has a low word of 0x1000 and a
  // high word of 1. The high word decides, so a < b even though a's low word is the larger.
  ffPutDW(a, 0, 0xFFFFF000);
  ffPutDW(a, 4, 0);
  ffPutDW(b, 0, 0x1000);
  ffPutDW(b, 4, 1);
  EXPECT_LT(t->CompareKeysForCursor(kid, a, b), 0);
  EXPECT_GT(t->CompareKeysForCursor(kid, b, a), 0);
  EXPECT_EQ(t->CompareKeysForCursor(kid, a, a), 0);
}

// A user index keyed on K that gives no key for odd values.
bool EvenKey(Integer, const Byte* record, Byte* key, Integer) {
  Integer k;
  std::memcpy(&k, record, 4);
  if (k % 2) return false;
  std::memcpy(key, &k, 4);
  return true;
}
// Returns -1, 0 or 1; the bool from x > y converts to 0 or 1.
Integer CompareInt(const Byte* a, const Byte* b, const TffCompareData&) {
  Integer x, y;
  std::memcpy(&x, a, 4);
  std::memcpy(&y, b, 4);
  return x < y ? -1 : x > y;
}

TEST_F(TableTest, UserIndexWithoutAKeyHasNoEntry) {
  auto d = KSDict();
  // This user index becomes index 3, after the sequential index, ByK and ByS.
  d->AddUserIndex("Even", "", 0, 4, false, true, false);
  auto t = NewTable("U");
  {
    TffTransaction tr = Begin();
    // Without a resolver, the build cannot find key routines for the user index and throws.
    EXPECT_EQ(CodeOf([&] { t->BuildTable(tr.get(), 0, nullptr, 0, *d); }), fferrNoKeyProcs);
  }
  t->CloseFiles(false, nullptr);
  // Closes and removes what the failed build left behind, so the second build starts from nothing.
  ffDeleteTableFiles(dir_, "U", {});
  t->SetKeyProcResolver([](const std::string&, const std::string& table, Integer index, TffSrKeyProcs& p) {
    // Answers only for table "U" and index 3; any other lookup returns false.
    if (table != "U" || index != 3) return false;
    p.build = EvenKey;
    p.compare = CompareInt;
    return true;
  });
  {
    TffTransaction tr = Begin();
    t->BuildTable(tr.get(), 0, nullptr, 0, *d);
    tr.Commit();
  }
  TffInt64 ref3{};
  for (Integer k : {2, 3, 4}) {
    KSRecord r(t->GetDictionary());
    r.K(k).S(std::to_string(k));
    ASSERT_EQ(Insert(*t, r, k == 3 ? &ref3 : nullptr), 0);
  }
  // Of K 2, 3 and 4, only the even values 2 and 4 produce keys.
  EXPECT_EQ(KeyCount(*t, 3), 2u);
  KSRecord r(t->GetDictionary());
  // S stays "3", so ByS sees no collision, and K changes from odd to even, so the record now gets
  // a user key.
  r.K(6).S("3");
  {
    TffTransaction tr = Begin();
    bool changed = false;
    ASSERT_EQ(t->PutRecord(tr.get(), nullptr, 1, 0, changed, r.data(), ref3), 0);
    tr.Commit();
  }
  EXPECT_EQ(KeysInOrder(*t, 3), (std::vector<Integer>{2, 4, 6}));
}

TEST_F(TableTest, ContentLockWithRecordLocksIsRefusedAtOnce) {
  auto d = KSDict();
  auto t = Build("T", *d);
  KSRecord r(t->GetDictionary());
  r.K(1).S("x");
  TffTransaction tr = Begin();
  TffInt64 ref{};
  // Client 7 inserts with an exclusive record lock that stays held until it is released below.
  ASSERT_EQ(t->InsertRecord(tr.get(), nullptr, 7, ref, ffsltExclusive, r.data()), 0);
  EXPECT_TRUE(t->HasRecordLocks());
  // While any record lock is held, the content lock fails at once with fferrLockRejected rather
  // than waiting.
  EXPECT_EQ(CodeOf([&] { t->AcquireContentLock(99, ffsltShare); }), fferrLockRejected);
  t->RelRecordLock(tr.get(), 7, ref, nullptr);
  tr.Commit();
  EXPECT_FALSE(t->HasRecordLocks());
  EXPECT_EQ(CodeOf([&] { t->AcquireContentLock(99, ffsltShare); }), 0);
  EXPECT_TRUE(t->HasContentLock(99));
  t->RelContentLock(99, true);
  EXPECT_FALSE(t->HasContentLock(99));
}

TEST_F(TableTest, LocksFailWhenTheDeadlineIsAlmostThere) {
  auto d = KSDict();
  auto t = Build("T", *d);
  TffTransaction tr = Begin();
  // A 3-unit deadline is too close for any of the three lock calls, so each fails with a timeout.
  ffSetOperationTimeout(3);
  const Integer content = CodeOf([&] { t->AcquireContentLock(5, ffsltShare); });
  const Integer trans = CodeOf([&] { t->AcquireContentLockTrans(tr.get(), ffsltShare, false); });
  const Integer table = CodeOf([&] { t->AcquireTableLock(5, ffsltShare); });
  // Resets the deadline before the expectations run, so a failing check does not leave it set for
  // later code on this thread.
  ffSetOperationTimeout(0);
  EXPECT_EQ(content, fferrGeneralTimeout);
  EXPECT_EQ(trans, fferrGeneralTimeout);
  EXPECT_EQ(table, fferrGeneralTimeout);
  EXPECT_FALSE(t->HasContentLock(5));
  EXPECT_FALSE(t->HasTableLock(5, ffsltShare));
  EXPECT_TRUE(t->HasTableLock(5, ffsltNone));
}

// Two transactions share a table's content and both ask for it alone, so
// each waits for the other. The younger is the victim whichever asks first:
// a second asker that is younger fails at once, one that is older wakes the
// younger waiter with the failure. The older gets the lock once the victim's
// share goes, as its rollback lets it go.
TEST_F(TableTest, ShareToExclusiveAgainstAWaitingWriterIsTheDeadlockVictim) {
  auto d = KSDict();
  auto t = Build("T", *d);
  for (const bool olderWaits : {true, false}) {
    SCOPED_TRACE(olderWaits ? "the older asks first and waits" : "the younger asks first and waits");
    TffTransaction older = Begin();
    // Begun after `older`, so its age is higher; the assertion confirms this.
    TffTransaction younger(*folder_->TransactionMgr(), 2, false);
    ASSERT_LT(older.get()->trAge, younger.get()->trAge);
    t->AcquireContentLockTrans(older.get(), ffsltShare, false);
    t->AcquireContentLockTrans(younger.get(), ffsltShare, false);
    // Sets a 5000 deadline for the exclusive request. On failure it releases its share, which
    // stands in for the victim's rollback and lets the waiting older transaction proceed.
    auto askAlone = [&](TffSrTransaction* tr) {
      ffSetOperationTimeout(5000);
      const Integer code = CodeOf([&] { t->AcquireContentLockTrans(tr, ffsltExclusive, false); });
      if (code != 0) t->RelContentLockTrans(tr);
      ffSetOperationTimeout(0);
      return code;
    };
    TffSrTransaction* first = olderWaits ? older.get() : younger.get();
    TffSrTransaction* second = olderWaits ? younger.get() : older.get();
    Integer firstCode = -1;
    std::thread waiter([&] { firstCode = askAlone(first); });
    // Gives the first asker time to begin waiting before the second asks.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const Integer secondCode = askAlone(second);
    waiter.join();
    EXPECT_EQ(olderWaits ? firstCode : secondCode, 0) << "the older wins";
    EXPECT_EQ(olderWaits ? secondCode : firstCode, fferrDeadlock) << "the younger is the victim";
    EXPECT_TRUE(younger.get()->trLostDeadlock);
    EXPECT_FALSE(older.get()->trLostDeadlock);
    EXPECT_TRUE(t->HasContentLockTrans(older.get()));
    EXPECT_FALSE(t->HasContentLockTrans(younger.get()));
    t->RelContentLockTrans(older.get());
  }
}

TEST_F(TableTest, EmptyingATemporaryTableKeepsItsFilesOpen) {
  auto d = KSDict();
  auto t = NewTable("Tmp");
  TffTransaction tr = Begin();
  // The table lives in the buffer manager's temporary store with locking turned off, so no table
  // file is created on disk.
  t->BuildTable(tr.get(), 0, bm_->TempStore(), ffcTableAttrTemporary | ffcTableAttrNoLocking, *d);
  KSRecord r(t->GetDictionary());
  r.K(1).S("a");
  TffInt64 ref{};
  ASSERT_EQ(t->InsertRecord(tr.get(), nullptr, 1, ref, ffsltNone, r.data()), 0);
  // A nonzero reference shows that the inserted record is visible to a sequential scan.
  EXPECT_NE(t->GetNextRecordSeq(tr.get(), TffInt64{}, nullptr).Value(), 0u);
  EXPECT_EQ(t->EmptyFiles(tr.get()), 0);
  EXPECT_TRUE(ffIsFileOpen(t->GetFileInfo(0)));
  EXPECT_EQ(t->GetNextRecordSeq(tr.get(), TffInt64{}, nullptr).Value(), 0u);
  // The temporary table never had a data file in the folder.
  EXPECT_FALSE(FileExists(Path("Tmp.FF2")));
  tr.Commit();
}

TEST_F(TableTest, EmptyingADiskTableLeavesAnEmptyOpenTable) {
  auto d = KSDict();
  auto t = Build("T", *d);
  KSRecord r(t->GetDictionary());
  r.K(1).S("a");
  ASSERT_EQ(Insert(*t, r), 0);
  {
    TffTransaction tr = Begin();
    EXPECT_EQ(t->EmptyFiles(tr.get()), 0);
    tr.Commit();
  }
  EXPECT_EQ(RecordCount(*t), 0);
  EXPECT_EQ(KeyCount(*t, 1), 0u);
  // The same record inserts again, so emptying also cleared the ByK key for K 1.
  ASSERT_EQ(Insert(*t, r), 0);
  EXPECT_EQ(KeysInOrder(*t, 1), std::vector<Integer>{1});
}

TEST_F(TableTest, TableListFindsByNameAndKeepsTablesBeingOpened) {
  TffSrTableList list;
  auto d = KSDict();
  list.AddTable(Build("Journal", *d));
  list.AddTable(Build("Passwd", *d));
  // The lookup ignores case but returns the table under the name it was built with.
  TffSrBaseTable* j = list.GetTableFromName("JOURNAL");
  ASSERT_NE(j, nullptr);
  EXPECT_EQ(j->GetName(), "Journal");
  EXPECT_EQ(list.GetTableFromName("none"), nullptr);
  EXPECT_EQ(list.GetTableItem(j), j);
  EXPECT_EQ(list.GetTableItem(5), nullptr);
  // A registered open intent keeps "Journal" in the list through RemoveUnusedTables, while
  // "Passwd" is dropped.
  j->RegisterOpenIntent();
  list.RemoveUnusedTables();
  EXPECT_EQ(list.TableCount(), 1);
  EXPECT_EQ(list.GetTableFromName("Journal"), j);
  j->DeregisterOpenIntent();
  j->DeregisterOpenIntent();  // never below zero
  EXPECT_EQ(j->GetOpenIntents(), 0);
  // With no intents left, the table counts as unused and is removed.
  list.RemoveIfUnused(j);
  EXPECT_EQ(list.TableCount(), 0);
}

}  // namespace
