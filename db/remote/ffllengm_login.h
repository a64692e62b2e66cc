// Password checks of log-ins, kept off the threads that serve requests. The
// check is slow and costly on purpose (a slow hash), so at most
// ThreadCount() checks run at once, each on a thread of its own at the
// normal priority: a lower one would starve log-ins with the right password
// whenever the machine is busy with other work. The rest wait in arrival
// order, and at most MaxWaiting() callers wait at all; one more is turned
// away at once (the server is busy), never told its password was wrong.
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
  static constexpr size_t kDefaultMaxWaiting = 64;
  // Half the processors, at least one and at most four: each check takes
  // one processor and its own block of memory while it runs.
  static size_t ThreadCount();

  explicit TffLoginChecks(size_t maxWaiting = kDefaultMaxWaiting);
  // Waits for the running checks. Callers must have returned.
  ~TffLoginChecks();
  TffLoginChecks(const TffLoginChecks&) = delete;
  TffLoginChecks& operator=(const TffLoginChecks&) = delete;

  // Runs `check` on a checking thread and returns its result. Nothing, and
  // `check` never runs, when MaxWaiting() callers wait already or when no
  // thread has taken it by `deadline`; once taken it runs to its end. What
  // `check` throws is thrown here.
  std::optional<TffResult> Run(std::function<TffResult()> check, std::chrono::steady_clock::time_point deadline);
  // Callers inside Run now.
  size_t Waiting();
  size_t MaxWaiting() const noexcept { return maxWaiting_; }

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
  const size_t maxWaiting_;  // at least 1
  size_t waiting_ = 0;       // callers inside Run; never above maxWaiting_
  bool stopping_ = false;
  std::vector<std::unique_ptr<Worker>> workers_;
};
