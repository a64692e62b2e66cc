/*
 * Tests of the lock tables, the per-resource lock container and the lock manager. The container
 * tests drive one resource through grants, conversions and a first-in-first-out wait queue. The
 * manager tests cover record locks held per cursor, a table-lock wait timed out on a manual clock,
 * and eight threads taking record locks. Waiting calls hand back events that the test deletes
 * itself.
 */
#include "db/storage/ffsrlock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "platform/rtl/clock.h"

TEST(LockTables, CompatibilityAndConversionMatchTheirTables) {
  // Row r and column c index both tables. In compat, '1' means the pair is compatible. In conv,
  // the digit minus '0' is the expected result type; for example, '4' - '0' = 4.
  const char* compat[7] = {"1111111", "1111100", "1110000", "1101000", "1100000", "1001000", "1000000"};
  const char* conv[7] = {"0123456", "1123456", "2224466", "3343456", "4444446", "5565456", "6666666"};
  for (int r = 0; r < 7; ++r) {
    for (int c = 0; c < 7; ++c) {
      EXPECT_EQ(ffLockCompatible(TffLockType(r), TffLockType(c)), compat[r][c] == '1') << r << c;
      EXPECT_EQ(ffLockConvert(TffLockType(r), TffLockType(c)), conv[r][c] - '0') << r << c;
    }
  }
  // A value past the seven types gives an empty name, but 0x86 still maps to a name.
  EXPECT_EQ(ffMapLockTypeToName(4), "Shared Intent Exclusive");
  EXPECT_EQ(ffMapLockTypeToName(7), "");
  EXPECT_EQ(ffMapLockTypeToName(0x86), "Exclusive");
}

TEST(LockContainer, CountsConvertsAndQueuesInOrder) {
  TffLockContainer c;
  TffEvent* ev = nullptr;
  c.BeginWrite();
  // Each grant to the same owner is counted. ReleaseLock returns how many are left, so the two
  // Share grants release as 1, then 0.
  EXPECT_EQ(c.AddLock(ffsltShare, false, 1, nullptr, ev), fflsGranted);
  EXPECT_EQ(c.AddLock(ffsltShare, false, 1, nullptr, ev), fflsGranted);
  EXPECT_EQ(c.ReleaseLock(1), 1);
  EXPECT_EQ(c.ReleaseLock(1), 0);
  // Alone on the resource: Intent Shared to Exclusive at once.
  EXPECT_EQ(c.AddLock(ffsltIntentS, false, 1, nullptr, ev), fflsGranted);
  EXPECT_EQ(c.AddLock(ffsltExclusive, false, 1, nullptr, ev), fflsGranted);
  EXPECT_EQ(c.GetMaxLockType(), ffsltExclusive);
  c.ReleaseAllLocks(1);
  // Share held, Exclusive waits, a later Intent Shared queues behind it.
  EXPECT_EQ(c.AddLock(ffsltShare, false, 1, nullptr, ev), fflsGranted);
  // When the second argument is true, a conflicting request is refused outright and is not queued,
  // so WaitCount stays 0.
  EXPECT_EQ(c.AddLock(ffsltExclusive, true, 2, nullptr, ev), fflsRejected);
  EXPECT_EQ(c.WaitCount(), 0);
  TffEvent* evX = nullptr;
  TffEvent* evIS = nullptr;
  EXPECT_EQ(c.AddLock(ffsltExclusive, false, 2, nullptr, evX), fflsWaiting);
  // Intent Shared would suit the held Share, but it still queues behind the waiting Exclusive.
  EXPECT_EQ(c.AddLock(ffsltIntentS, false, 3, nullptr, evIS), fflsWaiting);
  // Releasing owner 1 grants owner 2's Exclusive. Owner 3 keeps waiting, so one waiter is left.
  c.ReleaseLock(1);
  EXPECT_EQ(c.Entry(2)->LockType, ffsltExclusive);
  EXPECT_EQ(c.WaitCount(), 1);
  c.ReleaseLock(2);
  EXPECT_NE(c.Entry(3), nullptr);
  c.EndWrite();
  delete evX;
  delete evIS;
}

TEST(LockContainer, ConversionIsJudgedAgainstOtherHoldersOnly) {
  TffLockContainer c;
  TffEvent* ev = nullptr;
  c.BeginWrite();
  c.AddLock(ffsltShare, false, 1, nullptr, ev);
  c.AddLock(ffsltShare, false, 2, nullptr, ev);
  TffEvent* conv = nullptr;
  // Owner 1's conversion waits only because of owner 2's Share. The event this returns is the
  // test's to delete.
  EXPECT_EQ(c.AddLock(ffsltExclusive, false, 1, nullptr, conv), fflsWaitingConv);
  c.ReleaseLock(2);  // owner 1's own Share no longer stands in its way
  EXPECT_EQ(c.Entry(1)->LockType, ffsltExclusive);
  EXPECT_EQ(c.ConvertCount(), 0);
  c.EndWrite();
  delete conv;
}

TEST(LockManager, RecordLocksRefuseOtherCursorsUntilRelaxed) {
  TffLockManager lm;
  TffFileInfo fi;
  const TffInt64 ref = TffInt64::From(4096 + 32);
  int cur1, cur2;
  // The same owner 7 asking through a second cursor is refused while the first cursor holds the
  // lock.
  EXPECT_EQ(lm.AcquireRecordLock(ref, &fi, &cur1, 7, nullptr, 100, false), fflrsGranted);
  EXPECT_EQ(lm.AcquireRecordLock(ref, &fi, &cur2, 7, nullptr, 100, false), fflrsRejected);
  lm.RelaxRecordLock(ref, &fi, 7);
  EXPECT_EQ(lm.AcquireRecordLock(ref, &fi, &cur2, 7, nullptr, 100, false), fflrsGranted);
  EXPECT_TRUE(lm.IsRecordLocked(ref, &fi));
  lm.ReleaseRecordLock(ref, &fi, 7, nullptr);
  // Two grants were made, so it takes two releases before the record shows as unlocked.
  lm.ReleaseRecordLock(ref, &fi, 7, nullptr);
  EXPECT_FALSE(lm.IsRecordLocked(ref, &fi));
  // The manager creates fiRecordLocks on first use, and the test frees it.
  delete fi.fiRecordLocks;
}

TEST(LockManager, WaitsTimeOutOnTheInjectedClock) {
  TManualClock clock(0);
  // Sleeping does not move this clock, so only Advance makes the 1000-tick wait run out.
  clock.SetSleepAdvances(false);
  TClockSourceGuard guard(clock);
  TffLockManager lm;
  EXPECT_EQ(lm.AcquireTableLock(5, ffsltExclusive, 1, 100, false), fflrsGranted);
  TffLockRequestStatus r = fflrsGranted;
  std::atomic<bool> answered{false};
  std::thread waiter([&] {
    r = lm.AcquireTableLock(5, ffsltShare, 2, 1000, false);
    answered = true;
  });
  // The waiter may start its wait late on a busy machine: a clock moved a
  // fixed number of times could stop before the wait began, and the wait
  // would never end. Only this clock moves it, however long that takes.
  while (!answered) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    clock.Advance(100);
  }
  waiter.join();
  EXPECT_EQ(r, fflrsTimeout);
  // After the timeout, owner 2 holds no Share.
  EXPECT_FALSE(lm.HasTableLock(5, 2, ffsltShare));
  lm.ReleaseTableLock(5, 1);
  // With the last holder gone, the table's container is removed.
  EXPECT_EQ(lm.TableContainerCount(), 0);
}

TEST(LockManager, ManyThreadsTakeAndReleaseRecordLocksWithoutLeak) {
  TffLockManager lm;
  TffFileInfo fi;
  std::vector<std::thread> threads;
  std::atomic<int> granted{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 300; ++i) {
        // i % 5 takes only five record offsets, 4128, 4139, 4150, 4161 and 4172, so threads
        // contend for the same records.
        const TffInt64 ref = TffInt64::From(UInt64(4096 + 32 + 11 * (i % 5)));
        // A null cursor and a 5000-tick timeout: every request is expected to be granted.
        if (lm.AcquireRecordLock(ref, &fi, nullptr, t + 1, nullptr, 5000, false) == fflrsGranted) {
          ++granted;
          lm.ReleaseRecordLock(ref, &fi, t + 1, nullptr);
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(granted.load(), 8 * 300);
  ASSERT_NE(fi.fiRecordLocks, nullptr);
  // Every lock was released, so the record-lock container is left empty.
  EXPECT_EQ(fi.fiRecordLocks->Count(), 0);
  delete fi.fiRecordLocks;
}
