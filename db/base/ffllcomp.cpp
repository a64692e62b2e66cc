/*
 * Implements the component base of the database library. Components keep a padlock-guarded list of
 * dependent components, keyed by address, and notify each of them through HandleNotification.
 * Loggable components register as dependents of their event log so that they can drop it when the
 * log deactivates or is destroyed. State components move through the nine-state life cycle one
 * table-driven step at a time, and raise EffServerComponentError with messages taken from a shared
 * string table.
 */
#include "db/base/ffllcomp.h"

#include <cassert>
#include <vector>

#include "db/base/fflllog.h"

// ============================================================================
// TffComponent
// ============================================================================

TffComponent::TffComponent(TComponent* owner) : TComponent(owner) {}

// Dependents hear ffn_Destroy before the list goes. The pointer is cleared under the padlock
// before the list is deleted, so anything that checks dependents_ under the padlock sees null
// rather than a freed list.
TffComponent::~TffComponent() {
  NotifyDependents(ffn_Destroy);
  TffPadlockGuard g(depPadlock_);
  if (dependents_) {
    TffList* list = dependents_;
    dependents_ = nullptr;
    delete list;
  }
}

// Every component's memory comes from ffGetMem and goes back through ffFreeMem, which needs the
// block size; the sized operator delete below supplies it.
void* TffComponent::operator new(size_t size) {
  void* p = nullptr;
  ffGetMem(p, size);
  return p;
}

void TffComponent::operator delete(void* p, size_t size) { ffFreeMem(p, size); }

namespace {
TffIntListItem* NewDependentItem(TffComponent* c) {
  auto* item = new TffIntListItem(reinterpret_cast<intptr_t>(c));
  item->SetMaintainLinks(false);
  return item;
}
}  // namespace

void TffComponent::AddDependent(TffComponent* component) {
  if (!component) return;
  // The assert catches self-dependence in debug builds, and the return that follows catches it
  // when asserts are compiled out.
  assert(component != this);
  if (component == this) return;
  TffPadlockGuard g(depPadlock_);
  if (!dependents_) dependents_ = new TffList();
  intptr_t key = reinterpret_cast<intptr_t>(component);
  // A component already listed is not added again, so a dependent gets each notification once.
  if (dependents_->IndexOf(&key) >= 0) return;
  auto* item = NewDependentItem(component);
  // If the list refuses the item, the item is freed here.
  if (!dependents_->Insert(item)) delete item;
}

void TffComponent::HandleNotification(Byte, TffComponent*, void*) {}

void TffComponent::RemoveDependent(TffComponent* component) {
  if (!component) return;
  TffPadlockGuard g(depPadlock_);
  // With no list there is nothing to remove; only AddDependent creates the list.
  if (!dependents_) return;
  dependents_->DeleteInt(reinterpret_cast<intptr_t>(component));
}

void TffComponent::NotifyDependents(Byte operation) { NotifyDependentsEx(operation, nullptr); }

void TffComponent::NotifyDependentsEx(Byte operation, void* data) {
  TffPadlockGuard g(depPadlock_);
  if (!dependents_) return;
  // destroyingNotified_ is true only after a destroy notification, and any other operation resets
  // it. Two destroy calls in a row notify once, but destroy, then another code, then destroy
  // notifies twice.
  if (operation == ffn_Destroy && destroyingNotified_) return;
  destroyingNotified_ = (operation == ffn_Destroy);
  // Handlers may add or remove dependents: walk a copy, and skip those that
  // have left the list meanwhile (they may be gone).
  std::vector<intptr_t> snapshot;
  snapshot.reserve(size_t(dependents_->GetCount()));
  for (Integer i = 0; i < dependents_->GetCount(); ++i)
    snapshot.push_back(static_cast<TffIntListItem*>(dependents_->GetItem(i))->GetKeyInt());
  // The walk runs from the last list position to the first, and the padlock stays held while each
  // handler runs.
  for (auto it = snapshot.rbegin(); it != snapshot.rend(); ++it) {
    intptr_t key = *it;
    // The membership recheck skips a dependent that an earlier handler removed, since its address
    // may no longer hold a live object. A dependent added during the walk is not in the snapshot
    // and is not notified this time.
    if (!dependents_ || dependents_->IndexOf(&key) < 0) continue;
    reinterpret_cast<TffComponent*>(key)->HandleNotification(operation, this, data);
  }
}

Integer TffComponent::DependentCount() {
  TffPadlockGuard g(depPadlock_);
  return dependents_ ? dependents_->GetCount() : 0;
}

bool TffComponent::HasDependent(TffComponent* component) {
  TffPadlockGuard g(depPadlock_);
  intptr_t key = reinterpret_cast<intptr_t>(component);
  return dependents_ && dependents_->IndexOf(&key) >= 0;
}

// ffVersionNumber 21300 divided by 10000 is 2.13, which %5.4f renders with four decimals.
std::string TffComponent::Version() const { return Format("%5.4f", {ffVersionNumber / 10000.0}); }

// ============================================================================
// TffLoggableComponent
// ============================================================================

TffLoggableComponent::~TffLoggableComponent() {
  // Unregistering keeps the log from notifying this object after it is gone.
  if (eventLog_) eventLog_->RemoveDependent(this);
  eventLog_ = nullptr;
}

void TffLoggableComponent::LogString(const std::string& s) {
  // Text is written only when the flag is set and a log is attached; if either is missing, the
  // text is dropped.
  if (GetEventLogEnabled() && eventLog_) eventLog_->WriteString(s);
}

void TffLoggableComponent::LogStringFmt(const std::string& fmt, const TffArgs& args) {
  if (GetEventLogEnabled() && eventLog_) eventLog_->WriteStringFmt(fmt, args);
}

void TffLoggableComponent::SetEventLog(TffBaseLog* log) {
  if (log == eventLog_) return;
  if (eventLog_) eventLog_->RemoveDependent(this);
  eventLog_ = log;
  // Being the log's dependent is how HandleNotification learns that the log is going away.
  if (eventLog_) eventLog_->AddDependent(this);
}

void TffLoggableComponent::HandleNotification(Byte operation, TffComponent* sender, void* data) {
  TffComponent::HandleNotification(operation, sender, data);
  // Only the attached log's deactivate or destroy codes matter. Once either arrives, the pointer
  // is cleared so that LogString stops writing to that log.
  if (eventLog_ && sender == eventLog_ && (operation == ffn_Deactivate || operation == ffn_Destroy)) {
    eventLog_->RemoveDependent(this);
    eventLog_ = nullptr;
  }
}

// ============================================================================
// States
// ============================================================================

namespace {

const char* const kStateNames[9] = {"Inactive", "Initializing",  "Starting", "Started", "Shutting down",
                                    "Stopping", "Stopped", "Driver not installed", "Failed"};

// The row is the current state, the column is the target, and the entry is the next single step.
// Inactive to Started goes 0, 1, 2, 3. Started to Inactive goes 3, 4, 0. Started to Stopped goes
// 3, 5, 6. Every cell of rows 7 and 8 equals its row, so SetState never leaves those two states.
constexpr Byte kTransitions[9][9] = {
    {0, 1, 1, 1, 1, 1, 1, 7, 8},  // Inactive
    {0, 2, 2, 2, 2, 2, 2, 0, 0},  // Initializing
    {0, 3, 2, 3, 3, 3, 3, 0, 0},  // Starting
    {4, 5, 5, 3, 4, 5, 5, 0, 0},  // Started
    {0, 0, 0, 0, 4, 0, 0, 0, 0},  // Shutting down
    {6, 6, 6, 6, 6, 5, 6, 0, 0},  // Stopping
    {1, 1, 1, 1, 1, 1, 6, 0, 0},  // Stopped
    {7, 7, 7, 7, 7, 7, 7, 7, 7},  // Driver not installed
    {8, 8, 8, 8, 8, 8, 8, 8, 8},  // Failed
};

}  // namespace

std::string ffStateToString(Byte state) {
  // Only the low 7 bits count, so 0x83 names Started, while 9 through 127 give an empty string.
  Byte s = state & 0x7F;
  return s <= ffesFailed ? kStateNames[s] : std::string();
}

TffState ffStateTransition(TffState current, TffState target) {
  // An out-of-range state returns current, and SetState reads that as no further step.
  if (current > ffesFailed || target > ffesFailed) return current;
  return static_cast<TffState>(kTransitions[current][target]);
}

TffStringResource& ffStrResServerCmp() {
  // The table is built on the first call and never destroyed, so it stays usable while static
  // objects are torn down.
  static TffStringResource* table = new TffStringResource("FF_SERVER_CMP_STRINGS");
  return *table;
}

namespace {
std::string ComponentMessage(Integer code, const std::string& text) {
  return Format(ffStrResServerCmp().GetString(ffsce_ErrorCode), {text, code, code});
}
}  // namespace

EffServerComponentError::EffServerComponentError(Integer code)
    : Exception(ComponentMessage(code, ffStrResServerCmp().GetString(DWORD(code)))), errorCode_(code) {}

// The code's text is used as a format string and filled with args before the ffsce_ErrorCode
// template wraps it.
EffServerComponentError::EffServerComponentError(Integer code, const TffArgs& args)
    : Exception(ComponentMessage(code, Format(ffStrResServerCmp().GetString(DWORD(code)), args))),
      errorCode_(code) {}

// Returns the raw table text, without args or the outer template.
std::string EffServerComponentError::GetErrorString() const {
  return ffStrResServerCmp().GetString(DWORD(errorCode_));
}

void ffRaiseComponentError(Integer code) { throw EffServerComponentError(code); }
void ffRaiseComponentErrorFmt(Integer code, const TffArgs& args) { throw EffServerComponentError(code, args); }

// ============================================================================
// TffStateComponent
// ============================================================================

TffStateComponent::~TffStateComponent() {
  if (!beforeDestructionDone_) {
    // The descendant's handlers are gone by now: tell the dependents and mark
    // the component inactive without them.
    beforeDestructionDone_ = true;
    NotifyDependents(ffn_OwnerClosing);
    state_ = ffesInactive;
  }
}

void TffStateComponent::BeforeDestruction() {
  // The flag is set before notifying, so a re-entrant call here, or the destructor later, does not
  // repeat the work.
  if (beforeDestructionDone_) return;
  beforeDestructionDone_ = true;
  NotifyDependents(ffn_OwnerClosing);
  // SetState walks the table to Inactive, so the descendant's shut-down and inactive handlers
  // still run.
  if (state_ != ffesInactive) SetState(ffesInactive);
}

void TffStateComponent::CheckInactive() {
  // Unsupported and Failed pass the check, as Inactive does.
  if (state_ != ffesInactive && state_ != ffesUnsupported && state_ != ffesFailed)
    ffRaiseComponentError(ffsce_MustBeInactive);
}

void TffStateComponent::CheckStarted() {
  if (state_ != ffesStarted) ffRaiseComponentError(ffsce_MustBeStarted);
}

void TffStateComponent::EnterState(TffState s) {
  switch (s) {
    case ffesInactive: EnterInactive(); break;
    case ffesInitializing: EnterInitializing(); break;
    case ffesStarting: EnterStarting(); break;
    case ffesShuttingDown: EnterShuttingDown(); break;
    default: break;
  }
}

void TffStateComponent::SetState(TffState target) {
  if (state_ == target) return;
  const TffState atEntry = state_;
  try {
    // Each pass takes one step: BeforeStep runs first, then state_ moves, the entry handler runs,
    // and OnStateChange fires for every intermediate state.
    while (state_ != target) {
      TffState next = ffStateTransition(state_, target);
      // A step that stays put ends the loop without error. For example, Failed to Started stays at
      // Failed.
      if (next == state_) break;
      BeforeStep(next);
      state_ = next;
      EnterState(next);
      if (OnStateChange) OnStateChange(this);
    }
  } catch (...) {
    // The state held at entry comes back and the exception is rethrown. Entry handlers of the
    // steps already taken are not rolled back.
    state_ = atEntry;
    throw;
  }
}
