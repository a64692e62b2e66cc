/*
 * Checks that the real clock is the default, that a TManualClock installed by TClockSourceGuard
 * drives MonotonicMs, GetTickCount and SleepMs, and that the guard restores the real clock when it
 * leaves scope.
 */
#include "platform/rtl/clock.h"

#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

TEST(Clock, RealClockIsTheDefaultAndMonotonic) {
  EXPECT_TRUE(ClockSource().IsReal());
  const Int64 a = MonotonicMs();
  const Int64 b = MonotonicMs();
  EXPECT_LE(a, b);
}

TEST(Clock, ManualClockDrivesTicksAndWrapsThe32BitTick) {
  // 0xFFFFFFF0 + 0x20 = 0x100000010, which crosses 2^32, so its low 32 bits are 0x10.
  TManualClock clock(0xFFFFFFF0LL);
  TClockSourceGuard guard(clock);
  EXPECT_FALSE(ClockSource().IsReal());
  EXPECT_EQ(MonotonicMs(), 0xFFFFFFF0LL);
  EXPECT_EQ(GetTickCount(), 0xFFFFFFF0u);
  clock.Advance(0x20);
  EXPECT_EQ(MonotonicMs(), 0x100000010LL);  // the 64-bit time goes on
  EXPECT_EQ(GetTickCount(), 0x10u);         // the tick wraps
}

TEST(Clock, ManualClockNeverGoesBack) {
  TManualClock clock(100);
  // Negative advances and earlier SetNow values are ignored, so time stays monotonic.
  clock.Advance(-5);
  EXPECT_EQ(clock.NowMs(), 100);
  clock.SetNow(50);
  EXPECT_EQ(clock.NowMs(), 100);
  clock.SetNow(250);
  EXPECT_EQ(clock.NowMs(), 250);
}

TEST(Clock, SleepAdvancesTheManualClockByDefault) {
  TManualClock clock(0);
  TClockSourceGuard guard(clock);
  for (int i = 0; i < 10; ++i) SleepMs(100);
  EXPECT_EQ(MonotonicMs(), 1000);
  SleepMs(0);  // yields only
  EXPECT_EQ(MonotonicMs(), 1000);
}

TEST(Clock, BlockingSleepEndsOnlyWhenAnotherThreadAdvancesTheClock) {
  TManualClock clock(0);
  // With sleep advancing off, SleepMs waits until another thread moves the clock past its target.
  clock.SetSleepAdvances(false);
  TClockSourceGuard guard(clock);
  std::atomic<bool> woke{false};
  Int64 slept = 0;
  std::thread sleeper([&] {
    const Int64 before = MonotonicMs();
    SleepMs(500);
    slept = MonotonicMs() - before;
    woke = true;
  });
  while (!woke.load()) {
    clock.Advance(10);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  sleeper.join();
  EXPECT_GE(slept, 500);
}

TEST(Clock, GuardRestoresTheRealClock) {
  {
    TManualClock clock(7);
    TClockSourceGuard guard(clock);
    EXPECT_EQ(MonotonicMs(), 7);
  }
  EXPECT_TRUE(ClockSource().IsReal());
}
