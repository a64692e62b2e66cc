// The log-in checks' own bounds: checks run at most ThreadCount at a time
// and at the caller's priority (a lower one starves them on a busy
// machine), callers beyond MaxWaiting and checks not started by their
// deadline are turned away without running.
#include "db/remote/ffllengm_login.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

TEST(LoginChecks, RunAtTheCallersPriorityAndBoundedInNumber) {
  TffLoginChecks checks(TffLoginChecks::ThreadCount() + 3);
  ASSERT_EQ(TffLoginChecks(0).MaxWaiting(), 1u);
  std::atomic<int> running{0}, most{0};
  std::promise<void> open;
  std::shared_future<void> opened = open.get_future().share();
  // Checks that hold their thread until the test lets them go.
  auto blocking = [&] {
    const int now = ++running;
    int m = most;
    while (now > m && !most.compare_exchange_weak(m, now)) {
    }
    EXPECT_EQ(opened.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    --running;
    return TffResult(getpriority(PRIO_PROCESS, id_t(syscall(SYS_gettid))));
  };
  const auto far = Clock::now() + std::chrono::seconds(30);
  std::vector<std::future<std::optional<TffResult>>> callers;
  for (size_t i = 0; i < checks.MaxWaiting(); ++i)
    callers.push_back(std::async(std::launch::async, [&] { return checks.Run(blocking, far); }));
  // Every caller is in once the threads are busy; one more is turned away
  // at once, its check never run.
  const auto until = Clock::now() + std::chrono::seconds(30);
  while ((running < int(TffLoginChecks::ThreadCount()) || checks.Waiting() < checks.MaxWaiting()) &&
         Clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_EQ(checks.Waiting(), checks.MaxWaiting());
  bool ran = false;
  EXPECT_FALSE(checks.Run([&] { return TffResult(ran = true); }, far).has_value());
  open.set_value();
  const int callerNice = getpriority(PRIO_PROCESS, id_t(syscall(SYS_gettid)));
  for (auto& c : callers) {
    ASSERT_EQ(c.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    const std::optional<TffResult> nice = c.get();
    ASSERT_TRUE(nice.has_value());
    EXPECT_EQ(*nice, callerNice);
  }
  EXPECT_FALSE(ran);
  EXPECT_EQ(most.load(), int(TffLoginChecks::ThreadCount()));
}

TEST(LoginChecks, ACheckNotStartedByItsDeadlineNeverRuns) {
  TffLoginChecks checks;
  std::promise<void> open;
  std::shared_future<void> opened = open.get_future().share();
  std::atomic<int> started{0};
  auto blocking = [&] {
    ++started;
    EXPECT_EQ(opened.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    return TffResult(0);
  };
  const auto far = Clock::now() + std::chrono::seconds(30);
  std::vector<std::future<std::optional<TffResult>>> holders;
  for (size_t i = 0; i < TffLoginChecks::ThreadCount(); ++i)
    holders.push_back(std::async(std::launch::async, [&] { return checks.Run(blocking, far); }));
  const auto until = Clock::now() + std::chrono::seconds(30);
  while (started < int(TffLoginChecks::ThreadCount()) && Clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  bool ran = false;
  EXPECT_FALSE(checks.Run([&] { return TffResult(ran = true); }, Clock::now() + std::chrono::milliseconds(50))
                   .has_value());
  open.set_value();
  for (auto& h : holders) {
    ASSERT_EQ(h.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_EQ(h.get(), std::optional<TffResult>(0));
  }
  EXPECT_FALSE(ran);
  // And a check's exception reaches its caller.
  EXPECT_THROW(checks.Run([]() -> TffResult { throw std::runtime_error("x"); }, far), std::runtime_error);
}

}  // namespace
