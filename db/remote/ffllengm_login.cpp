#include "db/remote/ffllengm_login.h"

#include <algorithm>
#include <cassert>
#include <exception>
#include <thread>

#include "db/base/ffllthrd.h"
#include "platform/rtl/threads.h"

class TffLoginChecks::Worker : public TThread {
 public:
  explicit Worker(TffLoginChecks& owner) : TThread(true), owner_(owner) {}

 protected:
  void Execute() override { owner_.Loop(); }

 private:
  TffLoginChecks& owner_;
};

size_t TffLoginChecks::ThreadCount() { return std::clamp<size_t>(std::thread::hardware_concurrency() / 2, 1, 4); }

TffLoginChecks::TffLoginChecks(size_t maxWaiting) : maxWaiting_(std::max<size_t>(maxWaiting, 1)) {
  for (size_t i = 0; i < ThreadCount(); ++i) {
    auto w = std::make_unique<Worker>(*this);
    w->Start();
    workers_.push_back(std::move(w));
  }
}

TffLoginChecks::~TffLoginChecks() {
  {
    std::lock_guard lock(mutex_);
    assert(waiting_ == 0);
    stopping_ = true;
  }
  wake_.notify_all();
  // Each thread ends before its worker goes: a worker's own part destroyed
  // under a thread that is only now starting would leave it no Execute.
  for (auto& w : workers_) w->WaitFor();
  workers_.clear();
}

std::optional<TffResult> TffLoginChecks::Run(std::function<TffResult()> check,
                                             std::chrono::steady_clock::time_point deadline) {
  auto job = std::make_shared<Job>();
  job->check = std::move(check);
  // The check runs on a thread of its own: a pool worker that waits for it
  // leaves its place to the requests of other clients.
  const TffBlockingWait blocking;
  std::unique_lock lock(mutex_);
  if (waiting_ >= maxWaiting_) return std::nullopt;
  ++waiting_;
  queue_.push_back(job);
  wake_.notify_one();
  done_.wait_until(lock, deadline, [&] { return job->taken; });
  if (!job->taken) {
    std::erase(queue_, job);
    --waiting_;
    return std::nullopt;
  }
  // A check that was taken ends by itself, and what it did (a client added
  // to the engine) must reach the caller.
  done_.wait(lock, [&] { return job->done; });
  --waiting_;
  if (job->error) std::rethrow_exception(job->error);
  return job->result;
}

size_t TffLoginChecks::Waiting() {
  std::lock_guard lock(mutex_);
  return waiting_;
}

void TffLoginChecks::Loop() {
  std::unique_lock lock(mutex_);
  for (;;) {
    wake_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
    if (stopping_) return;
    std::shared_ptr<Job> job = std::move(queue_.front());
    queue_.pop_front();
    job->taken = true;
    done_.notify_all();
    lock.unlock();
    TffResult result = 0;
    std::exception_ptr error;
    try {
      result = job->check();
    } catch (...) {
      error = std::current_exception();  // rethrown to the caller
    }
    lock.lock();
    job->result = result;
    job->error = error;
    job->done = true;
    done_.notify_all();
  }
}
