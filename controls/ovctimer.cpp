/*
 * Runs many triggers from one window timer. Adding or removing a trigger recounts the enabled
 * ones, recomputes the shared period, and restarts the timer with that period. Each WM_TIMER that
 * reaches the message window runs FireTriggers, which measures every trigger against its own last
 * tick and fires the ones that are due. The state lives in triggers_, period_, enabledCount_ and
 * timerRunning_, which CheckInvariants checks after each change in debug builds.
 */
#include "controls/ovctimer.h"

#include <algorithm>
#include <cassert>
#include <climits>

#include "controls/ovcexcpt.h"
#include "platform/rtl/clock.h"
#include "platform/ws/message.h"

namespace {

// The one timer id that SetTimer and KillTimer use on the pool's window.
constexpr UINT_PTR kPoolTimerId = 1;

// Milliseconds from `last` to `now` on the wrapping 32-bit tick; across a
// wrap one less is counted, as the tick arithmetic always has.
Integer TicksSince(DWORD now, DWORD last) {
  // Unsigned subtraction already wraps. With now 5 and last 0xFFFFFFFB, d is 10, and the wrap then
  // lowers it to 9.
  DWORD d = now - last;
  if (now < last) d -= 1;
  return d > static_cast<DWORD>(INT_MAX) ? INT_MAX : static_cast<Integer>(d);
}

}  // namespace

// The message window passes each message it receives to HandleMessage.
TOvcTimerPool::TOvcTimerPool(TComponent* owner)
    : TComponent(owner), window_([this](TMessage& m) { return HandleMessage(m); }) {}

// The timer is killed only when the window handle exists, and the window is released last.
TOvcTimerPool::~TOvcTimerPool() {
  period_ = 0;
  if (window_.HandleAllocated()) KillTimer(window_.Handle(), kPoolTimerId);
  timerRunning_ = false;
  triggers_.clear();
  window_.Release();
}

bool TOvcTimerPool::HandleMessage(TMessage& m) {
  // Any other message answers false and is left unhandled here.
  if (m.Msg != WM_TIMER) return false;
  FireTriggers();
  return true;
}

const TOvcTimerPool::Trigger* TOvcTimerPool::Find(Integer handle) const {
  for (const auto& t : triggers_)
    if (t->handle == handle) return t.get();
  return nullptr;
}

TOvcTimerPool::Trigger* TOvcTimerPool::Find(Integer handle) {
  for (auto& t : triggers_)
    if (t->handle == handle) return t.get();
  return nullptr;
}

Integer TOvcTimerPool::TriggerInterval(Integer handle) const {
  const Trigger* t = Find(handle);
  return t ? t->interval : -1;
}

Integer TOvcTimerPool::TriggerElapsed(Integer handle) const {
  const Trigger* t = Find(handle);
  return t ? t->elapsed : -1;
}

Integer TOvcTimerPool::CreateTrigger(TTriggerEvent event, Integer interval, bool recurring) {
  auto t = std::make_unique<Trigger>();
  Integer handle = 0;
  // One more than the largest handle present: handles 0, 1 and 4 give 5. A handle freed by removal
  // can therefore come back.
  for (const auto& other : triggers_) handle = std::max(handle, other->handle + 1);
  t->handle = handle;
  t->startTick = GetTickCount();
  t->lastTick = t->startTick;
  t->interval = std::max(interval, OvcMinTimerInterval);
  t->event = std::move(event);
  t->recurring = recurring;
  triggers_.push_back(std::move(t));
  // The count must be current before RestartPoolTimer, which decides from enabledCount_ whether to
  // start the timer.
  Recount();
  ComputeTimerPeriod();
  SortTriggers();
  RestartPoolTimer();
  CheckInvariants();
  return handle;
}

Integer TOvcTimerPool::AddTrigger(TTriggerEvent event, Integer interval) {
  return CreateTrigger(std::move(event), interval, true);
}

Integer TOvcTimerPool::AddOneTimeTrigger(TTriggerEvent event, Integer interval) {
  return CreateTrigger(std::move(event), interval, false);
}

void TOvcTimerPool::RemoveTrigger(Integer handle) {
  auto it = std::find_if(triggers_.begin(), triggers_.end(),
                         [handle](const auto& t) { return t->handle == handle; });
  if (it == triggers_.end()) return;
  // Erasing keeps the remaining triggers in their sorted order, so no re-sort is needed.
  triggers_.erase(it);
  Recount();
  ComputeTimerPeriod();
  RestartPoolTimer();
  CheckInvariants();
}

void TOvcTimerPool::Recount() {
  enabledCount_ = static_cast<Integer>(
      std::count_if(triggers_.begin(), triggers_.end(), [](const auto& t) { return t->enabled; }));
}

void TOvcTimerPool::ComputeTimerPeriod() {
  const DWORD now = GetTickCount();
  Integer p = INT_MAX;
  for (const auto& t : triggers_) {
    if (!t->enabled) continue;
    p = std::min(p, t->interval);
    // A last tick ahead of now makes `passed` INT_MAX, so the remainder goes negative and the
    // period drops to the minimum below.
    const Integer passed = now < t->lastTick ? INT_MAX : TicksSince(now, t->lastTick);
    const Int64 r = static_cast<Int64>(t->interval) - passed;
    // The first wait is the shortest time until any enabled trigger is next due, capped by the
    // smallest interval.
    if (r < p) p = static_cast<Integer>(r);
  }
  if (p < OvcMinTimerInterval) p = OvcMinTimerInterval;
  // Lower the period until it divides every interval, so that each trigger
  // falls on a tick.
  bool changed = true;
  // With fresh triggers of 200 and 300 ms, p starts at 200. Since 300 % 200 is 100, p becomes 100,
  // which divides both, so the period is 100. The loop covers disabled triggers as well.
  while (changed && p > OvcMinTimerInterval) {
    changed = false;
    for (const auto& t : triggers_) {
      const Integer rest = t->interval % p;
      if (rest != 0) {
        p -= rest;
        changed = true;
        break;
      }
    }
  }
  period_ = std::max(p, OvcMinTimerInterval);
}

void TOvcTimerPool::SortTriggers() {
  std::stable_sort(triggers_.begin(), triggers_.end(),
                   [](const auto& a, const auto& b) { return a->interval < b->interval; });
}

void TOvcTimerPool::RestartPoolTimer() {
  HWND w = window_.Handle();
  KillTimer(w, kPoolTimerId);
  timerRunning_ = false;
  if (period_ != 0 && enabledCount_ > 0) {
    // SetTimer returns 0 on failure, which raises ENoTimersAvailable with timerRunning_ still
    // false.
    if (SetTimer(w, kPoolTimerId, static_cast<UINT>(period_), nullptr) == 0)
      throw ENoTimersAvailable();
    timerRunning_ = true;
  }
}

void TOvcTimerPool::FireTriggers() {
  // A trigger's event may add or remove triggers (a one-time trigger is
  // removed by the walk itself), so walk a snapshot of handles and look each
  // one up again: a removed trigger is skipped, never touched.
  std::vector<Integer> handles;
  handles.reserve(triggers_.size());
  for (const auto& t : triggers_) handles.push_back(t->handle);

  for (Integer handle : handles) {
    Trigger* t = Find(handle);
    if (t == nullptr || !t->enabled) continue;
    const DWORD now = GetTickCount();
    const Integer d = TicksSince(now, t->lastTick);
    // With the slack, a 100 ms trigger fires once 73 ms or more have passed since its last tick.
    if (d < t->interval - OvcTimerSlack) continue;
    t->lastTick = now;
    // Saturating add, so elapsed stops at INT_MAX instead of overflowing.
    t->elapsed = d > INT_MAX - t->elapsed ? INT_MAX : t->elapsed + d;
    const Integer elapsed = t->elapsed;
    const Integer interval = t->interval;
    const bool recurring = t->recurring;
    TTriggerEvent event = t->event;  // the trigger may go while its event runs
    try {
      if (event) event(this, handle, elapsed, interval);
      if (OnAllTriggers) OnAllTriggers(this, handle, elapsed, interval);
    } catch (...) {
      OvcHandleException(this);
    }
    // Removal also recomputes the period and restarts the pool timer during this walk.
    if (!recurring) RemoveTrigger(handle);
  }
}

// Walks every pair, which is quadratic, and only in debug builds.
void TOvcTimerPool::CheckInvariants() const {
#ifndef NDEBUG
  Integer enabled = 0;
  for (size_t i = 0; i < triggers_.size(); ++i) {
    assert(triggers_[i]->interval >= OvcMinTimerInterval);
    if (triggers_[i]->enabled) ++enabled;
    for (size_t j = i + 1; j < triggers_.size(); ++j)
      assert(triggers_[i]->handle != triggers_[j]->handle);
  }
  assert(enabled == enabledCount_);
  assert(period_ == 0 || period_ >= OvcMinTimerInterval);
#endif
}
