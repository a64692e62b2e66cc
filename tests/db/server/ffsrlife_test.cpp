// Start-up and shutdown: the log, the configuration tables left behind and
// the settings read back.
#include <atomic>
#include <thread>

#include "engine_fixture.h"

// An engine started on an empty configuration folder creates its tables and falls back to its
// defaults, which the last three checks pin: MaxRAM 10, a collection frequency of 300000 and
// garbage collection off.
TEST_F(EngineTest, StartAndStopWithAnEmptyConfigFolder) {
  TffServerEngine& e = Start();
  EXPECT_EQ(e.State(), ffesStarted);
  e.Shutdown();
  EXPECT_EQ(e.State(), ffesInactive);
  // The whole log is compared in order, so adding, dropping or rewording any start-up or shutdown
  // message, the version line included, fails this test.
  const std::vector<std::string> expected{
      "FF Server initializing...",     "  Version: 2.1300 Release (D7)",   "Performing recovery check...",
      "Finished recovery check...",    "FF Server started.",               "FF Server preparing for shutdown.",
      "FF Server shutting down."};
  EXPECT_EQ(log_.lines, expected);
  // The settings and aliases are written; no saved or scratch copy is left.
  std::vector<std::string> files = FilesIn(cfg_);
  // Only names containing ".FF2" are kept, so other files in the folder don't count; what is left
  // must be exactly the three live tables.
  files.erase(std::remove_if(files.begin(), files.end(),
                             [](const std::string& f) { return f.find(".FF2") == std::string::npos; }),
              files.end());
  EXPECT_EQ(files, (std::vector<std::string>{"FFSALIAS.FF2", "FFSINFO.FF2", "FFSUSER.FF2"}));
  EXPECT_EQ(e.MaxRAM(), 10);
  EXPECT_EQ(e.CollectFrequency(), 300000);
  EXPECT_FALSE(e.CollectGarbage());
}

// Start(true) is the read-only start: an alias added by a logged-in client and a full shutdown
// must still leave the log and all three folders empty.
TEST_F(EngineTest, AReadOnlyEngineWritesNoFileAndNoLogLine) {
  TffServerEngine& e = Start(true);
  EXPECT_EQ(e.State(), ffesStarted);
  TffClientID c = Login();
  // Alias changes stay in memory.
  EXPECT_EQ(e.DatabaseAddAlias("Data", data_, false, c), 0);
  e.ClientRemove(c);
  e.Shutdown();
  // Streaming log_.All() prints whatever lines were written when the check fails.
  EXPECT_TRUE(log_.lines.empty()) << log_.All();
  EXPECT_TRUE(FilesIn(cfg_).empty());
  EXPECT_TRUE(FilesIn(home_).empty());
  EXPECT_TRUE(FilesIn(data_).empty());
}

// The first engine is shut down before the second Start, so the second engine can only get these
// values back from the tables on disk.
TEST_F(EngineTest, SettingsAndAliasesSurviveARestart) {
  {
    TffServerEngine& e = Start();
    e.SetMaxRAM(64);
    e.SetCollectFrequency(60000);
    TffClientID c = Login();
    ASSERT_EQ(e.DatabaseAddAlias("Journal", data_, true, c), 0);
    e.ClientRemove(c);
    e.Shutdown();
  }
  TffServerEngine& e = Start();
  EXPECT_EQ(e.MaxRAM(), 64);
  EXPECT_EQ(e.CollectFrequency(), 60000);
  TffClientID c = Login();
  std::vector<TffAliasDescriptor> aliases;
  ASSERT_EQ(e.DatabaseAliasList(aliases, c), 0);
  // Exactly one entry, so the restart adds no alias of its own beside the saved one.
  ASSERT_EQ(aliases.size(), 1u);
  EXPECT_EQ(aliases[0].adAlias, "Journal");
  EXPECT_EQ(aliases[0].adPath, data_);
  e.ClientRemove(c);
}

// Make() builds an engine without starting it, and nothing has loaded the tables yet. The MaxRAM
// getter loads them on demand, which turns ConfigurationLoaded from false to true and yields the
// 32 saved by the first engine.
TEST_F(EngineTest, ReadingMaxRAMBeforeTheStartLoadsTheConfiguration) {
  Start().SetMaxRAM(32);
  engine_->Shutdown();
  TffServerEngine& e = Make();
  EXPECT_FALSE(e.ConfigurationLoaded());
  EXPECT_EQ(e.MaxRAM(), 32);
  EXPECT_TRUE(e.ConfigurationLoaded());
}

// The second round reads the users table written by the first, so a count still at 1 shows the
// administrator is not added again on a later start.
TEST_F(EngineTest, TheDefaultAdministratorExistsAfterEveryStart) {
  for (int i = 0; i < 2; ++i) {
    TffServerEngine& e = Start();
    EXPECT_EQ(e.Configuration().UserList().Count(), 1);
    EXPECT_TRUE(e.Configuration().UserList().Exists(TffServerEngine::AdminUserID()));
    e.Shutdown();
  }
}

TEST_F(EngineTest, ServerTableNames) {
  // A name matches only when the prefix FFS, SAV or XXS is followed by a known table name, with
  // case ignored: "FFSDATA" fails on the rest and "ABCALIAS" on the prefix.
  for (const char* n : {"FFSINFO", "ffsalias", "SAVUSER", "XXSINDEX"}) EXPECT_TRUE(TffServerEngine::IsServerTable(n)) << n;
  for (const char* n : {"FFS", "jrtbl101", "FFSDATA", "ABCALIAS"}) EXPECT_FALSE(TffServerEngine::IsServerTable(n)) << n;
}

TEST_F(EngineTest, ShutdownWaitsForAClientThatLogsOut) {
  TffServerEngine& e = Start();
  TffClientID c = Login();
  std::thread t([&] {
    // The 50 ms delay makes the logout land while Shutdown is already running with the client
    // still listed.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    e.ClientRemove(c);
  });
  e.Shutdown();
  t.join();
  EXPECT_EQ(e.ClientList().Count(), 0);
  EXPECT_EQ(e.State(), ffesInactive);
}


// Nothing logs out a client that is between requests once the engine goes:
// the engine closes it with its sessions, databases and cursors rather than
// waiting for a logout that cannot come.
TEST_F(EngineTest, AnEngineGoesAtOnceWithAnIdleClientStillLoggedIn) {
  // Builds a client holding a session, a database, a cursor on a new table and an open
  // transaction: the state the engine has to close as it goes.
  TffServerEngine& e = Start();
  const TffClientID c = Login();
  TffSessionID s = 0;
  ASSERT_EQ(e.SessionAdd(c, 5000, s), 0);
  TffDatabaseID db = 0;
  ASSERT_EQ(e.DatabaseOpenNoAlias(c, data_, omReadWrite, smShared, 5000, db), 0);
  TffDataDictionary dict(4096);
  dict.AddField("K", "", fftInt32, 0, 0, true, nullptr);
  ASSERT_EQ(e.TableBuild(db, false, "T", false, dict), 0);
  TffCursorID cursor = 0;
  ASSERT_EQ(e.TableOpen(db, "T", false, "", 0, omReadWrite, smShared, 5000, cursor, nullptr), 0);
  ASSERT_EQ(e.TransactionStart(db, false), 0);

  std::atomic<bool> gone{false};
  // The engine is destroyed on another thread so the main thread can bound the wait.
  std::thread t([&] {
    engine_.reset();
    gone = true;
  });
  // Polls for at most 500 × 10 ms = 5 s. If gone is still false the expectation fails, but join
  // still blocks until reset returns.
  for (int i = 0; i < 500 && !gone; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(gone) << "the engine waited for its client";
  t.join();
  // The last log line shows the destructor ran the normal shutdown path to its end.
  EXPECT_EQ(log_.lines.back(), "FF Server shutting down.");
}

// A client inside a request when the engine goes is closed as that request
// ends; here the request waits for a table another, idle client holds, which
// the engine frees first.
TEST_F(EngineTest, AShutdownClosesAClientWhenItsRequestEnds) {
  TffServerEngine& e = Start();
  // Each call logs in a separate client with its own session and its own database on the data
  // folder.
  auto connect = [&](TffDatabaseID& db) {
    const TffClientID c = Login();
    TffSessionID s = 0;
    EXPECT_EQ(e.SessionAdd(c, 5000, s), 0);
    EXPECT_EQ(e.DatabaseOpenNoAlias(c, data_, omReadWrite, smShared, 5000, db), 0);
  };
  TffDatabaseID holder = 0, waiter = 0;
  connect(holder);
  connect(waiter);
  TffDataDictionary dict(4096);
  dict.AddField("K", "", fftInt32, 0, 0, true, nullptr);
  ASSERT_EQ(e.TableBuild(holder, false, "T", false, dict), 0);
  TffCursorID held = 0;
  // The holder opens T exclusively, so the waiter's shared open below has to wait for up to its
  // 5000 ms time-out.
  ASSERT_EQ(e.TableOpen(holder, "T", false, "", 0, omReadWrite, smExclusive, 5000, held, nullptr), 0);

  std::atomic<bool> answered{false};
  // Starts at -1 so an open that never reports stays distinguishable from a success.
  TffResult openResult = -1;
  std::thread t([&] {
    TffCursorID c = 0;
    openResult = e.TableOpen(waiter, "T", false, "", 0, omReadWrite, smShared, 5000, c, nullptr);
    answered = true;
  });
  // Holding a shared_ptr keeps the waiter's database object alive after the engine frees it, so
  // Freed() can still be asked at the end.
  const std::shared_ptr<TffSrDatabase> waiting = e.Handles().FindAs<TffSrDatabase>(waiter, TffSrKind::Database);
  ASSERT_NE(waiting, nullptr);
  // Polls for at most 500 × 2 ms = 1 s until the waiter's database shows usInUse, meaning the open
  // has entered the engine.
  for (int i = 0; i < 500 && waiting->State() != TffServerObject::usInUse && !answered; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  ASSERT_FALSE(answered) << "the open did not wait";

  std::atomic<bool> stopped{false};
  std::thread s([&] {
    e.Shutdown();
    stopped = true;
  });
  // 300 × 10 ms = 3 s is under the open's 5000 ms time-out. So stopped holds only if the shutdown
  // freed the holder's exclusive table instead of sitting out the waiter's time-out.
  for (int i = 0; i < 300 && !stopped; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(stopped) << "the shutdown waited for its time-out";
  s.join();
  t.join();
  // A 0 shows the waiting open got the freed table and finished before its client was closed.
  EXPECT_EQ(openResult, 0) << "the request ran to its end";
  EXPECT_EQ(e.ClientList().Count(), 0);
  EXPECT_TRUE(waiting->Freed());
}
