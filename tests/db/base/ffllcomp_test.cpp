/*
 * Tests the notification and state-machine base components. A sender keeps each dependent once and
 * forwards notifications to it. A state component walks the steps ffStateTransition gives, calling
 * an Enter handler on some steps and OnStateChange after each one. Error texts and event logs are
 * checked through what they produce. Listener and Machine are recording subclasses, and Machine
 * calls BeforeDestruction from its own destructor so the shutdown still runs its overrides while
 * its members exist.
 */
#include "db/base/ffllcomp.h"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <vector>

#include "db/base/fflllog.h"

namespace {

// Records the notifications it gets.
class Listener : public TffComponent {
 public:
  explicit Listener(TComponent* owner = nullptr) : TffComponent(owner) {}
  // Records op before calling the optional hook, so got already holds op when the hook runs.
  void HandleNotification(Byte op, TffComponent* sender, void* data) override {
    got.push_back(op);
    if (onNotify) onNotify(op, sender, data);
  }
  std::vector<Byte> got;
  std::function<void(Byte, TffComponent*, void*)> onNotify;
};

TEST(Component, DependentsAreKeptOnceAndDestroyIsSentOnce) {
  Listener sender, dep;
  sender.AddDependent(&dep);
  sender.AddDependent(&dep);
  // A null dependent is ignored, and adding the same one twice keeps one entry.
  sender.AddDependent(nullptr);
  EXPECT_EQ(sender.DependentCount(), 1);
  sender.NotifyDependents(ffn_Destroy);
  // The second ffn_Destroy is expected to reach no one, so dep records destroy (5) once and then 7
  // from NotifyDependentsEx.
  sender.NotifyDependents(ffn_Destroy);
  sender.NotifyDependentsEx(7, nullptr);
  EXPECT_EQ(dep.got, (std::vector<Byte>{5, 7}));
  sender.RemoveDependent(&dep);
  EXPECT_EQ(sender.DependentCount(), 0);
  EXPECT_EQ(sender.Version(), "2.1300");
}

TEST(Component, HandlersMayRemoveOtherDependentsWhileNotified) {
  Listener sender;
  auto* a = new Listener();
  auto* b = new Listener();
  sender.AddDependent(a);
  sender.AddDependent(b);
  // Whichever is told first frees the other, which leaves the sender's list.
  auto killOther = [&](Listener* self, Listener*& other) {
    // other is captured by reference, so nulling it after the delete is seen by the survivor
    // lookup below; self is captured by value.
    self->onNotify = [&, self](Byte, TffComponent*, void*) {
      if (other) {
        sender.RemoveDependent(other);
        delete other;
        other = nullptr;
      }
      sender.AddDependent(self);  // re-adding is harmless
    };
  };
  // These are the slots the handlers null: a's handler frees what pb names, and b's frees what pa
  // names.
  Listener* pa = a;
  Listener* pb = b;
  killOther(a, pb);
  killOther(b, pa);
  // Only the first dependent told runs its handler: it removes and deletes the other, which the
  // sender must then skip, and re-adds itself, which leaves one entry.
  sender.NotifyDependents(9);
  EXPECT_EQ(sender.DependentCount(), 1);
  // The slot still non-null belongs to whichever dependent was told first.
  Listener* survivor = pa ? pa : pb;
  EXPECT_TRUE(sender.HasDependent(survivor));
  sender.RemoveDependent(survivor);
  delete survivor;
}

// A state component that records its handlers and can be told to fail.
class Machine : public TffStateComponent {
 public:
  // Records State() after every change, so changes lists each state entered, in order.
  explicit Machine(TComponent* owner = nullptr) : TffStateComponent(owner) {
    OnStateChange = [this](TObject*) { changes.push_back(State()); };
  }
  // Calling BeforeDestruction here lets the shutdown reach these overrides, because virtual calls
  // made while a base destructor runs do not reach derived overrides.
  ~Machine() override { BeforeDestruction(); }
  std::vector<std::string> calls;
  std::vector<TffState> changes;
  bool failStarting = false;

 protected:
  void EnterInitializing() override { calls.push_back("init"); }
  void EnterShuttingDown() override { calls.push_back("shutdown"); }
  void EnterInactive() override { calls.push_back("inactive"); }
  void EnterStarting() override {
    calls.push_back("starting");
    // Throwing here lets a test check how Startup rolls back.
    if (failStarting) throw std::runtime_error("no");
  }
};

// Each row gives the next step ffStateTransition takes from a state toward a target; for example
// Inactive toward Started first goes to Initializing, while Failed toward Inactive stays Failed.
TEST(StateMachine, TransitionTable) {
  struct Case { TffState from, to, next; };
  const Case cases[] = {
      {ffesInactive, ffesStarted, ffesInitializing}, {ffesStarted, ffesInactive, ffesShuttingDown},
      {ffesStarted, ffesStopped, ffesStopping},      {ffesStopping, ffesStopped, ffesStopped},
      {ffesStopped, ffesStarted, ffesInitializing},  {ffesShuttingDown, ffesStarted, ffesInactive},
      {ffesFailed, ffesInactive, ffesFailed},        {ffesInactive, ffesUnsupported, ffesUnsupported},
      {ffesStarting, ffesInitializing, ffesStarted}};
  for (const Case& c : cases) EXPECT_EQ(ffStateTransition(c.from, c.to), c.next) << int(c.from) << "->" << int(c.to);
  EXPECT_EQ(ffStateToString(4), "Shutting down");
  // The high bit 0x80 is expected to be ignored, and a value with no state gives empty text.
  EXPECT_EQ(ffStateToString(0x80 | 3), "Started");
  EXPECT_EQ(ffStateToString(9), "");
}

TEST(StateMachine, StartupStopAndShutdownRunTheirHandlers) {
  Machine m;
  m.Startup();
  EXPECT_EQ(m.calls, (std::vector<std::string>{"init", "starting"}));
  // Startup passes through Initializing, Starting and Started, and only the first two have
  // handlers here.
  EXPECT_EQ(m.changes, (std::vector<TffState>{ffesInitializing, ffesStarting, ffesStarted}));
  m.calls.clear();
  m.Stop();
  EXPECT_EQ(m.State(), ffesStopped);
  EXPECT_TRUE(m.calls.empty());  // Stopping and Stopped have no handler
  m.Startup();
  m.calls.clear();
  // From Started, Shutdown goes through ShuttingDown and then Inactive, running each one's
  // handler.
  m.Shutdown();
  EXPECT_EQ(m.calls, (std::vector<std::string>{"shutdown", "inactive"}));
}

TEST(StateMachine, AFailingHandlerRollsBackToTheStateAtEntry) {
  Machine m;
  m.failStarting = true;
  // The exception leaves Startup after the state has returned to Inactive, the state it began in.
  EXPECT_THROW(m.Startup(), std::runtime_error);
  EXPECT_EQ(m.State(), ffesInactive);
  m.ForceState(ffesFailed);
  m.Shutdown();  // no path: nothing changes, nothing raised
  EXPECT_EQ(m.State(), ffesFailed);
}

TEST(StateMachine, ChecksRaiseWrappedTexts) {
  Machine m;
  m.ForceState(ffesUnsupported);
  // CheckInactive accepts Unsupported as well as Inactive.
  EXPECT_NO_THROW(m.CheckInactive());
  m.ForceState(ffesStarting);
  try {
    m.CheckStarted();
    FAIL();
  } catch (const EffServerComponentError& e) {
    // The message wraps the text in an FF: prefix and ends with the code in $ hex and in decimal:
    // 0x506 is 1286.
    EXPECT_EQ(e.ErrorCode(), 1286);
    EXPECT_EQ(e.Message(),
              "FF: This object must be started before performing this operation. [$506/1286]");
  }
  try {
    m.CheckInactive();
    FAIL();
  } catch (const EffServerComponentError& e) {
    EXPECT_EQ(e.Message(),
              "FF: This object must be inactive before performing this operation. [$505/1285]");
    EXPECT_EQ(e.GetErrorString(), "This object must be inactive before performing this operation.");
  }
  // The two arguments appear in the text in the order given.
  EffServerComponentError withArgs(1290, {"aTimerEvent", "TffTimerThread.constructor"});
  EXPECT_EQ(withArgs.Message(),
            "FF: Parameter aTimerEvent must be specified for TffTimerThread.constructor. [$50A/1290]");
}

TEST(StateMachine, DestructionShutsDownThroughTheHandlers) {
  auto* m = new Machine();
  Listener watcher;
  m->AddDependent(&watcher);
  m->Startup();
  m->calls.clear();
  // Taken while m is alive; the hook reads through it during delete, before Machine's members are
  // destroyed.
  std::vector<std::string>* calls = &m->calls;
  std::vector<std::string> seen;
  // Replacing the hook makes seen hold calls as they were at the last state change inside the
  // destructor.
  m->OnStateChange = [&](TObject*) { seen = *calls; };
  delete m;
  EXPECT_EQ(seen, (std::vector<std::string>{"shutdown", "inactive"}));
  // The watcher gets 4 during destruction and then the destroy notification 5.
  EXPECT_EQ(watcher.got, (std::vector<Byte>{4, 5}));
}

// A log that keeps its lines in memory.
class MemoryLog : public TffBaseLog {
 public:
  explicit MemoryLog(TComponent* owner = nullptr) : TffBaseLog(owner) {}
  // All three write paths append to lines; the formatted one runs Format first.
  void WriteString(const std::string& s) override { lines.push_back(s); }
  void WriteStringFmt(const std::string& fmt, const TffArgs& args) override { lines.push_back(Format(fmt, args)); }
  void WriteStrings(const std::vector<std::string>& l) override { lines.insert(lines.end(), l.begin(), l.end()); }
  std::vector<std::string> lines;
};

TEST(EventLog, WritesOnlyWhenEnabledAndIsDroppedWhenFreed) {
  auto* log = new MemoryLog();
  Machine a, b;
  a.SetEventLog(log);
  b.SetEventLog(log);
  // Written before SetEventLogEnabled(true), so nothing is kept.
  a.LogString("off");
  a.SetEventLogEnabled(true);
  a.LogString("on");
  a.LogStringFmt("n=%d", {3});
  EXPECT_EQ(log->lines, (std::vector<std::string>{"on", "n=3"}));
  // Freeing the log clears it from every component that was using it.
  delete log;
  EXPECT_EQ(a.EventLog(), nullptr);
  EXPECT_EQ(b.EventLog(), nullptr);
  // With no log attached, logging is expected to do nothing.
  a.LogString("safe");
}

}  // namespace
