// The timer pool: many periodic and one-time triggers served by one window
// timer. The timer's period is the largest value that divides every
// trigger's interval (never below 55 ms), so each tick can fire whatever is
// due; a trigger fires once at least its interval less 27 ms has passed.
//
// Used from the GUI thread only; triggers fire from the timer message, never
// concurrently with each other.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "controls/ovcmsgwnd.h"
#include "platform/rtl/classes.h"

class TOvcTimerPool;

// (sender pool, handle, elapsed ms, interval ms).
using TTriggerEvent = std::function<void(TObject* Sender, Integer Handle, Integer Elapsed,
                                         Integer Interval)>;

inline constexpr Integer OvcMinTimerInterval = 55;
// A trigger is due this much before its interval has fully passed, so that a
// timer tick that comes a little early still fires it.
inline constexpr Integer OvcTimerSlack = 27;

class TOvcTimerPool : public TComponent {
 public:
  explicit TOvcTimerPool(TComponent* owner);
  ~TOvcTimerPool() override;

  // Always "v4.06"; setting it is ignored.
  std::string About() const { return "v4.06"; }
  void SetAbout(const std::string&) {}

  // A new enabled, recurring trigger (an interval below 55 is taken as 55);
  // answers its handle: one more than the largest handle present, 0 for the
  // first. Raises ENoTimersAvailable if the window system refuses the timer.
  Integer AddTrigger(TTriggerEvent event, Integer interval);
  // As AddTrigger; the trigger is removed after it has fired once.
  Integer AddOneTimeTrigger(TTriggerEvent event, Integer interval);
  // Unknown handles are ignored. Safe inside a trigger's own event.
  void RemoveTrigger(Integer handle);
  // Runs on each timer tick: fires every enabled trigger that is due.
  virtual void FireTriggers();

  // Runs after each trigger's own event, with the same arguments.
  TTriggerEvent OnAllTriggers;

  // State, for the controller and tests.
  Integer TimerPeriod() const { return period_; }
  Integer TriggerCount() const { return static_cast<Integer>(triggers_.size()); }
  Integer EnabledCount() const { return enabledCount_; }
  bool HasTrigger(Integer handle) const { return Find(handle) != nullptr; }
  // Interval and elapsed time of a trigger; -1 for an unknown handle.
  Integer TriggerInterval(Integer handle) const;
  Integer TriggerElapsed(Integer handle) const;
  // Whether the window timer runs now.
  bool TimerRunning() const { return timerRunning_; }

 private:
  struct Trigger {
    Integer handle = 0;
    DWORD startTick = 0;
    Integer elapsed = 0;   // saturates at 2147483647
    Integer interval = 0;  // >= OvcMinTimerInterval
    DWORD lastTick = 0;
    TTriggerEvent event;
    bool enabled = true;
    bool recurring = true;
  };
  const Trigger* Find(Integer handle) const;
  Trigger* Find(Integer handle);
  Integer CreateTrigger(TTriggerEvent event, Integer interval, bool recurring);
  void Recount();
  void ComputeTimerPeriod();
  void SortTriggers();
  void RestartPoolTimer();
  bool HandleMessage(TMessage& m);
  // Checks the invariants below (debug builds).
  void CheckInvariants() const;

  // Ascending by interval after each add (the period computation and the
  // firing order rely on it only loosely). Handles are unique.
  std::vector<std::unique_ptr<Trigger>> triggers_;
  // 0 for none; else >= OvcMinTimerInterval.
  Integer period_ = 0;
  // Number of enabled entries of triggers_.
  Integer enabledCount_ = 0;
  bool timerRunning_ = false;
  TOvcMessageWindow window_;
};
