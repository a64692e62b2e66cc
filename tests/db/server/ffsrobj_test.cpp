// Server objects behind handles: closes that meet a request in progress,
// and closes racing requests on other threads.
#include <thread>

#include "db/server/ffsrcfgs.h"
#include "engine_fixture.h"

TEST_F(EngineTest, ACloseDuringARequestWaitsForTheRequestToEnd) {
  TffServerEngine& e = Start();
  const TffClientID c = Login();
  TffDatabaseID d = 0;
  ASSERT_EQ(e.DatabaseOpenNoAlias(c, data_, omReadOnly, smShared, 1000, d), 0);
  {
    TffSrActive<TffSrDatabase> busy;
    ASSERT_EQ(e.seCheckDatabaseIDAndGet(d, busy), 0);
    EXPECT_EQ(e.DatabaseClose(d), 0);
    EXPECT_FALSE(busy->Freed());
    EXPECT_EQ(busy->State(), TffServerObject::usCloseWhenReleased);
    // Asked to close: no new request gets it, and a second close is refused.
    TffSrActive<TffSrDatabase> other;
    EXPECT_EQ(e.seCheckDatabaseIDAndGet(d, other), ffrcUnknownDatabase);
    EXPECT_EQ(e.DatabaseClose(d), ffrcUnknownDatabase);
  }
  EXPECT_EQ(e.DatabaseSetTimeout(d, 1), ffrcUnknownDatabase);
  EXPECT_EQ(e.DatabaseList().Count(), 0);
  // A client logging out while it is busy goes when its request ends.
  {
    TffSrActive<TffSrClient> busy;
    ASSERT_EQ(e.seCheckClientIDAndGet(c, busy), 0);
    EXPECT_EQ(e.ClientRemove(c), 0);
    EXPECT_EQ(e.ClientRemove(c), ffrcUnknownClient);
    EXPECT_EQ(e.ClientList().Count(), 1);
  }
  EXPECT_EQ(e.ClientList().Count(), 0);
}

TEST_F(EngineTest, HandlesAreNotReusedSoon) {
  TffServerEngine& e = Start();
  std::set<TffClientID> seen;
  for (int i = 0; i < 50; ++i) {
    const TffClientID c = Login();
    EXPECT_TRUE(seen.insert(c).second);
    TffSessionID s = 0;
    ASSERT_EQ(e.SessionAdd(c, 100, s), 0);
    EXPECT_TRUE(seen.insert(s).second);
    ASSERT_EQ(e.ClientRemove(c), 0);
  }
}

TEST_F(EngineTest, ClosesRacingRequestsOnOtherThreads) {
  TffServerEngine& e = Start();
  const TffClientID c = Login();
  for (int round = 0; round < 200; ++round) {
    TffDatabaseID d = 0;
    ASSERT_EQ(e.DatabaseOpenNoAlias(c, data_, omReadOnly, smShared, 1000, d), 0);
    std::atomic<bool> go{false};
    std::thread user([&] {
      while (!go) {
      }
      for (int i = 0; i < 20; ++i) {
        const TffResult r = e.DatabaseSetTimeout(d, DWORD(i));
        ASSERT_TRUE(r == 0 || r == ffrcUnknownDatabase) << r;
        Int64 space = 0;
        const TffResult r2 = e.DatabaseGetFreeSpace(d, space);
        ASSERT_TRUE(r2 == 0 || r2 == ffrcUnknownDatabase) << r2;
      }
    });
    go = true;
    EXPECT_EQ(e.DatabaseClose(d), 0);
    user.join();
    EXPECT_EQ(e.DatabaseSetTimeout(d, 1), ffrcUnknownDatabase);
  }
  EXPECT_EQ(e.DatabaseList().Count(), 0);
  EXPECT_EQ(e.ClientRemove(c), 0);
  // Logouts racing requests on the client's database.
  for (int round = 0; round < 100; ++round) {
    const TffClientID other = Login();
    TffDatabaseID d = 0;
    ASSERT_EQ(e.DatabaseOpenNoAlias(other, data_, omReadOnly, smShared, 1000, d), 0);
    std::thread user([&] {
      for (int i = 0; i < 20; ++i) {
        const TffResult r = e.DatabaseSetTimeout(d, DWORD(i));
        ASSERT_TRUE(r == 0 || r == ffrcUnknownDatabase) << r;
      }
    });
    EXPECT_EQ(e.ClientRemove(other), 0);
    user.join();
    EXPECT_EQ(e.ClientList().Count(), 0) << round;
  }
  EXPECT_EQ(e.Handles().Count(TffSrKind::Database), 0);
}

// A close that finds the database idle and then in use again, between two
// looks at its state, must still close it: the user's requests go on without
// pause here, so that moment comes up often.
TEST_F(EngineTest, ACloseAmidRequestsWithoutPauseAlwaysCloses) {
  TffServerEngine& e = Start();
  const TffClientID c = Login();
  int stayedOpen = 0;
  for (int round = 0; round < 300; ++round) {
    TffDatabaseID d = 0;
    ASSERT_EQ(e.DatabaseOpenNoAlias(c, data_, omReadOnly, smShared, 1000, d), 0);
    std::atomic<bool> started{false};
    std::atomic<bool> closed{false};
    std::thread user([&] {
      // Bounded: a database left open answers 0 for ever.
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
      while (std::chrono::steady_clock::now() < until) {
        const TffResult r = e.DatabaseSetTimeout(d, 1000);
        started = true;
        if (r == ffrcUnknownDatabase) {
          closed = true;
          return;
        }
        ASSERT_EQ(r, 0);
      }
    });
    while (!started) std::this_thread::yield();
    EXPECT_EQ(e.DatabaseClose(d), 0);
    user.join();
    if (!closed) {
      ++stayedOpen;
      break;
    }
  }
  EXPECT_EQ(stayedOpen, 0) << "a close answered 0 and left the database open";
  EXPECT_EQ(e.DatabaseList().Count(), 0);
}

TEST_F(EngineTest, ASaveInterruptedBetweenItsRenamesLosesNoSettings) {
  Start().SetMaxRAM(64);
  engine_->Shutdown();
  engine_.reset();
  for (int step : {1, 2, 3}) {
    {
      TffServerConfiguration cfg;
      cfg.GeneralInfo().giMaxRAM = 99;
      TffBufferManager bm(cfg_, 1);
      TffConfigTables tables(cfg, bm, cfg_);
      tables.SetStopAfterStepForTests(step);
      EXPECT_THROW(tables.WriteGeneralInfo(), EffStopForTests);
    }
    if (step == 2) {
      EXPECT_FALSE(FileExists(cfg_ + "/FFSINFO.FF2"));
      EXPECT_TRUE(FileExists(cfg_ + "/SAVINFO.FF2"));
    }
    TffServerEngine& e = Make();
    // Before the live table is replaced the old settings hold; after, the new.
    EXPECT_EQ(e.MaxRAM(), step < 3 ? 64 : 99) << "stopped after step " << step;
    e.Startup();
    e.Shutdown();
    for (const char* stale : {"/SAVINFO.FF2", "/XXSINFO.FF2"}) EXPECT_FALSE(FileExists(cfg_ + stale)) << step;
    if (step == 3) break;
    engine_.reset();
  }
}

namespace {

// An extender that records the actions it sees and refuses one of them.
struct Recorder : TffBaseEngineExtender {
  Recorder(std::vector<std::string>& log, std::string name, Byte refuse)
      : log_(log), name_(std::move(name)), refuse_(refuse) {}
  TffResult Notify(void*, Byte action) override {
    log_.push_back(name_ + ":" + std::to_string(action));
    return action == refuse_ ? 9999 : 0;
  }
  std::vector<std::string>& log_;
  std::string name_;
  Byte refuse_;
};

struct Monitor : TffBaseEngineMonitor {
  std::function<std::unique_ptr<TffBaseEngineExtender>()> make;
  std::unique_ptr<TffBaseEngineExtender> Interested(void*) override {
    if (!make) throw Exception("monitor failed");
    return make();
  }
};

}  // namespace

TEST(ExtenderList, ARefusalUndoesOnlyTheExtendersBeforeIt) {
  const struct {
    Byte refuseAt;  // index of the refusing extender, 3 for none
    std::vector<std::string> expected;
    TffResult result;
  } cases[] = {
      {0, {"0:34"}, 9999},
      {2, {"0:34", "1:34", "2:34", "0:35", "1:35"}, 9999},
      {3, {"0:34", "1:34", "2:34"}, 0},
  };
  for (const auto& c : cases) {
    std::vector<std::string> log;
    TffExtenderList list;
    for (int i = 0; i < 3; ++i) list.Add(std::make_unique<Recorder>(log, std::to_string(i), i == c.refuseAt ? 34 : 0));
    EXPECT_EQ(list.Notify(nullptr, 34, 35), c.result);
    EXPECT_EQ(log, c.expected);
  }
  // An extender takes part only in the actions of its set.
  std::vector<std::string> log;
  TffExtenderList list;
  auto only29 = std::make_unique<Recorder>(log, "x", 0);
  only29->actions[29 / 8] = Byte(1u << (29 % 8));
  list.Add(std::move(only29));
  list.Notify(nullptr, 34, 35);
  list.Notify(nullptr, 29, 74);
  EXPECT_EQ(log, (std::vector<std::string>{"x:29"}));
}

TEST_F(EngineTest, MonitorsGiveExtendersToNewClients) {
  TffServerEngine& e = Start();
  std::vector<std::string> log;
  Monitor refusing;
  refusing.make = [&] { return std::make_unique<Recorder>(log, "c", ffeaAfterClientLogin); };
  e.AddMonitor(&refusing, TffSrKind::Client);
  TffClientID id = 0;
  DWORD hash = 0;
  EXPECT_EQ(e.ClientAdd(id, "x", "", "", 1000, hash), 9999);
  EXPECT_EQ(id, 0u);
  EXPECT_EQ(e.ClientList().Count(), 0);
  e.RemoveMonitor(&refusing);

  Monitor watching;
  watching.make = [&] { return std::make_unique<Recorder>(log, "w", 0); };
  Monitor failing;  // raises: logged, the login goes on
  e.AddMonitor(&watching, TffSrKind::Client);
  e.AddMonitor(&failing, TffSrKind::Client);
  log.clear();
  const TffClientID c = Login();
  EXPECT_EQ(e.ClientRemove(c), 0);
  EXPECT_EQ(log, (std::vector<std::string>{"w:73", "w:72"}));
  EXPECT_NE(log_.All().find("exception, ClientAdd: monitor failed"), std::string::npos);
  e.RemoveMonitor(&watching);
  e.RemoveMonitor(&failing);
}

TEST_F(EngineTest, GarbageCollectionFreesClosingObjectsOnItsThread) {
  TffServerEngine& e = Make();
  e.SetCollectGarbage(true);
  e.SetCollectFrequency(10);
  e.Startup();
  const TffClientID c = Login();
  // A client left closing (as a shutdown leaves the clients it had to
  // close) is freed by the next collection.
  e.ClientList().Snapshot()[0]->MarkClosing();
  for (int i = 0; i < 500 && e.ClientList().Count() > 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  EXPECT_EQ(e.ClientList().Count(), 0);
  EXPECT_EQ(e.ClientRemove(c), ffrcUnknownClient);
  e.Shutdown();
  e.Startup();  // a second start makes a new collector
  e.Shutdown();
}

TEST(LockRequests, MapToLockTypes) {
  EXPECT_EQ(ffMapLockRequest(0, true), ffsltShare);
  EXPECT_EQ(ffMapLockRequest(0, false), ffsltNone);
  EXPECT_EQ(ffMapLockRequest(1, true), ffsltIntentS);
  EXPECT_EQ(ffMapLockRequest(1, false), ffsltNone);
  EXPECT_EQ(ffMapLockRequest(2, true), ffsltExclusive);
  EXPECT_EQ(ffMapLockRequest(2, false), ffsltExclusive);
  EXPECT_EQ(ffMapLockRequest(3, true), ffsltNone);
}

// The frame of the writing operations: an implicit transaction when none is
// active, committed on success, rolled back on failure, never left behind.
TEST_F(EngineTest, TheWritingFrameLeavesNoImplicitTransactionBehind) {
  TffServerEngine& e = Start();
  const TffClientID c = Login();
  TffDatabaseID id = 0;
  ASSERT_EQ(e.DatabaseOpenNoAlias(c, data_, omReadWrite, smShared, 1000, id), 0);
  TffSrActive<TffSrDatabase> db;
  ASSERT_EQ(e.seCheckDatabaseIDAndGet(id, db), 0);
  auto needsTransaction = [&] { return db->Transaction() ? 0 : ffrcNoTransaction; };
  bool sawTransaction = false;
  const struct {
    const char* what;
    std::function<TffResult()> body;
    TffResult expected;
  } cases[] = {
      {"success", [&] { sawTransaction = db->Transaction() != nullptr; return 0; }, 0},
      {"a failing body", [] { return TffResult(10241); }, 10241},
      {"a body that raises", []() -> TffResult { throw EffResultError(10039); }, 10039},
  };
  for (const auto& k : cases) {
    EXPECT_EQ(e.seWritingFrame(*db, needsTransaction, k.body), k.expected) << k.what;
    EXPECT_EQ(db->Transaction(), nullptr) << k.what;
  }
  EXPECT_TRUE(sawTransaction);
  // A cursor that may not write stops the frame before the body.
  bool ran = false;
  EXPECT_EQ(e.seWritingFrame(*db, [] { return TffResult(10763); }, [&] { ran = true; return 0; }), 10763);
  EXPECT_FALSE(ran);
  // Inside an explicit transaction the frame neither commits nor rolls back.
  ASSERT_EQ(e.seTransactionStart(*db, false, false), 0);
  TffSrTransaction* explicitTrans = db->Transaction();
  EXPECT_EQ(e.seWritingFrame(*db, needsTransaction, [] { return TffResult(10241); }), 10241);
  EXPECT_EQ(db->Transaction(), explicitTrans);
  EXPECT_EQ(e.seTransactionCommit(*db), 0);
  db.Release();
  EXPECT_EQ(e.ClientRemove(c), 0);
}

TEST_F(EngineTest, ALogoutDuringARequestOnADatabaseEndsWithTheRequest) {
  TffServerEngine& e = Start();
  const TffClientID c = Login();
  TffDatabaseID d = 0;
  ASSERT_EQ(e.DatabaseOpenNoAlias(c, data_, omReadOnly, smShared, 1000, d), 0);
  {
    TffSrActive<TffSrDatabase> busy;
    ASSERT_EQ(e.seCheckDatabaseIDAndGet(d, busy), 0);
    EXPECT_EQ(e.ClientRemove(c), 0);
    EXPECT_EQ(e.ClientList().Count(), 1);
    Integer n = 0;
    EXPECT_EQ(e.SessionCount(c, n), ffrcUnknownClient);
  }
  // The database went with its request, and the client and session with it.
  EXPECT_EQ(e.ClientList().Count(), 0);
  EXPECT_EQ(e.DatabaseList().Count(), 0);
  EXPECT_EQ(e.Handles().Count(TffSrKind::Session), 0);
  EXPECT_EQ(e.Handles().Count(TffSrKind::Client), 0);
}
