// Password checks of log-ins, kept off the threads that serve requests. The
// check is slow and costly on purpose; run on the request pool at normal
// priority, a burst of failed log-ins would take the processors and the
// workers that other clients' requests need. Here at most kThreads checks
// run at once, at a low scheduling priority, so a request that is ready
// runs first; the rest wait in arrival order, and at most kMaxWaiting
// callers wait at all, so they never fill the request pool.
//
// Thread-safe.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "db/base/fflleng.h"

class TffLoginChecks {
 public:
  static constexpr size_t kMaxWaiting = 4;
  // One check at a time on a small machine, two on a larger one.
  static size_t ThreadCount();

  TffLoginChecks();
  // Waits for the running checks. Callers must have returned.
  ~TffLoginChecks();
  TffLoginChecks(const TffLoginChecks&) = delete;
  TffLoginChecks& operator=(const TffLoginChecks&) = delete;

  // Runs `check` on a checking thread and returns its result. Nothing, and
  // `check` never runs, when kMaxWaiting callers wait already or when no
  // thread has taken it by `deadline`; once taken it runs to its end. What
  // `check` throws is thrown here.
  std::optional<TffResult> Run(std::function<TffResult()> check, std::chrono::steady_clock::time_point deadline);
  // Callers inside Run now.
  size_t Waiting();

 private:
  struct Job {
    std::function<TffResult()> check;
    bool taken = false;
    bool done = false;
    TffResult result = 0;
    std::exception_ptr error;  // what `check` threw, if it did
  };
  class Worker;
  void Loop();

  std::mutex mutex_;
  std::condition_variable wake_;  // a job was queued, or stopping_
  std::condition_variable done_;  // a job is done
  std::deque<std::shared_ptr<Job>> queue_;  // not yet taken, in arrival order
  size_t waiting_ = 0;  // callers inside Run; never above kMaxWaiting
  bool stopping_ = false;
  std::vector<std::unique_ptr<Worker>> workers_;
};
