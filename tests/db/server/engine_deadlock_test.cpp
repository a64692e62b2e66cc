// Writers of one table that keep meeting in deadlocks: each reads its own
// record inside a transaction (sharing the table's content) and then
// modifies it (asking for the content alone), so two of them at once always
// deadlock, whatever rows they touch. The one chosen as the victim rolls
// back and tries again; none may lose over and over while the others commit.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "table_ops.h"

namespace {

class EngineDeadlockTest : public TableOps {
 protected:
  TffResult SetToKey(TffCursorID c, Integer k) {
    const auto key = KKey(k);
    return engine_->CursorSetToKey(c, skaEqual, true, 0, 0, key.data());
  }
  // Reads record `k` through `c` inside the database's transaction, which
  // shares the table's content until the transaction ends.
  void Read(TffCursorID c, Integer k, KSRecord& rec) {
    ASSERT_EQ(SetToKey(c, k), 0);
    ASSERT_EQ(engine_->RecordGetNext(c, ffsltNone, rec.data()), 0);
  }
};

// Two writers that both read and then save always deadlock; the younger
// transaction loses, whichever saves first, and one that tries again after
// losing keeps the age of its first try: B begins its second transaction
// before A tries again, yet A, who lost first, wins the second round.
TEST_F(EngineDeadlockTest, AWriterThatTriesAgainAfterLosingKeepsItsAge) {
  ASSERT_EQ(engine_->TableBuild(db_, false, "T", false, dict_), 0);
  {
    const TffCursorID c = Open("T", "ByK");
    ASSERT_EQ(Insert(c, 1, "a"), 0);
    ASSERT_EQ(Insert(c, 2, "b"), 0);
    ASSERT_EQ(engine_->CursorClose(c), 0);
  }
  const TffDatabaseID dbA = Connect(), dbB = Connect();
  const TffCursorID a = Open("T", "ByK", dbA), b = Open("T", "ByK", dbB);
  KSRecord recA(dict_), recB(dict_);
  // One round: both read, then `first` saves (and waits for the other's
  // share) and the other saves; a save that loses rolls its transaction
  // back at once, as an application does, which lets the other through. The
  // answers of A's and B's saves.
  auto round = [&](bool aFirst, const std::string& text) {
    Read(a, 1, recA);
    Read(b, 2, recB);
    recA.S("a" + text);
    recB.S("b" + text);
    TffResult answerA = -1, answerB = -1;
    auto saveA = [&] {
      answerA = engine_->RecordModify(a, recA.data(), false);
      if (answerA != 0) engine_->TransactionRollback(dbA);
    };
    auto saveB = [&] {
      answerB = engine_->RecordModify(b, recB.data(), false);
      if (answerB != 0) engine_->TransactionRollback(dbB);
    };
    std::thread first(aFirst ? std::function<void()>(saveA) : std::function<void()>(saveB));
    // The first save is usually waiting by now; the outcome is the same if not.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    std::thread second(aFirst ? std::function<void()>(saveB) : std::function<void()>(saveA));
    first.join();
    second.join();
    return std::make_pair(answerA, answerB);
  };
  // Round 1: B is older; A saves first and waits, B's save makes A the victim.
  ASSERT_EQ(engine_->TransactionStart(dbB, false), 0);
  ASSERT_EQ(engine_->TransactionStart(dbA, false), 0);
  auto [a1, b1] = round(true, "1");
  EXPECT_EQ(a1, 15456) << "the younger loses";
  ASSERT_EQ(b1, 0);
  ASSERT_EQ(engine_->TransactionCommit(dbB), 0);
  // Round 2: B's next transaction begins before A's retry; B saves first and
  // waits, and A's save, older by its first try, makes B the victim.
  ASSERT_EQ(engine_->TransactionStart(dbB, false), 0);
  ASSERT_EQ(engine_->TransactionStart(dbA, false), 0);
  auto [a2, b2] = round(false, "2");
  EXPECT_EQ(a2, 0) << "the retried transaction is the older";
  EXPECT_EQ(b2, 15456);
  if (a2 == 0) {
    EXPECT_EQ(engine_->TransactionCommit(dbA), 0);
  }
  // Its commit ends the age it carried: A's next transaction is young again.
  ASSERT_EQ(engine_->TransactionStart(dbB, false), 0);
  ASSERT_EQ(engine_->TransactionStart(dbA, false), 0);
  auto [a3, b3] = round(true, "3");
  EXPECT_EQ(a3, 15456);
  EXPECT_EQ(b3, 0);
  ASSERT_EQ(engine_->TransactionCommit(dbB), 0);
  EXPECT_EQ(engine_->CursorClose(a), 0);
  EXPECT_EQ(engine_->CursorClose(b), 0);
}

// Three writers on disjoint rows, each with its own client and database,
// retrying a lost deadlock after a short pause as an application does. Every
// writer makes all its commits, and none loses more than a few times in a
// row: a retried transaction keeps its age, and the older one wins. Each
// writer gives up (and the test fails) at a bound far above what a fair
// choice needs, so that a starved writer fails the test instead of hanging it.
TEST_F(EngineDeadlockTest, NoWriterLosesEveryDeadlockWhileTheOthersCommit) {
  ASSERT_EQ(engine_->TableBuild(db_, false, "T", false, dict_), 0);
  constexpr int kWriters = 3;
  constexpr int kCommits = 150;
  // Losses in a row that no fair choice comes near: a retried writer is
  // older than every transaction begun after its first try, so it loses only
  // to the few begun before.
  constexpr int kStreakBound = 25;
  struct Writer {
    TffDatabaseID db = 0;
    TffCursorID cursor = 0;
    int commits = 0;
    int losses = 0;
    int streak = 0;
    int longestStreak = 0;
    TffResult unexpected = 0;
  };
  std::vector<Writer> writers(kWriters);
  {
    const TffCursorID c = Open("T", "ByK");
    for (Integer k = 1; k <= kWriters; ++k) ASSERT_EQ(Insert(c, k, std::to_string(k)), 0);
    ASSERT_EQ(engine_->CursorClose(c), 0);
  }
  for (Writer& w : writers) {
    w.db = Connect();
    w.cursor = Open("T", "ByK", w.db);
  }
  std::vector<std::thread> threads;
  for (int i = 0; i < kWriters; ++i) {
    threads.emplace_back([&, i] {
      Writer& w = writers[size_t(i)];
      const Integer key = i + 1;
      std::mt19937 rng(unsigned(i + 1));
      std::uniform_int_distribution<int> pause(1, 6);
      while (w.commits < kCommits && w.streak <= kStreakBound) {
        TffResult r = engine_->TransactionStart(w.db, false);
        KSRecord rec(dict_);
        if (r == 0) r = SetToKey(w.cursor, key);
        if (r == 0) r = engine_->RecordGetNext(w.cursor, ffsltNone, rec.data());
        if (r == 0) {
          // A moment between reading and saving, as a person's edit has,
          // so that the writers' transactions overlap.
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
          rec.S(std::to_string(key) + "-" + std::to_string(w.commits + 1));
          r = engine_->RecordModify(w.cursor, rec.data(), false);
        }
        if (r == 0) r = engine_->TransactionCommit(w.db);
        if (r == 0) {
          ++w.commits;
          w.streak = 0;
          continue;
        }
        engine_->TransactionRollback(w.db);
        if (r != 15456) {
          w.unexpected = r;
          return;
        }
        ++w.losses;
        w.longestStreak = std::max(w.longestStreak, ++w.streak);
        std::this_thread::sleep_for(std::chrono::milliseconds(pause(rng)));
      }
    });
  }
  for (std::thread& t : threads) t.join();
  int losses = 0, longest = 0;
  for (int i = 0; i < kWriters; ++i) {
    const Writer& w = writers[size_t(i)];
    SCOPED_TRACE("writer " + std::to_string(i + 1));
    EXPECT_EQ(w.unexpected, 0) << "only a lost deadlock is expected";
    EXPECT_EQ(w.commits, kCommits) << "lost " << w.longestStreak << " deadlocks in a row";
    EXPECT_LE(w.longestStreak, kStreakBound);
    losses += w.losses;
    longest = std::max(longest, w.longestStreak);
    const TffCursorID c = Open("T", "ByK");
    KSRecord rec(dict_);
    ASSERT_EQ(SetToKey(c, i + 1), 0);
    ASSERT_EQ(engine_->RecordGetNext(c, ffsltNone, rec.data()), 0);
    KSRecord want(dict_);
    want.K(i + 1).S(std::to_string(i + 1) + "-" + std::to_string(w.commits));
    EXPECT_EQ(rec.bytes, want.bytes) << "its last commit is what the table holds";
    EXPECT_EQ(engine_->CursorClose(c), 0);
  }
  RecordProperty("deadlocks", losses);
  RecordProperty("longest_losing_streak", longest);
}

}  // namespace
