// Time for deadlines and tick counts: a 64-bit monotonic millisecond clock and
// the 32-bit tick count taken from it, both replaceable in tests.
//
// Deadlines inside the library are always kept as 64-bit milliseconds of
// MonotonicMs(), so a wrap of the 32-bit tick never expires a wait early.
// Code that stores 32-bit ticks keeps its own wrap arithmetic.
#pragma once

#include <atomic>

#include "platform/rtl/types.h"

// A source of monotonic time. Implementations must be thread-safe.
class TClockSource {
 public:
  virtual ~TClockSource() = default;
  // Milliseconds since an arbitrary fixed start; never decreases.
  virtual Int64 NowMs() = 0;
  // Blocks the calling thread for `ms` milliseconds of this clock's time
  // (ms <= 0 only yields).
  virtual void Sleep(Int64 ms) = 0;
  // False for clocks that do not follow real time. Timed waits on a clock
  // that is not real re-check its time in short real slices, so that moving
  // it forward releases them.
  virtual bool IsReal() const { return false; }
};

// Installs `source` as the process clock; nullptr restores the real clock.
// The caller keeps ownership and must keep `source` alive while installed.
// Install before starting threads that wait on the clock.
void SetClockSource(TClockSource* source);
// The installed source; never null (the real clock when none is installed).
TClockSource& ClockSource();

// 64-bit monotonic milliseconds of the installed clock (CLOCK_MONOTONIC for
// the real one).
Int64 MonotonicMs();
// The low 32 bits of MonotonicMs(); wraps after about 49.7 days.
DWORD GetTickCount();
// Sleeps `ms` milliseconds of the installed clock; 0 yields the processor.
void SleepMs(DWORD ms);

// A clock for tests whose time moves only when told to.
//
// Sleep() either moves the clock forward by the slept time (the default:
// single-threaded code that sleeps in a loop ends deterministically) or, with
// SetSleepAdvances(false), blocks until other threads have advanced the clock
// past the wake-up time.
class TManualClock : public TClockSource {
 public:
  explicit TManualClock(Int64 startMs = 0) : now_(startMs) {}
  Int64 NowMs() override { return now_.load(); }
  void Sleep(Int64 ms) override;

  // Moves the time forward by `ms` (negative values are ignored). Timed waits
  // whose deadline has passed return shortly after.
  void Advance(Int64 ms);
  // Sets the time; a value earlier than now is ignored (the clock is monotonic).
  void SetNow(Int64 ms);
  void SetSleepAdvances(bool advances) { sleepAdvances_ = advances; }

 private:
  std::atomic<Int64> now_;
  std::atomic<bool> sleepAdvances_{true};
};

// Installs a clock for the lifetime of the guard and restores the real clock
// afterwards (tests).
class TClockSourceGuard {
 public:
  explicit TClockSourceGuard(TClockSource& source) { SetClockSource(&source); }
  ~TClockSourceGuard() { SetClockSource(nullptr); }
  TClockSourceGuard(const TClockSourceGuard&) = delete;
  TClockSourceGuard& operator=(const TClockSourceGuard&) = delete;
};
