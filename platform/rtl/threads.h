// Threads and synchronisation: TThread with Synchronize onto the main thread,
// a recursive critical section, events, semaphores and atomic counters.
//
// Every timed wait here measures its time-out on the installed clock of
// clock.h, with a 64-bit deadline. With a clock that is not real (a
// TManualClock in tests) the wait looks at the clock again in short real
// slices, so that advancing the clock releases it.
#pragma once

#include <atomic>
#include <condition_variable>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>

#include "platform/rtl/classes.h"
#include "platform/rtl/sysutils.h"
#include "platform/rtl/types.h"

// A time-out that never expires.
inline constexpr DWORD INFINITE = 0xFFFFFFFF;

enum TWaitResult { wrSignaled, wrTimeout, wrAbandoned, wrError };

class EThread : public Exception {
 public:
  using Exception::Exception;
};

// ---------------------------------------------------------------------------
// Locks and events

// A recursive lock: the thread holding it may enter again; each Enter needs
// its Leave.
class TCriticalSection {
 public:
  TCriticalSection() = default;
  TCriticalSection(const TCriticalSection&) = delete;
  TCriticalSection& operator=(const TCriticalSection&) = delete;

  void Enter() { mutex_.lock(); }
  void Leave() { mutex_.unlock(); }
  // Enters when no other thread holds the lock; never blocks.
  bool TryEnter() { return mutex_.try_lock(); }
  void Acquire() { Enter(); }
  void Release() { Leave(); }

 private:
  std::recursive_mutex mutex_;
};

// Holds a TCriticalSection for its lifetime.
class TCriticalSectionGuard {
 public:
  explicit TCriticalSectionGuard(TCriticalSection& cs) : cs_(cs) { cs_.Enter(); }
  ~TCriticalSectionGuard() { cs_.Leave(); }
  TCriticalSectionGuard(const TCriticalSectionGuard&) = delete;
  TCriticalSectionGuard& operator=(const TCriticalSectionGuard&) = delete;

 private:
  TCriticalSection& cs_;
};

// An event. A manual-reset event stays signalled until ResetEvent and
// releases every waiter; an auto-reset event releases one waiter and resets
// itself.
class TEvent {
 public:
  explicit TEvent(bool manualReset = true, bool initialState = false)
      : manualReset_(manualReset), signaled_(initialState) {}
  TEvent(const TEvent&) = delete;
  TEvent& operator=(const TEvent&) = delete;

  void SetEvent();
  void ResetEvent();
  // wrSignaled when the event is (or becomes) signalled within `timeoutMs`,
  // wrTimeout otherwise; INFINITE waits without limit, 0 only looks.
  TWaitResult WaitFor(DWORD timeoutMs = INFINITE);
  bool ManualReset() const { return manualReset_; }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  const bool manualReset_;
  bool signaled_;
};

// A counting semaphore holding 0..maxCount units.
class TSemaphore {
 public:
  // REQUIRES: 0 <= initialCount <= maxCount, maxCount > 0; otherwise EThread.
  TSemaphore(Integer initialCount, Integer maxCount);
  TSemaphore(const TSemaphore&) = delete;
  TSemaphore& operator=(const TSemaphore&) = delete;

  // Takes one unit: wrSignaled, or wrTimeout when none came within timeoutMs.
  TWaitResult WaitFor(DWORD timeoutMs = INFINITE);
  // Gives back `count` units. False (and nothing changes) when count < 1 or
  // the result would exceed the maximum. `previousCount` receives the count
  // before the call.
  bool Release(Integer count = 1, Integer* previousCount = nullptr);
  Integer Count();
  Integer MaxCount() const { return maxCount_; }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  Integer count_;
  const Integer maxCount_;
};

// Atomic operations on a 32-bit integer shared between threads.
// Increment/Decrement return the new value; Exchange returns the old one;
// CompareExchange stores `exchange` when the target equals `comparand` and
// returns the old value either way.
Integer InterlockedIncrement(Integer& target);
Integer InterlockedDecrement(Integer& target);
Integer InterlockedExchange(Integer& target, Integer value);
Integer InterlockedCompareExchange(Integer& target, Integer exchange, Integer comparand);

// ---------------------------------------------------------------------------
// The main thread and Synchronize

// The thread that started the process (the GUI thread).
std::thread::id MainThreadID();
bool IsMainThread();

// Runs `method` on the main thread and returns when it has run. Called on the
// main thread it runs at once. Elsewhere it is queued, the synchronize hook
// is called to wake the main thread, and the caller blocks until the main
// thread drains the queue (CheckSynchronize). An exception raised by `method`
// is raised again in the calling thread.
void Synchronize(const std::function<void()>& method);

// Runs the queued Synchronize calls on the main thread. Waits up to
// `timeoutMs` (installed clock) for a first call when none is queued.
// Returns true when at least one call ran. Raises EThread when called from
// another thread.
bool CheckSynchronize(DWORD timeoutMs = 0);

// Called (from the synchronizing thread) whenever a call is queued, so that
// the window system can wake its message loop, which then calls
// CheckSynchronize. Returns the previous hook. Empty by default.
std::function<void()> SetSynchronizeHook(std::function<void()> wakeMainThread);

// ---------------------------------------------------------------------------
// TThread

// A thread running Execute. No exception leaves it: one escaping Execute or
// OnTerminate is caught and kept as FatalException.
//
// Lifetime: a thread with FreeOnTerminate deletes itself after OnTerminate
// and must not be touched by others once started. Any other thread object is
// deleted by its creator after WaitFor; a derived class whose Execute uses
// its own members must make sure Execute has ended before those members go
// (call Terminate() and WaitFor() in its destructor). Deleting a thread that
// was created suspended and never started does not run Execute.
// Scheduling priorities of a thread, lowest first.
enum TThreadPriority { tpIdle, tpLowest, tpLower, tpNormal, tpHigher, tpHighest, tpTimeCritical };

class TThread : public TObject {
 public:
  // Creates the thread. Execute may not run before the most-derived
  // constructor has finished, so a thread not created suspended starts in
  // AfterConstruction(): create it with NewThread<T>(...), or call
  // AfterConstruction() (or Start()) once constructed.
  explicit TThread(bool createSuspended);
  ~TThread() override;
  TThread(const TThread&) = delete;
  TThread& operator=(const TThread&) = delete;

  // Starts the thread unless it was created suspended.
  virtual void AfterConstruction();
  // Starts a thread created suspended. Raises EThread "Cannot call Start on a
  // running or suspended thread" when it was already started.
  void Start();
  // Starts a thread created suspended; nothing when it runs already.
  void Resume();
  bool Suspended() const;

  // Asks Execute to end: sets Terminated, which Execute polls.
  void Terminate();
  bool Terminated() const { return terminated_.load(); }
  // True once Execute and OnTerminate have finished.
  bool Finished() const { return finished_.load(); }

  // Waits for the end of the thread and returns its ReturnValue. Called on
  // the main thread it keeps running Synchronize calls meanwhile. Raises
  // EThread when called from the thread itself or on a thread that was
  // never started.
  Integer WaitFor();
  // Waits at most `timeoutMs` (installed clock): wrSignaled when the thread
  // has finished, wrTimeout otherwise. Runs Synchronize calls meanwhile when
  // called on the main thread.
  TWaitResult WaitForFinish(DWORD timeoutMs);

  bool FreeOnTerminate() const { return freeOnTerminate_.load(); }
  void SetFreeOnTerminate(bool value) { freeOnTerminate_.store(value); }
  // Called with this thread as Sender after Execute, on the main thread
  // through Synchronize (see DoTerminate).
  TNotifyEvent OnTerminate;

  Integer ReturnValue() const { return returnValue_.load(); }
  // A process-unique handle number of this thread (never 0).
  DWORD Handle() const { return handle_; }
  // The kernel's id of the thread.
  DWORD ThreadID() const { return threadId_; }
  // The thread's scheduling priority, a nice value of its own. Lowering
  // needs no privilege; a raise the system refuses leaves the priority as
  // it was (Priority() answers what is in force).
  TThreadPriority Priority() const;
  void SetPriority(TThreadPriority priority);
  // The exception that ended Execute, if any.
  std::exception_ptr FatalException() const;
  // The message of FatalException ("" when none; the what() text for
  // exceptions not derived from Exception).
  std::string FatalMessage() const;

 protected:
  virtual void Execute() = 0;
  // Runs OnTerminate through Synchronize when it is assigned. Descendants
  // may run it otherwise (directly in the ending thread).
  virtual void DoTerminate();
  void Synchronize(const std::function<void()>& method) { ::Synchronize(method); }
  void SetReturnValue(Integer value) { returnValue_.store(value); }

 private:
  static void Run(TThread* self);
  void StartRunning();

  std::thread thread_;
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  bool createSuspended_;
  bool started_ = false;   // guarded by mutex_
  bool cancelled_ = false; // deleted before being started; guarded by mutex_
  std::atomic<bool> terminated_{false};
  std::atomic<bool> finished_{false};
  std::atomic<bool> freeOnTerminate_{false};
  std::atomic<Integer> returnValue_{0};
  std::exception_ptr fatal_;  // written by the thread before finished_
  DWORD handle_ = 0;
  DWORD threadId_ = 0;
};

// Creates a thread object and starts it unless it was created suspended
// (the constructor's createSuspended argument).
template <class T, class... Args>
T* NewThread(Args&&... args) {
  T* thread = new T(std::forward<Args>(args)...);
  thread->AfterConstruction();
  return thread;
}
