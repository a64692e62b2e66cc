// Component base of the database library: dependents notified by operation
// code, an optional event log, and the nine-state life cycle of engines and
// transports.
#pragma once

#include <string>

#include "db/base/ffllbase.h"
#include "db/base/ffllexcp.h"
#include "platform/rtl/classes.h"

class TffBaseLog;

// Notification codes.
inline constexpr Byte ffn_Deactivate = 2;
inline constexpr Byte ffn_OwnerClosing = 4;
inline constexpr Byte ffn_Destroy = 5;

inline constexpr Integer ffVersionNumber = 21300;

class TffComponent : public TComponent {
 public:
  explicit TffComponent(TComponent* owner);
  ~TffComponent() override;
  static void* operator new(size_t size);
  static void operator delete(void* p, size_t size);

  // Null is ignored; a component is never its own dependent.
  virtual void AddDependent(TffComponent* component);
  virtual void HandleNotification(Byte operation, TffComponent* sender, void* data);
  virtual void RemoveDependent(TffComponent* component);
  virtual void NotifyDependents(Byte operation);
  // Each dependent, last first, gets HandleNotification. Code 5 goes out
  // once. Handlers may add or remove dependents of this component.
  void NotifyDependentsEx(Byte operation, void* data);
  Integer DependentCount();
  bool HasDependent(TffComponent* component);

  // "2.1300"; writing it is ignored.
  std::string Version() const;
  void SetVersion(const std::string&) {}

 private:
  bool destroyingNotified_ = false;
  TffList* dependents_ = nullptr;
  TffPadlock depPadlock_;
};

class TffLoggableComponent : public TffComponent {
 public:
  explicit TffLoggableComponent(TComponent* owner) : TffComponent(owner) {}
  ~TffLoggableComponent() override;

  TffBaseLog* EventLog() const { return eventLog_; }
  virtual bool GetEventLogEnabled() const { return eventLogEnabled_; }
  virtual void LogString(const std::string& s);
  virtual void LogStringFmt(const std::string& fmt, const TffArgs& args);
  virtual void SetEventLog(TffBaseLog* log);
  virtual void SetEventLogEnabled(bool flag) { eventLogEnabled_ = flag; }
  void HandleNotification(Byte operation, TffComponent* sender, void* data) override;

 protected:
  TffBaseLog* eventLog_ = nullptr;
  bool eventLogEnabled_ = false;
};

enum TffState : Byte {
  ffesInactive = 0,
  ffesInitializing,
  ffesStarting,
  ffesStarted,
  ffesShuttingDown,
  ffesStopping,
  ffesStopped,
  ffesUnsupported,
  ffesFailed
};

// The display name of the low 7 bits of a state; empty for other values.
std::string ffStateToString(Byte state);
// The next state on the way from `current` to `target`.
TffState ffStateTransition(TffState current, TffState target);

// Raised by state components; message "FF: <text> [$<hex>/<dec>]".
class EffServerComponentError : public Exception {
 public:
  explicit EffServerComponentError(Integer code);
  EffServerComponentError(Integer code, const TffArgs& args);
  Integer ErrorCode() const { return errorCode_; }
  std::string GetErrorString() const;

 private:
  Integer errorCode_;
};

inline constexpr Integer ffsce_NoErrorCode = 1280;
inline constexpr Integer ffsce_ErrorCode = 1281;
inline constexpr Integer ffsce_NilPointer = 1282;
inline constexpr Integer ffsce_Unnamed = 1283;
inline constexpr Integer ffsce_NoErrorCodeEx = 1284;
inline constexpr Integer ffsce_MustBeInactive = 1285;
inline constexpr Integer ffsce_MustBeStarted = 1286;
inline constexpr Integer ffsce_MustBeListener = 1287;
inline constexpr Integer ffsce_MustBeSender = 1288;
inline constexpr Integer ffsce_MustSpecifyServer = 1289;
inline constexpr Integer ffsce_ParameterRequired = 1290;

[[noreturn]] void ffRaiseComponentError(Integer code);
[[noreturn]] void ffRaiseComponentErrorFmt(Integer code, const TffArgs& args);
TffStringResource& ffStrResServerCmp();

// A component with the nine-state life cycle. Descendants call
// BeforeDestruction() first thing in their destructor so that their own
// shut-down handlers run (a C++ destructor cannot reach them later).
class TffStateComponent : public TffLoggableComponent {
 public:
  explicit TffStateComponent(TComponent* owner) : TffLoggableComponent(owner) {}
  ~TffStateComponent() override;

  virtual void CheckInactive();
  virtual void CheckStarted();
  virtual void SetState(TffState target);
  virtual void Shutdown() { SetState(ffesInactive); }
  virtual void Startup() { SetState(ffesStarted); }
  virtual void Stop() { SetState(ffesStopped); }
  // Tells dependents the component goes away (4) and shuts it down.
  void BeforeDestruction();

  TffState State() const { return state_; }
  // Sets the state without passing through the handlers (transports that
  // find their protocol missing).
  void ForceState(TffState s) { state_ = s; }
  TNotifyEvent OnStateChange;

 protected:
  virtual void EnterInitializing() = 0;
  virtual void EnterShuttingDown() = 0;
  virtual void EnterInactive() = 0;
  virtual void EnterStarting() = 0;
  // Runs the entry handler of `s` (none for some states).
  virtual void EnterState(TffState s);
  // Called on each step of SetState before the component itself enters
  // `next` (for components that others follow).
  virtual void BeforeStep(TffState next) { (void)next; }

  TffState state_ = ffesInactive;

 private:
  bool beforeDestructionDone_ = false;
};
