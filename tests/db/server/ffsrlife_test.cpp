// Start-up and shutdown: the log, the configuration tables left behind and
// the settings read back.
#include "engine_fixture.h"

TEST_F(EngineTest, StartAndStopWithAnEmptyConfigFolder) {
  TffServerEngine& e = Start();
  EXPECT_EQ(e.State(), ffesStarted);
  e.Shutdown();
  EXPECT_EQ(e.State(), ffesInactive);
  const std::vector<std::string> expected{
      "FF Server initializing...",     "  Version: 2.1300 Release (D7)",   "Performing recovery check...",
      "Finished recovery check...",    "FF Server started.",               "FF Server preparing for shutdown.",
      "FF Server shutting down."};
  EXPECT_EQ(log_.lines, expected);
  // The settings and aliases are written; no saved or scratch copy is left.
  std::vector<std::string> files = FilesIn(cfg_);
  files.erase(std::remove_if(files.begin(), files.end(),
                             [](const std::string& f) { return f.find(".FF2") == std::string::npos; }),
              files.end());
  EXPECT_EQ(files, (std::vector<std::string>{"FFSALIAS.FF2", "FFSINFO.FF2", "FFSUSER.FF2"}));
  EXPECT_EQ(e.MaxRAM(), 10);
  EXPECT_EQ(e.CollectFrequency(), 300000);
  EXPECT_FALSE(e.CollectGarbage());
}

TEST_F(EngineTest, AReadOnlyEngineWritesNoFileAndNoLogLine) {
  TffServerEngine& e = Start(true);
  EXPECT_EQ(e.State(), ffesStarted);
  TffClientID c = Login();
  // Alias changes stay in memory.
  EXPECT_EQ(e.DatabaseAddAlias("Data", data_, false, c), 0);
  e.ClientRemove(c);
  e.Shutdown();
  EXPECT_TRUE(log_.lines.empty()) << log_.All();
  EXPECT_TRUE(FilesIn(cfg_).empty());
  EXPECT_TRUE(FilesIn(home_).empty());
  EXPECT_TRUE(FilesIn(data_).empty());
}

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
  ASSERT_EQ(aliases.size(), 1u);
  EXPECT_EQ(aliases[0].adAlias, "Journal");
  EXPECT_EQ(aliases[0].adPath, data_);
  e.ClientRemove(c);
}

TEST_F(EngineTest, ReadingMaxRAMBeforeTheStartLoadsTheConfiguration) {
  Start().SetMaxRAM(32);
  engine_->Shutdown();
  TffServerEngine& e = Make();
  EXPECT_FALSE(e.ConfigurationLoaded());
  EXPECT_EQ(e.MaxRAM(), 32);
  EXPECT_TRUE(e.ConfigurationLoaded());
}

TEST_F(EngineTest, TheDefaultAdministratorExistsAfterEveryStart) {
  for (int i = 0; i < 2; ++i) {
    TffServerEngine& e = Start();
    EXPECT_EQ(e.Configuration().UserList().Count(), 1);
    EXPECT_TRUE(e.Configuration().UserList().Exists(TffServerEngine::AdminUserID()));
    e.Shutdown();
  }
}

TEST_F(EngineTest, ServerTableNames) {
  for (const char* n : {"FFSINFO", "ffsalias", "SAVUSER", "XXSINDEX"}) EXPECT_TRUE(TffServerEngine::IsServerTable(n)) << n;
  for (const char* n : {"FFS", "jrtbl101", "FFSDATA", "ABCALIAS"}) EXPECT_FALSE(TffServerEngine::IsServerTable(n)) << n;
}

TEST_F(EngineTest, ShutdownWaitsForAClientThatLogsOut) {
  TffServerEngine& e = Start();
  TffClientID c = Login();
  std::thread t([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    e.ClientRemove(c);
  });
  e.Shutdown();
  t.join();
  EXPECT_EQ(e.ClientList().Count(), 0);
  EXPECT_EQ(e.State(), ffesInactive);
}

