// Waiting in a test for something another thread, process or server does.
// The deadline is a wall-clock time, far above what a healthy run needs: it
// only ends a wait when something is really wrong, so a slow or loaded
// machine takes longer but still passes. Counting rounds instead would let
// the wait run out early when each round returns at once (a message already
// queued) and too late when each round sleeps longer than asked.
#pragma once

#include <chrono>
#include <thread>

// How long a test waits before it takes a condition for never coming true.
inline constexpr std::chrono::seconds kEventuallyDeadline{20};

// Calls `step` (which should wait a little, or do one round of the work
// being waited for) until `done` answers true; false when the deadline
// passed first. `done` is asked once more after the deadline, so a slow last
// step still counts.
template <typename Done, typename Step>
bool Eventually(Done done, Step step,
                std::chrono::steady_clock::duration deadline = kEventuallyDeadline) {
  const auto until = std::chrono::steady_clock::now() + deadline;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= until) return done();
    step();
  }
  return true;
}

// The same with a short sleep as the step, for conditions that something
// else makes true without this thread's help.
template <typename Done>
bool Eventually(Done done, std::chrono::steady_clock::duration deadline = kEventuallyDeadline) {
  return Eventually(done, [] { std::this_thread::sleep_for(std::chrono::milliseconds(5)); },
                    deadline);
}
