#include "platform/rtl/threads.h"

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <deque>
#include <limits>

#include "platform/rtl/clock.h"

namespace {

constexpr Int64 kNoDeadline = std::numeric_limits<Int64>::max();
// Real time between two looks at a clock that does not follow real time.
constexpr Int64 kVirtualSliceMs = 2;

// The 64-bit deadline on `clock` of a wait of `timeoutMs`.
Int64 DeadlineFor(TClockSource& clock, DWORD timeoutMs) {
  if (timeoutMs == INFINITE) return kNoDeadline;
  return clock.NowMs() + static_cast<Int64>(timeoutMs);
}

// Waits on `cv` (with `lock` held) until `ready()` or `deadline` on `clock`
// has passed. Returns ready().
template <class Pred>
bool WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, TClockSource& clock,
               Int64 deadline, Pred ready) {
  if (deadline == kNoDeadline) {
    cv.wait(lock, ready);
    return true;
  }
  while (!ready()) {
    const Int64 now = clock.NowMs();
    if (now >= deadline) return false;
    const Int64 slice = clock.IsReal() ? deadline - now : kVirtualSliceMs;
    cv.wait_for(lock, std::chrono::milliseconds(slice));
  }
  return true;
}

const std::thread::id gMainThreadId = std::this_thread::get_id();

struct TSyncRequest {
  const std::function<void()>* method;
  bool done = false;
  std::exception_ptr error;
};

// The queue of Synchronize calls. Its condition variable also wakes a main
// thread that waits for a thread to finish.
struct TSyncState {
  std::mutex mutex;
  std::condition_variable mainCv;  // a call was queued, or a thread finished
  std::condition_variable doneCv;  // a queued call has run
  std::deque<TSyncRequest*> queue;
  std::function<void()> hook;
};

// Never destroyed: threads that free themselves may still use it at exit.
TSyncState& Sync() {
  static TSyncState* state = new TSyncState;
  return *state;
}

// Runs every queued call. REQUIRES: on the main thread, `lock` held.
bool DrainQueue(std::unique_lock<std::mutex>& lock) {
  TSyncState& s = Sync();
  if (s.queue.empty()) return false;
  while (!s.queue.empty()) {
    std::deque<TSyncRequest*> batch;
    batch.swap(s.queue);
    lock.unlock();
    for (TSyncRequest* req : batch) {
      try {
        (*req->method)();
      } catch (...) {
        req->error = std::current_exception();
      }
    }
    lock.lock();
    for (TSyncRequest* req : batch) req->done = true;
    s.doneCv.notify_all();
  }
  return true;
}

std::atomic<DWORD> gLastHandle{0};

DWORD NextHandle() {
  DWORD h;
  do {
    h = ++gLastHandle;
  } while (h == 0);
  return h;
}

}  // namespace

// ---------------------------------------------------------------------------

void TEvent::SetEvent() {
  std::lock_guard<std::mutex> lock(mutex_);
  signaled_ = true;
  cv_.notify_all();
}

void TEvent::ResetEvent() {
  std::lock_guard<std::mutex> lock(mutex_);
  signaled_ = false;
}

TWaitResult TEvent::WaitFor(DWORD timeoutMs) {
  TClockSource& clock = ClockSource();
  const Int64 deadline = DeadlineFor(clock, timeoutMs);
  std::unique_lock<std::mutex> lock(mutex_);
  if (!WaitUntil(lock, cv_, clock, deadline, [this] { return signaled_; })) return wrTimeout;
  if (!manualReset_) signaled_ = false;
  return wrSignaled;
}

TSemaphore::TSemaphore(Integer initialCount, Integer maxCount) : count_(initialCount), maxCount_(maxCount) {
  if (maxCount <= 0 || initialCount < 0 || initialCount > maxCount)
    throw EThread("Invalid semaphore count");
}

TWaitResult TSemaphore::WaitFor(DWORD timeoutMs) {
  TClockSource& clock = ClockSource();
  const Int64 deadline = DeadlineFor(clock, timeoutMs);
  std::unique_lock<std::mutex> lock(mutex_);
  if (!WaitUntil(lock, cv_, clock, deadline, [this] { return count_ > 0; })) return wrTimeout;
  --count_;
  return wrSignaled;
}

bool TSemaphore::Release(Integer count, Integer* previousCount) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (previousCount != nullptr) *previousCount = count_;
  if (count < 1 || count > maxCount_ - count_) return false;
  count_ += count;
  cv_.notify_all();
  return true;
}

Integer TSemaphore::Count() {
  std::lock_guard<std::mutex> lock(mutex_);
  return count_;
}

Integer InterlockedIncrement(Integer& target) {
  return std::atomic_ref<Integer>(target).fetch_add(1) + 1;
}

Integer InterlockedDecrement(Integer& target) {
  return std::atomic_ref<Integer>(target).fetch_sub(1) - 1;
}

Integer InterlockedExchange(Integer& target, Integer value) {
  return std::atomic_ref<Integer>(target).exchange(value);
}

Integer InterlockedCompareExchange(Integer& target, Integer exchange, Integer comparand) {
  std::atomic_ref<Integer>(target).compare_exchange_strong(comparand, exchange);
  return comparand;  // holds the old value whether or not the exchange happened
}

// ---------------------------------------------------------------------------

std::thread::id MainThreadID() { return gMainThreadId; }

bool IsMainThread() { return std::this_thread::get_id() == gMainThreadId; }

void Synchronize(const std::function<void()>& method) {
  if (IsMainThread()) {
    method();
    return;
  }
  TSyncState& s = Sync();
  TSyncRequest req{&method, false, nullptr};
  std::function<void()> hook;
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    s.queue.push_back(&req);
    s.mainCv.notify_all();
    hook = s.hook;
  }
  if (hook) hook();
  {
    std::unique_lock<std::mutex> lock(s.mutex);
    s.doneCv.wait(lock, [&req] { return req.done; });
  }
  if (req.error) std::rethrow_exception(req.error);
}

bool CheckSynchronize(DWORD timeoutMs) {
  if (!IsMainThread()) throw EThread("CheckSynchronize called from a thread that is not the main thread");
  TSyncState& s = Sync();
  TClockSource& clock = ClockSource();
  const Int64 deadline = DeadlineFor(clock, timeoutMs);
  std::unique_lock<std::mutex> lock(s.mutex);
  if (s.queue.empty() && timeoutMs != 0) {
    WaitUntil(lock, s.mainCv, clock, deadline, [&s] { return !s.queue.empty(); });
  }
  return DrainQueue(lock);
}

std::function<void()> SetSynchronizeHook(std::function<void()> wakeMainThread) {
  TSyncState& s = Sync();
  std::lock_guard<std::mutex> lock(s.mutex);
  std::swap(s.hook, wakeMainThread);
  return wakeMainThread;
}

// ---------------------------------------------------------------------------

TThread::TThread(bool createSuspended) : createSuspended_(createSuspended), handle_(NextHandle()) {
  thread_ = std::thread(&TThread::Run, this);
  std::unique_lock<std::mutex> lock(mutex_);
  cv_.wait(lock, [this] { return threadId_ != 0; });
}

TThread::~TThread() {
  if (thread_.get_id() == std::this_thread::get_id()) {
    // FreeOnTerminate: the thread is deleting itself on its way out.
    thread_.detach();
    return;
  }
  bool started;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    started = started_;
    if (!started) {
      cancelled_ = true;
      cv_.notify_all();
    }
  }
  if (started && !finished_.load()) {
    Terminate();
    WaitForFinish(INFINITE);
  }
  if (thread_.joinable()) thread_.join();
}

namespace {

// Nice values for the priorities, lowest priority first.
constexpr int kNiceOfPriority[] = {19, 10, 5, 0, -5, -10, -20};

}  // namespace

TThreadPriority TThread::Priority() const {
  errno = 0;
  const int nice = ::getpriority(PRIO_PROCESS, static_cast<id_t>(threadId_));
  if (nice == -1 && errno != 0) return tpNormal;
  // The nearest priority whose nice value is not below the thread's.
  for (int p = tpIdle; p < tpTimeCritical; ++p)
    if (nice >= kNiceOfPriority[p]) return static_cast<TThreadPriority>(p);
  return tpTimeCritical;
}

void TThread::SetPriority(TThreadPriority priority) {
  if (priority < tpIdle || priority > tpTimeCritical) return;
  // On Linux a nice value set for one thread id applies to that thread only.
  // A refused raise (no privilege) keeps the thread as it is: a slower
  // animation is no reason to fail.
  ::setpriority(PRIO_PROCESS, static_cast<id_t>(threadId_), kNiceOfPriority[priority]);
}

void TThread::Run(TThread* self) {
  {
    std::unique_lock<std::mutex> lock(self->mutex_);
    self->threadId_ = static_cast<DWORD>(::syscall(SYS_gettid));
    self->cv_.notify_all();
    self->cv_.wait(lock, [self] { return self->started_ || self->cancelled_; });
    if (!self->started_) return;  // deleted before it was started
  }
  try {
    self->Execute();
  } catch (...) {
    self->fatal_ = std::current_exception();
  }
  try {
    self->DoTerminate();
  } catch (...) {
    if (!self->fatal_) self->fatal_ = std::current_exception();
  }
  const bool freeIt = self->freeOnTerminate_.load();
  {
    std::lock_guard<std::mutex> lock(self->mutex_);
    self->finished_.store(true);
    self->cv_.notify_all();
  }
  // From here on `self` may be deleted by whoever waited for it.
  {
    TSyncState& s = Sync();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.mainCv.notify_all();
  }
  if (freeIt) delete self;
}

void TThread::StartRunning() {
  std::lock_guard<std::mutex> lock(mutex_);
  started_ = true;
  cv_.notify_all();
}

void TThread::AfterConstruction() {
  if (!createSuspended_) StartRunning();
}

void TThread::Start() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (started_) throw EThread("Cannot call Start on a running or suspended thread");
  }
  StartRunning();
}

void TThread::Resume() { StartRunning(); }

bool TThread::Suspended() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return !started_;
}

void TThread::Terminate() { terminated_.store(true); }

Integer TThread::WaitFor() {
  if (std::this_thread::get_id() == thread_.get_id()) throw EThread("A thread cannot wait for itself");
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!started_) throw EThread("Cannot wait for a thread that was never started");
  }
  WaitForFinish(INFINITE);
  return ReturnValue();
}

TWaitResult TThread::WaitForFinish(DWORD timeoutMs) {
  TClockSource& clock = ClockSource();
  const Int64 deadline = DeadlineFor(clock, timeoutMs);
  if (!IsMainThread()) {
    std::unique_lock<std::mutex> lock(mutex_);
    return WaitUntil(lock, cv_, clock, deadline, [this] { return finished_.load(); }) ? wrSignaled : wrTimeout;
  }
  // On the main thread keep serving Synchronize: the thread may need it to
  // get to its end.
  TSyncState& s = Sync();
  std::unique_lock<std::mutex> lock(s.mutex);
  for (;;) {
    if (finished_.load()) return wrSignaled;
    if (DrainQueue(lock)) continue;
    if (!WaitUntil(lock, s.mainCv, clock, deadline, [this, &s] { return finished_.load() || !s.queue.empty(); }))
      return wrTimeout;
  }
}

void TThread::DoTerminate() {
  if (OnTerminate) Synchronize([this] { OnTerminate(this); });
}

std::exception_ptr TThread::FatalException() const { return finished_.load() ? fatal_ : nullptr; }

std::string TThread::FatalMessage() const {
  std::exception_ptr e = FatalException();
  if (!e) return {};
  try {
    std::rethrow_exception(e);
  } catch (const Exception& ex) {
    return ex.Message();
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (...) {
    return "Unknown exception";
  }
}
