#include "db/base/ffllthrd.h"

#include <algorithm>
#include <cassert>

#include "platform/rtl/clock.h"

namespace {

// The pool of the worker running on this thread, while it can be told of a
// blocking wait; nullptr elsewhere and inside a TffBlockingWait.
thread_local TffThreadPool* tWorkerPool = nullptr;

}  // namespace

// ============================================================================
// Timer thread
// ============================================================================

TffTimerThread::TffTimerThread(DWORD frequency, bool createSuspended, intptr_t argument, TffThreadMethod timerEvent)
    : TffThread(createSuspended), frequency_(frequency), timerEvent_(std::move(timerEvent)), argument_(argument) {
  if (!timerEvent_) ffRaiseComponentErrorFmt(ffsce_ParameterRequired, {"aTimerEvent", "TffTimerThread.constructor"});
}

TffTimerThread::~TffTimerThread() {
  // Execute uses the wake event: it must have ended before the event goes.
  if (!Suspended() && !Finished()) {
    Shutdown();
    WaitForFinish(INFINITE);
  }
}

void TffTimerThread::Shutdown() {
  Terminate();
  wakeEvent_.SignalEvent();
}

void TffTimerThread::Execute() {
  // An exception of the timer method ends the thread; the thread boundary
  // keeps it (FatalException) instead of ending the process.
  while (!Terminated()) {
    if (wakeEvent_.WaitForQuietly(frequency_) != ffcWaitTimeout) break;
    if (Terminated()) break;
    timerEvent_(argument_);
  }
}

// ============================================================================
// Pooled thread
// ============================================================================

TffPooledThread::TffPooledThread(TffThreadPool* pool) : TffThread(false), pool_(pool) {}

TffPooledThread::~TffPooledThread() {
  if (!Suspended() && !Finished()) {
    Shutdown();
    WaitForFinish(INFINITE);
  }
}

void TffPooledThread::Process(intptr_t argument, TffThreadMethod method) {
  {
    std::lock_guard<std::mutex> g(m_);
    argument_ = argument;
    method_ = std::move(method);
    work_ = true;
  }
  cv_.notify_one();
}

void TffPooledThread::Shutdown() {
  Terminate();
  {
    std::lock_guard<std::mutex> g(m_);
    die_ = true;
  }
  cv_.notify_one();
}

void TffPooledThread::Execute() {
  tWorkerPool = pool_;
  while (!Terminated()) {
    TffThreadMethod method;
    intptr_t argument;
    {
      std::unique_lock<std::mutex> g(m_);
      cv_.wait(g, [&] { return work_ || die_; });
      if (!work_) continue;
      work_ = false;
      method = std::move(method_);
      method_ = nullptr;
      argument = argument_;
    }
    if (method) {
      // Whatever a request raises stays here: the worker goes back to the pool.
      try {
        method(argument);
      } catch (const std::exception& e) {
        pool_->LogString(std::string("Exception caught in TffPooledThread.Execute: ") + e.what());
      } catch (...) {
        pool_->LogString("Exception caught in TffPooledThread.Execute: unknown exception");
      }
    }
    if (!Terminated()) pool_->ThreadDone(this);
  }
}

// ============================================================================
// Thread pool
// ============================================================================

TffThreadPool::TffThreadPool(TComponent* owner) : TffLoggableComponent(owner) {}

TffThreadPool::~TffThreadPool() {
  NotifyDependents(ffn_Destroy);
  std::vector<TffPooledThread*> all;
  {
    TffPadlockGuard g(padlock_);
    destroying_ = true;
    all.insert(all.end(), active_.begin(), active_.end());
    all.insert(all.end(), idle_.begin(), idle_.end());
    all.insert(all.end(), retired_.begin(), retired_.end());
    active_.clear();
    idle_.clear();
    retired_.clear();
    for (TffPooledThread* t : all) t->Shutdown();
  }
  // Workers may still call ThreadDone: wait outside the padlock. A worker
  // busy past the first 2000 ms is waited for without limit, since it runs
  // code that reaches this pool.
  const Int64 deadline = MonotonicMs() + 2000;
  for (TffPooledThread* t : all) {
    Int64 left = deadline - MonotonicMs();
    if (t->WaitForFinish(DWORD(std::max<Int64>(left, 0))) != wrSignaled) t->WaitForFinish(INFINITE);
    delete t;
  }
  queue_.BeginWrite();
  while (TffListItem* item = queue_.Dequeue()) delete item;
  queue_.EndWrite();
}

TffPooledThread* TffThreadPool::NewWorker() { return NewThread<TffPooledThread>(this); }

void TffThreadPool::RemoveFrom(std::vector<TffPooledThread*>& list, TffPooledThread* t) {
  auto it = std::find(list.begin(), list.end(), t);
  if (it != list.end()) list.erase(it);
}

Integer TffThreadPool::GetAvailableCount() {
  TffPadlockGuard g(padlock_);
  return maxCount_ - Integer(active_.size()) - Integer(idle_.size());
}

Integer TffThreadPool::Ceiling() const noexcept { return maxCount_ + std::min(waiting_, maxWaitingCount_); }

void TffThreadPool::FreeRetired() {
  for (auto it = retired_.begin(); it != retired_.end();) {
    if ((*it)->Finished()) {
      delete *it;
      it = retired_.erase(it);
    } else {
      ++it;
    }
  }
}

TffPooledThread* TffThreadPool::GetIdleThread() {
  TffPooledThread* t = nullptr;
  if (!idle_.empty()) {
    t = idle_.back();
    idle_.pop_back();
  } else if (Ceiling() - Integer(active_.size()) - Integer(idle_.size()) > 0) {
    FreeRetired();
    const bool surplus = Integer(active_.size() + idle_.size()) >= maxCount_;
    t = NewWorker();
    if (surplus) ++surplus_;
  }
  if (t) active_.push_back(t);
  return t;
}

void TffThreadPool::ProcessRequest(intptr_t argument, TffThreadMethod method) {
  TffPooledThread* t;
  {
    TffPadlockGuard g(padlock_);
    if (destroying_) return;
    t = GetIdleThread();
    if (!t) {
      queue_.BeginWrite();
      queue_.Enqueue(new TffThreadRequestItem(argument, std::move(method)));
      queue_.EndWrite();
      return;
    }
  }
  // Woken outside the padlock, which every other caller and every worker
  // finishing a request takes: the wake-up is the slow part. The worker is
  // active now, so nothing else hands it work or retires it meanwhile.
  t->Process(argument, std::move(method));
}

void TffThreadPool::ThreadDone(TffPooledThread* thread) {
  TffPadlockGuard g(padlock_);
  if (destroying_) return;
  queue_.BeginWrite();
  auto* request = static_cast<TffThreadRequestItem*>(queue_.Dequeue());
  queue_.EndWrite();
  if (request) {
    TffThreadMethod method = std::move(request->Method);
    intptr_t argument = request->Argument;
    delete request;
    thread->Process(argument, std::move(method));
    return;
  }
  RemoveFrom(active_, thread);
  // A worker started while others waited ends once they no longer do.
  if (surplus_ > 0 && Integer(active_.size() + idle_.size()) >= Ceiling()) {
    --surplus_;
    thread->Shutdown();
    retired_.push_back(thread);
    return;
  }
  idle_.push_back(thread);
}

void TffThreadPool::WaitBegins() {
  TffPooledThread* t = nullptr;
  TffThreadMethod method;
  intptr_t argument = 0;
  {
    TffPadlockGuard g(padlock_);
    ++waiting_;
    if (destroying_) return;
    assert(waiting_ <= Integer(active_.size()));
    if (QueuedCount() == 0) return;
    try {
      t = GetIdleThread();
    } catch (...) {
      // No wait begins: the caller's TffBlockingWait is not made.
      --waiting_;
      throw;
    }
    if (!t) return;
    // Every queue change happens under the padlock: the request is still there.
    queue_.BeginWrite();
    auto* request = static_cast<TffThreadRequestItem*>(queue_.Dequeue());
    queue_.EndWrite();
    method = std::move(request->Method);
    argument = request->Argument;
    delete request;
  }
  t->Process(argument, std::move(method));
}

void TffThreadPool::WaitEnds() {
  TffPadlockGuard g(padlock_);
  --waiting_;
  assert(waiting_ >= 0);
}

void TffThreadPool::SetMaxWaitingCount(Integer n) {
  TffPadlockGuard g(padlock_);
  maxWaitingCount_ = std::max<Integer>(n, 0);
}

Integer TffThreadPool::WaitingCount() {
  TffPadlockGuard g(padlock_);
  return waiting_;
}

TffBlockingWait::TffBlockingWait() : pool_(tWorkerPool) {
  if (!pool_) return;
  pool_->WaitBegins();
  // A wait inside this one is part of it.
  tWorkerPool = nullptr;
}

TffBlockingWait::~TffBlockingWait() {
  if (!pool_) return;
  tWorkerPool = pool_;
  pool_->WaitEnds();
}

void TffThreadPool::SetInitialCount(Integer n) {
  if (!ComponentState().Contains(csDesigning) && !initialThreadsMade_) {
    TffPadlockGuard g(padlock_);
    for (Integer i = 0; i < n; ++i) idle_.push_back(NewWorker());
    initialThreadsMade_ = true;
  }
  initialCount_ = n;
}

void TffThreadPool::SetMaxCount(Integer n) {
  if (!ComponentState().Contains(csDesigning)) {
    TffPadlockGuard g(padlock_);
    Integer surplus = Integer(active_.size() + idle_.size()) - n;
    while (surplus > 0 && !idle_.empty()) {
      TffPooledThread* t = idle_.front();
      idle_.erase(idle_.begin());
      t->Shutdown();
      retired_.push_back(t);
      --surplus;
    }
    FreeRetired();
  }
  maxCount_ = n;
}

Integer TffThreadPool::ActiveCount() {
  TffPadlockGuard g(padlock_);
  return Integer(active_.size());
}

Integer TffThreadPool::IdleCount() {
  TffPadlockGuard g(padlock_);
  return Integer(idle_.size());
}

Integer TffThreadPool::QueuedCount() {
  queue_.BeginWrite();
  Integer n = queue_.GetCount();
  queue_.EndWrite();
  return n;
}
