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
