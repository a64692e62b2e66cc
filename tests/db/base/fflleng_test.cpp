/*
 * Tests the server-engine base. Each engine joins the global engine list when built and leaves it
 * when destroyed. State-component dependents, called followers, take each transition step just
 * before the engine does. Dependents can register interest in target pointers, and a handle
 * registry maps nonzero handles to components. TestEngine answers 0 for every abstract operation
 * and records which Enter handler ran in which state, while Follower writes its changes into a
 * trace shared with the engine, so a test can read the order in which the two moved.
 */
#include "db/base/fflleng.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Writes every handler call of every machine into one shared trace.
using Trace = std::vector<std::string>;

// A state component with empty handlers whose only output is name:state lines in the shared trace.
class Follower : public TffStateComponent {
 public:
  Follower(Trace* trace, std::string name) : TffStateComponent(nullptr), trace_(trace), name_(std::move(name)) {
    OnStateChange = [this](TObject*) { trace_->push_back(name_ + ":" + ffStateToString(State())); };
  }
  // As with every state component here, BeforeDestruction runs from the most derived destructor so
  // the shutdown still reaches these overrides.
  ~Follower() override { BeforeDestruction(); }

 protected:
  void EnterInitializing() override {}
  void EnterShuttingDown() override {}
  void EnterInactive() override {}
  void EnterStarting() override {}

 private:
  Trace* trace_;
  std::string name_;
};

// The engine interface with every abstract operation answering 0.
class TestEngine : public TffBaseServerEngine {
 public:
  // trace may be null, in which case OnStateChange writes nothing.
  explicit TestEngine(Trace* trace = nullptr) : TffBaseServerEngine(nullptr), trace_(trace) {
    OnStateChange = [this](TObject*) {
      if (trace_) trace_->push_back("engine:" + ffStateToString(State()));
    };
  }
  ~TestEngine() override { BeforeDestruction(); }

  bool GetNoAutoSaveCfg() override { return false; }
  bool GetIsReadOnly() override { return false; }
  void SetNoAutoSaveCfg(bool) override {}
  void SetIsReadOnly(bool) override {}
  void GetServerNames(TStrings&, DWORD) override {}
  TffResult TransactionCommit(TffDatabaseID) override { return 0; }
  TffResult TransactionRollback(TffDatabaseID) override { return 0; }
  TffResult TransactionStart(TffDatabaseID, bool) override { return 0; }
  TffResult ClientAdd(TffClientID&, const TffNetAddress&, const TffName&, const std::string&, DWORD, DWORD&) override {
    return 0;
  }
  TffResult ClientAddEx(TffClientID&, const TffNetAddress&, const TffName&, const std::string&, DWORD, DWORD,
                        DWORD&) override {
    return 0;
  }
  TffResult ClientSetTimeout(TffClientID, DWORD) override { return 0; }
  TffResult SessionCloseInactiveTables(TffClientID) override { return 0; }
  TffResult SessionCount(TffClientID, Integer&) override { return 0; }
  TffResult SessionGetCurrent(TffClientID, TffSessionID&) override { return 0; }
  TffResult SessionSetCurrent(TffClientID, TffSessionID) override { return 0; }
  TffResult SessionSetTimeout(TffClientID, TffSessionID, DWORD) override { return 0; }
  TffResult DatabaseAliasList(std::vector<TffAliasDescriptor>&, TffClientID) override { return 0; }
  TffResult RecoveryAliasList(std::vector<TffAliasDescriptor>&, TffClientID) override { return 0; }
  TffResult DatabaseChgAliasPath(const TffName&, const std::string&, bool, TffClientID) override { return 0; }
  TffResult DatabaseDeleteAlias(const TffName&, TffClientID) override { return 0; }
  TffResult DatabaseGetAliasPath(const TffName&, std::string&, TffClientID) override { return 0; }
  TffResult DatabaseGetFreeSpace(TffDatabaseID, Int64&) override { return 0; }
  TffResult DatabaseModifyAlias(TffClientID, const TffName&, const TffName&, const std::string&, bool) override {
    return 0;
  }
  TffResult DatabaseOpenNoAlias(TffClientID, const std::string&, TffOpenMode, TffShareMode, DWORD,
                                TffDatabaseID&) override {
    return 0;
  }
  TffResult DatabaseSetTimeout(TffDatabaseID, DWORD) override { return 0; }
  TffResult DatabaseTableExists(TffDatabaseID, const TffName&, bool&) override { return 0; }
  TffResult DatabaseTableList(TffDatabaseID, const std::string&, std::vector<TffTableDescriptor>&) override {
    return 0;
  }
  TffResult DatabaseTableLockedExclusive(TffDatabaseID, const TffName&, bool&) override { return 0; }
  TffResult ClientRemove(TffClientID) override { return 0; }
  TffResult SessionAdd(TffClientID, DWORD, TffSessionID&) override { return 0; }
  TffResult SessionRemove(TffClientID, TffSessionID) override { return 0; }
  TffResult DatabaseAddAlias(const TffName&, const std::string&, bool, TffClientID) override { return 0; }
  TffResult DatabaseClose(TffDatabaseID) override { return 0; }
  TffResult DatabaseOpen(TffClientID, const TffName&, TffOpenMode, TffShareMode, DWORD, TffDatabaseID&) override { return 0; }
  TffResult RebuildGetStatus(TffRebuildID, TffClientID, bool&, TffRebuildStatus&) override { return 0; }
  TffResult TableGetDictionary(TffDatabaseID, const TffName&, bool, TStream&) override { return 0; }
  TffResult TableOpen(TffDatabaseID, const TffName&, bool, const TffName&, Integer, TffOpenMode, TffShareMode, DWORD,
                      TffCursorID&, TStream*) override { return 0; }
  TffResult TablePack(TffDatabaseID, const TffName&, TffRebuildID&) override { return 0; }
  TffResult CursorClose(TffCursorID) override { return 0; }
  TffResult CursorSetToBegin(TffCursorID) override { return 0; }
  TffResult CursorSetToEnd(TffCursorID) override { return 0; }
  TffResult CursorSetToKey(TffCursorID, Integer, bool, Integer, Integer, const void*) override { return 0; }
  TffResult CursorSwitchToIndex(TffCursorID, const TffName&, Integer, bool) override { return 0; }
  TffResult RecordDelete(TffCursorID, uint8_t*) override { return 0; }
  TffResult RecordGet(TffCursorID, TffLockType, uint8_t*) override { return 0; }
  TffResult RecordGetNext(TffCursorID, TffLockType, uint8_t*) override { return 0; }
  TffResult RecordGetPrior(TffCursorID, TffLockType, uint8_t*) override { return 0; }
  TffResult RecordInsert(TffCursorID, TffLockType, const uint8_t*) override { return 0; }
  TffResult RecordModify(TffCursorID, const uint8_t*, bool) override { return 0; }
  TffResult BLOBCreate(TffCursorID, TffInt64&) override { return 0; }
  TffResult BLOBRead(TffCursorID, const TffInt64&, DWORD, DWORD, void*, DWORD&) override { return 0; }
  TffResult BLOBFree(TffCursorID, const TffInt64&, bool) override { return 0; }
  TffResult BLOBGetLength(TffCursorID, const TffInt64&, DWORD&) override { return 0; }
  TffResult BLOBTruncate(TffCursorID, const TffInt64&, DWORD) override { return 0; }
  TffResult BLOBWrite(TffCursorID, const TffInt64&, DWORD, DWORD, const void*) override { return 0; }

  // Each entry pairs the Enter handler with the state text at the moment it ran, showing which
  // state each handler runs in.
  std::vector<std::string> handlers;

 protected:
  void EnterInitializing() override { handlers.push_back("init"); }
  void EnterShuttingDown() override { handlers.push_back("shutdown:" + ffStateToString(State())); }
  void EnterInactive() override { handlers.push_back("inactive:" + ffStateToString(State())); }
  void EnterStarting() override { handlers.push_back("starting"); }

 private:
  Trace* trace_;
};

// Looks the engine up by its pointer value while holding the list's read lock; the pointer is only
// compared as an integer, so a deleted engine can still be looked up.
bool InEngineList(TffBaseServerEngine* e) {
  ffEngineList().BeginRead();
  bool found = ffEngineList().IndexOfInt(reinterpret_cast<intptr_t>(e)) >= 0;
  ffEngineList().EndRead();
  return found;
}

TEST(Engine, EveryEngineIsInTheGlobalList) {
  auto* a = new TestEngine();
  auto* b = new TestEngine();
  EXPECT_TRUE(InEngineList(a));
  EXPECT_TRUE(InEngineList(b));
  // Deleting a takes only a out of the list.
  delete a;
  EXPECT_FALSE(InEngineList(a));
  EXPECT_TRUE(InEngineList(b));
  delete b;
}

TEST(Engine, FollowersStepAheadOfTheEngine) {
  Trace trace;
  TestEngine engine(&trace);
  Follower f(&trace, "f");
  // A state component added as a dependent counts as a follower.
  engine.AddDependent(&f);
  EXPECT_EQ(engine.FollowerCount(), 1);
  engine.Startup();
  // Each step reaches the follower before the engine, so the lines alternate f, engine for
  // Initializing, Starting and Started.
  EXPECT_EQ(trace, (Trace{"f:Initializing", "engine:Initializing", "f:Starting", "engine:Starting", "f:Started",
                          "engine:Started"}));
  engine.RemoveDependent(&f);
  EXPECT_EQ(engine.FollowerCount(), 0);
}

TEST(Engine, AFollowerMayLeaveWhileTheEngineChangesState) {
  Trace trace;
  TestEngine engine(&trace);
  Follower f(&trace, "f");
  engine.AddDependent(&f);
  // Replaces the trace hook with one that removes f once it reaches Starting, while the engine is
  // still stepping.
  f.OnStateChange = [&](TObject*) {
    if (f.State() == ffesStarting) engine.RemoveDependent(&f);
  };
  engine.Startup();
  // The engine carries on to Started without f.
  EXPECT_EQ(engine.State(), ffesStarted);
  EXPECT_EQ(f.State(), ffesStarting);  // left after its second step
  EXPECT_EQ(engine.FollowerCount(), 0);
}

TEST(Engine, StoppingRunsShutdownThenInactiveHandlers) {
  TestEngine engine;
  engine.Startup();
  engine.handlers.clear();
  engine.Stop();
  // For the engine, Stop runs the shutdown handler while in Stopping and the inactive handler once
  // it is Stopped.
  EXPECT_EQ(engine.handlers, (std::vector<std::string>{"shutdown:Stopping", "inactive:Stopped"}));
  EXPECT_EQ(engine.State(), ffesStopped);
}

TEST(Engine, RemovingADependentDropsAllItsInterests) {
  TestEngine engine;
  Follower stateDep(nullptr, "s");
  TffComponent plainDep(nullptr);
  int targetA = 0, targetB = 0;
  engine.AddDependent(&stateDep);
  engine.AddDependent(&plainDep);
  // An interest ties a dependent to a target pointer, and plain and state dependents can both
  // register one.
  engine.AddInterest(&stateDep, &targetA);
  engine.AddInterest(&plainDep, &targetA);
  engine.AddInterest(&plainDep, &targetA);  // kept once
  engine.AddInterest(&plainDep, &targetB);
  // GetInterested gives the dependents interested in a target, or null when there are none; here
  // stateDep and plainDep appear once each.
  auto list = engine.GetInterested(&targetA);
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(list->GetCount(), 2);
  // Dropping plainDep removes both of its interests, so targetB has none left and targetA keeps
  // only stateDep.
  engine.RemoveDependent(&plainDep);
  EXPECT_EQ(engine.GetInterested(&targetB), nullptr);
  list = engine.GetInterested(&targetA);
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(list->GetCount(), 1);
  engine.RemoveInterest(&stateDep, &targetA);
  // Once the last interest in a target is gone, GetInterested gives null rather than an empty
  // list.
  EXPECT_EQ(engine.GetInterested(&targetA), nullptr);
  engine.RemoveDependent(&stateDep);  // it goes before the engine
}

TEST(Engine, BaseRequestsDoNothing) {
  TestEngine engine;
  // The base ProcessRequest and ProcessRequestNoReply are expected to return 0, even with null
  // buffers.
  EXPECT_EQ(engine.ProcessRequest(1, 2, 0, nullptr, 0, nullptr), 0);
  EXPECT_EQ(engine.ProcessRequestNoReply(1, 2, 0, nullptr, 0), 0);
}

TEST(HandleRegistry, ChecksEveryHandle) {
  // Each Add hands out a nonzero handle that differs from every other.
  TffHandleRegistry reg;
  TffComponent a(nullptr), b(nullptr);
  DWORD ha = reg.Add(&a), hb = reg.Add(&b);
  EXPECT_NE(ha, 0u);
  EXPECT_NE(ha, hb);
  EXPECT_EQ(reg.Find(ha), &a);
  EXPECT_EQ(reg.FindAs<TffComponent>(hb), &b);
  // Both 0 and a value never handed out find nothing.
  EXPECT_EQ(reg.Find(0), nullptr);
  EXPECT_EQ(reg.Find(12345), nullptr);
  // Remove reports whether the handle was live, so a second removal gives false.
  EXPECT_TRUE(reg.Remove(ha));
  EXPECT_FALSE(reg.Remove(ha));
  EXPECT_EQ(reg.Find(ha), nullptr);  // stale
  // A component added again gets a fresh handle, so the removed one stays invalid.
  EXPECT_NE(reg.Add(&a), ha);        // not reused
}

}  // namespace
