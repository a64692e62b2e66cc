/*
 * Supplies millisecond time and sleeping through a replaceable clock source; the functions below
 * use the installed source, or the monotonic real clock when none is installed. A manual clock
 * moves only when told to, and its sleepers either advance it themselves or poll until other
 * threads do.
 */
#include "platform/rtl/clock.h"

#include <sched.h>
#include <time.h>

#include <cerrno>

namespace {

class TRealClock final : public TClockSource {
 public:
  Int64 NowMs() override {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // Whole seconds plus whole milliseconds of the nanoseconds: 2 s and 999999999 ns give 2999.
    return static_cast<Int64>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
  }

  void Sleep(Int64 ms) override {
    if (ms <= 0) {
      sched_yield();
      return;
    }
    timespec req{};
    req.tv_sec = static_cast<time_t>(ms / 1000);
    req.tv_nsec = static_cast<long>((ms % 1000) * 1000000);
    // A signal must not shorten the sleep: continue with what is left.
    while (nanosleep(&req, &req) == -1 && errno == EINTR) {
    }
  }

  bool IsReal() const override { return true; }
};

TRealClock gRealClock;
std::atomic<TClockSource*> gInstalled{nullptr};

// How long one real slice lasts while a TManualClock sleeper waits for other
// threads to advance the time.
constexpr Int64 kManualSliceMs = 1;

}  // namespace

void SetClockSource(TClockSource* source) { gInstalled.store(source); }

TClockSource& ClockSource() {
  TClockSource* s = gInstalled.load();
  return s != nullptr ? *s : gRealClock;
}

Int64 MonotonicMs() { return ClockSource().NowMs(); }

// Keeps the low 32 bits, so the count wraps to 0 after 2^32 ms.
DWORD GetTickCount() { return static_cast<DWORD>(static_cast<UInt64>(MonotonicMs()) & 0xFFFFFFFFu); }

void SleepMs(DWORD ms) { ClockSource().Sleep(static_cast<Int64>(ms)); }

void TManualClock::Sleep(Int64 ms) {
  if (ms <= 0) {
    sched_yield();
    return;
  }
  if (sleepAdvances_.load()) {
    Advance(ms);
    return;
  }
  const Int64 wake = now_.load() + ms;
  while (now_.load() < wake) gRealClock.Sleep(kManualSliceMs);
}

void TManualClock::Advance(Int64 ms) {
  if (ms > 0) now_.fetch_add(ms);
}

void TManualClock::SetNow(Int64 ms) {
  Int64 cur = now_.load();
  // Time only moves forward, so a smaller ms is ignored; a failed exchange reloads cur and tries
  // again.
  while (ms > cur && !now_.compare_exchange_weak(cur, ms)) {
  }
}
