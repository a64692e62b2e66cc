/*
 * Tests the thread pool and the timer thread by holding workers busy on gates that the test opens,
 * then polling the pool's counters (queued, idle, active, waiting, available) until they settle.
 * Gates decide exactly how long each worker stays busy, so queueing, shrinking, blocking waits and
 * shutdown can be seen at a known moment. WaitUntil polls through Eventually rather than sleeping
 * for fixed times. A MemoryLog captures what the pool logs when a request throws. The timer tests
 * check periodic calls, a prompt shutdown even with a ten-minute period, and that a throwing
 * method ends only its own thread.
 */
#include "db/base/ffllthrd.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "db/base/fflllog.h"
#include "tests/support/eventually.h"

namespace {

// Collects every logged line in memory; the mutex is needed because pool workers may log from
// several threads at once, and the test later reads lines under the same lock.
class MemoryLog : public TffBaseLog {
 public:
  MemoryLog() : TffBaseLog(nullptr) {}
  void WriteString(const std::string& s) override {
    std::lock_guard<std::mutex> g(m);
    lines.push_back(s);
  }
  // Formats first and then routes through WriteString, so formatted messages land in lines under
  // the same lock.
  void WriteStringFmt(const std::string& fmt, const TffArgs& args) override { WriteString(Format(fmt, args)); }
  void WriteStrings(const std::vector<std::string>& l) override {
    for (auto& s : l) WriteString(s);
  }
  std::mutex m;
  std::vector<std::string> lines;
};

// Wraps Eventually and drops its result, so the EXPECT that follows reports the actual value if
// the wait times out.
void WaitUntil(const std::function<bool()>& cond) { Eventually(cond); }

// A gate that requests wait on until the test opens it.
struct Gate {
  std::mutex m;
  std::condition_variable cv;
  bool open = false;
  // The predicate form rechecks open after each wakeup, so neither a spurious wakeup nor an Open
  // made before Wait leaves the caller stuck.
  void Wait() {
    std::unique_lock<std::mutex> g(m);
    cv.wait(g, [&] { return open; });
  }
  // open is set under the lock before notifying, so a waiter between its check and its sleep
  // cannot miss the change; notify_all releases every waiter, as when four requests share one
  // gate.
  void Open() {
    {
      std::lock_guard<std::mutex> g(m);
      open = true;
    }
    cv.notify_all();
  }
};

TEST(ThreadPool, ThirdRequestQueuesAndRunsOnTheFirstFreeWorker) {
  TffThreadPool pool(nullptr);
  // Both workers get held by gates, so request 3 has nowhere to run: one queued request and no
  // worker available.
  pool.SetMaxCount(2);
  Gate g1, g2;
  std::atomic<int> third{0};
  std::atomic<std::thread::id> firstThread{}, thirdThread{};
  pool.ProcessRequest(1, [&](intptr_t) {
    firstThread = std::this_thread::get_id();
    g1.Wait();
  });
  pool.ProcessRequest(2, [&](intptr_t) { g2.Wait(); });
  pool.ProcessRequest(3, [&](intptr_t arg) {
    third = int(arg);
    thirdThread = std::this_thread::get_id();
  });
  EXPECT_EQ(pool.QueuedCount(), 1);
  EXPECT_EQ(pool.GetAvailableCount(), 0);
  // Freeing the first worker lets it take the queued request, and the thread id check confirms the
  // request ran on that same worker.
  g1.Open();
  WaitUntil([&] { return third == 3; });
  EXPECT_EQ(third, 3);
  EXPECT_EQ(thirdThread.load(), firstThread.load());
  g2.Open();
  // Both workers return to idle rather than ending, and nothing stays active.
  WaitUntil([&] { return pool.IdleCount() == 2; });
  EXPECT_EQ(pool.ActiveCount(), 0);
}

TEST(ThreadPool, ManyRequestsAllRunAndAThrowingOneIsLogged) {
  MemoryLog log;
  std::atomic<int> ran{0};
  {
    TffThreadPool pool(nullptr);
    pool.SetEventLog(&log);
    pool.SetEventLogEnabled(true);
    pool.SetMaxCount(4);
    // Requests 7 and 8 throw, one the library's Exception and one a standard exception, so 498 of
    // the 500 count as run and the log gets one line for each throw.
    for (int i = 0; i < 500; ++i) {
      pool.ProcessRequest(i, [&](intptr_t arg) {
        if (arg == 7) throw Exception("boom");
        if (arg == 8) throw std::runtime_error("not ours");
        ++ran;
      });
    }
    WaitUntil([&] { return ran == 498 && pool.ActiveCount() == 0; });
    EXPECT_EQ(ran, 498);
    EXPECT_EQ(pool.QueuedCount(), 0);
    // The check allows up to four idle workers, the MaxCount set above.
    EXPECT_LE(pool.IdleCount(), 4);
    // The log is detached before the pool is destroyed at the closing brace, so the two lines
    // checked below are exactly what was logged while it was attached.
    pool.SetEventLog(nullptr);
  }
  std::lock_guard<std::mutex> g(log.m);
  ASSERT_EQ(log.lines.size(), 2u);
  EXPECT_NE(std::find(log.lines.begin(), log.lines.end(), "Exception caught in TffPooledThread.Execute: boom"),
            log.lines.end());
}

TEST(ThreadPool, InitialCountOnceAndMaxCountShrinksOnlyIdleWorkers) {
  TffThreadPool pool(nullptr);
  // The second call adds nothing: five idle workers, not ten.
  pool.SetInitialCount(5);
  pool.SetInitialCount(5);
  EXPECT_EQ(pool.IdleCount(), 5);
  Gate gate;
  std::atomic<int> started{0};
  for (int i = 0; i < 3; ++i)
    pool.ProcessRequest(i, [&](intptr_t) {
      ++started;
      gate.Wait();
    });
  WaitUntil([&] { return started == 3; });
  // Lowering the limit below the three busy workers removes only the two idle ones; the busy ones
  // keep running until the gate opens.
  pool.SetMaxCount(1);
  EXPECT_EQ(pool.ActiveCount(), 3);
  EXPECT_EQ(pool.IdleCount(), 0);
  gate.Open();
  WaitUntil([&] { return pool.ActiveCount() == 0; });
}

TEST(ThreadPool, FreeingThePoolDropsQueuedRequests) {
  std::atomic<int> ran{0};
  Gate gate;
  std::thread opener;
  {
    TffThreadPool pool(nullptr);
    pool.SetMaxCount(1);
    // One worker is held by the gate, and five requests queue behind it.
    pool.ProcessRequest(0, [&](intptr_t) { gate.Wait(); });
    for (int i = 0; i < 5; ++i) pool.ProcessRequest(i, [&](intptr_t) { ++ran; });
    // The pool waits for its busy worker: open the gate from elsewhere.
    opener = std::thread([&] {
      // The delay lets the pool's destructor start waiting before the gate opens; without this
      // thread the destructor would block forever on the busy worker.
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      gate.Open();
    });
  }
  // opener outlives the pool's scope and is joined here; ran stays 0 because the queued requests
  // are dropped rather than run when the pool is freed.
  opener.join();
  EXPECT_EQ(ran, 0);
}

// Workers waiting in a TffBlockingWait make room for queued requests, up to
// MaxWaitingCount of them; once the waits end, the pool shrinks back.
TEST(ThreadPool, WorkersInABlockingWaitLeaveRoomForQueuedRequestsUpToALimit) {
  TffThreadPool pool(nullptr);
  pool.SetMaxCount(1);
  pool.SetMaxWaitingCount(2);
  Gate gate;
  std::atomic<int> waiting{0}, ran{0};
  // Each waiter holds a TffBlockingWait for as long as its gate wait lasts, which is what marks
  // its worker as waiting.
  auto waiter = [&](intptr_t) {
    const TffBlockingWait blocking;
    ++waiting;
    gate.Wait();
  };
  // One worker is allowed; each waiter lets one more start, up to two more.
  for (int i = 0; i < 4; ++i) pool.ProcessRequest(i, waiter);
  pool.ProcessRequest(9, [&](intptr_t) { ++ran; });
  // The one allowed worker plus two extra from MaxWaitingCount gives three running waiters, while
  // the fourth waiter and request 9 stay queued.
  ASSERT_TRUE(Eventually([&] { return waiting == 3; })) << "only " << waiting << " of 3 waiters started";
  EXPECT_EQ(pool.WaitingCount(), 3);
  EXPECT_EQ(pool.ActiveCount(), 3);
  // Past the limit, the fourth waiter and the request behind it queue.
  EXPECT_EQ(pool.QueuedCount(), 2);
  EXPECT_EQ(ran, 0);
  gate.Open();
  // Opening the gate ends the three waits and frees workers for the fourth waiter and for request
  // 9.
  ASSERT_TRUE(Eventually([&] { return waiting == 4 && ran == 1; })) << "queued requests never ran";
  ASSERT_TRUE(Eventually([&] { return pool.ActiveCount() == 0; }));
  EXPECT_EQ(pool.WaitingCount(), 0);
  // With no waits left the pool shrinks back to its single allowed worker, now idle.
  EXPECT_EQ(pool.IdleCount(), 1);
}

// By default, and off a pool, a blocking wait changes nothing: a waiting
// worker is a busy one.
TEST(ThreadPool, WithoutAWaitingLimitAWaitingWorkerHoldsItsPlace) {
  { const TffBlockingWait offAPool; }
  TffThreadPool pool(nullptr);
  pool.SetMaxCount(1);
  Gate gate;
  std::atomic<bool> waiting{false};
  std::atomic<int> ran{0};
  pool.ProcessRequest(0, [&](intptr_t) {
    const TffBlockingWait blocking;
    waiting = true;
    gate.Wait();
  });
  pool.ProcessRequest(1, [&](intptr_t) { ++ran; });
  ASSERT_TRUE(Eventually([&] { return waiting.load(); }));
  // Once the waiter is inside its blocking wait, 50 ms gives any extra worker time to run request
  // 1, so ran staying 0 means something.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(ran, 0);
  EXPECT_EQ(pool.QueuedCount(), 1);
  gate.Open();
  // Only after the waiter's gate opens does a worker take request 1.
  ASSERT_TRUE(Eventually([&] { return ran == 1; }));
}

TEST(TimerThread, CallsPeriodicallyAndShutsDownAtOnce) {
  std::atomic<int> calls{0};
  // Period 10 with arg 42 passed through to the method; calls counts only ticks that receive 42,
  // so a wrong argument stalls the test.
  TffTimerThread* t = NewThread<TffTimerThread>(DWORD(10), false, intptr_t(42), [&](intptr_t arg) {
    if (arg == 42) ++calls;
  });
  WaitUntil([&] { return calls >= 3; });
  EXPECT_GE(calls, 3);
  // "At once" is measured against the period: the bound is far below ten
  // minutes and far above what a thread on a busy machine needs to wake.
  const DWORD wakeLimit = DWORD(std::chrono::milliseconds(kEventuallyDeadline).count());
  t->Shutdown();
  EXPECT_EQ(t->WaitForEx(wakeLimit), wrSignaled);
  delete t;

  // A period of 600000 is the ten minutes mentioned above; Shutdown has to wake the timer's wait
  // rather than let it sleep out the period, or WaitForEx would time out.
  auto* slow = NewThread<TffTimerThread>(DWORD(600000), false, intptr_t(0), [](intptr_t) {});
  slow->Shutdown();
  EXPECT_EQ(slow->WaitForEx(wakeLimit), wrSignaled);
  delete slow;
}

TEST(TimerThread, WithoutAMethodRaises1290) {
  try {
    // An empty TffThreadMethod must make NewThread throw; reaching FAIL means it did not.
    NewThread<TffTimerThread>(DWORD(10), false, intptr_t(0), TffThreadMethod());
    FAIL();
  } catch (const EffServerComponentError& e) {
    EXPECT_EQ(e.ErrorCode(), 1290);
  }
}

TEST(TimerThread, AThrowingMethodEndsOnlyTheThread) {
  auto* t = NewThread<TffTimerThread>(DWORD(5), false, intptr_t(0), [](intptr_t) { throw Exception("tick failed"); });
  // The first tick's throw must end the thread, which then signals, and the exception's text is
  // kept as FatalMessage.
  EXPECT_EQ(t->WaitForEx(DWORD(std::chrono::milliseconds(kEventuallyDeadline).count())), wrSignaled);
  EXPECT_EQ(t->FatalMessage(), "tick failed");
  delete t;
}

}  // namespace
