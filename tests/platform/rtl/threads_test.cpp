/*
 * Tests the runtime's threading layer: events, semaphores, critical sections, interlocked
 * counters, and TThread with its Synchronize queue. Timed waits run against a TManualClock
 * installed through TClockSourceGuard, so a deadline passes only when the test moves that clock.
 * WaitWhileAdvancing and TClockMover do the moving while the wait blocks on another thread.
 * TTestThread turns a lambda into Execute, so each test builds its thread inline. Tests that use
 * Synchronize, CheckSynchronize or OnTerminate must run on the thread MainThreadID reports,
 * because that thread serves the queued calls.
 */
#include "platform/rtl/threads.h"

#include <atomic>
#include <functional>
#include <future>
#include <stdexcept>
#include <thread>
#include <vector>

#include <sys/resource.h>

#include <gtest/gtest.h>

#include "platform/rtl/clock.h"

namespace {

// A thread whose Execute runs a function given at construction.
class TTestThread : public TThread {
 public:
  using Body = std::function<void(TTestThread&)>;
  TTestThread(bool createSuspended, Body body) : TThread(createSuspended), body_(std::move(body)) {}
  ~TTestThread() override {
    // Execute uses body_: let it end before the member goes.
    if (!Suspended() && !Finished()) {
      // Terminate asks a polling body to stop, and WaitFor blocks until Execute has returned.
      // Suspended threads are skipped because their body never started and WaitFor throws on them.
      Terminate();
      WaitFor();
    }
  }
  using TThread::SetReturnValue;
  using TThread::Synchronize;

 protected:
  void Execute() override { body_(*this); }

 private:
  Body body_;
};

// Starts `waiter` on its own thread and returns its future result.
template <class F>
auto Async(F waiter) {
  // std::launch::async forces a separate thread. Under the default policy the call could be
  // deferred, so the waiter would only run inside get(), after the test had already signalled.
  return std::async(std::launch::async, waiter);
}

// Outcome of one wait under WaitWhileAdvancing, with its length measured on the manual clock
// rather than real time.
struct TTimedResult {
  TWaitResult result;
  Int64 waitedMs;  // on the injected clock
};

// Runs `wait` on another thread and moves `clock` forward in steps of
// `stepMs` until it returns. Returns the wait's result and how long it
// lasted on the clock.
template <class W>
TTimedResult WaitWhileAdvancing(TManualClock& clock, Int64 stepMs, W wait) {
  // Capturing by reference holds because f.get() returns before this function does, so clock and
  // wait outlive the task.
  auto f = std::async(std::launch::async, [&] {
    const Int64 before = clock.NowMs();
    const TWaitResult r = wait();
    return TTimedResult{r, clock.NowMs() - before};
  });
  while (f.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready) clock.Advance(stepMs);
  return f.get();
}

// Keeps moving `clock` forward on another thread while alive.
class TClockMover {
 public:
  // stop_ is declared before thread_, so it is initialised before the thread that reads it starts.
  explicit TClockMover(TManualClock& clock, Int64 stepMs)
      : thread_([this, &clock, stepMs] {
          while (!stop_.load()) {
            clock.Advance(stepMs);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
          }
        }) {}
  // Sets the flag before joining; joining first would never return.
  ~TClockMover() {
    stop_ = true;
    thread_.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace

// ---------------------------------------------------------------------------
// Events, semaphores, critical sections

TEST(Event, ManualResetStaysSignalledAutoResetReleasesOne) {
  struct Case {
    bool manual;
    TWaitResult second;
  };
  // Each case gives the result of a second zero-timeout wait after one SetEvent. A manual-reset
  // event stays signalled, while an auto-reset event was consumed by the first wait.
  for (Case c : {Case{true, wrSignaled}, Case{false, wrTimeout}}) {
    SCOPED_TRACE(c.manual ? "manual" : "auto");
    // Arguments are manual reset, then initial state.
    TEvent e(c.manual, false);
    EXPECT_EQ(e.WaitFor(0), wrTimeout);
    e.SetEvent();
    EXPECT_EQ(e.WaitFor(0), wrSignaled);
    EXPECT_EQ(e.WaitFor(0), c.second);
    e.SetEvent();
    // A reset right after a set clears even the manual-reset event.
    e.ResetEvent();
    EXPECT_EQ(e.WaitFor(0), wrTimeout);
  }
  // An auto-reset event created set satisfies the first wait.
  TEvent initiallySet(false, true);
  EXPECT_EQ(initiallySet.WaitFor(0), wrSignaled);
}

TEST(Event, TimedWaitEndsWhenTheInjectedClockPassesTheDeadlineNotBefore) {
  // Starting at 1000 rather than 0 shows that the 500 ms deadline counts from the clock at the
  // call. An absolute deadline would already have passed, giving waitedMs 0.
  TManualClock clock(1000);
  TClockSourceGuard guard(clock);
  TEvent e(true, false);
  const TTimedResult r = WaitWhileAdvancing(clock, 7, [&] { return e.WaitFor(500); });
  EXPECT_EQ(r.result, wrTimeout);
  EXPECT_GE(r.waitedMs, 500);
}

TEST(Event, SignalBeforeTheDeadlineWins) {
  TManualClock clock(0);
  TClockSourceGuard guard(clock);
  TEvent e(false, false);
  // The clock never moves here, so only the event can end this wait. SetEvent may even come before
  // WaitFor starts, because the auto-reset event stays set until taken.
  auto result = Async([&] { return e.WaitFor(500); });
  e.SetEvent();
  EXPECT_EQ(result.get(), wrSignaled);
  EXPECT_EQ(e.WaitFor(0), wrTimeout);  // the auto-reset event was taken
}

TEST(Event, A32BitTickWrapDoesNotExpireTheWaitEarly) {
  // 0xFFFFFF00 plus 0x100 reaches 2^32, so a 0x200 ms wait with 0x10 ms steps crosses the wrap. A
  // deadline kept in 32 bits would look already past.
  TManualClock clock(0xFFFFFF00LL);  // the 32-bit tick wraps 256 ms from now
  TClockSourceGuard guard(clock);
  TEvent e;
  const TTimedResult r = WaitWhileAdvancing(clock, 0x10, [&] { return e.WaitFor(0x200); });
  EXPECT_EQ(r.result, wrTimeout);
  EXPECT_GE(r.waitedMs, 0x200);
  EXPECT_LT(GetTickCount(), 0x80000000u);  // wrapped meanwhile
}

TEST(Event, InfiniteWaitIgnoresTheClock) {
  TManualClock clock(0);
  TClockSourceGuard guard(clock);
  TEvent e;
  auto result = Async([&] { return e.WaitFor(INFINITE); });
  // Moves the clock four times the largest positive 32-bit span. An infinite wait must still be
  // pending 20 real milliseconds later.
  clock.Advance(0x7FFFFFFFLL * 4);
  EXPECT_EQ(result.wait_for(std::chrono::milliseconds(20)), std::future_status::timeout);
  e.SetEvent();
  EXPECT_EQ(result.get(), wrSignaled);
}

TEST(Semaphore, CountsStayWithinTheMaximum) {
  // Arguments are initial count 1, then maximum 2.
  TSemaphore s(1, 2);
  Integer previous = -1;
  EXPECT_TRUE(s.Release(1, &previous));
  EXPECT_EQ(previous, 1);
  EXPECT_FALSE(s.Release(1, &previous));  // would be 3
  // A refused release still reports the count it found, and leaves it unchanged.
  EXPECT_EQ(previous, 2);
  // Releasing zero units is refused.
  EXPECT_FALSE(s.Release(0));
  EXPECT_EQ(s.Count(), 2);
  EXPECT_EQ(s.WaitFor(0), wrSignaled);
  EXPECT_EQ(s.WaitFor(0), wrSignaled);
  EXPECT_EQ(s.WaitFor(0), wrTimeout);
  // An initial count above the maximum, or a maximum of 0, is rejected at construction.
  EXPECT_THROW(TSemaphore(3, 2), EThread);
  EXPECT_THROW(TSemaphore(0, 0), EThread);
}

TEST(Semaphore, TimedWaitIsReleasedByAUnitOrByTheClock) {
  TManualClock clock(0);
  TClockSourceGuard guard(clock);
  TSemaphore s(0, 5);
  // Released by a unit the test gives; the clock stays at 0.
  auto released = Async([&] { return s.WaitFor(1000); });
  s.Release();
  EXPECT_EQ(released.get(), wrSignaled);
  // With no unit left, only the clock ends the second wait, advanced 50 ms per round until 1000 ms
  // have passed, and the timeout takes nothing from the count.
  const TTimedResult r = WaitWhileAdvancing(clock, 50, [&] { return s.WaitFor(1000); });
  EXPECT_EQ(r.result, wrTimeout);
  EXPECT_GE(r.waitedMs, 1000);
  EXPECT_EQ(s.Count(), 0);
}

TEST(CriticalSection, IsRecursiveAndExcludesOtherThreads) {
  TCriticalSection cs;
  cs.Enter();
  EXPECT_TRUE(cs.TryEnter());  // same thread again
  // Tries the section from a fresh thread and leaves at once if it got it, so the probe never
  // changes ownership; get() waits for the answer.
  auto otherTry = [&] {
    return std::async(std::launch::async, [&] {
      bool got = cs.TryEnter();
      if (got) cs.Leave();
      return got;
    }).get();
  };
  EXPECT_FALSE(otherTry());
  cs.Leave();
  // Enter plus TryEnter on one thread means two holds, so two Leave calls are needed before
  // another thread gets in.
  EXPECT_FALSE(otherTry());  // still held once
  cs.Leave();
  EXPECT_TRUE(otherTry());
  {
    // The guard holds the section for its scope only.
    TCriticalSectionGuard g(cs);
    EXPECT_FALSE(otherTry());
  }
  EXPECT_TRUE(otherTry());
}

TEST(Interlocked, CountersAreAtomicAndReturnTheDocumentedValues) {
  Integer n = 0;
  std::vector<std::thread> threads;
  // Each iteration nets +1, so 4 threads of 10000 must total 40000; any lost update shows as a
  // smaller total.
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&n] {
      for (int i = 0; i < 10000; ++i) {
        InterlockedIncrement(n);
        InterlockedIncrement(n);
        InterlockedDecrement(n);
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(n, 40000);

  Integer v = 5;
  // Increment and Decrement return the new value, Exchange the old one. CompareExchange takes
  // target, new value and comparand, and returns the value it found.
  EXPECT_EQ(InterlockedIncrement(v), 6);
  EXPECT_EQ(InterlockedDecrement(v), 5);
  EXPECT_EQ(InterlockedExchange(v, 9), 5);
  EXPECT_EQ(v, 9);
  EXPECT_EQ(InterlockedCompareExchange(v, 1, 8), 9);  // no match: unchanged
  EXPECT_EQ(v, 9);
  EXPECT_EQ(InterlockedCompareExchange(v, 1, 9), 9);  // match: exchanged
  EXPECT_EQ(v, 1);
}

// ---------------------------------------------------------------------------
// TThread

TEST(Thread, WaitForReturnsTheReturnValue) {
  // Created running; WaitFor joins and returns what Execute passed to SetReturnValue.
  std::unique_ptr<TTestThread> t(NewThread<TTestThread>(false, [](TTestThread& self) { self.SetReturnValue(42); }));
  EXPECT_EQ(t->WaitFor(), 42);
  EXPECT_TRUE(t->Finished());
  EXPECT_FALSE(t->FatalException());
  EXPECT_NE(t->Handle(), 0u);
  EXPECT_NE(t->ThreadID(), 0u);
}

// A lowered thread runs at its own lower priority, which Execute sees too;
// the calling thread keeps its own.
TEST(Thread, PriorityIsTheThreadsOwn) {
  std::atomic<int> seen{-1};
  // Created suspended so every priority change lands before Execute runs, where it records the
  // priority it sees.
  std::unique_ptr<TTestThread> t(NewThread<TTestThread>(true, [&](TTestThread& self) { seen = self.Priority(); }));
  // Nice value of the calling thread, compared at the end to show that the changes did not touch
  // it.
  const int before = getpriority(PRIO_PROCESS, 0);
  for (const TThreadPriority p : {tpLower, tpLowest, tpIdle}) {
    t->SetPriority(p);
    EXPECT_EQ(t->Priority(), p);
  }
  t->SetPriority(static_cast<TThreadPriority>(42));  // not a priority: ignored
  EXPECT_EQ(t->Priority(), tpIdle);
  t->Start();
  t->WaitFor();
  // Execute saw the last valid priority, because the invalid 42 was dropped.
  EXPECT_EQ(seen.load(), tpIdle);
  EXPECT_EQ(getpriority(PRIO_PROCESS, 0), before);
}

TEST(Thread, SuspendedThreadRunsOnlyAfterStart) {
  std::atomic<bool> ran{false};
  std::unique_ptr<TTestThread> t(NewThread<TTestThread>(true, [&](TTestThread&) { ran = true; }));
  EXPECT_TRUE(t->Suspended());
  EXPECT_THROW(t->WaitFor(), EThread);  // would never end
  // Gives a wrongly started thread a chance to run before the check.
  std::this_thread::yield();
  EXPECT_FALSE(ran.load());
  t->Start();
  // A second Start on a started thread throws EThread.
  EXPECT_THROW(t->Start(), EThread);
  t->Resume();  // harmless on a running thread
  t->WaitFor();
  EXPECT_TRUE(ran.load());
}

TEST(Thread, DeletingANeverStartedThreadDoesNotRunExecute) {
  std::atomic<bool> ran{false};
  // Deleting while still suspended must end the thread without ever calling Execute.
  auto* t = new TTestThread(true, [&](TTestThread&) { ran = true; });
  delete t;
  EXPECT_FALSE(ran.load());
}

TEST(Thread, TerminateEndsAPollingLoop) {
  std::unique_ptr<TTestThread> t(NewThread<TTestThread>(false, [](TTestThread& self) {
    Integer loops = 0;
    // Terminated is the only exit from this loop, so WaitFor returning shows that Terminate
    // reached the body.
    while (!self.Terminated()) {
      ++loops;
      std::this_thread::yield();
    }
    self.SetReturnValue(loops > 0 ? 1 : 0);
  }));
  t->Terminate();
  EXPECT_TRUE(t->Terminated());
  t->WaitFor();
}

TEST(Thread, ExceptionsAreKeptNotEscaped) {
  struct Case {
    std::function<void()> raise;
    const char* message;
  };
  // An EConvertError and a standard exception keep their messages; a thrown non-exception value
  // gets the fixed text "Unknown exception".
  const Case cases[] = {
      {[] { throw EConvertError("bad number"); }, "bad number"},
      {[] { throw std::runtime_error("plain"); }, "plain"},
      {[] { throw 7; }, "Unknown exception"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    // The lambda holds c by reference; WaitFor ends the thread before the loop moves on.
    std::unique_ptr<TTestThread> t(NewThread<TTestThread>(false, [&c](TTestThread&) { c.raise(); }));
    t->WaitFor();
    ASSERT_TRUE(t->FatalException());
    EXPECT_EQ(t->FatalMessage(), c.message);
  }
  // FatalException keeps the original exception object, so rethrowing it gives back its own type.
  std::unique_ptr<TTestThread> t(NewThread<TTestThread>(false, [](TTestThread&) { throw EConvertError("x"); }));
  t->WaitFor();
  EXPECT_THROW(std::rethrow_exception(t->FatalException()), EConvertError);
}

TEST(Thread, SynchronizeRunsOnTheMainThreadWhileItWaits) {
  std::thread::id ranOn;
  std::unique_ptr<TTestThread> t(NewThread<TTestThread>(false, [&](TTestThread& self) {
    // The worker blocks inside Synchronize until the main thread runs the call.
    self.Synchronize([&] { ranOn = std::this_thread::get_id(); });
    self.SetReturnValue(1);
  }));
  EXPECT_EQ(t->WaitFor(), 1);  // WaitFor on the main thread serves the call
  EXPECT_EQ(ranOn, MainThreadID());
}

TEST(Thread, CheckSynchronizeDrainsTheQueueAndCallsTheHook) {
  std::atomic<int> wakeUps{0};
  // SetSynchronizeHook returns the hook it replaces, which is put back below so later tests keep
  // theirs.
  auto previous = SetSynchronizeHook([&] { ++wakeUps; });
  std::atomic<int> calls{0};
  std::unique_ptr<TTestThread> t(NewThread<TTestThread>(false, [&](TTestThread& self) {
    for (int i = 0; i < 3; ++i) self.Synchronize([&] { ++calls; });
  }));
  int drained = 0;
  while (calls.load() < 3) {
    // CheckSynchronize returns true when it ran queued calls; one drain may run several, so
    // drained can be below 3.
    if (CheckSynchronize(INFINITE)) ++drained;
  }
  t->WaitFor();
  SetSynchronizeHook(previous);
  EXPECT_EQ(calls.load(), 3);
  // The hook fires once per Synchronize call, three in all.
  EXPECT_EQ(wakeUps.load(), 3);
  EXPECT_GE(drained, 1);
  EXPECT_FALSE(CheckSynchronize(0));  // nothing left
}

TEST(Thread, CheckSynchronizeWaitsOnTheInjectedClock) {
  TManualClock clock(0);
  TClockSourceGuard guard(clock);
  // Nothing is ever queued, so CheckSynchronize can only end once the moved clock passes its 100
  // ms.
  TClockMover mover(clock, 10);
  EXPECT_FALSE(CheckSynchronize(100));  // ends once the clock has moved on
}

TEST(Thread, CheckSynchronizeRefusesOtherThreads) {
  // Calling from a thread other than the main one raises EThread; the future is true only if that
  // was caught.
  auto raised = std::async(std::launch::async, [] {
    try {
      CheckSynchronize(0);
    } catch (const EThread&) {
      return true;
    }
    return false;
  });
  EXPECT_TRUE(raised.get());
}

TEST(Thread, AnExceptionInASynchronizedCallGoesBackToTheThread) {
  std::unique_ptr<TTestThread> t(NewThread<TTestThread>(false, [](TTestThread& self) {
    // The exception thrown on the main thread is carried back into the worker's Synchronize,
    // escapes Execute and is kept as its fatal exception.
    self.Synchronize([] { throw EConvertError("on main"); });
  }));
  t->WaitFor();  // nothing escapes into the main thread
  EXPECT_EQ(t->FatalMessage(), "on main");
}

TEST(Thread, FreeOnTerminateDeletesItselfAfterOnTerminateOnTheMainThread) {
  // Static because the local class below cannot capture, and reset because a static keeps its
  // state across repeated test runs.
  static TEvent destroyed(true, false);
  destroyed.ResetEvent();
  class TSelfFreeing : public TThread {
   public:
    // FreeOnTerminate is set while suspended, so it is in force when Execute returns.
    TSelfFreeing() : TThread(true) { SetFreeOnTerminate(true); }
    ~TSelfFreeing() override { destroyed.SetEvent(); }

   protected:
    void Execute() override { SetReturnValue(3); }
  };
  std::thread::id terminateRanOn;
  std::atomic<bool> terminated{false};
  auto* t = new TSelfFreeing;
  t->OnTerminate = [&](TObject* sender) {
    EXPECT_EQ(sender->ClassName().find("TSelfFreeing") != std::string::npos, true);
    terminateRanOn = std::this_thread::get_id();
    terminated = true;
  };
  t->Start();
  // `t` may be gone from here on.
  while (!terminated.load()) CheckSynchronize(INFINITE);
  EXPECT_EQ(destroyed.WaitFor(INFINITE), wrSignaled);
  EXPECT_EQ(terminateRanOn, MainThreadID());
}

TEST(Thread, WaitForFinishTimesOutOnTheInjectedClock) {
  TEvent go(true, false);
  // go is manual reset, so the body stays blocked until the test sets it.
  std::unique_ptr<TTestThread> t(NewThread<TTestThread>(false, [&](TTestThread&) { go.WaitFor(INFINITE); }));
  {
    // The clock lives in this inner scope, so the guard and mover declared after it go first. The
    // mover thread stops before the clock is destroyed, and the clock source is restored before go
    // is set.
    TManualClock clock(0);
    TClockSourceGuard guard(clock);
    {
      TClockMover mover(clock, 10);
      // Times out only after the mover has pushed the clock past 50 ms.
      EXPECT_EQ(t->WaitForFinish(50), wrTimeout);
    }
    // With the mover gone, a zero timeout returns at once.
    EXPECT_EQ(t->WaitForFinish(0), wrTimeout);
  }
  go.SetEvent();
  // The guard is gone by now, and an infinite wait returns once the body ends.
  EXPECT_EQ(t->WaitForFinish(INFINITE), wrSignaled);
}
