// Two thread services: a timer thread that calls a method every Frequency
// milliseconds, and a pool of reusable worker threads that run requests in
// arrival order. Methods run on those threads, not on the main thread.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <vector>

#include "db/base/ffllbase.h"
#include "db/base/ffllcomp.h"

// A method taking one pointer-sized argument.
using TffThreadMethod = std::function<void(intptr_t)>;

// Create with NewThread<TffTimerThread>(...). Callers Shutdown(), then free.
class TffTimerThread : public TffThread {
 public:
  // Raises EffServerComponentError 1290 when timerEvent is empty.
  TffTimerThread(DWORD frequency, bool createSuspended, intptr_t argument, TffThreadMethod timerEvent);
  ~TffTimerThread() override;
  // Ends the thread at once instead of after the current period.
  void Shutdown();
  DWORD Frequency() const { return frequency_; }

 protected:
  void Execute() override;

 private:
  DWORD frequency_;
  TffThreadMethod timerEvent_;
  intptr_t argument_;
  TffEvent wakeEvent_;
};

class TffThreadPool;

// A worker of a thread pool; made and freed by the pool.
class TffPooledThread : public TffThread {
 public:
  explicit TffPooledThread(TffThreadPool* pool);
  ~TffPooledThread() override;
  // Runs `method(argument)` on this thread.
  void Process(intptr_t argument, TffThreadMethod method);
  void Shutdown();

 protected:
  void Execute() override;

 private:
  TffThreadPool* pool_;
  std::mutex m_;
  std::condition_variable cv_;
  bool work_ = false;
  bool die_ = false;
  intptr_t argument_ = -1;
  TffThreadMethod method_;
};

class TffThreadRequestItem : public TffSelfListItem {
 public:
  TffThreadRequestItem(intptr_t argument, TffThreadMethod method) : Argument(argument), Method(std::move(method)) {}
  intptr_t Argument;
  TffThreadMethod Method;
};

// Runs requests on at most MaxCount workers (more only when InitialCount was
// larger), queueing them while all are busy. Thread-safe.
//
// A worker that waits for something only another thread can end (a lock,
// see TffBlockingWait) does not count against MaxCount while it waits, up
// to MaxWaitingCount such workers: the pool starts another worker for its
// queued requests instead, so that requests that wait do not hold up those
// that would not. Once the waits end, the surplus workers end as they
// finish their requests.
class TffThreadPool : public TffLoggableComponent {
 public:
  explicit TffThreadPool(TComponent* owner);
  // Waits for every worker to end; queued requests never run.
  ~TffThreadPool() override;

  void ProcessRequest(intptr_t argument, TffThreadMethod method);
  Integer GetAvailableCount();
  Integer InitialCount() const { return initialCount_; }
  // Creates N idle workers, once per pool, outside design mode.
  void SetInitialCount(Integer n);
  Integer MaxCount() const { return maxCount_; }
  // Lowering it shuts down surplus idle workers; busy ones are not touched.
  void SetMaxCount(Integer n);
  // Workers waiting in a TffBlockingWait beyond MaxCount; 0 (the default):
  // a waiting worker counts as a busy one.
  Integer MaxWaitingCount() const { return maxWaitingCount_; }
  void SetMaxWaitingCount(Integer n);

  Integer ActiveCount();
  Integer IdleCount();
  Integer QueuedCount();
  // Workers inside a TffBlockingWait now.
  Integer WaitingCount();

 private:
  friend class TffPooledThread;
  friend class TffBlockingWait;
  // A worker of this pool starts or ends a blocking wait, on its own thread.
  void WaitBegins();
  void WaitEnds();
  // How many workers may exist now; needs the padlock.
  Integer Ceiling() const noexcept;
  // Frees the retired workers that have ended; needs the padlock.
  void FreeRetired();
  // Called by a worker that finished a request, on its own thread: the next
  // queued request goes to the same worker, else the worker idles.
  void ThreadDone(TffPooledThread* thread);
  TffPooledThread* GetIdleThread();
  TffPooledThread* NewWorker();
  void RemoveFrom(std::vector<TffPooledThread*>& list, TffPooledThread* t);

  // One lock for both thread lists and the queue, so that no request can
  // be queued while a worker goes idle.
  TffPadlock padlock_;
  std::vector<TffPooledThread*> active_;
  std::vector<TffPooledThread*> idle_;
  std::vector<TffPooledThread*> retired_;  // shut down, not yet freed
  TffThreadQueue queue_;
  Integer initialCount_ = 5;
  bool initialThreadsMade_ = false;
  Integer maxCount_ = 16;
  Integer maxWaitingCount_ = 0;
  // Active workers inside a TffBlockingWait; invariant: 0 <= waiting_ <= active_.size().
  Integer waiting_ = 0;
  // Workers started beyond MaxCount because others waited, still alive.
  Integer surplus_ = 0;
  bool destroying_ = false;
};

// Marks the calling thread, while it lives, as waiting for something only
// another thread can end (a lock someone else holds). On a worker of a
// thread pool it lets the pool serve its queued requests on another worker
// meanwhile (see TffThreadPool); on any other thread it does nothing. Nest
// none inside another. Not copyable.
class TffBlockingWait {
 public:
  TffBlockingWait();
  ~TffBlockingWait();
  TffBlockingWait(const TffBlockingWait&) = delete;
  TffBlockingWait& operator=(const TffBlockingWait&) = delete;

 private:
  TffThreadPool* pool_;  // the calling worker's pool; nullptr off a pool
};
