// One table used by several databases at once, each on its own thread, as
// the server's connections use it: the table object, its dictionary and its
// list of cursors are shared, and one database's commit reaches the cursors
// of the others. The checks hold in any build; a ThreadSanitizer build
// (scripts/tsan.sh) also sees every access these threads make to the shared
// state and reports any that no lock orders.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "platform/rtl/streams.h"
#include "table_ops.h"

namespace {

// Long enough for a lock wait behind the other threads' commits in a
// sanitizer build on a busy machine; a wait that ends sooner fails the test
// with its code rather than hanging it.
constexpr DWORD kLongTimeout = 60000;

class SharedTableTest : public TableOps {
 protected:
  void SetUp() override {
    TableOps::SetUp();
    ASSERT_EQ(engine_->TableBuild(db_, false, "T", false, dict_), 0);
  }
  // A record whose S (unique too) is `prefix` and its K.
  KSRecord Record(Integer k, const std::string& prefix) {
    KSRecord r(dict_);
    r.K(k).S(prefix + std::to_string(k));
    return r;
  }
  // The dictionary part of an open's answer (cursor number, dictionary,
  // index number), or empty when the open failed.
  std::string OpenForDictionary(TffDatabaseID db, TffCursorID& cursor, TffResult& result) {
    TMemoryStream answer;
    result = engine_->TableOpen(db, "T", false, "ByK", 0, omReadWrite, smShared, kLongTimeout, cursor, &answer);
    if (result != 0 || answer.Size() < 8) return {};
    const Byte* bytes = answer.Memory();
    return std::string(bytes + 4, bytes + answer.Size() - 4);
  }
};

// Clients opening one table at once each get its dictionary: an open reads
// the shared dictionary to size its cursor's keys while another open writes
// it out for its client, so writing it out may only read it.
TEST_F(SharedTableTest, OpensOnManyThreadsEachGetTheTablesDictionary) {
  constexpr int kThreads = 4;
  constexpr int kOpens = 30;
  TffCursorID first = 0;
  TffResult firstResult = -1;
  const std::string expected = OpenForDictionary(db_, first, firstResult);
  ASSERT_EQ(firstResult, 0);
  ASSERT_FALSE(expected.empty());
  ASSERT_EQ(engine_->CursorClose(first), 0);
  const Integer bookmarkSize = dict_.GetIndexKeyLength(1) + 24;

  struct Opener {
    TffDatabaseID db = 0;
    int sameDictionary = 0;
    int sameKeySize = 0;
    TffResult failure = 0;
  };
  std::vector<Opener> openers(kThreads);
  for (Opener& o : openers) o.db = Connect(kLongTimeout);
  std::vector<std::thread> threads;
  for (Opener& o : openers) {
    threads.emplace_back([&] {
      for (int i = 0; i < kOpens && o.failure == 0; ++i) {
        TffCursorID c = 0;
        const std::string dictionary = OpenForDictionary(o.db, c, o.failure);
        if (o.failure != 0) break;
        if (dictionary == expected) ++o.sameDictionary;
        Integer size = 0;
        if (engine_->CursorGetBookmarkSize(c, size) == 0 && size == bookmarkSize) ++o.sameKeySize;
        o.failure = engine_->CursorClose(c);
      }
    });
  }
  for (std::thread& t : threads) t.join();
  for (size_t i = 0; i < openers.size(); ++i) {
    SCOPED_TRACE("client " + std::to_string(i + 1));
    EXPECT_EQ(openers[i].failure, 0);
    EXPECT_EQ(openers[i].sameDictionary, kOpens) << "each open hands out the table's dictionary";
    EXPECT_EQ(openers[i].sameKeySize, kOpens) << "each cursor's keys are the index's";
  }
}

// A client inserting through a cursor with a range keeps its place while
// another client's commits on the same table keep resetting the cursor's
// key path from their own thread: after each insert the cursor stands on the
// new record, its count of the range walks to the same place and back, and
// the next step from it finds the end of the range.
TEST_F(SharedTableTest, ACursorKeepsItsPlaceWhileAnotherClientCommits) {
  constexpr Integer kInserts = 150;
  constexpr int kCounts = 4;
  constexpr Integer kOthersBase = 100000;  // the other client's keys: above the range
  const TffDatabaseID mine = Connect(kLongTimeout), other = Connect(kLongTimeout);
  TffCursorID c = 0, o = 0;
  ASSERT_EQ(engine_->TableOpen(mine, "T", false, "ByK", 0, omReadWrite, smShared, kLongTimeout, c, nullptr), 0);
  ASSERT_EQ(engine_->TableOpen(other, "T", false, "ByK", 0, omReadWrite, smShared, kLongTimeout, o, nullptr), 0);
  const std::vector<Byte> low = KKey(0), high = KKey(kOthersBase - 1);
  ASSERT_EQ(engine_->CursorSetRange(c, true, 0, 0, low.data(), true, 0, 0, high.data(), true), 0);

  struct Mine {
    Integer onNewRecord = 0;
    Integer countsRight = 0;
    Integer endAfter = 0;
    TffResult failure = 0;
  } me;
  TffResult othersFailure = 0;
  Integer othersCommits = 0;
  std::thread others([&] {
    for (Integer k = kOthersBase; k < kOthersBase + kInserts && othersFailure == 0; ++k) {
      KSRecord r = Record(k, "o");
      othersFailure = engine_->RecordInsert(o, ffsltNone, r.data());
      if (othersFailure == 0) ++othersCommits;
    }
  });
  for (Integer k = 1; k <= kInserts && me.failure == 0; ++k) {
    KSRecord r = Record(k, "m");
    me.failure = engine_->RecordInsert(c, ffsltNone, r.data());
    if (me.failure != 0) break;
    KSRecord current(dict_);
    if (engine_->RecordGet(c, ffsltNone, current.data()) == 0 && current.GetK() == k) ++me.onNewRecord;
    // Counted several times, so that other commits fall between the counts.
    bool counted = true;
    for (int i = 0; i < kCounts; ++i) {
      Integer n = -1;
      counted = counted && engine_->TableGetRecCount(c, n) == 0 && n == k;
    }
    if (counted) ++me.countsRight;
    KSRecord next(dict_);
    if (engine_->RecordGetNext(c, ffsltNone, next.data()) == ffrcEOF) ++me.endAfter;
  }
  others.join();
  EXPECT_EQ(me.failure, 0);
  EXPECT_EQ(othersFailure, 0);
  EXPECT_EQ(othersCommits, kInserts);
  EXPECT_EQ(me.onNewRecord, kInserts) << "an insert leaves the cursor on its record";
  EXPECT_EQ(me.countsRight, kInserts) << "the range holds exactly this client's records";
  EXPECT_EQ(me.endAfter, kInserts) << "the newest key is the range's last";
  EXPECT_EQ(engine_->CursorClose(c), 0);
  EXPECT_EQ(engine_->CursorClose(o), 0);
}

}  // namespace
